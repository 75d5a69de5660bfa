#include "base/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/text.h"
#include "base/zip_deflate.h"

namespace tavrel {

namespace {

// Serves zip_open, which on failure hands back only an integer code and no archive to ask. The
// text is copied before zip_error_fini, since the error object may own the buffer it came from.
std::string libzipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// The name as the writer stores it: it must already be clean.
Result<std::string> writerName(std::string_view name, bool dir) {
  // Trailing slashes are dropped for directories only: "a/b//" is checked as "a/b" and comes back
  // as "a/b/". A lone "/" keeps its one character instead of becoming empty.
  std::string_view bare = name;
  if (dir) {
    while (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
  }
  TAVREL_ASSIGN_OR_RETURN(std::string clean, CleanArchiveName(bare));
  // A name that cleaning would change is refused, not quietly stored in its changed form, so an
  // entry never ends up under a name the caller did not give.
  if (clean != bare || clean == ".") {
    return Errorf("add {} to the archive: not a clean relative name", Quote(name));
  }
  return dir ? clean + "/" : clean;
}

constexpr uint32_t kDosDirectory = 0x10;

// A file entry whose deflated bytes come from the pipeline. libzip copies
// them as they are (the stat says they are deflated already) and takes the
// CRC from the stat it asks for once the bytes are read.
struct PipelineSource {
  std::shared_ptr<zipdeflate::Pipeline> pipeline;
  std::shared_ptr<zipdeflate::Job> job;  // set once the entry is added
  uint64_t size = 0;
  time_t mtime = 0;
  // The part of the job's current chunk that libzip has not taken yet. It is a view, not a copy,
  // so the next chunk is asked for only once this one is used up.
  std::string_view pending;
  zip_error_t error;

  PipelineSource() { zip_error_init(&error); }
  ~PipelineSource() { zip_error_fini(&error); }

  zip_int64_t read(void* data, zip_uint64_t len) {
    // The job is attached after zip_file_add succeeds, so a read before that has no bytes to give
    // and must fail rather than look like an empty file.
    if (!job) {
      zip_error_set(&error, ZIP_ER_INTERNAL, 0);
      return -1;
    }
    // A loop, not a single test, because an empty chunk must be skipped: returning 0 here would
    // tell libzip that the data has ended.
    while (pending.empty()) {
      if (job->Done()) {
        job->Release();
        return 0;
      }
      auto next = job->Next();
      if (!next.ok()) {
        // libzip only carries an error code, so the real cause is left with the pipeline, where
        // ZipWriter::Close looks for it first.
        pipeline->NoteFailure(next.error());
        zip_error_set(&error, ZIP_ER_READ, EIO);
        return -1;
      }
      pending = *next;
    }
    // Short reads are fine, as libzip asks again. With 100 bytes pending and room for 30, this
    // hands over 30 and keeps 70 for the next call.
    const size_t n = std::min<size_t>(pending.size(), len);
    std::memcpy(data, pending.data(), n);
    pending.remove_prefix(n);
    return static_cast<zip_int64_t>(n);
  }

  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<PipelineSource*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_READ:
        return s->read(data, len);
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        // The compressed size is left out of the valid fields because it is not known before the
        // job has run. The uncompressed size is the one taken when the file was added.
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = s->size;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->mtime = s->mtime;
        // The CRC is offered only after the last chunk; a stat taken earlier must leave the flag
        // unset, or libzip would take an unfinished value as final.
        if (s->job && s->job->Done()) {
          st->valid |= ZIP_STAT_CRC;
          st->crc = s->job->Crc();
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
      // libzip sends this when the last reference to the source goes, so from zip_source_function
      // on the object belongs to the source and nobody else may delete it.
      case ZIP_SOURCE_FREE:
        delete s;
        return 0;
      default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The archive's own bytes, written straight into one open file: libzip
// asks for an empty archive to start from and then writes, seeks and
// commits through this source.
struct InPlaceTarget {
  int fd = -1;
  zip_error_t error;

  InPlaceTarget() { zip_error_init(&error); }
  ~InPlaceTarget() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  // Takes the system error from errno, so call it directly after the failed system call, before
  // anything else can overwrite it.
  zip_int64_t fail(int code) {
    zip_error_set(&error, code, errno);
    return -1;
  }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* t = static_cast<InPlaceTarget*>(state);
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
      // The archive starts empty: there is nothing to read.
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = 0;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        // Beginning, rolling back and removing all come down to an empty file with the offset at
        // 0. The seek is needed because ftruncate leaves the offset alone, and a later write would
        // then leave a hole at the front. The file itself is never unlinked.
        if (::ftruncate(t->fd, 0) != 0 || ::lseek(t->fd, 0, SEEK_SET) < 0) return t->fail(ZIP_ER_WRITE);
        return 0;
      case ZIP_SOURCE_COMMIT_WRITE:
        // Nothing is left to do at commit: the bytes already went to the final file, with no
        // temporary file to rename. A write that fails midway therefore leaves no earlier archive
        // to fall back on.
        return 0;
      case ZIP_SOURCE_WRITE:
        if (!WriteAll(t->fd, std::string_view(static_cast<const char*>(data), len))) {
          return t->fail(ZIP_ER_WRITE);
        }
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &t->error);
        if (args == nullptr) return -1;
        // Writing, seeking and telling share the descriptor's single offset, so libzip can go back
        // to patch an entry's header and then continue at the end.
        if (::lseek(t->fd, args->offset, args->whence) < 0) return t->fail(ZIP_ER_SEEK);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE: {
        off_t at = ::lseek(t->fd, 0, SEEK_CUR);
        if (at < 0) return t->fail(ZIP_ER_TELL);
        return at;
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&t->error, data, len);
      case ZIP_SOURCE_FREE:
        delete t;
        return 0;
      default:
        zip_error_set(&t->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// A new archive whose bytes go straight into `path`.
Result<zip_t*> openInPlace(const std::string& path) {
  // Opened without O_TRUNC: what the file held stays until libzip begins writing and the source
  // empties it.
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenNoFollow(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  auto* t = new InPlaceTarget();
  // From here the target owns the descriptor and closes it in its destructor, which also covers
  // both failure paths below.
  t->fd = fd.release();
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_function_create(&InPlaceTarget::callback, t, &ze);
  if (src == nullptr) {
    delete t;
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Errorf("create zip {}: {}", path, why);
  }
  zip_t* za = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    // A failed open leaves the source with the caller. Freeing it runs the ZIP_SOURCE_FREE
    // callback, which deletes the target, so deleting it here as well would free it twice.
    zip_source_free(src);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Errorf("create zip {}: {}", path, why);
  }
  zip_error_fini(&ze);
  return za;
}

}  // namespace

// ---- writer ----

struct ZipWriter::Impl {
  std::string path;
  zip_t* za = nullptr;
  size_t entries = 0;
  int level = 0;
  bool inPlace = false;
  std::shared_ptr<zipdeflate::Pipeline> pipeline;

  // zip_discard drops the archive without writing it, so a writer destroyed before Close loses its
  // entries. It also frees the sources that the archive owns.
  ~Impl() {
    if (za != nullptr) zip_discard(za);
  }

  Error lastError(std::string_view what) const {
    return Errorf("{}: {}", what, zip_strerror(za));
  }

  // Sets what every entry gets: time, compression and Unix attributes.
  Status finish(zip_int64_t idx, std::string_view name, bool dir, const ZipEntryOptions& opts,
                Time fallbackTime) {
    auto i = static_cast<zip_uint64_t>(idx);
    // An unset time falls back to the caller's choice: the file's own time for AddFile, the
    // current time for bytes and directories. A mode of 0 likewise means unset, giving 0755 or
    // 0644.
    Time t = opts.mtime.IsZero() ? fallbackTime : opts.mtime;
    mode_t perm = opts.mode != 0 ? (opts.mode & 07777) : (dir ? 0755 : 0644);
    // The Unix mode goes in the upper 16 bits and the DOS flags in the lower. A file with 0644 has
    // mode 0100644, or 0x81A4, giving 0x81A40000; a directory with 0755 gives 0x41ED0010.
    uint32_t attr = (static_cast<uint32_t>((dir ? S_IFDIR : S_IFREG) | perm) << 16) |
                    (dir ? kDosDirectory : 0);
    if (zip_set_file_compression(za, i, dir ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 dir ? 0 : static_cast<zip_uint32_t>(level)) != 0 ||
        zip_file_set_mtime(za, i, static_cast<time_t>(t.Unix()), 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attr) != 0) {
      return lastError(fmt::format("add {} to the archive", Quote(name)));
    }
    ++entries;
    return OK();
  }

  // `added` runs once the archive owns the entry.
  Status addSource(const std::string& name, zip_source_t* src, const ZipEntryOptions& opts,
                   Time fallbackTime, const std::function<void()>& added = nullptr) {
    if (src == nullptr) return lastError(fmt::format("add {} to the archive", Quote(name)));
    // On success the archive takes over the source; on failure it still belongs to this method,
    // which has to free it.
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return lastError(fmt::format("add {} to the archive", Quote(name)));
    }
    if (added) added();
    return finish(idx, name, false, opts, fallbackTime);
  }
};

// The constructors, moves and destructor are defined here because the smart pointer to Impl can
// only be destroyed where Impl is a complete type.
ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter() = default;
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::Create(const std::string& path) { return Create(path, {}); }

Result<ZipWriter> ZipWriter::Create(const std::string& path, const ZipWriterOptions& opts) {
  zip_t* za = nullptr;
  if (opts.inPlace) {
    TAVREL_ASSIGN_OR_RETURN(za, openInPlace(path));
  } else {
    int err = 0;
    za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) return Errorf("create zip {}: {}", path, libzipError(err));
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->za = za;
  impl->inPlace = opts.inPlace;
  // Out-of-range levels are pulled in, so 12 becomes 9 and -3 becomes 0. Without a pipeline the 0
  // goes to libzip, which reads it as its default level; the pipeline gets 6 in its place.
  impl->level = std::clamp(opts.level, 0, 9);
  if (opts.threads > 1) {
    if (impl->level == 0) impl->level = 6;
    impl->pipeline = std::make_shared<zipdeflate::Pipeline>(opts.threads, impl->level);
  }
  return ZipWriter(std::move(impl));
}

Status ZipWriter::AddFile(std::string_view name, const std::string& sourcePath,
                          const ZipEntryOptions& opts) {
  TAVREL_ASSIGN_OR_RETURN(std::string n, writerName(name, false));
  // Lstat looks at the link and not its target, so a symbolic link fails the regular-file check
  // below instead of being followed.
  TAVREL_ASSIGN_OR_RETURN(struct stat st, Lstat(sourcePath));
  if (!S_ISREG(st.st_mode)) {
    return Errorf("add {} to the archive: {} is not a regular file", Quote(name), sourcePath);
  }
  const Time fileTime = Time::FromUnix(st.st_mtim.tv_sec, 0);
  if (impl_->pipeline) {
    auto* ps = new PipelineSource();
    // Each source shares ownership of the pipeline, so it stays alive for as long as libzip may
    // still read from the entry.
    ps->pipeline = impl_->pipeline;
    ps->size = static_cast<uint64_t>(st.st_size);
    ps->mtime = static_cast<time_t>((opts.mtime.IsZero() ? fileTime : opts.mtime).Unix());
    zip_source_t* src = zip_source_function(impl_->za, &PipelineSource::callback, ps);
    if (src == nullptr) delete ps;
    // Queued only once the entry is the archive's: a refused entry would
    // hold its place in the pipeline's order for ever.
    return impl_->addSource(n, src, opts, fileTime,
                            [&] { ps->job = impl_->pipeline->Add(sourcePath, ps->size); });
  }
  // Offset 0 and length -1 mean the whole file. libzip reads it during zip_close, so the file has
  // to stay in place until Close returns.
  zip_source_t* src = zip_source_file(impl_->za, sourcePath.c_str(), 0, -1);
  return impl_->addSource(n, src, opts, fileTime);
}

Status ZipWriter::AddBytes(std::string_view name, std::string_view data,
                           const ZipEntryOptions& opts) {
  TAVREL_ASSIGN_OR_RETURN(std::string n, writerName(name, false));
  // The caller's view may be gone by the time Close reads the data, hence the copy. It comes from
  // malloc because the final 1 given to zip_source_buffer makes libzip release it with free. Empty
  // data needs no copy and passes null with length 0.
  void* copy = nullptr;
  if (!data.empty()) {
    copy = std::malloc(data.size());
    if (copy == nullptr) return Errorf("add {} to the archive: out of memory", Quote(name));
    std::memcpy(copy, data.data(), data.size());
  }
  zip_source_t* src = zip_source_buffer(impl_->za, copy, data.size(), 1);
  if (src == nullptr) std::free(copy);
  return impl_->addSource(n, src, opts, Time::Now());
}

Status ZipWriter::AddDir(std::string_view name, const ZipEntryOptions& opts) {
  TAVREL_ASSIGN_OR_RETURN(std::string n, writerName(name, true));
  zip_int64_t idx = zip_dir_add(impl_->za, n.c_str(), ZIP_FL_ENC_UTF_8);
  if (idx < 0) return impl_->lastError(fmt::format("add {} to the archive", Quote(name)));
  return impl_->finish(idx, n, true, opts, Time::Now());
}

Status ZipWriter::Close() {
  if (impl_->za == nullptr) return Error("close zip: already closed");
  if (impl_->entries == 0) {
    // libzip writes no file for an empty archive; an end record alone is
    // a valid empty ZIP.
    zip_discard(impl_->za);
    // Cleared at once so that the destructor does not discard the archive a second time and a
    // second Close reports that it is already closed.
    impl_->za = nullptr;
    std::string eocd("PK\x05\x06", 4);
    // The 4 signature bytes and 18 zero bytes make the 22 bytes of an end record that counts no
    // entries and has no comment.
    eocd.append(18, '\0');
    if (impl_->inPlace) {
      TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenNoFollow(impl_->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!WriteAll(fd.get(), eocd)) return Wrapf(ErrnoError(), "write zip {}", impl_->path);
      return OK();
    }
    return Wrap(WriteFileAtomic(impl_->path, eocd, 0644).error(), "write zip");
  }
  if (zip_close(impl_->za) != 0) {
    // The pipeline's own message says more than libzip's general read error, which is used only
    // when the pipeline recorded nothing.
    std::string why = impl_->pipeline ? impl_->pipeline->Failure() : std::string();
    if (why.empty()) why = zip_strerror(impl_->za);
    Error e = Errorf("write zip {}: {}", impl_->path, why);
    return e;  // the destructor discards it
  }
  impl_->za = nullptr;
  return OK();
}

// ---- reader ----

struct ZipReader::Impl {
  // libzip reads straight from this buffer, so it must not change while the archive is open. The
  // destructor's body discards the archive before the members are destroyed, which keeps the
  // buffer alive long enough.
  std::string data;  // the archive's bytes for OpenBytes
  zip_t* za = nullptr;
  std::vector<ZipEntry> entries;

  ~Impl() {
    if (za != nullptr) zip_discard(za);
  }

  Status load(std::string_view what) {
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      auto idx = static_cast<zip_uint64_t>(i);
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za, idx, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
        return Errorf("open zip {}: entry {}: {}", what, i, zip_strerror(za));
      }
      ZipEntry e;
      e.name = st.name;
      e.index = idx;
      e.size = st.size;
      e.compressedSize = st.comp_size;
      e.crc = st.crc;
      e.method = st.comp_method;
      e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                    st.encryption_method != ZIP_EM_NONE;
      if ((st.valid & ZIP_STAT_MTIME) != 0) e.mtime = Time::FromUnix(st.mtime, 0);
      zip_uint8_t opsys = 0;
      zip_uint32_t attr = 0;
      // The trailing slash gives a first answer that the attributes may override. An entry "a/"
      // marked as a regular file, or with no type bits at all, stays a directory.
      bool dirName = !e.name.empty() && e.name.back() == '/';
      e.type = dirName ? FileType::Directory : FileType::Regular;
      if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0) {
        // The upper half is used only when the entry says it comes from Unix and that half is not
        // zero. For example, 0xA1FF0000 gives mode 0120777: a symbolic link with permissions 0777.
        // Otherwise the DOS directory bit decides.
        if (opsys == ZIP_OPSYS_UNIX && (attr >> 16) != 0) {
          mode_t mode = attr >> 16;
          e.mode = mode & 07777;
          switch (mode & S_IFMT) {
            case S_IFREG:
              break;
            case S_IFDIR:
              e.type = FileType::Directory;
              break;
            case S_IFLNK:
              e.type = FileType::Symlink;
              break;
            case 0:
              break;
            default:
              e.type = FileType::Other;
          }
        } else if ((attr & kDosDirectory) != 0) {
          e.type = FileType::Directory;
        }
      }
      entries.push_back(std::move(e));
    }
    return OK();
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::Open(const std::string& path) { return Open(path, OpenOptions{}); }

Result<ZipReader> ZipReader::Open(const std::string& path, const OpenOptions& opts) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | (opts.strict ? ZIP_CHECKCONS : 0), &err);
  if (za == nullptr) return Errorf("open zip {}: {}", path, libzipError(err));
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  // If loading fails, the early return destroys impl, and that discards the archive.
  TAVREL_TRY(impl->load(path));
  return ZipReader(std::move(impl));
}

Result<ZipReader> ZipReader::OpenBytes(std::string data) {
  auto impl = std::make_unique<Impl>();
  impl->data = std::move(data);
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the buffer, which stays the property of impl->data. Impl lives
  // on the heap, so the address holds when the ZipReader is moved.
  zip_source_t* src = zip_source_buffer_create(impl->data.data(), impl->data.size(), 0, &ze);
  if (src == nullptr) {
    Error e = Errorf("open zip: {}", zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  impl->za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (impl->za == nullptr) {
    Error e = Errorf("open zip: {}", zip_error_strerror(&ze));
    zip_error_fini(&ze);
    zip_source_free(src);
    return e;
  }
  zip_error_fini(&ze);
  TAVREL_TRY(impl->load("bytes"));
  return ZipReader(std::move(impl));
}

// One static object serves all calls, so callers can recognise the error by identity after Read
// has wrapped it.
const Error& ErrZipEntryTooLong() {
  static const Error e("the entry is longer than it says");
  return e;
}

const std::vector<ZipEntry>& ZipReader::Entries() const { return impl_->entries; }

// Compares names exactly as stored, with the slash at the end of a directory's name. When a name
// occurs twice, the first entry wins.
const ZipEntry* ZipReader::Find(std::string_view name) const {
  for (const auto& e : impl_->entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The entry must come from this reader, since its index picks the contents. Data reaches the sink
// in chunks of up to 64 KiB before the whole entry has been checked, so after an error the sink
// may already hold a part that should be dropped.
Status ZipReader::Read(const ZipEntry& entry, const ByteSink& sink) {
  const std::string what = fmt::format("read {} from the archive", Quote(entry.name));
  if (entry.type != FileType::Regular) return Errorf("{}: not a regular file", what);
  if (entry.encrypted) return Errorf("{}: the entry is encrypted", what);
  zip_file_t* zf = zip_fopen_index(impl_->za, entry.index, 0);
  if (zf == nullptr) return Errorf("{}: {}", what, zip_strerror(impl_->za));
  std::string buf(1 << 16, '\0');
  uint64_t total = 0;
  Status result;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      result = Errorf("{}: {}", what, zip_file_strerror(zf));
      break;
    }
    if (n == 0) {
      if (total != entry.size) result = Errorf("{}: the entry is shorter than it says", what);
      break;
    }
    total += static_cast<uint64_t>(n);
    // Checked before the sink is called, so it never gets a chunk that goes past the declared
    // size. If an entry declares 10 bytes and a read yields 12, none of the 12 are passed on.
    if (total > entry.size) {
      result = Wrap(ErrZipEntryTooLong(), what);
      break;
    }
    result = sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!result.ok()) break;
  }
  zip_fclose(zf);
  return result;
}

Result<std::string> ZipReader::ReadAll(std::string_view name, int64_t limit) {
  const ZipEntry* e = Find(name);
  if (e == nullptr) return Errorf("read {} from the archive: no such entry", Quote(name));
  std::string out;
  TAVREL_TRY(Read(*e, [&](std::string_view chunk) -> Status {
    // A negative limit means no limit, and 0 allows only an empty entry. Testing before the append
    // keeps the string within bounds: with a limit of 100000, a first chunk of 65536 fits, and a
    // second of 34465 is refused.
    if (limit >= 0 && out.size() + chunk.size() > static_cast<uint64_t>(limit)) {
      return Errorf("read {} from the archive: more than {} bytes", Quote(name), limit);
    }
    out.append(chunk);
    return OK();
  }));
  return out;
}

Status ZipReader::ExtractAll(const std::string& dest, const ExtractOptions& opts) {
  std::vector<std::string> clean;
  uint64_t declared = 0;
  // All entries are checked before the first one is written, so a bad name or an encrypted entry
  // at the end stops the extraction with nothing on disk. The checked names are kept in entry
  // order for the second loop.
  for (const auto& e : impl_->entries) {
    TAVREL_ASSIGN_OR_RETURN(std::string c, CheckArchiveEntry(e.name, e.type));
    if (e.encrypted) return Errorf("refusing archive entry {}: encrypted", Quote(e.name));
    clean.push_back(std::move(c));
    declared += e.size;
  }
  if (opts.maxBytes >= 0 && declared > static_cast<uint64_t>(opts.maxBytes)) {
    return Errorf("the archive holds more than {} bytes", opts.maxBytes);
  }
  // One budget is passed to every entry, so the limit covers the archive as a whole. A failure in
  // the loop below returns at once and leaves the entries extracted before it in place.
  ExtractBudget budget(opts.maxBytes);
  for (size_t i = 0; i < impl_->entries.size(); ++i) {
    const ZipEntry& e = impl_->entries[i];
    TAVREL_TRY(ExtractEntry(dest, clean[i], e.type, e.mode, budget,
                            [&](const ByteSink& sink) { return Read(e, sink); }));
  }
  return OK();
}

}  // namespace tavrel
