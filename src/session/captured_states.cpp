#include "session/captured_states.h"

#include "base/crypto.h"
#include "base/json_omit.h"
#include "base/text.h"
#include "base/url.h"
#include "session/capsule_json.h"
#include "session/captured_states_internal.h"
#include "session/model.h"

namespace tavrel::session {

namespace {

template <typename T>
void putList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = ToJsonValue(v);
}

template <typename T>
void putRecord(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = ToJson(*v);
}

}  // namespace

// ---- records ----

Status FromJson(const Json& j, SessionMessageRange& out) {
  JsonFields f(j);
  f("start", out.Start)("end", out.End);
  return f.status();
}

Json ToJson(const SessionMessageRange& v) {
  Json j = Json::object();
  PutInt(j, "start", v.Start);
  PutInt(j, "end", v.End);
  return j;
}

Status FromJson(const Json& j, SessionCaptureEvent& out) {
  JsonFields f(j);
  f("eventId", out.EventID)("requestedAt", out.RequestedAt)("linkedSnapshotId", out.LinkedSnapshotID)(
      "relationToSnapshot", out.RelationToSnapshot)("auto", out.Auto)("trigger", out.Trigger)(
      "materiality", out.Materiality)("messageRange", out.MessageRange)("deltaSummary", out.DeltaSummary);
  return f.status();
}

Json ToJson(const SessionCaptureEvent& v) {
  Json j = Json::object();
  PutText(j, "eventId", v.EventID);
  PutText(j, "requestedAt", v.RequestedAt);
  PutText(j, "linkedSnapshotId", v.LinkedSnapshotID);
  PutText(j, "relationToSnapshot", v.RelationToSnapshot);
  PutFlag(j, "auto", v.Auto);
  PutText(j, "trigger", v.Trigger);
  PutText(j, "materiality", v.Materiality);
  putRecord(j, "messageRange", v.MessageRange);
  PutText(j, "deltaSummary", v.DeltaSummary);
  return j;
}

Status FromJson(const Json& j, SessionCaptureFile& out) {
  JsonFields f(j);
  f("path", out.Path)("blob", out.Blob)("sha256", out.SHA256)("sizeBytes", out.SizeBytes)(
      "mediaType", out.MediaType)("stateKind", out.StateKind)("valueEncoding", out.ValueEncoding)(
      "targetPath", out.TargetPath);
  return f.status();
}

Json ToJson(const SessionCaptureFile& v) {
  Json j = Json::object();
  PutText(j, "path", v.Path);
  PutText(j, "blob", v.Blob);
  PutText(j, "sha256", v.SHA256);
  PutInt(j, "sizeBytes", v.SizeBytes);
  PutText(j, "mediaType", v.MediaType);
  PutText(j, "stateKind", v.StateKind);
  PutText(j, "valueEncoding", v.ValueEncoding);
  PutText(j, "targetPath", v.TargetPath);
  return j;
}

Status FromJson(const Json& j, SessionCaptureScreenshot& out) {
  JsonFields f(j);
  f("blob", out.Blob)("sha256", out.SHA256)("sizeBytes", out.SizeBytes)("mediaType", out.MediaType);
  return f.status();
}

Json ToJson(const SessionCaptureScreenshot& v) {
  Json j = Json::object();
  PutText(j, "blob", v.Blob);
  PutText(j, "sha256", v.SHA256);
  PutInt(j, "sizeBytes", v.SizeBytes);
  PutText(j, "mediaType", v.MediaType);
  return j;
}

Status FromJson(const Json& j, SessionSnapshotRelation& out) {
  JsonFields f(j);
  f("projectFiles", out.ProjectFiles)("screenshot", out.Screenshot)("conversationRange", out.ConversationRange);
  return f.status();
}

Json ToJson(const SessionSnapshotRelation& v) {
  Json j = Json::object();
  PutText(j, "projectFiles", v.ProjectFiles);
  PutText(j, "screenshot", v.Screenshot);
  PutText(j, "conversationRange", v.ConversationRange);
  return j;
}

