#include "systemproxy/systemproxy.h"

#include <stdlib.h>

#include <map>

#include "base/text.h"
#include "base/url.h"

namespace tavrel::systemproxy {

namespace {

// Tested in this order; any one with a value keeps the environment as it is.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "ALL_PROXY",   "all_proxy"};
constexpr const char* kDefaultBypass[] = {"localhost", "127.0.0.1", "::1"};

bool isDecimalOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 255;
}

}  // namespace

Result<Settings> Read(platform::InternetSettings& source) {
  Settings s;
  s.Source = source.Source();
  auto opened = source.Open();
  if (!opened.ok()) return Wrap(opened.error(), "open the Internet settings key");
  std::unique_ptr<platform::InternetSettingsKey> key = std::move(*opened);
  if (!key) return s;

  auto enable = key->Number("ProxyEnable");
  if (!enable.ok()) return Wrap(enable.error(), "read ProxyEnable");
  if (enable->value_or(0) == 1) {
    auto server = key->Text("ProxyServer");
    if (!server.ok()) return Wrap(server.error(), "read ProxyServer");
    ProxyServers proxies = ParseWindowsProxyServer(server->value_or(""));
    s.HTTPProxy = proxies.HTTP;
    s.HTTPSProxy = proxies.HTTPS;
    auto bypass = key->Text("ProxyOverride");
    if (!bypass.ok()) return Wrap(bypass.error(), "read ProxyOverride");
    s.NoProxy = ParseWindowsProxyOverride(bypass->value_or(""));
  }
  if (s.HTTPProxy.empty() && s.HTTPSProxy.empty()) {
    auto script = key->Text("AutoConfigURL");
    if (script.ok() && !script->value_or("").empty()) s.Unsupported = "an automatic configuration script";
  }
  return s;
}

Result<Settings> Read() {
  std::unique_ptr<platform::InternetSettings> source = platform::HostInternetSettings();
  return Read(*source);
}

std::string proxyURL(std::string_view text, std::string_view scheme) {
  std::string t = TrimSpace(text);
  if (t.empty()) return "";
  if (t.find("://") != std::string::npos) return t;
  return std::string(scheme) + "://" + t;
}

ProxyServers ParseWindowsProxyServer(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return {};
  if (t.find('=') == std::string::npos) {
    std::string u = proxyURL(t, "http");
    return {u, u};
  }
  std::map<std::string, std::string> byKey;
  for (const std::string& part : Split(t, ";")) {
    std::string p = TrimSpace(part);
    size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    std::string value = TrimSpace(std::string_view(p).substr(eq + 1));
    if (value.empty()) continue;
    byKey[ToLowerASCII(TrimSpace(std::string_view(p).substr(0, eq)))] = value;
  }
  ProxyServers out;
  out.HTTP = proxyURL(byKey["http"], "http");
  out.HTTPS = proxyURL(byKey["https"], "http");
  if (out.HTTP.empty() && out.HTTPS.empty() && byKey.count("socks") != 0) {
    out.HTTP = out.HTTPS = proxyURL(byKey["socks"], "socks5");
  }
  return out;
}

std::string wildcardAddressRange(std::string_view text) {
  if (!HasSuffix(text, ".*")) return "";
  std::vector<std::string> parts = Split(text.substr(0, text.size() - 2), ".");
  if (parts.empty() || parts.size() > 3) return "";
  for (const std::string& p : parts) {
    if (!isDecimalOctet(p)) return "";
  }
  size_t given = parts.size();
  while (parts.size() < 4) parts.push_back("0");
  return JoinStrings(parts, ".") + "/" + std::to_string(8 * given);
}

std::vector<std::string> ParseWindowsProxyOverride(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : Split(text, ";")) {
    std::string p = TrimSpace(part);
    if (p.empty() || EqualFold(p, "<local>")) continue;
    if (HasPrefix(p, "*.")) {
      out.push_back(p.substr(1));
    } else if (HasSuffix(p, ".*")) {
      std::string range = wildcardAddressRange(p);
      if (!range.empty()) out.push_back(range);
    } else if (p.find('*') == std::string::npos) {
      out.push_back(p);
    }
  }
  return out;
}

std::string mergeNoProxy(const std::vector<std::string>& entries) {
  std::vector<std::string> all(std::begin(kDefaultBypass), std::end(kDefaultBypass));
  all.insert(all.end(), entries.begin(), entries.end());
  std::vector<std::string> kept;
  for (const std::string& e : all) {
    std::string t = TrimSpace(e);
    if (t.empty()) continue;
    bool seen = false;
    for (const std::string& k : kept) seen = seen || EqualFold(k, t);
    if (!seen) kept.push_back(t);
  }
  return JoinStrings(kept, ",");
}

std::string displayProxy(std::string_view proxy) {
  if (proxy.empty()) return "direct";
  auto parsed = url::Parse(proxy);
  if (!parsed.ok()) return "(unreadable)";
  url::Url u = *parsed;
  u.user.clear();
  u.password.clear();
  u.hasPassword = false;
  return u.String();
}

Result<std::string> Apply(const LookupFunc& lookup, const SetFunc& set, const Settings& settings) {
  for (const char* name : kProxyVariables) {
    std::optional<std::string> v = lookup(name);
    if (v && !TrimSpace(*v).empty()) return std::string();
  }
  if (settings.HTTPProxy.empty() && settings.HTTPSProxy.empty()) {
    if (settings.Unsupported.empty()) return std::string();
    return fmt::format("the {} proxy setting uses {}, which Tavrel can't follow; downloads go direct",
                       settings.Source, settings.Unsupported);
  }
  std::string noProxy = mergeNoProxy(settings.NoProxy);
  const std::pair<std::string, const std::string*> vars[] = {
      {"HTTP_PROXY", &settings.HTTPProxy}, {"HTTPS_PROXY", &settings.HTTPSProxy}, {"NO_PROXY", &noProxy}};
  for (const auto& [name, value] : vars) {
    if (value->empty()) continue;
    for (const std::string& n : {name, ToLowerASCII(name)}) {
      Status st = set(n, *value);
      if (!st.ok()) return Wrapf(st.error(), "set {} from the {} proxy setting", n, settings.Source);
    }
  }
  return fmt::format("using the {} proxy setting: HTTP {}, HTTPS {}, direct for {}", settings.Source,
                     displayProxy(settings.HTTPProxy), displayProxy(settings.HTTPSProxy), noProxy);
}

Result<std::string> ApplyToProcess() {
  auto settings = Read();
  if (!settings.ok()) return Wrap(settings.error(), "read this computer's proxy setting");
  LookupFunc lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* v = ::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  SetFunc set = [](const std::string& name, const std::string& value) -> Status {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return ErrnoError();
    return OK();
  };
  return Apply(lookup, set, *settings);
}

}  // namespace tavrel::systemproxy
