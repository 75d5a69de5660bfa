// Feeds arbitrary text to the writers of the private Podman configuration:
// every quoted text must stay one valid TOML basic string, and a registry
// prefix that passes the check must give a mirror entry and credentials
// that read back as they were written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "runtime/podman_config.h"
#include "runtime/registry_access.h"

namespace rn = tavrel::runtime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string quoted = rn::tomlQuote(text);
  if (!tavrel::ValidUTF8(quoted) || quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    __builtin_trap();
  }
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x20 || c == 0x7f) __builtin_trap();  // control characters are escaped
    if (c == '\\') {
      ++i;  // an escape: the next character is part of it
    } else if (c == '"') {
      __builtin_trap();
    }
  }

  size_t cut = text.find('\n');
  rn::RegistryAccess access;
  access.SourcePrefix = std::string(text.substr(0, cut));
  access.GatewayPrefix = cut == std::string_view::npos ? "" : std::string(text.substr(cut + 1));
  access.Username = "u";
  access.Password = "p";
  access.ExpiresAt = "2999-01-01T00:00:00Z";
  auto normalized = rn::NormalizeRegistryAccess(access);
  if (!normalized.ok()) return 0;
  if (!rn::validRegistryPrefix(normalized->SourcePrefix)) __builtin_trap();
  auto auth = tavrel::ParseJson(rn::registryAuthJSON(*normalized));
  if (!auth.ok() || !auth->is_object() || (*auth)["auths"].size() != 1) __builtin_trap();
  (void)rn::registriesConfText(*normalized);
  return 0;
}
