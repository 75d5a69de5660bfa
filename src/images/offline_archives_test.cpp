/*
 * Tests the archive lookup, the reading of a load's output and the image removal. The lookup and
 * parsing tests use literal text and files in temporary folders. The removal tests meet a runtime
 * that is not ready, a scripted client whose machine stops between two calls, and the host's
 * Podman with a small imported image. The last test joins both halves: it saves an image, removes
 * it and loads it back from the archive that the lookup finds. Those that use the host's Podman
 * are skipped where it cannot run.
 */
#include "images/offline_archives.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "images/image_status.h"
#include "images/image_status_test_support.h"
#include "runtime/managed_machine.h"
#include "runtime/managed_test_support.h"

namespace tavrel::images {
namespace testing {
using namespace tavrel::runtime::testing;
}  // namespace testing
namespace {

using testing::hostPodmanRun;
using testing::capsuleOf;
using testing::LocalImage;
using testing::RecordingCommands;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

TEST(OfflineArchives, Stems) {
  struct Case {
    std::string image;
    std::vector<std::string> stems;
  };
  // The digest case is cut at its last colon, so its second stem still ends in "sha256". In the
  // accented case each é becomes one underscore, giving ".__t_-app_.", and the trim leaves
  // "t_-app". An image that ends in "/" yields one empty stem, not an empty list.
  const std::vector<Case> cases = {
      {"tv-gimp:v1", {"tv-gimp_v1", "tv-gimp"}},
      {"registry.test:5000/brannoc/tv-gimp:v1", {"tv-gimp_v1", "tv-gimp"}},
      {"registry.test/brannoc/tv-krita", {"tv-krita"}},
      {"reg.test/tv-gimp@sha256:0123ab", {"tv-gimp_sha256_0123ab", "tv-gimp_sha256"}},
      {"reg.test/._été-app_.", {"t_-app"}},
      {"reg.test/", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(capsuleArchiveStems(c.image), c.stems) << c.image;
  // The byte 0xff is not valid UTF-8 and still becomes one underscore. The literal is split
  // because "\xffc" would be read as a single, longer hex escape.
  EXPECT_EQ(sanitizeArchiveStem("-.a b\xff" "c_-."), "a_b_c");
}

TEST(OfflineArchives, FindsTheFirstFileInFolderStemAndExtensionOrder) {
  TempDir first, second;
  // A failed ASSERT leaves only this lambda; the test itself runs on.
  auto touch = [](const std::string& p) { ASSERT_TRUE(WriteFileAtomic(p, "x", 0644).ok()); };
  const catalog::Capsule gimp = capsuleOf("reg.test/brannoc/tv-gimp:v1");
  // The middle folder is never created, so the empty search below also passes over a folder that
  // does not exist.
  const std::vector<std::string> folders = {first.path(), path::Join(first.path(), "absent"), second.path()};

  EXPECT_EQ(findCapsuleArchive({}, gimp), "");
  EXPECT_EQ(findCapsuleArchive(folders, gimp), "");

  touch(second / "tv-gimp_v1.tar");
  touch(first / "tv-gimp.tar");
  touch(first / "tv-gimp_v1.tgz");
  // Three files fit. The first folder beats the second one's .tar, and inside it the tagged stem
  // beats the plain one, although .tgz is the last extension tried and .tar the first.
  EXPECT_EQ(findCapsuleArchive(folders, gimp), first / "tv-gimp_v1.tgz");
  // A folder named like a candidate is passed over.
  ASSERT_TRUE(MakeDirs(first / "tv-gimp_v1.tar", 0755).ok());
  touch(first / "tv-gimp_v1.oci");
  // Both .oci and .tgz are regular files of the same stem here, so the extension order decides.
  EXPECT_EQ(findCapsuleArchive(folders, gimp), first / "tv-gimp_v1.oci");
  // A stem left empty names no file, not even a hidden ".tar".
  touch(first / ".tar");
  EXPECT_EQ(findCapsuleArchive(folders, capsuleOf("reg.test/")), "");
}

TEST(OfflineArchives, TheManagedRunnerLooksOnlyWhereTheEnvironmentSays) {
  TempDir archives;
  ASSERT_TRUE(WriteFileAtomic(archives / "tv-gimp.tar.gz", "x", 0644).ok());
  const catalog::Capsule gimp = capsuleOf("tv-gimp:v1");
  {
    // This block ends before the second root and variable are set up, so the two environments
    // never overlap.
    testing::RuntimeRootEnv env;
    ScopedEnv unset("TAVREL_CAPSULE_ARCHIVE_DIR", std::nullopt);
    auto runner = testing::NewManagedMachine();
    EXPECT_TRUE(runner->archiveDirs.empty());
    EXPECT_EQ(findConfiguredCapsuleArchive(*runner, gimp), "");
  }
  testing::RuntimeRootEnv env;
  ScopedEnv set("TAVREL_CAPSULE_ARCHIVE_DIR", archives.path());
  // The archive folders are filled in while the machine is built, so the variable has to be set
  // before this line.
  auto runner = testing::NewManagedMachine();
  // The stem tv-gimp_v1 is tried first and has no file; the match comes from the second stem,
  // tv-gimp.
  EXPECT_EQ(findConfiguredCapsuleArchive(*runner, gimp), archives / "tv-gimp.tar.gz");
}

TEST(OfflineArchives, LoadedImageRef) {
  // The first matching line wins. Trimming takes off the indent, the second blank after the colon
  // and the " \r" at the end.
  EXPECT_EQ(loadedImageRef("Getting image source signatures\n  Loaded image:  localhost/a:v1 \r\nLoaded image: b\n"),
            "localhost/a:v1");
  EXPECT_EQ(loadedImageRef("Loaded image(s): localhost/c:latest"), "localhost/c:latest");
  EXPECT_EQ(loadedImageRef("Storing signatures\nloaded image: x\n"), "");
  EXPECT_EQ(loadedImageRef(""), "");
}

TEST(OfflineArchives, RemovalWithARuntimeThatIsNotReadyRunsNothing) {
  RecordingCommands commands;
  RuntimeStatus stopped = NotRunning("managed", "machine is stopped", {{"runtimeNotRunning", "true"}});
  // No `recheck` is passed and none is missed: the removal returns before its first command.
  RemoveResult r = containerRemoveCapsule(Background(), "docker-dev", stopped, commands.func(), capsuleOf("img"));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Provider, "docker-dev");
  EXPECT_EQ(r.Message, "machine is stopped");
  EXPECT_EQ(r.UserMessage, stopped.UserMessage);
  EXPECT_EQ(r.Diagnostics, stopped.Diagnostics);

  testing::RuntimeRootEnv env;
  auto managed = testing::NewManagedMachineWithConfig(testing::podmanStandin(), {}, "", std::nullopt);
  // The empty user text shows the removal's fixed one stepping in, where the stopped runtime above
  // kept its own.
  RemoveResult m = managedRemoveCapsule(Background(), *managed, Unavailable("managed", "gone", ""), capsuleOf("img"));
  EXPECT_FALSE(m.Success);
  EXPECT_EQ(m.UserMessage, "Workspace download could not be removed");
  EXPECT_TRUE(commands.ran.empty());
  EXPECT_FALSE(PathExists(containersConfPath(managed->home)));
}

// The managed runner keeps its ready answer a minute; a machine that stops
// within it fails the removal (and shows in the status) with the engine's
// texts, and nothing is removed.
TEST(OfflineArchives, AMachineThatStoppedUnderAKeptReadyAnswer) {
  testing::RuntimeRootEnv env;
  testing::installStandin(env.bundledClient());
  // Files in this folder steer the scripted client: `state` says whether the machine runs,
  // `image.out` and `image.exit` what an image command prints and returns. The client's commands
  // are read back from `calls`.
  const std::string script = path::Join(path::Dir(env.bundledClient()), "standin-machine");
  ASSERT_TRUE(MakeDirs(script, 0755).ok());
  auto put = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(path::Join(script, name), text, 0644).ok());
  };
  // Each switch also deletes the file that the other one wrote; a leftover `image.exit` would make
  // the inspect fail on a running machine.
  auto running = [&] {
    put("state", "running");
    (void)RemoveAll(path::Join(script, "image.exit"));
    put("image.out", R"([{"Id":"feed"}])");
  };
  auto stopped = [&] {
    put("state", "stopped");
    (void)RemoveAll(path::Join(script, "image.out"));
    put("image.exit", "125");
  };
  auto managed = testing::NewManagedMachineWithConfig(env.bundledClient(), {}, "", std::nullopt);
  const catalog::Capsule c = capsuleOf("localhost/tv-kept:v1");

