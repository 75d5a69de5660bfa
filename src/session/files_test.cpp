/*
 * Runs the workspace file routes against a fake capsule and checks both sides: the result the
 * caller gets, and the request the capsule logged or the files it left on disk. The fixture starts
 * a capsule that serves a real folder, so uploads, downloads and deletes can be verified by
 * reading that folder. Where a test needs an answer the folder would not give, it puts a canned
 * reply on the route first. The payload, address and reserve tests need no capsule and call the
 * functions directly. Refused calls are checked by an empty request log.
 */
#include "session/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/test_support.h"
#include "session/model.h"
#include "testing/fakecapsule/fake_capsule.h"

namespace tavrel::session {
namespace {

using namespace std::chrono_literals;
using fakecapsule::FakeCapsule;
using fakecapsule::Reply;

// Sent as the session cookie; tests compare it with what the capsule logged, and pass "" instead
// to check that no cookie goes out.
constexpr const char* kToken = "tv_0123456789abcdef0123456789abcdef";
const Client kClient{30s};

// Gives null when the error is of another kind, so tests assert on the pointer before they read
// Details through it.
const RuntimeError* runtimeError(const tavrel::Error& e) { return e.As<RuntimeError>(); }

// A capsule whose workspace is a real folder.
class FilesTest : public ::testing::Test {
 protected:
  // The folder has to exist before the capsule is told to serve it. A failed assertion here makes
  // GoogleTest skip the test body, so tests may use cap_ without checking it.
  void SetUp() override {
    auto cap = FakeCapsule::Start();
    ASSERT_TRUE(cap.ok()) << cap.error().message();
    cap_ = std::move(*cap);
    ASSERT_TRUE(MakeDirs(workspace(), 0700).ok());
    cap_->ServeWorkspace(workspace());
  }
  // Sits inside tmp_ next to the sources and targets of the tests, so a listing of tmp_ shows it
  // as well.
  std::string workspace() const { return tmp_ / "workspace"; }
  std::string files() const { return cap_->URL() + "/agent/files"; }
  // Makes the parent folders too. An assertion that fails in here leaves only this helper: the
  // test is marked failed but runs on.
  void write(const std::string& path, std::string_view data) {
    ASSERT_TRUE(MakeDirs(DirName(path), 0700).ok());
    ASSERT_TRUE(WriteFileAtomic(path, data, 0600).ok());
  }

  // Declared before cap_, so it is destroyed after it: the capsule goes away before the folder it
  // serves.
  testing::TempDir tmp_;
  std::unique_ptr<FakeCapsule> cap_;
};

TEST_F(FilesTest, ListingLeavesLockFilesOut) {
  write(workspace() + "/docs/report.odt", "abc");
  write(workspace() + "/docs/.~lock.report.odt#", "lock");
  // A folder whose name matches the lock file pattern stays in the listing; the filter applies to
  // files only.
  ASSERT_TRUE(MakeDirs(workspace() + "/.~lock.dir#", 0700).ok());
  auto got = FetchFiles(Background(), kClient, files(), kToken);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> paths;
  for (const auto& f : *got) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{".~lock.dir#", "docs", "docs/report.odt"}));
  // Index 2 is docs/report.odt, written above with the three bytes "abc".
  EXPECT_EQ((*got)[2].Size, 3);
  EXPECT_EQ((*got)[2].Name, "report.odt");
  EXPECT_TRUE((*got)[1].IsDirectory);
  EXPECT_EQ(cap_->RequestsTo("GET", "/agent/files")[0].SessionCookie(), kToken);

  // The body is a valid, empty listing, so only the status can make this fail: a non-OK answer
  // must not pass for an empty workspace.
  cap_->On("GET", "/agent/files").Handle(nullptr).Always(Reply::Json(503, {{"files", Json::array()}}));
  got = FetchFiles(Background(), kClient, files(), kToken);
  ASSERT_FALSE(got.ok());
  ASSERT_NE(runtimeError(got.error()), nullptr);
  EXPECT_EQ(got.error().message(), "files route returned a non-OK status: workspace files are not available");
  EXPECT_EQ(runtimeError(got.error())->Details.at("status"), 503);

