// Reading and cleaning the showcase manifest of a project.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "project/internal.h"
#include "project/showcase.h"
#include "project/showcase_internal.h"

namespace tavrel::project {

// ---- records ----

Status FromJson(const Json& j, ShowcaseApp& out) {
  JsonFields f(j);
  f("id", out.ID)("displayName", out.DisplayName)("family", out.Family)("version", out.Version)(
      "runtime", out.Runtime);
  return f.status();
}

Json ToJson(const ShowcaseApp& v) {
  Json j = Json::object();
  PutText(j, "id", v.ID);
  PutText(j, "displayName", v.DisplayName);
  PutText(j, "family", v.Family);
  PutText(j, "version", v.Version);
  PutText(j, "runtime", v.Runtime);
  return j;
}

Status FromJson(const Json& j, ShowcaseCard& out) {
  JsonFields f(j);
  f("title", out.Title)("subtitle", out.Subtitle)("primaryViewId", out.PrimaryViewID)(
      "posterFileId", out.PosterFileID)("accentColor", out.AccentColor)("layout", out.Layout);
  return f.status();
}

Json ToJson(const ShowcaseCard& v) {
  Json j = Json::object();
  PutText(j, "title", v.Title);
  PutText(j, "subtitle", v.Subtitle);
  PutText(j, "primaryViewId", v.PrimaryViewID);
  PutText(j, "posterFileId", v.PosterFileID);
  PutText(j, "accentColor", v.AccentColor);
  PutText(j, "layout", v.Layout);
  return j;
}

// Area, areaPath, exists and error are the reader's own: not read.
Status FromJson(const Json& j, ShowcaseFile& out) {
  JsonFields f(j);
  f("id", out.ID)("path", out.Path)("kind", out.Kind)("role", out.Role)("label", out.Label)(
      "mediaType", out.MediaType)("visibility", out.Visibility)("sizeBytes", out.SizeBytes)(
      "checksumSha256", out.ChecksumSha256)("width", out.Width)("height", out.Height)(
      "durationSeconds", out.DurationSeconds)("frameRate", out.FrameRate)(
      "sampleRate", out.SampleRate)("channels", out.Channels)("previewFileId", out.PreviewFileID)(
      "sourceFileId", out.SourceFileID)("alt", out.Alt);
  return f.status();
}

Json ToJson(const ShowcaseFile& v) {
  Json j = Json::object();
  PutText(j, "id", v.ID);
  PutText(j, "path", v.Path);
  PutText(j, "kind", v.Kind);
  PutText(j, "role", v.Role);
  PutText(j, "label", v.Label);
  PutText(j, "mediaType", v.MediaType);
  PutText(j, "visibility", v.Visibility);
  PutInt(j, "sizeBytes", v.SizeBytes);
  PutText(j, "checksumSha256", v.ChecksumSha256);
  PutInt(j, "width", v.Width);
  PutInt(j, "height", v.Height);
  PutNumber(j, "durationSeconds", v.DurationSeconds);
  PutNumber(j, "frameRate", v.FrameRate);
  PutInt(j, "sampleRate", v.SampleRate);
  PutInt(j, "channels", v.Channels);
  PutText(j, "previewFileId", v.PreviewFileID);
  PutText(j, "sourceFileId", v.SourceFileID);
  PutText(j, "alt", v.Alt);
  PutText(j, "area", v.Area);
  PutText(j, "areaPath", v.AreaPath);
  j["exists"] = v.Exists;
  PutText(j, "error", v.Error);
  return j;
}

Status FromJson(const Json& j, ShowcaseGalleryItem& out) {
  JsonFields f(j);
  f("fileId", out.FileID)("label", out.Label)("caption", out.Caption)("compareGroup",
                                                                       out.CompareGroup);
  return f.status();
}

Json ToJson(const ShowcaseGalleryItem& v) {
  Json j = Json::object();
  PutText(j, "fileId", v.FileID);
  PutText(j, "label", v.Label);
  PutText(j, "caption", v.Caption);
  PutText(j, "compareGroup", v.CompareGroup);
  return j;
}

Status FromJson(const Json& j, ShowcaseBounds& out) {
  JsonFields f(j);
  f("x", out.X)("y", out.Y)("width", out.Width)("height", out.Height);
  return f.status();
}

Json ToJson(const ShowcaseBounds& v) {
  Json j = Json::object();
  PutNumber(j, "x", v.X);
  PutNumber(j, "y", v.Y);
  PutNumber(j, "width", v.Width);
  PutNumber(j, "height", v.Height);
  return j;
}

Status FromJson(const Json& j, ShowcaseLayer& out) {
  JsonFields f(j);
  f("id", out.ID)("label", out.Label)("visible", out.Visible)("locked", out.Locked)(
      "fileId", out.FileID)("bounds", out.Bounds);
  return f.status();
}

Json ToJson(const ShowcaseLayer& v) {
  Json j = Json::object();
  PutText(j, "id", v.ID);
  PutText(j, "label", v.Label);
  PutFlag(j, "visible", v.Visible);
  PutFlag(j, "locked", v.Locked);
  PutText(j, "fileId", v.FileID);
  j["bounds"] = ToJson(v.Bounds);
  return j;
}

Status FromJson(const Json& j, ShowcasePage& out) {
  JsonFields f(j);
  f("index", out.Index)("label", out.Label)("fileId", out.FileID)("width", out.Width)(
      "height", out.Height);
  return f.status();
}

Json ToJson(const ShowcasePage& v) {
  Json j = Json::object();
  PutInt(j, "index", v.Index);
  PutText(j, "label", v.Label);
  PutText(j, "fileId", v.FileID);
  PutNumber(j, "width", v.Width);
  PutNumber(j, "height", v.Height);
  return j;
}

Status FromJson(const Json& j, ShowcaseClip& out) {
  JsonFields f(j);
  f("id", out.ID)("label", out.Label)("fileId", out.FileID)("startSeconds", out.StartSeconds)(
      "durationSeconds", out.DurationSeconds)("sourceStartSeconds", out.SourceStartSeconds)(
      "color", out.Color);
  return f.status();
}

Json ToJson(const ShowcaseClip& v) {
  Json j = Json::object();
  PutText(j, "id", v.ID);
  PutText(j, "label", v.Label);
  PutText(j, "fileId", v.FileID);
  PutNumber(j, "startSeconds", v.StartSeconds);
  PutNumber(j, "durationSeconds", v.DurationSeconds);
  PutNumber(j, "sourceStartSeconds", v.SourceStartSeconds);
  PutText(j, "color", v.Color);
  return j;
}

Status FromJson(const Json& j, ShowcaseTrack& out) {
  JsonFields f(j);
  f("id", out.ID)("label", out.Label)("kind", out.Kind)("fileId", out.FileID)(
      "waveformFileId", out.WaveformFileID)("color", out.Color)("defaultVolumeDb",
                                                                 out.DefaultVolumeDb)(
      "defaultPan", out.DefaultPan)("defaultMuted", out.DefaultMuted)("defaultSolo",
                                                                       out.DefaultSolo)(
      "clips", out.Clips);
  return f.status();
}

Json ToJson(const ShowcaseTrack& v) {
  Json j = Json::object();
  PutText(j, "id", v.ID);
  PutText(j, "label", v.Label);
  PutText(j, "kind", v.Kind);
  PutText(j, "fileId", v.FileID);
  PutText(j, "waveformFileId", v.WaveformFileID);
  PutText(j, "color", v.Color);
  PutNumber(j, "defaultVolumeDb", v.DefaultVolumeDb);
  PutNumber(j, "defaultPan", v.DefaultPan);
  PutFlag(j, "defaultMuted", v.DefaultMuted);
  PutFlag(j, "defaultSolo", v.DefaultSolo);
  putList(j, "clips", v.Clips);
  return j;
}

Status FromJson(const Json& j, ShowcaseMarker& out) {
  JsonFields f(j);
  f("timeSeconds", out.TimeSeconds)("label", out.Label)("color", out.Color);
  return f.status();
}

Json ToJson(const ShowcaseMarker& v) {
  Json j = Json::object();
  PutNumber(j, "timeSeconds", v.TimeSeconds);
  PutText(j, "label", v.Label);
  PutText(j, "color", v.Color);
  return j;
}

Status FromJson(const Json& j, ShowcaseCamera& out) {
  JsonFields f(j);
  f("target", out.Target)("position", out.Position)("fovDegrees", out.FovDegrees);
  return f.status();
}

Json ToJson(const ShowcaseCamera& v) {
  Json j = Json::object();
  putList(j, "target", v.Target);
  putList(j, "position", v.Position);
  PutNumber(j, "fovDegrees", v.FovDegrees);
  return j;
}

Status FromJson(const Json& j, ShowcaseEnvironment& out) {
  JsonFields f(j);
  f("background", out.Background)("lighting", out.Lighting)("preset", out.Preset);
  return f.status();
}

Json ToJson(const ShowcaseEnvironment& v) {
  Json j = Json::object();
  PutText(j, "background", v.Background);
  PutText(j, "lighting", v.Lighting);
  PutText(j, "preset", v.Preset);
  return j;
}

Status FromJson(const Json& j, ShowcaseAnnotation& out) {
  JsonFields f(j);
  f("label", out.Label)("position", out.Position)("description", out.Description);
  return f.status();
}

Json ToJson(const ShowcaseAnnotation& v) {
  Json j = Json::object();
  PutText(j, "label", v.Label);
  putList(j, "position", v.Position);
  PutText(j, "description", v.Description);
  return j;
}

Status FromJson(const Json& j, ShowcaseView& out) {
  JsonFields f(j);
  f("id", out.ID)("type", out.Type)("label", out.Label)("description", out.Description)(
      "primaryFileId", out.PrimaryFileID)("fileId", out.FileID)("fileIds", out.FileIDs)(
      "posterFileId", out.PosterFileID)("previewFileId", out.PreviewFileID)(
      "masterFileId", out.MasterFileID)("audioFileId", out.AudioFileID)(
      "waveformFileId", out.WaveformFileID)("modelFileId", out.ModelFileID)(
      "baseFileId", out.BaseFileID)("layout", out.Layout)("downloadMode", out.DownloadMode)(
      "durationSeconds", out.DurationSeconds)("defaultSync", out.DefaultSync)("items", out.Items)(
      "layers", out.Layers)("pages", out.Pages)("tracks", out.Tracks)("markers", out.Markers)(
      "camera", out.Camera)("environment", out.Environment)("annotations", out.Annotations)(
      "caption", out.Caption)("fit", out.Fit);
  return f.status();
}

Json ToJson(const ShowcaseView& v) {
  Json j = Json::object();
  PutText(j, "id", v.ID);
  PutText(j, "type", v.Type);
  PutText(j, "label", v.Label);
  PutText(j, "description", v.Description);
  PutText(j, "primaryFileId", v.PrimaryFileID);
  PutText(j, "fileId", v.FileID);
  putList(j, "fileIds", v.FileIDs);
  PutText(j, "posterFileId", v.PosterFileID);
  PutText(j, "previewFileId", v.PreviewFileID);
  PutText(j, "masterFileId", v.MasterFileID);
  PutText(j, "audioFileId", v.AudioFileID);
  PutText(j, "waveformFileId", v.WaveformFileID);
  PutText(j, "modelFileId", v.ModelFileID);
  PutText(j, "baseFileId", v.BaseFileID);
  PutText(j, "layout", v.Layout);
  PutText(j, "downloadMode", v.DownloadMode);
  PutNumber(j, "durationSeconds", v.DurationSeconds);
  PutFlag(j, "defaultSync", v.DefaultSync);
  putList(j, "items", v.Items);
  putList(j, "layers", v.Layers);
  putList(j, "pages", v.Pages);
  putList(j, "tracks", v.Tracks);
  putList(j, "markers", v.Markers);
  j["camera"] = ToJson(v.Camera);
  j["environment"] = ToJson(v.Environment);
  putList(j, "annotations", v.Annotations);
  PutText(j, "caption", v.Caption);
  PutText(j, "fit", v.Fit);
  return j;
}

Status FromJson(const Json& j, ShowcaseAction& out) {
  JsonFields f(j);
  f("id", out.ID)("type", out.Type)("label", out.Label)("fileId", out.FileID)("appId", out.AppID)(
      "viewId", out.ViewID)("visibility", out.Visibility);
  return f.status();
}

Json ToJson(const ShowcaseAction& v) {
  Json j = Json::object();
  PutText(j, "id", v.ID);
  PutText(j, "type", v.Type);
  PutText(j, "label", v.Label);
  PutText(j, "fileId", v.FileID);
  PutText(j, "appId", v.AppID);
  PutText(j, "viewId", v.ViewID);
  PutText(j, "visibility", v.Visibility);
  return j;
}

Status FromJson(const Json& j, ShowcaseProvenance& out) {
  JsonFields f(j);
  f("generator", out.Generator)("generatorVersion", out.GeneratorVersion)(
      "sourceRunId", out.SourceRunID)("finalAnswerArtifactPaths", out.FinalAnswerArtifactPaths)(
      "notes", out.Notes);
  return f.status();
}

Json ToJson(const ShowcaseProvenance& v) {
  Json j = Json::object();
  PutText(j, "generator", v.Generator);
  PutText(j, "generatorVersion", v.GeneratorVersion);
  PutText(j, "sourceRunId", v.SourceRunID);
  putList(j, "finalAnswerArtifactPaths", v.FinalAnswerArtifactPaths);
  putList(j, "notes", v.Notes);
  return j;
}

Json ToJson(const ProjectShowcase& v) {
  Json j = Json::object();
  PutText(j, "projectId", v.ProjectID);
  j["available"] = v.Available;
  PutText(j, "error", v.Error);
  PutText(j, "manifestArea", v.ManifestArea);
  PutText(j, "manifestAreaPath", v.ManifestAreaPath);
  PutText(j, "manifestPath", v.ManifestPath);
  PutText(j, "schema", v.Schema);
  PutInt(j, "schemaVersion", v.SchemaVersion);
  PutText(j, "id", v.ID);
  j["app"] = ToJson(v.App);
  PutText(j, "createdAt", v.CreatedAt);
  PutText(j, "title", v.Title);
  PutText(j, "summary", v.Summary);
  PutText(j, "primaryFileId", v.PrimaryFileID);
  j["card"] = ToJson(v.Card);
  putList(j, "files", v.Files);
  putList(j, "views", v.Views);
  putList(j, "actions", v.Actions);
  j["provenance"] = ToJson(v.Provenance);
  putList(j, "warnings", v.Warnings);
  return j;
}

namespace {

// The manifest as written by the capsule, before cleaning. Its warnings are
// kept raw: each is read on its own.
struct ShowcaseManifest {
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
  std::vector<Json> Warnings;
};

Status FromJson(const Json& j, ShowcaseManifest& out) {
  JsonFields f(j);
  f("schema", out.Schema)("schemaVersion", out.SchemaVersion)("id", out.ID)("app", out.App)(
      "createdAt", out.CreatedAt)("title", out.Title)("summary", out.Summary)(
      "primaryFileId", out.PrimaryFileID)("card", out.Card)("files", out.Files)(
      "views", out.Views)("actions", out.Actions)("provenance", out.Provenance)(
      "warnings", out.Warnings);
  return f.status();
}

// The first JSON value of `data`; what follows it is not looked at.
Result<Json> parseFirstJsonValue(std::string_view data) {
  std::string text = ValidUTF8(data) ? std::string(data) : ToValidUTF8(data);
  std::istringstream in(std::move(text));
  Json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos && what[0] == '[') {
      what = what.substr(pos + 2);
    }
    return Error(what);
  }
  return j;
}

