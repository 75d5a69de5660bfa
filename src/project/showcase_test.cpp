/*
 * Pins down how a showcase manifest, a JSON file users keep in their project, turns into a
 * ProjectShowcase that can be displayed. The larger tests write real files and a manifest into a
 * ShowcaseProject, read it back and compare fields, errors and warnings, while the path and colour
 * tests call the internal cleaning functions directly. Three kinds of outcome are kept apart: a
 * failed operation gives an error result, an unusable manifest gives Available false with a text
 * in Error, and a bad entry in a usable manifest is dropped or trimmed, often with a warning.
 * Warnings are compared as ordered lists, so moving a check inside the reader can fail a test even
 * when the same entries survive.
 */
#include "project/showcase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "project/showcase_internal.h"
#include "project/showcase_test_fixture.h"

namespace tavrel::project {
namespace {

using testing::ManifestWith;
using testing::PngBytes;
using testing::ShowcaseProject;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every field rule at once: texts folded and capped, default ids,
// duplicates, references, nested survival, colours, the camera, manifest
// warnings and their order.
constexpr std::string_view kKitchenSink = R"json({
  "schema": "app-stream-showcase",
  "schemaVersion": 1,
  "id": "show-1",
  "app": {"id": "app.paint", "displayName": "Paint", "family": "image", "version": "1.0", "runtime": "py", "extra": 1},
  "createdAt": "2026-01-01T00:00:00Z",
  "Title": "  Sunset   study ",
  "summary": "A\tsmall\n\nset",
  "primaryFileId": "ghostprimary",
  "card": {"title": "Card", "primaryViewId": "gallery", "posterFileId": "poster", "accentColor": "#ABCD", "layout": "hero"},
  "files": [
    {"id": "poster", "path": "./renders//poster.png", "kind": "image", "role": "poster", "label": "  The   poster ",
     "mediaType": "image/png", "sizeBytes": 0, "checksumSha256": "ABC", "width": 640, "height": 480, "alt": "A poster",
     "previewFileId": "thumb", "sourceFileId": "nope", "area": "source", "exists": true, "error": "x"},
    {"id": "thumb", "path": "renders/thumb.png", "role": "thumbnail", "sizeBytes": 10},
    {"path": "audio/mix.wav", "kind": "audio", "durationSeconds": 12.5, "frameRate": null, "sampleRate": 48000, "channels": 2},
    {"id": "secret", "path": "notes/secret.txt", "visibility": " Internal "},
    {"id": "hidden", "path": ".cache/a.png", "label": "Cache"},
    {"id": "poster", "path": "renders/other.png"},
    {"id": "model", "path": "models/scene.glb", "kind": "model"},
    {"id": "dir", "path": "renders"}
  ],
  "views": [
    {"id": "gallery", "type": "gallery", "label": "", "fileIds": ["poster", "poster", "", "ghost", "ghost", "thumb"],
     "items": [{"fileId": "poster", "label": "P", "caption": "c", "compareGroup": "g"}, {"fileId": ""}, {"fileId": "ghost2"}],
     "markers": [{"timeSeconds": -1}, {"timeSeconds": 2, "label": "m", "color": "#ABC"}, {"label": "bad colour", "color": "red"}],
     "camera": {"target": [0, 1], "position": [1, 2, 3], "fovDegrees": 180},
     "environment": {"background": " dark  "},
     "annotations": [{"label": "a", "position": [1, 2, 3]}, {"label": "no pos"}],
     "posterFileId": "missingposter", "durationSeconds": -3, "defaultSync": true, "fit": "contain"},
    {"type": "layers",
     "layers": [{"id": "l1", "fileId": "poster", "bounds": {"x": 1, "y": 2, "width": -5, "height": 3}, "visible": true}, {"visible": true}, {"fileId": "ghost3"}],
     "pages": [{"index": -2, "label": "Cover", "fileId": "thumb", "width": 100, "height": 200}, {"index": 5}],
     "tracks": [{"id": "t1", "fileId": "file-3", "waveformFileId": "ghost4", "color": "#a1b2c3", "defaultVolumeDb": -6,
                 "clips": [{"id": "c1", "fileId": "file-3", "startSeconds": 1.5, "color": "#12345g"}, {"fileId": "ghost5"}]},
                {"clips": [{}]}]},
    {"id": "gallery", "type": "dup", "items": [{"fileId": "ghost6"}]}
  ],
  "actions": [
    {"type": "remix", "fileId": "model", "viewId": "view-2", "appId": "app.x"},
    {"id": "action-1", "label": "dup"},
    {"id": "open", "type": "", "viewId": "nowhere"}
  ],
  "provenance": {"generator": "gen", "finalAnswerArtifactPaths": ["renders/poster.png", "./renders/poster.png", "../x", "a\\b"],
                 "notes": ["n1", "", "  n2  "]},
  "warnings": ["  plain  warning ", 42, {"code": "W1", "message": "careful", "fileId": "poster"},
               {"message": "only message", "path": "./renders/a.png"}, {"code": "C"}, {"code": 5}, {"path": "x"}, ""]
}
trailing text is ignored
)json";

