/*
 * Decides what a capsule's version unlocks by comparing its producer release with shared
 * thresholds and per-app tables. Every gate obtains that release through producerRelease, so the
 * accepted version form is defined in one place. launchInputsFor applies the input gates to a
 * request, while ShowsOwnPreview and imageKeepsUnsavedEdits answer separate questions and leave
 * requests alone.
 */
#include "runner/launch_inputs.h"

#include "base/semver.h"
#include "base/text.h"

namespace tavrel::runner {

std::pair<std::string, bool> producerRelease(std::string_view version) {
  // Without a "+", find returns npos and substr keeps the whole version; "v1.30.0+build.7" is cut
  // to "v1.30.0".
  std::string_view release = version.substr(0, version.find('+'));
  if (!semver::IsCanonical(release) || !semver::Prerelease(release).empty()) return {"", false};
  return {std::string(release), true};
}

bool releaseTakes(std::string_view version, std::string_view threshold) {
  auto [release, found] = producerRelease(version);
  // The empty threshold is tested before Compare, so an unset gate stays closed however an empty
  // string would rank.
  if (!found || threshold.empty()) return false;
  return semver::Compare(release, threshold) >= 0;
}

// Does no validation of its own: callers pass a release that producerRelease has accepted.
bool warnedStopSaveRange::contains(std::string_view release) const {
  if (semver::Compare(release, from) < 0) return false;
  return until.empty() || semver::Compare(release, until) < 0;
}

const std::map<std::string, std::string, std::less<>>& requestedDocumentReleases() {
  static const std::map<std::string, std::string, std::less<>> table = {{"ardour", "v1.30.0"}};
  return table;
}

const std::map<std::string, std::string, std::less<>>& ownPreviewReleases() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"libre-writer", "v1.30.0"}, {"gimp", "v1.31.0"},         {"blender", "v1.31.0"},
      {"godot", "v1.31.0"},        {"inkscape", "v1.31.0"},     {"libre-calc", "v1.32.0"},
      {"libre-impress", "v1.33.0"}, {"libre-draw", "v1.33.0"}, {"ardour", "v1.33.0"},
      {"krita", "v1.33.0"},        {"flowblade", "v1.33.0"},
  };
  return table;
}

const std::map<std::string, std::vector<warnedStopSaveRange>, std::less<>>& saveRanges() {
  // Two ranges leave a gap for inkscape: v1.17.9 falls in the first, v1.19.0 opens the second, and
  // v1.18.5 is in neither.
  static const std::map<std::string, std::vector<warnedStopSaveRange>, std::less<>> table = {
      {"libre-writer", {{"v1.16.0", ""}}},
      {"libre-calc", {{"v1.16.0", ""}}},
      {"libre-draw", {{"v1.16.0", ""}}},
      {"libre-impress", {{"v1.16.0", ""}}},
      {"ardour", {{"v1.16.0", ""}}},
      {"inkscape", {{"v1.16.0", "v1.18.0"}, {"v1.19.0", ""}}},
      {"blender", {{"v1.18.0", ""}}},
      {"flowblade", {{"v1.18.0", ""}}},
      {"gimp", {{"v1.18.0", ""}}},
      {"krita", {{"v1.18.0", ""}}},
      {"godot", {{"v1.30.0", ""}}},
  };
  return table;
}

// A listed threshold replaces the shared one, so ardour at v1.29.5 is refused while an unlisted
// app at that release passes.
bool OpensRequestedDocument(const catalog::Capsule& capsule) {
  const auto& table = requestedDocumentReleases();
  auto it = table.find(capsule.AppID);
  return releaseTakes(capsule.Version,
                      it == table.end() ? kRequestedDocumentRelease : std::string_view(it->second));
}

bool TakesSessionTools(const catalog::Capsule& capsule) {
  return releaseTakes(capsule.Version, kSessionToolsRelease);
}

bool ShowsOwnPreview(const catalog::Capsule& capsule) {
  const auto& table = ownPreviewReleases();
  auto it = table.find(capsule.AppID);
  return it != table.end() && releaseTakes(capsule.Version, it->second);
}

bool imageKeepsUnsavedEdits(const catalog::Capsule& capsule) {
  const auto& table = saveRanges();
  auto it = table.find(capsule.AppID);
  if (it == table.end()) return false;
  auto [release, found] = producerRelease(capsule.Version);
  if (!found) return false;
  for (const auto& range : it->second) {
    if (range.contains(release)) return true;
  }
  return false;
}

// Works on a by-value copy, so an lvalue passed by the caller keeps its inputs.
session::Request launchInputsFor(session::Request request, const catalog::Capsule& capsule) {
  if (!releaseTakes(capsule.Version, kThinkingPolicyRelease)) request.ThinkingPolicy.clear();
  if (!OpensRequestedDocument(capsule)) request.RequestedDocument.clear();
  if (!releaseTakes(capsule.Version, kHostContractRelease)) {
    request.HostOrigin.clear();
    request.HostActions.clear();
    request.HostKeptKeys.clear();
  }
  if (!TakesSessionTools(capsule)) request.SessionTools.clear();
  // The threshold is empty, so releaseTakes is false for every version and the ratio always
  // becomes 0.
  if (!releaseTakes(capsule.Version, kDevicePixelRatioRelease)) request.DevicePixelRatio = 0;
  return request;
}

}  // namespace tavrel::runner
