/*
 * Posts a session's prediction from a background thread and reports success by closing an answer
 * the caller holds.
 */
#include <thread>

#include "runner/ports.h"
#include "session/capsule_http.h"

#include "base/thread.h"

namespace tavrel::runner {

PredictionAnswer postSessionPrediction(const Context& ctx, const std::string& address,
                                       const Json& body) {
  PredictionAnswer answer;
  // Copies of the answer share one state, so the caller sees a close made on this detached thread.
  StartThread(awaitSessionPrediction, ctx, address, body, answer).detach();
  return answer;
}

void awaitSessionPrediction(const Context& ctx, const std::string& address, const Json& body,
                            PredictionAnswer answer) {
  Result<HttpResponse> res = session::PostPrediction(ctx, session::Client{}, address, body);
  // A failed or cancelled post, or a status such as 500, leaves the answer open.
  if (res.ok() && res->status >= 200 && res->status <= 299) answer.Close();
}

}  // namespace tavrel::runner
