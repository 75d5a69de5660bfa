// Tavrel's own updates from the Worker, in three steps:
//   1. Check reads the stable channel's release manifest and picks this
//      platform's release file;
//   2. Prepare downloads that file into the updates folder and proves it is
//      the file the manifest lists (size, SHA-256) and that it is signed by
//      the same publisher as the running executable;
//   3. Install starts the install helper, which waits for Tavrel to quit,
//      runs the installer and opens Tavrel again; TakeInstallNotes reads at
//      the next start what the helper noted.
//
// Nothing here keeps state or takes a lock; the caller runs one Prepare at
// a time per updates folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/signer_reader.h"
#include "platform/update_helper.h"
#include "releasecatalog/worker_client.h"

namespace tavrel::appupdate {

// Sends one request and returns its answer.
using HttpDoer = releasecatalog::HttpDoer;

// A client that sends each request on its own with `timeout` as the limit
// of the whole exchange (none: no limit of its own), proxies from the
// environment and no redirects followed.
HttpDoer NewHttpClient(std::optional<Duration> timeout);

// One release file of the manifest.
struct Asset {
  std::string Name;    // "name"
  int64_t Bytes = 0;   // "bytes": the exact size
  std::string SHA256;  // "sha256": "sha256:" and 64 lower-case hex digits
  std::string URL;     // "url": on the Worker, under "/downloads/releases/"
};
tavrel::Status FromJson(const Json& j, Asset& out);

// What the user interface is told about the check.
struct Status {
  std::string CurrentVersion;  // as the caller passed it
  bool Checked = false;        // a manifest was read and its version accepted
  bool Offline = false;        // the Worker could not be reached
  std::string LatestVersion;   // the manifest's version as served
  bool Available = false;      // newer than the running version
  std::string DownloadURL;     // the Worker's newest file for this platform
  bool Installable = false;    // listed, and this copy can install it itself
};
// {"currentVersion", "checked", "offline" (left out when false),
// "latestVersion", "downloadUrl" (left out when empty), "available",
// "installable"}.
Json ToJson(const Status& s);

// What the check found to install; an empty Version means nothing.
struct Update {
  std::string Version;   // the manifest's version as served
  std::string Platform;  // package key, "windows-amd64"
  Asset Package;
};

// Whether this copy can install updates itself; no error means it can.
using InstallSupportCheck = std::function<tavrel::Status()>;

struct CheckResult {
  Status status;  // always filled as far as the check got
  Update update;  // set only when the platform's file was found
  Error error;
};

// Asks the Worker's origin for "/downloads/latest.json". An unreachable
// Worker is no error (status.Offline), nor is a 404 (status.Checked false)
// or a blank Worker URL (nothing asked). With no client: one with a
// 10-second limit.
CheckResult Check(const Context& ctx, const HttpDoer& client, std::string_view workerURL,
                  std::string_view currentVersion, std::string_view os, std::string_view arch,
                  const InstallSupportCheck& installSupport);

// The Worker's address of the newest file for a platform (never fetched
// here). Errors: "no Tavrel build is published for %s/%s", "this Tavrel has
// no download site configured", a Worker URL that is no origin.
Result<std::string> LatestDownloadURL(std::string_view workerURL, std::string_view os, std::string_view arch);

// "v" + the version without one leading "v", when that is a canonical
// semantic version (all three numbers, no build part); else "%q is not a
// semantic version".
Result<std::string> CanonicalVersion(std::string_view text);

// ---- download and staging ----

struct Prepared {
  std::string Version;      // the update's version as served
  std::string InstallPath;  // the verified installer
};

// Makes `updatesDir`/<version> (0700), deletes every other entry of the
// updates folder, downloads the installer there unless a file of the right
// size and digest is already in place, and checks its signer against
// `executable`'s. With no client: one without a time limit.
Result<Prepared> Prepare(const Context& ctx, const HttpDoer& client, const Update& update,
                         const std::string& updatesDir, const std::string& executable);

struct InstallNotes {
  std::vector<std::string> Notes;  // what was read, also before an error
  Error Err;
};
// The notes of "install.log" in each direct subfolder of `updatesDir`, in
// the order of the subfolders' names, as "<subfolder>: <line>" for every
// line that is not blank; each log is deleted once read. A missing updates
// folder has no notes; one that cannot be listed is an error.
InstallNotes TakeInstallNotes(const std::string& updatesDir);

// ---- signers and the install helper ----

// No error when `executable` is validly signed, so that an update's signer
// can be compared with it.
tavrel::Status InstallSupport(const std::string& executable);

// Starts the install helper for `installer` and returns at once; the caller
// quits right after. The installation folder is `executable`'s folder and
// the notes go to "install.log" beside the installer. Error: "start the
// update: %w".
tavrel::Status Install(const std::string& installer, const std::string& executable, pid_t pid);

// The helper's process as Windows starts it: hidden Windows PowerShell
// (the system's, with the clean child environment of this process) with
// the install script and the TAVREL_UPDATE_* variables.
Command WindowsInstallCommand(const std::string& installer, const std::string& executable, pid_t pid);

// The installer's path when both it and `executable` are signed by the
// same, non-empty subject (compared exactly). Error: "the update's
// installer is signed by %q, not Tavrel's %q". `stagingDir` is not used.
Result<std::string> Stage(const Context& ctx, const std::string& installer, const std::string& stagingDir,
                          const std::string& executable);

// The signer reader used by InstallSupport and Stage (by default the
// PowerShell query of the system's Windows PowerShell) and the helper that
// Install starts (by default this system's). Each setter returns the
// previous one; for tests.
std::shared_ptr<platform::SignerReader> SetSignerReader(std::shared_ptr<platform::SignerReader> reader);
std::shared_ptr<platform::UpdateHelper> SetUpdateHelper(std::shared_ptr<platform::UpdateHelper> helper);

}  // namespace tavrel::appupdate
