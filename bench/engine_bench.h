// What the benchmarks on the machine's podman share: the test capsule's
// images, and the times they print.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "testing/capsuleimage/capsule_image.h"

namespace tavrel::bench {

using Steady = std::chrono::steady_clock;

inline double millisSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The test capsule's images, built when missing. Without them, the code
// the benchmark exits with: 0 when there is no podman to measure, 1 when
// the images could not be built (both said on the console).
inline bool testImages(capsuleimage::Images& out, int& exitCode) {
  if (!capsuleimage::PodmanInstalled()) {
    std::printf("podman is not installed; nothing measured\n");
    exitCode = 0;
    return false;
  }
  auto images = capsuleimage::EnsureImages();
  if (!images.ok()) {
    std::fprintf(stderr, "build the test capsule image: %s\n", images.error().message().c_str());
    exitCode = 1;
    return false;
  }
  out = *images;
  return true;
}

}  // namespace tavrel::bench
