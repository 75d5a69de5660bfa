/*
 * Supplies the catalog of built-in capsules and chooses between it and a catalog given as a JSON
 * document. CodeCatalog builds the list in code: builtinCapsule joins the shared values with each
 * capsule's own and fetches its templates from DefaultTemplates by id. FromDocument prefers the
 * document and falls back to the code list as a whole, never mixing the two. There is no mutable
 * shared state, and each call returns a catalog of its own.
 */
#include "catalog/builtin.h"

#include "base/json.h"

namespace tavrel::catalog::builtin {

namespace {

// One built-in capsule: the values every built-in capsule shares, the
// capsule's own, and its templates from DefaultTemplates.
Capsule builtinCapsule(std::string id, std::string appID, std::string displayName, std::string description,
                       std::string engine, std::string image, std::vector<std::string> fileTypes,
                       std::vector<std::string> createModes, int64_t memoryMB, int64_t diskMB, std::string gpu) {
  Capsule c;
  // Must come before the id is moved from below, or the lookup would run on a moved-from string
  // and could miss the templates.
  c.Templates = DefaultTemplates(id);
  c.ID = std::move(id);
  c.AppID = std::move(appID);
  // Copied here and moved on the next line; swapping the two lines would leave TavrelName with a
  // moved-from string.
  c.TavrelName = displayName;
  c.DisplayName = std::move(displayName);
  c.Description = std::move(description);
  c.Engine = std::move(engine);
  c.Channel = "stable";
  c.Version = "v1";
  c.Image = std::move(image);
  c.Architecture = {"linux/amd64"};
  c.FileTypes = std::move(fileTypes);
  c.CreateModes = std::move(createModes);
  c.DirectLaunch = true;
  c.MinimumRuntime = "0.1.0";
  // The values are matched to the fields by position, so a change in the order of Contract's
  // fields must be repeated here.
  c.Contract = Contract{"/health-check", "/predictions", "/agent/health", "/", "/agent/files", "/tmp/project", 5000};
  c.Requires = Resources{memoryMB, diskMB, std::move(gpu)};
  c.OfflineAvailable = false;
  return c;
}

// The capsule's own blank mode first, then the two modes shared by the capsules that have
// templates. `blank` must not be null, since a std::string is made from it.
std::vector<std::string> modes(const char* blank) { return {blank, "from-template", "prompt-first"}; }

}  // namespace

// A linear search by exact id: "data-tavrel" gives its three templates, while "godot" has no row
// and gives an empty list. The keys must match the ids in CodeCatalog; a mistyped key raises no
// error and just leaves that capsule without templates. The table is built once, on first use, and
// callers get a copy they may change.
std::vector<std::string> DefaultTemplates(std::string_view id) {
  static const std::pair<const char*, std::vector<std::string>> table[] = {
      {"document-tavrel", {"project-brief", "meeting-notes", "weekly-report"}},
      {"data-tavrel", {"budget-tracker", "project-plan", "inventory-sheet"}},
      {"deck-tavrel", {"pitch-deck", "status-update", "lesson-outline"}},
      {"diagram-tavrel", {"flowchart", "process-map", "floor-plan"}},
      {"image-tavrel", {"poster", "social-post", "transparent-canvas"}},
      {"paint-tavrel", {"concept-art", "storyboard", "texture-study"}},
      {"vector-tavrel", {"logo-sheet", "icon-set", "poster-layout"}},
      {"three-d-tavrel", {"product-scene", "room-layout", "material-study"}},
      {"audio-tavrel", {"podcast-session", "song-demo", "voiceover-edit"}},
      {"video-tavrel", {"social-cut", "tutorial-edit", "storyboard-cut"}},
  };
  for (const auto& [key, templates] : table) {
    if (id == key) return templates;
  }
  return {};
}

Catalog CodeCatalog() {
  Catalog cat;
  // The three arguments before the end are memory in MB, disk in MB and GPU need. The first two
  // are both plain integers, so the compiler will not notice if they are swapped. The last capsule
  // lists its create modes itself and leaves out "from-template", in line with its empty template
  // list.
  cat.Capsules = {
      builtinCapsule("document-tavrel", "libre-writer", "Document Tavrel", "Word-style document workspace",
                     "libreoffice-writer", "tv-libre-writer:v1", {".odt", ".doc", ".docx", ".rtf", ".txt"},
                     modes("blank-document"), 2048, 4096, "none"),
      builtinCapsule("data-tavrel", "libre-calc", "Data Tavrel", "Spreadsheet and tabular model workspace",
                     "libreoffice-calc", "tv-libre-calc:v1", {".ods", ".xls", ".xlsx", ".csv", ".tsv"},
                     modes("blank-spreadsheet"), 2048, 4096, "none"),
      builtinCapsule("deck-tavrel", "libre-impress", "Deck Tavrel", "Presentation and slide workspace",
                     "libreoffice-impress", "tv-libre-impress:v1", {".odp", ".ppt", ".pptx"}, modes("blank-deck"),
                     2048, 4096, "none"),
      builtinCapsule("diagram-tavrel", "libre-draw", "Diagram Tavrel", "Diagram and page-layout workspace",
                     "libreoffice-draw", "tv-libre-draw:v1", {".odg", ".pdf"}, modes("blank-diagram"), 2048, 4096,
                     "none"),
      builtinCapsule("image-tavrel", "gimp", "Image Tavrel", "Layered image editing workspace", "gimp",
                     "tv-gimp:v1", {".xcf", ".psd", ".png", ".jpg", ".jpeg", ".tif", ".tiff"},
                     modes("blank-image"), 4096, 12000, "optional"),
      builtinCapsule("paint-tavrel", "krita", "Paint Tavrel", "Digital painting workspace", "krita", "tv-krita:v1",
                     {".kra", ".psd", ".png", ".jpg", ".jpeg"}, modes("blank-canvas"), 4096, 12000, "optional"),
      builtinCapsule("vector-tavrel", "inkscape", "Vector Tavrel", "Vector design workspace", "inkscape",
                     "tv-inkscape:v1", {".svg", ".eps", ".pdf"}, modes("blank-vector"), 4096, 12000, "optional"),
      builtinCapsule("three-d-tavrel", "blender", "3D Tavrel", "Scene, model, and render workspace", "blender",
                     "tv-blender:v1", {".blend", ".gltf", ".glb", ".obj", ".fbx"}, modes("blank-scene"), 8192,
                     20000, "optional"),
      builtinCapsule("audio-tavrel", "ardour", "Audio Tavrel", "Multitrack audio workspace", "ardour",
                     "tv-ardour:v1", {".ardour", ".wav", ".aiff", ".mid", ".midi"}, modes("blank-session"), 8192,
                     20000, "optional"),
      builtinCapsule("video-tavrel", "flowblade", "Video Tavrel", "Timeline video editing workspace", "flowblade",
                     "tv-flowblade:v1", {".flb", ".mp4", ".mov", ".mkv"}, modes("blank-video"), 8192, 20000,
                     "optional"),
      builtinCapsule("godot", "godot", "Game Tavrel", "Game scene and project workspace", "godot", "tv-godot:v1",
                     {".tscn"}, {"blank-project", "prompt-first"}, 2048, 4096, "optional"),
  };
  return cat;
}

Catalog FromDocument(std::string_view document) {
  Catalog cat;
  // Validate runs only on a document that decoded. If either step fails, whatever was already
  // decoded is dropped and a fresh built-in catalog is returned. The caller is not told which of
  // the two it got, nor why the document was refused.
  if (DecodeJson(document, cat).ok() && cat.Validate().ok()) return cat;
  return CodeCatalog();
}

}  // namespace tavrel::catalog::builtin
