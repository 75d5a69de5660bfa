// The computer's proxy setting as Windows keeps it: the per-user key
// Software\Microsoft\Windows\CurrentVersion\Internet Settings with the
// values ProxyEnable (number), ProxyServer, ProxyOverride and AutoConfigURL
// (texts).
//
// On this Linux build the same values are drawn from the desktop's proxy
// setting (GNOME's org.gnome.system.proxy, read with gsettings): the manual
// mode turns ProxyEnable on, the HTTP, HTTPS and SOCKS hosts become a
// ProxyServer text "http=h:p;https=h:p;socks=h:p", the ignored hosts a
// ProxyOverride text, and the automatic mode's script address AutoConfigURL.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::platform {

// The key, opened for reading values; closed when destroyed.
class InternetSettingsKey {
 public:
  virtual ~InternetSettingsKey() = default;
  // A number value; nullopt when the value is missing.
  virtual Result<std::optional<uint32_t>> Number(std::string_view name) = 0;
  // A text value; nullopt when the value is missing.
  virtual Result<std::optional<std::string>> Text(std::string_view name) = 0;
};

class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  // Where the setting comes from, as the log names it ("Windows", "GNOME").
  virtual std::string Source() const = 0;
  // The opened key, or null when the key does not exist.
  virtual Result<std::unique_ptr<InternetSettingsKey>> Open() = 0;
};

// The host's proxy setting.
std::unique_ptr<InternetSettings> HostInternetSettings();

// A key's values held in memory.
struct InternetSettingsValues {
  std::map<std::string, uint32_t, std::less<>> numbers;
  std::map<std::string, std::string, std::less<>> texts;
};
std::unique_ptr<InternetSettingsKey> KeyOfValues(InternetSettingsValues values);

// The values of the output of "gsettings list-recursively
// org.gnome.system.proxy" (lines "<schema> <key> <value>", values in
// GVariant text form).
InternetSettingsValues GnomeProxyValues(std::string_view listing);

// A GVariant text ('a', "it's") or list of texts (['a', 'b'], @as []);
// nullopt when the value is not of that form.
std::optional<std::string> ParseGVariantText(std::string_view value);
std::optional<std::vector<std::string>> ParseGVariantTextList(std::string_view value);

}  // namespace tavrel::platform
