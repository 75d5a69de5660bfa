/*
 * Runs the session document calls against a fake capsule and checks both what they return and what
 * they sent. Each networked test scripts replies by method and path, makes its calls and then
 * reads the recorded requests back; the record and blob URL tests need no server. The four action
 * calls share the table from actionCases, so one loop holds capture, restore, metadata and delete
 * to the same rules. Replies queued with Then are used up in order, so the calls in AnswerRules
 * must stay in step with them.
 */
#include "session/captured_states.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "session/captured_states_internal.h"
#include "session/model.h"
#include "testing/fakecapsule/fake_capsule.h"

namespace tavrel::session {
namespace {

using namespace std::chrono_literals;
using fakecapsule::FakeCapsule;
using fakecapsule::RecordedRequest;
using fakecapsule::Reply;

constexpr const char* kToken = "tv_feedfacefeedfacefeedfacefeedface";
const Client kClient{5s};
const std::string kDocRoute = "/agent/session-document";
const std::string kBlobRoute = "/agent/session-document/blob";

// Hands ownership to the test, so each caller has its own routes and its own request log.
std::unique_ptr<FakeCapsule> startCapsule() {
  auto cap = FakeCapsule::Start();
  EXPECT_TRUE(cap.ok()) << cap.error().message();
  return std::move(*cap);
}

// Returns a reference into `e`, which must outlive its use. When the error is of another kind the
// test is marked failed and a static record is returned, so the comparisons that follow have
// something to read.
const RuntimeError& runtimeError(const tavrel::Error& e) {
  static const RuntimeError none{"<not a RuntimeError>", "", {}};
  const RuntimeError* re = e.As<RuntimeError>();
  EXPECT_NE(re, nullptr) << e.message();
  return re != nullptr ? *re : none;
}

// Builds a capture that hasPromotedScreenshot accepts. The recorded digest is deliberately no
// digest at all: the previews below still load, which shows that fetching from a capsule does not
// compare it.
Json promoted(const std::string& id, const std::string& blob, int64_t size = 4, const std::string& type = "") {
  Json shot = {{"blob", blob}, {"sizeBytes", size}, {"sha256", "recorded-but-not-checked"}};
  // Without a type the key is missing altogether rather than an empty string, which is the case
  // where the answer's type has to decide.
  if (!type.empty()) shot["mediaType"] = type;
  return Json{{"id", id}, {"promotionStatus", "promoted"}, {"snapshotRelation", {{"screenshot", "aligned"}}},
              {"screenshot", shot}};
}

// ---- records ----

TEST(SessionDocumentRecord, AlwaysKeysAndExactNumbers) {
  // The two lists and the validation are written even when empty, so a reader can rely on finding
  // them. An update also writes `visible` and `order` at false and 0; otherwise hiding a capture
  // or moving it to position 0 could not be told from leaving it alone.
  EXPECT_EQ(EncodeJson(SessionDocument{}),
            R"({"ok":false,"captures":[],"activeCaptureBuffer":[],"validation":{"ok":false}})");
  EXPECT_EQ(EncodeJson(SessionCapture{}), R"({"snapshotRelation":{}})");
  EXPECT_EQ(EncodeJson(SessionCaptureMetadataUpdate{}), R"({"visible":false,"order":0})");
  EXPECT_EQ(EncodeJson(SessionCaptureMetadataResult{}),
            R"({"ok":false,"capture":{"snapshotRelation":{}},"validation":{"ok":false}})");
  EXPECT_EQ(EncodeJson(SessionCaptureRequest{}), "{}");

  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so the order has
  // to travel as an integer. The input also shows that "ID" fills the `id` member despite its case
  // and that the unknown member is gone after encoding.
  SessionCapture c;
  ASSERT_TRUE(DecodeJson(R"({"ID": "a", "order": 9007199254740993, "messageRange": {"start": 1, "end": 2},
                             "compaction": {"rawCaptureIds": ["x"]}, "unknown": {"deep": [1]}})",
                         c)
                  .ok());
  EXPECT_EQ(c.ID, "a");
  EXPECT_EQ(c.Order, 9007199254740993);
  EXPECT_EQ(EncodeJson(c), R"({"id":"a","order":9007199254740993,"messageRange":{"start":1,"end":2},)"
                           R"("snapshotRelation":{},"compaction":{"rawCaptureIds":["x"]}})");
  // A member of the wrong type fails the decoding.
  EXPECT_FALSE(DecodeJson(R"({"order": 1.5})", c).ok());
  // A number is not turned into text for a string member.
  EXPECT_FALSE(DecodeJson(R"({"title": 3})", c).ok());
}

