// Reading and cleaning the showcase manifest of a project.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"
#include "project/internal.h"
#include "project/showcase.h"
#include "project/showcase_internal.h"

namespace tavrel::project {

// ---- records ----

TAVREL_JSON_RECORD(ShowcaseApp,
    f("id", r.ID)("displayName", r.DisplayName)("family", r.Family)("version", r.Version)
     ("runtime", r.Runtime))

TAVREL_JSON_RECORD(ShowcaseCard,
    f("title", r.Title)("subtitle", r.Subtitle)("primaryViewId", r.PrimaryViewID)
     ("posterFileId", r.PosterFileID)("accentColor", r.AccentColor)("layout", r.Layout))

// Area, areaPath, exists and error are the reader's own: not read.
TAVREL_JSON_RECORD(ShowcaseFile,
    f("id", r.ID)("path", r.Path)("kind", r.Kind)("role", r.Role)("label", r.Label)
     ("mediaType", r.MediaType)("visibility", r.Visibility)("sizeBytes", r.SizeBytes)
     ("checksumSha256", r.ChecksumSha256)("width", r.Width)("height", r.Height)
     ("durationSeconds", r.DurationSeconds)("frameRate", r.FrameRate)("sampleRate", r.SampleRate)
     ("channels", r.Channels)("previewFileId", r.PreviewFileID)("sourceFileId", r.SourceFileID)
     ("alt", r.Alt)("area", r.Area, JsonWriteOnly)("areaPath", r.AreaPath, JsonWriteOnly)
     ("exists", r.Exists, JsonAlways | JsonWriteOnly)("error", r.Error, JsonWriteOnly))

TAVREL_JSON_RECORD(ShowcaseGalleryItem,
    f("fileId", r.FileID)("label", r.Label)("caption", r.Caption)("compareGroup", r.CompareGroup))

TAVREL_JSON_RECORD(ShowcaseBounds, f("x", r.X)("y", r.Y)("width", r.Width)("height", r.Height))

TAVREL_JSON_RECORD(ShowcaseLayer,
    f("id", r.ID)("label", r.Label)("visible", r.Visible)("locked", r.Locked)("fileId", r.FileID)
     ("bounds", r.Bounds))

TAVREL_JSON_RECORD(ShowcasePage,
    f("index", r.Index)("label", r.Label)("fileId", r.FileID)("width", r.Width)("height", r.Height))

TAVREL_JSON_RECORD(ShowcaseClip,
    f("id", r.ID)("label", r.Label)("fileId", r.FileID)("startSeconds", r.StartSeconds)
     ("durationSeconds", r.DurationSeconds)("sourceStartSeconds", r.SourceStartSeconds)
     ("color", r.Color))

TAVREL_JSON_RECORD(ShowcaseTrack,
    f("id", r.ID)("label", r.Label)("kind", r.Kind)("fileId", r.FileID)
     ("waveformFileId", r.WaveformFileID)("color", r.Color)("defaultVolumeDb", r.DefaultVolumeDb)
     ("defaultPan", r.DefaultPan)("defaultMuted", r.DefaultMuted)("defaultSolo", r.DefaultSolo)
     ("clips", r.Clips))

TAVREL_JSON_RECORD(ShowcaseMarker,
    f("timeSeconds", r.TimeSeconds)("label", r.Label)("color", r.Color))

TAVREL_JSON_RECORD(ShowcaseCamera,
    f("target", r.Target)("position", r.Position)("fovDegrees", r.FovDegrees))

TAVREL_JSON_RECORD(ShowcaseEnvironment,
    f("background", r.Background)("lighting", r.Lighting)("preset", r.Preset))

TAVREL_JSON_RECORD(ShowcaseAnnotation,
    f("label", r.Label)("position", r.Position)("description", r.Description))

TAVREL_JSON_RECORD(ShowcaseView,
    f("id", r.ID)("type", r.Type)("label", r.Label)("description", r.Description)
     ("primaryFileId", r.PrimaryFileID)("fileId", r.FileID)("fileIds", r.FileIDs)
     ("posterFileId", r.PosterFileID)("previewFileId", r.PreviewFileID)
     ("masterFileId", r.MasterFileID)("audioFileId", r.AudioFileID)
     ("waveformFileId", r.WaveformFileID)("modelFileId", r.ModelFileID)("baseFileId", r.BaseFileID)
     ("layout", r.Layout)("downloadMode", r.DownloadMode)("durationSeconds", r.DurationSeconds)
     ("defaultSync", r.DefaultSync)("items", r.Items)("layers", r.Layers)("pages", r.Pages)
     ("tracks", r.Tracks)("markers", r.Markers)("camera", r.Camera)("environment", r.Environment)
     ("annotations", r.Annotations)("caption", r.Caption)("fit", r.Fit))

TAVREL_JSON_RECORD(ShowcaseAction,
    f("id", r.ID)("type", r.Type)("label", r.Label)("fileId", r.FileID)("appId", r.AppID)
     ("viewId", r.ViewID)("visibility", r.Visibility))

TAVREL_JSON_RECORD(ShowcaseProvenance,
    f("generator", r.Generator)("generatorVersion", r.GeneratorVersion)
     ("sourceRunId", r.SourceRunID)("finalAnswerArtifactPaths", r.FinalAnswerArtifactPaths)
     ("notes", r.Notes))

namespace {

// The members a capsule writes in its manifest, read into a showcase before
// cleaning and written back from it once cleaned. The manifest's warnings
// follow them, raw in the manifest (each is read on its own), as texts in
// the showcase.
constexpr auto kManifestFields = [](auto& f, auto& r) {
  // Used with a reader on a mutable showcase and with a writer on a const one, hence the generic
  // parameters. A member added here is read and written alike, but it still has to be copied or
  // cleaned in decodeShowcaseManifest or ShowcaseCleaner, or the output keeps its default.
  f("schema", r.Schema)("schemaVersion", r.SchemaVersion)("id", r.ID)("app", r.App)
   ("createdAt", r.CreatedAt)("title", r.Title)("summary", r.Summary)
   ("primaryFileId", r.PrimaryFileID)("card", r.Card)("files", r.Files)("views", r.Views)
   ("actions", r.Actions)("provenance", r.Provenance);
};

// The manifest as written by the capsule.
struct ShowcaseManifest {
  ProjectShowcase Members;  // the manifest's own members only
  std::vector<Json> Warnings;
};

// Warnings are taken as plain Json values, so an entry of odd shape does not fail the manifest
// here; cleanWarning sorts them out later. Trouble with the other members comes back as the
// status, and decodeShowcaseManifest then rejects the whole manifest.
Status FromJson(const Json& j, ShowcaseManifest& out) {
  JsonRecordReader f(j);
  kManifestFields(f, out.Members);
  f("warnings", out.Warnings);
  return f.status();
}

}  // namespace

// Puts the reader's own findings first, then the manifest's members through the shared list, then
// the warnings. "available" is flagged to be written in either case, so a showcase that could not
// be read says so explicitly.
Json ToJson(const ProjectShowcase& v) {
  JsonRecordWriter f;
  f("projectId", v.ProjectID)("available", v.Available, JsonAlways)("error", v.Error)
   ("manifestArea", v.ManifestArea)("manifestAreaPath", v.ManifestAreaPath)("manifestPath", v.ManifestPath);
  kManifestFields(f, v);
  f("warnings", v.Warnings);
  return f.Take();
}

namespace {

using IDSet = std::unordered_set<std::string>;

// The same id must go through here with the same limit where it is defined and where it is
// referred to. Otherwise an overlong id would be shortened on one side only and the reference
// would no longer match.
std::string text(std::string_view s, size_t limit) { return cleanEventText(s, limit); }

// Limits for text() on single values. Ids of files, views and actions and the references to them
// share kIDLimit.
constexpr size_t kIDLimit = 96;
constexpr size_t kKindLimit = 48;
constexpr size_t kLabelLimit = 160;
constexpr size_t kCaptionLimit = 300;
// The caps below count the entries that are kept, not those in the manifest, so empty entries use
// up no room. What lies beyond a cap is dropped without a warning.
constexpr size_t kMarkerCap = 100;
constexpr size_t kAnnotationCap = 100;
constexpr size_t kNoteCap = 20;

// Cleans one manifest into a showcase, collecting warnings on the way.
class ShowcaseCleaner {
 public:
  // Holds both arguments by reference, so they must outlive the cleaner. Cleaned values and
  // warnings go straight into `out`.
  ShowcaseCleaner(const std::string& workingDir, ProjectShowcase& out)
      : workingDir_(workingDir), out_(out) {}

