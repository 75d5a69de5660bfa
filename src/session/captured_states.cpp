/*
 * Maps the records of a session document to and from JSON and calls the capsule routes that read
 * or change it. FetchSessionDocument decodes the document first and then lets
 * populateCapturePreviews fetch screenshots one by one, so a failed preview ends up as text in its
 * capture and not as a failure of the whole read. The actions that take an id check it before
 * anything is sent, and all of them share doAction, which turns transport, decoding, status and
 * the "ok" flag into one pair of result and error. Nothing but constants is kept between calls.
 */
#include "session/captured_states.h"

#include "base/crypto.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "session/capsule_json.h"
#include "session/captured_states_internal.h"
#include "session/model.h"

namespace tavrel::session {

// ---- records ----

TAVREL_JSON_RECORD(SessionMessageRange, f("start", r.Start)("end", r.End))

TAVREL_JSON_RECORD(SessionCaptureEvent,
    f("eventId", r.EventID)("requestedAt", r.RequestedAt)("linkedSnapshotId", r.LinkedSnapshotID)
     ("relationToSnapshot", r.RelationToSnapshot)("auto", r.Auto)("trigger", r.Trigger)
     ("materiality", r.Materiality)("messageRange", r.MessageRange)("deltaSummary", r.DeltaSummary))

TAVREL_JSON_RECORD(SessionCaptureFile,
    f("path", r.Path)("blob", r.Blob)("sha256", r.SHA256)("sizeBytes", r.SizeBytes)
     ("mediaType", r.MediaType)("stateKind", r.StateKind)("valueEncoding", r.ValueEncoding)
     ("targetPath", r.TargetPath))

TAVREL_JSON_RECORD(SessionCaptureScreenshot,
    f("blob", r.Blob)("sha256", r.SHA256)("sizeBytes", r.SizeBytes)("mediaType", r.MediaType))

TAVREL_JSON_RECORD(SessionSnapshotRelation,
    f("projectFiles", r.ProjectFiles)("screenshot", r.Screenshot)
     ("conversationRange", r.ConversationRange))

TAVREL_JSON_RECORD(SessionCaptureCompaction,
    f("strategy", r.Strategy)("rawCaptureCount", r.RawCaptureCount)
     ("rawCaptureIds", r.RawCaptureIDs)("retainedRawCaptureId", r.RetainedRawCaptureID))

TAVREL_JSON_RECORD(SessionCapture,
    f("id", r.ID)("recordType", r.RecordType)("snapshotId", r.SnapshotID)
     ("snapshotCreatedAt", r.SnapshotCreatedAt)("createdAt", r.CreatedAt)
     ("metadataUpdatedAt", r.MetadataUpdatedAt)("latestCaptureEventId", r.LatestCaptureEventID)
     ("promotionStatus", r.PromotionStatus)("promotionBlockedReason", r.PromotionBlockedReason)
     ("screenshotUnavailableReason", r.ScreenshotUnavailableReason)("title", r.Title)
     ("notes", r.Notes)("trigger", r.Trigger)("materiality", r.Materiality)
     ("deltaSummary", r.DeltaSummary)("auto", r.Auto)("visible", r.Visible)("order", r.Order)
     ("messageRange", r.MessageRange)("captureEvents", r.CaptureEvents)
     ("outputFiles", r.OutputFiles)("restoreEssentialFiles", r.RestoreEssentialFiles)
     ("stateFingerprint", r.StateFingerprint)
     ("snapshotStateFingerprint", r.SnapshotStateFingerprint)("screenshot", r.Screenshot)
     ("snapshotRelation", r.SnapshotRelation)("compaction", r.Compaction)
     ("previewDataUrl", r.PreviewDataURL)("previewError", r.PreviewError))

bool SessionCapture::hasPromotedScreenshot() const {
  // The optional Screenshot is tested before it is dereferenced, so this order of conditions
  // matters. An empty media type passes because previewMediaType settles on an image type later;
  // "text/html" does not pass.
  return PromotionStatus == "promoted" && SnapshotRelation.Screenshot == "aligned" && Screenshot &&
         !Screenshot->Blob.empty() && (Screenshot->MediaType.empty() || HasPrefix(Screenshot->MediaType, "image/"));
}

// JsonAlways in the records from here on keeps a key that would otherwise be left out when empty.
// In SessionCaptureMetadataUpdate this matters for meaning: visible false and order 0 are settings
// in their own right, and without the mark a request to hide a capture would not mention visible
// at all.
TAVREL_JSON_RECORD(SessionRestoreProvenance,
    f("restoredAt", r.RestoredAt)("mode", r.Mode)("sourceSnapshotId", r.SourceSnapshotID)
     ("sourceCaptureId", r.SourceCaptureID)("preRestoreSnapshotId", r.PreRestoreSnapshotID)
     ("preRestoreCaptureId", r.PreRestoreCaptureID)
     ("preRestoreStateFingerprint", r.PreRestoreStateFingerprint)
     ("materializedFiles", r.MaterializedFiles)("restoreEssentialFiles", r.RestoreEssentialFiles))

TAVREL_JSON_RECORD(SessionDocumentValidation,
    f("ok", r.OK, JsonAlways)("error", r.Error)("captureCount", r.CaptureCount)
     ("activeBufferCount", r.ActiveBufferCount)("blobCount", r.BlobCount))

TAVREL_JSON_RECORD(SessionDocument,
    f("ok", r.OK, JsonAlways)("error", r.Error)("documentPath", r.DocumentPath)("schema", r.Schema)
     ("schemaVersion", r.SchemaVersion)("sessionId", r.SessionID)("appId", r.AppID)
     ("createdAt", r.CreatedAt)("updatedAt", r.UpdatedAt)("maxMilestones", r.MaxMilestones)
     ("captures", r.Captures, JsonAlways)("activeCaptureBuffer", r.ActiveCaptureBuffer, JsonAlways)
     ("currentRestoreProvenance", r.CurrentRestoreProvenance)("restoreHistory", r.RestoreHistory)
     ("validation", r.Validation))

TAVREL_JSON_RECORD(SessionCaptureRequest, f("deltaSummary", r.DeltaSummary))

TAVREL_JSON_RECORD(SessionCaptureResult,
    f("ok", r.OK, JsonAlways)("error", r.Error)("uploadError", r.UploadError)("deduped", r.Deduped)
     ("documentPath", r.DocumentPath)("captureId", r.CaptureID)("snapshotId", r.SnapshotID)
     ("captureEventId", r.CaptureEventID)("stateFingerprint", r.StateFingerprint)
     ("blobCount", r.BlobCount)("captureCount", r.CaptureCount)
     ("activeBufferCount", r.ActiveBufferCount)("maxMilestones", r.MaxMilestones))

TAVREL_JSON_RECORD(SessionSnapshotRestoreResult,
    f("ok", r.OK, JsonAlways)("error", r.Error)("uploadError", r.UploadError)
     ("documentPath", r.DocumentPath)("snapshotId", r.SnapshotID)
     ("sourceCaptureId", r.SourceCaptureID)("preRestoreSnapshotId", r.PreRestoreSnapshotID)
     ("preRestoreCaptureId", r.PreRestoreCaptureID)("materializedFiles", r.MaterializedFiles)
     ("restoreEssentialFiles", r.RestoreEssentialFiles)("provenance", r.Provenance)
     ("validation", r.Validation)("preRestoreCaptureResult", r.PreRestoreCaptureResult))

TAVREL_JSON_RECORD(SessionCaptureMetadataUpdate,
    f("title", r.Title)("notes", r.Notes)("visible", r.Visible, JsonAlways)
     ("order", r.Order, JsonAlways))

TAVREL_JSON_RECORD(SessionCaptureMetadataResult,
    f("ok", r.OK, JsonAlways)("error", r.Error)("uploadError", r.UploadError)
     ("documentPath", r.DocumentPath)("capture", r.Capture)("validation", r.Validation))

TAVREL_JSON_RECORD(SessionCaptureDeleteResult,
    f("ok", r.OK, JsonAlways)("error", r.Error)("uploadError", r.UploadError)
     ("documentPath", r.DocumentPath)("deletedCaptureId", r.DeletedCaptureID)
     ("deletedVisibleCount", r.DeletedVisibleCount)
     ("deletedActiveBufferCount", r.DeletedActiveBufferCount)("captureCount", r.CaptureCount)
     ("activeBufferCount", r.ActiveBufferCount)("validation", r.Validation))

// ---- previews ----

std::string dataURL(std::string_view mediaType, std::string_view bytes) {
  // "image/png" with the bytes "abc" gives "data:image/png;base64,YWJj". The media type goes in as
  // it stands, so the caller has to choose a fitting one.
  return fmt::format("data:{};base64,{}", mediaType, Base64Encode(bytes));
}

// Works in the order of the list and changes the captures in place. A capture left without both
// preview fields either has no promoted screenshot or came after the loop had stopped. Passing
// null for stopWhenDone means the loop ends only at the limit or the end of the list.
void attachPreviews(const Context* stopWhenDone, std::vector<SessionCapture>& captures,
                    const PreviewLoader& load) {
  int attached = 0;
  for (SessionCapture& c : captures) {
    if (attached >= kMaxPreviews || (stopWhenDone != nullptr && stopWhenDone->Done())) return;
    if (!c.hasPromotedScreenshot()) continue;
    // The recorded size spares a pointless load. It is only what the document claims, so a loader
    // still has to limit the bytes it really reads.
    if (c.Screenshot->SizeBytes > kMaxPreviewBytes) {
      c.PreviewError = "preview is too large";
      continue;
    }
    Result<std::string> url = load(*c.Screenshot);
    if (!url.ok()) {
      // A failure belongs to this capture alone, and the loop goes on with the next one.
      c.PreviewError = url.error().message();
      continue;
    }
    c.PreviewDataURL = std::move(*url);
    // Only successes count towards kMaxPreviews: with 3 failures among the first 15 eligible
    // captures, the other 12 still get their previews.
    ++attached;
  }
}

// ---- capsule routes ----

namespace {

// Every route called here is this path plus a suffix; the empty suffix is the document itself.
constexpr std::string_view kDocumentRoute = "/agent/session-document";
// Bounds how much of a failed blob answer is kept for the error's "body" detail.
constexpr int64_t kMaxBlobErrorBytes = 4096;

// The texts by which doAction reports a failed action. fallback also stands in when a 200 answer
// says "ok" false without an error text; message is used only for a status other than 200.
struct ActionRoute {
  const char* fallback;  // also the user message of the RuntimeError
  const char* message;   // the RuntimeError's message for another status
};

constexpr ActionRoute kCaptureRoute{"capture could not be recorded",
                                    "session capture route returned a non-OK status"};
constexpr ActionRoute kRestoreRoute{"captured state could not be restored",
                                    "session snapshot restore route returned a non-OK status"};
constexpr ActionRoute kMetadataRoute{"capture metadata could not be saved",
                                     "session capture metadata route returned a non-OK status"};
constexpr ActionRoute kDeleteRoute{"capture could not be deleted",
                                   "session capture delete route returned a non-OK status"};

// The suffix brings its own leading "/" and must already be escaped, since it is appended
// unchanged.
std::string routeURL(std::string_view baseAddress, std::string_view suffix) {
  return TrimTrailingSlashes(baseAddress) + std::string(kDocumentRoute) + std::string(suffix);
}

// Sends one action request and reads its answer by the shared rule.
template <typename R>
std::pair<R, tavrel::Error> doAction(const Context& ctx, const Client& client, const ActionRoute& route,
                                     std::string method, std::string address, std::string_view token,
                                     std::optional<Json> body) {
  // R needs the members OK and Error and a FromJson overload. If sending, reading or decoding
  // fails, the caller gets a default R beside the error; once the answer is decoded, the result is
  // returned even when the action failed, so its details stay available.
  HttpRequest req = capsuleRequest(client, std::move(method), std::move(address), token);
  // An action without a body, such as the delete, also goes without this Content-Type; an empty
  // object still counts as a body.
  if (body) {
    req.body = DumpJson(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  Result<HttpResponse> res = HttpDo(ctx, req);
  if (!res.ok()) return {R{}, res.error()};
  ReadJSON answer = readJSONResponse(*res);
  if (answer.Err) return {R{}, answer.Err};
  R result;
  // An empty answer is not decoded and leaves result at its defaults. OK is then false, so a 200
  // without content is reported as a failure with the fallback text.
  if (!answer.Raw.empty()) {
    // Decoding comes before the look at the status, so a member of the wrong type gives the
    // decoding error whatever the status was.
    Status decoded = FromJson(answer.Payload, result);
    if (!decoded.ok()) return {R{}, decoded.error()};
  }
  if (res->status == 200) {
    if (result.OK) return {std::move(result), tavrel::Error()};
    // The text is stored in the result too, so result and error agree: a capture answered with
    // {"ok":false} carries "capture could not be recorded" in both.
    if (result.Error.empty()) result.Error = route.fallback;
    // The error copies its text before result is moved from in the return.
    tavrel::Error err(result.Error);
    return {std::move(result), err};
  }
  if (result.Error.empty()) result.Error = textMember(answer.Payload, "error");
  return {std::move(result), NewRuntimeError(route.message, route.fallback,
                                             {{"status", res->status}, {"body", answer.Raw}})};
}

// Gives the refusal in the same pair shape as doAction, for example "snapshot id is required".
template <typename R>
std::pair<R, tavrel::Error> idRequired(const char* what) {
  return {R{}, tavrel::Error(fmt::format("{} id is required", what))};
}

}  // namespace

Result<SessionDocument> FetchSessionDocument(const Context& ctx, const Client& client,
                                             const std::string& baseAddress, std::string_view token) {
  JSONAnswer answer = getJSONWithCookie(ctx, client, routeURL(baseAddress, ""), token);
  if (answer.Err) return answer.Err;
  // These statuses count as having no document: OK stays false and Error holds the reason, so
  // callers must look at doc.OK as well as at the Result.
  if (answer.Status == 404 || answer.Status == 501) {
    SessionDocument doc;
    doc.Error = textMember(answer.Payload, "error");
    if (doc.Error.empty()) doc.Error = "session document is not available";
    return doc;
  }
  // Checked before decoding, so the JSON of an error answer is not taken for a document.
  if (answer.Status != 200) {
    return NewRuntimeError("session document route returned a non-OK status", "captured states are not available",
                           {{"status", answer.Status}, {"payload", answer.Payload}});
  }
  SessionDocument doc;
  if (!FromJson(answer.Payload, doc).ok()) {
    return NewRuntimeError("session document payload is invalid", "captured states are not available",
                           {{"payload", answer.Payload}});
  }
  // Needs the decoded captures, and so comes last; it reports nothing back because its failures
  // are kept in PreviewError.
  populateCapturePreviews(ctx, client, baseAddress, token, doc);
  return doc;
}

std::pair<SessionCaptureResult, tavrel::Error> RequestSessionCapture(const Context& ctx, const Client& client,
                                                                     const std::string& baseAddress,
                                                                     std::string_view token,
                                                                     std::string_view deltaSummary) {
  SessionCaptureRequest body{std::string(deltaSummary)};
  return doAction<SessionCaptureResult>(ctx, client, kCaptureRoute, "POST", routeURL(baseAddress, "/capture"),
                                        token, ToJson(body));
}

std::pair<SessionSnapshotRestoreResult, tavrel::Error> RestoreSessionSnapshot(const Context& ctx,
                                                                              const Client& client,
                                                                              const std::string& baseAddress,
                                                                              std::string_view token,
                                                                              std::string_view snapshotID) {
  // Trimming serves only this test; the id is sent as given, with surrounding spaces escaped along
  // with the rest.
  if (TrimSpace(snapshotID).empty()) return idRequired<SessionSnapshotRestoreResult>("snapshot");
  return doAction<SessionSnapshotRestoreResult>(
      ctx, client, kRestoreRoute, "POST", routeURL(baseAddress, "/snapshots/" + url::PathEscape(snapshotID) + "/restore"),
      token, Json::object());
}

std::pair<SessionCaptureMetadataResult, tavrel::Error> UpdateSessionCaptureMetadata(
    const Context& ctx, const Client& client, const std::string& baseAddress, std::string_view token,
    std::string_view captureID, const SessionCaptureMetadataUpdate& update) {
  if (TrimSpace(captureID).empty()) return idRequired<SessionCaptureMetadataResult>("capture");
  return doAction<SessionCaptureMetadataResult>(ctx, client, kMetadataRoute, "PATCH",
                                                routeURL(baseAddress, "/captures/" + url::PathEscape(captureID)),
                                                token, ToJson(update));
}

std::pair<SessionCaptureDeleteResult, tavrel::Error> DeleteSessionCapture(const Context& ctx, const Client& client,
                                                                          const std::string& baseAddress,
                                                                          std::string_view token,
                                                                          std::string_view captureID) {
  if (TrimSpace(captureID).empty()) return idRequired<SessionCaptureDeleteResult>("capture");
  // nullopt, unlike an empty object, makes doAction send neither a body nor a Content-Type.
  return doAction<SessionCaptureDeleteResult>(ctx, client, kDeleteRoute, "DELETE",
                                              routeURL(baseAddress, "/captures/" + url::PathEscape(captureID)),
                                              token, std::nullopt);
}

Result<std::string> sessionDocumentBlobURL(std::string_view baseAddress, std::string_view blobPath,
                                           std::string_view mediaType) {
  // Here, unlike with the ids, the trimmed text is what gets sent. The blob path travels as a
  // query value and not as part of the route's path.
  std::string blob = TrimSpace(blobPath);
  if (blob.empty()) return tavrel::Error("blob path is required");
  url::Values query{{"path", {blob}}};
  std::string type = TrimSpace(mediaType);
  if (!type.empty()) query["mediaType"] = {type};
  return routeURL(baseAddress, "/blob") + "?" + url::EncodeQuery(query);
}

// The recorded type wins over the one from the source, and the result always begins with "image/".
// With nothing recorded, "image/webp" from the source is kept, while "text/html" gives
// "image/png".
std::string previewMediaType(std::string_view recorded, std::string_view fromSource) {
  if (HasPrefix(recorded, "image/")) return std::string(recorded);
  if (HasPrefix(fromSource, "image/")) return std::string(fromSource);
  return "image/png";
}

Result<std::string> fetchSessionDocumentBlobDataURL(const Context& ctx, const Client& client,
                                                    const std::string& baseAddress, std::string_view token,
                                                    const SessionCaptureScreenshot& screenshot) {
  TAVREL_ASSIGN_OR_RETURN(std::string address,
                          sessionDocumentBlobURL(baseAddress, screenshot.Blob, screenshot.MediaType));
  HttpRequest req = capsuleRequest(client, "GET", std::move(address), token);
  // Read through a limit chosen by the status: one byte past the preview
  // limit tells an oversized blob; error bodies are cut short.
  static const tavrel::Error kLimitReached("limit reached");
  // The callbacks below fill these locals by reference, which holds because they are used by the
  // HttpDo call within this function. The status is kept here because a transfer stopped at the
  // limit ends in an error and leaves no response to ask.
  int status = 0;
  std::string contentType;
  std::string body;
  int64_t limit = 0;
  req.on_head = [&](const HttpResponse& head) {
    status = head.status;
    contentType = head.headers.Get("Content-Type");
    // Has to be set before the first chunk arrives, as limit starts at 0 and would leave no room
    // for any byte.
    limit = status == 200 ? kMaxPreviewBytes + 1 : kMaxBlobErrorBytes;
    return OK();
  };
  req.body_sink = [&](std::string_view chunk) -> Status {
    // With 2097000 bytes held and a limit of 2097153, room is 153: a chunk of 500 adds 153 bytes
    // and stops the transfer. The body never grows past limit, which keeps this subtraction from
    // wrapping.
    size_t room = static_cast<size_t>(limit) - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) return kLimitReached;
    return OK();
  };
  Result<HttpResponse> res = HttpDo(ctx, req);
  // Stopping at the limit is expected and goes on to the checks below; any other error is returned
  // as it is.
  if (!res.ok() && !res.error().Is(kLimitReached)) return res.error();
  if (status != 200) {
    return NewRuntimeError("session document blob route returned a non-OK status", "capture preview is not available",
                           {{"status", status}, {"body", body}});
  }
  // A blob of exactly 2097152 bytes passes; the one extra byte allowed by limit is what shows that
  // there was more.
  if (static_cast<int64_t>(body.size()) > kMaxPreviewBytes) return tavrel::Error("preview is too large");
  return dataURL(previewMediaType(screenshot.MediaType, contentType), body);
}

void populateCapturePreviews(const Context& ctx, const Client& client, const std::string& baseAddress,
                             std::string_view token, SessionDocument& doc) {
  // Covers Captures but not ActiveCaptureBuffer. With nullptr the loop does not watch ctx itself;
  // ctx reaches only the single fetches, whose errors land in PreviewError.
  attachPreviews(nullptr, doc.Captures, [&](const SessionCaptureScreenshot& s) {
    return fetchSessionDocumentBlobDataURL(ctx, client, baseAddress, token, s);
  });
}

}  // namespace tavrel::session
