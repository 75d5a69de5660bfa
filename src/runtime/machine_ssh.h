// The SSH channel into the managed runtime's Linux machine, and the key
// pair the machine trusts.
//
// The machine's SSH server listens on a local port; Tavrel logs in with an
// Ed25519 key of its own, made before the machine is created. The host key
// the machine presents on the first connection after it was created is
// pinned in the runtime home, and every later connection must present the
// same key; creating or removing the machine drops the pin.
//
// Each operation opens its own connection and closes it when it ends; the
// caller's context bounds dialling, the handshake and the command.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runtime/managed_home.h"

struct ssh_session_struct;

namespace tavrel::runtime {

inline constexpr std::string_view kManagedMachineKeyComment = "tavrel-managed-runtime";

// <Data>/containers/podman/machine/machine and machine.pub: where Podman
// looks for its machine key.
std::string managedMachineIdentityPath(const ManagedRuntimeHome& home);
std::string managedMachinePublicIdentityPath(const ManagedRuntimeHome& home);
// <Root>/machine-host-key: the pinned host key of the current machine, one
// line "<key type> <base64 key blob>".
std::string managedMachineHostKeyPinPath(const ManagedRuntimeHome& home);

// Makes the machine's key pair when there is none (the public file first),
// keeps an existing private key (an unreadable or damaged one is an error
// and is left as it is), secures it again and rewrites the public file when
// it does not hold the same key.
Status ensureManagedMachineIdentity(const ManagedRuntimeHome& home);

// True when both texts hold an authorized-keys line (options and comment
// allowed) and the two key blobs are byte for byte the same.
bool authorizedKeysEqual(std::string_view a, std::string_view b);

// The first public key of an authorized-keys text, as its SSH wire blob;
// blank lines, "#" lines and lines that do not parse are skipped.
Result<std::string> parseAuthorizedKeyBlob(std::string_view text);

// Forgets the machine's host key; the next connection pins a new one. Called
// whenever the machine is created or removed. A missing pin is fine.
Status dropMachineHostKeyPin(const ManagedRuntimeHome& home);

// The SSH settings of `podman machine inspect`.
struct managedMachineSSHConfig {
  std::string IdentityPath;
  int64_t Port = 0;
  std::string RemoteUsername;
};
// "{IdentityPath:... Port:... RemoteUsername:...}"
std::string describe(const managedMachineSSHConfig& c);

// Reads the one machine record's SSHConfig from the inspect output; the
// path, a port above 0 and the user must all be present.
Result<managedMachineSSHConfig> parseManagedMachineSSHConfig(std::string_view inspectOutput);

// An authenticated SSH connection to the machine. Used from one task at a
// time, except Close(), which any task may call to abort what runs.
class MachineSSHClient {
 public:
  // Takes a connected, authenticated libssh session and its socket.
  MachineSSHClient(ssh_session_struct* session, int fd);
  ~MachineSSHClient();
  MachineSSHClient(const MachineSSHClient&) = delete;
  MachineSSHClient& operator=(const MachineSSHClient&) = delete;

  // Ends the connection; a blocked operation returns with an error.
  void Close();

  // The libssh session, for channels of other kinds (a forwarded Unix
  // socket, say). Owned by this client.
  ssh_session_struct* session() const { return session_; }

  // The connection's socket (owned by the session).
  int fd() const { return fd_; }

 private:
  ssh_session_struct* session_;
  int fd_;
  std::mutex mu_;  // Close() against the destructor
  bool closed_ = false;
};

// Connects to the machine's SSH server on "localhost" at `port`, checks
// its host key against the pin at `hostKeyPinPath` (recording it when there
// is none) and logs in as `user` with the private key at `identityPath`.
// No time limit of its own: `ctx` bounds the whole of it.
Result<std::unique_ptr<MachineSSHClient>> dialMachineSSH(const Context& ctx, const std::string& hostKeyPinPath,
                                                         const std::string& identityPath, int64_t port,
                                                         const std::string& user);

// What a command in the machine gave: its standard output, and an error when
// it failed (a non-zero exit status, a lost connection, the context's end),
// "run in the machine: <cause>: <trimmed standard error>".
struct MachineCommandResult {
  std::string Stdout;
  Error error;
  bool ok() const { return !error; }
};

// Runs one command (the machine's shell interprets it) over a connection of
// its own, closed before it returns. A dial failure comes back as it is.
MachineCommandResult runOverMachineSSH(const Context& ctx, const std::string& hostKeyPinPath,
                                       const std::string& identityPath, int64_t port, const std::string& user,
                                       const std::string& command);

}  // namespace tavrel::runtime
