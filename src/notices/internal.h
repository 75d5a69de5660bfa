// The steps of reading the Worker's notices, seen by the tests and the
// fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "notices/notices.h"

namespace tavrel::notices::internal {

// The maker's web domains that links may point to (and their subdomains).
inline constexpr std::string_view kLinkDomains[] = {"brannoc.com", "tavrel.app"};

// The Worker's answer read into notices (at most five).
Result<std::vector<Notice>> decode(std::string_view body);
// One element of the answer's list, or none when it breaks a rule.
std::optional<Notice> readNotice(const Json& raw);
std::string readLevel(std::string_view level);
// The notice's action, or none when it is absent or breaks a rule.
std::optional<Action> readAction(const Json* raw);
// Trimmed, then cut to `count` characters and trimmed again.
std::string clip(std::string_view text, size_t count);

}  // namespace tavrel::notices::internal