using IDSet = std::unordered_set<std::string>;

std::string text(std::string_view s, size_t limit) { return cleanEventText(s, limit); }

constexpr size_t kIDLimit = 96;
constexpr size_t kKindLimit = 48;
constexpr size_t kLabelLimit = 160;
constexpr size_t kCaptionLimit = 300;
constexpr size_t kMarkerCap = 100;
constexpr size_t kAnnotationCap = 100;
constexpr size_t kNoteCap = 20;

// Cleans one manifest into a showcase, collecting warnings on the way.
class ShowcaseCleaner {
 public:
  ShowcaseCleaner(const std::string& workingDir, ProjectShowcase& out)
      : workingDir_(workingDir), out_(out) {}

  void Clean(ShowcaseManifest& m) {
    out_.ID = text(m.ID, kIDLimit);
    out_.App = cleanApp(m.App);
    out_.CreatedAt = text(m.CreatedAt, 64);
    out_.Title = text(m.Title, 180);
    out_.Summary = text(m.Summary, 600);
    out_.PrimaryFileID = text(m.PrimaryFileID, kIDLimit);

    for (const Json& w : m.Warnings) cleanWarning(w);
    validateFiles(m.Files);
    for (const ShowcaseFile& f : out_.Files) fileIDs_.insert(f.ID);
    for (ShowcaseFile& f : out_.Files) {
      fileRef(f.PreviewFileID, "showcase file preview file");
      fileRef(f.SourceFileID, "showcase file source file");
    }
    cleanViews(m.Views);
    for (const ShowcaseView& v : out_.Views) viewIDs_.insert(v.ID);
    out_.Card = cleanCard(m.Card);
    cleanActions(m.Actions);
    out_.Provenance = cleanProvenance(m.Provenance);

    if (out_.Files.empty()) {
      warn("showcase manifest does not reference any displayable project files");
    }
    if (!out_.PrimaryFileID.empty() && fileIDs_.count(out_.PrimaryFileID) == 0) {
      warn("primary showcase file is missing or invalid: " + out_.PrimaryFileID);
    }
  }

