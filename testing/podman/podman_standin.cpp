// A stand-in for the managed runtime's podman.exe, for tests. It shows
// what it was started with:
//   podman.exe env               each environment entry on a line
//   podman.exe args A B ...      each argument after "args" on a line
//   podman.exe cat               standard input copied to standard output
//   podman.exe exit N [TEXT]     TEXT on standard error, exit code N
//   podman.exe serve             "serving" on a line, then waits to be stopped
// Anything else is refused with exit code 125, as Podman refuses a command
// it does not know.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::cout << *e << "\n";
    return 0;
  }
  if (command == "args") {
    for (int i = 2; i < argc; ++i) std::cout << argv[i] << "\n";
    return 0;
  }
  if (command == "cat") {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (command == "exit" && argc > 2) {
    if (argc > 3) std::cerr << argv[3];
    return std::atoi(argv[2]);
  }
  if (command == "serve") {
    std::cout << "serving" << std::endl;
    for (;;) ::pause();
  }
  std::cerr << "Error: unrecognized command `podman " << command << "`\n";
  return 125;
}
