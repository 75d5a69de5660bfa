/*
 * Builds the client's environment as a list of NAME=value strings. managedPrivateEnv lets a few
 * inherited entries through, then appends its own from the runtime home and last the platform's.
 * It takes the PATH value as a parameter; managedPrivatePath composes one from the client's helper
 * folders, the Windows folders and the system folders. No state is kept between calls, but the
 * folder functions look at the file system, so their result depends on what exists at that moment.
 */
#include "runtime/managed_env.h"

#include <filesystem>

#include "base/path.h"
#include "base/text.h"

namespace tavrel::runtime {

namespace {

// A prefix ending in "=" matches one variable, one without it a whole family: "DOCKER_" covers
// DOCKER_HOST and DOCKER_CONFIG alike.
constexpr const char* kDroppedPrefixes[] = {
    "CONTAINER_HOST=",  "CONTAINERS_",     "DOCKER_",         "PODMAN_",
    "REGISTRY_AUTH_FILE=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
    "XDG_RUNTIME_DIR=", "HOME=",           "PATH="};
// The "=" matters here too: "LANG=" does not let LANGUAGE through, while "LC_" admits LC_ALL and
// its relatives.
constexpr const char* kKeptPrefixes[] = {"TMPDIR=", "LANG=", "LC_", "HTTP_PROXY=", "http_proxy=",
                                         "HTTPS_PROXY=", "https_proxy=", "NO_PROXY=", "no_proxy="};
constexpr const char* kSystemDirs[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// `const auto&` keeps the array type, so the loop knows the length of either list.
bool hasAnyPrefix(const std::string& entry, const auto& prefixes) {
  for (const char* p : prefixes) {
    if (HasPrefix(entry, p)) return true;
  }
  return false;
}

std::string resolvedBinary(const std::string& binary) {
  std::error_code ec;
  // The error_code overload reports a missing file without throwing; the path is then used as
  // given.
  std::filesystem::path resolved = std::filesystem::canonical(binary, ec);
  if (ec || resolved.empty()) return binary;
  return resolved.string();
}

}  // namespace

std::vector<std::string> filteredBaseEnv(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    // The dropped list is asked first and so wins over the kept one. An entry on neither list is
    // left out as well, so a further variable reaches the client only once it is added to the kept
    // prefixes.
    if (hasAnyPrefix(entry, kDroppedPrefixes)) continue;
    if (hasAnyPrefix(entry, kKeptPrefixes)) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> runtimeHelperDirs(const std::string& binary) {
  if (binary.empty()) return {};
  std::string dir = path::Dir(resolvedBinary(binary));
  // For /opt/podman/bin/podman the folder is /opt/podman/bin and the base /opt/podman, so
  // /opt/podman/libexec is tried; for /opt/tools/podman both are /opt/tools.
  std::string base = path::Base(dir) == "bin" ? path::Dir(dir) : dir;
  return uniqueExistingDirs({dir, path::Join(base, "lib", "podman"), path::Join(base, "libexec", "podman"),
                             path::Join(base, "libexec")});
}

std::vector<std::string> managedPlatformPathDirs(const std::string& windowsFolder) {
  if (windowsFolder.empty()) return {};
  std::string system32 = path::Join(windowsFolder, "System32");
  return {system32, path::Join(system32, "OpenSSH"),
          path::Join(system32, "WindowsPowerShell", "v1.0"), windowsFolder};
}

std::string managedPrivatePath(const std::string& binary, const std::string& windowsFolder) {
  // Order is precedence in a PATH lookup: the client's own helpers come before programs of the
  // same name in the system folders.
  std::vector<std::string> dirs = runtimeHelperDirs(binary);
  for (std::string& d : managedPlatformPathDirs(windowsFolder)) dirs.push_back(std::move(d));
  for (const char* d : kSystemDirs) dirs.emplace_back(d);
  return JoinStrings(uniqueExistingDirs(dirs), platform::ListSeparator());
}

std::vector<std::string> managedPlatformEnv(platform::OS os, const ManagedRuntimeHome& home,
                                            const std::string& windowsFolder) {
  std::vector<std::string> env = {
      "USERPROFILE=" + home.Home, "APPDATA=" + home.Config, "LOCALAPPDATA=" + home.Data,
      "TEMP=" + home.Cache,       "TMP=" + home.Cache,      "PATHEXT=.COM;.EXE;.BAT;.CMD",
  };
  // `os` is used for this split only; the entries above are added on every platform. A Home of
  // C:\Users\a gives HOMEDRIVE=C: and HOMEPATH=\Users\a.
  std::string volume = platform::VolumeName(os, home.Home);
  if (!volume.empty()) {
    env.push_back("HOMEDRIVE=" + volume);
    env.push_back("HOMEPATH=" + home.Home.substr(volume.size()));
  }
  if (!windowsFolder.empty()) {
    env.push_back("SystemRoot=" + windowsFolder);
    env.push_back("WINDIR=" + windowsFolder);
    env.push_back("ComSpec=" + path::Join(windowsFolder, "System32", "cmd.exe"));
  }
  return env;
}

std::vector<std::string> managedPrivateEnv(platform::OS os, const std::vector<std::string>& environment,
                                           const ManagedRuntimeHome& home, const std::string& pathValue,
                                           const std::string& windowsFolder) {
  // None of the names added below is on the kept list, so an inherited entry cannot compete with
  // the private value of the same name.
  std::vector<std::string> env = filteredBaseEnv(environment);
  const std::string entries[] = {
      "PATH=" + pathValue,
      "HOME=" + home.Home,
      "XDG_CONFIG_HOME=" + home.Config,
      "XDG_DATA_HOME=" + home.Data,
      "XDG_CACHE_HOME=" + home.Cache,
      "XDG_RUNTIME_DIR=" + home.Run,
      "CONTAINERS_CONF=" + containersConfPath(home),
      "CONTAINERS_REGISTRIES_CONF=" + registriesConfPath(home),
      "REGISTRY_AUTH_FILE=" + home.AuthFile,
      "DOCKER_CONFIG=" + home.DockerDir,
      "TAVREL_RUNTIME_HOME=" + home.Root,
  };
  env.insert(env.end(), std::begin(entries), std::end(entries));
  for (std::string& e : managedPlatformEnv(os, home, windowsFolder)) env.push_back(std::move(e));
  return env;
}

}  // namespace tavrel::runtime
