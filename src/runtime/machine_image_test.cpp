/*
 * Runs the disk fetch and the release record against loopback servers and temporary folders, so
 * each outcome can be checked by the returned value, the files left behind, the requests the
 * servers logged and the captured log lines. The disk fixture makes a small pseudo-random disk,
 * pins its real size and digest in a document and offers it under both source addresses; a test
 * then sets the replies or the cached file and calls fetch(). Replies must be set before the
 * fetch, and a server that should not be asked is checked by its empty request log. The record
 * tests use a separate fixture with just a home folder and mostly judge the text of
 * machine-image.json. Document parsing, source addresses and progress timing are tested without a
 * server.
 */
#include "runtime/machine_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/test_support.h"
#include "runtime/managed_home.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::runtime {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;
using ::testing::HasSubstr;
using tavrel::testing::TempDir;

constexpr std::string_view kDiskName = "podman-machine.x86_64.wsl.tar.zst";

// Three MiB and a bit, so that a download comes in several chunks.
std::string diskBytes() {
  // A xorshift generator with a constant seed gives the same 3145745 bytes (3 * 1048576 + 17) on
  // each run, so sizes and digests are repeatable. The state must stay a non-zero 32-bit value:
  // zero would produce zeros for ever.
  std::string bytes;
  bytes.reserve((3 << 20) + 17);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < (3u << 20) + 17; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The cast keeps the low eight bits of the state.
    bytes.push_back(static_cast<char>(x));
  }
  return bytes;
}

// A folder that is missing or can't be read gives the same empty list as an empty one, so an empty
// result proves that no file is there, not that the folder exists.
std::vector<std::string> dirNames(const std::string& dir) {
  auto names = ReadDirNames(dir);
  return names.ok() ? *names : std::vector<std::string>{};
}

// A Worker and an upstream release folder on loopback, and a document
// pinning a small disk that both can serve.
class MachineDiskTest : public ::testing::Test {
 protected:
  // The servers start first because the document needs the upstream's address, and the bytes come
  // before the digest taken from them. The document is filled in directly, not through
  // parseMachineImages, so the parser's demand for an https upstream doesn't apply to the loopback
  // address.
  void SetUp() override {
    worker = FakeWorker::Start().value();
    upstream = FakeWorker::Start().value();
    bytes = diskBytes();
    digest = Sha256Hex(bytes);
    images.Schema = "tavrel.machine-images";
    images.SchemaVersion = 1;
    images.Release = "v6.2.1";
    // The file name is appended with nothing in between, so the address must end in "/". The
    // release in it must agree with upstreamPath().
    images.Upstream = upstream->URL() + "/releases/v6.2.1/";
    // Size and digest come from the same bytes, so a server that sends `bytes` unchanged satisfies
    // both pins.
    images.Disks["windows/amd64"] = {std::string(kDiskName), digest, static_cast<int64_t>(bytes.size()),
                                     Json::object()};
    cacheDir = tmp / "cache/machine-images";
  }

  std::string workerPath() const { return "/downloads/machine-images/v6.2.1/" + std::string(kDiskName); }
  std::string upstreamPath() const { return "/releases/v6.2.1/" + std::string(kDiskName); }
  std::vector<std::string> sources() const {
    return machineDiskSources(worker->URL(), images.Disks.at("windows/amd64"), images);
  }
  // Must give the same path that ensureVerifiedMachineDisk builds, <cacheDir>/<digest>/<name>;
  // otherwise placeCached() would put its file where the fetch never looks.
  std::string target() const { return path::Join(path::Join(cacheDir, digest), kDiskName); }
  // Changing the served or cached bytes leaves the pins passed here as they are, which is how the
  // tests create a mismatch.
  Result<std::string> fetch(const Context& ctx = Background()) {
    return ensureVerifiedMachineDisk(ctx, sources(), cacheDir, kDiskName, digest,
                                     static_cast<int64_t>(bytes.size()));
  }
  // Stores any content under the pinned digest's folder, matching or not. A failed ASSERT in here
  // returns from this helper alone; the test that called it goes on, already marked as failed.
  void placeCached(const std::string& content) {
    ASSERT_TRUE(MakeDirs(path::Dir(target()), 0700).ok());
    ASSERT_TRUE(WriteFileAtomic(target(), content, 0600).ok());
  }