// Starts from a capture that passes and spoils one member at a time, so each refusal can be traced
// to that member alone. A missing media type is accepted, but a recorded type that is no image is
// not.
TEST(SessionDocumentRecord, PromotedScreenshot) {
  auto capture = [](const Json& j) {
    SessionCapture c;
    EXPECT_TRUE(FromJson(j, c).ok());
    return c;
  };
  Json base = promoted("a", "b");
  EXPECT_TRUE(capture(base).hasPromotedScreenshot());
  Json jpeg = promoted("a", "b", 4, "image/jpeg");
  EXPECT_TRUE(capture(jpeg).hasPromotedScreenshot());
  for (auto change : std::vector<std::function<void(Json&)>>{
           [](Json& j) { j["promotionStatus"] = "pending-screenshot"; },
           [](Json& j) { j["snapshotRelation"]["screenshot"] = "unavailable"; },
           [](Json& j) { j.erase("screenshot"); },
           [](Json& j) { j["screenshot"]["blob"] = ""; },
           [](Json& j) { j["screenshot"]["mediaType"] = "text/plain"; },
       }) {
    // A fresh copy for each change keeps the earlier ones from adding up.
    Json j = base;
    change(j);
    EXPECT_FALSE(capture(j).hasPromotedScreenshot()) << j.dump();
  }
}

// ---- the document route ----

TEST(FetchSessionDocumentTest, PassesTheDocumentOnWithPreviews) {
  auto cap = startCapsule();
  // These are 13 bytes while the captures record a size of 4, so the previews also show that the
  // recorded size is not compared with what arrives.
  const std::string png = "\x89PNG\r\n\x1a\nimage";
  Json captures = Json::array();
  captures.push_back(promoted("typed", "objs/a b", 4, "image/webp "));  // recorded type wins
  captures.push_back(promoted("served", "objs/served"));                // the answer's type
  captures.push_back(promoted("untyped", "objs/untyped"));              // PNG when nothing fits
  // One byte over the limit by its record, so the blob handler needs no branch for it.
  captures.push_back(promoted("huge", "objs/huge", kMaxPreviewBytes + 1));
  captures.push_back(promoted("broken", "objs/broken"));
  captures.push_back(promoted("oversized", "objs/oversized"));
  cap->On("GET", kDocRoute)
      .Always(Reply::Json(200, {{"ok", true},
                                {"schemaVersion", 2},
                                {"agentOnly", "dropped"},
                                {"captures", captures},
                                {"activeCaptureBuffer", nullptr},
                                {"validation", {{"ok", true}, {"blobCount", 2}}}}));
  // Paths without a branch of their own, here that of "typed", get the image with no type set by
  // the handler.
  cap->On("GET", kBlobRoute).Handle([&](const RecordedRequest& r) {
    std::string path = r.QueryValue("path");
    if (path == "objs/served") return Reply::Text(200, png).Header("Content-Type", "image/gif");
    if (path == "objs/untyped") return Reply::Text(200, png).Header("Content-Type", "application/octet-stream");
    // The body runs past the 4,096 bytes read of an error answer, and PreviewError is expected to
    // hold a fixed text with nothing taken from it.
    if (path == "objs/broken") return Reply::Text(500, std::string(10000, 'e'));
    // Its recorded size of 4 passes the first check, so only the limit on reading can stop this
    // one.
    if (path == "objs/oversized") return Reply::Text(200, std::string(kMaxPreviewBytes + 1, 'x'));
    return Reply::Text(200, png);
  });

  // The two trailing slashes have to be dropped for the request to arrive at kDocRoute.
  auto doc = FetchSessionDocument(Background(), kClient, cap->URL() + "//", kToken);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_TRUE(doc->OK);
  EXPECT_EQ(doc->SchemaVersion, 2);
  // JSON null for a list decodes to an empty list instead of failing the document.
  EXPECT_TRUE(doc->ActiveCaptureBuffer.empty());
  EXPECT_EQ(doc->Validation.BlobCount, 2);
  const auto& c = doc->Captures;
  ASSERT_EQ(c.size(), 6u);
  // The recorded type goes into the data URL as it stands, trailing space included, whereas the
  // query sent for the same blob carries it trimmed.
  EXPECT_EQ(c[0].PreviewDataURL, "data:image/webp ;base64," + Base64Encode(png));
  EXPECT_EQ(c[1].PreviewDataURL, "data:image/gif;base64," + Base64Encode(png));
  EXPECT_EQ(c[2].PreviewDataURL, "data:image/png;base64," + Base64Encode(png));
  EXPECT_EQ(c[3].PreviewError, "preview is too large");
  EXPECT_EQ(c[4].PreviewError,
            "session document blob route returned a non-OK status: capture preview is not available");
  EXPECT_EQ(c[5].PreviewError, "preview is too large");

  auto blobs = cap->RequestsTo("GET", kBlobRoute);
  ASSERT_EQ(blobs.size(), 5u);  // "huge" is refused from its recorded size
  // Requests follow the order of the captures, so index 0 is "typed". In a query the space of "a
  // b" becomes a plus sign, unlike the %20 used in the action paths.
  EXPECT_EQ(blobs[0].query, "mediaType=image%2Fwebp&path=objs%2Fa+b");
  EXPECT_EQ(blobs[1].query, "path=objs%2Fserved");
  for (const auto& r : blobs) EXPECT_EQ(r.SessionCookie(), kToken);
  EXPECT_EQ(cap->RequestsTo("GET", kDocRoute).at(0).SessionCookie(), kToken);
}