  running();
  ASSERT_TRUE(managed->EnsureReady(Background(), c).Ready);
  stopped();
  // EnsureReady still hands out the kept answer, so the removal passes its first check. The failed
  // inspect then makes it ask afresh, and the message comes from that new answer.
  RemoveResult r = managedRemoveCapsule(Background(), *managed, managed->EnsureReady(Background(), c), c);
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Message.find("Cannot connect to Podman"), std::string::npos) << r.Message;
  EXPECT_EQ(r.Diagnostics["runtimeNotRunning"], "true");
  EXPECT_EQ(ReadFile(path::Join(script, "calls")).value_or("").find("image rm"), std::string::npos);

  running();
  ASSERT_TRUE(managed->EnsureReady(Background(), c).Ready);
  stopped();
  CapsuleStatus st = managedCapsuleStatus(Background(), *managed, managed->EnsureReady(Background(), c), c);
  EXPECT_EQ(st.State, "unknown");  // installed but not running, as when it was asked first
  // The failed command inside the status call must also have ended the kept answer; otherwise this
  // would still report ready within the minute.
  EXPECT_FALSE(managed->EnsureReady(Background(), c).Ready);
}

TEST(OfflineArchives, RemoveCapsuleAgainstPodman) {
  TAVREL_REQUIRE_PODMAN();
  LocalImage image("remove");
  RuntimeStatus ready = Ready("host-podman", "podman answers");
  // The recorder notes each command and passes it on to the host's podman, so the test sees both
  // the exact arguments and the real effect.
  RecordingCommands commands{{}, hostPodmanRun};
  // The function holds a pointer to `commands`, and `ran` refers to its list, so both can be used
  // only while that object lives.
  CommandFunc recording = commands.func();
  auto& ran = commands.ran;

  // A container that uses the image keeps it.
  std::string container = image.name().substr(std::string("localhost/").size()) + "-user";
  // The container is created but never started, which is enough for the image to count as in use.
  // Its name drops "localhost/", since a container name cannot hold a slash, and keeps the process
  // id, which sets it apart from other runs.
  CommandResult created = hostPodmanRun(Background(), {"create", "--name", container, image.ref(), "/hello"});
  ASSERT_EQ(created.ExitCode, 0) << combinedOutput(created);
  RemoveResult refused = containerRemoveCapsule(Background(), "host-podman", ready, recording, capsuleOf(image.ref()));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.UserMessage, "Workspace download could not be removed");
  EXPECT_NE(refused.Message.find("in use"), std::string::npos) << refused.Message;
  EXPECT_EQ(refused.Diagnostics, (Diagnostics{{"image", image.ref()}}));
  // The container has to go first, or the next removal would be refused as well.
  ASSERT_EQ(hostPodmanRun(Background(), {"rm", "-f", container}).ExitCode, 0);

  ran.clear();
  RemoveResult removed = containerRemoveCapsule(Background(), "host-podman", ready, recording, capsuleOf(image.ref()));
  EXPECT_TRUE(removed.Success) << removed.Message;
  EXPECT_EQ(removed.UserMessage, "Workspace download was removed");
  EXPECT_NE(removed.Message.find("Untagged: " + image.ref()), std::string::npos) << removed.Message;
  // The whole list is compared, so a force flag added to the removal would fail here.
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"image", "inspect", image.ref()}, {"image", "rm", image.ref()}}));

  ran.clear();
  RemoveResult again = containerRemoveCapsule(Background(), "host-podman", ready, recording, capsuleOf(image.ref()));
  EXPECT_TRUE(again.Success);
  EXPECT_EQ(again.Message, "capsule image is already removed");
  EXPECT_EQ(ran.size(), 1u);  // no "image rm"
}