  TempDir tmp;
  std::unique_ptr<FakeWorker> worker;
  std::unique_ptr<FakeWorker> upstream;
  std::string bytes;
  std::string digest;
  machineImages images;
  std::string cacheDir;
};

TEST(MachineImagesDocument, BuiltInDocumentPinsTheThreeDisks) {
  const machineImages& images = builtinMachineImages();
  EXPECT_EQ(images.Release, "v6.2.1");
  // If the pinned release were below the minimum, a machine just built from it would be judged
  // outdated straight away.
  EXPECT_EQ(images.Release, kMinimumMachineRelease);
  EXPECT_THAT(images.Upstream, ::testing::StartsWith("https://"));
  EXPECT_THAT(images.Upstream, ::testing::EndsWith("/"));
  ASSERT_EQ(images.Disks.size(), 3u);
  const managedMachineDisk* disk = machineDiskFor(images, kMachineDiskPlatform);
  // Stops the test on null, since the lines below read through the pointer.
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->Name, "podman-machine.x86_64.wsl.tar.zst");
  EXPECT_EQ(disk->Size, 303728382);
  EXPECT_EQ(disk->Packages.value("format", ""), "rootfs-tar-zst");
  EXPECT_EQ(disk->SHA256.size(), 64u);
  EXPECT_EQ(machineDiskFor(images, "darwin/arm64")->Size, 936032004);
  EXPECT_EQ(machineDiskFor(images, "windows/arm64")->Size, 288229917);
  EXPECT_EQ(machineDiskFor(images, "linux/amd64"), nullptr);
}

TEST(MachineImagesDocument, RefusesBrokenDocuments) {
  const std::string valid =
      R"({"schema":"tavrel.machine-images","schemaVersion":1,"release":"v6.2.1",)"
      R"("upstream":"https://example.test/r/","disks":{"windows/amd64":{"name":"d","sha256":"ab","bytes":2}},)"
      R"("upstreamSources":[{"srpm":"x","url":"y","why":"z"}]})";
  // The unchanged document must pass first, so that each refusal below comes from the one replaced
  // piece. It also shows what the parser lets through: the extra key "upstreamSources" and a
  // digest of two digits, "ab"; the length of a digest is judged later, by realDigest.
  ASSERT_TRUE(parseMachineImages(valid).ok()) << parseMachineImages(valid).error().message();

  const std::string invalid = "machine-images.json is not a valid tavrel.machine-images v1 document";
  struct Case {
    std::string from, to;
  } cases[] = {
      {R"("schema":"tavrel.machine-images")", R"("schema":"tavrel.machine-image")"},
      {R"("schemaVersion":1)", R"("schemaVersion":2)"},
      {R"("release":"v6.2.1")", R"("release":"6.2.1")"},
      {R"("upstream":"https://)", R"("upstream":"http://)"},
      {R"({"windows/amd64":{"name":"d","sha256":"ab","bytes":2}})", "{}"},
  };
  for (const Case& c : cases) {
    std::string doc = valid;
    // Each `from` must occur literally in `valid`: when find() gives npos, replace() throws
    // instead of leaving the document unchanged.
    doc.replace(doc.find(c.from), c.from.size(), c.to);
    Result<machineImages> got = parseMachineImages(doc);
    ASSERT_FALSE(got.ok()) << doc;
    EXPECT_EQ(got.error().message(), invalid) << doc;
  }
  // Text that isn't JSON fails in decoding, with the cause after the prefix; the cases above
  // decode well and fail in validation, with one constant message.
  Result<machineImages> bad = parseMachineImages("{not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("decode machine-images.json: "));
  // The threadsafe style runs the test program anew for the death test instead of going on in a
  // plain fork, which matters in a program whose other tests start servers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mustMachineImages("{}"), "is not a valid tavrel.machine-images v1 document");
}

TEST(MachineDiskSources, WorkerFirstThenUpstream) {
  machineImages images;
  images.Release = "v6.2.1";
  images.Upstream = "https://up.example/rel/";
  managedMachineDisk disk{"disk.zst", "", 1, {}};
  struct Case {
    std::string worker;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"https://up.example/rel/disk.zst"}},
      {"  ///  ", {"https://up.example/rel/disk.zst"}},
      {"\t/\n", {"https://up.example/rel/disk.zst"}},
      {" https://w.example/base/// ",
       {"https://w.example/base/downloads/machine-images/v6.2.1/disk.zst", "https://up.example/rel/disk.zst"}},
  };
  for (const Case& c : cases) EXPECT_EQ(machineDiskSources(c.worker, disk, images), c.want) << c.worker;
}

