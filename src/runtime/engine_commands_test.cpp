/*
 * Checks that pullArgs adds its platform and TLS options only when asked and keeps the reference
 * as the last argument.
 */
#include "runtime/engine_commands.h"

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace {

TEST(EngineCommands, PullOptionsOnlyWhenAsked) {
  EXPECT_EQ(pullArgs("r/i:1", "", true), (Args{"pull", "r/i:1"}));
  EXPECT_EQ(pullArgs("r/i:1", "linux/arm64/v8", false),
            (Args{"pull", "--platform", "linux/arm64/v8", "--tls-verify=false", "r/i:1"}));
}

}  // namespace
}  // namespace tavrel::runtime
