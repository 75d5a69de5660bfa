/*
 * Checks the service layer in two ways: through a whole service built by New(), and through the
 * free functions that pick runners, catalogs and settings. ServiceEnv supplies the data folder, so
 * it has to exist, with files already written into it, before New() runs. The catalog tests give
 * each possible source a different number of capsules, so a result's size tells which source won.
 * Environment variables are set by scoped objects whose effect ends with their block. The shutdown
 * test swaps in recording runners and reads back the order of events.
 */
#include "service/internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "settings/release_config.h"
#include "base/test_support.h"
#include "runner/test_runner.h"
#include "service/service_test_support.h"

namespace tavrel::service {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

// Shortens the built-in catalog to its first n capsules. In the catalog tests the size marks the
// origin: 2 for the Worker, 3 for an explicit file, 4 for a packaged file.
catalog::Catalog firstCapsules(size_t n) {
  catalog::Catalog c = catalog::DefaultCatalog();
  c.Capsules.resize(n);
  return c;
}

std::vector<std::string> ids(const catalog::Catalog& c) {
  std::vector<std::string> out;
  for (const auto& capsule : c.Capsules) out.push_back(capsule.ID);
  return out;
}

TEST(ServiceNew, BuildsOverTheDataFolderAndMarksOldSessionsStopped) {
  ServiceEnv env;
  // Opened on the same folder the service will use, and before New(), so the session recorded
  // below looks like one left over from an earlier run.
  project::Store store(env.dir() / "projects");
  auto made = store.Create(Background(), project::CreateRequest{.Name = "Old", .Origin = "blank",
                                                                 .CapsuleID = "document-tavrel"});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(store.RecordSessionStart(made->ID, "tavrel-old", "document-tavrel", std::nullopt));
  env.writeSettings({{"schemaVersion", 1}, {"capsuleRegistry", "registry.example:5000/"}});

  auto svc = New();

  // Read through the test's own store, not the service's, so the new status must have reached the
  // shared folder.
  auto reread = store.Get(made->ID);
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->Sessions.size(), 1u);
  EXPECT_EQ(reread->Sessions[0].Status, "stopped");
  EXPECT_EQ(svc->projects().Root(), env.dir() / "projects");
  EXPECT_EQ(svc->state().settings_.Path(), env.dir() / "data/settings.json");

  // The built-in catalog, fitted to the host and moved onto the registry.
  catalog::Catalog cat = svc->catalogSnapshot();
  EXPECT_EQ(cat.Capsules.size(), catalog::DefaultCatalog().Capsules.size());
  for (const auto& capsule : cat.Capsules) {
    // A capsule may have no image, and then there is no name to move onto the registry.
    if (!capsule.Image.empty()) {
      EXPECT_THAT(capsule.Image, ::testing::StartsWith("registry.example:5000/"));
    }
  }
  EXPECT_EQ(svc->appliedSnapshot().CapsuleRegistry, "registry.example:5000/");

  RunnerMap runners = svc->runnerSnapshot();
  // The development runners appear only while TAVREL_ENABLE_DEV_PROVIDERS is exactly "1", so this
  // also shows that the variable is set here.
  EXPECT_THAT(runnerKeys(runners), ElementsAre("managed", "host-podman", "docker-dev", "test"));
  auto doc = cat.Require("document-tavrel");
  ASSERT_TRUE(doc);
  // The test runner is ready, the managed one is not yet, and without
  // container tools neither are the host-container runners.
  TempDir noTools;
  // Keeps the automatic choice the same on a machine that has podman or docker installed.
  ScopedEnv path("PATH", noTools.path());
  EXPECT_EQ(chooseProvider(Background(), "auto", runners, *doc), "test");
  EXPECT_EQ(chooseProvider(Background(), "", runners, *doc), "test");
  EXPECT_EQ(chooseProvider(Background(), "test", runners, *doc), "test");
  // A runner asked for by name is returned even when it is not ready, as here with an empty PATH.
  // Only a name that is not in the map falls back to "managed".
  EXPECT_EQ(chooseProvider(Background(), "docker-dev", runners, *doc), "docker-dev");
  EXPECT_EQ(chooseProvider(Background(), "nope", runners, *doc), "managed");

