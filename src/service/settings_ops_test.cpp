/*
 * Checks how settings are validated, saved and applied, and how registry access reaches the
 * managed runner. A save validates first, then writes the file, then rebuilds the catalog and
 * runners if no session runs, or leaves that for applySavedSettingsIfIdle. The tests look at three
 * places that can differ: the settings file, Settings(), which reads the store with derived values
 * added, and the snapshots of what is applied. Whether a runner was rebuilt is told by comparing
 * pointers from the runner map. ServicePeer registers sessions and swaps runners without a launch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/test_support.h"
#include "base/timefmt.h"
#include "runner/test_runner.h"
#include "runner/managed_runtime.h"
#include "service/internal.h"
#include "service/service_test_support.h"

namespace tavrel::service {
namespace {

using ::testing::HasSubstr;
using tavrel::testing::ScopedEnv;

// A base that passes validation, so a test that bends one field knows which one caused the
// refusal.
settings::Settings validSettings() {
  settings::Settings s = settings::Default();
  s.Appearance = "system";
  return s;
}

// Parses the file itself rather than asking the service, whose Settings() would add the derived
// values.
Json fileJson(const ServiceEnv& env) { return ParseJson(ReadFile(env.settingsFile()).value()).value(); }

// The registry access the managed runner of the service's runner map holds.
std::optional<runner::RegistryAccess> managedAccess(const Service& svc) {
  auto managed = std::dynamic_pointer_cast<runner::ManagedRuntimeRunner>(svc.runnerSnapshot().at("managed"));
  EXPECT_NE(managed, nullptr);
  // EXPECT_NE does not end the function, so a runner of another kind has to be handled here as
  // well.
  return managed ? managed->registryAccess() : std::nullopt;
}

// The expiry lies an hour ahead because the managed runner refuses access that has run out.
runner::RegistryAccess goodAccess() {
  return runner::RegistryAccess{.SourcePrefix = "registry.example.test/capsules",
                                .GatewayPrefix = "gateway.example.test/mirror",
                                .Username = "tavrel",
                                .Password = "s3cret",
                                .ExpiresAt = FormatRFC3339(Time::Now().Add(std::chrono::hours(1)))};
}

// Validation goes appearance, runtime resources, catalog file, and stops at the first failure. The
// last case has two faults, "x" and a disk of 1, and must report only the appearance.
TEST(ValidateSettings, FirstFailureWins) {
  ServiceEnv env;
  settings::Settings s = validSettings();
  EXPECT_TRUE(validateSettings(s));

  struct Case {
    std::string name;
    std::function<void(settings::Settings&)> bend;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty appearance", [](settings::Settings& x) { x.Appearance = ""; }, "unknown appearance \"\""},
      {"unknown appearance", [](settings::Settings& x) { x.Appearance = "neon"; }, "unknown appearance \"neon\""},
      {"memory", [](settings::Settings& x) { x.RuntimeMemoryMB = 4096; },
       "runtime resources: this computer does not support choosing the runtime's memory or disk"},
      {"disk", [](settings::Settings& x) { x.RuntimeDiskGB = 80; },
       "runtime resources: this computer does not support choosing the runtime's memory or disk"},
      {"appearance before size",
       [](settings::Settings& x) {
         x.Appearance = "x";
         x.RuntimeDiskGB = 1;
       },
       "unknown appearance \"x\""},
  };
  for (const Case& c : cases) {
    // Each case bends its own copy, so faults do not add up from one case to the next.
    settings::Settings bent = s;
    c.bend(bent);
    Status st = validateSettings(bent);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // A trimmed appearance is valid.
  s.Appearance = " brannoc-light ";
  EXPECT_TRUE(validateSettings(s));
}

TEST(ValidateSettings, TheCatalogFileInForceMustLoad) {
  ServiceEnv env;
  settings::Settings s = validSettings();
  s.CatalogFile = env.dir() / "missing.json";
  Status st = validateSettings(s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("catalog file is invalid: "));
  EXPECT_THAT(st.error().message(), HasSubstr("missing.json"));

  // The environment's file counts too, and so does a broken packaged one.
  s.CatalogFile.clear();
  {
    ScopedEnv fromEnv("TAVREL_CATALOG_FILE", env.dir() / "gone.json");
    EXPECT_FALSE(validateSettings(s));
  }
  // With the variable gone the same settings pass again, so the refusal came from the
  // environment's file.
  EXPECT_TRUE(validateSettings(s));
  PackagedCatalog broken(std::string("{not json"));
  EXPECT_FALSE(validateSettings(s));
}

// Blanks go first, then the slashes at the end: " / " becomes "/" and then nothing. A path such as
// /api stays.
TEST(BridgeWorkerURL, TrimsAndDropsTrailingSlashes) {
  EXPECT_EQ(bridgeWorkerURL("  https://w.example.test/// "), "https://w.example.test");
  EXPECT_EQ(bridgeWorkerURL("https://w.example.test/api"), "https://w.example.test/api");
  EXPECT_EQ(bridgeWorkerURL(" / "), "");
}

TEST(SaveSettings, RefusalsSaveNothing) {
  ServiceEnv env;
  env.writeSettings({{"schemaVersion", 1}, {"appearance", "brannoc-dark"}});
  // The whole text is kept, so that even a rewrite with equal values but another layout would
  // show.
  const std::string before = ReadFile(env.settingsFile()).value();
  auto svc = New();

  // Each attempt starts from the stored settings again; otherwise the refused appearance would
  // hide the next fault.
  settings::Settings s = svc->Settings();
  s.Appearance = "neon";
  EXPECT_EQ(svc->SaveSettings(s).error().message(), "unknown appearance \"neon\"");

  s = svc->Settings();
  s.RuntimeMemoryMB = 4096;
  Status st = svc->SaveSettings(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "runtime resources: this computer does not support choosing the runtime's memory or disk");

  s = svc->Settings();
  s.CatalogFile = env.dir() / "missing.json";
  st = svc->SaveSettings(s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("catalog file is invalid: "));

  EXPECT_EQ(ReadFile(env.settingsFile()).value(), before);

  // Settings of a newer Tavrel: the store's refusal, unchanged.
  env.writeSettings({{"schemaVersion", 2}, {"appearance", "brannoc-dark"}});
  // The file was changed behind the running service. These settings pass validation, so the
  // refusal comes from the store's Save, and it arrives unwrapped.
  st = svc->SaveSettings(svc->Settings());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), settings::ErrNewerSettings()));
  // The newer file must not be brought down to version 1.
  EXPECT_EQ(fileJson(env)["schemaVersion"], 2);
}

TEST(SaveSettings, TheWelcomeStaysDoneAndDerivedValuesAreNotStored) {
  ServiceEnv env;
  ScopedEnv registry("TAVREL_CAPSULE_REGISTRY", "mirror.example.test:5000");
  PackagedCatalog packaged(catalog::DefaultCatalog());
  env.writeSettings({{"schemaVersion", 1}, {"welcomeDone", true}});
  auto svc = New();

  settings::Settings s = svc->Settings();
  // Both values come from outside the settings file, which holds neither, and they show in what
  // the page reads.
  EXPECT_EQ(s.CatalogFile, packaged.file());
  EXPECT_EQ(s.CapsuleRegistry, "mirror.example.test:5000");
  // Tries to take the welcome back; SaveSettings sets it to true again because the stored settings
  // have it done.
  s.WelcomeDone = false;
  s.Appearance = "brannoc-light";
  ASSERT_TRUE(svc->SaveSettings(s));

  Json saved = fileJson(env);
  EXPECT_EQ(saved["welcomeDone"], true);
  EXPECT_EQ(saved["appearance"], "brannoc-light");
  // The default makes a missing key and an empty string count alike: either means the derived
  // value was not written.
  EXPECT_EQ(saved.value("catalogFile", ""), "");
  EXPECT_EQ(saved.value("capsuleRegistry", ""), "");
  EXPECT_EQ(svc->Settings().Appearance, "brannoc-light");
  EXPECT_TRUE(svc->Settings().WelcomeDone);

  // A value of the user's own is kept.
  s = svc->Settings();
  // The registry variable is still set, so this shows that a value differing from the derived one
  // is stored.
  s.CapsuleRegistry = "mine.example.test";
  ASSERT_TRUE(svc->SaveSettings(s));
  EXPECT_EQ(fileJson(env)["capsuleRegistry"], "mine.example.test");
}

TEST(SaveSettings, WhileIdleTheCatalogAndRunnersAreRebuiltAtOnce) {
  ServiceEnv env;
  auto svc = New();
  auto runnersBefore = svc->runnerSnapshot();

  // A setting no runner reads leaves the runners as they are.
  settings::Settings s = svc->Settings();
  s.Appearance = "brannoc-dark";
  ASSERT_TRUE(svc->SaveSettings(s));
  // The same pointer means no rebuild: the appearance is not among the runnerInputs that are
  // compared.
  EXPECT_EQ(svc->runnerSnapshot().at("managed"), runnersBefore.at("managed"));

  s.CapsuleRegistry = "registry.example.test:5000/";
  // The registry alone changes the catalog but not the runner inputs; the binary path is what
  // forces a new managed runner.
  s.RuntimeBinaryPath = "/opt/elsewhere/podman";
  ASSERT_TRUE(svc->SaveSettings(s));

  EXPECT_EQ(svc->appliedSnapshot().CapsuleRegistry, "registry.example.test:5000/");
  for (const auto& capsule : svc->catalogSnapshot().Capsules) {
    // Capsules without an image have no registry to prefix.
    if (!capsule.Image.empty()) {
      EXPECT_THAT(capsule.Image, ::testing::StartsWith("registry.example.test:5000/"));
    }
  }
  auto runnersAfter = svc->runnerSnapshot();
  EXPECT_NE(runnersAfter.at("managed"), runnersBefore.at("managed"));
  // The replaced runner stays usable for whoever still holds it.
  EXPECT_EQ(runnersBefore.at("test")->Kind(), "test");
}

// Two sessions are needed to tell the last stop from any stop: the rebuild must not come when the
// first of them ends.
TEST(SaveSettings, WhileASessionRunsTheRebuildWaitsForTheLastStop) {
  ServiceEnv env;
  auto svc = New();
  const catalog::Catalog catalogBefore = svc->catalogSnapshot();
  const auto managedBefore = svc->runnerSnapshot().at("managed");
  session::Handle a, b;
  a.SessionID = "a";
  b.SessionID = "b";
  ServicePeer::registerSession(*svc, a);
  ServicePeer::registerSession(*svc, b);

  settings::Settings s = svc->Settings();
  s.CapsuleRegistry = "registry.example.test";
  s.Appearance = "brannoc-light";
  s.RuntimeBinaryPath = "/opt/elsewhere/podman";
  ASSERT_TRUE(svc->SaveSettings(s));

  // Read at once, applied later.
  EXPECT_EQ(svc->Settings().CapsuleRegistry, "registry.example.test");
  // Settings() reads the store, while the applied snapshot changes only in applySettingsLocked, so
  // the two differ until the sessions end.
  EXPECT_EQ(svc->appliedSnapshot().CapsuleRegistry, "");
  EXPECT_EQ(svc->catalogSnapshot(), catalogBefore);
  EXPECT_EQ(svc->runnerSnapshot().at("managed"), managedBefore);

  ServicePeer::forgetSession(*svc, "a");
  // Session b still runs, so the call changes nothing and the settings stay pending.
  svc->state().applySavedSettingsIfIdle();
  EXPECT_EQ(svc->appliedSnapshot().CapsuleRegistry, "");
  EXPECT_EQ(svc->runnerSnapshot().at("managed"), managedBefore);

  ServicePeer::forgetSession(*svc, "b");
  svc->state().applySavedSettingsIfIdle();
  EXPECT_EQ(svc->appliedSnapshot().CapsuleRegistry, "registry.example.test");
  EXPECT_NE(svc->catalogSnapshot(), catalogBefore);
  EXPECT_NE(svc->runnerSnapshot().at("managed"), managedBefore);
}

TEST(RegistryAccess, SurvivesARebuildOnlyForItsWorker) {
  ServiceEnv env;
  env.writeSettings({{"schemaVersion", 1}, {"tavrelWorkerUrl", "https://one.example.test/"}});
  auto svc = New();
  const runner::RegistryAccess access = goodAccess();

  // The blanks and extra slashes differ from the URL in the settings file; both are reduced by
  // bridgeWorkerURL before they are compared.
  ASSERT_TRUE(svc->state().setRegistryAccess(" https://one.example.test// ", access));
  auto remembered = ServicePeer::registryAccess(*svc);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->workerURL, "https://one.example.test");
  ASSERT_TRUE(managedAccess(*svc));
  EXPECT_EQ(managedAccess(*svc)->Username, "tavrel");

  settings::Settings s = svc->Settings();
  s.TavrelWorkerURL = "https://two.example.test";
  ASSERT_TRUE(svc->SaveSettings(s));
  // The access belongs to the first worker, so the runner built for the second gets none. It is
  // still remembered.
  EXPECT_FALSE(managedAccess(*svc));

  s.TavrelWorkerURL = "https://one.example.test";
  ASSERT_TRUE(svc->SaveSettings(s));
  // No new setRegistryAccess was made: the rebuilt runner got the remembered access because the
  // worker matches again.
  ASSERT_TRUE(managedAccess(*svc));
  EXPECT_EQ(managedAccess(*svc)->GatewayPrefix, "gateway.example.test/mirror");

  // Cleared: forgotten, and the runner stops using it.
  ASSERT_TRUE(svc->state().setRegistryAccess("https://one.example.test", std::nullopt));
  // Clearing acts on the runner in use directly, without a rebuild.
  EXPECT_FALSE(ServicePeer::registryAccess(*svc));
  EXPECT_FALSE(managedAccess(*svc));
  // The last runner was built with access and the inputs now have none, so this save rebuilds it,
  // and the new one must come without access too.
  ASSERT_TRUE(svc->SaveSettings(s));
  EXPECT_FALSE(managedAccess(*svc));
}

TEST(RegistryAccess, ARefusalIsReturnedAndTheAccessStaysRemembered) {
  ServiceEnv env;
  env.writeSettings({{"schemaVersion", 1}, {"tavrelWorkerUrl", "https://one.example.test"}});
  auto svc = New();
  runner::RegistryAccess expired = goodAccess();
  expired.ExpiresAt = "2020-01-01T00:00:00Z";

  Status st = svc->state().setRegistryAccess("https://one.example.test", expired);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "registry access expiration is invalid or expired");
  // setRegistryAccess remembers the access before it asks the runner, so a refusal does not undo
  // that.
  ASSERT_TRUE(ServicePeer::registryAccess(*svc));
  EXPECT_FALSE(managedAccess(*svc));

  // The next rebuilt runner is handed the remembered access as it is.
  ASSERT_TRUE(svc->SaveSettings(svc->Settings()));
  // The settings did not change, but the access is part of the runner inputs and the old runner
  // was built without it, so the save rebuilt the runner.
  ASSERT_TRUE(managedAccess(*svc));
  EXPECT_EQ(managedAccess(*svc)->ExpiresAt, "2020-01-01T00:00:00Z");
}

TEST(RegistryAccess, ARunnerWithoutTheAbilityIsLeftAlone) {
  ServiceEnv env;
  auto svc = New();
  // A test runner under the managed name lacks the registry ability, so there is nothing to
  // configure and the call succeeds.
  ServicePeer::setRunners(*svc, {{"managed", std::make_shared<runner::TestRunner>()}});
  EXPECT_TRUE(svc->state().setRegistryAccess("https://one.example.test", goodAccess()));
  // Remembered all the same, for a later runner that can use it.
  EXPECT_TRUE(ServicePeer::registryAccess(*svc));
}

}  // namespace
}  // namespace tavrel::service
