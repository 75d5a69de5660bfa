/*
 * Finds, downloads and checks the machine disk pinned for this platform, and tells whether an
 * existing machine is too old. A JSON document built into the program gives each disk's name,
 * digest and size. The function from pinnedMachineImageSource refuses an unusable pin, then has
 * ensureVerifiedMachineDisk reuse a cached file that still matches or try the sources in order. A
 * download goes to a held temporary file and gets its final name only after size and digest agree.
 * A small record of the release feeds machineImageOutdated, and a watch carried in the context
 * lets a caller follow or stop a transfer.
 */
#include "runtime/machine_image.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/crypto.h"
#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/semver.h"
#include "base/text.h"
#include "recordfile/recordfile.h"

namespace tavrel::runtime {

namespace {

// machine-images.json. The digests are to be filled from the published
// SHA-256 sums of the release's files; until then setup refuses at once
// (requireRealPin) instead of downloading a disk it cannot check.
constexpr std::string_view kMachineImagesDocument = R"json({
  "schema": "tavrel.machine-images",
  "schemaVersion": 1,
  "release": "v6.2.1",
  "upstream": "https://github.com/containers/podman-machine-os/releases/download/v6.2.1/",
  "disks": {
    "darwin/arm64": {
      "name": "podman-machine.aarch64.applehv.raw.zst",
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "bytes": 936032004,
      "packages": {
        "name": "podman-machine.aarch64.tar",
        "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
        "bytes": 834196992,
        "format": "oci-archive"
      }
    },
    "windows/amd64": {
      "name": "podman-machine.x86_64.wsl.tar.zst",
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "bytes": 303728382,
      "packages": {
        "name": "podman-machine.x86_64.wsl.tar.zst",
        "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
        "bytes": 303728382,
        "format": "rootfs-tar-zst"
      }
    },
    "windows/arm64": {
      "name": "podman-machine.aarch64.wsl.tar.zst",
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "bytes": 288229917,
      "packages": {
        "name": "podman-machine.aarch64.wsl.tar.zst",
        "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
        "bytes": 288229917,
        "format": "rootfs-tar-zst"
      }
    }
  },
  "upstreamSources": [
    {
      "srpm": "podman",
      "url": "https://github.com/containers/podman",
      "why": "the Podman build inside the machine operating system"
    }
  ]
}
)json";

constexpr std::string_view kMachineImagesSchema = "tavrel.machine-images";
constexpr mode_t kCacheDirMode = 0700;
constexpr mode_t kDownloadFileMode = 0600;
constexpr mode_t kRecordFileMode = 0600;

// Where a context keeps its download watch; only this file reads it.
const std::string kMachineDownloadKey = "tavrel.runner.machineDownload";

// Travels as a context value, so the functions between the caller and the download need no extra
// parameters. Ending stop ends the transfer without cancelling the context that carries it. report
// may be empty; watchMachineDownload then puts a no-op in its place.
struct machineDownloadWatch {
  Context stop;
  PullProgressFunc report;
};

// Ends a transfer from inside the client's callbacks; never leaves this file.
const Error& errStopTransfer() {
  static const Error e("machine image transfer stopped");
  return e;
}

// A string of nothing but slashes comes back empty, which machineDiskSources then treats as no
// worker.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string recordPath(const ManagedRuntimeHome& home) {
  return path::Join(home.Root, kMachineImageRecordName);
}

}  // namespace

// ---- The document ----

TAVREL_JSON_READER(managedMachineDisk,
    f("name", r.Name)("sha256", r.SHA256)("bytes", r.Size)("packages", r.Packages))

TAVREL_JSON_READER(machineImages,
    f("schema", r.Schema)("schemaVersion", r.SchemaVersion)("release", r.Release)
     ("upstream", r.Upstream)("disks", r.Disks))

Result<machineImages> parseMachineImages(std::string_view document) {
  machineImages images;
  Status decoded = DecodeJson(document, images);
  if (!decoded.ok()) return Wrap(decoded.error(), "decode machine-images.json");
  // Only the frame of the document is checked here. A weak digest or a platform without a disk
  // still parses, and is left to requireRealPin and machineDiskFor.
  if (images.Schema != kMachineImagesSchema || images.SchemaVersion != 1 ||
      !semver::IsValid(images.Release) || !HasPrefix(images.Upstream, "https://") ||
      images.Disks.empty()) {
    return Error("machine-images.json is not a valid tavrel.machine-images v1 document");
  }
  return images;
}