  // Consumes the manifest: list entries are moved out of it, so it is of no use afterwards. The
  // order of steps is fixed by the references. File ids must be known before anything points at a
  // file, and view ids before the card and the actions are cleaned. Problems end as warnings, not
  // as a failure.
  void Clean(ShowcaseManifest& manifest) {
    ProjectShowcase& m = manifest.Members;
    out_.ID = text(m.ID, kIDLimit);
    out_.App = cleanApp(m.App);
    out_.CreatedAt = text(m.CreatedAt, 64);
    out_.Title = text(m.Title, 180);
    out_.Summary = text(m.Summary, 600);
    out_.PrimaryFileID = text(m.PrimaryFileID, kIDLimit);

    // The capsule's own warnings come first in the list, ahead of those found while cleaning.
    for (const Json& w : manifest.Warnings) cleanWarning(w);
    validateFiles(m.Files);
    for (const ShowcaseFile& f : out_.Files) fileIDs_.insert(f.ID);
    // A separate pass, because a file may refer to one that comes later in the list. It also sees
    // only files that were kept: a preview pointing at an ignored internal file is cleared with a
    // warning.
    for (ShowcaseFile& f : out_.Files) {
      fileRef(f.PreviewFileID, "showcase file preview file");
      fileRef(f.SourceFileID, "showcase file source file");
    }
    cleanViews(m.Views);
    // Collected after cleaning, so a view that had no id can be reached by its generated one, such
    // as "view-2".
    for (const ShowcaseView& v : out_.Views) viewIDs_.insert(v.ID);
    out_.Card = cleanCard(m.Card);
    cleanActions(m.Actions);
    out_.Provenance = cleanProvenance(m.Provenance);

    // Files that are missing on disk stay in the list, so this speaks up only when every entry was
    // rejected or none was given.
    if (out_.Files.empty()) {
      warn("showcase manifest does not reference any displayable project files");
    }
    // Unlike ref(), this warns but leaves the id in place.
    if (!out_.PrimaryFileID.empty() && fileIDs_.count(out_.PrimaryFileID) == 0) {
      warn("primary showcase file is missing or invalid: " + out_.PrimaryFileID);
    }
  }

