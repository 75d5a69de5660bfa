#include "runner/contract.h"

#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"

namespace tavrel::runner {

TAVREL_JSON_WRITER(LogLine,
                   f("time", r.Time, JsonAlways)("stream", r.Stream,
                                                 JsonAlways)("message", r.Message, JsonAlways))

TAVREL_JSON_RECORD(LiveDocumentSave, f("status", r.Status, JsonAlways)("reason", r.Reason))

Json ToJson(const WarnedStopResult& v) {
  Json j = Json::object();
  j["outcome"] = v.Outcome;
  j["saved"] = v.Saved;
  if (v.LiveDocument) j["liveDocument"] = ToJson(*v.LiveDocument);
  if (v.SessionSaved) j["sessionSaved"] = *v.SessionSaved;
  PutText(j, "sessionSaveProblem", v.SessionSaveProblem);
  PutText(j, "projectSha256", v.ProjectSHA256);
  if (!v.Errors.empty()) j["errors"] = ToJsonValue(v.Errors);
  j["ended"] = v.Ended;
  j["keptWork"] = v.KeptWork;
  return j;
}

Status FromJson(const Json& j, WarnedStopResult& out) {
  JsonFields f(j);
  f("outcome", out.Outcome)("saved", out.Saved)("liveDocument", out.LiveDocument)(
      "sessionSaved", out.SessionSaved)("sessionSaveProblem", out.SessionSaveProblem)(
      "projectSha256", out.ProjectSHA256)("errors", out.Errors)("ended", out.Ended)(
      "keptWork", out.KeptWork);
  return f.status();
}

// ---- Page-open notice ----

std::function<void()> pageOpenNotice(const std::function<void(const session::Handle&)>& onPageOpen,
                                     const session::Handle& handle) {
  if (!onPageOpen) return {};
  return [onPageOpen, handle] { onPageOpen(handle); };
}

}  // namespace tavrel::runner