 private:
  void warn(std::string line) { out_.Warnings.push_back(std::move(line)); }

  // A reference cleaned as an id and cleared, with a warning, when it names
  // nothing in `ids`.
  void ref(std::string& id, const IDSet& ids, std::string_view name) {
    id = text(id, kIDLimit);
    if (id.empty() || ids.count(id) != 0) return;
    warn(fmt::format("{} is missing or invalid: {}", name, id));
    id.clear();
  }
  void fileRef(std::string& id, std::string_view name) { ref(id, fileIDs_, name); }

  static ShowcaseApp cleanApp(const ShowcaseApp& a) {
    return ShowcaseApp{text(a.ID, kIDLimit), text(a.DisplayName, 140), text(a.Family, 48),
                       text(a.Version, 64), text(a.Runtime, 96)};
  }

  void cleanWarning(const Json& w) {
    if (w.is_string()) {
      std::string line = text(w.get<std::string>(), kCaptionLimit);
      if (!line.empty()) warn(std::move(line));
      return;
    }
    if (!w.is_object()) return;
    std::string code, message, fileID, path;
    JsonFields f(w);
    f("code", code)("message", message)("fileId", fileID)("path", path);
    if (!f.status().ok()) return;
    code = text(code, 64);
    message = text(message, kCaptionLimit);
    if (code.empty() && message.empty()) return;
    std::string line = code.empty() ? message : message.empty() ? code : code + ": " + message;
    std::string reference = text(fileID, kIDLimit);
    if (reference.empty()) {
      if (auto cleaned = cleanShowcaseProjectPath(path); cleaned.ok()) reference = *cleaned;
    }
    if (!reference.empty()) line += " (" + reference + ")";
    warn(std::move(line));
  }

