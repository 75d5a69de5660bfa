// The service's desktop documents: saving back, the save watches of sessions
// and opening a file from the desktop.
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
#include "service/internal.h"

namespace tavrel::service {

// ---- Saving back ----

void saveToDesktop(const Service& svc, const std::string& projectID) {
  DesktopSaves& saves = svc.state().desktopSaves();
  auto [saved, err] = [&] {
    std::unique_lock<std::mutex> turn = saves.turn(projectID);
    return project::SaveToDesktop(svc.projects(), projectID);
  }();
  const std::string file = saved.File.empty() ? std::string() : path::Base(saved.File);
  if (err) {
    Logf("desktop save: project {} into {}: {}", projectID, saved.File, err.message());
    // Without a link read there is no desktop file to tell the user of.
    if (!saved.File.empty()) {
      saves.tell({.ProjectID = projectID, .Outcome = std::string(kDesktopSaveFailed), .File = file,
                  .Error = err.message()});
    }
    return;
  }
  if (saved.Outcome == project::kDesktopSaveSaved) {
    saves.forgetTold(projectID);
  } else if (saved.Outcome == project::kDesktopSaveFileGone) {
    saves.tell({.ProjectID = projectID, .Outcome = saved.Outcome, .File = file});
  } else if (saved.Outcome == project::kDesktopSaveKeptBoth) {
    Logf("desktop save: project {}: {} changed elsewhere; Tavrel's version kept as {}", projectID, saved.File,
         saved.KeptAs);
    saves.tell({.ProjectID = projectID, .Outcome = saved.Outcome, .File = file, .KeptAs = path::Base(saved.KeptAs)});
  }
}

// ---- A session's save watch ----

namespace {

// From this release on an app places starting files in its workspace.
constexpr std::string_view kPlacingRelease = "v1.38.0";
constexpr std::string_view kDropForDesktopReopen = "its project is reopened from the desktop";

// What a look at the document compares: the same file, size and time.
struct documentSeen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const documentSeen&) const = default;
};

std::optional<documentSeen> lookAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return documentSeen{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

void startDesktopSaves(Service& svc, const session::Handle& handle) {
  auto p = svc.projects().Get(handle.ProjectID);
  if (!p) {
    Logf("desktop save: read project {} for session {}: {}", handle.ProjectID, handle.SessionID,
         p.error().message());
    return;
  }
  auto link = project::DesktopLinkOf(svc.projects(), p->ID);
  if (!link) {
    Logf("desktop save: read project {}'s link: {}", p->ID, link.error().message());
    return;
  }
  if (!*link) return;
  auto document = project::DesktopDocumentPath(**link, *p);
  if (!document) {
    Logf("desktop save: read project {}'s link: {}", p->ID, document.error().message());
    return;
  }

  auto [ctx, cancel] = WithCancel(Background());
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread task;
  try {
    task = StartThread([svc = &svc, ctx = ctx, done, projectID = p->ID, path = *document] {
      std::optional<documentSeen> last;
      while (!ctx.Wait(kDesktopSaveLook)) {
        std::optional<documentSeen> now = lookAt(path);
        if (!now || now == last) continue;
        saveToDesktop(*svc, projectID);
        last = now;
      }
      done->store(true);
    });
  } catch (const std::system_error& e) {
    cancel();
    Logf("desktop save: session {}'s document is saved back only at its stop: {}", handle.SessionID, e.what());
    return;
  }
  svc.state().desktopSaves().keepWatch(handle.SessionID, cancel, std::move(task), done);
  // A stop that came first found no watch to end.
  if (!svc.GetSession(handle.SessionID)) svc.state().desktopSaves().endWatch(handle.SessionID);
}

void stopDesktopSaves(Service& svc, const std::string& sessionID) { svc.state().desktopSaves().endWatch(sessionID); }

// ---- Opening a desktop file ----

// Replaces the listener of desktop-save news.
void Service::SetDesktopSaveListener(DesktopSaveListener listener) {
  s_->desktopSaves_->setListener(std::move(listener));
}

bool Service::State::projectSessionOpen(const std::string& projectID) const {
  std::lock_guard lock(mu_);
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const auto& entry) { return entry.second.ProjectID == projectID; });
}

