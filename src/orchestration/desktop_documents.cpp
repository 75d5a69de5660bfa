// Desktop documents: the file a session opened from the desktop, and the
// save-back state of the sessions that watch one.
#include "orchestration/desktop_documents.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/thread.h"
#include "project/desktop_link.h"
#include "runner/launch_inputs.h"

namespace tavrel::service {

namespace {

// Compared with what desktopExtension returns, so an entry must be lower-case and start with its
// dot; one written otherwise would never match.
constexpr std::array<std::string_view, 4> kRefusedExtensions = {".ardour", ".flb", ".brannoc-video", ".tscn"};

}  // namespace

const Error& ErrNoDesktopApp() {
  // One object for the whole process, made on first use, so that Is can find this same error
  // inside the refusals that wrap it.
  static const Error e("no app in Tavrel opens this file on its own");
  return e;
}

Json ToJson(const DesktopOpen& o) {
  Json j = Json::object();
  j["project"] = project::ToJson(o.Project);
  j["document"] = o.Document;
  return j;
}

TAVREL_JSON_WRITER(DesktopSave,
    f(JsonAlways)("projectId", r.ProjectID)("outcome", r.Outcome)("file", r.File)
     (JsonOmitEmpty)("keptAs", r.KeptAs)("error", r.Error))

std::string desktopExtension(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: in "/a.b/readme" the dot is at 2 and the
  // separator at 4, so there is no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return ToLowerASCII(path.substr(dot));
}

bool refusedDesktopExtension(std::string_view extension) {
  return std::find(kRefusedExtensions.begin(), kRefusedExtensions.end(), extension) != kRefusedExtensions.end();
}

// ---- The desktop-save state ----

DesktopSaves::~DesktopSaves() {
  // The watches are moved out so that the joins run without mu_. A task that is just calling tell
  // or forgetTold needs mu_ to finish, and joining it under the lock would deadlock.
  std::vector<watch> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : watches_) all.push_back(std::move(w));
    watches_.clear();
    for (watch& w : ended_) all.push_back(std::move(w));
    ended_.clear();
  }
  // All are cancelled before the first join, so the tasks wind down side by side.
  for (watch& w : all) {
    if (w.cancel) w.cancel();
  }
  for (watch& w : all) {
    if (w.task.joinable()) w.task.join();
  }
}

void DesktopSaves::setListener(DesktopSaveListener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::unique_lock<std::mutex> DesktopSaves::turn(const std::string& projectID) {
  std::shared_ptr<std::mutex> m;
  {
    // mu_ is released before the turn lock is taken; a long save of one project would otherwise
    // block every other call here.
    std::lock_guard lock(mu_);
    auto& slot = turns_[projectID];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // Turn locks are never removed, so the mutex outlives the lock.
  return std::unique_lock<std::mutex>(*m);
}

void DesktopSaves::tell(const DesktopSave& news) {
  DesktopSaveListener listener;
  {
    std::lock_guard lock(mu_);
    // Only a repeat of the last outcome is held back: "failed" twice is told once, but "failed",
    // "file-gone", "failed" is told three times.
    const bool onceOnly = news.Outcome == kDesktopSaveFailed || news.Outcome == project::kDesktopSaveFileGone;
    auto it = lastTold_.find(news.ProjectID);
    if (onceOnly && it != lastTold_.end() && it->second == news.Outcome) return;
    lastTold_[news.ProjectID] = news.Outcome;
    listener = listener_;
  }
  if (listener) listener(news);
}

void DesktopSaves::forgetTold(const std::string& projectID) {
  std::lock_guard lock(mu_);
  lastTold_.erase(projectID);
}

void DesktopSaves::reapLocked() {
  for (auto it = ended_.begin(); it != ended_.end();) {
    // The join runs under mu_, so it is made only once the task has set its flag and has nothing
    // left but to return.
    if (it->done && it->done->load()) {
      if (it->task.joinable()) it->task.join();
      it = ended_.erase(it);
    } else {
      ++it;
    }
  }
}

void DesktopSaves::keepWatch(const std::string& sessionID, CancelFunc cancel, std::thread task,
                             std::shared_ptr<std::atomic<bool>> done) {
  CancelFunc earlier;
  {
    std::lock_guard lock(mu_);
    reapLocked();
    if (auto it = watches_.find(sessionID); it != watches_.end()) {
      // The cancel function is copied before the watch is moved away, then called after mu_ is
      // released. The thread goes to ended_ because destroying a joinable std::thread terminates
      // the process.
      earlier = it->second.cancel;
      ended_.push_back(std::move(it->second));
      watches_.erase(it);
    }
    watches_[sessionID] = watch{std::move(cancel), std::move(task), std::move(done)};
  }
  if (earlier) earlier();
}

void DesktopSaves::endWatch(const std::string& sessionID) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    reapLocked();
    auto it = watches_.find(sessionID);
    if (it == watches_.end()) return;
    cancel = it->second.cancel;
    ended_.push_back(std::move(it->second));
    watches_.erase(it);
  }
  if (cancel) cancel();
}

bool DesktopSaves::watching(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  // Turns false as soon as endWatch has moved the watch, even while its task is still finishing.
  return watches_.contains(sessionID);
}

}  // namespace tavrel::service
