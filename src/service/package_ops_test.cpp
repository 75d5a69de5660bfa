/*
 * Checks the package status chain, the download and removal of a capsule, and the words users read
 * when those fail. The pure steps are called directly, on values built in the test. The service
 * tests share a fixture that joins a real Service to a fake runner and to a PackageStateStore on
 * the same record file, so a test can arrange what is installed and what is recorded separately,
 * then read back the status, the record or the runner's log. The last tests swap the fake for the
 * podman runner, with a scripted executable on PATH whose answers change while the service lives.
 * Failures come back in two forms here: a refusal is an error of the Result, while a runner's own
 * failure is a value with Success false.
 */
#include "service/package_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "base/test_support.h"
#include "base/zip.h"
#include "project/export.h"
#include "runner/container_runner.h"
#include "releasecatalog/cache.h"
#include "service/package_ops_test_support.h"
#include "service/service_test_support.h"
#include "session/model.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Digests as the catalog writes them.
std::string digestOf(char c) { return "sha256:" + std::string(64, c); }
// One digest per release in these tests: b is the catalog's v1.2.0, a the older v1.1.0, c a newer
// v1.3.0 and 9 the oldest, v1.0.0. The fill letter alone tells which package a failed comparison
// met.
const std::string kA = digestOf('a'), kB = digestOf('b'), kC = digestOf('c'), k9 = digestOf('9');


// A missing key reads as "", so an expectation of "" holds both for an absent diagnostic and for
// an empty one.
std::string diag(const runner::CapsuleStatus& st, const std::string& key) {
  auto it = st.Diagnostics.find(key);
  return it == st.Diagnostics.end() ? "" : it->second;
}

// Polls about every 5 ms for at most 2000 rounds, roughly ten seconds of sleeping, then asks the
// condition once more so that a timeout is reported as a failure. The condition runs on the test's
// thread while others work, so what it reads must be atomic or locked.
void waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(cond());
}

// ---- Pure steps ----

TEST(StatusRunnerKeys, AutoAllNamedOneElseManaged) {
  // The runners are null because choosing keys needs the map's names alone; a lookup that called a
  // runner would crash here. "host-podman" is not in this map, so the answer falls back to
  // "managed".
  RunnerMap runners = {{"managed", nullptr}, {"test", nullptr}};
  EXPECT_THAT(statusRunnerKeys("", runners), ElementsAre("managed", "test"));
  EXPECT_THAT(statusRunnerKeys("auto", runners), ElementsAre("managed", "test"));
  EXPECT_THAT(statusRunnerKeys("test", runners), ElementsAre("test"));
  EXPECT_THAT(statusRunnerKeys("host-podman", runners), ElementsAre("managed"));
}

// Runs statuses through verifiedCapsuleStatus against a capsule whose digest is kB. A status
// passes when its digest or repoDigest diagnostic yields kB after trimming, or when it does not
// claim to be available, since a missing package has nothing to verify.
TEST(DigestCheck, AvailablePackagesMustCarryTheCatalogDigest) {
  const catalog::Capsule c = writerRelease('b', "v1.2.0");
  const auto available = [&](runner::Diagnostics d) {
    return runner::AvailableCapsule("managed", c, "Workspace is available", std::move(d));
  };
  struct Case {
    std::string name;
    runner::CapsuleStatus status;
    // True when the check must leave State and Available as they were. The two fields below it
    // then go unused; they describe the refusal in the other cases.
    bool stays;
    std::string userMessage;
    std::string actual;
  };
  const std::vector<Case> cases = {
      {"digest matches", available({{"digest", " " + kB + " "}}), true, "", ""},
      {"repo digest matches", available({{"repoDigest", "registry.example.test/writer@" + kB}}), true, "", ""},
      {"missing stays missing", runner::MissingCapsule("managed", c, "missing"), true, "", ""},
      {"no digest to compare", available({}), false,
       "Tavrel could not check Writer's download against the version it expects.", ""},
      {"other digest", available({{"digest", kC}}), false,
       "Writer's download doesn't match the version Tavrel expects. Choose Download again on Writer's page in "
       "Tavrel.",
       kC},
  };
  // A refused status tells two causes apart. With kC reported, actualDigest is kC and
  // packageMismatch is "true"; with no digest reported, both read as "", because nothing was
  // compared and so no mismatch was found.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    runner::CapsuleStatus got = verifiedCapsuleStatus(c, tc.status);
    if (tc.stays) {
      EXPECT_EQ(got.State, tc.status.State);
      EXPECT_EQ(got.Available, tc.status.Available);
      continue;
    }
    EXPECT_EQ(got.State, "unavailable");
    EXPECT_FALSE(got.Available);
    EXPECT_EQ(got.Message, "workspace package verification failed: " + tc.userMessage);
    EXPECT_EQ(got.UserMessage, tc.userMessage);
    EXPECT_EQ(diag(got, "expectedDigest"), kB);
    EXPECT_EQ(diag(got, "actualDigest"), tc.actual);
    EXPECT_EQ(diag(got, "packageMismatch"), tc.actual.empty() ? "" : "true");
  }
  // A capsule without a digest is not checked.
  catalog::Capsule undigested = c;
  // Without an expected digest the check accepts even an available package that reports none. In
  // the last line below, the text after the second "@" is " sha256:x ", which trims to "sha256:x";
  // cutting at the first "@" would keep "b@" in the result.
  undigested.Digest.clear();
  EXPECT_TRUE(verifyCapsulePackageDigest(undigested, available({})));
  EXPECT_EQ(digestFromRepoDigest("no-at-sign"), "");
  EXPECT_EQ(digestFromRepoDigest("a@b@ sha256:x "), "sha256:x");
}

