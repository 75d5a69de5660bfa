/*
 * Exercises the fetching, reading and writing of notices from the outside in. The first tests
 * drive Check end to end, either against a fake worker with an empty HttpDoer, so that requests
 * really go out, or with a lambda as the HttpDoer when a failure has to come at an exact moment.
 * The later ones hand JSON straight to the internal decoding steps, where a bad document is an
 * error but a bad entry is just left out. Error texts are compared word for word or by prefix, so
 * rewording one in the code means changing it here too. Each test builds its own worker and data
 * and can run alone.
 */
#include "notices/notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "notices/internal.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::notices {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;

// Wraps the list in the one schema and version that decode accepts, so a test built on it can fail
// only through the list or the transport.
Json doc(Json list) {
  return Json{{"schema", "tavrel.notices"}, {"schemaVersion", 1}, {"notices", std::move(list)}};
}

Json notice(std::string id, std::string title = "Title", std::string message = "Message") {
  return Json{{"id", std::move(id)}, {"level", "warning"}, {"title", std::move(title)}, {"message", std::move(message)}};
}

// Keeps the order of the list, so comparing the result checks the order of the notices as well as
// which ones are there.
std::vector<std::string> ids(const std::vector<Notice>& list) {
  std::vector<std::string> out;
  for (const Notice& n : list) out.push_back(n.ID);
  return out;
}

// Success gives "", which equals none of the expected messages: a Check that wrongly succeeds
// fails the comparison too.
std::string checkError(const HttpDoer& client, std::string_view workerURL) {
  Result<std::vector<Notice>> r = Check(Background(), client, workerURL, "1.4.0", "windows", "amd64");
  return r.ok() ? "" : r.error().message();
}

TEST(NoticesCheck, AsksTheWorkersOriginForThisPlatformAndVersion) {
  auto worker = FakeWorker::Start("/base").value();
  // The route is /notices at the root, not below the /base the worker was started with, so an
  // answer shows that the setting's path was dropped.
  worker->On("GET", "/notices").Always(Reply::Json(200, doc({notice("n1")})));
  // Path, query and user information of the setting are not used.
  Result<std::vector<Notice>> got =
      Check(Background(), {}, "  " + worker->URL() + "/?x=1 ", "1.4.0+build 7", "windows", "amd64");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ids(*got), std::vector<std::string>{"n1"});

  auto reqs = worker->RequestsTo("GET", "/notices");
  ASSERT_EQ(reqs.size(), 1u);
  // The version is escaped as a query value: "+" becomes %2B and the space becomes "+". Left bare,
  // the "+" of "1.4.0+build 7" would be read back as a space.
  EXPECT_EQ(reqs[0].query, "platform=windows-amd64&version=1.4.0%2Bbuild+7");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "");
  EXPECT_FALSE(reqs[0].hasCookie);
  // Counts requests to every path, so a first try at another address would show here.
  EXPECT_EQ(worker->Requests().size(), 1u);
}

TEST(NoticesCheck, NoWorkerURLGivesNoNoticesWithoutARequest) {
  int calls = 0;
  // Counts and also fails, so a request sent by mistake shows up twice: in the counter and as an
  // error from Check.
  HttpDoer counting = [&calls](const Context&, const HttpRequest&) -> Result<HttpResponse> {
    ++calls;
    return Error("unexpected");
  };
  // A setting of white space alone counts as not set, which is a success with an empty list and
  // not an error.
  Result<std::vector<Notice>> got = Check(Background(), counting, " \t ", "1.4.0", "windows", "amd64");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(calls, 0);

  // Each address breaks a different part: a scheme other than HTTP(S), no scheme, no host, and an
  // IPv6 bracket that is never closed. The message quotes the setting as it was given.
  for (const char* bad : {"ftp://worker.example", "worker.example/notices", "https://", "http://[::1"}) {
    EXPECT_EQ(checkError(counting, bad), "the Tavrel Worker URL " + Quote(bad) + " is not an HTTP(S) origin") << bad;
  }
  // The counter was not reset, so this covers the blank setting and the four bad addresses
  // together.
  EXPECT_EQ(calls, 0);
}