// Fields that describe the disk come from the reader, not the manifest: the poster claims area
// "source" and error "x", yet ends with area "working" and no error. Unknown keys such as "extra"
// vanish, and so do bad optional values: the accent "#ABCD", the layer width -5, the page index
// -2. Entries with nothing useful left, such as the page holding only an index or the track whose
// one clip is empty, go without a warning. An unknown file reference does warn, once per mention,
// so "ghost" listed twice gives two lines, while the repeated valid "poster" is merged silently.
constexpr std::string_view kKitchenSinkResult = R"json({
  "projectId": "proj_0123456789abcdef",
  "available": true,
  "manifestArea": "working",
  "manifestAreaPath": "showcase/showcase.json",
  "manifestPath": "working/showcase/showcase.json",
  "schema": "app-stream-showcase",
  "schemaVersion": 1,
  "id": "show-1",
  "app": {
    "id": "app.paint",
    "displayName": "Paint",
    "family": "image",
    "version": "1.0",
    "runtime": "py"
  },
  "createdAt": "2026-01-01T00:00:00Z",
  "title": "Sunset study",
  "summary": "A small set",
  "primaryFileId": "ghostprimary",
  "card": {
    "title": "Card",
    "primaryViewId": "gallery",
    "posterFileId": "poster",
    "layout": "hero"
  },
  "files": [
    {
      "id": "poster",
      "path": "renders/poster.png",
      "kind": "image",
      "role": "poster",
      "label": "The poster",
      "mediaType": "image/png",
      "sizeBytes": 16,
      "checksumSha256": "ABC",
      "width": 640,
      "height": 480,
      "previewFileId": "thumb",
      "alt": "A poster",
      "area": "working",
      "areaPath": "renders/poster.png",
      "exists": true
    },
    {
      "id": "thumb",
      "path": "renders/thumb.png",
      "role": "thumbnail",
      "label": "renders/thumb.png",
      "sizeBytes": 10,
      "area": "working",
      "areaPath": "renders/thumb.png",
      "exists": true
    },
    {
      "id": "file-3",
      "path": "audio/mix.wav",
      "kind": "audio",
      "label": "audio/mix.wav",
      "durationSeconds": 12.5,
      "sampleRate": 48000,
      "channels": 2,
      "area": "working",
      "areaPath": "audio/mix.wav",
      "exists": false,
      "error": "file is missing"
    },
    {
      "id": "model",
      "path": "models/scene.glb",
      "kind": "model",
      "label": "models/scene.glb",
      "sizeBytes": 8,
      "area": "working",
      "areaPath": "models/scene.glb",
      "exists": true
    },
    {
      "id": "dir",
      "path": "renders",
      "label": "renders",
      "area": "working",
      "areaPath": "renders",
      "exists": false,
      "error": "file is a directory"
    }
  ],
  "views": [
    {
      "id": "gallery",
      "type": "gallery",
      "label": "gallery",
      "fileIds": [
        "poster",
        "thumb"
      ],
      "defaultSync": true,
      "items": [
        {
          "fileId": "poster",
          "label": "P",
          "caption": "c",
          "compareGroup": "g"
        }
      ],
      "markers": [
        {
          "timeSeconds": 2.0,
          "label": "m",
          "color": "#ABC"
        },
        {
          "label": "bad colour"
        }
      ],
      "camera": {
        "position": [
          1.0,
          2.0,
          3.0
        ],
        "fovDegrees": 180.0
      },
      "environment": {
        "background": "dark"
      },
      "annotations": [
        {
          "label": "a",
          "position": [
            1.0,
            2.0,
            3.0
          ]
        }
      ],
      "fit": "contain"
    },
    {
      "id": "view-2",
      "type": "layers",
      "label": "layers",
      "layers": [
        {
          "id": "l1",
          "visible": true,
          "fileId": "poster",
          "bounds": {
            "x": 1.0,
            "y": 2.0,
            "height": 3.0
          }
        }
      ],
      "pages": [
        {
          "label": "Cover",
          "fileId": "thumb",
          "width": 100.0,
          "height": 200.0
        }
      ],
      "tracks": [
        {
          "id": "t1",
          "fileId": "file-3",
          "color": "#a1b2c3",
          "defaultVolumeDb": -6.0,
          "clips": [
            {
              "id": "c1",
              "fileId": "file-3",
              "startSeconds": 1.5
            }
          ]
        }
      ],
      "camera": {},
      "environment": {}
    }
  ],
  "actions": [
    {
      "id": "action-1",
      "type": "remix",
      "label": "remix",
      "fileId": "model",
      "appId": "app.x",
      "viewId": "view-2"
    },
    {
      "id": "open",
      "type": "action",
      "label": "action"
    }
  ],
  "provenance": {
    "generator": "gen",
    "finalAnswerArtifactPaths": [
      "renders/poster.png"
    ],
    "notes": [
      "n1",
      "n2"
    ]
  },
  "warnings": [
    "plain warning",
    "W1: careful (poster)",
    "only message (renders/a.png)",
    "C",
    "showcase file is missing: audio/mix.wav",
    "notes/secret.txt ignored: internal showcase files are not displayable",
    "Cache ignored: hidden files are not displayable showcase files",
    "duplicate showcase file id ignored: poster",
    "showcase file is a directory: renders",
    "showcase file source file is missing or invalid: nope",
    "showcase view file is missing or invalid: ghost",
    "showcase view file is missing or invalid: ghost",
    "showcase gallery item file is missing or invalid: ghost2",
    "showcase view poster file is missing or invalid: missingposter",
    "showcase layer file is missing or invalid: ghost3",
    "showcase clip file is missing or invalid: ghost5",
    "showcase track waveform file is missing or invalid: ghost4",
    "showcase gallery item file is missing or invalid: ghost6",
    "duplicate showcase view id ignored: gallery",
    "duplicate showcase action id ignored: action-1",
    "showcase action view is missing or invalid: nowhere",
    "showcase provenance artifact path ignored: file path escapes project",
    "showcase provenance artifact path ignored: file path must use POSIX separators",
    "primary showcase file is missing or invalid: ghostprimary"
  ]
})json";

