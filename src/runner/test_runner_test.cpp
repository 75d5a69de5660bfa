/*
 * Drives a real TestRunner through its contract and fetches the fake capsule's routes over HTTP.
 * The fixture supplies a temporary directory, a session starter and a request helper. GoogleTest
 * builds a new fixture for each test, so no server, session or file list carries over from one to
 * the next. Within a test the steps build on each other, above all in the file test, where later
 * expectations depend on the earlier uploads and deletions.
 */
#include "runner/test_runner.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/test_support.h"
#include "base/http_client.h"

namespace tavrel::runner {
namespace {

// The contract's routes are paths that testCapsuleRoutes serves, so URLs built from them can be
// fetched. The image name reappears in the expected facts.
catalog::Capsule testCapsule() {
  catalog::Capsule c;
  c.ID = "gimp";
  c.AppID = "gimp";
  c.Image = "ghcr.io/maker/gimp:3";
  c.Contract.BrowserEntryPath = "/";
  c.Contract.AgentHealthRoute = "/agent/health";
  c.Contract.FilesRoute = "/agent/files";
  c.Contract.StartupHealthRoute = "/health-check";
  c.Contract.PredictionRoute = "/predictions";
  return c;
}

class TestRunnerTest : public ::testing::Test {
 protected:

  // A failed start is reported and yields an empty handle, because the ASSERT macros cannot be
  // used in a function that returns a value. The streamed message is evaluated only on failure, so
  // error() is not called on a good result.
  session::Handle start() {
    RunOptions opts;
    opts.Capsule = testCapsule();
    opts.Request.ProjectDir = JoinPath(dir_, "project");
    opts.Request.CapsuleID = "gimp";
    // Counts calls so that a test can show the runner makes none.
    opts.OnPageOpen = [this](const session::Handle&) { ++pageOpens_; };
    auto h = runner_.RunSession(Background(), opts);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? *h : session::Handle{};
  }

