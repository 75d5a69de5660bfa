// The support bundle: a summary of the project's state for diagnosis,
// with the project's logs and session traces.
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/text.h"
#include "project/archive_internal.h"
#include "project/internal.h"
#include "project/showcase.h"

namespace tavrel::project {

// ---- records ----

TAVREL_JSON_WRITER(TelemetryDiagnostic,
    f("sessionId", r.SessionID)("capsuleId", r.CapsuleID)("provider", r.Provider)
     ("ok", r.OK, JsonAlways)("error", r.Error)("httpStatus", r.HTTPStatus)
     ("eventCount", r.EventCount)("latencyClassification", r.LatencyClassification)
     ("videoEncoder", r.VideoEncoder)
     ("serverCaptureEncodeAvailable", r.ServerCaptureEncodeAvailable)
     ("serverCaptureEncodeStatus", r.ServerCaptureEncodeStatus)
     ("streamRecoveryClassification", r.StreamRecoveryClassification)
     ("streamRecoveryReason", r.StreamRecoveryReason)
     ("requestedVideoEncoder", r.RequestedVideoEncoder)
     ("effectiveVideoEncoder", r.EffectiveVideoEncoder))

TAVREL_JSON_WRITER(PackageDiagnostic,
    f("provider", r.Provider)("capsuleId", r.CapsuleID)("image", r.Image)("state", r.State)
     ("available", r.Available, JsonAlways)("digest", r.Digest)("repoDigest", r.RepoDigest)
     ("imageId", r.ImageID)("sizeBytes", r.SizeBytes)("os", r.OS)("architecture", r.Architecture)
     ("catalogDigest", r.CatalogDigest)("error", r.Error))

TAVREL_JSON_WRITER(CatalogDiagnostic,
    f("source", r.Source)("catalogFile", r.CatalogFile)("registry", r.Registry)
     ("loaded", r.Loaded, JsonAlways)("pending", r.Pending)
     ("configuredCatalogFile", r.ConfiguredCatalogFile)("configuredRegistry", r.ConfiguredRegistry)
     ("catalogId", r.CatalogID)("generatedAt", r.GeneratedAt)("contentDigest", r.ContentDigest)
     ("keyId", r.KeyID)("fetchedAt", r.FetchedAt)("error", r.Error)("userMessage", r.UserMessage))

TAVREL_JSON_WRITER(SessionDocumentDiagnostic,
    f("ok", r.OK, JsonAlways)("error", r.Error)("documentPath", r.DocumentPath)("schema", r.Schema)
     ("schemaVersion", r.SchemaVersion)("sessionId", r.SessionID)("appId", r.AppID)
     (JsonAlways)("captureCount", r.CaptureCount)
     ("activeCaptureBufferCount", r.ActiveCaptureBufferCount)
     ("promotedScreenshotCount", r.PromotedScreenshotCount)
     ("unavailableScreenshotCount", r.UnavailableScreenshotCount)
     ("screenshotBlobReferenceCount", r.ScreenshotBlobReferenceCount)
     ("screenshotBlobReferenceBytes", r.ScreenshotBlobReferenceBytes)
     (JsonOmitEmpty)("restoreHistoryCount", r.RestoreHistoryCount)
     ("currentRestoreSourceSnapshot", r.CurrentRestoreSourceSnapshot)
     ("currentRestoreBackupSnapshot", r.CurrentRestoreBackupSnapshot)
     ("restoreEssentialFileCount", r.RestoreEssentialFileCount)("validation", r.Validation))

// ---- the session document, reduced to counts ----

namespace {

constexpr int64_t kSessionDocumentLimit = 4194304;

// The members of the session document that the counts read, as a tree of
// keys: a key that maps to an object keeps only what that object names (in
// each entry when its value is a list). Every other member is ignored, so
// one the counts do not need can never fail them.
const Json& countedMembers() {
  static const Json members = [] {
    const Json files = {{"path", true}};
    const Json capture = {{"promotionStatus", true},
                          {"screenshotUnavailableReason", true},
                          {"screenshot", {{"blob", true}, {"sizeBytes", true}}},
                          {"snapshotRelation", {{"screenshot", true}}},
                          {"restoreEssentialFiles", files}};
    const Json provenance = {
        {"sourceSnapshotId", true}, {"preRestoreSnapshotId", true}, {"restoreEssentialFiles", files}};
    return Json{{"ok", true},
                {"error", true},
                {"documentPath", true},
                {"schema", true},
                {"schemaVersion", true},
                {"sessionId", true},
                {"appId", true},
                {"captures", capture},
                {"activeCaptureBuffer", capture},
                {"currentRestoreProvenance", provenance},
                {"restoreHistory", provenance},
                {"validation",
                 {{"ok", true}, {"error", true}, {"captureCount", true}, {"activeBufferCount", true},
                  {"blobCount", true}}}};
  }();
  return members;
}

Json onlyMembers(const Json& value, const Json& keep);

// A member's value with only what `keep` names, or as it is when `keep`
// names no members of its own.
Json keptValue(const Json& value, const Json& keep) {
  if (!keep.is_object()) return value;
  if (!value.is_array()) return onlyMembers(value, keep);
  Json out = Json::array();
  for (const Json& entry : value) out.push_back(onlyMembers(entry, keep));
  return out;
}

Json onlyMembers(const Json& value, const Json& keep) {
  if (!value.is_object()) return value;  // the record's reader reports it
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (const Json* rule = FindMember(keep, it.key())) out[it.key()] = keptValue(it.value(), *rule);
  }
  return out;
}

// The document read as the session's records are, through the counted
// members only.
Status decodeCountedDocument(std::string_view text, session::SessionDocument& doc) {
  TAVREL_ASSIGN_OR_RETURN(Json j, ParseJson(text));
  return DecodeValue(onlyMembers(j, countedMembers()), doc, "");
}

}  // namespace

