/*
 * Tests the GVariant parsers first, then the mapping of whole listings to Windows values, and last
 * the real gsettings tool from end to end. The first two parts use fixed texts, so only the last
 * depends on what is installed.
 */
#include "platform/internet_settings.h"

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace tavrel::platform {
namespace {

TEST(GVariantText, TextsAndLists) {
  EXPECT_EQ(ParseGVariantText("'manual'"), "manual");
  EXPECT_EQ(ParseGVariantText("\"it's\""), "it's");
  EXPECT_EQ(ParseGVariantText("'a\\'b'"), "a'b");
  EXPECT_EQ(ParseGVariantText("''"), "");
  // A bare number, an unclosed quote and a second text after the first are all refused rather than
  // read in part.
  EXPECT_EQ(ParseGVariantText("8080"), std::nullopt);
  EXPECT_EQ(ParseGVariantText("'open"), std::nullopt);
  EXPECT_EQ(ParseGVariantText("'a' 'b'"), std::nullopt);

  using List = std::vector<std::string>;
  EXPECT_EQ(ParseGVariantTextList("['localhost', '127.0.0.0/8', '::1']"),
            (List{"localhost", "127.0.0.0/8", "::1"}));
  EXPECT_EQ(ParseGVariantTextList("['a', \"it's\"]"), (List{"a", "it's"}));
  // An empty list is a valid result, distinct from the nullopt of a malformed one.
  EXPECT_EQ(ParseGVariantTextList("@as []"), List{});
  EXPECT_EQ(ParseGVariantTextList("[]"), List{});
  EXPECT_EQ(ParseGVariantTextList("['a',]"), std::nullopt);
  EXPECT_EQ(ParseGVariantTextList("['a' 'b']"), std::nullopt);
  EXPECT_EQ(ParseGVariantTextList("'a'"), std::nullopt);
}

// Each odd entry exercises a rule: a script address outside the automatic mode, an IPv6 host that
// needs brackets, and a SOCKS host whose port 0 keeps it out of ProxyServer.
constexpr const char* kManualListing =
    "org.gnome.system.proxy autoconfig-url 'http://wpad/proxy.pac'\n"
    "org.gnome.system.proxy ignore-hosts ['localhost', '*.corp', '10.*']\n"
    "org.gnome.system.proxy mode 'manual'\n"
    "org.gnome.system.proxy.http host 'proxy.corp'\n"
    "org.gnome.system.proxy.http port 3128\n"
    "org.gnome.system.proxy.https host 'fd00::1'\n"
    "org.gnome.system.proxy.https port 443\n"
    "org.gnome.system.proxy.socks host 'socks.corp'\n"
    "org.gnome.system.proxy.socks port 0\n";

TEST(GnomeProxyValues, ManualModeBecomesTheWindowsValues) {
  InternetSettingsValues v = GnomeProxyValues(kManualListing);
  EXPECT_EQ(v.numbers["ProxyEnable"], 1u);
  EXPECT_EQ(v.texts["ProxyServer"], "http=proxy.corp:3128;https=[fd00::1]:443");
  EXPECT_EQ(v.texts["ProxyOverride"], "localhost;*.corp;10.*");
  EXPECT_EQ(v.texts.count("AutoConfigURL"), 0u);  // only the automatic mode has a script
}

TEST(GnomeProxyValues, AutomaticAndNoneModes) {
  InternetSettingsValues a = GnomeProxyValues(
      "org.gnome.system.proxy autoconfig-url 'http://wpad/proxy.pac'\n"
      "org.gnome.system.proxy mode 'auto'\n");
  EXPECT_EQ(a.numbers["ProxyEnable"], 0u);
  EXPECT_EQ(a.texts["AutoConfigURL"], "http://wpad/proxy.pac");

  // With no hosts, ignore list or script in the listing, no text may be set, not even an empty
  // one.
  InternetSettingsValues n = GnomeProxyValues("org.gnome.system.proxy mode 'none'\n");
  EXPECT_EQ(n.numbers["ProxyEnable"], 0u);
  EXPECT_TRUE(n.texts.empty());
}

// The real gsettings with its key-file back end in a temporary folder.
TEST(HostInternetSettings, ReadsTheDesktopSetting) {
  if (!tavrel::testing::HaveTool("gsettings")) GTEST_SKIP() << "gsettings is not installed";
  tavrel::testing::TempDir tmp;
  // A fresh configuration folder and the key-file back end keep the test away from the user's own
  // desktop settings. Both must be in place before the first `set`, since the gsettings processes
  // started later inherit them.
  tavrel::testing::ScopedEnv config("XDG_CONFIG_HOME", tmp.path());
  tavrel::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  auto set = [](std::string schema, std::string key, std::string value) {
    RunOutput r = tavrel::testing::Tool("gsettings", {"set", schema, key, value});
    // ASSERT leaves only the lambda, so the test itself goes on after a failed `set`.
    ASSERT_FALSE(r.error) << r.stdErr;
  };
  set("org.gnome.system.proxy", "mode", "manual");
  set("org.gnome.system.proxy.http", "host", "proxy.test");
  set("org.gnome.system.proxy.http", "port", "8080");
  set("org.gnome.system.proxy", "ignore-hosts", "['intranet', '*.test']");

  auto settings = HostInternetSettings();
  EXPECT_EQ(settings->Source(), "GNOME");
  auto key = settings->Open();
  ASSERT_TRUE(key.ok()) << key.error().message();
  ASSERT_NE(*key, nullptr);
  // The fallback 9 is neither on nor off, so a missing value fails the check.
  EXPECT_EQ((*key)->Number("ProxyEnable")->value_or(9), 1u);
  EXPECT_EQ((*key)->Text("ProxyServer")->value_or(""), "http=proxy.test:8080");
  EXPECT_EQ((*key)->Text("ProxyOverride")->value_or(""), "intranet;*.test");
  // The first dereference unwraps the Result; what is compared is the optional inside it.
  EXPECT_EQ(*(*key)->Text("AutoConfigURL"), std::nullopt);
}

}  // namespace
}  // namespace tavrel::platform
