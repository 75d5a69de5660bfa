// Session records in the project record, and the launch and handoff traces
// kept as JSON Lines in the session-traces area.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "project/internal.h"
#include "project/store.h"

namespace tavrel::project {

// ---- session records ----

namespace {

SessionSummary* findSession(Project& p, std::string_view sessionID) {
  for (auto& s : p.Sessions) {
    if (s.SessionID == sessionID) return &s;
  }
  return nullptr;
}

}  // namespace

Status Store::RecordSessionStart(std::string_view id, std::string_view sessionID,
                                 std::string_view capsuleID,
                                 const std::optional<CapsulePackage>& package) const {
  TAVREL_TRY(Update(id, [&](Project& p) -> Result<bool> {
    auto cleaned = cleanCapsulePackage(package);
    if (cleaned) p.CapsulePackage = cleaned;
    SessionSummary s;
    s.SessionID = std::string(sessionID);
    s.CapsuleID = std::string(capsuleID);
    s.CapsulePackage = cleaned;
    s.StartedAt = Now();
    s.Status = "running";
    p.Sessions.push_back(std::move(s));
    return true;
  }));
  return OK();
}

Result<Project> Store::RememberSessionCapsulePackage(std::string_view id,
                                                     std::string_view sessionID) const {
  TAVREL_TRY(Update(id, [&](Project& p) -> Result<bool> {
    SessionSummary* s = findSession(p, sessionID);
    if (s == nullptr) return Errorf("unknown project session: {}", sessionID);
    auto cleaned = cleanCapsulePackage(s->CapsulePackage);
    if (!cleaned) return Errorf("session {} does not include capsule package provenance", sessionID);
    p.CapsulePackage = cleaned;
    return true;
  }));
  return Get(id);
}

Status Store::RecordSessionEnd(std::string_view id, std::string_view sessionID,
                               std::string_view status) const {
  TAVREL_TRY(Update(id, [&](Project& p) -> Result<bool> {
    SessionSummary* s = findSession(p, sessionID);
    if (s == nullptr) return false;
    s->Status = status.empty() ? "stopped" : std::string(status);
    s->EndedAt = Now();
    return true;
  }));
  return OK();
}

Status Store::ReconcileRunningSessions(const Context& ctx) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(auto projects, List());
  const Time now = Now();
  Error first;
  for (const auto& listed : projects) {
    // The folder name, not the stored id, names the project on disk.
    const std::string folder = PathPolicy::Host().Base(listed.RootDir);
    auto done = Update(folder, [&](Project& p) -> Result<bool> {
      bool changed = false;
      for (auto& s : p.Sessions) {
        if (s.Status != "running") continue;
        s.Status = "stopped";
        if (s.EndedAt.IsZero()) s.EndedAt = now;
        changed = true;
      }
      return changed;
    });
    if (!done.ok()) {
      Logf("projects: could not mark the sessions of {} as stopped: {}", folder,
           done.error().message());
      if (!first) first = done.error();
    }
  }
  if (first) return first;
  return OK();
}

// ---- traces ----

namespace {

constexpr std::string_view kLaunches = "launches";
constexpr std::string_view kHandoffs = "handoffs";

std::string tracePath(std::string_view kind, std::string_view traceID) {
  return fmt::format("{}/{}.jsonl", kind, traceID);
}

// Appends one whole line to a trace file with a single write.
Status appendLine(const Project& p, std::string_view kind, std::string_view traceID,
                  const std::string& line) {
  const std::string dir = JoinPath(p.SessionTracesDir, kind);
  TAVREL_TRY(MakeDirs(dir, kDirMode));
  TAVREL_ASSIGN_OR_RETURN(
      UniqueFd fd, OpenNoFollow(JoinPath(dir, fmt::format("{}.jsonl", traceID)),
                                O_WRONLY | O_APPEND | O_CREAT, kFileMode));
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrapf(ErrnoError(), "append to {}", tracePath(kind, traceID));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return Wrapf(ErrnoError(), "close {}", tracePath(kind, traceID));
  return OK();
}

// The JSON values of a trace, one after another; the first that does not
// decode fails the whole read.
template <typename Event>
Result<std::vector<Event>> decodeTrace(std::string_view text) {
  std::vector<Event> out;
  JsonValueScanner scan;
  for (;;) {
    // A value cut off at the end of the text is handed to the parser too,
    // which says what is wrong with it.
    if (scan.Next(text) == JsonValueScanner::Found::kMore &&
        scan.Finish(text) == JsonValueScanner::Rest::kNothing) {
      break;
    }
    TAVREL_ASSIGN_OR_RETURN(Json value, ParseJson(scan.ValueIn(text)));
    Event e;
    TAVREL_TRY(DecodeValue(value, e, ""));
    out.push_back(std::move(e));
  }
  return out;
}

// A trace is a few events a session; more than this is not one Tavrel
// wrote, and only its beginning is read.
constexpr int64_t kTraceReadLimit = 4 << 20;

template <typename Event>
Result<std::vector<Event>> readTrace(const Project& p, std::string_view kind,
                                     std::string_view rawID) {
  const std::string id = safeTraceID(rawID);
  if (id.empty()) return std::vector<Event>{};
  const std::string file = JoinPath(JoinPath(p.SessionTracesDir, kind), id + ".jsonl");
  auto read = ReadRegularFilePrefix(file, kTraceReadLimit);
  if (!read.ok()) {
    if (IsErrno(read.error(), ENOENT)) return std::vector<Event>{};
    return read.error();
  }
  std::string_view text = read->text;
  if (read->left > 0) {
    // Events are written a line each: the line the limit cut goes unread.
    const size_t lineEnd = text.rfind('\n');
    text = text.substr(0, lineEnd == std::string_view::npos ? 0 : lineEnd + 1);
    Logf("projects: the trace {} holds {} bytes more than the {} read; they are left unread", tracePath(kind, id),
         read->left + static_cast<int64_t>(read->text.size() - text.size()), text.size());
  }
  return decodeTrace<Event>(text);
}

}  // namespace

