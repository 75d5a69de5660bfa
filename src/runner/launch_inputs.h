// Release gates and launch inputs: which inputs a capsule's release takes,
// the per-app release tables, the fitting of a session request to a
// capsule, and the small capsule facts every container command uses (image
// reference, command diagnostics, run platform).
//
// A capsule's producer release is its version before "+", accepted only in
// canonical semantic-version form without a prerelease ("v1.30.0"). A
// version without one closes every gate.
#pragma once

#include "runner/rooms.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "images/image_refs.h"
#include "session/model.h"

namespace tavrel::runner {

// Release thresholds of the launch inputs.
inline constexpr std::string_view kThinkingPolicyRelease = "v1.28.0";
inline constexpr std::string_view kRequestedDocumentRelease = "v1.29.0";  // unless listed per app
inline constexpr std::string_view kHostContractRelease = "v1.29.0";
inline constexpr std::string_view kSessionToolsRelease = "v1.37.1";
inline constexpr std::string_view kDevicePixelRatioRelease = "";  // no release takes it

// The release text and whether the version has one.
std::pair<std::string, bool> producerRelease(std::string_view version);

// True when the version has a producer release, the threshold is not
// empty, and the release is at or past the threshold.
bool releaseTakes(std::string_view version, std::string_view threshold);

// A range of producer releases: from `from` (inclusive) up to `until`
// (exclusive; empty means no upper end).
struct warnedStopSaveRange {
  std::string from;
  std::string until;
  bool contains(std::string_view release) const;
};

// App id -> threshold of the requested document (other apps: v1.29.0).
const std::map<std::string, std::string, std::less<>>& requestedDocumentReleases();
// App id -> first release that shows its own preview.
const std::map<std::string, std::string, std::less<>>& ownPreviewReleases();
// App id -> releases at which the image keeps unsaved edits over a warned
// stop.
const std::map<std::string, std::vector<warnedStopSaveRange>, std::less<>>& saveRanges();

bool OpensRequestedDocument(const catalog::Capsule& capsule);
bool TakesSessionTools(const catalog::Capsule& capsule);
// False for an app id without a threshold.
bool ShowsOwnPreview(const catalog::Capsule& capsule);
bool imageKeepsUnsavedEdits(const catalog::Capsule& capsule);

// The request with every input the capsule's release does not take
// cleared. HostTitle and StartingFiles are left for the gate's attach step.
session::Request launchInputsFor(session::Request request, const catalog::Capsule& capsule);

}  // namespace tavrel::runner
