// Project creation, routing, deletion, file imports and forks.

#include "service/project_ops.h"

#include <algorithm>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/opener.h"
#include "project/desktop_link.h"
#include "service/internal.h"
#include "session/captured_states.h"

namespace tavrel::service {

namespace {

// The limit counts characters, not bytes, so text in a multi-byte script keeps as many characters
// as Latin text does. It applies to one label part at a time, not to the whole project name.
constexpr size_t kRemixLabelRunes = 96;

// Keeps the order of the capsules but leaves out those without an id, so the result can be shorter
// than the input.
std::vector<std::string> capsuleIDs(const std::vector<catalog::Capsule>& capsules) {
  std::vector<std::string> ids;
  for (const catalog::Capsule& c : capsules) {
    if (!c.ID.empty()) ids.push_back(c.ID);
  }
  return ids;
}

// Folding comes before counting, so runs of white space don't use up the limit. The second trim is
// for a cut that lands just after a space: if the 96th character is the space between two words,
// the result has 95.
std::string cleanRemixLabelPart(std::string_view s) {
  std::string folded = FoldSpace(s);
  if (RuneCount(folded) > kRemixLabelRunes) folded = TrimSpace(CutRunes(folded, kRemixLabelRunes));
  return folded;
}

}  // namespace

// ---- Pieces ----

project::CapsuleRouting sourceFileCapsuleRouting(std::string_view requestedCapsuleID,
                                                 const std::vector<catalog::Capsule>& candidates,
                                                 std::string_view sourceFilePath) {
  const std::string requested = TrimSpace(requestedCapsuleID);
  project::CapsuleRouting r;
  r.RequestedCapsuleID = requested;
  // The empty check keeps front() from being called on an empty vector, which is undefined. Both
  // callers in this file pass at least one candidate.
  r.ResolvedCapsuleID = candidates.empty() ? "" : candidates.front().ID;
  r.Reason = std::string(requested.empty() ? kRoutingSourceFileInferred : kRoutingSelectedUnsupported);
  // Just the file's base name goes into the record, not the folder it came from.
  r.SourceFileName = path::Base(sourceFilePath);
  r.CandidateCapsuleIDs = capsuleIDs(candidates);
  return r;
}

// Suppose the file's candidates are "a" and "b". Asking for "b" leaves the request alone. Asking
// for "c" gives capsule "a" with the reason kRoutingSelectedUnsupported, and asking for nothing
// gives "a" with kRoutingSourceFileInferred.
project::CreateRequest withSourceFileRouting(const catalog::Catalog& c, project::CreateRequest req) {
  if (req.SourceFilePath.empty()) return req;
  const std::vector<catalog::Capsule> candidates = c.RouteFile(path::Base(req.SourceFilePath));
  // With no candidate the asked capsule stands, known or not; CreateProject checks it against the
  // catalog afterwards.
  if (candidates.empty()) return req;
  const std::string asked = TrimSpace(req.CapsuleID);
  // The id is compared exactly after trimming, so one that differs in case counts as not among the
  // candidates. showcaseActionCapsule, by contrast, ignores case.
  if (!asked.empty() && std::any_of(candidates.begin(), candidates.end(),
                                    [&](const catalog::Capsule& k) { return k.ID == asked; })) {
    return req;
  }
  req.CapsuleID = candidates.front().ID;
  req.CapsuleRouting = sourceFileCapsuleRouting(asked, candidates, req.SourceFilePath);
  return req;
}

std::string cleanShowcaseRemixLabel(std::string_view fileLabel, std::string_view filePath,
                                    std::string_view actionLabel) {
  // The order of the list is the order of preference. An empty file label with the path
  // "out/plan.pdf" gives "out/plan.pdf", and the action label isn't looked at.
  for (std::string_view part : {fileLabel, filePath, actionLabel}) {
    if (std::string cleaned = cleanRemixLabelPart(part); !cleaned.empty()) return cleaned;
  }
  return "Showcase remix";
}

Result<catalog::Capsule> showcaseActionCapsule(const catalog::Catalog& c, const project::ShowcaseAction& action,
                                               const project::Project& p) {
  std::string app = TrimSpace(action.AppID);
  if (app.empty()) app = TrimSpace(p.CapsuleID);
  if (app.empty()) return Error("showcase action does not resolve to a tavrel");
  for (const catalog::Capsule& capsule : c.Capsules) {
    // Both ids are tested on one capsule before the next is looked at, so catalog order decides.
    // For "y", an earlier capsule whose AppID is "y" wins over a later one whose ID is "y".
    if (EqualFold(capsule.ID, app) || EqualFold(capsule.AppID, app)) return capsule;
  }
  return Errorf("showcase action requests unknown tavrel: {}", app);
}

std::optional<project::CapsuleRouting> showcaseActionRouting(const catalog::Capsule& chosen,
                                                             const project::ShowcaseAction& action,
                                                             const project::ShowcaseFile& file,
                                                             const project::Project& p) {
  // An action that names its app gets a routing even when that app is the project's own capsule.
  // With no value returned, the fork request carries no routing.
  if (chosen.ID == p.CapsuleID && TrimSpace(action.AppID).empty()) return std::nullopt;
  project::CapsuleRouting r;
  r.ResolvedCapsuleID = chosen.ID;
  r.Reason = std::string(kRoutingShowcaseAction);
  r.SourceFileName = path::Base(file.AreaPath);
  r.CandidateCapsuleIDs = {chosen.ID};
  return r;
}

// ---- Service operations ----

void Service::State::setProjectHooks(ProjectHooks hooks) {
  // Of the three hooks, this is the one given a default here; the other two are stored as they
  // come, possibly empty.
  if (!hooks.dropStartAhead) {
    // The default captures this State, so no copy of the hooks may be called after the State is
    // gone.
    hooks.dropStartAhead = [this](const Context&, const std::string& projectID, std::string_view reason) {
      dropPrestartOf(projectID, std::string(reason));
    };
  }
  std::lock_guard lock(mu_);
  projectHooks_ = std::move(hooks);
}

// Hands out a copy made under the lock, so callers run the hooks with mu_ released. A hook can
// wait for an app to stop, and that wait must not hold up others who need mu_.
ProjectHooks Service::State::projectHooksSnapshot() const {
  std::lock_guard lock(mu_);
  return projectHooks_;
}

namespace {

void dropStartAhead(const ProjectHooks& hooks, const Context& ctx, const std::string& projectID,
                    std::string_view reason) {
  // Calling an empty std::function throws, and the hook is empty if setProjectHooks has never run.
  // Nothing is stopped in that case.
  if (hooks.dropStartAhead) hooks.dropStartAhead(ctx, projectID, reason);
}

}  // namespace

// Routes the source file to a capsule, checks a template against the
// catalog and fills the template defaults, then creates the project.
Result<project::Project> Service::CreateProject(const Context& ctx, project::CreateRequest req) const {
  // One snapshot serves the routing and the checks below, so a catalog replaced meanwhile can't
  // route the file by one version and check the capsule against another.
  const catalog::Catalog inUse = catalogSnapshot();
  // Routing comes first because it may replace the capsule; the capsule and template checks below
  // must see the final one.
  req = withSourceFileRouting(inUse, std::move(req));
  // The bytes are read as unsigned on purpose. Where char is signed, the bytes of "é" (0xC3 0xA9)
  // would be negative, fall below 0x20 and get an ordinary UTF-8 name refused.
  for (const unsigned char c : req.Name) {
    if (c < 0x20 || c == 0x7f) return Error("a project's name can't hold control characters such as tabs or line breaks");
  }
  // A project may be created without a capsule; ImportProjectFile can give it one later.
  if (!req.CapsuleID.empty()) {
    if (auto known = inUse.Require(req.CapsuleID); !known) return known.error();
  }
  const std::string templateID = TrimSpace(req.TemplateID);
  if (!templateID.empty()) {
    if (req.CapsuleID.empty()) return Error("template projects require a tavrel");
    TAVREL_ASSIGN_OR_RETURN(catalog::Capsule capsule, inUse.Require(req.CapsuleID));
    if (!capsuleSupportsTemplate(templateID, capsule)) {
      return Errorf("{} does not include template {}", capsule.DisplayName, Quote(req.TemplateID));
    }
    // These defaults fill empty fields of template projects; an intent or origin the caller set is
    // kept.
    if (req.CreationIntent.empty()) req.CreationIntent = "from-template";
    if (req.Origin.empty()) req.Origin = "tavrel";
  }
  return s_->projects_.Create(ctx, req);
}

// A project of the first file, the others added in order. A later file
// that fails leaves the project made so far.
Result<project::Project> Service::CreateProjectFromPaths(const Context& ctx, const std::string& capsuleID,
                                                         const std::vector<std::string>& paths) const {
  TAVREL_ASSIGN_OR_RETURN(std::vector<std::string> files, cleanExistingFilePaths(paths));
  if (files.empty()) return Error("at least one file is required");
  TAVREL_ASSIGN_OR_RETURN(project::Project p,
                          CreateProject(ctx, project::CreateRequest{.Origin = "file",
                                                                    .CapsuleID = capsuleID,
                                                                    .SourceFilePath = files.front()}));
  // Starts at 1 because the first file went in as the source file at creation. If that left the
  // project without a capsule, the first later file that some capsule takes decides it, inside
  // ImportProjectFile.
  for (size_t i = 1; i < files.size(); ++i) {
    TAVREL_ASSIGN_OR_RETURN(p, ImportProjectFile(ctx, p.ID, files[i]));
  }
  return p;
}

Result<std::vector<project::Project>> Service::ListProjects() const { return s_->projects_.List(); }

// There is no context to pass on, so the recovery runs under Background() and the caller can't
// cancel it.
Result<project::Project> Service::GetProject(const std::string& projectID) const {
  // Opening a project puts right a restore that an ended process left half
  // done; what cannot be put right is logged, and the project opens as it is.
  (void)s_->projects_.RecoverProject(Background(), projectID);
  return s_->projects_.Get(projectID);
}

Result<project::Project> Service::RenameProject(const Context& ctx, const std::string& projectID,
                                                const std::string& name) const {
  return s_->projects_.Rename(ctx, projectID, name);
}

Result<project::Project> Service::RememberProjectSessionPackage(const Context& ctx, const std::string& projectID,
                                                                const std::string& sessionID) const {
  // The store call below takes no context, so a cancelled request has to be caught here.
  if (Error err = ctx.Err()) return err;
  return s_->projects_.RememberSessionCapsulePackage(projectID, sessionID);
}

Status Service::DeleteProject(const Context& ctx, const std::string& projectID) const {
  if (Error err = ctx.Err()) return err;
  // Comes before the deletion because the app started ahead runs on this project, and the hook
  // returns once it has stopped. If the deletion is then refused, that app stays stopped.
  dropStartAhead(s_->projectHooksSnapshot(), ctx, projectID, kDropForDelete);
  // A launch under way counts: its app would run on a deleted project.
  if (s_->projectInUse(projectID)) return Error("stop active workspaces before deleting this project");
  return s_->projects_.Delete(ctx, projectID);
}

// Adds the file; a project without a capsule gets the file's.
Result<project::Project> Service::ImportProjectFile(const Context& ctx, const std::string& projectID,
                                                    const std::string& filePath) const {
  // prestartKey compares the bridge, settings and capsule but not the project's files, so an added
  // file alone wouldn't show there as a change. The app is therefore stopped before the import,
  // even if the import then fails.
  dropStartAhead(s_->projectHooksSnapshot(), ctx, projectID, kDropForFileImport);
  TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.ImportFile(ctx, projectID, filePath));
  // A project that already has a capsule keeps it, whatever the new file would route to.
  if (p.CapsuleID.empty()) {
    const std::vector<catalog::Capsule> candidates = catalogSnapshot().RouteFile(path::Base(filePath));
    if (!candidates.empty()) {
      // Read-change-save under the project's lock, so that a change saved
      // in between is not overwritten with the record read before it.
      auto routed = s_->projects_.Update(projectID, [&](project::Project& record) -> Result<bool> {
        // The capsule is tested again because `p` was read before this update; another import may
        // have set one since, and the first one set stays.
        if (!record.CapsuleID.empty()) return false;
        record.CapsuleID = candidates.front().ID;
        record.CapsuleRouting = sourceFileCapsuleRouting("", candidates, filePath);
        return true;
      });
      // The file is already in the project at this point, so an error here reports failed routing
      // and doesn't undo the import.
      if (!routed) return routed.error();
    }
  }
  // Read afresh, since `p` dates from before the routing was saved.
  return s_->projects_.Get(projectID);
}

