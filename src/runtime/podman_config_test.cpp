/*
 * Checks the exact text of the generated TOML and JSON, the writer of private files, and how a
 * ManagedMachine keeps its files in step with its registry access. The early tests call text and
 * path functions directly; the fixture tests run a machine inside a RuntimeRootEnv and read the
 * results back from disk. kAccess is the input they share. modeOf and stampOf turn file metadata
 * into comparable values, so that a file left alone can be told from one rewritten with the same
 * bytes.
 */
#include "runtime/podman_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"
#include "runtime/managed_machine.h"
#include "runtime/managed_test_support.h"

namespace tavrel::runtime {
namespace {

using testing::RuntimeRootEnv;
using testing::ScopedEnv;

TEST(TomlQuote, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\x\\bin", R"("C:\\x\\bin")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\x01\x7f", 2), R"("\u0001\u007F")"},
      {"\xc2\x85", R"("\u0085")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff", R"("bad\uFFFD")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(tomlQuote(c.in), c.want) << c.in;
}

// The expiry lies far ahead because an expired access is refused. The gateway prefix carries both
// a port and a path, so the tests can tell the full mirror location from the host part used as the
// credentials key.
const RegistryAccess kAccess{"registry.example.com/capsules", "gateway.example.com:8443/mirror/x",
                             "robot", "s3cret", "2999-01-01T00:00:00Z"};

TEST(ConfigurationTexts, Exact) {
  EXPECT_EQ(containersConfText({"/rt/bin", "/rt/lib/podman"}),
            "[engine]\nhelper_binaries_dir = [\"/rt/bin\", \"/rt/lib/podman\"]\n");
  EXPECT_EQ(containersConfText({"C:\\x\\bin"}), "[engine]\nhelper_binaries_dir = [\"C:\\\\x\\\\bin\"]\n");
  EXPECT_EQ(registriesConfText(std::nullopt), "");
  EXPECT_EQ(registriesConfText(kAccess),
            "[[registry]]\nprefix = \"registry.example.com/capsules\"\n"
            "location = \"gateway.example.com:8443/mirror/x\"\n");
  // The key is the gateway prefix cut at its first "/", with the port kept; the auth value is the
  // base64 form of "robot:s3cret".
  EXPECT_EQ(registryAuthJSON(kAccess),
            R"({"auths":{"gateway.example.com:8443":{"auth":"cm9ib3Q6czNjcmV0"}}})"
            "\n");
}

TEST(ConfigurationTexts, LoopbackRegistriesOverPlainHTTP) {
  EXPECT_EQ(registriesConfText(std::nullopt, {"127.0.0.1:5000"}),
            "[[registry]]\nlocation = \"127.0.0.1:5000\"\ninsecure = true\n");
  // The mirror entry comes first and a blank line separates it from the loopback entry, which has
  // no prefix and is marked insecure so that plain HTTP is accepted.
  EXPECT_EQ(registriesConfText(kAccess, {"127.0.0.1:5000"}),
            "[[registry]]\nprefix = \"registry.example.com/capsules\"\n"
            "location = \"gateway.example.com:8443/mirror/x\"\n\n"
            "[[registry]]\nlocation = \"127.0.0.1:5000\"\ninsecure = true\n");
}

// The computer's podman: the system's files with the runtime's keys over them.
TEST(ComputerConfigurationTexts, SystemFilesMergedWithTheRuntimesKeys) {
  const computerEngineDirs dirs = computerEngineDirsOf(managedRuntimeHomeAt("/rt"));
  // The "]" inside the comment must not end the array: the value runs on to the bracket on its own
  // line and is kept with its line breaks. The leading "# defaults" comment does not reach the
  // output.
  const std::string shipped =
      "# defaults\n[containers]\ndefault_capabilities = [\n  \"CHOWN\",  # a comment ]\n  \"KILL\"\n]\n"
      "log_driver = \"k8s-file\"\n[engine]\ntmp_dir = \"/run/libpod\"\n[[engine.plugins]]\nname = \"x\"\n";
  const std::string admin = "[containers]\ndefault_ulimits = [\"nofile=16384:16384\"]\nlog_driver = \"journald\"\n";
  // An overridden key keeps the place where it first appeared: log_driver stays second but takes
  // the later file's "journald", and tmp_dir changes from /run/libpod to /rt/run/libpod where it
  // stands. New keys go to the end of their table, and the array table moves behind [network].
  EXPECT_EQ(computerContainersConfText({shipped, admin}, {"/usr/lib/podman"}, dirs, false),
            "[containers]\n"
            "default_capabilities = [\n  \"CHOWN\",  # a comment ]\n  \"KILL\"\n]\n"
            "log_driver = \"journald\"\n"
            "default_ulimits = [\"nofile=16384:16384\"]\n\n"
            "[engine]\n"
            "tmp_dir = \"/rt/run/libpod\"\n"
            "helper_binaries_dir = [\"/usr/lib/podman\"]\n"
            "volume_path = \"/rt/data/volumes\"\n"
            "events_logger = \"file\"\n"
            "events_logfile_path = \"/rt/run/events/events.log\"\n\n"
            "[network]\n"
            "network_config_dir = \"/rt/data/networks\"\n\n"
            "[[engine.plugins]]\nname = \"x\"\n");
  // Only the rootless case is asked for here, and with no system files at all, so the key has to
  // come from the function itself.
  EXPECT_NE(computerContainersConfText({}, {}, dirs, true).find("cgroup_manager = \"cgroupfs\""), std::string::npos);

  const std::string storage =
      "[storage]\ndriver = \"overlay\"\ngraphroot = \"/var/lib/containers/storage\"\n"
      "[storage.options]\nadditionalimagestores = [\"/shared\"]\n[storage.options.overlay]\n"
      "mount_program = \"/usr/bin/fuse-overlayfs\"\n[other]\nx = 1\n";
  // The driver and the overlay options survive, but the system's graph root and its additional
  // image stores are replaced, and the unrelated [other] table is dropped.
  EXPECT_EQ(computerStorageConfText({storage}, dirs),
            "[storage]\ndriver = \"overlay\"\ngraphroot = \"/rt/data/storage\"\nrunroot = \"/rt/run/storage\"\n"
            "rootless_storage_path = \"/rt/data/storage\"\n\n"
            "[storage.options]\nadditionalimagestores = []\n\n"
            "[storage.options.overlay]\nmount_program = \"/usr/bin/fuse-overlayfs\"\n");
  // Without any system file the driver falls back to overlay.
  EXPECT_EQ(computerStorageConfText({}, dirs),
            "[storage]\ndriver = \"overlay\"\ngraphroot = \"/rt/data/storage\"\nrunroot = \"/rt/run/storage\"\n"
            "rootless_storage_path = \"/rt/data/storage\"\n\n[storage.options]\nadditionalimagestores = []\n");
}

TEST(SameFilePath, AbsoluteOrCleanedForms) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The ".." is resolved in the text, so the folder "a" need not exist.
  EXPECT_TRUE(sameFilePath("a/../b/auth.json", "b/auth.json"));
  EXPECT_TRUE(sameFilePath("auth.json", std::string(cwd) + "/auth.json"));
  EXPECT_TRUE(sameFilePath("/x//y/", "/x/y"));
  EXPECT_FALSE(sameFilePath("/x/y", "/x/Y"));
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0600
// also proves that none of those is set.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Identifies one state of a file. Replacing a file by rename normally changes the inode, and
// rewriting it in place changes the modification time, so equal stamps mean that neither happened.
struct FileStamp {
  ino_t ino;
  timespec mtime;
  bool operator==(const FileStamp& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
FileStamp stampOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim};
}

TEST(WritePrivateFile, AtomicWithFoldersAndOnlyOnChange) {
  tavrel::testing::TempDir tmp;
  std::string f = tmp / "a/b/secret.json";
  ASSERT_TRUE(writePrivateFileAtomic(f, "one").ok());
  EXPECT_EQ(*ReadFile(f), "one");
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);

  FileStamp before = stampOf(f);
  ASSERT_TRUE(writePrivateFileIfChanged(f, "one").ok());
  EXPECT_TRUE(stampOf(f) == before);
  ASSERT_TRUE(writePrivateFileIfChanged(f, "two").ok());
  EXPECT_EQ(*ReadFile(f), "two");

  // A target that cannot be replaced stays as it was, with no temporary left.
  std::string folder = tmp / "a/b/folder";
  // A regular file cannot be renamed over a directory, which makes the replacement fail even when
  // the tests run as root, where permission bits would not stop it.
  ASSERT_TRUE(MakeDirs(folder + "/inside", 0700).ok());
  EXPECT_FALSE(writePrivateFileAtomic(folder, "x").ok());
  EXPECT_TRUE(IsDirectory(folder + "/inside"));
  // The list is exact, so a temporary file left beside the target would show up as an extra name.
  EXPECT_EQ(*ReadDirNames(tmp / "a/b"), (std::vector<std::string>{"folder", "secret.json"}));
}

class RegistryConfigTest : public ::testing::Test {
 protected:
  // The client is installed before the machine is built, so the machine can find it from the
  // start; the tests without this fixture cover the opposite order.
  void SetUp() override {
    testing::installStandin(env_.bundledClient());
    runner_ = testing::NewManagedMachine();
  }
  std::string registries() { return registriesConfPath(runner_->home); }
  std::string auth() { return runner_->home.AuthFile; }

