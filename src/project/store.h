// The project store: every project is one folder under the projects root,
// holding its record `project.json` and six area folders. The folders on
// disk are the only state; a Store is a small value (root and clock) that
// may be copied freely.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tavrel::project {

// One of the six areas of a project; also the area's folder name.
using FileArea = std::string;
inline constexpr std::string_view kAreaWorking = "working";
inline constexpr std::string_view kAreaSource = "source";
inline constexpr std::string_view kAreaExports = "exports";
inline constexpr std::string_view kAreaPreviews = "previews";
inline constexpr std::string_view kAreaSessionTraces = "session-traces";
inline constexpr std::string_view kAreaLogs = "logs";

// How a project began: "file", "blank", "tavrel" or a caller's word.
using Origin = std::string;

inline constexpr std::string_view kRecordFileName = "project.json";
inline constexpr int64_t kSchemaVersion = 1;

// Why the project's capsule was chosen.
struct CapsuleRouting {
  std::string RequestedCapsuleID;
  std::string ResolvedCapsuleID;
  std::string Reason;
  std::string SourceFileName;
  std::vector<std::string> CandidateCapsuleIDs;
};
Status FromJson(const Json& j, CapsuleRouting& out);
Json ToJson(const CapsuleRouting& r);

// Provenance of the capsule package a project last ran with.
struct CapsulePackage {
  std::string CapsuleID;
  std::string Provider;
  std::string Image;
  std::string State;
  bool Available = false;
  std::string CatalogVersion;
  std::string CatalogChannel;
  std::string CatalogDigest;
  std::string Digest;
  std::string RepoDigest;
  std::string ImageID;
  int64_t SizeBytes = 0;
  std::string OS;
  std::string Architecture;
  Time RecordedAt;
};
Status FromJson(const Json& j, CapsulePackage& out);
Json ToJson(const CapsulePackage& p);

// One session run on the project.
struct SessionSummary {
  std::string SessionID;
  std::string CapsuleID;
  std::optional<project::CapsulePackage> CapsulePackage;
  Time StartedAt;
  Time EndedAt;  // zero while running
  std::string Status;
};
Status FromJson(const Json& j, SessionSummary& out);
Json ToJson(const SessionSummary& s);

// One restore point of the working area.
struct Snapshot {
  std::string ID;
  std::string Name;
  std::string Path;  // relative to the project folder, "/" separated
  Time CreatedAt;
  int64_t Size = 0;
};
Status FromJson(const Json& j, Snapshot& out);
Json ToJson(const Snapshot& s);

// The project record, as kept in `project.json`.
struct Project {
  std::string ID;
  std::string Name;
  project::Origin Origin;
  std::string CapsuleID;
  std::optional<project::CapsuleRouting> CapsuleRouting;
  std::optional<project::CapsulePackage> CapsulePackage;
  std::string SourceFile;
  std::string CurrentSource;
  std::string CreationIntent;
  std::string TemplateID;
  std::string Prompt;
  std::string ParentProjectID;
  std::string ParentSnapshotID;
  Time CreatedAt;
  Time UpdatedAt;
  // Stored, but recomputed from where the folder is at every read.
  std::string RootDir;
  std::string SourceDir;
  std::string WorkingDir;
  std::string ExportsDir;
  std::string PreviewsDir;
  std::string LogsDir;
  std::string SessionTracesDir;
  std::vector<SessionSummary> Sessions;
  std::vector<Snapshot> Snapshots;
  std::string OpenedFrom;
};
Status FromJson(const Json& j, Project& out);
// The record's fields in file order (without the schema version).
Json ToJson(const Project& p);
// The bytes of `project.json`: schema version 1, the fields, two-space
// indentation and a final line feed.
std::string EncodeProjectFile(const Project& p);

// One file or folder of a project area, as ListFiles gives it.
struct FileEntry {
  FileArea Area;
  std::string Path;      // area name, "/" and AreaPath
  std::string AreaPath;  // "/" separated, inside the area
  std::string Name;
  int64_t Size = 0;
  bool IsDirectory = false;
  Time ModifiedAt;
};
Status FromJson(const Json& j, FileEntry& out);
Json ToJson(const FileEntry& e);

