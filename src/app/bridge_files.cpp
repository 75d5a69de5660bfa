/*
 * Lists folders for the page's file dialogs, passes a blocked caller's dialog to the page, and
 * stores the bytes of dropped files. PageDialogs::Show registers a waiter under mu_, emits its
 * event and sleeps until an answer, Close, the context or a lack of pages ends it; Answer checks
 * the paths on disk before waking it. DropStore expects Begin, then Add for each file, then End,
 * and Begin also sweeps out overdue drops. Answer and Add let go of their mutex around slow work,
 * so they look up their map entry again after taking it back.
 */
#include "app/bridge_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json_record.h"
#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tavrel::app {

// ---- Folders ----

namespace {

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISREG(mode)) return "file";
  return "other";
}

std::string reason(int err) {
  std::string text = std::strerror(err);
  // The text follows a colon in the messages, hence "permission denied" for EACCES. tolower is
  // undefined for negative char values, so the cast to unsigned char has to stay.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string modifiedText(const struct stat& st) {
  return FormatRFC3339(Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string PathKind(const std::string& p) {
  struct stat st{};
  // stat follows links, so a link takes its target's kind. Any failure gives "", a dangling link
  // included.
  if (::stat(p.c_str(), &st) != 0) return "";
  return kindOf(st.st_mode);
}

Result<FolderListing> ListFolder(const std::string& raw, bool hidden, size_t maxEntries) {
  if (!path::IsAbs(raw)) return Errorf("{:?} is not a full path of a folder", raw);
  FolderListing out;
  out.path = path::Clean(raw);
  out.parent = out.path == "/" ? "" : path::Dir(out.path);
  struct stat st{};
  if (::stat(out.path.c_str(), &st) != 0) {
    // ENOTDIR means that a part in the middle of the path is not a folder, as in /a/b.txt/c.
    if (errno == ENOENT || errno == ENOTDIR) return Errorf("There is no folder {}", out.path);
    return Errorf("Tavrel can't read {}: {}", out.path, reason(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a folder", out.path);
  // Permission is judged by the folder's own mode too, so that a folder
  // nobody may read reads as such also for an all-powerful user.
  if (::access(out.path.c_str(), R_OK | X_OK) != 0) return Errorf("Tavrel can't read {}: {}", out.path, reason(errno));
  // 0555 covers the read and search bits of owner, group and others: mode 0700 leaves 0500 and
  // passes, while 0000 or 0222 leaves nothing and is refused.
  if ((st.st_mode & 0555) == 0) return Errorf("Tavrel can't read {}: {}", out.path, reason(EACCES));
  DIR* d = ::opendir(out.path.c_str());
  if (d == nullptr) return Errorf("Tavrel can't read {}: {}", out.path, reason(errno));
  // The descriptor belongs to d and goes with closedir, so it must not be closed on its own.
  // Lookups through it stay in the opened folder even if its path is renamed meanwhile.
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!hidden && name.starts_with('.')) continue;
    // Tested before adding, so a folder with exactly maxEntries visible names is not marked as
    // truncated; it takes one more name. Skipped hidden names don't count.
    if (out.entries.size() >= maxEntries) {
      out.truncated = true;
      break;
    }
    FolderEntry entry;
    entry.name = ToValidUTF8(name);
    struct stat ls{};
    // An entry that vanished since readdir is left out rather than failing the whole listing. The
    // lookup needs the raw bytes in name, because entry.name may differ after the UTF-8
    // conversion.
    if (::fstatat(dfd, name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.link = S_ISLNK(ls.st_mode);
    struct stat target = ls;
    if (entry.link && ::fstatat(dfd, name.c_str(), &target, 0) != 0) {
      entry.kind = "other";  // a link to nothing
    } else {
      entry.kind = kindOf(target.st_mode);
    }
    if (entry.kind == "file") entry.size = target.st_size;
    entry.modified = modifiedText(target);
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

TAVREL_JSON_WRITER(FolderEntry, f(JsonAlways)("name", r.name)("kind", r.kind)("size", r.size)
                                   ("modified", r.modified)("link", r.link))
TAVREL_JSON_WRITER(FolderListing, f(JsonAlways)("path", r.path)("parent", r.parent)("entries", r.entries)
                                     ("truncated", r.truncated))

std::string HomeFolder() {
  if (const char* h = ::getenv("HOME"); h != nullptr && *h == '/') return path::Clean(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

namespace {

// XDG_<NAME>_DIR from the user's user-dirs.dirs, "$HOME/..." expanded; ""
// when unset.
std::string userDir(const std::string& home, std::string_view key) {
  const char* config = ::getenv("XDG_CONFIG_HOME");
  const std::string file =
      (config != nullptr && *config == '/' ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
  auto text = ReadFileLimited(file, 64 << 10);
  if (!text) return "";
  // With the "=" included, only an assignment at the start of the trimmed line matches, so
  // commented-out lines are passed over. The first match decides, even when its value turns out
  // unusable.
  const std::string want = "XDG_" + std::string(key) + "_DIR=";
  for (const std::string& line : Split(*text, "\n")) {
    const std::string t = TrimSpace(line);
    if (!t.starts_with(want)) continue;
    std::string value = t.substr(want.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // "$HOME" is five characters long: with home /home/u, "$HOME/Papers" keeps "/Papers" and
    // becomes /home/u/Papers.
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    return path::IsAbs(value) ? path::Clean(value) : "";
  }
  return "";
}

}  // namespace

std::vector<Place> FilePlaces(const std::string& home, const std::string& projectsFolder) {
  std::vector<Place> out;
  const auto add = [&](std::string name, const std::string& p) {
    if (p.empty() || !IsDirectory(p)) return;
    // The first name for a path wins, so a projects folder that is also the Documents folder
    // appears once, as Documents.
    for (const Place& have : out) {
      if (have.path == p) return;
    }
    out.push_back({std::move(name), p});
  };
  add("Home", home);
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"Desktop", "DESKTOP"}, {"Documents", "DOCUMENTS"}, {"Downloads", "DOWNLOAD"}}) {
    std::string p = userDir(home, key);
    // A setting that points at the home folder itself would only be dropped as a duplicate of
    // Home, so the usual name is tried instead.
    if (p.empty() || p == home) p = home + "/" + name;
    add(name, p);
  }
  add("Tavrel projects", projectsFolder);
  return out;
}

// ---- Dialogs shown by the page ----

PageDialogs::PageDialogs(EventSink& events, std::function<size_t()> pages,
                         std::shared_ptr<platform::ScriptedDialogs> scripted, Duration noPageGrace)
    : events_(events), pages_(std::move(pages)), scripted_(std::move(scripted)), noPageGrace_(noPageGrace) {}

PageDialogs::~PageDialogs() { Close(); }

Result<std::vector<std::string>> PageDialogs::Show(const Context& ctx, const platform::DialogRequest& request) {
  if (scripted_ && scripted_->Queued() > 0) return scripted_->Show(ctx, request);
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::vector<std::string>{};
  }
  if (pages_() == 0) {
    Logf("No page is open to show the dialog \"{}\", so it counts as cancelled", request.Title);
    return std::vector<std::string>{};
  }
  // Shared between the map and this call, so the answer can still be read here whatever happens to
  // the map entry.
  auto w = std::make_shared<Waiter>();
  w->request = request;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Close may have run while the mutex was free for pages_(), and a waiter added after its
    // wake-up should not reach the page.
    if (closed_) return std::vector<std::string>{};
    id = nextID_++;
    w->event = platform::ToJson(request);
    w->event["id"] = id;
    waiting_[id] = w;
  }
  // The waiter is already in the map, so even an immediate answer finds it. Emitting without the
  // mutex lets the sink call back into this object without deadlock.
  events_.Emit(kDialogEvent, w->event);
  std::vector<std::string> chosen;
  {
    std::unique_lock lock(mu_);
    auto lonely = std::chrono::steady_clock::now();
    while (!w->answered && !closed_ && !ctx.Done()) {
      // Neither the context nor the page count signals cv_, so the wait wakes at least about every
      // 200 ms to look at both. An answer or Close wakes it sooner.
      cv_.wait_for(lock, std::chrono::milliseconds(200));
      lock.unlock();
      const bool seen = pages_() > 0;
      lock.lock();
      const auto now = std::chrono::steady_clock::now();
      if (seen) {
        // lonely holds the last moment a page was seen. A page that reloads within the grace
        // period resets it, and only an unbroken absence ends the dialog.
        lonely = now;
      } else if (now - lonely >= noPageGrace_) {
        Logf("The page showing the dialog \"{}\" went away, so it counts as cancelled", request.Title);
        break;
      }
    }
    // Tested again after the loop because an answer can arrive while the mutex is released for
    // pages_(); it then counts even if the grace has just run out.
    if (w->answered) chosen = w->paths;
    waiting_.erase(id);
  }
  Json closed = Json::object();
  closed["id"] = id;
  events_.Emit(kDialogClosedEvent, closed);
  return chosen;
}

namespace {

Status checkChoice(platform::DialogKind kind, const std::vector<std::string>& paths) {
  using platform::DialogKind;
  if (paths.empty()) return Error("choose something first, or cancel");
  // An empty list was refused above, so this leaves exactly one path for every kind but OpenFiles.
  if (kind != DialogKind::OpenFiles && paths.size() != 1) return Error("this dialog takes one choice");
  for (const std::string& p : paths) {
    if (!path::IsAbs(p)) return Errorf("{:?} is not a full path", p);
    const std::string kindNow = PathKind(p);
    switch (kind) {
      case DialogKind::OpenFile:
      case DialogKind::OpenFiles:
        if (kindNow != "file") return Errorf("{} is not a file here", path::Base(p));
        break;
      case DialogKind::ChooseFolder:
        if (kindNow != "folder") return Errorf("{} is not a folder here", p);
        break;
      // The target may be missing or an existing file, but its parent must already be a folder:
      // /a/none/P.zip is refused while /a/none does not exist.
      case DialogKind::SaveFile:
        if (path::Base(path::Clean(p)).empty() || path::Clean(p) == "/") return Error("give the file a name");
        if (kindNow == "folder") return Errorf("{} is a folder", path::Base(p));
        if (PathKind(path::Dir(path::Clean(p))) != "folder") return Errorf("there is no folder {}", path::Dir(p));
        break;
    }
  }
  return OK();
}

}  // namespace

Status PageDialogs::Answer(const Json& answer) {
  if (!answer.is_object()) return Error("a dialog's answer is a JSON object");
  const Json* idField = FindMember(answer, "id");
  if (idField == nullptr || !idField->is_number_unsigned()) return Error("a dialog's answer names its dialog's id");
  const uint64_t id = idField->get<uint64_t>();
  std::vector<std::string> paths;
  const Json* cancel = FindMember(answer, "cancel");
  // Only the JSON value true cancels; false or the string "true" falls through to the check for
  // paths.
  const bool cancelled = cancel != nullptr && *cancel == true;
  if (!cancelled) {
    const Json* p = FindMember(answer, "paths");
    if (p == nullptr) return Error(R"(a dialog's answer holds "paths" or "cancel": true)");
    TAVREL_TRY(DecodeValue(*p, paths, "paths"));
  }
  platform::DialogKind kind{};
  {
    // Only the kind is copied here, so that checkChoice can go to the disk without holding the
    // mutex. A refusal leaves the dialog waiting, and the page can answer again.
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return Error("that dialog has already closed");
    kind = it->second->request.Kind;
  }
  if (!cancelled) {
    // Relative paths stay as they came, so the refusal quotes what the page sent.
    for (std::string& p : paths) {
      if (path::IsAbs(p)) p = path::Clean(p);
    }
    TAVREL_TRY(checkChoice(kind, paths));
  }
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  // The dialog may have ended, or another answer may have won, during the disk checks. The first
  // answer to get here is kept.
  if (it == waiting_.end() || it->second->answered) return Error("that dialog has already closed");
  it->second->answered = true;
  it->second->paths = std::move(paths);
  cv_.notify_all();
  return OK();
}

std::vector<Json> PageDialogs::Waiting() const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& [id, w] : waiting_) {
    // An answered dialog stays in the map until its Show call wakes and erases it; a newly
    // attached page must not show it again.
    if (!w->answered) out.push_back(w->event);
  }
  return out;
}

void PageDialogs::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- Dropped files ----

std::string CleanDropName(std::string_view raw) {
  std::string_view last = raw;
  if (size_t cut = last.find_last_of("/\\"); cut != std::string_view::npos) last = last.substr(cut + 1);
  std::string name;
  const std::string valid = ToValidUTF8(last);
  for (size_t i = 0; i < valid.size();) {
    size_t n = 0;
    const char32_t r = DecodeRune(valid, i, n);
    // Drops the control ranges 0x00-0x1f, 0x7f and 0x80-0x9f. Whole runes are copied, so
    // multi-byte characters survive intact.
    if (r >= 0x20 && r != 0x7f && !(r >= 0x80 && r < 0xa0)) name.append(valid, i, n);
    i += n == 0 ? 1 : n;
  }
  name = TrimSpace(name);
  if (name == "." || name == "..") return "";
  constexpr size_t kMax = 200;
  if (name.size() > kMax) {
    const size_t dot = name.rfind('.');
    // An ending of up to 16 bytes, dot included, is kept: 300 letters plus ".pdf" become 196
    // letters plus 4 bytes, 200 in all. A longer ending, or a name whose only dot comes first, is
    // cut like plain text.
    std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
    name = CutBytes(name.substr(0, name.size() - ext.size()), kMax - ext.size()) + ext;
  }
  return name;
}

DropStore::DropStore(DropLimits limits, Clock& clock) : limits_(limits), clock_(clock) {}

DropStore::~DropStore() {
  std::lock_guard lock(mu_);
  if (!root_.empty()) (void)RemoveAll(root_);
}

std::string DropStore::Folder() const {
  std::lock_guard lock(mu_);
  return root_;
}

Result<std::string> DropStore::Begin() {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.Steady();
  for (auto it = drops_.begin(); it != drops_.end();) {
    // A drop aged exactly maxAge is removed. This sweep comes before the limit on open drops, so
    // overdue ones don't block a new one.
    if (now - it->second.begun < limits_.maxAge) {
      ++it;
      continue;
    }
    Logf("Tavrel removes the copies of a drop whose handling never ended");
    (void)RemoveAll(it->second.dir);
    it = drops_.erase(it);
  }
  if (drops_.size() >= limits_.maxOpenDrops) return Error("too many drops are still being handled; try again soon");
  if (root_.empty()) {
    TAVREL_ASSIGN_OR_RETURN(root_, MakeTempDir("tavrel-drops-"));
    ::chmod(root_.c_str(), 0700);
  }
  const std::string id = RandomHex(12);
  const std::string dir = root_ + "/" + id;
  if (::mkdir(dir.c_str(), 0700) != 0) return Errorf("make a folder for the dropped files: {}", reason(errno));
  drops_[id] = Drop{dir, 0, 0, now};
  return id;
}

namespace {

// The number goes before the last dot: "notes.txt" gives "notes (2).txt" and "a.tar.gz" gives
// "a.tar (2).gz". A leading dot starts no extension, so ".hidden" gives ".hidden (2)".
std::string numbered(const std::string& name, int n) {
  if (n == 1) return name;
  const size_t dot = name.rfind('.');
  const bool ext = dot != std::string::npos && dot > 0;
  return (ext ? name.substr(0, dot) : name) + " (" + std::to_string(n) + ")" + (ext ? name.substr(dot) : "");
}

}  // namespace

Result<std::string> DropStore::Add(const std::string& dropID, std::string_view rawName,
                                   const std::function<Result<size_t>(char*, size_t)>& read) {
  const std::string name = CleanDropName(rawName);
  if (name.empty()) return Errorf("a dropped file's name {:?} is not one Tavrel can keep", std::string(rawName));
  std::string target;
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    auto it = drops_.find(dropID);
    if (it == drops_.end()) return Error("that drop has ended");
    if (it->second.files >= limits_.maxFiles) return Errorf("a drop holds at most {} files", limits_.maxFiles);
    for (int n = 1; n < 1000 && fd < 0; ++n) {
      target = it->second.dir + "/" + numbered(name, n);
      // O_EXCL makes the test for a taken name and the creation one step, so two copies under the
      // same name can't share a file. EEXIST moves on to the next number, up to 999.
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return Errorf("keep the dropped file {}: {}", name, reason(errno));
    }
    if (fd < 0) return Errorf("keep the dropped file {}: too many of that name", name);
    // Never lowered again, so a copy that fails later still uses up one of the drop's maxFiles.
    it->second.files++;
  }
  const auto fail = [&](Error e) -> Result<std::string> {
    ::close(fd);
    ::unlink(target.c_str());
    return e;
  };
  std::vector<char> buf(256 << 10);
  for (;;) {
    // Reads and writes run without the mutex, so a slow upload does not hold up other drops.
    auto n = read(buf.data(), buf.size());
    if (!n) return fail(Wrapf(n.error(), "receive the dropped file {}", name));
    if (*n == 0) break;
    {
      std::lock_guard lock(mu_);
      auto it = drops_.find(dropID);
      // End or the sweep in Begin may have removed the drop since the last chunk, so the entry is
      // looked up anew each time.
      if (it == drops_.end()) return fail(Error("that drop has ended"));
      it->second.bytes += static_cast<int64_t>(*n);
      if (it->second.bytes > limits_.maxTotalBytes) {
        return fail(Errorf("the dropped files are larger than Tavrel takes at once ({} MB)",
                           limits_.maxTotalBytes >> 20));
      }
    }
    // write may take fewer bytes than offered; done carries on from where it stopped.
    for (size_t done = 0; done < *n;) {
      const ssize_t w = ::write(fd, buf.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Errorf("keep the dropped file {}: {}", name, reason(errno)));
      }
      done += static_cast<size_t>(w);
    }
  }
  // close can report a write error that surfaced late. fail is not used here, since it would close
  // the same descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(target.c_str());
    return Errorf("keep the dropped file {}: {}", name, reason(errno));
  }
  return target;
}

Status DropStore::End(const std::string& dropID) {
  std::string dir;
  {
    std::lock_guard lock(mu_);
    auto it = drops_.find(dropID);
    // An unknown id counts as success, so ending a drop twice, or after the sweep took it, is no
    // error.
    if (it == drops_.end()) return OK();
    dir = it->second.dir;
    // Erased before the files go, so new Add calls are refused and a running one stops at its next
    // chunk.
    drops_.erase(it);
  }
  return RemoveAll(dir);
}

}  // namespace tavrel::app