// ---- The service ----

struct PackageFixture : ::testing::Test {
  // Declared first so that it is in place before New() builds the service and is destroyed after
  // the fixture's own pointer to the service is released. Members are initialised in declaration
  // order, so keep it above svc.
  ServiceEnv env;
  std::shared_ptr<Service> svc = New();
  std::shared_ptr<FakePackageRunner> managed = std::make_shared<FakePackageRunner>("managed");
  const catalog::Capsule current = writerRelease('b', "v1.2.0");
  const catalog::Capsule older = writerRelease('a', "v1.1.0");
  // Opened beside the service, not taken from it. What a test commits here is what the service
  // reads for its next status, and what a pull records can be read back through it.
  releasecatalog::PackageStateStore states = releasecatalog::NewPackageStateStore("");
  // Guards news, which the progress listener appends to from whatever thread reports a download.
  // Tests take the same lock before they read it.
  std::mutex newsMu;
  std::vector<AppDownloadProgress> news;

  PackageFixture() {
    ServicePeer::setRunners(*svc, {{"managed", managed}});
    catalog::Catalog c;
    c.Capsules = {current};
    ServicePeer::setCatalog(*svc, c);
    svc->SetAppDownloadProgressListener([this](const AppDownloadProgress& p) {
      std::lock_guard lock(newsMu);
      news.push_back(p);
    });
  }

  // Asks for "writer" with no provider named, which means every runner, and the fixture sets just
  // one, so exactly one status is due. An empty answer is reported as a failure and replaced by a
  // blank status, so that all[0] is not read out of range.
  runner::CapsuleStatus status() {
    auto all = svc->CapsuleStatus(Background(), "writer", "");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? runner::CapsuleStatus{} : all[0];
  }
  // Replaces the whole catalog with one capsule. The runner's installed packages and the record
  // stay as they were, which lets a test revoke a package after it was downloaded and recorded.
  void setCapsule(const catalog::Capsule& c) {
    catalog::Catalog cat;
    cat.Capsules = {c};
    ServicePeer::setCatalog(*svc, cat);
  }
  // Puts a record in place as given, including states that a single Commit would not leave, such
  // as a Pending update or a LastError. The entry is replaced whole, so a field left empty in the
  // argument is empty in the file, whatever commitCurrent wrote just before.
  void writeRecord(const releasecatalog::PackageState& record) {
    commitCurrent();  // a valid file to start from
    auto doc = states.load();
    ASSERT_TRUE(doc);
    (*doc->Packages)["writer"] = record;
    ASSERT_TRUE(states.save(*doc));
  }
  void commitCurrent() {
    Status committed = states.Commit(Time::Now(), current);
    ASSERT_TRUE(committed) << committed.error().message();
  }
  // A package-state file no operation can read, so every write fails.
  void breakRecordFile() {
    // The directory is made first because a test may break the file before anything was ever
    // recorded. The text is not valid JSON, so loading fails, and a write that has to load the old
    // document first fails with it.
    ASSERT_TRUE(MakeDirs(path::Dir(states.Path()), 0700));
    ASSERT_TRUE(WriteFileAtomic(states.Path(), "{ not json", 0600));
  }
};

TEST_F(PackageFixture, UnknownCapsuleGetsOneTavrelStatus) {
  // No runner is asked about an id the catalog does not have, so the one status carries "tavrel"
  // as its provider and still names the id that was asked for.
  auto st = svc->CapsuleStatus(Background(), "nope", "");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Provider, "tavrel");
  EXPECT_EQ(st[0].CapsuleID, "nope");
  EXPECT_EQ(st[0].State, "unavailable");
  EXPECT_EQ(st[0].UserMessage, "Tavrel does not know this workspace");
  EXPECT_THAT(st[0].Message, HasSubstr("unknown capsule"));
}

