/*
 * Tests the settings store and the release configuration reader with real files in a temporary
 * folder. Both depend on environment variables, so the fixture clears the ones they read, and each
 * test sets what it needs before it calls Default, Load or Save. Expected settings are often built
 * by changing a fresh Default(), so a test names just the fields it is about. LogCapture shows
 * whether a load was silent.
 */
#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "settings/release_config.h"

namespace tavrel::settings {
namespace {

// Every variable that Default, DefaultPath or their helpers read must be listed here. One left out
// would let the settings of the machine running the tests change the results.
constexpr const char* kEnvNames[] = {
    "TAVREL_SETTINGS_PATH",   "XDG_CONFIG_HOME",        "HOME",
    "TMPDIR",                 "TAVREL_AGENT_PROVIDER",  "TAVREL_AGENT_MODEL",
    "TAVREL_AGENT_BASE_URL",  "TAVREL_WORKER_URL",      "TAVREL_KOVARO_BOOTSTRAP_URL",
    "TAVREL_CATALOG_FILE",    "TAVREL_RELEASE_CONFIG_FILE", "TAVREL_PROVIDER",
};

// A temporary folder and a clean environment: every variable the store reads
// is unset for the test (the release configuration points at a missing file,
// so no file beside the test executable is consulted) and restored after.
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrel-settings-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template is a writable array, not a
    // string literal.
    dir_ = ::mkdtemp(tmpl);
    for (const char* name : kEnvNames) {
      const char* v = ::getenv(name);
      // No value records a variable that was unset, which TearDown must unset again; an empty
      // string is one that was set to nothing.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    setEnv("TAVREL_RELEASE_CONFIG_FILE", dir_ + "/no-release-config.json");
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    (void)RemoveAll(dir_);
  }
  static void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void write(const std::string& name, const std::string& content) {
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + name, content, 0600).ok());
  }
  std::string releaseConfig(const std::string& name, const std::string& schema, int version,
                            const std::string& worker, const std::string& kovaro) {
    // The arguments are pasted in unescaped, so they must hold no quotes or backslashes.
    write(name, R"({"schema":")" + schema + R"(","schemaVersion":)" + std::to_string(version) +
                    R"(,"tavrel":{"workerUrl":")" + worker + R"(","kovaroBootstrapUrl":")" + kovaro + R"("}})");
    return dir_ + "/" + name;
  }

  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(SettingsTest, BuiltInDefaultsAndASilentMissingFile) {
  LogCapture log;
  Store store(dir_ + "/settings.json");
  Settings s = store.Load();
  // Comparing with Default() alone would hold for wrong defaults too, so the built-in values are
  // spelled out after it.
  EXPECT_EQ(s, Default());
  EXPECT_EQ(s.Appearance, "brannoc-dark");
  EXPECT_EQ(s.Provider, "managed");
  EXPECT_EQ(s.AgentProvider, "openai-compatible");
  EXPECT_EQ(s.AgentModel, "tavrel-default");
  EXPECT_EQ(s.AgentBaseURL, "");
  EXPECT_EQ(s.TavrelWorkerURL, "");
  EXPECT_EQ(s.KovaroBootstrapURL, "");
  EXPECT_EQ(s.CatalogFile, "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SettingsTest, EnvironmentDefaults) {
  struct Case {
    const char* name;
    std::string Settings::*field;
  } cases[] = {
      {"TAVREL_PROVIDER", &Settings::Provider},
      {"TAVREL_AGENT_PROVIDER", &Settings::AgentProvider},
      {"TAVREL_AGENT_MODEL", &Settings::AgentModel},
      {"TAVREL_AGENT_BASE_URL", &Settings::AgentBaseURL},
      {"TAVREL_WORKER_URL", &Settings::TavrelWorkerURL},
      {"TAVREL_KOVARO_BOOTSTRAP_URL", &Settings::KovaroBootstrapURL},
      {"TAVREL_CATALOG_FILE", &Settings::CatalogFile},
  };
  const Settings builtin = Default();
  for (const auto& c : cases) {
    setEnv(c.name, " from env ");
    EXPECT_EQ(Default().*c.field, " from env ") << c.name;  // taken untrimmed
    setEnv(c.name, "");
    EXPECT_EQ(Default().*c.field, builtin.*c.field) << c.name;  // empty does not count
    ::unsetenv(c.name);
  }
}

TEST_F(SettingsTest, ReleaseConfigurationAddresses) {
  // The file name and an address both carry extra spaces. Both are trimmed, unlike an address
  // taken from the environment, which is kept as it is.
  setEnv("TAVREL_RELEASE_CONFIG_FILE",
         " " + releaseConfig("release.json", "tavrel.release-config", 1, " https://w.example ", "https://k.example") +
             " ");
  Settings s = Default();
  EXPECT_EQ(s.TavrelWorkerURL, "https://w.example");
  EXPECT_EQ(s.KovaroBootstrapURL, "https://k.example");

  // The environment wins over the release configuration.
  setEnv("TAVREL_WORKER_URL", "https://env.example");
  EXPECT_EQ(Default().TavrelWorkerURL, "https://env.example");
  // Each address falls back on its own: the variable for one leaves the other from the release
  // file.
  EXPECT_EQ(Default().KovaroBootstrapURL, "https://k.example");
  ::unsetenv("TAVREL_WORKER_URL");

  // A stored value wins over both.
  write("settings.json", R"({"tavrelWorkerUrl": "https://file.example"})");
  EXPECT_EQ(Store(dir_ + "/settings.json").Load().TavrelWorkerURL, "https://file.example");

  // Candidates are skipped unless readable, JSON, the right schema and
  // version; the first that passes decides, even with empty addresses.
  const std::string good = releaseConfig("good.json", "tavrel.release-config", 1, "w", "k");
  const std::string empty = releaseConfig("empty.json", "tavrel.release-config", 1, "", "");
  // One file is missing, one has the wrong version and one differs in letter case, since the
  // schema name is matched exactly.
  const std::vector<std::string> skipped = {
      dir_ + "/missing.json",
      releaseConfig("v2.json", "tavrel.release-config", 2, "x", "x"),
      releaseConfig("schema.json", "Tavrel.Release-Config", 1, "x", "x"),
  };
  // Neither decodes: one is cut off, the other gives the version as a string where a number is
  // needed.
  write("notjson.json", "{");
  write("badtype.json", R"({"schema":"tavrel.release-config","schemaVersion":"1","tavrel":{"workerUrl":"x"}})");
  for (const auto& bad : skipped) {
    EXPECT_EQ(ReadReleaseConfig({bad}).WorkerURL, "") << bad;
    EXPECT_EQ(ReadReleaseConfig({bad, good}).WorkerURL, "w") << bad;
  }
  EXPECT_EQ(ReadReleaseConfig({dir_ + "/notjson.json", dir_ + "/badtype.json", good}).KovaroBootstrapURL, "k");
  EXPECT_EQ(ReadReleaseConfig({empty, good}).WorkerURL, "");

  // A named file that is missing: no other candidate, both addresses empty.
  setEnv("TAVREL_RELEASE_CONFIG_FILE", dir_ + "/missing.json");
  EXPECT_EQ(ReleaseConfigCandidates(dir_ + "/missing.json", "/opt/tavrel/tavrel"),
            std::vector<std::string>{dir_ + "/missing.json"});
  EXPECT_EQ(Default().TavrelWorkerURL, "");
  EXPECT_EQ(Default().KovaroBootstrapURL, "");
}

TEST(ReleaseConfigCandidates, BesideTheExecutable) {
  EXPECT_EQ(ReleaseConfigCandidates("  ", "/opt/tavrel/tavrel"),
            std::vector<std::string>{"/opt/tavrel/config/brannoc-tavrel-release.json"});
  // The Resources folder is a sibling of MacOS, so the first path comes from the executable's
  // folder with its last part removed, and the second from the folder itself.
  EXPECT_EQ(ReleaseConfigCandidates("", "/Applications/Tavrel.app/Contents/MacOS/tavrel"),
            (std::vector<std::string>{
                "/Applications/Tavrel.app/Contents/Resources/config/brannoc-tavrel-release.json",
                "/Applications/Tavrel.app/Contents/MacOS/config/brannoc-tavrel-release.json"}));
  EXPECT_TRUE(ReleaseConfigCandidates("", "").empty());
  EXPECT_FALSE(ExecutablePath().empty());
}

TEST_F(SettingsTest, LoadRepairsAndKeepsTheFilesValues) {
  const std::string file = dir_ + "/settings.json";
  // With this set, a blank agentModel must come back as env-model, which shows that repair uses
  // the current defaults, not the built-in ones.
  setEnv("TAVREL_AGENT_MODEL", "env-model");
  // The rows cover a null document, an unknown appearance, a key in other letter case, unknown
  // keys and fields that hold only blanks. None of them is an error, so none may log.
  struct Case {
    const char* content;
    std::function<void(Settings&)> want;  // applied to the defaults
  } cases[] = {
      {"{}", [](Settings&) {}},
      {"null", [](Settings&) {}},
      {R"({"appearance": "Dark"})", [](Settings&) {}},
      {R"({"appearance": " system "})", [](Settings& s) { s.Appearance = " system "; }},
      {R"({"APPEARANCE": "brannoc-light", "unknown": [1, 2]})", [](Settings& s) { s.Appearance = "brannoc-light"; }},
      {R"({"provider": "  ", "agentModel": "", "agentProvider": "\t", "catalogFile": " ",
           "tavrelWorkerUrl": " ", "kovaroBootstrapUrl": "", "agentBaseUrl": " "})",
       [](Settings&) {}},
      {R"({"agentModel": " mine ", "provider": "host-podman", "projectRoot": " ", "capsuleRegistry": "r.example"})",
       [](Settings& s) {
         // Kept with its spaces: trimming decides whether a value is blank but doesn't change it.
         s.AgentModel = " mine ";
         s.Provider = "host-podman";
         // projectRoot isn't among the fields that take a default when blank, so its space
         // survives.
         s.ProjectRoot = " ";
         s.CapsuleRegistry = "r.example";
       }},
      {R"({"schemaVersion": 7, "runtimeMemoryMb": 8192, "runtimeDiskGb": -1, "welcomeDone": true,
           "usageReportsOff": true, "agentApiKeyFile": "/keys/k"})",
       [](Settings& s) {
         // Load ignores the schema version and checks no range, so version 7 is read and a disk
         // size of -1 is kept.
         s.RuntimeMemoryMB = 8192;
         s.RuntimeDiskGB = -1;
         s.WelcomeDone = true;
         s.UsageReportsOff = true;
         s.AgentAPIKeyFile = "/keys/k";
       }},
  };
  for (const auto& c : cases) {
    write("settings.json", c.content);
    LogCapture log;
    Settings want = Default();
    EXPECT_EQ(want.AgentModel, "env-model");
    c.want(want);
    EXPECT_EQ(Store(file).Load(), want) << c.content;
    EXPECT_TRUE(log.Lines().empty()) << c.content;
  }
}

