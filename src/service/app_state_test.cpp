/*
 * Checks the gathered home screen state through a running service, the catalog status and launch
 * abilities through direct calls, and the status cache with a fake clock. Tests that need a
 * service make a ServiceEnv first and put PATH, settings, files or a cached catalog in place
 * before New(), so the service is built on them. ServicePeer then plants sessions, a catalog or a
 * refresh error in the running service. The cache tests count their reads, so a message such as
 * "read 3" tells which read an answer came from.
 */
#include "service/app_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/test_support.h"
#include "base/timefmt.h"
#include "releasecatalog/cache.h"
#include "releasecatalog/release_docs_test.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "runner/test_runner.h"

namespace tavrel::service {
namespace {

namespace docs = releasecatalog::testdocs;
using ::testing::ElementsAre;
using tavrel::testing::ScopedEnv;

// The remote tests write this address into the settings and store catalogs under it, so both sides
// name the same Worker cache.
constexpr const char* kWorker = "https://worker.example.test";

// Stores a verified release catalog of that generation time in the Worker's
// release-catalog cache, as an accepted refresh would.
void storeRemoteCatalog(const std::string& generatedAt) {
  auto worker = releasecatalog::NewWorkerCache(kWorker);
  // A failed ASSERT leaves only this helper, not the test that called it, so the test then runs on
  // without a stored catalog.
  ASSERT_TRUE(worker) << worker.error().message();
  // The fixed time passed here is the fetch time, which the remote test expects back as FetchedAt
  // whatever the generation time was.
  auto stored = worker->Cache.Store(worker->Source, docs::verified(docs::v1Doc(generatedAt)),
                                    docs::at("2026-04-05T10:00:00Z"), catalog::DefaultCatalog(), std::nullopt);
  ASSERT_TRUE(stored) << stored.error().message();
}

// Puts the runtime providers first and the capsule providers after them with a prefix, so one
// comparison checks the number and order of both lists.
std::vector<std::string> providers(const AppState& st) {
  std::vector<std::string> out;
  for (const auto& r : st.RuntimeStatus) out.push_back(r.Provider);
  for (const auto& c : st.CapsuleStatus) out.push_back("capsule:" + c.Provider);
  return out;
}

// A session handle with only the fields these tests look at; the start time is what the order of
// the active sessions depends on.
session::Handle startedAt(std::string id, const std::string& when) {
  session::Handle h;
  h.SessionID = std::move(id);
  h.Provider = "test";
  h.StartedAt = docs::at(when);
  return h;
}

TEST(AppState, GathersEverythingForTheHomeScreen) {
  ServiceEnv env;
  // No container tools: the host-container runners answer unavailable.
  tavrel::testing::TempDir noTools;
  // Declared after noTools and so destroyed before it: the folder outlives the PATH that names it.
  tavrel::testing::ScopedEnv path("PATH", noTools.path());
  auto svc = New();
  auto made = svc->projects().Create(Background(), project::CreateRequest{.Name = "Letter", .Origin = "blank",
                                                                          .CapsuleID = "document-tavrel"});
  ASSERT_TRUE(made) << made.error().message();
  // Registered as early, late, middle, so neither the order of registration nor its reverse gives
  // the expected late, middle, early.
  ServicePeer::registerSession(*svc, startedAt("early", "2026-05-01T10:00:00Z"));
  ServicePeer::registerSession(*svc, startedAt("late", "2026-05-01T10:05:00Z"));
  ServicePeer::registerSession(*svc, startedAt("middle", "2026-05-01T10:02:00Z"));

  AppState st = svc->AppState(Background());

  ASSERT_EQ(st.Projects.size(), 1u);
  EXPECT_EQ(st.Projects[0].Name, "Letter");
  EXPECT_EQ(st.Settings, svc->Settings());
  std::vector<std::string> order;
  for (const auto& h : st.ActiveSessions) order.push_back(h.SessionID);
  EXPECT_THAT(order, ElementsAre("late", "middle", "early"));

  // One runtime and one capsule status per runner, in runner order, for
  // the catalog's first capsule.
  EXPECT_THAT(providers(st), ElementsAre("managed", "host-podman", "docker-dev", "test", "capsule:managed",
                                         "capsule:host-podman", "capsule:docker-dev", "capsule:test"));
  const std::string first = svc->catalogSnapshot().Capsules.front().ID;
  for (const auto& c : st.CapsuleStatus) EXPECT_EQ(c.CapsuleID, first);
  // The indexes follow the runner order checked above: 1 is host-podman, which finds no tool on
  // this PATH, and 3 is the test runner, which needs none.
  EXPECT_FALSE(st.RuntimeStatus[1].Ready);
  EXPECT_TRUE(st.RuntimeStatus[3].Ready);
  EXPECT_TRUE(st.CapsuleStatus[3].Available);

  EXPECT_EQ(st.Catalog, svc->Catalog());
  EXPECT_EQ(st.Catalog.Capsules.size(), svc->catalogSnapshot().Capsules.size());
  EXPECT_EQ(st.CatalogStatus.Source, "embedded");
  EXPECT_TRUE(st.CatalogStatus.Loaded);
  EXPECT_EQ(st.CatalogStatus.UserMessage, "Using embedded Tavrel catalog.");

  Json j = ToJson(st);
  for (const char* key : {"catalog", "catalogStatus", "projects", "settings", "runtimeStatus", "capsuleStatus",
                          "activeSessions"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // The array in the JSON keeps the order of ActiveSessions, so the newest session comes first
  // there too.
  EXPECT_EQ(j["activeSessions"][0]["sessionId"], "late");
}

// Without a first capsule to ask the runners about, the state holds one runtime and one capsule
// status from "tavrel" itself, both about document-tavrel, instead of one per runner.
TEST(AppState, AnEmptyCatalogGivesTavrelsOwnStatuses) {
  ServiceEnv env;
  auto svc = New();
  // Set after New(), so it replaces whatever catalog the service loaded when it was built.
  ServicePeer::setCatalog(*svc, catalog::Catalog{});

  AppState st = svc->AppState(Background());
  EXPECT_TRUE(st.Catalog.Capsules.empty());
  ASSERT_EQ(st.RuntimeStatus.size(), 1u);
  ASSERT_EQ(st.CapsuleStatus.size(), 1u);
  const runner::RuntimeStatus& rt = st.RuntimeStatus[0];
  EXPECT_EQ(rt.Provider, "tavrel");
  EXPECT_EQ(rt.State, "unavailable");
  EXPECT_FALSE(rt.Ready);
  EXPECT_EQ(rt.Message, "unknown capsule: document-tavrel");
  EXPECT_EQ(rt.UserMessage, "Tavrel does not know this workspace");
  const runner::CapsuleStatus& cs = st.CapsuleStatus[0];
  EXPECT_EQ(cs.Provider, "tavrel");
  EXPECT_EQ(cs.CapsuleID, "document-tavrel");
  EXPECT_EQ(cs.State, "unavailable");
  EXPECT_FALSE(cs.Available);
  EXPECT_EQ(cs.Message, "unknown capsule: document-tavrel");
  EXPECT_EQ(cs.UserMessage, "Tavrel does not know this workspace");
}

TEST(AppState, AnUnreadableProjectsRootGivesNoProjects) {
  ServiceEnv env;
  // A regular file stands where the projects folder belongs, so the projects cannot be listed; the
  // rest of the state must still be filled.
  ASSERT_TRUE(WriteFileAtomic(env.dir() / "projects", "not a folder", 0600));
  auto svc = New();
  AppState st = svc->AppState(Background());
  EXPECT_TRUE(st.Projects.empty());
  EXPECT_FALSE(st.RuntimeStatus.empty());
}

// One thread saves settings while this one gathers states, so each state must come out whole, with
// all four runners, even while a save is being applied.
TEST(AppState, RunsBesideSettingsSaves) {
  ServiceEnv env;
  tavrel::testing::TempDir noTools;
  tavrel::testing::ScopedEnv path("PATH", noTools.path());
  auto svc = New();
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 20; ++i) {
      settings::Settings s = svc->Settings();
      // The loop ends with i = 19, which is odd, so the last save leaves the registry empty; the
      // check after the join relies on that.
      s.CapsuleRegistry = i % 2 == 0 ? "even.example.test" : "";
      EXPECT_TRUE(svc->SaveSettings(s));
    }
    done = true;
  });
  int reads = 0;
  // The second condition makes sure of at least one read even when all the saves are over before
  // the loop starts.
  while (!done || reads == 0) {
    AppState st = svc->AppState(Background());
    EXPECT_EQ(st.RuntimeStatus.size(), 4u);
    ++reads;
  }
  saver.join();
  // The last save is the one in force.
  EXPECT_EQ(svc->appliedSnapshot().CapsuleRegistry, "");
}

// ---- Catalog source status ----

TEST(CatalogStatus, EachSourceAndItsMessage) {
  ServiceEnv env;
  const std::string good = env.dir() / "good.json";
  ASSERT_TRUE(WriteFileAtomic(good, ToJson(catalog::DefaultCatalog()).dump(), 0600));
  settings::Settings s;
  // A Worker is named but nothing is stored in its cache, so the first status falls through to the
  // embedded catalog.
  s.TavrelWorkerURL = kWorker;
  // The spaces around the name must be gone from the Registry of the status.
  s.CapsuleRegistry = " mirror.example.test ";

  CatalogSourceStatus st = appliedCatalogStatus(s);
  CatalogSourceStatus want;
  want.Source = "embedded";
  want.Registry = "mirror.example.test";
  want.Loaded = true;
  want.UserMessage = "Using embedded Tavrel catalog.";
  // Compares the whole struct, so every field not set in want must have stayed empty or false.
  EXPECT_EQ(st, want);

  s.CatalogFile = good;
  st = appliedCatalogStatus(s);
  EXPECT_EQ(st.Source, "file");
  EXPECT_TRUE(st.Loaded);
  EXPECT_EQ(st.CatalogFile, good);
  EXPECT_EQ(st.UserMessage, "Using custom Tavrel catalog.");

  s.CatalogFile = env.dir() / "missing.json";
  st = appliedCatalogStatus(s);
  // Source names the catalog really in use, while CatalogFile still names the file that failed.
  // Loaded is false here but true for a plain embedded catalog, which tells the two cases apart.
  EXPECT_EQ(st.Source, "embedded");
  EXPECT_FALSE(st.Loaded);
  EXPECT_EQ(st.CatalogFile, s.CatalogFile);
  EXPECT_THAT(st.Error, ::testing::HasSubstr("missing.json"));
  EXPECT_EQ(st.UserMessage, "Custom catalog could not be loaded; using embedded Tavrel catalog.");

  // With no file named and nothing cached for the Worker, the packaged catalogs set up below are
  // the next to be picked.
  s.CatalogFile.clear();
  {
    // Its own block ends this packaged catalog before the broken one is set up.
    PackagedCatalog packaged(catalog::DefaultCatalog());
    st = appliedCatalogStatus(s);
    EXPECT_EQ(st.Source, "packaged");
    EXPECT_EQ(st.CatalogFile, packaged.file());
    EXPECT_EQ(st.UserMessage, "Using packaged Tavrel release catalog.");
  }
  {
    // The explicit std::string hands over raw file text instead of a Catalog, so content that does
    // not parse can be put in place.
    PackagedCatalog broken(std::string("{not a catalog"));
    st = appliedCatalogStatus(s);
    EXPECT_EQ(st.Source, "embedded");
    EXPECT_FALSE(st.Loaded);
    EXPECT_EQ(st.CatalogFile, broken.file());
    EXPECT_FALSE(st.Error.empty());
  }

  // The JSON leaves out what is empty, but never source, loaded or the message.
  CatalogSourceStatus bare;
  bare.Source = "embedded";
  bare.UserMessage = "m";
  EXPECT_EQ(ToJson(bare), (Json{{"source", "embedded"}, {"loaded", false}, {"userMessage", "m"}}));
}

TEST(CatalogStatus, PendingWhenTheSavedSettingsPickAnotherCatalog) {
  ServiceEnv env;
  const std::string good = env.dir() / "good.json";
  ASSERT_TRUE(WriteFileAtomic(good, ToJson(catalog::DefaultCatalog()).dump(), 0600));
  settings::Settings applied;
  applied.Appearance = "system";

  settings::Settings saved = applied;
  // The appearance and the agent model have no part in picking the catalog, so changing them must
  // not mark anything pending.
  saved.Appearance = "brannoc-light";
  saved.AgentModel = "other";
  CatalogSourceStatus st = catalogStatusForSettings(saved, applied);
  EXPECT_FALSE(st.Pending);
  EXPECT_EQ(st.UserMessage, "Using embedded Tavrel catalog.");

  saved.CatalogFile = good;
  saved.CapsuleRegistry = "next.example.test";
  st = catalogStatusForSettings(saved, applied);
  EXPECT_TRUE(st.Pending);
  // A pending status still describes the applied settings; what the saved ones would pick shows
  // only in the Configured fields.
  EXPECT_EQ(st.Source, "embedded");
  EXPECT_EQ(st.ConfiguredCatalogFile, good);
  EXPECT_EQ(st.ConfiguredRegistry, "next.example.test");
  EXPECT_EQ(st.UserMessage, "Catalog changes will apply after active workspaces stop.");

  // Seen through the service: a save while a session runs.
  auto svc = New();
  // The registered session holds the save back from being applied: the status keeps the old, empty
  // registry while the Settings of the state already show the new one.
  ServicePeer::registerSession(*svc, startedAt("s", "2026-05-01T10:00:00Z"));
  settings::Settings next = svc->Settings();
  next.CapsuleRegistry = "next.example.test";
  ASSERT_TRUE(svc->SaveSettings(next));
  AppState state = svc->AppState(Background());
  EXPECT_TRUE(state.CatalogStatus.Pending);
  EXPECT_EQ(state.CatalogStatus.ConfiguredRegistry, "next.example.test");
  EXPECT_EQ(state.CatalogStatus.Registry, "");
  EXPECT_EQ(state.Settings.CapsuleRegistry, "next.example.test");
}

TEST(CatalogStatus, TheRemoteCatalogAndAVerifiedUpdateWaiting) {
  ServiceEnv env;
  // The settings and the cached catalog both have to be there before New(), which picks the
  // catalog in use.
  env.writeSettings({{"schemaVersion", 1}, {"tavrelWorkerUrl", kWorker}});
  storeRemoteCatalog("2026-04-02T09:00:00Z");
  auto svc = New();

  // The release's one capsule, landed on the built-in capsule of its app.
  const catalog::Catalog inUse = svc->catalogSnapshot();
  ASSERT_EQ(inUse.Capsules.size(), 1u);
  EXPECT_EQ(inUse.Capsules[0].AppID, "gimp");
  // The id of the test document carries the date part of its generation time, so the two catalogs
  // stored in this test have different ids.
  EXPECT_EQ(inUse.Capsules[0].CatalogID, "cat-2026-04-02");

  CatalogSourceStatus st = svc->AppState(Background()).CatalogStatus;
  EXPECT_EQ(st.Source, "remote");
  EXPECT_TRUE(st.Loaded);
  EXPECT_FALSE(st.Pending);
  EXPECT_EQ(st.CatalogID, "cat-2026-04-02");
  EXPECT_EQ(st.GeneratedAt, "2026-04-02T09:00:00Z");
  EXPECT_EQ(st.KeyID, "worker-key-7");
  EXPECT_THAT(st.ContentDigest, ::testing::StartsWith("sha256:"));
  EXPECT_EQ(st.FetchedAt, "2026-04-05T10:00:00Z");
  EXPECT_EQ(st.UserMessage, "Using the verified remote Tavrel catalog.");

  // A newer catalog lands in the cache while the old one is in use.
  storeRemoteCatalog("2026-04-03T09:00:00Z");
  st = svc->AppState(Background()).CatalogStatus;
  // The status is read from the cache and so already names the newer release, while the capsules
  // in use are still of the old one. That mismatch is what makes it pending.
  EXPECT_EQ(st.CatalogID, "cat-2026-04-03");
  EXPECT_TRUE(st.Pending);
  EXPECT_EQ(st.UserMessage, "A verified catalog update will apply after active workspaces stop.");

  // The update is still waiting, but the message about the failed refresh takes the place of the
  // one about the update.
  ServicePeer::setCatalogRefreshError(*svc, "remote catalog credentials are incomplete");
  st = svc->AppState(Background()).CatalogStatus;
  EXPECT_EQ(st.Error, "remote catalog credentials are incomplete");
  EXPECT_EQ(st.UserMessage, "Catalog refresh failed; using the last verified Tavrel catalog.");
}

TEST(CatalogStatus, ARefreshErrorKeepsTheMessageOfAFailedFile) {
  ServiceEnv env;
  const std::string missing = env.dir() / "missing.json";
  env.writeSettings({{"schemaVersion", 1}, {"catalogFile", missing}, {"tavrelWorkerUrl", kWorker}});
  storeRemoteCatalog("2026-04-02T09:00:00Z");
  auto svc = New();
  // The named file wins over the Worker cache even when it fails to load.
  EXPECT_EQ(svc->catalogSnapshot(), catalog::DefaultCatalog().ForHost(svc->host()));
  ServicePeer::setCatalogRefreshError(*svc, "refresh failed");

  CatalogSourceStatus st = svc->AppState(Background()).CatalogStatus;
  EXPECT_EQ(st.Source, "embedded");
  EXPECT_FALSE(st.Loaded);
  EXPECT_EQ(st.CatalogFile, missing);
  // The refresh error replaces the load error of the file in Error, but the user message stays
  // with the file, unlike in the remote test, where the refresh failure takes over the message.
  EXPECT_EQ(st.Error, "refresh failed");
  EXPECT_EQ(st.UserMessage, "Custom catalog could not be loaded; using embedded Tavrel catalog.");
}

TEST(CatalogMatchesRelease, EveryCapsuleOfThatRelease) {
  catalog::Catalog c = catalog::DefaultCatalog();
  // Exactly two capsules, so that one of them can later be given another release while the other
  // still matches.
  c.Capsules.resize(2);
  for (auto& capsule : c.Capsules) {
    capsule.CatalogID = "cat-1";
    capsule.CatalogGeneratedAt = "2026-04-02T09:00:00Z";
  }
  EXPECT_TRUE(catalogMatchesRelease(c, "cat-1", "2026-04-02T09:00:00Z"));
  // The same moment written with milliseconds does not match, because the generation times are
  // compared as text.
  EXPECT_FALSE(catalogMatchesRelease(c, "cat-1", "2026-04-02T09:00:00.000Z"));
  // An id of spaces alone counts as blank and matches nothing.
  EXPECT_FALSE(catalogMatchesRelease(c, " ", ""));
  // A plain check over every capsule would hold for no capsules at all, so the empty catalog is a
  // case of its own.
  EXPECT_FALSE(catalogMatchesRelease(catalog::Catalog{}, "cat-1", "2026-04-02T09:00:00Z"));
  c.Capsules[1].CatalogID = "cat-2";
  EXPECT_FALSE(catalogMatchesRelease(c, "cat-1", "2026-04-02T09:00:00Z"));
}

// ---- Launch abilities ----

TEST(LaunchAbilities, FromTheRelease) {
  struct Case {
    std::string appID, version;
    bool opens, startingFiles, hostContract, ownPreview;
  };
  // Each row gives an app, a release and the abilities expected of it. A build suffix such as
  // "+tavrel.4" is accepted, but a prerelease, a missing "v" or a missing patch number gives no
  // abilities. The limits can differ by app: at v1.29 libre-writer opens documents and ardour does
  // not. For libre-writer its own preview is absent in v1.29.0 and present in v1.30.0. An unknown
  // app gets the other three abilities at v2.0.0 but not its own preview.
  const std::vector<Case> cases = {
      {"libre-writer", "v1.38.0+tavrel.4", true, true, true, true},
      {"libre-writer", "v1.38.0-rc.1", false, false, false, false},
      {"libre-writer", "1.38.0", false, false, false, false},
      {"libre-writer", "v1.38", false, false, false, false},
      {"libre-writer", "v1.29.0", true, false, true, false},
      {"libre-writer", "v1.30.0", true, false, true, true},
      {"ardour", "v1.29.5", false, false, true, false},
      {"ardour", "v1.33.0", true, false, true, true},
      {"libre-calc", "v1.31.9", true, false, true, false},
      {"no-such-app", "v2.0.0", true, true, true, false},
  };
  catalog::Catalog c;
  for (const Case& k : cases) {
    catalog::Capsule capsule;
    capsule.AppID = k.appID;
    capsule.Version = k.version;
    capsule.ShowsOwnPreview = true;  // set again from the release, never kept
    c.Capsules.push_back(capsule);
  }
  catalog::Catalog out = withLaunchAbilities(c);
  ASSERT_EQ(out.Capsules.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Results are matched to cases by index, so the capsules must come back in the order they went
    // in.
    const catalog::Capsule& got = out.Capsules[i];
    const Case& k = cases[i];
    SCOPED_TRACE(k.appID + " " + k.version);
    EXPECT_EQ(got.OpensRequestedDocument, k.opens);
    EXPECT_EQ(got.TakesStartingFiles, k.startingFiles);
    EXPECT_EQ(got.TakesHostContract, k.hostContract);
    EXPECT_EQ(got.ShowsOwnPreview, k.ownPreview);
  }
}

}  // namespace
}  // namespace tavrel::service