TEST_F(PackageFixture, RecordAnswersWhileTheRuntimeIsDown) {
  // Nothing is installed on the fake in this test, so both answers can come from the record alone:
  // "missing" while there is none, then "available" once the catalog's package is committed. The
  // diagnostics say where the answer came from, as the runtime has not confirmed it.
  managed->runtimeDown = true;
  runner::CapsuleStatus none = status();
  EXPECT_EQ(none.State, "missing");
  EXPECT_EQ(none.UserMessage, "Tavrel has no record of downloading this version of the app");
  EXPECT_EQ(diag(none, "availabilitySource"), "package-record");

  commitCurrent();
  runner::CapsuleStatus recorded = status();
  EXPECT_EQ(recorded.State, "available");
  EXPECT_TRUE(recorded.Available);
  EXPECT_EQ(recorded.UserMessage,
            "Tavrel recorded this app as downloaded; the runtime is not running to confirm it");
  EXPECT_EQ(diag(recorded, "digest"), kB);
  EXPECT_EQ(diag(recorded, "runtimeNotRunning"), "true");
}

TEST_F(PackageFixture, AppStateUsesTheSameChain) {
  managed->runtimeDown = true;
  commitCurrent();
  // Sets up the same stopped runtime and record as the test above but reads the home screen's
  // state. One capsule and one runner give one entry, and its availabilitySource shows that the
  // record step ran on this path too.
  AppState st = svc->AppState(Background());
  ASSERT_EQ(st.CapsuleStatus.size(), 1u);
  EXPECT_EQ(st.CapsuleStatus[0].State, "available");
  EXPECT_EQ(diag(st.CapsuleStatus[0], "availabilitySource"), "package-record");
}

// The support bundle records each package as the service sees it: a
// revoked package installed on the runner is unavailable there too.
TEST_F(PackageFixture, SupportBundleRecordsTheServicesView) {
  managed->install(current);
  commitCurrent();
  // Only the catalog entry changes; the digest stays kB, and both the runner and the record still
  // hold the package. A bundle that asked the runner directly would therefore write "available".
  catalog::Capsule revoked = current;
  revoked.RevocationStatus = "revoked";
  revoked.RevocationReason = "leaked key";
  setCapsule(revoked);
  auto p = svc->projects().Create(Background(), {.Name = "Revoked", .Origin = "blank", .CapsuleID = "writer"});
  ASSERT_TRUE(p) << p.error().message();
  testing::TempDir out;
  auto bundle = svc->ExportProjectSupportBundle(Background(), p->ID, out / "support.zip");
  ASSERT_TRUE(bundle) << bundle.error().message();
  auto zip = ZipReader::Open(*bundle);
  ASSERT_TRUE(zip) << zip.error().message();
  auto text = zip->ReadAll(project::kSupportSummaryName, 1 << 20);
  ASSERT_TRUE(text) << text.error().message();
  const Json summary = ParseJson(*text).value();
  ASSERT_EQ(summary["packages"].size(), 1u) << summary.dump();
  const Json& pkg = summary["packages"][0];
  EXPECT_EQ(pkg["capsuleId"], "writer");
  EXPECT_EQ(pkg["state"], "unavailable");
  EXPECT_EQ(pkg["available"], false);
  EXPECT_THAT(pkg.value("error", ""), HasSubstr("revoked")) << pkg.dump();
}

