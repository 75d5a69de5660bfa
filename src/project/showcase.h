// The showcase of a project: the manifest `working/showcase/showcase.json`
// that a capsule's agent writes to describe the finished work, read into a
// sanitised ProjectShowcase; previews of its files; and checks of the listed
// artifacts against their declared sizes and SHA-256 digests.
//
// The manifest comes from the capsule and is never trusted: every text is
// capped, every file is proved to lie inside the working area and looked up
// on disk without following links, and every reference between files, views
// and the card is tested. A bad manifest never fails the read; it is
// reported in `error`, bad entries in `warnings`.
//
// For the front end's authors -- how previews may be shown:
//   * A preview's `dataUrl` of an image ("image/svg+xml", "image/png",
//     "image/jpeg", "image/gif", "image/webp") must be shown only through an
//     <img> element (or as a CSS background image). Never put such a data
//     address into <object>, <embed>, <iframe>, a frame's src, a link the
//     user can open, or inner HTML: the SVG check below is a filter, not a
//     sanitiser, and only <img> guarantees that no script in the file runs.
//   * "application/pdf", audio, video and glTF previews keep the viewers the
//     front end gives them (the PDF viewer, <audio>/<video>, the 3-D viewer).
//   * A `text` preview is plain text: insert it as text, never as HTML or
//     Markdown rendered to HTML without escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "project/store.h"

