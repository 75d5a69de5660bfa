/*
 * Finds the archive that matches a capsule, reads the image reference out of a load's output and
 * removes a capsule's image from an engine's store. The lookup turns the image name into one or
 * two file stems and tries them with each extension, folder by folder, until a regular file turns
 * up. Both public removals build an engine description and pass it to one shared routine, which
 * inspects first and removes only an image that the inspect found.
 */
#include "images/offline_archives.h"

#include "base/path.h"
#include "base/text.h"
#include "runtime/engine_commands.h"
#include "images/image_status.h"
#include "images/image_refs.h"
#include "runtime/managed_home.h"
#include "runtime/managed_machine.h"

namespace tavrel::images {

namespace {

// Bytes from 0x80 up fall outside these ranges whether char is signed or not, so characters of
// several bytes go to the decoder.
bool stemByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// An inspect's answer that says the engine knows no such image (podman's
// "image not known", docker's "No such image"); any other failure says
// nothing of whether the image is there.
bool imageIsAbsent(std::string_view output) {
  // A match turns a failed inspect into a successful removal, so a phrase belongs here only if it
  // can mean nothing but absence.
  const std::string text = ToLowerASCII(output);
  return text.find("image not known") != std::string::npos || text.find("no such image") != std::string::npos;
}

// `engine` brings the command runner, the provider's name, the base diagnostics and `stopped`,
// which yields a status only when the engine turns out not to be ready. After a failed inspect the
// order of the checks matters: first the cancel, then the stopped engine, then the output's words,
// because the first two leave open whether the image exists.
RemoveResult removeImage(const Context& ctx, const capsuleEngine& engine, const RuntimeStatus& runtime,
                         const catalog::Capsule& capsule) {
  if (!runtime.Ready) {
    return FailedRemove(engine.provider, capsule, runtime.Message, runtime.UserMessage, runtime.Diagnostics);
  }
  // The ready answer may be a kept one: a failed command asks again, and
  // an engine that stopped fails the removal with its own texts.
  auto notReady = [&](const RuntimeStatus& now) {
    return FailedRemove(engine.provider, capsule, now.Message, now.UserMessage, now.Diagnostics);
  };
  std::string ref = capsuleImageRef(capsule);
  if (CommandResult inspected = engine.run(ctx, imageInspectArgs(ref)); inspected.ExitCode != 0) {
    // A cancelled or failed inspect is no answer: only the engine's own
    // word that the image is absent counts as removed.
    if (Error done = ctx.Err()) {
      return FailedRemove(engine.provider, capsule, Wrap(done, "inspect the capsule image").message(), "",
                          engine.base);
    }
    if (std::optional<RuntimeStatus> now = engine.stopped(ctx)) return notReady(*now);
    const std::string output = combinedOutput(inspected);
    if (!imageIsAbsent(output)) {
      return FailedRemove(engine.provider, capsule, "inspect the capsule image: " + output, "", engine.base);
    }
    return SuccessfulRemove(engine.provider, capsule, "capsule image is already removed", engine.base);
  }
  CommandResult removed = engine.run(ctx, imageRemoveArgs(ref));
  if (removed.ExitCode != 0) {
    if (std::optional<RuntimeStatus> now = engine.stopped(ctx)) return notReady(*now);
    // The builder gives the failed removal's fixed user message.
    return FailedRemove(engine.provider, capsule, combinedOutput(removed), "", engine.base);
  }
  return SuccessfulRemove(engine.provider, capsule, combinedOutput(removed), engine.base);
}

}  // namespace

const std::vector<std::string>& capsuleArchiveExtensions() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // reference.
  static const std::vector<std::string> extensions = {".tar", ".oci", ".tar.gz", ".tgz"};
  return extensions;
}

std::string sanitizeArchiveStem(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (stemByte(text[i])) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    size_t size = 0;
    DecodeRune(text, i, size);
    out.push_back('_');
    // A size of 0 still moves on by one byte; otherwise the loop would never end.
    i += size == 0 ? 1 : size;
  }
  // Trimming comes after the replacement, so underscores that stand for replaced characters at the
  // ends go too.
  size_t first = out.find_first_not_of("._-");
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of("._-");
  return out.substr(first, last - first + 1);
}

std::vector<std::string> capsuleArchiveStems(std::string_view image) {
  // Cutting at the last slash first keeps a registry's port, as in registry.test:5000/a/b, from
  // being taken for a tag.
  size_t slash = image.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? image : image.substr(slash + 1);
  std::vector<std::string> stems = {sanitizeArchiveStem(segment)};
  size_t colon = segment.rfind(':');
  if (colon != std::string_view::npos) stems.push_back(sanitizeArchiveStem(segment.substr(0, colon)));
  return stems;
}

std::string findCapsuleArchive(const std::vector<std::string>& folders, const catalog::Capsule& capsule) {
  std::vector<std::string> stems = capsuleArchiveStems(capsule.Image);
  // Folders form the outer loop: a tagless tv-gimp.tar in the first folder wins over
  // tv-gimp_v1.tar in the second.
  for (const std::string& folder : folders) {
    for (const std::string& stem : stems) {
      // An image whose segment leaves no safe character names no file.
      if (stem.empty()) continue;
      for (const std::string& extension : capsuleArchiveExtensions()) {
        std::string candidate = path::Join(folder, stem + extension);
        if (regularFile(candidate)) return candidate;
      }
    }
  }
  return "";
}

std::string findConfiguredCapsuleArchive(const ManagedMachine& runner, const catalog::Capsule& capsule) {
  return findCapsuleArchive(runner.archiveDirs, capsule);
}

std::string loadedImageRef(std::string_view output) {
  for (const std::string& line : Split(output, "\n")) {
    std::string trimmed = TrimSpace(line);
    // Both prefixes end in a blank and the line is already trimmed, so a "Loaded image:" with
    // nothing after it matches neither and the search goes on.
    for (std::string_view prefix : {std::string_view("Loaded image: "), std::string_view("Loaded image(s): ")}) {
      if (HasPrefix(trimmed, prefix)) return TrimSpace(std::string_view(trimmed).substr(prefix.size()));
    }
  }
  return "";
}

RemoveResult managedRemoveCapsule(const Context& ctx, ManagedMachine& runner, const RuntimeStatus& runtime,
                                  const catalog::Capsule& capsule) {
  return removeImage(ctx, managedCapsuleEngine(runner, capsule), runtime, capsule);
}

RemoveResult containerRemoveCapsule(const Context& ctx, std::string_view kind, const RuntimeStatus& runtime,
                                    const CommandFunc& run, const catalog::Capsule& capsule,
                                    const ReadyFunc& recheck) {
  return removeImage(ctx, containerCapsuleEngine(kind, run, capsule, recheck), runtime, capsule);
}

}  // namespace tavrel::images
