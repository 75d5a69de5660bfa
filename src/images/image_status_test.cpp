/*
 * Checks how the output of an image inspect becomes a capsule status, from the single steps up to
 * real runs. The first tests feed literal text to the digest choice, the decoder and the
 * diagnostics builder, so they need no engine. The next one passes in a runtime that is not ready
 * and expects that no command follows. The last two import a small image into the host's Podman
 * and ask for its status through the host-container and the managed path; they are skipped where
 * podman cannot run.
 */
#include "images/image_status.h"

#include <gtest/gtest.h>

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

TEST(ImageStatus, RepoDigestChoice) {
  // Both entries have blanks at their ends; the results show that these neither prevent a match
  // nor reach the caller.
  const std::vector<std::string> digests = {" other/app@sha256:aaa ", " reg.test/tv-gimp@sha256:bbb "};
  EXPECT_EQ(selectRepoDigest("reg.test/tv-gimp", digests), "reg.test/tv-gimp@sha256:bbb");
  // The wanted image's own digest plays no part in the comparison: sha256:ccc is in no entry, yet
  // the entry with the same name is chosen.
  EXPECT_EQ(selectRepoDigest("reg.test/tv-gimp@sha256:ccc", digests), "reg.test/tv-gimp@sha256:bbb");
  // A tagged image never matches and gets the first entry.
  EXPECT_EQ(selectRepoDigest("reg.test/tv-gimp:v1", digests), "other/app@sha256:aaa");
  EXPECT_EQ(selectRepoDigest("reg.test/tv-gimp", {}), "");

  // The cut falls at the first "@", so a later one stays in the digest.
  EXPECT_EQ(digestFromRepoDigest("a/b@ sha256:x@y "), "sha256:x@y");
  EXPECT_EQ(digestFromRepoDigest("a/b:v1"), "");
}

TEST(ImageStatus, DecodeImageInspect) {
  // Only the first element counts; "second" is dropped. The lower-case key "size" still fills
  // Size.
  auto array = decodeImageInspect(R"( [{"Id":"abc","size":12,"RepoDigests":["r@d"]},{"Id":"second"}] )");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->Id, "abc");
  EXPECT_EQ(array->Size, 12);
  EXPECT_EQ(array->RepoDigests, std::vector<std::string>{"r@d"});
  // A bare object is taken like an array of one, and an unknown key is skipped even when it holds
  // an object.
  auto object = decodeImageInspect(R"({"Id":"one","Os":"linux","Unknown":{"x":1}})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Os, "linux");
  // A Size of the wrong type spoils the whole decode; it does not come back as an image with Size
  // 0.
  for (const char* none : {"", "  ", "[]", "not json", "[\"text\"]", "{\"Size\":\"big\"}"}) {
    EXPECT_FALSE(decodeImageInspect(none)) << none;
  }
}