  // Unlike chooseProvider, this lookup has no fallback: an unknown name is an error that repeats
  // the name.
  auto r = svc->state().runnerForProvider("nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown runtime provider: nope");
  EXPECT_TRUE(svc->state().runnerForProvider("test"));
}

TEST(ServiceNew, ABrokenSettingsFileGivesDefaults) {
  ServiceEnv env;
  ASSERT_TRUE(WriteFileAtomic(env.dir() / "data/settings.json", "{not json", 0600));
  // Capturing starts before New(), because the settings are read, and the complaint logged, while
  // the service is being built.
  LogCapture logs;
  auto svc = New();
  EXPECT_THAT(logs.Text(), HasSubstr("is not valid settings JSON"));
  EXPECT_EQ(svc->appliedSnapshot().TavrelWorkerURL, "http://127.0.0.1:9/");
  EXPECT_EQ(svc->catalogSnapshot().Capsules.size(), catalog::DefaultCatalog().Capsules.size());
}

TEST(BuildRunners, DevelopmentRunnersOnlyForExactlyOne) {
  // The value is compared whole and untrimmed: unset, "0" and "true" do not count, nor does "11",
  // which merely starts with a 1, nor " 1" with its leading space.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("0"),
                                           std::optional<std::string>("true"), std::optional<std::string>("11"),
                                           std::optional<std::string>(" 1")}) {
    ScopedEnv dev("TAVREL_ENABLE_DEV_PROVIDERS", value);
    EXPECT_THAT(runnerKeys(buildRunners(std::nullopt, {})), ElementsAre("managed")) << value.value_or("(unset)");
  }
  ScopedEnv dev("TAVREL_ENABLE_DEV_PROVIDERS", "1");
  RunnerMap runners = buildRunners(std::nullopt, {});
  EXPECT_THAT(runnerKeys(runners), ElementsAre("managed", "host-podman", "docker-dev", "test"));
  // A runner's Kind() must equal the key it is stored under, so that either one names the same
  // runner.
  for (const auto& [key, r] : runners) EXPECT_EQ(r->Kind(), key);
  // The container runners are found by their abilities; each has a quit
  // step (the host ones remove what failed stops left).
  for (const char* key : {"managed", "host-podman", "docker-dev"}) {
    EXPECT_NE(runner::Ability<runner::SavingStopRunner>(*runners.at(key)), nullptr) << key;
    EXPECT_NE(runner::Ability<runner::SessionPresenceRunner>(*runners.at(key)), nullptr) << key;
    EXPECT_NE(runner::Ability<runner::RuntimeShutdownRunner>(*runners.at(key)), nullptr) << key;
  }

  // Where no docker is installed, docker-dev says so.
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  // A missing tool is reported as a status with a message for the user. An empty capsule is
  // enough, since the check does not get as far as needing an image.
  runner::RuntimeStatus docker = runners.at("docker-dev")->EnsureReady(Background(), catalog::Capsule{});
  EXPECT_EQ(docker.State, "unavailable");
  EXPECT_EQ(docker.UserMessage, "Local runtime is unavailable");
}

TEST(RunnerKeys, FixedOrderThenBytes) {
  // One runner is shared by all the keys, as only the keys matter here. The four known ones come
  // first in a fixed order, and the rest follow by byte value: "Beta" precedes "alpha" because an
  // upper-case B (0x42) is less than a lower-case a (0x61).
  auto r = std::make_shared<runner::TestRunner>();
  RunnerMap runners{{"zeta", r}, {"test", r}, {"alpha", r}, {"docker-dev", r},
                    {"managed", r}, {"host-podman", r}, {"Beta", r}};
  EXPECT_THAT(runnerKeys(runners),
              ElementsAre("managed", "host-podman", "docker-dev", "test", "Beta", "alpha", "zeta"));
}

TEST(ChooseProvider, NoReadyRunnerGivesManaged) {
  // A root that does not exist keeps the managed runner from being ready. The development runners
  // must stay off here too: with them on, "test" would be in the map and the second check below
  // would return it.
  ScopedEnv root("TAVREL_MANAGED_RUNTIME_ROOT", "/nonexistent/tavrel-runtime");
  RunnerMap runners = buildRunners(std::nullopt, {});
  catalog::Capsule capsule = catalog::DefaultCatalog().Capsules.front();
  EXPECT_EQ(chooseProvider(Background(), "auto", runners, capsule), "managed");
  EXPECT_EQ(chooseProvider(Background(), "test", runners, capsule), "managed");
}

