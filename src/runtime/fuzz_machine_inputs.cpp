// Feeds arbitrary text to the readers of outside input on the road into the
// machine: archive entry names of the runtime bundle must never be placed
// outside the staging folder, and the authorized-keys and machine-inspect
// readers must either give a well-formed answer or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/path.h"
#include "runtime/machine_ssh.h"
#include "runtime/runtime_bundle.h"

namespace rn = tavrel::runtime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string dest = "/stage/runtime-installing";
  tavrel::Result<std::string> placed = rn::safeExtractPath(dest, text);
  if (placed.ok()) {
    std::optional<std::string> rel = tavrel::path::Rel(dest, *placed);
    if (!rel || *rel == "." || tavrel::path::EscapesUp(*rel) || *placed != tavrel::path::Clean(*placed)) {
      __builtin_trap();
    }
  }

  tavrel::Result<std::string> blob = rn::parseAuthorizedKeyBlob(text);
  if (blob.ok() && blob->size() < 8) __builtin_trap();
  if (rn::authorizedKeysEqual(text, text) != blob.ok()) __builtin_trap();

  tavrel::Result<rn::managedMachineSSHConfig> cfg = rn::parseManagedMachineSSHConfig(text);
  if (cfg.ok() && (cfg->IdentityPath.empty() || cfg->Port <= 0 || cfg->RemoteUsername.empty())) {
    __builtin_trap();
  }
  return 0;
}
