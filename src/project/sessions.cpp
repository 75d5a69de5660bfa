// Session records in the project record, and the launch and handoff traces
// kept as JSON Lines in the session-traces area.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "project/internal.h"
#include "project/store.h"

namespace tavrel::project {

// ---- session records ----

namespace {

SessionSummary* findSession(Project& p, std::string_view sessionID) {
  for (auto& s : p.Sessions) {
    if (s.SessionID == sessionID) return &s;
  }
  return nullptr;
}

}  // namespace

Status Store::RecordSessionStart(std::string_view id, std::string_view sessionID,
                                 std::string_view capsuleID,
                                 const std::optional<CapsulePackage>& package) const {
  TAVREL_TRY(Update(id, [&](Project& p) -> Result<bool> {
    auto cleaned = cleanCapsulePackage(package);
    if (cleaned) p.CapsulePackage = cleaned;
    SessionSummary s;
    s.SessionID = std::string(sessionID);
    s.CapsuleID = std::string(capsuleID);
    s.CapsulePackage = cleaned;
    s.StartedAt = Now();
    s.Status = "running";
    p.Sessions.push_back(std::move(s));
    return true;
  }));
  return OK();
}

Result<Project> Store::RememberSessionCapsulePackage(std::string_view id,
                                                     std::string_view sessionID) const {
  TAVREL_TRY(Update(id, [&](Project& p) -> Result<bool> {
    SessionSummary* s = findSession(p, sessionID);
    if (s == nullptr) return Errorf("unknown project session: {}", sessionID);
    auto cleaned = cleanCapsulePackage(s->CapsulePackage);
    if (!cleaned) return Errorf("session {} does not include capsule package provenance", sessionID);
    p.CapsulePackage = cleaned;
    return true;
  }));
  return Get(id);
}

Status Store::RecordSessionEnd(std::string_view id, std::string_view sessionID,
                               std::string_view status) const {
  TAVREL_TRY(Update(id, [&](Project& p) -> Result<bool> {
    SessionSummary* s = findSession(p, sessionID);
    if (s == nullptr) return false;
    s->Status = status.empty() ? "stopped" : std::string(status);
    s->EndedAt = Now();
    return true;
  }));
  return OK();
}

Status Store::ReconcileRunningSessions(const Context& ctx) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(auto projects, List());
  const Time now = Now();
  Error first;
  for (const auto& listed : projects) {
    // The folder name, not the stored id, names the project on disk.
    const std::string folder = PathPolicy::Host().Base(listed.RootDir);
    auto done = Update(folder, [&](Project& p) -> Result<bool> {
      bool changed = false;
      for (auto& s : p.Sessions) {
        if (s.Status != "running") continue;
        s.Status = "stopped";
        if (s.EndedAt.IsZero()) s.EndedAt = now;
        changed = true;
      }
      return changed;
    });
    if (!done.ok()) {
      Logf("projects: could not mark the sessions of {} as stopped: {}", folder,
           done.error().message());
      if (!first) first = done.error();
    }
  }
  if (first) return first;
  return OK();
}

// ---- traces ----