// ---- Catalog source ----

class CatalogSource : public ::testing::Test {
 protected:
  // Declared first, so the environment is set up before the other members and torn down after
  // them.
  ServiceEnv env_;
  std::vector<std::string> workerAsked_;
  // Stands in for the Worker's catalog: it notes the URL it was asked for, then answers with two
  // capsules. Tests read workerAsked_ to tell whether it was consulted at all.
  WorkerCatalogSource worker_ = [this](const std::string& url, const catalog::Catalog&) -> Result<catalog::Catalog> {
    workerAsked_.push_back(url);
    return firstCapsules(2);
  };
  std::string goodFile() {
    std::string p = env_.dir() / "three.json";
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(WriteFileAtomic(p, ToJson(firstCapsules(3)).dump(), 0600));
    return p;
  }
  const catalog::HostPlatform host_ = catalog::CurrentHostPlatform();
};

TEST_F(CatalogSource, ExplicitFileWinsAndNeverAsksTheWorker) {
  settings::Settings s;
  s.CatalogFile = goodFile();
  EXPECT_EQ(catalogForSettings(host_, s, worker_).Capsules.size(), 3u);
  EXPECT_TRUE(workerAsked_.empty());
}

TEST_F(CatalogSource, ExplicitFileThatFailsGivesTheBuiltInCatalog) {
  settings::Settings s;
  // A named file that cannot be read does not hand over to the Worker; the choice goes straight to
  // the built-in catalog, fitted to the host.
  s.CatalogFile = env_.dir() / "missing.json";
  EXPECT_EQ(catalogForSettings(host_, s, worker_), catalog::DefaultCatalog().ForHost(host_));
  EXPECT_TRUE(workerAsked_.empty());

  // With no file in the settings, the variable names the explicit file, and its three capsules win
  // over the Worker's two.
  ScopedEnv fromEnv("TAVREL_CATALOG_FILE", goodFile());
  EXPECT_EQ(catalogForSettings(host_, settings::Settings{}, worker_).Capsules.size(), 3u);
}

TEST_F(CatalogSource, WithoutExplicitFileTheWorkerCacheIsUsed) {
  settings::Settings s;
  s.TavrelWorkerURL = "https://worker.example";
  EXPECT_THAT(ids(catalogForSettings(host_, s, worker_)), ElementsAre(firstCapsules(2).Capsules[0].ID,
                                                                      firstCapsules(2).Capsules[1].ID));
  EXPECT_THAT(workerAsked_, ElementsAre("https://worker.example"));

  // No cached catalog and no packaged file: the built-in catalog.
  WorkerCatalogSource none = [](const std::string&, const catalog::Catalog&) -> Result<catalog::Catalog> {
    return Error("not found");
  };
  EXPECT_EQ(catalogForSettings(host_, s, none), catalog::DefaultCatalog().ForHost(host_));
  // A null source is allowed and counts as having nothing. Calling an empty std::function would
  // throw, so it has to be tested before use.
  EXPECT_EQ(catalogForSettings(host_, s, nullptr), catalog::DefaultCatalog().ForHost(host_));
}

TEST_F(CatalogSource, PackagedFileSettingCountsAsNoExplicitFile) {
  settings::Settings s;
  // The path is recognised although it is written with backslashes. The last check below shows
  // that the catalog folder and file name alone are not enough: the same ending under /opt is an
  // ordinary explicit file.
  s.CatalogFile = "C:\\Apps\\Tavrel.app\\Contents\\Resources\\catalog\\tavrel-capsules.json";
  EXPECT_TRUE(isPackagedCatalogFile(s.CatalogFile));
  EXPECT_EQ(explicitCatalogFile(s), "");
  EXPECT_EQ(catalogForSettings(host_, s, worker_).Capsules.size(), 2u);
  EXPECT_EQ(workerAsked_.size(), 1u);
  EXPECT_EQ(withoutDerivedSettings(s).CatalogFile, "");

  EXPECT_FALSE(isPackagedCatalogFile(""));
  EXPECT_FALSE(isPackagedCatalogFile("/opt/catalog/tavrel-capsules.json"));
}

