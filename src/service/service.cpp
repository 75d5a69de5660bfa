/*
 * Builds the service's state from the stored settings, the environment and files near the
 * executable, and gives the other operations their view of it. The constructors load the settings
 * once, then derive from them the applied settings, the runner map and the catalog. Catalog,
 * runners and applied settings are handed out as copies taken under mu_, so a caller can do slow
 * work without holding the lock. A project counts as in use from beginLaunch to endLaunch and
 * while a session of it is listed; endLaunch then gives saved settings their chance to be applied.
 */
#include "service/internal.h"

#include "platform/opener.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/opener.h"
#include "runner/container_runner.h"
#include "runner/container_sessions.h"
#include "runner/managed_runtime.h"
#include "runner/test_runner.h"
#include "settings/release_config.h"

namespace tavrel::service {

namespace {

// Tells an unset variable (nullopt) from one set to nothing (""); effectiveTurnConfigFile depends
// on the difference. The value is copied because a later change of the environment may invalidate
// getenv's pointer.
std::optional<std::string> env(const char* name) {
  if (const char* v = ::getenv(name)) return std::string(v);
  return std::nullopt;
}

std::string envTrimmed(const char* name) { return TrimSpace(env(name).value_or("")); }

// Exists and is not a folder.
bool fileThere(const std::string& path) { return !path.empty() && PathExists(path) && !IsDirectory(path); }

// An empty HOME counts as unset and falls through to the user database. The result is "" when
// neither gives a folder.
std::string homeFolder() {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// A path that does not fit in 4096 bytes with its terminator makes getcwd fail, and the answer is
// then "", as for any other failure.
std::string workingFolder() {
  std::array<char, 4096> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  return buf.data();
}

// No Worker catalog source: nothing is cached, so the packaged or built-in
// catalog is used.
Result<catalog::Catalog> noWorkerCatalog(const std::string& workerURL, const catalog::Catalog&) {
  return Errorf("no accepted release catalog is cached for {}", workerURL);
}

constexpr std::array<std::string_view, 4> kRunnerOrder = {runner::kManagedProvider, runner::kHostPodmanProvider,
                                                          runner::kDockerDevProvider, runner::kTestProvider};

// A name outside the list gets rank 4, one past the last known runner, so it sorts after all of
// them.
size_t runnerRank(std::string_view name) {
  for (size_t i = 0; i < kRunnerOrder.size(); ++i) {
    if (kRunnerOrder[i] == name) return i;
  }
  return kRunnerOrder.size();
}

}  // namespace

// ---- Settings derivation ----

std::string packagedCatalogFile() {
  const std::string exe = settings::ExecutablePath();
  if (exe.empty()) return "";
  std::string candidate = path::Join(path::Dir(exe), "catalog", "tavrel-capsules.json");
  return fileThere(candidate) ? candidate : "";
}

// True for this installation's own catalog, and for any path with the app bundle's ending, so a
// path kept from a copy installed elsewhere is recognised too. Backslashes are turned round first
// so that the ending can match.
bool isPackagedCatalogFile(std::string_view p) {
  if (p.empty()) return false;
  const std::string packaged = packagedCatalogFile();
  if (!packaged.empty() && path::Clean(p) == path::Clean(packaged)) return true;
  std::string slashed(p);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed.ends_with(".app/Contents/Resources/catalog/tavrel-capsules.json");
}

// A packaged path in the settings does not count as a choice; the environment variable is asked
// instead. Otherwise a derived path would pass for an explicit one and keep catalogForSettings
// from asking the Worker source.
std::string explicitCatalogFile(const settings::Settings& s) {
  std::string file = TrimSpace(s.CatalogFile);
  if (!file.empty() && !isPackagedCatalogFile(file)) return file;
  return envTrimmed("TAVREL_CATALOG_FILE");
}

std::string effectiveCatalogFile(const settings::Settings& s) {
  std::string file = explicitCatalogFile(s);
  return file.empty() ? packagedCatalogFile() : file;
}

std::string effectiveCapsuleRegistry(const settings::Settings& s) {
  std::string registry = TrimSpace(s.CapsuleRegistry);
  return registry.empty() ? envTrimmed("TAVREL_CAPSULE_REGISTRY") : registry;
}

// The order is the priority, as the first existing file wins. With workDir "/a/b" the
// working-folder candidates are /a/temp and then /a/b/temp for the first name, then both again for
// the second. An empty folder adds no candidates.
std::vector<std::string> defaultTurnConfigCandidates(const std::string& home, const std::string& workDir) {
  constexpr std::string_view n1 = "cloudflare_turn.generated.json";
  constexpr std::string_view n2 = "cloudflare-turn.json";
  std::vector<std::string> out;
  if (!home.empty()) {
    for (std::string_view n : {n1, n2}) out.push_back(path::Join(home, "Documents/apps/temp", n));
  }
  if (!workDir.empty()) {
    for (std::string rel : {"../temp/" + std::string(n1), "temp/" + std::string(n1), "../temp/" + std::string(n2),
                            "temp/" + std::string(n2)}) {
      out.push_back(path::Clean(path::Join(workDir, rel)));
    }
  }
  return out;
}

std::string effectiveTurnConfigFile() {
  // A variable that is set ends the search even when it is blank, so setting it to nothing turns
  // the default files off. Its file is not checked for existence here.
  if (auto v = env("TAVREL_TURN_CONFIG_FILE")) return TrimSpace(*v);
  for (const std::string& candidate : defaultTurnConfigCandidates(homeFolder(), workingFolder())) {
    if (fileThere(candidate)) return candidate;
  }
  return "";
}

settings::Settings effectiveSettings(settings::Settings s) {
  if (s.CapsuleRegistry.empty()) s.CapsuleRegistry = env("TAVREL_CAPSULE_REGISTRY").value_or("");
  s.CatalogFile = effectiveCatalogFile(s);
  if (TrimSpace(s.TurnConfigFile).empty()) s.TurnConfigFile = effectiveTurnConfigFile();
  return s;
}

// Clears values that equal what would be derived now, so that they can follow the environment
// instead of staying fixed. With TAVREL_CAPSULE_REGISTRY at "reg/a", a stored "reg/a" is cleared
// and "reg/b" is kept. A value entered by hand that happens to be equal is cleared as well.
settings::Settings withoutDerivedSettings(settings::Settings s) {
  if (isPackagedCatalogFile(TrimSpace(s.CatalogFile))) s.CatalogFile.clear();
  const std::string registry = TrimSpace(s.CapsuleRegistry);
  if (!registry.empty() && registry == envTrimmed("TAVREL_CAPSULE_REGISTRY")) s.CapsuleRegistry.clear();
  const std::string turn = TrimSpace(s.TurnConfigFile);
  if (!turn.empty() && turn == effectiveTurnConfigFile()) s.TurnConfigFile.clear();
  return s;
}

// Takes the first source that applies: explicit file, Worker catalog, packaged file, built-in
// catalog. The host and registry adjustments then apply to whichever was chosen.
catalog::Catalog catalogForSettings(const catalog::HostPlatform& host, const settings::Settings& s,
                                    const WorkerCatalogSource& workerCatalog) {
  const catalog::Catalog builtin = catalog::DefaultCatalog();
  catalog::Catalog chosen = builtin;
  // A file that fails to load leaves chosen as it was. An unreadable explicit file therefore gives
  // the built-in catalog; the Worker and packaged sources are not tried after it.
  const auto loadOver = [&chosen](const std::string& file) {
    if (auto loaded = catalog::Load(file)) chosen = std::move(*loaded);
  };
  if (std::string file = explicitCatalogFile(s); !file.empty()) {
    loadOver(file);
  } else {
    Result<catalog::Catalog> cached = workerCatalog ? workerCatalog(s.TavrelWorkerURL, builtin)
                                                    : noWorkerCatalog(s.TavrelWorkerURL, builtin);
    if (cached) {
      chosen = std::move(*cached);
    } else if (std::string packaged = packagedCatalogFile(); !packaged.empty()) {
      loadOver(packaged);
    }
  }
  chosen = chosen.ForHost(host);
  if (std::string registry = effectiveCapsuleRegistry(s); !registry.empty()) {
    chosen = chosen.WithImageRegistry(registry);
  }
  return chosen;
}

RunnerMap buildRunners(const std::optional<runner::RegistryAccess>& access, const settings::Settings& s,
                       const std::string& dataDir) {
  // What stops cannot remove is recorded in the data folder, so that a
  // later run removes it.
  const std::string leftovers = dataDir.empty() ? "" : JoinPath(dataDir, std::string(runner::kLeftoverRecordName));
  RunnerMap runners;
  std::shared_ptr<runner::ManagedRuntimeRunner> managed(runner::NewManagedRuntimeRunnerWithConfig(
      s.RuntimeBinaryPath, runner::RuntimeResourceChoice{s.RuntimeMemoryMB, s.RuntimeDiskGB}, s.TavrelWorkerURL,
      access));
  managed->leftoverRecord = leftovers;
  // The managed runner is put in unconditionally; chooseProvider and SetupRuntime fall back on
  // this key.
  runners[std::string(runner::kManagedProvider)] = managed;
  // Only the exact value "1" adds the development runners; "true" or "yes" leaves the managed one
  // alone.
  if (env("TAVREL_ENABLE_DEV_PROVIDERS").value_or("") == "1") {
    for (std::shared_ptr<runner::ContainerRunner> r : {std::shared_ptr<runner::ContainerRunner>(runner::NewPodmanRunner()),
                                                        std::shared_ptr<runner::ContainerRunner>(runner::NewDockerDevRunner())}) {
      r->setLeftoverRecord(leftovers);
      runners[r->Kind()] = r;
    }
    runners[std::string(runner::kTestProvider)] = std::make_shared<runner::TestRunner>();
  }
  return runners;
}

// ---- Runner order and choice ----

std::vector<std::string> runnerKeys(const RunnerMap& runners) {
  std::vector<std::string> keys;
  keys.reserve(runners.size());
  for (const auto& [name, r] : runners) keys.push_back(name);
  // Rank decides first and the name breaks ties, so "alpha" and "zeta", both of rank 4, come out
  // in that order whatever order the map has.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    const size_t ra = runnerRank(a), rb = runnerRank(b);
    if (ra != rb) return ra < rb;
    return a < b;
  });
  return keys;
}