// A document that does not parse ends the process once its reason is printed, so this suits
// built-in text and not input that can vary at run time.
machineImages mustMachineImages(std::string_view document) {
  Result<machineImages> images = parseMachineImages(document);
  if (!images.ok()) {
    WriteConsole(images.error().message() + "\n");
    std::abort();
  }
  return std::move(images).value();
}

const machineImages& builtinMachineImages() {
  // Parsed on the first call and kept until the process ends, so references and disk pointers
  // taken from it stay valid, as the function made by pinnedMachineImageSource needs.
  static const machineImages images = mustMachineImages(kMachineImagesDocument);
  return images;
}

// The pointer leads into images and must not outlive them. Null means that no disk is pinned for
// the platform.
const managedMachineDisk* machineDiskFor(const machineImages& images, std::string_view platform) {
  auto it = images.Disks.find(std::string(platform));
  return it == images.Disks.end() ? nullptr : &it->second;
}

std::vector<std::string> machineDiskSources(std::string_view workerURL, const managedMachineDisk& disk,
                                            const machineImages& images) {
  std::vector<std::string> sources;
  std::string worker = trimTrailingSlashes(TrimSpace(workerURL));
  if (!worker.empty()) {
    sources.push_back(worker + std::string(kMachineImagesRoute) + images.Release + "/" + disk.Name);
  }
  // The worker, when one is set, comes first and upstream last; ensureVerifiedMachineDisk tries
  // them in this order. Upstream is joined without a separator, so its value has to end in a
  // slash.
  sources.push_back(images.Upstream + disk.Name);
  return sources;
}

// ---- Verifying and fetching ----

Status verifyMachineDisk(const std::string& path, std::string_view /*name*/, std::string_view digest,
                         int64_t size) {
  Result<UniqueFd> fd = OpenNoFollow(path, O_RDONLY);
  if (!fd.ok()) return Wrap(fd.error(), "open cached machine image");
  // Hashed chunk by chunk while reading, so a disk of hundreds of megabytes is never held in
  // memory as a whole.
  Sha256 hash;
  int64_t read = 0;
  Status st = ReadFdTo(fd->get(), [&](std::string_view chunk) -> Status {
    hash.Update(chunk);
    read += static_cast<int64_t>(chunk.size());
    return OK();
  });
  if (!st.ok()) return Wrap(st.error(), "read cached machine image");
  if (read != size || !EqualFold(hash.HexSum(), digest)) {
    return Errorf("cached machine image {} does not match the pinned disk", path);
  }
  return OK();
}