// Walks one installation through several record shapes, and the steps build on each other: the
// older package stays installed to the end, while the catalog's is removed in the second turn of
// the loop. Moving a step changes what the later ones find on the runner.
TEST_F(PackageFixture, UpdateAndRollbackHints) {
  managed->install(older);

  // The catalog's package installed and recorded active: as the runner says,
  // although an older one is installed too.
  managed->install(current);
  commitCurrent();
  runner::CapsuleStatus plain = status();
  EXPECT_EQ(plain.State, "available");
  EXPECT_EQ(plain.UserMessage, "Workspace is available");
  EXPECT_EQ(diag(plain, "updateAvailable"), "");

  // An update under way that is installed waits for its first launch.
  writeRecord({.Active = older, .Previous = older, .Pending = current, .LastError = "", .UpdatedAt = ""});
  runner::CapsuleStatus pending = status();
  EXPECT_EQ(pending.State, "available");
  EXPECT_EQ(diag(pending, "updatePendingValidation"), "true");
  EXPECT_EQ(pending.UserMessage,
            "Workspace update is downloaded and will be confirmed on its first successful launch.");

  // The update failed and was rolled back: the installed version is offered.
  writeRecord({.Active = older, .Previous = std::nullopt, .Pending = std::nullopt, .LastError = "it crashed",
               .UpdatedAt = ""});
  // In the first turn the catalog's package is still on the runner, yet the status must be
  // "missing", because the record's Active is the older one and LastError says the update failed.
  // The second turn removes it and expects the same answer, so the hint does not depend on
  // leftovers of the failed update.
  for (bool catalogInstalled : {true, false}) {
    SCOPED_TRACE(catalogInstalled);
    if (!catalogInstalled) (void)managed->RemoveCapsule(Background(), current);
    runner::CapsuleStatus rolled = status();
    EXPECT_EQ(rolled.State, "missing");
    EXPECT_FALSE(rolled.Available);
    EXPECT_EQ(diag(rolled, "rolledBack"), "true");
    EXPECT_EQ(diag(rolled, "updateError"), "it crashed");
    EXPECT_EQ(diag(rolled, "installedVersion"), "v1.1.0");
    EXPECT_EQ(diag(rolled, "installedDigest"), kA);
    EXPECT_EQ(diag(rolled, "installedSizeBytes"), "4096");
    EXPECT_EQ(rolled.UserMessage, "The update could not start, so Tavrel restored the installed working version.");
  }

  // Without an error: an update is available.
  writeRecord({.Active = older, .Previous = std::nullopt, .Pending = std::nullopt, .LastError = "", .UpdatedAt = ""});
  runner::CapsuleStatus update = status();
  EXPECT_EQ(diag(update, "updateAvailable"), "true");
  EXPECT_EQ(update.UserMessage, "A workspace update is available; the installed version remains ready.");
}

TEST_F(PackageFixture, PlatformAndRevocation) {
  // The package is installed throughout, so "unavailable" can come only from the catalog fields
  // set below and not from the runner's answer.
  managed->install(current);
  catalog::Capsule noImage = current;
  noImage.PlatformUnavailable = "no linux/amd64 image";
  setCapsule(noImage);
  runner::CapsuleStatus platform = status();
  EXPECT_EQ(platform.State, "unavailable");
  EXPECT_EQ(platform.Message, "no workspace image runs on this computer: no linux/amd64 image");
  EXPECT_EQ(diag(platform, "hostPlatform"), svc->host().Platform);
  auto refusedPull = svc->PullCapsule(Background(), "writer", "");
  ASSERT_FALSE(refusedPull);
  // A refusal is an error that carries a session::RuntimeError, so callers can get its message and
  // details by type. A download that was tried and failed comes back as a PullResult instead.
  ASSERT_NE(refusedPull.error().As<session::RuntimeError>(), nullptr);
  EXPECT_EQ(refusedPull.error().As<session::RuntimeError>()->Message, "no workspace image runs on this computer");

  catalog::Capsule revoked = current;
  revoked.RevocationStatus = "revoked";
  revoked.RevocationReason = "leaked key";
  setCapsule(revoked);
  runner::CapsuleStatus st = status();
  EXPECT_EQ(st.State, "unavailable");
  EXPECT_EQ(st.Message, "release package digest is revoked");
  EXPECT_EQ(diag(st, "catalogRevoked"), "true");
  EXPECT_EQ(diag(st, "revokedDigest"), kB);
  EXPECT_EQ(diag(st, "revocationCatalogId"), "catalog-7");
  EXPECT_EQ(diag(st, "revocationReason"), "leaked key");

  auto pull = svc->PullCapsule(Background(), "writer", "");
  ASSERT_FALSE(pull);
  const auto* re = pull.error().As<session::RuntimeError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Message, "workspace package is revoked");
  EXPECT_EQ(re->Details.at("digest"), kB);
  // The log has gathered pulls and removals since the fixture was built, so its being empty also
  // covers the platform refusal above.
  EXPECT_TRUE(managed->log().empty());  // refused before any download
}

TEST_F(PackageFixture, UnreadableRevocationLedgerMakesThePackageUnavailable) {
  // The cache is opened with the service's own worker URL so that revocationPath() is the file the
  // service will read. A ledger that cannot be parsed must not count as "nothing revoked": the
  // installed package turns unavailable, and a pull is refused with an error.
  auto worker = releasecatalog::NewWorkerCache(svc->Settings().TavrelWorkerURL);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(MakeDirs(path::Dir(worker->Cache.revocationPath()), 0700));
  ASSERT_TRUE(WriteFileAtomic(worker->Cache.revocationPath(), "{ torn", 0600));
  managed->install(current);

  runner::CapsuleStatus st = status();
  EXPECT_EQ(st.State, "unavailable");
  EXPECT_EQ(st.Message, "release package revocation state could not be verified");
  EXPECT_NE(diag(st, "revocationCheckError"), "");
  EXPECT_EQ(diag(st, "digest"), kB);

  auto pull = svc->PullCapsule(Background(), "writer", "");
  ASSERT_FALSE(pull);
  ASSERT_NE(pull.error().As<session::RuntimeError>(), nullptr);
  EXPECT_EQ(pull.error().As<session::RuntimeError>()->Message, "workspace package revocation check failed");
}

