// The "test" runner: the whole runner contract without containers. Every
// capsule is available and the runtime ready; a session is a fake capsule
// served from this process on a loopback port with fixed answers on the
// capsule contract's routes, and workspace files live in memory.
#pragma once

#include "runner/rooms.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http_server.h"
#include "runner/contract.h"
#include "session/files.h"

namespace tavrel::runner {

class TestRunner : public CapsuleRunner {
 public:
  explicit TestRunner(Clock& clock = RealClock()) : clock_(clock) {}

  runner::CapsuleStatus CapsuleStatus(const Context& ctx, const catalog::Capsule& capsule) override;
  Status DeleteFile(const Context& ctx, const session::Handle& handle,
                    const std::string& path) override;
  Result<session::FileTransfer> DownloadFile(const Context& ctx, const session::Handle& handle,
                                             const std::string& path,
                                             const std::string& target) override;
  RuntimeStatus EnsureReady(const Context& ctx, const catalog::Capsule& capsule) override;
  std::string Kind() const override;
  Result<std::vector<session::FileEntry>> ListFiles(const Context& ctx,
                                                    const session::Handle& handle) override;
  Result<std::vector<runner::LogLine>> Logs(const Context& ctx,
                                            const std::string& sessionID) override;
  PullResult PullCapsule(const Context& ctx, const catalog::Capsule& capsule) override;
  RemoveResult RemoveCapsule(const Context& ctx, const catalog::Capsule& capsule) override;
  // The fake capsule's server starts with the first session and is shared
  // by all later ones. OnPageOpen is not called.
  Result<session::Handle> RunSession(const Context& ctx, const RunOptions& options) override;
  RuntimeSetupResult SetupRuntime(const Context& ctx, const catalog::Capsule& capsule) override;
  // Forgets the session; its file list stays.
  Status StopSession(const Context& ctx, const std::string& sessionID) override;
  // Records the file under the local file's name in `folder`. A name the
  // folder holds is answered as taken unless the choice is "replace" or
  // "keep-both" (which records "name (1).ext", the first free such name).
  Result<session::FileTransfer> UploadFile(const Context& ctx, const session::Handle& handle,
                                           const std::string& localPath, const std::string& folder,
                                           const std::string& choice) override;

 private:
  Clock& clock_;
  std::mutex mu_;
  std::unique_ptr<HttpServer> server_;
  std::map<std::string, session::Handle> sessions_;
  std::map<std::string, std::vector<session::FileEntry>> files_;
};

// The fake capsule's routes, for the runner's server.
HttpHandler testCapsuleRoutes();

}  // namespace tavrel::runner
