/*
 * Builds the account manager on the first call that needs it, sends status, token and sign-out
 * calls to it, and runs sign-ins of which a newer one cancels the older. The fields accounts()
 * reads must be set before that first call, because it reads them just once; customTokenURL is
 * read at each sign-in.
 */
#include "remote/ravek_account.h"

namespace tavrel::service {

ravekaccount::Accounts& RavekAccount::accounts() {
  std::call_once(made_, [this] {
    auto store = credentials ? credentials : platform::DefaultCredentialStore(settingsDir);
    auto made = std::make_unique<ravekaccount::Accounts>();
    made->Store = std::make_shared<ravekaccount::KeyringStore>(std::move(store));
    made->Client = client;
    made->SecureTokenURL = secureTokenURL;
    accounts_ = std::move(made);
  });
  return *accounts_;
}

Result<ravekaccount::Status> RavekAccount::StatusOf(const std::string& projectID) {
  return accounts().Status(projectID);
}

Result<std::string> RavekAccount::IDToken(const Context& ctx, const std::string& projectID, const std::string& apiKey) {
  Result<std::string> token = accounts().IDToken(ctx, projectID, apiKey);
  if (!token && Is(token.error(), ravekaccount::ErrNoAccount())) return std::string();
  return token;
}

Status RavekAccount::SignOut(const std::string& projectID) { return accounts().SignOut(projectID); }

void RavekAccount::CancelSignIn() {
  std::lock_guard lock(signInMu_);
  if (signInCancel_) signInCancel_();
}

Result<ravekaccount::Status> RavekAccount::SignIn(const Context& ctx, ravekaccount::PageOpener open,
                                                    const ravekaccount::RavekAccountSignIn& in) {
  const auto& e = in.entry;
  // One of the three is enough. The check comes before the hand-over, so an unusable entry leaves
  // a running sign-in alone.
  if (!e || (e->pageUrl.empty() && e->exchangeUrl.empty() && e->exchangePath.empty())) {
    return ravekaccount::ErrSignInUnavailable();
  }
  auto [runCtx, cancel] = WithCancel(ctx);
  uint64_t run = 0;
  {
    std::lock_guard lock(signInMu_);
    if (signInCancel_) signInCancel_();
    signInCancel_ = cancel;
    run = ++signInRun_;
  }
  ravekaccount::SignIn signIn;
  signIn.accounts = &accounts();
  signIn.open = std::move(open);
  signIn.CustomTokenURL = customTokenURL;
  // Runs without signInMu_, so that CancelSignIn() and a newer sign-in can get in.
  Result<ravekaccount::Status> out = signIn.Run(runCtx, *e, in.origins, in.project);
  cancel();
  {
    std::lock_guard lock(signInMu_);
    // Run 1 may return after run 2 took over; signInRun_ is then 2, and clearing would take away
    // run 2's cancellation.
    if (signInRun_ == run) signInCancel_ = nullptr;
  }
  return out;
}

}  // namespace tavrel::service