TEST_F(MachineDiskTest, VerifiedCacheIsUsedWithoutNetwork) {
  placeCached(bytes);
  // No reply was set on either server, so the disk can come from the cache alone; an attempt to
  // download would show in the request logs below.
  Result<std::string> got = fetch();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, target());
  EXPECT_TRUE(worker->Requests().empty());
  EXPECT_TRUE(upstream->Requests().empty());
}

TEST_F(MachineDiskTest, DamagedCacheIsFetchedAgainAndReplaced) {
  std::string changed = bytes;
  // One flipped bit keeps the size right, so only the digest can tell this copy from the good one.
  // The other damaged copy is one byte short.
  changed[changed.size() / 2] ^= 1;
  for (const std::string& cached : {bytes.substr(0, bytes.size() - 1), changed}) {
    // In the second round this overwrites the good disk that the first round downloaded.
    placeCached(cached);
    // Without this the second round would count the first round's request too, and the check for
    // exactly one would fail.
    worker->ClearLog();
    worker->On("GET", workerPath()).Always(Reply::Text(200, bytes));
    LogCapture log;
    Result<std::string> got = fetch();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, target());
    EXPECT_EQ(ReadFile(target()).value(), bytes);
    auto requests = worker->RequestsTo("GET", workerPath());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.Get("User-Agent"), "Tavrel-runtime");
    EXPECT_THAT(log.Text(), HasSubstr("runtime: downloaded machine image " + std::string(kDiskName) +
                                      " from " + worker->URL() + workerPath()));
    // The disk must be the sole file left: the ".download-*" file was moved into place, not
    // copied.
    EXPECT_EQ(dirNames(path::Dir(target())), std::vector<std::string>{std::string(kDiskName)});
  }
  struct stat st {};
  ASSERT_EQ(::stat(path::Dir(target()).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. placeCached() made the folder
  // 0700, and the fetch must leave it so.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What killed downloads left in the cache goes when the next download
// starts; a download still running and other files stay.
TEST_F(MachineDiskTest, StaleDownloadFilesGoWhenADownloadStarts) {
  // One leftover lies in the folder of the digest being fetched and one in the folder of another
  // digest, to show that the sweep covers the whole cache and not just the current disk.
  const std::string here = path::Dir(target());
  const std::string other = path::Join(cacheDir, std::string(64, 'e'));
  for (const std::string& dir : {here, other}) {
    ASSERT_TRUE(MakeDirs(dir, 0700).ok());
    ASSERT_TRUE(WriteFileAtomic(path::Join(dir, ".download-0123456789abcdef"), std::string(4096, 'p'), 0600).ok());
  }
  // Near misses of the download name: upper-case digits, four digits instead of sixteen, and a
  // name without the prefix. None of them may be removed.
  const std::vector<std::string> kept = {".download-0123456789ABCDEF", ".download-0123", "notes.txt"};
  for (const std::string& n : kept) ASSERT_TRUE(WriteFileAtomic(path::Join(other, n), "keep", 0600).ok());
  // The name has the right form, so what protects this file is that it is held. `live` must stay
  // in scope until the folder is listed; closing it earlier would make the file look like a killed
  // download.
  Result<UniqueFd> live = CreateHeldFile(path::Join(other, ".download-fedcba9876543210"), 0600);
  ASSERT_TRUE(live.ok()) << live.error().message();

  worker->On("GET", workerPath()).Always(Reply::Text(200, bytes));
  Result<std::string> got = fetch();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(dirNames(here), std::vector<std::string>{std::string(kDiskName)});
  std::vector<std::string> want = kept;
  want.push_back(".download-fedcba9876543210");
  std::vector<std::string> names = dirNames(other);
  // Both lists are sorted because the comparison is about which files remain, not the order in
  // which the folder lists them.
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(MachineDiskTest, WorkerWithoutTheDiskFallsBackToUpstream) {
  worker->On("GET", workerPath()).Always(Reply::Empty(404));
  upstream->On("GET", upstreamPath()).Always(Reply::Text(200, bytes));
  LogCapture log;
  Result<std::string> got = fetch();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadFile(*got).value(), bytes);
  EXPECT_EQ(upstream->RequestsTo("GET", upstreamPath()).size(), 1u);
  const std::string name(kDiskName);
  // ElementsAre demands exactly these two lines in this order: the 404 is logged before the next
  // source is tried, and the success names the source that delivered.
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(
                               "runtime: " + worker->URL() + workerPath() + " has no machine image " + name +
                                   "; trying the next source",
                               "runtime: downloaded machine image " + name + " from " + upstream->URL() +
                                   upstreamPath()));
}

TEST_F(MachineDiskTest, RedirectsAreFollowed) {
  // The Worker answers with a redirect, not a 404, so the fetch stays on its first source and the
  // bytes from the new address must still match the pins.
  worker->On("GET", workerPath())
      .Always(Reply::Empty(302).Header("Location", upstream->URL() + upstreamPath()));
  upstream->On("GET", upstreamPath()).Always(Reply::Text(200, bytes));
  Result<std::string> got = fetch();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadFile(*got).value(), bytes);
}