std::optional<SessionDocumentDiagnostic> readSessionDocumentDiagnostic(
    const std::string& workingFolder) {
  SessionDocumentDiagnostic d;
  std::string found;
  for (const char* name : {".session-document.json", "session-document.json"}) {
    const std::string candidate = JoinPath(workingFolder, name);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0) {
      found = candidate;
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      d.Error = ErrnoError().message();
      d.DocumentPath = "session-document.json";
      return d;
    }
  }
  if (found.empty()) return std::nullopt;
  const std::string base = BaseName(found);
  auto fail = [&](const Error& e) {
    d.Error = e.message();
    d.DocumentPath = base;
    return d;
  };
  // A capsule writes this file: a link or a pipe in its place is not
  // followed or waited on.
  auto text = ReadRegularFileLimited(found, kSessionDocumentLimit);
  if (!text.ok()) return fail(text.error());
  session::SessionDocument doc;
  if (Status s = decodeCountedDocument(*text, doc); !s.ok()) return fail(s.error());

  d.OK = doc.OK;
  d.Error = doc.Error;
  d.DocumentPath = doc.DocumentPath.empty() ? base : doc.DocumentPath;
  d.Schema = doc.Schema;
  d.SchemaVersion = doc.SchemaVersion;
  d.SessionID = doc.SessionID;
  d.AppID = doc.AppID;
  d.CaptureCount = static_cast<int64_t>(doc.Captures.size());
  d.ActiveCaptureBufferCount = static_cast<int64_t>(doc.ActiveCaptureBuffer.size());
  for (const auto* list : {&doc.Captures, &doc.ActiveCaptureBuffer}) {
    for (const auto& c : *list) {
      const std::string& shot = c.SnapshotRelation.Screenshot;
      if (c.PromotionStatus == "promoted" && shot == "aligned") {
        ++d.PromotedScreenshotCount;
      } else if (!c.ScreenshotUnavailableReason.empty() || shot == "unavailable") {
        ++d.UnavailableScreenshotCount;
      }
      if (c.Screenshot && !c.Screenshot->Blob.empty()) {
        ++d.ScreenshotBlobReferenceCount;
        d.ScreenshotBlobReferenceBytes += c.Screenshot->SizeBytes;
      }
      d.RestoreEssentialFileCount += static_cast<int64_t>(c.RestoreEssentialFiles.size());
    }
  }
  d.RestoreHistoryCount = static_cast<int64_t>(doc.RestoreHistory.size());
  if (doc.CurrentRestoreProvenance) {
    d.CurrentRestoreSourceSnapshot = doc.CurrentRestoreProvenance->SourceSnapshotID;
    d.CurrentRestoreBackupSnapshot = doc.CurrentRestoreProvenance->PreRestoreSnapshotID;
    d.RestoreEssentialFileCount +=
        static_cast<int64_t>(doc.CurrentRestoreProvenance->RestoreEssentialFiles.size());
  }
  d.Validation = doc.Validation;
  return d;
}