TEST_F(SettingsTest, LoadOfABadFileGivesTheDefaultsAndOneLogLine) {
  // In the third row the appearance is valid and only the 1.5 for a whole number is wrong; the
  // result must still be all defaults, so nothing decoded before the failure may leak through. The
  // fourth has a second value after the first.
  struct Case {
    const char* content;
    const char* wantPrefix;
  } cases[] = {
      {"{", "is not valid settings JSON, so Tavrel uses its defaults: "},
      {"[]", "is not valid settings JSON, so Tavrel uses its defaults: "},
      {R"({"appearance": "system", "runtimeMemoryMb": 1.5})", "is not valid settings JSON, so Tavrel uses its defaults: "},
      {R"({"appearance": "system"} {})", "is not valid settings JSON, so Tavrel uses its defaults: "},
  };
  const std::string file = dir_ + "/settings.json";
  for (const auto& c : cases) {
    write("settings.json", c.content);
    LogCapture log;
    EXPECT_EQ(Store(file).Load(), Default()) << c.content;
    ASSERT_EQ(log.Lines().size(), 1u) << c.content;
    EXPECT_THAT(log.Lines()[0], testing::StartsWith("settings: " + file + " " + c.wantPrefix));
  }

  // A folder where the file should be cannot be read.
  ASSERT_TRUE(MakeDirs(dir_ + "/folder.json", 0700).ok());
  LogCapture log;
  EXPECT_EQ(Store(dir_ + "/folder.json").Load(), Default());
  // Unlike a missing file, this failure isn't ENOENT and so is logged.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], testing::StartsWith("settings: " + dir_ +
                                                  "/folder.json could not be read, so Tavrel uses its defaults: "));
}

