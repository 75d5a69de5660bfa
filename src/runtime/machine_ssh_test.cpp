#include "runtime/machine_ssh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/net_conn.h"
#include "base/path.h"
#include "base/text.h"
#include "runtime/machine_service_test_support.h"
#include "runtime/managed_machine.h"
#include "runtime/managed_test_support.h"

namespace tavrel::runtime {
namespace {

using testing::currentUserName;
using testing::kSshdProgram;
using testing::MachineSshd;
using testing::RuntimeRootEnv;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Ed25519Key newKey() {
  Result<Ed25519Key> k = GenerateEd25519();
  EXPECT_TRUE(k.ok());
  return *k;
}

// ---- Identity ----

class MachineIdentityTest : public ::testing::Test {
 protected:
  tavrel::testing::TempDir tmp_;
  ManagedRuntimeHome home_ = managedRuntimeHomeAt(tmp_ / "root");
  std::string priv_ = managedMachineIdentityPath(home_);
  std::string pub_ = managedMachinePublicIdentityPath(home_);
};

TEST_F(MachineIdentityTest, CreatesThePairOnceAndKeepsIt) {
  EXPECT_EQ(priv_, home_.Data + "/containers/podman/machine/machine");
  ASSERT_TRUE(ensureManagedMachineIdentity(home_).ok());
  const std::string privText = *ReadFile(priv_);
  std::string comment;
  Result<Ed25519Key> key = ParseOpenSshPrivateKey(privText, &comment);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(comment, "tavrel-managed-runtime");
  EXPECT_TRUE(privText.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  // One authorized-keys line without a comment.
  EXPECT_EQ(*ReadFile(pub_), MarshalAuthorizedKey(key->publicKey));
  EXPECT_EQ(modeOf(priv_), 0600);
  EXPECT_EQ(modeOf(pub_), 0600);

  // A second run keeps the key and secures the file again.
  ASSERT_EQ(::chmod(priv_.c_str(), 0644), 0);
  ASSERT_TRUE(ensureManagedMachineIdentity(home_).ok());
  EXPECT_EQ(*ReadFile(priv_), privText);
  EXPECT_EQ(modeOf(priv_), 0600);
}

TEST_F(MachineIdentityTest, PublicFileIsRewrittenOnlyWhenItHoldsAnotherKey) {
  ASSERT_TRUE(ensureManagedMachineIdentity(home_).ok());
  const std::string derived = *ReadFile(pub_);
  const std::string sameKeyDecorated =
      "no-pty,command=\"echo a b\" " + TrimSpace(derived) + " someone@elsewhere\n";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: missing
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"same key with options and comment", sameKeyDecorated, false},
      {"another key", MarshalAuthorizedKey(newKey().publicKey), true},
      {"garbage", "not a key\n", true},
      {"empty", "", true},
      {"missing", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      ASSERT_TRUE(WriteFileAtomic(pub_, *c.content, 0600).ok());
    } else {
      ASSERT_TRUE(RemoveAll(pub_).ok());
    }
    ASSERT_TRUE(ensureManagedMachineIdentity(home_).ok());
    EXPECT_EQ(*ReadFile(pub_), c.rewritten ? derived : *c.content);
  }
}

TEST_F(MachineIdentityTest, ADamagedPrivateKeyIsAnErrorAndStays) {
  ASSERT_TRUE(MakeDirs(path::Dir(priv_), 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(priv_, "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", 0600).ok());
  Status s = ensureManagedMachineIdentity(home_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with("parse managed machine identity: ")) << s.error().message();
  EXPECT_EQ(*ReadFile(priv_), "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
  EXPECT_FALSE(PathExists(pub_));

  // A key file that cannot be read at all (a folder in its place).
  ASSERT_TRUE(RemoveAll(priv_).ok());
  ASSERT_TRUE(MakeDirs(priv_, 0700).ok());
  s = ensureManagedMachineIdentity(home_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with("read managed machine identity: ")) << s.error().message();
}

TEST(AuthorizedKeys, Equal) {
  const Ed25519Key a = newKey(), b = newKey();
  const std::string lineA = MarshalAuthorizedKey(a.publicKey);
  const std::string blobA = Base64Encode(SshPublicKeyBlob(a.publicKey));
  // An ed25519 blob cut short, and one named as another type.
  std::string shortBlob = SshPublicKeyBlob(a.publicKey);
  shortBlob.pop_back();
  struct Case {
    std::string x, y;
    bool equal;
  };
  const std::vector<Case> cases = {
      {lineA, lineA, true},
      {lineA, "ssh-ed25519 " + blobA + " a comment with blanks", true},
      {lineA, "from=\"10.0.0.1\",command=\"echo a b\" ssh-ed25519 " + blobA, true},
      {lineA, "# a note\n\n   \nssh-ed25519 " + blobA + "\r\n", true},
      {lineA, "garbage line\nssh-ed25519 " + blobA + "\n", true},
      {lineA, MarshalAuthorizedKey(b.publicKey), false},
      {lineA, "ssh-rsa " + blobA, false},
      {lineA, "ssh-ed25519 " + Base64Encode(shortBlob), false},
      {lineA, "ssh-ed25519 !!!notbase64", false},
      {"garbage", "garbage", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authorizedKeysEqual(c.x, c.y), c.equal) << c.y;
    EXPECT_EQ(authorizedKeysEqual(c.y, c.x), c.equal) << c.y;
  }
}

TEST(MachineSSHSettings, Parse) {
  Result<managedMachineSSHConfig> good = parseManagedMachineSSHConfig(
      "\n [{\"Name\":\"tavrel-runtime\",\"sshconfig\":{\"identityPath\":\"/k/machine\",\"PORT\":50123,"
      "\"RemoteUsername\":\"user\",\"Other\":1}}]\n");
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good->IdentityPath, "/k/machine");
  EXPECT_EQ(good->Port, 50123);
  EXPECT_EQ(good->RemoteUsername, "user");

  struct Case {
    std::string output, error;
  };
  const std::vector<Case> cases = {
      {"[]", "read the machine's SSH settings: inspect listed 0 machines"},
      {"[{},{}]", "read the machine's SSH settings: inspect listed 2 machines"},
      {"[{\"SSHConfig\":{\"IdentityPath\":\"/k\",\"Port\":0,\"RemoteUsername\":\"core\"}}]",
       "read the machine's SSH settings: incomplete ({IdentityPath:/k Port:0 RemoteUsername:core})"},
      {"[{\"Name\":\"x\"}]", "read the machine's SSH settings: incomplete ({IdentityPath: Port:0 RemoteUsername:})"},
  };
  for (const Case& c : cases) {
    Result<managedMachineSSHConfig> got = parseManagedMachineSSHConfig(c.output);
    ASSERT_FALSE(got.ok()) << c.output;
    EXPECT_EQ(got.error().message(), c.error);
  }
  for (const std::string bad : {"", "not json", "{}", "[{\"SSHConfig\":{\"Port\":\"22\"}}]"}) {
    Result<managedMachineSSHConfig> got = parseManagedMachineSSHConfig(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(got.error().message().starts_with("read the machine's SSH settings: ")) << got.error().message();
  }
}

class MachineSSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSshdProgram, X_OK) != 0) GTEST_SKIP() << kSshdProgram << " is missing (scripts/setup installs it)";
    ASSERT_TRUE(ensureManagedMachineIdentity(home_).ok());
    identity_ = managedMachineIdentityPath(home_);
    pin_ = managedMachineHostKeyPinPath(home_);
    sshd_ = std::make_unique<MachineSshd>(tmp_ / "sshd", *ReadFile(managedMachinePublicIdentityPath(home_)));
  }

  MachineCommandResult run(const std::string& command, const Context& ctx = Background()) {
    return runOverMachineSSH(ctx, pin_, identity_, sshd_->port(), currentUserName(), command);
  }

  tavrel::testing::TempDir tmp_;
  ManagedRuntimeHome home_ = managedRuntimeHomeAt(tmp_ / "root");
  std::string identity_, pin_;
  std::unique_ptr<MachineSshd> sshd_;
};

