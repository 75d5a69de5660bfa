// The ZIP routines of the project store shared by exports, imports and
// restore points. Not for use outside the component.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/zip.h"
#include "project/export.h"
#include "project/store.h"

namespace tavrel::project {

// ---- replacing a target whole ----

// A new file beside a target that becomes the target only on Commit. Until
// then the target (if any) is untouched; a file not committed is removed.
// The file stays locked while the handle lives, which tells it from the
// temporary file of a process that ended before it could remove its own.
class PendingFile {
 public:
  // Removes the stale temporary files of `target`'s folder, then creates
  // ".<name>.<random>.tmp" beside `target` (mode 0600, never through a
  // link). The target's folder must exist.
  static Result<PendingFile> Create(const std::string& target);
  PendingFile() = default;  // an empty handle, for results only
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();

  const std::string& Path() const { return temp_; }
  const std::string& Target() const { return target_; }
  // Sets mode 0600, flushes the file to disk, renames it over the target
  // and flushes the folder.
  Status Commit();

 private:
  PendingFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), done_(false) {}
  void release();
  std::string target_;
  std::string temp_;
  int fd_ = -1;  // open and locked while the file is pending
  bool done_ = true;
};

// Removes the temporary files that ended processes left in `folder`: only
// names of the PendingFile pattern (".<name>.<12 hex digits>.tmp") that no
// live handle holds, and the ".<suffix>" files an older archive writer made
// beside such a name. Anything else stays; failures are logged.
void removeStaleTemporaries(const std::string& folder);

// The cleaned absolute form of a path (relative ones against the working
// folder of the process), for comparing paths that may be spelled apart.
std::string absoluteClean(std::string_view path);

// The text of a target from its last "." after its last separator, or "".
std::string targetExtension(std::string_view target);

// ---- writing archives ----

// How the store's archives are written: deflate level 6 on up to 16 threads.
ZipWriterOptions archiveWriterOptions();

// Writes an archive to `target` through a PendingFile: `fill` adds the
// entries; the target is replaced only once the archive was closed whole.
Status writeArchive(const std::string& target,
                    const std::function<Status(ZipWriter&, const PendingFile&)>& fill);
// Writes `value` as an entry: JSON indented by two spaces, final newline,
// mode 0600.
Status writeJSONZipEntry(ZipWriter& zw, std::string_view name, const Json& value);
// A file entry streamed from `source`, with the time and mode of `st`.
Status writeFileZipEntry(ZipWriter& zw, std::string_view name, const std::string& source,
                         const struct stat& st);
// Every file and folder below `folder`, named `prefix` + "/" + relative
// path, in walk order; links and special files are left out, and so are
// the paths in `passOver` (cleaned absolute forms). A missing folder adds
// nothing.
Status addDirectoryToZip(ZipWriter& zw, const std::string& folder, std::string_view prefix,
                         const std::vector<std::string>& passOver);
// The archive of a folder (entries relative to it), written whole to
// `archive` or not at all. The archive's folder must exist.
Status zipDirectory(const std::string& folder, const std::string& archive);

// ---- the support summary ----

// The counts of the working area's session document; nothing when the
// area has none. Never fails: problems go into `Error`.
std::optional<SessionDocumentDiagnostic> readSessionDocumentDiagnostic(
    const std::string& workingFolder);

// ---- reading archives ----

// "project archive does not contain project.json".
const Error& errNoProjectJSON();

// The record and schema version of the archive's root project.json, read
// through 4 MiB. A newer schema gives ErrNewerVersion.
Result<Project> readProjectArchiveMetadata(ZipReader& zr);
Result<Project> readProjectArchiveMetadata(const std::string& archive);

// The common top folder of a session archive's entries when it holds a
// working area's marker below it, else "".
std::string sessionArchiveStripPrefix(const std::vector<ZipEntry>& entries);
// Trimmed, "\" as "/", one leading "./" and one trailing "/" removed.
std::string cleanZipPath(std::string_view name);

// The entries an import or restore will write, checked before anything is.
struct UnpackEntry {
  size_t index = 0;  // in ZipReader::Entries()
  std::string rel;   // clean, "/" separated, below the target folder
  bool dir = false;
};
struct UnpackPlan {
  std::vector<UnpackEntry> entries;
  uint64_t bytes = 0;  // declared sizes of the files, summed
};
// Adds an entry's declared size to the plan, stopping at the largest count
// rather than wrapping past it.
void addPlanBytes(UnpackPlan& plan, uint64_t n);
// Refuses a plan larger than importByteLimit() or the free space where
// `dest` is (or would be made).
Status checkUnpackRoom(const UnpackPlan& plan, const std::string& dest);
// Makes `dest` (0700) and writes the plan below it: folders 0700, files
// 0600, never through a link. Each entry's size and CRC are checked.
Status unpackPlan(ZipReader& zr, const UnpackPlan& plan, const std::string& dest);
// Whether an entry name is absolute ("/x", "C:x", "C:/x"), "\" counting as "/".
bool absoluteZipName(std::string_view name);

// The most an import or restore may unpack (the sum of its entries'
// declared sizes), whatever the free disk space allows.
int64_t importByteLimit();
// For tests: a smaller limit; 0 or less restores the built-in one.
void setImportByteLimitForTesting(int64_t limit);

}  // namespace tavrel::project