// An inspect cut short by a cancel (a quit during the removal) or failed
// for any reason but the image's absence is no removal: the image stays and
// the removal says it failed.
TEST(OfflineArchives, ACancelledOrFailedInspectIsNoRemoval) {
  TAVREL_REQUIRE_PODMAN();
  LocalImage image("inspect-cut");
  RuntimeStatus ready = Ready("host-podman", "podman answers");
  RecordingCommands commands{{}, hostPodmanRun};
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  // Cancelling ahead of the call leaves nothing to timing. The inspect is still handed to the
  // runner once, because the context is looked at only after a command has failed.
  RemoveResult cut = containerRemoveCapsule(cancelled, "host-podman", ready, commands.func(), capsuleOf(image.ref()));
  EXPECT_FALSE(cut.Success) << cut.Message;
  EXPECT_EQ(cut.UserMessage, "Workspace download could not be removed");
  // rfind from position 0 tests how the message begins; the cancel's own words after it are left
  // open.
  EXPECT_EQ(cut.Message.rfind("inspect the capsule image: ", 0), 0u) << cut.Message;
  EXPECT_EQ(commands.ran, (std::vector<std::vector<std::string>>{{"image", "inspect", image.ref()}}));

  // This text holds neither phrase that means absence, and with no `recheck` passed nothing is
  // asked again, so the output alone decides.
  RecordingCommands failing{{}, [](const Context&, const std::vector<std::string>&) {
                              return CommandResult{"", "Error: database is locked", 125};
                            }};
  RemoveResult failed = containerRemoveCapsule(Background(), "host-podman", ready, failing.func(), capsuleOf(image.ref()));
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Message, "inspect the capsule image: Error: database is locked");
  EXPECT_EQ(failing.ran.size(), 1u);  // no "image rm"
  // Asks podman directly, after both attempts, so it covers the cancelled one as well as the
  // failed one.
  EXPECT_EQ(hostPodmanRun(Background(), {"image", "inspect", image.ref()}).ExitCode, 0);  // still there
}