// ---- the bundle ----

namespace {

Json projectSummary(const Project& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["origin"] = p.Origin;
  PutText(j, "capsuleId", p.CapsuleID);
  if (auto r = cleanCapsuleRouting(p.CapsuleRouting)) j["capsuleRouting"] = ToJson(*r);
  if (auto pkg = cleanCapsulePackage(p.CapsulePackage)) j["capsulePackage"] = ToJson(*pkg);
  PutText(j, "creationIntent", p.CreationIntent);
  PutText(j, "templateId", p.TemplateID);
  PutText(j, "parentProjectId", p.ParentProjectID);
  PutText(j, "parentSnapshotId", p.ParentSnapshotID);
  j["createdAt"] = ToJsonValue(p.CreatedAt);
  j["updatedAt"] = ToJsonValue(p.UpdatedAt);
  return j;
}

}  // namespace

Result<std::string> Store::ExportSupportBundleWithDiagnostics(
    const Context& ctx, std::string_view id, std::string_view target,
    const SupportBundleDiagnostics& diag) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  if (TrimSpace(target).empty()) return Error("target path is required");
  std::string t(target);
  if (targetExtension(t).empty()) t += ".zip";
  TAVREL_TRY(CheckHostTarget(t));
  TAVREL_TRY(MakeDirs(DirName(t), kDirMode));
  TAVREL_ASSIGN_OR_RETURN(std::vector<FileEntry> files, ListFiles(id));

  // The export does not look at the caller's context again once it began.
  const Context quiet = WithoutCancel(ctx);
  auto artifacts = VerifyProjectArtifacts(*this, quiet, p.ID);
  const bool haveArtifacts = artifacts.ok() && artifacts->Available;

  Json summary = Json::object();
  summary["generatedAt"] = FormatRFC3339Nano(Now());
  summary["project"] = projectSummary(p);
  summary["sessions"] = ToJsonValue(p.Sessions);
  summary["files"] = ListOrNull(files);
  if (auto doc = readSessionDocumentDiagnostic(p.WorkingDir)) summary["sessionDocument"] = ToJson(*doc);
  if (!diag.Telemetry.empty()) summary["telemetry"] = ToJsonValue(diag.Telemetry);
  if (!diag.Packages.empty()) summary["packages"] = ToJsonValue(diag.Packages);
  if (diag.Catalog) summary["catalog"] = ToJson(*diag.Catalog);
  if (auto showcase = supportShowcase(*this, quiet, p.ID)) summary["showcase"] = ToJson(*showcase);
  if (haveArtifacts) {
    summary["artifacts"] = ToJson(*artifacts);
    if (auto preview = supportShowcasePreview(*this, quiet, p.ID, true)) {
      summary["showcasePreview"] = ToJson(*preview);
    }
  }

  TAVREL_TRY(writeArchive(t, [&](ZipWriter& zw, const PendingFile& pending) -> Status {
    const std::vector<std::string> passOver = {absoluteClean(t), absoluteClean(pending.Path())};
    TAVREL_TRY(writeJSONZipEntry(zw, kSupportSummaryName, summary));
    TAVREL_TRY(addDirectoryToZip(zw, p.LogsDir, kAreaLogs, passOver));
    return addDirectoryToZip(zw, p.SessionTracesDir, kAreaSessionTraces, passOver);
  }));
  return t;
}

}  // namespace tavrel::project