TEST(ImageStatus, InspectDiagnostics) {
  const Diagnostics base = {{"image", "reg.test/tv-gimp"}, {"runtimeHome", "/rt"}, {"blank", " \t "},
                            {"spaced", " kept as is "}};
  const std::string full =
      R"([{"Id":"id1","Digest":"sha256:own","RepoDigests":["reg.test/tv-gimp@sha256:repo"],
           "Size":11331,"Architecture":"amd64","Os":"linux"}])";
  // The base's image wins over the capsule's, so "ignored" appears nowhere, and the inspect's own
  // digest wins over the one inside repoDigest. The entry of blanks alone is dropped, while " kept
  // as is " is copied untrimmed.
  EXPECT_EQ(imageInspectDiagnostics(full, base, capsuleOf("ignored", "sha256:cat")),
            (Diagnostics{{"image", "reg.test/tv-gimp"},
                         {"runtimeHome", "/rt"},
                         {"spaced", " kept as is "},
                         {"catalogDigest", "sha256:cat"},
                         {"imageId", "id1"},
                         {"digest", "sha256:own"},
                         {"repoDigest", "reg.test/tv-gimp@sha256:repo"},
                         {"sizeBytes", "11331"},
                         {"architecture", "amd64"},
                         {"os", "linux"}}));

  // No digest of its own: the repo digest's; no size: no sizeBytes; the
  // base lacks an image: the capsule's.
  const std::string partial = R"({"Digest":"","RepoDigests":["x/y@sha256:first","reg.test/tv-gimp@sha256:mine"],"Size":0})";
  EXPECT_EQ(imageInspectDiagnostics(partial, {}, capsuleOf("reg.test/tv-gimp")),
            (Diagnostics{{"image", "reg.test/tv-gimp"},
                         {"repoDigest", "reg.test/tv-gimp@sha256:mine"},
                         {"digest", "sha256:mine"}}));
  // No entry is named reg.test/tv-gimp:v1, so the first one, x/y, supplies the digest.
  EXPECT_EQ(imageInspectDiagnostics(partial, {}, capsuleOf("reg.test/tv-gimp:v1")).at("digest"),
            "sha256:first");

  // Output that holds no image leaves only the base's entries.
  Diagnostics unread = imageInspectDiagnostics("[]", base, capsuleOf("x", "sha256:cat"));
  // The catalog digest is added here too, since it comes from the capsule and needs no decoded
  // image.
  EXPECT_EQ(unread, (Diagnostics{{"image", "reg.test/tv-gimp"},
                                 {"runtimeHome", "/rt"},
                                 {"spaced", " kept as is "},
                                 {"catalogDigest", "sha256:cat"}}));
}

TEST(ImageStatus, ARuntimeThatIsNotReadyRunsNothing) {
  RecordingCommands commands;
  RuntimeStatus stopped = NotRunning("host-podman", "machine is stopped", {{"runtimeNotRunning", "true"}});
  // The same stopped runtime is "unavailable" on this path and "unknown" on the managed one below,
  // so a caller has to expect different states from the two.
  CapsuleStatus s = containerCapsuleStatus(Background(), "host-podman", stopped, commands.func(), capsuleOf("img"));
  EXPECT_EQ(s.State, kCapsuleUnavailable);  // no "unknown" state here
  EXPECT_EQ(s.UserMessage, stopped.UserMessage);

  // The root is declared before the machine, so it is there when the machine is built and is torn
  // down after it.
  testing::RuntimeRootEnv env;
  auto managed = testing::NewManagedMachineWithConfig(testing::podmanStandin(), {}, "", std::nullopt);
  CapsuleStatus unknown = managedCapsuleStatus(Background(), *managed, stopped, capsuleOf("img"));
  EXPECT_EQ(unknown.State, kCapsuleUnknown);
  EXPECT_FALSE(unknown.Available);
  EXPECT_EQ(unknown.Message, "machine is stopped");
  // The unknown state brings its own user text but keeps the runtime's message and diagnostics, so
  // the cause stays readable. The absent runtime below keeps its own user text as well.
  EXPECT_EQ(unknown.UserMessage, "Workspace availability is unknown");
  EXPECT_EQ(unknown.Diagnostics, stopped.Diagnostics);

  RuntimeStatus absent = Unavailable("managed", "runtime is not installed", "Set up Tavrel's runtime first",
                                     {{"runtimeHome", env.root()}});
  CapsuleStatus unavailable = managedCapsuleStatus(Background(), *managed, absent, capsuleOf("img"));
  EXPECT_EQ(unavailable.State, kCapsuleUnavailable);
  EXPECT_EQ(unavailable.UserMessage, "Set up Tavrel's runtime first");
  EXPECT_EQ(unavailable.Diagnostics, absent.Diagnostics);
  // The recorder was handed to the host-container call alone; for the managed machine the evidence
  // is the configuration file that was not written.
  EXPECT_TRUE(commands.ran.empty());
  // Nothing ran: not even the configuration was written.
  EXPECT_FALSE(PathExists(containersConfPath(managed->home)));
}