TEST_F(MachineSSHTest, RunsCommandsWithTheirOutputsApart) {
  MachineCommandResult ok = run("printf out; printf err >&2");
  ASSERT_TRUE(ok.ok()) << ok.error.message() << "\n" << sshd_->log();
  EXPECT_EQ(ok.Stdout, "out");

  MachineCommandResult failed = run("echo partial; echo '  it broke  ' >&2; exit 1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.Stdout, "partial\n");
  EXPECT_EQ(failed.error.message(), "run in the machine: process exited with status 1: it broke");

  // Both streams busy at once, well past one channel window each; a reader
  // that stalls on one stream fails here at the deadline instead of hanging.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  ScopedCancel guard(cancel);
  MachineCommandResult big = run("(head -c 3000000 /dev/zero | tr '\\0' a) & "
                                 "(head -c 3000000 /dev/zero | tr '\\0' b >&2); wait",
                                 ctx);
  ASSERT_TRUE(big.ok()) << big.error.message();
  EXPECT_EQ(big.Stdout, std::string(3000000, 'a'));
}

TEST_F(MachineSSHTest, TheHostKeyIsPinnedAndAChangedOneRefused) {
  ASSERT_TRUE(run("true").ok());
  EXPECT_EQ(*ReadFile(pin_), MarshalAuthorizedKey(sshd_->hostKey().publicKey));
  EXPECT_EQ(modeOf(pin_), 0600);

  // The same server again: accepted.
  ASSERT_TRUE(run("true").ok());

  // New host keys without a rebuild: refused before any command runs.
  sshd_->restart();
  const std::string marker = tmp_ / "ran";
  MachineCommandResult refused = run("touch " + marker);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error.message().starts_with(
      "open an SSH session with the machine: the machine's SSH host key has changed"))
      << refused.error.message();
  EXPECT_FALSE(PathExists(marker));

  // After the machine is rebuilt (the pin dropped), the new key is recorded.
  ASSERT_TRUE(dropMachineHostKeyPin(home_).ok());
  ASSERT_TRUE(dropMachineHostKeyPin(home_).ok());  // already gone: fine
  MachineCommandResult after = run("touch " + marker);
  ASSERT_TRUE(after.ok()) << after.error.message();
  EXPECT_TRUE(PathExists(marker));
  EXPECT_EQ(*ReadFile(pin_), MarshalAuthorizedKey(sshd_->hostKey().publicKey));

  // A damaged pin refuses too, rather than trusting whoever answers.
  ASSERT_TRUE(WriteFileAtomic(pin_, "garbage\n", 0600).ok());
  EXPECT_FALSE(run("true").ok());
}

