// The machine's disk: one pinned release of podman-machine-os, named with
// its exact size and SHA-256 for each platform in the machine-images
// document compiled into the program. Setup gets a verified local copy of
// the disk from the cache or by download (the Worker first, then the
// upstream release), and the release that built the machine is kept in
// machine-image.json in the runtime root, so that a machine built from an
// older release is rebuilt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runtime/results.h"
#include "runtime/managed_home.h"

namespace tavrel::runtime {

// The platform whose disk this build uses.
inline constexpr std::string_view kMachineDiskPlatform = "windows/amd64";
// A machine built from an older release is rebuilt.
inline constexpr std::string_view kMinimumMachineRelease = "v6.2.1";
inline constexpr std::string_view kMachineImageRecordName = "machine-image.json";
// The Worker's folder of machine disks: <worker>/downloads/machine-images/<release>/<name>.
inline constexpr std::string_view kMachineImagesRoute = "/downloads/machine-images/";
// The whole fetch over every source.
inline constexpr Duration kMachineDiskFetchTimeout = std::chrono::minutes(45);
// Sent with every disk download.
inline constexpr std::string_view kMachineDiskUserAgent = "Tavrel-runtime";

// One disk of the document.
struct managedMachineDisk {
  std::string Name;    // file name; last element of every address and of the cache path
  std::string SHA256;  // pinned digest, lower-case hex
  int64_t Size = 0;    // exact size in bytes (key "bytes")
  Json Packages;       // carried as it is, never interpreted
};

// The machine-images document.
struct machineImages {
  std::string Schema;
  int64_t SchemaVersion = 0;
  std::string Release;
  std::string Upstream;  // https address of the release's download folder, ending in "/"
  std::map<std::string, managedMachineDisk> Disks;  // by "<os>/<arch>"
};

Status FromJson(const Json& j, managedMachineDisk& out);
Status FromJson(const Json& j, machineImages& out);

// Decodes and validates a document. Errors: "decode machine-images.json:
// <cause>", "machine-images.json is not a valid tavrel.machine-images v1
// document".
Result<machineImages> parseMachineImages(std::string_view document);
// parseMachineImages, ending the program with the error's text on failure.
machineImages mustMachineImages(std::string_view document);
// The compiled-in document, decoded on first use; the program stops when
// it is broken.
const machineImages& builtinMachineImages();

// The document's disk for `platform`, or null.
const managedMachineDisk* machineDiskFor(const machineImages& images, std::string_view platform);

// The download addresses of `disk`, in order: the Worker's (when the
// address, trimmed of white space and trailing "/", is not empty), then
// the upstream one.
std::vector<std::string> machineDiskSources(std::string_view workerURL, const managedMachineDisk& disk,
                                            const machineImages& images = builtinMachineImages());

// Checks a file on disk against the pins: "open cached machine image: ...",
// "read cached machine image: ...", "cached machine image <path> does not
// match the pinned disk".
Status verifyMachineDisk(const std::string& path, std::string_view name, std::string_view digest,
                         int64_t size);

// Fetches one source into `target` through a ".download-*" file beside
// it, hashing and counting in the same pass; the file is moved into place
// only when size and digest match. A 404 answers false with no error.
Result<bool> downloadMachineDisk(const Context& ctx, const std::string& source,
                                 const std::string& target, std::string_view name,
                                 std::string_view digest, int64_t size);

// A download in progress: ".download-" and 16 lower-case hex digits.
inline constexpr std::string_view kDownloadPrefix = ".download-";
inline constexpr size_t kDownloadTagBytes = 8;
// Removes the download files below <cacheDir>/<digest>/ that no running
// download holds (a killed one left them).
void removeStaleMachineDiskDownloads(const std::string& cacheDir);

// <cacheDir>/<digest>/<name> when it verifies (no network), else the
// first source that has it, downloaded and verified. An error from any
// source ends the fetch; only a 404 moves to the next one.
Result<std::string> ensureVerifiedMachineDisk(const Context& ctx, const std::vector<std::string>& sources,
                                              const std::string& cacheDir, std::string_view name,
                                              std::string_view digest, int64_t size);

// A digest of 64 hex digits that are not all zero: one that a download can
// really match.
bool realDigest(std::string_view sha256);
// "this Tavrel pins no real SHA-256 for the <platform> machine disk <name>,
// ..." unless the disk's pin is a real digest.
Status requireRealPin(const managedMachineDisk& disk, std::string_view platform);
// Found by identity in requireRealPin's refusal: this build carries no
// verified machine disk.
const Error& errNoVerifiedMachineDisk();

// Gives the path of a verified disk, or an empty path when the document
// has no disk for this build's platform. A disk whose pin is no real
// digest fails at once, before any download.
using machineImageSource = std::function<Result<std::string>(const Context&)>;
machineImageSource pinnedMachineImageSource(std::string workerURL, ManagedRuntimeHome home,
                                            const machineImages& images = builtinMachineImages());

// <Cache>/machine-images.
std::string machineImageCacheDir(const ManagedRuntimeHome& home);
// Removes <Cache>/machine-images with everything in it.
Status removeMachineImageCache(const ManagedRuntimeHome& home);

// ---- machine-image.json ----

struct machineImageRecord {
  int64_t SchemaVersion = 0;
  std::string Release;
  std::string SHA256;  // left out when empty
};

Json ToJson(const machineImageRecord& v);
Status FromJson(const Json& j, machineImageRecord& out);

Status writeMachineImageRecord(int64_t schemaVersion, std::string_view release, std::string_view digest,
                               const ManagedRuntimeHome& home);
// A missing file keeps its errno (ENOENT) in the chain.
Result<machineImageRecord> readMachineImageRecord(const ManagedRuntimeHome& home);
// Records the document's release and this platform's pinned digest.
Status recordMachineImage(const ManagedRuntimeHome& home, const machineImages& images = builtinMachineImages());
// Why an existing machine must be rebuilt, or empty. A machine without a
// record gets the record of the pinned release (and is kept); a record
// that can't be read leaves the machine in place.
std::string machineImageOutdated(const ManagedRuntimeHome& home);

// ---- Download progress and stop ----

// The setup's context carrying a watch: `report` receives the disk
// download's progress, and ending `stop` aborts the download alone.
Context WithMachineDownload(const Context& ctx, const Context& stop, PullProgressFunc report);

struct machineDownloadScope {
  Context ctx;                // the download's context
  PullProgressFunc report;    // never empty
  std::function<void()> release;  // call once when the download ends; never empty
};
machineDownloadScope watchMachineDownload(const Context& ctx);

// Counts written bytes and reports them: on the first chunk, on the one
// that reaches the total, and otherwise at most once a second.
class progressWriter {
 public:
  progressWriter(int64_t total, PullProgressFunc report, Clock& clock = RealClock())
      : total_(total), report_(std::move(report)), clock_(clock) {}
  void Write(std::string_view chunk);
  int64_t done() const { return done_; }

 private:
  int64_t total_;
  PullProgressFunc report_;
  Clock& clock_;
  int64_t done_ = 0;
  bool reportedOnce_ = false;
  SteadyTime reported_{};
};

}  // namespace tavrel::runtime
