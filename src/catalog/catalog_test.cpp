/*
 * Checks the built-in catalog, the JSON forms, loading, lookups and the rewriting operations. Most
 * tests start from DefaultCatalog or CodeCatalog and so depend on the real built-in contents,
 * including the positions of some capsules. The tests that need files write them to a temporary
 * directory of their own. Tables of cases print their input on failure, so that the failing row
 * can be found.
 */
#include "catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "base/fs.h"
#include "catalog/builtin.h"

namespace tavrel::catalog {
namespace {

// Owns a fresh directory for one test. The destructor also runs when an ASSERT leaves the test
// early, so the files do not pile up.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tavrel-catalog-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)RemoveAll(path); }
};

// Keeps the order of the capsules, so comparing the result checks the sorting as well as the
// members.
std::vector<std::string> ids(const std::vector<Capsule>& capsules) {
  std::vector<std::string> out;
  for (const auto& c : capsules) out.push_back(c.ID);
  return out;
}

// Ties the two copies together: an edit to the JSON document must be matched in the code copy, or
// this test fails. The DefaultCatalog comparison holds for either copy, since they are equal.
TEST(BuiltinCatalog, DocumentAndCodeCopyAgreeAndValidate) {
  Catalog fromDoc;
  ASSERT_TRUE(DecodeJson(builtin::Document(), fromDoc).ok());
  const Catalog code = builtin::CodeCatalog();
  EXPECT_EQ(fromDoc, code);
  EXPECT_TRUE(code.Validate().ok()) << code.Validate().error().message();
  EXPECT_EQ(DefaultCatalog(), code);

  // The order matters too. Tests here pick capsules by position (0, 7 and 10), so inserting one in
  // the middle shifts what they look at.
  EXPECT_THAT(ids(code.Capsules),
              testing::ElementsAre("document-tavrel", "data-tavrel", "deck-tavrel", "diagram-tavrel",
                                   "image-tavrel", "paint-tavrel", "vector-tavrel", "three-d-tavrel",
                                   "audio-tavrel", "video-tavrel", "godot"));
  const Capsule& writer = code.Capsules[0];
  EXPECT_EQ(writer.TavrelName, writer.DisplayName);
  EXPECT_EQ(writer.Image, "tv-libre-writer:v1");
  EXPECT_EQ(writer.Contract, (Contract{"/health-check", "/predictions", "/agent/health", "/", "/agent/files",
                                       "/tmp/project", 5000}));
  const Capsule& blender = code.Capsules[7];
  EXPECT_EQ(blender.DisplayName, "3D Tavrel");
  EXPECT_EQ(blender.Requires, (Resources{8192, 20000, "optional"}));
  EXPECT_THAT(blender.Templates, testing::ElementsAre("product-scene", "room-layout", "material-study"));
  EXPECT_TRUE(builtin::DefaultTemplates("godot").empty());
}

TEST(BuiltinCatalog, BrokenDocumentFallsBackToTheCodeCopy) {
  const Catalog code = builtin::CodeCatalog();
  // One document for each way to fail: no text, JSON cut short, a decoded catalog without
  // capsules, and a decoded capsule that has an id but fails validation at its missing appId.
  for (const char* doc : {"", "{", R"({"capsules": []})", R"({"capsules": [{"id": "x"}]})"}) {
    EXPECT_EQ(builtin::FromDocument(doc), code) << doc;
  }
}

TEST(CatalogJson, OmitRulesAndRoundTrip) {
  const Json empty = ToJson(Capsule{});
  // Keys are collected in the order they are iterated, so this fixes the order of writing as well
  // as which keys a default capsule keeps.
  std::vector<std::string> keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, testing::ElementsAre("id", "appId", "displayName", "tavrelName", "description", "engine",
                                         "channel", "version", "image", "architecture", "fileTypes",
                                         "createModes", "templates", "directLaunch", "contract", "requires",
                                         "offlineAvailable"));
  // An empty architecture list is written as null, whereas an empty templates list is written as
  // []. The key is present in both cases.
  EXPECT_TRUE(empty["architecture"].is_null());
  EXPECT_EQ(DumpJson(empty["requires"]), R"({"memoryMb":0,"diskMb":0,"gpu":""})");

