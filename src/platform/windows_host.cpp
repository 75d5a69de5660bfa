#include "platform/windows_host.h"

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace tavrel::platform {

namespace {

// Folders where systemd looks for the units of system services.
constexpr std::string_view kSystemUnitDirs[] = {"/etc/systemd/system", "/run/systemd/system",
                                                "/usr/local/lib/systemd/system",
                                                "/lib/systemd/system", "/usr/lib/systemd/system"};

// Removes the entry (its path is $0), then runs the program in its place.
constexpr std::string_view kRunOnceScript = "rm -f -- \"$0\"; exec \"$@\"";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty when
// neither is known.
std::string userConfigDir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && path::IsAbs(xdg)) return xdg;
  std::string home = env("HOME");
  return home.empty() ? "" : path::Join(home, ".config");
}

// One argument of a desktop entry's Exec key, quoted, with the escapes of
// a quoted argument and then those of a string value.
std::string execArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A desktop entry's string value: escapes of a string, no line breaks.
std::string entryString(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class AutostartRunOnce : public RunOnceKey {
 public:
  explicit AutostartRunOnce(std::string dir) : dir_(std::move(dir)) {}

  Status SetProgram(std::string_view name, const std::string& program) override {
    if (name.empty() || CleanIdentifier(name) != name) {
      return Errorf("set RunOnce value {}: the name must be letters, digits, '-', '.' or '_'",
                    Quote(name));
    }
    std::string entry = path::Join(dir_, std::string(name) + ".desktop");
    Status written = WriteFileAtomic(entry, RunOnceDesktopEntry(name, entry, program), 0600);
    if (!written) return Wrapf(written.error(), "set RunOnce value {}", name);
    return OK();
  }

 private:
  std::string dir_;
};

class LinuxWindowsHost : public WindowsHost {
 public:
  uint32_t BuildNumber() override { return 0; }

  Result<bool> NativeProcessorIsARM64() override {
    struct utsname u {};
    if (::uname(&u) != 0) return Wrap(ErrnoError(), "uname");
    std::string_view machine = u.machine;
    return machine == "aarch64" || machine == "arm64";
  }

  uint64_t MillisecondsSinceBoot() override {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }

  Result<bool> ServicePresent(std::string_view name) override {
    if (name.empty() || CleanIdentifier(name) != name) {
      return Errorf("encode service name {}: not a service name", Quote(name));
    }
    for (std::string_view dir : kSystemUnitDirs) {
      if (PathExists(path::Join(std::string(dir), std::string(name) + ".service"))) return true;
    }
    return false;
  }

  Result<std::string> ExecutablePath() override {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Wrap(ErrnoError(), "readlink /proc/self/exe");
    if (static_cast<size_t>(n) == buf.size()) return Errorf("readlink /proc/self/exe: path too long");
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  Result<std::unique_ptr<RunOnceKey>> OpenRunOnce() override {
    std::string config = userConfigDir();
    if (config.empty()) return Errorf("no per-user configuration folder (HOME is not set)");
    std::string dir = path::Join(config, "autostart");
    TAVREL_TRY(MakeDirs(dir, 0700));
    return std::unique_ptr<RunOnceKey>(std::make_unique<AutostartRunOnce>(dir));
  }
};

}  // namespace

std::shared_ptr<WindowsHost> HostWindowsHost() { return std::make_shared<LinuxWindowsHost>(); }

std::string RunOnceCommand(std::string_view program) { return "\"" + std::string(program) + "\""; }

std::string RunOnceDesktopEntry(std::string_view name, std::string_view entryPath,
                                std::string_view program) {
  std::string exec = execArgument("/bin/sh") + " -c " + execArgument(kRunOnceScript) + " " +
                     execArgument(entryPath) + " " + execArgument(program);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + entryString(name) + "\n"
         "Exec=" + exec + "\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace tavrel::platform
