// Captured states: the records of the session document a capsule's agent
// keeps, the capsule routes that read it and ask the agent to record,
// restore, change or delete a captured state, and the project's own copy of
// the document, read and edited while no app runs.
//
// Records are read with keys matched without regard to case and unknown
// keys ignored; a member of the wrong type fails the whole decoding.
// Written, every key but the few marked "always" is left out when empty.
// Numbers are 64-bit integers read and written exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "session/capsule_http.h"

namespace tavrel::session {

struct SessionMessageRange {
  int64_t Start = 0;
  int64_t End = 0;
};

struct SessionCaptureEvent {
  std::string EventID;
  std::string RequestedAt;
  std::string LinkedSnapshotID;
  std::string RelationToSnapshot;
  bool Auto = false;
  std::string Trigger;
  std::string Materiality;
  std::optional<SessionMessageRange> MessageRange;
  std::string DeltaSummary;
};

// A file of which a captured state holds a copy (a blob).
struct SessionCaptureFile {
  std::string Path;    // in the project, "/"-separated
  std::string Blob;    // the copy, relative to the working area
  std::string SHA256;  // hex digest of the copy
  int64_t SizeBytes = 0;
  std::string MediaType;
  std::string StateKind;
  std::string ValueEncoding;
  std::string TargetPath;
};

struct SessionCaptureScreenshot {
  std::string Blob;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::string MediaType;
};

struct SessionSnapshotRelation {
  std::string ProjectFiles;
  std::string Screenshot;  // "aligned": the screenshot shows the snapshot
  std::string ConversationRange;
};

struct SessionCaptureCompaction {
  std::string Strategy;
  int64_t RawCaptureCount = 0;
  std::vector<std::string> RawCaptureIDs;
  std::string RetainedRawCaptureID;
};

struct SessionCapture {
  std::string ID;
  std::string RecordType;
  std::string SnapshotID;
  std::string SnapshotCreatedAt;
  std::string CreatedAt;
  std::string MetadataUpdatedAt;
  std::string LatestCaptureEventID;
  std::string PromotionStatus;
  std::string PromotionBlockedReason;
  std::string ScreenshotUnavailableReason;
  std::string Title;
  std::string Notes;
  std::string Trigger;
  std::string Materiality;
  std::string DeltaSummary;
  bool Auto = false;
  bool Visible = false;
  int64_t Order = 0;
  std::optional<SessionMessageRange> MessageRange;
  std::vector<SessionCaptureEvent> CaptureEvents;
  std::vector<SessionCaptureFile> OutputFiles;
  std::vector<SessionCaptureFile> RestoreEssentialFiles;
  std::string StateFingerprint;
  std::string SnapshotStateFingerprint;
  std::optional<SessionCaptureScreenshot> Screenshot;
  SessionSnapshotRelation SnapshotRelation;  // always written
  std::optional<SessionCaptureCompaction> Compaction;
  // Filled on reading, never stored.
  std::string PreviewDataURL;
  std::string PreviewError;

