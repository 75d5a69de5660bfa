// The desktop link: a project tied to one file outside Tavrel (the file the
// user opened with Tavrel from the desktop), kept in step both ways. The link
// records the SHA-256 of the content both sides had at the last sync; a side
// whose content still hashes to it has not changed. When both sides changed,
// nothing is overwritten: a save-back keeps the project's version in a new
// file beside the outside file, a refresh leaves the project's version alone.
//
// The store takes no lock here; callers run these calls for one project one
// at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "project/path_policy.h"
#include "project/store.h"

namespace tavrel::project {

inline constexpr std::string_view kDesktopLinkFileName = "desktop-link.json";

// `desktop-link.json`, beside `project.json`.
struct DesktopLink {
  int64_t SchemaVersion = 0;
  std::string Path;          // the outside file, as linked, cleaned
  std::string Document;      // relative to the working folder, "/" separated
  std::string SyncedSHA256;  // 64 lowercase hex digits
};
Status FromJson(const Json& j, DesktopLink& out);
Json ToJson(const DesktopLink& l);

// "nothing", "saved", "file-gone" or "kept-both".
using DesktopSaveOutcome = std::string;
inline constexpr std::string_view kDesktopSaveNothing = "nothing";
inline constexpr std::string_view kDesktopSaveSaved = "saved";
inline constexpr std::string_view kDesktopSaveFileGone = "file-gone";
inline constexpr std::string_view kDesktopSaveKeptBoth = "kept-both";

struct DesktopSaveResult {
  DesktopSaveOutcome Outcome;
  std::string File;    // the link's path when the save began; empty without a readable link
  std::string KeptAs;  // the kept copy, for "kept-both"
};

// A project found by its outside file, with its link.
struct DesktopProject {
  project::Project Project;
  DesktopLink Link;
};

// Links the project's current source to the outside file at `outsidePath`
// (cleaned lexically, taken as given otherwise), replacing any earlier link.
Result<DesktopLink> LinkDesktopFile(const Store& store, std::string_view projectID,
                                    std::string_view outsidePath);
// The project's link, or nothing when it has none.
Result<std::optional<DesktopLink>> DesktopLinkOf(const Store& store, std::string_view projectID);
// The first project, newest update first, whose link names exactly this
// path (after cleaning; letter case counts). A link that cannot be read
// ends the search with its error.
Result<std::optional<DesktopProject>> FindDesktopProject(const Store& store,
                                                         std::string_view outsidePath);
// Writes the project's document back to the outside file. The outcome comes
// with the error: a failed link write after "saved" or "kept-both" keeps
// that outcome; every other failure after the link was read is "nothing"
// with File set.
[[nodiscard]] std::pair<DesktopSaveResult, Error> SaveToDesktop(const Store& store,
                                                                std::string_view projectID);
// Brings edits of the outside file into the project; true when the
// project's document was written.
Result<bool> RefreshFromDesktop(const Store& store, std::string_view projectID);

// The local path of the link's document in the project's working folder.
// A document that leaves the working folder (a tampered link) is refused
// with "file path escapes project area: %s".
Result<std::string> DesktopDocumentPath(const DesktopLink& link, const Project& p);
// The current source relative to the working folder, "/" separated, or
// "project %s's document %q is not among its working files".
Result<std::string> CurrentSourceWorkingPath(const Project& p);

// ---- for the desktop-link code and its tests ----

// The two above by `policy`'s path rules.
Result<std::string> desktopDocumentPath(const PathPolicy& policy, const DesktopLink& link,
                                        const Project& p);
Result<std::string> currentSourceWorkingPath(const PathPolicy& policy, const Project& p);

Result<std::optional<DesktopLink>> readDesktopLink(const Project& p);
Status writeDesktopLink(std::string_view path, std::string_view document,
                        std::string_view syncedSHA256, const Project& p);
// A free path beside `outsidePath` for Tavrel's version:
// "<stem> (Brannoc Tavrel)<ext>", then "(Brannoc Tavrel 2)" ... "1000"; a
// mark already at the end of the stem is replaced.
Result<std::string> keptCopyPath(std::string_view outsidePath);
std::string contentSHA256(std::string_view data);

}  // namespace tavrel::project