 private:
  // Warnings appear in the order in which the problems are found.
  void warn(std::string line) { out_.Warnings.push_back(std::move(line)); }

  // A reference cleaned as an id and cleared, with a warning, when it names
  // nothing in `ids`.
  void ref(std::string& id, const IDSet& ids, std::string_view name) {
    // An empty reference is an optional one left out and passes in silence. The id is cleared only
    // after the warning has been built from it.
    id = text(id, kIDLimit);
    if (id.empty() || ids.count(id) != 0) return;
    warn(fmt::format("{} is missing or invalid: {}", name, id));
    id.clear();
  }
  void fileRef(std::string& id, std::string_view name) { ref(id, fileIDs_, name); }

  // The values are matched to the fields by position. All are strings, so reordering the struct's
  // fields would still compile and put them in the wrong places.
  static ShowcaseApp cleanApp(const ShowcaseApp& a) {
    return ShowcaseApp{text(a.ID, kIDLimit), text(a.DisplayName, 140), text(a.Family, 48),
                       text(a.Version, 64), text(a.Runtime, 96)};
  }

  // Accepts a plain string or an object, and ignores other kinds of value. An object with code
  // "low_res", message "Poster is small" and path "img/p.png" becomes "low_res: Poster is small
  // (img/p.png)".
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
    // A member of the wrong type drops this warning alone, not the manifest.
    if (!f.status().ok()) return;
    code = text(code, 64);
    message = text(message, kCaptionLimit);
    if (code.empty() && message.empty()) return;
    std::string line = code.empty() ? message : message.empty() ? code : code + ": " + message;
    // The file id is not checked against the known files, which have not been collected yet at
    // this point. The path serves only when there is no id, and a path that breaks the rules is
    // left out while the warning itself stays.
    std::string reference = text(fileID, kIDLimit);
    if (reference.empty()) {
      if (auto cleaned = cleanShowcaseProjectPath(path); cleaned.ok()) reference = *cleaned;
    }
    if (!reference.empty()) line += " (" + reference + ")";
    warn(std::move(line));
  }

