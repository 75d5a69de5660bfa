/*
 * Accepts a project as a zip archive over HTTP PUT and writes its changed files into the session's
 * project folder. Registering a session starts the shared server on first use and returns a URL
 * whose last path part is a token; a request is matched to its session by that token alone. The
 * body is spooled to disk, opened as an archive, checked entry by entry, and only then applied.
 * Refusals travel back as errors with a status payload, which the request handler turns into the
 * HTTP answer. A finished upload raises a per-session counter that other code can read.
 */
#include "runner/project_uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/project_mirror.h"
#include "session/project_path.h"

namespace tavrel::runner {

// Held by shared_ptr, so a request that has already found its target keeps it alive when the token
// is unregistered in the middle of the upload.
struct projectUploadServer::target {
  std::mutex mu;  // one upload of the session at a time
  std::string sessionID;
  std::string projectDir;
  runtimeInstalledFilter filter;
};

namespace {

constexpr std::string_view kUploadPrefix = "/project-upload/";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// The payload separates the sender's errors from local ones: serveHTTP answers with its status and
// reason, while an error without it becomes a plain 500.
Error refusal(int status, std::string reason) {
  return Error::WithPayload(reason, projectUploadRefusal{status, reason});
}

Error tooLarge(int64_t limit) {
  return refusal(413, fmt::format("the project is larger than {} bytes", limit));
}

// The landed-upload counters, one per session; never cleared.
std::mutex landedMu;
// Keyed by session ID, not by token, so a session registered again goes on counting from where it
// was.
std::map<std::string, uint64_t> landed;

// An entry name in the only form the project takes: relative, clean, with
// "/" separators and no backslash.
bool insideProject(std::string_view name) {
  // The Clean comparison turns away "a//b", "./a" and "a/../b". "../x" is already clean, so the
  // prefix test below catches it, while a file named "..x" passes.
  if (name.empty() || name.find('\\') != std::string_view::npos) return false;
  if (path::IsAbs(name) || path::Clean(name) != name) return false;
  // "." is clean but names the project folder itself, no file in it.
  return name != "." && name != ".." && !HasPrefix(name, "../");
}

// Lets an unchanged file keep its inode and mtime. Any failure answers false, which only means the
// file is written again.
bool sameFileContent(const std::string& projectDir, const ZipEntry& entry) {
  // O_NONBLOCK keeps the open from hanging when a FIFO stands at that name; the S_ISREG test then
  // rejects it.
  Result<UniqueFd> fd = OpenBeneath(projectDir, entry.name, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return false;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) != entry.size) return false;
  boost::crc_32_type crc;
  uint64_t total = 0;
  Status read = ReadFdTo(fd->get(), [&](std::string_view chunk) -> Status {
    total += chunk.size();
    crc.process_bytes(chunk.data(), chunk.size());
    return OK();
  });
  if (!read.ok()) return false;
  // The size is compared again because the file may have grown or shrunk between fstat and the
  // read.
  return total == entry.size && crc.checksum() == entry.crc;
}

// Every folder on the way is opened without following links, so an upload
// never writes outside the project.
Status writeArchiveFile(ZipReader& archive, const ZipEntry& entry, const std::string& projectDir) {
  AtomicWriteOptions opts;
  opts.tempInfix = ".tavrel-upload-";
  opts.tempSuffix = "";
  opts.mtime = entry.mtime;
  // The entry is streamed into the temporary file chunk by chunk, so a large file is not held in
  // memory. An error from the archive or the disk comes back through the callback.
  return WriteFileAtomicBeneath(
      projectDir, entry.name, kFileMode, kFolderMode,
      [&](int fd) {
        return archive.Read(entry, [fd](std::string_view chunk) -> Status {
          return WriteAll(fd, chunk) ? OK() : ErrnoError();
        });
      },
      opts);
}

// The settings file: written only when its cleaned bytes differ from the
// project's. True when it was written.
Result<bool> writeRewrittenArchiveFile(ZipReader& archive, const ZipEntry& entry,
                                       const std::string& projectDir,
                                       const runtimeInstalledFilter& filter) {
  std::string raw;
  TAVREL_TRY(archive.Read(entry, [&raw](std::string_view chunk) -> Status {
    // Checked before the append, so raw never grows past the limit. This counts the bytes really
    // unpacked, whereas applyProjectArchive looks at the size the entry declares.
    if (static_cast<int64_t>(raw.size() + chunk.size()) > kRewrittenFileLimit) return ErrRewrittenFileTooLarge();
    raw.append(chunk);
    return OK();
  }));
  Result<std::string> cleaned = filter.rewrite(raw);
  // When the settings cannot be cleaned, the file is still delivered as it came rather than
  // failing the upload.
  const std::string& bytes = cleaned.ok() ? *cleaned : raw;
  // A current file that is missing, unreadable or over the limit counts as different and is
  // written over.
  if (Result<std::string> current = readFileBeneath(projectDir, entry.name, kRewrittenFileLimit);
      current.ok() && *current == bytes) {
    return false;
  }
  if (!cleaned.ok()) {
    Logf("project uploads: {} written with the runtime's settings, which Tavrel could not remove: {}",
         entry.name, cleaned.error().message());
  }
  TAVREL_TRY(writeFileAtomic(projectDir, entry.name, bytes, kFileMode, entry.mtime, kFolderMode));
  return true;
}

// Spools the body to disk beside the project folder and applies it.
Result<int64_t> receiveProjectUpload(HttpServerRequest& req, const std::string& projectDir,
                                     const runtimeInstalledFilter& filter, int64_t limit) {
  // Refuses by the announced length before anything is spooled; the loop below counts the bytes
  // that really arrive.
  if (req.content_length > limit) return tooLarge(limit);
  const std::string spoolDir = path::Dir(path::Clean(projectDir));
  std::string spool;
  UniqueFd fd;
  // O_EXCL makes a name that is already taken fail with EEXIST, and only that is worth another
  // random name. Any other error, such as a missing folder, ends the loop at once.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    spool = JoinPath(spoolDir, ".project-upload-" + RandomHex(8) + ".zip");
    fd.reset(::open(spool.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return Wrapf(ErrnoError(), "spool the upload: open {}", spool);
  // Removes the spool file on every return below, refusals included. It refers to spool itself, so
  // that string must not change from here on.
  struct Remover {
    const std::string& p;
    ~Remover() { ::unlink(p.c_str()); }
  } remover{spool};

  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = req.ReadBody(buf.data(), buf.size());
    if (!n.ok()) return Wrap(n.error(), "read the upload");
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    // Tested before the write, so the spool file never holds more than limit bytes.
    if (total > limit) return tooLarge(limit);
    if (!WriteAll(fd.get(), std::string_view(buf.data(), *n))) {
      return Wrapf(ErrnoError(), "spool the upload: write {}", spool);
    }
  }
  Result<ZipReader> archive = ZipReader::Open(spool);
  if (!archive.ok()) return refusal(400, "the upload is not a zip archive");
  return applyProjectArchive(*archive, projectDir, filter, limit);
}

}  // namespace

// Works in two passes: every entry is checked before the first file is written, so a refused
// archive leaves the project untouched. A failure in the second pass stops there and keeps the
// files already written. Project files absent from the archive are not deleted. Returns the number
// of files written, without the unchanged ones.
Result<int64_t> applyProjectArchive(ZipReader& archive, const std::string& projectDir,
                                    const runtimeInstalledFilter& filter, int64_t limit) {
  struct chosen {
    const ZipEntry* file;
  };
  std::vector<chosen> entries;
  uint64_t declared = 0;
  for (const ZipEntry& e : archive.Entries()) {
    // Folder entries carry no content; folders are made when a file inside them is written, so an
    // empty one is not created.
    if (HasSuffix(e.name, "/")) continue;
    // The type and name checks come before the skips, so a bad entry refuses the whole archive
    // even if it would have been skipped.
    if (e.type != FileType::Regular) return refusal(400, Quote(e.name) + " is not a regular file");
    if (!insideProject(e.name)) return refusal(400, Quote(e.name) + " is outside the project");
    if (session::IsEditorLockFile(path::Base(e.name))) continue;
    if (filter.skips(e.name)) continue;
    // What the files hold counts against the same limit as the body, so a
    // small archive cannot fill the disk.
    declared += e.size;
    // Skipped entries do not count, unchanged files do. With a limit of 100, entries of 60 and 50
    // bytes bring the sum to 110 and are refused at the second.
    if (declared > static_cast<uint64_t>(limit)) return tooLarge(limit);
    // A settings file that is rewritten is read whole: it goes through a
    // limit of its own.
    if (filter.rewrites(e.name) && e.size > static_cast<uint64_t>(kRewrittenFileLimit)) {
      Logf("project uploads: {} refused: it is larger than {} bytes", e.name, kRewrittenFileLimit);
      return refusal(413, fmt::format("{} is larger than {} bytes", Quote(e.name), kRewrittenFileLimit));
    }
    entries.push_back({&e});
  }

  int64_t written = 0;
  for (const auto& c : entries) {
    Status s;
    if (filter.rewrites(c.file->name)) {
      Result<bool> w = writeRewrittenArchiveFile(archive, *c.file, projectDir, filter);
      if (w.ok() && *w) ++written;
      s = w.error();
    } else if (!sameFileContent(projectDir, *c.file)) {
      s = writeArchiveFile(archive, *c.file, projectDir);
      if (s.ok()) ++written;
    }
    if (!s.ok()) return Wrapf(s.error(), "write {}", c.file->name);
  }
  return written;
}

Result<std::unique_ptr<projectUploadServer>> projectUploadServer::start(int64_t limit) {
  std::unique_ptr<projectUploadServer> s(new projectUploadServer());
  s->limit_ = limit;
  HttpServerOptions opts;
  // Port 0 lets the system pick a free port, which port() reports afterwards.
  opts.address = "127.0.0.1:0";
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.read_timeout = std::chrono::seconds(600);
  // The handler keeps the raw pointer; it stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move. limit_ is set before the start because requests may
  // come in at once.
  projectUploadServer* self = s.get();
  auto server = HttpServer::Start(
      [self](HttpServerRequest& req, HttpResponseWriter& w) { self->serveHTTP(req, w); }, opts);
  if (!server.ok()) return Wrap(server.error(), "listen for project uploads");
  s->server_ = std::move(*server);
  return s;
}

projectUploadServer::~projectUploadServer() {
  if (server_) server_->Close();  // waits for handlers, which use this object
}

int projectUploadServer::port() const { return server_->Port(); }

projectUploadRegistration projectUploadServer::registerSession(const std::string& sessionID,
                                                               const std::string& projectDir,
                                                               std::string_view host,
                                                               runtimeInstalledFilter filter) {
  auto t = std::make_shared<target>();
  t->sessionID = sessionID;
  t->projectDir = projectDir;
  t->filter = std::move(filter);
  std::string token = RandomHex(32);
  {
    std::lock_guard<std::mutex> lock(mu_);
    targets_[token] = std::move(t);
  }
  std::string hostPart = host.find(':') != std::string_view::npos
                             ? "[" + std::string(host) + "]"
                             : std::string(host);
  return {fmt::format("http://{}:{}{}{}", hostPart, port(), kUploadPrefix, token), token};
}

// Later requests with this token get 404; an upload already running is finished.
void projectUploadServer::unregister(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  targets_.erase(token);
}

std::shared_ptr<projectUploadServer::target> projectUploadServer::find(std::string_view token) {
  // Every token is compared, in constant time, so the answer's timing says
  // nothing about how much of a guess was right.
  std::shared_ptr<target> found;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [t, entry] : targets_) {
    if (ConstantTimeEqual(t, token)) found = entry;
  }
  return found;
}

