// Test helpers that stand in for the managed runtime's machine and for a
// container registry, all on loopback and in temporary folders:
//   - MachineSshd: an OpenSSH server that lets one key in, restartable with
//     a new host key;
//   - PodmanService: the host's "podman system service" on a Unix socket;
//   - LoopbackRegistry: Debian's docker-registry without authentication.
// Each is started by the test and stopped when it goes.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/net_conn.h"
#include "base/process.h"
#include "base/test_support.h"

namespace tavrel::runtime::testing {

inline constexpr const char* kSshdProgram = "/usr/sbin/sshd";
inline constexpr const char* kRegistryServerProgram = "/usr/bin/docker-registry";

inline std::string currentUserName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// A loopback port that was free a moment ago.
inline int freeLoopbackPort() {
  Result<std::unique_ptr<TcpListener>> l = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  if (!l.ok()) return 0;
  int port = (*l)->Port();
  (*l)->Close();
  return port;
}

// Waits up to 15 seconds for `ready`; fails the test when `process` ends or
// time runs out first.
template <typename Ready>
void waitUntilServing(tavrel::Process& process, const std::string& what, const std::string& logPath, Ready ready) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(15));
  ScopedCancel guard(cancel);
  for (;;) {
    if (ready(ctx)) return;
    Result<std::string> log = ReadFile(logPath);
    ASSERT_FALSE(process.Ended()) << what << " ended: " << (log.ok() ? *log : "");
    ASSERT_FALSE(ctx.Wait(std::chrono::milliseconds(50))) << what << " does not answer: " << (log.ok() ? *log : "");
  }
}

// A child that serves something, stopped when this goes.
class ServingChild {
 public:
  ServingChild() = default;
  ~ServingChild() { stop(); }
  ServingChild(const ServingChild&) = delete;
  ServingChild& operator=(const ServingChild&) = delete;

  // Starts `program` with its outputs in `logPath` and waits for `ready`.
  template <typename Ready>
  void start(const std::string& what, const std::string& program, std::vector<std::string> args,
             const std::string& logPath, Ready ready) {
    Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    Result<tavrel::Process> started = StartProcess(Background(), cmd, logPath);
    ASSERT_TRUE(started.ok()) << what << ": " << started.error().message();
    process_ = *started;
    running_ = true;
    waitUntilServing(process_, what, logPath, ready);
  }

  void stop() {
    if (!running_) return;
    running_ = false;
    EXPECT_TRUE(process_.Stop(Background()).ok());
  }

 private:
  tavrel::Process process_;
  bool running_ = false;
};

// An OpenSSH server on a loopback port with a host key of its own that lets
// the keys of `authorizedKeys` in; started at once. restart() gives it a new
// host key on the same port, as a rebuilt machine would have.
class MachineSshd {
 public:
  MachineSshd(std::string dir, const std::string& authorizedKeys) : dir_(std::move(dir)), port_(freeLoopbackPort()) {
    EXPECT_TRUE(MakeDirs(dir_, 0700).ok());
    EXPECT_TRUE(WriteFileAtomic(dir_ + "/authorized_keys", authorizedKeys, 0600).ok());
    start();
  }
  int port() const { return port_; }
  const Ed25519Key& hostKey() const { return hostKey_; }

  void stop() { child_.stop(); }
  void restart() {
    stop();
    start();
  }

  std::string log() const {
    Result<std::string> l = ReadFile(dir_ + "/sshd.log");
    return l.ok() ? *l : "";
  }

 private:
  // Starts the server with a new host key and waits until it listens.
  void start() {
    Result<Ed25519Key> key = GenerateEd25519();
    ASSERT_TRUE(key.ok());
    hostKey_ = *key;
    const std::string hostKeyPath = dir_ + "/host_ed25519";
    ASSERT_TRUE(WriteFileAtomic(hostKeyPath, MarshalOpenSshPrivateKey(hostKey_, "test host"), 0600).ok());
    const std::string config = fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}/sshd.pid\n"
        "AuthorizedKeysFile {}/authorized_keys\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
        "AllowUsers {}\nAllowStreamLocalForwarding yes\nLogLevel VERBOSE\n",
        port_, hostKeyPath, dir_, dir_, currentUserName());
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/sshd_config", config, 0600).ok());
    // The privilege separation folder sshd needs when started as root (its
    // service unit normally provides it).
    if (::getuid() == 0) {
      ASSERT_TRUE(MakeDirs("/run/sshd", 0755).ok());
    }
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    child_.start("sshd", kSshdProgram, {"-D", "-e", "-f", dir_ + "/sshd_config"}, dir_ + "/sshd.log",
                 [&](const Context& ctx) { return DialTCP(ctx, address, std::chrono::seconds(1)).ok(); });
  }

  std::string dir_;
  int port_;
  Ed25519Key hostKey_;
  ServingChild child_;
};

class PodmanService {
 public:
  PodmanService(const std::string& podman, std::string dir) : dir_(std::move(dir)), socket_(dir_ + "/podman.sock") {
    EXPECT_TRUE(MakeDirs(dir_, 0700).ok());
    child_.start("podman system service", podman, {"system", "service", "--time=0", "unix://" + socket_},
                 dir_ + "/service.log", [&](const Context& ctx) {
      HttpRequest ping;
      ping.url = "http://d/v5.0.0/libpod/_ping";
      ping.unix_socket = socket_;
      ping.timeout = std::chrono::seconds(1);
      Result<HttpResponse> got = HttpDo(ctx, ping);
      return got.ok() && got->status == 200;
    });
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string dir_;
  std::string socket_;
  ServingChild child_;
};

class LoopbackRegistry {
 public:
  explicit LoopbackRegistry(std::string dir)
      : dir_(std::move(dir)), host_("127.0.0.1:" + std::to_string(freeLoopbackPort())) {
    EXPECT_TRUE(MakeDirs(dir_, 0700).ok());
    const std::string config = fmt::format(
        "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: {}/data\n"
        "http:\n  addr: {}\n",
        dir_, host_);
    EXPECT_TRUE(WriteFileAtomic(dir_ + "/config.yml", config, 0600).ok());
    child_.start("docker-registry", kRegistryServerProgram, {"serve", dir_ + "/config.yml"}, dir_ + "/registry.log",
                 [&](const Context& ctx) {
      Result<HttpResponse> got = HttpGet(ctx, "http://" + host_ + "/v2/", std::chrono::seconds(1));
      return got.ok() && got->status == 200;
    });
  }
  const std::string& host() const { return host_; }

 private:
  std::string dir_;
  std::string host_;
  ServingChild child_;
};

}  // namespace tavrel::runtime::testing
