// Capsule packages: their status as the user sees it, their download and
// removal under one lock per capsule, and the checks every launch,
// download and runtime setup passes first.
#include "service/package_ops.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "releasecatalog/cache.h"
#include "service/internal.h"
#include "session/model.h"

namespace tavrel::service {

namespace {

constexpr std::string_view kDefaultCapsule = "document-tavrel";
constexpr std::string_view kTavrelProvider = "tavrel";
// Diagnostics are text, so flags in them are set to and compared with exactly this word.
constexpr std::string_view kTrue = "true";
constexpr std::string_view kPlatformUserMessage =
    "This workspace isn't available for this computer's processor yet. Tavrel will offer it when a compatible "
    "version is published.";
constexpr std::string_view kRevokedUserMessage =
    "This workspace package was revoked and cannot be launched. Remove it and check for an updated version.";

// Only a truly empty id gets the default; an id of blanks is looked up as it stands.
std::string capsuleOrDefault(const std::string& id) { return id.empty() ? std::string(kDefaultCapsule) : id; }

// The runners' word for a download that failed without a reason of its own.
constexpr std::string_view kGenericDownloadFailure = "Workspace could not finish downloading";

// Engine texts of a download whose registry this computer cannot reach, or
// that the registry does not hold: a name that resolves to no registry, no
// connection, no name lookup, no TLS, no such image, no access.
constexpr std::string_view kUnreachableSigns[] = {
    "did not resolve to an alias", "unqualified-search registries", "connection refused", "no such host",
    "dial tcp", "i/o timeout", "network is unreachable", "no route to host", "name resolution",
    "could not resolve", "tls handshake", "x509:", "http response to https client", "pinging container registry",
    "connection reset", "manifest unknown", "name unknown", "repository does not exist", "unauthorized",
    "requested access to the resource is denied", "timeout exceeded while awaiting headers",
};

}  // namespace

std::string DownloadFailureWords(const catalog::Capsule& capsule, std::string_view engineText) {
  const std::string app = TrimSpace(capsule.DisplayName).empty() ? capsule.ID : TrimSpace(capsule.DisplayName);
  const std::string text = ToLowerASCII(engineText);
  for (std::string_view sign : kUnreachableSigns) {
    // Every sign leads to the same sentence, so the order of the list does not matter and the
    // first hit ends the search.
    if (text.find(sign) != std::string::npos) {
      return app + "'s download is not reachable from this computer. Check the network connection, or the "
                   "Capsule Registry setting in Settings, then open it again.";
    }
  }
  return app + " could not finish downloading. Open it again to retry; Tavrel's log has the reason.";
}

namespace {

// A missing key and an empty value both give "", so callers cannot tell them apart and need not.
std::string diagnostic(const runner::CapsuleStatus& st, const char* key) {
  auto it = st.Diagnostics.find(key);
  return it == st.Diagnostics.end() ? "" : it->second;
}

// Builds a whole new status instead of editing one. Nothing of an older status survives unless it
// is passed in, which is why callers copy the old diagnostics and hand them over.
runner::CapsuleStatus statusFor(const std::string& provider, const catalog::Capsule& capsule, std::string_view state,
                                bool available, std::string message, std::string userMessage,
                                runner::Diagnostics diagnostics) {
  return runner::CapsuleStatus{.Provider = provider,
                               .CapsuleID = capsule.ID,
                               .Image = capsule.Image,
                               .State = std::string(state),
                               .Available = available,
                               .Message = std::move(message),
                               .UserMessage = std::move(userMessage),
                               .Diagnostics = std::move(diagnostics)};
}

// A bookkeeping error after the runner acted: the same error, carrying the
// runner's result, so callers keep both.
template <typename T>
Error withRunnerResult(const Error& err, T result) {
  // The message stays that of the bookkeeping error and the error itself goes along as the cause;
  // the result rides as the payload that As finds by its type.
  return Error::WithPayload(err.message(), std::move(result), err);
}

releasecatalog::PackageStateStore packageStates() { return releasecatalog::NewPackageStateStore(""); }

// The reason is left out when the entry has none, so a present "revocationReason" is never empty.
void addRevocationKeys(runner::Diagnostics& d, const releasecatalog::AppliedRevocation& entry) {
  d["revokedDigest"] = entry.Digest;
  d["revocationCatalogId"] = entry.CatalogID;
  d["revocationGeneratedAt"] = entry.GeneratedAt;
  if (!entry.Reason.empty()) d["revocationReason"] = entry.Reason;
}

}  // namespace

// ---- Pure steps ----

std::vector<std::string> statusRunnerKeys(std::string_view provider, const RunnerMap& runners) {
  // No provider, or "auto", means every runner in runner order.
  if (provider.empty() || provider == "auto") return runnerKeys(runners);
  if (runners.contains(std::string(provider))) return {std::string(provider)};
  // An unknown name, say "foo", gives "managed" even when the map has no such entry, so callers
  // must still look each key up before using it.
  return {std::string(runner::kManagedProvider)};
}

bool sameCapsulePackage(const catalog::Capsule& a, const catalog::Capsule& b) {
  return releasecatalog::samePackage(a, b);
}

// Lets the package record answer when the runner cannot. It steps in only for an unknown state
// that is flagged with "runtimeNotRunning"; any other status, including an unknown one without the
// flag, passes through untouched, so the runner's own finding outranks the record.
runner::CapsuleStatus capsuleStatusFromRecord(const runner::CapsuleStatus& status, const catalog::Capsule& capsule,
                                              const std::optional<releasecatalog::PackageState>& record) {
  if (status.State != runner::kCapsuleUnknown || diagnostic(status, "runtimeNotRunning") != kTrue) return status;
  runner::Diagnostics d = status.Diagnostics;
  d["availabilitySource"] = "package-record";
  // Only the active package counts as downloaded. A package that is merely pending in the record
  // falls through to the missing status below.
  if (record && record->Active && sameCapsulePackage(*record->Active, capsule)) {
    // The recorded digest goes where actualDigest looks for it; otherwise
    // verifyCapsulePackageDigest could find nothing to compare and would reject a capsule that
    // expects a digest.
    if (std::string digest = TrimSpace(record->Active->Digest); !digest.empty()) d["digest"] = digest;
    return statusFor(status.Provider, capsule, runner::kCapsuleAvailable, true, "Workspace is available",
                     "Tavrel recorded this app as downloaded; the runtime is not running to confirm it",
                     std::move(d));
  }
  return statusFor(status.Provider, capsule, runner::kCapsuleMissing, false, "Workspace needs to be downloaded",
                   "Tavrel has no record of downloading this version of the app", std::move(d));
}

// Takes what follows the last '@': "registry/app@sha256:12ab" gives "sha256:12ab". Without an '@'
// the answer is "", which callers read as no digest known.
std::string digestFromRepoDigest(std::string_view repoDigest) {
  const std::string trimmed = TrimSpace(repoDigest);
  const size_t at = trimmed.rfind('@');
  if (at == std::string::npos) return "";
  return TrimSpace(std::string_view(trimmed).substr(at + 1));
}

namespace {

// The digest the status reports for the installed package, or "".
std::string actualDigest(const runner::CapsuleStatus& status) {
  std::string digest = TrimSpace(diagnostic(status, "digest"));
  return digest.empty() ? digestFromRepoDigest(diagnostic(status, "repoDigest")) : digest;
}

}  // namespace

// Compares the digest the catalog expects with the one the status reports, both trimmed. An
// installed package with no reported digest fails just as a different one does, but with its own
// user message, since downloading again is advised only for a proven mismatch.
Status verifyCapsulePackageDigest(const catalog::Capsule& capsule, const runner::CapsuleStatus& status) {
  const std::string expected = TrimSpace(capsule.Digest);
  // A capsule without a digest has nothing to be held to, so it passes whatever is installed.
  if (expected.empty()) return OK();
  const std::string actual = actualDigest(status);
  if (actual.empty()) {
    return session::NewRuntimeError(
        "workspace package verification failed",
        fmt::format("Tavrel could not check {}'s download against the version it expects.", capsule.DisplayName),
        {{"capsuleId", capsule.ID}, {"expectedDigest", expected}, {"image", capsule.Image}});
  }
  if (actual != expected) {
    return session::NewRuntimeError(
        "workspace package verification failed",
        fmt::format("{}'s download doesn't match the version Tavrel expects. Choose Download again on {}'s page "
                    "in Tavrel.",
                    capsule.DisplayName, capsule.DisplayName),
        {{"capsuleId", capsule.ID}, {"expectedDigest", expected}, {"actualDigest", actual}, {"image", capsule.Image}});
  }
  return OK();
}

// Turns an available status into an unavailable one when the digest check fails. Statuses that are
// not available come back unchanged, as there is no installed package to check.
runner::CapsuleStatus verifiedCapsuleStatus(const catalog::Capsule& capsule, const runner::CapsuleStatus& status) {
  if (!status.Available) return status;
  Status check = verifyCapsulePackageDigest(capsule, status);
  if (check) return status;
  std::string userMessage = check.error().message();
  // The check's error normally carries a RuntimeError with a sentence for the user; the plain
  // message is the fallback.
  if (const auto* re = check.error().As<session::RuntimeError>()) userMessage = re->UserMessage;
  if (userMessage.empty()) userMessage = "Workspace availability is unknown";
  runner::Diagnostics d = status.Diagnostics;
  if (std::string expected = TrimSpace(capsule.Digest); !expected.empty()) d["expectedDigest"] = expected;
  // "packageMismatch" is set only when a digest was really read. When none could be found,
  // "expectedDigest" stands alone, which keeps "wrong version" apart from "could not be checked".
  if (std::string actual = actualDigest(status); !actual.empty()) {
    d["actualDigest"] = actual;
    d["packageMismatch"] = kTrue;
  }
  return statusFor(status.Provider, capsule, runner::kCapsuleUnavailable, false, check.error().message(),
                   std::move(userMessage), std::move(d));
}

// Decides how the catalog's package relates to an older installed one. The incoming status is
// about the catalog's version; the result is that status unchanged, the same marked as awaiting
// its first launch, or a missing status whose diagnostics describe the installed version. Only the
// last case asks the runner again.
runner::CapsuleStatus releaseUpdateStatus(const Context& ctx, runner::CapsuleRunner& r,
                                          const catalog::Capsule& capsule, runner::CapsuleStatus status,
                                          const std::optional<releasecatalog::PackageState>& record,
                                          const std::optional<catalog::Capsule>& previous) {
  // The new version is downloaded but not yet confirmed by a launch. It stays available, so the
  // user can start it and thereby confirm it.
  if (record && record->Pending && sameCapsulePackage(*record->Pending, capsule) && status.Available) {
    status.Diagnostics["updatePendingValidation"] = kTrue;
    status.UserMessage = "Workspace update is downloaded and will be confirmed on its first successful launch.";
    return status;
  }
  std::optional<catalog::Capsule> candidate;
  // The version recorded as active is the best guess at what is installed. Without a differing
  // one, the previous release catalog's version is tried.
  if (record && record->Active && !sameCapsulePackage(*record->Active, capsule)) {
    candidate = record->Active;
  } else {
    candidate = previous;
  }
  const bool activeIsCatalogs = record && record->Active && sameCapsulePackage(*record->Active, capsule);
  // The catalog's version is there and the record names no other active one, so there is no update
  // to speak of. With 1.0 active and 1.1 in the catalog, the code goes on even if 1.1 is
  // available.
  if (status.Available && (!record || !record->Active || activeIsCatalogs)) return status;
  if (!candidate) return status;

  runner::CapsuleStatus installed = r.CapsuleStatus(ctx, *candidate);
  // The older version passes the same record and digest steps as the catalog's, so one that fails
  // its digest is not offered as the installed version.
  installed = verifiedCapsuleStatus(*candidate, capsuleStatusFromRecord(installed, *candidate, record));
  if (!installed.Available) return status;

  // Missing describes the catalog's version, not the app as a whole: with 1.0 installed and 1.1 in
  // the catalog, the state is missing while "installedVersion" says 1.0.
  status.State = std::string(runner::kCapsuleMissing);
  status.Available = false;
  status.Diagnostics["updateAvailable"] = kTrue;
  status.Diagnostics["installedVersion"] = candidate->Version;
  status.Diagnostics["installedImage"] = candidate->Image;
  status.Diagnostics["installedDigest"] = candidate->Digest;
  // The size comes from the runner's answer about the older version, and is left out when the
  // runner gave none.
  if (std::string size = diagnostic(installed, "sizeBytes"); !size.empty()) {
    status.Diagnostics["installedSizeBytes"] = size;
  }
  // A recorded error changes the wording from an update on offer to one that was tried and undone;
  // the state stays missing either way.
  if (record && !record->LastError.empty()) {
    status.Diagnostics["updateError"] = record->LastError;
    status.Diagnostics["rolledBack"] = kTrue;
    status.UserMessage = "The update could not start, so Tavrel restored the installed working version.";
  } else {
    status.UserMessage = "A workspace update is available; the installed version remains ready.";
  }
  return status;
}

// Gives the package the project last ran, as a copy of the current capsule with the image
// replaced, or nothing when the project has no package, the package belongs to another capsule, or
// it names the same image as the catalog. Fields that are not replaced, such as the version and
// display name, remain the catalog's.
std::optional<catalog::Capsule> projectPinnedCapsule(const project::Project& p, const catalog::Capsule& capsule) {
  if (!p.CapsulePackage) return std::nullopt;
  const project::CapsulePackage& pkg = *p.CapsulePackage;
  if (!pkg.CapsuleID.empty() && pkg.CapsuleID != capsule.ID) return std::nullopt;
  // The digest reference is preferred because it names one exact image, while an image name with a
  // tag can come to mean another.
  std::string ref = TrimSpace(pkg.RepoDigest);
  if (ref.empty()) ref = TrimSpace(pkg.Image);
  if (ref.empty() || ref == capsule.Image) return std::nullopt;
  catalog::Capsule pinned = capsule;
  pinned.Image = ref;
  if (std::string digest = TrimSpace(pkg.CatalogDigest); !digest.empty()) pinned.Digest = digest;
  return pinned;
}

// Takes the runner's word alone: neither the package record nor the digest check is applied here.
// Nothing is returned both when the project has no package of its own and when that package is not
// installed.
std::optional<pinnedCapsuleStatus> cachedProjectCapsuleStatus(const Context& ctx, runner::CapsuleRunner& r,
                                                              const project::Project& p,
                                                              const catalog::Capsule& capsule) {
  std::optional<catalog::Capsule> pinned = projectPinnedCapsule(p, capsule);
  if (!pinned) return std::nullopt;
  runner::CapsuleStatus st = r.CapsuleStatus(ctx, *pinned);
  if (!st.Available) return std::nullopt;
  return pinnedCapsuleStatus{std::move(*pinned), std::move(st)};
}

// ---- Checks of the service ----

Result<std::optional<releasecatalog::AppliedRevocation>> Service::State::capsuleRevocation(
    const catalog::Capsule& capsule) const {
  // A mark in the catalog itself settles the matter before any setting or cache is read, so it
  // holds for a catalog file the user named as well.
  if (capsule.RevocationStatus == "revoked") {
    return std::optional<releasecatalog::AppliedRevocation>(
        releasecatalog::AppliedRevocation{.CapsuleID = capsule.ID,
                                          .Digest = ToLowerASCII(TrimSpace(capsule.Digest)),
                                          .Image = capsule.Image,
                                          .Reason = capsule.RevocationReason,
                                          .CatalogID = capsule.CatalogID,
                                          .GeneratedAt = capsule.CatalogGeneratedAt,
                                          .KeyID = "",
                                          .RecordedAt = ""});
  }
  const settings::Settings s = svc.Settings();
  // With a named catalog file or no Worker address, the Worker's cache does not apply. The empty
  // optional inside a successful result means not revoked; an error means the answer is unknown,
  // and callers must keep the two apart.
  if (!explicitCatalogFile(s).empty() || TrimSpace(s.TavrelWorkerURL).empty()) {
    return std::optional<releasecatalog::AppliedRevocation>();
  }
  // The capsule's revocation is looked up in the cache belonging to this Worker address; failing
  // to open it is returned as an error and not as "not revoked".
  TAVREL_ASSIGN_OR_RETURN(releasecatalog::WorkerCache worker, releasecatalog::NewWorkerCache(s.TavrelWorkerURL));
  return worker.Cache.RevocationFor(capsule);
}

// The checks run from the fixed to the changeable: the platform first, which needs no cache, then
// the revocation. Each refusal is a RuntimeError with its own sentence for the user and the
// details in the diagnostics.
Status Service::State::requireCapsuleUsable(const catalog::Capsule& capsule) const {
  if (!capsule.PlatformUnavailable.empty()) {
    return session::NewRuntimeError("no workspace image runs on this computer", std::string(kPlatformUserMessage),
                                    {{"capsuleId", capsule.ID},
                                     {"hostPlatform", host_.Platform},
                                     {"reason", capsule.PlatformUnavailable}});
  }
  auto revocation = capsuleRevocation(capsule);
  // An unanswered revocation check refuses as firmly as a revocation does, so a broken cache
  // cannot let a revoked package through.
  if (!revocation) {
    return session::NewRuntimeError(
        "workspace package revocation check failed",
        "Tavrel could not verify whether this workspace package is safe to launch.",
        {{"capsuleId", capsule.ID}, {"digest", TrimSpace(capsule.Digest)}, {"error", revocation.error().message()}});
  }
  if (const auto& entry = *revocation) {
    return session::NewRuntimeError("workspace package is revoked", std::string(kRevokedUserMessage),
                                    {{"capsuleId", capsule.ID},
                                     {"digest", entry->Digest},
                                     {"catalogId", entry->CatalogID},
                                     {"generatedAt", entry->GeneratedAt},
                                     {"reason", entry->Reason}});
  }
  return OK();
}

// Every failure here gives nothing instead of an error, since the previous release only helps to
// recognise an older installed version.
std::optional<catalog::Capsule> Service::State::previousReleaseCapsule(const catalog::Capsule& capsule) const {
  // A capsule without a catalog id did not come from a release catalog, so there is no earlier
  // release to look in.
  if (TrimSpace(capsule.CatalogID).empty()) return std::nullopt;
  const settings::Settings s = svc.Settings();
  auto worker = releasecatalog::NewWorkerCache(s.TavrelWorkerURL);
  if (!worker) return std::nullopt;
  auto previous = worker->Cache.LoadPrevious(catalog::DefaultCatalog());
  if (!previous) return std::nullopt;
  // The old catalog is fitted to this computer and moved to the registry in force before the
  // lookup; otherwise its image names could differ from those the runner has installed.
  catalog::Catalog fitted = previous->Catalog.ForHost(host_);
  if (std::string registry = effectiveCapsuleRegistry(s); !registry.empty()) {
    fitted = fitted.WithImageRegistry(registry);
  }
  auto found = fitted.Require(capsule.ID);
  // An unchanged package is no previous version, so the caller never gets the current package back
  // as an update candidate.
  if (!found || sameCapsulePackage(*found, capsule)) return std::nullopt;
  return std::move(*found);
}

// Has the last word on a status: it can withdraw availability for the platform or a revocation,
// but never grants it.
runner::CapsuleStatus Service::State::applyCapsuleAvailability(const catalog::Capsule& capsule,
                                                               const runner::CapsuleStatus& status) const {
  // The platform is judged first, so a capsule that cannot run here shows that reason even if it
  // is revoked too.
  if (!capsule.PlatformUnavailable.empty()) {
    runner::Diagnostics d = status.Diagnostics;
    d["hostPlatform"] = host_.Platform;
    d["platformUnavailable"] = capsule.PlatformUnavailable;
    return statusFor(status.Provider, capsule, runner::kCapsuleUnavailable, false,
                     "no workspace image runs on this computer: " + capsule.PlatformUnavailable,
                     std::string(kPlatformUserMessage), std::move(d));
  }
  // The package actually installed, when the status names another one.
  catalog::Capsule checked = capsule;
  // releaseUpdateStatus leaves these keys when an older version is installed. The revocation is
  // then looked up for that version, as it is the one that could be launched.
  const std::string installedDigest = diagnostic(status, "installedDigest");
  if (!installedDigest.empty()) checked.Digest = installedDigest;
  if (std::string image = diagnostic(status, "installedImage"); !image.empty()) checked.Image = image;
  // False when no installed digest is named, so an ordinary status is treated as being about the
  // catalog's own package. Letter case is ignored here.
  const bool installedDiffers = !installedDigest.empty() && !EqualFold(installedDigest, TrimSpace(capsule.Digest));

  auto revocation = capsuleRevocation(checked);
  // Only a successful check that found no entry leaves the status alone. A found entry and a
  // failed check both go on below.
  if (revocation && !*revocation) return status;

  runner::CapsuleStatus out = status;
  std::string message, userMessage;
  if (revocation) {
    const releasecatalog::AppliedRevocation& entry = **revocation;
    // The installed version is revoked but the catalog's is not, so the state becomes missing and
    // not unavailable: downloading the newer version is the way out.
    if (installedDiffers && capsule.RevocationStatus != "revoked") {
      out.State = std::string(runner::kCapsuleMissing);
      out.Available = false;
      out.Diagnostics["installedPackageRevoked"] = kTrue;
      addRevocationKeys(out.Diagnostics, entry);
      out.UserMessage =
          "The installed workspace package was revoked. Download the required security update before launching it.";
      return out;
    }
    out.Diagnostics["catalogRevoked"] = kTrue;
    addRevocationKeys(out.Diagnostics, entry);
    message = "release package digest is revoked";
    userMessage = std::string(kRevokedUserMessage);
  } else {
    out.Diagnostics["revocationCheckError"] = revocation.error().message();
    message = "release package revocation state could not be verified";
    userMessage =
        "Tavrel could not verify whether this workspace package is safe to launch. Remove it or check for catalog "
        "updates.";
  }
  // The digest that was checked is filled in only when the runner reported none, so a digest read
  // from the engine is not overwritten.
  if (diagnostic(out, "digest").empty()) {
    if (std::string digest = TrimSpace(checked.Digest); !digest.empty()) out.Diagnostics["digest"] = digest;
  }
  runner::CapsuleStatus unavailable = statusFor(status.Provider, capsule, runner::kCapsuleUnavailable, false,
                                                std::move(message), std::move(userMessage), std::move(out.Diagnostics));
  // statusFor put in the catalog's image; this names the package the revocation check was really
  // about, which may be the older installed one.
  unavailable.Image = checked.Image;
  return unavailable;
}

// The order of the steps matters. The record must settle an unknown state first, because the
// digest check acts only on available packages; the update step then needs a verified status; and
// the revocation step comes last because it reads the installed digest and image that the update
// step adds.
runner::CapsuleStatus Service::State::capsuleStatusChain(const Context& ctx, runner::CapsuleRunner& r,
                                                         const catalog::Capsule& capsule,
                                                         const std::optional<releasecatalog::PackageState>& record,
                                                         const std::optional<catalog::Capsule>& previous) const {
  runner::CapsuleStatus st = capsuleStatusFromRecord(r.CapsuleStatus(ctx, capsule), capsule, record);
  st = verifiedCapsuleStatus(capsule, st);
  st = releaseUpdateStatus(ctx, r, capsule, std::move(st), record, previous);
  return applyCapsuleAvailability(capsule, st);
}

// Waits until any other operation on the same capsule is done; different capsules do not block
// each other. The caller keeps the returned lock for the whole operation, and must not call this
// again for the same capsule while holding it, as the mutex is not recursive.
std::unique_lock<std::mutex> Service::State::lockPackageOperation(const std::string& capsuleID) {
  // The map's lock is released (inside packageLock) before the capsule's
  // lock is taken; the capsule's lock lives as long as the service.
  std::shared_ptr<std::mutex> lock = packageLock(capsuleID);
  return std::unique_lock<std::mutex>(*lock);
}

// The callback keeps its own copy of the id but only a pointer to this state, so the state must
// outlive any download running under the returned context.
Context Service::State::withAppDownloadProgress(const Context& ctx, const std::string& capsuleID) {
  return runner::WithPullProgress(ctx, [this, capsuleID](const runner::PullProgress& p) {
    downloadProgress_.announce(AppDownloadProgress{
        .CapsuleID = capsuleID, .Setup = false, .DoneBytes = p.DoneBytes, .TotalBytes = p.TotalBytes});
  });
}

// The one path by which PullCapsule downloads, so that progress, the report, the log line and the
// user's wording are the same for first downloads and updates.
runner::PullResult Service::State::pullCapsuleReported(const Context& ctx, runner::CapsuleRunner& r,
                                                       const catalog::Capsule& capsule, bool update) {
  const SteadyTime start = clock_->Steady();
  runner::PullResult result = r.PullCapsule(withAppDownloadProgress(ctx, capsule.ID), capsule);
  // Done for failures as well, since a download that broke off may also have changed what the
  // runner has.
  statusesChanged();
  reports_.reportAppDownload(ctx, start, update, capsule, result);
  // A cancelled download is not logged as a failure and keeps the runner's own words, so the user
  // is not told to check the network after stopping it.
  if (!result.Success && !ctx.Err()) {
    // The engine's own text stays in Message and goes to the log; the user
    // gets which app, what happened and what to check.
    Logf("download of {} ({}) on {} failed: {}", capsule.ID, capsule.Image, r.Kind(), result.Message);
    const std::string shown = TrimSpace(result.UserMessage);
    // Only an empty or the generic message is replaced. A more specific one from the runner, such
    // as a full disk, is kept.
    if (shown.empty() || shown == kGenericDownloadFailure) {
      result.UserMessage = DownloadFailureWords(capsule, result.Message);
    }
  }
  return result;
}

// ---- Operations ----

// The package status of the capsule on each runner of statusRunnerKeys.
std::vector<runner::CapsuleStatus> Service::CapsuleStatus(const Context& ctx, const std::string& capsuleID,
                                                          const std::string& provider) const {
  const std::string id = capsuleOrDefault(capsuleID);
  Result<catalog::Capsule> capsule = catalogSnapshot().Require(id);
  if (!capsule) {
    // An unknown capsule gives one row that explains itself instead of an empty list, which would
    // look like having no runners.
    return {runner::CapsuleStatus{.Provider = std::string(kTavrelProvider),
                                  .CapsuleID = id,
                                  .Image = "",
                                  .State = std::string(runner::kCapsuleUnavailable),
                                  .Available = false,
                                  .Message = capsule.error().message(),
                                  .UserMessage = "Tavrel does not know this workspace",
                                  .Diagnostics = {}}};
  }
  // Read once before the loop, so all rows are judged against the same record even if a download
  // changes it meanwhile.
  const std::optional<releasecatalog::PackageState> record = packageStates().State(id);
  const RunnerMap runners = runnerSnapshot();
  std::vector<runner::CapsuleStatus> out;
  for (const std::string& name : statusRunnerKeys(provider, runners)) {
    auto it = runners.find(name);
    // statusRunnerKeys may answer "managed" for a map that lacks it; such a key gives no row.
    if (it == runners.end()) continue;
    out.push_back(s_->capsuleStatusChain(ctx, *it->second, *capsule, record, s_->previousReleaseCapsule(*capsule)));
  }
  return out;
}

// Whether the package the project last ran is installed on one of the
// runners of statusRunnerKeys.
Result<bool> Service::RememberedVersionInstalled(const Context& ctx, const std::string& projectID,
                                                 const std::string& provider) {
  Result<project::Project> p = s_->projects_.Get(projectID);
  if (!p) return Wrapf(p.error(), "read project {} for its remembered version", projectID);
  Result<catalog::Capsule> capsule = catalogSnapshot().Require(p->CapsuleID);
  if (!capsule) return Wrapf(capsule.error(), "find project {}'s app {}", projectID, p->CapsuleID);
  const RunnerMap runners = runnerSnapshot();
  for (const std::string& name : statusRunnerKeys(provider, runners)) {
    auto it = runners.find(name);
    // Stops at the first runner that has it. A project whose package is the catalog's current one
    // has no pinned capsule and so gives false.
    if (it != runners.end() && cachedProjectCapsuleStatus(ctx, *it->second, *p, *capsule)) return true;
  }
  return false;
}

// Downloads and removals report the runner's failure inside the result;
// an error comes from refusals and the package-state bookkeeping. A
// bookkeeping error after the runner acted carries the runner's result
// (find it with As<runner::PullResult>() / As<runner::RemoveResult>()).
Result<runner::PullResult> Service::PullCapsule(const Context& ctx, const std::string& capsuleID,
                                                const std::string& provider) {
  TAVREL_ASSIGN_OR_RETURN(catalog::Capsule capsule, catalogSnapshot().Require(capsuleOrDefault(capsuleID)));
  // Registered before waiting for the package lock, so StopDownload can also reach a download that
  // is still queued behind another operation.
  auto [pullCtx, finish] = s_->stoppablePulls_.begin(ctx, capsule.ID);
  ScopedCancel finishOnReturn(finish);
  // Released before the registration finishes.
  std::unique_lock<std::mutex> packageLock = s_->lockPackageOperation(capsule.ID);

  // Checked under the lock and before any runner or record is touched, so a refused download
  // changes nothing.
  TAVREL_TRY(s_->requireCapsuleUsable(capsule));
  const RunnerMap runners = runnerSnapshot();
  auto it = runners.find(chooseProvider(ctx, provider, runners, capsule));
  // chooseProvider returns either a name in the map or "managed", so a failed lookup can only mean
  // that "managed" is absent.
  if (it == runners.end()) return Error("unknown runtime provider: " + std::string(runner::kManagedProvider));
  runner::CapsuleRunner& r = *it->second;
  statusChange changed(*s_->statuses_);

  // A capsule from outside a release catalog has no package record, so it is downloaded without
  // the update steps below.
  if (TrimSpace(capsule.CatalogID).empty()) return s_->pullCapsuleReported(pullCtx, r, capsule, false);

  const releasecatalog::PackageStateStore store = packageStates();
  const std::optional<releasecatalog::PackageState> record = store.State(capsule.ID);
  std::optional<catalog::Capsule> candidate;
  // The same choice as in releaseUpdateStatus, so what the status offers as an update is also
  // handled as one here.
  if (record && record->Active && !sameCapsulePackage(*record->Active, capsule)) {
    candidate = record->Active;
  } else {
    candidate = s_->previousReleaseCapsule(capsule);
  }
  // It is an update only if the older version is really installed. A candidate known from the
  // record alone makes this a first download, with no working version to keep.
  const bool update = candidate && r.CapsuleStatus(ctx, *candidate).Available;
  if (update) {
    // Recorded before the download starts, while the older version is known to be there. If this
    // write fails, nothing has been downloaded and there is nothing to undo.
    if (Status st = store.BeginUpdate(Time::Now(), capsule, *candidate); !st) {
      return Wrap(st.error(), "record capsule update state");
    }
  }

  runner::PullResult result = s_->pullCapsuleReported(pullCtx, r, capsule, update);
  if (result.Success) {
    // An update is confirmed by its first successful launch.
    if (update) return result;
    // A first download has no older version to fall back on, so it is committed at once instead of
    // waiting for a launch.
    Status st = store.Commit(Time::Now(), capsule);
    if (st) return result;
    Error recordErr = Wrap(st.error(), "record capsule package state");
    // The package is not recorded, so it is taken away again.
    runner::RemoveResult removed = r.RemoveCapsule(ctx, capsule);
    if (removed.Success) return withRunnerResult(recordErr, std::move(result));
    // Both failures are reported together: the package is on the computer, yet no record speaks
    // for it.
    return withRunnerResult(
        Join({recordErr, Error("new capsule package could not be removed after the state write failed")}),
        std::move(result));
  }
  // Only updates were announced with BeginUpdate, so only they need their failure recorded; a
  // failed first download leaves the record as it was.
  if (update) {
    std::string reason = TrimSpace(result.Message);
    if (reason.empty()) reason = "capsule update download failed";
    if (Status st = store.Fail(reason, Time::Now(), capsule); !st) {
      return withRunnerResult(Wrap(st.error(), "record failed capsule update"), std::move(result));
    }
  }
  // A failed download also returns here as a successful Result, so callers must look at Success
  // inside it.
  return result;
}

// Removes every version of the app that the record or the catalogs know of, not just the current
// one, so an older version kept for an update does not stay on disk.
Result<runner::RemoveResult> Service::RemoveCapsule(const Context& ctx, const std::string& capsuleID,
                                                    const std::string& provider) {
  TAVREL_ASSIGN_OR_RETURN(catalog::Capsule capsule, catalogSnapshot().Require(capsuleOrDefault(capsuleID)));
  std::unique_lock<std::mutex> packageLock = s_->lockPackageOperation(capsule.ID);
  {
    // Held only for the scan and released before the slow removal. The package lock is taken
    // first; code that needs both must keep that order to avoid a deadlock.
    std::lock_guard lock(s_->mu_);
    for (const auto& [id, handle] : s_->sessions_) {
      // Any session of this capsule refuses the removal, whichever runner it is on and whichever
      // version it runs.
      if (handle.CapsuleID == capsule.ID) return Error("stop this workspace before removing its downloaded package");
    }
  }
  const RunnerMap runners = runnerSnapshot();
  auto it = runners.find(chooseProvider(ctx, provider, runners, capsule));
  if (it == runners.end()) return Error("unknown runtime provider: " + std::string(runner::kManagedProvider));
  runner::CapsuleRunner& r = *it->second;
  statusChange changed(*s_->statuses_);

  runner::RemoveResult result;
  if (TrimSpace(capsule.CatalogID).empty()) {
    result = r.RemoveCapsule(ctx, capsule);
  } else {
    const releasecatalog::PackageStateStore store = packageStates();
    std::vector<catalog::Capsule> candidates;
    // Skips absent entries and packages already listed. With 1.2 in the catalog and pending, 1.1
    // active and 1.0 previous, the list becomes 1.2, 1.1, 1.0, and no package is removed twice.
    const auto add = [&candidates](const std::optional<catalog::Capsule>& c) {
      if (!c) return;
      for (const catalog::Capsule& listed : candidates) {
        if (sameCapsulePackage(listed, *c)) return;
      }
      candidates.push_back(*c);
    };
    add(capsule);
    if (auto record = store.State(capsule.ID)) {
      add(record->Pending);
      add(record->Active);
      add(record->Previous);
    }
    add(s_->previousReleaseCapsule(capsule));

    bool removedAny = false;
    for (const catalog::Capsule& candidate : candidates) {
      // Asked just before each removal, so versions the runner does not have are passed over and
      // do not count as failures.
      if (!r.CapsuleStatus(ctx, candidate).Available) continue;
      result = r.RemoveCapsule(ctx, candidate);
      // Stops at the first failure. Versions removed earlier in the loop stay removed, and their
      // records are already up to date.
      if (!result.Success) return result;
      removedAny = true;
      // Recorded after each single removal and not once at the end, so a later failure cannot
      // leave the record naming a package that is gone.
      if (Status st = store.Remove(capsule.ID, candidate); !st) {
        return withRunnerResult(Wrap(st.error(), "record removed capsule package"), std::move(result));
      }
    }
    // Nothing was reported as installed, so the runner is still asked to remove the catalog's
    // version; otherwise the caller would get an empty result that no runner produced.
    if (!removedAny) result = r.RemoveCapsule(ctx, capsule);
  }
  if (result.Success) {
    // Forgotten only after a successful removal. If this fails, the package is already gone, so
    // the error carries the result that says so.
    if (Status st = s_->forgetChosenApp(capsule.ID); !st) return withRunnerResult(st.error(), std::move(result));
  }
  return result;
}

// Takes no package lock, because the download to be stopped holds it and this call would wait for
// the very thing it should end. The id is used as given: an empty one is not replaced by the
// default capsule as in PullCapsule, which registers under the resolved id.
Status Service::StopDownload(const std::string& capsuleID) {
  s_->stoppablePulls_.stop(capsuleID);
  return s_->forgetChosenApp(capsuleID);
}

}  // namespace tavrel::service
