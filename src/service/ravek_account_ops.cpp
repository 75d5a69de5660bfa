// The Brannoc account operations of the service.
#include "service/ravek_account_ops.h"

#include "service/service.h"

namespace tavrel::service {

// The first caller builds the manager while others wait in call_once, and later calls return the
// same object. Credentials given at construction win over the default store in the settings
// folder.
ravekaccount::Accounts& Service::ravekAccounts() {
  std::call_once(ravekAccount_.made, [this] {
    auto credentials = ravekAccount_.credentials ? ravekAccount_.credentials
                                                 : platform::DefaultCredentialStore(settings_.Dir());
    auto accounts = std::make_unique<ravekaccount::Accounts>();
    accounts->Store = std::make_shared<ravekaccount::KeyringStore>(std::move(credentials));
    accounts->Client = ravekAccount_.client;
    accounts->SecureTokenURL = ravekAccount_.secureTokenURL;
    ravekAccount_.accounts = std::move(accounts);
  });
  return *ravekAccount_.accounts;
}

Result<ravekaccount::Status> Service::RavekAccountStatus(const std::string& projectID) {
  return ravekAccounts().Status(projectID);
}

Result<std::string> Service::RavekAccountIDToken(const Context& ctx, const std::string& projectID,
                                                 const std::string& apiKey) {
  Result<std::string> token = ravekAccounts().IDToken(ctx, projectID, apiKey);
  // Having no account is a normal answer here: the caller gets an empty token, and other errors
  // pass through.
  if (!token && Is(token.error(), ravekaccount::ErrNoAccount())) return std::string();
  return token;
}

Status Service::SignOutRavekAccount(const std::string& projectID) { return ravekAccounts().SignOut(projectID); }

// This only signals the running sign-in, which clears the recorded cancellation itself when it
// ends.
void Service::CancelRavekAccountSignIn() {
  std::lock_guard lock(ravekAccount_.signInMu);
  if (ravekAccount_.signInCancel) ravekAccount_.signInCancel();
}

Result<ravekaccount::Status> Service::SignInRavekAccount(const Context& ctx, ravekaccount::PageOpener open,
                                                         const ravekaccount::RavekAccountSignIn& in) {
  const auto& e = in.entry;
  // At least one of the three addresses must be set for a sign-in to start.
  if (!e || (e->pageUrl.empty() && e->exchangeUrl.empty() && e->exchangePath.empty())) {
    return ravekaccount::ErrSignInUnavailable();
  }
  auto [runCtx, cancel] = WithCancel(ctx);
  uint64_t run = 0;
  {
    std::lock_guard lock(ravekAccount_.signInMu);
    // A new sign-in cancels the one before it. The lock is released before Run, so a later sign-in
    // or a cancel can get in meanwhile.
    if (ravekAccount_.signInCancel) ravekAccount_.signInCancel();
    ravekAccount_.signInCancel = cancel;
    run = ++ravekAccount_.signInRun;
  }
  ravekaccount::SignIn signIn;
  signIn.accounts = &ravekAccounts();
  signIn.open = std::move(open);
  signIn.CustomTokenURL = ravekAccount_.customTokenURL;
  Result<ravekaccount::Status> out = signIn.Run(runCtx, *e, in.origins, in.project);
  cancel();
  {
    std::lock_guard lock(ravekAccount_.signInMu);
    // If run 1 is replaced by run 2, run 1 ends with signInRun at 2 and leaves the newer
    // cancellation in place.
    if (ravekAccount_.signInRun == run) ravekAccount_.signInCancel = nullptr;
  }
  return out;
}

}  // namespace tavrel::service