// The order of the warnings shows the order of the work. The manifest's own warnings come first,
// then files, views, actions, provenance and last the primary file. References inside a view are
// resolved before its id is checked for duplicates, so "ghost6" is reported just ahead of the
// dropped second "gallery". Within a track the clips come before the waveform, hence "ghost5"
// before "ghost4".
TEST(ShowcaseRead, KitchenSinkManifest) {
  ShowcaseProject proj;
  // The manifest gives this file sizeBytes 0, which counts as not declared, so the result carries
  // the 16 bytes found on disk.
  proj.Write("renders/poster.png", PngBytes());
  // Same content as the poster, but the manifest declares 10 bytes and that number wins over the
  // real size. Writing under renders/ also creates the directory that the "dir" entry points at,
  // which must be reported as a directory and not as missing.
  proj.Write("renders/thumb.png", PngBytes());
  // Eight bytes with no size in the manifest, so 8 appears in the result. audio/mix.wav is
  // deliberately not written, to get a file entry that stays listed with exists false.
  proj.Write("models/scene.glb", "glTF....");
  proj.Manifest(kKitchenSink);
  std::string got = DumpJson(ToJson(proj.Read()), 2);
  // Comparing the whole text also fixes the key order, which empty fields are left out, and number
  // forms: a marker time of 2 prints as 2.0, while a width of 640 stays an integer.
  EXPECT_EQ(got, kKitchenSinkResult);
}

