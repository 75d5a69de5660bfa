// tavrel-session-gate: see gate/gate.h.
#include <cstdlib>
#include <string>
#include <vector>

#include "gate/gate.h"

// Hands the arguments, program name included, and an environment lookup that reads unset as empty
// to Run, whose result is the exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tavrel::gate::Run(args, [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v == nullptr ? "" : v);
  });
}