// For "" or "auto", asks the runners one by one in rank order and stops at the first that is
// ready, so later ones are not asked. With none ready, or a name not in the map, the answer is the
// managed runner, which may itself not be ready. SetupRuntime differs: there "auto" means managed
// straight away.
std::string chooseProvider(const Context& ctx, const std::string& requested, const RunnerMap& runners,
                           const catalog::Capsule& capsule) {
  if (requested.empty() || requested == "auto") {
    for (const std::string& name : runnerKeys(runners)) {
      if (runners.at(name)->EnsureReady(ctx, capsule).Ready) return name;
    }
    return std::string(runner::kManagedProvider);
  }
  if (runners.contains(requested)) return requested;
  return std::string(runner::kManagedProvider);
}

// ---- Small helpers ----

std::vector<std::string> uniqueSessionIDs(const std::vector<std::string>& ids) {
  // Keeps the order of first appearance: {" a", "b", "a", ""} gives {"a", "b"}.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    std::string trimmed = TrimSpace(id);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// All or nothing: the first missing path or folder fails the whole call. Blank entries are
// skipped, so success can mean an empty list, and duplicates are kept. stat follows symbolic
// links, so a link to a folder is refused as well.
Result<std::vector<std::string>> cleanExistingFilePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string trimmed = TrimSpace(p);
    if (trimmed.empty()) continue;
    struct stat st {};
    if (::stat(trimmed.c_str(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", trimmed);
    if (S_ISDIR(st.st_mode)) return Errorf("source file is a directory: {}", trimmed);
    out.push_back(std::move(trimmed));
  }
  return out;
}

Result<std::string> newLinkID() { return "link_" + RandomHex(8); }

bool capsuleSupportsTemplate(std::string_view templateID, const catalog::Capsule& capsule) {
  const std::string id = TrimSpace(templateID);
  // A blank template id is refused before the search, so it cannot match even if the capsule lists
  // an empty name.
  if (id.empty()) return false;
  return std::find(capsule.Templates.begin(), capsule.Templates.end(), id) != capsule.Templates.end();
}

// ---- Service ----

Service::Service(Options options) : s_(new State(*this, std::move(options))) {}

Service::State::State(Service& owner, Options options)
    : State(owner, std::move(options), settings::Store(settings::DefaultPath())) {}

// Loads the settings once and passes them on, so that the several members built from them below
// agree with each other.
Service::State::State(Service& owner, Options options, const settings::Store& store)
    : State(owner, std::move(options), store, store.Load()) {}

// The clock is kept as a plain pointer, so one given in the options must outlive the service. A
// processID of 0 means the real process id. applied_ holds the effective settings, while the
// runners and the catalog are built from the loaded ones and do their own deriving.
Service::State::State(Service& owner, Options options, const settings::Store& store, const settings::Settings& loaded)
    : svc(owner),
      statuses_(std::make_shared<statusCache>(options.clock != nullptr ? *options.clock : RealClock())),
      host_(catalog::CurrentHostPlatform()),
      projects_(project::NewStore(loaded.ProjectRoot)),
      settings_(store),
      applied_(effectiveSettings(loaded)),
      runners_(buildRunners(std::nullopt, loaded, store.Dir())),
      desktopOpener_(std::move(options.desktopOpener)),
      workerCatalog_(options.workerCatalog ? std::move(options.workerCatalog)
                                           : WorkerCatalogSource(cachedWorkerCatalog)),
      clock_(options.clock != nullptr ? options.clock : &RealClock()),
      executable_(std::move(options.executable)),
      processID_(options.processID != 0 ? options.processID : ::getpid()) {
  // An earlier run that ended without stopping its sessions left them
  // recorded as running; none of them runs now.
  (void)projects_.ReconcileRunningSessions(Background());
  // Restores it left half done are put right, its stale temporaries go.
  (void)projects_.RecoverProjects(Background());
  catalog_ = catalogForSettings(host_, loaded, workerCatalog_);
  // mu_ is not taken, because no other thread can reach the state while it is being constructed.
  runnersBuiltFor_ = runnerInputsLocked(loaded);
  // Copied, not moved: sessionTools_ takes the same client a few lines below, and a move here
  // would leave it with an empty one.
  ravekAccount_.client = options.ravekClient;
  ravekAccount_.secureTokenURL = std::move(options.secureTokenURL);
  ravekAccount_.customTokenURL = std::move(options.customTokenURL);
  ravekAccount_.credentials = std::move(options.credentials);
  ravekAccount_.settingsDir = settings_.Dir();
  sessionTools_.client = std::move(options.ravekClient);
  setProjectHooks({});
}

std::shared_ptr<Service> New(Options options) { return std::make_shared<Service>(std::move(options)); }

// The returned copy is made before the lock is released, so later catalog changes do not reach the
// caller.
catalog::Catalog Service::catalogSnapshot() const {
  std::lock_guard lock(s_->mu_);
  return s_->catalog_;
}

// The copied map shares ownership of its runners, so a runner in use stays alive even if the
// service replaces its own map meanwhile.
RunnerMap Service::runnerSnapshot() const {
  std::lock_guard lock(s_->mu_);
  return s_->runners_;
}

settings::Settings Service::appliedSnapshot() const {
  std::lock_guard lock(s_->mu_);
  return s_->applied_;
}

// This and projects() return references into the state, not snapshots, so they are valid only as
// long as the service.
const catalog::HostPlatform& Service::host() const { return s_->host_; }
const project::Store& Service::projects() const { return s_->projects_; }

// Strict, unlike chooseProvider: an unknown name is an error and does not fall back to the managed
// runner.
Result<std::shared_ptr<runner::CapsuleRunner>> Service::State::runnerForProvider(const std::string& name) const {
  RunnerMap runners = svc.runnerSnapshot();
  auto it = runners.find(name);
  if (it == runners.end()) return Error("unknown runtime provider: " + name);
  return it->second;
}

// Prefers the runner recorded for the session, as the current map may hold another instance under
// the same provider name. The lock ends with the inner block because runnerForProvider takes mu_
// again through runnerSnapshot.
Result<std::shared_ptr<runner::CapsuleRunner>> Service::State::sessionRunnerOf(const session::Handle& handle) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = sessionRunners_.find(handle.SessionID); it != sessionRunners_.end() && it->second) {
      return it->second;
    }
  }
  return runnerForProvider(handle.Provider);
}

