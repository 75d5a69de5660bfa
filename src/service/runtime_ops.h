// Runtime readiness and setup: the registry of stoppable downloads that
// runtime setups and capsule downloads share, and the download progress
// news both send to the page. The service operations
// themselves are declared in service.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/listener.h"
#include "releasecatalog/package_state.h"
#include "releasecatalog/revocations.h"

namespace tavrel::service {

// Downloads under way by capsule id, each stoppable on its own. An entry
// lives from begin to its own finish; stop ends every entry of an id but
// removes none.
class stoppableDownloads {
 public:
  // A context derived from `ctx` that stop(capsuleID) ends, and the finish
  // function (call once) that ends it too and drops the entry.
  std::pair<Context, std::function<void()>> begin(const Context& ctx, const std::string& capsuleID);
  // Ends every registered download of the capsule; none does nothing.
  void stop(const std::string& capsuleID);
  // How many downloads of the capsule are registered.
  size_t registered(const std::string& capsuleID) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<uint64_t, CancelFunc>> stops_;
  uint64_t next_ = 0;
};

// Download progress of one capsule's package, or of the runtime's machine
// disk while the runtime of that capsule is set up (Setup).
struct AppDownloadProgress {
  std::string CapsuleID;
  bool Setup = false;
  int64_t DoneBytes = 0;
  int64_t TotalBytes = 0;
  bool operator==(const AppDownloadProgress&) const = default;
};
// {"capsuleId", "setup" (only when true), "doneBytes", "totalBytes"}.
Json ToJson(const AppDownloadProgress& v);

using AppDownloadProgressFunc = std::function<void(const AppDownloadProgress&)>;

}  // namespace tavrel::service
