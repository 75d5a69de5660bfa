// The service's side of the Brannoc account: one account manager for the
// process, made on first use, and one sign-in at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "platform/credential_store.h"
#include "ravekaccount/session.h"
#include "ravekaccount/signin.h"

namespace tavrel::service {

struct RavekAccountState {
  // Set at construction (tests give their own; else the defaults).
  ravekaccount::HttpDoer client;
  std::string secureTokenURL;
  std::string customTokenURL;
  std::shared_ptr<platform::CredentialStore> credentials;

  std::once_flag made;
  std::unique_ptr<ravekaccount::Accounts> accounts;

  // The hand-over between sign-ins: the running one's cancellation.
  std::mutex signInMu;
  CancelFunc signInCancel;  // signInMu
  uint64_t signInRun = 0;   // signInMu; which run recorded signInCancel
};

}  // namespace tavrel::service