// A project without a manifest is an ordinary state: the read succeeds, Available is false and no
// error key is printed.
TEST(ShowcaseRead, NoManifestIsNoError) {
  ShowcaseProject proj;
  // app, card and provenance are printed even when empty, unlike the lists and texts, which are
  // left out. Code that consumes this JSON can therefore see these three objects in a showcase
  // that is not available.
  EXPECT_EQ(DumpJson(ToJson(proj.Read())),
            R"({"projectId":"proj_0123456789abcdef","available":false,"manifestArea":"working",)"
            R"("manifestAreaPath":"showcase/showcase.json","manifestPath":"working/showcase/)"
            R"(showcase.json","app":{},"card":{},"provenance":{}})");
  // No summary at all, which separates "there is no manifest" from "the manifest is broken"; the
  // latter gives a summary with its Error set.
  EXPECT_EQ(supportShowcase(proj.store(), Background(), ShowcaseProject::kID), std::nullopt);
}

// Failures of the operation itself come back as an error result, unlike manifest faults, which are
// stored in the Error of a successful read.
TEST(ShowcaseRead, OperationErrors) {
  ShowcaseProject proj;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The project exists here, so the cancelled context is the only reason to fail. A reader that
  // ignored the context would return the same successful answer as for a project with no manifest.
  EXPECT_FALSE(ReadProjectShowcase(proj.store(), ctx, ShowcaseProject::kID).ok());
  // A fresh context is used, so this failure comes from the unknown project id and not from the
  // cancellation above.
  auto missing = ReadProjectShowcase(proj.store(), Background(), "proj_ffffffffffffffff");
  ASSERT_FALSE(missing.ok());

  // The support summary keeps the failure as text.
  auto support = supportShowcase(proj.store(), Background(), "proj_ffffffffffffffff");
  // supportShowcase returns an optional and has no error channel, so a value must be present for
  // the failure to be seen. ProjectID is filled in from the argument even though no such project
  // was found.
  ASSERT_TRUE(support.has_value());
  EXPECT_EQ(support->ProjectID, "proj_ffffffffffffffff");
  EXPECT_EQ(support->Error, missing.error().message());
  EXPECT_FALSE(support->Available);
}

// The manifest may be exactly 1 MiB; one byte more is refused before it
// is decoded.
TEST(ShowcaseRead, ManifestSizeLimit) {
  ShowcaseProject proj;
  proj.Write("a.txt", "x");
  // One valid file is listed so that a successful read can be told from an empty one by its file
  // count.
  std::string head = DumpJson(ManifestWith({{{"id", "a"}, {"path", "a.txt"}}}));
  // Spaces after the JSON value change the size but not the meaning. With a 100 byte head, for
  // example, 1048576 - 100 = 1048476 spaces are added; the head must stay shorter than the limit
  // or the unsigned subtraction would wrap.
  std::string exact = head + std::string(kShowcaseManifestLimit - head.size(), ' ');
  // Ties kShowcaseManifestLimit to a literal number, so changing the constant fails here instead
  // of moving the test along with it.
  ASSERT_EQ(exact.size(), 1048576u);
  proj.Manifest(exact);
  ProjectShowcase s = proj.Read();
  EXPECT_TRUE(s.Available) << s.Error;
  EXPECT_EQ(s.Files.size(), 1u);

  // The added byte is one more space, so the JSON is still well formed and size is the only ground
  // for refusal.
  proj.Manifest(exact + " ");
  s = proj.Read();
  EXPECT_FALSE(s.Available);
  EXPECT_EQ(s.Error, "showcase manifest is too large");
  EXPECT_TRUE(s.Files.empty());
  // The same text has to reach the support summary, which is present here although Available is
  // false.
  EXPECT_EQ(supportShowcase(proj.store(), Background(), ShowcaseProject::kID)->Error,
            "showcase manifest is too large");
}