Status FromJson(const Json& j, SessionCaptureCompaction& out) {
  JsonFields f(j);
  f("strategy", out.Strategy)("rawCaptureCount", out.RawCaptureCount)("rawCaptureIds", out.RawCaptureIDs)(
      "retainedRawCaptureId", out.RetainedRawCaptureID);
  return f.status();
}

Json ToJson(const SessionCaptureCompaction& v) {
  Json j = Json::object();
  PutText(j, "strategy", v.Strategy);
  PutInt(j, "rawCaptureCount", v.RawCaptureCount);
  putList(j, "rawCaptureIds", v.RawCaptureIDs);
  PutText(j, "retainedRawCaptureId", v.RetainedRawCaptureID);
  return j;
}

Status FromJson(const Json& j, SessionCapture& out) {
  JsonFields f(j);
  f("id", out.ID)("recordType", out.RecordType)("snapshotId", out.SnapshotID)(
      "snapshotCreatedAt", out.SnapshotCreatedAt)("createdAt", out.CreatedAt)(
      "metadataUpdatedAt", out.MetadataUpdatedAt)("latestCaptureEventId", out.LatestCaptureEventID)(
      "promotionStatus", out.PromotionStatus)("promotionBlockedReason", out.PromotionBlockedReason)(
      "screenshotUnavailableReason", out.ScreenshotUnavailableReason)("title", out.Title)("notes", out.Notes)(
      "trigger", out.Trigger)("materiality", out.Materiality)("deltaSummary", out.DeltaSummary)(
      "auto", out.Auto)("visible", out.Visible)("order", out.Order)("messageRange", out.MessageRange)(
      "captureEvents", out.CaptureEvents)("outputFiles", out.OutputFiles)(
      "restoreEssentialFiles", out.RestoreEssentialFiles)("stateFingerprint", out.StateFingerprint)(
      "snapshotStateFingerprint", out.SnapshotStateFingerprint)("screenshot", out.Screenshot)(
      "snapshotRelation", out.SnapshotRelation)("compaction", out.Compaction)(
      "previewDataUrl", out.PreviewDataURL)("previewError", out.PreviewError);
  return f.status();
}

Json ToJson(const SessionCapture& v) {
  Json j = Json::object();
  PutText(j, "id", v.ID);
  PutText(j, "recordType", v.RecordType);
  PutText(j, "snapshotId", v.SnapshotID);
  PutText(j, "snapshotCreatedAt", v.SnapshotCreatedAt);
  PutText(j, "createdAt", v.CreatedAt);
  PutText(j, "metadataUpdatedAt", v.MetadataUpdatedAt);
  PutText(j, "latestCaptureEventId", v.LatestCaptureEventID);
  PutText(j, "promotionStatus", v.PromotionStatus);
  PutText(j, "promotionBlockedReason", v.PromotionBlockedReason);
  PutText(j, "screenshotUnavailableReason", v.ScreenshotUnavailableReason);
  PutText(j, "title", v.Title);
  PutText(j, "notes", v.Notes);
  PutText(j, "trigger", v.Trigger);
  PutText(j, "materiality", v.Materiality);
  PutText(j, "deltaSummary", v.DeltaSummary);
  PutFlag(j, "auto", v.Auto);
  PutFlag(j, "visible", v.Visible);
  PutInt(j, "order", v.Order);
  putRecord(j, "messageRange", v.MessageRange);
  putList(j, "captureEvents", v.CaptureEvents);
  putList(j, "outputFiles", v.OutputFiles);
  putList(j, "restoreEssentialFiles", v.RestoreEssentialFiles);
  PutText(j, "stateFingerprint", v.StateFingerprint);
  PutText(j, "snapshotStateFingerprint", v.SnapshotStateFingerprint);
  putRecord(j, "screenshot", v.Screenshot);
  j["snapshotRelation"] = ToJson(v.SnapshotRelation);
  putRecord(j, "compaction", v.Compaction);
  PutText(j, "previewDataUrl", v.PreviewDataURL);
  PutText(j, "previewError", v.PreviewError);
  return j;
}