  void validateFiles(std::vector<ShowcaseFile>& files) {
    IDSet taken;
    for (size_t n = 1; n <= files.size(); ++n) {
      ShowcaseFile f = std::move(files[n - 1]);
      const std::string rawPath = f.Path;
      f.ID = text(f.ID, kIDLimit);
      if (f.ID.empty()) f.ID = fmt::format("file-{}", n);
      f.Kind = text(f.Kind, kKindLimit);
      f.Role = text(f.Role, kKindLimit);
      f.Label = text(f.Label, kLabelLimit);
      f.MediaType = text(f.MediaType, 96);
      f.Visibility = text(f.Visibility, kKindLimit);
      f.ChecksumSha256 = text(f.ChecksumSha256, 96);
      f.PreviewFileID = text(f.PreviewFileID, kIDLimit);
      f.SourceFileID = text(f.SourceFileID, kIDLimit);
      f.Alt = text(f.Alt, 240);
      f.Area.clear();
      f.AreaPath.clear();
      f.Exists = false;
      f.Error.clear();

      std::string display = f.Label;
      if (display.empty()) display = text(rawPath, 240);
      if (display.empty()) display = f.ID;
      if (EqualFold(TrimSpace(f.Visibility), "internal")) {
        warn(display + " ignored: internal showcase files are not displayable");
        continue;
      }
      auto cleaned = cleanShowcaseProjectPath(rawPath);
      if (!cleaned.ok()) {
        warn(fmt::format("{} ignored: {}", display, cleaned.error().message()));
        continue;
      }
      if (!taken.insert(f.ID).second) {
        warn("duplicate showcase file id ignored: " + f.ID);
        continue;
      }
      f.Path = *cleaned;
      f.AreaPath = *cleaned;
      f.Area = std::string(kAreaWorking);
      if (f.Label.empty()) f.Label = *cleaned;
      if (auto local = safeProjectPath(workingDir_, *cleaned); !local.ok()) {
        warn(fmt::format("{} ignored: {}", f.Label, local.error().message()));
        continue;
      }
      WorkingFileStat st = inspectWorkingFile(workingDir_, *cleaned);
      switch (st.kind) {
        case WorkingFileStat::Missing:
          f.Error = "file is missing";
          warn("showcase file is missing: " + *cleaned);
          break;
        case WorkingFileStat::Failed:
          f.Error = st.error;
          warn("showcase file could not be inspected: " + *cleaned);
          break;
        case WorkingFileStat::Directory:
          f.Error = "file is a directory";
          warn("showcase file is a directory: " + *cleaned);
          break;
        case WorkingFileStat::Symlink:
          f.Error = "symlinks are not supported";
          warn("showcase file is an unsupported symlink: " + *cleaned);
          break;
        case WorkingFileStat::Regular:
          f.Exists = true;
          if (f.SizeBytes == 0) f.SizeBytes = st.size;
          break;
      }
      out_.Files.push_back(std::move(f));
    }
  }