  // Here the status is fine and the body is not JSON, which gives a message of its own.
  cap_->On("GET", "/agent/files").Always(Reply::Text(200, "<html>"));
  got = FetchFiles(Background(), kClient, files(), "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "route did not return JSON: workspace files are not available");
  EXPECT_FALSE(cap_->RequestsTo("GET", "/agent/files").back().hasCookie);
}

TEST(ValidateFilesPayloadTest, Table) {
  auto parse = [](const char* text) { return ParseJson(text).value(); };
  // Four entries go in and three come out. The third is dropped as a lock file although its
  // separator is a backslash; the fourth has a lock file's name but is a directory, so it stays.
  auto ok = ValidateFilesPayload(parse(R"({"files":[
      {"path":"a/b.txt","size":12.9},
      {"path":"c","name":""},
      {"path":"d\\.~lock.x#"},
      {"path":"e/.~lock.y#/","isDirectory":true,"downloadUrl":"http://x/d","name":5}]})"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->size(), 3u);
  // A fractional size is cut, not rounded: 12.9 becomes 12.
  EXPECT_EQ((*ok)[0].Size, 12);
  EXPECT_EQ((*ok)[0].Name, "b.txt");
  // A name given as "" is kept. Only a missing name, as in the first entry, or one that is not a
  // string, as in the last, is taken from the path.
  EXPECT_EQ((*ok)[1].Name, "");
  EXPECT_TRUE((*ok)[2].IsDirectory);
  // The trailing "/" of the path does not count, otherwise the derived name would be empty.
  EXPECT_EQ((*ok)[2].Name, ".~lock.y#");
  EXPECT_EQ((*ok)[2].DownloadURL, "http://x/d");
  // Size 0, a false directory flag and empty strings are left out of the JSON.
  EXPECT_EQ(DumpJson(ToJson((*ok)[1])), R"({"path":"c"})");

  struct Case {
    const char* payload;
    const char* message;
    // The key that Details must hold: the payload itself when the list is absent, the entry's
    // position when one entry is bad.
    const char* detail;
  } bad[] = {
      {R"({})", "files payload does not contain a files list", "payload"},
      {R"({"files":{"a":1}})", "files payload does not contain a files list", "payload"},
      {R"({"files":[{"path":"a"},3]})", "files entry is not an object", "index"},
      {R"({"files":[{"path":""}]})", "files entry is missing path", "index"},
      {R"({"files":[{"path":7}]})", "files entry is missing path", "index"},
  };
  for (const auto& c : bad) {
    auto got = ValidateFilesPayload(parse(c.payload));
    ASSERT_FALSE(got.ok()) << c.payload;
    const RuntimeError* re = runtimeError(got.error());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Message, c.message) << c.payload;
    EXPECT_EQ(re->UserMessage, "workspace files are not available");
    EXPECT_EQ(re->Details.count(c.detail), 1u) << c.payload;
  }
  // The index counts from zero, so the second entry reports 1. One bad entry fails the whole
  // listing, even after a good one.
  EXPECT_EQ(runtimeError(ValidateFilesPayload(parse(R"({"files":[{"path":"a"},3]})")).error())->Details.at("index"),
            1);
}