Result<project::Project> Service::ForkProjectFromCapture(const Context& ctx, const std::string& projectID,
                                                         const std::string& snapshotID) const {
  const std::string id = TrimSpace(snapshotID);
  if (id.empty()) return Error("capture snapshot id is required");
  TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.Get(projectID));
  TAVREL_ASSIGN_OR_RETURN(session::SessionDocument doc, session::ReadProjectSessionDocument(ctx, p.WorkingDir));
  const session::SessionCapture* found = nullptr;
  // Captures is searched before ActiveCaptureBuffer, so it wins if both hold the id. `found`
  // points into `doc`, which must stay alive and unchanged until the label is taken.
  for (const auto* list : {&doc.Captures, &doc.ActiveCaptureBuffer}) {
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const session::SessionCapture& c) { return c.SnapshotID == id; });
    if (it != list->end()) {
      found = &*it;
      break;
    }
  }
  if (found == nullptr) return Errorf("unknown captured state snapshot: {}", id);
  std::string label = found->Title;
  if (TrimSpace(label).empty()) label = found->DeltaSummary;
  // The id was checked to be non-empty, so the label can't end up blank. A project "Poster" with a
  // blank title and the summary "Blue sky" gives "Poster - Blue sky".
  if (TrimSpace(label).empty()) label = id;
  return s_->projects_.Fork(ctx, projectID,
                        project::ForkRequest{.Name = p.Name + " - " + label,
                                             .CreationIntent = "from-capture",
                                             .ParentSnapshotID = id});
}