  // Moves acceptable files into the showcase. There are two kinds of trouble: an entry that may
  // not be shown is dropped with a warning, while an entry whose file is absent or of the wrong
  // type stays, with Exists false and Error set. References to the latter therefore remain valid.
  void validateFiles(std::vector<ShowcaseFile>& files) {
    IDSet taken;
    for (size_t n = 1; n <= files.size(); ++n) {
      ShowcaseFile f = std::move(files[n - 1]);
      const std::string rawPath = f.Path;
      f.ID = text(f.ID, kIDLimit);
      // Numbered by position in the manifest, counting from 1 and including dropped entries: the
      // third file without an id is "file-3" even if the first two were ignored.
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
      // These four state what was found on disk, so they start blank here and are filled in only
      // by the checks below.
      f.Area.clear();
      f.AreaPath.clear();
      f.Exists = false;
      f.Error.clear();

      // The name used in warnings: the label, else the path as written, else the id. It is needed
      // before the path has been checked, so the cleaned path cannot serve yet.
      std::string display = f.Label;
      if (display.empty()) display = text(rawPath, 240);
      if (display.empty()) display = f.ID;
      // Compared without regard to case, so "Internal" is ignored too. This comes before the path
      // check, so a bad path of an internal file raises no second warning.
      if (EqualFold(TrimSpace(f.Visibility), "internal")) {
        warn(display + " ignored: internal showcase files are not displayable");
        continue;
      }
      auto cleaned = cleanShowcaseProjectPath(rawPath);
      if (!cleaned.ok()) {
        warn(fmt::format("{} ignored: {}", display, cleaned.error().message()));
        continue;
      }
      // The id is claimed only after the path has passed. A file refused for its visibility or
      // path thus does not block a later one with the same id; among acceptable ones the first
      // wins.
      if (!taken.insert(f.ID).second) {
        warn("duplicate showcase file id ignored: " + f.ID);
        continue;
      }
      f.Path = *cleaned;
      f.AreaPath = *cleaned;
      f.Area = std::string(kAreaWorking);
      // Must precede the next check, whose warning uses the label.
      if (f.Label.empty()) f.Label = *cleaned;
      // Only the verdict is used here; the showcase keeps the path relative to the working folder.
      if (auto local = safeProjectPath(workingDir_, *cleaned); !local.ok()) {
        warn(fmt::format("{} ignored: {}", f.Label, local.error().message()));
        continue;
      }
      // The outcome decides Exists and Error, but in each case the entry goes on to be stored.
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
          // A size given in the manifest is kept even if the file differs. With 0 in the manifest
          // and 2048 bytes on disk, the result is 2048.
          if (f.SizeBytes == 0) f.SizeBytes = st.size;
          break;
      }
      out_.Files.push_back(std::move(f));
    }
  }

