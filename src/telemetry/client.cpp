#include "telemetry/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "recordfile/recordfile.h"
#include "releasecatalog/worker_endpoints.h"

namespace tavrel::telemetry {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kInstallIDFile = "install-id";
constexpr std::string_view kLastVersionFile = "last-version";
constexpr std::string_view kQueueFile = "queue.jsonl";
constexpr std::string_view kMarkPrefix = "first-";
// The Worker's answer to a batch is not read; only its status counts.
constexpr int64_t kMaxAnswerBytes = 4096;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Json valueJson(const Value& v) {
  return std::visit([](const auto& x) { return ToJsonValue(x); }, v);
}

Json fieldsJson(const Values& fields) {
  Json out = Json::object();
  for (const auto& [name, value] : fields) out[name] = valueJson(value);
  return out;
}

// Reads the file's lines, handing each to `line`. A line longer than
// kMaxQueueLineBytes is handed over as "" (it cannot be an event).
Status readLines(int fd, const std::function<void(std::string_view)>& line) {
  std::string current;
  bool overlong = false;
  auto finish = [&] {
    line(overlong ? std::string_view() : std::string_view(current));
    current.clear();
    overlong = false;
  };
  TAVREL_TRY(ReadFdTo(fd, [&](std::string_view chunk) -> Status {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        if (current.size() + part.size() > kMaxQueueLineBytes) {
          overlong = true;
          current.clear();
        } else {
          current.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(nl + 1);
    }
    return OK();
  }));
  if (!current.empty() || overlong) finish();
  return OK();
}

}  // namespace

constexpr auto kQueuedEventFields = [](auto& f, auto& r) {
  f(JsonAlways)("name", r.Name)("at", r.At)("sessionId", r.SessionID)("fields", r.Fields);
};

Status FromJson(const Json& j, QueuedEvent& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "");
  TAVREL_TRY(ReadJsonRecord(j, out, kQueuedEventFields));
  if (out.Fields.is_null()) out.Fields = Json::object();
  if (!out.Fields.is_object()) return internal::TypeError(out.Fields, "object", "fields");
  return OK();
}

Json ToJson(const QueuedEvent& e) { return WriteJsonRecord(e, kQueuedEventFields); }

std::string NewInstallID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

bool ValidInstallID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!isLowerHex(c)) {
      return false;
    }
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

Result<std::unique_ptr<Client>> Open(const std::string& dataDir, std::string_view workerURL,
                                     const std::map<std::string, std::string>& context,
                                     std::optional<HttpClient> httpClient, Clock* clock) {
  TAVREL_ASSIGN_OR_RETURN(Schema schema, LoadSchema());
  Status valid = schema.ValidateContext(TextValues(context));
  if (!valid.ok()) return Wrap(valid.error(), "telemetry context");

  std::unique_ptr<Client> c(new Client());
  c->schema_ = std::move(schema);
  c->now_ = clock != nullptr ? clock : &RealClock();
  c->httpClient_ = httpClient ? *httpClient : HttpClient{std::chrono::seconds(15)};
  c->context_ = context;
  c->dir_ = JoinPath(dataDir, "telemetry");
  c->sessionID_ = c->now_->Now().UnixMilli();
  c->endpoint_ = releasecatalog::EventsEndpoint(workerURL);

  Status made = MakeDirs(c->dir_, kFolderMode);
  if (!made.ok()) return Wrapf(made.error(), "create the usage folder {}", c->dir_);
  TAVREL_TRY(c->loadInstallID());
  TAVREL_TRY(c->rememberVersion());
  TAVREL_ASSIGN_OR_RETURN(std::vector<QueuedEvent> queued, c->readQueue());
  c->queued_ = static_cast<int64_t>(queued.size());
  return c;
}

Status Erase(const std::string& dataDir) {
  if (TrimSpace(dataDir).empty()) return Error("no data folder, so there is no usage folder to delete");
  std::string dir = JoinPath(dataDir, "telemetry");
  Status s = RemoveAll(dir);
  if (!s.ok()) return Wrapf(s.error(), "delete the usage folder {}", dir);
  return OK();
}

std::string Client::path(std::string_view name) const { return JoinPath(dir_, name); }

bool Client::FirstRun() const { return firstRun_; }
const std::string& Client::InstallID() const { return installID_; }
const std::string& Client::PreviousVersion() const { return previousVersion_; }