Result<bool> downloadMachineDisk(const Context& ctx, const std::string& source,
                                 const std::string& target, std::string_view name,
                                 std::string_view digest, int64_t size) {
  // The transfer runs on watch.ctx, which ends with either ctx or the watcher's stop. The
  // ScopedCancel releases the watch on each way out of this function.
  machineDownloadScope watch = watchMachineDownload(ctx);
  ScopedCancel release(watch.release);

  const std::string dir = path::Dir(target);
  std::string tempPath;
  UniqueFd file;
  // Removes the temporary file on each early return. It is declared after tempPath because its
  // destructor reads that string, and locals are destroyed in reverse order; an empty path means
  // there is nothing to remove.
  struct RemoveTemp {
    std::string* path;
    ~RemoveTemp() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } removeTemp{&tempPath};

  int status = 0;
  // The callbacks stop the client with one shared sentinel, which says nothing of the cause. The
  // real cause is put in these two and looked at before the client's own result.
  Error createError;
  Error writeError;
  Sha256 hash;
  progressWriter progress(size, watch.report);
  const int64_t limit = size + 1;  // one byte more tells a longer body
  int64_t copied = 0;

  HttpRequest req;
  req.url = source;
  req.follow_redirects = true;
  req.headers.Set("User-Agent", std::string(kMachineDiskUserAgent));
  req.on_head = [&](const HttpResponse& head) -> Status {
    status = head.status;
    if (status != 200) return errStopTransfer();
    // The file is created only once a 200 has arrived, so a 404 leaves nothing on disk. It lies in
    // the target's own directory, which lets the final rename replace the target in one step.
    std::string candidate = path::Join(dir, std::string(kDownloadPrefix) + RandomHex(kDownloadTagBytes));
    // Held while the download runs, which tells it from what a killed one left.
    Result<UniqueFd> opened = CreateHeldFile(candidate, kDownloadFileMode);
    if (!opened.ok()) {
      createError = Wrap(opened.error(), "create machine image download file");
      return errStopTransfer();
    }
    tempPath = std::move(candidate);
    file = std::move(*opened);
    return OK();
  };
  req.body_sink = [&](std::string_view chunk) -> Status {
    // Cuts the chunk so that copied never passes limit. With a size of 100 the limit is 101: a
    // 150-byte body is written up to byte 101 and stopped, and the size check then fails. A body
    // of exactly 100 bytes runs to its natural end.
    if (static_cast<int64_t>(chunk.size()) > limit - copied) {
      chunk = chunk.substr(0, static_cast<size_t>(limit - copied));
    }
    if (!chunk.empty()) {
      if (!WriteAll(file.get(), chunk)) {
        writeError = Wrapf(ErrnoError(), "write {}", tempPath);
        return errStopTransfer();
      }
      hash.Update(chunk);
      progress.Write(chunk);
      copied += static_cast<int64_t>(chunk.size());
    }
    return copied >= limit ? errStopTransfer() : OK();
  };

  Result<HttpResponse> resp = HttpDo(watch.ctx, req);
  if (createError) return createError;
  if (writeError) return Wrapf(writeError, "download machine image {}", source);
  // A stop made by the callbacks also comes back as an error, but it is no transport failure; the
  // status and the byte count below decide what it meant.
  if (!resp.ok() && !resp.error().Is(errStopTransfer())) {
    return Wrapf(resp.error(), "download machine image {}", source);
  }
  // Only a 404 lets the caller go on to the next source. Any other status but 200 is an error.
  if (status == 404) return false;
  if (status != 200) return Errorf("download machine image {}: HTTP {}", source, status);

  // Closed by hand so that a write error reported only at close is not lost. release() gives up
  // ownership first, so the descriptor is not closed a second time.
  if (::close(file.release()) != 0) {
    return Wrap(ErrnoError(), "write machine image download");
  }
  if (copied != size) {
    return Errorf("machine image {} from {} has {} bytes, want {}", name, source, copied, size);
  }
  std::string got = hash.HexSum();
  if (got != digest) {
    return Errorf("machine image {} from {} has SHA-256 {}, want {}", name, source, got, digest);
  }
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    return Wrapf(ErrnoError(), "store verified machine image {}", target);
  }
  // The temporary name is gone after the rename; clearing the path leaves removeTemp with nothing
  // to do.
  tempPath.clear();
  return true;
}

// Best effort: a directory that can't be read is passed over and nothing is reported to the
// caller. It looks through the directories of all digests, so leftovers of an earlier pin go too.
void removeStaleMachineDiskDownloads(const std::string& cacheDir) {
  auto digests = ReadDirNames(cacheDir);
  if (!digests.ok()) return;
  for (const std::string& d : *digests) {
    const std::string dir = path::Join(cacheDir, d);
    auto names = ReadDirNames(dir);
    if (!names.ok()) continue;
    for (const std::string& n : *names) {
      std::string_view tag = n;
      if (!HasPrefix(tag, kDownloadPrefix)) continue;
      tag.remove_prefix(kDownloadPrefix.size());
      // RandomHex writes two hex digits for each byte, hence the doubled length. A file that
      // merely shares the prefix is left alone.
      if (tag.size() != 2 * kDownloadTagBytes || !IsLowerHex(tag)) continue;
      if (RemoveIfUnheld(path::Join(dir, n))) Logf("runtime: removed the unfinished download {}", path::Join(dir, n));
    }
  }
}