TEST_F(MachineDiskTest, ServerErrorEndsTheFetch) {
  worker->On("GET", workerPath()).Always(Reply::Text(500, "broken"));
  // The upstream could deliver the right disk, so its empty request log proves that a 500 ends the
  // fetch instead of moving on.
  upstream->On("GET", upstreamPath()).Always(Reply::Text(200, bytes));
  Result<std::string> got = fetch();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "download machine image " + worker->URL() + workerPath() + ": HTTP 500");
  EXPECT_TRUE(upstream->Requests().empty());
  EXPECT_FALSE(PathExists(target()));
}

TEST_F(MachineDiskTest, WrongBytesAreRefusedAndLeaveNothing) {
  const std::string name(kDiskName);
  const std::string src = worker->URL() + workerPath();
  std::string changed = bytes;
  // Flips one bit and keeps the length, so this body gets past the size check and is refused by
  // its digest.
  changed[7] ^= 0x40;
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {bytes + "extra", fmt::format("machine image {} from {} has {} bytes, want {}", name, src,
                                    bytes.size() + 1, bytes.size())},
      {bytes.substr(1), fmt::format("machine image {} from {} has {} bytes, want {}", name, src,
                                    bytes.size() - 1, bytes.size())},
      {changed, fmt::format("machine image {} from {} has SHA-256 {}, want {}", name, src, Sha256Hex(changed),
                            digest)},
  };
  // The first body is five bytes too long, yet the error says one: counting ends at the first byte
  // past the pinned size, so 3145746 is reported for a body of 3145750. The second lacks one byte
  // and is reported as 3145744.
  for (const Case& c : cases) {
    worker->On("GET", workerPath()).Always(Reply::Text(200, c.body));
    Result<std::string> got = fetch();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    // Checked after each refusal, so that neither the disk nor a ".download-*" file stays behind.
    EXPECT_TRUE(dirNames(path::Dir(target())).empty());
  }
  // Wrong bytes, like a server error, end the fetch; the upstream is not asked in any of the three
  // rounds.
  EXPECT_TRUE(upstream->Requests().empty());
}

TEST_F(MachineDiskTest, NoSourceHasTheDisk) {
  // Neither server was given a reply for the disk. The error must list both addresses in the order
  // they were tried.
  Result<std::string> got = fetch();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "no source has machine image " + std::string(kDiskName) + ": " +
                                       worker->URL() + workerPath() + ", " + upstream->URL() + upstreamPath());
}

