/*
 * Checks that wrapping and joining errors add text while the sentinel or payload underneath stays
 * findable, and that the assign-or-return macro hands a failure to the caller. The helpers form a
 * small chain of fallible calls, so one test can check both the message and the identity that come
 * out.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrel {
namespace {

// The function-local static makes each call return the same object, which the Is checks below
// depend on.
const Error& ErrNotFound() {
  static const Error e("not found");
  return e;
}

struct Payload {
  std::string user;
};

// Zero passes, as only v < 0 fails; useBoth(0, 0) needs that to reach its sentinel.
Result<int> parsePositive(int v) {
  if (v < 0) return Errorf("negative value {}", v);
  return v;
}

Status useBoth(int a, int b) {
  TAVREL_ASSIGN_OR_RETURN(int x, parsePositive(a));
  TAVREL_ASSIGN_OR_RETURN(int y, parsePositive(b));
  if (x + y == 0) return Wrap(ErrNotFound(), "sum");
  return OK();
}

TEST(Error, WrapChainsMessagesAndKeepsSentinelIdentity) {
  Error e = Wrapf(Wrap(ErrNotFound(), "read the image's manifest"), "pull {}", "img");
  EXPECT_EQ(e.message(), "pull img: read the image's manifest: not found");
  EXPECT_TRUE(e.Is(ErrNotFound()));
  // Same text, different value: not the sentinel.
  EXPECT_FALSE(Error("not found").Is(ErrNotFound()));
  // Wrapping an empty error leaves it ok, so adding context can't turn success into failure.
  EXPECT_TRUE(Wrap(Error(), "x").ok());
}

TEST(Error, PayloadFoundThroughWrapping) {
  Error e = Wrap(Error::WithPayload("launch failed", Payload{"Try again"}), "start");
  ASSERT_NE(e.As<Payload>(), nullptr);
  EXPECT_EQ(e.As<Payload>()->user, "Try again");
  EXPECT_EQ(Error("plain").As<Payload>(), nullptr);
}

TEST(Error, JoinKeepsOneMessageALineAndEveryMember) {
  Error a("first"), b = Wrap(ErrNotFound(), "second");
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.message(), "first\nsecond: not found");
  EXPECT_TRUE(j.Is(ErrNotFound()));
  EXPECT_TRUE(Join({}).ok());
  // With the empty error dropped, a single remaining member compares equal to the original.
  EXPECT_EQ(Join({Error(), a}), a);
}

TEST(Error, ErrnoCarriesNumber) {
  Error e = Wrap(ErrnoError(ENOENT), "open x");
  EXPECT_EQ(e.message(), "open x: No such file or directory");
  EXPECT_TRUE(IsErrno(e, ENOENT));
  EXPECT_FALSE(IsErrno(e, EACCES));
}

TEST(Result, MacrosPropagate) {
  EXPECT_TRUE(useBoth(1, 2).ok());
  // The second parse returns early, so 1 + -2 is never summed.
  EXPECT_EQ(useBoth(1, -2).error().message(), "negative value -2");
  EXPECT_TRUE(useBoth(0, 0).error().Is(ErrNotFound()));
  Result<std::string> r = std::string("x");
  EXPECT_EQ(*r, "x");
  Result<std::string> bad = Error("nope");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace tavrel