TEST(NoticesCheck, RequestFailuresGiveNoNotices) {
  auto worker = FakeWorker::Start().value();
  const std::string url = worker->URL();
  auto& route = worker->On("GET", "/notices");

  // The body is a valid notices document, so the status alone must cause the refusal.
  route.Always(Reply::Json(500, doc({notice("n1")})));
  EXPECT_EQ(checkError({}, url), "ask Tavrel's server for notices: the Worker answered HTTP 500");
  // A redirect is not followed.
  route.Always(Reply::Empty(302).Header("Location", "https://brannoc.com/notices"));
  EXPECT_EQ(checkError({}, url), "ask Tavrel's server for notices: the Worker answered HTTP 302");

  // Fails without calling on_head, so no head ever arrived and the error is worded as a failure to
  // ask.
  HttpDoer failing = [](const Context&, const HttpRequest&) -> Result<HttpResponse> { return Error("no route"); };
  EXPECT_EQ(checkError(failing, url), "ask Tavrel's server for notices: no route");

  // The body breaks off after the head: a failure to read.
  HttpDoer cut = [](const Context&, const HttpRequest& req) -> Result<HttpResponse> {
    HttpResponse head;
    head.status = 200;
    // Handing over a 200 head first is what moves the error from "ask Tavrel's server" to "read
    // the notices". The result of on_head is ignored because this transfer fails either way.
    if (req.on_head) (void)req.on_head(head);
    return Error("connection reset");
  };
  EXPECT_EQ(checkError(cut, url), "read the notices: connection reset");
}

TEST(NoticesCheck, AnswerSizeLimit) {
  auto worker = FakeWorker::Start().value();
  auto& route = worker->On("GET", "/notices");
  const std::string body = DumpJson(doc({notice("n1")}));
  // Trailing spaces are legal JSON white space, so the padded body still decodes and only its size
  // matters. The size must not be below the body's own, or the unsigned subtraction wraps around.
  auto padded = [&](size_t size) { return body + std::string(size - body.size(), ' '); };

  // 65536 bytes is the largest answer accepted; the limit itself is still inside.
  route.Always(Reply::Text(200, padded(65536)));
  Result<std::vector<Notice>> got = Check(Background(), {}, worker->URL(), "1.4.0", "windows", "amd64");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 1u);

  // One byte over the limit, and a body far beyond it, must give the same error instead of a
  // truncated document that then fails as bad JSON.
  for (size_t size : {65537u, 200000u}) {
    route.Always(Reply::Text(200, padded(size)));
    EXPECT_EQ(checkError({}, worker->URL()), "the notices response is too large") << size;
  }
}