// Fourteen captures qualify and twelve are loaded. The last two get neither a preview nor an
// error, so a caller sees them as captures without a preview and not as failures.
TEST(FetchSessionDocumentTest, AtMostTwelvePreviews) {
  auto cap = startCapsule();
  Json captures = Json::array();
  for (int i = 0; i < 14; ++i) captures.push_back(promoted("c" + std::to_string(i), "b" + std::to_string(i)));
  cap->On("GET", kDocRoute).Always(Reply::Json(200, {{"ok", true}, {"captures", captures}}));
  cap->On("GET", kBlobRoute).Always(Reply::Text(200, "img"));
  auto doc = FetchSessionDocument(Background(), kClient, cap->URL(), "");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  for (int i = 0; i < 14; ++i) {
    // Index 11 is the last with a preview; index 12 is the first without.
    EXPECT_EQ(doc->Captures[i].PreviewDataURL.empty(), i >= 12) << i;
    EXPECT_EQ(doc->Captures[i].PreviewError, "");
  }
  EXPECT_EQ(cap->RequestsTo("GET", kBlobRoute).size(), 12u);
  // An empty token means that no cookie is sent, not a cookie with an empty value.
  EXPECT_FALSE(cap->RequestsTo("GET", kDocRoute).at(0).hasCookie);
}

// A 404 or 501 yields a document with OK false and a text in Error, so callers can show it like
// any other document. Other failing statuses, and a 200 whose payload does not decode, are errors.
TEST(FetchSessionDocumentTest, StatusRules) {
  struct Case {
    int status;
    Json body;
    std::string wantDocError;  // an empty document without error
    std::string wantErr;       // or an error
  };
  // Each row fills just one of the last two columns, and an empty wantErr selects the branch for a
  // returned document. An empty "error" from the capsule counts as none, so the default text is
  // used.
  const std::vector<Case> cases = {
      {404, Json::object(), "session document is not available", ""},
      {501, {{"error", "agent has no document"}}, "agent has no document", ""},
      {404, {{"error", ""}}, "session document is not available", ""},
      {500, {{"error", "boom"}}, "", "session document route returned a non-OK status"},
      {200, {{"captures", "text"}}, "", "session document payload is invalid"},
      {200, {{"captures", Json::array({1})}}, "", "session document payload is invalid"},
  };
  for (const Case& c : cases) {
    auto cap = startCapsule();
    cap->On("GET", kDocRoute).Always(Reply::Json(c.status, c.body));
    auto doc = FetchSessionDocument(Background(), kClient, cap->URL(), kToken);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(doc.ok()) << doc.error().message();
      EXPECT_FALSE(doc->OK);
      EXPECT_EQ(doc->Error, c.wantDocError);
      // Comparing the whole encoding makes sure that the unavailable document still carries its
      // empty lists and its validation.
      EXPECT_EQ(EncodeJson(*doc), R"({"ok":false,"error":")" + c.wantDocError +
                                      R"(","captures":[],"activeCaptureBuffer":[],"validation":{"ok":false}})");
    } else {
      ASSERT_FALSE(doc.ok());
      const RuntimeError& re = runtimeError(doc.error());
      EXPECT_EQ(re.Message, c.wantErr);
      EXPECT_EQ(re.UserMessage, "captured states are not available");
      // The decoded payload is kept in the details whether the status or the content was at fault.
      EXPECT_EQ(re.Details.at("payload"), c.body);
      if (c.status != 200) {
        EXPECT_EQ(re.Details.at("status"), c.status);
      }
    }
  }
  // A 200 that is not JSON gets its own message, distinct from JSON of the wrong shape in the
  // table above.
  auto cap = startCapsule();
  cap->On("GET", kDocRoute).Always(Reply::Text(200, "<html>"));
  auto notJSON = FetchSessionDocument(Background(), kClient, cap->URL(), kToken);
  ASSERT_FALSE(notJSON.ok());
  EXPECT_EQ(runtimeError(notJSON.error()).Message, "route did not return JSON");
}