  // Sets fields that a default capsule leaves out, so that the round trip covers them as well as
  // those the built-in capsule already fills.
  Capsule full = builtin::CodeCatalog().Capsules[0];
  full.Digest = "sha256:" + std::string(64, 'a');
  full.ModelHints = {"fast"};
  full.DownloadSizeBytes = 10;
  full.Platforms = {PlatformImage{"linux/arm64", "img", full.Digest, 1, 2, "", "active", ""}};
  full.ShowsOwnPreview = true;
  full.RuntimeInstalled = RuntimeInstalledFiles{{"addons/x"}, {}, RuntimeProjectSettings{"project.godot", {}, {}}};
  const Json j = ToJson(full);
  EXPECT_EQ(DumpJson(j["platforms"][0]),
            R"({"platform":"linux/arm64","image":"img","digest":")" + full.Digest +
                R"(","downloadSizeBytes":1,"installSizeBytes":2,"revocationStatus":"active"})");
  // The empty projectFiles, sections and values are left out, while file is kept. Decoding must
  // turn the absent keys back into empty lists for the comparison below to hold.
  EXPECT_EQ(DumpJson(j["runtimeInstalled"]), R"({"projectFolders":["addons/x"],"projectSettings":{"file":"project.godot"}})");
  EXPECT_FALSE(j.contains("takesHostContract"));

  Capsule back;
  ASSERT_TRUE(DecodeJson(DumpJson(j), back).ok());
  EXPECT_EQ(back, full);
}

// A reader of the JSON can rely on a list here. Checked for a built-in capsule without templates,
// a default capsule and one that has some.
TEST(CatalogJson, TemplatesAreAListAlsoWhenNoneAreOffered) {
  const Catalog cat = DefaultCatalog();
  auto godot = std::find_if(cat.Capsules.begin(), cat.Capsules.end(),
                            [](const Capsule& c) { return c.ID == "godot"; });
  ASSERT_NE(godot, cat.Capsules.end());
  ASSERT_TRUE(godot->Templates.empty());
  EXPECT_EQ(DumpJson(ToJson(*godot)["templates"]), "[]");
  EXPECT_EQ(DumpJson(ToJson(Capsule{})["templates"]), "[]");
  EXPECT_EQ(DumpJson(ToJson(cat)["capsules"][0]["templates"]),
            R"(["project-brief","meeting-notes","weekly-report"])");
}

TEST(CatalogLoad, BlankPathFilesAndErrors) {
  for (const char* blank : {"", "   "}) {
    auto cat = Load(blank);
    ASSERT_TRUE(cat.ok());
    EXPECT_EQ(cat->Capsules.size(), 11u);
  }

  TempDir d;
  const std::string good = d.path + "/good.json";
  // The capsule at index 10 is "godot". A catalog of one differs from the built-in one, so
  // equality after loading proves that the file was used.
  Catalog one{{builtin::CodeCatalog().Capsules[10]}};
  ASSERT_TRUE(WriteFileAtomic(good, EncodeJson(one), 0600).ok());
  auto loaded = Load(good);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, one);

  struct Case {
    const char* content;
    const char* want;  // part of the error text
  } cases[] = {
      {"not json", ""},
      {R"({"capsules": 5})", "capsules"},
      {R"({"capsules": []})", "catalog must include at least one capsule"},
      {R"({"CAPSULES": [{"id": " "}]})", "capsules[0].id must be set"},
  };
  // An empty want matches every message, so the wording for text that is not JSON is left open.
  // The "CAPSULES" row must get as far as validation, which shows that the key is matched without
  // regard to case.
  for (const auto& c : cases) {
    const std::string p = d.path + "/bad.json";
    ASSERT_TRUE(WriteFileAtomic(p, c.content, 0600).ok());
    auto r = Load(p);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_THAT(r.error().message(), testing::HasSubstr(c.want)) << c.content;
  }
  // A missing file must give an error that names it, not the built-in catalog.
  auto missing = Load(d.path + "/missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), testing::HasSubstr("missing.json"));
}

