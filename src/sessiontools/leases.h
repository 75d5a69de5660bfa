// The lease file "session-tools-leases.json" beside the settings: every
// open lease, so that leases left open by a crash or a hurried quit are
// closed at the next start.
#pragma once

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "sessiontools/sessiontools.h"

namespace tavrel::sessiontools {

inline constexpr const char* kLeaseFileName = "session-tools-leases.json";
inline constexpr int64_t kLeaseSchemaVersion = 1;

struct Lease {
  std::string sessionId;
  std::string leaseToken;
  Route route;
  Time openedAt;  // UTC
};
Json ToJson(const Lease& l);
Status FromJson(const Json& j, Lease& l);

// Every operation reads the file, changes the list and writes it whole,
// under the lock.
class Leases {
 public:
  explicit Leases(std::string path) : Path(std::move(path)) {}
  const std::string Path;

  // Replaces any lease of the same session id; the new one goes last.
  Status Add(const Lease& lease);
  // Writes the file back also when nothing was removed.
  Status Remove(const std::string& sessionID);
  // The first lease of the session id, and whether there is one.
  Result<std::pair<Lease, bool>> Get(const std::string& sessionID);
  Result<std::vector<Lease>> All();

 private:
  Result<std::vector<Lease>> read() const;
  Status write(const std::vector<Lease>& leases) const;
  std::mutex mu_;
};

}  // namespace tavrel::sessiontools
