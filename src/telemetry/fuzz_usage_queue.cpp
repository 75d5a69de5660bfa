// Fuzzes reading a usage queue left on disk: any bytes in "queue.jsonl"
// must open, and the client must go on recording after them.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "recordfile/recordfile.h"
#include "telemetry/client.h"

namespace {

// One folder for the whole run (never freed, so the exit handler may use
// it), removed at exit.
const std::string& dataDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/tavrel-fuzz-usage-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ::abort();
    auto* made = new std::string(tmpl);
    std::atexit([] { (void)tavrel::RemoveAll(dataDir()); });
    return made;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  const std::string usage = dataDir() + "/telemetry";
  if (!MakeDirs(usage, 0700).ok()) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!recordfile::Write(usage + "/queue.jsonl", input, 0600).ok()) return 0;
  auto client = telemetry::Open(dataDir(), "", {});
  if (!client.ok()) __builtin_trap();
  if (!(*client)->Record("app_launch", {{"first", true}}).ok()) __builtin_trap();
  return 0;
}