TEST_F(CatalogSource, PackagedFileWhenTheWorkerHasNothing) {
  // Nothing is packaged until the object below exists, so the four capsules that follow can only
  // come from it.
  EXPECT_EQ(packagedCatalogFile(), "");
  PackagedCatalog packaged(firstCapsules(4));
  ASSERT_EQ(packagedCatalogFile(), packaged.file());
  WorkerCatalogSource none = [](const std::string&, const catalog::Catalog&) -> Result<catalog::Catalog> {
    return Error("not found");
  };
  // Together with the tests above, this fixes the order: explicit file, then Worker, then packaged
  // file, then built-in catalog.
  EXPECT_EQ(catalogForSettings(host_, settings::Settings{}, none).Capsules.size(), 4u);
  // The Worker's accepted catalog still comes first.
  EXPECT_EQ(catalogForSettings(host_, settings::Settings{}, worker_).Capsules.size(), 2u);

  // Naming the packaged file is naming none; it is derived, and not saved.
  settings::Settings s;
  s.CatalogFile = packaged.file();
  EXPECT_EQ(explicitCatalogFile(s), "");
  EXPECT_EQ(catalogForSettings(host_, s, worker_).Capsules.size(), 2u);
  // Deriving and removing are a pair: effectiveSettings fills in the packaged path for use, and
  // withoutDerivedSettings takes it out again so that it does not become a stored choice.
  settings::Settings eff = effectiveSettings(settings::Settings{});
  EXPECT_EQ(eff.CatalogFile, packaged.file());
  EXPECT_EQ(withoutDerivedSettings(eff).CatalogFile, "");
}

// ---- Settings derivation ----

TEST(EffectiveSettings, RegistryFromTheEnvironmentIsDerivedAndRemovedAgain) {
  ScopedEnv registry("TAVREL_CAPSULE_REGISTRY", " mirror.example ");
  ScopedEnv turn("TAVREL_TURN_CONFIG_FILE", " /etc/turn.json ");
  // Unset so that no catalog path from the surrounding environment enters the derived settings.
  ScopedEnv catalogFile("TAVREL_CATALOG_FILE", std::nullopt);
  settings::Settings s;
  settings::Settings eff = effectiveSettings(s);
  // The registry is copied from the variable with its spaces, and effectiveCapsuleRegistry gives
  // the trimmed form. The TURN path is already trimmed when it is derived.
  EXPECT_EQ(eff.CapsuleRegistry, " mirror.example ");
  EXPECT_EQ(effectiveCapsuleRegistry(s), "mirror.example");
  EXPECT_EQ(eff.TurnConfigFile, "/etc/turn.json");
  EXPECT_EQ(withoutDerivedSettings(eff), withoutDerivedSettings(s));
  EXPECT_EQ(withoutDerivedSettings(eff).CapsuleRegistry, "");
  EXPECT_EQ(withoutDerivedSettings(eff).TurnConfigFile, "");

  // The user's own values stay.
  s.CapsuleRegistry = "mine.example";
  s.TurnConfigFile = "/home/me/turn.json";
  eff = effectiveSettings(s);
  EXPECT_EQ(eff.CapsuleRegistry, "mine.example");
  EXPECT_EQ(eff.TurnConfigFile, "/home/me/turn.json");
  EXPECT_EQ(withoutDerivedSettings(eff).CapsuleRegistry, "mine.example");
  EXPECT_EQ(withoutDerivedSettings(eff).TurnConfigFile, "/home/me/turn.json");
}

TEST(TurnConfigFile, CandidatesInOrder) {
  // The home folder's candidates come first. After them the generated name is tried in the working
  // folder's parent and then in the folder itself, before the dashed name is tried in the same two
  // places.
  EXPECT_THAT(defaultTurnConfigCandidates("/h", "/w/x"),
              ElementsAre("/h/Documents/apps/temp/cloudflare_turn.generated.json",
                          "/h/Documents/apps/temp/cloudflare-turn.json", "/w/temp/cloudflare_turn.generated.json",
                          "/w/x/temp/cloudflare_turn.generated.json", "/w/temp/cloudflare-turn.json",
                          "/w/x/temp/cloudflare-turn.json"));
  // An empty home drops its two candidates. The parent of "/w" is the root, which gives
  // "/temp/..." with a single slash.
  EXPECT_THAT(defaultTurnConfigCandidates("", "/w"),
              ElementsAre("/temp/cloudflare_turn.generated.json", "/w/temp/cloudflare_turn.generated.json",
                          "/temp/cloudflare-turn.json", "/w/temp/cloudflare-turn.json"));
  EXPECT_EQ(defaultTurnConfigCandidates("", "").size(), 0u);
}

