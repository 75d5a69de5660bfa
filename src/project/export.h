// What the support bundle carries beside the project's own files: the
// records the application service fills for it, and the summary of the
// project's session document. The export operations themselves are
// methods of Store (store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "project/store.h"
#include "session/captured_states.h"

namespace tavrel::project {

// One running session's telemetry summary.
struct TelemetryDiagnostic {
  std::string SessionID;
  std::string CapsuleID;
  std::string Provider;
  bool OK = false;  // always written
  std::string Error;
  int64_t HTTPStatus = 0;
  int64_t EventCount = 0;
  std::string LatencyClassification;
  std::string VideoEncoder;
  std::optional<bool> ServerCaptureEncodeAvailable;  // written whenever known
  std::string ServerCaptureEncodeStatus;
  std::string StreamRecoveryClassification;
  std::string StreamRecoveryReason;
  std::string RequestedVideoEncoder;
  std::string EffectiveVideoEncoder;
};

// One capsule package's state.
struct PackageDiagnostic {
  std::string Provider;
  std::string CapsuleID;
  std::string Image;
  std::string State;
  bool Available = false;  // always written
  std::string Digest;
  std::string RepoDigest;
  std::string ImageID;
  int64_t SizeBytes = 0;
  std::string OS;
  std::string Architecture;
  std::string CatalogDigest;
  std::string Error;
};

// The catalog source's state; times are texts as the source gives them.
struct CatalogDiagnostic {
  std::string Source;
  std::string CatalogFile;
  std::string Registry;
  bool Loaded = false;  // always written
  bool Pending = false;
  std::string ConfiguredCatalogFile;
  std::string ConfiguredRegistry;
  std::string CatalogID;
  std::string GeneratedAt;
  std::string ContentDigest;
  std::string KeyID;
  std::string FetchedAt;
  std::string Error;
  std::string UserMessage;
};

struct SupportBundleDiagnostics {
  std::vector<TelemetryDiagnostic> Telemetry;
  std::vector<PackageDiagnostic> Packages;
  std::optional<CatalogDiagnostic> Catalog;
};

// The project's session document reduced to counts.
struct SessionDocumentDiagnostic {
  bool OK = false;
  std::string Error;
  std::string DocumentPath;
  std::string Schema;
  int64_t SchemaVersion = 0;
  std::string SessionID;
  std::string AppID;
  int64_t CaptureCount = 0;
  int64_t ActiveCaptureBufferCount = 0;
  int64_t PromotedScreenshotCount = 0;
  int64_t UnavailableScreenshotCount = 0;
  int64_t ScreenshotBlobReferenceCount = 0;
  int64_t ScreenshotBlobReferenceBytes = 0;
  int64_t RestoreHistoryCount = 0;
  std::string CurrentRestoreSourceSnapshot;
  std::string CurrentRestoreBackupSnapshot;
  int64_t RestoreEssentialFileCount = 0;
  session::SessionDocumentValidation Validation;  // the document's own
};

Json ToJson(const TelemetryDiagnostic& d);
Json ToJson(const PackageDiagnostic& d);
Json ToJson(const CatalogDiagnostic& d);
Json ToJson(const SessionDocumentDiagnostic& d);

// The name of the summary entry of a support bundle.
inline constexpr std::string_view kSupportSummaryName = "support-summary.json";

}  // namespace tavrel::project
