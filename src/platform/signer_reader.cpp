#include "platform/signer_reader.h"

#include <utility>

#include "base/text.h"

namespace tavrel::platform {

const std::string& SignerQueryScript() {
  static const std::string script =
      "$ErrorActionPreference = 'Stop'\n"
      "$signature = Get-AuthenticodeSignature -LiteralPath $env:TAVREL_SIGNED_FILE\n"
      "if ($signature.Status -ne 'Valid') { exit 3 }\n"
      "[Console]::Out.Write($signature.SignerCertificate.Subject)\n";
  return script;
}

Command SignerQueryCommand(const std::string& powershell, std::vector<std::string> environment,
                           const std::string& path) {
  Command cmd;
  cmd.program = powershell;
  cmd.args = {"-NoProfile", "-NonInteractive", "-Command", SignerQueryScript()};
  environment.push_back("TAVREL_SIGNED_FILE=" + path);
  cmd.env = std::move(environment);
  return cmd;
}

Result<std::string> SignerFromQuery(const std::string& path, const RunOutput& out) {
  if (!out.error) return TrimSpace(out.stdOut);
  const ExitStatus* exit = out.error.As<ExitStatus>();
  if (exit == nullptr) return Wrapf(out.error, "read the signature of {}", path);
  if (exit->code == kSignerQueryUnsigned) return std::string();
  return Error::WithCause(
      fmt::format("read the signature of {}: {}: {}", path, out.error.message(), TrimSpace(out.stdErr)),
      out.error);
}

namespace {

class powerShellSignerReader : public SignerReader {
 public:
  powerShellSignerReader(std::string powershell, std::vector<std::string> environment)
      : powershell_(std::move(powershell)), environment_(std::move(environment)) {}

  Result<std::string> ReadSigner(const Context& ctx, const std::string& path) override {
    if (powershell_.empty()) {
      return Errorf("read the signature of {}: Windows PowerShell is unknown without an absolute Windows folder",
                    path);
    }
    return SignerFromQuery(path, RunCommand(ctx, SignerQueryCommand(powershell_, environment_, path)));
  }

 private:
  std::string powershell_;
  std::vector<std::string> environment_;
};

}  // namespace

std::shared_ptr<SignerReader> PowerShellSignerReader(std::string powershell,
                                                     std::vector<std::string> environment) {
  return std::make_shared<powerShellSignerReader>(std::move(powershell), std::move(environment));
}

}  // namespace tavrel::platform