Status Client::loadInstallID() {
  Result<std::string> stored = recordfile::Read(path(kInstallIDFile));
  if (stored.ok()) {
    std::string id = TrimSpace(*stored);
    if (ValidInstallID(id)) {
      installID_ = std::move(id);
      return OK();
    }
  } else if (!IsErrno(stored.error(), ENOENT)) {
    return Wrap(stored.error(), "read the install ID");
  }
  std::string id = NewInstallID();
  Status s = recordfile::Write(path(kInstallIDFile), id + "\n", kFileMode);
  if (!s.ok()) return Wrap(s.error(), "write the install ID");
  installID_ = std::move(id);
  firstRun_ = true;
  return OK();
}

Status Client::rememberVersion() {
  Result<std::string> stored = recordfile::Read(path(kLastVersionFile));
  if (stored.ok()) {
    std::string v = TrimSpace(*stored);
    if (ValidVersion(v)) previousVersion_ = std::move(v);
  } else if (!IsErrno(stored.error(), ENOENT)) {
    return Wrap(stored.error(), "read the last Tavrel version");
  }
  auto running = context_.find("tavrel_version");
  if (running == context_.end() || running->second.empty() || running->second == previousVersion_) {
    return OK();
  }
  Status s = recordfile::Write(path(kLastVersionFile), running->second + "\n", kFileMode);
  if (!s.ok()) return Wrap(s.error(), "record this Tavrel version");
  return OK();
}

Result<bool> Client::MarkFirst(std::string_view name) {
  if (!ValidCode(name)) return Errorf("{} is not a usage mark name", Quote(name));
  std::lock_guard lock(mu_);
  if (erased_) return false;
  Result<UniqueFd> fd =
      OpenNoFollow(path(std::string(kMarkPrefix) + std::string(name)), O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  if (!fd.ok()) {
    if (IsErrno(fd.error(), EEXIST)) return false;
    return Wrapf(fd.error(), "mark the first {}", name);
  }
  if (::close(fd->release()) != 0) return Wrapf(ErrnoError(), "mark the first {}", name);
  return true;
}

Status Client::Record(std::string_view name, const Values& fields) {
  TAVREL_TRY(schema_.ValidateEvent(name, fields));
  std::lock_guard lock(mu_);
  if (erased_) return OK();
  QueuedEvent e;
  e.Name = std::string(name);
  e.At = now_->Now().UnixMilli();
  e.SessionID = sessionID_;
  e.Fields = fieldsJson(fields);
  TAVREL_TRY(appendQueue(DumpJson(ToJson(e))));
  queued_ += 1;
  if (queued_ <= static_cast<int64_t>(kMaxQueuedEvents)) return OK();
  TAVREL_ASSIGN_OR_RETURN(std::vector<QueuedEvent> events, readQueue());
  if (events.size() > kMaxQueuedEvents) {
    size_t surplus = events.size() - kMaxQueuedEvents;
    dropped_ += static_cast<int64_t>(surplus);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(surplus));
  }
  return writeQueue(events);
}

Status Client::Flush(const Context& ctx) {
  std::lock_guard flushLock(flushMu_);
  std::vector<QueuedEvent> events;
  int64_t droppedBefore = 0;
  {
    std::lock_guard lock(mu_);
    if (erased_ || endpoint_.empty()) return OK();
    Result<std::vector<QueuedEvent>> read = readQueue();
    droppedBefore = dropped_;
    if (!read.ok()) return read.error();
    events = std::move(read).value();
  }
  if (events.empty()) return OK();

  std::vector<Error> errors;
  size_t sent = 0;
  while (sent < events.size()) {
    size_t n = batchSize(events, sent);
    auto [advance, err] = send(ctx, events, sent, n);
    if (!advance) {
      errors.push_back(err);
      break;
    }
    if (err) errors.push_back(err);
    sent += n;
  }

  std::lock_guard lock(mu_);
  // Events the cap dropped meanwhile came off the same head.
  Status dropped = dropHead(static_cast<int64_t>(sent) - (dropped_ - droppedBefore));
  if (!dropped.ok()) errors.push_back(dropped.error());
  return Join(errors);
}

Status Client::Erase() {
  std::lock_guard lock(mu_);
  erased_ = true;
  queued_ = 0;
  Status s = RemoveAll(dir_);
  if (!s.ok()) return Wrapf(s.error(), "delete the usage folder {}", dir_);
  return OK();
}

