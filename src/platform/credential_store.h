// The credential store: small secrets kept for the user by the system.
//
// On Windows this is the Credential Manager (generic credentials of the
// local machine). Here it is the desktop's Secret Service through
// libsecret when the session bus offers one, else a file of our own with
// mode 0600 in the data folder.
//
// Each credential is found by its target name; it carries a user name and
// the secret text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::platform {

// No credential under that target.
const Error& ErrCredentialNotFound();  // "credential not found"

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `target`; ErrCredentialNotFound when none is.
  virtual Result<std::string> Read(const std::string& target) = 0;
  // Stores (or replaces) the credential.
  virtual Status Write(const std::string& target, const std::string& user, const std::string& secret) = 0;
  // Removes the credential; ErrCredentialNotFound when none was stored.
  virtual Status Delete(const std::string& target) = 0;
  // "secret service" or "file", for the log.
  virtual std::string Kind() const = 0;
};

// The Secret Service store when the session bus has (or can start) a
// Secret Service, else the file "credentials.json" in `dataDir`.
std::shared_ptr<CredentialStore> DefaultCredentialStore(const std::string& dataDir);

// Whether the session bus of this process offers a Secret Service.
bool SecretServiceAvailable();

// The Secret Service store (the default collection), used as it is.
std::shared_ptr<CredentialStore> NewSecretServiceStore();

// A JSON file of credentials, written whole with mode 0600, its folder made
// with mode 0700.
std::shared_ptr<CredentialStore> NewFileCredentialStore(std::string path);

// ---- The Windows form, as pure logic ----

// The Credential Manager refuses secrets over this many bytes.
inline constexpr size_t kWindowsMaxCredentialBlob = 2560;

// The target name of a credential: "<service>:<account>".
std::string WindowsCredentialTarget(std::string_view service, std::string_view account);

// What CredWriteW is given for one generic credential of the local machine.
struct WindowsCredential {
  uint32_t Type = 1;     // CRED_TYPE_GENERIC
  uint32_t Persist = 2;  // CRED_PERSIST_LOCAL_MACHINE
  std::string TargetName;  // UTF-16 on the wire; kept as UTF-8 here
  std::string UserName;
  std::string CredentialBlob;  // the secret's UTF-8 bytes, as they stand
};

// The credential for a secret; a secret over kWindowsMaxCredentialBlob
// bytes is refused ("the secret is too big for the credential store: %d
// bytes, at most 2560").
Result<WindowsCredential> WindowsGenericCredential(std::string_view target, std::string_view user,
                                                   std::string_view secret);

// The secret text back out of a credential blob read with CredReadW.
std::string WindowsCredentialSecret(std::string_view blob);

}  // namespace tavrel::platform
