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

// Hashes the recipe text and then the hex digest of each input file, in list order, so reordering
// the inputs changes the tag as well. The first 16 hex digits, 64 bits, are kept to make a short
// image tag.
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

// Any error counts as "not there", so a podman that cannot run leads on to the build, where its
// failure is reported with its output.
bool imageExists(const std::string& ref) { return podman({"image", "exists", ref}).error.ok(); }

// An imported archive carries only files, so the entrypoint and PATH have to be added as changes.
// `entrypoint` is a JSON array, the form that starts the program directly, without a shell.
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
  // The usual case needs no lock. Both images are checked because a run that stopped between the
  // two imports leaves only the first.
  if (imageExists(images.ready) && imageExists(images.exitsAtOnce)) return images;

  // One builder at a time across the test processes of a run; each user
  // builds into a store of their own.
  const std::string lockFile = "/tmp/tavrel-test-capsule-" + std::to_string(::geteuid()) + ".lock";
  // The lock lasts as long as this descriptor and goes when the function returns; the file itself
  // stays for the next run. Close-on-exec keeps the python and podman children from inheriting the
  // descriptor and holding the lock longer.
  UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return Wrap(ErrnoError(), "lock the image build");
  // Asked again because another process may have finished the build while this one waited for the
  // lock.
  if (imageExists(images.ready) && imageExists(images.exitsAtOnce)) return images;

  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tavrel-test-capsule-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Wrap(ErrnoError(), "make a build folder");
  const std::string dir = tmpl;
  const std::string archive = dir + "/rootfs.tar";
  RunOutput built = RunCommand(
      Background(), Command{"/usr/bin/python3",
                            {TAVREL_TEST_CAPSULE_ROOTFS_BUILDER, TAVREL_TEST_CAPSULE_SERVER, archive}, {}, {}});
  Status st = built.error.ok() ? OK() : Errorf("build the root file system: {}\n{}", built.error.message(), built.stdErr);
  // Each step runs only if the one before it succeeded. The status is carried along rather than
  // returned at once, so that the build folder is removed on failure as well.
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
  // The server's default port; the entrypoints above pass no other.
  c.Contract.ContainerPort = 8080;
  return c;
}

}  // namespace tavrel::capsuleimage

namespace tavrel::capsuleimage {

// The paths build on each other, so binDir_ must stay declared before program_ and cues_: members
// are initialised in the order of their declaration.
CuedPodman::CuedPodman(const std::string& dir)
    : binDir_(dir + "/bin"), program_(binDir_ + "/podman"), cues_(binDir_ + "/podman-cues") {
  (void)MakeDirs(cues_, 0755);
  Result<std::string> script = ReadFile(TAVREL_CUED_PODMAN);
  if (script.ok()) (void)WriteFileAtomic(program_, *script, 0755);
}

void CuedPodman::cue(const std::string& name, const std::string& text) const {
  (void)WriteFileAtomic(cues_ + "/" + name, text, 0644);
}

// A cue that does not exist is no error, so clearing twice does no harm. A marker that began()
// looks for can be removed the same way, by the name "<key>.began".
void CuedPodman::clear(const std::string& name) const { (void)::unlink((cues_ + "/" + name).c_str()); }

bool CuedPodman::began(const std::string& key) const { return PathExists(cues_ + "/" + key + ".began"); }

// Before the first call is recorded there is no such file, which reads as no calls.
std::string CuedPodman::calls() const { return ReadFile(cues_ + "/calls").value_or(""); }

std::set<int> CuedPodman::publishedPorts() const {
  std::set<int> ports;
  const std::string text = calls();
  const std::string mark = "127.0.0.1:";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    size_t end = at + mark.size();
    int port = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') port = port * 10 + (text[end++] - '0');
    if (end < text.size() && text[end] == ':' && port > 0) ports.insert(port);
  }
  return ports;
}

// Takes one snapshot of /proc and then goes over it twice: first for the conmon processes of
// matching containers, then for their direct children. Two passes are needed because a child may
// be listed before its parent.
std::vector<std::string> engineProcessesOf(const std::string& namePrefix) {
  struct proc {
    std::string pid, ppid;
    std::vector<std::string> argv;
  };
  std::vector<proc> all;
  for (const std::string& pid : ReadDirNames("/proc").value_or(std::vector<std::string>{})) {
    // Only the all-digit names in /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    proc p;
    p.pid = pid;
    // Arguments are separated by NUL bytes. A process that ended since the listing, or a kernel
    // thread, reads as empty here and is dropped below.
    const std::string cmdline = ReadFile("/proc/" + pid + "/cmdline").value_or("");
    for (size_t from = 0; from < cmdline.size();) {
      size_t nul = cmdline.find('\0', from);
      if (nul == std::string::npos) nul = cmdline.size();
      p.argv.push_back(cmdline.substr(from, nul - from));
      from = nul + 1;
    }
    // "pid (comm) state ppid ..."
    const std::string stat = ReadFile("/proc/" + pid + "/stat").value_or("");
    // The command name may itself hold spaces and parentheses, so the fields are counted from the
    // last ')'. "42 (a) b) S 7 1" leaves "S 7 1", whose second field, 7, is the parent.
    if (size_t close = stat.rfind(')'); close != std::string::npos) {
      // " S 123 ...": the state, then the parent.
      std::vector<std::string> fields = Split(TrimSpace(stat.substr(close + 1)), " ");
      if (fields.size() > 1) p.ppid = fields[1];
    }
    // Keeps argv[0] present for every process that the passes below look at.
    if (!p.argv.empty()) all.push_back(std::move(p));
  }
  auto base = [](const std::string& a) { return a.substr(a.rfind('/') == std::string::npos ? 0 : a.rfind('/') + 1); };
  std::set<std::string> monitors;
  std::vector<std::string> found;
  auto line = [](const proc& p) {
    std::string out = p.pid;
    for (const std::string& a : p.argv) out += " " + a;
    return out;
  };
  for (const proc& p : all) {
    if (base(p.argv[0]) != "conmon") continue;
    for (size_t i = 0; i + 1 < p.argv.size(); ++i) {
      // conmon is given the container's name after -n; rfind from position 0 tests for the prefix
      // alone.
      if (p.argv[i] == "-n" && p.argv[i + 1].rfind(namePrefix, 0) == 0) {
        monitors.insert(p.pid);
        found.push_back(line(p));
        break;
      }
    }
  }
  for (const proc& p : all) {
    // conmon processes are excluded here, so one that is a child of another is not listed a second
    // time.
    if (monitors.count(p.ppid) && base(p.argv[0]) != "conmon") found.push_back(line(p));
  }
  return found;
}

}  // namespace tavrel::capsuleimage
