/*
 * Maps the contract's records to JSON, two of them back as well, and binds a launch's page-open
 * callback to its handle.
 */
#include "runner/contract.h"

#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"

namespace tavrel::runner {

TAVREL_JSON_WRITER(LogLine, f(JsonAlways)("time", r.Time)("stream", r.Stream)("message", r.Message))

TAVREL_JSON_RECORD(LiveDocumentSave, f("status", r.Status, JsonAlways)("reason", r.Reason))

TAVREL_JSON_RECORD(WarnedStopResult,
    f("outcome", r.Outcome, JsonAlways)("saved", r.Saved, JsonAlways)
     ("liveDocument", r.LiveDocument)("sessionSaved", r.SessionSaved)
     ("sessionSaveProblem", r.SessionSaveProblem)("projectSha256", r.ProjectSHA256)
     ("errors", r.Errors)("ended", r.Ended, JsonAlways)("keptWork", r.KeptWork, JsonAlways))

// ---- Page-open notice ----

std::function<void()> pageOpenNotice(const std::function<void(const session::Handle&)>& onPageOpen,
                                     const session::Handle& handle) {
  // Wrapping an empty callback would give a function that tests true and throws when called.
  if (!onPageOpen) return {};
  // Captured by value, so the notice can run after both arguments are gone.
  return [onPageOpen, handle] { onPageOpen(handle); };
}

}  // namespace tavrel::runner
