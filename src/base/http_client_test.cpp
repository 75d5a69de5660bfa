/*
 * Runs the client against a real server on loopback that each fixture test starts afresh, so
 * requests pass through curl and the network stack. The routes stream bytes, redirect, stall or
 * echo the request back as text, and the tests compare that text, the error messages and the files
 * left on disk. The proxy tests change the process's environment through a guard that puts it
 * back.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/http_server.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// A loopback server with the routes the client tests need.
class ClientTest : public ::testing::Test {
 protected:
  // Routes must be registered before the server starts, and base_ is known only afterwards because
  // the address comes from the running server.
  void SetUp() override {
    char tmpl[] = "/tmp/tavrel-http-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    HttpRouter r;
    r.Handle("GET /bytes/", [](HttpServerRequest& req, HttpResponseWriter& w) {
      // "/bytes/<n>": n bytes of "x", streamed without a length.
      size_t n = std::stoul(req.path.substr(7));
      (void)w.Write(std::string(n, 'x'));
    });
    r.Handle("GET /redirect", [](HttpServerRequest&, HttpResponseWriter& w) {
      w.Header().Set("Location", "/bytes/3");
      HttpReply(w, 302, "moved");
    });
    // Points at a file address to show that a followed redirect cannot leave http and https.
    r.Handle("GET /redirect-file", [](HttpServerRequest&, HttpResponseWriter& w) {
      w.Header().Set("Location", "file:///etc/passwd");
      HttpReply(w, 302, "moved");
    });
    r.Handle("GET /missing", [](HttpServerRequest&, HttpResponseWriter& w) {
      HttpError(w, "no such thing", 404);
    });
    r.Handle("/slow", [this](HttpServerRequest& req, HttpResponseWriter& w) {
      // Sends a first piece, then waits until the client goes away.
      (void)w.Write("first piece");
      // The wait ends early when the client disconnects; 30 seconds is the upper bound.
      req.context().Wait(30s);
      slowEnded_ = true;
    });
    // Writes nothing at all, so a client is still waiting for the head when its time runs out.
    r.Handle("/hang", [](HttpServerRequest& req, HttpResponseWriter&) { req.context().Wait(30s); });
    r.Handle("/echo", [](HttpServerRequest& req, HttpResponseWriter& w) {
      // The limit of 64 MiB is far above what the tests upload. The length header lets a test
      // check the size without searching the echoed text.
      auto body = req.ReadBodyLimited(64 << 20);
      std::string head = req.method + " " + req.target + "\n";
      for (const auto& [k, v] : req.headers) head += k + ": " + v + "\n";
      w.Header().Set("Set-Cookie", "session=abc123; Path=/; HttpOnly");
      w.Header().Add("Set-Cookie", "other=\"quoted\"");
      w.Header().Set("X-Body-Length", std::to_string(body.ok() ? body->size() : 0));
      HttpReply(w, 200, head + "\n" + (body.ok() ? *body : "<error>"));
    });
    auto s = HttpServer::Start(r);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    base_ = server_->URL();
  }
  void TearDown() override {
    // The server stops first, while the fixture members its handlers use still exist.
    server_.reset();
    (void)RemoveAll(dir_);
  }
  // The ten seconds make a stuck exchange fail the test instead of hanging the run.
  HttpRequest Req(std::string path) {
    HttpRequest r;
    r.url = base_ + path;
    r.timeout = 10s;
    return r;
  }

  std::string dir_;
  std::unique_ptr<HttpServer> server_;
  std::string base_;
  // Written from a handler while the fixture belongs to the test's thread, hence atomic.
  std::atomic<bool> slowEnded_{false};
};

// Both limits are 150 ms and give the same kind of error, but the text differs: the request's own
// timeout adds the Client.Timeout part, the context's deadline does not.
TEST_F(ClientTest, TimeLimitEndsTheCallWithADeadlineError) {
  HttpRequest req = Req("/hang");
  req.timeout = 150ms;
  auto res = HttpDo(Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(res.error().message(),
            "Get \"" + base_ + "/hang\": context deadline exceeded (Client.Timeout exceeded "
            "while awaiting headers)");

  // Req allows ten seconds, so here the context is what ends the call.
  auto [ctx, cancel] = WithTimeout(Background(), 150ms);
  res = HttpDo(ctx, Req("/hang"));
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(res.error().message(), "Get \"" + base_ + "/hang\": context deadline exceeded");
}

// The sink returns OK after cancelling, so the error can come only from the context. The timeout
// of 60 s is longer than the server's wait of 30 s, which keeps both from ending the call first.
TEST_F(ClientTest, CancellationStopsARunningTransfer) {
  auto [ctx, cancel] = WithCancel(Background());
  HttpRequest req = Req("/slow");
  req.method = "POST";
  req.timeout = 60s;
  std::string got;
  // The init-capture makes an ordinary variable of the structured binding, which lambdas could not
  // capture before C++20.
  req.body_sink = [&, cancel = cancel](std::string_view chunk) -> Status {
    got += chunk;
    cancel();  // the answer has begun: stop it halfway
    return OK();
  };
  auto res = HttpDo(ctx, req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrCanceled()));
  EXPECT_EQ(res.error().message(), "Post \"" + base_ + "/slow\": context canceled");
  EXPECT_EQ(got, "first piece");

  // A context that is already done sends nothing at all.
  res = HttpDo(ctx, Req("/bytes/1"));
  EXPECT_TRUE(Is(res.error(), ErrCanceled()));
}

TEST_F(ClientTest, BodiesAreReadThroughTheLimit) {
  // kept is the body size expected on success and is not looked at when ok is false.
  struct Case {
    size_t size;
    bool truncate;
    bool ok;
    size_t kept;
  } cases[] = {
      {100, false, true, 100},   // exactly the limit
      {101, false, false, 0},    // limit + 1 fails
      {101, true, true, 100},    // or comes back cut, marked
      {5000, true, true, 100},
      {0, false, true, 0},
  };
  for (const auto& c : cases) {
    HttpRequest req = Req("/bytes/" + std::to_string(c.size));
    req.max_body_bytes = 100;
    req.allow_truncated_body = c.truncate;
    auto res = HttpDo(Background(), req);
    ASSERT_EQ(res.ok(), c.ok) << c.size << (res.ok() ? "" : res.error().message());
    if (!c.ok) {
      EXPECT_TRUE(Is(res.error(), ErrBodyTooLarge()));
      EXPECT_EQ(res.error().message(), "Get \"" + req.url + "\": response body is larger than 100 bytes");
      continue;
    }
    EXPECT_EQ(res->body.size(), c.kept);
    // Exactly 100 bytes must not be marked: the flag depends on a further byte having arrived.
    EXPECT_EQ(res->body_truncated, c.size > 100);
  }
}

// The same route is asked twice: once the 302 itself comes back with its body, once the answer
// behind it. The first lookup also shows that header names ignore case.
TEST_F(ClientTest, RedirectsAreNotFollowedUnlessAsked) {
  auto res = HttpDo(Background(), Req("/redirect"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.Get("location"), "/bytes/3");
  EXPECT_EQ(res->body, "moved");

  HttpRequest follow = Req("/redirect");
  follow.follow_redirects = true;
  res = HttpDo(Background(), follow);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "xxx");
  // The relative Location "/bytes/3" is reported as a full address.
  EXPECT_EQ(res->url, base_ + "/bytes/3");

  // Followed redirects stay on http and https too.
  HttpRequest toFile = Req("/redirect-file");
  toFile.follow_redirects = true;
  EXPECT_FALSE(HttpDo(Background(), toFile).ok());
}

// These fail at the scheme check, before a handle exists, so nothing needs to listen on the
// addresses.
TEST_F(ClientTest, OnlyHttpAndHttpsAreFetched) {
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/",
                          "dict://127.0.0.1/", "FILE:///etc/hostname"}) {
    HttpRequest req;
    req.url = url;
    auto res = HttpDo(Background(), req);
    ASSERT_FALSE(res.ok()) << url;
    std::string scheme = url.substr(0, url.find(':'));
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(res.error().message(),
              "Get \"" + url + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
  HttpRequest bad;
  // Has no scheme, so it fails in parsing and not in the scheme check.
  bad.url = "not a url";
  EXPECT_FALSE(HttpDo(Background(), bad).ok());
}

TEST_F(ClientTest, SendsHeadersCookiesAndReadsSetCookie) {
  HttpRequest req = Req("/echo?q=1");
  req.headers.Add("X-First", "1");
  req.headers.Add("X-Empty", "");
  req.cookies = {{"session_token", "t0k"}, {"b", "2"}};
  auto res = HttpDo(Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_NE(res->body.find("GET /echo?q=1\n"), std::string::npos);
  EXPECT_NE(res->body.find("X-First: 1\n"), std::string::npos);
  // The echo route writes name, colon, space and value, so an empty value leaves the space before
  // the line end. A dropped header would leave no line at all.
  EXPECT_NE(res->body.find("X-Empty: \n"), std::string::npos);
  EXPECT_NE(res->body.find("Cookie: session_token=t0k; b=2\n"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find("Expect"), std::string::npos);
  EXPECT_EQ(res->Cookie("session"), "abc123");
  // The server sends this value in quotes; the client takes them off.
  EXPECT_EQ(res->Cookie("other"), "quoted");
  EXPECT_FALSE(res->Cookie("absent").has_value());
  EXPECT_EQ(res->headers.Values("set-cookie").size(), 2u);

  HttpRequest injected = Req("/echo");
  // Sent as it stands, this value would put a second header on the wire; the call has to fail
  // instead.
  injected.headers.Set("X-Bad", "a\r\nX-Smuggled: 1");
  EXPECT_FALSE(HttpDo(Background(), injected).ok());
  HttpRequest badCookie = Req("/echo");
  // The semicolon would make two cookies of one.
  badCookie.cookies = {{"a", "1; b=2"}};
  EXPECT_FALSE(HttpDo(Background(), badCookie).ok());
}

TEST_F(ClientTest, MultipartCarriesFieldNamesAndStreamsFiles) {
  std::string file = JoinPath(dir_, "scene.blend");
  std::string content;
  // Position i holds letter i modulo 26, so a lost or repeated piece shifts the pattern and the
  // comparison fails, unless its length is a multiple of 26; the total length catches that case.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFileAtomic(file, content, 0600).ok());
  HttpRequest req = Req("/echo");
  req.method = "POST";
  req.multipart = {MultipartPart::Field("projectId", "p-1"),
                   MultipartPart::Field("path", "working/scene.blend"),
                   MultipartPart::File("file", file, "", "application/octet-stream"),
                   MultipartPart::File("renamed", file, "other name.bin")};
  auto res = HttpDo(Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  const std::string& b = res->body;
  EXPECT_NE(b.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  // The first file part was given no file name and must carry the base name of its path; the last
  // one shows that an explicit name replaces it.
  for (const std::string& want : std::vector<std::string>{"Content-Disposition: form-data; name=\"projectId\"\r\n\r\np-1\r\n",
                           "Content-Disposition: form-data; name=\"path\"\r\n\r\nworking/scene.blend\r\n",
                           "Content-Disposition: form-data; name=\"file\"; filename=\"scene.blend\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n",
                           "Content-Disposition: form-data; name=\"renamed\"; filename=\"other name.bin\""}) {
    EXPECT_NE(b.find(want), std::string::npos) << want.substr(0, 80);
  }

  HttpRequest missing = Req("/echo");
  missing.method = "POST";
  // The file is checked while the request is being built, so the call fails before anything is
  // sent.
  missing.multipart = {MultipartPart::File("file", JoinPath(dir_, "absent"))};
  EXPECT_FALSE(HttpDo(Background(), missing).ok());
}

// Three sources in turn: a file whose length is known and sent as Content-Length, a reader without
// a length, which goes out chunked, and a reader that fails.
TEST_F(ClientTest, StreamsUploadsFromFilesAndCallbacks) {
  std::string file = JoinPath(dir_, "upload.bin");
  ASSERT_TRUE(WriteFileAtomic(file, std::string(1 << 20, 'u'), 0600).ok());
  HttpRequest put = Req("/echo");
  put.method = "PUT";
  put.body_file = file;
  int64_t lastUploaded = 0;
  // Keeps the latest report; the last one must show the whole 1 << 20 = 1048576 bytes.
  put.progress = [&](const HttpProgress& p) { lastUploaded = p.uploaded; };
  auto res = HttpDo(Background(), put);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->headers.Get("X-Body-Length"), std::to_string(1 << 20));
  EXPECT_NE(res->body.find("PUT /echo\n"), std::string::npos);
  EXPECT_NE(res->body.find("Content-Length: 1048576\n"), std::string::npos);
  EXPECT_EQ(lastUploaded, 1 << 20);

  HttpRequest post = Req("/echo");
  post.method = "POST";
  int left = 5;
  // Gives five pieces of 1000 bytes and then 0, which ends the body: 5000 in all.
  post.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
    if (left == 0) return size_t{0};
    --left;
    size_t k = std::min<size_t>(n, 1000);
    std::fill(buf, buf + k, 'r');
    return k;
  };
  res = HttpDo(Background(), post);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->headers.Get("X-Body-Length"), "5000");
  EXPECT_NE(res->body.find("Transfer-Encoding: chunked\n"), std::string::npos);

  // A reader's error ends the call with that error.
  HttpRequest failing = Req("/echo");
  failing.method = "POST";
  failing.body_reader = [](char*, size_t) -> Result<size_t> { return Error("disk went away"); };
  auto bad = HttpDo(Background(), failing);
  ASSERT_FALSE(bad.ok());
  // The reader's own words appear after the request's name, in place of curl's general text for an
  // aborted upload.
  EXPECT_EQ(bad.error().message(), "Post \"" + base_ + "/echo\": disk went away");
}

TEST_F(ClientTest, DownloadsToAFileOnlyWhenTheAnswerSucceeds) {
  std::string target = JoinPath(dir_, "download.bin");
  HttpRequest req = Req("/bytes/200000");
  req.download_file = target;
  HttpProgress last;
  req.progress = [&](const HttpProgress& p) { last = p; };
  auto res = HttpDo(Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // body_bytes counts streamed bytes as well, while body stays empty because they went to the
  // file.
  EXPECT_EQ(res->body_bytes, 200000);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(last.downloaded, 200000);
  auto data = ReadFile(target);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, std::string(200000, 'x'));

  // A 404 leaves the file as it was and brings the error text back.
  HttpRequest missing = Req("/missing");
  missing.download_file = target;
  res = HttpDo(Background(), missing);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "no such thing\n");
  // The target still has the 200000 bytes of the first download: a 404 does not touch it.
  EXPECT_EQ(ReadFile(target)->size(), 200000u);

  // Past its limit the download fails and leaves nothing behind.
  HttpRequest big = Req("/bytes/5000");
  big.download_file = JoinPath(dir_, "big.bin");
  // A download has no limit by default; this one sets 4096 against a body of 5000.
  big.max_body_bytes = 4096;
  res = HttpDo(Background(), big);
  EXPECT_TRUE(Is(res.error(), ErrBodyTooLarge()));
  // Listing the whole directory proves that neither big.bin nor its temporary file remains.
  EXPECT_EQ(*ReadDirNames(dir_), std::vector<std::string>{"download.bin"});
}

// Both callbacks append to one list, so the comparison checks their order as well as their
// content.
TEST_F(ClientTest, HeadAnswersArriveBeforeTheBody) {
  HttpRequest req = Req("/bytes/10");
  std::vector<std::string> events;
  req.on_head = [&](const HttpResponse& head) -> Status {
    events.push_back("head " + std::to_string(head.status));
    return OK();
  };
  req.body_sink = [&](std::string_view chunk) -> Status {
    events.push_back("body " + std::string(chunk));
    return OK();
  };
  auto res = HttpDo(Background(), req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "body xxxxxxxxxx"}));
}

TEST_F(ClientTest, ConnectionFailuresNameTheRequest) {
  // The port is read while the server still runs; once it has stopped, nothing should be listening
  // there and connecting fails.
  auto port = server_->Port();
  server_.reset();
  auto res = HttpGet(Background(), "http://127.0.0.1:" + std::to_string(port) + "/x", 5s);
  ASSERT_FALSE(res.ok());
  // rfind with position 0 tests for a prefix. What follows is curl's wording, which the test
  // leaves open.
  EXPECT_EQ(res.error().message().rfind("Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": ", 0), 0u)
      << res.error().message();
  EXPECT_TRUE(Is(res.error(), ErrNetwork()));
}

// Clears the six proxy variables, sets the given ones and restores the old state when it goes out
// of scope. The environment belongs to the whole process, so no other thread may use it at these
// moments.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      // Variables that were not set are not recorded, so that the destructor leaves them unset
      // instead of empty.
      if (const char* v = getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    for (auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(name);
    }
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(HttpProxy, ComesFromTheEnvironmentInBothCases) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url, want;
  } cases[] = {
      {{{"HTTP_PROXY", "proxy.test:3128"}}, "http://example.com/", "http://proxy.test:3128"},
      {{{"http_proxy", "http://lower:1"}}, "http://example.com/", "http://lower:1"},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, "http://example.com/", "http://upper:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://example.com/", ""},
      {{{"https_proxy", "http://sp:1"}}, "https://example.com/", "http://sp:1"},
      {{{"HTTPS_PROXY", "http://sp:1"}}, "https://example.com/", "http://sp:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:80/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://api.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}}, "http://example.com/", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other, *"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:8080/", ""},
      {{}, "http://example.com/", ""},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so that one row's variables do not leak into the next.
    EnvGuard env(c.env);
    EXPECT_EQ(ProxyForURL(c.url), c.want) << c.url << " " << (c.env.empty() ? "" : c.env[0].second);
  }
}

// The proxy is on loopback, but the loopback rule looks at the requested host, so it is used. The
// .invalid domain is reserved and does not resolve, so an answer can have come only through the
// proxy.
TEST_F(ClientTest, UsesTheProxyFromTheEnvironment) {
  // Our own server stands in as the proxy: it sees the absolute address.
  EnvGuard env({{"http_proxy", base_}});
  auto res = HttpGet(Background(), "http://tavrel.invalid/echo", 5s);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_NE(res->body.find("GET http://tavrel.invalid/echo\n"), std::string::npos) << res->body;

  HttpRequest direct = Req("/echo");
  direct.url = "http://tavrel.invalid/echo";
  // The same address without the proxy must fail, which shows that the answer above did not come
  // directly.
  direct.use_environment_proxy = false;
  direct.timeout = 5s;
  EXPECT_FALSE(HttpDo(Background(), direct).ok());
}

// Sixteen calls ask for 1000 to 1015 bytes. The sizes all differ, so a body that ended up in
// another call's response would be noticed.
TEST_F(ClientTest, ManyThreadsAtOnce) {
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 16; ++i) {
    // std::launch::async demands a real thread; the default policy might run the calls one after
    // another in get.
    calls.push_back(std::async(std::launch::async, [this, i] {
      auto res = HttpGet(Background(), base_ + "/bytes/" + std::to_string(1000 + i), 10s);
      return res.ok() && res->body.size() == static_cast<size_t>(1000 + i);
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

}  // namespace
}  // namespace tavrel
