// Around a project's captured states: the preview objects the front end may
// read (the session document and its blobs), the export of a file a
// captured state kept a copy of, and the default name for saving a
// workspace file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "session/captured_states.h"

namespace tavrel::session {

// One file of the working area the front end may read.
struct PreviewObject {
  std::string Path;  // "/"-separated, relative to the working area
  int64_t SizeBytes = 0;
};

Json ToJson(const PreviewObject& o);
Status FromJson(const Json& j, PreviewObject& out);

// "not a project preview object": wrapped by every refusal of
// OpenPreviewObject (a file-system failure wraps the system's error
// instead, so a missing blob is a not-exist error).
const tavrel::Error& ErrNotPreviewObject();

// Exactly ".session-document.json", or ".session-objects/" followed by 64
// lower-case hex digits. Nothing is trimmed or cleaned first.
bool IsPreviewObjectPath(std::string_view name);

// The document and the blobs that are regular files, sorted by path. No
// hidden document (or one that is not a regular file): an empty list.
Result<std::vector<PreviewObject>> PreviewObjects(const std::string& workingArea);

// Opens a preview object read-only, below the working area without
// following links; it must be a regular file and the same file that was
// checked before the open.
Result<UniqueFd> OpenPreviewObject(const std::string& workingArea, std::string_view name);

// The size of a regular file, read without following links. A missing
// path, a folder, a link or a special file: not regular, no error.
struct FileSize {
  int64_t Size = 0;
  bool Regular = false;
};
Result<FileSize> regularFileSize(const std::string& path);

// Copies the output file `filePath` that the captured state `captureID`
// kept a copy of to `target` (an existing folder: the file's last path
// element inside it). The copy goes to a temporary file beside the target
// (".<name>.tavrel-download-<random>") that must match the recorded SHA-256
// before it is renamed onto the target; on failure nothing is left behind
// and the target keeps what it held. `checkTarget`, when set, is asked
// about the path to be written before anything is. Gives the path written.
Result<std::string> ExportProjectCaptureFile(const Context& ctx, std::string_view workingArea,
                                             std::string_view captureID, std::string_view filePath,
                                             std::string_view target,
                                             const std::function<Status(const std::string&)>& checkTarget = nullptr);

// The output file record of the first captured state with `captureID`
// (captures, then the active buffer) whose path is `filePath`.
Result<SessionCaptureFile> captureOutputFile(std::string_view captureID, std::string_view filePath,
                                             const SessionDocument& doc);

// The name offered for saving a session's workspace file: `proposed` when
// it is a plain file name, else the last element of the project path.
Result<std::string> SaveName(std::string_view projectPath, std::string_view proposed);

// Not empty, not "." or "..", under 256 bytes, valid UTF-8, no "/" or "\",
// no control character (U+0000-U+001F, U+007F-U+009F).
bool plainFileName(std::string_view name);

}  // namespace tavrel::session
