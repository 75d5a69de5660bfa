// Whole-project imports and exports, the support bundle and restore points.

#include "service/project_transfer_ops.h"
#include "orchestration/session_launch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "project/desktop_link.h"
#include "project/showcase.h"
#include "service/internal.h"
#include "session/capsule_http.h"
#include "session/captured_states.h"

namespace tavrel::service {

namespace {

// The object member, or null when there is none or `obj` is no object.
const Json* member(const Json* obj, std::string_view key) {
  // Accepting null lets lookups be chained: a missing section gives null, and every read from it
  // then gives the default, without a check at each step.
  if (obj == nullptr || !obj->is_object()) return nullptr;
  return FindMember(*obj, key);
}

// A value that is present but is no object also gives null, so the result can be passed straight
// to the readers below.
const Json* objectMember(const Json* obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

// A text value, trimmed; "" for anything that is not text.
std::string stringPayload(const Json* obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m != nullptr && m->is_string() ? TrimSpace(m->get_ref<const std::string&>()) : "";
}

// A whole number; floating point is cut toward zero; 0 for anything else.
int64_t intPayload(const Json* obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_number()) return 0;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  const double d = m->get<double>();
  // NaN and the infinities have no whole-number form, and casting them would be undefined
  // behaviour.
  if (!std::isfinite(d)) return 0;
  // The bounds lie a little inside the int64_t range, which ends near 9.223e18, because casting a
  // double outside that range is undefined. The price is that 9.21e18 gives the maximum although
  // it would fit.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  // The cast drops the fraction, so 2.9 gives 2 and -2.9 gives -2.
  return static_cast<int64_t>(d);
}

// Keeps "not reported" apart from false: a missing value or one that is no boolean gives nullopt.
// telemetryDiagnostic relies on this when it looks for an instrumentation gap.
std::optional<bool> flagPayload(const Json* obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// The order of the texts is their priority. All of them are worked out before the call, so each
// must be harmless to compute even when an earlier one wins.
std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const std::string& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

std::string diagnostic(const runner::Diagnostics& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? "" : it->second;
}

}  // namespace

// ---- Pieces ----

std::optional<InferredCapsule> inferCapsuleFromAppID(const catalog::Catalog& c, std::string_view appID,
                                                     std::string_view reason, std::string_view fileName) {
  // A blank id must stop here, or it could match a capsule whose own AppID is empty.
  const std::string app = TrimSpace(appID);
  if (app.empty()) return std::nullopt;
  for (const catalog::Capsule& capsule : c.Capsules) {
    // Either the app's id or the capsule's own id will do, in any letter case, so "KRITA" finds a
    // capsule whose AppID is "krita". The first match in catalog order wins.
    if (!EqualFold(capsule.AppID, app) && !EqualFold(capsule.ID, app)) continue;
    project::CapsuleRouting r;
    r.ResolvedCapsuleID = capsule.ID;
    r.Reason = std::string(reason);
    r.SourceFileName = path::Base(fileName);
    // The id names one capsule, so the candidate list holds just that one.
    r.CandidateCapsuleIDs = {capsule.ID};
    return InferredCapsule{capsule, std::move(r)};
  }
  return std::nullopt;
}

// The files are put in a fixed order and the first one that some capsule takes decides, so the
// answer doesn't depend on the order of the listing. Gives nullopt when no file routes.
std::optional<InferredCapsule> inferCapsuleFromFiles(const catalog::Catalog& c,
                                                     const std::vector<project::FileEntry>& files) {
  // Holds pointers into the caller's vector, so sorting copies no entries and leaves the caller's
  // order alone. They are valid only while that vector is.
  std::vector<const project::FileEntry*> sorted;
  for (const project::FileEntry& f : files) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const project::FileEntry* a, const project::FileEntry* b) {
    return a->Area != b->Area ? a->Area < b->Area : a->Path < b->Path;
  });
  for (const project::FileEntry* f : sorted) {
    if (f->Area != project::kAreaWorking || f->IsDirectory) continue;
    // Matched from the start of the area path: session-objects/a.png is passed over, while
    // art/session-objects/a.png still counts.
    if (f->AreaPath == "session-document.json" || f->AreaPath.starts_with("session-objects/")) continue;
    const std::vector<catalog::Capsule> candidates = c.RouteFile(f->Name);
    if (candidates.empty()) continue;
    // The first candidate is taken as the best. The empty first argument says that no capsule was
    // asked for.
    return InferredCapsule{candidates.front(), sourceFileCapsuleRouting("", candidates, f->Name)};
  }
  return std::nullopt;
}

