#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrel::url {
namespace {

TEST(Url, EscapingMatchesGo) {
  const struct {
    const char *in, *query, *path;
  } cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a+b"},
      {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+%2C:%3B=@"},
      {"/?#%", "%2F%3F%23%25", "%2F%3F%23%25"},
      {"é", "%C3%A9", "%C3%A9"},
      {"\x01\xff", "%01%FF", "%01%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_EQ(QueryUnescape("%zz").error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("ab%4").error().message(), "invalid URL escape \"%4\"");
  EXPECT_FALSE(PathUnescape("%").ok());
}

TEST(Url, EncodeQuerySortsKeysAndUsesPlus) {
  Values v{{"b", {"2"}}, {"a", {"1", "x y"}}, {"c d", {"&="}}, {"B", {""}}};
  EXPECT_EQ(EncodeQuery(v), "B=&a=1&a=x+y&b=2&c+d=%26%3D");
  EXPECT_EQ(EncodeQuery({}), "");

  auto back = ParseQuery(EncodeQuery(v));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
  EXPECT_EQ(ParseQuery("a=1&&b&c=%20").value(),
            (Values{{"a", {"1"}}, {"b", {""}}, {"c", {" "}}}));
  EXPECT_EQ(ParseQuery("a=1;b=2").error().message(), "invalid semicolon separator in query");
  EXPECT_FALSE(ParseQuery("a=%zz").ok());
}

TEST(Url, ParseGivesDecodedParts) {
  auto u = Parse("HTTPS://us%20er:p%40ss@Example.com:8443/a%20b/c%2Fd?x=1&y=a+b#frag%21");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "us er");
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->hostname, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->Host(), "Example.com:8443");
  EXPECT_EQ(u->path, "/a b/c/d");
  EXPECT_EQ(u->rawPath, "/a%20b/c%2Fd");
  EXPECT_EQ(u->rawQuery, "x=1&y=a+b");
  EXPECT_EQ(u->Query(), (Values{{"x", {"1"}}, {"y", {"a b"}}}));
  EXPECT_EQ(u->fragment, "frag!");
  // The encoded path survives a round trip; the slash inside stays escaped.
  EXPECT_EQ(u->String(), "https://us%20er:p%40ss@Example.com:8443/a%20b/c%2Fd?x=1&y=a+b#frag!");

  auto v6 = Parse("http://[::1]:9000/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->hostname, "::1");
  EXPECT_EQ(v6->Host(), "[::1]:9000");
  EXPECT_EQ(v6->String(), "http://[::1]:9000/");

  Url built;
  built.scheme = "http";
  built.hostname = "127.0.0.1";
  built.port = "80";
  built.path = "/a b?";
  built.rawQuery = EncodeQuery({{"q", {"x y"}}});
  EXPECT_EQ(built.String(), "http://127.0.0.1:80/a%20b%3F?q=x+y");
}

TEST(Url, ParseRefusesAndResolves) {
  for (const char* bad : {"", "no scheme", "http://a b/", "http://host:port/", "/relative"}) {
    auto r = Parse(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind("parse URL \"", 0), 0u);
    }
  }
  auto ref = ParseReference("../x?y#z");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->scheme, "");
  EXPECT_EQ(ref->path, "../x");
  EXPECT_EQ(Resolve("http://h/a/b/c", "../x?y").value(), "http://h/a/x?y");
  EXPECT_EQ(Resolve("http://h/a/b", "//other/p").value(), "http://other/p");
  EXPECT_EQ(Resolve("http://h/a/b", "https://e/").value(), "https://e/");
  EXPECT_FALSE(Resolve("relative", "x").ok());
}

// Loopback is an address of this computer, never a name that looks like one.
TEST(Url, LoopbackHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true}, {"127.255.3.9", true}, {"localhost", true}, {"LocalHost", true}, {"::1", true},
      {"[::1]", true}, {"0:0:0:0:0:0:0:1", true},
      {"127.attacker.example", false}, {"127.0.0.1.attacker.example", false}, {"127.1", false},
      {"localhost.attacker.example", false}, {"attacker-localhost", false}, {"128.0.0.1", false},
      {"::2", false}, {"::ffff:127.0.0.1", false}, {"", false}, {"127.0.0.1:5000", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsLoopbackHost(host), want) << host;
}

}  // namespace
}  // namespace tavrel::url
