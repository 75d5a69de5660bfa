// The tavrel program.
#include <string>
#include <vector>

#include "app/app.h"
#include "app/window_gtk.h"
#include "app/version.h"

namespace {

// Read before main: a program whose embedded project document is unusable
// stops here, before anything else of it has run.
[[maybe_unused]] const std::string& productVersionAtStart = tavrel::app::ProductVersion();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavrel::app::Main(args, tavrel::app::ChooseShell(args));
}
