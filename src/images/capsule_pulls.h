// Making a capsule's image present in a runner's image store.
//
// The managed runner checks the runtime, accepts an image that is already
// there, checks the free disk space, installs from an offline archive when
// one is configured, and otherwise downloads. When the caller registered a
// progress callback (WithPullProgress) the download goes through the REST
// interface of the Podman service inside the machine, reached as a Unix
// socket forwarded over the machine's SSH channel, and its streamed answer
// feeds the pull's progress; when that service cannot be reached or does
// not answer, the download falls back to "podman pull". Every road ends with
// an inspection of the image, whose result becomes the answer's diagnostics.
//
// The host-container runner's pull is its container tool's plain "pull".
//
// No pull keeps state between calls: the progress tally, the SSH client and
// the one connection of a REST pull live for that pull only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog/catalog.h"
#include "images/image_status.h"
#include "runtime/commands.h"
#include "runtime/results.h"
#include "images/pull_progress.h"
#include "images/registry_manifests.h"

namespace tavrel::runtime {
class ManagedMachine;
 class MachineSSHClient;
}  // namespace tavrel::runtime

namespace tavrel::images {

using namespace tavrel::runtime;


// Marks every failure that kept the REST route from being used at all
// ("podman's API service did not answer"); found by identity through any
// wrapping, it makes the pull fall back to "podman pull".
const Error& errPodmanAPIUnanswered();

// A stream connection to the Podman service. Read and Write are used by one
// task; Close may be called from any task and wakes a blocked call.
class podmanAPIConn {
 public:
  virtual ~podmanAPIConn() = default;
  // Up to `n` bytes; 0 at the end of the stream. Past the read deadline a
  // read fails with ErrReadTimeout (base/net_conn.h).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual void SetReadDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual Status Close() = 0;
};

using podmanAPIDialFunc = std::function<Result<std::unique_ptr<podmanAPIConn>>(const Context& ctx)>;

// One pull through the Podman REST interface.
struct podmanAPIPull {
  // How long the service may take to send the answer's status and headers.
  Duration answerLimit = std::chrono::seconds(30);
  podmanAPIDialFunc dial;  // a new connection to the service
  std::string reference;   // capsuleImageRef
  std::string platform;    // "os/arch[/variant]", or empty
  bool tlsVerify = true;
  std::string registryAuth;  // the X-Registry-Auth value; empty for none
};

// One object of the service's pull stream; every member optional.
struct podmanAPIPullProgress {
  std::string status;  // "skipped" and "success" are acted on
  int64_t current = 0;
  int64_t total = 0;
  std::string progressComponentID;  // the layer's digest
};
struct podmanAPIPullReport {
  std::string stream;  // console output, copied byte for byte
  std::string error;
  std::string id;  // the pulled image; ends the stream successfully
  std::optional<podmanAPIPullProgress> pullProgress;
};
// The body of a refused request; only "message" is read.
struct podmanAPIError {
  std::string message;
  std::string cause;
};
// One entry of "system connection list --format json".
struct podmanSystemConnection {
  std::string URI;
  std::string Identity;
  bool Default = false;
};
// The containers auth file.
struct containersAuthEntry {
  std::string auth;  // standard base64 of "user:password"
  std::string username;
  std::string password;
};
struct containersAuthFile {
  std::map<std::string, containersAuthEntry> auths;
  std::string credsStore;
  std::map<std::string, std::string> credHelpers;
};
Status FromJson(const Json& j, podmanAPIPullProgress& out);
Status FromJson(const Json& j, podmanAPIPullReport& out);
Status FromJson(const Json& j, podmanAPIError& out);
Status FromJson(const Json& j, podmanSystemConnection& out);
Status FromJson(const Json& j, containersAuthEntry& out);
Status FromJson(const Json& j, containersAuthFile& out);

// The machine's side of Podman's default connection.
struct podmanMachineConnection {
  std::string identityPath;
  int64_t port = 0;
  std::string user;
  std::string socketPath;
};
// Reads the default entry of the connection list: an "ssh" address with a
// decimal port, a user and a path, and a non-empty identity. The address's
// host is never used: the machine is always on this computer.
Result<podmanMachineConnection> parsePodmanMachineConnection(std::string_view text);

// A Unix socket inside the machine, forwarded over an SSH client of its own.
// Close closes the forwarded channel, then the client.
class machineSocketConn : public podmanAPIConn {
 public:
  machineSocketConn(std::unique_ptr<MachineSSHClient> client, void* channel);
  ~machineSocketConn() override;
  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view data) override;
  void SetReadDeadline(std::optional<SteadyTime> deadline) override;
  Status Close() override;

