// Feeds arbitrary text to the readers of the computer's proxy setting: the
// Windows ProxyServer and ProxyOverride texts and the desktop's gsettings
// listing, then applies what they give to an environment held in memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/internet_settings.h"
#include "systemproxy/systemproxy.h"

namespace sp = tavrel::systemproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  sp::ProxyServers servers = sp::ParseWindowsProxyServer(text);
  if (servers.HTTP != tavrel::TrimSpace(servers.HTTP)) __builtin_trap();
  for (const std::string& e : sp::ParseWindowsProxyOverride(text)) {
    if (e.empty() || e.find(';') != std::string::npos) __builtin_trap();
  }
  std::string range = sp::wildcardAddressRange(text);
  if (!range.empty() && !tavrel::HasSuffix(range, "/8") && !tavrel::HasSuffix(range, "/16") &&
      !tavrel::HasSuffix(range, "/24")) {
    __builtin_trap();
  }
  (void)sp::displayProxy(text);
  (void)tavrel::platform::ParseGVariantTextList(text);

  // The gsettings listing through the whole read and apply.
  tavrel::platform::InternetSettingsValues values = tavrel::platform::GnomeProxyValues(text);
  sp::Settings settings;
  settings.Source = "GNOME";
  if (values.numbers["ProxyEnable"] == 1) {
    sp::ProxyServers p = sp::ParseWindowsProxyServer(values.texts["ProxyServer"]);
    settings.HTTPProxy = p.HTTP;
    settings.HTTPSProxy = p.HTTPS;
    settings.NoProxy = sp::ParseWindowsProxyOverride(values.texts["ProxyOverride"]);
  }
  std::map<std::string, std::string> env;
  auto described = sp::Apply([](const std::string&) { return std::optional<std::string>(); },
                             [&](const std::string& n, const std::string& v) -> tavrel::Status {
                               env[n] = v;
                               return tavrel::OK();
                             },
                             settings);
  if (!described.ok()) __builtin_trap();
  if (!env.empty() && !tavrel::HasPrefix(env["NO_PROXY"], "localhost,127.0.0.1,::1")) __builtin_trap();
  return 0;
}
