#include "runtime/podman_config.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "runtime/managed_machine.h"
#include "runtime/private_files.h"
#include "runtime/registry_access.h"

namespace tavrel::runtime {

namespace {

void appendUnicodeEscape(std::string& out, char32_t r) {
  if (r > 0xFFFF) {
    out += fmt::format("\\U{:08X}", static_cast<uint32_t>(r));
  } else {
    out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
  }
}

bool needsEscape(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 ||
         r == 0xFEFF;
}

// The parser's message cut after the place of the fault: the rest quotes
// what it read, and the file holds credentials.
std::string jsonErrorPlace(const std::string& message) {
  size_t column = message.find("column ");
  if (column == std::string::npos) return "invalid JSON";
  return message.substr(0, message.find(':', column));
}

}  // namespace

std::string tomlQuote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t r = DecodeRune(text, i, size);
    if (r == 0xFFFD && size == 1) {
      out += "\\uFFFD";  // not UTF-8
    } else if (r == '"') {
      out += "\\\"";
    } else if (r == '\\') {
      out += "\\\\";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\r') {
      out += "\\r";
    } else if (needsEscape(r)) {
      appendUnicodeEscape(out, r);
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  out += "\"";
  return out;
}

std::string containersConfText(const std::vector<std::string>& helperDirs) {
  std::vector<std::string> quoted;
  for (const std::string& d : helperDirs) quoted.push_back(tomlQuote(d));
  return "[engine]\nhelper_binaries_dir = [" + JoinStrings(quoted, ", ") + "]\n";
}

std::string registriesConfText(const std::optional<RegistryAccess>& access) {
  if (!access) return "";
  return "[[registry]]\nprefix = " + tomlQuote(access->SourcePrefix) +
         "\nlocation = " + tomlQuote(access->GatewayPrefix) + "\n";
}

std::string registryAuthJSON(const RegistryAccess& access) {
  std::string host = access.GatewayPrefix.substr(0, access.GatewayPrefix.find('/'));
  Json entry = Json::object();
  entry["auth"] = Base64Encode(access.Username + ":" + access.Password);
  Json auths = Json::object();
  auths[host] = std::move(entry);
  Json doc = Json::object();
  doc["auths"] = std::move(auths);
  return DumpJson(doc) + "\n";
}

Result<std::string> readRegistryAuthFile(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return Wrap(Wrapf(ErrnoError(), "stat {}", file), "registry auth file is not readable");
  }
  if (S_ISDIR(st.st_mode)) return Errorf("registry auth file must be a file: {}", file);
  auto content = ReadFile(file);
  if (!content.ok()) return Wrap(content.error(), "registry auth file is not readable");
  if (TrimSpace(*content).empty()) return Error("registry auth file must not be empty");
  auto parsed = ParseJson(*content);
  if (!parsed.ok()) {
    return Wrap(Error(jsonErrorPlace(parsed.error().message())), "registry auth file must be valid JSON");
  }
  if (!parsed->is_object() && !parsed->is_null()) {
    return Wrap(Errorf("a JSON {} is not an object", JsonTypeName(*parsed)),
                "registry auth file must be valid JSON");
  }
  if (parsed->is_null() || parsed->empty()) return Error("registry auth file must contain registry credentials");
  return std::move(*content);
}

bool sameFilePath(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  std::filesystem::path absA = std::filesystem::absolute(a, ea);
  std::filesystem::path absB = std::filesystem::absolute(b, eb);
  if (!ea && !eb) return path::Clean(absA.string()) == path::Clean(absB.string());
  return path::Clean(a) == path::Clean(b);
}

Status writePrivateFileIfChanged(const std::string& file, std::string_view data) {
  auto current = ReadFile(file);
  if (current.ok() && *current == data) return OK();
  return writePrivateFileAtomic(file, data);
}

Status writePrivateFileAtomic(const std::string& file, std::string_view data) {
  TAVREL_TRY(MakeDirs(DirName(file), 0700));
  return writePrivateFile(file, data);
}

// ---- The managed runner's side ----

Status ManagedMachine::ConfigureRegistryAccess(const RegistryAccess& access) {
  TAVREL_ASSIGN_OR_RETURN(RegistryAccess normalized, NormalizeRegistryAccess(access));
  {
    std::lock_guard lock(mu);
    registry_ = std::move(normalized);
  }
  return ensureRuntimeConfiguration();
}

Status ManagedMachine::ClearRegistryAccess() {
  {
    std::lock_guard lock(mu);
    registry_.reset();
  }
  return ensureRuntimeConfiguration();
}

std::optional<RegistryAccess> ManagedMachine::registryAccess() const {
  std::lock_guard lock(mu);
  return registry_;
}

Status ManagedMachine::ensureRuntimeConfiguration() {
  if (binary().empty()) return OK();
  std::lock_guard config(configMu);
  TAVREL_TRY(home.Ensure());
  std::optional<RegistryAccess> access = registryAccess();
  TAVREL_TRY(installRegistryAuthFile(access));
  Status written =
      writePrivateFileIfChanged(containersConfPath(home), containersConfText(runtimeHelperDirs()));
  if (!written.ok()) return Wrap(written.error(), "write the runtime's containers.conf");
  written = writePrivateFileIfChanged(registriesConfPath(home), registriesConfText(access));
  if (!written.ok()) return Wrap(written.error(), "write the runtime's registries.conf");
  return OK();
}

Status ManagedMachine::installRegistryAuthFile(const std::optional<RegistryAccess>& access) {
  const char* configured = ::getenv(std::string(kRegistryAuthFileVariable).c_str());
  std::string authFile = configured == nullptr ? "" : TrimSpace(configured);
  if (!authFile.empty()) {
    TAVREL_ASSIGN_OR_RETURN(std::string content, readRegistryAuthFile(authFile));
    if (sameFilePath(authFile, home.AuthFile)) return OK();
    return writePrivateFileIfChanged(home.AuthFile, content);
  }
  if (!access) {
    if (::unlink(home.AuthFile.c_str()) != 0 && errno != ENOENT) {
      return Wrapf(ErrnoError(), "remove {}", home.AuthFile);
    }
    return OK();
  }
  return writePrivateFileIfChanged(home.AuthFile, registryAuthJSON(*access));
}

Status ManagedMachine::RemoveRuntimeFiles(const std::string& target) {
  discoverBinaryIfMissing();
  return RemoveAll(target);
}

}  // namespace tavrel::runtime