bool SessionCapture::hasPromotedScreenshot() const {
  return PromotionStatus == "promoted" && SnapshotRelation.Screenshot == "aligned" && Screenshot &&
         !Screenshot->Blob.empty() && (Screenshot->MediaType.empty() || HasPrefix(Screenshot->MediaType, "image/"));
}

Status FromJson(const Json& j, SessionRestoreProvenance& out) {
  JsonFields f(j);
  f("restoredAt", out.RestoredAt)("mode", out.Mode)("sourceSnapshotId", out.SourceSnapshotID)(
      "sourceCaptureId", out.SourceCaptureID)("preRestoreSnapshotId", out.PreRestoreSnapshotID)(
      "preRestoreCaptureId", out.PreRestoreCaptureID)("preRestoreStateFingerprint", out.PreRestoreStateFingerprint)(
      "materializedFiles", out.MaterializedFiles)("restoreEssentialFiles", out.RestoreEssentialFiles);
  return f.status();
}

Json ToJson(const SessionRestoreProvenance& v) {
  Json j = Json::object();
  PutText(j, "restoredAt", v.RestoredAt);
  PutText(j, "mode", v.Mode);
  PutText(j, "sourceSnapshotId", v.SourceSnapshotID);
  PutText(j, "sourceCaptureId", v.SourceCaptureID);
  PutText(j, "preRestoreSnapshotId", v.PreRestoreSnapshotID);
  PutText(j, "preRestoreCaptureId", v.PreRestoreCaptureID);
  PutText(j, "preRestoreStateFingerprint", v.PreRestoreStateFingerprint);
  putList(j, "materializedFiles", v.MaterializedFiles);
  putList(j, "restoreEssentialFiles", v.RestoreEssentialFiles);
  return j;
}

Status FromJson(const Json& j, SessionDocumentValidation& out) {
  JsonFields f(j);
  f("ok", out.OK)("error", out.Error)("captureCount", out.CaptureCount)("activeBufferCount", out.ActiveBufferCount)(
      "blobCount", out.BlobCount);
  return f.status();
}

Json ToJson(const SessionDocumentValidation& v) {
  Json j = Json::object();
  j["ok"] = v.OK;
  PutText(j, "error", v.Error);
  PutInt(j, "captureCount", v.CaptureCount);
  PutInt(j, "activeBufferCount", v.ActiveBufferCount);
  PutInt(j, "blobCount", v.BlobCount);
  return j;
}

Status FromJson(const Json& j, SessionDocument& out) {
  JsonFields f(j);
  f("ok", out.OK)("error", out.Error)("documentPath", out.DocumentPath)("schema", out.Schema)(
      "schemaVersion", out.SchemaVersion)("sessionId", out.SessionID)("appId", out.AppID)(
      "createdAt", out.CreatedAt)("updatedAt", out.UpdatedAt)("maxMilestones", out.MaxMilestones)(
      "captures", out.Captures)("activeCaptureBuffer", out.ActiveCaptureBuffer)(
      "currentRestoreProvenance", out.CurrentRestoreProvenance)("restoreHistory", out.RestoreHistory)(
      "validation", out.Validation);
  return f.status();
}

Json ToJson(const SessionDocument& v) {
  Json j = Json::object();
  j["ok"] = v.OK;
  PutText(j, "error", v.Error);
  PutText(j, "documentPath", v.DocumentPath);
  PutText(j, "schema", v.Schema);
  PutInt(j, "schemaVersion", v.SchemaVersion);
  PutText(j, "sessionId", v.SessionID);
  PutText(j, "appId", v.AppID);
  PutText(j, "createdAt", v.CreatedAt);
  PutText(j, "updatedAt", v.UpdatedAt);
  PutInt(j, "maxMilestones", v.MaxMilestones);
  j["captures"] = ToJsonValue(v.Captures);
  j["activeCaptureBuffer"] = ToJsonValue(v.ActiveCaptureBuffer);
  putRecord(j, "currentRestoreProvenance", v.CurrentRestoreProvenance);
  putList(j, "restoreHistory", v.RestoreHistory);
  j["validation"] = ToJson(v.Validation);
  return j;
}

