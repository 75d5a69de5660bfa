/*
 * Pins down which prefixes are accepted, how a record is trimmed, which error wins when several
 * apply, and the JSON form. The normalisation tests start from the record access() builds and pass
 * kNow as the current time, so the expiry cases don't depend on the real clock.
 */
#include "runtime/registry_access.h"

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace {

TEST(ValidRegistryPrefix, Table) {
  struct Case {
    std::string prefix;
    bool want;
  } cases[] = {
      {"registry.example.com/capsules", true},
      {"localhost:5000/tavrel/apps", true},
      {"Registry.Example.com/a-b_c.d/0", true},  // capitals only in the host
      {"registry/capsules", false},              // a bare host name
      {"https://registry.example.com/capsules", false},
      {"user@registry.example.com/capsules", false},
      {"registry.example.com/capsules?x=1", false},
      {"registry.example.com/capsules#top", false},
      {"registry.example.com\\capsules", false},
      {"registry.example.com/a//b", false},
      {"registry.example.com/Capsules", false},
      {"registry.example.com/a b", false},
      {"registry.example.com/", false},
      {"registry.example.com", false},
      {"/capsules", false},
      {"registry.example.com/a/", false},
  };
  // The prefix is printed on failure, since the line number is the same for each row.
  for (const Case& c : cases) EXPECT_EQ(validRegistryPrefix(c.prefix), c.want) << c.prefix;
}

const Time kNow = Time::FromUnix(1767225600, 0);  // 2026-01-01T00:00:00Z

// The prefixes, user name and password carry stray blanks or slashes on purpose, so a test that
// expects success also relies on the trimming.
RegistryAccess access(std::string expires = "2026-01-01T01:00:00Z") {
  return {" /registry.example.com/capsules/ ", "gateway.example.com:8443/mirror/", " robot ",
          " s3cret ", expires};
}

TEST(NormalizeRegistryAccess, TrimsAndChecks) {
  auto a = NormalizeRegistryAccess(access(), kNow);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->SourcePrefix, "registry.example.com/capsules");
  EXPECT_EQ(a->GatewayPrefix, "gateway.example.com:8443/mirror");
  EXPECT_EQ(a->Username, "robot");
  EXPECT_EQ(a->Password, "s3cret");
  EXPECT_EQ(a->ExpiresAt, "2026-01-01T01:00:00Z");
  // With its offset taken off, this is 00:00:16 UTC, 16 seconds after kNow and so just past the
  // margin. Ignoring the offset would make it two hours ahead.
  EXPECT_TRUE(NormalizeRegistryAccess(access("2026-01-01T02:00:16+02:00"), kNow).ok());
}

TEST(NormalizeRegistryAccess, RefusalsInOrder) {
  const std::string prefixes =
      "registry access prefixes must contain a valid registry host and repository path";
  const std::string credentials = "registry access credentials are required";
  const std::string expiry = "registry access expiration is invalid or expired";
  // Takes the error without asking ok() first, so it is meant only for records that must be
  // refused.
  auto refusal = [](RegistryAccess a) { return NormalizeRegistryAccess(a, kNow).error().message(); };

  // Two faults at once: the host "gateway" has neither "." nor ":", and the password is empty. The
  // prefix error must win.
  RegistryAccess badPrefixNoPassword = access();
  badPrefixNoPassword.GatewayPrefix = "gateway/mirror";
  badPrefixNoPassword.Password = "";
  EXPECT_EQ(refusal(badPrefixNoPassword), prefixes);

  RegistryAccess noUser = access();
  // Blanks alone count as no user name, because trimming comes before the check.
  noUser.Username = "  ";
  EXPECT_EQ(refusal(noUser), credentials);
  // The expiry is unreadable as well, which shows that credentials are checked before it.
  RegistryAccess noPassword = access("not a time");
  noPassword.Password = "";
  EXPECT_EQ(refusal(noPassword), credentials);

  EXPECT_EQ(refusal(access("2026-01-01T00:00:10Z")), expiry);  // 10 seconds ahead
  // Exactly on the margin, which is still too short.
  EXPECT_EQ(refusal(access("2026-01-01T00:00:15Z")), expiry);
  EXPECT_EQ(refusal(access("2025-12-31T00:00:00Z")), expiry);
  // Read as UTC this would be an hour ahead, so the refusal must come from the format: there is no
  // "T" and no zone.
  EXPECT_EQ(refusal(access("2026-01-01 01:00:00")), expiry);
  EXPECT_EQ(refusal(access("")), expiry);
}

TEST(RegistryAccessJson, Keys) {
  RegistryAccess a{"r.io/a", "g.io/b", "u", "p", "2026-01-01T00:00:00Z"};
  // Compared as text, so the order of the keys is fixed too.
  EXPECT_EQ(DumpJson(ToJson(a)),
            R"({"sourcePrefix":"r.io/a","gatewayPrefix":"g.io/b","username":"u","password":"p",)"
            R"("expiresAt":"2026-01-01T00:00:00Z"})");
  RegistryAccess back;
  // Keys match whatever their letter case, and the unknown key "other" is ignored. Reading doesn't
  // check values: "x" is kept as the expiry, and only NormalizeRegistryAccess would refuse it.
  ASSERT_TRUE(FromJson(*ParseJson(R"({"SourcePrefix":"r.io/a","gatewayprefix":"g.io/b",)"
                                   R"("username":"u","password":"p","expiresAt":"x","other":1})"),
                       back)
                  .ok());
  EXPECT_EQ(back.SourcePrefix, "r.io/a");
  EXPECT_EQ(back.GatewayPrefix, "g.io/b");
  EXPECT_EQ(back.ExpiresAt, "x");
}

}  // namespace
}  // namespace tavrel::runtime
