/*
 * Builds the contents of the private Podman configuration files and keeps the files on disk equal
 * to them. The text builders touch no files: they quote values for TOML, and for the computer's
 * own engine they merge the system's texts in tomlTables before laying the runtime's paths over
 * them. ensureRuntimeConfiguration ties this together under configMu: it takes one copy of the
 * registry access, settles auth.json first and then writes the configuration files that differ.
 * Changing the access means storing it under mu, releasing mu and running that same rewrite.
 */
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

// TOML forbids most control characters in a quoted string as they are. The C1 controls, the two
// Unicode line separators and the byte order mark are escaped too, as they are invisible in the
// file.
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

// Goes by whole code points, so a character of several bytes is copied in one piece. A Windows
// path such as C:\bin comes out as "C:\\bin", quotes included.
std::string tomlQuote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t r = DecodeRune(text, i, size);
    // A size of 1 marks a byte that could not be decoded. A genuine U+FFFD in the text takes three
    // bytes and is copied like any other character.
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

// Podman swaps the matched prefix for the location: with prefix registry.example.com/capsules and
// location gateway.example.com/mirror, registry.example.com/capsules/app is pulled from
// gateway.example.com/mirror/app. Without access and loopback hosts the result is empty.
std::string registriesConfText(const std::optional<RegistryAccess>& access,
                               const std::vector<std::string>& loopbackRegistries) {
  std::string out;
  if (access) {
    out = "[[registry]]\nprefix = " + tomlQuote(access->SourcePrefix) +
          "\nlocation = " + tomlQuote(access->GatewayPrefix) + "\n";
  }
  // Registries on this computer's loopback speak plain HTTP, as container
  // tools treat local registries; every other keeps TLS.
  for (const std::string& host : loopbackRegistries) {
    if (!out.empty()) out += "\n";
    out += "[[registry]]\nlocation = " + tomlQuote(host) + "\ninsecure = true\n";
  }
  return out;
}

// ---- TOML tables ----

namespace {

// The change of bracket depth a line makes, outside strings and comments.
int bracketDepth(std::string_view line) {
  // For example, "a = [" gives 1, "]" gives -1 and "a = ["]"]" gives 0, because the quoted bracket
  // does not count.
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      // Only double-quoted strings have escapes, so \" does not end one. In a single-quoted string
      // the backslash is an ordinary character.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '#') break;
    if (c == '"' || c == '\'') quote = c;
    if (c == '[') ++depth;
    if (c == ']') --depth;
  }
  return depth;
}

}  // namespace

// Finds the table or makes it. Use the reference before asking for another new table, since adding
// one may move the tables.
tomlTables::table& tomlTables::tableNamed(const std::string& name) {
  for (table& t : tables_) {
    if (t.name == name) return t;
  }
  // The nameless table holds the keys that stand before any header. It must stay first, or text()
  // would print its keys below another table's header and so move them there.
  if (name.empty()) {
    tables_.insert(tables_.begin(), table{name, {}});
    return tables_.front();
  }
  tables_.push_back(table{name, {}});
  return tables_.back();
}

// The value is written as it is, so the caller passes finished TOML: a string through tomlQuote, a
// list with its brackets. An existing key keeps its place and loses its whole old value, even one
// of several lines.
void tomlTables::set(const std::string& tableName, const std::string& key, std::string value) {
  table& t = tableNamed(tableName);
  std::string line = key + " = " + value;
  for (entry& e : t.entries) {
    if (e.key == key) {
      e.line = std::move(line);
      return;
    }
  }
  t.entries.push_back(entry{key, std::move(line)});
}

// Returns the value as written, quotes included: driver = "overlay" gives "overlay" with its
// quotes. An unknown table or key gives an empty string.
std::string tomlTables::get(const std::string& tableName, const std::string& key) const {
  for (const table& t : tables_) {
    if (t.name != tableName) continue;
    for (const entry& e : t.entries) {
      if (e.key == key) return TrimSpace(std::string_view(e.line).substr(e.line.find('=') + 1));
    }
  }
  return "";
}

