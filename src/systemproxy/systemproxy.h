// The proxy that the user set for this computer, copied at start-up into
// the process's environment as the conventional proxy variables, where the
// HTTP clients and child processes (Podman among them) find it.
//
// A user's own proxy variables always win. An automatic configuration
// script is never fetched or run: it is only described, and connections
// go direct. A password inside a proxy address reaches the environment but
// never the description that is logged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/internet_settings.h"

namespace tavrel::systemproxy {

// The computer's proxy setting as read.
struct Settings {
  std::string HTTPProxy;   // URL with scheme, host and port, or empty
  std::string HTTPSProxy;  // URL, or empty
  std::vector<std::string> NoProxy;  // from the bypass list
  std::string Unsupported;  // a setting that cannot be followed, or empty
  std::string Source;       // where the setting came from ("Windows")
};

// Reads the setting from `source`. A missing key gives empty settings;
// missing values count as empty or off.
Result<Settings> Read(platform::InternetSettings& source);
// From the host's setting.
Result<Settings> Read();

struct ProxyServers {
  std::string HTTP;
  std::string HTTPS;
  bool operator==(const ProxyServers&) const = default;
};

// The ProxyServer text: "h:p" for everything, or "http=...;https=...",
// with "socks=..." used for both when neither of those is given.
ProxyServers ParseWindowsProxyServer(std::string_view text);
// The ProxyOverride text as NO_PROXY entries: "<local>" dropped, "*.x"
// as ".x", "a.b.*" as an address range, other wildcards dropped.
std::vector<std::string> ParseWindowsProxyOverride(std::string_view text);
// "10.*" -> "10.0.0.0/8", "192.168.1.*" -> "192.168.1.0/24"; empty for
// anything else.
std::string wildcardAddressRange(std::string_view text);
// The trimmed text with "<scheme>://" in front when it has no scheme;
// empty stays empty.
std::string proxyURL(std::string_view text, std::string_view scheme);
// "localhost,127.0.0.1,::1" and the entries, each once (ignoring case).
std::string mergeNoProxy(const std::vector<std::string>& entries);
// "direct" for none, "(unreadable)" for a text that is no URL, else the
// URL without its user name and password.
std::string displayProxy(std::string_view url);

// (value, present) of an environment variable.
using LookupFunc = std::function<std::optional<std::string>(const std::string& name)>;
using SetFunc = std::function<Status(const std::string& name, const std::string& value)>;

// Sets the proxy variables from `settings` unless the environment has its
// own. Gives the description to log, empty when there is nothing to say.
Result<std::string> Apply(const LookupFunc& lookup, const SetFunc& set, const Settings& settings);

// Read, then Apply on the process's environment. Runs once at start-up,
// before any other thread reads the environment.
Result<std::string> ApplyToProcess();

}  // namespace tavrel::systemproxy