// The schema value must match exactly, including case and spaces, while key names match in any
// case. The version must be an integer of at least 1: 7 is accepted, 0 or no version is refused as
// unsupported, and 1.5 already fails decoding. Only the first JSON value is read, so text after it
// does no harm. Wrong types fail the whole manifest, with one exception: the elements of
// "warnings" may be of any type, though "warnings" itself must be an array.
TEST(ShowcaseRead, ManifestErrors) {
  struct Case {
    std::string manifest;
    std::string error;  // "" when the showcase is available
  } cases[] = {
      {R"({"schema":"App-Stream-Showcase","schemaVersion":1})",
       "showcase manifest has unsupported schema"},
      {R"({"schema":" app-stream-showcase","schemaVersion":1})",
       "showcase manifest has unsupported schema"},
      {R"({"schema":"app-stream-showcase","schemaVersion":0})",
       "showcase manifest has unsupported schema version"},
      {R"({"schema":"app-stream-showcase"})", "showcase manifest has unsupported schema version"},
      {R"({"schema":"app-stream-showcase","schemaVersion":7})", ""},
      {R"({"SCHEMA":"app-stream-showcase","SchemaVersion":1} {"not":"read"} trailing)", ""},
      // As editors on Windows save it, with a byte order mark.
      {"\xEF\xBB\xBF" R"({"schema":"app-stream-showcase","schemaVersion":1})", ""},
      {R"({"schema":"app-stream-showcase","schemaVersion":1,"warnings":[1,[2],{"code":3}]})", ""},
      {R"({"schema":"app-stream-showcase","schemaVersion":1.5})", "showcase manifest is invalid: "},
      {R"({"schema":"app-stream-showcase","schemaVersion":1,"files":[{"sizeBytes":"10"}]})",
       "showcase manifest is invalid: "},
      {R"({"schema":"app-stream-showcase","schemaVersion":1,"views":{}})",
       "showcase manifest is invalid: "},
      {R"({"schema":"app-stream-showcase","schemaVersion":1,"warnings":"w"})",
       "showcase manifest is invalid: "},
      {R"(["app-stream-showcase"])", "showcase manifest is invalid: "},
      {R"({"schema":"app-stream-showcase",)", "showcase manifest is invalid: "},
      {"", "showcase manifest is invalid: "},
  };
  // One project serves all cases; each Manifest call replaces the manifest of the case before.
  ShowcaseProject proj;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    proj.Manifest(c.manifest);
    ProjectShowcase s = proj.Read();
    if (c.error.empty()) {
      EXPECT_TRUE(s.Available) << s.Error;
      EXPECT_EQ(s.Error, "");
      // Nothing but the closing warning: numbers and arrays among the
      // manifest's warnings are dropped.
      EXPECT_THAT(s.Warnings,
                  ElementsAre("showcase manifest does not reference any displayable project files"));
    } else {
      EXPECT_FALSE(s.Available);
      // An expected error that ends in ": " is only a prefix, because the rest is the JSON
      // reader's own wording and should not be fixed here.
      if (HasSuffix(c.error, ": ")) {
        // The reader's description of the fault follows the prefix.
        EXPECT_THAT(s.Error, ::testing::StartsWith(c.error));
        // Strictly longer, so a bare prefix with no description after it fails.
        EXPECT_GT(s.Error.size(), c.error.size());
      } else {
        EXPECT_EQ(s.Error, c.error);
      }
      // A refused manifest leaves no half-read data behind. With schemaVersion 0 the schema text
      // was correct, yet Schema is still empty in the result.
      EXPECT_EQ(s.Schema, "");
      EXPECT_TRUE(s.Warnings.empty());
    }
  }
}

// Control characters are looked for in the raw text, before trimming: " report.pdf\r" is refused,
// and its message still shows the leading space. After that, outer spaces, "." parts and doubled
// slashes are removed. A ".." part is refused even when the path would end inside the project, as
// in "renders/../a.png", and so is a path that cleans down to nothing, as "././/." does. A leading
// dot hides a file in any part of the path, not just the first.
TEST(ShowcaseRead, PathRule) {
  // A string_view with an explicit length is needed for the case with an embedded NUL: 12 + 1 + 4
  // = 17 bytes. Built from a plain C string it would stop at "evil.desktop" and the control
  // character would never be tested.
  struct Case {
    std::string_view raw;
    const char* want;  // cleaned path, or the error
    bool ok;
  } cases[] = {
      {std::string_view("evil.desktop\0.pdf", 17), "file path holds a control character: \"evil.desktop\\x00.pdf\"",
       false},
      {" report.pdf\r", "file path holds a control character: \" report.pdf\\r\"", false},
      {"./renders//a.png", "renders/a.png", true},
      {"  renders/a.png  ", "renders/a.png", true},
      {"a/./b/", "a/b", true},
      {"", "file path is required", false},
      {"   ", "file path is required", false},
      {"a\\b.png", "file path must use POSIX separators", false},
      {"/etc/passwd", "file path must be project-relative", false},
      {"C:/a.png", "file path must be project-relative", false},
      {"a?b", "file path must be project-relative", false},
      {"a#b", "file path must be project-relative", false},
      {"renders/../a.png", "file path escapes project", false},
      {"..", "file path escapes project", false},
      {"././/.", "file path escapes project", false},
      {".cache/a.png", "hidden files are not displayable showcase files", false},
      {"a/.b", "hidden files are not displayable showcase files", false},
  };
  for (const Case& c : cases) {
    auto got = cleanShowcaseProjectPath(c.raw);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.raw;
    // The line above compares only text, and want can be either a path or a message, so success
    // has to be checked on its own.
    EXPECT_EQ(got.ok(), c.ok) << c.raw;
  }
}