TEST_F(PackageFixture, PlainDownloadIsRecordedActiveWithProgress) {
  auto pulled = svc->PullCapsule(Background(), "writer", "");
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_TRUE(pulled->Success);
  // With no earlier record there is no working version to fall back to, so the package becomes
  // Active at once. When another version is already active, a finished pull is left in Pending
  // instead, as UpdateIsBegunAndItsFailureRecorded shows.
  auto record = states.State("writer");
  ASSERT_TRUE(record && record->Active);
  EXPECT_EQ(record->Active->Digest, kB);
  std::lock_guard lock(newsMu);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0], (AppDownloadProgress{.CapsuleID = "writer", .Setup = false, .DoneBytes = 1, .TotalBytes = 2}));
}

TEST_F(PackageFixture, DownloadWithoutCatalogIDRecordsNothing) {
  catalog::Capsule builtin = current;
  // The record is kept for packages that name a catalog. Without a CatalogID the pull still
  // succeeds, but State finds no entry for "writer" afterwards.
  builtin.CatalogID.clear();
  setCapsule(builtin);
  auto pulled = svc->PullCapsule(Background(), "writer", "");
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(pulled->Success);
  EXPECT_FALSE(states.State("writer"));
}

TEST_F(PackageFixture, UpdateIsBegunAndItsFailureRecorded) {
  managed->install(older);
  // The older version must be recorded as Active before the pull; that is what makes the pull an
  // update and not a first download.
  ASSERT_TRUE(states.Commit(Time::Now(), older));

  managed->pullFails = true;
  auto failed = svc->PullCapsule(Background(), "writer", "");
  ASSERT_TRUE(failed);  // the runner's failure is inside the result
  EXPECT_FALSE(failed->Success);
  auto record = states.State("writer");
  ASSERT_TRUE(record);
  // The failed pull clears Pending and keeps the runner's text in LastError, while Active is still
  // kA, so the working version is not lost. The retry below then sets Pending to kB and empties
  // LastError.
  EXPECT_FALSE(record->Pending);
  EXPECT_EQ(record->LastError, "registry said no");
  ASSERT_TRUE(record->Active);
  EXPECT_EQ(record->Active->Digest, kA);

  managed->pullFails = false;
  auto done = svc->PullCapsule(Background(), "writer", "");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Success);
  record = states.State("writer");
  ASSERT_TRUE(record && record->Pending);  // confirmed by the first launch, not here
  EXPECT_EQ(record->Pending->Digest, kB);
  EXPECT_EQ(record->LastError, "");
}

// Sorts engine texts into two messages. An unresolved short name, a refused connection, an unknown
// host and a missing manifest all mean the download cannot be reached; a full disk or an empty
// text gets the general retry words.
TEST(DownloadFailureWords, NameTheAppAndWhatToCheck) {
  catalog::Capsule sample = writerRelease('b', "v1");
  sample.DisplayName = "Sample app";
  const std::string unreachable =
      "Sample app's download is not reachable from this computer. Check the network connection, or the Capsule "
      "Registry setting in Settings, then open it again.";
  const std::string other = "Sample app could not finish downloading. Open it again to retry; Tavrel's log has the reason.";
  struct Case {
    const char* engine;
    // A reference to one of the two strings above, which must therefore outlive the table.
    const std::string& words;
  } cases[] = {
      {"Error: short-name \"tv-libre-writer:v1\" did not resolve to an alias and no unqualified-search registries are "
       "defined in \"/etc/containers/registries.conf\"",
       unreachable},
      {"pinging container registry 127.0.0.1:9: Get \"http://127.0.0.1:9/v2/\": dial tcp 127.0.0.1:9: connect: "
       "connection refused",
       unreachable},
      {"lookup registry.example.test: no such host", unreachable},
      {"reading manifest v1 in 127.0.0.1:5000/tavrel/sample-app: MANIFEST UNKNOWN: manifest unknown", unreachable},
      {"writing blob: no space left on device", other},
      {"", other},
  };
  for (const Case& c : cases) EXPECT_EQ(DownloadFailureWords(sample, c.engine), c.words) << c.engine;
  // A display name of spaces counts as none, so the sentence starts with "writer" instead.
  sample.DisplayName = " ";
  EXPECT_EQ(DownloadFailureWords(sample, "disk full"),
            "writer could not finish downloading. Open it again to retry; Tavrel's log has the reason.");
}

