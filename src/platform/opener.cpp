#include "platform/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/url.h"

namespace tavrel::platform {

Status CheckWebAddress(std::string_view address) {
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return Error("a web address has no spaces or control characters");
  }
  auto u = url::Parse(address);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https") return Errorf("only http and https addresses open, not {:?}", u->scheme);
  if (!u->hasAuthority || u->hostname.empty()) return Error("a web address names a host");
  if (u->hasUserInfo) return Error("a web address to open carries no user name or password");
  return OK();
}

namespace {

class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(std::string program) : program_(std::move(program)) {}

  Status OpenURL(const std::string& address) override {
    TAVREL_TRY(CheckWebAddress(address));
    StartThread([program = program_, address] {
      Command c;
      c.program = program;
      c.args = {address};
      RunOutput out = RunCommand(Background(), c);
      if (out.error) {
        std::string reason = TrimSpace(out.stdErr);
        if (reason.empty()) reason = out.error.message();
        Logf("Tavrel could not open a web address in the browser: {}", reason);
      }
    }).detach();
    return OK();
  }

 private:
  const std::string program_;
};

}  // namespace

std::shared_ptr<Opener> NewSystemOpener(std::string program) {
  return std::make_shared<SystemOpener>(std::move(program));
}

// ---- Local files and folders ----

bool IsWindowsProgramName(std::string_view name) {
  // Windows reads "run.exe:stream" as run.exe and drops dots and spaces at
  // the end of a name, so "run.exe. " runs run.exe too.
  name = name.substr(0, name.find(':'));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ToLowerASCII(name.substr(dot + 1));
  // Executables, scripts, installers, shortcuts and the other types the
  // Windows shell runs or hands to a program that runs what they say.
  static constexpr std::string_view kPrograms[] = {
      "exe", "bat", "cmd", "com", "lnk", "ps1", "psm1", "vbs", "vbe", "vb", "js", "jse", "wsf", "wsh", "ws",
      "wsc", "sct", "msi", "msp", "mst", "scr", "pif", "cpl", "hta", "url", "jar", "reg", "msc", "chm", "hlp",
      "scf", "shb", "inf", "gadget", "xbap", "appref-ms", "application", "settingcontent-ms", "library-ms",
      "website", "diagcab", "appx", "appxbundle", "msix", "msixbundle"};
  for (std::string_view program : kPrograms) {
    if (ext == program) return true;
  }
  return false;
}

bool IsLinuxProgram(std::string_view name, mode_t mode) {
  if (S_ISREG(mode) && (mode & 0111) != 0) return true;
  return HasSuffix(ToLowerASCII(name), ".desktop");
}

namespace {

// A NUL or another control character makes the system read the path other
// than the checks do: "Tavrel doesn't open <name quoted>: its name holds a
// control character." CheckNotAProgram and OpenLocalPath both begin with
// it, so what they check is what is opened.
Status checkLocalPathText(const std::string& path) {
  if (HasControlCharacter(path)) {
    return Errorf("Tavrel doesn't open {}: its name holds a control character.", Quote(BaseName(path)));
  }
  return OK();
}

}  // namespace

Status CheckNotAProgram(const std::string& path) {
  TAVREL_TRY(checkLocalPathText(path));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return OK();  // the open itself reports a missing file
  const std::string name = BaseName(path);
  const bool program = IsLinuxProgram(name, st.st_mode) || IsWindowsProgramName(name);
  if (!program) return OK();
  return Errorf("Tavrel doesn't start programs such as {} from a project. Use Show project folder to find it.", name);
}

namespace {

// The opener's output, kept in a private file until it has ended.
std::string openerOutputFile() {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrel-open-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return "";
  ::close(fd);
  return pattern;
}

std::string takeOutput(const std::string& file) {
  if (file.empty()) return "";
  std::string text = ReadFileLimited(file, 64 << 10).value_or("");
  ::unlink(file.c_str());
  return TrimSpace(text);
}

}  // namespace

Status OpenLocalPath(const std::string& program, const std::string& path, Duration limit) {
  if (path.empty()) return OK();
  TAVREL_TRY(checkLocalPathText(path));
  const bool folder = IsDirectory(path);
  const std::string name = BaseName(path);
  Command c;
  c.program = program;
  c.args = {path.starts_with('-') ? "./" + path : path};
  const std::string output = openerOutputFile();
  auto started = StartProcess(Background(), c, output);
  Error failed;
  if (!started) {
    takeOutput(output);
    failed = started.error();
    Logf("Tavrel could not start the desktop opener for {}: {}", path, failed.message());
  } else {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    ScopedCancel release(cancel);
    if (!started->Wait(ctx)) {
      // Still running: its viewer stays in front. It ends on its own.
      started->OnDone([output, path](const Error& e) {
        const std::string text = takeOutput(output);
        if (e) Logf("The desktop opener for {} ended with {}: {}", path, e.message(), text);
      });
      return OK();
    }
    failed = started->ExitError();
    const std::string text = takeOutput(output);
    if (!failed) return OK();
    Logf("The desktop opener could not open {} ({}): {}", path, failed.message(), text.empty() ? "no output" : text);
  }
  if (!PathExists(path)) return Errorf("{} is not there any more.", name);
  if (folder) return Error(std::string(kNoDesktopMessage) + path + ".");
  return Error(std::string(kNoAppMessage) + name + ".");
}

}  // namespace tavrel::platform
