#include "testing/capsuleimage/capsule_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace tavrel::capsuleimage {
namespace {

constexpr std::string_view kPodman = "/usr/bin/podman";
constexpr std::string_view kReadyName = "localhost/tavrel-test-capsule";
constexpr std::string_view kExitsName = "localhost/tavrel-test-capsule-exits";
// Changes whenever the image's make-up changes in a way the inputs below
// do not show.
constexpr std::string_view kRecipe = "recipe 1: ENTRYPOINT, PATH, /usr/bin/python3";

RunOutput podman(std::vector<std::string> args) {
  return RunCommand(Background(), Command{std::string(kPodman), std::move(args), {}, {}});
}

Result<std::string> inputsDigest() {
  Sha256 h;
  h.Update(kRecipe);
  // The server's sources rather than its program, which differs from build
  // to build.
  std::vector<std::string> inputs = Split(TAVREL_TEST_CAPSULE_SERVER_SOURCES, "|");
  inputs.insert(inputs.end(), {TAVREL_TEST_CAPSULE_ROOTFS_BUILDER, "/usr/bin/python3"});
  for (const std::string& input : inputs) {
    TAVREL_ASSIGN_OR_RETURN(std::string sum, Sha256FileHex(input));
    h.Update(sum);
  }
  return HexEncode(h.Sum()).substr(0, 16);
}

bool imageExists(const std::string& ref) { return podman({"image", "exists", ref}).error.ok(); }

Status importImage(const std::string& archive, const std::string& ref, const std::string& entrypoint) {
  RunOutput out = podman({"import", "--change", "ENTRYPOINT " + entrypoint, "--change",
                          "ENV PATH=/usr/bin:/bin", archive, ref});
  if (!out.error.ok()) return Errorf("podman import {}: {}\n{}", ref, out.error.message(), out.stdErr);
  return OK();
}

}  // namespace

bool PodmanInstalled() { return ::access(std::string(kPodman).c_str(), X_OK) == 0; }

Result<Images> EnsureImages() {
  TAVREL_ASSIGN_OR_RETURN(std::string digest, inputsDigest());
  Images images{std::string(kReadyName) + ":" + digest, std::string(kExitsName) + ":" + digest};
  if (imageExists(images.ready) && imageExists(images.exitsAtOnce)) return images;

  // One builder at a time across the test processes of a run; each user
  // builds into a store of their own.
  const std::string lockFile = "/tmp/tavrel-test-capsule-" + std::to_string(::geteuid()) + ".lock";
  UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return Wrap(ErrnoError(), "lock the image build");
  if (imageExists(images.ready) && imageExists(images.exitsAtOnce)) return images;

  char tmpl[] = "/tmp/tavrel-test-capsule-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Wrap(ErrnoError(), "make a build folder");
  const std::string dir = tmpl;
  const std::string archive = dir + "/rootfs.tar";
  RunOutput built = RunCommand(
      Background(), Command{"/usr/bin/python3",
                            {TAVREL_TEST_CAPSULE_ROOTFS_BUILDER, TAVREL_TEST_CAPSULE_SERVER, archive}, {}, {}});
  Status st = built.error.ok() ? OK() : Errorf("build the root file system: {}\n{}", built.error.message(), built.stdErr);
  if (st.ok()) st = importImage(archive, images.ready, R"(["/capsule-server"])");
  if (st.ok()) st = importImage(archive, images.exitsAtOnce, R"(["/capsule-server", "--exit", "3"])");
  (void)RemoveAll(dir);
  if (!st.ok()) return st.error();
  return images;
}

catalog::Capsule TestCapsule(const std::string& image, const std::string& id) {
  catalog::Capsule c;
  c.ID = id;
  c.AppID = "libre-writer";
  c.DisplayName = "Test capsule";
  c.Version = "v1.40.0";
  c.Image = image;
  c.Architecture = {"linux/amd64"};
  c.Contract.StartupHealthRoute = "/health-check";
  c.Contract.PredictionRoute = "/predictions";
  c.Contract.AgentHealthRoute = "/agent/health";
  c.Contract.BrowserEntryPath = "/";
  c.Contract.FilesRoute = "/agent/files";
  c.Contract.ProjectMount = "/workspace";
  c.Contract.ContainerPort = 8080;
  return c;
}

}  // namespace tavrel::capsuleimage
