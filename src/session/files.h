// The workspace file routes of a running capsule: listing, streamed upload,
// streamed download and delete, through the files address of a session's
// Handle (base address followed by the contract's files route) with the
// session cookie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "session/capsule_http.h"

namespace tavrel::session {

// One workspace file as a running capsule lists it.
struct FileEntry {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  bool IsDirectory = false;
  std::string DownloadURL;
};

Json ToJson(const FileEntry& e);
Status FromJson(const Json& j, FileEntry& out);

// The workspace already holds the name an upload asked for.
struct NameTaken {
  std::string Name;
  std::string KeepBothName;  // the name "keep-both" would give
};

Json ToJson(const NameTaken& n);
Status FromJson(const Json& j, NameTaken& out);

// The result of an upload, download or copy.
struct FileTransfer {
  bool OK = false;
  std::string Path;
  int64_t Size = 0;
  std::string SourcePath;
  std::string TargetPath;
  std::string Message;
  Json PendingUpload;  // an object, or null when absent
  std::optional<session::NameTaken> NameTaken;
};

Json ToJson(const FileTransfer& t);
Status FromJson(const Json& j, FileTransfer& out);

// The listing's entries (editor lock files left out), or a RuntimeError.
Result<std::vector<FileEntry>> FetchFiles(const Context& ctx, const Client& client,
                                          const std::string& filesAddress, std::string_view token);
Result<std::vector<FileEntry>> ValidateFilesPayload(const Json& payload);

// Uploads the local file `sourcePath` into the workspace folder
// `targetFolder` (blank: the project root), streamed from disk. `choice` is
// "", "replace" or "keep-both". A name the workspace already holds gives,
// without error, a transfer with OK false and NameTaken set.
Result<FileTransfer> UploadFile(const Context& ctx, const Client& client, const std::string& filesAddress,
                                std::string_view token, const std::string& sourcePath,
                                std::string_view targetFolder, std::string_view choice);

// The free space a download leaves on the file system it writes to: the
// larger of MinBytes and Fraction of the file system's size. A capsule may
// send a body without end; the reserve, not a size cap, stops it, so that a
// file of many gigabytes still arrives where there is room for it.
struct FreeSpaceReserve {
  uint64_t MinBytes = uint64_t{1} << 30;
  double Fraction = 0.02;

  uint64_t For(uint64_t fileSystemBytes) const;
};

// The local file a download of `projectPath` (already normalized) to
// `localTarget` writes: blank gives the path's last element in the working
// folder, an existing folder that name inside it.
std::string DownloadTargetPath(std::string_view projectPath, const std::string& localTarget);

// Downloads the workspace file `projectPath` to DownloadTargetPath. The
// body streams to a temporary file beside the target, which replaces the
// target only once the whole body is in. A download that would leave less
// free space than `reserve` on the target's file system stops with an error
// that says so. A failed download leaves an existing target as it was and
// no partial file behind.
Result<FileTransfer> DownloadFile(const Context& ctx, const Client& client, const std::string& filesAddress,
                                  std::string_view token, std::string_view projectPath,
                                  const std::string& localTarget, const FreeSpaceReserve& reserve = {});

Status DeleteFile(const Context& ctx, const Client& client, const std::string& filesAddress,
                  std::string_view token, std::string_view projectPath);

// The files address (trailing "/" removed) + suffix, with the query value
// "path" set when `projectPath` is not empty. An address that does not
// parse comes back without the query.
std::string filesRouteURL(std::string_view filesAddress, std::string_view suffix,
                          std::string_view projectPath);
// filesRouteURL(address, "/upload", folder) with "existing" = choice when
// the choice is set.
std::string uploadRouteURL(std::string_view filesAddress, std::string_view folder, std::string_view choice);

}  // namespace tavrel::session