// A default id is built from the entry's one-based position in the manifest, not from the number
// of files kept. The second entry becomes "file-2", so the third, which asks for that name, is
// dropped as a duplicate; the fourth is still "file-4" although only two files were kept before
// it. The first holder of an id wins, whether its id was given or made up.
TEST(ShowcaseRead, DefaultAndDuplicateFileIDs) {
  ShowcaseProject proj;
  // The files exist so that no "file is missing" warnings mix with the ones under test.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) proj.Write(name, "x");
  proj.ManifestJson(ManifestWith({
      {{"path", "a.txt"}},
      {{"path", "b.txt"}},
      {{"id", "file-2"}, {"path", "c.txt"}},
      {{"path", "d.txt"}},  // becomes "file-4"
      {{"id", "   "}, {"path", "../x"}, {"label", "Bad"}},
      {{"id", "file-1"}, {"path", "a.txt"}},
  }));
  ProjectShowcase s = proj.Read();
  std::vector<std::string> ids;
  for (const auto& f : s.Files) ids.push_back(f.ID);
  EXPECT_THAT(ids, ElementsAre("file-1", "file-2", "file-4"));
  // A dropped entry is named in its warning by its label when it has one, here "Bad", and not by
  // the path it asked for.
  EXPECT_THAT(s.Warnings, ElementsAre("duplicate showcase file id ignored: file-2",
                                      "Bad ignored: file path escapes project",
                                      "duplicate showcase file id ignored: file-1"));
}

// Each kind of thing a listed path can lead to. None of them removes the entry; problems show up
// in Exists, Error and a warning.
TEST(ShowcaseRead, FilesOnDisk) {
  ShowcaseProject proj;
  proj.Write("sized.bin", std::string(25, 'x'));
  // Same 25 bytes as sized.bin, but declared as 10 in the manifest, so the two entries show when
  // the disk size is used and when it is not.
  proj.Write("declared.bin", std::string(25, 'x'));
  proj.Write("outside/secret.txt", "secret");
  // The target is a regular file next to the link, so the refusal is about the link itself and not
  // about where it leads.
  ASSERT_EQ(::symlink("sized.bin", proj.local("link.bin").c_str()), 0);
  // Here the last part of the listed path, secret.txt, is a regular file and only its parent is a
  // link. Checking just the final component would let it through.
  ASSERT_EQ(::symlink((proj.working() + "/outside").c_str(), proj.local("via").c_str()), 0);
  // A plain read-only open of a fifo waits for a writer, and none ever comes here. Inspection that
  // opened the path in blocking mode would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(proj.local("pipe").c_str(), 0600), 0);
  ASSERT_TRUE(MakeDirs(proj.local("folder"), 0700).ok());
  proj.ManifestJson(ManifestWith(
      {
          {{"id", "sized"}, {"path", "sized.bin"}},
          {{"id", "declared"}, {"path", "declared.bin"}, {"sizeBytes", 10}},
          {{"id", "gone"}, {"path", "gone.png"}},
          {{"id", "link"}, {"path", "link.bin"}},
          {{"id", "via"}, {"path", "via/secret.txt"}},
          {{"id", "pipe"}, {"path", "pipe"}},
          {{"id", "folder"}, {"path", "folder"}},
          {{"id", "under-file"}, {"path", "sized.bin/x"}},
      },
      {{"card", {{"posterFileId", "gone"}}}, {"primaryFileId", "gone"}}));
  ProjectShowcase s = proj.Read();
  // All eight entries must survive, and the loop below relies on this count to index want safely.
  ASSERT_EQ(s.Files.size(), 8u);
  // Rows are matched to files by position, so they must stay in the order of the manifest above.
  struct Want {
    bool exists;
    int64_t size;
    const char* error;
  } want[] = {
      {true, 25, ""},
      {true, 10, ""},
      {false, 0, "file is missing"},
      {false, 0, "symlinks are not supported"},
      {false, 0, "symlinks are not supported"},  // a link on the way counts too
      {false, 0, "not a regular file"},
      {false, 0, "file is a directory"},
      {false, 0, "Not a directory"},
  };
  for (size_t i = 0; i < s.Files.size(); ++i) {
    const ShowcaseFile& f = s.Files[i];
    EXPECT_EQ(f.Exists, want[i].exists) << f.ID;
    EXPECT_EQ(f.SizeBytes, want[i].size) << f.ID;
    // A substring is enough because some of these texts come from the system, such as "Not a
    // directory" for a path that goes on below a regular file.
    EXPECT_THAT(f.Error, HasSubstr(want[i].error)) << f.ID;
    // Every string contains the empty string, so the check above proves nothing for files that
    // should have no error. This one does.
    if (std::string(want[i].error).empty()) {
      EXPECT_EQ(f.Error, "") << f.ID;
    }
  }
  // A listed file that is not on disk stays a valid reference.
  EXPECT_EQ(s.Card.PosterFileID, "gone");
  // The pipe and the path below a file share one general warning, and only the Error of each file
  // tells them apart. The card and primary references to "gone" add no warnings of their own.
  EXPECT_THAT(s.Warnings,
              ElementsAre("showcase file is missing: gone.png",
                          "showcase file is an unsupported symlink: link.bin",
                          "showcase file is an unsupported symlink: via/secret.txt",
                          "showcase file could not be inspected: pipe",
                          "showcase file is a directory: folder",
                          "showcase file could not be inspected: sized.bin/x"));
}

