// Serves a workspace folder through the fake capsule's file routes and
// prints its address; runs until standard input closes.
#include <unistd.h>

#include <cstdio>

#include "testing/fakecapsule/fake_capsule.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: session_files_server <workspace folder>\n");
    return 2;
  }
  auto cap = tavrel::fakecapsule::FakeCapsule::Start();
  if (!cap.ok()) {
    std::fprintf(stderr, "%s\n", cap.error().message().c_str());
    return 1;
  }
  (*cap)->ServeWorkspace(argv[1]);
  std::printf("%s\n", (*cap)->URL().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