// Turns a telemetry answer of any shape into a record. It can't fail: a field that is missing or
// of the wrong type keeps its default, so a partial answer still gives a usable entry.
project::TelemetryDiagnostic telemetryDiagnostic(const session::Handle& h, const Json& telemetry) {
  const Json* t = &telemetry;
  project::TelemetryDiagnostic d;
  d.SessionID = h.SessionID;
  d.CapsuleID = h.CapsuleID;
  d.Provider = h.Provider;
  // An answer without a boolean "ok" counts as not OK.
  d.OK = flagPayload(t, "ok").value_or(false);
  d.Error = stringPayload(t, "error");
  d.HTTPStatus = intPayload(t, "status");
  d.EventCount = intPayload(t, "telemetryEventCount");
  // A missing count also reads as 0, so the events themselves are counted: an answer with three
  // entries in "events" and no count gives 3.
  if (d.EventCount == 0) {
    if (const Json* events = member(t, "events"); events != nullptr && events->is_array()) {
      d.EventCount = static_cast<int64_t>(events->size());
    }
  }
  // May be null, as may the section taken from it further down; the readers accept that. The
  // classification here is preferred to the one in "latencyAnalysis".
  const Json* latency = objectMember(t, "telemetryLatencyAnalysis");
  d.LatencyClassification = firstNonEmpty(
      {stringPayload(latency, "classification"), stringPayload(objectMember(t, "latencyAnalysis"), "classification")});
  d.VideoEncoder = stringPayload(objectMember(t, "effectiveStreamSettings"), "videoEncoder");
  const Json* encode = objectMember(latency, "serverCaptureEncode");
  d.ServerCaptureEncodeAvailable = flagPayload(encode, "available");
  d.ServerCaptureEncodeStatus =
      firstNonEmpty({stringPayload(encode, "classification"), stringPayload(encode, "status")});
  // The comparison is true only for a reported false. When availability is not reported the
  // optional is empty, which doesn't equal false, and the status stays blank.
  if (d.ServerCaptureEncodeStatus.empty() && d.ServerCaptureEncodeAvailable == false) {
    d.ServerCaptureEncodeStatus = "instrumentation gap";
  }
  const Json* recovery = objectMember(t, "streamRecoveryAnalysis");
  // One section is chosen as a whole, not field by field. If streamRecoveryAnalysis is an object
  // without a reason, streamRecovery is not asked for one.
  if (recovery == nullptr) recovery = objectMember(t, "streamRecovery");
  d.StreamRecoveryClassification =
      firstNonEmpty({stringPayload(recovery, "classification"), stringPayload(recovery, "status")});
  d.StreamRecoveryReason = firstNonEmpty({stringPayload(recovery, "fallbackReason"), stringPayload(recovery, "reason")});
  d.RequestedVideoEncoder =
      firstNonEmpty({stringPayload(recovery, "requestedVideoEncoder"), stringPayload(recovery, "requestedEncoder")});
  d.EffectiveVideoEncoder =
      firstNonEmpty({stringPayload(recovery, "effectiveVideoEncoder"), stringPayload(recovery, "effectiveEncoder")});
  return d;
}

// Flattens a runner's status into the bundle's record. The digests and platform values come from a
// map of texts, where a missing key gives an empty string.
project::PackageDiagnostic packageDiagnostic(const runner::CapsuleStatus& status) {
  const runner::Diagnostics& diag = status.Diagnostics;
  project::PackageDiagnostic d;
  d.Provider = status.Provider;
  d.CapsuleID = status.CapsuleID;
  d.Image = status.Image;
  d.State = status.State;
  d.Available = status.Available;
  d.Digest = diagnostic(diag, "digest");
  d.RepoDigest = diagnostic(diag, "repoDigest");
  d.ImageID = diagnostic(diag, "imageId");
  // Trimmed first because from_chars doesn't skip leading white space. It is kept in a named
  // variable because the end pointer returned below points into it.
  const std::string size = TrimSpace(diagnostic(diag, "sizeBytes"));
  int64_t bytes = 0;
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes, 10);
  // The whole text must be a positive number. "12MB" parses as 12 but stops at the M, so it is
  // rejected, as are an empty text, 0, negative values and numbers too large for int64_t.
  // SizeBytes then keeps its default.
  if (!size.empty() && ec == std::errc() && end == size.data() + size.size() && bytes > 0) d.SizeBytes = bytes;
  d.OS = diagnostic(diag, "os");
  d.Architecture = diagnostic(diag, "architecture");
  d.CatalogDigest = diagnostic(diag, "catalogDigest");
  if (!status.Available) d.Error = runtimeFailureMessage(status.UserMessage, status.Message);
  return d;
}

// ---- Service operations ----

