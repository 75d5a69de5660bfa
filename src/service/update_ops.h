// Tavrel's own updates and the Worker's notices, as the page's update banner
// uses them: a check that offers an update, a preparation that downloads
// and verifies it (one at a time), and the install that hands it to the
// install helper once no app runs. The offered and the prepared update live
// in memory only; the verified installer stays in the updates folder, where
// the next preparation finds it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "appupdate/appupdate.h"
#include "base/context.h"
#include "base/error.h"

namespace tavrel::service {

// The limit of an update check and of a notices request.
inline constexpr Duration kUpdateCheckTimeout = std::chrono::seconds(10);
// The longest a preparation may take.
inline constexpr Duration kUpdatePrepareLimit = std::chrono::hours(2);

// "no newer Brannoc Tavrel is ready for this computer"
const Error& ErrNoUpdateReady();
// "close your open apps, then restart to update"
const Error& ErrAppsStillOpen();

// "brannoc-tavrel/updates" under the per-user cache folder, or under the
// temporary folder when there is none.
std::string appUpdatesDir();

// Bytes of the update's installer downloaded so far, of `total` (-1 when
// unknown).
using AppUpdateProgressFunc = std::function<void(const std::string& version, int64_t done, int64_t total)>;

// Without a listener a preparation logs its download every tenth of the way.
AppUpdateProgressFunc loggedUpdateProgress();

struct AppUpdateState {
  std::mutex mu;                 // over update, prepared and progress
  appupdate::Update update;      // the offered update; empty Version: none
  appupdate::Prepared prepared;  // the verified installer; empty Version: none
  AppUpdateProgressFunc progress;
  std::mutex preparing;          // held for a whole preparation
};

}  // namespace tavrel::service