TEST(ShowcaseRead, LinkedManifestIsRefused) {
  ShowcaseProject proj;
  // The content is a valid manifest that would be accepted at the proper path, so only the link
  // can cause the refusal.
  proj.Write("elsewhere.json", R"({"schema":"app-stream-showcase","schemaVersion":1})");
  ASSERT_TRUE(MakeDirs(proj.local("showcase"), 0700).ok());
  // A relative target is resolved from the link's own directory, showcase/, so one step up is
  // needed to reach elsewhere.json.
  ASSERT_EQ(::symlink("../elsewhere.json", proj.local("showcase/showcase.json").c_str()), 0);
  ProjectShowcase s = proj.Read();
  EXPECT_FALSE(s.Available);
  EXPECT_THAT(s.Error, HasSubstr("symbolic link"));
}

TEST(ShowcaseRead, EveryFileDroppedWarnsLastButOne) {
  ShowcaseProject proj;
  // The visibility is compared without regard to case or outer spaces, so " Internal " still hides
  // the file. x.txt is never written, yet no missing-file warning is expected: an internal file is
  // dropped before the disk matters.
  proj.ManifestJson(ManifestWith({{{"id", "x"}, {"path", "x.txt"}, {"visibility", " Internal "}}},
                                 {{"primaryFileId", "x"},
                                  {"card", {{"posterFileId", "x"}, {"primaryViewId", "v"}}}}));
  ProjectShowcase s = proj.Read();
  // Losing every file does not make the manifest unusable; the result stays available with an
  // empty list.
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.Files.empty());
  // The two references are treated differently: the unknown primary id is kept as written and only
  // warned about, while the card's poster id is cleared.
  EXPECT_EQ(s.PrimaryFileID, "x");
  EXPECT_EQ(s.Card.PosterFileID, "");
  // The general warning about having no displayable files comes after the card's warnings but
  // before the one for the primary file, which closes the list.
  EXPECT_THAT(s.Warnings,
              ElementsAre("x.txt ignored: internal showcase files are not displayable",
                          "showcase card primary view is missing or invalid: v",
                          "showcase card poster file is missing or invalid: x",
                          "showcase manifest does not reference any displayable project files",
                          "primary showcase file is missing or invalid: x"));
}

// A colour is "#" followed by exactly three or six hex digits. Others become an empty string, not
// an error, so a bad colour never costs the entry that holds it.
TEST(ShowcaseRead, Colours) {
  for (const char* ok : {"#ABC", "#a1b2c3", " #abc "}) {
    // Only the outer spaces go; the case of the digits is kept, so "#ABC" is not folded to "#abc".
    EXPECT_EQ(cleanShowcaseAccentColor(ok), TrimSpace(ok)) << ok;
  }
  for (const char* bad : {"#abcd", "red", "#12345g", "#", "abc", "#ab", "#abcdefa"}) {
    EXPECT_EQ(cleanShowcaseAccentColor(bad), "") << bad;
  }
}