TEST_F(MachineDiskTest, StoppingTheWatchAbortsOnlyTheDownload) {
  worker->On("GET", workerPath()).Always(Reply::Text(200, bytes));
  // Two unrelated contexts, so that ending `stop` can't reach `setup` except by a mistake in how
  // the watch joins them.
  auto [stop, stopNow] = WithCancel(Background());
  auto [setup, endSetup] = WithCancel(Background());
  // Ends the setup context on each way out of the test, a failed ASSERT included.
  ScopedCancel endSetupLater(endSetup);
  std::atomic<int> reports{0};
  // `stopNow` is a structured binding, which a lambda can't capture by plain [&] before C++20, so
  // it is captured by an initialiser of its own.
  Context ctx = WithMachineDownload(setup, stop, [&, stopNow = stopNow](const PullProgress& p) {
    ++reports;
    EXPECT_EQ(p.TotalBytes, static_cast<int64_t>(bytes.size()));
    stopNow();  // the user stops the download after its first bytes
  });
  Result<std::string> got = fetch(ctx);
  ASSERT_FALSE(got.ok());
  // The cancellation has to surface as a download error that names the source, with the context's
  // own text inside it.
  EXPECT_THAT(got.error().message(), HasSubstr("context canceled"));
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("download machine image " + worker->URL()));
  EXPECT_GE(reports.load(), 1);
  // The heart of the test: the download was aborted while the setup's context goes on.
  EXPECT_FALSE(setup.Done());
  EXPECT_TRUE(dirNames(path::Dir(target())).empty());
}

TEST_F(MachineDiskTest, ProgressReachesTheWatchWithTheFinalReport) {
  worker->On("GET", workerPath()).Always(Reply::Text(200, bytes));
  // Guards `seen`, so the test doesn't depend on which thread the reports come from.
  std::mutex mu;
  std::vector<PullProgress> seen;
  Context ctx = WithMachineDownload(Background(), Background(), [&](const PullProgress& p) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(p);
  });
  ASSERT_TRUE(fetch(ctx).ok());
  const int64_t size = static_cast<int64_t>(bytes.size());
  ASSERT_FALSE(seen.empty());
  // The first report comes after the first chunk is counted, so it is never zero.
  EXPECT_GT(seen.front().DoneBytes, 0);
  // The chunk that reaches the total is reported even when the last report was less than a second
  // ago, so a watcher always sees a successful download end at its full size.
  EXPECT_EQ(seen.back(), (PullProgress{size, size}));
}

TEST(ProgressWriter, ReportsFirstChunkCompletionAndOnceASecond) {
  FakeClock clock;
  std::vector<PullProgress> seen;
  progressWriter w(10, [&](const PullProgress& p) { seen.push_back(p); }, clock);
  w.Write("ab");  // first: reported
  clock.Advance(std::chrono::milliseconds(999));
  w.Write("cd");  // too soon
  clock.Advance(std::chrono::milliseconds(1));
  w.Write("ef");  // a second after the first report
  clock.Advance(std::chrono::milliseconds(10));
  w.Write("gh");  // too soon
  w.Write("ij");  // completes the file
  // Chunks that aren't reported still count. At 999 ms the count is 4 and nothing is sent; at 1000
  // ms it is 6, with "cd" included. At 1010 ms the count of 8 is held back, and 10 is sent at that
  // same moment because it reaches the total.
  EXPECT_EQ(seen, (std::vector<PullProgress>{{2, 10}, {6, 10}, {10, 10}}));
  EXPECT_EQ(w.done(), 10);
}

