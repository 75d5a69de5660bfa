// What the browser bridge adds for the page's own file dialogs and drops:
// folder listings and places of this computer, the dialogs handed to the
// page and answered by it, and the private folder that dropped files are
// copied into.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/operations.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/dialogs.h"

namespace tavrel::app {

// ---- Folders ----

struct FolderEntry {
  std::string name;
  std::string kind;  // "folder", "file" or "other"; a link counts as what it points to
  int64_t size = 0;  // files only
  std::string modified;  // RFC 3339, "" when unknown
  bool link = false;
};

struct FolderListing {
  std::string path;    // cleaned, absolute
  std::string parent;  // "" at the root
  std::vector<FolderEntry> entries;  // in no particular order
  bool truncated = false;
};

// The entries of an absolute folder; names beginning with "." only with
// `hidden`. At most `maxEntries`. A path that is not an absolute folder, or
// a folder that cannot be read, fails with a message for the dialog
// ("Tavrel can't read /a: permission denied", "/a/b.txt is not a folder").
Result<FolderListing> ListFolder(const std::string& path, bool hidden, size_t maxEntries = 10000);
Json ToJson(const FolderListing& l);

struct Place {
  std::string name;
  std::string path;
};

// Home, Desktop, Documents, Downloads (from the user's folder settings
// where set) and the projects folder: those that exist.
std::vector<Place> FilePlaces(const std::string& home, const std::string& projectsFolder);
// $HOME, or the password database's home.
std::string HomeFolder();

// What a path is: "folder", "file", "other" or "" when nothing is there.
std::string PathKind(const std::string& path);

// ---- Dialogs shown by the page ----

// Each dialog goes to the page as "tavrel:dialog" {id, kind, title,
// defaultName, filters}; the page answers through Answer. When it ends (by
// an answer, the caller's context, or no page left to show it)
// "tavrel:dialog-closed" {id} tells every page. With no page open the
// dialog counts as cancelled. A scripted answer, when one is queued (test
// mode), comes first.
class PageDialogs final : public platform::Dialogs {
 public:
  // `pages` counts the pages listening to events now.
  PageDialogs(EventSink& events, std::function<size_t()> pages,
              std::shared_ptr<platform::ScriptedDialogs> scripted = nullptr,
              Duration noPageGrace = std::chrono::seconds(5));
  ~PageDialogs() override;

  Result<std::vector<std::string>> Show(const Context& ctx, const platform::DialogRequest& request) override;

  // The page's answer, {"id", "paths": [...]} or {"id", "cancel": true}.
  // Refused: an unknown or ended dialog, a path that is not absolute, a
  // chosen file that is not a file, a folder that is not a folder, a save
  // target whose folder is missing, or the wrong number of paths.
  Status Answer(const Json& answer);

  // The waiting dialogs' events, for a page that attaches now.
  std::vector<Json> Waiting() const;

  // Ends every waiting dialog as cancelled; later ones are cancelled at once.
  void Close();

 private:
  struct Waiter {
    platform::DialogRequest request;
    Json event;
    bool answered = false;
    std::vector<std::string> paths;
  };
  EventSink& events_;
  const std::function<size_t()> pages_;
  const std::shared_ptr<platform::ScriptedDialogs> scripted_;
  const Duration noPageGrace_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextID_ = 1;                                // mu_
  std::map<uint64_t, std::shared_ptr<Waiter>> waiting_;  // mu_
  bool closed_ = false;                                // mu_
};

// ---- Dropped files ----

// A dropped file's name made safe to keep: its last path part (after "/"
// or "\"), without control characters, at most 200 bytes (cut on a
// character boundary, keeping the extension); "" for nothing left, "." or
// "..".
std::string CleanDropName(std::string_view name);

struct DropLimits {
  int64_t maxTotalBytes = int64_t(4) << 30;  // the files of one drop together
  size_t maxFiles = 200;
  size_t maxOpenDrops = 16;
  // A drop whose page never said its handling ended (the page went away)
  // is removed when a later drop begins this long after it.
  Duration maxAge = std::chrono::hours(1);
};

// Dropped files, copied into a private folder (0700) of this run: one
// folder per drop, removed when the page says its handling has ended, and
// all of them when the store goes.
class DropStore {
 public:
  explicit DropStore(DropLimits limits = {}, Clock& clock = RealClock());
  ~DropStore();
  DropStore(const DropStore&) = delete;
  DropStore& operator=(const DropStore&) = delete;

  // A new drop's id.
  Result<std::string> Begin();
  // Copies one file of the drop from `read` (which gives up to n bytes, 0
  // at the end) under its cleaned name ("name (2).txt" when taken); gives
  // its path. A drop past its limits is refused and the partial file
  // removed.
  Result<std::string> Add(const std::string& dropID, std::string_view name,
                          const std::function<Result<size_t>(char*, size_t)>& read);
  // Removes the drop's copies.
  Status End(const std::string& dropID);
  // The private folder ("" before the first drop).
  std::string Folder() const;

 private:
  struct Drop {
    std::string dir;
    int64_t bytes = 0;
    size_t files = 0;
    SteadyTime begun{};
  };
  const DropLimits limits_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::string root_;                   // mu_
  std::map<std::string, Drop> drops_;  // mu_
};

}  // namespace tavrel::app