namespace tavrel::service {
namespace {

// Puts the same text in both halves of an entry, so a test can look at either to see which read
// filled it.
statusCache::entry statusNamed(const std::string& message) {
  statusCache::entry e;
  e.runtime.Message = message;
  e.capsule.Message = message;
  return e;
}

TEST(StatusCache, ReadsOnceUntilAChangeARebuiltRunnerOrTheRecheck) {
  FakeClock clock;
  statusCache cache(clock, std::chrono::milliseconds(200));
  auto runnerA = std::make_shared<runner::TestRunner>();
  int reads = 0;
  // Numbers its reads, so an answer that repeats a number came from a kept entry.
  auto read = [&](const Context&, Duration) { return statusNamed("read " + std::to_string(++reads)); };
  EXPECT_EQ(cache.get(Background(), runnerA, "doc", read).runtime.Message, "read 1");
  EXPECT_EQ(cache.get(Background(), runnerA, "doc", read).capsule.Message, "read 1");
  // Another capsule key is its own entry.
  EXPECT_EQ(cache.get(Background(), runnerA, "sheet", read).runtime.Message, "read 2");
  cache.changed();
  EXPECT_EQ(cache.get(Background(), runnerA, "doc", read).runtime.Message, "read 3");
  // A runner built anew (settings applied) is asked itself.
  auto runnerB = std::make_shared<runner::TestRunner>();
  EXPECT_EQ(cache.get(Background(), runnerB, "doc", read).runtime.Message, "read 4");
  // Asking runner B did not push out the entry of runner A, which still answers with read 3.
  EXPECT_EQ(cache.get(Background(), runnerA, "doc", read).runtime.Message, "read 3");
  // 250 ms is past the 200 ms given to the cache above, so the kept entry is too old to be used.
  clock.Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(cache.get(Background(), runnerA, "doc", read).runtime.Message, "read 5");
  // A read whose caller went away is not kept.
  cache.changed();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The cancelled caller still gets the result of its own read, number 6, but the next caller has
  // to read again and gets number 7.
  EXPECT_EQ(cache.get(ctx, runnerA, "doc", read).runtime.Message, "read 6");
  EXPECT_EQ(cache.get(Background(), runnerA, "doc", read).runtime.Message, "read 7");
  // The read lambda refers to locals declared after the cache, which are destroyed before it, so
  // the cache is stopped while they still exist.
  cache.stop();
}

TEST(StatusCache, CallersDuringAReadShareIt) {
  statusCache cache;
  auto runnerA = std::make_shared<runner::TestRunner>();
  std::atomic<int> reads{0};
  auto read = [&](const Context&, Duration) {
    ++reads;
    // Keeps the first read open long enough for other callers to arrive during it; one that comes
    // later finds the kept entry, so the count is 1 either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return statusNamed("shared");
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { EXPECT_EQ(cache.get(Background(), runnerA, "doc", read).runtime.Message, "shared"); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(reads.load(), 1);
  cache.stop();
}

// A runner that keeps a ready answer, dropped on cue.
class KeepingRunner : public runner::TestRunner, public runner::KeptReadyRunner {
 public:
  // Atomic because the test raises it while the background thread of the cache may be using the
  // runner.
  std::atomic<uint64_t> drops{0};
  // The allowed age is ignored; the test sees the age through the read function instead.
  runner::RuntimeStatus EnsureReadyWithin(const Context& ctx, const catalog::Capsule& c, Duration) override {
    return EnsureReady(ctx, c);
  }
  // The cache takes a changed count as the sign that the kept ready answer is gone.
  uint64_t ReadyDrops() const override { return drops.load(); }
};

// While someone reads, the entries are read again in the background every
// two seconds with the engine asked afresh, so a caller is never more than
// that behind; a dropped ready answer drops them at once; nobody reading,
// nothing is read.
TEST(StatusCache, ABackgroundReadKeepsEntriesAFewSecondsBehindTheEngineAtMost) {
  FakeClock clock;
  statusCache cache(clock);
  auto runnerA = std::make_shared<KeepingRunner>();
  std::mutex mu;
  // Written by the read function, which runs on the background thread as well as on the caller's.
  std::vector<Duration> ages;  // mu
  std::atomic<int> reads{0};
  auto read = [&](const Context&, Duration readyAge) {
    {
      std::lock_guard lock(mu);
      ages.push_back(readyAge);
    }
    return statusNamed("read " + std::to_string(++reads));
  };
  auto waitForReads = [&](int n) {
    // Polls in real time, up to 2000 times 2 ms or about four seconds, because the fake clock
    // cannot tell when the background read has run.
    for (int i = 0; i < 2000 && reads < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(reads.load(), n);
  };
  auto shown = [&] { return cache.get(Background(), runnerA, "doc", read).runtime.Message; };
  EXPECT_EQ(shown(), "read 1");
  // The background thread must already be asleep on the fake clock when the clock is moved, so
  // that the move wakes it.
  clock.WaitForSleepers(1);
  clock.Advance(statusCache::kRefresh);
  waitForReads(2);
  // The count goes up inside the read, before its result is kept, so a caller can still get "read
  // 1" for a moment after waitForReads returns.
  for (int i = 0; i < 2000 && shown() != "read 2"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(shown(), "read 2");
  {
    std::lock_guard lock(mu);
    // The caller's read accepts a ready answer up to kReadyAge old; the background read passes
    // zero and so asks the engine afresh.
    EXPECT_EQ(ages, (std::vector<Duration>{statusCache::kReadyAge, Duration::zero()}));
  }
  // The runner's kept ready answer went (a failed engine command): the
  // next caller reads at once.
  ++runnerA->drops;
  EXPECT_EQ(shown(), "read 3");
  // The entry made by read 3 belongs to the new drop count, so the same drop does not cause a
  // second read.
  EXPECT_EQ(shown(), "read 3");

  // Nobody reads any more: the background reads stop, and an entry that
  // old is read again by its caller.
  clock.WaitForSleepers(1);
  clock.Advance(statusCache::kReadersGone + std::chrono::seconds(1));
  // Real time for a background read to show itself if one still took place; the count checked
  // below must stay at 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock.WaitForSleepers(1);
  clock.Advance(statusCache::kRefresh);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reads.load(), 3);
  EXPECT_EQ(shown(), "read 4");

  cache.stop();
  // No sleeper left on the clock shows that stop() has ended the background waiting.
  EXPECT_EQ(clock.Sleepers(), 0u);
}

}  // namespace
}  // namespace tavrel::service
