// The project mirror: a session's container works on a private copy of the
// project (the session copy, "<project's own folder>/session-mounts/<id>"),
// and the mirror carries the capsule's work from it back into the project.
//
// - Project to copy: once, at start; every folder and regular file.
// - Copy to project: every 5 seconds, each file found different in two
//   consecutive scans; every different file at once on Sync() and Close().
// - A copy left behind (a crash, a stop that failed) is recovered when the
//   next session of the project starts or its container is finally
//   removed: only what that session changed comes back, and never over a
//   project file changed since it began (that one is kept beside).
// - Nothing is deleted in the project; editor lock files, links and other
//   non-regular files never travel back, and the capsule's runtime-installed
//   filter keeps what the runtime installed for itself out.
// Every write into the project goes through a temporary file moved into
// place, so nothing is ever seen half-written.
#pragma once

#include "runner/rooms.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "runner/runtime_installed.h"
#include "runner/session_table.h"

namespace tavrel::runner {

class projectMirror : public ProjectMirror {
 public:
  ~projectMirror() override;  // ends the loop; without Close() the copy stays
  projectMirror(const projectMirror&) = delete;
  projectMirror& operator=(const projectMirror&) = delete;

  // The session copy's folder; the launch mounts it.
  const std::string& Dir() const { return sessionDir_; }
  // One immediate pass from the session copy into the project.
  Status Sync() override;
  // Ends the loop, makes a last pass and removes the session copy. A second
  // call finds nothing left to do.
  Status Close() override;

  // The loop's settled pass: copies what the pass before also found
  // different. The loop runs it every 5 seconds.
  Status syncSettled();

  // What the recovery of earlier copies at this mirror's start did that
  // the user should learn of, a sentence each.
  const std::vector<std::string>& recoveryNotices() const { return recoveryNotices_; }

 private:
  friend Result<std::shared_ptr<projectMirror>> startProjectMirror(
      const std::string&, const std::string&, const std::set<std::string>&, runtimeInstalledFilter,
      Clock&);
  projectMirror(std::string projectDir, std::string sessionDir, runtimeInstalledFilter filter,
                Clock& clock);
  void loop();
  void stopLoop();
  // The copy is no longer this process's live copy (once).
  void releaseClaim();