TEST(ImageStatus, HostContainerRunnerAgainstPodman) {
  TAVREL_REQUIRE_PODMAN();
  LocalImage image("status");
  RuntimeStatus ready = Ready("host-podman", "podman answers");

  CapsuleStatus present = containerCapsuleStatus(Background(), "host-podman", ready, hostPodmanRun,
                                                 capsuleOf(image.ref(), image.digest()));
  EXPECT_EQ(present.State, kCapsuleAvailable);
  EXPECT_TRUE(present.Available);
  EXPECT_EQ(present.Message, "capsule image is present");
  EXPECT_EQ(present.Image, image.ref());
  const Diagnostics& d = present.Diagnostics;
  EXPECT_EQ(d.count("runtimeHome"), 0u);
  EXPECT_EQ(d.at("catalogDigest"), image.digest());
  // The tag stays and the digest is appended, as in name:v1@sha256:..., which makes the reference
  // differ from the image.
  EXPECT_EQ(d.at("imageRef"), image.ref() + "@" + image.digest());
  EXPECT_EQ(d.at("os"), "linux");
  EXPECT_FALSE(d.at("imageId").empty());
  EXPECT_EQ(d.at("digest"), image.digest());
  // The tagged image picks the first repo digest, which is its own here.
  EXPECT_EQ(d.at("repoDigest"), image.name() + "@" + d.at("digest"));
  EXPECT_GT(std::stoll(d.at("sizeBytes")), 0);

  // Without the catalog digest the reference is the image itself.
  CapsuleStatus plain =
      containerCapsuleStatus(Background(), "host-podman", ready, hostPodmanRun, capsuleOf(image.ref()));
  EXPECT_EQ(plain.Diagnostics.count("imageRef"), 0u);
  EXPECT_EQ(plain.Diagnostics.count("catalogDigest"), 0u);

  CapsuleStatus missing = containerCapsuleStatus(Background(), "host-podman", ready, hostPodmanRun,
                                                 capsuleOf(image.name() + "-absent:v1"));
  EXPECT_EQ(missing.State, kCapsuleMissing);
  EXPECT_EQ(missing.UserMessage, "Workspace needs to be downloaded");
  // Lower case on both sides keeps the test independent of the capitals in podman's text.
  EXPECT_NE(ToLowerASCII(missing.Message).find("image not known"), std::string::npos) << missing.Message;
  EXPECT_EQ(missing.Diagnostics, (Diagnostics{{"image", image.name() + "-absent:v1"}}));
}

TEST(ImageStatus, ManagedRunnerAgainstPodman) {
  TAVREL_REQUIRE_PODMAN();
  LocalImage image("managed-status");
  testing::RuntimeRootEnv env;
  // The machine gets the host's podman as its client, so it looks in the store into which the
  // image was imported.
  auto managed = testing::NewManagedMachineWithConfig(testing::hostPodman(), {}, "", std::nullopt);
  RuntimeStatus ready = Ready("managed", "machine answers");

  CapsuleStatus present = managedCapsuleStatus(Background(), *managed, ready, capsuleOf(image.ref()));
  EXPECT_EQ(present.State, kCapsuleAvailable) << present.Message;
  EXPECT_EQ(present.Message, "capsule image is present in Tavrel runtime");
  EXPECT_EQ(present.Diagnostics.at("runtimeHome"), env.root());
  EXPECT_EQ(present.Diagnostics.at("architecture"), "amd64");

  CapsuleStatus missing =
      managedCapsuleStatus(Background(), *managed, ready, capsuleOf(image.name() + "-absent:v1"));
  EXPECT_EQ(missing.State, kCapsuleMissing);
  // The runtime home is reported for a missing image too, whereas the host-container path leaves
  // the image entry alone.
  EXPECT_EQ(missing.Diagnostics, (Diagnostics{{"image", image.name() + "-absent:v1"}, {"runtimeHome", env.root()}}));
}

}  // namespace
}  // namespace tavrel::images