// What Create takes.
struct CreateRequest {
  std::string Name{};
  project::Origin Origin{};
  std::string CapsuleID{};
  std::optional<project::CapsuleRouting> CapsuleRouting{};
  std::string SourceFilePath{};
  std::string CreationIntent{};
  std::string TemplateID{};
  std::string Prompt{};
  std::string OpenedFrom{};
};
Status FromJson(const Json& j, CreateRequest& out);
Json ToJson(const CreateRequest& r);

// What Fork takes.
struct ForkRequest {
  std::string Name{};
  std::string CapsuleID{};
  std::optional<project::CapsuleRouting> CapsuleRouting{};
  std::string CreationIntent{};
  std::string ParentSnapshotID{};
  std::string CurrentSourceAreaPath{};
};
Status FromJson(const Json& j, ForkRequest& out);
Json ToJson(const ForkRequest& r);

// One line of a launch trace. Every key is left out when empty or 0.
struct LaunchEvent {
  std::string ProjectID{};
  std::string LaunchID{};
  std::string SessionID{};
  std::string CapsuleID{};
  std::string Timestamp{};
  std::string Source{};
  std::string Kind{};
  std::string Phase{};
  std::string Detail{};
  int64_t ElapsedMs = 0;
  std::map<std::string, std::string> Diagnostics{};
  FileArea TraceArea{};
  std::string TraceAreaPath{};
};
Status FromJson(const Json& j, LaunchEvent& out);
Json ToJson(const LaunchEvent& e);

// One line of a handoff trace. Every key is left out when empty or 0.
struct HandoffEvent {
  std::string HandoffID{};
  std::string Timestamp{};
  std::string SourceProjectID{};
  std::string SourceSessionID{};
  std::string SourceCapsuleID{};
  std::string TargetProjectID{};
  std::string TargetSessionID{};
  std::string TargetCapsuleID{};
  std::string Path{};
  int64_t Size = 0;
  std::string LinkGroupID{};
  FileArea TraceArea{};
  std::string TraceAreaPath{};
};
Status FromJson(const Json& j, HandoffEvent& out);
Json ToJson(const HandoffEvent& e);

// One area file picked for a files bundle.
struct FileSelection {
  FileArea Area;
  std::string AreaPath;  // "/" or backslash separated
};
Status FromJson(const Json& j, FileSelection& out);
Json ToJson(const FileSelection& s);

// What a caller adds to a support bundle (see export.h).
struct SupportBundleDiagnostics;

// The one error for a record saved by a newer version: "this project was
// saved by a newer Brannoc Tavrel; install the newest Tavrel to change it".
const Error& ErrNewerVersion();

// The projects root: TAVREL_PROJECT_ROOT when set and not empty, else
// Tavrel/Projects in the home folder, else in the temporary folder.
std::string DefaultRoot();

class Store {
 public:
  using ClockFunc = std::function<Time()>;

  // `clock` defaults to the wall clock; its times are used in UTC.
  explicit Store(std::string root, ClockFunc clock = nullptr);

  const std::string& Root() const { return root_; }
  // The clock's time, in UTC.
  Time Now() const;

  // ---- records (store.cpp) ----

  // Writes the record to `project.json` in its own RootDir, with UpdatedAt
  // set to now in the written copy. Refuses (ErrNewerVersion) a file on
  // disk with a schema version above ours, leaving it untouched.
  Status Save(const Project& p) const;
  Result<Project> Get(std::string_view id) const;
  // Read-change-save of one project under the project's lock, which every
  // Update of the same project folder in this process shares (whichever
  // Store value it goes through). `change` edits the record and returns
  // whether to save it; its error ends the update unsaved. Gives the record
  // as saved (or as read when nothing was saved).
  Result<Project> Update(std::string_view id,
                         const std::function<Result<bool>(Project&)>& change) const;
  Result<Project> Rename(const Context& ctx, std::string_view id, std::string_view name) const;
  Status Delete(const Context& ctx, std::string_view id) const;
  // Every readable project, newest UpdatedAt first; unreadable folders are
  // logged and left out.
  Result<std::vector<Project>> List() const;
  Result<std::vector<FileEntry>> ListFiles(std::string_view id) const;
  // The local path of a file of an area (it need not exist).
  Result<std::string> ResolveFile(std::string_view id, std::string_view area,
                                  std::string_view areaPath) const;

