// The test capsule image for tests against a real podman: a root file
// system holding our own static test capsule server (the contract's routes,
// the in-container stop route and a workspace folder) and this machine's
// python3 for the in-container stop script, imported with "podman import".
//
// The images are named by the digest of what goes into them and kept in
// podman's store between test runs; a run imports them only when that
// digest has changed.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "catalog/catalog.h"

namespace tavrel::capsuleimage {

struct Images {
  std::string ready;        // serves a healthy capsule on port 8080
  std::string exitsAtOnce;  // its app ends with status 3 as soon as it starts
};

// True when /usr/bin/podman can be run.
bool PodmanInstalled();

// Builds and imports the images when they are missing; safe to call from
// several test processes at once.
Result<Images> EnsureImages();

// A capsule of the image with the test server's contract: startup health
// "/health-check", prediction "/predictions", agent health "/agent/health",
// files "/agent/files", project mount "/workspace", container port 8080,
// platform linux/amd64, a producer release inside every save range.
catalog::Capsule TestCapsule(const std::string& image, const std::string& id = "testcapsule");

// The podman in front of the computer's real one that delays or fails
// commands on cue (testing/podman/cued_podman), copied into "<dir>/bin" as
// "podman": put that folder first on PATH for host-podman, or name
// program() by TAVREL_MANAGED_PODMAN_BIN for the managed runner.
class CuedPodman {
 public:
  explicit CuedPodman(const std::string& dir);
  const std::string& program() const { return program_; }
  const std::string& binDir() const { return binDir_; }
  // Writes the cue file `name` ("rm.sleep", "rm.match", "start.fail", ...).
  void cue(const std::string& name, const std::string& text) const;
  void clear(const std::string& name) const;
  // Whether command `key` has begun.
  bool began(const std::string& key) const;
  // Every command line it was given, a line each.
  std::string calls() const;
  // The loopback ports the command lines published ("127.0.0.1:<port>:").
  std::set<int> publishedPorts() const;

 private:
  std::string binDir_, program_, cues_;
};

// The processes of the engine (conmon, and the OCI runtime under it) that
// serve a container whose name begins with `namePrefix`, as "pid command"
// lines; empty when none runs.
std::vector<std::string> engineProcessesOf(const std::string& namePrefix);

}  // namespace tavrel::capsuleimage
