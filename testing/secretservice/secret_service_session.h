// A private D-Bus session bus with a real gnome-keyring-daemon offering the
// Secret Service, both in a temporary folder, for tests of the credential
// store. Start() points DBUS_SESSION_BUS_ADDRESS of this process at the
// private bus; Stop() (or the destructor) ends both daemons and restores
// the variable.
//
// GLib keeps one session-bus connection per process, so a test binary
// starts at most one session (in a suite's SetUpTestSuite).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace tavrel::secretservice {

class SecretServiceSession {
 public:
  // False when dbus-daemon or gnome-keyring-daemon is not installed.
  static bool Installed();
  static Result<std::unique_ptr<SecretServiceSession>> Start(const std::string& dir);
  ~SecretServiceSession();
  void Stop();

  const std::string& BusAddress() const { return address_; }

 private:
  SecretServiceSession() = default;
  std::string address_;
  std::optional<std::string> oldAddress_;
  Process bus_;
  Process keyring_;
  bool busRunning_ = false;
  bool keyringRunning_ = false;
  bool envSet_ = false;
};

// One session for a test suite, in a temporary folder of its own:
//
//   static void SetUpTestSuite() { SuiteSession::Start(); }
//   static void TearDownTestSuite() { SuiteSession::Stop(); }
//   ... if (!SuiteSession::Running()) the daemons are not installed ...
class SuiteSession {
 public:
  // An error when the daemons are installed but did not start.
  static Status Start();
  static void Stop();
  static bool Running();
  // The suite's temporary folder ("" when not running).
  static std::string Dir();
};

}  // namespace tavrel::secretservice