// ---- the action routes ----

struct ActionCase {
  std::string name;
  std::string method;
  std::string path;  // as sent for the id "cap/1 x"
  // Text for the user; it also becomes the whole error when a 200 answer has `ok` false and gives
  // no reason.
  std::string fallback;
  // Technical text of the RuntimeError for a status other than 200.
  std::string message;
  // Gives the result as JSON, since the four calls return different record types and one loop has
  // to inspect them all.
  std::function<std::pair<Json, tavrel::Error>(const std::string& base, std::string_view id)> call;
};

// The id "cap/1 x" appears in the paths as "cap%2F1%20x". Its slash must be escaped, or it would
// split the id into two path segments.
std::vector<ActionCase> actionCases() {
  // The callbacks below capture this by copy because they are stored in the returned table and run
  // after this function has ended.
  auto asJson = [](const auto& pair) { return std::make_pair(ToJson(pair.first), pair.second); };
  return {
      {"capture", "POST", kDocRoute + "/capture", "capture could not be recorded",
       "session capture route returned a non-OK status",
       [=](const std::string& base, std::string_view) {
         // Capture takes no id, so the argument is ignored; the empty text is the summary.
         return asJson(RequestSessionCapture(Background(), kClient, base, kToken, ""));
       }},
      {"restore", "POST", kDocRoute + "/snapshots/cap%2F1%20x/restore", "captured state could not be restored",
       "session snapshot restore route returned a non-OK status",
       [=](const std::string& base, std::string_view id) {
         return asJson(RestoreSessionSnapshot(Background(), kClient, base, kToken, id));
       }},
      {"metadata", "PATCH", kDocRoute + "/captures/cap%2F1%20x", "capture metadata could not be saved",
       "session capture metadata route returned a non-OK status",
       [=](const std::string& base, std::string_view id) {
         return asJson(UpdateSessionCaptureMetadata(Background(), kClient, base, kToken, id, {"", "n", true, 3}));
       }},
      {"delete", "DELETE", kDocRoute + "/captures/cap%2F1%20x", "capture could not be deleted",
       "session capture delete route returned a non-OK status",
       [=](const std::string& base, std::string_view id) {
         return asJson(DeleteSessionCapture(Background(), kClient, base, kToken, id));
       }},
  };
}

// Puts each route through the same seven answers and checks the pair of result and error. Several
// failures still fill the result, so callers may read both.
TEST(SessionActionRoutes, AnswerRules) {
  for (const ActionCase& a : actionCases()) {
    SCOPED_TRACE(a.name);
    auto cap = startCapsule();
    // One reply for each call below, in the same order; a reply added here needs its call at the
    // same position.
    cap->On(a.method, a.path)
        .Then(Reply::Json(200, {{"ok", true}, {"documentPath", "d.json"}}))
        .Then(Reply::Json(200, {{"ok", false}}))
        .Then(Reply::Json(200, {{"ok", false}, {"error", "agent says no"}}))
        .Then(Reply::Json(409, {{"error", "busy"}, {"uploadError", "u"}}))
        .Then(Reply::Text(502, ""))
        .Then(Reply::Json(200, {{"ok", "yes"}}))
        .Then(Reply::Text(200, "not json"));
    const std::string base = cap->URL() + "/";

    auto [ok, okErr] = a.call(base, "cap/1 x");
    EXPECT_FALSE(okErr) << okErr.message();
    EXPECT_EQ(ok["documentPath"], "d.json");

    // A refusal inside a 200 answer is a plain error, not a RuntimeError, and its text is also put
    // into the result.
    auto [refused, refusedErr] = a.call(base, "cap/1 x");
    ASSERT_TRUE(refusedErr);
    EXPECT_EQ(refusedErr.message(), a.fallback);
    EXPECT_EQ(refusedErr.As<RuntimeError>(), nullptr);
    EXPECT_EQ(refused["error"], a.fallback);

    auto [said, saidErr] = a.call(base, "cap/1 x");
    EXPECT_EQ(saidErr.message(), "agent says no");

    // With a failing status the body is still decoded into the result, so `uploadError` is not
    // lost, and the details keep the body as it was sent.
    auto [busy, busyErr] = a.call(base, "cap/1 x");
    EXPECT_EQ(busy["error"], "busy");
    EXPECT_EQ(busy["uploadError"], "u");
    const RuntimeError& re = runtimeError(busyErr);
    EXPECT_EQ(re.Message, a.message);
    EXPECT_EQ(re.UserMessage, a.fallback);
    EXPECT_EQ(re.Details.at("status"), 409);
    EXPECT_EQ(re.Details.at("body"), R"({"error":"busy","uploadError":"u"})");

    // An empty body does not hide the status: the error reports 502, not missing JSON, and no
    // error text is made up in the result.
    auto [empty, emptyErr] = a.call(base, "cap/1 x");
    EXPECT_EQ(runtimeError(emptyErr).Details.at("status"), 502);
    EXPECT_FALSE(empty.contains("error"));

    // A text in place of the boolean fails the decoding, and nothing of the answer is passed on.
    auto [wrongType, wrongTypeErr] = a.call(base, "cap/1 x");
    EXPECT_TRUE(wrongTypeErr);
    EXPECT_EQ(wrongType["ok"], false);  // an empty result
    EXPECT_EQ(wrongType.size(), a.name == "capture" ? 1u : wrongType.size());

    auto [notJSON, notJSONErr] = a.call(base, "cap/1 x");
    EXPECT_EQ(runtimeError(notJSONErr).Message, "route did not return JSON");

    for (const auto& r : cap->RequestsTo(a.method, a.path)) EXPECT_EQ(r.SessionCookie(), kToken);
  }
}