size_t Client::batchSize(const std::vector<QueuedEvent>& events, size_t from) const {
  size_t limit = schema_.Limits.MaxEventsPerBatch > 0 ? static_cast<size_t>(schema_.Limits.MaxEventsPerBatch) : 1;
  size_t n = 1;
  while (from + n < events.size() && n < limit && events[from + n].SessionID == events[from].SessionID) ++n;
  return n;
}

std::pair<bool, Error> Client::send(const Context& ctx, const std::vector<QueuedEvent>& events, size_t from,
                                    size_t count) const {
  Json batch = Json::object();
  batch["schemaVersion"] = schema_.SchemaVersion;
  batch["installId"] = installID_;
  batch["sessionId"] = events[from].SessionID;
  batch["context"] = ToJsonValue(context_);
  Json list = Json::array();
  for (size_t i = from; i < from + count; ++i) {
    Json e = ToJson(events[i]);
    e.erase("sessionId");  // the batch names it once
    list.push_back(std::move(e));
  }
  batch["events"] = std::move(list);

  Result<url::Url> target = url::Parse(endpoint_);
  if (!target.ok()) return {false, Wrap(target.error(), "prepare a usage batch")};
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers.Set("Content-Type", "application/json");
  req.body = DumpJson(batch);
  req.timeout = httpClient_.Timeout;
  req.max_body_bytes = kMaxAnswerBytes;
  req.allow_truncated_body = true;
  Result<HttpResponse> res = HttpDo(ctx, req);
  if (!res.ok()) return {false, Wrap(res.error(), "send a usage batch")};
  if (res->status == 202) return {true, Error()};
  if (res->status == 400) {
    return {true, Errorf("the Worker refused a usage batch as malformed ({} events dropped)", count)};
  }
  return {false, Errorf("the Worker answered a usage batch with {}", res->status)};
}

Result<std::vector<QueuedEvent>> Client::readQueue() const {
  // Without waiting on a pipe another program put in its place.
  Result<UniqueFd> fd = OpenNoFollow(path(kQueueFile), O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) {
    if (IsErrno(fd.error(), ENOENT)) return std::vector<QueuedEvent>{};
    return Wrap(fd.error(), "read the usage queue");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Wrap(ErrnoError(), "read the usage queue");
  if (!S_ISREG(st.st_mode)) return Errorf("read the usage queue: {} is not a regular file", path(kQueueFile));
  std::vector<QueuedEvent> events;
  Status s = readLines(fd->get(), [&](std::string_view line) {
    if (line.empty()) return;
    QueuedEvent e;
    if (!DecodeJson(line, e).ok() || e.Name.empty()) return;
    events.push_back(std::move(e));
  });
  if (!s.ok()) return Wrap(s.error(), "read the usage queue");
  return events;
}

Status Client::writeQueue(const std::vector<QueuedEvent>& events) {
  if (events.empty()) return removeQueue();
  queued_ = static_cast<int64_t>(events.size());
  std::string data;
  for (const QueuedEvent& e : events) {
    data += DumpJson(ToJson(e));
    data += '\n';
  }
  Status s = recordfile::Write(path(kQueueFile), data, kFileMode);
  if (!s.ok()) return Wrap(s.error(), "write the usage queue");
  return OK();
}

Status Client::appendQueue(const std::string& line) {
  Result<UniqueFd> fd = OpenNoFollow(path(kQueueFile), O_WRONLY | O_APPEND | O_CREAT, kFileMode);
  if (!fd.ok()) return Wrap(fd.error(), "open the usage queue");
  if (!WriteAll(fd->get(), line + "\n")) return Wrap(ErrnoError(), "append to the usage queue");
  if (::close(fd->release()) != 0) return Wrap(ErrnoError(), "close the usage queue");
  return OK();
}

Status Client::removeQueue() {
  queued_ = 0;
  if (::unlink(path(kQueueFile).c_str()) != 0 && errno != ENOENT) {
    return Wrap(ErrnoError(), "delete the usage queue");
  }
  return OK();
}

Status Client::dropHead(int64_t count) {
  if (count <= 0 || erased_) return OK();
  TAVREL_ASSIGN_OR_RETURN(std::vector<QueuedEvent> events, readQueue());
  if (static_cast<size_t>(count) < events.size()) {
    events.erase(events.begin(), events.begin() + count);
  } else {
    events.clear();
  }
  return writeQueue(events);
}

}  // namespace tavrel::telemetry
