// Private files: readable and writable by the current user alone, and
// replaced whole. On Windows the file gets a protected access list for the
// user, SYSTEM and the administrators; here it gets mode 0600 and must be
// owned by the user who runs Tavrel.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::runtime {

// The Windows security descriptor of a private file for the user with SID
// `userSID`: full access for that user, SYSTEM and the administrators,
// inherited entries blocked.
std::string privateFileSecurityDescriptor(std::string_view userSID);

// Protects an existing file: mode 0600, owned by the current user. A link
// is refused, and so is a file owned by someone else ("protect private
// file <path>: owned by uid <n>, not by this user").
Status securePrivateFile(const std::string& path);

// Moves a finished file over `target` in one step and flushes the folder.
Status replacePrivateFile(const std::string& source, const std::string& target);

// Writes `data` as the private file `path`, through a temporary file that
// replaces the target only once it is complete.
Status writePrivateFile(const std::string& path, std::string_view data);

}  // namespace tavrel::runtime