 private:
  std::unique_ptr<MachineSSHClient> client_;
  void* channel_;  // the libssh channel, freed with the connection
  std::atomic<int64_t> deadlineNs_{0};
  std::atomic<bool> closed_{false};
};

// Opens an SSH client to the machine (its host key checked against the pin
// at `hostKeyPinPath`) and a channel to the Unix socket at `socketPath`,
// all within 30 seconds.
Result<std::unique_ptr<podmanAPIConn>> dialMachineSocket(const Context& ctx, const std::string& hostKeyPinPath,
                                                         const std::string& identityPath, int64_t port,
                                                         const std::string& user, const std::string& socketPath);

// The dial function for the managed runner's machine, read from its Podman
// client's default connection.
Result<podmanAPIDialFunc> podmanAPIDialer(const Context& ctx, ManagedMachine& runner);

// "http://podman.machine/v5.0.0/libpod/images/pull?..." with Arch, OS and
// Variant from the platform, pullProgress, reference and tlsVerify.
std::string podmanAPIPullURL(const podmanAPIPull& pull);

// Reads a body's bytes: up to `n`, 0 at the end.
using bodyReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;
// The "message" of a refused request's JSON body, else its first 64 KiB
// trimmed.
std::string podmanAPIErrorMessage(const bodyReadFunc& read);

// What a download printed, and why it failed (an empty Error on success).
struct pullOutcome {
  std::string output;
  Error error;
};

// Sends the pull and reads its stream, feeding layer events to `tally`.
// Failures that mean the service could not be used wrap
// errPodmanAPIUnanswered; a refusal, a failure in the stream, a broken
// stream or one without an image id do not.
pullOutcome pullThroughPodmanAPI(const Context& ctx, pullProgressTally& tally, const podmanAPIPull& pull);

// The runtime's registry credentials, by registry. A missing file is an
// empty map; a file that leaves credentials to a helper program is refused.
Result<registryCredentialMap> readRegistryCredentials(const std::string& path);
// The X-Registry-Auth value: the map as JSON in URL-safe base64 with
// padding; empty for an empty map.
Result<std::string> podmanAPIRegistryAuth(const registryCredentialMap& credentials);

// The first non-blank Architecture entry, trimmed, or empty.
std::string capsulePullPlatform(const catalog::Capsule& capsule);
// pull [--platform <p>] [--tls-verify=false] <reference>
std::vector<std::string> managedPullArgs(const catalog::Capsule& capsule);

// The REST route with progress for `report`.
pullOutcome pullMeasured(const Context& ctx, ManagedMachine& runner, const PullProgressFunc& report,
                         const catalog::Capsule& capsule);
// One download, by the REST route when the context carries a progress
// callback (falling back to "podman pull" when the service cannot be used),
// else by "podman pull"; told as a command result.
CommandResult pullImage(const Context& ctx, ManagedMachine& runner, const catalog::Capsule& capsule);

// PullCapsule of the managed runner. `runtime` is its EnsureReady answer
// for the capsule; a runtime that is not ready starts nothing.
PullResult managedPullCapsule(const Context& ctx, ManagedMachine& runner, const RuntimeStatus& runtime,
                              const catalog::Capsule& capsule);
// PullCapsule of a host-container runner of `kind`, its container tool run
// by `run`: a plain "pull", then an inspection for the diagnostics only.
PullResult containerPullCapsule(const Context& ctx, std::string_view kind, const RuntimeStatus& runtime,
                                const CommandFunc& run, const catalog::Capsule& capsule,
                                const ReadyFunc& recheck = {});

}  // namespace tavrel::images