TEST_F(SettingsTest, SaveWritesBlankDefaultsAndOnlySetExtras) {
  Store store(dir_ + "/nested/brannoc-tavrel/settings.json");
  ASSERT_TRUE(store.Save(Default()).ok());
  // Text fields are written even when blank, while zero numbers and false flags are left out. Key
  // order, indent and the final newline are part of the check.
  EXPECT_EQ(ReadFile(store.Path()).value(), R"({
  "schemaVersion": 1,
  "appearance": "",
  "provider": "",
  "agentProvider": "",
  "agentModel": "",
  "agentBaseUrl": "",
  "agentApiKeyFile": "",
  "tavrelWorkerUrl": "",
  "kovaroBootstrapUrl": "",
  "turnConfigFile": "",
  "projectRoot": "",
  "runtimeBinaryPath": "",
  "capsuleRegistry": "",
  "catalogFile": ""
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(store.Load(), Default());

  Settings s = Default();
  s.Appearance = "system";
  s.ProjectRoot = "/home/me/Projects";
  s.RuntimeDiskGB = 120;
  s.WelcomeDone = true;
  ASSERT_TRUE(store.Save(s).ok());
  Json saved = ParseJson(ReadFile(store.Path()).value()).value();
  EXPECT_EQ(saved["appearance"], "system");
  EXPECT_EQ(saved["runtimeDiskGb"], 120);
  EXPECT_EQ(saved["welcomeDone"], true);
  // Loading gives these back all the same, since the defaults hold zero and false.
  EXPECT_FALSE(saved.contains("runtimeMemoryMb"));
  EXPECT_FALSE(saved.contains("usageReportsOff"));
  EXPECT_EQ(store.Load(), s);
}

TEST_F(SettingsTest, SavedDefaultsFollowALaterChangeOfTheDefault) {
  Store store(dir_ + "/settings.json");
  setEnv("TAVREL_AGENT_MODEL", "env-model");
  Settings s = store.Load();
  // Save compares trimmed values, so the padded text equals the default env-model and is stored
  // blank. With the variable gone, that blank then loads as tavrel-default; a stored env-model
  // would have stuck.
  s.AgentModel = "  env-model ";
  ASSERT_TRUE(store.Save(s).ok());
  EXPECT_EQ(ParseJson(ReadFile(store.Path()).value()).value()["agentModel"], "");
  ::unsetenv("TAVREL_AGENT_MODEL");
  EXPECT_EQ(store.Load().AgentModel, "tavrel-default");
}

TEST_F(SettingsTest, SaveNeverOverwritesANewerSchema) {
  const std::string newer = R"({"schemaVersion": 7, "appearance": "system", "futureKey": {"x": 1}})";
  write("settings.json", newer);
  Store store(dir_ + "/settings.json");
  // A newer file can still be read; changing it is what Save refuses, since writing would lose
  // keys such as futureKey.
  EXPECT_EQ(store.Load().Appearance, "system");
  Status st = store.Save(Default());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrNewerSettings()));
  EXPECT_EQ(st.error().message(),
            "these settings were saved by a newer Brannoc Tavrel; install the newest Tavrel to change them");
  EXPECT_EQ(ReadFile(store.Path()).value(), newer);
  // The refusal leaves no temporary or backup file beside the original.
  EXPECT_EQ(ReadDirNames(dir_).value(), std::vector<std::string>{"settings.json"});

  // Version 1, a damaged file and an unreadable version count as saveable.
  for (const char* content : {R"({"schemaVersion": 1})", "garbage", R"({"schemaVersion": "9"})"}) {
    // The version "9" is a string, so it isn't taken for a number above 1 and the file is
    // overwritten.
    write("settings.json", content);
    EXPECT_TRUE(store.Save(Default()).ok()) << content;
  }
}

