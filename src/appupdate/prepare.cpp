// Download and staging of an update's installer, and the install helper's
// notes.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "appupdate/appupdate.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "releasecatalog/worker_endpoints.h"

namespace tavrel::appupdate {

namespace {

// Prepare empties this folder inside the version folder before each signer check.
constexpr std::string_view kStagedFolder = "staged";
// Must stay the same as the log name that installJob gives the helper, or the notes are never
// found.
constexpr std::string_view kInstallLog = "install.log";

// A name that is its own last path element on any system: no folder part
// ("/" or "\"), no drive (":"), and not hidden.
bool plainFileName(std::string_view name) {
  // The explicit length 4 brings the zero byte into the search set. A view made from the literal
  // alone would end before it. The leading dot test also turns away "..".
  return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The prefix has 7 characters and the hex digest 64, which gives the 71 of a listed digest. The
// texts are compared exactly.
std::string digestText(Sha256& hash) { return "sha256:" + hash.HexSum(); }

// The file at `path` has exactly the asset's size and digest.
bool verifiedFile(const std::string& path, const Asset& asset) {
  // A missing or unreadable file just counts as not verified, which makes Prepare download it.
  Result<UniqueFd> fd = OpenNoFollow(path, O_RDONLY);
  if (!fd.ok()) return false;
  Sha256 hash;
  int64_t size = 0;
  tavrel::Status read = ReadFdTo(fd->get(), [&](std::string_view block) -> tavrel::Status {
    hash.Update(block);
    size += static_cast<int64_t>(block.size());
    return OK();
  });
  return read.ok() && size == asset.Bytes && digestText(hash) == asset.SHA256;
}

// Removes everything but the wanted version, stray files included. Failures are only logged, so
// they do not stop the update. Install logs of other versions go too, so their notes must be taken
// before Prepare runs.
void removeOtherVersions(const std::string& updatesDir, const std::string& version) {
  Result<std::vector<std::string>> names = ReadDirNames(updatesDir);
  if (!names.ok()) {
    Logf("appupdate: the updates folder {} could not be listed: {}", updatesDir, names.error().message());
    return;
  }
  for (const std::string& name : *names) {
    if (name == version) continue;
    tavrel::Status removed = RemoveAll(JoinPath(updatesDir, name));
    if (!removed.ok()) Logf("appupdate: the older update {} could not be removed: {}", name, removed.error().message());
  }
}

// Streams the asset into "<target>.partial" while hashing it, and moves it
// to `target` only once its size and digest are the listed ones.
tavrel::Status download(const Context& ctx, const HttpDoer& client, const std::string& target, const Asset& asset) {
  // The partial file sits in the target's own folder, so the final rename stays within one file
  // system.
  const std::string partial = target + ".partial";
  HttpRequest req;
  req.url = asset.URL;
  req.headers.Set(std::string(releasecatalog::kUpdateHeader), "1");

  // Stays empty if the client never calls on_head, which the end of the function relies on.
  std::optional<int> status;
  UniqueFd file;
  bool created = false;
  Error saveError;   // the partial file could not be made
  Error writeError;  // writing to it failed
  bool overLimit = false;
  Sha256 hash;
  int64_t received = 0;
  // One byte more than listed is enough to prove a download too long, and it bounds what is
  // written. For a listed size of 35, at most 36 bytes reach the disk.
  const int64_t limit = asset.Bytes + 1;
  // Ends the transfer on our side; the flags above say why.
  static const Error stopped("transfer stopped");

  req.on_head = [&](const HttpResponse& head) -> tavrel::Status {
    status = head.status;
    // No file is made for another status, so an error page is never saved and the code after the
    // transfer reports the status.
    if (head.status != 200) return stopped;
    Result<UniqueFd> opened = OpenNoFollow(partial, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened.ok()) {
      saveError = opened.error();
      return stopped;
    }
    file = std::move(*opened);
    created = true;
    // The mode given to open applies only to a new file and is narrowed by the umask. A partial
    // file left from before keeps its old mode until this call.
    if (::fchmod(file.get(), 0600) != 0) {
      saveError = Wrapf(ErrnoError(), "set the mode of {}", partial);
      return stopped;
    }
    return OK();
  };
  req.body_sink = [&](std::string_view chunk) -> tavrel::Status {
    if (!created) return stopped;
    // With 35 bytes listed and 30 received, a chunk of 10 is cut to 6. The total becomes 36, and
    // the size check below reports it.
    if (received + static_cast<int64_t>(chunk.size()) > limit) {
      chunk = chunk.substr(0, static_cast<size_t>(limit - received));
      overLimit = true;
    }
    if (!WriteAll(file.get(), chunk)) {
      writeError = Wrapf(ErrnoError(), "write {}", partial);
      return stopped;
    }
    hash.Update(chunk);
    received += static_cast<int64_t>(chunk.size());
    return overLimit ? tavrel::Status(stopped) : OK();
  };

  Result<HttpResponse> res = client(ctx, req);
  if (created) {
    // Runs on every return from this block. After a successful rename the partial name no longer
    // exists, so the unlink has nothing to remove.
    struct removePartial {
      const std::string& path;
      ~removePartial() { ::unlink(path.c_str()); }
    } cleanup{partial};

    Error copyError;
    if (saveError) {
      (void)::close(file.release());
      return Wrap(saveError, "save the update");
    }
    // Our own write error comes first, because the client's error may then be no more than
    // "transfer stopped". When the limit was passed the stop was ours as well, so the client's
    // error is dropped and the size check speaks.
    if (!writeError.ok()) {
      copyError = writeError;
    } else if (!res.ok() && !overLimit) {
      copyError = res.error();
    }
    Error closeError;
    // Checked before the rename, since some file systems report a failed write only at close.
    if (::close(file.release()) != 0) closeError = Wrapf(ErrnoError(), "close {}", partial);
    if (copyError) return Wrap(copyError, "download the update");
    if (closeError) return Wrap(closeError, "save the update");
    if (received != asset.Bytes) {
      return Errorf("the update download is {} bytes, but the release lists {}", received, asset.Bytes);
    }
    const std::string digest = digestText(hash);
    if (digest != asset.SHA256) {
      return Errorf("the update download's SHA-256 is {}, but the release lists {}", digest, asset.SHA256);
    }
    // Replaces a file of that name in one step, so the target never holds a half-written
    // installer.
    if (::rename(partial.c_str(), target.c_str()) != 0) {
      return Wrap(Wrapf(ErrnoError(), "rename {} {}", partial, target), "keep the verified update");
    }
    return OK();
  }
  // Reached only when no partial file was opened: it could not be made, the status was not 200, or
  // the request failed before an answer.
  if (saveError) return Wrap(saveError, "save the update");
  if (status && *status != 200) return Errorf("download the update: the Worker answered HTTP {}", *status);
  if (!res.ok()) return Wrap(res.error(), "download the update");
  // An answer without a head callback (a client that ignores it).
  return Errorf("download the update: the Worker answered HTTP {}", res->status);
}

}  // namespace

// Both name checks come before any folder is made, so a refused update leaves the disk untouched.
// The signer is read only after size and digest match, whether the file was just downloaded or
// kept from an earlier call.
Result<Prepared> Prepare(const Context& ctx, const HttpDoer& client, const Update& update,
                         const std::string& updatesDir, const std::string& executable) {
  if (update.Version.empty() || update.Package.Name.empty()) return Error("there is no update to prepare");
  if (!plainFileName(update.Package.Name)) {
    return Errorf("the update's package name {} is not a plain file name", Quote(update.Package.Name));
  }
  const std::string versionDir = JoinPath(updatesDir, update.Version);
  tavrel::Status made = MakeDirs(versionDir, 0700);
  if (!made.ok()) return Wrap(made.error(), "make the update folder");
  removeOtherVersions(updatesDir, update.Version);

  const std::string installer = JoinPath(versionDir, update.Package.Name);
  if (!verifiedFile(installer, update.Package)) {
    TAVREL_TRY(download(ctx, client ? client : NewHttpClient(std::nullopt), installer, update.Package));
  }
  const std::string staged = JoinPath(versionDir, kStagedFolder);
  tavrel::Status cleared = RemoveAll(staged);
  if (!cleared.ok()) return Wrap(cleared.error(), "clear the staged update");
  Result<std::string> checked = Stage(ctx, installer, staged, executable);
  if (!checked.ok()) return Wrapf(checked.error(), "verify Brannoc Tavrel {}", update.Version);
  return Prepared{update.Version, *checked};
}

// Reads and removes the log of each version folder. The first failure ends the walk, but notes
// already gathered are returned along with the error.
InstallNotes TakeInstallNotes(const std::string& updatesDir) {
  InstallNotes out;
  Result<std::vector<std::string>> names = ReadDirNames(updatesDir);
  if (!names.ok()) {
    // No updates folder means no notes; any other failure is reported.
    if (!IsErrno(names.error(), ENOENT)) out.Err = Wrapf(names.error(), "list the updates folder {}", updatesDir);
    return out;
  }
  for (const std::string& name : *names) {
    const std::string log = JoinPath(JoinPath(updatesDir, name), kInstallLog);
    if (!PathExists(log)) continue;
    Result<std::string> content = ReadFile(log);
    if (!content.ok()) {
      out.Err = Wrapf(content.error(), "read the update install log {}", log);
      return out;
    }
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
      std::string note = TrimSpace(line);
      // The folder name tells which version a note belongs to: a line "  b " in 0.1.8 becomes
      // "0.1.8: b".
      if (!note.empty()) out.Notes.push_back(name + ": " + note);
    }
    // Removed only after all its lines are in the result, so that a note is not lost and the next
    // call does not repeat it.
    if (::unlink(log.c_str()) != 0) {
      out.Err = Wrapf(ErrnoError(), "remove the update install log {}", log);
      return out;
    }
  }
  return out;
}

}  // namespace tavrel::appupdate
