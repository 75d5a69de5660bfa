/*
 * Decides a capsule's image status by running one image inspect through a capsuleEngine, which
 * hides whether the managed machine or a host container runner executes it. Both status functions
 * turn away a runtime that is not ready before building an engine, then share inspectImage. A
 * successful inspect has its JSON decoded and merged over the engine's base diagnostics. A failed
 * one first asks the engine for its readiness again, so a runtime that stopped in between is not
 * reported as a missing image.
 */
#include "images/image_status.h"

#include "base/text.h"
#include "runtime/engine_commands.h"
#include "images/image_refs.h"
#include "runtime/managed_machine.h"

namespace tavrel::images {

namespace {

// Without an "@", find gives npos and substr then keeps the whole text.
std::string beforeAt(std::string_view s) { return std::string(s.substr(0, s.find('@'))); }

CapsuleStatus inspectImage(const Context& ctx, const capsuleEngine& engine,
                                   std::string_view availableMessage, const catalog::Capsule& capsule) {
  CommandResult inspected = engine.run(ctx, imageInspectArgs(capsuleImageRef(capsule)));
  if (inspected.ExitCode != 0) {
    // A non-zero exit alone does not show that the image is absent, so readiness is settled before
    // the missing status is chosen.
    if (std::optional<RuntimeStatus> now = engine.stopped(ctx)) {
      return notReadyCapsuleStatus(engine.provider, *now, capsule);
    }
    return MissingCapsule(engine.provider, capsule, combinedOutput(inspected), engine.base);
  }
  return AvailableCapsule(engine.provider, capsule, std::string(availableMessage),
                          imageInspectDiagnostics(inspected.Stdout, engine.base, capsule));
}

}  // namespace

Status FromJson(const Json& j, imageInspectEntry& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "");
  JsonFields f(j);
  f("Id", out.Id)("Digest", out.Digest)("RepoDigests", out.RepoDigests)("Size", out.Size)(
      "Architecture", out.Architecture)("Os", out.Os);
  return f.status();
}

std::optional<imageInspectEntry> decodeImageInspect(std::string_view output) {
  std::string text = TrimSpace(output);
  if (text.empty()) return std::nullopt;
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return std::nullopt;
  std::vector<imageInspectEntry> entries;
  // The array form is tried first. An empty array "[]" passes that decode but has no entry, then
  // fails as a single object in FromJson, so it ends as nullopt.
  if (DecodeValue(*parsed, entries, "").ok() && !entries.empty()) return entries.front();
  imageInspectEntry one;
  if (DecodeValue(*parsed, one, "").ok()) return one;
  return std::nullopt;
}

std::string selectRepoDigest(std::string_view image, const std::vector<std::string>& repoDigests) {
  if (repoDigests.empty()) return "";
  std::string name = TrimSpace(beforeAt(image));
  for (const std::string& candidate : repoDigests) {
    std::string trimmed = TrimSpace(candidate);
    // For image "r/app@sha256:aa" and the list "q/app@sha256:bb", "r/app@sha256:cc", the name is
    // "r/app" and the second entry is returned.
    if (beforeAt(trimmed) == name) return trimmed;
  }
  return TrimSpace(repoDigests.front());
}

std::string digestFromRepoDigest(std::string_view repoDigest) {
  size_t at = repoDigest.find('@');
  if (at == std::string_view::npos) return "";
  return TrimSpace(repoDigest.substr(at + 1));
}

Diagnostics copyDiagnostics(const Diagnostics& diagnostics) {
  Diagnostics out;
  for (const auto& [key, value] : diagnostics) {
    if (!TrimSpace(value).empty()) out[key] = value;
  }
  return out;
}