Status FromJson(const Json& j, SessionCaptureRequest& out) {
  JsonFields f(j);
  f("deltaSummary", out.DeltaSummary);
  return f.status();
}

Json ToJson(const SessionCaptureRequest& v) {
  Json j = Json::object();
  PutText(j, "deltaSummary", v.DeltaSummary);
  return j;
}

Status FromJson(const Json& j, SessionCaptureResult& out) {
  JsonFields f(j);
  f("ok", out.OK)("error", out.Error)("uploadError", out.UploadError)("deduped", out.Deduped)(
      "documentPath", out.DocumentPath)("captureId", out.CaptureID)("snapshotId", out.SnapshotID)(
      "captureEventId", out.CaptureEventID)("stateFingerprint", out.StateFingerprint)("blobCount", out.BlobCount)(
      "captureCount", out.CaptureCount)("activeBufferCount", out.ActiveBufferCount)(
      "maxMilestones", out.MaxMilestones);
  return f.status();
}

Json ToJson(const SessionCaptureResult& v) {
  Json j = Json::object();
  j["ok"] = v.OK;
  PutText(j, "error", v.Error);
  PutText(j, "uploadError", v.UploadError);
  PutFlag(j, "deduped", v.Deduped);
  PutText(j, "documentPath", v.DocumentPath);
  PutText(j, "captureId", v.CaptureID);
  PutText(j, "snapshotId", v.SnapshotID);
  PutText(j, "captureEventId", v.CaptureEventID);
  PutText(j, "stateFingerprint", v.StateFingerprint);
  PutInt(j, "blobCount", v.BlobCount);
  PutInt(j, "captureCount", v.CaptureCount);
  PutInt(j, "activeBufferCount", v.ActiveBufferCount);
  PutInt(j, "maxMilestones", v.MaxMilestones);
  return j;
}

Status FromJson(const Json& j, SessionSnapshotRestoreResult& out) {
  JsonFields f(j);
  f("ok", out.OK)("error", out.Error)("uploadError", out.UploadError)("documentPath", out.DocumentPath)(
      "snapshotId", out.SnapshotID)("sourceCaptureId", out.SourceCaptureID)(
      "preRestoreSnapshotId", out.PreRestoreSnapshotID)("preRestoreCaptureId", out.PreRestoreCaptureID)(
      "materializedFiles", out.MaterializedFiles)("restoreEssentialFiles", out.RestoreEssentialFiles)(
      "provenance", out.Provenance)("validation", out.Validation)(
      "preRestoreCaptureResult", out.PreRestoreCaptureResult);
  return f.status();
}

Json ToJson(const SessionSnapshotRestoreResult& v) {
  Json j = Json::object();
  j["ok"] = v.OK;
  PutText(j, "error", v.Error);
  PutText(j, "uploadError", v.UploadError);
  PutText(j, "documentPath", v.DocumentPath);
  PutText(j, "snapshotId", v.SnapshotID);
  PutText(j, "sourceCaptureId", v.SourceCaptureID);
  PutText(j, "preRestoreSnapshotId", v.PreRestoreSnapshotID);
  PutText(j, "preRestoreCaptureId", v.PreRestoreCaptureID);
  putList(j, "materializedFiles", v.MaterializedFiles);
  putList(j, "restoreEssentialFiles", v.RestoreEssentialFiles);
  putRecord(j, "provenance", v.Provenance);
  j["validation"] = ToJson(v.Validation);
  putRecord(j, "preRestoreCaptureResult", v.PreRestoreCaptureResult);
  return j;
}

Status FromJson(const Json& j, SessionCaptureMetadataUpdate& out) {
  JsonFields f(j);
  f("title", out.Title)("notes", out.Notes)("visible", out.Visible)("order", out.Order);
  return f.status();
}

