// Pieces of the showcase reader, previews and artifact checks that their
// files and tests share. Not for use outside the project component.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_omit.h"
#include "project/showcase.h"

namespace tavrel::project {

// ---- the manifest ----

// A manifest path made safe: trimmed, "/" separated, relative, without ".."
// or hidden segments, cleaned. Errors carry the rule's message.
Result<std::string> cleanShowcaseProjectPath(std::string_view raw);
// "#" and 3 or 6 hex digits, else empty.
std::string cleanShowcaseAccentColor(std::string_view raw);
// Steps after opening: decodes the manifest bytes (at most the limit and
// one byte) and cleans them into `out`, whose location fields are set.
// Files are looked up below `workingDir`.
// The showcase of a project already read (no context test, no error).
ProjectShowcase readShowcase(const Project& p);
void decodeShowcaseManifest(std::string_view data, const std::string& workingDir,
                            ProjectShowcase& out);

// What a file in the working area is, found without following any link
// (neither the last element nor a folder on the way).
struct WorkingFileStat {
  enum Kind { Regular, Missing, Directory, Symlink, Failed } kind = Failed;
  int64_t size = 0;
  std::string error;  // for Failed
};
WorkingFileStat inspectWorkingFile(const std::string& workingDir, const std::string& areaPath);
// At most `limit` bytes of a file in the working area, opened without
// following any link.
Result<std::string> readWorkingFile(const std::string& workingDir, const std::string& areaPath,
                                    int64_t limit);

// ---- previews ----

inline constexpr int64_t kPreviewLimit = 8388608;
inline constexpr size_t kPreviewTextLimit = 65536;
inline constexpr int64_t kChecksumLimit = 536870912;

// "%d MB" from 1 MiB up, else "%d KB".
std::string formatPreviewByteLimit(int64_t limit);
// Trimmed, lower-cased, cut before ";" and trimmed again.
std::string cleanPreviewMediaType(std::string_view declared);
// The extension of the last segment of an area path, lower-cased.
std::string previewExtension(std::string_view areaPath);
bool svgPreviewSafe(std::string_view content);
bool gltfJSONPreviewSafe(std::string_view content);
// The media type of a data-URL preview, or "" when the content makes none.
std::string previewDataURLMediaType(std::string_view declared, std::string_view areaPath,
                                    std::string_view content);
// The media type of a text preview, or "".
std::string previewTextMediaType(std::string_view declared, std::string_view areaPath,
                                 std::string_view content);
// The text cut at its byte limit without splitting a character, and
// whether it was cut.
std::pair<std::string, bool> previewText(std::string_view content);
// The digest of a file given by the working folder and its area path.
using WorkingFileHasher =
    std::function<Result<std::string>(const std::string& workingDir, const std::string& areaPath)>;
// Checks one showcase file on disk against its declared size and digest.
ArtifactVerificationFile verifyShowcaseArtifact(const Context& ctx, const std::string& workingDir,
                                                const ShowcaseFile& f,
                                                const WorkingFileHasher& hash);
// The showcase's files in the order previews are tried.
std::vector<ShowcaseFile> sortedShowcasePreviewFiles(const ProjectShowcase& showcase);

}  // namespace tavrel::project