  // Promoted with an aligned screenshot whose blob is named and whose
  // media type is empty or an image type: only such states get previews.
  bool hasPromotedScreenshot() const;
};

struct SessionRestoreProvenance {
  std::string RestoredAt;
  std::string Mode;
  std::string SourceSnapshotID;
  std::string SourceCaptureID;
  std::string PreRestoreSnapshotID;
  std::string PreRestoreCaptureID;
  std::string PreRestoreStateFingerprint;
  std::vector<std::string> MaterializedFiles;
  std::vector<SessionCaptureFile> RestoreEssentialFiles;
};

struct SessionDocumentValidation {
  bool OK = false;  // always written
  std::string Error;
  int64_t CaptureCount = 0;
  int64_t ActiveBufferCount = 0;
  int64_t BlobCount = 0;
};

struct SessionDocument {
  bool OK = false;  // always written
  std::string Error;
  std::string DocumentPath;
  std::string Schema;
  int64_t SchemaVersion = 0;
  std::string SessionID;
  std::string AppID;
  std::string CreatedAt;
  std::string UpdatedAt;
  int64_t MaxMilestones = 0;
  std::vector<SessionCapture> Captures;             // always written
  std::vector<SessionCapture> ActiveCaptureBuffer;  // always written
  std::optional<SessionRestoreProvenance> CurrentRestoreProvenance;
  std::vector<SessionRestoreProvenance> RestoreHistory;
  SessionDocumentValidation Validation;  // always written
};

struct SessionCaptureRequest {
  std::string DeltaSummary;
};

struct SessionCaptureResult {
  bool OK = false;
  std::string Error;
  std::string UploadError;
  bool Deduped = false;
  std::string DocumentPath;
  std::string CaptureID;
  std::string SnapshotID;
  std::string CaptureEventID;
  std::string StateFingerprint;
  int64_t BlobCount = 0;
  int64_t CaptureCount = 0;
  int64_t ActiveBufferCount = 0;
  int64_t MaxMilestones = 0;
};

struct SessionSnapshotRestoreResult {
  bool OK = false;
  std::string Error;
  std::string UploadError;
  std::string DocumentPath;
  std::string SnapshotID;
  std::string SourceCaptureID;
  std::string PreRestoreSnapshotID;
  std::string PreRestoreCaptureID;
  std::vector<std::string> MaterializedFiles;
  std::vector<SessionCaptureFile> RestoreEssentialFiles;
  std::optional<SessionRestoreProvenance> Provenance;
  SessionDocumentValidation Validation;
  std::optional<SessionCaptureResult> PreRestoreCaptureResult;
};

struct SessionCaptureMetadataUpdate {
  std::string Title;  // left out of the request when empty
  std::string Notes;  // left out of the request when empty
  bool Visible = false;
  int64_t Order = 0;
};

struct SessionCaptureMetadataResult {
  bool OK = false;
  std::string Error;
  std::string UploadError;
  std::string DocumentPath;
  SessionCapture Capture;
  SessionDocumentValidation Validation;
};

struct SessionCaptureDeleteResult {
  bool OK = false;
  std::string Error;
  std::string UploadError;
  std::string DocumentPath;
  std::string DeletedCaptureID;
  int64_t DeletedVisibleCount = 0;
  int64_t DeletedActiveBufferCount = 0;
  int64_t CaptureCount = 0;
  int64_t ActiveBufferCount = 0;
  SessionDocumentValidation Validation;
};

#define TAVREL_SESSION_JSON(T)              \
  Status FromJson(const Json& j, T& out); \
  Json ToJson(const T& v);
TAVREL_SESSION_JSON(SessionMessageRange)
TAVREL_SESSION_JSON(SessionCaptureEvent)
TAVREL_SESSION_JSON(SessionCaptureFile)
TAVREL_SESSION_JSON(SessionCaptureScreenshot)
TAVREL_SESSION_JSON(SessionSnapshotRelation)
TAVREL_SESSION_JSON(SessionCaptureCompaction)
TAVREL_SESSION_JSON(SessionCapture)
TAVREL_SESSION_JSON(SessionRestoreProvenance)
TAVREL_SESSION_JSON(SessionDocumentValidation)
TAVREL_SESSION_JSON(SessionDocument)
TAVREL_SESSION_JSON(SessionCaptureRequest)
TAVREL_SESSION_JSON(SessionCaptureResult)
TAVREL_SESSION_JSON(SessionSnapshotRestoreResult)
TAVREL_SESSION_JSON(SessionCaptureMetadataUpdate)
TAVREL_SESSION_JSON(SessionCaptureMetadataResult)
TAVREL_SESSION_JSON(SessionCaptureDeleteResult)
#undef TAVREL_SESSION_JSON

// ---- previews ----

// Captured states with a promoted screenshot get it as a data URL in
// PreviewDataURL when a document is read (or the reason in PreviewError):
// at most this many per read, each at most kMaxPreviewBytes.
inline constexpr int kMaxPreviews = 12;
inline constexpr int64_t kMaxPreviewBytes = 2097152;

// ---- capsule routes ----
// Each takes the session's base address (trailing "/" dropped) and token
// (the "session_token" cookie when set). Ids go into the path escaped as one
// segment; a blank id sends nothing.

// GET /agent/session-document, with previews attached from the capsule's
// blob route (recorded digests are not checked on this path). 404 and 501
// give an empty document without error.
Result<SessionDocument> FetchSessionDocument(const Context& ctx, const Client& client,
                                             const std::string& baseAddress, std::string_view token);

// The action routes answer their result together with the error: a 200
// with "ok" false gives a plain error of the result's (or the route's
// fallback) text, another status a RuntimeError {status, body}.
std::pair<SessionCaptureResult, tavrel::Error> RequestSessionCapture(
    const Context& ctx, const Client& client, const std::string& baseAddress, std::string_view token,
    std::string_view deltaSummary);
std::pair<SessionSnapshotRestoreResult, tavrel::Error> RestoreSessionSnapshot(
    const Context& ctx, const Client& client, const std::string& baseAddress, std::string_view token,
    std::string_view snapshotID);
std::pair<SessionCaptureMetadataResult, tavrel::Error> UpdateSessionCaptureMetadata(
    const Context& ctx, const Client& client, const std::string& baseAddress, std::string_view token,
    std::string_view captureID, const SessionCaptureMetadataUpdate& update);
std::pair<SessionCaptureDeleteResult, tavrel::Error> DeleteSessionCapture(
    const Context& ctx, const Client& client, const std::string& baseAddress, std::string_view token,
    std::string_view captureID);

// ---- the project copy ----
// The document a project keeps in its working area: ".session-document.json"
// or, when that is absent, "session-document.json"; its blobs are files in
// ".session-objects" named by 64 lower-case hex digits, referred to by paths
// relative to the working area. Blobs are opened below the working area
// without following links and must be regular files.

// The most of the document file that is read: the agent in the capsule
// writes it, so it gets the limit of a capsule's answers. A larger file is
// the RuntimeError "project session document is larger than 67108864
// bytes" / "captured states are not available" {path}.
inline constexpr int64_t kMaxProjectSessionDocumentBytes = kMaxAnswerBytes;

// The document's path: the first of the two names whose status can be
// read. Neither there: "project session document: <not-exist text>", a
// not-exist error (IsErrno(err, ENOENT)).
Result<std::string> ProjectSessionDocumentPath(const std::string& workingArea);

// The document file as a record, without previews. A file that does not
// decode is the RuntimeError "project session document is invalid" /
// "captured states are not available" {path}; no document is the
// not-exist error of ProjectSessionDocumentPath. Exports read it here.
Result<SessionDocument> readProjectSessionDocumentFile(const std::string& workingArea);

// The project's captured states with previews from its blobs (digests
// checked). No document gives, without error, an empty document with
// documentPath "session-document.json" and error "No captured states yet.".
// A blank working area: "project directory is required".
Result<SessionDocument> ReadProjectSessionDocument(const Context& ctx, std::string_view workingArea);

// Local edits of the project copy while no app runs. The document is
// changed as a free-form object, so keys and values this program does not
// know survive; every check comes before one atomic write, so a failure
// leaves the file as it was. Errors: "capture id is required", "captured
// states are not available" (no document), "session document captures is
// invalid" (a list that is no list), "unknown captured state: <id>".
Result<SessionCaptureMetadataResult> UpdateProjectSessionCaptureMetadata(
    const Context& ctx, std::string_view workingArea, std::string_view captureID,
    const SessionCaptureMetadataUpdate& update);
Result<SessionCaptureDeleteResult> DeleteProjectSessionCapture(const Context& ctx, std::string_view workingArea,
                                                               std::string_view captureID);

// The absolute path of a document's blob path below the working area.
// Errors: "blob path is required", "blob path must be project-relative",
// "blob path escapes project".
Result<std::string> safeProjectBlobPath(std::string_view workingArea, std::string_view blobPath);

}  // namespace tavrel::session
