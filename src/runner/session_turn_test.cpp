/*
 * Checks the planning of a session's relay from the environment setting to the two texts made from
 * the plan. The tests set or clear TAVREL_LOCAL_RELAY for their own scope, so the surrounding
 * environment does not decide the result. Each planning test hands in its own picker instead of
 * the default shared one.
 */
#include "runner/session_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/test_support.h"

namespace tavrel::runner {
namespace {

using tavrel::testing::ScopedEnv;

TEST(SessionTURNTest, OffOnlyWhenTheSettingIsExactlyZero) {
  sessionPortPicker picker;
  {
    ScopedEnv off("TAVREL_LOCAL_RELAY", "0");
    auto plan = planSessionTURN(picker);
    ASSERT_TRUE(plan.ok());
    EXPECT_FALSE(plan->has_value());
    EXPECT_TRUE(gateCommandArgs(*plan).empty());
  }
  // The value is compared whole and untrimmed, so " 0" with its leading space still turns the
  // relay on.
  for (const char* value : {"false", " 0", "1", ""}) {
    ScopedEnv on("TAVREL_LOCAL_RELAY", std::string(value));
    auto plan = planSessionTURN(picker);
    ASSERT_TRUE(plan.ok()) << value;
    EXPECT_TRUE(plan->has_value()) << value;
  }
}

TEST(SessionTURNTest, EachSessionGetsItsOwnPortAndCredentials) {
  ScopedEnv unset("TAVREL_LOCAL_RELAY", std::nullopt);
  sessionPortPicker picker;
  auto a = planSessionTURN(picker);
  // Both plans come from one picker, which is what makes the differing ports below a promise about
  // reserve().
  auto b = planSessionTURN(picker);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->has_value() && b->has_value());
  const sessionTURN& x = **a;
  const sessionTURN& y = **b;
  EXPECT_NE(x.port, y.port);
  EXPECT_GE(x.port, sessionPortPicker::kLowest);
  EXPECT_NE(x.credentials.Username, y.credentials.Username);
  EXPECT_NE(x.credentials.Password, y.credentials.Password);
  const std::regex hex32("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(x.credentials.Username, hex32));
  EXPECT_TRUE(std::regex_match(x.credentials.Password, hex32));
}

TEST(SessionTURNTest, GateArgumentsAndIceConfiguration) {
  sessionTURN plan{40000, {"u1", "p1"}};
  EXPECT_THAT(gateCommandArgs(plan), ::testing::ElementsAre("-turn-listen", ":40000"));
  EXPECT_EQ(plan.iceConfig(),
            R"({"iceServers":[{"urls":["turn:127.0.0.1:40000?transport=tcp"],"username":"u1",)"
            R"("credential":"p1"}],"iceTransportPolicy":"relay"})");
}

TEST(SessionTURNTest, PortFailureIsNamed) {
  ScopedEnv unset("TAVREL_LOCAL_RELAY", std::nullopt);
  // No port counts as free and the fallback fails as well, so reserve() has nothing to hand out.
  // The picker's own text must survive behind the prefix.
  sessionPortPicker picker(sessionPortPicker::Parts{
      .portFree = [](int) { return false; },
      .pagePort = nullptr,
      .anyFreePort = []() -> Result<int> { return Error("no ports left"); },
      .random = [](int) { return 0; },
      .clock = nullptr});
  auto plan = planSessionTURN(picker);
  ASSERT_FALSE(plan.ok());
  EXPECT_THAT(plan.error().message(), ::testing::StartsWith("reserve the picture relay's port: "));
  EXPECT_THAT(plan.error().message(), ::testing::HasSubstr("no ports left"));
}

}  // namespace
}  // namespace tavrel::runner