TEST(CatalogRequire, ExactIDOrUnknownCapsule) {
  const Catalog cat = DefaultCatalog();
  auto godot = cat.Require("godot");
  ASSERT_TRUE(godot.ok());
  EXPECT_TRUE(godot->Templates.empty());

  // A different case, a trailing blank and an unknown id must all miss, and the message must
  // repeat the id untouched.
  for (const char* id : {"Document-Tavrel", "document-tavrel ", "nope"}) {
    auto r = cat.Require(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_TRUE(r.error().Is(ErrUnknownCapsule()));
    EXPECT_EQ(r.error().message(), std::string("unknown capsule: ") + id);
  }
}

TEST(CatalogRouteFile, ExtensionsAfterTheLastSeparator) {
  const Catalog cat = DefaultCatalog();
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"REPORT.PDF", {"diagram-tavrel", "vector-tavrel"}},
      {"C:\\work\\plans.v2\\drawing.pdf", {"diagram-tavrel", "vector-tavrel"}},
      {"photo.JPeg", {"image-tavrel", "paint-tavrel"}},
      {"art.psd", {"image-tavrel", "paint-tavrel"}},
      {"/home/me/game/Main.TSCN", {"godot"}},
      {"C:\\Users\\me\\my.folder\\README", {}},
      {"/srv/my.folder/README", {}},
      {"notes.", {}},
      {"noextension", {}},
      {"", {}},
      {"movie.mkv", {"video-tavrel"}},
  };
  // The rows with dots in folder names fail if the extension is searched for in the whole path
  // instead of after the last separator.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(cat.RouteFile(c.name)), c.want) << c.name;
  }

  // Equal ids keep catalog order; sorting is by id bytes.
  Catalog dup;
  for (const char* id : {"b", "a", "b"}) {
    Capsule c;
    c.ID = id;
    // Marks the capsule added first, which is also the first "b". After sorting, index 1 must
    // still be that one, which an unstable sort would not guarantee.
    c.AppID = dup.Capsules.empty() ? "first" : "later";
    c.FileTypes = {".TXT"};
    dup.Capsules.push_back(c);
  }
  auto routed = dup.RouteFile("x.txt");
  ASSERT_EQ(ids(routed), (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(routed[1].AppID, "first");
}

TEST(CatalogImageRegistry, RewritesImagesOntoTheRegistry) {
  struct Case {
    const char* registry;
    const char* image;
    const char* want;
  } cases[] = {
      {"  /registry.example.com/tavrel/ ", "tv-gimp:v1", "registry.example.com/tavrel/tv-gimp:v1"},
      {"registry.example.com/tavrel", " registry.example.com/tavrel/tv-gimp:v1 ",
       "registry.example.com/tavrel/tv-gimp:v1"},
      {"mirror.local", "ghcr.io/brannoc/tv-gimp:v1", "mirror.local/brannoc/tv-gimp:v1"},
      {"mirror.local", "127.0.0.1:5000/tv-gimp:v1", "mirror.local/tv-gimp:v1"},
      {"mirror.local", "localhost/tv-gimp:v1", "mirror.local/tv-gimp:v1"},
      {"mirror.local", "brannoc/tv-gimp:v1", "mirror.local/brannoc/tv-gimp:v1"},
      {"mirror.local", "  ", ""},
  };
  for (const auto& c : cases) {
    Capsule cap;
    cap.Image = c.image;
    // A platform image that would change if the rewrite reached it. The check below requires it to
    // stay as it is.
    cap.Platforms = {PlatformImage{"linux/amd64", "keep/me:1", "", 0, 0, "", "active", ""}};
    Catalog cat{{cap}};
    Catalog out = cat.WithImageRegistry(c.registry);
    EXPECT_EQ(out.Capsules[0].Image, c.want) << c.registry << " " << c.image;
    EXPECT_EQ(out.Capsules[0].Platforms[0].Image, "keep/me:1");
    EXPECT_EQ(cat.Capsules[0].Image, c.image);  // the input is left alone
  }
  const Catalog def = DefaultCatalog();
  // An empty registry and one of only blanks and slashes both mean no rewrite.
  EXPECT_EQ(def.WithImageRegistry(""), def);
  EXPECT_EQ(def.WithImageRegistry(" /// "), def);
}

TEST(CatalogRuntimeInstalled, SetByAppID) {
  RuntimeInstalledFiles files;
  files.ProjectFolders = {"addons/live_editor_authority_bridge"};
  const Catalog def = DefaultCatalog();
  // The unknown app id must neither fail nor add a capsule. Capsules of other apps must come out
  // equal to their originals.
  Catalog out = def.WithRuntimeInstalledFiles({{"godot", files}, {"no-such-app", {}}});
  ASSERT_EQ(out.Capsules.size(), def.Capsules.size());
  for (size_t i = 0; i < out.Capsules.size(); ++i) {
    if (out.Capsules[i].AppID == "godot") {
      EXPECT_EQ(out.Capsules[i].RuntimeInstalled, files);
    } else {
      EXPECT_EQ(out.Capsules[i], def.Capsules[i]);
    }
  }
}

}  // namespace
}  // namespace tavrel::catalog
