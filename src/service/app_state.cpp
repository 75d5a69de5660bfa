// The application state: one record from which the page draws the whole
// home screen, and the catalog source status it carries. Nothing here is
// cached: every call reads the settings, the projects, the Worker cache and
// any catalog file again and asks every runner.
#include <algorithm>
#include <utility>

#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/text.h"
#include "releasecatalog/cache.h"
#include "runner/launch_inputs.h"
#include "service/internal.h"

namespace tavrel::service {

namespace {

// The first release that takes starting files.
constexpr std::string_view kStartingFilesRelease = "v1.38.0";
// The capsule whose status the home screen shows when the catalog is empty.
constexpr std::string_view kDefaultStatusCapsule = "document-tavrel";
// The provider of the statuses Tavrel gives itself for a capsule it lacks.
constexpr std::string_view kTavrelProvider = "tavrel";

// The current verified catalog cached for the Worker, merged onto `base`.
Result<releasecatalog::CachedCatalog> currentCachedCatalog(const std::string& workerURL,
                                                           const catalog::Catalog& base) {
  TAVREL_ASSIGN_OR_RETURN(releasecatalog::WorkerCache worker, releasecatalog::NewWorkerCache(workerURL));
  return worker.Cache.LoadCurrent(base);
}

}  // namespace

// Keeps the catalog and drops the cache's metadata. A failure to open the cache or to load from it
// is returned; base is not given in its place.
Result<catalog::Catalog> cachedWorkerCatalog(const std::string& workerURL, const catalog::Catalog& base) {
  TAVREL_ASSIGN_OR_RETURN(releasecatalog::CachedCatalog cached, currentCachedCatalog(workerURL, base));
  return std::move(cached.Catalog);
}

// ---- Records ----

TAVREL_JSON_WRITER(CatalogSourceStatus,
    f("source", r.Source, JsonAlways)("catalogFile", r.CatalogFile)("registry", r.Registry)
     ("loaded", r.Loaded, JsonAlways)("pending", r.Pending)
     ("configuredCatalogFile", r.ConfiguredCatalogFile)("configuredRegistry", r.ConfiguredRegistry)
     ("catalogId", r.CatalogID)("generatedAt", r.GeneratedAt)("contentDigest", r.ContentDigest)
     ("keyId", r.KeyID)("fetchedAt", r.FetchedAt)("error", r.Error)
     ("userMessage", r.UserMessage, JsonAlways))

namespace {

// Starts from an array, so an empty vector is written as [] and not as null.
template <typename T>
Json listOf(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

Json ToJson(const AppState& v) {
  Json j = Json::object();
  j["catalog"] = ToJson(v.Catalog);
  j["catalogStatus"] = ToJson(v.CatalogStatus);
  j["projects"] = listOf(v.Projects);
  j["settings"] = settings::ToJson(v.Settings);
  j["runtimeStatus"] = listOf(v.RuntimeStatus);
  j["capsuleStatus"] = listOf(v.CapsuleStatus);
  j["activeSessions"] = listOf(v.ActiveSessions);
  return j;
}

// ---- Launch abilities ----

catalog::Catalog withLaunchAbilities(catalog::Catalog c) {
  // Works on its own copy, so the catalog it was taken from keeps its values. The abilities are
  // set for each capsule by itself, two of them from its version, so capsules of different
  // releases in one catalog can differ.
  for (catalog::Capsule& capsule : c.Capsules) {
    capsule.OpensRequestedDocument = runner::OpensRequestedDocument(capsule);
    capsule.TakesStartingFiles = runner::releaseTakes(capsule.Version, kStartingFilesRelease);
    capsule.TakesHostContract = runner::releaseTakes(capsule.Version, runner::kHostContractRelease);
    capsule.ShowsOwnPreview = runner::ShowsOwnPreview(capsule);
  }
  return c;
}

// ---- Catalog source status ----

std::string catalogSettingsKey(const settings::Settings& s) {
  std::string key = effectiveCatalogFile(s);
  // The zero byte keeps the two parts apart: without it, file "a" with registry "bc" and file "ab"
  // with registry "c" would give the same key, and a pending change would go unseen.
  key.push_back('\0');
  key += effectiveCapsuleRegistry(s);
  return key;
}

// Tries the sources in order: an explicit file, the catalog cached for the Worker, the packaged
// file, and last the embedded catalog. An explicit file thus shuts out the cached one. The result
// tells what these settings lead to; effectiveCatalogStatus then compares it with the catalog in
// use.
CatalogSourceStatus appliedCatalogStatus(const settings::Settings& s) {
  std::string file = explicitCatalogFile(s);
  CatalogSourceStatus st;
  st.Registry = effectiveCapsuleRegistry(s);
  if (file.empty()) {
    // A cache that cannot be loaded is not reported here; the search goes on with the packaged
    // file.
    if (auto cached = currentCachedCatalog(s.TavrelWorkerURL, catalog::DefaultCatalog())) {
      const releasecatalog::CacheMetadata& meta = cached->Metadata;
      st.Source = kCatalogSourceRemote;
      st.Loaded = true;
      st.CatalogID = meta.CatalogID;
      st.GeneratedAt = meta.GeneratedAt;
      st.ContentDigest = meta.ContentDigest;
      st.KeyID = meta.KeyID;
      st.FetchedAt = meta.FetchedAt;
      st.UserMessage = "Using the verified remote Tavrel catalog.";
      return st;
    }
    file = packagedCatalogFile();
  }
  if (file.empty()) {
    st.Source = kCatalogSourceEmbedded;
    st.Loaded = true;
    st.UserMessage = "Using embedded Tavrel catalog.";
    return st;
  }
  st.CatalogFile = file;
  // Loaded only to learn whether it can be; the catalog itself is not kept. On failure Source says
  // embedded, while CatalogFile still names the file that failed.
  if (auto loaded = catalog::Load(file); !loaded) {
    st.Source = kCatalogSourceEmbedded;
    st.Loaded = false;
    st.Error = loaded.error().message();
    st.UserMessage = "Custom catalog could not be loaded; using embedded Tavrel catalog.";
    return st;
  }
  st.Loaded = true;
  if (isPackagedCatalogFile(file)) {
    st.Source = kCatalogSourcePackaged;
    st.UserMessage = "Using packaged Tavrel release catalog.";
  } else {
    st.Source = kCatalogSourceFile;
    st.UserMessage = "Using custom Tavrel catalog.";
  }
  return st;
}

// Source and Loaded describe the applied settings; the saved ones appear only as the configured
// values. Only a different catalog file or registry counts as pending, not a change of some other
// setting.
CatalogSourceStatus catalogStatusForSettings(const settings::Settings& saved, const settings::Settings& applied) {
  CatalogSourceStatus st = appliedCatalogStatus(applied);
  if (catalogSettingsKey(saved) != catalogSettingsKey(applied)) {
    st.Pending = true;
    st.ConfiguredCatalogFile = effectiveCatalogFile(saved);
    st.ConfiguredRegistry = effectiveCapsuleRegistry(saved);
    st.UserMessage = "Catalog changes will apply after active workspaces stop.";
  }
  return st;
}

CatalogSourceStatus effectiveCatalogStatus(const catalog::Catalog& inUse, std::string_view refreshError,
                                           const settings::Settings& saved, const settings::Settings& applied) {
  CatalogSourceStatus st = catalogStatusForSettings(saved, applied);
  // The cache on disk can hold another release than the catalog in memory. The status then shows
  // the cached release's ID and date, and Pending tells that it is not yet in use.
  if (st.Source == kCatalogSourceRemote && !catalogMatchesRelease(inUse, st.CatalogID, st.GeneratedAt)) {
    st.Pending = true;
    st.UserMessage = "A verified catalog update will apply after active workspaces stop.";
  }
  if (!refreshError.empty()) {
    st.Error = std::string(refreshError);
    // A Pending set above stays; only the message gives way to the failure. With Loaded false, the
    // message about the file that did not load is kept.
    if (st.Loaded) st.UserMessage = "Catalog refresh failed; using the last verified Tavrel catalog.";
  }
  return st;
}

bool catalogMatchesRelease(const catalog::Catalog& c, std::string_view catalogID, std::string_view generatedAt) {
  // all_of is true for an empty list, so a catalog without capsules has to be turned away first. A
  // single capsule with another ID or date is enough for a mismatch.
  if (TrimSpace(catalogID).empty() || c.Capsules.empty()) return false;
  return std::all_of(c.Capsules.begin(), c.Capsules.end(), [&](const catalog::Capsule& capsule) {
    return capsule.CatalogID == catalogID && capsule.CatalogGeneratedAt == generatedAt;
  });
}

// ---- Operations ----

catalog::Catalog Service::Catalog() const { return withLaunchAbilities(catalogSnapshot()); }

// Copies the applied settings, catalog, runners and sessions under one hold of mu_, so they belong
// to the same moment, and asks the runners only after letting the lock go. A project list that
// cannot be read leaves Projects empty, and the rest is still filled in.
service::AppState Service::AppState(const Context& ctx) const {
  service::AppState out;
  if (auto listed = s_->projects_.List()) out.Projects = std::move(*listed);
  out.Settings = Settings();

  settings::Settings applied;
  catalog::Catalog inUse;
  std::string refreshError;
  RunnerMap runners;
  {
    std::lock_guard lock(s_->mu_);
    applied = s_->applied_;
    inUse = s_->catalog_;
    refreshError = s_->catalogRefreshError_;
    runners = s_->runners_;
    out.ActiveSessions.reserve(s_->sessions_.size());
    for (const auto& [id, handle] : s_->sessions_) out.ActiveSessions.push_back(handle);
  }
  // Newest first; sessions with an equal start keep the order they had in sessions_.
  std::stable_sort(out.ActiveSessions.begin(), out.ActiveSessions.end(),
                   [](const session::Handle& a, const session::Handle& b) { return a.StartedAt > b.StartedAt; });

  const std::string statusCapsule =
      inUse.Capsules.empty() ? std::string(kDefaultStatusCapsule) : inUse.Capsules.front().ID;
  s_->appStateStatuses(ctx, inUse, statusCapsule, runners, out);
  // Has to come before the next line, which moves inUse away.
  out.CatalogStatus = effectiveCatalogStatus(inUse, refreshError, out.Settings, applied);
  out.Catalog = withLaunchAbilities(std::move(inUse));
  return out;
}

// Adds a runtime status and a capsule status for each runner, in step, so equal positions in the
// two lists belong to the same runner. For a capsule the catalog lacks, no runner is asked and a
// single pair under Tavrel's own provider name says so.
void Service::State::appStateStatuses(const Context& ctx, const catalog::Catalog& inUse, const std::string& capsuleID,
                                      const RunnerMap& runners, service::AppState& out) const {
  Result<catalog::Capsule> capsule = inUse.Require(capsuleID);
  if (!capsule) {
    const std::string message = capsule.error().message();
    const std::string userMessage = "Tavrel does not know this workspace";
    out.RuntimeStatus.push_back(runner::RuntimeStatus{.Provider = std::string(kTavrelProvider),
                                                      .State = std::string(runner::kStateUnavailable),
                                                      .Ready = false,
                                                      .Message = message,
                                                      .UserMessage = userMessage,
                                                      .Diagnostics = {}});
    out.CapsuleStatus.push_back(runner::CapsuleStatus{.Provider = std::string(kTavrelProvider),
                                                      .CapsuleID = capsuleID,
                                                      .Image = "",
                                                      .State = std::string(runner::kCapsuleUnavailable),
                                                      .Available = false,
                                                      .Message = message,
                                                      .UserMessage = userMessage,
                                                      .Diagnostics = {}});
    return;
  }
  // Version and image are part of the key, so an answer for an older release is not taken for the
  // present one.
  const std::string capsuleKey = capsule->ID + "\n" + capsule->Version + "\n" + capsule->Image;
  for (const std::string& name : runnerKeys(runners)) {
    const std::shared_ptr<runner::CapsuleRunner>& r = runners.at(name);
    // Kept for the background reads too, so it holds all it uses.
    auto read = [this, weak = std::weak_ptr<runner::CapsuleRunner>(r), c = *capsule](
                    const Context& rctx, Duration readyAge) -> statusCache::entry {
      // The weak pointer lets a runner go once its owners drop it, even while this read is kept; a
      // read run after that gives an empty entry. The State is captured as a plain pointer, so it
      // must outlive the reads.
      std::shared_ptr<runner::CapsuleRunner> runner = weak.lock();
      if (!runner) return {};
      // The ready answer no older than the read may be behind; then the
      // capsule, whose commands show an engine that stopped since; then the
      // runtime's answer once more, so that both say the same.
      (void)readyWithin(rctx, *runner, c, readyAge);
      // Looked up at each read and not captured, so a background read sees a package record or
      // previous release that has changed since.
      const std::optional<releasecatalog::PackageState> record = releasecatalog::NewPackageStateStore("").State(c.ID);
      const std::optional<catalog::Capsule> previous = previousReleaseCapsule(c);
      runner::CapsuleStatus status = capsuleStatusChain(rctx, *runner, c, record, previous);
      return statusCache::entry{runner->EnsureReady(rctx, c), std::move(status)};
    };
    statusCache::entry e = statuses_->get(ctx, r, capsuleKey, read);
    out.RuntimeStatus.push_back(std::move(e.runtime));
    out.CapsuleStatus.push_back(std::move(e.capsule));
  }
}

}  // namespace tavrel::service
