// The gate's rules and command line, without starting the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate/gate.h"

namespace tavrel::gate {
namespace {

using ::testing::HasSubstr;

// Checks the gate's rule functions and its flag parser with tables of inputs, without a process or
// a socket. The path tests climb from one decoding pass, through the canonical path, to the
// verdict on a whole request, which requestFor builds from a bare target. The flag tests cover
// accepted lines, defaults, refusals and the exact usage text.
TEST(LenientUnescapeTest, DecodesValidEscapesOnly) {
  struct Case {
    const char* in;
    // A std::string, because "%00x" decodes to a zero byte followed by "x", and a C string would
    // end at the zero.
    std::string want;
  };
  // One pass only: in "/%2570" the "%25" becomes "%" and the new "%70" is not read again. In
  // "%%41" the first "%" has no two hex digits behind it and stays, then "%41" gives "A".
  const Case cases[] = {
      {"/plain", "/plain"},
      {"/%70latform", "/platform"},
      {"/%2570", "/%70"},
      {"%zz%7", "%zz%7"},
      {"%4a%4A", "JJ"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(lenientUnescape(c.in), c.want) << c.in;
}

TEST(CanonicalPathTest, UnescapesCleansAndFolds) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The four passes take "%25252570" through "%252570", "%2570" and "%70" to "p"; with one more
  // "25" the result stops at "%70". Dot segments cannot climb above the root, and an empty path
  // becomes "/".
  const Case cases[] = {
      {"/Platform/", "/platform"},
      {"/%2570latform", "/platform"},
      {"/%25252570latform", "/platform"},  // four passes
      {"/%2525252570latform", "/%70latform"},  // a fifth is not made
      {"/x/../platform", "/platform"},
      {"\\platform", "/platform"},
      {"//a/./b", "/a/b"},
      {"/../../etc", "/etc"},
      {"", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalPath(c.in), c.want) << c.in;
}

TEST(RequestTargetPathTest, PathOfEachTargetForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The path is only cut out, neither decoded nor cleaned, so the backslash stays. "*" and a URL
  // without a path both give "".
  const Case cases[] = {
      {"", ""},
      {"*", ""},
      {"/a/b?x=1", "/a/b"},
      {"http://app.example/platform/stop?x", "/platform/stop"},
      {"http://app.example", ""},
      {"\\platform?x", "\\platform"},
      {"relative/path", "relative/path"},
  };
  for (const Case& c : cases) EXPECT_EQ(requestTargetPath(c.in), c.want) << c.in;
}

HttpServerRequest requestFor(std::string target) {
  HttpServerRequest r(nullptr, Background());
  r.method = "GET";
  r.target = target;
  std::string origin = target;
  if (!origin.empty() && origin.front() != '/') {
    size_t slash = origin.find('/', origin.find("//") + 2);
    origin = slash == std::string::npos ? "/" : origin.substr(slash);
  }
  size_t q = origin.find('?');
  r.path = origin.substr(0, q);
  if (q != std::string::npos) r.query = origin.substr(q + 1);
  return r;
}

TEST(PlatformRequestTest, EveryDisguiseOfThePlatformRoutes) {
  for (const char* blocked :
       {"/platform", "/platform/session/stop", "/Platform", "/%70latform", "/%2570latform",
        "/x/../platform", "\\platform", "/platforms", "/%5Cplatform",
        "http://gate.example/platform/stop", "/PLATFORM?x=1"}) {
    EXPECT_TRUE(isPlatformRequest(requestFor(blocked))) << blocked;
  }
  // "platform" counts only at the start of the path, so deeper segments and the query pass.
  for (const char* passed : {"/plat", "/x/platform", "/", "/app/platform", "/?platform"}) {
    EXPECT_FALSE(isPlatformRequest(requestFor(passed))) << passed;
  }
}

TEST(UpgradeAllowedTest, OnlyWebSocketOrNone) {
  struct Case {
    const char* upgrade;  // nullptr: no header
    bool want;
  };
  // Blank counts as no header, and case and outer spaces are ignored, but a list is refused even
  // when it includes websocket.
  const Case cases[] = {
      {nullptr, true}, {"", true}, {"  ", true}, {"websocket", true},
      {" WebSocket ", true}, {"h2c", false}, {"websocket, h2c", false},
  };
  for (const Case& c : cases) {
    HttpServerRequest r = requestFor("/");
    if (c.upgrade != nullptr) r.headers.Set("Upgrade", c.upgrade);
    EXPECT_EQ(upgradeAllowed(r), c.want) << (c.upgrade ? c.upgrade : "(none)");
  }
}

TEST(ParseFlagsTest, TheStandardSyntax) {
  ParsedFlags p = ParseFlags("gate", {"-listen", ":1", "--upstream=http://127.0.0.1:9",
                                      "-relay", "upload=127.0.0.1:29186", "-relay=model=127.0.0.1:29187",
                                      "-turn-listen", ":40000", "rest", "-listen", "ignored"});
  // An empty exitCode means that the program may go on; a set one means print the message and end.
  ASSERT_FALSE(p.exitCode) << p.message;
  EXPECT_EQ(p.flags.listen, ":1");
  EXPECT_EQ(p.flags.upstream, "http://127.0.0.1:9");
  // A repeated -relay adds to the list, in the order given.
  EXPECT_THAT(p.flags.relayFlags,
              ::testing::ElementsAre("upload=127.0.0.1:29186", "model=127.0.0.1:29187"));
  EXPECT_EQ(p.flags.turnListen, ":40000");

  ParsedFlags defaults = ParseFlags("gate", {});
  ASSERT_FALSE(defaults.exitCode);
  EXPECT_EQ(defaults.flags.listen, ":29185");
  EXPECT_EQ(defaults.flags.upstream, "http://127.0.0.1:5000");
  EXPECT_TRUE(defaults.flags.relayFlags.empty());
  EXPECT_EQ(defaults.flags.turnListen, "");
}

TEST(ParseFlagsTest, MalformedCommandLinesEndWithTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"---listen", "x"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    ParsedFlags p = ParseFlags("gate", c.args);
    ASSERT_TRUE(p.exitCode) << c.complaint;
    EXPECT_EQ(*p.exitCode, 2);
    EXPECT_THAT(p.message, HasSubstr(std::string(c.complaint) + "\nUsage of gate:\n"));
  }
  // Asking for help is no error: the code is 0 and the usage comes without a complaint line before
  // it.
  ParsedFlags help = ParseFlags("gate", {"-h"});
  ASSERT_TRUE(help.exitCode);
  EXPECT_EQ(*help.exitCode, 0);
  EXPECT_EQ(help.message, Usage("gate"));
}

TEST(UsageTest, ListsEveryFlagWithItsDefault) {
  // The whole text is compared, so a new flag, default or wording has to be entered here too.
  // Flags stand in alphabetical order.
  EXPECT_EQ(Usage("gate"),
            "Usage of gate:\n"
            "  -listen string\n"
            "    \taddress the gate listens on, the session's published port (default \":29185\")\n"
            "  -relay value\n"
            "    \tname=address: carry the app's connections to address, inside the session's "
            "network, to Tavrel's waiting connections for name\n"
            "  -turn-listen string\n"
            "    \taddress of the session's picture relay, with its credentials in the "
            "environment; empty runs none\n"
            "  -upstream string\n"
            "    \tthe app's address inside the session's network (default "
            "\"http://127.0.0.1:5000\")\n");
}

}  // namespace
}  // namespace tavrel::gate
