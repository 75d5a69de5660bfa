// Who signed an executable. On Windows that is the subject of the file's
// Authenticode certificate, read by a fixed Windows PowerShell query; the
// file's path reaches the query only through the environment variable
// TAVREL_SIGNED_FILE, never inside the script or on the command line.
//
// The query is a program we start, found where the caller says (the
// system's Windows PowerShell); on this Linux build the same reader runs
// whatever program stands at that path, and without one every query fails
// to start, so nothing counts as signed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace tavrel::platform {

class SignerReader {
 public:
  virtual ~SignerReader() = default;
  // The signer's subject; "" with no error when the file carries no valid
  // signature.
  virtual Result<std::string> ReadSigner(const Context& ctx, const std::string& path) = 0;
};

// The exit code with which the query says "not validly signed".
inline constexpr int kSignerQueryUnsigned = 3;

// The query: stop on every error, read the signature of the file named by
// TAVREL_SIGNED_FILE literally, exit 3 unless its status is Valid, else
// write the signer certificate's subject.
const std::string& SignerQueryScript();

// The query's process: `powershell` with "-NoProfile", "-NonInteractive",
// "-Command" and the script, in `environment` (already cleaned for
// PowerShell children) plus TAVREL_SIGNED_FILE=<path>.
Command SignerQueryCommand(const std::string& powershell, std::vector<std::string> environment,
                           const std::string& path);

// What a finished query says about `path`: exit code 3 → "" (unsigned);
// another exit failure → "read the signature of <path>: <exit error>:
// <stderr trimmed>"; a failure to start → "read the signature of <path>:
// <error>"; success → standard output trimmed.
Result<std::string> SignerFromQuery(const std::string& path, const RunOutput& out);

// Runs the query with `powershell` in `environment` for each file; with an
// empty `powershell` every query fails without running anything.
std::shared_ptr<SignerReader> PowerShellSignerReader(std::string powershell,
                                                     std::vector<std::string> environment);

}  // namespace tavrel::platform
