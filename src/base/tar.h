// Reading tar archives, plain or gzip-compressed (libarchive underneath).
// Entries come one after the other; the reader is not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/archive_path.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/timefmt.h"

namespace tavrel {

struct TarEntry {
  std::string name;        // as stored
  FileType type = FileType::Regular;  // hard links are Other
  int64_t size = 0;
  uint32_t mode = 0;       // permission bits
  Time mtime;
  std::string linkTarget;  // of a symbolic or hard link
  bool hardLink = false;
};

class TarReader {
 public:
  TarReader();  // an empty handle, for assignment only
  // Opens a tar file, gzip-compressed or not (told from its contents).
  // Errors: "open tar %s: ...".
  static Result<TarReader> Open(const std::string& path);
  static Result<TarReader> OpenBytes(std::string data);
  TarReader(TarReader&&) noexcept;
  TarReader& operator=(TarReader&&) noexcept;
  ~TarReader();

  // The next entry's header, or nullopt at the end of the archive.
  Result<std::optional<TarEntry>> Next();
  // Streams the data of the entry Next() gave last (at most once).
  Status Read(const ByteSink& sink);

  // Extracts the remaining entries below the existing folder `dest`. Each
  // entry is checked (CheckArchiveEntry) before it is written; a refused
  // entry stops the extraction with an error and the entries before it
  // stay on disk, so callers extract into a fresh folder and remove it on
  // failure.
  Status ExtractAll(const std::string& dest, const ExtractOptions& opts = {});

  struct Impl;

 private:
  explicit TarReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel
