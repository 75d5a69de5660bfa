/*
 * Brings up a private message bus, then a keyring daemon on it, and only then points this
 * process's environment at that bus. Each step waits until the one before it can be used, and
 * flags record what has been done, so that Stop() undoes just that much, even after a start that
 * failed halfway. The suite functions at the end keep one such session and its folder in a shared
 * static.
 */
#include "testing/secretservice/secret_service_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "base/test_support.h"

namespace tavrel::secretservice {

namespace {

// True once `name` has an owner on the bus.
bool nameOwned(const std::string& address, const std::string& name) {
  RunOutput out = RunCommand(Background(), {.program = "dbus-send",
                                            .args = {"--bus=" + address, "--print-reply",
                                                     "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus.NameHasOwner", "string:" + name}});
  // A failed dbus-send counts as "not owned", so callers can simply poll until the bus answers.
  return !out.error && out.stdOut.find("boolean true") != std::string::npos;
}

}  // namespace

bool SecretServiceSession::Installed() {
  // dbus-send is required as well, because nameOwned() runs it.
  return testing::HaveTool("dbus-daemon") && testing::HaveTool("dbus-send") && testing::HaveTool("gnome-keyring-daemon");
}

Result<std::unique_ptr<SecretServiceSession>> SecretServiceSession::Start(const std::string& dir) {
  // From here on an early return destroys the session, and its destructor stops whatever was
  // already started. The constructor is private, so make_unique could not be used.
  std::unique_ptr<SecretServiceSession> s(new SecretServiceSession());
  std::string home = JoinPath(dir, "home");
  std::string runtime = JoinPath(dir, "run");
  TAVREL_TRY(MakeDirs(home, 0700));
  TAVREL_TRY(MakeDirs(runtime, 0700));
  std::string socket = JoinPath(dir, "bus");
  // The socket lies inside dir, and Unix socket paths are limited to about a hundred bytes, so dir
  // must be short.
  s->address_ = "unix:path=" + socket;
  // A bus of our own with no activatable services, so nothing else starts.
  std::string conf =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n  <type>session</type>\n  <listen>" + s->address_ +
      "</listen>\n  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  std::string confPath = JoinPath(dir, "bus.conf");
  TAVREL_TRY(WriteFileAtomic(confPath, conf, 0600));

  // With --nofork the daemon stays the process started here, so bus_ still refers to it when it is
  // stopped.
  TAVREL_ASSIGN_OR_RETURN(s->bus_, StartProcess(Background(),
                                                {.program = "dbus-daemon",
                                                 .args = {"--config-file=" + confPath, "--nofork", "--nopidfile"}},
                                                JoinPath(dir, "dbus.log")));
  s->busRunning_ = true;
  // Waits at most 100 x 50 ms = 5 seconds; the check after the loop tells a timeout from success.
  for (int i = 0; i < 100 && !PathExists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!PathExists(socket)) return Error("the private session bus did not start");

  // The login keyring is made and unlocked at start with a password read
  // from the daemon's input, so nothing prompts. (The daemon reads it only
  // from its standard input; the fixed text is this test keyring's own.)
  Command keyring{.program = "/bin/sh",
                  .args = {"-c", "printf %s test-keyring | exec gnome-keyring-daemon --foreground --unlock "
                                 "--components=secrets"},
                  .env = {"HOME=" + home, "XDG_DATA_HOME=" + JoinPath(home, "data"),
                          "XDG_RUNTIME_DIR=" + runtime, "DBUS_SESSION_BUS_ADDRESS=" + s->address_,
                          "PATH=/usr/bin:/bin"}};
  TAVREL_ASSIGN_OR_RETURN(s->keyring_, StartProcess(Background(), keyring, JoinPath(dir, "keyring.log")));
  s->keyringRunning_ = true;
  // A running daemon is not enough: clients find it by its bus name, so wait until that is owned.
  for (int i = 0; i < 100 && !nameOwned(s->address_, "org.freedesktop.secrets"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!nameOwned(s->address_, "org.freedesktop.secrets")) return Error("gnome-keyring-daemon did not take the bus name");

  // The variable is changed last, so a failed start leaves it alone. oldAddress_ stays empty if it
  // was unset, which differs from set to "".
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) s->oldAddress_ = old;
  setenv("DBUS_SESSION_BUS_ADDRESS", s->address_.c_str(), 1);
  s->envSet_ = true;
  return s;
}

// Can be called again, as the destructor does after an explicit call: the cleared flags make the
// second call do nothing. The keyring goes first because it is a client of the bus.
void SecretServiceSession::Stop() {
  if (keyringRunning_) (void)keyring_.Stop(Background(), std::chrono::seconds(2));
  if (busRunning_) (void)bus_.Stop(Background(), std::chrono::seconds(2));
  keyringRunning_ = busRunning_ = false;
  if (!envSet_) return;
  envSet_ = false;
  if (oldAddress_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

SecretServiceSession::~SecretServiceSession() { Stop(); }

namespace {
// Members are destroyed in reverse order, so the session ends before its folder is removed.
struct suite {
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<SecretServiceSession> session;
};
suite& theSuite() {
  static suite s;
  return s;
}
}  // namespace

// Also returns OK when the tools are missing, so tests must ask Running() before they use the
// session.
Status SuiteSession::Start() {
  if (!SecretServiceSession::Installed()) return OK();
  suite& s = theSuite();
  s.dir = std::make_unique<testing::TempDir>();
  TAVREL_ASSIGN_OR_RETURN(s.session, SecretServiceSession::Start(s.dir->path()));
  return OK();
}

void SuiteSession::Stop() {
  suite& s = theSuite();
  // The daemons keep their socket, logs and data in the folder, so they must end before it goes.
  s.session.reset();
  s.dir.reset();
}

bool SuiteSession::Running() { return theSuite().session != nullptr; }

// The check also keeps the null dir from being dereferenced before Start() and after Stop().
std::string SuiteSession::Dir() { return Running() ? theSuite().dir->path() : ""; }

}  // namespace tavrel::secretservice