Json ToJson(const SessionCaptureMetadataUpdate& v) {
  Json j = Json::object();
  PutText(j, "title", v.Title);
  PutText(j, "notes", v.Notes);
  j["visible"] = v.Visible;
  j["order"] = v.Order;
  return j;
}

Status FromJson(const Json& j, SessionCaptureMetadataResult& out) {
  JsonFields f(j);
  f("ok", out.OK)("error", out.Error)("uploadError", out.UploadError)("documentPath", out.DocumentPath)(
      "capture", out.Capture)("validation", out.Validation);
  return f.status();
}

Json ToJson(const SessionCaptureMetadataResult& v) {
  Json j = Json::object();
  j["ok"] = v.OK;
  PutText(j, "error", v.Error);
  PutText(j, "uploadError", v.UploadError);
  PutText(j, "documentPath", v.DocumentPath);
  j["capture"] = ToJson(v.Capture);
  j["validation"] = ToJson(v.Validation);
  return j;
}

Status FromJson(const Json& j, SessionCaptureDeleteResult& out) {
  JsonFields f(j);
  f("ok", out.OK)("error", out.Error)("uploadError", out.UploadError)("documentPath", out.DocumentPath)(
      "deletedCaptureId", out.DeletedCaptureID)("deletedVisibleCount", out.DeletedVisibleCount)(
      "deletedActiveBufferCount", out.DeletedActiveBufferCount)("captureCount", out.CaptureCount)(
      "activeBufferCount", out.ActiveBufferCount)("validation", out.Validation);
  return f.status();
}

Json ToJson(const SessionCaptureDeleteResult& v) {
  Json j = Json::object();
  j["ok"] = v.OK;
  PutText(j, "error", v.Error);
  PutText(j, "uploadError", v.UploadError);
  PutText(j, "documentPath", v.DocumentPath);
  PutText(j, "deletedCaptureId", v.DeletedCaptureID);
  PutInt(j, "deletedVisibleCount", v.DeletedVisibleCount);
  PutInt(j, "deletedActiveBufferCount", v.DeletedActiveBufferCount);
  PutInt(j, "captureCount", v.CaptureCount);
  PutInt(j, "activeBufferCount", v.ActiveBufferCount);
  j["validation"] = ToJson(v.Validation);
  return j;
}

// ---- previews ----

std::string dataURL(std::string_view mediaType, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mediaType, Base64Encode(bytes));
}

void attachPreviews(const Context* stopWhenDone, std::vector<SessionCapture>& captures,
                    const PreviewLoader& load) {
  int attached = 0;
  for (SessionCapture& c : captures) {
    if (attached >= kMaxPreviews || (stopWhenDone != nullptr && stopWhenDone->Done())) return;
    if (!c.hasPromotedScreenshot()) continue;
    if (c.Screenshot->SizeBytes > kMaxPreviewBytes) {
      c.PreviewError = "preview is too large";
      continue;
    }
    Result<std::string> url = load(*c.Screenshot);
    if (!url.ok()) {
      c.PreviewError = url.error().message();
      continue;
    }
    c.PreviewDataURL = std::move(*url);
    ++attached;
  }
}

// ---- capsule routes ----