TEST_F(MachineSSHTest, DialFailures) {
  const std::string user = currentUserName();
  auto dialError = [&](const std::string& identity, int64_t port) {
    Result<std::unique_ptr<MachineSSHClient>> c = dialMachineSSH(Background(), pin_, identity, port, user);
    EXPECT_FALSE(c.ok());
    return c.ok() ? std::string() : c.error().message();
  };
  EXPECT_TRUE(dialError(tmp_ / "none", sshd_->port()).starts_with("read the machine's SSH key: "));
  ASSERT_TRUE(WriteFileAtomic(tmp_ / "garbage", "not a key", 0600).ok());
  EXPECT_TRUE(dialError(tmp_ / "garbage", sshd_->port()).starts_with("parse the machine's SSH key: "));

  // A key the server does not trust.
  ASSERT_TRUE(WriteFileAtomic(tmp_ / "other", MarshalOpenSshPrivateKey(newKey(), ""), 0600).ok());
  EXPECT_TRUE(dialError(tmp_ / "other", sshd_->port()).starts_with("open an SSH session with the machine: "));

  // Nothing listening.
  const int port = sshd_->port();
  sshd_->stop();
  EXPECT_TRUE(dialError(identity_, port).starts_with("connect to the machine's SSH server: "));
}

TEST_F(MachineSSHTest, TheContextBoundsTheHandshakeAndTheCommand) {
  // A server that accepts and then says nothing.
  Result<std::unique_ptr<TcpListener>> silent = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  std::shared_ptr<NetConn> held;
  std::thread acceptor([&] {
    Result<std::shared_ptr<NetConn>> c = (*silent)->Accept();
    if (c.ok()) held = *c;
  });
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
    ScopedCancel guard(cancel);
    auto began = std::chrono::steady_clock::now();
    Result<std::unique_ptr<MachineSSHClient>> c =
        dialMachineSSH(ctx, pin_, identity_, (*silent)->Port(), currentUserName());
    ASSERT_FALSE(c.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(c.error().message(), "open an SSH session with the machine: context deadline exceeded");
    EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded()));
  }
  (*silent)->Close();
  acceptor.join();

  // The command announces itself, then the context is cancelled under it.
  const std::string started = tmp_ / "started";
  auto [ctx, cancel] = WithCancel(Background());
  ScopedCancel guard(cancel);
  std::chrono::steady_clock::time_point cancelledAt;
  std::atomic<bool> returned{false};
  std::thread canceller([&, cancel = cancel] {
    while (!PathExists(started) && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  MachineCommandResult slept = run("touch " + started + "; sleep 30", ctx);
  auto returnedAt = std::chrono::steady_clock::now();
  returned = true;
  canceller.join();
  ASSERT_FALSE(slept.ok());
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::seconds(5));
  EXPECT_TRUE(slept.error.message().starts_with("run in the machine: context canceled"))
      << slept.error.message();
  EXPECT_TRUE(Is(slept.error, ErrCanceled()));
}

TEST_F(MachineSSHTest, RunInMachineReadsTheSettingsFromPodman) {
  RuntimeRootEnv env;
  // A scripted client that answers "machine inspect" from a file.
  const std::string inspect = env.tmp() / "inspect.json";
  const std::string podman = env.tmp() / "podman.exe";
  ASSERT_TRUE(WriteFileAtomic(podman,
                              "#!/bin/sh\n"
                              "if [ \"$*\" = \"machine inspect tavrel-runtime\" ] && [ -f " + inspect + " ]; then\n"
                              "  exec /bin/cat " + inspect + "\nfi\n"
                              "echo 'Error: tavrel-runtime: VM does not exist' >&2\nexit 125\n",
                              0755)
                  .ok());
  auto runner = testing::NewManagedMachineWithConfig(podman, {}, "", std::nullopt);

  MachineCommandResult missing = runner->runInMachine(Background(), "true");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error.message(), "inspect the machine: Error: tavrel-runtime: VM does not exist");

  ASSERT_TRUE(WriteFileAtomic(inspect, "[]", 0644).ok());
  MachineCommandResult none = runner->runInMachine(Background(), "true");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error.message(), "read the machine's SSH settings: inspect listed 0 machines");

  Json record = Json::array({{{"Name", "tavrel-runtime"},
                              {"SSHConfig",
                               {{"IdentityPath", identity_}, {"Port", sshd_->port()},
                                {"RemoteUsername", currentUserName()}}}}});
  ASSERT_TRUE(WriteFileAtomic(inspect, DumpJson(record), 0644).ok());
  MachineCommandResult ran = runner->runInMachine(Background(), "echo inside");
  ASSERT_TRUE(ran.ok()) << ran.error.message();
  EXPECT_EQ(ran.Stdout, "inside\n");
  // The pin lives in the runner's own runtime home.
  EXPECT_TRUE(IsRegularFile(managedMachineHostKeyPinPath(runner->home)));
}

}  // namespace
}  // namespace tavrel::runtime