Result<std::string> ensureVerifiedMachineDisk(const Context& ctx, const std::vector<std::string>& sources,
                                              const std::string& cacheDir, std::string_view name,
                                              std::string_view digest, int64_t size) {
  const std::string digestDir = path::Join(cacheDir, digest);
  const std::string target = path::Join(digestDir, name);
  // The whole cached file is hashed again on each call. One that is missing or no longer matches
  // is not deleted here; a good download replaces it through the rename.
  if (verifyMachineDisk(target, name, digest, size).ok()) return target;
  // What killed downloads left (each up to the disk's size) goes first.
  removeStaleMachineDiskDownloads(cacheDir);
  Status made = MakeDirs(digestDir, kCacheDirMode);
  if (!made.ok()) return Wrapf(made.error(), "create machine image cache {}", digestDir);
  for (const std::string& source : sources) {
    // An error returns at once, so a source that fails or delivers the wrong bytes ends the
    // search; the loop goes on only when a source answered that it lacks the disk.
    TAVREL_ASSIGN_OR_RETURN(bool found, downloadMachineDisk(ctx, source, target, name, digest, size));
    if (found) {
      Logf("runtime: downloaded machine image {} from {}", name, source);
      return target;
    }
    Logf("runtime: {} has no machine image {}; trying the next source", source, name);
  }
  return Errorf("no source has machine image {}: {}", name, JoinStrings(sources, ", "));
}

// Tests the length and that some character is not a zero. It does not test for hex digits, so a
// malformed pin of 64 characters passes here and fails at the comparison after the download.
bool realDigest(std::string_view sha256) {
  return sha256.size() == 64 && sha256.find_first_not_of('0') != std::string_view::npos;
}

const Error& errNoVerifiedMachineDisk() {
  static const Error e("this build carries no verified runtime system image");
  return e;
}

Status requireRealPin(const managedMachineDisk& disk, std::string_view platform) {
  if (realDigest(disk.SHA256)) return OK();
  return Wrapf(errNoVerifiedMachineDisk(),
      "this Tavrel pins no real SHA-256 for the {} machine disk {}, so no download of it can be trusted; "
      "a Tavrel build with the release's published digests is needed to set up the runtime",
      platform, disk.Name);
}

machineImageSource pinnedMachineImageSource(std::string workerURL, ManagedRuntimeHome home,
                                            const machineImages& images) {
  // The returned function owns its URL and home but holds images by reference, so images must
  // outlive it. An empty path with no error means that this platform has no pinned disk.
  return [workerURL = std::move(workerURL), home = std::move(home),
          &images](const Context& ctx) -> Result<std::string> {
    const managedMachineDisk* disk = machineDiskFor(images, kMachineDiskPlatform);
    if (disk == nullptr) return std::string();
    // No download could ever match a pin of zeros: refuse before fetching
    // the whole disk.
    TAVREL_TRY(requireRealPin(*disk, kMachineDiskPlatform));
    // One timeout spans all sources together, so a slow first source leaves less time for the
    // next.
    auto [fetchCtx, cancel] = WithTimeout(ctx, kMachineDiskFetchTimeout);
    ScopedCancel done(cancel);
    return ensureVerifiedMachineDisk(fetchCtx, machineDiskSources(workerURL, *disk, images),
                                     machineImageCacheDir(home), disk->Name, disk->SHA256, disk->Size);
  };
}

std::string machineImageCacheDir(const ManagedRuntimeHome& home) {
  return path::Join(home.Cache, "machine-images");
}

// Takes the cached disks of all digests, so the next setup has to download again.
Status removeMachineImageCache(const ManagedRuntimeHome& home) {
  return RemoveAll(machineImageCacheDir(home));
}

// ---- machine-image.json ----

TAVREL_JSON_RECORD(machineImageRecord,
    f("schemaVersion", r.SchemaVersion, JsonAlways)("release", r.Release, JsonAlways)
     ("sha256", r.SHA256))

Status writeMachineImageRecord(int64_t schemaVersion, std::string_view release, std::string_view digest,
                               const ManagedRuntimeHome& home) {
  machineImageRecord record{schemaVersion, std::string(release), std::string(digest)};
  std::string text = DumpJson(ToJson(record), 2) + "\n";
  Status written = recordfile::Write(recordPath(home), text, kRecordFileMode);
  if (!written.ok()) return Wrap(written.error(), "write the machine image record");
  return OK();
}