Result<project::Project> Service::ForkProjectForShowcase(const Context& ctx, const std::string& projectID,
                                                         const std::string& actionID) const {
  const std::string id = TrimSpace(actionID);
  if (id.empty()) return Error("showcase action id is required");
  TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.Get(projectID));
  TAVREL_ASSIGN_OR_RETURN(project::ProjectShowcase showcase,
                          project::ReadProjectShowcase(s_->projects_, ctx, projectID));
  if (!showcase.Available) {
    // The showcase's own error is preferred, as it tells the user more than the general message.
    return Error(showcase.Error.empty() ? std::string("showcase manifest is not available") : showcase.Error);
  }
  auto action = std::find_if(showcase.Actions.begin(), showcase.Actions.end(),
                             [&](const project::ShowcaseAction& a) { return a.ID == id; });
  if (action == showcase.Actions.end()) return Errorf("unknown showcase action: {}", id);
  if (action->Type != "remix" && action->Type != "open-app") {
    return Errorf("showcase action cannot create a workspace: {}", action->Type);
  }
  if (action->FileID.empty()) return Error("showcase action does not reference a file");
  auto file = std::find_if(showcase.Files.begin(), showcase.Files.end(),
                           [&](const project::ShowcaseFile& f) { return f.ID == action->FileID; });
  // The end test must stay first, since the other two read through the iterator. The area path is
  // needed because the fork takes it as its current source.
  if (file == showcase.Files.end() || !file->Exists || file->AreaPath.empty()) {
    return Error("showcase action file is not available");
  }
  // `action` and `file` are iterators into `showcase`, which has to stay unchanged until the fork
  // request is built.
  TAVREL_ASSIGN_OR_RETURN(catalog::Capsule capsule, showcaseActionCapsule(catalogSnapshot(), *action, p));
  const std::string label = cleanShowcaseRemixLabel(file->Label, file->Path, action->Label);
  return s_->projects_.Fork(
      ctx, projectID,
      project::ForkRequest{.Name = p.Name + " - " + label,
                           .CapsuleID = capsule.ID,
                           .CapsuleRouting = showcaseActionRouting(capsule, *action, *file, p),
                           .CreationIntent = action->Type == "open-app" ? "showcase-open-app" : "showcase-remix",
                           .CurrentSourceAreaPath = file->AreaPath});
}

