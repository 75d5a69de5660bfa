/*
 * Finds the release configuration file and takes two addresses from it. The candidate list, built
 * from an override or the executable's folder, goes to the reader, which walks it in order and
 * stops at the first acceptable file. Failures are silent: a skipped file just leads to the next,
 * and no match gives empty addresses.
 */
#include "settings/release_config.h"

#include <limits.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"

namespace tavrel::settings {

namespace {

constexpr std::string_view kFileName = "brannoc-tavrel-release.json";

struct ReleaseTavrel {
  std::string WorkerURL;
  std::string KovaroBootstrapURL;
};

struct ReleaseConfig {
  std::string Schema;
  int64_t SchemaVersion = 0;
  ReleaseTavrel Tavrel;
};

TAVREL_JSON_READER(ReleaseTavrel,
    f("workerUrl", r.WorkerURL)("kovaroBootstrapUrl", r.KovaroBootstrapURL))

TAVREL_JSON_READER(ReleaseConfig,
    f("schema", r.Schema)("schemaVersion", r.SchemaVersion)("tavrel", r.Tavrel))

}  // namespace

std::vector<std::string> ReleaseConfigCandidates(std::string_view overrideFile, std::string_view executablePath) {
  std::string chosen = TrimSpace(overrideFile);
  if (!chosen.empty()) return {chosen};
  if (executablePath.empty()) return {};
  const std::string folder = path::Dir(executablePath);
  std::vector<std::string> out;
  // Backslashes become slashes for this test alone; the paths added below are built from the
  // folder as given.
  if (HasSuffix(ReplaceAll(folder, "\\", "/"), ".app/Contents/MacOS")) {
    out.push_back(path::Join(path::Join(path::Dir(folder), "Resources"), "config", kFileName));
  }
  out.push_back(path::Join(folder, "config", kFileName));
  return out;
}

ReleaseAddresses ReadReleaseConfig(const std::vector<std::string>& candidates) {
  for (const auto& file : candidates) {
    auto data = ReadFile(file);
    if (!data.ok()) continue;
    ReleaseConfig cfg;
    if (!DecodeJson(*data, cfg).ok()) continue;
    if (cfg.Schema != "tavrel.release-config" || cfg.SchemaVersion != 1) continue;
    return ReleaseAddresses{TrimSpace(cfg.Tavrel.WorkerURL), TrimSpace(cfg.Tavrel.KovaroBootstrapURL)};
  }
  return {};
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  // readlink adds no null at the end and doesn't report a cut-off path, so a result that fills the
  // buffer is treated as cut off.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tavrel::settings