  void cleanFileIDs(std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    IDSet seen;
    for (const std::string& raw : ids) {
      std::string id = text(raw, kIDLimit);
      if (id.empty()) continue;
      if (fileIDs_.count(id) == 0) {
        warn("showcase view file is missing or invalid: " + id);
        continue;
      }
      if (seen.insert(id).second) kept.push_back(std::move(id));
    }
    ids = std::move(kept);
  }

  void cleanGalleryItems(std::vector<ShowcaseGalleryItem>& items) {
    std::vector<ShowcaseGalleryItem> kept;
    for (ShowcaseGalleryItem& it : items) {
      it.FileID = text(it.FileID, kIDLimit);
      if (it.FileID.empty()) continue;
      fileRef(it.FileID, "showcase gallery item file");
      if (it.FileID.empty()) continue;
      it.Label = text(it.Label, kLabelLimit);
      it.Caption = text(it.Caption, kCaptionLimit);
      it.CompareGroup = text(it.CompareGroup, kIDLimit);
      kept.push_back(std::move(it));
    }
    items = std::move(kept);
  }

  void cleanLayers(std::vector<ShowcaseLayer>& layers) {
    std::vector<ShowcaseLayer> kept;
    for (ShowcaseLayer& l : layers) {
      l.ID = text(l.ID, kIDLimit);
      l.Label = text(l.Label, kLabelLimit);
      fileRef(l.FileID, "showcase layer file");
      if (l.Bounds.Width < 0) l.Bounds.Width = 0;
      if (l.Bounds.Height < 0) l.Bounds.Height = 0;
      const ShowcaseBounds& b = l.Bounds;
      if (l.ID.empty() && l.Label.empty() && l.FileID.empty() && b.X == 0 && b.Y == 0 &&
          b.Width == 0 && b.Height == 0) {
        continue;
      }
      kept.push_back(std::move(l));
    }
    layers = std::move(kept);
  }