namespace {

constexpr std::string_view kLaunches = "launches";
constexpr std::string_view kHandoffs = "handoffs";

std::string tracePath(std::string_view kind, std::string_view traceID) {
  return fmt::format("{}/{}.jsonl", kind, traceID);
}

// Appends one whole line to a trace file with a single write.
Status appendLine(const Project& p, std::string_view kind, std::string_view traceID,
                  const std::string& line) {
  const std::string dir = JoinPath(p.SessionTracesDir, kind);
  TAVREL_TRY(MakeDirs(dir, kDirMode));
  TAVREL_ASSIGN_OR_RETURN(
      UniqueFd fd, OpenNoFollow(JoinPath(dir, fmt::format("{}.jsonl", traceID)),
                                O_WRONLY | O_APPEND | O_CREAT, kFileMode));
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrapf(ErrnoError(), "append to {}", tracePath(kind, traceID));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return Wrapf(ErrnoError(), "close {}", tracePath(kind, traceID));
  return OK();
}

// A trace is a few events a session; more than this is not one Tavrel
// wrote, and only its beginning is read.
constexpr int64_t kTraceReadLimit = 4 << 20;

// What one listing reads at most over all the traces it opens, and how
// many events it keeps: the files are read newest first until the bytes
// are spent, and of more events than this only the newest are kept, so
// whatever the traces of a project hold, a listing costs memory in
// proportion to these figures (an event is a small record of its own
// texts, decoded one at a time).
constexpr int64_t kTraceListByteBudget = 32 << 20;
constexpr size_t kTraceListEventBudget = 10000;

struct traceBudget {
  int64_t bytes = kTraceListByteBudget;
  size_t events = kTraceListEventBudget;
};

// An empty object, as "{}" or "{ }": an event that says nothing, passed
// over without being parsed.
bool emptyObject(std::string_view value) {
  if (value.size() < 2 || value.front() != '{' || value.back() != '}') return false;
  return value.substr(1, value.size() - 2).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Decodes the JSON values of a trace, one after another, as its bytes come
// in; the first that does not decode fails the whole read. Of more than
// `keep` events, the last `keep` (the newest) are kept; empty ones are
// passed over. Only the value in progress is held as text.
template <typename Event>
class traceDecoder {
 public:
  explicit traceDecoder(size_t keep) : keep_(keep) {}

  Status Add(std::string_view chunk) {
    pending_.append(chunk);
    while (scan_.Next(pending_) == JsonValueScanner::Found::kValue) {
      TAVREL_TRY(take(scan_.ValueIn(pending_)));
    }
    // What the scanner has passed is done with.
    const size_t done = scan_.InValue() ? scan_.ValueStart() : pending_.size();
    pending_.erase(0, done);
    scan_.Discard(done);
    return OK();
  }
  // The end of the bytes: a value cut off there is handed to the parser
  // too, which says what is wrong with it.
  Status Finish() {
    if (scan_.Finish(pending_) != JsonValueScanner::Rest::kNothing) TAVREL_TRY(take(scan_.ValueIn(pending_)));
    pending_.clear();
    return OK();
  }
  // The bytes of the value in progress, which a read that stopped at its
  // limit leaves undecoded.
  size_t Unfinished() const { return pending_.size(); }
  std::deque<Event>& Events() { return events_; }

 private:
  Status take(std::string_view raw) {
    if (emptyObject(raw)) return OK();
    Event e;
    {
      TAVREL_ASSIGN_OR_RETURN(Json value, ParseJson(raw));
      TAVREL_TRY(DecodeValue(value, e, ""));
    }
    if (keep_ == 0) return OK();
    if (events_.size() == keep_) events_.pop_front();
    events_.push_back(std::move(e));
    return OK();
  }

  size_t keep_;
  std::string pending_;
  JsonValueScanner scan_;
  std::deque<Event> events_;
};

// The events of one trace within what is left of `budget`, which they
// spend.
template <typename Event>
Result<std::deque<Event>> readTrace(const Project& p, std::string_view kind, std::string_view rawID,
                                    traceBudget& budget) {
  const std::string id = safeTraceID(rawID);
  if (id.empty() || budget.bytes <= 0) return std::deque<Event>{};
  const std::string file = JoinPath(JoinPath(p.SessionTracesDir, kind), id + ".jsonl");
  traceDecoder<Event> decoder(budget.events);
  int64_t taken = 0;
  auto left = ReadRegularFileTo(file, std::min(kTraceReadLimit, budget.bytes), [&](std::string_view chunk) {
    taken += static_cast<int64_t>(chunk.size());
    return decoder.Add(chunk);
  });
  budget.bytes -= taken;
  if (!left.ok()) {
    if (IsErrno(left.error(), ENOENT)) return std::deque<Event>{};
    return left.error();
  }
  if (*left > 0) {
    // The value the limit cut goes unread.
    const auto unread = static_cast<int64_t>(decoder.Unfinished());
    Logf("projects: the trace {} holds {} bytes more than the {} read; they are left unread", tracePath(kind, id),
         *left + unread, taken - unread);
  } else {
    TAVREL_TRY(decoder.Finish());
  }
  budget.events -= decoder.Events().size();
  return std::move(decoder.Events());
}

template <typename Event>
std::vector<Event> toVector(std::deque<Event>&& events) {
  return {std::make_move_iterator(events.begin()), std::make_move_iterator(events.end())};
}

}  // namespace

bool sensitiveDiagnosticKey(std::string_view key) {
  static constexpr std::string_view kWords[] = {
      "token", "secret", "password", "credential", "cookie",
      "authorization", "api_key", "api-key", "apikey", "auth"};
  const std::string lower = ToLowerASCII(key);
  for (auto w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::map<std::string, std::string> cleanDiagnostics(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : m) {
    std::string k = cleanEventText(key, 80);
    if (k.empty() || sensitiveDiagnosticKey(k)) continue;
    out[k] = cleanEventText(value, 240);
    if (out.size() >= 24) break;
  }
  return out;
}

Result<LaunchEvent> Store::AppendLaunchEvent(std::string_view id, const LaunchEvent& event) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  std::string launchID = safeTraceID(event.LaunchID);
  if (launchID.empty()) launchID = safeTraceID(event.SessionID);
  if (launchID.empty()) {
    TAVREL_ASSIGN_OR_RETURN(launchID, newID("launch"));
  }
  LaunchEvent e;
  e.ProjectID = p.ID;
  e.LaunchID = launchID;
  e.SessionID = safeTraceID(event.SessionID);
  e.CapsuleID = cleanEventText(event.CapsuleID, 96);
  e.Timestamp = event.Timestamp.empty() ? FormatRFC3339Nano(Now()) : event.Timestamp;
  e.Source = cleanEventText(event.Source, 64);
  e.Kind = cleanEventText(event.Kind, 48);
  e.Phase = cleanEventText(event.Phase, 64);
  e.Detail = cleanEventText(event.Detail, 500);
  e.ElapsedMs = event.ElapsedMs;
  e.Diagnostics = cleanDiagnostics(event.Diagnostics);
  e.TraceArea = std::string(kAreaSessionTraces);
  e.TraceAreaPath = tracePath(kLaunches, launchID);
  TAVREL_TRY(appendLine(p, kLaunches, launchID, DumpJson(ToJson(e)) + "\n"));
  return e;
}

Result<HandoffEvent> Store::AppendHandoffEvent(std::string_view id, const HandoffEvent& event) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  std::string handoffID = safeTraceID(event.HandoffID);
  if (handoffID.empty()) {
    TAVREL_ASSIGN_OR_RETURN(handoffID, newID("handoff"));
  }
  HandoffEvent e;
  e.HandoffID = handoffID;
  e.Timestamp = event.Timestamp.empty() ? FormatRFC3339Nano(Now()) : event.Timestamp;
  e.SourceProjectID = safeTraceID(event.SourceProjectID);
  e.SourceSessionID = safeTraceID(event.SourceSessionID);
  e.SourceCapsuleID = cleanEventText(event.SourceCapsuleID, 96);
  e.TargetProjectID = safeTraceID(event.TargetProjectID);
  e.TargetSessionID = safeTraceID(event.TargetSessionID);
  e.TargetCapsuleID = cleanEventText(event.TargetCapsuleID, 96);
  e.Path = cleanEventText(event.Path, 240);
  e.Size = event.Size;
  e.LinkGroupID = safeTraceID(event.LinkGroupID);
  e.TraceArea = std::string(kAreaSessionTraces);
  e.TraceAreaPath = tracePath(kHandoffs, handoffID);
  TAVREL_TRY(appendLine(p, kHandoffs, handoffID, DumpJson(ToJson(e)) + "\n"));
  return e;
}

