// Operations on projects: creation, files, exports and imports, restore
// points, traces, captured states and previews, with the dialog-driven
// ones that ask the user for a file or a folder first.
#include <algorithm>

#include "app/app.h"
#include "app/bindings.h"
#include "base/path.h"

namespace tavrel::app {

namespace {

using Str = std::string;
using platform::FileFilter;

}  // namespace

// Runs once to fill the operations table; the handlers run later, one per call from the page. They
// hold copies of the pointers below, not references to these locals, which are gone when this
// function returns. The App and its service must therefore outlive every call. Argument counting,
// decoding and encoding of the result happen in bind::Op, so a handler sees typed values only, and
// a null argument arrives as an empty string or list.
void bindProjectOperations(App& app) {
  Operations& ops = app.operations();
  service::Service* s = &app.service();
  App* a = &app;

  // ---- Straight to the service or the project store ----
  bind::Op<project::CreateRequest>(
      ops, "CreateProject", [s](const Context& ctx, const project::CreateRequest& r) { return s->CreateProject(ctx, r); });
  // The paths are one JSON array, not further arguments. A capsule and three paths passed flat are
  // four arguments, and the call is rejected with "CreateProjectFromPaths takes 2 arguments, not
  // 4".
  bind::Op<Str, std::vector<Str>>(ops, "CreateProjectFromPaths",
                                  [s](const Context& ctx, const Str& capsuleID, const std::vector<Str>& paths) {
                                    return s->CreateProjectFromPaths(ctx, capsuleID, paths);
                                  });
  // An empty type list still checks the count: the call must bring an empty argument array.
  bind::Op<>(ops, "ListProjects", [s](const Context&) { return s->ListProjects(); });
  // bind::Op passes the context to every handler, so the parameter has to be there even where the
  // service method takes none. It is left unnamed in those handlers, and a cancelled call cannot
  // be noticed through it.
  bind::Op<Str>(ops, "GetProject", [s](const Context&, const Str& id) { return s->GetProject(id); });
  // Both arguments decode as strings, so swapping them would compile and pass the decoding. The
  // order here is the contract with the page; the same holds for the other operations that take
  // several strings.
  bind::Op<Str, Str>(ops, "RenameProject",
                     [s](const Context& ctx, const Str& id, const Str& name) { return s->RenameProject(ctx, id, name); });
  bind::Op<Str, Str>(ops, "RememberProjectSessionPackage", [s](const Context& ctx, const Str& id, const Str& session) {
    return s->RememberProjectSessionPackage(ctx, id, session);
  });
  bind::Op<Str>(ops, "DeleteProject", [s](const Context& ctx, const Str& id) { return s->DeleteProject(ctx, id); });
  bind::Op<Str, Str>(ops, "ForkProjectFromCapture", [s](const Context& ctx, const Str& id, const Str& snapshot) {
    return s->ForkProjectFromCapture(ctx, id, snapshot);
  });
  bind::Op<Str, Str>(ops, "ForkProjectForShowcase", [s](const Context& ctx, const Str& id, const Str& action) {
    return s->ForkProjectForShowcase(ctx, id, action);
  });
  bind::Op<Str>(ops, "ListProjectFiles", [s](const Context&, const Str& id) { return s->ListProjectFiles(id); });
  bind::Op<Str>(ops, "GetProjectShowcase",
                [s](const Context& ctx, const Str& id) { return s->GetProjectShowcase(ctx, id); });
  bind::Op<Str>(ops, "GetProjectShowcasePreview",
                [s](const Context& ctx, const Str& id) { return s->GetProjectShowcasePreview(ctx, id); });
  bind::Op<Str, Str>(ops, "GetProjectShowcaseFilePreview", [s](const Context& ctx, const Str& id, const Str& file) {
    return s->GetProjectShowcaseFilePreview(ctx, id, file);
  });
  bind::Op<Str>(ops, "VerifyProjectArtifacts",
                [s](const Context& ctx, const Str& id) { return s->VerifyProjectArtifacts(ctx, id); });
  bind::Op<Str, Str, Str>(ops, "ProjectFilePicture", [s](const Context&, const Str& id, const Str& area, const Str& p) {
    return s->ProjectFilePicture(id, area, p);
  });
  bind::Op<Str, Str, Str>(ops, "OpenProjectFile", [s](const Context&, const Str& id, const Str& area, const Str& p) {
    return s->OpenProjectFile(id, area, p);
  });
  // The return type is spelled out because the macro leaves early with an error while the last
  // line returns the outcome of OpenPath. The caller names a project, not a path: the folder comes
  // from the stored project, and a failed lookup opens nothing. Success resolves to null.
  bind::Op<Str>(ops, "OpenProjectFolder", [s](const Context&, const Str& id) -> Status {
    TAVREL_ASSIGN_OR_RETURN(project::Project p, s->GetProject(id));
    return s->OpenPath(p.RootDir);
  });
  // Here the caller already has the target path. ChooseProjectFileDownloadTarget below asks the
  // user for it and then ends in the same service method, so a change to that method reaches both.
  bind::Op<Str, Str, Str, Str>(ops, "ExportProjectFile",
                               [s](const Context& ctx, const Str& id, const Str& area, const Str& p, const Str& target) {
                                 return s->ExportProjectFile(ctx, id, area, p, target);
                               });
  bind::Op<Str, std::vector<project::FileSelection>, Str>(
      ops, "ExportProjectFilesBundle",
      [s](const Context& ctx, const Str& id, const std::vector<project::FileSelection>& files, const Str& target) {
        return s->ExportProjectFilesBundle(ctx, id, files, target);
      });
  bind::Op<Str, Str>(ops, "ExportProjectArchive", [s](const Context& ctx, const Str& id, const Str& target) {
    return s->ExportProjectArchive(ctx, id, target);
  });
  bind::Op<Str>(ops, "ImportProjectArchive",
                [s](const Context& ctx, const Str& p) { return s->ImportProjectArchive(ctx, p); });
  bind::Op<Str>(ops, "ImportProjectFolder", [s](const Context& ctx, const Str& p) { return s->ImportProjectFolder(ctx, p); });
  bind::Op<Str, Str>(ops, "ExportProjectSupportBundle", [s](const Context& ctx, const Str& id, const Str& target) {
    return s->ExportProjectSupportBundle(ctx, id, target);
  });
  bind::Op<Str, Str>(ops, "CreateProjectSnapshot",
                     [s](const Context& ctx, const Str& id, const Str& label) { return s->CreateSnapshot(ctx, id, label); });
  bind::Op<Str, Str>(ops, "RestoreProjectSnapshot", [s](const Context& ctx, const Str& id, const Str& snapshot) {
    return s->RestoreSnapshot(ctx, id, snapshot);
  });
  // Read from the project store directly, without a service method in between; ListProjectHandoffs
  // does the same.
  bind::Op<Str, Str>(ops, "ListLaunchEvents", [s](const Context&, const Str& id, const Str& launch) {
    return s->projects().ListLaunchEvents(id, launch);
  });
  bind::Op<Str>(ops, "ListProjectHandoffs",
                [s](const Context&, const Str& id) { return s->projects().ListProjectHandoffEvents(id); });
  bind::Op<Str>(ops, "GetProjectSessionDocument",
                [s](const Context& ctx, const Str& id) { return s->GetProjectSessionDocument(ctx, id); });
  // A null third argument is not an error: the update then reaches the service as a default-built
  // value.
  bind::Op<Str, Str, session::SessionCaptureMetadataUpdate>(
      ops, "UpdateProjectCapture",
      [s](const Context& ctx, const Str& id, const Str& capture, const session::SessionCaptureMetadataUpdate& u) {
        return s->UpdateProjectCapture(ctx, id, capture, u);
      });
  bind::Op<Str, Str>(ops, "DeleteProjectCapture", [s](const Context& ctx, const Str& id, const Str& capture) {
    return s->DeleteProjectCapture(ctx, id, capture);
  });
  // Previews belong to the App rather than to the service, hence the other captured pointer.
  bind::Op<Str>(ops, "GetProjectPreviewAccess",
                [a](const Context&, const Str& id) { return a->previews().access(id); });

  // ---- Dialog first; a cancelled dialog gives the empty result and calls
  // nothing ----
  bind::Op<Str>(ops, "ChooseFileAndCreateProject",
                [a, s](const Context& ctx, const Str& capsuleID) -> Result<project::Project> {
                  // A dialog that fails rejects the call here, while a cancelled one succeeds with
                  // an empty path and is handled on the next line. The dialogs are fetched from
                  // the App at each call, not when the operation is bound.
                  TAVREL_ASSIGN_OR_RETURN(Str file, a->dialogs()->OpenFile(ctx, "Open a file in Tavrel"));
                  if (file.empty()) return project::Project{};
                  project::CreateRequest req;
                  req.Origin = "file";
                  req.CapsuleID = capsuleID;
                  req.SourceFilePath = file;
                  return s->CreateProject(ctx, req);
                });
  bind::Op<Str>(ops, "ChooseFileAndImportProject", [a, s](const Context& ctx, const Str& id) -> Result<project::Project> {
    // "Add files…" takes one or several; each is added in turn, and the
    // first that fails ends it with its error.
    TAVREL_ASSIGN_OR_RETURN(std::vector<Str> files, a->dialogs()->OpenFiles(ctx, "Import a file into this project"));
    // Cancelling leaves the project as it was, so its current state is read back instead of giving
    // a blank project. If that lookup fails, the call is rejected even though nothing was chosen.
    if (files.empty()) return s->GetProject(id);
    project::Project last;
    for (const Str& file : files) {
      // Each pass replaces the project of the pass before, so the answer is the state after the
      // last file. Nothing is rolled back here: with files a, b and c where b fails, a has been
      // imported, c is not tried, and the caller gets only b's error. It has to reload the project
      // to see a.
      TAVREL_ASSIGN_OR_RETURN(last, s->ImportProjectFile(ctx, id, file));
    }
    return last;
  });
  bind::Op<Str, Str, Str>(ops, "ChooseProjectFileDownloadTarget",
                          [a, s](const Context& ctx, const Str& id, const Str& area, const Str& p) -> Result<Str> {
                            // The last path element only suggests a name: "plots/fit.png" offers
                            // "fit.png". The export below still gets the whole path, since the
                            // name alone would not tell which file is meant.
                            TAVREL_ASSIGN_OR_RETURN(
                                Str target, a->dialogs()->SaveFile(ctx, "Download project file", bind::LastElement(p, true)));
                            if (target.empty()) return Str();
                            return s->ExportProjectFile(ctx, id, area, p, target);
                          });
  bind::Op<Str, Str, Str>(
      ops, "ChooseProjectCaptureFileDownloadTarget",
      [a, s](const Context& ctx, const Str& id, const Str& capture, const Str& file) -> Result<Str> {
        // Only "/" separates here, unlike in the project file download above, so a backslash stays
        // part of the suggested name.
        TAVREL_ASSIGN_OR_RETURN(
            Str target, a->dialogs()->SaveFile(ctx, "Download a file of this captured state", bind::LastElement(file, false)));
        if (target.empty()) return Str();
        return s->ExportProjectCaptureFile(ctx, id, capture, file, target);
      });
  bind::Op<Str, std::vector<project::FileSelection>>(
      ops, "ChooseProjectFilesBundleDownloadTarget",
      [a, s](const Context& ctx, const Str& id, const std::vector<project::FileSelection>& files) -> Result<Str> {
        // The selection can span several files, so no single one can lend its name and a fixed one
        // is offered. The bundle goes to the path the user settles on.
        TAVREL_ASSIGN_OR_RETURN(Str target,
                                a->dialogs()->SaveFile(ctx, "Download project files", "showcase-files.zip"));
        if (target.empty()) return Str();
        return s->ExportProjectFilesBundle(ctx, id, files, target);
      });
  bind::Op<>(ops, "ChooseProjectArchiveAndImport", [a, s](const Context& ctx) -> Result<project::Project> {
    // The filter is a label for the user followed by the pattern to match. It belongs to the
    // dialog alone; the handler passes the chosen path on unchanged.
    TAVREL_ASSIGN_OR_RETURN(Str file, a->dialogs()->OpenFile(ctx, "Import Tavrel project",
                                                             {FileFilter{"Tavrel project archives (*.zip)", "*.zip"}}));
    if (file.empty()) return project::Project{};
    return s->ImportProjectArchive(ctx, file);
  });
  bind::Op<>(ops, "ChooseProjectFolderAndImport", [a, s](const Context& ctx) -> Result<project::Project> {
    TAVREL_ASSIGN_OR_RETURN(Str folder, a->dialogs()->ChooseFolder(ctx, "Import Tavrel session folder"));
    if (folder.empty()) return project::Project{};
    return s->ImportProjectFolder(ctx, folder);
  });
  bind::Op<Str>(ops, "ChooseProjectArchiveTarget", [a, s](const Context& ctx, const Str& id) -> Result<Str> {
    // Read before the dialog for two reasons: the suggested name needs it, "Fit" giving "Fit.zip",
    // and an id that cannot be looked up fails before the user is asked anything. The export
    // itself goes by id, not by this earlier copy.
    TAVREL_ASSIGN_OR_RETURN(project::Project p, s->GetProject(id));
    TAVREL_ASSIGN_OR_RETURN(Str target, a->dialogs()->SaveFile(ctx, "Export Tavrel project", p.Name + ".zip"));
    if (target.empty()) return Str();
    return s->ExportProjectArchive(ctx, id, target);
  });
  bind::Op<Str>(ops, "ChooseProjectSupportBundleTarget", [a, s](const Context& ctx, const Str& id) -> Result<Str> {
    TAVREL_ASSIGN_OR_RETURN(project::Project p, s->GetProject(id));
    // The suffix keeps the two suggestions apart, so a support bundle for "Fit" is offered as
    // "Fit-support.zip" and does not by default land on the project archive "Fit.zip" in the same
    // folder.
    TAVREL_ASSIGN_OR_RETURN(Str target,
                            a->dialogs()->SaveFile(ctx, "Export Tavrel support bundle", p.Name + "-support.zip"));
    if (target.empty()) return Str();
    return s->ExportProjectSupportBundle(ctx, id, target);
  });

}

}  // namespace tavrel::app
