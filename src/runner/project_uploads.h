// Project uploads: a capsule hands its whole project back in one piece, a
// zip archive sent with PUT to the upload address of its session request.
//
// Each runner keeps one loopback HTTP server for this, started by its first
// launch and kept until the program ends. Every launch registers the
// session's project folder and the capsule's runtime-installed filter under
// a fresh random token that the address names. An archive is checked whole
// before anything is written, then applied entry by entry: unchanged files
// are not touched, nothing is deleted, and what the capsule's runtime
// installed for itself stays out.
//
//   PUT /project-upload/<token>   body: zip of the project, "/" separators
//   204 applied; 400 not a zip / an entry outside the project / not a
//   regular file; 404 unknown path or token; 405 another method (Allow:
//   PUT); 403 a request that carries an Origin (a web page, never a
//   capsule); 413 a body, or files, larger than the limit; 500 anything else.
#pragma once

#include "runner/rooms.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/host_aliases.h"
#include "base/http_server.h"
#include "base/zip.h"
#include "runner/runtime_installed.h"

namespace tavrel::runner {

// The largest upload body, and the most an upload's files may hold.
inline constexpr int64_t kProjectUploadLimit = 17179869184;  // 16 GiB

struct projectUploadRegistration {
  std::string url;    // "http://<host>:<port>/project-upload/<token>"
  std::string token;  // 64 lower-case hex digits
};

// An upload refused because of what the capsule sent.
struct projectUploadRefusal {
  int status = 400;
  std::string reason;
};

class projectUploadServer {
 public:
  // Listens on 127.0.0.1 with a port the system picks. Error: "listen for
  // project uploads: %w". `limit` is the largest body (tests shrink it).
  static Result<std::unique_ptr<projectUploadServer>> start(int64_t limit = kProjectUploadLimit);
  ~projectUploadServer();

  // A fresh token for the session's project folder and filter; the address
  // names `host` (bracketed when it holds ":") and the server's port.
  projectUploadRegistration registerSession(const std::string& sessionID,
                                            const std::string& projectDir, std::string_view host,
                                            runtimeInstalledFilter filter);
  void unregister(const std::string& token);
  int port() const;

  struct target;

 private:
  projectUploadServer() = default;
  void serveHTTP(HttpServerRequest& req, HttpResponseWriter& w);
  std::shared_ptr<target> find(std::string_view token);

  int64_t limit_ = kProjectUploadLimit;
  std::mutex mu_;  // guards targets_, never held during an upload
  std::map<std::string, std::shared_ptr<target>> targets_;
  std::unique_ptr<HttpServer> server_;
};

// A runner's upload part: the server starts with the first registration;
// a failed start is kept and returned by every later registration.
class projectUploads {
 public:
  Result<projectUploadRegistration> registerSession(const std::string& sessionID,
                                                    const std::string& projectDir,
                                                    std::string_view host,
                                                    runtimeInstalledFilter filter);
  // Nothing when the server never started or the token is empty.
  void unregister(const std::string& token);

 private:
  std::once_flag once_;
  std::unique_ptr<projectUploadServer> server_;
  Error err_;
};

// Applies a checked archive to the project folder and returns the number of
// files written. Every entry is checked before the first write; a refusal
// carries a projectUploadRefusal payload (find it with As<>).
Result<int64_t> applyProjectArchive(ZipReader& archive, const std::string& projectDir,
                                    const runtimeInstalledFilter& filter,
                                    int64_t limit = kProjectUploadLimit);

// How many uploads of the session were applied in this process.
uint64_t ProjectUploadsLanded(const std::string& sessionID);
void recordLandedUpload(const std::string& sessionID);

}  // namespace tavrel::runner
