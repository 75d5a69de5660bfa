/*
 * Passes whole-file writes and size-limited reads to the base file helpers, and reads a record's
 * schema version on top of them.
 */
#include "recordfile/recordfile.h"

#include "base/fs.h"
#include "base/json.h"

namespace tavrel::recordfile {

Status Write(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, mode);
}

Result<std::string> Read(const std::string& path) { return ReadRegularFileLimited(path, kRecordReadLimit); }

int64_t SchemaVersion(const std::string& path) {
  auto text = Read(path);
  if (!text.ok()) return 0;
  auto doc = ParseJson(*text);
  // Valid JSON such as [1] parses but has no fields to look up, so it gives 0 as well.
  if (!doc.ok() || !doc->is_object()) return 0;
  int64_t version = 0;
  JsonFields f(*doc);
  f("schemaVersion", version);
  if (!f.status().ok()) return 0;
  return version;
}

}  // namespace tavrel::recordfile