// Reads a text line by line on top of what is already held: a key met again replaces the earlier
// value, so texts merged later win. Blank lines and comment lines between the entries are dropped.
void tomlTables::merge(std::string_view text) {
  const std::vector<std::string> lines = Split(text, "\n");
  std::string current;
  bool inArrayTable = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string trimmed = TrimSpace(lines[i]);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (HasPrefix(trimmed, "[[")) {
      inArrayTable = true;
      // Tables in double brackets may repeat, so they are not matched by name: each is collected
      // as raw text until the next header.
      arrayTables_.push_back(trimmed + "\n");
      continue;
    }
    if (trimmed[0] == '[') {
      inArrayTable = false;
      const size_t end = trimmed.find(']');
      // Takes what lies between the brackets: in "[engine]" the closing one is at 7, so 6
      // characters from position 1 give "engine". A comment after the bracket is ignored.
      current = TrimSpace(std::string_view(trimmed).substr(1, end == std::string::npos ? std::string::npos : end - 1));
      tableNamed(current);
      continue;
    }
    std::string full = trimmed;
    // Joins a list spread over several lines into one entry: "a = [", "1," and "]" bring the depth
    // to 1, 1 and 0. Advancing i here keeps the outer loop from reading the inner lines as entries
    // of their own.
    for (int depth = bracketDepth(trimmed); depth > 0 && i + 1 < lines.size();) {
      ++i;
      full += "\n" + lines[i];
      depth += bracketDepth(lines[i]);
    }
    if (inArrayTable) {
      arrayTables_.back() += full + "\n";
      continue;
    }
    const size_t eq = full.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = TrimSpace(std::string_view(full).substr(0, eq));
    table& t = tableNamed(current);
    bool replaced = false;
    for (entry& e : t.entries) {
      if (e.key == key) {
        e.line = full;
        replaced = true;
      }
    }
    if (!replaced) t.entries.push_back(entry{key, full});
  }
}

void tomlTables::keepTables(const std::function<bool(const std::string& table)>& keep) {
  // Keys outside any table are kept without asking, while the line below drops every
  // double-bracket table.
  std::erase_if(tables_, [&](const table& t) { return !t.name.empty() && !keep(t.name); });
  arrayTables_.clear();
}

// The nameless table comes first and gets no header. The double-bracket tables go last, each
// carrying its own header in its text.
std::string tomlTables::text() const {
  std::string out;
  for (const table& t : tables_) {
    if (!t.name.empty()) {
      if (!out.empty()) out += "\n";
      out += "[" + t.name + "]\n";
    }
    for (const entry& e : t.entries) out += e.line + "\n";
  }
  for (const std::string& a : arrayTables_) out += "\n" + a;
  return out;
}

// ---- The computer's own engine, in private ----

computerEngineDirs computerEngineDirsOf(const ManagedRuntimeHome& home) {
  // Images, volumes and networks have to outlast a run and go under Data; the state of running
  // containers, the temporary files and the event log go under Run.
  computerEngineDirs d;
  d.graphRoot = path::Join(home.Data, "storage");
  d.runRoot = path::Join(home.Run, "storage");
  d.tmpDir = path::Join(home.Run, "libpod");
  d.volumePath = path::Join(home.Data, "volumes");
  d.networkDir = path::Join(home.Data, "networks");
  d.eventsLog = path::Join(home.Run, "events", "events.log");
  return d;
}

std::string computerContainersConfText(const std::vector<std::string>& systemTexts,
                                       const std::vector<std::string>& helperDirs,
                                       const computerEngineDirs& dirs, bool rootless) {
  tomlTables conf;
  // The system's texts go in first, so that each value set below wins over theirs while their
  // other settings stay in force.
  for (const std::string& t : systemTexts) conf.merge(t);
  std::vector<std::string> quoted;
  for (const std::string& d : helperDirs) quoted.push_back(tomlQuote(d));
  // With no helper folders the system's own list is left alone rather than replaced by an empty
  // one.
  if (!quoted.empty()) conf.set("engine", "helper_binaries_dir", "[" + JoinStrings(quoted, ", ") + "]");
  conf.set("engine", "tmp_dir", tomlQuote(dirs.tmpDir));
  conf.set("engine", "volume_path", tomlQuote(dirs.volumePath));
  conf.set("engine", "events_logger", tomlQuote("file"));
  conf.set("engine", "events_logfile_path", tomlQuote(dirs.eventsLog));
  // The cgroupfs manager works without a systemd user session, which the systemd manager needs
  // when Podman runs rootless.
  if (rootless) conf.set("engine", "cgroup_manager", tomlQuote("cgroupfs"));
  conf.set("network", "network_config_dir", tomlQuote(dirs.networkDir));
  return conf.text();
}

std::string computerStorageConfText(const std::vector<std::string>& systemTexts, const computerEngineDirs& dirs) {
  tomlTables conf;
  for (const std::string& t : systemTexts) conf.merge(t);
  // Keeps "storage" and names such as "storage.options.overlay". This must run before the values
  // below are set and after all texts are merged.
  conf.keepTables([](const std::string& name) { return name == "storage" || HasPrefix(name, "storage.options"); });
  // Podman wants the driver named; overlay is its own default.
  if (conf.get("storage", "driver").empty()) conf.set("storage", "driver", tomlQuote("overlay"));
  conf.set("storage", "graphroot", tomlQuote(dirs.graphRoot));
  conf.set("storage", "runroot", tomlQuote(dirs.runRoot));
  // A rootless Podman takes this path over graphroot, so a value from the system's file would lead
  // it to another store.
  conf.set("storage", "rootless_storage_path", tomlQuote(dirs.graphRoot));
  // Stores of other tools stay out of Tavrel's.
  conf.set("storage.options", "additionalimagestores", "[]");
  return conf.text();
}