TEST_F(MachineDiskTest, PinnedSourceFetchesThePlatformDiskIntoTheCache) {
  ManagedRuntimeHome home = managedRuntimeHomeAt(tmp / "root");
  worker->On("GET", workerPath()).Always(Reply::Text(200, bytes));
  // pinnedMachineImageSource only returns a function; the second pair of parentheses calls it and
  // runs the fetch.
  Result<std::string> got = pinnedMachineImageSource(worker->URL(), home, images)(Background());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The cache lies below the home's own Cache folder here, not in the fixture's cacheDir, so
  // target() doesn't apply.
  EXPECT_EQ(*got, path::Join(path::Join(path::Join(home.Cache, "machine-images"), digest), kDiskName));
  EXPECT_EQ(ReadFile(*got).value(), bytes);

  ASSERT_TRUE(removeMachineImageCache(home).ok());
  EXPECT_FALSE(PathExists(machineImageCacheDir(home)));
  // The removal takes the machine-images folder and must leave its parent, Cache, in place.
  EXPECT_TRUE(PathExists(home.Cache));

  machineImages otherPlatforms = images;
  // The same disk is now listed for another platform alone, so the lookup for this build's
  // platform finds nothing.
  otherPlatforms.Disks = {{"darwin/arm64", images.Disks.at("windows/amd64")}};
  worker->ClearLog();
  Result<std::string> none = pinnedMachineImageSource(worker->URL(), home, otherPlatforms)(Background());
  ASSERT_TRUE(none.ok());
  // A platform without a disk is a success with an empty path, so callers must test the path as
  // well as the error.
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(worker->Requests().empty());
}

TEST_F(MachineDiskTest, APinOfZerosFailsAtOnceWithoutADownload) {
  ManagedRuntimeHome home = managedRuntimeHomeAt(tmp / "root");
  // The Worker stands ready with the disk, so the empty request log below shows that the pin was
  // refused before any network use.
  worker->On("GET", workerPath()).Always(Reply::Text(200, bytes));
  machineImages unpinned = images;
  // The length is right, 64 digits, so it is the zeros that get this pin refused.
  unpinned.Disks.at("windows/amd64").SHA256 = std::string(64, '0');
  Result<std::string> got = pinnedMachineImageSource(worker->URL(), home, unpinned)(Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "this Tavrel pins no real SHA-256 for the windows/amd64 machine disk " + std::string(kDiskName) +
                ", so no download of it can be trusted; a Tavrel build with the release's published digests is "
                "needed to set up the runtime: this build carries no verified runtime system image");
  // Is() finds the error by identity in the chain, which lets callers recognise this refusal
  // without comparing its text.
  EXPECT_TRUE(Is(got.error(), errNoVerifiedMachineDisk()));
  EXPECT_TRUE(worker->Requests().empty());
  EXPECT_FALSE(realDigest(""));
  // Sixty-three digits are one too few, whatever they are; with the full 64, a single digit other
  // than zero is enough, as the next line shows.
  EXPECT_FALSE(realDigest(std::string(63, 'a')));
  EXPECT_TRUE(realDigest(std::string(63, '0') + "1"));
}

// ---- machine-image.json ----

class MachineImageRecordTest : public ::testing::Test {
 protected:
  // The root must exist before a record can be written: writing doesn't create it, as
  // UnwritableRepairKeepsTheMachine shows.
  void SetUp() override { ASSERT_TRUE(MakeDirs(home.Root, 0700).ok()); }
  std::string recordFile() const { return path::Join(home.Root, "machine-image.json"); }

  TempDir tmp;
  // Initialised from `tmp`, so it must stay declared after it; members are initialised in the
  // order of their declaration.
  ManagedRuntimeHome home = managedRuntimeHomeAt(tmp / "root");
};

