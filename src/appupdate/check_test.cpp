/*
 * Tests the update check from the request to the final status, along with LatestDownloadURL and
 * CanonicalVersion. The CheckTest fixture talks HTTP to a FakeWorker, for whatever depends on
 * connections, time limits, statuses and body size. The CheckPackages tests hand Check a client
 * with a fixed answer instead, so they can use an invented https origin. Both start from the good
 * manifest built by manifest(), which a test then alters to reach the branch it wants.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "appupdate/appupdate.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::appupdate {
namespace {

using namespace std::chrono_literals;
using fakeworker::FakeWorker;
using fakeworker::Reply;

constexpr const char* kManifestRoute = "/downloads/latest.json";
// The digest of the 9 characters "installer", which agrees with the "bytes" value in the manifest
// below.
const std::string kDigest = "sha256:" + Sha256Hex("installer");

// A manifest offering `version` with a windows-amd64 file on `origin`.
Json manifest(const std::string& origin, const std::string& version = "0.2.0") {
  // "notes" is a key the decoder does not know and must ignore. The linux-amd64 package has no
  // entry in "assets", which does no harm here because only the package of the requested platform
  // is looked up.
  return Json{
      {"version", version},
      {"prerelease", false},
      {"notes", "ignored"},
      {"packages", {{"windows-amd64", "Tavrel-Setup.exe"}, {"linux-amd64", "tavrel.tar.gz"}}},
      {"assets",
       Json::array({
           {{"name", "Tavrel-Setup.exe"}, {"bytes", 9}, {"sha256", kDigest},
            {"url", origin + "/downloads/releases/" + version + "/Tavrel-Setup.exe"}},
       })},
  };
}

// A client that answers every request with `body` and never touches the
// network.
HttpDoer answering(int status, std::string body) {
  // Captures by value, since the client outlives the arguments. It does not call on_head, which
  // fetchLatestRelease needs only when a request fails.
  return [status, body](const Context&, const HttpRequest&) -> Result<HttpResponse> {
    HttpResponse r;
    r.status = status;
    r.body = body;
    return r;
  };
}

InstallSupportCheck supported() {
  // A default Status means success, so this copy counts as able to install.
  return [] { return tavrel::Status(); };
}

// Each test gets a fixture and a FakeWorker of its own, so answers and recorded requests do not
// carry over.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = FakeWorker::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use worker_
    // without a null check.
    ASSERT_TRUE(w.ok()) << w.error().message();
    worker_ = std::move(*w);
  }
  CheckResult check(std::string_view workerURL, std::string_view current = "0.1.0",
                    std::string_view os = "windows", std::string_view arch = "amd64",
                    InstallSupportCheck support = supported()) {
    // The empty HttpDoer makes Check build its own client with the 10-second limit, so real
    // requests go out.
    return Check(Background(), HttpDoer(), workerURL, current, os, arch, support);
  }
  std::unique_ptr<FakeWorker> worker_;
};

TEST_F(CheckTest, NewerReleaseForThisPlatform) {
  worker_->On("GET", kManifestRoute).Always(Reply::Json(200, manifest(worker_->Origin())));
  // The setting's path, query and trailing slash are not used.
  CheckResult r = check(worker_->Origin() + "/base/path/?channel=beta", " v0.1.0 ");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // Comparing the whole text also proves that "offline" is left out when false, and that the
  // current version comes back with its spaces and "v" untouched.
  EXPECT_EQ(DumpJson(ToJson(r.status)),
            R"({"currentVersion":" v0.1.0 ","checked":true,"latestVersion":"0.2.0","available":true,)"
            R"("downloadUrl":")" + worker_->Origin() + R"(/downloads/latest/windows-amd64","installable":true})");
  EXPECT_EQ(r.update.Version, "0.2.0");
  EXPECT_EQ(r.update.Platform, "windows-amd64");
  EXPECT_EQ(r.update.Package.Name, "Tavrel-Setup.exe");
  EXPECT_EQ(r.update.Package.Bytes, 9);
  EXPECT_EQ(r.update.Package.SHA256, kDigest);
  auto requests = worker_->RequestsTo("GET", kManifestRoute);
  ASSERT_EQ(requests.size(), 1u);
  // The "?channel=beta" of the setting must not reach the Worker.
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "");
}

TEST_F(CheckTest, NothingIsAskedWithoutAWorkerOrWithABadOwnVersion) {
  // Both count as blank after trimming, which ends the check without an error but with the current
  // version filled in.
  for (const char* url : {"", "   "}) {
    CheckResult r = check(url);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(DumpJson(ToJson(r.status)),
              R"({"currentVersion":"0.1.0","checked":false,"available":false,"installable":false})");
    EXPECT_TRUE(r.update.Version.empty());
  }
  // The Worker URL is a working one here, so only the version, which lacks its third number, can
  // stop the check.
  CheckResult bad = check(worker_->URL(), "1.2");
  EXPECT_EQ(bad.error.message(), "the app's own version: \"1.2\" is not a semantic version");
  EXPECT_EQ(bad.status.CurrentVersion, "1.2");
  CheckResult notOrigin = check("ftp://example.test/");
  EXPECT_EQ(notOrigin.error.message(), "the Tavrel Worker URL \"ftp://example.test/\" is not an HTTP(S) origin");
  // Covers every call above: none of them may have sent a request to this Worker.
  EXPECT_TRUE(worker_->Requests().empty());
}

TEST_F(CheckTest, UnreachableWorkerIsOfflineNotAnError) {
  // Nothing listens on a port that was just closed.
  std::string closed;
  {
    // Started only to obtain a port. The end of the block destroys it, while the copied origin
    // string lives on.
    auto gone = FakeWorker::Start();
    ASSERT_TRUE(gone.ok());
    closed = (*gone)->Origin();
  }
  CheckResult refused = check(closed);
  EXPECT_TRUE(refused.error.ok()) << refused.error.message();
  EXPECT_TRUE(refused.status.Offline);
  EXPECT_FALSE(refused.status.Checked);
  EXPECT_EQ(DumpJson(ToJson(refused.status)),
            R"({"currentVersion":"0.1.0","checked":false,"offline":true,"available":false,"installable":false})");

  // The client's time limit.
  worker_->On("GET", kManifestRoute).Always(Reply::Json(200, manifest(worker_->Origin())).After(5s));
  // Calls Check directly because the helper's 10-second client would wait out the 5-second delay
  // and succeed. At 200 ms the request ends with a time-out, which must be reported as offline.
  CheckResult slow = Check(Background(), NewHttpClient(200ms), worker_->URL(), "0.1.0", "windows", "amd64", supported());
  EXPECT_TRUE(slow.error.ok()) << slow.error.message();
  EXPECT_TRUE(slow.status.Offline);
}

TEST_F(CheckTest, AnswersThatEndTheCheck) {
  struct Case {
    const char* name;
    Reply reply;
    // Only the start of the message is compared, so "not JSON" can leave the parser's own wording
    // open.
    std::string error;  // "" for none
    bool checked;
    bool available;
  };
  const std::string origin = worker_->Origin();
  Json prerelease = manifest(origin, "0.2.0");
  prerelease["prerelease"] = true;
  // The app's version is 0.1.0 in all rows. "v0.1.0" must compare as equal and 0.0.9 as older:
  // both count as checked, with nothing available. A 404 gives no error either, but leaves the
  // check undone.
  std::vector<Case> cases = {
      {"no manifest", Reply::Empty(404), "", false, false},
      {"server error", Reply::Text(500, "down"), "check for a newer Brannoc Tavrel: the Worker answered HTTP 500",
       false, false},
      {"not JSON", Reply::Text(200, "{"), "decode the stable channel's manifest: ", false, false},
      {"same version", Reply::Json(200, manifest(origin, "v0.1.0")), "", true, false},
      {"older version", Reply::Json(200, manifest(origin, "0.0.9")), "", true, false},
      {"bad version", Reply::Json(200, manifest(origin, "0.2")),
       "the stable channel's version: \"0.2\" is not a semantic version", false, false},
      {"prerelease flag", Reply::Json(200, prerelease), "the stable channel names prerelease 0.2.0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    worker_->On("GET", kManifestRoute).Always(c.reply);
    CheckResult r = check(worker_->URL());
    if (c.error.empty()) {
      EXPECT_TRUE(r.error.ok()) << r.error.message();
    } else {
      EXPECT_EQ(r.error.message().substr(0, c.error.size()), c.error) << r.error.message();
    }
    // The Worker answered in each of these cases, so none may look like a lost connection.
    EXPECT_FALSE(r.status.Offline);
    EXPECT_EQ(r.status.Checked, c.checked);
    EXPECT_EQ(r.status.Available, c.available);
    EXPECT_EQ(r.status.DownloadURL, "");
    // Without a newer version and a usable file, there must be nothing to install.
    EXPECT_TRUE(r.update.Version.empty());
  }
}

TEST_F(CheckTest, ManifestSizeLimit) {
  const std::string body = DumpJson(manifest(worker_->Origin()));
  // Has to equal the client's limit for the manifest, kReleaseManifestMaxBytes.
  const size_t limit = 1048576;
  // Spaces after a JSON value are legal, so the padding changes the size and nothing else. Exactly
  // 1048576 bytes must still be read.
  worker_->On("GET", kManifestRoute).Always(Reply::Text(200, body + std::string(limit - body.size(), ' ')));
  CheckResult atLimit = check(worker_->URL());
  EXPECT_TRUE(atLimit.error.ok()) << atLimit.error.message();
  EXPECT_TRUE(atLimit.status.Checked);

  // One byte more is cut off by the client. What was cut is only a space, so the error has to come
  // from the truncation mark and not from the decoder.
  worker_->On("GET", kManifestRoute).Always(Reply::Text(200, body + std::string(limit + 1 - body.size(), ' ')));
  CheckResult over = check(worker_->URL());
  EXPECT_EQ(over.error.message(), "the stable channel's manifest is too large");
  EXPECT_FALSE(over.status.Checked);
}

TEST(CheckPackages, TheFileMustBeTheWorkersAndWellDescribed) {
  const std::string origin = "https://worker.test";
  struct Case {
    const char* name;
    // Edits a fresh, valid manifest, so each case differs from a good one in a single point.
    std::function<void(Json&)> change;
    std::string error;
  };
  // The URL cases vary host, path, scheme and port one at a time, as all four must match. In the
  // upper-case case substr(7) takes off "sha256:" and insert puts it back unchanged, so only the
  // hex digits are at fault.
  std::vector<Case> cases = {
      {"another host", [](Json& m) { m["assets"][0]["url"] = "https://cdn.test/downloads/releases/x.exe"; },
       "the release's windows-amd64 package is not served by the Tavrel Worker: "
       "\"https://cdn.test/downloads/releases/x.exe\""},
      {"another path", [](Json& m) { m["assets"][0]["url"] = "https://worker.test/files/x.exe"; },
       "the release's windows-amd64 package is not served by the Tavrel Worker: \"https://worker.test/files/x.exe\""},
      {"plain http", [](Json& m) { m["assets"][0]["url"] = "http://worker.test/downloads/releases/x.exe"; },
       "the release's windows-amd64 package is not served by the Tavrel Worker: "
       "\"http://worker.test/downloads/releases/x.exe\""},
      {"another port", [](Json& m) { m["assets"][0]["url"] = "https://worker.test:8443/downloads/releases/x.exe"; },
       "the release's windows-amd64 package is not served by the Tavrel Worker: "
       "\"https://worker.test:8443/downloads/releases/x.exe\""},
      {"no size", [](Json& m) { m["assets"][0]["bytes"] = 0; },
       "the release's windows-amd64 package has no valid size or SHA-256"},
      {"upper-case digest", [](Json& m) { m["assets"][0]["sha256"] = ToUpperASCII(kDigest.substr(7)).insert(0, "sha256:"); },
       "the release's windows-amd64 package has no valid size or SHA-256"},
      {"digest without prefix", [](Json& m) { m["assets"][0]["sha256"] = kDigest.substr(7); },
       "the release's windows-amd64 package has no valid size or SHA-256"},
      {"listed but missing", [](Json& m) { m["packages"]["windows-amd64"] = "Other.exe"; },
       "the release names Other.exe as its windows-amd64 package but does not list it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = manifest(origin);
    c.change(m);
    // The fixed client never connects, so worker.test need not exist.
    CheckResult r = Check(Background(), answering(200, DumpJson(m)), origin, "0.1.0", "windows", "amd64", supported());
    EXPECT_EQ(r.error.message(), c.error);
    // What the check learnt before the file is kept.
    EXPECT_TRUE(r.status.Checked);
    EXPECT_TRUE(r.status.Available);
    EXPECT_EQ(r.status.LatestVersion, "0.2.0");
    EXPECT_EQ(r.status.DownloadURL, "");
    EXPECT_TRUE(r.update.Version.empty());
  }
}

TEST(CheckPackages, PlatformsWithoutAFileOnlyLearnOfTheVersion) {
  const std::string origin = "https://worker.test";
  Json noWindows = manifest(origin);
  // A removed key and an empty name take different halves of the same condition in releasePackage.
  noWindows["packages"].erase("windows-amd64");
  Json emptyName = manifest(origin);
  emptyName["packages"]["windows-amd64"] = "";
  struct Case {
    const char* name;
    Json manifest;
    const char* os;
    const char* arch;
  };
  // The first case ends at the platform table, before the packages are read; the other two end in
  // releasePackage. All three must look the same to the caller.
  for (const Case& c : {Case{"not in the platform table", manifest(origin), "freebsd", "amd64"},
                        Case{"no package for it", noWindows, "windows", "amd64"},
                        Case{"empty package name", emptyName, "windows", "amd64"}}) {
    SCOPED_TRACE(c.name);
    CheckResult r = Check(Background(), answering(200, DumpJson(c.manifest)), origin, "0.1.0", c.os, c.arch, supported());
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_TRUE(r.status.Available);
    EXPECT_EQ(r.status.DownloadURL, "");
    // False although supported() would agree, because Check returns before it asks.
    EXPECT_FALSE(r.status.Installable);
    EXPECT_TRUE(r.update.Version.empty());
  }
}

TEST(CheckPackages, APreReleaseRanksBelowItsRelease) {
  const std::string origin = "https://worker.test";
  // By semantic versioning 0.2.0-rc.1 comes before 0.2.0, so someone running the candidate is
  // offered the final release.
  CheckResult r = Check(Background(), answering(200, DumpJson(manifest(origin, "v0.2.0"))), origin, "0.2.0-rc.1",
                        "windows", "amd64", supported());
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(r.status.Available);
  // The "v" stays, since the version is passed on as served and not in its canonical form.
  EXPECT_EQ(r.status.LatestVersion, "v0.2.0");
  EXPECT_EQ(r.update.Version, "v0.2.0");
}

TEST(CheckPackages, ACopyThatCannotInstallIsOfferedADownload) {
  const std::string origin = "https://worker.test";
  // Two ways of not being installable: a check that refuses, and no check at all.
  for (bool withCheck : {true, false}) {
    SCOPED_TRACE(withCheck);
    // Created anew in each pass, so the line logged in the first cannot show up in the second.
    LogCapture logs;
    InstallSupportCheck unsupported;
    if (withCheck) unsupported = [] { return tavrel::Status(Error("not signed")); };
    CheckResult r = Check(Background(), answering(200, DumpJson(manifest(origin))), origin, "0.1.0", "windows",
                          "amd64", unsupported);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_FALSE(r.status.Installable);
    EXPECT_EQ(r.status.DownloadURL, "https://worker.test/downloads/latest/windows-amd64");
    // The update is still filled in; only the Installable flag tells the two situations apart from
    // a normal offer.
    EXPECT_EQ(r.update.Version, "0.2.0");
    std::vector<std::string> expected;
    if (withCheck) {
      expected = {"appupdate: Tavrel 0.2.0 is offered as a download, since this Tavrel cannot install it itself: "
                  "not signed"};
    }
    // With no check there is no reason to report, so the log must stay empty.
    EXPECT_EQ(logs.Lines(), expected);
  }
}

TEST(LatestDownloadURL, PlatformFirstThenTheSetting) {
  struct Case {
    const char* url;
    const char* os;
    const char* arch;
    std::string want;  // an address, or the error
  };
  // The plan9 row has a blank URL as well, which shows that the platform error comes first. The
  // second row shows that outer spaces and the final slash go while the port stays.
  const Case cases[] = {
      {"https://worker.test/base?q=1", "windows", "arm64", "https://worker.test/downloads/latest/windows-arm64"},
      {" http://127.0.0.1:8080/ ", "linux", "amd64", "http://127.0.0.1:8080/downloads/latest/linux-amd64"},
      {"", "plan9", "amd64", "no Tavrel build is published for plan9/amd64"},
      {"  ", "windows", "arm64", "this Tavrel has no download site configured"},
      {"worker.test", "windows", "arm64", "the Tavrel Worker URL \"worker.test\" is not an HTTP(S) origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> got = LatestDownloadURL(c.url, c.os, c.arch);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
  }
}

TEST(CanonicalVersion, OnlyCanonicalSemanticVersions) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  // Refused are a missing third number, a leading zero, a build part and a second "v". The empty
  // text turns into a lone "v", which is no version either.
  const Case cases[] = {
      {"1.2.3", "v1.2.3"},  {"v1.2.3", "v1.2.3"},    {" 1.2.3-rc.1 ", "v1.2.3-rc.1"},
      {"1.2", nullptr},     {"01.2.3", nullptr},     {"1.2.3+abc", nullptr},
      {"vv1.2.3", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = CanonicalVersion(c.text);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // The error must quote the text as it was passed, before any trimming or added "v".
      EXPECT_EQ(got.error().message(), Quote(c.text) + " is not a semantic version");
    }
  }
}

}  // namespace
}  // namespace tavrel::appupdate
