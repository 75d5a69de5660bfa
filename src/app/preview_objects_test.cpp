/*
 * Tests the preview route from both ends: requests over a running browser bridge, and direct calls
 * to the app's PreviewObjects where an HTTP client would alter the path or no bridge is needed.
 * The fixture creates a project through the operations table, then writes a session document, one
 * blob and an ordinary file straight into its working folder, so the tests can tell what is served
 * from what is refused. Two tests without the fixture cover a run with previews off and the making
 * of tokens.
 */
#include "app/preview_objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "base/fs.h"

namespace tavrel::app {
namespace {

const std::string kBlob = ".session-objects/" + std::string(64, 'a');
// Ends in "0" so that a test can change the last character alone and still have a token of the
// right length.
const std::string kToken = std::string(63, 'f') + "0";

class PreviewRoute : public ::testing::Test {
 protected:
  // The project has to exist before the files are written, since its working folder comes from the
  // service. notes.txt is a real file there, so its 404 shows a refusal and not a missing file.
  void SetUp() override {
    app_ = env_.newApp(kToken);
    auto created = app_->operations().Call(Background(), "CreateProject",
                                           Json::parse(R"([{"name":"Poster","origin":"blank"}])"));
    ASSERT_TRUE(created) << created.error().message();
    id_ = (*created)["id"];
    working_ = (*app_->service().GetProject(id_)).WorkingDir;
    ASSERT_TRUE(WriteFileAtomic(working_ + "/.session-document.json", R"({"captures":[]})", 0600));
    ASSERT_TRUE(MakeDirs(working_ + "/.session-objects", 0700));
    ASSERT_TRUE(WriteFileAtomic(working_ + "/" + kBlob, blob_, 0600));
    ASSERT_TRUE(WriteFileAtomic(working_ + "/notes.txt", "private", 0600));
    auto b = BrowserBridge::Start(*app_, {});
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
  }

  // An empty token sends no access header at all. The path's leading slash is dropped before it is
  // joined to the bridge's URL.
  BridgeAnswer get(const std::string& method, const std::string& path, const std::string& token = kToken) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.push_back({std::string(kPreviewAccessHeader), token});
    return bridgeRequest(method, bridge_->URL() + path.substr(1), "", headers);
  }

  AppEnv env_;
  std::unique_ptr<App> app_;
  // Declared after app_, so it is destroyed before the app it was started on.
  std::unique_ptr<BrowserBridge> bridge_;
  std::string id_, working_;
  // 100003 bytes, more than the 64 KiB buffer serve reads into, so sending it takes at least two
  // reads. The different ending makes a lost tail show up in the comparison.
  const std::string blob_ = std::string(100000, 'x') + "end";
};

TEST_F(PreviewRoute, AnswersByTheTable) {
  const std::string route = "/tavrel-preview-objects/" + id_ + "/";
  std::string lastWrong = kToken;
  lastWrong.back() = '1';
  struct Case {
    std::string name, method, path, token;
    int status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"HEAD", "HEAD", route + kBlob, kToken, 405, ""},
           {"POST", "POST", route + kBlob, kToken, 405, "preview objects are read with GET\n"},
           {"no token", "GET", route + kBlob, "", 403, "not allowed\n"},
           {"last character wrong", "GET", route + kBlob, lastWrong, 403, "not allowed\n"},
           {"one character short", "GET", route + kBlob, kToken.substr(1), 403, "not allowed\n"},
           {"project without a slash", "GET", "/tavrel-preview-objects/" + id_, kToken, 404, "not a preview object\n"},
           {"empty project", "GET", "/tavrel-preview-objects//" + kBlob, kToken, 404, "not a preview object\n"},
           {"working-area file", "GET", route + "notes.txt", kToken, 404, "not a preview object\n"},
           {"escaped dot-dot", "GET", route + "%2E%2E/" + id_ + "/notes.txt", kToken, 404, "not a preview object\n"},
           {"missing blob", "GET", route + ".session-objects/" + std::string(64, 'b'), kToken, 404,
            "not a preview object\n"},
           {"unknown project", "GET", "/tavrel-preview-objects/proj_gone/" + kBlob, kToken, 404,
            "not a preview object\n"},
       }) {
    BridgeAnswer a = get(c.method, c.path, c.token);
    EXPECT_EQ(a.status, c.status) << c.name;
    // The HEAD case leaves its text empty to skip this check and compare the status alone.
    if (!c.text.empty()) EXPECT_EQ(a.text, c.text) << c.name;
  }

  // Paths a client sends as they are (the client above cleans "..").
  for (const std::string& path : {route + ".session-objects/../notes.txt", route + "../" + id_ + "/notes.txt",
                                  "/tavrel-preview-objects/../" + kBlob, "/tavrel-preview-objects/./" + kBlob}) {
    // Calling answer directly keeps the dots in place. The first two paths carry ".." in the
    // object name, which the source must refuse; the last two have ".." and "." as the project id,
    // which answer refuses itself.
    EXPECT_EQ(app_->previews().answer("GET", path, kToken).Status, 404) << path;
  }

  BridgeAnswer ok = get("GET", route + kBlob);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.text, blob_);
  EXPECT_EQ(ok.headers.Get("Content-Length"), std::to_string(blob_.size()));
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(ok.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get("GET", route + ".session-document.json").text, R"({"captures":[]})");
}

// Compares the whole JSON text, so key names and their order count. The sizes are those of the
// fixture's files, 15 bytes for {"captures":[]} and 100003 for the blob, and notes.txt must not be
// listed.
TEST_F(PreviewRoute, AccessNamesTheRouteTheHeaderAndTheObjects) {
  auto access = app_->operations().Call(Background(), "GetProjectPreviewAccess", Json::array({id_}));
  ASSERT_TRUE(access) << access.error().message();
  EXPECT_EQ(DumpJson(*access),
            R"({"projectId":")" + id_ + R"(","objects":[{"path":".session-document.json","sizeBytes":15},)" +
                R"({"path":")" + kBlob + R"(","sizeBytes":100003}],"route":"/tavrel-preview-objects/)" + id_ +
                R"(/","accessHeader":"X-Tavrel-Preview-Access","accessToken":")" + kToken + R"("})");
  // The page reads what it was given.
  EXPECT_EQ(get("GET", (*access)["route"].get<std::string>() + kBlob).status, 200);

  auto gone = app_->operations().Call(Background(), "GetProjectPreviewAccess", Json::array({"proj_gone"}));
  ASSERT_FALSE(gone);
  // Only the prefix added by access is checked; the rest is the source's own message.
  EXPECT_THAT(gone.error().message(), ::testing::StartsWith("list the project's preview objects: "));
}

// An explicit empty token turns previews off, unlike no token, which makes a random one. The
// request sends an empty header, equal to the empty token, and must still get 403.
TEST(PreviewRouteOff, WithoutATokenNothingIsServed) {
  AppEnv env;
  auto app = env.newApp("");
  auto access = app->previews().access("proj_any");
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error().message(), "project previews are unavailable in this run");
  EXPECT_EQ(app->previews().answer("GET", "/tavrel-preview-objects/p/.session-document.json", "").Status, 403);
}

TEST(PreviewToken, IsFreshForEachRun) {
  AppEnv env;
  auto a = env.newApp();
  auto b = env.newApp();
  // 32 random bytes written as hex, two characters each, give 64.
  EXPECT_EQ(a->previews().token().size(), 64u);
  EXPECT_NE(a->previews().token(), b->previews().token());
}

}  // namespace
}  // namespace tavrel::app