Result<std::vector<LaunchEvent>> Store::ListLaunchEvents(std::string_view id,
                                                         std::string_view launchID) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  traceBudget budget;
  TAVREL_ASSIGN_OR_RETURN(auto events, readTrace<LaunchEvent>(p, kLaunches, launchID, budget));
  return toVector(std::move(events));
}

Result<std::vector<HandoffEvent>> Store::ListHandoffEvents(std::string_view id,
                                                           std::string_view handoffID) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  traceBudget budget;
  TAVREL_ASSIGN_OR_RETURN(auto events, readTrace<HandoffEvent>(p, kHandoffs, handoffID, budget));
  return toVector(std::move(events));
}

Result<std::vector<HandoffEvent>> Store::ListProjectHandoffEvents(std::string_view id) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  std::vector<HandoffEvent> all;
  const std::string dir = JoinPath(p.SessionTracesDir, kHandoffs);
  auto names = ReadDirNames(dir);
  if (!names.ok()) {
    if (IsErrno(names.error(), ENOENT)) return all;
    return names.error();
  }
  // The traces newest first (by their last write), so that what the
  // budget leaves unread is the oldest.
  struct traceFile {
    std::string id;
    struct timespec written;
  };
  std::vector<traceFile> traces;
  for (const auto& name : *names) {
    if (!HasSuffix(name, ".jsonl")) continue;
    auto st = Lstat(JoinPath(dir, name));
    if (!st.ok()) return st.error();
    if (S_ISDIR(st->st_mode)) continue;
    traces.push_back({name.substr(0, name.size() - 6), st->st_mtim});
  }
  std::sort(traces.begin(), traces.end(), [](const traceFile& a, const traceFile& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec > b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec > b.written.tv_nsec;
    return a.id > b.id;
  });
  traceBudget budget;
  size_t read = 0;
  for (; read < traces.size() && budget.bytes > 0 && budget.events > 0; ++read) {
    TAVREL_ASSIGN_OR_RETURN(auto events, readTrace<HandoffEvent>(p, kHandoffs, traces[read].id, budget));
    all.insert(all.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }
  if (read < traces.size()) {
    Logf("projects: {} older handoff traces of {} are left unread: the listing read {} events from its newest",
         traces.size() - read, p.ID, all.size());
  }
  std::sort(all.begin(), all.end(), [](const HandoffEvent& a, const HandoffEvent& b) {
    if (a.Timestamp != b.Timestamp) return a.Timestamp > b.Timestamp;
    if (a.HandoffID != b.HandoffID) return a.HandoffID > b.HandoffID;
    return a.Path > b.Path;
  });
  return all;
}

}  // namespace tavrel::project
