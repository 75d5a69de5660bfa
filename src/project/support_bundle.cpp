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

TAVREL_JSON_RECORD(SessionDocumentValidationDiagnostic,
    f("ok", r.OK, JsonAlways)("error", r.Error)("captureCount", r.CaptureCount)
     ("activeBufferCount", r.ActiveBufferCount)("blobCount", r.BlobCount))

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

// Only the members the counts need are read; every other key is ignored.
struct DocPath {
  std::string Path;
};
struct DocScreenshot {
  std::string Blob;
  int64_t SizeBytes = 0;
};
struct DocRelation {
  std::string Screenshot;
};
struct DocCapture {
  std::string PromotionStatus;
  std::string ScreenshotUnavailableReason;
  std::optional<DocScreenshot> Screenshot;
  DocRelation SnapshotRelation;
  std::vector<DocPath> RestoreEssentialFiles;
};
struct DocProvenance {
  std::string SourceSnapshotID;
  std::string PreRestoreSnapshotID;
  std::vector<DocPath> RestoreEssentialFiles;
};
struct Doc {
  bool OK = false;
  std::string Error;
  std::string DocumentPath;
  std::string Schema;
  int64_t SchemaVersion = 0;
  std::string SessionID;
  std::string AppID;
  std::vector<DocCapture> Captures;
  std::vector<DocCapture> ActiveCaptureBuffer;
  std::optional<DocProvenance> CurrentRestoreProvenance;
  std::vector<DocProvenance> RestoreHistory;
  SessionDocumentValidationDiagnostic Validation;
};

TAVREL_JSON_READER(DocPath, f("path", r.Path))
TAVREL_JSON_READER(DocScreenshot, f("blob", r.Blob)("sizeBytes", r.SizeBytes))
TAVREL_JSON_READER(DocRelation, f("screenshot", r.Screenshot))
TAVREL_JSON_READER(DocCapture,
    f("promotionStatus", r.PromotionStatus)
     ("screenshotUnavailableReason", r.ScreenshotUnavailableReason)("screenshot", r.Screenshot)
     ("snapshotRelation", r.SnapshotRelation)("restoreEssentialFiles", r.RestoreEssentialFiles))
TAVREL_JSON_READER(DocProvenance,
    f("sourceSnapshotId", r.SourceSnapshotID)("preRestoreSnapshotId", r.PreRestoreSnapshotID)
     ("restoreEssentialFiles", r.RestoreEssentialFiles))
TAVREL_JSON_READER(Doc,
    f("ok", r.OK)("error", r.Error)("documentPath", r.DocumentPath)("schema", r.Schema)
     ("schemaVersion", r.SchemaVersion)("sessionId", r.SessionID)("appId", r.AppID)
     ("captures", r.Captures)("activeCaptureBuffer", r.ActiveCaptureBuffer)
     ("currentRestoreProvenance", r.CurrentRestoreProvenance)("restoreHistory", r.RestoreHistory)
     ("validation", r.Validation))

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
  if (auto st = Lstat(found); !st.ok() || !S_ISREG(st->st_mode)) {
    return fail(st.ok() ? Errorf("open {}: not a regular file", found) : st.error());
  }
  auto text = ReadFileLimited(found, kSessionDocumentLimit);
  if (!text.ok()) return fail(text.error());
  Doc doc;
  if (Status s = DecodeJson(*text, doc); !s.ok()) return fail(s.error());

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
