// The checks of a running session of the smoke project: the handoff to a
// linked second workspace, the support bundle, the import of the session's
// project folder, captured states, and the project upload at its end.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "base/zip.h"
#include "headless/harness.h"
#include "project/export.h"
#include "runner/project_uploads.h"
#include "session/capsule_http.h"
#include "session/captured_states.h"

#include <functional>

namespace tavrel::headless {

using namespace std::chrono_literals;

namespace {

std::string tempDir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : p.string();
}

std::string baseName(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Records the failure's message under "error" and gives the error back.
Status failed(Json& evidence, const Error& err) {
  evidence["error"] = err.message();
  return err;
}

// Stops a session the check started, on every way out.
class StopOnExit {
 public:
  StopOnExit(service::Service& svc, std::string id) : svc_(svc), id_(std::move(id)) {}
  ~StopOnExit() { (void)svc_.StopSession(Background(), id_); }

 private:
  service::Service& svc_;
  std::string id_;
};

std::string text(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? FindMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}
int64_t count(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? FindMember(obj, key) : nullptr;
  if (v == nullptr) return 0;
  if (v->is_array()) return static_cast<int64_t>(v->size());
  return v->is_number() ? v->get<int64_t>() : 0;
}

bool hasHandoffTrace(const std::vector<project::FileEntry>& files) {
  for (const project::FileEntry& f : files) {
    if (f.Area == "session-traces" && HasPrefix(f.AreaPath, "handoffs/") && HasSuffix(f.AreaPath, ".jsonl")) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<session::FileEntry> handoffSmokeSource(const std::vector<session::FileEntry>& files) {
  for (const session::FileEntry& f : files) {
    if (f.IsDirectory) continue;
    const std::string name = baseName(f.Path);
    if (name.size() >= 7 && HasPrefix(name, ".~lock.") && HasSuffix(name, "#")) continue;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && ToLowerASCII(name.substr(dot)) == ".tmp") continue;
    return f;
  }
  return std::nullopt;
}

Status runHeadlessHandoffSmoke(const Context& ctx, service::Service& svc, const std::vector<session::FileEntry>& files,
                               const Options& o, const session::Handle& h, Json& evidence) {
  evidence = {{"ok", false}, {"sourceSession", h.SessionID}};
  std::optional<session::FileEntry> source = handoffSmokeSource(files);
  if (!source) {
    evidence["error"] = "source session reported no document to hand over";
    return Errorf("handoff smoke source session reported no document to hand over among {} files", files.size());
  }
  auto target = svc.CreateProject(ctx, {.Name = "Managed handoff target", .Origin = "tavrel", .CapsuleID = o.Capsule});
  if (!target) return failed(evidence, target.error());
  service::StartSessionRequest req;
  req.ProjectID = target->ID;
  req.CapsuleID = o.Capsule;
  req.Provider = o.Provider;
  req.Model = smokeModelChoice(o);
  auto started = svc.StartSession(ctx, req);
  if (!started) return failed(evidence, started.error());
  evidence["targetProject"] = target->ID;
  evidence["targetSession"] = started->SessionID;
  StopOnExit stop(svc, started->SessionID);
  const std::vector<std::string> pair = {h.SessionID, started->SessionID};
  auto linked = svc.LinkSessions(ctx, pair);
  if (!linked) return failed(evidence, linked.error());
  std::shared_ptr<void> unlink(nullptr, [&](void*) { (void)svc.UnlinkSessions(Background(), pair); });
  std::string group;
  bool same = linked->size() == 2;
  for (const session::Handle& l : *linked) {
    if (group.empty()) group = l.LinkGroupID;
    same = same && !l.LinkGroupID.empty() && l.LinkGroupID == group;
  }
  if (!same) {
    Json list = Json::array();
    for (const session::Handle& l : *linked) list.push_back(session::ToJson(l));
    return failed(evidence, Error("handoff smoke did not link sessions: " + list.dump()));
  }
  evidence["linkGroupId"] = group;
  auto copied = svc.CopySessionFile(ctx, h.SessionID, source->Path, started->SessionID, "", "keep-both");
  if (!copied) {
    evidence["sourcePath"] = source->Path;
    return failed(evidence, copied.error());
  }
  auto targetFiles = svc.ListFiles(ctx, started->SessionID);
  if (!targetFiles) return failed(evidence, targetFiles.error());
  evidence["sourcePath"] = source->Path;
  evidence["copiedPath"] = copied->Path;
  evidence["copiedSize"] = copied->Size;
  evidence["targetFilesCount"] = targetFiles->size();
  auto sourceProjectFiles = svc.projects().ListFiles(h.ProjectID);
  auto targetProjectFiles = svc.projects().ListFiles(target->ID);
  const bool sourceTrace = sourceProjectFiles && hasHandoffTrace(*sourceProjectFiles);
  const bool targetTrace = targetProjectFiles && hasHandoffTrace(*targetProjectFiles);
  evidence["sourceHandoffTrace"] = sourceTrace;
  evidence["targetHandoffTrace"] = targetTrace;
  bool listed = false;
  for (const session::FileEntry& f : *targetFiles) listed = listed || f.Path == copied->Path;
  if (!listed || copied->Path.empty() || copied->Size < 1 || !sourceTrace || !targetTrace) {
    return failed(evidence, Error("handoff smoke did not complete copy and trace checks for " + Quote(copied->Path)));
  }
  evidence["ok"] = true;
  return OK();
}

Status judgeSupportBundle(const std::string& zipPath, bool captureEvidenceExpected, const session::Handle& h,
                          Json& evidence) {
  if (!evidence.is_object()) evidence = {{"ok", false}};
  auto zip = ZipReader::Open(zipPath);
  if (!zip) return failed(evidence, zip.error());
  std::optional<Json> summary;
  int64_t launchTraces = 0;
  for (const ZipEntry& e : zip->Entries()) {
    const std::string name = ReplaceAll(e.name, "\\", "/");
    if (name == project::kSupportSummaryName) {
      auto bytes = zip->ReadAll(e.name, 64 << 20);
      if (!bytes) return failed(evidence, bytes.error());
      auto parsed = ParseJson(*bytes);
      if (!parsed) return failed(evidence, parsed.error());
      if (!parsed->is_object()) return failed(evidence, Error("support-summary.json is not a JSON object"));
      summary = *parsed;
    } else if (HasPrefix(name, "working/") || HasPrefix(name, "source/")) {
      return failed(evidence, Error("support bundle included project content path " + name));
    } else if (HasPrefix(name, "session-traces/launches/") && HasSuffix(name, ".jsonl")) {
      ++launchTraces;
    }
  }
  if (!summary) return failed(evidence, Error("support bundle missing support-summary.json"));
  const Json& s = *summary;
  const Json empty = Json::object();
  auto listOf = [&](const char* key) -> const Json& {
    const Json* v = FindMember(s, key);
    return v != nullptr && v->is_array() ? *v : empty;
  };
  evidence["fileCount"] = listOf("files").size();
  evidence["telemetryCount"] = listOf("telemetry").size();
  evidence["packageCount"] = listOf("packages").size();
  evidence["launchTraceCount"] = launchTraces;
  const Json* doc = FindMember(s, "sessionDocument");
  const bool hasDoc = doc != nullptr && doc->is_object();
  evidence["sessionDocument"] = hasDoc;
  if (hasDoc) {
    evidence["sessionDocumentCaptureCount"] = count(*doc, "captureCount");
    evidence["sessionDocumentActiveCaptureBufferCount"] = count(*doc, "activeCaptureBufferCount");
  }
  const Json* projectMember = FindMember(s, "project");
  const std::string projectID = projectMember != nullptr ? text(*projectMember, "id") : "";
  if (projectID != h.ProjectID) return failed(evidence, Error("support summary project mismatch: " + projectID));
  if (listOf("files").empty()) return failed(evidence, Error("support summary did not include project file inventory"));
  bool telemetry = false;
  for (const Json& t : listOf("telemetry")) telemetry = telemetry || text(t, "sessionId") == h.SessionID;
  if (!telemetry) {
    return failed(evidence, Error("support summary did not include active telemetry diagnostic for " + h.SessionID));
  }
  if (launchTraces == 0) return failed(evidence, Error("support bundle did not include launch trace diagnostics"));
  if (captureEvidenceExpected) {
    if (!hasDoc || text(*doc, "documentPath").empty() || !text(*doc, "error").empty()) {
      return failed(evidence, Error("support summary did not include readable session-document diagnostics after "
                                    "capture evidence: " + (hasDoc ? doc->dump() : std::string("<nil>"))));
    }
    if (count(*doc, "captureCount") == 0 && count(*doc, "activeCaptureBufferCount") == 0 &&
        count(*doc, "restoreHistoryCount") == 0) {
      return failed(evidence,
                    Error("support summary session-document diagnostics did not include capture evidence: " + doc->dump()));
    }
  }
  const Json* package = nullptr;
  for (const Json& p : listOf("packages")) {
    if (text(p, "capsuleId") == h.CapsuleID && text(p, "provider") == h.Provider) {
      package = &p;
      break;
    }
  }
  if (package == nullptr) {
    return failed(evidence, Error("support summary did not include package diagnostic for " + h.Provider + "/" +
                                  h.CapsuleID));
  }
  const Json& p = *package;
  std::string digest;
  for (const char* key : {"digest", "repoDigest", "imageId"}) {
    if (digest.empty() && !TrimSpace(text(p, key)).empty()) digest = text(p, key);
  }
  evidence["packageDigest"] = digest;
  const Json* available = FindMember(p, "available");
  if (available == nullptr || *available != true || text(p, "image").empty() || text(p, "state").empty()) {
    return failed(evidence, Error("support summary package diagnostic was incomplete: " + p.dump()));
  }
  if (text(p, "digest").empty() && text(p, "repoDigest").empty() && text(p, "imageId").empty()) {
    return failed(evidence, Error("support summary package diagnostic did not include an image identifier: " + p.dump()));
  }
  if (count(p, "sizeBytes") <= 0 || text(p, "os").empty() || text(p, "architecture").empty()) {
    return failed(evidence, Error("support summary package provenance was incomplete: " + p.dump()));
  }
  evidence["ok"] = true;
  return OK();
}

Status runHeadlessSupportBundleSmoke(const Context& ctx, service::Service& svc, bool captureEvidenceExpected,
                                     const session::Handle& h, Json& evidence) {
  evidence = {{"ok", false}, {"session", h.SessionID}, {"project", h.ProjectID}};
  const std::string bundle = path::Join(tempDir(), sanitizeFilename(h.SessionID) + "-support.zip");
  std::shared_ptr<void> remove(nullptr, [&](void*) { (void)RemoveAll(bundle); });
  auto written = svc.ExportProjectSupportBundle(ctx, h.ProjectID, bundle);
  if (!written) return failed(evidence, written.error());
  return judgeSupportBundle(*written, captureEvidenceExpected, h, evidence);
}

Status runHeadlessSessionImportSmoke(const Context& ctx, service::Service& svc, const Options& o,
                                     const session::Handle& h, Json& evidence) {
  evidence = {{"ok", false}, {"sourceProject", h.ProjectID}};
  struct stat st {};
  if (::stat(h.ProjectDir.c_str(), &st) != 0) return failed(evidence, Wrap(ErrnoError(), "stat " + h.ProjectDir));
  if (!S_ISDIR(st.st_mode)) {
    return failed(evidence, Error("source project directory is not a directory: " + h.ProjectDir));
  }
  auto imported = svc.ImportProjectFolder(ctx, h.ProjectDir);
  if (!imported) return failed(evidence, imported.error());
  evidence["importedProject"] = imported->ID;
  evidence["capsuleId"] = imported->CapsuleID;
  evidence["creationIntent"] = imported->CreationIntent;
  if (imported->ID == h.ProjectID) return failed(evidence, Error("session folder import reused source project id"));
  if (imported->CreationIntent != "imported-session-folder") {
    return failed(evidence,
                  Error("session folder import used unexpected creation intent " + Quote(imported->CreationIntent)));
  }
  if (imported->CapsuleID != o.Capsule) {
    return failed(evidence, Error("session folder import routed to " + Quote(imported->CapsuleID) + ", expected " +
                                  Quote(o.Capsule)));
  }
  auto files = svc.projects().ListFiles(imported->ID);
  if (!files) return failed(evidence, files.error());
  evidence["projectFilesCount"] = files->size();
  bool working = false;
  for (const project::FileEntry& f : *files) working = working || (f.Area == "working" && !f.IsDirectory);
  if (!working) return failed(evidence, Error("session folder import did not preserve working files"));
  if (o.CaptureSmoke || o.CaptureDiagnosticSmoke) {
    auto doc = svc.GetProjectSessionDocument(ctx, imported->ID);
    if (!doc) {
      evidence["sessionDocumentError"] = doc.error().message();
      return failed(evidence,
                    Wrap(doc.error(), "imported session folder did not preserve readable session-document evidence"));
    }
    evidence["sessionDocument"] = true;
    evidence["sessionDocumentCaptureCount"] = doc->Captures.size();
    evidence["sessionDocumentActiveCaptureBufferCount"] = doc->ActiveCaptureBuffer.size();
    evidence["sessionDocumentRestoreHistoryCount"] = doc->RestoreHistory.size();
    if (doc->Captures.empty() && doc->ActiveCaptureBuffer.empty() && doc->RestoreHistory.empty()) {
      return failed(evidence, Error("imported session folder did not preserve capture evidence"));
    }
  }
  service::StartSessionRequest req;
  req.ProjectID = imported->ID;
  req.CapsuleID = imported->CapsuleID;
  req.Provider = o.Provider;
  req.Model = smokeModelChoice(o);
  auto started = svc.StartSession(ctx, req);
  if (!started) return failed(evidence, started.error());
  evidence["restoredSession"] = started->SessionID;
  StopOnExit stop(svc, started->SessionID);
  auto context = session::FetchContext(ctx, session::Client{}, started->BaseURL, started->SessionToken);
  if (!context) return failed(evidence, context.error());
  const Json* kind = FindMember(*context, "app_kind");
  evidence["restoredAppKind"] = kind != nullptr ? *kind : Json();
  auto restoredFiles = sessionFiles(ctx, svc, *started);
  if (!restoredFiles) return failed(evidence, restoredFiles.error());
  evidence["restoredFilesCount"] = restoredFiles->size();
  if (restoredFiles->empty()) return failed(evidence, Error("restored imported session reported no files"));
  evidence["ok"] = true;
  return OK();
}

Json captureSummary(const session::SessionCapture& c) {
  return {{"id", c.ID},
          {"snapshotId", c.SnapshotID},
          {"promotionStatus", c.PromotionStatus},
          {"promotionBlockedReason", c.PromotionBlockedReason},
          {"screenshotUnavailableReason", c.ScreenshotUnavailableReason},
          {"snapshotRelationScreenshot", c.SnapshotRelation.Screenshot},
          {"previewError", c.PreviewError}};
}

const session::SessionCapture* matchCapture(const std::vector<session::SessionCapture>& list,
                                            const std::string& captureID, const std::string& snapshotID) {
  for (const session::SessionCapture& c : list) {
    if ((!captureID.empty() && c.ID == captureID) || (!snapshotID.empty() && c.SnapshotID == snapshotID)) return &c;
  }
  return nullptr;
}

namespace {

// Reads the document at once and then every `tick`, until `look` says done
// (true), the limit passes (false) or the run ends (its error).
Result<bool> pollDocument(const Context& ctx, service::Service& svc, const std::string& sessionID, Duration limit,
                          std::optional<session::SessionDocument>& last,
                          const std::function<bool(const session::SessionDocument&)>& look, Duration tick = 2s) {
  const SteadyTime end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto doc = svc.GetSessionDocument(ctx, sessionID);
    if (!doc) return doc.error();
    last = *doc;
    if (look(*doc)) return true;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    if (ctx.Wait(std::min<Duration>(tick, std::chrono::duration_cast<Duration>(end - now)))) return ctx.Err();
  }
}

// The first steps of both capture checks: the document as it was, then a
// capture requested, each noted in the evidence.
Result<session::SessionCaptureResult> requestCapture(const Context& ctx, service::Service& svc,
                                                     const session::Handle& h, bool withBuffer, Json& evidence) {
  evidence = {{"ok", false}, {"session", h.SessionID}};
  auto initial = svc.GetSessionDocument(ctx, h.SessionID);
  if (!initial) return failed(evidence, initial.error()).error();
  evidence["initialCaptureCount"] = initial->Captures.size();
  if (withBuffer) evidence["initialActiveCaptureBufferCount"] = initial->ActiveCaptureBuffer.size();
  auto requested = svc.RequestSessionCapture(ctx, h.SessionID);
  if (!requested) return failed(evidence, requested.error()).error();
  evidence["captureId"] = requested->CaptureID;
  evidence["snapshotId"] = requested->SnapshotID;
  evidence["deduped"] = requested->Deduped;
  return *requested;
}

}  // namespace

Result<CaptureEvidence> waitForHeadlessCaptureEvidence(const Context& ctx, service::Service& svc,
                                                       const std::string& sessionID, const std::string& captureID,
                                                       const std::string& snapshotID, Duration limit,
                                                       std::optional<session::SessionDocument>& last) {
  if (limit < 1s) limit = 30s;
  CaptureEvidence found;
  auto done = pollDocument(ctx, svc, sessionID, limit, last, [&](const session::SessionDocument& d) {
    if (const auto* c = matchCapture(d.Captures, captureID, snapshotID)) {
      found = {"captures", *c};
      return true;
    }
    if (const auto* c = matchCapture(d.ActiveCaptureBuffer, captureID, snapshotID)) {
      found = {"activeCaptureBuffer", *c};
      return true;
    }
    return false;
  });
  if (!done) return done.error();
  if (!*done) {
    return Errorf("capture diagnostic smoke did not find capture evidence {}/{}", Quote(captureID), Quote(snapshotID));
  }
  return found;
}

Result<session::SessionCapture> waitForHeadlessCapture(const Context& ctx, service::Service& svc,
                                                       const std::string& sessionID, const std::string& captureID,
                                                       const std::string& snapshotID, Duration limit,
                                                       std::optional<session::SessionDocument>& last) {
  if (limit <= Duration::zero()) limit = 90s;
  std::optional<session::SessionCapture> seen, promoted;
  auto done = pollDocument(ctx, svc, sessionID, limit, last, [&](const session::SessionDocument& d) {
    const auto* c = matchCapture(d.Captures, captureID, snapshotID);
    if (c == nullptr) return false;
    if (!c->PreviewDataURL.empty()) {
      promoted = *c;
      return true;
    }
    seen = *c;
    return false;
  });
  if (!done) return done.error();
  if (promoted) return *promoted;
  if (seen) return Errorf("capture smoke capture {} did not include a brokered preview", Quote(seen->ID));
  return Errorf("capture smoke did not find promoted capture {}/{}", Quote(captureID), Quote(snapshotID));
}

Status runHeadlessCaptureDiagnosticSmoke(const Context& ctx, service::Service& svc, const session::Handle& h,
                                         Json& evidence) {
  auto requested = requestCapture(ctx, svc, h, true, evidence);
  if (!requested) return requested.error();
  std::optional<session::SessionDocument> last;
  auto found = waitForHeadlessCaptureEvidence(ctx, svc, h.SessionID, requested->CaptureID, requested->SnapshotID, 30s, last);
  if (!found) {
    if (last) {
      evidence["captureCount"] = last->Captures.size();
      evidence["activeCaptureBufferCount"] = last->ActiveCaptureBuffer.size();
    }
    return failed(evidence, found.error());
  }
  evidence["captureCount"] = last->Captures.size();
  evidence["activeCaptureBufferCount"] = last->ActiveCaptureBuffer.size();
  evidence["evidenceLocation"] = found->location;
  evidence["capture"] = captureSummary(found->capture);
  const session::SessionCapture& c = found->capture;
  evidence["previewDataUrl"] = !c.PreviewDataURL.empty();
  if (c.PreviewDataURL.empty() && c.PromotionStatus.empty() && c.PromotionBlockedReason.empty() &&
      c.ScreenshotUnavailableReason.empty() && c.SnapshotRelation.Screenshot.empty() && c.PreviewError.empty()) {
    return failed(evidence, Error("capture diagnostic smoke found capture " + Quote(c.ID) +
                                  " without preview or diagnostic status"));
  }
  evidence["ok"] = true;
  return OK();
}

Status runHeadlessCaptureSmoke(const Context& ctx, service::Service& svc, const session::Handle& h, Json& evidence) {
  auto requested = requestCapture(ctx, svc, h, false, evidence);
  if (!requested) return requested.error();
  std::optional<session::SessionDocument> last;
  auto capture = waitForHeadlessCapture(ctx, svc, h.SessionID, requested->CaptureID, requested->SnapshotID, 90s, last);
  if (!capture) {
    if (last) {
      evidence["captureCount"] = last->Captures.size();
      evidence["activeCaptureBufferCount"] = last->ActiveCaptureBuffer.size();
      if (const auto* pending = matchCapture(last->ActiveCaptureBuffer, requested->CaptureID, requested->SnapshotID)) {
        evidence["pendingCapture"] = captureSummary(*pending);
      }
    }
    return failed(evidence, capture.error());
  }
  evidence["previewDataUrl"] = true;
  evidence["captureCount"] = last->Captures.size();
  evidence["activeCaptureBufferCount"] = last->ActiveCaptureBuffer.size();

  session::SessionCaptureMetadataUpdate update;
  update.Title = "Headless capture smoke";
  update.Notes = "Managed runtime capture smoke metadata.";
  update.Visible = true;
  update.Order = 1;
  auto updated = svc.UpdateSessionCapture(ctx, h.SessionID, capture->ID, update);
  if (!updated) return failed(evidence, updated.error());
  evidence["metadataSaved"] = updated->OK;
  evidence["updatedTitle"] = updated->Capture.Title;
  if (!updated->OK || updated->Capture.Title != "Headless capture smoke") {
    return failed(evidence, Error("capture smoke metadata update did not round trip: " + session::ToJson(*updated).dump()));
  }

  const std::string snapshot = capture->SnapshotID.empty() ? requested->SnapshotID : capture->SnapshotID;
  auto restored = svc.RestoreSessionSnapshot(ctx, h.SessionID, snapshot);
  if (!restored) return failed(evidence, restored.error());
  evidence["restoredSnapshotId"] = restored->SnapshotID;
  evidence["preRestoreSnapshotId"] = restored->PreRestoreSnapshotID;
  if (!restored->OK || restored->SnapshotID.empty() || restored->PreRestoreSnapshotID.empty()) {
    return failed(evidence, Error("capture smoke restore did not report restore provenance: " +
                                  session::ToJson(*restored).dump()));
  }

  auto deleted = svc.DeleteSessionCapture(ctx, h.SessionID, capture->ID);
  if (!deleted) return failed(evidence, deleted.error());
  evidence["deletedCaptureId"] = deleted->DeletedCaptureID;
  evidence["remainingCaptureCount"] = deleted->CaptureCount;
  if (!deleted->OK || deleted->DeletedCaptureID != capture->ID) {
    return failed(evidence, Error("capture smoke delete did not remove expected capture: " +
                                  session::ToJson(*deleted).dump()));
  }
  evidence["ok"] = true;
  return OK();
}

std::pair<uint64_t, double> waitForProjectUpload(const Context& ctx, const std::string& sessionID, Duration limit,
                                                 Duration interval) {
  const SteadyTime begin = std::chrono::steady_clock::now();
  const SteadyTime end = begin + limit;
  auto waited = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
  for (;;) {
    if (uint64_t landed = runner::ProjectUploadsLanded(sessionID); landed > 0) return {landed, waited()};
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= end) return {0, waited()};
    if (ctx.Wait(std::min<Duration>(interval, std::chrono::duration_cast<Duration>(end - now)))) return {0, waited()};
  }
}

}  // namespace tavrel::headless