TEST_F(PackageFixture, FailedDownloadKeepsTheEngineTextAndTellsTheUserWhatToCheck) {
  managed->pullFails = true;
  managed->pullFailText = "pinging container registry registry.example.test: dial tcp: lookup registry.example.test: no such host";
  // These are general words, which the service replaces with its own advice drawn from the engine
  // text. Message keeps the engine text unchanged for whoever needs the cause.
  managed->pullFailWords = "Workspace could not finish downloading";
  auto failed = svc->PullCapsule(Background(), "writer", "");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->Success);
  EXPECT_EQ(failed->Message, managed->pullFailText);
  EXPECT_EQ(failed->UserMessage, DownloadFailureWords(current, managed->pullFailText));
  EXPECT_NE(failed->UserMessage.find("Writer's download is not reachable"), std::string::npos);

  // A runner's own words for its failure stay.
  managed->pullFailWords = "The download was stopped.";
  failed = svc->PullCapsule(Background(), "writer", "");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->UserMessage, "The download was stopped.");
}

TEST_F(PackageFixture, FailedStateWriteTakesTheNewPackageAwayAgain) {
  // The pull itself works and only the record write after it fails. Leaving the package would put
  // an installed version on the runner that no record knows of, so the service removes it, and the
  // error still carries the successful PullResult.
  breakRecordFile();
  auto pulled = svc->PullCapsule(Background(), "writer", "");
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().message(), ::testing::StartsWith("record capsule package state: "));
  ASSERT_NE(pulled.error().As<runner::PullResult>(), nullptr);
  EXPECT_TRUE(pulled.error().As<runner::PullResult>()->Success);
  EXPECT_THAT(managed->log(), ElementsAre("pull " + kB, "remove " + kB));
  EXPECT_FALSE(managed->has(current));

  // Now the clean-up fails as well. The message must hold both failures, the state write first and
  // the removal on a new line, so that neither hides the other.
  managed->removeFails = true;
  auto stuck = svc->PullCapsule(Background(), "writer", "");
  ASSERT_FALSE(stuck);
  EXPECT_THAT(stuck.error().message(), HasSubstr("record capsule package state: "));
  EXPECT_THAT(stuck.error().message(),
              HasSubstr("\nnew capsule package could not be removed after the state write failed"));
}

TEST_F(PackageFixture, PullsOfOneCapsuleRunInTurnAndStopDownloadEndsBoth) {
  ASSERT_TRUE(svc->ChooseApp("writer"));
  managed->blockUntilStopped = true;
  // Sized before the threads start, so each thread writes its own slot and the vector never moves
  // under them. The "not run" error makes the check below fail for a slot that no pull filled.
  std::vector<Result<runner::PullResult>> results(2, Error("not run"));
  std::vector<std::thread> pulls;
  for (int i = 0; i < 2; ++i) {
    pulls.emplace_back([&, i] { results[i] = svc->PullCapsule(Background(), "writer", "managed"); });
  }
  waitFor([&] { return managed->started.load() == 1; });
  // Gives the second pull time to reach the runner if nothing held it back. The count staying at 1
  // is the evidence that pulls of one capsule take turns.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(managed->started.load(), 1);  // the second waits for the package lock

  ASSERT_TRUE(svc->StopDownload("writer"));
  // The joins come before results is read. The second pull was still waiting when the stop came,
  // and it must end as "pull cancelled" too, not start once the first lets go.
  for (auto& t : pulls) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Message, "pull cancelled");
  }
  EXPECT_TRUE(svc->WaitingApps().empty());  // no longer chosen
}

TEST_F(PackageFixture, RemovalRefusedWhileASessionRuns) {
  managed->install(current);
  // The handle names the same capsule and runner as the removal, which is enough for the service
  // to count the package as in use. The refusal comes before the runner is asked, hence the empty
  // log.
  session::Handle h;
  h.SessionID = "s1";
  h.CapsuleID = "writer";
  h.Provider = "managed";
  ServicePeer::registerSession(*svc, h);
  auto removed = svc->RemoveCapsule(Background(), "writer", "");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "stop this workspace before removing its downloaded package");
  EXPECT_TRUE(managed->log().empty());
  EXPECT_TRUE(managed->has(current));
}

