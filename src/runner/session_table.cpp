/*
 * Moves a session from the table to the stops under way and back out, and turns the outcome of its
 * last project sync into log lines and a stop result. Both steps of a take happen under one lock,
 * so runningSessionIDs never sees the session missing in between.
 */
#include "runner/session_table.h"

#include "base/log.h"

namespace tavrel::runner {

TakenSession takeSessionToStop(std::mutex& mu, SessionTable& sessions, stopsUnderWay& stopping,
                               const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = sessions.find(sessionID);
  // The empty release lets callers call it without checking found.
  if (it == sessions.end()) return TakenSession{{}, [] {}, false};
  TakenSession taken{std::move(it->second), {}, true};
  sessions.erase(it);
  stopping.ids.insert(sessionID);
  // Holds references to the mutex and the set, so both must outlive it, and it must not be called
  // with the mutex held.
  taken.release = [&mu, &stopping, sessionID] {
    std::lock_guard<std::mutex> l(mu);
    stopping.ids.erase(sessionID);
  };
  return taken;
}

std::set<std::string> runningSessionIDs(std::mutex& mu, const SessionTable& sessions,
                                        const stopsUnderWay& stopping) {
  std::lock_guard<std::mutex> lock(mu);
  std::set<std::string> ids = stopping.ids;
  for (const auto& [id, entry] : sessions) ids.insert(id);
  return ids;
}

Status syncProjectMirror(ProjectMirror* mirror) {
  if (mirror == nullptr) return OK();
  Status s = mirror->Sync();
  if (!s.ok()) Logf("project mirror: sync before stop: {}", s.error().message());
  return s;
}

Status closeProjectMirror(ProjectMirror* mirror) {
  if (mirror == nullptr) return OK();
  Status s = mirror->Close();
  if (s.ok()) return OK();
  Logf("project mirror: {}; the next session of this project recovers it", s.error().message());
  // Other close errors are logged but not returned, since the work itself was brought back.
  if (s.error().As<CopyNotSynced>() == nullptr) return OK();
  return s;
}

void markNotSaved(WarnedStopResult& result, const Error& notSynced) {
  result.Saved = false;
  result.SessionSaved = false;
  result.KeptWork = false;
  result.SessionSaveProblem =
      "the session's files were not all saved to the project; its copy is kept: " + notSynced.message();
  result.Errors.push_back(notSynced.message());
}

}  // namespace tavrel::runner