  // Keeps the first of repeated ids and the order otherwise: "b", "a", "b" becomes "b", "a".
  // Repeats and empty ids go silently, unknown ids with a warning.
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
      // fileRef clears an id it does not know, so this second test drops items with an unknown
      // file. An item that named no file went above without a warning.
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
      // Done before the test for emptiness, so a layer whose only content is a negative size
      // counts as empty. X and Y may be negative, as a layer can start outside the canvas.
      if (l.Bounds.Width < 0) l.Bounds.Width = 0;
      if (l.Bounds.Height < 0) l.Bounds.Height = 0;
      const ShowcaseBounds& b = l.Bounds;
      // The visible and locked flags do not count as content: a layer with nothing else is
      // dropped.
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
      // The index alone does not keep a page, but a width or height does, even without label or
      // file.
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
      // Times and color alone do not keep a clip. This runs after fileRef, so a clip that had only
      // an unknown file is dropped too.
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
      // Comes before the test below, so that a track holding nothing but empty clips is itself
      // seen as empty. Color, volume and the mute and solo defaults do not count as content.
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
      // Checked before an entry is cleaned, so the loop ends as soon as 100 markers are kept.
      if (kept.size() >= kMarkerCap) break;
      if (m.TimeSeconds < 0) m.TimeSeconds = 0;
      m.Label = text(m.Label, kLabelLimit);
      m.Color = cleanShowcaseAccentColor(m.Color);
      // A bare marker at 12.5 seconds is kept, while one at 0 with neither label nor color says
      // nothing and is dropped. A negative time has become 0 by now and is judged as such.
      if (m.Label.empty() && m.Color.empty() && m.TimeSeconds == 0) continue;
      kept.push_back(std::move(m));
    }
    markers = std::move(kept);
  }

  // A position needs exactly three numbers. Two or four are not padded or cut but cleared, which
  // then reads as "not given".
  static void keepTriple(std::vector<double>& v) {
    if (v.size() != 3) v.clear();
  }

  static void cleanCamera(ShowcaseCamera& c) {
    keepTriple(c.Target);
    keepTriple(c.Position);
    // Angles above 0 and up to 180 are kept; others become 0, meaning unset. The negated form
    // catches NaN as well, since comparisons with it are false.
    if (!(c.FovDegrees > 0 && c.FovDegrees <= 180)) c.FovDegrees = 0;
  }

  static void cleanAnnotations(std::vector<ShowcaseAnnotation>& annotations) {
    std::vector<ShowcaseAnnotation> kept;
    for (ShowcaseAnnotation& a : annotations) {
      if (kept.size() >= kAnnotationCap) break;
      a.Label = text(a.Label, kLabelLimit);
      keepTriple(a.Position);
      a.Description = text(a.Description, kCaptionLimit);
      // Here both parts are required, unlike the other lists, where one is enough. A position with
      // the wrong number of values was cleared just above, so its annotation goes too.
      if (a.Label.empty() || a.Position.empty()) continue;
      kept.push_back(std::move(a));
    }
    annotations = std::move(kept);
  }

  // Cleans each view with its nested lists and moves it into the showcase. Needs fileIDs_ to be
  // filled. A view is kept even when none of its files are known; only a repeated id drops it.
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
      // The nested lists are cleaned before the test for duplicates, so a view that is then
      // ignored may still have added warnings about its items, layers, pages or tracks.
      cleanFileIDs(v.FileIDs);
      cleanGalleryItems(v.Items);
      cleanLayers(v.Layers);
      cleanPages(v.Pages);
      cleanTracks(v.Tracks);
      cleanMarkers(v.Markers);
      cleanCamera(v.Camera);
      ShowcaseEnvironment& e = v.Environment;
      // The new value is complete before it is assigned, so reading from the same object on the
      // right is fine. The order of the texts must follow the fields of the struct.
      e = ShowcaseEnvironment{text(e.Background, 96), text(e.Lighting, 96), text(e.Preset, 96)};
      cleanAnnotations(v.Annotations);

      // Uses the position in the manifest, as for files. A generated "view-2" can meet a view that
      // was given that id, and then the later of the two is ignored.
      if (v.ID.empty()) v.ID = fmt::format("view-{}", n);
      if (!taken.insert(v.ID).second) {
        warn("duplicate showcase view id ignored: " + v.ID);
        continue;
      }
      // The type must be settled first because the label falls back on it: a view with neither
      // ends up with "view" for both.
      if (v.Type.empty()) v.Type = "view";
      if (v.Label.empty()) v.Label = v.Type;
      // Checked only after the test for duplicates, so an ignored view raises no warnings for its
      // direct references.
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

  // Takes the two ids over as they are; ref() and fileRef() then clean them and clear those that
  // lead nowhere. Requires viewIDs_ to be filled, or a valid primary view would be cleared too.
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

  // Like the views, actions are told apart by id and the first wins. One whose file or view is
  // unknown stays, with that reference cleared. AppID is only cleaned as text and not compared
  // with the app of the manifest.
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

  // The two empty lists at the end of the initializer are filled below. Artifact paths follow the
  // same rules as showcase files, but whether the files exist is not looked at.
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
      // Compared after cleaning, so "out/a.txt" and "./out/a.txt" count as one.
      if (seen.insert(*cleaned).second) out.FinalAnswerArtifactPaths.push_back(*cleaned);
    }
    for (const std::string& raw : p.Notes) {
      // Blank notes are not kept and so do not count towards the cap of 20.
      if (out.Notes.size() >= kNoteCap) break;
      std::string note = text(raw, kCaptionLimit);
      if (!note.empty()) out.Notes.push_back(std::move(note));
    }
    return out;
  }

  // References to the caller's objects, not copies.
  const std::string& workingDir_;
  ProjectShowcase& out_;
  // Empty until validateFiles is done; resolving a file reference earlier would clear it whatever
  // it names.
  IDSet fileIDs_;
  // Filled once the views are cleaned, for use by the card and the actions.
  IDSet viewIDs_;
};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// ---- pieces ----

