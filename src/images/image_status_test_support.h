// Test helpers for the capsule image operations: the host's real Podman,
// and small local images imported into its store for one test.
#pragma once

#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "runtime/commands.h"

namespace tavrel::images::testing {

// The host's podman (full path), or empty when it cannot run here.
inline std::string hostPodman() {
  static const std::string found = [] {
    const char* env = ::getenv("PATH");
    for (const std::string& dir : Split(env != nullptr ? env : "", ":")) {
      std::string candidate = dir + "/podman";
      if (dir.empty() || ::access(candidate.c_str(), X_OK) != 0) continue;
      RunOutput r = tavrel::testing::Tool(candidate, {"info", "--format", "json"});
      return r.error.ok() ? candidate : std::string();
    }
    return std::string();
  }();
  return found;
}

#define TAVREL_REQUIRE_PODMAN()                                                              \
  do {                                                                                       \
    if (::tavrel::images::testing::hostPodman().empty())                                     \
      GTEST_SKIP() << "podman cannot run on this machine (scripts/setup installs it)";       \
  } while (0)

// Runs the host's podman with `args`.
inline CommandResult hostPodmanRun(const Context& ctx, const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = hostPodman();
  cmd.args = args;
  return runCommandWithInput(ctx, cmd, std::nullopt);
}

// Records the arguments of every command; runs each through `then` when
// set, else answers with exit code 0 and no output.
struct RecordingCommands {
  std::vector<std::vector<std::string>> ran;
  CommandFunc then;
  CommandFunc func() {
    return [this](const Context& ctx, const std::vector<std::string>& args) {
      ran.push_back(args);
      return then ? then(ctx, args) : CommandResult{};
    };
  }
};

// A capsule "gimp" with the image and digest.
inline catalog::Capsule capsuleOf(std::string image, std::string digest = "") {
  catalog::Capsule c;
  c.ID = "gimp";
  c.Image = std::move(image);
  c.Digest = std::move(digest);
  return c;
}

// A one-file image "localhost/tavrel-test-<label>-<pid>:v1" in the host's
// store, removed (with any container made from it) at the end.
class LocalImage {
 public:
  explicit LocalImage(const std::string& label)
      : name_("localhost/tavrel-test-" + label + "-" + std::to_string(::getpid())),
        ref_(name_ + ":v1") {
    EXPECT_TRUE(WriteFileAtomic(dir_ / "hello", "hello\n", 0644).ok());
    RunOutput tar = tavrel::testing::Tool("tar", {"-C", dir_.path(), "-cf", dir_ / "rootfs.tar", "hello"});
    EXPECT_TRUE(tar.error.ok()) << tar.stdErr;
    CommandResult imported = hostPodmanRun(Background(), {"import", dir_ / "rootfs.tar", ref_});
    EXPECT_EQ(imported.ExitCode, 0) << combinedOutput(imported);
    CommandResult digest = hostPodmanRun(Background(), {"image", "inspect", "--format", "{{.Digest}}", ref_});
    digest_ = TrimSpace(digest.Stdout);
  }
  ~LocalImage() {
    (void)hostPodmanRun(Background(), {"image", "rm", "-f", ref_});
  }
  LocalImage(const LocalImage&) = delete;
  LocalImage& operator=(const LocalImage&) = delete;

  const std::string& name() const { return name_; }  // without the tag
  const std::string& ref() const { return ref_; }
  const std::string& digest() const { return digest_; }  // "sha256:..."
  const tavrel::testing::TempDir& dir() const { return dir_; }

 private:
  tavrel::testing::TempDir dir_;
  std::string name_;
  std::string ref_;
  std::string digest_;
};

}  // namespace tavrel::images::testing
