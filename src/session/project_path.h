// Project-relative workspace paths: "/"-separated, cleaned, never absolute
// and never climbing out of the project.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::session {

// The capsules' project mount followed by "/".
inline constexpr std::string_view kCapsuleProjectMount = "/tmp/project/";

// The cleaned project path of `text` ("\" taken as "/", the capsule's
// mount prefix dropped). Errors: "invalid project path: %s" (empty, "://",
// "?" or "#"), "project path escapes workspace: %s" (".", absolute, or
// climbing out); both quote the text as passed in.
Result<std::string> NormalizeProjectPath(std::string_view text);

// Like NormalizeProjectPath, but a blank text or "." is the project root
// (the empty path).
Result<std::string> normalizeProjectDir(std::string_view text);

// An editor's lock file: ".~lock." ... "#".
bool IsEditorLockFile(std::string_view name);

// True for a folder a capsule's runtime installs into a project for itself,
// or anything below it. Either separator is accepted; case matters.
bool IsRuntimeOnlyProjectPath(std::string_view path);

}  // namespace tavrel::session