Result<std::string> cleanShowcaseProjectPath(std::string_view raw) {
  // Works on the raw text, before blanks are trimmed off. The checks after it rely on their order:
  // p[0] may be read only once p is known not to be empty.
  TAVREL_TRY(CheckPathText(raw));
  std::string p = TrimSpace(raw);
  if (p.empty()) return Error("file path is required");
  if (p.find('\\') != std::string::npos) return Error("file path must use POSIX separators");
  // The colon rules out URLs and drive letters such as "C:/a.png"; "?" and "#" would start a query
  // or fragment if the path were put into a URL.
  if (p[0] == '/' || p.find_first_of(":?#") != std::string::npos) {
    return Error("file path must be project-relative");
  }
  // The segments are checked before path::Clean, which would turn "a/../b.png" into "b.png" and
  // hide the step up. "." and ".." have to be handled before the test for a leading dot, which
  // both would match. So "a//./b.png" passes and becomes "a/b.png", while "a/.env" is refused.
  for (const std::string& seg : Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return Error("file path escapes project");
    if (seg[0] == '.') return Error("hidden files are not displayable showcase files");
  }
  std::string cleaned = path::Clean(p);
  // What is left of "." or "./" is the working folder itself, which is no file.
  if (cleaned == ".") return Error("file path escapes project");
  return cleaned;
}

std::string cleanShowcaseAccentColor(std::string_view raw) {
  // The limit of 16 is deliberately above the 7 characters allowed: "#1234567" stays 8 long and is
  // refused, where a limit of 7 would have cut it into a valid color.
  std::string c = text(raw, 16);
  // Accepts "#rgb" and "#rrggbb" in either case. Anything else, color names included, gives an
  // empty string, which callers treat as no color.
  if ((c.size() != 4 && c.size() != 7) || c[0] != '#') return "";
  for (size_t i = 1; i < c.size(); ++i) {
    if (!isHexDigit(c[i])) return "";
  }
  return c;
}