TEST_F(PackageFixture, RemovalTakesEveryInstalledPackageInOrder) {
  const catalog::Capsule pending = writerRelease('c', "v1.3.0");
  const catalog::Capsule previous = writerRelease('9', "v1.0.0");
  for (const auto& c : {current, pending, older, previous}) managed->install(c);
  writeRecord({.Active = older, .Previous = previous, .Pending = pending, .LastError = "", .UpdatedAt = ""});
  ASSERT_TRUE(svc->ChooseApp("writer"));

  auto removed = svc->RemoveCapsule(Background(), "writer", "");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->Success);
  // b, c, a, 9 is the catalog's package, then the record's Pending, Active and Previous. Once all
  // are gone, the record entry and the user's choice of the app go too.
  EXPECT_THAT(managed->log(),
              ElementsAre("remove " + kB, "remove " + kC, "remove " + kA, "remove " + k9));
  EXPECT_FALSE(states.State("writer"));
  EXPECT_TRUE(svc->KeptApps().empty());
}

TEST_F(PackageFixture, FailedRemovalKeepsTheChoiceAndNothingInstalledStillAsksTheRunner) {
  managed->install(current);
  ASSERT_TRUE(svc->ChooseApp("writer"));
  managed->removeFails = true;
  auto failed = svc->RemoveCapsule(Background(), "writer", "");
  // The runner's failure is inside the result, so the call itself is ok and Success must be
  // checked. The app stays chosen because its package is still there.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->Success);
  EXPECT_THAT(svc->WaitingApps(), ElementsAre("writer"));

  managed->removeFails = false;
  (void)managed->RemoveCapsule(Background(), current);
  // With the package already gone, removal still counts as a success and drops the choice, so an
  // app cannot stay chosen for lack of something to remove.
  auto none = svc->RemoveCapsule(Background(), "writer", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Success);
  EXPECT_EQ(managed->log().back(), "remove " + kB);
  EXPECT_TRUE(svc->WaitingApps().empty());
}

TEST_F(PackageFixture, RememberedVersionInstalled) {
  auto made = svc->projects().Create(Background(), project::CreateRequest{.Name = "Letter", .Origin = "blank",
                                                                          .CapsuleID = "writer"});
  ASSERT_TRUE(made) << made.error().message();
  // Pins the project to the older release while the catalog offers v1.2.0. The answers below
  // follow the pin: false with nothing installed, true once the older package is, although the
  // catalog's own is never installed.
  auto pinned = svc->projects().Update(made->ID, [&](project::Project& p) -> Result<bool> {
    p.CapsulePackage = project::CapsulePackage{};
    p.CapsulePackage->CapsuleID = "writer";
    p.CapsulePackage->RepoDigest = older.Image;
    p.CapsulePackage->CatalogDigest = older.Digest;
    return true;
  });
  ASSERT_TRUE(pinned) << pinned.error().message();

  auto missing = svc->RememberedVersionInstalled(Background(), made->ID, "");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  managed->install(older);
  auto there = svc->RememberedVersionInstalled(Background(), made->ID, "");
  ASSERT_TRUE(there);
  EXPECT_TRUE(*there);

  // A project that cannot be read is an error, not false, so a caller does not mistake it for a
  // version that has to be downloaded.
  auto unknown = svc->RememberedVersionInstalled(Background(), "proj_missing", "");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(),
              ::testing::StartsWith("read project proj_missing for its remembered version: "));
}


// ---- Against a scripted engine ----

// The podman stand-in as the computer's only podman, playing an engine
// that answers until `stop` and then refuses every command as a stopped
// engine does.
class ScriptedHostPodman {
 public:
  ScriptedHostPodman() : path_("PATH", dir_ / "bin") {
    // bin holds the executable that PATH finds, and standin-machine beside it holds the files that
    // script its behaviour. Both must exist before start() writes the first answers.
    EXPECT_TRUE(MakeDirs(dir_ / "bin/standin-machine", 0755));
    std::filesystem::copy_file(TAVREL_PODMAN_STANDIN, dir_ / "bin/podman");
    ::chmod((dir_ / "bin/podman").c_str(), 0755);
    start();
  }
  // Clears the failure files before it writes the good answer, so it also works as a restart after
  // stop() or failInspect().
  void start() {
    write("state", "running");
    (void)RemoveAll(script("image.exit"));
    (void)RemoveAll(script("image.err"));
    write("image.out", R"([{"Id":"feed","Size":4096}])");
  }
  // The reverse of start(): the good answer is taken away, and the image commands get an exit code
  // and an error text in its place.
  void stop() {
    write("state", "stopped");
    (void)RemoveAll(script("image.out"));
    write("image.exit", "125");
    write("image.err", std::string(kStopped) + "\n");
  }
  // The engine runs, but its image inspect fails with `text`.
  void failInspect(const std::string& text) {
    (void)RemoveAll(script("image.out"));
    // The state file is left alone, which is the difference from stop(): the machine still counts
    // as running while the image answer is an error.
    write("image.exit", "125");
    write("image.err", text + "\n");
  }
  // A missing file reads as "", the same as an engine that was asked nothing.
  std::string calls() const { return ReadFile(script("calls")).value_or(""); }