Result<project::Project> Service::State::withInferredProjectCapsule(const Context& ctx, project::Project p) const {
  // A capsule that is already set is never replaced, and such a project comes back without being
  // saved again.
  if (!p.CapsuleID.empty()) return p;
  // One copy of the catalog serves all three attempts, so a refresh in between can't make them
  // judge by different catalogs.
  const catalog::Catalog inUse = svc.catalogSnapshot();
  std::optional<InferredCapsule> found;
  // The sources are tried in turn: the session document, the showcase, then the files. A document
  // that can't be read, or whose app the catalog doesn't know, is no error and leads on to the
  // next source.
  if (auto doc = session::ReadProjectSessionDocument(ctx, p.WorkingDir)) {
    found = inferCapsuleFromAppID(inUse, doc->AppID, kRoutingSessionDocumentApp, "session-document.json");
  }
  if (!found) {
    if (auto showcase = project::ReadProjectShowcase(projects_, ctx, p.ID); showcase && showcase->Available) {
      found = inferCapsuleFromAppID(inUse, showcase->App.ID, kRoutingShowcaseApp, "showcase.json");
    }
  }
  if (!found) {
    if (auto files = projects_.ListFiles(p.ID)) found = inferCapsuleFromFiles(inUse, *files);
  }
  // Finding nothing is a success too: the project is returned as it came, still without a capsule.
  if (!found) return p;
  p.CapsuleID = found->Capsule.ID;
  p.CapsuleRouting = std::move(found->Routing);
  TAVREL_TRY(projects_.Save(p));
  // Read again after the save, so the caller gets the project as stored and not the local copy.
  return projects_.Get(p.ID);
}

// An imported project that names no capsule gets one inferred from its
// session document, its showcase or its working files.
Result<project::Project> Service::ImportProjectArchive(const Context& ctx, const std::string& archivePath) const {
  // A failed import returns here, so the inference only ever sees a project that the store has
  // accepted.
  TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.ImportArchive(ctx, archivePath));
  return s_->withInferredProjectCapsule(ctx, std::move(p));
}

Result<project::Project> Service::ImportProjectFolder(const Context& ctx, const std::string& folder) const {
  TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.ImportSessionFolder(ctx, folder));
  return s_->withInferredProjectCapsule(ctx, std::move(p));
}

// This and the two exports after it go straight to the project store, and its result or error
// comes back unchanged.
Result<std::string> Service::ExportProjectFile(const Context& ctx, const std::string& projectID,
                                               const std::string& area, const std::string& areaPath,
                                               const std::string& target) const {
  return s_->projects_.ExportFile(ctx, projectID, area, areaPath, target);
}

Result<std::string> Service::ExportProjectFilesBundle(const Context& ctx, const std::string& projectID,
                                                      const std::vector<project::FileSelection>& files,
                                                      const std::string& target) const {
  return s_->projects_.ExportFilesBundle(ctx, projectID, files, target);
}

Result<std::string> Service::ExportProjectArchive(const Context& ctx, const std::string& projectID,
                                                  const std::string& target) const {
  return s_->projects_.ExportArchive(ctx, projectID, target);
}

// Returns copies of the handles, oldest start first, so the caller can do slow work with them
// without holding mu_. A session may have ended by the time its copy is used.
std::vector<session::Handle> Service::State::projectSessionHandles(const std::string& projectID) const {
  std::vector<session::Handle> handles;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, h] : sessions_) {
      if (h.ProjectID == projectID) handles.push_back(h);
    }
  }
  // Sorted after the lock is released, on the copies. The stable sort keeps sessions with equal
  // start times in the order of the map.
  std::stable_sort(handles.begin(), handles.end(),
                   [](const session::Handle& a, const session::Handle& b) { return a.StartedAt < b.StartedAt; });
  return handles;
}

// Has no way to report failure: whatever can't be gathered is recorded in the result or left out,
// so trouble with a session never costs the user the bundle.
project::SupportBundleDiagnostics Service::State::supportBundleDiagnostics(const Context& ctx,
                                                                           const std::string& projectID) const {
  // The saved settings are read first; reading them never stops the export.
  const settings::Settings saved = svc.Settings();
  settings::Settings applied;
  catalog::Catalog inUse;
  std::string refreshError;
  {
    // The three values are copied under one lock so that they describe the same moment. The block
    // ends before the sessions are listed, because projectSessionHandles locks mu_ itself, and
    // before any network call.
    std::lock_guard lock(mu_);
    applied = applied_;
    inUse = catalog_;
    refreshError = catalogRefreshError_;
  }

  project::SupportBundleDiagnostics out;
  // The time limit matters because the sessions are asked one after another, and one that doesn't
  // answer holds up those behind it.
  const session::Client client{.Timeout = std::chrono::duration_cast<Duration>(kSupportTelemetryTimeout)};
  for (const session::Handle& h : projectSessionHandles(projectID)) {
    auto telemetry = session::FetchTelemetry(ctx, client, h.BaseURL, h.SessionToken);
    // A session that can't be reached still gets an entry, with its ids and the error, and the
    // loop goes on to the others.
    if (!telemetry) {
      project::TelemetryDiagnostic failed;
      failed.SessionID = h.SessionID;
      failed.CapsuleID = h.CapsuleID;
      failed.Provider = h.Provider;
      failed.Error = telemetry.error().message();
      out.Telemetry.push_back(std::move(failed));
      continue;
    }
    out.Telemetry.push_back(telemetryDiagnostic(h, *telemetry));
  }

  // A project that can't be read, or has no capsule, simply gives no package entries.
  if (auto p = projects_.Get(projectID); p && !p->CapsuleID.empty()) {
    const ProjectHooks hooks = projectHooksSnapshot();
    // The service's own view of the package (record, digest check, update,
    // revocation, platform), not a runner's bare answer: a revoked package
    // must not read as available here.
    const std::vector<runner::CapsuleStatus> statuses =
        hooks.capsuleStatuses ? hooks.capsuleStatuses(ctx, p->CapsuleID) : svc.CapsuleStatus(ctx, p->CapsuleID, "");
    for (const runner::CapsuleStatus& st : statuses) out.Packages.push_back(packageDiagnostic(st));
  }

  // Takes both the saved settings and the applied ones, because the two differ while a change has
  // not taken effect yet.
  const CatalogSourceStatus source = effectiveCatalogStatus(inUse, refreshError, saved, applied);
  // The catalog part is added only when there is something to tell. With all four texts empty it
  // stays unset, even if other fields such as Registry hold a value.
  if (!source.Source.empty() || !source.CatalogFile.empty() || !source.UserMessage.empty() || !source.Error.empty()) {
    out.Catalog = project::CatalogDiagnostic{
        .Source = source.Source,
        .CatalogFile = source.CatalogFile,
        .Registry = source.Registry,
        .Loaded = source.Loaded,
        .Pending = source.Pending,
        .ConfiguredCatalogFile = source.ConfiguredCatalogFile,
        .ConfiguredRegistry = source.ConfiguredRegistry,
        .CatalogID = source.CatalogID,
        .GeneratedAt = source.GeneratedAt,
        .ContentDigest = source.ContentDigest,
        .KeyID = source.KeyID,
        .FetchedAt = source.FetchedAt,
        .Error = source.Error,
        .UserMessage = source.UserMessage,
    };
  }
  return out;
}

// The bundle carries what only the running service knows: the telemetry
// of the project's sessions, its capsule's package on every runner and
// the state of the catalog source.
Result<std::string> Service::ExportProjectSupportBundle(const Context& ctx, const std::string& projectID,
                                                        const std::string& target) const {
  // Gathered before the store is called. Since this step returns no error, only the export itself
  // can make the call fail.
  const project::SupportBundleDiagnostics diag = s_->supportBundleDiagnostics(ctx, projectID);
  return s_->projects_.ExportSupportBundleWithDiagnostics(ctx, projectID, target, diag);
}

Result<project::Snapshot> Service::CreateSnapshot(const Context& ctx, const std::string& projectID,
                                                  const std::string& name) const {
  return s_->projects_.CreateSnapshot(ctx, projectID, name);
}

// Refused while a session of the project is registered. Stops the app
// started ahead, restores, then saves back to the linked desktop file.
Result<project::Project> Service::RestoreSnapshot(const Context& ctx, const std::string& projectID,
                                                  const std::string& snapshotID) const {
  // The restore replaces the working files a running (or launching) app
  // has open; an app started ahead is stopped first, so its launch does
  // not count.
  const ProjectHooks hooks = s_->projectHooksSnapshot();
  // Runs before the check for use, so the app started ahead is gone even when the restore is then
  // refused.
  if (hooks.dropStartAhead) hooks.dropStartAhead(ctx, projectID, kDropForRestore);
  if (s_->projectInUse(projectID)) {
    return Error("stop active workspaces before restoring this project");
  }
  // Must follow the check above. A failed restore returns here, so the linked desktop file is
  // written only after a successful one.
  TAVREL_ASSIGN_OR_RETURN(project::Project restored, s_->projects_.RestoreSnapshot(ctx, projectID, snapshotID));
  // A hook, when set, takes the place of the default save. Neither call's outcome is looked at, so
  // the restored project is returned either way.
  if (hooks.saveToDesktop) {
    hooks.saveToDesktop(ctx, projectID);
  } else {
    saveToDesktop(*this, projectID);
  }
  return restored;
}

}  // namespace tavrel::service