  void cleanPages(std::vector<ShowcasePage>& pages) {
    std::vector<ShowcasePage> kept;
    for (ShowcasePage& p : pages) {
      if (p.Index < 0) p.Index = 0;
      p.Label = text(p.Label, kLabelLimit);
      fileRef(p.FileID, "showcase page file");
      if (p.Label.empty() && p.FileID.empty() && p.Width == 0 && p.Height == 0) continue;
      kept.push_back(std::move(p));
    }
    pages = std::move(kept);
  }

  void cleanClips(std::vector<ShowcaseClip>& clips) {
    std::vector<ShowcaseClip> kept;
    for (ShowcaseClip& c : clips) {
      c.ID = text(c.ID, kIDLimit);
      c.Label = text(c.Label, kLabelLimit);
      fileRef(c.FileID, "showcase clip file");
      c.Color = cleanShowcaseAccentColor(c.Color);
      if (c.ID.empty() && c.Label.empty() && c.FileID.empty()) continue;
      kept.push_back(std::move(c));
    }
    clips = std::move(kept);
  }

  void cleanTracks(std::vector<ShowcaseTrack>& tracks) {
    std::vector<ShowcaseTrack> kept;
    for (ShowcaseTrack& t : tracks) {
      t.ID = text(t.ID, kIDLimit);
      t.Label = text(t.Label, kLabelLimit);
      t.Kind = text(t.Kind, kKindLimit);
      t.Color = cleanShowcaseAccentColor(t.Color);
      cleanClips(t.Clips);
      fileRef(t.FileID, "showcase track file");
      fileRef(t.WaveformFileID, "showcase track waveform file");
      if (t.ID.empty() && t.Label.empty() && t.FileID.empty() && t.WaveformFileID.empty() &&
          t.Clips.empty()) {
        continue;
      }
      kept.push_back(std::move(t));
    }
    tracks = std::move(kept);
  }

  static void cleanMarkers(std::vector<ShowcaseMarker>& markers) {
    std::vector<ShowcaseMarker> kept;
    for (ShowcaseMarker& m : markers) {
      if (kept.size() >= kMarkerCap) break;
      if (m.TimeSeconds < 0) m.TimeSeconds = 0;
      m.Label = text(m.Label, kLabelLimit);
      m.Color = cleanShowcaseAccentColor(m.Color);
      if (m.Label.empty() && m.Color.empty() && m.TimeSeconds == 0) continue;
      kept.push_back(std::move(m));
    }
    markers = std::move(kept);
  }

  static void keepTriple(std::vector<double>& v) {
    if (v.size() != 3) v.clear();
  }

  static void cleanCamera(ShowcaseCamera& c) {
    keepTriple(c.Target);
    keepTriple(c.Position);
    if (!(c.FovDegrees > 0 && c.FovDegrees <= 180)) c.FovDegrees = 0;
  }

  static void cleanAnnotations(std::vector<ShowcaseAnnotation>& annotations) {
    std::vector<ShowcaseAnnotation> kept;
    for (ShowcaseAnnotation& a : annotations) {
      if (kept.size() >= kAnnotationCap) break;
      a.Label = text(a.Label, kLabelLimit);
      keepTriple(a.Position);
      a.Description = text(a.Description, kCaptionLimit);
      if (a.Label.empty() || a.Position.empty()) continue;
      kept.push_back(std::move(a));
    }
    annotations = std::move(kept);
  }

