/*
 * Checks the multipart reader on its own and the scripted server over real HTTP. The reader test
 * feeds one body in several chunk sizes and rebuilds the parts through callbacks. Both server
 * tests start their own capsule, script a route before the first request, send with HttpDo, then
 * compare the replies and the log. Scripts and logs are therefore not shared between tests.
 */
#include "testing/fakecapsule/fake_capsule.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/http_client.h"
#include "testing/fakecapsule/multipart.h"

namespace tavrel::fakecapsule {
namespace {

// Parts must come out whole whatever the chunking, a delimiter split across
// chunks included.
TEST(MultipartReaderTest, AnyChunking) {
  // The payload holds "\r\n--", the first four bytes of the delimiter, so a reader that matched
  // only that prefix would end the part early. The 300 trailing bytes make the data span many
  // feeds at the small chunk sizes.
  std::string payload = "line\r\n--not-the-boundary\r\n" + std::string(300, 'x');
  std::string body = "--B0\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n"
                     "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     payload + "\r\n--B0--\r\n";
  for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(64), body.size()}) {
    std::vector<std::pair<std::string, std::string>> parts;
    MultipartReader r("B0", {[&](const HttpHeaders& h) {
                               std::string d = h.Get("Content-Disposition");
                               // The file name wins over the field name, so the two parts are
                               // recorded as "f" and "a "q".bin".
                               parts.push_back({HeaderParam(d, "filename").empty() ? HeaderParam(d, "name")
                                                                                   : HeaderParam(d, "filename"),
                                                ""});
                               return OK();
                             },
                             [&](std::string_view d) {
                               // Appended, not assigned, because one part's data may come in
                               // several calls; begin has already pushed the entry that back()
                               // refers to.
                               parts.back().second.append(d);
                               return OK();
                             },
                             nullptr});
    for (size_t i = 0; i < body.size(); i += chunk) ASSERT_TRUE(r.Feed(body.substr(i, chunk)).ok());
    ASSERT_TRUE(r.Finish().ok()) << chunk;
    ASSERT_EQ(parts.size(), 2u) << chunk;
    EXPECT_EQ(parts[0], (std::pair<std::string, std::string>{"f", "v"}));
    EXPECT_EQ(parts[1].first, "a \"q\".bin");
    EXPECT_EQ(parts[1].second, payload) << chunk;
  }
  // Feed accepts a body that stops midway, since more bytes could follow; Finish is where the
  // missing end is reported.
  MultipartReader cut("B0", {});
  ASSERT_TRUE(cut.Feed("--B0\r\n\r\nabc").ok());
  EXPECT_FALSE(cut.Finish().ok());
}

TEST(FakeCapsuleTest, ScriptAndLog) {
  auto cap = FakeCapsule::Start();
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  auto& c = **cap;
  // Four calls walk the script: calls 0 and 1 get 503, call 2 moves on to 200, and call 3 repeats
  // it.
  c.On("GET", "/s").ReadyAfter(2, Reply::Text(503, "wait"), Reply::Json(200, {{"ready", true}}));

  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    HttpRequest req;
    req.url = c.URL() + "/s?x=1&y=a%20b";
    // Just the first request carries the cookie, so the log must tell a sent cookie from an absent
    // one.
    if (i == 0) req.cookies = {{"session_token", "tv_1"}};
    auto res = HttpDo(Background(), req);
    // A 503 or 404 is still an ok result here; the error side is for requests that got no answer.
    ASSERT_TRUE(res.ok()) << res.error().message();
    statuses.push_back(res->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
  auto log = c.RequestsTo("GET", "/s");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].SessionCookie(), "tv_1");
  EXPECT_FALSE(log[1].hasCookie);
  EXPECT_EQ(log[0].QueryValue("y"), "a b");

  HttpRequest missing;
  missing.url = c.URL() + "/nope";
  missing.method = "DELETE";
  auto res = HttpDo(Background(), missing);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(c.RequestsTo("DELETE", "/nope").size(), 1u);
}

TEST(FakeCapsuleTest, MultipartUploadIsRecorded) {
  auto cap = FakeCapsule::Start();
  ASSERT_TRUE(cap.ok());
  auto& c = **cap;
  c.On("POST", "/up").Always(Reply::Json(200, {{"ok", true}}));
  HttpRequest req;
  req.method = "POST";
  req.url = c.URL() + "/up";
  req.multipart = {MultipartPart::Field("note", "hello")};
  auto res = HttpDo(Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  auto log = c.RequestsTo("POST", "/up");
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0].parts.size(), 1u);
  EXPECT_EQ(log[0].parts[0].name, "note");
  EXPECT_EQ(log[0].parts[0].value, "hello");
  EXPECT_EQ(log[0].parts[0].sha256, Sha256Hex("hello"));
}

}  // namespace
}  // namespace tavrel::fakecapsule