  static constexpr std::string_view kStopped =
      "Error: Cannot connect to Podman. Please verify your connection to the Linux system";

 private:
  std::string script(const std::string& name) const { return dir_ / ("bin/standin-machine/" + name); }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(script(name), text, 0644));
  }
  // Declared before path_ because PATH is built from it. Members are destroyed in reverse order,
  // so the directory outlives the PATH setting that names it.
  tavrel::testing::TempDir dir_;
  tavrel::testing::ScopedEnv path_;
};

// The engine's ready answer is kept a minute; an engine that stops within
// it shows in the status and fails the removal with the engine's own
// words, and the chosen app stays chosen.
TEST(KeptReadyAnswer, AnEngineThatStoppedIsNeverHidden) {
  ServiceEnv env;
  ScriptedHostPodman engine;
  std::shared_ptr<Service> svc = New();
  ServicePeer::setRunners(*svc, {{"host-podman", std::shared_ptr<runner::CapsuleRunner>(runner::NewPodmanRunner())}});
  const std::string id = svc->catalogSnapshot().Capsules.at(0).ID;
  ASSERT_TRUE(svc->ChooseApp(id));
  auto statusNow = [&] { return svc->CapsuleStatus(Background(), id, "host-podman").at(0); };
  ASSERT_TRUE(statusNow().Available);  // the ready answer is kept from here

  engine.stop();
  // The call is made right after the stop, while the earlier ready answer is still kept. The
  // failure has to come from the engine's own reply, which is why its text is looked for in
  // Message and why no "image rm" may appear among the calls.
  Result<runner::RemoveResult> removed = svc->RemoveCapsule(Background(), id, "host-podman");
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(removed->Success);
  EXPECT_THAT(removed->Message, HasSubstr(std::string(ScriptedHostPodman::kStopped)));
  EXPECT_NE(removed->UserMessage, "Workspace download was removed");
  EXPECT_THAT(svc->KeptApps(), ::testing::Contains(id));
  EXPECT_THAT(engine.calls(), ::testing::Not(HasSubstr("image rm")));

  // The home screen, read while the stopped engine's ready answer is kept.
  engine.start();
  // The engine has to answer once more before the second stop, or there would be no fresh ready
  // answer for the home screen to be misled by.
  ASSERT_TRUE(statusNow().Available);
  engine.stop();
  const AppState home = svc->AppState(Background());
  ASSERT_EQ(home.CapsuleStatus.size(), 1u);
  EXPECT_EQ(home.CapsuleStatus[0].State, "unavailable");
  EXPECT_FALSE(home.CapsuleStatus[0].Available);
  EXPECT_THAT(home.CapsuleStatus[0].Message, HasSubstr(std::string(ScriptedHostPodman::kStopped)));
  EXPECT_FALSE(home.RuntimeStatus.at(0).Ready);  // the same read says so of the runtime
}

// A removal cut short by the quit, or whose inspect fails, removes
// nothing: the app stays chosen and no "image rm" is asked.
TEST(CapsuleRemoval, ACancelledOrFailedInspectLeavesTheAppChosen) {
  ServiceEnv env;
  ScriptedHostPodman engine;
  std::shared_ptr<Service> svc = New();
  ServicePeer::setRunners(*svc, {{"host-podman", std::shared_ptr<runner::CapsuleRunner>(runner::NewPodmanRunner())}});
  const std::string id = svc->catalogSnapshot().Capsules.at(0).ID;
  ASSERT_TRUE(svc->ChooseApp(id));
  ASSERT_TRUE(svc->CapsuleStatus(Background(), id, "host-podman").at(0).Available);

  auto [quit, cancel] = WithCancel(Background());
  // Cancelled before the call, so the outcome does not depend on timing. The engine is still
  // answering at this point, which leaves the context as the one reason for the removal to fail.
  cancel();
  Result<runner::RemoveResult> cut = svc->RemoveCapsule(quit, id, "host-podman");
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_FALSE(cut->Success) << cut->Message;
  EXPECT_THAT(svc->KeptApps(), ::testing::Contains(id));

  engine.failInspect("Error: database is locked");
  Result<runner::RemoveResult> failed = svc->RemoveCapsule(Background(), id, "host-podman");
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  EXPECT_FALSE(failed->Success) << failed->Message;
  EXPECT_THAT(failed->Message, HasSubstr("database is locked"));
  EXPECT_THAT(svc->KeptApps(), ::testing::Contains(id));
  EXPECT_THAT(engine.calls(), ::testing::Not(HasSubstr("image rm")));
}

}  // namespace
}  // namespace tavrel::service
