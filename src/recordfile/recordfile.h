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

// The most any record's reader takes in: far above the largest record (a
// project's, which grows by one entry a session), far below what would
// exhaust memory when something else stands in the record's place.
inline constexpr int64_t kRecordReadLimit = int64_t{64} << 20;

// The record at `path` as the kit's regular-file reader gives it: a link, a
// pipe, a device or a file over kRecordReadLimit is an error, never
// followed, waited on or read without end.
Result<std::string> Read(const std::string& path);

// The integer under the top-level key "schemaVersion" (any letter case) of
// the JSON object in the file; 0 when the file is missing, unreadable, not a
// JSON object, or the value is not an integer. Never fails.
int64_t SchemaVersion(const std::string& path);

}  // namespace tavrel::recordfile
