// The welcome dialog of a first run: what the first runtime setup will
// download and take on disk against the free space, and whether the user
// must be asked before usage reports are shared, which depends on the
// country the connection comes from. The country is asked once per run in
// the background; the answer lives in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <mutex>

#include "base/context.h"
#include "base/json.h"

namespace tavrel::service {

// The country question's own time limit.
inline constexpr Duration kWelcomeCountryTimeout = std::chrono::seconds(5);

struct WelcomeDialog {
  bool show = false;
  bool askToShare = false;
  int64_t setupDownloadBytes = 0;
  int64_t setupDiskBytes = 0;
  uint64_t freeDiskBytes = 0;
  bool operator==(const WelcomeDialog&) const = default;
};

Json ToJson(const WelcomeDialog& d);

// The country answer of this run. `needConsent` is written once before
// `done` ends and read only after, so it needs no lock. Shared with the
// task that asks, which may outlive the service.
struct WelcomeRegion {
  std::once_flag once;
  Context done;  // ends when the answer is known
  CancelFunc closeDone;
  bool needConsent = true;
  std::atomic<bool> asked{false};  // set once `done` is in place
};

}  // namespace tavrel::service