bool Service::State::projectInUse(const std::string& projectID) const {
  std::lock_guard lock(mu_);
  // A launch counts before its session is listed, which closes the gap between starting and being
  // recorded.
  if (launching_.contains(projectID)) return true;
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const auto& entry) { return entry.second.ProjectID == projectID; });
}

// Must be matched by one endLaunch, also when the launch fails; otherwise the project stays in
// use.
void Service::State::beginLaunch(const std::string& projectID) {
  std::lock_guard lock(mu_);
  launching_.insert(projectID);
}

void Service::State::endLaunch(const std::string& projectID) {
  {
    std::lock_guard lock(mu_);
    // Removes one entry by iterator, so any other entry of the same project would stay. It goes
    // before applySavedSettingsIfIdle so that this launch no longer counts as under way, and it
    // goes in its own scope so that mu_ is free for that call.
    if (auto it = launching_.find(projectID); it != launching_.end()) launching_.erase(it);
  }
  applySavedSettingsIfIdle();
}

Status Service::State::touchProject(const std::string& projectID) const {
  auto saved = projects_.Update(projectID, [](project::Project&) -> Result<bool> { return true; });
  if (!saved) return saved.error();
  return OK();
}

// Opens a file or folder with the application the desktop registers for
// it (platform::OpenLocalPath). An empty path does nothing. A failure is
// a clear message for the user; the opener's own output goes to the log.
Status Service::OpenPath(const std::string& target) const {
  return platform::OpenLocalPath(s_->desktopOpener_, target);
}

// packageLocksMu_ guards only the map and is released on return, so waiting for one package's lock
// does not hold up callers asking for another. The same id gives the same mutex each time, and the
// shared pointer keeps it alive for the caller.
std::shared_ptr<std::mutex> Service::State::packageLock(const std::string& capsuleID) {
  std::lock_guard lock(packageLocksMu_);
  auto& slot = packageLocks_[capsuleID];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace tavrel::service