TEST(OfflineArchives, ManagedRemovalAndReloadFromAnArchiveAgainstPodman) {
  TAVREL_REQUIRE_PODMAN();
  LocalImage image("archive");
  TempDir archives;
  // The file is named by the function that the lookup uses. With process id 77 the first stem is
  // tavrel-test-archive-77_v1.
  std::string stem = capsuleArchiveStems(image.ref()).front();
  CommandResult saved = hostPodmanRun(Background(), {"save", "-o", archives / (stem + ".tar"), image.ref()});
  ASSERT_EQ(saved.ExitCode, 0) << combinedOutput(saved);

  testing::RuntimeRootEnv env;
  ScopedEnv dir("TAVREL_CAPSULE_ARCHIVE_DIR", archives.path());
  auto managed = testing::NewManagedMachineWithConfig(testing::hostPodman(), {}, "", std::nullopt);
  RuntimeStatus ready = Ready("managed", "machine answers");
  RemoveResult removed = managedRemoveCapsule(Background(), *managed, ready, capsuleOf(image.ref()));
  EXPECT_TRUE(removed.Success) << removed.Message;
  EXPECT_EQ(removed.Diagnostics.at("runtimeHome"), env.root());

  // The archive is untouched and loads the image back under its name.
  std::string archive = findConfiguredCapsuleArchive(*managed, capsuleOf(image.ref()));
  ASSERT_EQ(archive, archives / (stem + ".tar"));
  // The machine's client is the host's podman, so the image returns to the store it was removed
  // from, where LocalImage deletes it at the end.
  CommandResult loaded = managed->run(Background(), {"load", "-i", archive});
  ASSERT_EQ(loaded.ExitCode, 0) << combinedOutput(loaded);
  // Both output streams are searched, so it does not matter on which of them podman prints the
  // line.
  EXPECT_EQ(loadedImageRef(combinedOutput(loaded)), image.ref());
}

}  // namespace
}  // namespace tavrel::images