namespace tavrel::project {

inline constexpr std::string_view kShowcaseSchema = "app-stream-showcase";
inline constexpr std::string_view kShowcaseManifestAreaPath = "showcase/showcase.json";
inline constexpr int64_t kShowcaseManifestLimit = 1048576;

struct ShowcaseApp {
  std::string ID;
  std::string DisplayName;
  std::string Family;
  std::string Version;
  std::string Runtime;
};

struct ShowcaseCard {
  std::string Title;
  std::string Subtitle;
  std::string PrimaryViewID;
  std::string PosterFileID;
  std::string AccentColor;
  std::string Layout;
};

// One file the showcase presents. Area, AreaPath, Exists and Error are set
// by the reader (ignored in the manifest).
struct ShowcaseFile {
  std::string ID;
  std::string Path;
  std::string Kind;
  std::string Role;
  std::string Label;
  std::string MediaType;
  std::string Visibility;
  int64_t SizeBytes = 0;
  std::string ChecksumSha256;
  int64_t Width = 0;
  int64_t Height = 0;
  double DurationSeconds = 0;
  double FrameRate = 0;
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  std::string PreviewFileID;
  std::string SourceFileID;
  std::string Alt;
  FileArea Area;
  std::string AreaPath;
  bool Exists = false;
  std::string Error;
};

struct ShowcaseGalleryItem {
  std::string FileID;
  std::string Label;
  std::string Caption;
  std::string CompareGroup;
};

struct ShowcaseBounds {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
};

struct ShowcaseLayer {
  std::string ID;
  std::string Label;
  bool Visible = false;
  bool Locked = false;
  std::string FileID;
  ShowcaseBounds Bounds;
};

struct ShowcasePage {
  int64_t Index = 0;
  std::string Label;
  std::string FileID;
  double Width = 0;
  double Height = 0;
};

struct ShowcaseClip {
  std::string ID;
  std::string Label;
  std::string FileID;
  double StartSeconds = 0;
  double DurationSeconds = 0;
  double SourceStartSeconds = 0;
  std::string Color;
};

struct ShowcaseTrack {
  std::string ID;
  std::string Label;
  std::string Kind;
  std::string FileID;
  std::string WaveformFileID;
  std::string Color;
  double DefaultVolumeDb = 0;
  double DefaultPan = 0;
  bool DefaultMuted = false;
  bool DefaultSolo = false;
  std::vector<ShowcaseClip> Clips;
};

struct ShowcaseMarker {
  double TimeSeconds = 0;
  std::string Label;
  std::string Color;
};

struct ShowcaseCamera {
  std::vector<double> Target;
  std::vector<double> Position;
  double FovDegrees = 0;
};

struct ShowcaseEnvironment {
  std::string Background;
  std::string Lighting;
  std::string Preset;
};

struct ShowcaseAnnotation {
  std::string Label;
  std::vector<double> Position;
  std::string Description;
};

struct ShowcaseView {
  std::string ID;
  std::string Type;
  std::string Label;
  std::string Description;
  std::string PrimaryFileID;
  std::string FileID;
  std::vector<std::string> FileIDs;
  std::string PosterFileID;
  std::string PreviewFileID;
  std::string MasterFileID;
  std::string AudioFileID;
  std::string WaveformFileID;
  std::string ModelFileID;
  std::string BaseFileID;
  std::string Layout;
  std::string DownloadMode;
  double DurationSeconds = 0;
  bool DefaultSync = false;
  std::vector<ShowcaseGalleryItem> Items;
  std::vector<ShowcaseLayer> Layers;
  std::vector<ShowcasePage> Pages;
  std::vector<ShowcaseTrack> Tracks;
  std::vector<ShowcaseMarker> Markers;
  ShowcaseCamera Camera;
  ShowcaseEnvironment Environment;
  std::vector<ShowcaseAnnotation> Annotations;
  std::string Caption;
  std::string Fit;
};

struct ShowcaseAction {
  std::string ID;
  std::string Type;  // free text; the service acts on "remix" and "open-app"
  std::string Label;
  std::string FileID;
  std::string AppID;
  std::string ViewID;
  std::string Visibility;
};

struct ShowcaseProvenance {
  std::string Generator;
  std::string GeneratorVersion;
  std::string SourceRunID;
  std::vector<std::string> FinalAnswerArtifactPaths;
  std::vector<std::string> Notes;
};

// The cleaned showcase. Written with every empty, zero or false key left
// out, except `available` and each file's `exists`; `app`, `card`,
// `provenance`, a view's `camera` and `environment` and a layer's `bounds`
// are always written as objects.
struct ProjectShowcase {
  std::string ProjectID;
  bool Available = false;
  std::string Error;
  FileArea ManifestArea;
  std::string ManifestAreaPath;
  std::string ManifestPath;
  std::string Schema;
  int64_t SchemaVersion = 0;
  std::string ID;
  ShowcaseApp App;
  std::string CreatedAt;
  std::string Title;
  std::string Summary;
  std::string PrimaryFileID;
  ShowcaseCard Card;
  std::vector<ShowcaseFile> Files;
  std::vector<ShowcaseView> Views;
  std::vector<ShowcaseAction> Actions;
  ShowcaseProvenance Provenance;
  std::vector<std::string> Warnings;
};

// The preview of one showcase file for the front end. An available preview
// carries MediaType and exactly one of DataURL and Text; an unavailable one
// carries Error. See the top of this file for how the page may show it.
struct ProjectFilePreview {
  std::string ProjectID;
  bool Available = false;
  std::string FileID;
  std::string Label;
  std::string Role;
  std::string Kind;
  std::string Path;
  FileArea Area;
  std::string AreaPath;
  std::string MediaType;
  int64_t SizeBytes = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Alt;
  std::string DataURL;
  std::string Text;
  bool Truncated = false;
  std::string Error;
};

// The best preview without its content, for the support summary.
struct ProjectFilePreviewSummary {
  std::string ProjectID;
  bool Available = false;
  std::string FileID;
  std::string Label;
  std::string Role;
  std::string Kind;
  std::string Path;
  FileArea Area;
  std::string AreaPath;
  std::string MediaType;
  int64_t SizeBytes = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool DataAvailable = false;
  bool TextAvailable = false;
  bool Truncated = false;
  std::string Error;
};

// checksumStatus values of an artifact check.
inline constexpr std::string_view kChecksumNotProvided = "not-provided";
inline constexpr std::string_view kChecksumInvalid = "invalid";
inline constexpr std::string_view kChecksumSkippedLarge = "skipped-large";
inline constexpr std::string_view kChecksumError = "error";
inline constexpr std::string_view kChecksumMatched = "matched";
inline constexpr std::string_view kChecksumMismatch = "mismatch";

struct ArtifactVerificationFile {
  std::string ID;
  std::string Label;
  std::string Role;
  std::string Kind;
  std::string Path;
  FileArea Area;
  std::string AreaPath;
  bool Exists = false;
  bool Verified = false;
  int64_t SizeBytes = 0;     // found on disk, else the showcase's
  int64_t ExpectedSize = 0;  // the showcase file's SizeBytes
  std::string ChecksumSha256;
  std::string ChecksumStatus;  // empty: not inspected as a regular file
  std::string Error;
};

struct ProjectArtifactVerification {
  std::string ProjectID;
  bool Available = false;
  bool OK = false;
  std::string Error;
  std::string Summary;
  std::vector<std::string> Warnings;
  std::vector<ArtifactVerificationFile> Files;
};

Status FromJson(const Json& j, ShowcaseApp& out);
Status FromJson(const Json& j, ShowcaseCard& out);
Status FromJson(const Json& j, ShowcaseFile& out);
Status FromJson(const Json& j, ShowcaseGalleryItem& out);
Status FromJson(const Json& j, ShowcaseBounds& out);
Status FromJson(const Json& j, ShowcaseLayer& out);
Status FromJson(const Json& j, ShowcasePage& out);
Status FromJson(const Json& j, ShowcaseClip& out);
Status FromJson(const Json& j, ShowcaseTrack& out);
Status FromJson(const Json& j, ShowcaseMarker& out);
Status FromJson(const Json& j, ShowcaseCamera& out);
Status FromJson(const Json& j, ShowcaseEnvironment& out);
Status FromJson(const Json& j, ShowcaseAnnotation& out);
Status FromJson(const Json& j, ShowcaseView& out);
Status FromJson(const Json& j, ShowcaseAction& out);
Status FromJson(const Json& j, ShowcaseProvenance& out);

Json ToJson(const ShowcaseApp& v);
Json ToJson(const ShowcaseCard& v);
Json ToJson(const ShowcaseFile& v);
Json ToJson(const ShowcaseGalleryItem& v);
Json ToJson(const ShowcaseBounds& v);
Json ToJson(const ShowcaseLayer& v);
Json ToJson(const ShowcasePage& v);
Json ToJson(const ShowcaseClip& v);
Json ToJson(const ShowcaseTrack& v);
Json ToJson(const ShowcaseMarker& v);
Json ToJson(const ShowcaseCamera& v);
Json ToJson(const ShowcaseEnvironment& v);
Json ToJson(const ShowcaseAnnotation& v);
Json ToJson(const ShowcaseView& v);
Json ToJson(const ShowcaseAction& v);
Json ToJson(const ShowcaseProvenance& v);
Json ToJson(const ProjectShowcase& v);
Json ToJson(const ProjectFilePreview& v);
Json ToJson(const ProjectFilePreviewSummary& v);
Json ToJson(const ArtifactVerificationFile& v);
Json ToJson(const ProjectArtifactVerification& v);

// The project's showcase. The error is set only when the context is already
// done or the project cannot be read; every other problem is inside the
// result (`error`, `warnings`, each file's `error`).
Result<ProjectShowcase> ReadProjectShowcase(const Store& store, const Context& ctx,
                                            std::string_view projectID);

// The best preview of the project's showcase: the first previewable file in
// preview order (card poster, primary view, primary file, then previews,
// posters, finals and images).
Result<ProjectFilePreview> ReadProjectShowcasePreview(const Store& store, const Context& ctx,
                                                      std::string_view projectID);
// The preview of the showcase file with this id (trimmed).
Result<ProjectFilePreview> ReadProjectShowcaseFilePreview(const Store& store, const Context& ctx,
                                                          std::string_view projectID,
                                                          std::string_view fileID);
// Compares every showcase file on disk with its declared size and digest.
Result<ProjectArtifactVerification> VerifyProjectArtifacts(const Store& store, const Context& ctx,
                                                           std::string_view projectID);

// ---- for the other parts of the project component ----

// The SHA-256 of a file's content (the path cleaned lexically first), as 64
// lower-case hex digits; no size limit.
Result<std::string> fileSHA256(const std::string& path);

// The showcase for the support summary: a failed read gives one holding
// only the project id and the error's text; no manifest gives nothing.
std::optional<ProjectShowcase> supportShowcase(const Store& store, const Context& ctx,
                                               std::string_view projectID);
// The best preview without its content; nothing when `wanted` is false or
// when there is neither a preview nor an error to report.
std::optional<ProjectFilePreviewSummary> supportShowcasePreview(const Store& store,
                                                                const Context& ctx,
                                                                std::string_view projectID,
                                                                bool wanted);

}  // namespace tavrel::project
