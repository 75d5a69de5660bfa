#include "runtime/machine_ssh.h"

#include <errno.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/net_conn.h"
#include "base/path.h"
#include "base/text.h"
#include "runtime/managed_machine.h"
#include "runtime/private_files.h"

namespace tavrel::runtime {

namespace {

constexpr mode_t kPrivateDirMode = 0700;
// libssh's own time limit for blocking steps when the context sets none;
// the context is what really bounds them.
constexpr long kNoDeadlineTimeoutSeconds = 24 * 60 * 60;
constexpr const char* kHostKeyOrder =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// ---- Authorized-keys lines ----

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads one SSH wire string off the front of `blob`.
bool readWireString(std::string_view& blob, std::string_view& out) {
  if (blob.size() < 4) return false;
  uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(blob[0])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(blob[1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(blob[2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(blob[3]));
  blob.remove_prefix(4);
  if (blob.size() < n) return false;
  out = blob.substr(0, n);
  blob.remove_prefix(n);
  return true;
}

bool knownKeyType(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kTypes = {
      "ssh-ed25519", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"};
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

// "<type> <base64 blob> [comment]": the blob, when it is a key of that type.
std::optional<std::string> parseKeyFields(std::string_view line) {
  line = trimBlank(line);
  size_t end = 0;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view type = line.substr(0, end);
  std::string_view rest = trimBlank(line.substr(end));
  end = 0;
  while (end < rest.size() && !isBlank(rest[end])) ++end;
  Result<std::string> blob = Base64Decode(rest.substr(0, end));
  if (!blob.ok() || !knownKeyType(type)) return std::nullopt;
  std::string_view wire = *blob;
  std::string_view inner;
  if (!readWireString(wire, inner) || inner != type) return std::nullopt;
  if (type == "ssh-ed25519") {
    std::string_view key;
    if (!readWireString(wire, key) || key.size() != 32 || !wire.empty()) return std::nullopt;
  } else if (wire.empty()) {
    return std::nullopt;
  }
  return std::move(*blob);
}

// ---- Host key pin ----

struct HostKey {
  std::string type;
  std::string blob;
};

Result<HostKey> serverHostKey(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
    return Error("the machine presented no host key");
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  HostKey out;
  if (const char* t = ssh_key_type_to_char(ssh_key_type(key))) out.type = t;
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) return Error("read the machine's host key");
  Result<std::string> blob = Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob.ok()) return Error("read the machine's host key");
  out.blob = std::move(*blob);
  return out;
}

// Accepts the presented key when it matches the pin, or records it when
// there is no pin yet.
Status checkHostKeyPin(const std::string& pinPath, const HostKey& presented) {
  Result<std::string> pinned = ReadFile(pinPath);
  if (!pinned.ok()) {
    if (!IsErrno(pinned.error(), ENOENT)) return Wrap(pinned.error(), "read the machine's host key pin");
    TAVREL_TRY(MakeDirs(path::Dir(pinPath), kPrivateDirMode));
    Status saved = writePrivateFile(pinPath, presented.type + " " + Base64Encode(presented.blob) + "\n");
    if (!saved.ok()) return Wrap(saved.error(), "record the machine's host key");
    return OK();
  }
  Result<std::string> blob = parseAuthorizedKeyBlob(*pinned);
  if (!blob.ok()) return Errorf("the machine's host key pin {} is damaged", pinPath);
  if (*blob != presented.blob) {
    return Errorf(
        "the machine's SSH host key has changed since the machine was created (it presents "
        "{} SHA256:{}); refusing to connect",
        presented.type, Base64Encode(Sha256Sum(presented.blob), Base64::RawStd));
  }
  return OK();
}

// ---- libssh sessions ----

struct SessionDeleter {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

long libsshTimeoutSeconds(const Context& ctx) {
  std::optional<Duration> left = ctx.Remaining();
  if (!left) return kNoDeadlineTimeoutSeconds;
  long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(*left).count()) + 1;
  return std::clamp(secs, 1L, kNoDeadlineTimeoutSeconds);
}

Error libsshError(ssh_session session, std::string_view fallback) {
  const char* text = ssh_get_error(session);
  if (text == nullptr || *text == '\0') return Error(std::string(fallback));
  return Error(text);
}

// Connects, checks the host key and logs in on the socket `fd` (owned by
// `session` once set).
Status handshake(ssh_session session, const std::string& pinPath, const std::string& user, ssh_key key) {
  if (ssh_connect(session) != SSH_OK) return libsshError(session, "key exchange failed");
  TAVREL_ASSIGN_OR_RETURN(HostKey presented, serverHostKey(session));
  TAVREL_TRY(checkHostKeyPin(pinPath, presented));
  int rc = ssh_userauth_publickey(session, nullptr, key);
  if (rc != SSH_AUTH_SUCCESS) {
    if (rc == SSH_AUTH_ERROR) return libsshError(session, "public key authentication failed");
    return Errorf("the machine refused the key for user {}", user);
  }
  return OK();
}

// ---- Running one command ----

Error exitError(int status) {
  if (status < 0) return Error("the command ended without an exit status");
  return Errorf("process exited with status {}", status);
}

struct ChannelDeleter {
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

// Runs `command` on an open session channel, collecting both outputs apart
// until the remote end closes its side. Reads never block: the socket is
// polled between reads, so a full window on one stream cannot stall the
// other and a closed connection ends the wait.
Status execAndCollect(ssh_session session, int fd, ssh_channel channel, const std::string& command,
                      std::string& out, std::string& err) {
  if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
    return libsshError(session, "start the command");
  }
  std::array<char, 16384> buf{};
  bool ended = false;
  for (;;) {
    // Seen before the reads: data and the end can arrive together while
    // either stream is read, and what came before the end is still to be
    // taken from both.
    ended = ended || ssh_channel_is_eof(channel) != 0 || ssh_channel_is_closed(channel) != 0;
    bool progressed = false;
    for (int isStderr : {0, 1}) {
      int n = ssh_channel_read_nonblocking(channel, buf.data(), static_cast<uint32_t>(buf.size()), isStderr);
      if (n == SSH_ERROR) return libsshError(session, "connection lost");
      if (n > 0) {
        (isStderr != 0 ? err : out).append(buf.data(), static_cast<size_t>(n));
        progressed = true;
      }
    }
    if (progressed) continue;
    if (ended) break;
    if (ssh_channel_is_eof(channel) != 0 || ssh_channel_is_closed(channel) != 0) continue;  // drain once more
    if (ssh_is_connected(session) == 0) return libsshError(session, "connection lost");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0 && errno != EINTR) return ErrnoError();
  }
  int status = ssh_channel_get_exit_status(channel);
  if (status != 0) return exitError(status);
  return OK();
}

}  // namespace

// ---- Identity ----

std::string managedMachineIdentityPath(const ManagedRuntimeHome& home) {
  return path::Join(path::Join(home.Data, "containers"), path::Join(path::Join("podman", "machine"), "machine"));
}

std::string managedMachinePublicIdentityPath(const ManagedRuntimeHome& home) {
  return managedMachineIdentityPath(home) + ".pub";
}

std::string managedMachineHostKeyPinPath(const ManagedRuntimeHome& home) {
  return path::Join(home.Root, "machine-host-key");
}

Status ensureManagedMachineIdentity(const ManagedRuntimeHome& home) {
  const std::string privatePath = managedMachineIdentityPath(home);
  const std::string publicPath = managedMachinePublicIdentityPath(home);
  auto writePublic = [&](std::string_view line) -> Status {
    Status s = MakeDirs(path::Dir(publicPath), kPrivateDirMode);
    if (s.ok()) s = writePrivateFile(publicPath, line);
    if (!s.ok()) return Wrap(s.error(), "write managed machine public identity");
    return OK();
  };

  Result<std::string> existing = ReadFile(privatePath);
  if (!existing.ok()) {
    if (!IsErrno(existing.error(), ENOENT)) return Wrap(existing.error(), "read managed machine identity");
    Result<Ed25519Key> key = GenerateEd25519();
    if (!key.ok()) return Wrap(key.error(), "generate managed machine identity");
    std::string privateText = MarshalOpenSshPrivateKey(*key, kManagedMachineKeyComment);
    TAVREL_TRY(writePublic(MarshalAuthorizedKey(key->publicKey)));
    if (Status s = writePrivateFile(privatePath, privateText); !s.ok()) {
      return Wrap(s.error(), "write managed machine identity");
    }
    return OK();
  }

  Result<Ed25519Key> key = ParseOpenSshPrivateKey(*existing);
  if (!key.ok()) return Wrap(key.error(), "parse managed machine identity");
  if (Status s = securePrivateFile(privatePath); !s.ok()) return Wrap(s.error(), "secure managed machine identity");

  const std::string derived = MarshalAuthorizedKey(key->publicKey);
  Result<std::string> current = ReadFile(publicPath);
  if (current.ok()) {
    if (authorizedKeysEqual(*current, derived)) return OK();
  } else if (!IsErrno(current.error(), ENOENT)) {
    return Wrap(current.error(), "read managed machine public identity");
  }
  return writePublic(derived);
}

Result<std::string> parseAuthorizedKeyBlob(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimBlank(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (std::optional<std::string> blob = parseKeyFields(line)) return std::move(*blob);
    // Perhaps options come first: skip them (blanks inside quotes belong to
    // them) and try the rest.
    size_t i = 0;
    bool inQuote = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (isBlank(c) && !inQuote) break;
      if (c == '"' && (i == 0 || line[i - 1] != '\\')) inQuote = !inQuote;
    }
    std::string_view rest = trimBlank(line.substr(i));
    if (rest.empty()) continue;
    if (std::optional<std::string> blob = parseKeyFields(rest)) return std::move(*blob);
  }
  return Error("no public key found");
}

bool authorizedKeysEqual(std::string_view a, std::string_view b) {
  Result<std::string> ka = parseAuthorizedKeyBlob(a);
  Result<std::string> kb = parseAuthorizedKeyBlob(b);
  return ka.ok() && kb.ok() && *ka == *kb;
}

Status dropMachineHostKeyPin(const ManagedRuntimeHome& home) {
  const std::string pin = managedMachineHostKeyPinPath(home);
  if (::unlink(pin.c_str()) != 0 && errno != ENOENT) {
    return Wrapf(ErrnoError(), "forget the machine's host key {}", pin);
  }
  return OK();
}

// ---- SSH settings ----

std::string describe(const managedMachineSSHConfig& c) {
  return fmt::format("{{IdentityPath:{} Port:{} RemoteUsername:{}}}", c.IdentityPath, c.Port, c.RemoteUsername);
}

Result<managedMachineSSHConfig> parseManagedMachineSSHConfig(std::string_view inspectOutput) {
  auto fail = [](const Error& cause) { return Wrap(cause, "read the machine's SSH settings"); };
  Result<Json> doc = ParseJson(TrimSpace(inspectOutput));
  if (!doc.ok()) return fail(doc.error());
  if (!doc->is_array()) return fail(internal::TypeError(*doc, "array", ""));
  if (doc->size() != 1) return Errorf("read the machine's SSH settings: inspect listed {} machines", doc->size());
  const Json& record = (*doc)[0];
  if (!record.is_object()) return fail(internal::TypeError(record, "object", ""));
  managedMachineSSHConfig cfg;
  if (const Json* ssh = FindMember(record, "SSHConfig"); ssh != nullptr && !ssh->is_null()) {
    if (!ssh->is_object()) return fail(internal::TypeError(*ssh, "object", "SSHConfig"));
    JsonFields f(*ssh);
    f("IdentityPath", cfg.IdentityPath)("Port", cfg.Port)("RemoteUsername", cfg.RemoteUsername);
    if (Status s = f.status(); !s.ok()) return fail(s.error());
  }
  if (cfg.IdentityPath.empty() || cfg.Port <= 0 || cfg.RemoteUsername.empty()) {
    return Errorf("read the machine's SSH settings: incomplete ({})", describe(cfg));
  }
  return cfg;
}

// ---- Connections ----

MachineSSHClient::MachineSSHClient(ssh_session_struct* session, int fd) : session_(session), fd_(fd) {}

MachineSSHClient::~MachineSSHClient() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ssh_disconnect(session_);
  ssh_free(session_);
}

void MachineSSHClient::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Only the socket is touched here: the task inside libssh sees the end of
  // the stream and returns; the destructor frees the session.
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<MachineSSHClient>> dialMachineSSH(const Context& ctx, const std::string& hostKeyPinPath,
                                                         const std::string& identityPath, int64_t port,
                                                         const std::string& user) {
  initLibssh();
  Result<std::string> keyText = ReadFile(identityPath);
  if (!keyText.ok()) return Wrap(keyText.error(), "read the machine's SSH key");
  ssh_key rawKey = nullptr;
  if (ssh_pki_import_privkey_base64(keyText->c_str(), nullptr, nullptr, nullptr, &rawKey) != SSH_OK) {
    return Errorf("parse the machine's SSH key: {} does not hold an unencrypted private key", identityPath);
  }
  KeyPtr key(rawKey);

  Result<std::shared_ptr<NetConn>> conn =
      DialTCP(ctx, "localhost:" + std::to_string(port), std::chrono::hours(24));
  if (!conn.ok()) return Wrap(conn.error(), "connect to the machine's SSH server");
  int fd = ::dup((*conn)->fd());
  if (fd < 0) return Wrap(ErrnoError(), "connect to the machine's SSH server");
  conn->reset();  // the duplicate is the session's now

  SessionPtr session(ssh_new());
  if (!session) {
    ::close(fd);
    return Error("open an SSH session with the machine: out of memory");
  }
  ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd);  // closed with the session from here on
  bool noConfig = false;
  long timeout = libsshTimeoutSeconds(ctx);
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, "localhost");
  ssh_options_set(session.get(), SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  // A fixed order of host key kinds, so that a machine with several host
  // keys always presents the same one and the pin keeps matching.
  ssh_options_set(session.get(), SSH_OPTIONS_HOSTKEYS, kHostKeyOrder);

  std::atomic<bool> aborted{false};
  Status shaken;
  {
    ContextHook hook(ctx, [&] {
      aborted = true;
      ::shutdown(fd, SHUT_RDWR);
    });
    shaken = handshake(session.get(), hostKeyPinPath, user, key.get());
    hook.Disarm();
  }
  // A handshake cut short by the context failed because of it.
  if (aborted) {
    if (Error e = ctx.Err()) shaken = e;
  }
  if (!shaken.ok()) return Wrap(shaken.error(), "open an SSH session with the machine");
  return std::make_unique<MachineSSHClient>(session.release(), fd);
}

