// Record files: every small record Tavrel keeps on disk is replaced whole,
// so a reader sees the old record or the new one, never a mix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::recordfile {

// Replaces the file at `path` with exactly `data`, with `mode`. On failure
// the target is as it was and no temporary file is left. No folders are
// made.
Status Write(const std::string& path, std::string_view data, mode_t mode);

// The integer under the top-level key "schemaVersion" (any letter case) of
// the JSON object in the file; 0 when the file is missing, unreadable, not a
// JSON object, or the value is not an integer. Never fails.
int64_t SchemaVersion(const std::string& path);

}  // namespace tavrel::recordfile
