/*
 * Builds the "--env" arguments of a container run from a list of defaults and the process
 * environment. An entry from either source has to pass normalizeCapsuleEnvItem, which hands back
 * the key apart from the entry so that the merge can recognise repeats. Parsing keeps repeats and
 * order; only the merge collapses them. The variable is read afresh on each call, and refused
 * items are dropped without a message.
 */
#include "runner/capsule_env.h"

#include <re2/re2.h>

#include <cstdlib>
#include <map>

#include "base/text.h"

namespace tavrel::runner {

namespace {

bool allowedEnvKey(std::string_view key) {
  return key == "GST_DEBUG" || key == "GST_DEBUG_DUMP_DIR" || key == "GST_DEBUG_FILE" ||
         key == "GST_DEBUG_NO_COLOR" || HasPrefix(key, "SELKIES_");
}

}  // namespace

const std::vector<std::string>& managedCapsuleEnvDefaults() {
  static const std::vector<std::string> defaults = {"SELKIES_VIDEO_ENCODER=vp8enc",
                                                    "SELKIES_FALLBACK_VIDEO_ENCODER=vp8enc"};
  return defaults;
}

bool isValidEnvKey(std::string_view key) {
  // FullMatch ties the pattern to both ends of the key, so it needs no anchors; an empty key fails
  // on the first class.
  static const RE2 pattern(R"re([\p{L}_][\p{L}\p{Nd}_]*)re");
  return RE2::FullMatch(key, pattern);
}

std::optional<CapsuleEnvItem> normalizeCapsuleEnvItem(std::string_view item) {
  std::string trimmed = TrimSpace(item);
  // The first "=" splits, so "SELKIES_X=a=b" keeps the value "a=b". The outer trim has already
  // taken the value's trailing blanks, while those right after "=" stay.
  size_t eq = trimmed.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string key = TrimSpace(std::string_view(trimmed).substr(0, eq));
  std::string value = trimmed.substr(eq + 1);
  if (key.empty() || !isValidEnvKey(key) || !allowedEnvKey(key)) return std::nullopt;
  if (value.find('\0') != std::string::npos) return std::nullopt;
  return CapsuleEnvItem{key, key + "=" + value};
}

std::vector<std::string> parseCapsuleEnv(std::string_view text) {
  std::vector<std::string> out;
  std::string trimmed = TrimSpace(text);
  size_t start = 0;
  // Runs one step past the last character, so the final piece is closed without a separator after
  // it.
  for (size_t i = 0; i <= trimmed.size(); ++i) {
    if (i < trimmed.size() && trimmed[i] != ',' && trimmed[i] != '\n' && trimmed[i] != '\r') {
      continue;
    }
    std::string_view piece = std::string_view(trimmed).substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    if (auto item = normalizeCapsuleEnvItem(piece)) out.push_back(std::move(item->entry));
  }
  return out;
}

std::vector<std::string> configuredCapsuleEnv() {
  const char* value = std::getenv(std::string(kCapsuleEnvVariable).c_str());
  return value == nullptr ? std::vector<std::string>() : parseCapsuleEnv(value);
}

std::vector<std::string> mergeCapsuleEnv(const std::vector<std::string>& defaults,
                                         const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  std::map<std::string, size_t> position;
  auto add = [&](const std::string& raw) {
    auto item = normalizeCapsuleEnvItem(raw);
    if (!item) return;
    // For a key seen before, emplace changes nothing and returns the old slot: GST_DEBUG=3,
    // SELKIES_X=a, GST_DEBUG=5 overwrites slot 0.
    auto [it, inserted] = position.emplace(item->key, out.size());
    if (inserted) {
      out.push_back(std::move(item->entry));
    } else {
      out[it->second] = std::move(item->entry);
    }
  };
  for (const auto& e : defaults) add(e);
  for (const auto& e : configured) add(e);
  return out;
}

std::vector<std::string> capsuleEnvRunArgsWithDefaults(const std::vector<std::string>& defaults) {
  std::vector<std::string> args;
  for (auto& entry : mergeCapsuleEnv(defaults, configuredCapsuleEnv())) {
    args.push_back("--env");
    args.push_back(std::move(entry));
  }
  return args;
}

}  // namespace tavrel::runner
