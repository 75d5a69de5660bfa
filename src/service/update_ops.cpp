/*
 * Carries one Tavrel update through three calls that share `appUpdate_`: a check stores the offer,
 * a preparation downloads that offer and stores the verified installer, and the install passes on
 * only what was prepared. Called out of that order, the later steps answer `ErrNoUpdateReady`.
 * `mu` is held just long enough to copy or replace fields, while `preparing` stays held for a
 * whole download, so checks can still run beside it. The outcomes of the steps go to the usage
 * reports. The rest logs the install helper's notes at a later start and asks the Worker for
 * notices and the Arm download address.
 */
#include "service/update_ops.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "base/http_client.h"
#include "base/log.h"
#include "base/path.h"
#include "notices/notices.h"
#include "releasecatalog/cache.h"
#include "service/service_state.h"
#include "settings/release_config.h"

namespace tavrel::service {

namespace {

// Update checks and notices ask for this platform; the Arm download address
// for the Arm build of it.
constexpr std::string_view kUpdateOS = "windows";
constexpr std::string_view kUpdateArch = "amd64";
constexpr std::string_view kArmArch = "arm64";

// The download client of a preparation, reporting its progress.
appupdate::HttpDoer withProgress(appupdate::HttpDoer client, const std::string& version,
                                 AppUpdateProgressFunc report) {
  // The returned client owns its copies of `client`, `version` and `report`, so it stays usable
  // after this function has returned.
  return [client = std::move(client), version, report = std::move(report)](const Context& ctx,
                                                                           const HttpRequest& req) {
    // The request is const, so the progress hook goes into a copy. A hook the request already had
    // is kept as `prior` and runs first.
    HttpRequest own = req;
    own.progress = [prior = req.progress, version, report](const HttpProgress& p) {
      if (prior) prior(p);
      report(version, p.downloaded, p.download_total);
    };
    return client(ctx, own);
  };
}

}  // namespace

AppUpdateProgressFunc loggedUpdateProgress() {
  // Copies of a std::function must share one counter, hence the shared pointer. It starts at -1 so
  // that tenth 0 is logged too.
  auto lastTenth = std::make_shared<std::atomic<int64_t>>(-1);
  return [lastTenth](const std::string& version, int64_t done, int64_t total) {
    // An unknown total is -1; this also keeps zero out of the division below.
    if (total <= 0) return;
    // With 50000 of 200000 bytes, 500000 / 200000 gives 2, logged as 20%. The cap keeps the line
    // at 100% if more arrives than was announced.
    const int64_t tenth = std::min<int64_t>(10, done * 10 / total);
    int64_t before = lastTenth->load();
    // A failed exchange reloads `before`. The loop ends once this call has stored its tenth, with
    // `before` still the older value, or once another thread has stored one at least as high. So
    // each tenth is logged at most once, also with concurrent reports.
    while (tenth > before && !lastTenth->compare_exchange_weak(before, tenth)) {
    }
    if (tenth <= before) return;
    Logf("appupdate: downloaded {}% of Brannoc Tavrel {}", tenth * 10, version);
  };
}

const Error& ErrNoUpdateReady() {
  static const Error e("no newer Brannoc Tavrel is ready for this computer");
  return e;
}

const Error& ErrAppsStillOpen() {
  static const Error e("close your open apps, then restart to update");
  return e;
}

std::string appUpdatesDir() { return path::Join(releasecatalog::UserCacheBase(), "brannoc-tavrel", "updates"); }

Result<std::string> Service::State::runningExecutable() const {
  // A path given in the service's options wins over the one looked up for the process.
  std::string exe = executable_.empty() ? settings::ExecutablePath() : executable_;
  if (exe.empty()) return Wrap(Error("the running program's path cannot be found"), "find the running Tavrel");
  return exe;
}

Status Service::State::runningInstallSupport() const {
  TAVREL_ASSIGN_OR_RETURN(std::string exe, runningExecutable());
  return appupdate::InstallSupport(exe);
}

// Checks the settings' Worker for a newer Tavrel and offers it. An error
// carries the status the check got to (As<appupdate::Status>()).
Result<appupdate::Status> Service::CheckForAppUpdate(const Context& ctx, const std::string& version) {
  const settings::Settings s = Settings();
  appupdate::CheckResult checked =
      appupdate::Check(ctx, appupdate::NewHttpClient(kUpdateCheckTimeout), s.TavrelWorkerURL, version, kUpdateOS,
                       kUpdateArch, [this] { return s_->runningInstallSupport(); });
  // The status the check got to goes with its error.
  if (checked.error) return Error::WithPayload(checked.error.message(), checked.status, checked.error);
  // Offline says nothing about releases, so the stored offer and the prepared installer stay as
  // they are.
  if (checked.status.Offline) return checked.status;
  // An update this computer cannot install becomes an empty offer, which withdraws an earlier one
  // below.
  appupdate::Update offered = checked.status.Installable ? checked.update : appupdate::Update{};
  bool newlyOffered = false;
  {
    std::lock_guard lock(s_->appUpdate_.mu);
    // From 0.2.0 to 0.2.0 nothing is dropped or reported. From 0.2.0 to an empty version the
    // prepared installer is forgotten, and no "offered" step is recorded.
    if (offered.Version != s_->appUpdate_.update.Version) {
      s_->appUpdate_.prepared = {};
      newlyOffered = !offered.Version.empty();
    }
    s_->appUpdate_.update = offered;
  }
  if (newlyOffered) s_->reports_.recordUpdateStep("offered", Error(), offered.Version);
  return checked.status;
}

// Downloads and verifies the offered update, one preparation at a time;
// gives the prepared version.
Result<std::string> Service::PrepareAppUpdate(const Context& ctx) {
  // A second caller waits here for the whole first preparation, then finds its result below and
  // returns without downloading. This lock is taken before `mu`, never while holding it.
  std::lock_guard preparing(s_->appUpdate_.preparing);
  appupdate::Update offered;
  std::string preparedVersion;
  {
    std::lock_guard lock(s_->appUpdate_.mu);
    offered = s_->appUpdate_.update;
    preparedVersion = s_->appUpdate_.prepared.Version;
  }
  if (offered.Version.empty()) return ErrNoUpdateReady();
  if (preparedVersion == offered.Version) return preparedVersion;
  TAVREL_ASSIGN_OR_RETURN(std::string exe, s_->runningExecutable());
  AppUpdateProgressFunc report;
  {
    std::lock_guard lock(s_->appUpdate_.mu);
    // Copied once per preparation, so the callback runs without the lock, and a listener set
    // during a download counts from the next one.
    report = s_->appUpdate_.progress;
  }
  if (!report) report = loggedUpdateProgress();
  auto [limited, cancel] = WithTimeout(ctx, kUpdatePrepareLimit);
  ScopedCancel release(cancel);
  // The updates folder may stand in the shared temporary folder: an update
  // is downloaded only into one of this user's own.
  if (Status own = releasecatalog::MakeCacheDirs(appUpdatesDir()); !own) {
    s_->reports_.recordUpdateStep("downloaded", own.error(), offered.Version);
    return own.error();
  }
  // The client gets no time limit of its own; the deadline in `limited` bounds the download.
  Result<appupdate::Prepared> prepared =
      appupdate::Prepare(limited, withProgress(appupdate::NewHttpClient(std::nullopt), offered.Version, report),
                         offered, appUpdatesDir(), exe);
  if (!prepared) {
    s_->reports_.recordUpdateStep("downloaded", prepared.error(), offered.Version);
    return prepared.error();
  }
  // `Prepare` answers for download and verification together, so both steps are recorded after it
  // succeeds, and a failure in either is recorded as "downloaded".
  s_->reports_.recordUpdateStep("downloaded", Error(), offered.Version);
  s_->reports_.recordUpdateStep("verified", Error(), offered.Version);
  {
    std::lock_guard lock(s_->appUpdate_.mu);
    // A check may have replaced the offer during the download, as it needs only `mu`. The result
    // is kept only while its version is still the offered one.
    if (s_->appUpdate_.update.Version == offered.Version) s_->appUpdate_.prepared = *prepared;
  }
  return offered.Version;
}

// Hands the prepared update to the install helper; refused while any app
// runs. The caller quits after a success.
Status Service::InstallAppUpdate() {
  {
    std::lock_guard lock(s_->mu_);
    // This refusal comes before anything is recorded, so it does not count as a failed install.
    if (!s_->sessions_.empty()) return ErrAppsStillOpen();
  }
  appupdate::Prepared prepared;
  {
    std::lock_guard lock(s_->appUpdate_.mu);
    prepared = s_->appUpdate_.prepared;
  }
  if (prepared.Version.empty()) return ErrNoUpdateReady();
  TAVREL_ASSIGN_OR_RETURN(std::string exe, s_->runningExecutable());
  Status started = prepared.InstallPath.empty() ? Status(Error("there is no prepared update to install"))
                                                : appupdate::Install(prepared.InstallPath, exe, s_->processID_);
  // Records whether the helper was started; the installer itself runs later, once this process has
  // ended.
  s_->reports_.recordUpdateStep("installed", started ? Error() : started.error(), prepared.Version);
  return started;
}

// Where a preparation reports its download (none: it is logged).
void Service::SetAppUpdateProgressListener(AppUpdateProgressFunc listener) {
  std::lock_guard lock(s_->appUpdate_.mu);
  s_->appUpdate_.progress = std::move(listener);
}

void Service::LogLastUpdateInstall() {
  if (Status own = releasecatalog::CheckCacheDirs(appUpdatesDir()); !own) {
    Logf("appupdate: the last update's install log: {}", own.error().message());
    return;
  }
  appupdate::InstallNotes notes = appupdate::TakeInstallNotes(appUpdatesDir());
  // Notes are logged even when reading ended with an error, which then follows them.
  for (const std::string& note : notes.Notes) Logf("appupdate: the last update's helper: {}", note);
  if (notes.Err) Logf("appupdate: the last update's install log: {}", notes.Err.message());
}

Result<std::string> Service::WindowsOnARMDownloadURL() const {
  return appupdate::LatestDownloadURL(Settings().TavrelWorkerURL, kUpdateOS, kArmArch);
}

Result<std::vector<notices::Notice>> Service::CheckNotices(const Context& ctx, const std::string& version) const {
  const notices::HttpDoer client = appupdate::NewHttpClient(kUpdateCheckTimeout);
  return notices::Check(ctx, client, Settings().TavrelWorkerURL, version, kUpdateOS, kUpdateArch);
}

}  // namespace tavrel::service