// Lists are cut at their caps without a warning being checked here: 100 markers, 100 annotations
// and 20 notes.
TEST(ShowcaseRead, CapsAndCamera) {
  ShowcaseProject proj;
  Json markers = Json::array();
  for (int i = 0; i < 150; ++i) markers.push_back({{"label", fmt::format("m{}", i)}});
  Json annotations = Json::array();
  for (int i = 0; i < 120; ++i) {
    annotations.push_back({{"label", "a"}, {"position", {1, 2, 3}}});
  }
  Json notes = Json::array();
  for (int i = 0; i < 25; ++i) {
    // The empty notes test what the cap counts. Empties are skipped first, so 20 real notes remain
    // and the last is "note 19"; counting raw entries would stop at "note 9".
    notes.push_back("");
    notes.push_back(fmt::format("note {}", i));
  }
  Json views = Json::array();
  // A position needs exactly three numbers, so the target with four is dropped while the position
  // beside it survives. The field of view of 180.5 is just over the limit.
  views.push_back({{"markers", markers},
                   {"annotations", annotations},
                   {"camera", {{"target", {1, 2, 3, 4}}, {"position", {1, 2, 3}}, {"fovDegrees", 180.5}}}});
  // These values bracket the accepted range, which is above 0 and up to and including 180. 0
  // stands for "not set" in the result, so -5 and 0 end up the same.
  for (double fov : {180.0, 0.0, -5.0, 0.5}) views.push_back({{"camera", {{"fovDegrees", fov}}}});
  proj.ManifestJson(ManifestWith(Json::array(), {{"views", views},
                                                 {"provenance", {{"notes", notes}}}}));
  ProjectShowcase s = proj.Read();
  // Views that hold only a camera are kept, and the fixed indexes below depend on all five being
  // there.
  ASSERT_EQ(s.Views.size(), 5u);
  const ShowcaseView& v = s.Views[0];
  ASSERT_EQ(v.Markers.size(), 100u);
  // The cap keeps the front of the list: m0 to m99 stay and m100 to m149 go.
  EXPECT_EQ(v.Markers.back().Label, "m99");
  EXPECT_EQ(v.Annotations.size(), 100u);
  EXPECT_TRUE(v.Camera.Target.empty());
  EXPECT_EQ(v.Camera.Position.size(), 3u);
  EXPECT_EQ(v.Camera.FovDegrees, 0);
  EXPECT_EQ(s.Views[1].Camera.FovDegrees, 180);
  EXPECT_EQ(s.Views[2].Camera.FovDegrees, 0);
  EXPECT_EQ(s.Views[3].Camera.FovDegrees, 0);
  EXPECT_EQ(s.Views[4].Camera.FovDegrees, 0.5);
  ASSERT_EQ(s.Provenance.Notes.size(), 20u);
  EXPECT_EQ(s.Provenance.Notes.back(), "note 19");
  std::vector<std::string> ids;
  for (const auto& view : s.Views) ids.push_back(view.ID);
  // Views without an id are numbered by position from 1, in the same way as files.
  EXPECT_THAT(ids, ElementsAre("view-1", "view-2", "view-3", "view-4", "view-5"));
}

// Limits count bytes, not characters. The title has 100 characters in 200 bytes and is cut to 180
// bytes, which leaves 90 characters; a limit of 180 characters would have kept it whole. Each
// character takes two bytes and 180 is even, so the cut falls between two of them.
TEST(ShowcaseRead, TextsAreCutAtTheirLimits) {
  ShowcaseProject proj;
  std::string longTitle;
  for (int i = 0; i < 100; ++i) longTitle += "\xC3\xA9";  // 200 bytes of "é"
  proj.ManifestJson(ManifestWith(Json::array(), {{"title", longTitle + "   "},
                                                 {"id", std::string(200, 'i')},
                                                 {"createdAt", "  when  \n"}}));
  ProjectShowcase s = proj.Read();
  EXPECT_EQ(s.Title, longTitle.substr(0, 180));
  // Ids have a smaller limit than titles: 96 of the 200 bytes remain.
  EXPECT_EQ(s.ID, std::string(96, 'i'));
  // createdAt is only trimmed and not parsed as a date, since "when" passes.
  EXPECT_EQ(s.CreatedAt, "when");
}

}  // namespace
}  // namespace tavrel::project