  // Declared before runner_ so that it is destroyed after it: the machine never outlives the
  // environment it was built in.
  RuntimeRootEnv env_;
  std::unique_ptr<ManagedMachine> runner_;
};

TEST_F(RegistryConfigTest, ConfigureAndClear) {
  // With a client present the files are written during this call; no command has to run first.
  ASSERT_TRUE(runner_->ConfigureRegistryAccess(kAccess).ok());
  EXPECT_EQ(*ReadFile(registries()), registriesConfText(kAccess));
  EXPECT_EQ(*ReadFile(auth()), registryAuthJSON(kAccess));
  EXPECT_EQ(modeOf(auth()), 0600u);
  EXPECT_EQ(runner_->registryAccess()->Password, "s3cret");

  ASSERT_TRUE(runner_->ClearRegistryAccess().ok());
  EXPECT_EQ(*ReadFile(registries()), "");  // the file stays, empty
  EXPECT_FALSE(PathExists(auth()));
  EXPECT_FALSE(runner_->registryAccess().has_value());
  EXPECT_TRUE(runner_->ClearRegistryAccess().ok());  // deleting a missing file again is fine
}

TEST_F(RegistryConfigTest, RefusedAccessChangesNothing) {
  ASSERT_TRUE(runner_->ConfigureRegistryAccess(kAccess).ok());
  FileStamp before = stampOf(registries());
  RegistryAccess expired = kAccess;
  // The gateway is changed along with the expiry, so a refused access that was stored or written
  // anyway would be visible in the checks below.
  expired.GatewayPrefix = "other.example.com/mirror";
  expired.ExpiresAt = "2000-01-01T00:00:00Z";
  Status refused = runner_->ConfigureRegistryAccess(expired);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "registry access expiration is invalid or expired");
  EXPECT_EQ(runner_->registryAccess()->GatewayPrefix, kAccess.GatewayPrefix);
  EXPECT_TRUE(stampOf(registries()) == before);
}

TEST_F(RegistryConfigTest, UnchangedInputsWriteNothing) {
  ASSERT_TRUE(runner_->ConfigureRegistryAccess(kAccess).ok());
  std::string conf = containersConfPath(runner_->home);
  FileStamp c = stampOf(conf), r = stampOf(registries()), a = stampOf(auth());
  // Both a command and a direct call bring the configuration up to date, and neither may touch a
  // file whose content already matches.
  ASSERT_EQ(runner_->run(Background(), {"args"}).ExitCode, 0);
  ASSERT_TRUE(runner_->ensureRuntimeConfiguration().ok());
  EXPECT_TRUE(stampOf(conf) == c);
  EXPECT_TRUE(stampOf(registries()) == r);
  EXPECT_TRUE(stampOf(auth()) == a);
}

TEST(RegistryConfigWithoutClient, AccessIsKeptAndWrittenOnceAClientIsKnown) {
  RuntimeRootEnv env;
  auto r = testing::NewManagedMachine();
  ASSERT_TRUE(r->ConfigureRegistryAccess(kAccess).ok());
  // Until a client is known the access lives in memory only, and not even the runtime's root
  // folder is created.
  EXPECT_FALSE(PathExists(env.root()));
  EXPECT_EQ(r->registryAccess()->SourcePrefix, kAccess.SourcePrefix);

  testing::installStandin(env.bundledClient());
  EXPECT_EQ(r->discoverBinaryIfMissing(), env.bundledClient());
  ASSERT_EQ(r->run(Background(), {"args"}).ExitCode, 0);
  EXPECT_EQ(*ReadFile(registriesConfPath(r->home)), registriesConfText(kAccess));
  EXPECT_EQ(*ReadFile(r->home.AuthFile), registryAuthJSON(kAccess));
}

TEST_F(RegistryConfigTest, AuthFileFromTheEnvironment) {
  std::string given = env_.tmp() / "given-auth.json";
  const std::string content = "{ \"auths\": { \"r.example.com\": { \"auth\": \"eDp5\" } } }\n";
  ASSERT_TRUE(WriteFileAtomic(given, content, 0644).ok());
  {
    // The blanks around the path must be trimmed before the file is opened. The source is 0644,
    // yet the copy has to end up 0600.
    ScopedEnv var("TAVREL_REGISTRY_AUTH_FILE", "  " + given + " ");
    ASSERT_TRUE(runner_->ConfigureRegistryAccess(kAccess).ok());
    EXPECT_EQ(*ReadFile(auth()), content);  // the file wins over the access, bytes unchanged
    EXPECT_EQ(modeOf(auth()), 0600u);
    EXPECT_EQ(*ReadFile(registries()), registriesConfText(kAccess));
    ASSERT_TRUE(runner_->ClearRegistryAccess().ok());
    // Clearing the access does not remove the credentials while the variable is set, because they
    // come from the named file and not from the access.
    EXPECT_EQ(*ReadFile(auth()), content);
  }
  {
    // Naming the runtime's own file leaves it alone.
    ScopedEnv var("TAVREL_REGISTRY_AUTH_FILE", auth());
    // The copy made in the block above is still on disk and now serves as both source and target.
    FileStamp before = stampOf(auth());
    ASSERT_TRUE(runner_->ensureRuntimeConfiguration().ok());
    EXPECT_TRUE(stampOf(auth()) == before);
  }
}

TEST_F(RegistryConfigTest, BadAuthFilesBlockEveryCommand) {
  // An array is reported as invalid JSON although it parses, while "null" gets the same message as
  // an empty object. Only the start is compared, since some messages go on with details.
  struct Case {
    std::string name, content, want;  // `want` is the start of the message
  } cases[] = {
      {"missing.json", "", "registry auth file is not readable: "},
      {"blank.json", " \n\t", "registry auth file must not be empty"},
      {"array.json", "[1]", "registry auth file must be valid JSON: "},
      {"broken.json", "{\"auths\":", "registry auth file must be valid JSON: "},
      {"empty.json", "{}", "registry auth file must contain registry credentials"},
      {"null.json", "null", "registry auth file must contain registry credentials"},
  };
  for (const Case& c : cases) {
    std::string p = env_.tmp() / c.name;
    if (c.name != "missing.json") {
      ASSERT_TRUE(WriteFileAtomic(p, c.content, 0600).ok());
    }
    ScopedEnv var("TAVREL_REGISTRY_AUTH_FILE", p);
    Status st = runner_->ensureRuntimeConfiguration();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(HasPrefix(st.error().message(), c.want)) << c.name << ": " << st.error().message();
    // The command reports the configuration error as its own result, with exit code 1 and the same
    // text on stderr.
    CommandResult res = runner_->run(Background(), {"args", "ran"});
    EXPECT_EQ(res.ExitCode, 1) << c.name;
    EXPECT_EQ(res.Stderr, st.error().message());
  }
  ScopedEnv var("TAVREL_REGISTRY_AUTH_FILE", env_.tmp().path());
  EXPECT_EQ(runner_->ensureRuntimeConfiguration().error().message(),
            "registry auth file must be a file: " + env_.tmp().path());
}

TEST_F(RegistryConfigTest, ABrokenAuthFileIsNotQuotedInTheError) {
  std::string p = env_.tmp() / "broken.json";
  ASSERT_TRUE(WriteFileAtomic(p, R"({"auths":{"r.io":{"auth":"c2VjcmV0OnBhc3N3b3Jk" x)", 0600).ok());
  ScopedEnv var("TAVREL_REGISTRY_AUTH_FILE", p);
  std::string message = runner_->ensureRuntimeConfiguration().error().message();
  // Column 49 is the stray "x": 25 characters lead up to the value, the quoted credential takes 22
  // more, and a space follows. The position is given without any of the text around it.
  EXPECT_EQ(message, "registry auth file must be valid JSON: invalid JSON: parse error at line 1, column 49");
  EXPECT_EQ(message.find("c2VjcmV0"), std::string::npos);
}

TEST_F(RegistryConfigTest, RemoveRuntimeFiles) {
  ASSERT_TRUE(runner_->home.Ensure().ok());
  ASSERT_TRUE(runner_->RemoveRuntimeFiles(env_.root()).ok());
  EXPECT_FALSE(PathExists(env_.root()));
  EXPECT_TRUE(runner_->RemoveRuntimeFiles(env_.root()).ok());  // already gone
}

TEST(RemoveRuntimeFilesWithoutClient, FindsTheClientFirst) {
  RuntimeRootEnv env;
  auto late = testing::NewManagedMachine();  // built before the client existed
  testing::installStandin(env.bundledClient());
  // The folder named here does not exist, so the call has nothing to delete and the lookup of the
  // client is the effect left to observe.
  ASSERT_TRUE(late->RemoveRuntimeFiles(env.tmp() / "nothing-here").ok());
  EXPECT_EQ(late->binary(), env.bundledClient());
}

}  // namespace
}  // namespace tavrel::runtime
