/*
 * Ties each opened lease to its record on disk. Open records a lease before handing out its launch
 * value, and a record goes away only once the lease is closed or too old, so CloseLeftovers can
 * pick up whatever an earlier run left.
 */
#include "sessiontools/manager.h"

#include "base/log.h"

namespace tavrel::sessiontools {

std::string Manager::Open(const Context& ctx, const Route& route, const std::string& idToken,
                          const std::string& sessionID) {
  auto [openCtx, cancel] = WithTimeout(ctx, kOpenTimeout);
  ScopedCancel done(cancel);
  Result<std::string> value = Client.Open(openCtx, route, idToken, sessionID);
  if (!value) {
    Logf("session tools: session {} starts with tools off: {}", sessionID, value.error().message());
    return "";
  }
  // An empty value means no tools and no lease, so there is nothing to record or log.
  if (value->empty()) return "";
  Result<std::string> token = LeaseToken(*value);
  if (!token) {
    Logf("session tools: session {} starts with tools off: {}", sessionID, token.error().message());
    return "";
  }
  Lease lease{sessionID, *token, route, Now->Now()};
  if (Status added = Leases->Add(lease); !added.ok()) {
    Logf("session tools: session {} starts with tools off: its lease couldn't be recorded: {}", sessionID,
         added.error().message());
    // Without a record no later start would find this lease, so it is closed now, with the
    // caller's context and a fresh 10 s rather than what remains of the opening timeout.
    closeLease(ctx, lease);
    return "";
  }
  return *value;
}

void Manager::closeLease(const Context& ctx, const Lease& lease) {
  auto [closeCtx, cancel] = WithTimeout(ctx, kCloseTimeout);
  ScopedCancel done(cancel);
  // The record stays when closing fails, as CloseLeftovers needs its route and token to try again.
  if (Status closed = Client.Close(closeCtx, lease.route, lease.leaseToken); !closed.ok()) {
    Logf("session tools: session {}'s lease stays open until the next start: {}", lease.sessionId,
         closed.error().message());
    return;
  }
  if (Status removed = Leases->Remove(lease.sessionId); !removed.ok()) {
    Logf("session tools: session {}'s closed lease is still recorded: {}", lease.sessionId,
         removed.error().message());
  }
}

void Manager::Close(const Context& ctx, const std::string& sessionID) {
  Result<std::pair<Lease, bool>> found = Leases->Get(sessionID);
  if (!found) {
    Logf("session tools: session {}'s lease can't be read to close it: {}", sessionID, found.error().message());
    return;
  }
  if (!found->second) return;
  closeLease(ctx, found->first);
}

void Manager::CloseLeftovers(const Context& ctx) {
  Result<std::vector<Lease>> all = Leases->All();
  if (!all) {
    Logf("session tools: leftover leases can't be read: {}", all.error().message());
    return;
  }
  // Walks a copy of the list, so the removals that rewrite the file don't disturb the loop.
  for (const Lease& lease : *all) {
    if (ctx.Done()) return;
    // A lease six days old is closed; one of exactly seven days is already just forgotten.
    if (Now->Now().Sub(lease.openedAt) < kLeftoverAge) {
      closeLease(ctx, lease);
    } else if (Status removed = Leases->Remove(lease.sessionId); !removed.ok()) {
      Logf("session tools: session {}'s closed lease is still recorded: {}", lease.sessionId,
           removed.error().message());
    }
  }
}

}  // namespace tavrel::sessiontools