// The project for a file opened from the desktop: the project linked to
// it (brought up to date with the file unless a session of it runs), a
// new project linked to it, or, for a file no catalog app routes, a plain
// project of the app `placing` names for its extension. Refusals name the
// file; those because no app takes it wrap ErrNoDesktopApp().
Result<DesktopOpen> Service::OpenDesktopDocument(const Context& ctx, const std::string& path,
                                                 const DesktopPlacingApps& placing) {
  const std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return Errorf("open {} from the desktop: not a file", path);
  // A relative path means nothing to a desktop open; it is refused before
  // it is looked up against this process's working folder.
  if (!path::IsAbs(trimmed)) return Errorf("open {} from the desktop: not an absolute path", path);
  if (auto checked = cleanExistingFilePaths({trimmed}); !checked) {
    return Wrapf(checked.error(), "open {} from the desktop", path);
  }
  const std::string file = path::Clean(trimmed);
  const std::string name = path::Base(file);
  const std::string ext = desktopExtension(file);
  if (refusedDesktopExtension(ext)) return Wrapf(ErrNoDesktopApp(), "open {} from the desktop", name);

  const catalog::Catalog inUse = catalogSnapshot();
  if (inUse.RouteFile(file).empty()) {
    // Only an app the page placed can take it.
    auto placed = placing.find(ext);
    if (ext.empty() || placed == placing.end() || TrimSpace(placed->second).empty()) {
      return Wrapf(ErrNoDesktopApp(), "open {} from the desktop", name);
    }
    auto capsule = inUse.Require(TrimSpace(placed->second));
    if (!capsule) return Wrapf(capsule.error(), "open {} from the desktop", name);
    if (!runner::releaseTakes(capsule->Version, kPlacingRelease)) {
      return Wrapf(ErrNoDesktopApp(), "open {} from the desktop: {}'s release places no files", name,
                   capsule->DisplayName);
    }
    auto made = CreateProject(
        ctx, {.Origin = "file", .CapsuleID = capsule->ID, .SourceFilePath = file, .OpenedFrom = file});
    if (!made) return Wrapf(made.error(), "make a {} project for {}", capsule->DisplayName, name);
    // No link: nothing goes back to this file.
    auto document = project::CurrentSourceWorkingPath(*made);
    if (!document) return Wrapf(document.error(), "open {} from the desktop", name);
    return DesktopOpen{*made, *document};
  }

  // The project already linked to the file, brought up to date with it.
  auto reopened = [&]() -> Result<std::optional<DesktopOpen>> {
    auto found = project::FindDesktopProject(s_->projects_, file);
    if (!found) return Wrapf(found.error(), "look for {}'s project", name);
    if (!*found) return std::optional<DesktopOpen>();
    const std::string id = (*found)->Project.ID;
    // A running session owns the project's document as it is.
    if (s_->projectSessionOpen(id))
      return std::optional<DesktopOpen>(DesktopOpen{(*found)->Project, (*found)->Link.Document});
    saveToDesktop(*this, id);
    // An app started ahead holds the document as it was. It is dropped
    // before the turn is taken: its stop is another part's, which must not
    // wait for this turn.
    if (const ProjectHooks hooks = s_->projectHooksSnapshot(); hooks.dropStartAhead) {
      hooks.dropStartAhead(ctx, id, kDropForDesktopReopen);
    }

    std::unique_lock<std::mutex> turn = s_->desktopSaves_->turn(id);
    auto link = project::DesktopLinkOf(s_->projects_, id);
    if (!link) return Wrapf(link.error(), "read project {}'s link", id);
    // A kept-both save moved the link to the copy: this file needs a
    // project of its own.
    if (!*link || (*link)->Path != file) return std::optional<DesktopOpen>();
    if (auto refreshed = project::RefreshFromDesktop(s_->projects_, id); !refreshed) {
      return Wrapf(refreshed.error(), "bring project {} up to date with {}", id, name);
    }
    TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.Get(id));
    return std::optional<DesktopOpen>(DesktopOpen{std::move(p), (*link)->Document});
  }();
  if (!reopened) return reopened.error();
  if (*reopened) return std::move(**reopened);

  auto made = CreateProject(ctx, {.Origin = "file", .SourceFilePath = file, .OpenedFrom = file});
  if (!made) return Wrapf(made.error(), "make a project for {}", name);
  auto link = project::LinkDesktopFile(s_->projects_, made->ID, file);
  if (!link) return Wrapf(link.error(), "link project {} to {}", made->ID, name);
  return DesktopOpen{*made, link->Document};
}

}  // namespace tavrel::service