  HttpResponse get(const std::string& url, std::string method = "GET", std::string host = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.url = url;
    // The server is on loopback, so a proxy set in the environment must not take the request.
    req.use_environment_proxy = false;
    req.timeout = std::chrono::seconds(10);
    // Overrides the header alone: the connection still goes to the address in the URL, which lets
    // a test reach the server under a foreign name.
    if (!host.empty()) req.headers.Set("Host", host);
    auto res = HttpDo(Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : HttpResponse{};
  }

  TestRunner runner_;
  testing::TempDir tmp_;
  // Has to stay below tmp_: members are initialised in declaration order, and this one reads tmp_.
  const std::string dir_ = tmp_.path();
  int pageOpens_ = 0;
};

TEST_F(TestRunnerTest, EveryCapsuleIsReadyAndAvailable) {
  catalog::Capsule c = testCapsule();
  c.Digest = "sha256:" + std::string(64, 'b');  // the canned facts stay as they are
  EXPECT_EQ(runner_.Kind(), "test");
  RuntimeStatus ready = runner_.EnsureReady(Background(), c);
  EXPECT_TRUE(ready.Ready);
  EXPECT_EQ(ready.Message, "test runtime is ready");
  EXPECT_EQ(ready.Diagnostics, (Diagnostics{{"capsuleId", "gimp"}, {"image", "ghcr.io/maker/gimp:3"}}));
  EXPECT_TRUE(runner_.SetupRuntime(Background(), c).Success);

  runner::CapsuleStatus status = runner_.CapsuleStatus(Background(), c);
  EXPECT_EQ(status.State, "available");
  EXPECT_EQ(status.Message, "test capsule is available");
  // Status, pull and removal must all report this same package, which carries the fixed digest and
  // not the one set on the capsule above.
  const Diagnostics canned = {{"digest", "sha256:test-capsule-digest"},
                               {"imageId", "sha256:test-capsule-image"},
                               {"sizeBytes", "4096"},
                               {"os", "linux"},
                               {"architecture", "amd64"},
                               {"image", "ghcr.io/maker/gimp:3"},
                               {"repoDigest", "ghcr.io/maker/gimp:3@sha256:test-capsule-digest"}};
  EXPECT_EQ(status.Diagnostics, canned);
  PullResult pulled = runner_.PullCapsule(Background(), c);
  EXPECT_TRUE(pulled.Success);
  EXPECT_EQ(pulled.Diagnostics, canned);
  RemoveResult removed = runner_.RemoveCapsule(Background(), c);
  EXPECT_TRUE(removed.Success);
  EXPECT_EQ(removed.Message, "test capsule was removed");
  EXPECT_EQ(removed.Diagnostics, canned);

  CapsuleRunner& any = runner_;
  // TestRunner derives from CapsuleRunner alone, so a lookup of these further interfaces finds
  // nothing.
  EXPECT_EQ(Ability<SavingStopRunner>(any), nullptr);
  EXPECT_EQ(Ability<SessionPresenceRunner>(any), nullptr);
  EXPECT_EQ(Ability<RuntimeShutdownRunner>(any), nullptr);

  // No session of this name was started; the log line comes regardless.
  auto logs = runner_.Logs(Background(), "tavrel-any");
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Stream, "test");
  EXPECT_EQ((*logs)[0].Message, "test runtime session");
}

// Two identical requests must still give two session IDs, while the base URL is common because the
// server is started once.
TEST_F(TestRunnerTest, SessionsShareTheFakeCapsule) {
  session::Handle a = start();
  session::Handle b = start();
  EXPECT_EQ(a.Status, "ready");
  EXPECT_EQ(a.Provider, "test");
  EXPECT_EQ(a.BaseURL, b.BaseURL);
  EXPECT_NE(a.SessionID, b.SessionID);
  EXPECT_EQ(a.AgentHealthURL, a.BaseURL + "/agent/health");
  EXPECT_EQ(pageOpens_, 0);

  // ProjectDir is left out, so the request is refused while it is being normalised.
  RunOptions bad;
  bad.Capsule = testCapsule();
  bad.Request.CapsuleID = "gimp";
  auto refused = runner_.RunSession(Background(), bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "projectDir is required");
}

TEST_F(TestRunnerTest, FilesThroughTheContract) {
  // Calls go through the base class, as the contract's users make them.
  CapsuleRunner& r = runner_;
  session::Handle h = start();
  auto none = r.ListFiles(Background(), h);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  std::string local = JoinPath(dir_, "a.txt");
  ASSERT_TRUE(WriteFileAtomic(local, "hello", 0600).ok());
  auto up = r.UploadFile(Background(), h, local, "docs", "");
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_TRUE(up->OK);
  EXPECT_EQ(up->Path, "docs/a.txt");
  EXPECT_EQ(up->Size, 5);
  EXPECT_EQ(up->SourcePath, local);
  // "." is the project's root, where no a.txt exists yet, so "replace" has nothing to remove and
  // simply records the file. The copy in docs is a different path and stays.
  ASSERT_TRUE(r.UploadFile(Background(), h, local, ".", "replace").ok());

  // A name the folder holds: taken without a choice, replaced, or kept
  // beside the first under the next free name.
  auto taken = r.UploadFile(Background(), h, local, "docs", "");
  // The call itself succeeds; the refusal shows in OK and NameTaken.
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_FALSE(taken->OK);
  ASSERT_TRUE(taken->NameTaken);
  EXPECT_EQ(taken->NameTaken->Name, "a.txt");
  EXPECT_EQ(taken->NameTaken->KeepBothName, "a (1).txt");
  ASSERT_TRUE(WriteFileAtomic(local, "hello again", 0600).ok());
  EXPECT_EQ(r.UploadFile(Background(), h, local, "docs", "replace")->Path, "docs/a.txt");
  EXPECT_EQ(r.UploadFile(Background(), h, local, "docs", "keep-both")->Path, "docs/a (1).txt");
  // Neither of the two known choices, so it is an error and not a NameTaken answer.
  EXPECT_FALSE(r.UploadFile(Background(), h, local, "docs", "overwrite").ok());
  // Removes the second copy, and the next two steps bring the file back to 5 bytes, so that the
  // list below holds two entries with a known size.
  ASSERT_TRUE(r.DeleteFile(Background(), h, "docs/a (1).txt").ok());
  ASSERT_TRUE(WriteFileAtomic(local, "hello", 0600).ok());
  ASSERT_TRUE(r.UploadFile(Background(), h, local, "docs", "replace").ok());

  auto listed = r.ListFiles(Background(), h);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // docs/a.txt was uploaded first, but each replacement removed its record and appended a new one,
  // so the root's file now leads.
  EXPECT_EQ((*listed)[0].Path, "a.txt");
  EXPECT_EQ((*listed)[1].Path, "docs/a.txt");
  EXPECT_EQ((*listed)[1].Name, "a.txt");
  EXPECT_EQ((*listed)[1].Size, 5);

  // A missing local file, or a folder that leaves the project, records nothing.
  EXPECT_FALSE(r.UploadFile(Background(), h, JoinPath(dir_, "missing.txt"), "docs", "").ok());
  EXPECT_FALSE(r.UploadFile(Background(), h, local, "../out", "").ok());
  // Still the two entries from before: both failures return before the list is touched.
  EXPECT_EQ(r.ListFiles(Background(), h)->size(), 2u);

  std::string downloads = JoinPath(dir_, "downloads");
  ASSERT_TRUE(MakeDirs(downloads, 0700).ok());
  // The target is an existing directory, so the file's own name is added to it.
  auto down = r.DownloadFile(Background(), h, "docs/a.txt", downloads);
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(down->TargetPath, JoinPath(downloads, "a.txt"));
  EXPECT_EQ(*ReadFile(down->TargetPath), "test workspace file: docs/a.txt");
  // The 21 characters of "test workspace file: " plus the 10 of "docs/a.txt".
  EXPECT_EQ(down->Size, 31);
  // Neither new nor new/dir exists yet; the download creates them and takes the last part as the
  // file name.
  auto nested = r.DownloadFile(Background(), h, "docs/a.txt", JoinPath(dir_, "new/dir/b.txt"));
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(*ReadFile(JoinPath(dir_, "new/dir/b.txt")), "test workspace file: docs/a.txt");
  EXPECT_FALSE(r.DownloadFile(Background(), h, "../etc/passwd", downloads).ok());

  ASSERT_TRUE(r.DeleteFile(Background(), h, "docs/a.txt").ok());
  listed = r.ListFiles(Background(), h);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Path, "a.txt");
  // An absolute path is an error, unlike a path that is merely absent from the list.
  EXPECT_FALSE(r.DeleteFile(Background(), h, "/abs").ok());