  std::string projectDir_;
  std::string sessionDir_;
  runtimeInstalledFilter filter_;
  Clock& clock_;
  std::mutex mu_;                   // held for every pass and while changed_ is replaced
  std::set<std::string> changed_;   // what the last loop pass found different
  Context stop_;
  CancelFunc stopFunc_;
  std::mutex joinMu_;
  std::thread thread_;
  std::atomic<bool> claimed_{true};
  std::vector<std::string> recoveryNotices_;
  std::string lastLoopError_;  // the loop's last logged failure, until a pass works
};

// Starts a session's mirror: recovers stale copies in session-mounts (all
// but the live sessions' and those a mirror of this process holds open,
// whichever runner's), clears and fills the session copy, starts the
// loop. A stale copy that cannot come back whole stays and never fails the
// start (recoveryNotices says so). Errors: "recover earlier session
// copies: %w" (session-mounts cannot be listed), "clear session copy: %w",
// "copy project for the session: %w".
Result<std::shared_ptr<projectMirror>> startProjectMirror(const std::string& projectDir,
                                                          const std::string& sessionID,
                                                          const std::set<std::string>& liveSessionIDs,
                                                          runtimeInstalledFilter filter,
                                                          Clock& clock = RealClock());

// Recovers every folder of `mountsDir` that is neither a live session's
// nor held open by a mirror of this process (recoverSessionCopy), and
// removes the start records of copies that are gone. A copy that cannot
// come back whole stays, with its start record, and is logged; the
// recovery goes on with the others. What the user should learn of is
// added to `notices`. The only error: the folder cannot be listed.
Status recoverStaleProjectMirrors(const std::string& projectDir, const std::string& mountsDir,
                                  const std::set<std::string>& liveSessionIDs,
                                  std::vector<std::string>* notices = nullptr);

// Brings one session copy that no session holds any more back into its
// project without the capsule filter, then removes it; a copy that is not
// there, or that a mirror of this process holds open, is left as it is.
// Only what the session changed comes back (the copy's files that differ
// from its start record); a project file changed since the session began
// is never replaced: where both changed, the session's version goes beside
// it under sessionVersionName, and the log and `notices` say so. A copy
// without a start record replaces only project files older than its own.
// What cannot come back (folders deeper than kMaxFolderDepth, a file of
// the project where the copy has a folder, a failed write) stays in the
// copy, which is then kept with its start record; everything else comes
// back. Errors: "sync %s: <n> left in the copy, the first: %w" (the copy
// stays), "remove %s: %w".
Status recoverSessionCopy(const std::string& projectDir, const std::string& copy,
                          std::vector<std::string>* notices = nullptr);

// The start record beside a session copy, "<copy>.start.json": when the
// session began and the size and modification time of each regular file
// the copy held then. writeSessionStart makes it from the copy as it is.
std::string sessionStartRecordPath(const std::string& copy);
Status writeSessionStart(const std::string& copy, Time started);

// Where a recovery keeps a session's version of `rel` beside the project's:
// "notes (from an unsaved session 2027-01-01 16-41).txt" (the session's
// start in local time), with ", 2" and on before the ")" for the n-th try;
// at most 255 bytes.
std::string sessionVersionName(const std::string& rel, Time started, int n = 1);

// Where a session's copy of a project lives:
// "<project's own folder>/session-mounts/<session id>".
std::string sessionMountsDir(const std::string& projectDir);
std::string sessionCopyDir(const std::string& projectDir, const std::string& sessionID);

// One pass from `source` into `target`. Returns the relative paths found
// different; copies them only when there is no previous set or they were
// in it.
Result<std::set<std::string>> syncChangedFiles(const std::string& source, const std::string& target,
                                               const std::set<std::string>* previous,
                                               const runtimeInstalledFilter& filter);

// Copies the regular file `rel` below `sourceRoot` over `rel` below
// `targetRoot` through a temporary file, with the permission bits `perm`
// (folders it makes on the way `dirMode`) and the modification time of
// `info`. Neither side is followed through a link
// (ErrIsLink on the target's way); a source that vanished (or stopped being
// a regular file) is no error and copies nothing.
Status copyFileAtomic(const std::string& sourceRoot, const std::string& rel,
                      const std::string& targetRoot, const struct stat& info, mode_t perm, mode_t dirMode);
// The same, into `targetRel` below `targetRoot`.
Status copyFileAtomicAs(const std::string& sourceRoot, const std::string& rel, const std::string& targetRoot,
                        const std::string& targetRel, const struct stat& info, mode_t perm, mode_t dirMode);

// Replaces `rel` below `root` with `bytes`, permission bits `perm`
// (folders it makes `dirMode`) and, unless zero, the modification time
// `mtime`, through
// ".<name>.tavrel-sync-<random>", without following a link on the way.
Status writeFileAtomic(const std::string& root, const std::string& rel, std::string_view bytes, mode_t perm,
                       Time mtime, mode_t dirMode);

// The most of a settings file that the runtime-installed filter rewrites
// that is ever read: the file is loaded whole, so a larger one is refused.
inline constexpr int64_t kRewrittenFileLimit = 16 << 20;
const Error& ErrRewrittenFileTooLarge();
// Reads `fd` to its end, at most `limit` bytes (ErrRewrittenFileTooLarge).
Result<std::string> readFdLimited(int fd, int64_t limit);
// The regular file `rel` below `root`, opened without following links.
Result<std::string> readFileBeneath(const std::string& root, const std::string& rel, int64_t limit);

// Removes the folder with everything in it, then its start record; a
// missing folder is no error.
Status removeSessionCopy(const std::string& dir);

}  // namespace tavrel::runner
