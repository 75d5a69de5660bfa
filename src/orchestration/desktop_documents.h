// Files opened from the desktop. A file that a catalog app opens becomes a
// project linked to the file: while a session of the project runs, each
// change of its document is written back to the file (a look every 2
// seconds), the stop writes it back once more, and opening the file again
// reuses the project after bringing in what changed outside Tavrel. A file
// that only an app the page placed can take becomes a plain project of that
// app, without a link.
//
// The link itself (record, hashes, atomic rewrite, kept-both copy) is the
// project store's; here it is decided when to save and refresh. One turn
// lock per project orders the store's save-backs with a reopen's refresh.
// Locks: the saves' own lock is never held while a turn lock is taken or
// the listener runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "project/store.h"
#include "session/model.h"

namespace tavrel::service {

// "no app in Tavrel opens this file on its own": wrapped by every refusal
// of a desktop file that no app can take.
const Error& ErrNoDesktopApp();

// The project opened for a desktop file and the document's path inside its
// working folder ("/"-separated).
struct DesktopOpen {
  project::Project Project;
  std::string Document;
};
// {"project", "document"}.
Json ToJson(const DesktopOpen& o);

// Lower-case extension with its dot (".kra") to the capsule that opens such
// files when no catalog app routes them.
using DesktopPlacingApps = std::map<std::string, std::string>;

inline constexpr std::string_view kDesktopSaveFailed = "failed";

// News of a save-back that needs the user's attention.
struct DesktopSave {
  std::string ProjectID;
  std::string Outcome;  // "failed", "file-gone" or "kept-both"
  std::string File;     // last element of the desktop file's path
  std::string KeptAs;   // "kept-both": last element of the copy's path
  std::string Error;    // "failed": the error's message
};
// {"projectId", "outcome", "file", "keptAs" (omitted when empty), "error"
// (omitted when empty)}.
Json ToJson(const DesktopSave& s);

using DesktopSaveListener = std::function<void(const DesktopSave&)>;

// How often a session's save watch looks at its document.
inline constexpr std::chrono::seconds kDesktopSaveLook{2};

// The extension as desktop opens compare it: from the last "." after the
// last "/" or "\", lower-cased, dot included; "" without one.
std::string desktopExtension(std::string_view path);
// Kinds of file no app opens on its own, whatever the catalog or the page
// say.
bool refusedDesktopExtension(std::string_view extension);

// The service's desktop-save state: the listener, the turn locks, the save
// watches of running sessions and the last outcome told per project.
class DesktopSaves {
 public:
  DesktopSaves() = default;
  // Ends every watch still running and waits for it.
  ~DesktopSaves();
  DesktopSaves(const DesktopSaves&) = delete;
  DesktopSaves& operator=(const DesktopSaves&) = delete;

  void setListener(DesktopSaveListener listener);
  // Takes the project's turn lock (made on first use, never removed).
  std::unique_lock<std::mutex> turn(const std::string& projectID);
  // Tells the listener, outside the lock. "failed" and "file-gone" are told
  // once until a save succeeds or another outcome is told.
  void tell(const DesktopSave& news);
  // A successful save: the next failure is told again.
  void forgetTold(const std::string& projectID);

  // Keeps the watch of a session (replacing and ending an earlier one).
  // `done` is set by the task as it returns.
  void keepWatch(const std::string& sessionID, CancelFunc cancel, std::thread task,
                 std::shared_ptr<std::atomic<bool>> done);
  // Ends the session's watch; none is no error. It does not wait: a save
  // under way finishes on its own (the destructor waits for it).
  void endWatch(const std::string& sessionID);
  bool watching(const std::string& sessionID) const;

 private:
  struct watch {
    CancelFunc cancel;
    std::thread task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the ended watches whose tasks have returned; mu_ held.
  void reapLocked();
  mutable std::mutex mu_;
  DesktopSaveListener listener_;                              // mu_
  std::map<std::string, std::shared_ptr<std::mutex>> turns_;  // mu_
  std::map<std::string, watch> watches_;                      // mu_
  std::vector<watch> ended_;                                  // mu_
  std::map<std::string, std::string> lastTold_;               // mu_
};

}  // namespace tavrel::service
