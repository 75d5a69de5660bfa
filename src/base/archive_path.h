// The rules shared by the ZIP and tar readers for turning archive entries
// into files: which names and entry types are accepted, and how a file is
// written below the target folder without ever following a link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace tavrel {

// The clean relative form of an entry name ("a/b" for "./a//b", "." for
// "./" or "/"-less root entries). Refused, with "refusing archive entry %q:
// <reason>": empty names, NUL bytes, backslashes, absolute paths ("/x",
// "C:x"), and names whose cleaned form leaves the folder ("..", "../x",
// "a/../../x").
Result<std::string> CleanArchiveName(std::string_view name);

// CleanArchiveName, and the type must be a file or a folder: links and
// special files are refused ("... is a symbolic link", "... is a special
// file"), a file named like the root (".") is refused, and so is a path
// deeper than kMaxFolderDepth (ErrTooDeep).
Result<std::string> CheckArchiveEntry(std::string_view name, FileType type);

struct ExtractOptions {
  // Refuse to write more than this many bytes in all (-1: no limit).
  int64_t maxBytes = -1;
};

// Receives the bytes of one entry, block by block.
using ByteSink = std::function<Status(std::string_view)>;

// Creates the regular file `rel` (a CleanArchiveName result) below `dest`,
// making its folders (mode 0755) and replacing a file already there, with links
// refused at every step (see OpenBeneath). The mode keeps only the
// permission bits of `mode`, plus owner read and write. `fill` is called
// with a sink that writes to the file.
Status WriteFileBeneath(const std::string& dest, const std::string& rel, mode_t mode,
                        const std::function<Status(const ByteSink&)>& fill);

// Counts extracted bytes against ExtractOptions::maxBytes.
class ExtractBudget {
 public:
  explicit ExtractBudget(int64_t maxBytes) : left_(maxBytes) {}
  // An error ("the archive holds more than %d bytes") once over the limit.
  Status Spend(size_t n);

 private:
  int64_t left_;
  int64_t max_ = left_;
};

// Writes one entry that CheckArchiveEntry accepted (`rel` is its result):
// a folder is made, a file is written (mode 0644 when `mode` is 0) from
// `read`, which streams the entry's bytes to the sink it is given; the
// bytes are counted against `budget`.
Status ExtractEntry(const std::string& dest, const std::string& rel, FileType type, mode_t mode,
                    ExtractBudget& budget, const std::function<Status(const ByteSink&)>& read);

}  // namespace tavrel
