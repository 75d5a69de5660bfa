/*
 * Checks which project paths runtimeInstalledFilter leaves out, which file it rewrites, and the
 * exact text a rewrite gives back. godotRuntime builds one rule set and each test makes its own
 * filter from it, so no state passes between tests. The path tests pass plain strings to skips and
 * rewrites; the text tests feed Godot settings to rewrite and compare the result byte for byte, or
 * by its error message.
 */
#include "runner/runtime_installed.h"

#include <gtest/gtest.h>

namespace tavrel::runner {
namespace {

// The expectations below rest on these exact strings: the rule name "editor-plugin" comes back at
// the head of error messages, while section, key and listed string decide what a rewrite takes
// out.
catalog::RuntimeInstalledFiles godotRuntime() {
  catalog::RuntimeInstalledFiles f;
  f.ProjectFolders = {"addons/tool"};
  f.ProjectFiles = {"tavrel_probe.gd"};
  catalog::RuntimeProjectSettings s;
  s.File = "project.godot";
  // A section listed here goes with everything in it, whereas a Values rule takes out the listed
  // strings and leaves the other settings of its section alone.
  s.Sections = {"tavrel_runtime"};
  s.Values = {
      {"feature-tag", "application", "config/features", {"tavrel"}},
      {"editor-plugin", "editor_plugins", "enabled", {"res://addons/tool/plugin.cfg"}},
  };
  f.ProjectSettings = s;
  return f;
}

TEST(RuntimeInstalledFilter, SkipsRuntimeFoldersAndFilesInEveryPathForm) {
  runtimeInstalledFilter filter(godotRuntime());
  // Paths are normalised before they are compared: "./addons/x/../tool/a.gd" becomes
  // "addons/tool/a.gd" and falls under the folder rule. Whole path components must match, letter
  // case included, so "addons/toolbox" and "Addons/tool" stay. A file rule counts from the project
  // root, so the same name under "sub" stays too.
  struct Case {
    const char* path;
    bool skipped;
  } cases[] = {
      {"addons/tool", true},
      {"addons/tool/a/b.gd", true},
      {"addons\\tool\\a\\b.gd", true},
      {"./addons/x/../tool/a.gd", true},
      {"addons//tool/", true},
      {"addons/toolbox/a.gd", false},
      {"addons/tool.gd", false},
      {"Addons/tool/a.gd", false},
      {"tavrel_probe.gd", true},
      {"sub/tavrel_probe.gd", false},
      {"addons/live_editor_authority_bridge/x.gd", true},
      {"addons/bridge_managed_probe", true},
      {"project.godot", false},
      {"scenes/main.tscn", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.skips(c.path), c.skipped) << c.path;

  // Two addon folders are skipped even without rules, so they belong to the filter itself and not
  // to the rule set.
  runtimeInstalledFilter empty;
  EXPECT_TRUE(empty.skips("addons/live_editor_authority_bridge"));
  EXPECT_TRUE(empty.skips("addons\\bridge_managed_probe\\plugin.cfg"));
  EXPECT_FALSE(empty.skips("addons/tool/a.gd"));
  EXPECT_FALSE(empty.rewrites("project.godot"));
  EXPECT_EQ(*empty.rewrite("[a]\nb=1\n"), "[a]\nb=1\n");
}

TEST(RuntimeInstalledFilter, RewritesOnlyTheSettingsFile) {
  runtimeInstalledFilter filter(godotRuntime());
  EXPECT_TRUE(filter.rewrites("project.godot"));
  EXPECT_TRUE(filter.rewrites("./project.godot"));
  EXPECT_FALSE(filter.rewrites("sub/project.godot"));
  EXPECT_FALSE(filter.rewrites("Project.godot"));
  EXPECT_FALSE(runtimeInstalledFilter::For(std::nullopt).rewrites("project.godot"));
}

TEST(RuntimeInstalledFilter, UntouchedSettingsComeBackByteForByte) {
  runtimeInstalledFilter filter(godotRuntime());
  // Mixed line ends, escaped quotes, a value over several lines and a last line without a line end
  // would all show up if the text were written out anew. config/features has a rule, but its list
  // does not hold "tavrel".
  const std::string text =
      "; Engine configuration file.\r\n"
      "config_version=5\r\n"
      "\r\n"
      "[application]\r\n"
      "config/name=\"Demo \\\"x\\\"\"\n"
      "config/features=PackedStringArray(\"4.2\", \"Forward Plus\")\n"
      "\n"
      "[autoload]\n"
      "Other=\"*res://other.gd\"\n"
      "[rendering]\n"
      "environment/defaults={\n"
      "\"a\": [1, 2],\n"
      "\"b\": \"}\"\n"
      "}\n"
      "  ; a comment = not a setting\n"
      "last=1";
  EXPECT_EQ(*filter.rewrite(text), text);
  auto parsed = parseGodotConfig(text);
  ASSERT_TRUE(parsed.ok());
  // Four, because the lines before the first header form a section of their own; that puts
  // rendering at index 3.
  ASSERT_EQ(parsed->size(), 4u);
  EXPECT_EQ((*parsed)[3].name, "rendering");
  ASSERT_EQ((*parsed)[3].entries.size(), 3u);
  EXPECT_EQ((*parsed)[3].entries[0].key, "environment/defaults");
  // The value ends at the line holding the lone "}". Had the "}" inside the string "b" closed it,
  // there would be three lines.
  EXPECT_EQ((*parsed)[3].entries[0].lines.size(), 4u);
  EXPECT_EQ((*parsed)[3].entries[1].key, "");  // the comment holding "="
}

TEST(RuntimeInstalledFilter, StripsListStringsSectionsAndEmptiedSections) {
  runtimeInstalledFilter filter(godotRuntime());
  // A list that loses a string is written anew as key, "=" and the items joined by ", ", in the
  // constructor or bracket form it had. Escapes are decoded before matching, so
  // "res:\/\/addons/tool/plugin.cfg" is found, while a longer string that merely contains the
  // listed one is kept.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"constructor form keeps the other string",
       "[editor_plugins]\nenabled=PackedStringArray(\"res://a/plugin.cfg\", "
       "\"res://addons/tool/plugin.cfg\")\n",
       "[editor_plugins]\nenabled=PackedStringArray(\"res://a/plugin.cfg\")\n"},
      {"old constructor name",
       "[editor_plugins]\nenabled=PoolStringArray( \"res://addons/tool/plugin.cfg\",\"b\" , )\n",
       "[editor_plugins]\nenabled=PoolStringArray(\"b\")\n"},
      {"bracket form keeps its brackets",
       "[editor_plugins]\nenabled = [\"x\", \"res://addons/tool/plugin.cfg\"]\nother=1\n",
       "[editor_plugins]\nenabled=[\"x\"]\nother=1\n"},
      {"a list over three lines becomes one line with its last line end",
       "[editor_plugins]\r\nenabled=PackedStringArray(\"res://addons/tool/plugin.cfg\",\r\n"
       "\"keep\",\r\n\"also\")\r\nnext=2\r\n",
       "[editor_plugins]\r\nenabled=PackedStringArray(\"keep\", \"also\")\r\nnext=2\r\n"},
      {"last line without line end",
       "[editor_plugins]\nenabled=[\"k\",\"res://addons/tool/plugin.cfg\"]",
       "[editor_plugins]\nenabled=[\"k\"]"},
      {"an emptied key goes; its section stays while it holds settings",
       "[application]\nconfig/features=PackedStringArray(\"tavrel\")\nconfig/name=\"k\"\n",
       "[application]\nconfig/name=\"k\"\n"},
      {"an emptied section named by a rule goes with its comments",
       "x=1\n[editor_plugins]\n; plugins\n\nenabled=PackedStringArray(\"res://addons/tool/plugin.cfg\")\n"
       "\n[input]\nkey=1\n",
       "x=1\n[input]\nkey=1\n"},
      {"a removed section goes whole, the preamble stays",
       "config_version=5\n[tavrel_runtime]\nanything=PackedInt32Array(1\n, 2)\n; c\n[a]\nb=2\n",
       "config_version=5\n[a]\nb=2\n"},
      {"an escaped quote stays in its one string",
       "[editor_plugins]\nenabled=[\"a\\\"res://addons/tool/plugin.cfg\", "
       "\"res://addons/tool/plugin.cfg\"]\n",
       "[editor_plugins]\nenabled=[\"a\\\"res://addons/tool/plugin.cfg\"]\n"},
      {"a listed value written with an escape still matches",
       "[editor_plugins]\nenabled=[\"res:\\/\\/addons/tool/plugin.cfg\"]\n[b]\nc=1\n",
       "[b]\nc=1\n"},
      {"another key with the listed value stays",
       "[editor_plugins]\nother=[\"res://addons/tool/plugin.cfg\"]\n",
       "[editor_plugins]\nother=[\"res://addons/tool/plugin.cfg\"]\n"},
  };
  for (const auto& c : cases) {
    auto got = filter.rewrite(c.in);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.name;
  }
}

TEST(RuntimeInstalledFilter, CleaningFailuresNameTheRuleOrKey) {
  runtimeInstalledFilter filter(godotRuntime());
  // A message starts with the rule when the value could be read but is no list of strings, and
  // names the key when the end of the value cannot be found. The latter also fails for keys
  // without a rule, such as v in [x], since the next setting starts where the value ends.
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"[editor_plugins]\nenabled=3\n", "editor-plugin: the value is not a list"},
      {"[editor_plugins]\nenabled={\"a\": \"b\"}\n", "editor-plugin: the value is not a list"},
      {"[editor_plugins]\nenabled=PackedInt32Array(1, 2)\n",
       "editor-plugin: PackedInt32Array is not a list of strings"},
      {"[editor_plugins]\nenabled=[\"a\", 2]\n",
       "editor-plugin: the list holds something other than strings"},
      {"[editor_plugins]\nenabled=[\"a\" \"b\"]\n",
       "editor-plugin: the list's strings are not separated by commas"},
      {"[application]\nconfig/features=PackedStringArray(\"a\nb\n",
       "the value of config/features is not closed"},
      {"[x]\nv=[1, 2\n", "the value of v is not closed"},
      {"[x]\nv=\"text\\\n", "the value of v is not closed"},
      {"[x]\nv=1)\n", "the value of v closes a bracket it never opened"},
  };
  for (const auto& c : cases) {
    auto got = filter.rewrite(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.error) << c.in;
  }
}

TEST(RuntimeInstalledFilter, CommentsWithEqualsAreNeverSettings) {
  // A ";" line holding "=" and an unclosed bracket must not open a value.
  runtimeInstalledFilter filter(godotRuntime());
  // The comment survives here because "b" keeps the section in use; in a section that a rule
  // empties, comments go with it.
  std::string in = "[editor_plugins]\n; enabled=[\nenabled=[\"res://addons/tool/plugin.cfg\", \"b\"]\n";
  EXPECT_EQ(*filter.rewrite(in), "[editor_plugins]\n; enabled=[\nenabled=[\"b\"]\n");
}

}  // namespace
}  // namespace tavrel::runner