MachineCommandResult runOverMachineSSH(const Context& ctx, const std::string& hostKeyPinPath,
                                       const std::string& identityPath, int64_t port, const std::string& user,
                                       const std::string& command) {
  MachineCommandResult result;
  Result<std::unique_ptr<MachineSSHClient>> dialled = dialMachineSSH(ctx, hostKeyPinPath, identityPath, port, user);
  if (!dialled.ok()) {
    result.error = dialled.error();
    return result;
  }
  std::unique_ptr<MachineSSHClient> client = std::move(*dialled);
  ContextHook hook(ctx, [&] { client->Close(); });

  ChannelPtr channel(ssh_channel_new(client->session()));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    Error cause = ctx.Err() ? ctx.Err() : libsshError(client->session(), "open a channel");
    result.error = Wrap(cause, "open an SSH session with the machine");
    hook.Disarm();
    return result;
  }
  std::string errText;
  Status ran = execAndCollect(client->session(), client->fd(), channel.get(), command, result.Stdout, errText);
  channel.reset();  // the session closes before the connection
  hook.Disarm();
  if (!ran.ok()) {
    Error cause = ctx.Err() ? ctx.Err() : ran.error();
    result.error = Error::WithCause(
        fmt::format("run in the machine: {}: {}", cause.message(), TrimSpace(errText)), cause);
  }
  return result;
}

// ---- The runner's entry point ----

MachineCommandResult ManagedMachine::runInMachine(const Context& ctx, const std::string& command) {
  MachineCommandResult result;
  CommandResult inspected = run(ctx, {"machine", "inspect", std::string(kManagedMachineName)});
  if (inspected.ExitCode != 0) {
    result.error = Errorf("inspect the machine: {}", combinedOutput(inspected));
    return result;
  }
  Result<managedMachineSSHConfig> cfg = parseManagedMachineSSHConfig(inspected.Stdout);
  if (!cfg.ok()) {
    result.error = cfg.error();
    return result;
  }
  return runOverMachineSSH(ctx, managedMachineHostKeyPinPath(home), cfg->IdentityPath, cfg->Port,
                           cfg->RemoteUsername, command);
}

}  // namespace tavrel::runtime
