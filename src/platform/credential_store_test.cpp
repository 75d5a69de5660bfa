/*
 * Runs one shared sequence of reads, writes and deletes against both backings, so the two must
 * agree on replacing and on missing targets. The Secret Service tests talk to a session that is
 * started once for the suite, and they are skipped when it isn't running. The file tests take the
 * bus address away to force the other choice, then check modes and damaged content. The Windows
 * form is tested as plain values.
 */
#include "platform/credential_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/test_support.h"
#include "testing/secretservice/secret_service_session.h"

namespace tavrel::platform {
namespace {

using secretservice::SuiteSession;

// What every form of the store must do.
void exerciseStore(CredentialStore& store) {
  // The store must start without this target, since the first two checks expect it to be missing.
  const std::string target = "com.brannoc.tavrel.test:proj-a";
  EXPECT_TRUE(Is(store.Read(target).error(), ErrCredentialNotFound()));
  EXPECT_TRUE(Is(store.Delete(target).error(), ErrCredentialNotFound()));

  Status w = store.Write(target, "proj-a", R"({"uid":"u1"})");
  ASSERT_TRUE(w.ok()) << w.error().message();
  // A neighbour under another target; the last check shows that replacing and deleting the first
  // one left it alone.
  ASSERT_TRUE(store.Write("com.brannoc.tavrel.test:proj-b", "proj-b", "other").ok());
  EXPECT_EQ(store.Read(target).value_or(""), R"({"uid":"u1"})");

  // Replaced, not duplicated.
  ASSERT_TRUE(store.Write(target, "proj-a", "second").ok());
  EXPECT_EQ(store.Read(target).value_or(""), "second");

  ASSERT_TRUE(store.Delete(target).ok());
  EXPECT_TRUE(Is(store.Read(target).error(), ErrCredentialNotFound()));
  EXPECT_EQ(store.Read("com.brannoc.tavrel.test:proj-b").value_or(""), "other");
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Status started = SuiteSession::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  static void TearDownTestSuite() { SuiteSession::Stop(); }
  // Skips each test, rather than failing it, when the suite has no running session.
  void SetUp() override {
    if (!SuiteSession::Running()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
  }
};

TEST_F(SecretServiceStoreTest, RealKeyringKeepsReplacesAndRemoves) {
  ASSERT_TRUE(SecretServiceAvailable());
  // This folder would receive credentials.json if the file store were chosen, which is what the
  // later check looks for.
  auto store = DefaultCredentialStore(SuiteSession::Dir() + "/data");
  EXPECT_EQ(store->Kind(), "secret service");
  exerciseStore(*store);
  // Nothing fell back to a file.
  EXPECT_FALSE(PathExists(SuiteSession::Dir() + "/data/credentials.json"));
  // A second store object (a later start) finds what the first kept.
  ASSERT_TRUE(store->Write("com.brannoc.tavrel.test:kept", "kept", "secret text").ok());
  EXPECT_EQ(NewSecretServiceStore()->Read("com.brannoc.tavrel.test:kept").value_or(""), "secret text");
}

TEST(FileCredentialStore, PrivateFileWhenNoSecretServiceRuns) {
  tavrel::testing::TempDir dir;
  // Must come before the store is made, because the choice is taken from the environment at that
  // moment.
  tavrel::testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_FALSE(SecretServiceAvailable());
  auto store = DefaultCredentialStore(dir / "data");
  EXPECT_EQ(store->Kind(), "file");
  exerciseStore(*store);

  struct stat st {};
  // The file still exists here because the shared sequence leaves its second credential stored.
  ASSERT_EQ(::stat((dir / "data/credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileCredentialStore, UnreadableFileIsAnErrorAndKeptAsItIs) {
  tavrel::testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "credentials.json", "not json", 0600).ok());
  auto store = NewFileCredentialStore(dir / "credentials.json");
  Result<std::string> r = store->Read("t");
  ASSERT_FALSE(r.ok());
  // A damaged file must not look like a missing credential, or a caller could take the secret for
  // never stored.
  EXPECT_FALSE(Is(r.error(), ErrCredentialNotFound()));
  // Write loads the old document first and fails there, so the next check finds the content
  // unchanged.
  EXPECT_FALSE(store->Write("t", "u", "s").ok());
  EXPECT_EQ(ReadFile(dir / "credentials.json").value_or(""), "not json");
}

TEST(WindowsCredentialForm, TargetAndBlob) {
  EXPECT_EQ(WindowsCredentialTarget("com.brannoc.tavrel.account", "proj-1"), "com.brannoc.tavrel.account:proj-1");

  auto c = WindowsGenericCredential("svc:p", "p", R"({"a":"é"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Type, 1u);
  EXPECT_EQ(c->Persist, 2u);
  EXPECT_EQ(c->TargetName, "svc:p");
  EXPECT_EQ(c->UserName, "p");
  EXPECT_EQ(WindowsCredentialSecret(c->CredentialBlob), R"({"a":"é"})");

  // Both sides of the limit: 2560 bytes are accepted, one more is refused.
  EXPECT_TRUE(WindowsGenericCredential("t", "u", std::string(kWindowsMaxCredentialBlob, 'x')).ok());
  auto big = WindowsGenericCredential("t", "u", std::string(kWindowsMaxCredentialBlob + 1, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "the secret is too big for the credential store: 2561 bytes, at most 2560");
}

}  // namespace
}  // namespace tavrel::platform