  // The list outlives the session.
  ASSERT_TRUE(r.StopSession(Background(), h.SessionID).ok());
  // A repeated stop has nothing left to erase and still succeeds.
  ASSERT_TRUE(r.StopSession(Background(), h.SessionID).ok());
  EXPECT_EQ(r.ListFiles(Background(), h)->size(), 1u);
}

TEST_F(TestRunnerTest, FakeCapsuleRoutes) {
  std::string base = start().BaseURL;

  HttpResponse health = get(base + "/health-check");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  // The route does not look at the method, so a POST is answered like a GET.
  EXPECT_EQ(get(base + "/predictions", "POST").body, "\"exit_0\"");

  HttpResponse agent = get(base + "/agent/health");
  EXPECT_EQ(agent.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(agent.body, R"({"ready":true})");
  EXPECT_EQ(get(base + "/agent/files").body, R"({"files":[]})");

  auto telemetry = ParseJson(get(base + "/agent/telemetry").body);
  ASSERT_TRUE(telemetry.ok());
  EXPECT_EQ((*telemetry)["telemetryLatencyAnalysis"]["frameP95Ms"], 42.5);
  auto doc = ParseJson(get(base + "/agent/session-document").body);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["captures"][0]["screenshot"]["sizeBytes"], 12);

  HttpResponse blob = get(base + "/agent/session-document/blob");
  EXPECT_EQ(blob.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(blob.body, "\x89PNG preview");
  // Equals the sizeBytes the session document announces for its screenshot.
  EXPECT_EQ(blob.body.size(), 12u);

  std::string capture = base + "/agent/session-document/captures/cap_0001";
  EXPECT_EQ(ParseJson(get(capture, "PATCH").body)->at("capture")["title"], "Updated checkpoint");
  EXPECT_EQ(ParseJson(get(capture, "DELETE").body)->at("deletedCaptureId"), "cap_0001");
  // PUT is neither PATCH nor DELETE and shows that the route refuses the rest.
  HttpResponse put = get(capture, "PUT");
  EXPECT_EQ(put.status, 405);
  // HttpError ends the message with a newline, which the route's own text lacks.
  EXPECT_EQ(put.body, "method not allowed\n");

  // No route has this path, so the root's page answers it.
  HttpResponse page = get(base + "/some/unlisted/path");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("The test runtime shows no app."), std::string::npos);
  // Matches the page's script text literally, spacing and quotes included.
  EXPECT_NE(page.body.find("type: 'ready'"), std::string::npos);

  // A name other than the loopback's cannot reach it.
  EXPECT_EQ(get(base + "/agent/health", "GET", "attacker.example").status, 403);
  // The port is cut off before the name is compared, so it need not be the server's own.
  EXPECT_EQ(get(base + "/agent/health", "GET", "localhost:1234").status, 200);
}

}  // namespace
}  // namespace tavrel::runner
