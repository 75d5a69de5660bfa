// Extra environment for capsule containers. The user may pass entries in
// TAVREL_CAPSULE_ENV ("KEY=VALUE" items separated by commas or line
// breaks); only the GStreamer debug keys and keys beginning with
// "SELKIES_" get through, so nothing else of the container's environment
// can be changed from outside.
#pragma once

#include "runner/rooms.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::runner {

inline constexpr std::string_view kCapsuleEnvVariable = "TAVREL_CAPSULE_ENV";

// The defaults the managed launch passes.
const std::vector<std::string>& managedCapsuleEnvDefaults();

// The first character a letter (any script) or "_", the rest letters,
// decimal digits or "_".
bool isValidEnvKey(std::string_view key);

struct CapsuleEnvItem {
  std::string key;
  std::string entry;  // key "=" value
};
// The accepted item, or nullopt: there must be an "=", a valid key on the
// allow-list (trimmed), and a value (kept as written) without NUL.
std::optional<CapsuleEnvItem> normalizeCapsuleEnvItem(std::string_view item);

// The accepted items of a TAVREL_CAPSULE_ENV text, in order.
std::vector<std::string> parseCapsuleEnv(std::string_view text);
// parseCapsuleEnv of the variable's current value.
std::vector<std::string> configuredCapsuleEnv();

// Defaults then configured entries, refused ones dropped; a repeated key
// takes the later value in the place of its first appearance.
std::vector<std::string> mergeCapsuleEnv(const std::vector<std::string>& defaults,
                                         const std::vector<std::string>& configured);

// "--env", entry, ... for the merge of `defaults` and configuredCapsuleEnv().
std::vector<std::string> capsuleEnvRunArgsWithDefaults(const std::vector<std::string>& defaults);

}  // namespace tavrel::runner