TEST(TurnConfigFile, FirstExistingCandidateUnlessTheVariableIsSet) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  // This is the first candidate in the order and it exists, but as a folder, so the search must go
  // on to the second.
  std::string folderCandidate = home / "Documents/apps/temp/cloudflare_turn.generated.json";
  std::string fileCandidate = home / "Documents/apps/temp/cloudflare-turn.json";
  ASSERT_TRUE(MakeDirs(folderCandidate, 0700));  // a folder is passed over
  ASSERT_TRUE(WriteFileAtomic(fileCandidate, "{}", 0600));
  {
    // Unset, the variable lets the search run. The inner block ends its effect before the next
    // value is set.
    ScopedEnv turn("TAVREL_TURN_CONFIG_FILE", std::nullopt);
    EXPECT_EQ(effectiveTurnConfigFile(), fileCandidate);
  }
  // Set but empty is different from unset: it switches the search off, even though a usable file
  // is still there.
  ScopedEnv turn("TAVREL_TURN_CONFIG_FILE", "");
  EXPECT_EQ(effectiveTurnConfigFile(), "");
}

// ---- Helpers ----

TEST(Helpers, UniqueSessionIDs) {
  // Each ID is trimmed, blanks are dropped and the first occurrence keeps its place: " s1" becomes
  // "s1", the next "s1" is then a duplicate, and "s2 " takes the place of the later "s2".
  EXPECT_THAT(uniqueSessionIDs({" s1", "s1", "", "s2 ", "  ", "s2"}), ElementsAre("s1", "s2"));
}

TEST(Helpers, NewLinkID) {
  auto a = newLinkID(), b = newLinkID();
  // Making an ID can fail, so both results are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("link_[0-9a-f]{16}"));
  EXPECT_NE(*a, *b);
}

TEST(Helpers, CleanExistingFilePaths) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "a.odt", "x", 0600));
  // Padding is trimmed and blank entries are skipped without an error, so three inputs give one
  // path.
  auto ok = cleanExistingFilePaths({" " + (dir / "a.odt") + " ", "", "  "});
  ASSERT_TRUE(ok);
  EXPECT_THAT(*ok, ElementsAre(dir / "a.odt"));

  // One bad entry fails the whole list, even after a good one.
  auto folder = cleanExistingFilePaths({dir / "a.odt", dir.path()});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "source file is a directory: " + dir.path());

  auto missing = cleanExistingFilePaths({dir / "gone.odt"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr(dir / "gone.odt"));
}

TEST(Helpers, CapsuleSupportsTemplate) {
  catalog::Capsule c;
  c.Templates = {"blank", "letter"};
  // The requested name is trimmed before it is compared, but case counts, and a blank request
  // matches nothing.
  EXPECT_TRUE(capsuleSupportsTemplate(" letter ", c));
  EXPECT_FALSE(capsuleSupportsTemplate("Letter", c));
  EXPECT_FALSE(capsuleSupportsTemplate("  ", c));
}

TEST(ServiceProjects, TouchProjectMovesTheUpdateTime) {
  ServiceEnv env;
  auto svc = New();
  auto made = svc->projects().Create(Background(), project::CreateRequest{.Name = "P", .Origin = "blank",
                                                                          .CapsuleID = "document-tavrel"});
  ASSERT_TRUE(made);
  // Lets the clock move on, since the strict comparison below would fail if both times were equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(svc->state().touchProject(made->ID));
  auto after = svc->projects().Get(made->ID);
  ASSERT_TRUE(after);
  EXPECT_GT(after->UpdatedAt, made->UpdatedAt);
  EXPECT_EQ(after->Name, made->Name);
  EXPECT_FALSE(svc->state().touchProject("proj_missing"));
}

// ---- Opening paths ----