Result<std::vector<project::FileEntry>> Service::ListProjectFiles(const std::string& projectID) const {
  return s_->projects_.ListFiles(projectID);
}

Result<project::ProjectShowcase> Service::GetProjectShowcase(const Context& ctx,
                                                             const std::string& projectID) const {
  return project::ReadProjectShowcase(s_->projects_, ctx, projectID);
}

Result<project::ProjectFilePreview> Service::GetProjectShowcasePreview(const Context& ctx,
                                                                       const std::string& projectID) const {
  return project::ReadProjectShowcasePreview(s_->projects_, ctx, projectID);
}

Result<project::ProjectFilePreview> Service::GetProjectShowcaseFilePreview(const Context& ctx,
                                                                           const std::string& projectID,
                                                                           const std::string& fileID) const {
  return project::ReadProjectShowcaseFilePreview(s_->projects_, ctx, projectID, fileID);
}

Result<project::ProjectArtifactVerification> Service::VerifyProjectArtifacts(const Context& ctx,
                                                                             const std::string& projectID) const {
  return project::VerifyProjectArtifacts(s_->projects_, ctx, projectID);
}

Result<std::string> Service::ProjectFilePicture(const std::string& projectID, const std::string& area,
                                                const std::string& areaPath) {
  TAVREL_ASSIGN_OR_RETURN(std::string local, s_->projects_.ResolveFile(projectID, area, areaPath));
  return s_->filePictures_.Picture(local);
}

// Opens the file with this computer's app for it; a program (an
// executable, a script, a launcher) is refused and never handed over.
Status Service::OpenProjectFile(const std::string& projectID, const std::string& area,
                                const std::string& areaPath) const {
  TAVREL_ASSIGN_OR_RETURN(std::string local, s_->projects_.ResolveFile(projectID, area, areaPath));
  // Must run before OpenPath, and on the resolved local path, because that is the path handed
  // over.
  TAVREL_TRY(platform::CheckNotAProgram(local));
  return OpenPath(local);
}

}  // namespace tavrel::service