  // ---- creation, forks and file imports (create.cpp) ----

  Result<Project> Create(const Context& ctx, const CreateRequest& req) const;
  Result<Project> Fork(const Context& ctx, std::string_view id, const ForkRequest& req) const;
  Result<Project> ImportFile(const Context& ctx, std::string_view id,
                             const std::string& filePath) const;

  // ---- session records and traces (sessions.cpp) ----

  Status RecordSessionStart(std::string_view id, std::string_view sessionID,
                            std::string_view capsuleID,
                            const std::optional<CapsulePackage>& package) const;
  Result<Project> RememberSessionCapsulePackage(std::string_view id,
                                                std::string_view sessionID) const;
  Status RecordSessionEnd(std::string_view id, std::string_view sessionID,
                          std::string_view status) const;
  // Marks every session still "running" as stopped. A project that cannot
  // be saved is logged and passed over; the first such error is returned
  // after every project was tried.
  Status ReconcileRunningSessions(const Context& ctx) const;
  Result<LaunchEvent> AppendLaunchEvent(std::string_view id, const LaunchEvent& event) const;
  Result<HandoffEvent> AppendHandoffEvent(std::string_view id, const HandoffEvent& event) const;
  Result<std::vector<LaunchEvent>> ListLaunchEvents(std::string_view id,
                                                    std::string_view launchID) const;
  Result<std::vector<HandoffEvent>> ListHandoffEvents(std::string_view id,
                                                      std::string_view handoffID) const;
  Result<std::vector<HandoffEvent>> ListProjectHandoffEvents(std::string_view id) const;

  // ---- exports (export.cpp, support_bundle.cpp) ----
  // Each gives the path written. The target is replaced only once it is
  // whole; until then an old file there stays as it was.

  Result<std::string> ExportFile(const Context& ctx, std::string_view id, std::string_view area,
                                 std::string_view areaPath, std::string_view target) const;
  Result<std::string> ExportFilesBundle(const Context& ctx, std::string_view id,
                                        const std::vector<FileSelection>& files,
                                        std::string_view target) const;
  Result<std::string> ExportArchive(const Context& ctx, std::string_view id,
                                    std::string_view target) const;
  Result<std::string> ExportSupportBundleWithDiagnostics(const Context& ctx, std::string_view id,
                                                         std::string_view target,
                                                         const SupportBundleDiagnostics& diag) const;

  // Every export and download to a path of the user's goes through this
  // check of the exact text that will be used (host_target.cpp): a path
  // holding a control character is refused, and so is one that would write
  // into what the store keeps for itself (a project's project.json and
  // desktop-link.json, its session copies, traces and restore points,
  // previews and logs). The places are told apart by device and inode after
  // links, never by the text alone. A project's working, source and exports
  // areas stay the user's to write into.
  Status CheckHostTarget(std::string_view target) const;

  // ---- archive imports and restore points (import.cpp, restore_points.cpp) ----

  // A project archive (project.json at its root) or a session archive, as
  // a new project. The archive is checked whole before anything is made.
  Result<Project> ImportArchive(const Context& ctx, std::string_view path) const;
  Result<Project> ImportSessionFolder(const Context& ctx, std::string_view path) const;
  Result<Snapshot> CreateSnapshot(const Context& ctx, std::string_view id,
                                  std::string_view label) const;
  // Replaces the working area by the restore point's content; a restore
  // point that cannot be read whole leaves the working area as it was.
  // Restores, restore points and archive exports of one project take turns.
  Result<Project> RestoreSnapshot(const Context& ctx, std::string_view id,
                                  std::string_view snapshotID) const;
  // Puts right what an ended process left in the project folder: a restore
  // it left half done is finished (once all of the old content was moved
  // out) or taken back (before that), and the stale temporary files of
  // exports (in its exports area) and restore points are removed.
  // A missing folder is no error; a working area in use by a restore,
  // restore point or archive export (which recover first) is passed over.
  Status RecoverProject(const Context& ctx, std::string_view id) const;
  // RecoverProject for every project folder under the root.
  Status RecoverProjects(const Context& ctx) const;

 private:
  std::string root_;
  ClockFunc clock_;
};

// A store on `root`, or on DefaultRoot() when `root` is blank.
Store NewStore(std::string_view root);

}  // namespace tavrel::project
