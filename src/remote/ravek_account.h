// The Brannoc account: one account manager for the process, made on first
// use, and one sign-in at a time. The service owns it and answers the
// window's account requests through it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/credential_store.h"
#include "ravekaccount/session.h"
#include "ravekaccount/signin.h"

namespace tavrel::service {

class RavekAccount {
 public:
  // Set at construction (tests give their own; else the defaults).
  ravekaccount::HttpDoer client;
  std::string secureTokenURL;
  std::string customTokenURL;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::string settingsDir;  // where the default credential store keeps its files

  // Signed in or not; an unreadable stored account is an error.
  Result<ravekaccount::Status> StatusOf(const std::string& projectID);
  // A fresh ID token; "" (and no error) when no account is signed in.
  Result<std::string> IDToken(const Context& ctx, const std::string& projectID, const std::string& apiKey);
  // One sign-in; a sign-in started while another waits ends the earlier
  // one. ErrSignInUnavailable when the entry names nothing.
  Result<ravekaccount::Status> SignIn(const Context& ctx, ravekaccount::PageOpener open,
                                      const ravekaccount::RavekAccountSignIn& in);
  void CancelSignIn();
  Status SignOut(const std::string& projectID);
  // The process's account manager, made on first use.
  ravekaccount::Accounts& accounts();

 private:
  std::once_flag made_;
  std::unique_ptr<ravekaccount::Accounts> accounts_;

  // The hand-over between sign-ins: the running one's cancellation.
  std::mutex signInMu_;
  CancelFunc signInCancel_;  // signInMu_
  uint64_t signInRun_ = 0;   // signInMu_; which run recorded signInCancel_
};

}  // namespace tavrel::service