TEST_F(SettingsTest, SaveReportsAFolderItCannotMake) {
  write("file", "x");
  // A plain file stands where the folder should be, so making the folder fails and Save passes
  // that error on.
  Store store(dir_ + "/file/settings.json");
  EXPECT_FALSE(store.Save(Default()).ok());
}

TEST_F(SettingsTest, DefaultPathAndDataFolder) {
  setEnv("TAVREL_SETTINGS_PATH", "/data/tavrel/my settings.json");
  EXPECT_EQ(DefaultPath(), "/data/tavrel/my settings.json");
  EXPECT_EQ(Store(DefaultPath()).Dir(), "/data/tavrel");
  ::unsetenv("TAVREL_SETTINGS_PATH");

  struct Case {
    std::optional<std::string> xdg, home, tmp;
    std::string want;
  } cases[] = {
      {"/xdg", "/home/me", "/var/tmp", "/xdg/brannoc-tavrel/settings.json"},
      {std::nullopt, "/home/me", "/var/tmp", "/home/me/.config/brannoc-tavrel/settings.json"},
      {"relative/xdg", "/home/me", std::nullopt, "/home/me/.config/brannoc-tavrel/settings.json"},
      {"", "", "/var/tmp", "/var/tmp/brannoc-tavrel/settings.json"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/brannoc-tavrel/settings.json"},
  };
  // The rows step down the fallbacks: an absolute XDG_CONFIG_HOME, then HOME with .config, then
  // TMPDIR, then /tmp. A relative XDG_CONFIG_HOME is passed over.
  for (const auto& c : cases) {
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"XDG_CONFIG_HOME", &c.xdg}, {"HOME", &c.home}, {"TMPDIR", &c.tmp}};
    for (const auto& [name, v] : vars) {
      // Every variable is set or unset in each round, so nothing is left from the case before.
      if (*v) {
        setEnv(name, **v);
      } else {
        ::unsetenv(name);
      }
    }
    EXPECT_EQ(DefaultPath(), c.want);
  }
}

TEST(Appearance, Valid) {
  for (const char* ok : {"brannoc-dark", "brannoc-light", "system", " system\t"}) EXPECT_TRUE(ValidAppearance(ok)) << ok;
  // Trimming is the only leniency: letter case and the hyphen must match.
  for (const char* bad : {"", "dark", "System", "brannoc dark"}) EXPECT_FALSE(ValidAppearance(bad)) << bad;
}

}  // namespace
}  // namespace tavrel::settings