  void cleanViews(std::vector<ShowcaseView>& views) {
    IDSet taken;
    for (size_t n = 1; n <= views.size(); ++n) {
      ShowcaseView v = std::move(views[n - 1]);
      v.ID = text(v.ID, kIDLimit);
      v.Type = text(v.Type, kKindLimit);
      v.Label = text(v.Label, kLabelLimit);
      v.Description = text(v.Description, kCaptionLimit);
      for (std::string* id : {&v.PrimaryFileID, &v.FileID, &v.PosterFileID, &v.PreviewFileID,
                              &v.MasterFileID, &v.AudioFileID, &v.WaveformFileID, &v.ModelFileID,
                              &v.BaseFileID}) {
        *id = text(*id, kIDLimit);
      }
      v.Layout = text(v.Layout, kKindLimit);
      v.DownloadMode = text(v.DownloadMode, kKindLimit);
      if (v.DurationSeconds < 0) v.DurationSeconds = 0;
      v.Caption = text(v.Caption, kCaptionLimit);
      v.Fit = text(v.Fit, kKindLimit);
      cleanFileIDs(v.FileIDs);
      cleanGalleryItems(v.Items);
      cleanLayers(v.Layers);
      cleanPages(v.Pages);
      cleanTracks(v.Tracks);
      cleanMarkers(v.Markers);
      cleanCamera(v.Camera);
      ShowcaseEnvironment& e = v.Environment;
      e = ShowcaseEnvironment{text(e.Background, 96), text(e.Lighting, 96), text(e.Preset, 96)};
      cleanAnnotations(v.Annotations);

      if (v.ID.empty()) v.ID = fmt::format("view-{}", n);
      if (!taken.insert(v.ID).second) {
        warn("duplicate showcase view id ignored: " + v.ID);
        continue;
      }
      if (v.Type.empty()) v.Type = "view";
      if (v.Label.empty()) v.Label = v.Type;
      fileRef(v.PrimaryFileID, "showcase view primary file");
      fileRef(v.FileID, "showcase view file");
      fileRef(v.PosterFileID, "showcase view poster file");
      fileRef(v.PreviewFileID, "showcase view preview file");
      fileRef(v.MasterFileID, "showcase view master file");
      fileRef(v.AudioFileID, "showcase view audio file");
      fileRef(v.WaveformFileID, "showcase view waveform file");
      fileRef(v.ModelFileID, "showcase view model file");
      fileRef(v.BaseFileID, "showcase view base file");
      out_.Views.push_back(std::move(v));
    }
  }

  ShowcaseCard cleanCard(const ShowcaseCard& c) {
    ShowcaseCard out{text(c.Title, 180),
                     text(c.Subtitle, 180),
                     c.PrimaryViewID,
                     c.PosterFileID,
                     cleanShowcaseAccentColor(c.AccentColor),
                     text(c.Layout, kKindLimit)};
    ref(out.PrimaryViewID, viewIDs_, "showcase card primary view");
    fileRef(out.PosterFileID, "showcase card poster file");
    return out;
  }

  void cleanActions(std::vector<ShowcaseAction>& actions) {
    IDSet taken;
    for (size_t n = 1; n <= actions.size(); ++n) {
      ShowcaseAction a = std::move(actions[n - 1]);
      a.ID = text(a.ID, kIDLimit);
      a.Type = text(a.Type, kKindLimit);
      a.Label = text(a.Label, kLabelLimit);
      a.FileID = text(a.FileID, kIDLimit);
      a.AppID = text(a.AppID, kIDLimit);
      a.ViewID = text(a.ViewID, kIDLimit);
      a.Visibility = text(a.Visibility, kKindLimit);
      if (a.ID.empty()) a.ID = fmt::format("action-{}", n);
      if (!taken.insert(a.ID).second) {
        warn("duplicate showcase action id ignored: " + a.ID);
        continue;
      }
      if (a.Type.empty()) a.Type = "action";
      if (a.Label.empty()) a.Label = a.Type;
      fileRef(a.FileID, "showcase action file");
      ref(a.ViewID, viewIDs_, "showcase action view");
      out_.Actions.push_back(std::move(a));
    }
  }

  ShowcaseProvenance cleanProvenance(const ShowcaseProvenance& p) {
    ShowcaseProvenance out{text(p.Generator, 120), text(p.GeneratorVersion, 120),
                           text(p.SourceRunID, 120), {}, {}};
    IDSet seen;
    for (const std::string& raw : p.FinalAnswerArtifactPaths) {
      auto cleaned = cleanShowcaseProjectPath(raw);
      if (!cleaned.ok()) {
        warn("showcase provenance artifact path ignored: " + cleaned.error().message());
        continue;
      }
      if (seen.insert(*cleaned).second) out.FinalAnswerArtifactPaths.push_back(*cleaned);
    }
    for (const std::string& raw : p.Notes) {
      if (out.Notes.size() >= kNoteCap) break;
      std::string note = text(raw, kCaptionLimit);
      if (!note.empty()) out.Notes.push_back(std::move(note));
    }
    return out;
  }

  const std::string& workingDir_;
  ProjectShowcase& out_;
  IDSet fileIDs_;
  IDSet viewIDs_;
};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// ---- pieces ----

Result<std::string> cleanShowcaseProjectPath(std::string_view raw) {
  std::string p = TrimSpace(raw);
  if (p.empty()) return Error("file path is required");
  if (p.find('\\') != std::string::npos) return Error("file path must use POSIX separators");
  if (p[0] == '/' || p.find_first_of(":?#") != std::string::npos) {
    return Error("file path must be project-relative");
  }
  for (const std::string& seg : Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return Error("file path escapes project");
    if (seg[0] == '.') return Error("hidden files are not displayable showcase files");
  }
  std::string cleaned = path::Clean(p);
  if (cleaned == ".") return Error("file path escapes project");
  return cleaned;
}

std::string cleanShowcaseAccentColor(std::string_view raw) {
  std::string c = text(raw, 16);
  if ((c.size() != 4 && c.size() != 7) || c[0] != '#') return "";
  for (size_t i = 1; i < c.size(); ++i) {
    if (!isHexDigit(c[i])) return "";
  }
  return c;
}