// The query comes out sorted by key and form-encoded (space as "+", "/" as "%2F"). A "path"
// already in the address is replaced, other values such as z=1 survive, and an address with a
// broken escape comes back unchanged.
TEST(FilesRouteURLTest, Table) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {filesRouteURL("http://h:1/agent/files//", "", ""), "http://h:1/agent/files"},
      {filesRouteURL("http://h:1/agent/files/", "/download", "a b/c&d.txt"),
       "http://h:1/agent/files/download?path=a+b%2Fc%26d.txt"},
      {filesRouteURL("http://h:1/f?z=1&path=old", "", "new"), "http://h:1/f?path=new&z=1"},
      {uploadRouteURL("http://h:1/f", "", ""), "http://h:1/f/upload"},
      {uploadRouteURL("http://h:1/f", "assets", "keep-both"), "http://h:1/f/upload?existing=keep-both&path=assets"},
      {uploadRouteURL("http://h:1/f", "", "replace"), "http://h:1/f/upload?existing=replace"},
      {filesRouteURL("http://h:1/%zz", "", "a"), "http://h:1/%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(FilesTest, UploadLargeFileThenNameTaken) {
  // Large enough that holding it whole would show; small enough for CI.
  std::string source = tmp_ / "big.bin";
  {
    std::string block(1 << 20, '\0');
    // Gives 0, 131, 11 (262 % 251) and so on. With varied bytes a shifted piece changes the hash,
    // which a file of zeros would hide.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::string data;
    // 48 blocks of 1 MiB, the 48 << 20 bytes expected below.
    for (int i = 0; i < 48; ++i) data += block;
    write(source, data);
  }
  auto wantHash = Sha256FileHex(source);
  ASSERT_TRUE(wantHash.ok());

  // The folder is given with a trailing "/", yet the query sent is path=assets and the resulting
  // path has a single separator.
  auto up = UploadFile(Background(), kClient, files(), kToken, source, "assets/", "");
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_TRUE(up->OK);
  EXPECT_EQ(up->Path, "assets/big.bin");
  EXPECT_EQ(up->Size, 48 << 20);
  EXPECT_EQ(up->SourcePath, source);
  EXPECT_FALSE(up->NameTaken);

  auto log = cap_->RequestsTo("POST", "/agent/files/upload");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].SessionCookie(), kToken);
  EXPECT_EQ(log[0].query, "path=assets");
  ASSERT_EQ(log[0].parts.size(), 1u);
  EXPECT_EQ(log[0].parts[0].name, "file");
  EXPECT_EQ(log[0].parts[0].filename, "big.bin");
  EXPECT_EQ(log[0].parts[0].size, 48 << 20);
  // The hash of the source is compared twice: with the part as the capsule received it, and with
  // the file it stored.
  EXPECT_EQ(log[0].parts[0].sha256, *wantHash);
  EXPECT_EQ(Sha256FileHex(workspace() + "/assets/big.bin").value(), *wantHash);

  // The same name again: the capsule asks what to do.
  write(tmp_ / "small/big.bin", "new");
  std::string small = tmp_ / "small/big.bin";
  auto again = UploadFile(Background(), kClient, files(), kToken, small, "assets", "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  // A taken name is an answer, not an error: the Result is ok while OK inside it is false, so
  // callers must look at both.
  EXPECT_FALSE(again->OK);
  ASSERT_TRUE(again->NameTaken);
  EXPECT_EQ(again->NameTaken->Name, "big.bin");
  EXPECT_EQ(again->NameTaken->KeepBothName, "big (1).bin");
  // ok, path and size are written even when empty, while an empty target path, message or pending
  // upload is left out.
  EXPECT_EQ(DumpJson(ToJson(*again)),
            R"({"ok":false,"path":"","size":0,"sourcePath":")" + small +
                R"(","nameTaken":{"name":"big.bin","keepBothName":"big (1).bin"}})");

  // This must come before the replace: it stores the new bytes under "big (1).bin" and leaves
  // big.bin as it was for the next call to overwrite.
  auto both = UploadFile(Background(), kClient, files(), kToken, small, "assets", "keep-both");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->Path, "assets/big (1).bin");
  EXPECT_EQ(cap_->RequestsTo("POST", "/agent/files/upload").back().query, "existing=keep-both&path=assets");
  auto replaced = UploadFile(Background(), kClient, files(), kToken, small, "assets", "replace");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(ReadFile(workspace() + "/assets/big.bin").value(), "new");
}

TEST_F(FilesTest, UploadRefusalsSendNothing) {
  std::string source = tmp_ / "a.txt";
  write(source, "abc");
  struct Case {
    std::string source, folder, choice, err;
  } cases[] = {
      {source, "", "overwrite", "unknown choice \"overwrite\" for a name the project already holds"},
      {tmp_.path(), "", "", "source file is a directory: " + tmp_.path()},
      {tmp_ / "missing", "", "", "stat " + (tmp_ / "missing") + ": No such file or directory"},
      {source, "../up", "", "project path escapes workspace: ../up"},
      {source, "a?b", "", "invalid project path: a?b"},
  };
  for (const auto& c : cases) {
    auto got = UploadFile(Background(), kClient, files(), kToken, c.source, c.folder, c.choice);
    ASSERT_FALSE(got.ok()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // Choice, source and folder are all checked before anything is sent, so five refusals leave no
  // request behind.
  EXPECT_TRUE(cap_->Requests().empty());
}

TEST_F(FilesTest, UploadAnswers) {
  std::string source = tmp_ / "a.txt";
  write(source, "abcd");
  struct Case {
    const char* name;
    Reply reply;
    bool wantErr;
    const char* errText;
    bool ok;
    // When the answer has no size, that of the local file stands in: 4 for "abcd". A missing "ok"
    // counts as false, even with status 200.
    int64_t size;
  } cases[] = {
      {"409 without nameTaken", Reply::Json(409, {{"error", "conflict"}}), true,
       "file upload returned a non-OK status: file could not be uploaded to the workspace", false, 0},
      {"200 without size", Reply::Json(200, {{"ok", true}}), false, "", true, 4},
      {"200 without ok", Reply::Json(200, {{"size", 9}}), false, "", false, 9},
      {"not json", Reply::Text(200, "<html>"), true,
       "route did not return JSON: workspace request returned an invalid response", false, 0},
  };
  for (const auto& c : cases) {
    cap_->On("POST", "/agent/files/upload").Handle(nullptr).Always(c.reply);
    auto got = UploadFile(Background(), kClient, files(), "", source, "", "");
    if (c.wantErr) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.errText) << c.name;
      EXPECT_NE(runtimeError(got.error()), nullptr);
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->OK, c.ok) << c.name;
      EXPECT_EQ(got->Size, c.size) << c.name;
    }
  }
  cap_->On("POST", "/agent/files/upload").Always(Reply::Json(200, {{"ok", true}, {"pendingUpload", {{"id", 1}}}}));
  auto pending = UploadFile(Background(), kClient, files(), "", source, "", "");
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->PendingUpload, (Json{{"id", 1}}));
  // Covers the four cases and the pending upload: an empty token sends no cookie, and a blank
  // folder and choice add no query.
  for (const auto& r : cap_->RequestsTo("POST", "/agent/files/upload")) {
    EXPECT_FALSE(r.hasCookie);
    EXPECT_EQ(r.query, "");
  }
}