namespace {

constexpr std::string_view kDocumentRoute = "/agent/session-document";
constexpr int64_t kMaxBlobErrorBytes = 4096;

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

std::string routeURL(std::string_view baseAddress, std::string_view suffix) {
  return TrimTrailingSlashes(baseAddress) + std::string(kDocumentRoute) + std::string(suffix);
}

// Sends one action request and reads its answer by the shared rule.
template <typename R>
std::pair<R, tavrel::Error> doAction(const Context& ctx, const Client& client, const ActionRoute& route,
                                     std::string method, std::string address, std::string_view token,
                                     std::optional<Json> body) {
  HttpRequest req = capsuleRequest(client, std::move(method), std::move(address), token);
  if (body) {
    req.body = DumpJson(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  Result<HttpResponse> res = HttpDo(ctx, req);
  if (!res.ok()) return {R{}, res.error()};
  ReadJSON answer = readJSONResponse(*res);
  if (answer.Err) return {R{}, answer.Err};
  R result;
  if (!answer.Raw.empty()) {
    Status decoded = FromJson(answer.Payload, result);
    if (!decoded.ok()) return {R{}, decoded.error()};
  }
  if (res->status == 200) {
    if (result.OK) return {std::move(result), tavrel::Error()};
    if (result.Error.empty()) result.Error = route.fallback;
    tavrel::Error err(result.Error);
    return {std::move(result), err};
  }
  if (result.Error.empty()) result.Error = textMember(answer.Payload, "error");
  return {std::move(result), NewRuntimeError(route.message, route.fallback,
                                             {{"status", res->status}, {"body", answer.Raw}})};
}

template <typename R>
std::pair<R, tavrel::Error> idRequired(const char* what) {
  return {R{}, tavrel::Error(fmt::format("{} id is required", what))};
}

}  // namespace

Result<SessionDocument> FetchSessionDocument(const Context& ctx, const Client& client,
                                             const std::string& baseAddress, std::string_view token) {
  JSONAnswer answer = getJSONWithCookie(ctx, client, routeURL(baseAddress, ""), token);
  if (answer.Err) return answer.Err;
  if (answer.Status == 404 || answer.Status == 501) {
    SessionDocument doc;
    doc.Error = textMember(answer.Payload, "error");
    if (doc.Error.empty()) doc.Error = "session document is not available";
    return doc;
  }
  if (answer.Status != 200) {
    return NewRuntimeError("session document route returned a non-OK status", "captured states are not available",
                           {{"status", answer.Status}, {"payload", answer.Payload}});
  }
  SessionDocument doc;
  if (!FromJson(answer.Payload, doc).ok()) {
    return NewRuntimeError("session document payload is invalid", "captured states are not available",
                           {{"payload", answer.Payload}});
  }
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
  return doAction<SessionCaptureDeleteResult>(ctx, client, kDeleteRoute, "DELETE",
                                              routeURL(baseAddress, "/captures/" + url::PathEscape(captureID)),
                                              token, std::nullopt);
}

Result<std::string> sessionDocumentBlobURL(std::string_view baseAddress, std::string_view blobPath,
                                           std::string_view mediaType) {
  std::string blob = TrimSpace(blobPath);
  if (blob.empty()) return tavrel::Error("blob path is required");
  url::Values query{{"path", {blob}}};
  std::string type = TrimSpace(mediaType);
  if (!type.empty()) query["mediaType"] = {type};
  return routeURL(baseAddress, "/blob") + "?" + url::EncodeQuery(query);
}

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
  int status = 0;
  std::string contentType;
  std::string body;
  int64_t limit = 0;
  req.on_head = [&](const HttpResponse& head) {
    status = head.status;
    contentType = head.headers.Get("Content-Type");
    limit = status == 200 ? kMaxPreviewBytes + 1 : kMaxBlobErrorBytes;
    return OK();
  };
  req.body_sink = [&](std::string_view chunk) -> Status {
    size_t room = static_cast<size_t>(limit) - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) return kLimitReached;
    return OK();
  };
  Result<HttpResponse> res = HttpDo(ctx, req);
  if (!res.ok() && !res.error().Is(kLimitReached)) return res.error();
  if (status != 200) {
    return NewRuntimeError("session document blob route returned a non-OK status", "capture preview is not available",
                           {{"status", status}, {"body", body}});
  }
  if (static_cast<int64_t>(body.size()) > kMaxPreviewBytes) return tavrel::Error("preview is too large");
  return dataURL(previewMediaType(screenshot.MediaType, contentType), body);
}

void populateCapturePreviews(const Context& ctx, const Client& client, const std::string& baseAddress,
                             std::string_view token, SessionDocument& doc) {
  attachPreviews(nullptr, doc.Captures, [&](const SessionCaptureScreenshot& s) {
    return fetchSessionDocumentBlobDataURL(ctx, client, baseAddress, token, s);
  });
}

}  // namespace tavrel::session