// Tells what lies at the path without opening the file itself. Where only `error` is set, `kind`
// keeps its initial value.
WorkingFileStat inspectWorkingFile(const std::string& workingDir, const std::string& areaPath) {
  WorkingFileStat out;
  std::string parent = path::Dir(areaPath);
  std::string name = path::Base(areaPath);
  // The folders on the way are opened one by one without following links.
  auto dir = OpenBeneath(workingDir, parent, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) {
    // A link among the folders is reported like a link in the last place, and a missing folder
    // like a missing file.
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
  // The last name is looked up in the folder already opened, so a folder swapped in the meantime
  // has no effect. Without AT_SYMLINK_NOFOLLOW a link would be reported as the thing it points to.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved at once, because later calls may overwrite errno.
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

// Fills `out` from the manifest text. If the text cannot be decoded or has the wrong schema, only
// Error is set and Available is left alone; no part of the manifest is taken over.
void decodeShowcaseManifest(std::string_view data, const std::string& workingDir,
                            ProjectShowcase& out) {
  ShowcaseManifest manifest;
  auto j = ParseFirstJson(data);  // what follows the manifest is not looked at
  Status decoded = j.ok() ? FromJson(*j, manifest) : Status(j.error());
  if (!decoded.ok()) {
    out.Error = "showcase manifest is invalid: " + decoded.error().message();
    return;
  }
  // Refers into the manifest, so what is needed from it is read before Clean() moves things out.
  const ProjectShowcase& m = manifest.Members;
  if (m.Schema != kShowcaseSchema) {
    out.Error = "showcase manifest has unsupported schema";
    return;
  }
  // There is no upper bound: version 2 is read by the same rules as version 1.
  if (m.SchemaVersion < 1) {
    out.Error = "showcase manifest has unsupported schema version";
    return;
  }
  // Set before cleaning, since from here on problems only add warnings.
  out.Available = true;
  out.Schema = m.Schema;
  out.SchemaVersion = m.SchemaVersion;
  ShowcaseCleaner(workingDir, out).Clean(manifest);
}

// ---- reading ----

namespace {

// Reads at most `limit` bytes from `fd`.
Result<std::string> readUpTo(int fd, int64_t limit, const std::string& name) {
  std::string data;
  char buf[1 << 16];
  // read() may return less than asked for, so it is repeated until the limit or the end of the
  // file.
  while (static_cast<int64_t>(data.size()) < limit) {
    // Asks for no more than is still allowed. With a limit of 70000 the first read asks for 65536
    // bytes and, if it is filled, the next for 4464.
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(sizeof buf), limit - static_cast<int64_t>(data.size())));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the call before any data came; it is simply tried again.
      if (errno == EINTR) continue;
      return Wrapf(ErrnoError(), "read {}", name);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

// A file longer than the limit comes back cut, without an error, so a caller who must notice this
// has to allow for it in the limit. The descriptor closes itself on return.
Result<std::string> readWorkingFile(const std::string& workingDir, const std::string& areaPath,
                                    int64_t limit) {
  // O_NONBLOCK: a pipe put in place of the file must not hang the read.
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd,
                          OpenBeneath(workingDir, areaPath, O_RDONLY | O_NONBLOCK));
  return readUpTo(fd.get(), limit, JoinPath(workingDir, areaPath));
}

// Has no error result: what goes wrong is told in Error, with the project id and the manifest's
// place filled in beforehand, so they are present in either case.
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
  // Refuses a large file before reading any of it. If fstat itself fails, reading goes on, and is
  // bounded there too.
  if (::fstat(fd->get(), &st) == 0 && st.st_size > kShowcaseManifestLimit) {
    out.Error = "showcase manifest is too large";
    return out;
  }
  // Bounded separately from the size check, because the file may grow after fstat.
  auto data = readUpTo(fd->get(), kShowcaseManifestLimit + 1, manifestName);
  // The manifest is no longer needed open while the files it lists are inspected.
  fd->reset();
  if (!data.ok()) {
    out.Error = "showcase manifest is invalid: " + data.error().message();
    return out;
  }
  decodeShowcaseManifest(*data, p.WorkingDir, out);
  return out;
}

// Fails only when the context is done or the project cannot be loaded. A broken manifest is still
// a successful result, with its Error set, so callers must look at both.
Result<ProjectShowcase> ReadProjectShowcase(const Store& store, const Context& ctx,
                                            std::string_view projectID) {
  // Checked once at the start; a cancellation during the read does not stop it.
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(Project p, store.Get(projectID));
  return readShowcase(p);
}

// Never reports failure by itself. A project that cannot be loaded gives a showcase holding just
// its id and the error; a readable or broken showcase is handed on; nullopt is left for a project
// that simply has no manifest.
std::optional<ProjectShowcase> supportShowcase(const Store& store, const Context& ctx,
                                               std::string_view projectID) {
  auto showcase = ReadProjectShowcase(store, ctx, projectID);
  if (!showcase.ok()) {
    ProjectShowcase failed;
    failed.ProjectID = std::string(projectID);
    failed.Error = showcase.error().message();
    return failed;
  }
  // An invalid manifest has Available false but an Error, so it is passed on here and not mistaken
  // for an absent one.
  if (showcase->Available || !showcase->Error.empty()) return std::move(*showcase);
  return std::nullopt;
}

}  // namespace tavrel::project