WorkingFileStat inspectWorkingFile(const std::string& workingDir, const std::string& areaPath) {
  WorkingFileStat out;
  std::string parent = path::Dir(areaPath);
  std::string name = path::Base(areaPath);
  // The folders on the way are opened one by one without following links.
  auto dir = OpenBeneath(workingDir, parent, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) {
    if (Is(dir.error(), ErrIsLink())) {
      out.kind = WorkingFileStat::Symlink;
    } else if (IsErrno(dir.error(), ENOENT)) {
      out.kind = WorkingFileStat::Missing;
    } else {
      out.error = dir.error().message();
    }
    return out;
  }
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (err == ENOENT) {
      out.kind = WorkingFileStat::Missing;
    } else {
      out.error = Wrapf(ErrnoError(err), "inspect {}", JoinPath(workingDir, areaPath)).message();
    }
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.kind = WorkingFileStat::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = WorkingFileStat::Symlink;
  } else if (S_ISREG(st.st_mode)) {
    out.kind = WorkingFileStat::Regular;
    out.size = st.st_size;
  } else {
    // A pipe, socket or device: nothing a showcase can present, and reading
    // one could block.
    out.error = fmt::format("inspect {}: not a regular file", JoinPath(workingDir, areaPath));
  }
  return out;
}

void decodeShowcaseManifest(std::string_view data, const std::string& workingDir,
                            ProjectShowcase& out) {
  ShowcaseManifest m;
  auto j = parseFirstJsonValue(data);
  Status decoded = j.ok() ? FromJson(*j, m) : Status(j.error());
  if (!decoded.ok()) {
    out.Error = "showcase manifest is invalid: " + decoded.error().message();
    return;
  }
  if (m.Schema != kShowcaseSchema) {
    out.Error = "showcase manifest has unsupported schema";
    return;
  }
  if (m.SchemaVersion < 1) {
    out.Error = "showcase manifest has unsupported schema version";
    return;
  }
  out.Available = true;
  out.Schema = m.Schema;
  out.SchemaVersion = m.SchemaVersion;
  ShowcaseCleaner(workingDir, out).Clean(m);
}

// ---- reading ----

namespace {

// Reads at most `limit` bytes from `fd`.
Result<std::string> readUpTo(int fd, int64_t limit, const std::string& name) {
  std::string data;
  char buf[1 << 16];
  while (static_cast<int64_t>(data.size()) < limit) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(sizeof buf), limit - static_cast<int64_t>(data.size())));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrapf(ErrnoError(), "read {}", name);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string> readWorkingFile(const std::string& workingDir, const std::string& areaPath,
                                    int64_t limit) {
  // O_NONBLOCK: a pipe put in place of the file must not hang the read.
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd,
                          OpenBeneath(workingDir, areaPath, O_RDONLY | O_NONBLOCK));
  return readUpTo(fd.get(), limit, JoinPath(workingDir, areaPath));
}

ProjectShowcase readShowcase(const Project& p) {
  ProjectShowcase out;
  out.ProjectID = p.ID;
  out.ManifestArea = std::string(kAreaWorking);
  out.ManifestAreaPath = std::string(kShowcaseManifestAreaPath);
  out.ManifestPath = out.ManifestArea + "/" + out.ManifestAreaPath;

  const std::string manifestName = JoinPath(p.WorkingDir, kShowcaseManifestAreaPath);
  auto fd = OpenBeneath(p.WorkingDir, kShowcaseManifestAreaPath, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) {
    // No manifest is no error: the project simply has no showcase.
    if (!IsErrno(fd.error(), ENOENT)) out.Error = fd.error().message();
    return out;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > kShowcaseManifestLimit) {
    out.Error = "showcase manifest is too large";
    return out;
  }
  auto data = readUpTo(fd->get(), kShowcaseManifestLimit + 1, manifestName);
  fd->reset();
  if (!data.ok()) {
    out.Error = "showcase manifest is invalid: " + data.error().message();
    return out;
  }
  decodeShowcaseManifest(*data, p.WorkingDir, out);
  return out;
}

Result<ProjectShowcase> ReadProjectShowcase(const Store& store, const Context& ctx,
                                            std::string_view projectID) {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(Project p, store.Get(projectID));
  return readShowcase(p);
}

std::optional<ProjectShowcase> supportShowcase(const Store& store, const Context& ctx,
                                               std::string_view projectID) {
  auto showcase = ReadProjectShowcase(store, ctx, projectID);
  if (!showcase.ok()) {
    ProjectShowcase failed;
    failed.ProjectID = std::string(projectID);
    failed.Error = showcase.error().message();
    return failed;
  }
  if (showcase->Available || !showcase->Error.empty()) return std::move(*showcase);
  return std::nullopt;
}

}  // namespace tavrel::project
