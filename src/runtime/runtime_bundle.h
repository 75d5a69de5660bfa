// The runtime bundle: the archive (tar.gz or zip) that the installer puts
// beside the program, holding the private Podman client and everything it
// needs. It is installed into <root>/runtime through a staging folder, and
// reused while its SHA-256 matches the digest recorded at the last install.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::runtime {

inline constexpr std::string_view kRuntimeBundleDirVariable = "TAVREL_RUNTIME_BUNDLE_DIR";
// The digest marker inside the installed runtime: 64 lowercase hex digits
// and a line feed.
inline constexpr std::string_view kRuntimeBundleDigestFile = ".bundle-sha256";
inline constexpr std::string_view kRuntimeBinaryName = "podman.exe";

// "<os>-<arch>" of this build, as bundle names carry it ("linux-amd64"
// here, "windows-amd64" for the Windows build).
std::string runtimeBundlePlatform();

// The bundle file names tried in each folder, most specific first:
// "tavrel-runtime-<platform>.tar.gz", ".tgz", ".zip", then the same
// without the platform.
std::vector<std::string> runtimeBundleNames(std::string_view platform = runtimeBundlePlatform());

// Where bundles are looked for, in order: `explicitDir` when not empty,
// TAVREL_RUNTIME_BUNDLE_DIR when set and not empty, runtime/bundles beside
// the program, runtime/bundles in the working folder. Neither tested for
// existence nor deduplicated.
std::vector<std::string> bundledRuntimeBundleDirs(const std::string& explicitDir);

// The folder of `executable` joined with "runtime" and `elements`.
std::string runtimeResourceDirForExecutable(const std::string& executable,
                                            std::initializer_list<std::string_view> elements);

// The first bundle (a path that exists and is not a folder) over the folders
// in order and the names in order; empty when there is none.
std::string findRuntimeBundleIn(const std::vector<std::string>& dirs);

// Lowercase hex SHA-256 of the whole file.
Result<std::string> fileSHA256(const std::string& path);

// Unpacks a bundle into the existing folder `destination`, choosing the
// reader by the name's ending (".zip"; ".tar.gz" or ".tgz"). Only files and
// folders are written; any other entry, and any entry whose path leaves the
// destination, ends the unpacking with an error (what was written before
// stays, so callers unpack into a staging folder).
Status extractRuntimeBundle(const std::string& bundle, const std::string& destination);
Status extractTarGzBundle(const std::string& bundle, const std::string& destination);
Status extractZipBundle(const std::string& bundle, const std::string& destination);

// The place of an archive entry below `destination`. "\" counts as a
// separator like "/"; empty names, absolute names, names with a drive, and
// names that clean to ".", ".." or a path climbing out are refused.
Result<std::string> safeExtractPath(const std::string& destination, std::string_view entryName);

// The client inside an installed folder: bin/podman.exe, then podman.exe,
// then the first file named exactly "podman.exe" anywhere below in lexical
// order; each must be an executable file. Empty when there is none.
std::string findRuntimeBinary(const std::string& folder);

// Puts the folder `staged` in the place of `installed` in one step (the two
// exchanged where the file system can, so `staged` then holds the old one);
// on failure `installed` is as it was.
Status swapRuntimeFolders(const std::string& staged, const std::string& installed);

}  // namespace tavrel::runtime