TEST_F(FilesTest, Download) {
  write(workspace() + "/docs/a.txt", "contents");
  std::string target = tmp_ / "out/copy.txt";
  // The path inside the capsule is reduced to the workspace path docs/a.txt, which is what the
  // query and the result carry. The folder "out" does not exist yet, so the download has to create
  // it.
  auto got = DownloadFile(Background(), kClient, files(), kToken, "/tmp/project/docs/a.txt", target);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->OK);
  EXPECT_EQ(got->Path, "docs/a.txt");
  EXPECT_EQ(got->TargetPath, target);
  EXPECT_EQ(got->Size, 8);
  EXPECT_EQ(ReadFile(target).value(), "contents");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The downloaded file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto log = cap_->RequestsTo("GET", "/agent/files/download");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query, "path=docs%2Fa.txt");
  EXPECT_EQ(log[0].SessionCookie(), kToken);

  // Into an existing folder, under the path's last element.
  got = DownloadFile(Background(), kClient, files(), kToken, "docs/a.txt", tmp_ / "out");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->TargetPath, (tmp_ / "out") + "/a.txt");
}

TEST_F(FilesTest, FailedDownloadKeepsTheExistingFile) {
  std::string target = tmp_ / "keep.txt";
  write(target, "precious");
  // The capsule answers 404 here. Its status and body end up in Details, while the message stays
  // general.
  auto got = DownloadFile(Background(), kClient, files(), kToken, "missing.txt", target);
  ASSERT_FALSE(got.ok());
  const RuntimeError* re = runtimeError(got.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Error(), "file download returned a non-OK status: workspace file could not be downloaded");
  EXPECT_EQ(re->Details.at("status"), 404);
  EXPECT_NE(re->Details.at("body").get<std::string>().find("file not found"), std::string::npos);
  EXPECT_EQ(ReadFile(target).value(), "precious");

  // A success other than 200 writes nothing.
  cap_->On("GET", "/agent/files/download").Handle(nullptr).Always(Reply::Text(206, "part"));
  got = DownloadFile(Background(), kClient, files(), kToken, "x.txt", target);
  ASSERT_FALSE(got.ok());
  ASSERT_NE(runtimeError(got.error()), nullptr) << got.error().message();
  EXPECT_EQ(runtimeError(got.error())->Details.at("status"), 206);
  EXPECT_EQ(ReadFile(target).value(), "precious");

  // A body cut short mid-way.
  cap_->On("GET", "/agent/files/download").Handle(nullptr).Always(
      Reply::Text(200, "partial").Header("Content-Length", "100000"));
  // The header promises 100000 bytes and seven arrive, so the status alone cannot tell that this
  // download failed.
  got = DownloadFile(Background(), kClient, files(), kToken, "x.txt", target);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ReadFile(target).value(), "precious");
  // The full list of names shows that none of the three failures left a temporary file beside the
  // target.
  EXPECT_EQ(ReadDirNames(tmp_.path()).value(), (std::vector<std::string>{"keep.txt", "workspace"}));
}

