/*
 * Runs AnalyticsNeedConsent against a local fake site, and against stub clients where no real
 * exchange is wanted. The fixture starts a site for each test, whose route replies as the test
 * sets it and whose recorded requests show what was asked and how often. Tables pair each answer
 * or address with the decision and the error text it must give. The last test stays off the
 * network and shows that unusable addresses are refused before the client is called.
 */
#include "viewercountry/viewercountry.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::viewercountry {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;
using fakeworker::Route;

// The caller's client: a 5-second limit, no redirects followed.
const HttpDoer kClient = [](const Context& ctx, const HttpRequest& req) {
  // The request is const, so the client's own limits are set on a copy.
  HttpRequest own = req;
  own.timeout = std::chrono::seconds(5);
  own.follow_redirects = false;
  return HttpDo(ctx, own);
};

// Gives "" for a decision without an error, so tables can expect "" where none may be set.
std::string errorText(const Decision& d) { return d.Err ? d.Err.message() : ""; }

class ViewerCountry : public ::testing::Test {
 protected:
  // Runs before each test, so request counts start at zero and no reply carries over from another
  // test.
  void SetUp() override { site_ = FakeWorker::Start().value(); }
  Route& route() { return site_->On("GET", "/api/viewer-country"); }
  // A bootstrap address on the site, with a path and a query.
  std::string bootstrap() const { return site_->Origin() + "/kovaro/bootstrap.json?channel=stable#top"; }
  std::unique_ptr<FakeWorker> site_;
};

TEST_F(ViewerCountry, AsksTheSitesRootAndAppliesTheRule) {
  struct Case {
    Json answer;
    bool needConsent;
    // The real origin is known only once the site has started, so the table holds a placeholder
    // that is replaced before comparing.
    std::string err;  // with "<origin>" for the site's origin
  };
  // The rows without a usable consentFor, the JSON null among them, all end in "classified no
  // country", while a text that differs by case or a space is an unknown rule. The country is only
  // quoted, never judged: DE appears with several outcomes, each set by consentFor.
  const Case cases[] = {
      {{{"country", "US"}, {"consentFor", "none"}}, false, ""},
      {{{"country", "BR"}, {"consentFor", "advertising"}, {"other", {1, 2}}}, false, ""},
      {{{"country", "DE"}, {"consentFor", "analytics and advertising"}}, true, ""},
      // Keys are read without regard to case, values exactly.
      {{{"COUNTRY", "FR"}, {"ConsentFor", "none"}}, false, ""},
      {{{"country", "DE"}, {"consentFor", "Analytics and advertising"}}, true,
       "<origin> answered an analytics rule Tavrel doesn't know: \"Analytics and advertising\""},
      {{{"country", "DE"}, {"consentFor", " none"}}, true, "<origin> answered an analytics rule Tavrel doesn't know: \" none\""},
      {{{"country", "XX"}}, true, "<origin> classified no country for analytics (country \"XX\")"},
      {{{"consentFor", ""}}, true, "<origin> classified no country for analytics (country \"\")"},
      {Json(nullptr), true, "<origin> classified no country for analytics (country \"\")"},
  };
  for (const Case& c : cases) {
    route().Always(Reply::Json(200, c.answer));
    Decision d = AnalyticsNeedConsent(Background(), kClient, bootstrap());
    EXPECT_EQ(d.NeedConsent, c.needConsent) << c.answer.dump();
    EXPECT_EQ(errorText(d), ReplaceAll(c.err, "<origin>", site_->Origin())) << c.answer.dump();
  }

  auto reqs = site_->RequestsTo("GET", "/api/viewer-country");
  // ASSERT, because reqs[0] is read next. One request for each row means that none was repeated.
  ASSERT_EQ(reqs.size(), std::size(cases));
  // The bootstrap address has "?channel=stable", which must not reach the country route.
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json");
  // Counts requests to any route, so this also shows that the bootstrap document itself was not
  // fetched.
  EXPECT_EQ(site_->Requests().size(), std::size(cases));
}

TEST_F(ViewerCountry, FailedAnswersNeedConsent) {
  const std::string origin = site_->Origin();
  struct Case {
    Reply reply;
    std::string errPrefix;
  };
  // Sized so that the whole body is 5,000 bytes: 20 for the opening with consentFor, then 8 for
  // the key, 4,970 letters and 2 to close. The cut at 4,096 falls inside the "pad" text, which
  // leaves the JSON unfinished although consentFor has already been seen.
  const std::string longTail = R"(,"pad":")" + std::string(5000 - 30, 'p') + R"("})";
  // The 500 row carries "none" in its body and still needs consent, because the status is judged
  // before the body is parsed.
  const Case cases[] = {
      {Reply::Empty(204), origin + " answered the country's analytics rule with 204 No Content"},
      {Reply::Empty(302).Header("Location", "/elsewhere"), origin + " answered the country's analytics rule with 302 Found"},
      {Reply::Json(500, {{"consentFor", "none"}}), origin + " answered the country's analytics rule with 500 Internal Server Error"},
      // 5,000 bytes whose JSON ends after byte 4,096.
      {Reply::Text(200, R"({"consentFor":"none")" + longTail), "read " + origin + "'s country answer: invalid JSON"},
      {Reply::Text(200, ""), "read " + origin + "'s country answer: invalid JSON"},
      {Reply::Text(200, "<html>"), "read " + origin + "'s country answer: invalid JSON"},
      {Reply::Text(200, R"(["none"])"), "read " + origin + "'s country answer: "},
      {Reply::Text(200, R"({"consentFor":false})"), "read " + origin + "'s country answer: "},
  };
  for (const Case& c : cases) {
    route().Always(c.reply);
    Decision d = AnalyticsNeedConsent(Background(), kClient, bootstrap());
    EXPECT_TRUE(d.NeedConsent) << c.errPrefix;
    // Only the start is compared, as the rest of the message comes from the JSON reader.
    EXPECT_TRUE(HasPrefix(errorText(d), c.errPrefix)) << errorText(d);
  }
  // Nothing is retried.
  EXPECT_EQ(route().Calls(), static_cast<int>(std::size(cases)));
}

