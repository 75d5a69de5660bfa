/*
 * Keeps crash reports as files in the "crashes" folder under the data folder. At start-up Install
 * first moves the output of an earlier crash to a name with its time, then directs the process's
 * crash output to a freshly emptied file and returns the waiting reports. Record adds reports from
 * other sources under names of the same pattern. The file names are the only index: Pending sorts
 * by them, and Source and CrashedAt read them back, so a change to the pattern must be made in all
 * of these together.
 */
#include "crashreport/crashreport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/text.h"
#include "crashreport/internal.h"
#include "platform/crash_hooks.h"

namespace tavrel::crashreport {

using internal::kCurrentName;
using internal::kNativeMarkerName;

namespace internal {

// Always UTC and padded to fixed widths, so that sorting names sorts by time. It holds no dash,
// because dashes separate the parts of a file name. Whole seconds only, so two crashes can share a
// stamp, which the numbered names take care of.
std::string FileStamp(Time t) {
  CalendarTime c = UTCCalendar(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

Result<std::string> MakeCrashDir(const std::string& dataDir) {
  std::string dir = Dir(dataDir);
  Status made = MakeDirs(dir, 0700);
  if (!made.ok()) return Wrapf(made.error(), "create the crash folder {}", dir);
  return dir;
}

// The cast loses nothing, as nanoseconds stay below 1000000000, which fits in 32 bits.
Time ModTime(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

}  // namespace internal

namespace {

// Returns a view into the caller's text, which has to outlive it.
std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  if (HasPrefix(s, prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  if (HasSuffix(s, suffix)) s.remove_suffix(suffix.size());
  return s;
}

// The part of a crash file's name between "crash-" and ".txt".
std::string_view nameBody(std::string_view name) {
  return trimSuffix(trimPrefix(name, "crash-"), ".txt");
}

// Accepts one leading sign; an empty text or a sign alone is no number. Source uses this to tell a
// counter from a source name.
bool isDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the path can be queried; any error counts as absent.
bool fileExists(const std::string& path) {
  // lstat looks at a link itself, so a dangling symbolic link still counts as taking the name.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Deletes a file; one already gone is no error.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError();
  return OK();
}

// "<base>.txt" when free, else "<base>-1.txt", "<base>-2.txt"...
std::string freeName(const std::string& dir, const std::string& base) {
  std::string path = JoinPath(dir, base + ".txt");
  for (int n = 1; fileExists(path); ++n) path = JoinPath(dir, fmt::format("{}-{}.txt", base, n));
  return path;
}

// Has to run before Install opens the same file with O_TRUNC, which would wipe the text. The
// file's modification time serves as the time of the crash, since that is when output was last
// written to it.
Status keepPreviousCrash(const std::string& current, const std::string& dir) {
  struct stat st;
  if (::stat(current.c_str(), &st) != 0) {
    if (errno == ENOENT) return OK();
    return Wrapf(ErrnoError(), "read {}", current);
  }
  // An empty file means that nothing was written to it; it stays where it is and gets reused.
  if (st.st_size == 0) return OK();
  std::string kept = freeName(dir, "crash-" + internal::FileStamp(internal::ModTime(st)));
  if (::rename(current.c_str(), kept.c_str()) != 0) {
    return Wrapf(ErrnoError(), "keep the previous crash {} as {}", current, kept);
  }
  return OK();
}

// Writes `data` to a new hidden file in `dir` and links it under the first
// free name of `base` (as freeName counts), so a reader listing the folder
// never sees a half-written report and two writers never share a name.
Result<std::string> writeNewFile(const std::string& dir, const std::string& base,
                                 std::string_view data) {
  std::string first = JoinPath(dir, base + ".txt");
  // The leading dot keeps the file out of Pending, which takes only names starting with "crash-".
  std::string tmp = JoinPath(dir, fmt::format(".{}.{:016x}.tmp", base, RandomUint64()));
  auto fail = [&](std::string_view step) {
    // The error is built before unlink runs, because unlink may overwrite errno.
    Error cause = Wrapf(ErrnoError(), "{} {}", step, tmp);
    (void)::unlink(tmp.c_str());
    return Wrapf(cause, "write the crash report {}", first);
  };
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid())
      return Wrapf(Wrapf(ErrnoError(), "create {}", tmp), "write the crash report {}", first);
    // The process's umask can take bits away from the mode given to open; this sets it exactly.
    if (::fchmod(fd.get(), 0600) != 0) return fail("set the mode of");
    if (!WriteAll(fd.get(), data)) return fail("write");
    // The content is flushed before the file gets its final name, so a named report is a fully
    // written one.
    if (::fsync(fd.get()) != 0) return fail("sync");
    // Closed by hand to see a late write error; release() first gives up ownership, so the
    // descriptor isn't closed a second time.
    if (::close(fd.release()) != 0) return fail("close");
  }
  std::string path = first;
  for (int n = 1;; ++n) {
    // link fails with EEXIST when the name is taken, whereas rename would replace the other
    // report. That makes claiming the name a single step.
    if (::link(tmp.c_str(), path.c_str()) == 0) break;
    // Saved at once, as the calls below can change errno.
    int err = errno;
    if (err == EPERM || err == EOPNOTSUPP) {
      // A file system without hard links: move the file instead.
      if (fileExists(path)) {
        err = EEXIST;
      } else if (::rename(tmp.c_str(), path.c_str()) == 0) {
        // The rename has used up the temporary file, so there is nothing left to unlink.
        return path;
      } else {
        err = errno;
      }
    }
    if (err != EEXIST) {
      Error cause = Wrapf(ErrnoError(err), "name {}", path);
      (void)::unlink(tmp.c_str());
      return Wrapf(cause, "write the crash report {}", first);
    }
    // After "<base>.txt" is found taken, n = 1 gives "<base>-1.txt", then "<base>-2.txt" and so
    // on.
    path = JoinPath(dir, fmt::format("{}-{}.txt", base, n));
  }
  (void)::unlink(tmp.c_str());
  return path;
}

}  // namespace

std::string Dir(const std::string& dataDir) { return JoinPath(dataDir, "crashes"); }

Result<std::vector<std::string>> Install(const std::string& dataDir) {
  return Install(dataDir, platform::HostCrashHooks());
}

Result<std::vector<std::string>> Install(const std::string& dataDir, platform::CrashHooks& hooks) {
  TAVREL_ASSIGN_OR_RETURN(std::string dir, internal::MakeCrashDir(dataDir));
  std::string current = JoinPath(dir, kCurrentName);
  TAVREL_TRY(keepPreviousCrash(current, dir));
  UniqueFd fd(::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return Wrapf(ErrnoError(), "open {} for crash output", current);
  // The hook must keep a descriptor of its own, because this one is closed right after the call.
  Status sent = hooks.SetCrashOutput(fd.get());
  fd.reset();
  if (!sent.ok()) return Wrapf(sent.error(), "send crash output to {}", current);
  return Pending(dataDir);
}

Result<std::vector<std::string>> Pending(const std::string& dataDir) {
  std::string dir = Dir(dataDir);
  auto names = ReadDirNames(dir);
  if (!names.ok()) {
    // No folder yet simply means no crashes.
    if (IsErrno(names.error(), ENOENT)) return std::vector<std::string>{};
    return Wrapf(names.error(), "list the crash folder {}", dir);
  }
  std::vector<std::string> found;
  for (const std::string& name : *names) {
    if (!HasPrefix(name, "crash-") || !HasSuffix(name, ".txt")) continue;
    struct stat st;
    std::string path = JoinPath(dir, name);
    // Skips folders, and files that vanished after the listing was read.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    found.push_back(std::move(path));
  }
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    // The suffix is left out because "-" sorts before ".": with it, "X-1.txt" would come before
    // "X.txt", although it was written later.
    return trimSuffix(a, ".txt") < trimSuffix(b, ".txt");
  });
  return found;
}

// Source returns only the text up to the next dash and takes a number for a counter, so a source
// name should be neither numeric nor contain a dash. Text beyond kMaxReportBytes is cut off;
// shorter text is kept whole.
Result<std::string> Record(const std::string& dataDir, std::string_view source,
                           std::string_view text, Time crashedAt) {
  TAVREL_ASSIGN_OR_RETURN(std::string dir, internal::MakeCrashDir(dataDir));
  std::string base = "crash-" + internal::FileStamp(crashedAt) + "-" + std::string(source);
  return writeNewFile(dir, base, text.substr(0, kMaxReportBytes));
}

// "crash-<stamp>-abc-1.txt" gives "abc". "crash-<stamp>.txt" and "crash-<stamp>-1.txt" have no
// source part, so they count as the process's own crashes.
std::string Source(std::string_view path) {
  std::string name = BaseName(path);
  std::string_view rest = nameBody(name);
  // At most three parts: stamp, then source or counter, then the rest.
  size_t first = rest.find('-');
  if (first != std::string_view::npos) {
    std::string_view second = rest.substr(first + 1);
    second = second.substr(0, second.find('-'));
    // Copied into a new string, since the view points into the local name.
    if (!isDecimalInteger(second)) return std::string(second);
  }
  return std::string(kProcessSource);
}

Result<Time> CrashedAt(std::string_view path) {
  std::string name = BaseName(path);
  std::string_view stamp = nameBody(name);
  stamp = stamp.substr(0, stamp.find('-'));
  // The length is tested first, so the fixed positions read here and in the loop exist.
  bool shaped = stamp.size() == 16 && stamp[8] == 'T' && stamp[15] == 'Z';
  for (size_t i = 0; shaped && i < 15; ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) shaped = false;
  }
  if (shaped) {
    // Rebuilt in the standard form so that the parser also rejects impossible values such as month
    // 13, which the digit check lets through.
    std::string rfc = fmt::format("{}-{}-{}T{}:{}:{}Z", stamp.substr(0, 4), stamp.substr(4, 2),
                                  stamp.substr(6, 2), stamp.substr(9, 2), stamp.substr(11, 2),
                                  stamp.substr(13, 2));
    auto t = ParseRFC3339(rfc);
    if (t.ok()) return *t;
  }
  return Wrapf(Errorf("{} is not a time stamp like 20250102T030405Z", Quote(stamp)),
               "read the crash time in {}", path);
}

Status Discard(const std::string& path) {
  Status removed = removeFile(path);
  if (!removed.ok()) return Wrapf(removed.error(), "delete the crash report {}", path);
  return OK();
}

// Stops at the first report that can't be deleted, leaving the rest and the marker in place, so a
// later call can carry on.
Status DiscardAll(const std::string& dataDir) {
  TAVREL_ASSIGN_OR_RETURN(std::vector<std::string> pending, Pending(dataDir));
  for (const std::string& path : pending) TAVREL_TRY(Discard(path));
  // Removed last, once all the reports are gone; a marker that doesn't exist is no error.
  Status forgotten = removeFile(JoinPath(Dir(dataDir), kNativeMarkerName));
  if (!forgotten.ok())
    return Wrap(forgotten.error(), "forget when the OS's crash reports were last read");
  return OK();
}

}  // namespace tavrel::crashreport