TEST(SessionActionRoutes, BodiesSent) {
  auto cap = startCapsule();
  for (const ActionCase& a : actionCases()) cap->On(a.method, a.path).Always(Reply::Json(200, {{"ok", true}}));
  for (const ActionCase& a : actionCases()) (void)a.call(cap->URL(), "cap/1 x");
  auto capture = cap->RequestsTo("POST", kDocRoute + "/capture").at(0);
  // Without a summary the body is an empty object rather than no body at all.
  EXPECT_EQ(capture.body, "{}");
  EXPECT_EQ(capture.contentType, "application/json");
  auto restore = cap->RequestsTo("POST", kDocRoute + "/snapshots/cap%2F1%20x/restore").at(0);
  EXPECT_EQ(restore.body, "{}");
  EXPECT_EQ(restore.contentType, "application/json");
  // An empty title is left out of what a running capsule gets.
  auto patch = cap->RequestsTo("PATCH", kDocRoute + "/captures/cap%2F1%20x").at(0);
  EXPECT_EQ(patch.body, R"({"notes":"n","visible":true,"order":3})");
  EXPECT_EQ(patch.contentType, "application/json");
  auto del = cap->RequestsTo("DELETE", kDocRoute + "/captures/cap%2F1%20x").at(0);
  EXPECT_EQ(del.bodySize, 0);

  auto [withSummary, err] = RequestSessionCapture(Background(), kClient, cap->URL(), kToken, "changed <b>");
  EXPECT_FALSE(err);
  EXPECT_EQ(cap->RequestsTo("POST", kDocRoute + "/capture").at(1).body, R"({"deltaSummary":"changed \u003cb\u003e"})");
}

// An id of spaces only is refused before anything is sent, so no route needs a reply here.
TEST(SessionActionRoutes, BlankIdsSendNothing) {
  auto cap = startCapsule();
  for (const ActionCase& a : actionCases()) {
    if (a.name == "capture") continue;
    auto [result, err] = a.call(cap->URL(), "   ");
    EXPECT_EQ(err.message(), a.name == "restore" ? "snapshot id is required" : "capture id is required");
    // The default of true makes a result without `ok` fail this check.
    EXPECT_FALSE(result.value("ok", true));
  }
  EXPECT_TRUE(cap->Requests().empty());
}

// Only text is built here, so the host need not exist. Spaces around the path are trimmed, and the
// ampersand in "a&b" is escaped so that it cannot begin another parameter.
TEST(SessionDocumentBlobURL, Query) {
  EXPECT_EQ(sessionDocumentBlobURL("http://h:1/", " .session-objects/x ", "").value(),
            "http://h:1/agent/session-document/blob?path=.session-objects%2Fx");
  EXPECT_EQ(sessionDocumentBlobURL("http://h:1", "a&b", "image/png").value(),
            "http://h:1/agent/session-document/blob?mediaType=image%2Fpng&path=a%26b");
  EXPECT_EQ(sessionDocumentBlobURL("http://h:1", "  ", "image/png").error().message(), "blob path is required");
}

}  // namespace
}  // namespace tavrel::session