TEST_F(ViewerCountry, ReadsOneValueFromTheFirst4096Bytes) {
  // The value ends within the limit; what follows is not read.
  std::string body = R"({"country":"NO","consentFor":"none"} )";
  // Fills the body to exactly 4,096 bytes with text that isn't JSON and then goes past the limit.
  // Neither the filler nor the cut may spoil the value that came first.
  body += std::string(4096 - body.size(), 'x') + "more after the limit";
  route().Always(Reply::Text(200, body));
  Decision d = AnalyticsNeedConsent(Background(), kClient, bootstrap());
  EXPECT_FALSE(d.NeedConsent);
  EXPECT_EQ(errorText(d), "");
}

TEST_F(ViewerCountry, TheExchangeHasItsOwnFiveSecondLimit) {
  Duration left{};
  // Stands in for the client to note how much time the context it is given has left. Without a
  // deadline it notes the largest duration, which then fails the upper check.
  HttpDoer watching = [&left](const Context& ctx, const HttpRequest&) -> Result<HttpResponse> {
    left = ctx.Remaining().value_or(Duration::max());
    return Error("context deadline exceeded");
  };
  // Background has no deadline, so the limit seen must come from the function itself. The address
  // also shows that blanks are trimmed and the port is kept.
  Decision d = AnalyticsNeedConsent(Background(), watching, " https://site.example:8443/bootstrap ");
  EXPECT_GT(left, Duration::zero());
  EXPECT_LE(left, kTimeout);
  EXPECT_TRUE(d.NeedConsent);
  EXPECT_EQ(errorText(d), "ask https://site.example:8443 for the country's analytics rule: context deadline exceeded");

  // A cancelled caller ends the question at once.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the question is asked, while the site stands ready to answer "none". Needing
  // consent therefore shows that the cancellation won and not the reply.
  cancel();
  route().Always(Reply::Json(200, {{"consentFor", "none"}}));
  d = AnalyticsNeedConsent(ctx, kClient, bootstrap());
  EXPECT_TRUE(d.NeedConsent);
  EXPECT_TRUE(HasPrefix(errorText(d), "ask " + site_->Origin() + " for the country's analytics rule: ")) << errorText(d);
}

TEST(ViewerCountrySite, AddressesThatNameNoSiteNeedConsentWithoutARequest) {
  int calls = 0;
  // Counts calls and fails each one, so a request that slipped through would show in both the
  // count and the message.
  HttpDoer counting = [&calls](const Context&, const HttpRequest&) -> Result<HttpResponse> {
    ++calls;
    return Error("unexpected");
  };
  struct Case {
    const char* address;
    std::string err;
  };
  const Case cases[] = {
      {"", "no Kovaro bootstrap is configured, so no site can classify the country"},
      {" \n\t", "no Kovaro bootstrap is configured, so no site can classify the country"},
      {"kovaro.example/bootstrap.json", "the Kovaro bootstrap's address \"kovaro.example/bootstrap.json\" names no web site"},
      {" ftp://kovaro.example/b ", "the Kovaro bootstrap's address \"ftp://kovaro.example/b\" names no web site"},
      {"https:///bootstrap.json", "the Kovaro bootstrap's address \"https:///bootstrap.json\" names no web site"},
  };
  for (const Case& c : cases) {
    Decision d = AnalyticsNeedConsent(Background(), counting, c.address);
    EXPECT_TRUE(d.NeedConsent) << c.address;
    EXPECT_EQ(errorText(d), c.err) << c.address;
  }
  // Kept out of the table because the parser's own text follows the prefix and isn't pinned.
  Decision bad = AnalyticsNeedConsent(Background(), counting, "http://[::1");
  EXPECT_TRUE(HasPrefix(errorText(bad), "read the Kovaro bootstrap's address: parse URL")) << errorText(bad);
  EXPECT_EQ(calls, 0);

  // The client is required.
  Decision none = AnalyticsNeedConsent(Background(), HttpDoer(), "https://kovaro.example/");
  // An empty HttpDoer gives a decision with an error and doesn't throw, even though the address is
  // good.
  EXPECT_TRUE(none.NeedConsent);
  EXPECT_TRUE(none.Err);

  struct OriginCase {
    const char* address;
    const char* origin;
  };
  for (const OriginCase& c : {OriginCase{"HTTPS://Kovaro.Example/a/b?c=d#e", "https://Kovaro.Example"},
                              OriginCase{"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
                              OriginCase{"https://user:pw@kovaro.example/", "https://kovaro.example"},
                              OriginCase{"https://[::1]:9/", "https://[::1]:9"}}) {
    Result<std::string> o = siteOrigin(c.address);
    // ASSERT, since the result is dereferenced on the next line.
    ASSERT_TRUE(o.ok()) << c.address;
    EXPECT_EQ(*o, c.origin);
  }
}

}  // namespace
}  // namespace tavrel::viewercountry
