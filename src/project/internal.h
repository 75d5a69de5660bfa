// Routines the files of the project component share. Not for use outside
// the component.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "project/path_policy.h"
#include "project/store.h"

namespace tavrel::project {

inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;
inline constexpr size_t kProjectNameLimit = 120;
// The project mirror's per-session copies, directly in the project folder.
inline constexpr std::string_view kSessionMountsFolder = "session-mounts";

// The context's error when it is already done.
Status checkContext(const Context& ctx);

// ---- roots, ids and folders ----

// The default root from its inputs (the environment value, the home and
// temporary folders), by `policy`'s separator.
std::string defaultRootFrom(const PathPolicy& policy, std::string_view envRoot,
                            std::string_view home, std::string_view tempDir);
// The project folder for `id` under `root`, refusing ids that are paths.
Result<std::string> projectDir(const PathPolicy& policy, std::string_view root,
                               std::string_view id);
Result<std::string> projectDir(const Store& store, std::string_view id);
// `p` with RootDir set to `folder` and the six area folders below it.
Project withFolders(const PathPolicy& policy, std::string_view folder, Project p);
Project withFolders(std::string_view folder, Project p);
// Points a record read from `folder` there: the folder fields are set for
// it and, when the stored RootDir was another folder, SourceFile and
// CurrentSource that lay inside the old folder move along.
void locateRecord(const PathPolicy& policy, const std::string& folder, Project& p);
// Makes the project folder and its six areas (0700).
Status createDirs(const Project& p);
// The record's folder for an area name.
Result<std::string> areaDir(std::string_view area, const Project& p);

// ---- safe paths ----

// Refuses a project path that holds a NUL or another control character,
// checked on the very text given: "file path holds a control character:
// <path quoted>". Every project path passes it (safeAreaPath,
// safeProjectPath, showcase paths).
Status CheckPathText(std::string_view given);

// The local path of `areaPath` ("/" separated) inside `areaFolder`, or
// "file path escapes project area: %s".
Result<std::string> safeAreaPath(const PathPolicy& policy, std::string_view areaFolder,
                                 std::string_view areaPath);
Result<std::string> safeAreaPath(std::string_view areaFolder, std::string_view areaPath);
// The same inside the project folder: "file path escapes project: %s".
Result<std::string> safeProjectPath(const PathPolicy& policy, std::string_view projectFolder,
                                    std::string_view relPath);
Result<std::string> safeProjectPath(std::string_view projectFolder, std::string_view relPath);
// The relative path from `base` to `path` when `path` lies strictly inside.
std::optional<std::string> relativeInside(const PathPolicy& policy, std::string_view base,
                                          std::string_view path);
std::optional<std::string> relativeInside(std::string_view base, std::string_view path);
// Whether `candidate` is `folder` or lies inside it; both absolute.
bool pathContainsOrEquals(const PathPolicy& policy, std::string_view folder,
                          std::string_view candidate);
// The same after making both absolute against the working folder.
bool pathContainsOrEquals(std::string_view folder, std::string_view candidate);

// ---- files ----

// Every folder and file below an area folder, depth first in name order;
// an absent area gives an empty list. Links are listed, never followed.
Result<std::vector<FileEntry>> listAreaFiles(std::string_view area, const std::string& folder);
// Makes the folder when missing, then empties it.
Status clearDirectory(const std::string& folder);
// Copies a file's bytes to `target` (parents 0700; created 0600 or
// truncated). Gives the target path.
Result<std::string> copyFile(const std::string& source, const std::string& target);
// Copies into `folder` under the source's own name, overwriting.
Result<std::string> copyInto(const std::string& source, const std::string& folder);
// Copies into `folder` under a name no entry there has yet (links count).
Result<std::string> copyIntoUnique(const std::string& source, const std::string& folder);
// `folder`/`name`, or the name with "-2" ... "-1000" before its extension.
Result<std::string> uniqueTargetPath(const std::string& folder, std::string_view name);
// Writes `data` to a new or truncated file with mode 0600.
Status writePlainFile(const std::string& path, std::string_view data);
// Copies a folder tree (folders 0700, files 0600), refusing links and
// special files.
Status copySessionFolder(const std::string& source, const std::string& target);

// ---- texts and ids ----

std::string cleanProjectName(std::string_view text);
// ASCII letters, digits, "-", "." and "_"; anything else one "-"; at most
// 128 characters; "-" and "." stripped from both ends.
std::string safeTraceID(std::string_view text);
// White space folded, then cut at `limit` bytes (0: no limit) without
// splitting a character.
std::string cleanEventText(std::string_view text, size_t limit);
// prefix, "_" and 16 lowercase hex digits.
Result<std::string> newID(std::string_view prefix);

// ---- the working area's turns ----

// Holds a project folder's working-area lock: restores, restore points and
// archive exports of one project take turns with it, in this process,
// whichever Store value they go through. It is not the record's lock
// (Store::Update), which they may take while they hold this one.
class WorkingAreaLock {
 public:
  explicit WorkingAreaLock(const std::string& folder);
  // Takes the lock only when it is free at once; see owns().
  WorkingAreaLock(const std::string& folder, std::try_to_lock_t);
  ~WorkingAreaLock();
  WorkingAreaLock(const WorkingAreaLock&) = delete;
  WorkingAreaLock& operator=(const WorkingAreaLock&) = delete;
  bool owns() const { return owns_; }

 private:
  std::shared_ptr<std::mutex> mu_;
  bool owns_ = false;
};

// Under the project's WorkingAreaLock: finishes or takes back a restore
// that an ended process left half done in the project folder, and removes
// the stale temporary files of its exports area and restore points. Failures are
// logged; the first is returned after everything was tried.
Status recoverProjectFolder(const std::string& folder);

// ---- records ----

// Writes the record (see Store::Save) and gives the copy that was written.
Result<Project> saveRecord(const Store& store, const Project& p);
Result<std::string> uniqueProjectName(const Store& store, std::string_view name);

// ---- creation (create.cpp) ----

std::string defaultProjectName(const CreateRequest& req);
std::string cleanPrompt(std::string_view text);
Result<std::string> cleanTemplateID(std::string_view text);
std::string templateTitle(std::string_view templateID);
std::string safeTemplateFileStem(std::string_view templateID);
// The starter's file name and content for a capsule.
std::pair<std::string, std::string> templateStarterFor(std::string_view capsuleID,
                                                       std::string_view templateID);
std::string templateManifestBody(std::string_view templateID, std::string_view starterName,
                                 const Project& p);
Result<std::string> writeTemplateStarterFiles(std::string_view templateID, const Project& p);
Result<std::string> writePromptIntentFile(std::string_view prompt, const Project& p);
std::optional<CapsuleRouting> cleanCapsuleRouting(const std::optional<CapsuleRouting>& r);
std::optional<CapsulePackage> cleanCapsulePackage(const std::optional<CapsulePackage>& p);
// The first ordinary file of a working folder, passing over the session
// document, session objects and dot entries.
Result<std::string> firstWorkingFile(const std::string& workingFolder);
std::string rewriteImportedAreaPath(const PathPolicy& policy, std::string_view path,
                                    std::string_view oldArea, std::string_view newArea);
std::string rewriteImportedAreaPath(std::string_view path, std::string_view oldArea,
                                    std::string_view newArea);

// ---- traces (sessions.cpp) ----

std::map<std::string, std::string> cleanDiagnostics(const std::map<std::string, std::string>& m);
bool sensitiveDiagnosticKey(std::string_view key);

}  // namespace tavrel::project
