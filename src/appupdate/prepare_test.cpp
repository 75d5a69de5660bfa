/*
 * Runs Prepare against a local worker over HTTP and TakeInstallNotes against folders written by
 * hand. The fixture starts from an update that would succeed, and each test then spoils one part:
 * the name, the reply, the file on disk or a signer. Besides the error text, the tests look at
 * what is left in the updates folder and how many requests were made, because reuse, cleanup and
 * the order of the steps show only there. Scripted signers stand in for the system's signature
 * query.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "appupdate/appupdate.h"
#include "appupdate/test_signers.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/test_support.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::appupdate {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;
using tavrel::testing::TempDir;
using testing::ScopedSigners;

const std::string kInstaller = "MZ installer bytes of release 0.1.9";

std::string sha(std::string_view body) { return "sha256:" + Sha256Hex(body); }

// Each test gets a new instance, with its own folder, worker and request list.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = FakeWorker::Start();
    ASSERT_TRUE(w.ok()) << w.error().message();
    worker_ = std::move(*w);
    // Only the path is set. The folder does not exist yet, so Prepare has to create it together
    // with its parents.
    updates_ = dir_ / "cache/brannoc-tavrel/updates";
    exe_ = dir_ / "tavrel.exe";
    // The space in the file name is escaped in the request path, while the file on disk keeps a
    // real space.
    worker_->On("GET", "/downloads/releases/0.1.9/Tavrel%20Setup.exe").Always(Reply::Text(200, kInstaller));
  }
  // A different name changes only the file name on disk. The URL, size and digest still describe
  // the served installer.
  Update update(std::string name = "Tavrel Setup.exe") {
    Update u;
    u.Version = "0.1.9";
    u.Platform = "windows-amd64";
    u.Package = Asset{std::move(name), static_cast<int64_t>(kInstaller.size()), sha(kInstaller),
                      worker_->Origin() + "/downloads/releases/0.1.9/Tavrel%20Setup.exe"};
    return u;
  }
  // The empty HttpDoer makes Prepare use its own HTTP client, so requests really reach the worker.
  Result<Prepared> prepare(const Update& u) { return Prepare(Background(), HttpDoer(), u, updates_, exe_); }
  std::string versionDir() { return updates_ + "/0.1.9"; }
  std::string installer() { return versionDir() + "/Tavrel Setup.exe"; }
  size_t downloads() { return worker_->RequestsTo("GET", "/downloads/releases/0.1.9/Tavrel%20Setup.exe").size(); }

  TempDir dir_;
  std::unique_ptr<FakeWorker> worker_;
  std::string updates_, exe_;
  // Both files carry the same subject, so the signer check passes unless a test puts other signers
  // in place.
  ScopedSigners signers_{ScopedSigners::Subjects{{"tavrel.exe", "CN=Brannoc Ltd"}, {"Tavrel Setup.exe", "CN=Brannoc Ltd"}}};
};

TEST_F(PrepareTest, DownloadsVerifiesAndKeepsOnlyThisVersion) {
  // Lays out what has to disappear: an older version with its log, a stray file, and content left
  // in this version's staged folder.
  ASSERT_TRUE(MakeDirs(updates_ + "/0.1.8", 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(updates_ + "/0.1.8/install.log", "old\n", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(updates_ + "/stray.tmp", "x", 0600).ok());
  ASSERT_TRUE(MakeDirs(versionDir() + "/staged/leftover", 0700).ok());

  Result<Prepared> p = prepare(update());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Version, "0.1.9");
  EXPECT_EQ(p->InstallPath, installer());
  EXPECT_EQ(ReadFile(installer()).value_or(""), kInstaller);
  EXPECT_EQ(ReadDirNames(updates_).value_or({}), std::vector<std::string>{"0.1.9"});
  // The installer alone remains, so both the partial file and the staged folder are gone.
  EXPECT_EQ(ReadDirNames(versionDir()).value_or({}), std::vector<std::string>{"Tavrel Setup.exe"});
  struct stat st {};
  ASSERT_EQ(::stat(versionDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto requests = worker_->RequestsTo("GET", "/downloads/releases/0.1.9/Tavrel%20Setup.exe");
  ASSERT_EQ(requests.size(), 1u);
  // The request carries the update marker but neither credentials nor a cookie.
  EXPECT_EQ(requests[0].headers.Get("X-Tavrel-Update"), "1");
  EXPECT_FALSE(requests[0].headers.Has("Authorization"));
  EXPECT_FALSE(requests[0].hasCookie);
  // Both signers were read: Tavrel's and the installer's.
  EXPECT_EQ(signers_->asked, (std::vector<std::string>{exe_, installer()}));

  // A second preparation finds the verified file and asks nothing.
  p = prepare(update());
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Still one request, the one from the first preparation.
  EXPECT_EQ(downloads(), 1u);

  // The same size with other bytes is fetched again and replaced.
  ASSERT_TRUE(WriteFileAtomic(installer(), std::string(kInstaller.size(), 'x'), 0600).ok());
  // The planted file has the right size, so only the digest can give it away.
  p = prepare(update());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(ReadFile(installer()).value_or(""), kInstaller);
}

TEST_F(PrepareTest, NothingToPrepareOrABadName) {
  Update noVersion = update();
  noVersion.Version = "";
  struct Case {
    Update u;
    std::string error;
  };
  // One case for each refusal: no version, no name, a slash, a backslash, a drive colon and a
  // leading dot. The backslash appears doubled in the message because Quote escapes it.
  const Case cases[] = {
      {noVersion, "there is no update to prepare"},
      {update(""), "there is no update to prepare"},
      {update("../Tavrel Setup.exe"), "the update's package name \"../Tavrel Setup.exe\" is not a plain file name"},
      {update("sub\\Setup.exe"), "the update's package name \"sub\\\\Setup.exe\" is not a plain file name"},
      {update("C:Setup.exe"), "the update's package name \"C:Setup.exe\" is not a plain file name"},
      {update(".Setup.exe"), "the update's package name \".Setup.exe\" is not a plain file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Prepared> p = prepare(c.u);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.error);
    // The refusal comes before MakeDirs, so not even the updates folder exists afterwards.
    EXPECT_FALSE(PathExists(updates_));
  }
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(PrepareTest, RejectedDownloadsLeaveNothingBehind) {
  // The installer text is 35 bytes long, so the length cases below report 36 or 34.
  const int64_t n = static_cast<int64_t>(kInstaller.size());
  const std::string other = std::string(kInstaller.size(), 'y');
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // The reply of 1048576 bytes reports the same 36 as the one that is a single byte too long,
  // because the transfer is cut at one byte past the listed size.
  std::vector<Case> cases = {
      {"one byte too many", Reply::Text(200, kInstaller + "!"),
       fmt::format("the update download is {} bytes, but the release lists {}", n + 1, n)},
      {"far too long", Reply::Text(200, std::string(1 << 20, 'z')),
       fmt::format("the update download is {} bytes, but the release lists {}", n + 1, n)},
      {"too short", Reply::Text(200, kInstaller.substr(1)),
       fmt::format("the update download is {} bytes, but the release lists {}", n - 1, n)},
      {"other content", Reply::Text(200, other),
       fmt::format("the update download's SHA-256 is {}, but the release lists {}", sha(other), sha(kInstaller))},
      {"missing", Reply::Empty(404), "download the update: the Worker answered HTTP 404"},
      {"redirect not followed", Reply::Empty(302).Header("Location", "/elsewhere"),
       "download the update: the Worker answered HTTP 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made again in each round, since the round before removed it although its download failed.
    ASSERT_TRUE(MakeDirs(updates_ + "/0.1.7", 0700).ok());
    // Takes the place of the reply registered by SetUp or by the round before.
    worker_->On("GET", "/downloads/releases/0.1.9/Tavrel%20Setup.exe").Always(c.reply);
    Result<Prepared> p = prepare(update());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.error);
    // The older version is gone all the same; neither the target nor the
    // partial file exists.
    EXPECT_EQ(ReadDirNames(updates_).value_or({}), std::vector<std::string>{"0.1.9"});
    // The fallback "?" keeps a folder that cannot be listed from passing as an empty one.
    EXPECT_EQ(ReadDirNames(versionDir()).value_or({"?"}), std::vector<std::string>{});
  }
  // No signer was asked for in any round, because a rejected download returns before Stage.
  EXPECT_TRUE(signers_->asked.empty());

  // A cancelled preparation stops at the request.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before Prepare is called, so the request fails and no partial file is left.
  cancel();
  Result<Prepared> p = Prepare(ctx, HttpDoer(), update(), updates_, exe_);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind("download the update: ", 0), 0u) << p.error().message();
  // The cancellation can still be recognised under the added message text.
  EXPECT_TRUE(Is(p.error(), ErrCanceled()));
  EXPECT_EQ(ReadDirNames(versionDir()).value_or({"?"}), std::vector<std::string>{});
}

TEST_F(PrepareTest, TheInstallersSignerMustBeTavrels) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> subjects;
    std::string error;
  };
  // The subjects must be equal to the letter, and two empty ones do not count as equal. A failed
  // query keeps its own message behind the version prefix.
  const std::vector<Case> cases = {
      {"another publisher", {{"tavrel.exe", "CN=Brannoc Ltd"}, {"Tavrel Setup.exe", "CN=Mallory"}},
       "verify Brannoc Tavrel 0.1.9: the update's installer is signed by \"CN=Mallory\", not Tavrel's \"CN=Brannoc Ltd\""},
      {"unsigned installer", {{"tavrel.exe", "CN=Brannoc Ltd"}},
       "verify Brannoc Tavrel 0.1.9: the update's installer is signed by \"\", not Tavrel's \"CN=Brannoc Ltd\""},
      {"letter case differs", {{"tavrel.exe", "CN=Brannoc Ltd"}, {"Tavrel Setup.exe", "CN=BRANNOC LTD"}},
       "verify Brannoc Tavrel 0.1.9: the update's installer is signed by \"CN=BRANNOC LTD\", not Tavrel's \"CN=Brannoc Ltd\""},
      {"both unsigned", {}, "verify Brannoc Tavrel 0.1.9: the update's installer is signed by \"\", not Tavrel's \"\""},
      {"query failed", {{"tavrel.exe", "CN=Brannoc Ltd"}, {"Tavrel Setup.exe", "error:read the signature of x: boom"}},
       "verify Brannoc Tavrel 0.1.9: read the signature of x: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes over from the fixture's signers for this round. The first round downloads the
    // installer, and later rounds can reuse it, since a signer mismatch does not delete it.
    ScopedSigners signers(c.subjects);
    Result<Prepared> p = prepare(update());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(TakeInstallNotes, ReadsEachVersionsLogOnceInOrder) {
  TempDir dir;
  const std::string updates = dir / "updates";
  // A folder that does not exist yet is the normal first start: no notes and no error.
  EXPECT_TRUE(TakeInstallNotes(updates).Notes.empty());
  EXPECT_TRUE(TakeInstallNotes(updates).Err.ok());

  ASSERT_TRUE(MakeDirs(updates + "/0.1.9", 0700).ok());
  ASSERT_TRUE(MakeDirs(updates + "/0.1.8", 0700).ok());
  ASSERT_TRUE(MakeDirs(updates + "/0.1.7", 0700).ok());  // no log
  // Gives two notes, "a" and "b". The blank line is dropped, and the spaces and the carriage
  // return around "b" are trimmed.
  ASSERT_TRUE(WriteFileAtomic(updates + "/0.1.8/install.log", "a\n\n  b \r\n", 0600).ok());
  // The last line has no newline and must still be read.
  ASSERT_TRUE(WriteFileAtomic(updates + "/0.1.9/install.log", "2026-01-02T03:04:05Z Tavrel opened again", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(updates + "/install.log", "not in a version folder\n", 0600).ok());

  InstallNotes notes = TakeInstallNotes(updates);
  EXPECT_TRUE(notes.Err.ok()) << notes.Err.message();
  // 0.1.9 was created first, yet 0.1.8 comes first here: the order follows the folder names, not
  // their creation.
  EXPECT_EQ(notes.Notes, (std::vector<std::string>{"0.1.8: a", "0.1.8: b", "0.1.9: 2026-01-02T03:04:05Z Tavrel opened again"}));
  EXPECT_FALSE(PathExists(updates + "/0.1.8/install.log"));
  EXPECT_FALSE(PathExists(updates + "/0.1.9/install.log"));
  // Only logs one level down, inside a version folder, are read and removed.
  EXPECT_TRUE(PathExists(updates + "/install.log"));
  EXPECT_TRUE(TakeInstallNotes(updates).Notes.empty());

  // A log that cannot be read keeps what came before it.
  ASSERT_TRUE(WriteFileAtomic(updates + "/0.1.7/install.log", "first\n", 0600).ok());
  // A folder in the log's place exists but cannot be read as a file. 0.1.7 sorts before it, so its
  // note has already been taken.
  ASSERT_TRUE(MakeDirs(updates + "/0.1.8/install.log", 0700).ok());
  notes = TakeInstallNotes(updates);
  EXPECT_EQ(notes.Notes, std::vector<std::string>{"0.1.7: first"});
  EXPECT_EQ(notes.Err.message().rfind("read the update install log " + updates + "/0.1.8/install.log: ", 0), 0u)
      << notes.Err.message();
}

// A plain file in place of the folder fails with something other than "does not exist", which is
// the only listing failure passed over in silence.
TEST(TakeInstallNotes, AFolderThatCannotBeListedIsReported) {
  TempDir dir;
  const std::string notAFolder = dir / "updates";
  ASSERT_TRUE(WriteFileAtomic(notAFolder, "x", 0600).ok());
  InstallNotes notes = TakeInstallNotes(notAFolder);
  EXPECT_TRUE(notes.Notes.empty());
  EXPECT_EQ(notes.Err.message().rfind("list the updates folder " + notAFolder + ": ", 0), 0u) << notes.Err.message();
}

}  // namespace
}  // namespace tavrel::appupdate