// A capsule that sends a file without end fills the disk only down to the
// reserve: the download stops with an error that says so, the partial file
// is gone and the file the download was to replace stays as it was.
TEST_F(FilesTest, AnEndlessBodyStopsAtTheDisksReserve) {
  // A file system of its own, 256 MiB in size, bounds what the endless body can write and keeps
  // the machine's real disk out of it.
  testing::ScopedTmpfs disk(tmp_ / "small", "size=256m,mode=0700");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  const std::string target = tmp_ / "small/video.mp4";
  write(target, "precious");
  cap_->On("GET", "/agent/files/download").Handle(nullptr).Always(Reply::File("/dev/zero"));

  struct Case {
    const char* name;
    FreeSpaceReserve reserve;
    const char* says;
  };
  // Two percent of 256 MiB is about 5 MiB, so MinBytes decides in both cases. The default 1 GiB is
  // more than the whole disk, so no body fits; 64 MiB lets roughly 192 MiB in before the stop.
  const std::vector<Case> cases = {
      {"the default reserve", FreeSpaceReserve{}, "1.0 GiB"},
      {"a reserve below the disk's size", FreeSpaceReserve{.MinBytes = 64 << 20}, "64.0 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DownloadFile(Background(), kClient, files(), kToken, "renders/video.mp4", target, c.reserve);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "the download of renders/video.mp4 to " + target +
                                         " stopped: its disk would keep less than " + c.says + " free");
    // A target that is gone reads as "" and fails the comparison, so the loop can go on to the
    // next case.
    EXPECT_EQ(ReadFile(target).value_or(""), "precious");
    // The temporary file lies in this same folder, so a single name means it was removed. The next
    // case also needs the space back.
    EXPECT_EQ(ReadDirNames(tmp_ / "small").value(), std::vector<std::string>{"video.mp4"});
  }
  // What fits above the reserve still arrives.
  write(workspace() + "/renders/small.mp4", std::string(1 << 20, 'v'));
  cap_->On("GET", "/agent/files/download").Handle(nullptr).Always(Reply::File(workspace() + "/renders/small.mp4"));
  // 1 MiB on a 256 MiB disk leaves far more than the 64 MiB reserve, so the same target is now
  // replaced.
  auto got = DownloadFile(Background(), kClient, files(), kToken, "renders/small.mp4", target,
                          FreeSpaceReserve{.MinBytes = 64 << 20});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Size, 1 << 20);
  EXPECT_EQ(ReadFile(target).value_or("").size(), size_t{1} << 20);
}

// The larger of the floor and the share of the file system.
TEST(FreeSpaceReserve, IsTheLargerOfItsFloorAndItsShare) {
  const FreeSpaceReserve standard;
  // Two percent of 10 GiB is about 0.2 GiB, below the 1 GiB floor, so the floor holds. At 1000 GiB
  // the share is 20 GiB and wins; the two meet at 50 GiB.
  EXPECT_EQ(standard.For(10ull << 30), 1ull << 30);
  EXPECT_EQ(standard.For(1000ull << 30), 20ull << 30);
}

TEST_F(FilesTest, Delete) {
  write(workspace() + "/gone.txt", "x");
  ASSERT_TRUE(DeleteFile(Background(), kClient, files(), kToken, "gone.txt").ok());
  EXPECT_FALSE(PathExists(workspace() + "/gone.txt"));
  auto log = cap_->RequestsTo("DELETE", "/agent/files");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query, "path=gone.txt");
  EXPECT_EQ(log[0].SessionCookie(), kToken);

  // Deleting a file that is already gone is an error, not a silent success.
  Status st = DeleteFile(Background(), kClient, files(), kToken, "gone.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "file delete returned a non-OK status: workspace file could not be deleted");

  // Never a DELETE without its path.
  cap_->ClearLog();
  // Empty and "." both name no file inside the workspace, but fail with different messages.
  EXPECT_EQ(DeleteFile(Background(), kClient, files(), kToken, "").error().message(), "invalid project path: ");
  EXPECT_EQ(DeleteFile(Background(), kClient, files(), kToken, ".").error().message(),
            "project path escapes workspace: .");
  // filesRouteURL returns an address it cannot parse without the query, so DeleteFile has to
  // refuse it rather than send a request that names no file.
  st = DeleteFile(Background(), kClient, cap_->URL() + "/agent/files%zz", kToken, "a.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("invalid files address"), std::string::npos);
  EXPECT_TRUE(cap_->Requests().empty());
}

}  // namespace
}  // namespace tavrel::session