TEST(OpenPath, HandsThePathOverAsOneArgument) {
  ServiceEnv env;
  std::string log = env.dir() / "opened.txt";
  std::string opener = env.dir() / "opener.sh";
  // The script appends its argument count and first argument, so a line starting with "1:" proves
  // that the path arrived in one piece. An argument containing "fail" makes it write to both
  // output streams and exit with 4. Mode 0700 is needed to make it executable.
  ASSERT_TRUE(WriteFileAtomic(opener,
                              "#!/bin/sh\n"
                              "echo \"$#:$1\" >> '" + log + "'\n"
                              "case \"$1\" in *fail*) echo 'on stdout'; echo 'no app for it' >&2; exit 4;; esac\n",
                              0700));
  Options options;
  options.desktopOpener = opener;
  auto svc = New(options);

  // An empty path succeeds without starting the opener, which is why no log file appears.
  EXPECT_TRUE(svc->OpenPath(""));
  EXPECT_FALSE(PathExists(log));

  // A shell would split or interpret the spaces, quotes and ampersand, so the name must reach the
  // opener without passing through one.
  const std::string odd = env.dir() / "My \"odd\" file & more.odt";
  EXPECT_TRUE(svc->OpenPath(odd));
  // The log is read straight after the call, so OpenPath must not return before the opener has
  // done its work.
  auto opened = ReadFile(log);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "1:" + odd + "\n");

  // Never an option of the opener.
  EXPECT_TRUE(svc->OpenPath("--version"));
  EXPECT_EQ(ReadFile(log).value_or(""), "1:" + odd + "\n1:./--version\n");

  // The opener's own words go to the log; the user reads a clear message.
  const std::string failing = env.dir() / "fail.odt";
  ASSERT_TRUE(WriteFileAtomic(failing, "x", 0600));
  Status failed = svc->OpenPath(failing);
  ASSERT_FALSE(failed);
  // Only the file's own name appears in the message, not its folder or the exit code.
  EXPECT_EQ(failed.error().message(), "This computer has no app that opens fail.odt.");
}

// ---- Shutdown ----

// The test runner, recording stops and the runtime shutdown in order.
class RecordingRunner : public runner::TestRunner, public runner::RuntimeShutdownRunner {
 public:
  Status StopSession(const Context& ctx, const std::string& id) override {
    // Recorded before the call is passed on, so the event is kept even if the stop itself fails.
    record("stop " + id);
    return TestRunner::StopSession(ctx, id);
  }
  Status ShutdownRuntime(const Context&) override {
    record("runtime");
    return OK();
  }
  std::vector<std::string> events() {
    // Returns a copy made under the lock, so the caller can look through it while further events
    // arrive.
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Guards events_, so stops may be recorded from several threads.
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Sets only what shutdown needs to find a session's runner: its ID, and a provider that must be a
// key in the runner map.
session::Handle handle(std::string id, std::string provider) {
  session::Handle h;
  h.SessionID = std::move(id);
  h.Provider = std::move(provider);
  return h;
}

TEST(ServiceShutdown, StopsEverySessionBeforeTheRuntime) {
  ServiceEnv env;
  auto svc = New();
  auto rec = std::make_shared<RecordingRunner>();
  // "test" gets a plain runner, so stopping session "c" leaves no event in rec.
  ServicePeer::setRunners(*svc, {{"managed", rec}, {"test", std::make_shared<runner::TestRunner>()}});
  ServicePeer::registerSession(*svc, handle("a", "managed"));
  ServicePeer::registerSession(*svc, handle("b", "managed"));
  ServicePeer::registerSession(*svc, handle("c", "test"));

  EXPECT_TRUE(svc->Shutdown(Background()));
  auto events = rec->events();
  // Two stops and one runtime shutdown. The stops may come in either order, but the runtime must
  // be last, since closing it earlier would take it away from sessions still being stopped.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 2),
              ::testing::UnorderedElementsAre("stop a", "stop b"));
  EXPECT_EQ(events.back(), "runtime");
  // Session "c" is gone as well, although its runner recorded nothing.
  EXPECT_EQ(ServicePeer::sessionCount(*svc), 0u);
}

TEST(ServicePackageLocks, OneLockPerCapsule) {
  ServiceEnv env;
  auto svc = New();
  // Repeated calls must give the same lock, or two callers could work on one capsule's package at
  // once. Different capsules get different locks, so they do not hold each other up.
  EXPECT_EQ(svc->state().packageLock("a"), svc->state().packageLock("a"));
  EXPECT_NE(svc->state().packageLock("a"), svc->state().packageLock("b"));
}

}  // namespace
}  // namespace tavrel::service
