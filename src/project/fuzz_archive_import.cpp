// Imports arbitrary bytes as an archive: nothing may crash, and whatever
// is accepted must land inside the projects root.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "project/store.h"

using namespace tavrel;

namespace {

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/tavrel-fuzz-import-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    dir = made ? made : "/tmp";
  }
  ~Scratch() { (void)RemoveAll(dir); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  const std::string archive = scratch.dir + "/input.zip";
  const std::string root = scratch.dir + "/projects";
  const std::string outside = scratch.dir + "/outside";
  if (!WriteFileAtomic(archive, std::string_view(reinterpret_cast<const char*>(data), size), 0600)
           .ok()) {
    return 0;
  }
  project::Store store(root);
  (void)store.ImportArchive(Background(), archive);
  // Nothing appears beside the projects root.
  auto names = ReadDirNames(scratch.dir);
  if (names.ok()) {
    for (const auto& n : *names) {
      if (n != "input.zip" && n != "projects") {
        std::fprintf(stderr, "an import wrote outside the projects root: %s\n", n.c_str());
        std::abort();
      }
    }
  }
  (void)RemoveAll(root);
  return 0;
}
