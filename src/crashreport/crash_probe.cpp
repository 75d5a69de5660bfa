// A small program for the crash tests: "probe <data folder> overflow" sets
// up crash capture in the data folder, then overflows the stack of a thread
// it starts; "probe <data folder> pending" sets it up again and prints the
// crash files that wait, one a line.
#include <cstdio>
#include <string>

#include "base/thread.h"
#include "crashreport/crashreport.h"

namespace {

volatile int gNeverReached = -1;

int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == gNeverReached) return 0;
  return recurse(depth + 1) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string dataDir = argv[1];
  const std::string mode = argv[2];
  auto waiting = tavrel::crashreport::Install(dataDir);
  if (!waiting) {
    std::fprintf(stderr, "%s\n", waiting.error().message().c_str());
    return 3;
  }
  if (mode == "overflow") {
    tavrel::StartThread([] { (void)recurse(0); }).join();
    return 0;
  }
  for (const std::string& path : *waiting) std::printf("%s\n", path.c_str());
  return 0;
}