TEST(NoticesDecode, RefusesWhatItCannotRead) {
  struct Case {
    std::string body;
    std::string wantPrefix;
  };
  // A document without schema and version reads as "" and 0, which is why its message has two
  // spaces in a row. Text after the closing brace makes the whole body invalid, and a fractional
  // version or a "notices" that is no array is a decoding error, not an empty list.
  const Case cases[] = {
      {R"({"schema":"tavrel.notices","schemaVersion":2,"notices":[]})",
       "the notices are tavrel.notices version 2, which this Tavrel does not read"},
      {R"({"schema":"other","schemaVersion":1})", "the notices are other version 1, which this Tavrel does not read"},
      {R"({"notices":[]})", "the notices are  version 0, which this Tavrel does not read"},
      {"not json", "decode the notices: invalid JSON"},
      {R"({"schema":"tavrel.notices","schemaVersion":1} trailing)", "decode the notices: invalid JSON"},
      {R"({"schema":"tavrel.notices","schemaVersion":1.5})", "decode the notices: "},
      {R"({"schema":"tavrel.notices","schemaVersion":1,"notices":{}})", "decode the notices: "},
      {R"([1,2])", "decode the notices: "},
  };
  for (const Case& c : cases) {
    Result<std::vector<Notice>> r = internal::decode(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    // Compares the start only: what follows "decode the notices: " is left open.
    EXPECT_TRUE(HasPrefix(r.error().message(), c.wantPrefix)) << c.body << " -> " << r.error().message();
  }

  // Other keys are ignored, keys are read without regard to case, and an
  // empty list is a list.
  Result<std::vector<Notice>> empty =
      internal::decode(R"({"Schema":"tavrel.notices","SCHEMAVERSION":1,"extra":{"a":1}})");
  // This body has no "notices" key at all, and that too reads as an empty list.
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST(NoticesDecode, KeepsTheFirstFiveAcceptedNotices) {
  // Eleven entries, eight of them acceptable. The limit counts accepted notices, not entries: the
  // three bad ones use up no place, so a, b, c, d and e are kept and f, g and h fall away.
  // Counting raw entries would leave only a and b.
  Json list = Json::array();
  list.push_back(notice("a"));
  list.push_back(notice("   "));                   // blank id
  list.push_back(42);                              // not an object
  list.push_back(Json{{"id", 7}, {"title", "T"}, {"message", "M"}});  // id of the wrong type
  list.push_back(notice("b"));
  for (const char* id : {"c", "d", "e", "f", "g", "h"}) list.push_back(notice(id));
  Result<std::vector<Notice>> got = internal::decode(DumpJson(doc(list)));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(NoticesReadNotice, TextsAndLevels) {
  // A title of 81 characters, several of them two bytes long, and white
  // space at the cut.
  const std::string title81 = std::string(40, 'x') + "é" + std::string(38, 'y') + " z";
  // Guards the arithmetic of the title: 40 + 1 + 38 + 2 = 81 characters but 82 bytes, so a cut by
  // bytes would give another result.
  ASSERT_EQ(RuneCount(title81), 81u);
  std::optional<Notice> n = internal::readNotice(
      Json{{"id", "  n-1 \n"}, {"level", "blocking"}, {"title", title81}, {"message", "\t" + std::string(700, 'm')}});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->ID, "n-1");
  EXPECT_EQ(n->Level, "blocking");
  // The cut after 80 characters drops the "z" and leaves a space at the end, which is trimmed as
  // well: 79 characters remain.
  EXPECT_EQ(n->Title, std::string(40, 'x') + "é" + std::string(38, 'y'));
  // White space goes before the cut is made. Cutting first would count the tab and leave 599
  // letters instead of 600.
  EXPECT_EQ(n->Message, std::string(600, 'm'));
  EXPECT_FALSE(n->Action.has_value());

  // A level of the wrong type drops the notice, while an unknown level in a string does not.
  // Missing and blank texts are treated alike, and a value that is no object gives no notice.
  for (const char* dropped : {R"({"id":"a","title":"  ","message":"M"})", R"({"id":"a","title":"T","message":""})",
                              R"({"id":"","title":"T","message":"M"})", R"({"id":"a","title":"T"})",
                              R"({"id":"a","title":"T","message":"M","level":3})", R"(null)", R"("text")"}) {
    EXPECT_FALSE(internal::readNotice(ParseJson(dropped).value()).has_value()) << dropped;
  }

  struct LevelCase {
    const char* in;
    const char* want;
  };
  // Levels match exactly, without trimming or a change of case, so " warning" and "Warning" both
  // fall back to "info".
  for (const LevelCase& c : {LevelCase{"info", "info"}, LevelCase{"warning", "warning"},
                             LevelCase{"blocking", "blocking"}, LevelCase{"Warning", "info"},
                             LevelCase{" warning", "info"}, LevelCase{"", "info"}, LevelCase{"urgent", "info"}}) {
    EXPECT_EQ(internal::readLevel(c.in), c.want) << c.in;
  }
  // A notice without a level is an "info" one.
  EXPECT_EQ(internal::readNotice(Json{{"id", "a"}, {"title", "T"}, {"message", "M"}})->Level, "info");
}

TEST(NoticesReadNotice, ActionsAreCheckedButNeverRejectTheNotice) {
  struct Case {
    Json action;
    bool kept;
    std::string kind, label, url;
  };
  // The expected label is just the 32 letters: the tail is cut off and no space stays at the end.
  const std::string longLabel = std::string(32, 'L') + "   tail";
  // A link's address is checked with its outer blanks ignored but kept as it was written, blanks
  // and capitals included. An "update" action needs no address and loses one it was given. The
  // kind is compared with regard to case, so "Link" is refused.
  const Case cases[] = {
      {{{"kind", "link"}, {"label", " Read more "}, {"url", " https://docs.brannoc.com/known-issue?id=4 "}},
       true, "link", "Read more", " https://docs.brannoc.com/known-issue?id=4 "},
      {{{"kind", "link"}, {"label", "Go"}, {"url", "HTTPS://Tavrel.App/x"}}, true, "link", "Go", "HTTPS://Tavrel.App/x"},
      {{{"kind", "link"}, {"label", longLabel}, {"url", "https://brannoc.com"}}, true, "link", std::string(32, 'L'),
       "https://brannoc.com"},
      {{{"kind", "update"}, {"label", "Update now"}, {"url", "https://brannoc.com/dl"}}, true, "update", "Update now", ""},
      {{{"kind", "update"}, {"label", "Update"}}, true, "update", "Update", ""},
      {{{"kind", "link"}, {"label", "Go"}, {"url", "http://brannoc.com/x"}}, false, "", "", ""},
      {{{"kind", "link"}, {"label", "Go"}, {"url", "https://brannoc.com:8443/x"}}, false, "", "", ""},
      {{{"kind", "link"}, {"label", "Go"}, {"url", "https://user@brannoc.com/x"}}, false, "", "", ""},
      {{{"kind", "link"}, {"label", "Go"}, {"url", "https://evilbrannoc.com/x"}}, false, "", "", ""},
      {{{"kind", "link"}, {"label", "Go"}}, false, "", "", ""},
      {{{"kind", "Link"}, {"label", "Go"}, {"url", "https://brannoc.com"}}, false, "", "", ""},
      {{{"kind", "update"}, {"label", "   "}}, false, "", "", ""},
      {{{"kind", "update"}, {"label", 5}}, false, "", "", ""},
      {{{"kind", "run"}, {"label", "Run"}}, false, "", "", ""},
      {Json("update"), false, "", "", ""},
      {Json(nullptr), false, "", "", ""},
  };
  for (const Case& c : cases) {
    Json raw = notice("n");
    raw["action"] = c.action;
    std::optional<Notice> n = internal::readNotice(raw);
    // Must hold for every case, the refused actions included: a bad action costs the notice its
    // button, not its text.
    ASSERT_TRUE(n.has_value()) << c.action.dump();
    ASSERT_EQ(n->Action.has_value(), c.kept) << c.action.dump();
    // A dropped action has no value, so the reads below would be undefined behaviour.
    if (!c.kept) continue;
    EXPECT_EQ(n->Action->Kind, c.kind) << c.action.dump();
    EXPECT_EQ(n->Action->Label, c.label) << c.action.dump();
    EXPECT_EQ(n->Action->URL, c.url) << c.action.dump();
  }
}

TEST(NoticesBrannocLink, OnlyTheMakersDomainsOverHTTPS) {
  struct Case {
    const char* address;
    bool ok;
  };
  // Subdomains pass, in any letter case, but only at a dot: "notbrannoc.com" ends in the same
  // letters and is refused. Any port is refused, even 443, which HTTPS uses anyway, and so is any
  // "@" before the host, even with no name in front of it. A broken percent escape in the path
  // refuses the whole address.
  const Case cases[] = {
      {"https://brannoc.com", true},
      {"https://brannoc.com/a/b?c=d#e", true},
      {"https://www.BRANNOC.com/", true},
      {"https://a.b.tavrel.app/", true},
      {"  https://tavrel.app  ", true},
      {"http://brannoc.com/", false},
      {"ftp://brannoc.com/", false},
      {"https://brannoc.com:443/", false},
      {"https://@brannoc.com/", false},
      {"https://user:pw@brannoc.com/", false},
      {"https://brannoc.com.evil.net/", false},
      {"https://notbrannoc.com/", false},
      {"https://brannoc.co/", false},
      {"https:///path", false},
      {"brannoc.com", false},
      {"", false},
      {"https://brannoc.com/%zz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BrannocLink(c.address), c.ok) << c.address;
}

TEST(NoticesJson, KeysAndOmittedParts) {
  Notice plain{"n1", "info", "T", "M", std::nullopt};
  EXPECT_EQ(DumpJson(ToJson(plain)), R"({"id":"n1","level":"info","title":"T","message":"M"})");
  Notice update{"n2", "warning", "T", "M <b>", Action{"update", "Update", ""}};
  EXPECT_EQ(DumpJson(ToJson(update)),
            R"({"id":"n2","level":"warning","title":"T","message":"M \u003cb\u003e","action":{"kind":"update","label":"Update"}})");
  Notice link{"n3", "info", "T", "M", Action{"link", "Open", "https://brannoc.com/x"}};
  EXPECT_EQ(DumpJson(ToJson(link)["action"]), R"({"kind":"link","label":"Open","url":"https://brannoc.com/x"})");
}

}  // namespace
}  // namespace tavrel::notices
