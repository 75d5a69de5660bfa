/*
 * Tests the path from a pin to accepted catalog records, and the error message of each refusal on
 * the way. One sample list serves as the good case; other tests change a single thing in it or in
 * its pin. Where a changed list is meant to reach the decoder, its pin is computed anew from the
 * changed text, because otherwise the size or hash check would answer first. The last test reads
 * pins out of provenance text through Document.
 */
#include "releasecatalog/runtime_installed.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/text.h"

namespace tavrel::releasecatalog {
namespace {

Json godotList() {
  // One folder ends in a slash and the other does not, so both forms are covered. "zautoload" is
  // listed before "plugins" although it sorts after it, and gimp has no project settings at all.
  return Json{
      {"kind", "assets-tv-runtime-installed-files"},
      {"schemaVersion", 1},
      {"productSourceCommit", "abc123"},
      {"sources", {{"godot", "https://example.test/godot"}}},
      {"apps",
       {{"godot",
         {{"projectFolders", {"addons/live_editor_authority_bridge/", ".godot"}},
          {"projectFiles", {"export_presets.cfg"}},
          {"projectSettings",
           {{"file", "project.godot"},
            {"sections", {"editor_plugins"}},
            {"zautoload", {{"section", "autoload"}, {"key", "Bridge"}, {"values", {"*res://bridge.gd"}}}},
            {"plugins", {{"section", "editor_plugins"}, {"key", "enabled"}, {"values", {"a", "b"}}}}}}}},
        {"gimp", {{"projectFolders", Json::array()}, {"projectFiles", {".gimp-session"}}}}}},
  };
}

// Size and hash are taken from the given text, so the pin fits it however the text was changed.
RuntimeInstalledFilesPin pinFor(std::string_view list) {
  return RuntimeInstalledFilesPin{"runtime-installed-files.json", std::string(kRuntimeInstalledFilesKind),
                                  Sha256Hex(list), static_cast<int64_t>(list.size())};
}

// Returns the error message, or empty text when the list is accepted, so one comparison covers
// both outcomes.
std::string parseError(const std::string& list) {
  Result<RuntimeInstalledFiles> r = ParseRuntimeInstalledFiles(list, pinFor(list));
  return r.ok() ? "" : r.error().message();
}

TEST(RuntimeInstalledFiles, AcceptedListBecomesCatalogRecords) {
  std::string list = DumpJson(godotList(), 2);
  RuntimeInstalledFilesPin pin = pinFor(list);
  // The hash is raised to upper case to show that the comparison ignores letter case.
  pin.Sha256 = ToUpperASCII(pin.Sha256);
  Result<RuntimeInstalledFiles> r = ParseRuntimeInstalledFiles(list, pin);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The indented text has to come back byte for byte, not written anew from the parsed form.
  EXPECT_EQ(r->Raw, list);
  ASSERT_EQ(r->Apps.size(), 2u);

  const catalog::RuntimeInstalledFiles& godot = r->Apps.at("godot");
  // The trailing slash of the first folder is gone; ".godot" had none and is unchanged.
  EXPECT_EQ(godot.ProjectFolders, (std::vector<std::string>{"addons/live_editor_authority_bridge", ".godot"}));
  EXPECT_EQ(godot.ProjectFiles, std::vector<std::string>{"export_presets.cfg"});
  ASSERT_TRUE(godot.ProjectSettings.has_value());
  EXPECT_EQ(godot.ProjectSettings->File, "project.godot");
  EXPECT_EQ(godot.ProjectSettings->Sections, std::vector<std::string>{"editor_plugins"});
  ASSERT_EQ(godot.ProjectSettings->Values.size(), 2u);
  // The settings come out ordered by name, so "plugins" is ahead of "zautoload".
  EXPECT_EQ(godot.ProjectSettings->Values[0],
            (catalog::RuntimeSettingValues{"plugins", "editor_plugins", "enabled", {"a", "b"}}));
  EXPECT_EQ(godot.ProjectSettings->Values[1].Name, "zautoload");

  const catalog::RuntimeInstalledFiles& gimp = r->Apps.at("gimp");
  // Settings that are absent in the list stay absent and do not become an empty record.
  EXPECT_FALSE(gimp.ProjectSettings.has_value());
  EXPECT_EQ(gimp.ProjectFiles, std::vector<std::string>{".gimp-session"});
}

TEST(RuntimeInstalledFiles, ListAgainstItsPin) {
  std::string list = DumpJson(godotList());
  RuntimeInstalledFilesPin pin = pinFor(list);

  // The hash still fits here, so the error can come only from the size.
  RuntimeInstalledFilesPin longer = pin;
  longer.SizeBytes += 1;
  EXPECT_EQ(ParseRuntimeInstalledFiles(list, longer).error().message(),
            fmt::format("runtime-installed files list is {} bytes, the catalog pins {}", list.size(), list.size() + 1));
  // One byte too few in the pin is refused like one too many: the sizes must be equal, the pin is
  // not an upper limit.
  RuntimeInstalledFilesPin shorter = pin;
  shorter.SizeBytes -= 1;
  EXPECT_EQ(ParseRuntimeInstalledFiles(list, shorter).error().message(),
            fmt::format("runtime-installed files list is {} bytes, the catalog pins {}", list.size(), list.size() - 1));

  std::string changed = list;
  // Replaces one character, "abc123" becoming "xbc123", so the size still fits and only the hash
  // can tell the difference.
  changed[changed.find("abc123")] = 'x';
  EXPECT_EQ(ParseRuntimeInstalledFiles(changed, pin).error().message(),
            "runtime-installed files list does not match the catalog's pin");

  // Size and hash of this pin fit the list, yet it is refused, because the pin's own rules are
  // checked first.
  RuntimeInstalledFilesPin badPin = pin;
  badPin.Kind = "other";
  EXPECT_EQ(ParseRuntimeInstalledFiles(list, badPin).error().message(),
            "runtimeInstalledFiles.kind must be \"assets-tv-runtime-installed-files\"");
}

TEST(RuntimeInstalledFiles, PinRules) {
  struct PinCase {
    const char* name;
    std::function<void(RuntimeInstalledFilesPin&)> mutate;
    std::string want;
  };
  // The limit is written out as a number instead of taken from the constant, so a change of the
  // constant shows up here.
  const std::string sizeMessage = "runtimeInstalledFiles.sizeBytes must be between 1 and 65536";
  const std::string assetMessage = "runtimeInstalledFiles.asset must be a plain JSON file name";
  const std::string hashMessage = "runtimeInstalledFiles.sha256 must be a SHA-256 hex digest";
  // An empty want means the pin is accepted. The bounds are tested on both sides: 65536 passes and
  // 65537 fails, a stem of 128 characters passes and one of 129 fails. The hash with a prefix
  // fails because validate() adds "sha256:" itself.
  const PinCase cases[] = {
      {"largest size", [](auto& p) { p.SizeBytes = 65536; }, ""},
      {"too large", [](auto& p) { p.SizeBytes = 65537; }, sizeMessage},
      {"zero", [](auto& p) { p.SizeBytes = 0; }, sizeMessage},
      {"upper-case hex", [](auto& p) { p.Sha256 = std::string(64, 'F'); }, ""},
      {"prefixed hash", [](auto& p) { p.Sha256 = "sha256:" + std::string(64, 'f'); }, hashMessage},
      {"short hash", [](auto& p) { p.Sha256 = std::string(63, 'f'); }, hashMessage},
      {"slash in asset", [](auto& p) { p.Asset = "a/b.json"; }, assetMessage},
      {"upper-case extension", [](auto& p) { p.Asset = "list.JSON"; }, assetMessage},
      {"leading dot", [](auto& p) { p.Asset = ".list.json"; }, assetMessage},
      {"bare extension", [](auto& p) { p.Asset = ".json"; }, assetMessage},
      {"one character stem", [](auto& p) { p.Asset = "a.json"; }, ""},
      {"longest stem", [](auto& p) { p.Asset = std::string(128, 'a') + ".json"; }, ""},
      {"stem too long", [](auto& p) { p.Asset = std::string(129, 'a') + ".json"; }, assetMessage},
      {"kind", [](auto& p) { p.Kind = "assets-tv-runtime-installed-file"; },
       "runtimeInstalledFiles.kind must be \"assets-tv-runtime-installed-files\""},
  };
  for (const auto& c : cases) {
    // A good pin, made anew for each case, so the one changed field is the sole reason for an
    // error. Its asset name has "_", "-" and "." in the stem, which are all allowed there.
    RuntimeInstalledFilesPin pin{"runtime_installed-files.v1.json", std::string(kRuntimeInstalledFilesKind),
                                 std::string(64, 'a'), 100};
    c.mutate(pin);
    Status s = pin.validate();
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want) << c.name;
  }
}

TEST(RuntimeInstalledFiles, EntryRules) {
  struct ListCase {
    const char* name;
    std::function<void(Json&)> mutate;
    std::string want;
  };
  // The return type has to be spelled out: without it the lambda would return a copy, and the
  // changes would not reach the document.
  auto godot = [](Json& j) -> Json& { return j["apps"]["godot"]; };
  // The messages show which stage refused the list. An unknown key of an app fails while the
  // document is decoded, so the text says "apps" and not which app. A fault inside projectSettings
  // is found later, app by app, and names both the app and the setting. Null settings are accepted
  // as absent, while an empty object is refused for its missing file name.
  const ListCase cases[] = {
      {"two trailing slashes", [&](Json& j) { godot(j)["projectFolders"] = {"addons//"}; },
       "runtime-installed files of godot: projectFolders \"addons/\": must be a clean relative path with forward "
       "slashes"},
      {"escaping file", [&](Json& j) { godot(j)["projectFiles"] = {"../x"}; },
       "runtime-installed files of godot: projectFiles \"../x\": must stay inside the project"},
      {"empty settings object", [&](Json& j) { godot(j)["projectSettings"] = Json::object(); },
       "runtime-installed files of godot: projectSettings.file \"\": must name a path inside the project"},
      {"null settings", [&](Json& j) { godot(j)["projectSettings"] = nullptr; }, ""},
      {"blank section", [&](Json& j) { godot(j)["projectSettings"]["sections"] = {" "}; },
       "runtime-installed files of godot: projectSettings.sections must not hold an empty name"},
      {"value without values", [&](Json& j) { godot(j)["projectSettings"]["plugins"]["values"] = Json::array(); },
       "runtime-installed files of godot: projectSettings.plugins must name a section, a key and its values"},
      {"value with extra key", [&](Json& j) { godot(j)["projectSettings"]["plugins"]["extra"] = 1; },
       "runtime-installed files of godot: projectSettings.plugins: decode release catalog: json: unknown field "
       "\"extra\""},
      {"values as text", [&](Json& j) { godot(j)["projectSettings"]["plugins"]["values"] = "a"; },
       "runtime-installed files of godot: projectSettings.plugins: decode release catalog: json: cannot read "
       "string into field values of type array"},
      {"file as number", [&](Json& j) { godot(j)["projectSettings"]["file"] = 3; },
       "runtime-installed files of godot: projectSettings.file: decode release catalog: json: cannot read number 3 "
       "as string"},
      {"unknown app key", [&](Json& j) { godot(j)["projectDirs"] = Json::array(); },
       "decode runtime-installed files list: decode release catalog: apps: json: unknown field \"projectDirs\""},
      {"unknown root key", [](Json& j) { j["extra"] = true; },
       "decode runtime-installed files list: decode release catalog: json: unknown field \"extra\""},
      {"schema 2", [](Json& j) { j["schemaVersion"] = 2; },
       "runtime-installed files list must be \"assets-tv-runtime-installed-files\" schema 1"},
      {"other kind", [](Json& j) { j["kind"] = "x"; },
       "runtime-installed files list must be \"assets-tv-runtime-installed-files\" schema 1"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy of the good list, so changes do not add up.
    Json j = godotList();
    c.mutate(j);
    EXPECT_EQ(parseError(DumpJson(j)), c.want) << c.name;
  }
  // The second value is part of the text the pin is made from, so size and hash fit and the
  // decoder has to find it.
  std::string twoValues = DumpJson(godotList()) + "{}";
  EXPECT_EQ(parseError(twoValues),
            "decode runtime-installed files list: decode release catalog: trailing data is not allowed");
}

TEST(RuntimeInstalledFiles, PinFromReleaseProvenance) {
  // A new Document has no provenance text, which means no pin and no error.
  Document d;
  Result<std::optional<RuntimeInstalledFilesPin>> none = d.RuntimeInstalledFilesPin();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Keys other than the pin's are ignored, unlike in the list itself, where an unknown key is an
  // error.
  d.ReleaseProvenance = R"({"builder":"ci"})";
  ASSERT_TRUE(d.RuntimeInstalledFilesPin().ok());
  EXPECT_FALSE(d.RuntimeInstalledFilesPin()->has_value());
  // A null pin counts the same as an absent one.
  d.ReleaseProvenance = R"({"runtimeInstalledFiles":null})";
  EXPECT_FALSE(d.RuntimeInstalledFilesPin()->has_value());

  // The pin has a key of its own that the reader does not know, "signedBy", and is still accepted.
  d.ReleaseProvenance = R"({"builder":"ci","runtimeInstalledFiles":{"asset":"rif.json","kind":)"
                        R"("assets-tv-runtime-installed-files","sha256":")" +
                        std::string(64, 'b') + R"(","sizeBytes":42,"signedBy":"ci"}})";
  Result<std::optional<RuntimeInstalledFilesPin>> pin = d.RuntimeInstalledFilesPin();
  ASSERT_TRUE(pin.ok()) << pin.error().message();
  ASSERT_TRUE(pin->has_value());
  EXPECT_EQ((*pin)->Asset, "rif.json");
  EXPECT_EQ((*pin)->SizeBytes, 42);

  // The hash and the size are missing as well, but the kind is checked first and so gives the
  // message.
  d.ReleaseProvenance = R"({"runtimeInstalledFiles":{"asset":"rif.json","kind":"x"}})";
  EXPECT_EQ(d.RuntimeInstalledFilesPin().error().message(),
            "runtimeInstalledFiles.kind must be \"assets-tv-runtime-installed-files\"");
  d.ReleaseProvenance = R"({"runtimeInstalledFiles":"rif.json"})";
  // rfind with position 0 can match only at the start of the text, so this tests for a prefix. The
  // rest of the message is the JSON decoder's.
  EXPECT_EQ(d.RuntimeInstalledFilesPin().error().message().rfind("read releaseProvenance: ", 0), 0u);
}

}  // namespace
}  // namespace tavrel::releasecatalog