bool sensitiveDiagnosticKey(std::string_view key) {
  static constexpr std::string_view kWords[] = {
      "token", "secret", "password", "credential", "cookie",
      "authorization", "api_key", "api-key", "apikey", "auth"};
  const std::string lower = ToLowerASCII(key);
  for (auto w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::map<std::string, std::string> cleanDiagnostics(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : m) {
    std::string k = cleanEventText(key, 80);
    if (k.empty() || sensitiveDiagnosticKey(k)) continue;
    out[k] = cleanEventText(value, 240);
    if (out.size() >= 24) break;
  }
  return out;
}

Result<LaunchEvent> Store::AppendLaunchEvent(std::string_view id, const LaunchEvent& event) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  std::string launchID = safeTraceID(event.LaunchID);
  if (launchID.empty()) launchID = safeTraceID(event.SessionID);
  if (launchID.empty()) {
    TAVREL_ASSIGN_OR_RETURN(launchID, newID("launch"));
  }
  LaunchEvent e;
  e.ProjectID = p.ID;
  e.LaunchID = launchID;
  e.SessionID = safeTraceID(event.SessionID);
  e.CapsuleID = cleanEventText(event.CapsuleID, 96);
  e.Timestamp = event.Timestamp.empty() ? FormatRFC3339Nano(Now()) : event.Timestamp;
  e.Source = cleanEventText(event.Source, 64);
  e.Kind = cleanEventText(event.Kind, 48);
  e.Phase = cleanEventText(event.Phase, 64);
  e.Detail = cleanEventText(event.Detail, 500);
  e.ElapsedMs = event.ElapsedMs;
  e.Diagnostics = cleanDiagnostics(event.Diagnostics);
  e.TraceArea = std::string(kAreaSessionTraces);
  e.TraceAreaPath = tracePath(kLaunches, launchID);
  TAVREL_TRY(appendLine(p, kLaunches, launchID, DumpJson(ToJson(e)) + "\n"));
  return e;
}

Result<HandoffEvent> Store::AppendHandoffEvent(std::string_view id, const HandoffEvent& event) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  std::string handoffID = safeTraceID(event.HandoffID);
  if (handoffID.empty()) {
    TAVREL_ASSIGN_OR_RETURN(handoffID, newID("handoff"));
  }
  HandoffEvent e;
  e.HandoffID = handoffID;
  e.Timestamp = event.Timestamp.empty() ? FormatRFC3339Nano(Now()) : event.Timestamp;
  e.SourceProjectID = safeTraceID(event.SourceProjectID);
  e.SourceSessionID = safeTraceID(event.SourceSessionID);
  e.SourceCapsuleID = cleanEventText(event.SourceCapsuleID, 96);
  e.TargetProjectID = safeTraceID(event.TargetProjectID);
  e.TargetSessionID = safeTraceID(event.TargetSessionID);
  e.TargetCapsuleID = cleanEventText(event.TargetCapsuleID, 96);
  e.Path = cleanEventText(event.Path, 240);
  e.Size = event.Size;
  e.LinkGroupID = safeTraceID(event.LinkGroupID);
  e.TraceArea = std::string(kAreaSessionTraces);
  e.TraceAreaPath = tracePath(kHandoffs, handoffID);
  TAVREL_TRY(appendLine(p, kHandoffs, handoffID, DumpJson(ToJson(e)) + "\n"));
  return e;
}

Result<std::vector<LaunchEvent>> Store::ListLaunchEvents(std::string_view id,
                                                         std::string_view launchID) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  return readTrace<LaunchEvent>(p, kLaunches, launchID);
}

Result<std::vector<HandoffEvent>> Store::ListHandoffEvents(std::string_view id,
                                                           std::string_view handoffID) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  return readTrace<HandoffEvent>(p, kHandoffs, handoffID);
}

Result<std::vector<HandoffEvent>> Store::ListProjectHandoffEvents(std::string_view id) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  std::vector<HandoffEvent> all;
  const std::string dir = JoinPath(p.SessionTracesDir, kHandoffs);
  auto names = ReadDirNames(dir);
  if (!names.ok()) {
    if (IsErrno(names.error(), ENOENT)) return all;
    return names.error();
  }
  for (const auto& name : *names) {
    if (!HasSuffix(name, ".jsonl")) continue;
    auto st = Lstat(JoinPath(dir, name));
    if (!st.ok()) return st.error();
    if (S_ISDIR(st->st_mode)) continue;
    TAVREL_ASSIGN_OR_RETURN(auto events, readTrace<HandoffEvent>(
                                             p, kHandoffs, name.substr(0, name.size() - 6)));
    all.insert(all.end(), std::make_move_iterator(events.begin()),
               std::make_move_iterator(events.end()));
  }
  std::sort(all.begin(), all.end(), [](const HandoffEvent& a, const HandoffEvent& b) {
    if (a.Timestamp != b.Timestamp) return a.Timestamp > b.Timestamp;
    if (a.HandoffID != b.HandoffID) return a.HandoffID > b.HandoffID;
    return a.Path > b.Path;
  });
  return all;
}

}  // namespace tavrel::project