TEST_F(MachineImageRecordTest, RecordIsWrittenIndentedPrivateAndReadBack) {
  ASSERT_TRUE(recordMachineImage(home).ok());
  const std::string pin = machineDiskFor(builtinMachineImages(), kMachineDiskPlatform)->SHA256;
  // Compares the whole text, so the order of the keys, the indent of two spaces and the final
  // newline are all part of what is promised.
  EXPECT_EQ(ReadFile(recordFile()).value(),
            "{\n  \"schemaVersion\": 1,\n  \"release\": \"v6.2.1\",\n  \"sha256\": \"" + pin + "\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(recordFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<machineImageRecord> back = readMachineImageRecord(home);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->SchemaVersion, 1);
  EXPECT_EQ(back->Release, "v6.2.1");
  EXPECT_EQ(back->SHA256, pin);

  machineImages noDisk = builtinMachineImages();
  // Without a disk for this platform there is no digest to record, and the key "sha256" is left
  // out of the file instead of being written empty. The second write also replaces the record from
  // above.
  noDisk.Disks.erase("windows/amd64");
  ASSERT_TRUE(recordMachineImage(home, noDisk).ok());
  EXPECT_EQ(ReadFile(recordFile()).value(), "{\n  \"schemaVersion\": 1,\n  \"release\": \"v6.2.1\"\n}\n");
}

// A lost record is written again for the pinned release and the machine
// is kept: a rebuild would take every pulled image with it.
TEST_F(MachineImageRecordTest, MissingRecordIsRepairedFromThePinnedRelease) {
  // Judging the machine writes the missing record as a side effect, which the next check reads
  // from the file.
  EXPECT_EQ(machineImageOutdated(home), "");
  const std::string pin = machineDiskFor(builtinMachineImages(), kMachineDiskPlatform)->SHA256;
  EXPECT_EQ(ReadFile(recordFile()).value(),
            "{\n  \"schemaVersion\": 1,\n  \"release\": \"v6.2.1\",\n  \"sha256\": \"" + pin + "\"\n}\n");
  // This call finds the record just written. Its release equals the minimum, and equal is not
  // outdated.
  EXPECT_EQ(machineImageOutdated(home), "");
}

TEST_F(MachineImageRecordTest, OutdatedOnlyBelowTheMinimumRelease) {
  // The second record shows that keys match in any letter case and that unknown keys are ignored.
  // Of the seven, v6.1.9 alone names a release below v6.2.1 and asks for a rebuild. The last four
  // name no usable release or don't decode; they keep the machine and log one line.
  struct Case {
    std::string record;
    std::string want;
    bool logged;
  } cases[] = {
      {R"({"schemaVersion":1,"release":"v6.2.1"})", "", false},
      {R"({"SCHEMAVERSION":1,"Release":"v7.0.0","extra":true})", "", false},
      {R"({"schemaVersion":1,"release":"v6.1.9"})",
       "the machine was built from podman-machine-os v6.1.9; this Tavrel needs v6.2.1 or later", false},
      {R"({"schemaVersion":1,"release":"latest"})", "", true},
      {R"({"schemaVersion":1,"release":""})", "", true},
      {R"({"schemaVersion":1)", "", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(recordFile(), c.record, 0600).ok());
    // Made anew in each round, so the line count below belongs to this record alone.
    LogCapture log;
    EXPECT_EQ(machineImageOutdated(home), c.want) << c.record;
    if (c.logged) {
      ASSERT_EQ(log.Lines().size(), 1u) << c.record;
      EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("runtime: the machine is kept, since which release "
                                                        "built it can't be settled: "));
    } else {
      EXPECT_TRUE(log.Lines().empty()) << c.record;
    }
    // A record that can't be read is left as it is; the repair is for a missing file.
    EXPECT_EQ(ReadFile(recordFile()).value(), c.record) << "a record is never rewritten when judged";
  }
  // The lambda writes the record and reads it back in one expression. This record has no
  // schemaVersion either, yet the error speaks of the release.
  Result<machineImageRecord> latest = [&] {
    (void)WriteFileAtomic(recordFile(), R"({"release":"latest"})", 0600);
    return readMachineImageRecord(home);
  }();
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().message(), "the machine image record " + recordFile() + " names no release: \"latest\"");
}

TEST_F(MachineImageRecordTest, UnwritableRepairKeepsTheMachine) {
  // None of these folders exist, so the record counts as missing and a repair is tried, which then
  // fails because there is no folder to write into.
  ManagedRuntimeHome missing = managedRuntimeHomeAt(tmp / "no/such/root");
  LogCapture log;
  // The failed repair gives no reason to rebuild; it shows up in the log and nowhere else.
  EXPECT_EQ(machineImageOutdated(missing), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], HasSubstr("can't be settled: write the machine image record: "));
}

}  // namespace
}  // namespace tavrel::runtime