Diagnostics imageInspectDiagnostics(std::string_view output, const Diagnostics& base,
                                    const catalog::Capsule& capsule) {
  Diagnostics d = copyDiagnostics(base);
  auto putIfSet = [&d](const char* key, const std::string& value) {
    if (!value.empty()) d[key] = value;
  };
  // An "image" already in the base is kept, whereas the later putIfSet calls overwrite a base
  // entry of the same key whenever they have a value.
  if (d.count("image") == 0) putIfSet("image", capsule.Image);
  putIfSet("catalogDigest", capsule.Digest);
  std::optional<imageInspectEntry> entry = decodeImageInspect(output);
  if (!entry) return d;
  putIfSet("imageId", entry->Id);
  putIfSet("digest", entry->Digest);
  std::string repoDigest = selectRepoDigest(capsule.Image, entry->RepoDigests);
  if (!repoDigest.empty()) {
    d["repoDigest"] = repoDigest;
    // Runs after the entry's own Digest was stored, so the part taken from the repo digest only
    // fills a gap.
    if (d.count("digest") == 0) putIfSet("digest", digestFromRepoDigest(repoDigest));
  }
  // Zero is also the field's default, so a size of zero is left out rather than reported.
  if (entry->Size > 0) d["sizeBytes"] = std::to_string(entry->Size);
  putIfSet("architecture", entry->Architecture);
  putIfSet("os", entry->Os);
  return d;
}

capsuleEngine managedCapsuleEngine(ManagedMachine& runner, const catalog::Capsule& capsule) {
  capsuleEngine engine;
  engine.provider = kManagedProvider;
  // The runner is captured by reference and must outlive the engine and copies of its functions;
  // the recheck below holds its own copy of the capsule.
  engine.run = [&runner](const Context& ctx, const std::vector<std::string>& args) {
    return runner.runInput(ctx, std::nullopt, args);
  };
  engine.base = capsuleCommandDiagnostics(capsule);
  engine.base["runtimeHome"] = runner.home.Root;
  engine.recheck = [&runner, capsule](const Context& c) { return runner.recheckReady(c, capsule); };
  return engine;
}

capsuleEngine containerCapsuleEngine(std::string_view kind, CommandFunc run, const catalog::Capsule& capsule,
                                     ReadyFunc recheck) {
  // Aggregate initialisation follows the member order of capsuleEngine: provider, run, base,
  // recheck. Reordering those members means changing this line too.
  return capsuleEngine{std::string(kind), std::move(run), capsuleCommandDiagnostics(capsule), std::move(recheck)};
}

std::optional<RuntimeStatus> capsuleEngine::stopped(const Context& ctx) const {
  // The emptiness test has to come before the call, since calling an empty std::function throws.
  if (!recheck || ctx.Done()) return std::nullopt;
  RuntimeStatus now = recheck(ctx);
  if (now.Ready) return std::nullopt;
  return now;
}

CapsuleStatus notReadyCapsuleStatus(std::string_view provider, const RuntimeStatus& runtime,
                                    const catalog::Capsule& capsule) {
  auto notRunning = runtime.Diagnostics.find("runtimeNotRunning");
  // Only the exact text "true" selects unknown; an absent key or another value falls through to
  // unavailable.
  if (notRunning != runtime.Diagnostics.end() && notRunning->second == "true") {
    return UnknownCapsule(provider, capsule, runtime.Message, runtime.Diagnostics);
  }
  return UnavailableCapsule(provider, capsule, runtime.Message, runtime.UserMessage, runtime.Diagnostics);
}

CapsuleStatus managedCapsuleStatus(const Context& ctx, ManagedMachine& runner,
                                           const RuntimeStatus& runtime, const catalog::Capsule& capsule) {
  if (!runtime.Ready) return notReadyCapsuleStatus(kManagedProvider, runtime, capsule);
  return inspectImage(ctx, managedCapsuleEngine(runner, capsule), "capsule image is present in Tavrel runtime",
                      capsule);
}

CapsuleStatus containerCapsuleStatus(const Context& ctx, std::string_view kind,
                                             const RuntimeStatus& runtime, const CommandFunc& run,
                                             const catalog::Capsule& capsule, const ReadyFunc& recheck) {
  // The runtimeNotRunning entry is not consulted for the readiness passed in. It is for a recheck
  // after a failed inspect, which goes through notReadyCapsuleStatus.
  if (!runtime.Ready) {
    return UnavailableCapsule(kind, capsule, runtime.Message, runtime.UserMessage, runtime.Diagnostics);
  }
  return inspectImage(ctx, containerCapsuleEngine(kind, run, capsule, recheck), "capsule image is present",
                      capsule);
}

}  // namespace tavrel::images
