// Inner steps of the captured states: previews, and the project copy's
// names, blob opening and free-form edits, shared by the preview objects,
// the kept-file export, the tests and the fuzz target (internal to session).
#pragma once

#include <sys/stat.h>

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

// The folder of the blobs in the working area.
inline constexpr std::string_view kSessionObjectsDir = ".session-objects";
// The document's two names; the hidden one is preferred.
inline constexpr std::string_view kHiddenSessionDocument = ".session-document.json";
inline constexpr std::string_view kPlainSessionDocument = "session-document.json";

// ---- previews ----

// Gives the data URL of a screenshot, or the reason there is none.
using PreviewLoader = std::function<Result<std::string>(const SessionCaptureScreenshot&)>;

// Attaches previews to the captured states of `captures` that have a
// promoted screenshot, in order, until kMaxPreviews are attached (or
// `stopWhenDone`, when given, has ended). A screenshot recorded as larger
// than kMaxPreviewBytes gets "preview is too large" without being loaded;
// a failed load puts its text in PreviewError. Neither counts.
void attachPreviews(const Context* stopWhenDone, std::vector<SessionCapture>& captures,
                    const PreviewLoader& load);

// "data:<type>;base64,<bytes>".
std::string dataURL(std::string_view mediaType, std::string_view bytes);

// base + "/agent/session-document/blob?mediaType=<type>&path=<blob>"
// (mediaType only when set). Error: "blob path is required".
Result<std::string> sessionDocumentBlobURL(std::string_view baseAddress, std::string_view blobPath,
                                           std::string_view mediaType);

// A blob from the capsule as a data URL, read through kMaxPreviewBytes
// (error bodies through 4,096 bytes). The recorded digest is not checked
// on this path.
Result<std::string> fetchSessionDocumentBlobDataURL(const Context& ctx, const Client& client,
                                                    const std::string& baseAddress, std::string_view token,
                                                    const SessionCaptureScreenshot& screenshot);

void populateCapturePreviews(const Context& ctx, const Client& client, const std::string& baseAddress,
                             std::string_view token, SessionDocument& doc);

// A project blob as a data URL: within kMaxPreviewBytes, its SHA-256 equal
// to the recorded one when one is recorded, its type the recorded image
// type or else sniffed from its bytes (PNG when no image type fits).
Result<std::string> readProjectBlobDataURL(std::string_view workingArea, const SessionCaptureScreenshot& screenshot);

void populateProjectCapturePreviews(const Context& ctx, std::string_view workingArea, SessionDocument& doc);

// The image type of a preview's data URL: the recorded type when it is an
// image type, else `fromSource` (the answer's or the sniffed type) when it
// is one, else "image/png".
std::string previewMediaType(std::string_view recorded, std::string_view fromSource);

// ---- the project copy ----

// True for a name of exactly 64 lower-case hex digits.
bool isSessionObjectName(std::string_view name);

// A blob path of a document checked against the working area: the
// absolute working area, the cleaned path below it and the two joined.
struct ProjectBlobPath {
  std::string Area;
  std::string Rel;
  std::string Abs;
};
Result<ProjectBlobPath> resolveProjectBlobPath(std::string_view workingArea, std::string_view blobPath);

// A blob opened read-only below the working area one folder at a time
// without following links, with the status of what was opened. The caller
// decides what types it accepts.
struct OpenBlob {
  UniqueFd Fd;
  struct stat St {};
};
Result<OpenBlob> openProjectBlob(const ProjectBlobPath& blob);

// The document as a free-form object and the file it came from.
struct SessionDocumentJSON {
  Json Doc = Json::object();
  std::string Path;
};
Result<SessionDocumentJSON> readProjectSessionDocumentJSON(std::string_view workingArea);

// The document file's bytes decoded as a record (documentPath defaulting
// to `baseName`, missing lists empty); errors name `path`.
Result<SessionDocument> decodeProjectSessionDocument(std::string_view bytes, const std::string& path);

// A free-form document decoded as it would be after JSON parsing: JSON
// null is an empty object; anything else but an object fails.
Result<Json> decodeProjectSessionDocumentJSON(std::string_view bytes, const std::string& path);

// The edits on a free-form document, in memory. `stamp` is the time both
// set. On an error `doc` may be half changed and must not be written.
Result<SessionCaptureMetadataResult> editCaptureMetadata(Json& doc, std::string_view captureID,
                                                         const SessionCaptureMetadataUpdate& update,
                                                         const std::string& stamp);
Result<SessionCaptureDeleteResult> deleteCapture(Json& doc, std::string_view captureID,
                                                 const std::string& stamp);

// The bytes a local edit writes: keys sorted at every level, two-space
// indent, a final line feed.
std::string encodeProjectSessionDocument(const Json& doc);

}  // namespace tavrel::session
