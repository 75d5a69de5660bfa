// The test capsule image for tests against a real podman: a root file
// system holding our own static test capsule server (the contract's routes,
// the in-container stop route and a workspace folder) and this machine's
// python3 for the in-container stop script, imported with "podman import".
//
// The images are named by the digest of what goes into them and kept in
// podman's store between test runs; a run imports them only when that
// digest has changed.
#pragma once

#include <string>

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

}  // namespace tavrel::capsuleimage
