// Whether a capsule's image is present in a runner's image store, and the
// diagnostics that describe an image: its id, digest, size, architecture
// and operating system, read from the engine's "image inspect". Nothing is
// downloaded or started, and no answer is an error: every outcome is a
// CapsuleStatus record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "catalog/catalog.h"
#include "runtime/commands.h"
#include "runtime/results.h"

namespace tavrel::runtime {
class ManagedMachine;
}  // namespace tavrel::runtime

namespace tavrel::images {

using namespace tavrel::runtime;

// A runner's readiness, asked afresh.
using ReadyFunc = std::function<RuntimeStatus(const Context&)>;

// The part of one image of "image inspect" that is read.
struct imageInspectEntry {
  std::string Id;
  std::string Digest;
  std::vector<std::string> RepoDigests;  // "<repository>@<digest>"
  int64_t Size = 0;
  std::string Architecture;
  std::string Os;
};

Status FromJson(const Json& j, imageInspectEntry& out);

// The first image of the output (an array of objects, or one object);
// nullopt when the output holds none.
std::optional<imageInspectEntry> decodeImageInspect(std::string_view output);

// The repo digest of the image's own repository (the image's text before
// "@"), else the first; trimmed. Empty without repo digests.
std::string selectRepoDigest(std::string_view image, const std::vector<std::string>& repoDigests);
// The trimmed text after the first "@", or empty.
std::string digestFromRepoDigest(std::string_view repoDigest);

// The entries whose value is not blank, values as they were.
Diagnostics copyDiagnostics(const Diagnostics& diagnostics);

// A new map: the base's non-blank entries, "image" when the base lacks
// one, "catalogDigest", and the inspected image's "imageId", "digest",
// "repoDigest", "sizeBytes", "architecture" and "os" (none written empty).
Diagnostics imageInspectDiagnostics(std::string_view output, const Diagnostics& base,
                                    const catalog::Capsule& capsule);

// The engine a capsule operation talks to: the provider name, how its
// commands run, and the diagnostics every answer starts from
// (capsuleCommandDiagnostics, plus "runtimeHome" for the managed runner).
// `recheck` drops the runner's kept ready answer and asks again.
struct capsuleEngine {
  std::string provider;
  CommandFunc run;
  Diagnostics base;
  ReadyFunc recheck;

  // After a command failed: the runner's fresh answer when the engine is
  // not ready any more, so the failure is told as the engine's. Nullopt
  // when it is still ready, when nothing can ask, or when `ctx` ended.
  std::optional<RuntimeStatus> stopped(const Context& ctx) const;
};
capsuleEngine managedCapsuleEngine(ManagedMachine& runner, const catalog::Capsule& capsule);
capsuleEngine containerCapsuleEngine(std::string_view kind, CommandFunc run, const catalog::Capsule& capsule,
                                     ReadyFunc recheck);

// The status of a capsule on a runtime that is not ready: "unknown" for a
// runtime installed but not running, else "unavailable".
CapsuleStatus notReadyCapsuleStatus(std::string_view provider, const RuntimeStatus& runtime,
                                    const catalog::Capsule& capsule);

// The image status as the managed runner gives it. `runtime` is the
// runner's EnsureReady answer for the capsule: a runtime installed but not
// running answers "unknown", another one that is not ready "unavailable";
// neither runs a command. Otherwise "image inspect" runs through the
// runner's private client.
CapsuleStatus managedCapsuleStatus(const Context& ctx, ManagedMachine& runner,
                                           const RuntimeStatus& runtime, const catalog::Capsule& capsule);

// The same for a host-container runner of `kind`, whose engine commands
// run through `run`; `recheck` asks its readiness afresh (empty: nothing
// is asked again). A runtime that is not ready is always "unavailable".
CapsuleStatus containerCapsuleStatus(const Context& ctx, std::string_view kind,
                                             const RuntimeStatus& runtime, const CommandFunc& run,
                                             const catalog::Capsule& capsule, const ReadyFunc& recheck = {});

}  // namespace tavrel::images