std::string registryAuthJSON(const RegistryAccess& access) {
  // Credentials are looked up by host, so the path is cut off: gateway.example.com/mirror gives
  // gateway.example.com. A prefix without a slash is used whole.
  std::string host = access.GatewayPrefix.substr(0, access.GatewayPrefix.find('/'));
  Json entry = Json::object();
  // Base64 only encodes: user u with password p becomes dTpw, which anyone can turn back, so this
  // text belongs in a private file only.
  entry["auth"] = Base64Encode(access.Username + ":" + access.Password);
  Json auths = Json::object();
  auths[host] = std::move(entry);
  Json doc = Json::object();
  doc["auths"] = std::move(auths);
  return DumpJson(doc) + "\n";
}

// Checks the file and returns its content byte for byte, not printed anew from the parsed JSON.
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
  // null passes this check on purpose: the next one refuses it together with {} as a file without
  // credentials, which says more than a type error.
  if (!parsed->is_object() && !parsed->is_null()) {
    return Wrap(Errorf("a JSON {} is not an object", JsonTypeName(*parsed)),
                "registry auth file must be valid JSON");
  }
  if (parsed->is_null() || parsed->empty()) return Error("registry auth file must contain registry credentials");
  return std::move(*content);
}

// Compares the names alone, after making them absolute: /a/./b equals /a/b, but a symbolic link
// does not equal its target.
bool sameFilePath(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  std::filesystem::path absA = std::filesystem::absolute(a, ea);
  std::filesystem::path absB = std::filesystem::absolute(b, eb);
  if (!ea && !eb) return path::Clean(absA.string()) == path::Clean(absB.string());
  return path::Clean(a) == path::Clean(b);
}

Status writePrivateFileIfChanged(const std::string& file, std::string_view data) {
  // A file that is missing or cannot be read counts as changed, so a lasting problem shows up as
  // the error of the write.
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
  // Normalising comes before the lock and the assignment, so a refused record returns here with
  // the old access untouched.
  TAVREL_ASSIGN_OR_RETURN(RegistryAccess normalized, NormalizeRegistryAccess(access));
  {
    // mu must be free again before the rewrite below, which takes configMu first and then mu
    // through registryAccess; holding it across the call would deadlock.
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
  // With no access left the rewrite removes auth.json, unless the environment variable names a
  // file to copy.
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
  // Read after configMu is taken and only once, so auth.json and registries.conf describe the same
  // access even if another thread changes it meanwhile.
  std::optional<RegistryAccess> access = registryAccess();
  // Comes before the configuration files: when the credentials are refused, those files stay as
  // they were.
  TAVREL_TRY(installRegistryAuthFile(access));
  Status written = writePrivateFileIfChanged(containersConfPath(home), wantedContainersConf());
  if (!written.ok()) return Wrap(written.error(), "write the runtime's containers.conf");
  if (machineIsComputer) {
    written = writePrivateFileIfChanged(storageConfPath(home), wantedStorageConf());
    if (!written.ok()) return Wrap(written.error(), "write the runtime's storage.conf");
  }
  written = writePrivateFileIfChanged(registriesConfPath(home), registriesConfText(access, loopbackRegistries()));
  if (!written.ok()) return Wrap(written.error(), "write the runtime's registries.conf");
  return OK();
}

Status ManagedMachine::installRegistryAuthFile(const std::optional<RegistryAccess>& access) {
  const char* configured = ::getenv(std::string(kRegistryAuthFileVariable).c_str());
  // A variable holding only blanks counts as unset, and the given access decides.
  std::string authFile = configured == nullptr ? "" : TrimSpace(configured);
  if (!authFile.empty()) {
    TAVREL_ASSIGN_OR_RETURN(std::string content, readRegistryAuthFile(authFile));
    // The variable may name auth.json itself. Its content has been checked by now, and there is
    // nothing to copy.
    if (sameFilePath(authFile, home.AuthFile)) return OK();
    return writePrivateFileIfChanged(home.AuthFile, content);
  }
  if (!access) {
    // A file that is already gone counts as removed, so clearing twice succeeds.
    if (::unlink(home.AuthFile.c_str()) != 0 && errno != ENOENT) {
      return Wrapf(ErrnoError(), "remove {}", home.AuthFile);
    }
    return OK();
  }
  return writePrivateFileIfChanged(home.AuthFile, registryAuthJSON(*access));
}

Status ManagedMachine::RemoveRuntimeFiles(const std::string& target) {
  // The outcome of the search is not looked at, so the files are removed whether or not a client
  // was found.
  discoverBinaryIfMissing();
  return RemoveAll(target);
}

}  // namespace tavrel::runtime
