/*
 * Reads tar archives through libarchive and extracts them entry by entry. Open and OpenBytes set
 * up a reader, Next moves it to the next header and remembers that entry, and Read streams the
 * data of the remembered entry. ExtractAll loops over these and checks each entry before anything
 * of it is written. The state shared by the calls sits in Impl, which is on the heap, so a reader
 * can be moved while its archive is open.
 */
#include "base/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include "base/text.h"

namespace tavrel {

struct TarReader::Impl {
  std::string data;  // the archive's bytes for OpenBytes
  std::string what;  // for errors
  archive* a = nullptr;
  std::optional<TarEntry> current;
  bool dataRead = false;

  ~Impl() {
    // This body runs before the members are destroyed, so the archive is closed while the bytes in
    // `data` still exist.
    if (a != nullptr) archive_read_free(a);
  }

  Error lastError(std::string_view step) const {
    const char* msg = archive_error_string(a);
    return Errorf("{} {}: {}", step, what, msg != nullptr ? msg : "unknown error");
  }
};

namespace {

Result<std::unique_ptr<TarReader::Impl>> newReader(std::string what) {
  auto impl = std::make_unique<TarReader::Impl>();
  impl->what = std::move(what);
  impl->a = archive_read_new();
  if (impl->a == nullptr) return Error("open tar: out of memory");
  // Only gzip and the tar formats are turned on, so archives of other kinds are not recognized.
  archive_read_support_filter_gzip(impl->a);
  archive_read_support_format_tar(impl->a);
  archive_read_support_format_gnutar(impl->a);
  return impl;
}

}  // namespace

TarReader::TarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarReader::TarReader() = default;
TarReader::TarReader(TarReader&&) noexcept = default;
TarReader& TarReader::operator=(TarReader&&) noexcept = default;
TarReader::~TarReader() = default;

Result<TarReader> TarReader::Open(const std::string& path) {
  TAVREL_ASSIGN_OR_RETURN(auto impl, newReader(path));
  if (archive_read_open_filename(impl->a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return impl->lastError("open tar");
  }
  return TarReader(std::move(impl));
}

Result<TarReader> TarReader::OpenBytes(std::string data) {
  TAVREL_ASSIGN_OR_RETURN(auto impl, newReader("bytes"));
  // The bytes go into Impl before the open call, since libarchive reads from this memory later and
  // does not copy it.
  impl->data = std::move(data);
  if (archive_read_open_memory(impl->a, impl->data.data(), impl->data.size()) != ARCHIVE_OK) {
    return impl->lastError("open tar");
  }
  return TarReader(std::move(impl));
}

Result<std::optional<TarEntry>> TarReader::Next() {
  archive_entry* ae = nullptr;
  int rc = archive_read_next_header(impl_->a, &ae);
  if (rc == ARCHIVE_EOF) {
    impl_->current.reset();
    return std::optional<TarEntry>();
  }
  // Warnings are let through: libarchive's error codes are negative and get lower as they get
  // worse, so only those below ARCHIVE_WARN end the read.
  if (rc < ARCHIVE_WARN) return impl_->lastError("read tar");
  TarEntry e;
  const char* name = archive_entry_pathname(ae);
  if (name == nullptr) name = archive_entry_pathname_utf8(ae);
  if (name == nullptr) return Errorf("read tar {}: an entry without a readable name", impl_->what);
  e.name = name;
  e.size = archive_entry_size(ae);
  e.mode = static_cast<uint32_t>(archive_entry_perm(ae));
  e.mtime = Time::FromUnix(archive_entry_mtime(ae), 0);
  // A hard link is settled before the file type is looked at, so it is Other whatever type the
  // library reports for it.
  if (const char* hard = archive_entry_hardlink(ae)) {
    e.type = FileType::Other;
    e.hardLink = true;
    e.linkTarget = hard;
  } else {
    switch (archive_entry_filetype(ae)) {
      case AE_IFREG:
        e.type = FileType::Regular;
        break;
      case AE_IFDIR:
        e.type = FileType::Directory;
        break;
      case AE_IFLNK:
        e.type = FileType::Symlink;
        if (const char* t = archive_entry_symlink(ae)) e.linkTarget = t;
        break;
      default:
        e.type = FileType::Other;
    }
  }
  impl_->current = e;
  impl_->dataRead = false;
  return std::optional<TarEntry>(std::move(e));
}

Status TarReader::Read(const ByteSink& sink) {
  if (!impl_->current) return Error("read tar: no current entry");
  const std::string what = fmt::format("read {} from the archive", Quote(impl_->current->name));
  if (impl_->dataRead) return Errorf("{}: already read", what);
  // Set before the first byte is read, so a read that fails halfway also uses up the one that is
  // allowed.
  impl_->dataRead = true;
  std::string buf(1 << 16, '\0');
  for (;;) {
    la_ssize_t n = archive_read_data(impl_->a, buf.data(), buf.size());
    if (n < 0) {
      if (n == ARCHIVE_WARN) continue;
      const char* msg = archive_error_string(impl_->a);
      return Errorf("{}: {}", what, msg != nullptr ? msg : "unknown error");
    }
    if (n == 0) return OK();
    TAVREL_TRY(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

Status TarReader::ExtractAll(const std::string& dest, const ExtractOptions& opts) {
  // One budget serves the whole call, so maxBytes limits the entries together and not each one
  // alone.
  ExtractBudget budget(opts.maxBytes);
  for (;;) {
    TAVREL_ASSIGN_OR_RETURN(auto entry, Next());
    if (!entry) return OK();
    TAVREL_ASSIGN_OR_RETURN(std::string clean, CheckArchiveEntry(entry->name, entry->type));
    // The callback reads the entry that Next gave last, so it has to run before the loop moves on.
    TAVREL_TRY(ExtractEntry(dest, clean, entry->type, entry->mode, budget,
                            [&](const ByteSink& sink) { return Read(sink); }));
  }
}

}  // namespace tavrel