void projectUploadServer::serveHTTP(HttpServerRequest& req, HttpResponseWriter& w) {
  Result<std::string> decoded = url::PathUnescape(req.path);
  std::shared_ptr<target> t;
  if (decoded.ok() && HasPrefix(*decoded, kUploadPrefix)) {
    std::string_view token = std::string_view(*decoded).substr(kUploadPrefix.size());
    // The path is unescaped first, so an encoded slash inside the token also fails here and ends
    // in the same 404 as an unknown token.
    if (!token.empty() && token.find('/') == std::string_view::npos) t = find(token);
  }
  if (t == nullptr) {
    HttpError(w, "404 page not found", 404);
    return;
  }
  if (req.method != "PUT") {
    w.Header().Set("Allow", "PUT");
    HttpError(w, "project uploads are PUT", 405);
    return;
  }
  // Capsules send no Origin; a page that does is not one of them.
  if (req.headers.Has("Origin")) {
    HttpError(w, "forbidden origin", 403);
    return;
  }

  // find() has released mu_ by now, so a long upload holds back only others for the same target.
  std::lock_guard<std::mutex> lock(t->mu);
  Result<int64_t> saved = receiveProjectUpload(req, t->projectDir, t->filter, limit_);
  if (saved.ok()) {
    Logf("project uploads: session {} saved {} files", t->sessionID, *saved);
    // Counted only after the files are saved, and also when none of them had changed.
    recordLandedUpload(t->sessionID);
    // The project is saved; a capsule that has gone meanwhile misses only the answer.
    if (!w.WriteHeader(204).ok()) return;
    return;
  }
  if (const auto* r = saved.error().As<projectUploadRefusal>()) {
    Logf("project uploads: refused an upload for session {}: {}", t->sessionID,
         saved.error().message());
    HttpError(w, r->reason, r->status);
    return;
  }
  // The detail goes to the log only; the sender gets a general message.
  Logf("project uploads: session {}: {}", t->sessionID, saved.error().message());
  HttpError(w, "the project could not be saved", 500);
}

Result<projectUploadRegistration> projectUploads::registerSession(const std::string& sessionID,
                                                                  const std::string& projectDir,
                                                                  std::string_view host,
                                                                  runtimeInstalledFilter filter) {
  // The server is started once for all sessions. A failed start is kept in err_ and returned to
  // every later call, with no second try.
  std::call_once(once_, [this] {
    auto s = projectUploadServer::start();
    if (s.ok()) {
      server_ = std::move(*s);
    } else {
      err_ = s.error();
    }
  });
  if (err_) return err_;
  return server_->registerSession(sessionID, projectDir, host, std::move(filter));
}

void projectUploads::unregister(const std::string& token) {
  if (token.empty()) return;
  // The once-guard has run whenever a token was handed out.
  if (server_) server_->unregister(token);
}

void recordLandedUpload(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(landedMu);
  ++landed[sessionID];
}

// Uses find rather than [], so asking about an unknown session answers 0 without adding an entry.
uint64_t ProjectUploadsLanded(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(landedMu);
  auto it = landed.find(sessionID);
  return it == landed.end() ? 0 : it->second;
}

}  // namespace tavrel::runner
