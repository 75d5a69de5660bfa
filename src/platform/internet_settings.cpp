/*
 * Turns the desktop's proxy setting into the values Windows would hold. Open runs gsettings,
 * GnomeProxyValues splits the listing into raw values by schema and key, the GVariant parsers
 * decode texts and lists, and KeyOfValues wraps the result for lookup by name. A null key means
 * there is no setting to read, while an error means that reading it failed. The parsing half works
 * on plain text, so it can be used without running gsettings.
 */
#include "platform/internet_settings.h"

#include <chrono>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"

namespace tavrel::platform {

namespace {

constexpr auto kGsettingsTimeout = std::chrono::seconds(30);
constexpr std::string_view kGnomeProxySchema = "org.gnome.system.proxy";

// Answers lookups from its own copy of the values, so the key stays usable after the gsettings run
// has ended. A missing name is a success holding nullopt, never an error.
class valuesKey : public InternetSettingsKey {
 public:
  explicit valuesKey(InternetSettingsValues v) : values_(std::move(v)) {}

  Result<std::optional<uint32_t>> Number(std::string_view name) override {
    // The maps compare with std::less<>, so a string_view is looked up without building a string.
    auto it = values_.numbers.find(name);
    if (it == values_.numbers.end()) return std::optional<uint32_t>();
    return std::optional<uint32_t>(it->second);
  }

