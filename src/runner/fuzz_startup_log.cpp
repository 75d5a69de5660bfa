// Feeds arbitrary bytes to the startup-log scan (as the session log's
// content) and to the readers of engine output: the scan never reads past
// its limit, reports each event once and counts no more restarts than it
// saw lines; an archive stem holds only file-name-safe characters.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "catalog/catalog.h"
#include "images/image_status.h"
#include "images/offline_archives.h"
#include "runner/startup_diagnosis.h"

namespace {

bool safeStem(const std::string& stem) {
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::runner;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  tavrel::UniqueFd fd(::memfd_create("session-log", MFD_CLOEXEC));
  if (!fd.valid() || !tavrel::WriteAll(fd.get(), text)) return 0;
  startupLogSummary s = summarizeStartupLog("/proc/self/fd/" + std::to_string(fd.get()));
  if (!s.present || s.bytes != static_cast<int64_t>(size)) __builtin_trap();
  if (s.scannedBytes > std::min<int64_t>(s.bytes, kStartupLogScanLimit)) __builtin_trap();
  for (size_t i = 0; i < s.events.size(); ++i) {
    if (std::find(s.events.begin() + i + 1, s.events.end(), s.events[i]) != s.events.end()) __builtin_trap();
  }
  if (s.restartCount > static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1) __builtin_trap();

  tavrel::catalog::Capsule capsule;
  capsule.Image = std::string(text.substr(0, 200));
  (void)imageInspectDiagnostics(text, {{"image", "x"}}, capsule);
  (void)loadedImageRef(text);
  for (const std::string& stem : capsuleArchiveStems(capsule.Image)) {
    if (!safeStem(stem)) __builtin_trap();
  }
  return 0;
}