Result<machineImageRecord> readMachineImageRecord(const ManagedRuntimeHome& home) {
  const std::string p = recordPath(home);
  Result<std::string> text = ReadFile(p);
  // machineImageOutdated looks for ENOENT in this error to tell a lost record from an unreadable
  // one, so the cause has to stay visible through the wrap.
  if (!text.ok()) return Wrap(text.error(), "read the machine image record");
  machineImageRecord record;
  Status decoded = DecodeJson(*text, record);
  if (!decoded.ok()) return Wrapf(decoded.error(), "decode the machine image record {}", p);
  // The release is later compared as a version, so text that is not one is refused here;
  // machineImageOutdated then keeps the machine instead of acting on it.
  if (!semver::IsValid(record.Release)) {
    return Errorf("the machine image record {} names no release: {}", p, Quote(record.Release));
  }
  return record;
}

Status recordMachineImage(const ManagedRuntimeHome& home, const machineImages& images) {
  const managedMachineDisk* disk = machineDiskFor(images, kMachineDiskPlatform);
  // Without a pinned disk the digest is left empty but the release is still written, and the
  // release is the one field machineImageOutdated uses.
  return writeMachineImageRecord(1, images.Release, disk != nullptr ? disk->SHA256 : "", home);
}

// An empty result means the machine can stay; any other text is the reason it is too old. This is
// more than a query, since it writes a missing record anew.
std::string machineImageOutdated(const ManagedRuntimeHome& home) {
  std::string release;
  Result<machineImageRecord> record = readMachineImageRecord(home);
  Error problem;
  if (record.ok()) {
    release = record->Release;
  } else if (IsErrno(record.error(), ENOENT)) {
    // A lost record is no sign of an old machine: rebuilding would take
    // every pulled image with it. It is written again for the pinned
    // release; only a record that names an older one rebuilds.
    const machineImages& pinned = builtinMachineImages();
    Status repaired = recordMachineImage(home, pinned);
    if (!repaired.ok()) {
      problem = repaired.error();
    } else {
      Logf("runtime: the machine image record was missing; recorded the pinned release {}", pinned.Release);
      release = pinned.Release;
    }
  } else {
    problem = record.error();
  }
  if (problem) {
    Logf("runtime: the machine is kept, since which release built it can't be settled: {}",
         problem.message());
    return "";
  }
  // Compared with the minimum, not with the pinned release: a machine older than the pin stays as
  // long as it is not below the minimum, and one exactly at the minimum compares as 0 and stays
  // too.
  if (semver::Compare(release, kMinimumMachineRelease) < 0) {
    return fmt::format("the machine was built from podman-machine-os {}; this Tavrel needs {} or later",
                       release, kMinimumMachineRelease);
  }
  return "";
}

// ---- Download progress and stop ----

Context WithMachineDownload(const Context& ctx, const Context& stop, PullProgressFunc report) {
  return WithValue(ctx, kMachineDownloadKey, machineDownloadWatch{stop, std::move(report)});
}

machineDownloadScope watchMachineDownload(const Context& ctx) {
  const std::any* value = ctx.Value(kMachineDownloadKey);
  const machineDownloadWatch* watch =
      value != nullptr ? std::any_cast<machineDownloadWatch>(value) : nullptr;
  if (watch == nullptr) {
    // Without a watch the caller gets the same three parts with no-ops, so downloadMachineDisk
    // needs no separate path.
    return {ctx, [](const PullProgress&) {}, [] {}};
  }
  std::pair<Context, CancelFunc> child = WithCancel(ctx);
  CancelFunc cancel = child.second;
  // Cancelling the child leaves ctx itself running. The release function must be called, or the
  // callback would stay registered on stop after the transfer has ended.
  std::function<bool()> unregister = watch->stop.AfterFunc(cancel);
  PullProgressFunc report = watch->report ? watch->report : PullProgressFunc([](const PullProgress&) {});
  return {child.first, std::move(report), [unregister, cancel] {
            unregister();
            cancel();
          }};
}

void progressWriter::Write(std::string_view chunk) {
  done_ += static_cast<int64_t>(chunk.size());
  SteadyTime now = clock_.Steady();
  // Reports the first chunk, then at most once a second, and whenever the total is reached, so the
  // end is not swallowed by the limit. With a total of 100 and chunks of 30, 30, 30 and 10 at 0,
  // 0.4, 1.1 and 1.2 seconds, it reports 30, 90 and 100.
  if (done_ >= total_ || !reportedOnce_ || now - reported_ >= std::chrono::seconds(1)) {
    reportedOnce_ = true;
    reported_ = now;
    if (report_) report_(PullProgress{done_, total_});
  }
}

}  // namespace tavrel::runtime