  Result<std::optional<std::string>> Text(std::string_view name) override {
    auto it = values_.texts.find(name);
    if (it == values_.texts.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

 private:
  InternetSettingsValues values_;
};

class gnomeInternetSettings : public InternetSettings {
 public:
  std::string Source() const override { return "GNOME"; }

  Result<std::unique_ptr<InternetSettingsKey>> Open() override {
    auto [ctx, cancel] = WithTimeout(Background(), kGsettingsTimeout);
    Command cmd;
    cmd.program = "gsettings";
    cmd.args = {"list-recursively", std::string(kGnomeProxySchema)};
    RunOutput out = RunCommand(ctx, cmd);
    cancel();
    int code = ExitCodeOf(out.error);
    // No gsettings, or no GNOME proxy schema: this desktop keeps no setting.
    if (code == 127) return std::unique_ptr<InternetSettingsKey>();
    // A missing schema is told from other failures by the text on stderr. It gives a null key, so
    // callers can treat it as "no setting"; other nonzero codes become errors.
    if (code != 0) {
      if (out.stdErr.find("No such schema") != std::string::npos) {
        return std::unique_ptr<InternetSettingsKey>();
      }
      std::string detail = TrimSpace(out.stdErr);
      // A run that failed without printing anything still gets a reason in the message.
      if (detail.empty()) detail = out.error.message();
      return Errorf("gsettings list-recursively {}: {}", kGnomeProxySchema, detail);
    }
    return KeyOfValues(GnomeProxyValues(out.stdOut));
  }
};

// The end of a quoted GVariant text starting at `i` (the quote), with the
// unescaped content; nullopt when it is not closed.
std::optional<std::string> readQuoted(std::string_view s, size_t& i) {
  char quote = s[i];
  std::string out;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == quote) {
      // Leaves `i` just past the closing quote, where the callers check for the end of the text or
      // for a comma.
      ++i;
      return out;
    }
    // A backslash that is the last character has nothing to escape; it is kept as it is and the
    // text then ends unclosed.
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        // Other escaped characters stand for themselves, which covers both quotes and the
        // backslash.
        default: out += e; break;
      }
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

std::string hostPort(const std::string& host, int64_t port) {
  // A colon in the host marks an IPv6 address. Brackets keep its colons apart from the port's:
  // "fd00::1" with 443 gives "[fd00::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

std::unique_ptr<InternetSettings> HostInternetSettings() {
  return std::make_unique<gnomeInternetSettings>();
}

std::unique_ptr<InternetSettingsKey> KeyOfValues(InternetSettingsValues values) {
  return std::make_unique<valuesKey>(std::move(values));
}

std::optional<std::string> ParseGVariantText(std::string_view value) {
  std::string_view s = value;
  while (!s.empty() && IsSpaceRune(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && IsSpaceRune(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  if (s.empty() || (s[0] != '\'' && s[0] != '"')) return std::nullopt;
  size_t i = 0;
  std::optional<std::string> text = readQuoted(s, i);
  // Anything after the closing quote refuses the value: for 'a' 'b' the reader stops at 3 of 7
  // characters.
  if (!text || i != s.size()) return std::nullopt;
  return text;
}

std::optional<std::vector<std::string>> ParseGVariantTextList(std::string_view value) {
  std::string s = TrimSpace(value);
  // GVariant writes an empty list with its type in front, as no element shows what it holds.
  if (HasPrefix(s, "@as ")) s = TrimSpace(std::string_view(s).substr(4));
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return std::nullopt;
  std::vector<std::string> items;
  size_t i = 1;
  const size_t end = s.size() - 1;
  auto skipSpace = [&] {
    while (i < end && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipSpace();
  while (i < end) {
    if (s[i] != '\'' && s[i] != '"') return std::nullopt;
    // The view stops before the closing bracket, so an unclosed item cannot read past it;
    // positions still match `s`.
    std::optional<std::string> item = readQuoted(std::string_view(s).substr(0, end), i);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
    skipSpace();
    if (i < end) {
      if (s[i] != ',') return std::nullopt;
      ++i;
      skipSpace();
      if (i >= end) return std::nullopt;  // a trailing comma
    }
  }
  return items;
}

InternetSettingsValues GnomeProxyValues(std::string_view listing) {
  // schema -> key -> raw value
  std::map<std::string, std::map<std::string, std::string>> raw;
  for (const std::string& line : Split(listing, "\n")) {
    std::string_view l = line;
    size_t a = l.find(' ');
    if (a == std::string_view::npos) continue;
    // Only the first two spaces separate; the value keeps its own, as in ['a', 'b']. Lines with
    // fewer spaces are skipped, and a repeated key keeps its last value.
    size_t b = l.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    raw[std::string(l.substr(0, a))][std::string(l.substr(a + 1, b - a - 1))] =
        TrimSpace(l.substr(b + 1));
  }
  auto text = [&](const std::string& schema, const std::string& key) {
    // Indexing adds an empty entry for an absent schema, so the lookup falls through to the empty
    // default.
    auto& keys = raw[schema];
    auto it = keys.find(key);
    if (it == keys.end()) return std::string();
    return ParseGVariantText(it->second).value_or("");
  };
  auto number = [&](const std::string& schema, const std::string& key) -> int64_t {
    auto& keys = raw[schema];
    auto it = keys.find(key);
    if (it == keys.end()) return 0;
    try {
      size_t used = 0;
      int64_t n = std::stoll(it->second, &used);
      // The whole value must be a number. Trailing characters give 0, as do the exceptions stoll
      // throws for no digits or overflow, and the port check below drops 0.
      return used == it->second.size() ? n : 0;
    } catch (const std::exception&) {
      return 0;
    }
  };

  const std::string base(kGnomeProxySchema);
  InternetSettingsValues v;
  std::string mode = text(base, "mode");
  // The servers below are listed whatever the mode is, so this number alone tells whether the
  // manual setting is on.
  v.numbers["ProxyEnable"] = mode == "manual" ? 1 : 0;

  std::vector<std::string> servers;
  for (const char* protocol : {"http", "https", "socks"}) {
    std::string host = TrimSpace(text(base + "." + protocol, "host"));
    int64_t port = number(base + "." + protocol, "port");
    if (host.empty() || port <= 0 || port > 65535) continue;
    servers.push_back(std::string(protocol) + "=" + hostPort(host, port));
  }
  if (!servers.empty()) v.texts["ProxyServer"] = JoinStrings(servers, ";");

  auto ignore = raw[base].find("ignore-hosts");
  if (ignore != raw[base].end()) {
    // A malformed list leaves ProxyOverride missing, while a well-formed one sets it even when it
    // is empty.
    if (auto hosts = ParseGVariantTextList(ignore->second)) {
      v.texts["ProxyOverride"] = JoinStrings(*hosts, ";");
    }
  }
  std::string script = text(base, "autoconfig-url");
  if (mode == "auto" && !script.empty()) v.texts["AutoConfigURL"] = script;
  return v;
}

}  // namespace tavrel::platform
