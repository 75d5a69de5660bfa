// ZIP archives (libzip underneath). Names use "/" separators; folders are
// stored entries whose names end in "/". Neither type is thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/archive_path.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/timefmt.h"

namespace tavrel {

struct ZipEntryOptions {
  // Modification time; the zero time means the source file's time, or now
  // for bytes and folders.
  Time mtime;
  // Unix permission bits recorded for the entry (0: 0644 for files, 0755
  // for folders).
  mode_t mode = 0;
};

struct ZipWriterOptions {
  // Threads that deflate the AddFile entries side by side, ahead of the
  // writer, by a bounded amount (0 or 1: each entry is deflated while it is
  // written).
  int threads = 0;
  // Deflate level 1 to 9; 0 is 6 with threads and libzip's own (9) without.
  int level = 0;
  // Writes straight into `path` (made 0600 when missing, emptied first)
  // instead of through a temporary file of the writer's own: for a caller
  // whose `path` is already its own temporary file. A failed Close leaves
  // the file for the caller to remove.
  bool inPlace = false;
};

class ZipWriter {
 public:
  ZipWriter();  // an empty handle, for assignment only
  // Starts an archive that Close() writes to `path` (through a temporary
  // file beside it, so an old archive stays whole until then).
  static Result<ZipWriter> Create(const std::string& path);
  static Result<ZipWriter> Create(const std::string& path, const ZipWriterOptions& opts);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // without Close(), nothing is written

  // A deflated file entry read from the regular file `sourcePath` while the
  // archive is written (never loaded whole; it must stay until Close()).
  // Names must be clean relative paths ("a/b.txt"); a link or special
  // source file is refused; so is a name already added.
  Status AddFile(std::string_view name, const std::string& sourcePath,
                 const ZipEntryOptions& opts = {});
  // A deflated file entry holding `data`.
  Status AddBytes(std::string_view name, std::string_view data, const ZipEntryOptions& opts = {});
  // A stored folder entry; "/" is appended to the name when missing.
  Status AddDir(std::string_view name, const ZipEntryOptions& opts = {});
  // Writes the archive (an empty archive when nothing was added).
  Status Close();

  struct Impl;

 private:
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ZipEntry {
  std::string name;  // as stored ("a/", "a/b.txt")
  FileType type = FileType::Regular;
  uint64_t size = 0;            // uncompressed
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  uint16_t method = 0;          // 0 stored, 8 deflate, ...
  bool encrypted = false;
  uint32_t mode = 0;            // Unix permission bits when recorded, else 0
  Time mtime;
  uint64_t index = 0;           // position in the archive
};

// "the entry is longer than it says": an entry's data runs past the size
// its header declares.
const Error& ErrZipEntryTooLong();

class ZipReader {
 public:
  ZipReader();  // an empty handle, for assignment only
  struct OpenOptions {
    // Full consistency checks, which also refuse two entries of one name.
    // Off, such twins are all listed (Find gives the first).
    bool strict = true;
  };
  // Opens and checks the archive's directory. Errors: "open zip %s: ...".
  static Result<ZipReader> Open(const std::string& path);
  static Result<ZipReader> Open(const std::string& path, const OpenOptions& opts);
  static Result<ZipReader> OpenBytes(std::string data);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // Every entry, in archive order (types as the entries declare them:
  // from the Unix mode in the external attributes, the DOS folder bit, or
  // a name ending in "/").
  const std::vector<ZipEntry>& Entries() const;
  // The entry with exactly this name, or nullptr.
  const ZipEntry* Find(std::string_view name) const;

  // Streams a file entry's bytes to `sink`; the size and CRC are checked
  // (a mismatch is an error after the bytes already given; an entry that
  // inflates past its declared size wraps ErrZipEntryTooLong and stops
  // before the surplus). Folders, links, special and encrypted entries are
  // refused.
  Status Read(const ZipEntry& entry, const ByteSink& sink);
  // The named file entry's bytes; more than `limit` bytes is an error.
  Result<std::string> ReadAll(std::string_view name, int64_t limit);
  // Extracts every entry below the existing folder `dest`. All entries are
  // checked first (CheckArchiveEntry), so a refused entry writes nothing.
  Status ExtractAll(const std::string& dest, const ExtractOptions& opts = {});

  struct Impl;

 private:
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel
