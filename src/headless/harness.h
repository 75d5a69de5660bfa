// The headless smoke harness: drives a service of its own without a window,
// as release checks and support staff exercise a machine, and prints one
// JSON result. The steps and checks are declared here for the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog/catalog.h"
#include "headless/flags.h"
#include "service/service.h"
#include "session/captured_states.h"
#include "session/files.h"
#include "session/model.h"

namespace tavrel::headless {

struct ModeOutcome {
  bool handled = false;
  int exitCode = 0;
};

// Takes the data folder for the run before it builds anything, and keeps
// it until the process ends; an error when another Tavrel holds it.
using DataFolderHold = std::function<Status()>;

// For a first argument of exactly "--headless-managed-smoke": parses the
// rest, runs the smoke and writes its result to `out`; flag trouble goes to
// `err` with exit code 2 and nothing on `out`. Exit 1 when the run failed,
// also when `hold` refused the data folder (a failed result says why).
ModeOutcome RunHeadlessIfRequested(const std::vector<std::string>& args, const std::string& version,
                                   std::ostream& out, std::ostream& err, const DataFolderHold& hold = {});

// One smoke run; writes the result document to `out` and returns the error
// that ended the run.
Status RunHeadlessManagedSmoke(std::ostream& out, Options options, const DataFolderHold& hold = {});

// ---- Pieces ----

std::string headlessCapsuleImageRef(std::string_view image, std::string_view digest);

// {"connectStrategy": text} of the stream evidence, or none.
std::optional<std::map<std::string, std::string>> streamSmokeLaunchDiagnostics(const Json& evidence);

Result<std::pair<service::CatalogSourceStatus, catalog::Capsule>> activateHeadlessRemoteCatalog(
    const Context& ctx, service::Service& svc, const std::string& capsuleID,
    service::CatalogSourceStatus* statusOut);

// The evidence map is filled also on failure.
Status runHeadlessPullSmoke(const Context& ctx, service::Service& svc, const Options& o,
                            const std::string& expectedDigest, Json& evidence);

// ---- Remote access sign-in ----

// The evidence map is filled as far as the sign-in got.
Status prepareHeadlessTavrelRemoteAccess(const Context& ctx, service::Service& svc, const std::string& version,
                                         Json& evidence);

// What the result records of a decline of the optional prerequisite:
// {requirement, declined} when one was open (declined false when its
// decline failed), else nothing.
Json hostPrerequisiteRecord(const Result<runner::RuntimeRequirement>& declined);

// POSTs `body` as JSON and decodes a 2xx answer (read up to 512 KiB) into
// `answer`; a refusal is read up to 64 KiB and discarded. The status (0
// when no answer came) and an error.
std::pair<int, Error> postHeadlessJSON(const Context& ctx, const std::string& address, const Json& body,
                                       const std::map<std::string, std::string>& headers, Json& answer);

// ---- Stream and TURN checks ----

struct RTCSummary {
  std::vector<std::string> URLs;
  bool HasTurnRelay = false;
  bool HasCredential = false;
};
Json ToJson(const RTCSummary& s);
std::string describe(const RTCSummary& s);  // as the record prints in messages

Result<RTCSummary> fetchRTCConfig(const Context& ctx, const std::string& baseURL);
std::string sanitizeRTCURL(std::string_view text);
std::string sanitizeWorkspaceEvidenceURL(std::string_view text);
Json sanitizeStreamSmokeEvidence(const Json& value);
std::string sanitizeFilename(std::string_view text);
std::string redactSessionTokens(std::string_view text);
// The last 4,096 bytes of the text with its session tokens redacted.
std::string stderrTail(std::string_view text);

// The command line after "node" and its time limit.
std::pair<std::vector<std::string>, Duration> streamSmokeCommand(const session::Handle& h, const Options& o);
Status runWorkspaceStreamSmoke(const Context& ctx, const session::Handle& h, const Options& o, Json& evidence);

// ---- Agent turn ----

struct AgentEvent {
  std::string type, text, error;
};
AgentEvent parseAgentEvent(std::string_view message);
Result<std::string> agentWebSocketURL(std::string_view baseURL);

struct AgentTurnResult {
  bool completed = false;
  int64_t events = 0;
  std::vector<std::string> eventTypes;
  int64_t replyChars = 0;
  std::string reply;
  std::string agentError;
};
Result<AgentTurnResult> runAgentTurn(const Context& ctx, const std::string& prompt, const session::Handle& h,
                                     AgentTurnResult& result);
// `evidence` stays null when no bridge runs.
Status runHeadlessAgentTurnSmoke(const Context& ctx, service::Service& svc, const session::Handle& h,
                                 Json& evidence);

// ---- Session checks ----

std::optional<session::FileEntry> handoffSmokeSource(const std::vector<session::FileEntry>& files);
Status runHeadlessHandoffSmoke(const Context& ctx, service::Service& svc, const std::vector<session::FileEntry>& files,
                               const Options& o, const session::Handle& h, Json& evidence);
Status runHeadlessSupportBundleSmoke(const Context& ctx, service::Service& svc, bool captureEvidenceExpected,
                                     const session::Handle& h, Json& evidence);
// Judges a written support bundle (the part of the check after the export).
Status judgeSupportBundle(const std::string& zipPath, bool captureEvidenceExpected, const session::Handle& h,
                          Json& evidence);
Status runHeadlessSessionImportSmoke(const Context& ctx, service::Service& svc, const Options& o,
                                     const session::Handle& h, Json& evidence);
struct CaptureEvidence {
  std::string location;  // "captures" or "activeCaptureBuffer"
  session::SessionCapture capture;
};
Json captureSummary(const session::SessionCapture& c);
// `last` holds the last document read.
Result<CaptureEvidence> waitForHeadlessCaptureEvidence(const Context& ctx, service::Service& svc,
                                                       const std::string& sessionID, const std::string& captureID,
                                                       const std::string& snapshotID, Duration limit,
                                                       std::optional<session::SessionDocument>& last);
Result<session::SessionCapture> waitForHeadlessCapture(const Context& ctx, service::Service& svc,
                                                       const std::string& sessionID, const std::string& captureID,
                                                       const std::string& snapshotID, Duration limit,
                                                       std::optional<session::SessionDocument>& last);
Status runHeadlessCaptureDiagnosticSmoke(const Context& ctx, service::Service& svc, const session::Handle& h,
                                         Json& evidence);
Status runHeadlessCaptureSmoke(const Context& ctx, service::Service& svc, const session::Handle& h, Json& evidence);
std::pair<uint64_t, double> waitForProjectUpload(const Context& ctx, const std::string& sessionID, Duration limit,
                                                 Duration interval);

// The model choice of every session the harness starts.
session::ModelConfig smokeModelChoice(const Options& o);
// The files of a running session, and a launch event on its project.
Result<std::vector<session::FileEntry>> sessionFiles(const Context& ctx, service::Service& svc,
                                                     const session::Handle& h);
Status recordHeadlessLaunchEvent(const Context& ctx, service::Service& svc, const std::string& phase,
                                 const std::string& detail,
                                 const std::optional<std::map<std::string, std::string>>& diagnostics,
                                 const session::Handle& h);

// Go's %#v of a record: "name{Field:value, ...}".
std::string describeRecord(std::string_view name, const std::vector<std::pair<std::string, Json>>& fields);

}  // namespace tavrel::headless
