/*
 * Exercises the preview and artifact checks at two levels. The media type, SVG, text and ranking
 * helpers are called directly with literal input, while the public operations run against a
 * ShowcaseProject, a fixture with real files on disk and a manifest. A typical test writes files,
 * writes a manifest that refers to them, and then compares the returned record or its JSON. The
 * operations read the manifest again on each call, so one test can rewrite it and ask again.
 * Several tests compare exact error texts, so rewording a message means changing them too.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "project/showcase.h"
#include "project/showcase_internal.h"
#include "project/showcase_test_fixture.h"

namespace tavrel::project {
namespace {

using testing::ManifestWith;
using testing::PngBytes;
using testing::ShowcaseProject;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect width="1"/></svg>)";

// ---- media types ----

TEST(ShowcasePreview, MediaTypeTable) {
  // Only the leading signature matters to the sniffer; the NUL bytes are padding.
  std::string gif = "GIF89a" + std::string(10, '\0');
  std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(8, '\0');
  // The length is given because the literal contains NUL bytes: 4 for "RIFF", 4 for the size field
  // and 8 for "WEBPVP8 " make 16. Without it the string would end after 5 bytes.
  std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  struct Case {
    const char* declared;
    const char* path;
    // A bare literal converts only up to its first NUL. The first .glb row therefore holds 5
    // bytes, which is enough for a prefix test, while the text row with a NUL inside passes its
    // length explicitly.
    std::string content;
    const char* dataType;  // "" when no data URL
    const char* textType;  // "" when no text (only asked without a data URL)
  } cases[] = {
      // Raster images by content alone, before every other family.
      {"audio/mpeg", "render.png", PngBytes(), "image/png", ""},
      {"", "notes.txt", PngBytes(), "image/png", ""},
      {"", "a.bin", gif, "image/gif", ""},
      {"", "a.bin", jpeg, "image/jpeg", ""},
      {"", "a.bin", webp, "image/webp", ""},
      // SVG by name or declared type, and only when safe; no raster test.
      {"", "a.svg", kSvg, "image/svg+xml", ""},
      {" Image/SVG+XML ; charset=utf-8", "a.bin", kSvg, "image/svg+xml", ""},
      {"", "a.SVG", PngBytes(), "", ""},
      {"", "a.svg", "<svg><script>alert(1)</script></svg>", "", ""},
      {"text/plain", "a.svg", "<svg><script>alert(1)</script></svg>", "", "text/plain"},
      {"", "a.svg", "", "", ""},
      // Audio and video: declared type first, then extension; no content test.
      {"audio/x-wav", "a.mp3", "x", "audio/x-wav", ""},
      {"", "a.m4a", "x", "audio/mp4", ""},
      {"", "a.MP3", "x", "audio/mpeg", ""},
      {"", "a.oga", "x", "audio/ogg", ""},
      {"", "a.flac", "x", "audio/flac", ""},
      {"", "a.m4v", "x", "video/mp4", ""},
      {"", "a.ogv", "x", "video/ogg", ""},
      {"", "dir.webm/clip.webm", "x", "video/webm", ""},
      {"audio/aac", "a.bin", "x", "", ""},
      // glTF.
      {"", "m.glb", "glTF\x02\0\0\0", "model/gltf-binary", ""},
      {"", "m.glb", "glT", "", ""},
      {"model/gltf-binary", "m.gltf", R"({"asset":{"version":"2.0"}})", "", ""},
      {"", "m.gltf", R"({"asset":{"version":"2.0"}})", "model/gltf+json", ""},
      {"", "m.gltf", R"({"Asset":{"Version":"2.0"}})", "model/gltf+json", ""},
      {"", "m.gltf", R"({"asset":{"version":"  "}})", "", ""},
      {"", "m.gltf", R"({"asset":{}})", "", ""},
      {"", "m.gltf", R"({"asset":{"version":2}})", "", ""},
      {"", "m.gltf", R"({"asset":{"version":"2.0"}} {})", "", ""},
      // PDF after a byte-order mark and blank lines.
      {"", "d.pdf", "\xEF\xBB\xBF\r\n \t%PDF-1.7\n", "application/pdf", ""},
      {"application/pdf", "d.bin", "%PDF-", "application/pdf", ""},
      {"", "d.pdf", "%PDF", "", ""},
      // Text.
      {"", "a.txt", "hello", "", "text/plain"},
      {"", "a.csv", "a,b", "", "text/csv"},
      {"", "a.tsv", "a\tb", "", "text/tab-separated-values"},
      {"", "a.markdown", "# x", "", "text/markdown"},
      {"", "a.md", "# x", "", "text/markdown"},
      {"", "a.json", "{}", "", "application/json"},
      {"text/csv", "a.md", "a,b", "", "text/csv"},
      {"", "a.txt", std::string("a\0b", 3), "", ""},
      {"", "a.txt", "bad \xC3(", "", ""},
      {"", "a.txt", "", "", "text/plain"},
      {"", "README", "hello", "", ""},
      {"", ".txt/none", "hello", "", ""},
  };
  // Follows the order used by readShowcaseFilePreview, where the text type is asked for only when
  // no data URL type was found. That is why rows with a data type leave the text column empty.
  for (const Case& c : cases) {
    // Names the failing row, since all rows share the same two expectations.
    SCOPED_TRACE(std::string(c.declared) + " " + c.path);
    std::string dataType = previewDataURLMediaType(c.declared, c.path, c.content);
    EXPECT_EQ(dataType, c.dataType);
    if (dataType.empty()) {
      EXPECT_EQ(previewTextMediaType(c.declared, c.path, c.content), c.textType);
    }
  }
}

TEST(ShowcasePreview, SvgSafety) {
  // The entries cover each rule of the check, with variations in case, spacing and quoting. The
  // last one has no "<svg" at all.
  const char* unsafe[] = {
      "<svg onload =\"x()\"></svg>",
      "<svg\n\tonclick=\"x()\"></svg>",
      "<svg/onload=alert(1)>",
      "<SVG><a href = ' javascript:alert(1)'>x</a></SVG>",
      "<svg><a xlink:href=\"https://example.com/\">x</a></svg>",
      "<svg><image href=\"http://example.com/a.png\"/></svg>",
      "<svg><rect style=\"fill:url( 'https://example.com/p')\"/></svg>",
      "<svg><rect style=\"fill:url(javascript:x)\"/></svg>",
      "<svg><ScRiPt>x</script></svg>",
      "<svg><foreignObject><div/></foreignObject></svg>",
      "<html><body>no svg</body></html>",
  };
  for (const char* svg : unsafe) EXPECT_FALSE(svgPreviewSafe(svg)) << svg;
  // Near misses that must pass: namespace addresses, links and fills within the document, "one =
  // two" straight after a tag, and a byte that is not valid UTF-8.
  const char* safe[] = {
      R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"/>)",
      "<svg><a href=\"#local\">x</a><rect style=\"fill:url(#grad)\"/></svg>",
      "<svg><text>one = two</text></svg>",
      "<?xml version=\"1.0\"?>\n<svg>\xff</svg>",
  };
  for (const char* svg : safe) EXPECT_TRUE(svgPreviewSafe(svg)) << svg;
}

TEST(ShowcasePreview, TextCutAtItsByteLimit) {
  // The limit itself is allowed, so 65536 bytes come back whole and without the marker.
  std::string exact(65536, 'a');
  EXPECT_EQ(previewText(exact), std::make_pair(exact, false));

  // One byte over the limit loses that byte and gains the marker.
  auto [cut, truncated] = previewText(exact + "b");
  EXPECT_TRUE(truncated);
  EXPECT_EQ(cut, exact + "\n[truncated]");

  // A three-byte character across the limit is left out whole.
  std::string straddle = std::string(65534, 'a') + "\xE2\x82\xAC" + "tail";
  std::tie(cut, truncated) = previewText(straddle);
  EXPECT_TRUE(truncated);
  // The character takes up bytes 65535 to 65537, so a cut at 65536 would split it; the text ends
  // at 65534 instead.
  EXPECT_EQ(cut, std::string(65534, 'a') + "\n[truncated]");
}

TEST(ShowcasePreview, ByteLimitText) {
  // Limits from 1048576 bytes up are given in MB and smaller ones in KB, both rounded down. 1536 *
  // 1024 + 1 is a little over one and a half MB and still prints as "1 MB".
  EXPECT_EQ(formatPreviewByteLimit(8388608), "8 MB");
  EXPECT_EQ(formatPreviewByteLimit(1048576), "1 MB");
  EXPECT_EQ(formatPreviewByteLimit(1048575), "1023 KB");
  EXPECT_EQ(formatPreviewByteLimit(1536 * 1024 + 1), "1 MB");
  EXPECT_EQ(formatPreviewByteLimit(2048), "2 KB");
}

// ---- one file ----

ProjectFilePreview filePreview(const ShowcaseProject& proj, std::string_view id) {
  // Reads the manifest and the file anew on each call, so tests can change the disk between two
  // calls.
  auto p = ReadProjectShowcaseFilePreview(proj.store(), Background(), ShowcaseProject::kID, id);
  EXPECT_TRUE(p.ok()) << p.error().message();
  // Returns an empty preview after a failed read, so the test goes on to its other checks without
  // dereferencing a failed result.
  return p.ok() ? *p : ProjectFilePreview{};
}

TEST(ShowcasePreview, FilePreview) {
  ShowcaseProject proj;
  proj.Write("img/poster.png", PngBytes());
  proj.Write("notes.md", "# Notes\n");
  proj.Write("blob.bin", "\x01\x02");
  // The poster is declared "text/plain" although it holds PNG bytes, to show that the content
  // decides. "gone" is listed but was not written to disk.
  proj.ManifestJson(ManifestWith({
      {{"id", "poster"},
       {"path", "img/poster.png"},
       {"role", "poster"},
       {"kind", "image"},
       {"label", "Poster"},
       {"mediaType", "text/plain"},
       {"width", 4},
       {"height", 3},
       {"alt", "A poster"}},
      {{"id", "notes"}, {"path", "notes.md"}},
      {{"id", "blob"}, {"path", "blob.bin"}},
      {{"id", "gone"}, {"path", "gone.png"}},
  }));

  // The spaces around the ID are trimmed before the lookup.
  ProjectFilePreview png = filePreview(proj, "  poster ");
  // Compares the whole JSON text, which fixes the key order and the omission of empty fields:
  // "text" and "error" are absent, while "truncated" is written although false.
  EXPECT_EQ(DumpJson(ToJson(png)),
            R"({"projectId":"proj_0123456789abcdef","available":true,"fileId":"poster",)"
            R"("label":"Poster","role":"poster","kind":"image","path":"img/poster.png",)"
            R"("area":"working","areaPath":"img/poster.png","mediaType":"image/png",)"
            R"("sizeBytes":16,"width":4,"height":3,"alt":"A poster","dataUrl":"data:image/png;)"
            R"(base64,iVBORw0KGgoAAAANSUhEUg==","truncated":false})");

  // No type is declared here, so the .md extension supplies it.
  ProjectFilePreview md = filePreview(proj, "notes");
  EXPECT_TRUE(md.Available);
  EXPECT_EQ(md.MediaType, "text/markdown");
  EXPECT_EQ(md.Text, "# Notes\n");
  EXPECT_EQ(md.DataURL, "");

  // Three kinds of failure: a file of no supported type, a listed file that is not on disk, and an
  // ID the manifest does not contain.
  EXPECT_EQ(filePreview(proj, "blob").Error, "showcase file is not previewable");
  EXPECT_EQ(filePreview(proj, "gone").Error, "file is missing");
  EXPECT_EQ(filePreview(proj, "nope").Error, "showcase file is missing or invalid: nope");
  // The preview still names the ID that was asked for.
  EXPECT_EQ(filePreview(proj, "nope").FileID, "nope");

  // Each preview reads the files again: a file replaced by a link is refused.
  ASSERT_EQ(::unlink(proj.local("notes.md").c_str()), 0);
  // The link points at an existing file of the project, so the refusal is about the link and not
  // about a missing target.
  ASSERT_EQ(::symlink("img/poster.png", proj.local("notes.md").c_str()), 0);
  EXPECT_EQ(filePreview(proj, "notes").Error, "symlinks are not supported");
}

TEST(ShowcasePreview, ShowcaseNotAvailable) {
  ShowcaseProject proj;
  // No manifest has been written yet at this point.
  EXPECT_EQ(filePreview(proj, "x").Error, "showcase manifest is not available");
  // A truncated document: the manifest exists but does not parse, so its own error replaces the
  // general message.
  proj.Manifest("{");
  ProjectFilePreview p = filePreview(proj, "x");
  EXPECT_THAT(p.Error, ::testing::StartsWith("showcase manifest is invalid: "));
  EXPECT_EQ(p.ProjectID, ShowcaseProject::kID);
  auto best = ReadProjectShowcasePreview(proj.store(), Background(), ShowcaseProject::kID);
  ASSERT_TRUE(best.ok());
  // Both operations pass on the showcase's error unchanged.
  EXPECT_EQ(best->Error, p.Error);

  // An already cancelled context fails the Result itself, unlike a bad manifest, which is reported
  // inside a successful one.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(ReadProjectShowcasePreview(proj.store(), ctx, ShowcaseProject::kID).ok());
  EXPECT_FALSE(ReadProjectShowcaseFilePreview(proj.store(), ctx, ShowcaseProject::kID, "x").ok());
  EXPECT_FALSE(VerifyProjectArtifacts(proj.store(), ctx, ShowcaseProject::kID).ok());
  // The context is live here, so the failure comes from looking up an unknown project.
  EXPECT_FALSE(ReadProjectShowcasePreview(proj.store(), Background(), "proj_ffffffffffffffff").ok());
}

// 8 MiB is previewed; one byte more is refused with the size found.
TEST(ShowcasePreview, SizeLimit) {
  // The files hold real bytes and not just a large recorded size, because the limit is tested
  // against what is found on disk.
  ShowcaseProject proj;
  proj.Write("exact.txt", std::string(8388608, 'a'));
  proj.Write("over.txt", std::string(8388609, 'a'));
  // The recorded size of 5 is wrong for both files, so the expectations below can only hold if the
  // measured size is reported.
  proj.ManifestJson(ManifestWith({{{"id", "exact"}, {"path", "exact.txt"}, {"sizeBytes", 5}},
                                  {{"id", "over"}, {"path", "over.txt"}, {"sizeBytes", 5}}}));
  ProjectFilePreview exact = filePreview(proj, "exact");
  EXPECT_TRUE(exact.Available) << exact.Error;
  EXPECT_EQ(exact.SizeBytes, 8388608);
  // Two limits apply: the file is small enough to preview, but its text is still cut at 65536
  // bytes.
  EXPECT_TRUE(exact.Truncated);
  // 65536 bytes of text and the 12 bytes of the marker make 65548.
  EXPECT_EQ(exact.Text.size(), 65536 + std::string_view("\n[truncated]").size());

  ProjectFilePreview over = filePreview(proj, "over");
  EXPECT_FALSE(over.Available);
  EXPECT_EQ(over.Error, "showcase preview is too large; maximum is 8 MB");
  EXPECT_EQ(over.SizeBytes, 8388609);
}

// ---- best preview ----

std::string bestPreviewID(const ShowcaseProject& proj) {
  // Folds the outcome into one string so that a test can compare a single value: the chosen file's
  // ID, "error: " with the message, or "<error>" when the call itself failed.
  auto p = ReadProjectShowcasePreview(proj.store(), Background(), ShowcaseProject::kID);
  EXPECT_TRUE(p.ok());
  return !p.ok() ? "<error>" : p->Available ? p->FileID : "error: " + p->Error;
}

TEST(ShowcasePreview, BestPreviewOrder) {
  ShowcaseProject proj;
  proj.Write("a.txt", "a");
  proj.Write("b.txt", "b");
  proj.Write("poster.png", PngBytes());
  proj.Write("poster-small.png", PngBytes());
  // Has neither the "glTF" prefix needed for a model nor a text extension, so it cannot be
  // previewed either way.
  proj.Write("broken.glb", "nope");
  proj.Write("role-preview.png", PngBytes());
  // The cases below address these entries by index; the poster must stay at index 3.
  Json files = {
      {{"id", "a"}, {"path", "a.txt"}},
      {{"id", "b"}, {"path", "b.txt"}},
      {{"id", "role"}, {"path", "role-preview.png"}, {"role", "preview"}},
      {{"id", "poster"}, {"path", "poster.png"}},
  };

  // The card's poster beats a file whose role is "preview".
  proj.ManifestJson(ManifestWith(files, {{"card", {{"posterFileId", "poster"}}}}));
  // The poster is the first preferred file and ranks -1000, against -200 for the role "preview".
  EXPECT_EQ(bestPreviewID(proj), "poster");

  // A poster that names a preview file yields that file first.
  Json withSmall = files;
  // Only the poster names "small"; the card does not mention it.
  withSmall[3]["previewFileId"] = "small";
  withSmall.push_back({{"id", "small"}, {"path", "poster-small.png"}});
  proj.ManifestJson(ManifestWith(withSmall, {{"card", {{"posterFileId", "poster"}}}}));
  // The preferred list is "small", "poster", so "small" ranks -1000 and the poster -999.
  EXPECT_EQ(bestPreviewID(proj), "small");

  // An unpreviewable poster: the next in preview order, the role "preview".
  Json broken = files;
  broken[3] = {{"id", "poster"}, {"path", "broken.glb"}};
  proj.ManifestJson(ManifestWith(broken, {{"card", {{"posterFileId", "poster"}}}}));
  // The broken poster is still tried first, but "not previewable" lets the search go on to the
  // file ranked -200.
  EXPECT_EQ(bestPreviewID(proj), "role");

  // The primary view's files come before the showcase's primary file.
  proj.ManifestJson(ManifestWith(
      files, {{"primaryFileId", "a"},
              {"card", {{"primaryViewId", "v"}}},
              {"views", {{{"id", "v"}, {"fileIds", {"b"}}, {"waveformFileId", "poster"}}}}}));
  // The view supplies "b" at -1000 and the primary file "a" follows at -999. The waveformFileId
  // set on the view does not bring the poster ahead of them.
  EXPECT_EQ(bestPreviewID(proj), "b");

  // Equal ranks keep manifest order.
  proj.ManifestJson(ManifestWith({files[0], files[1]}));
  // Both files rank 0 here, so only their order in the manifest decides; the swapped list below
  // gives the other one.
  EXPECT_EQ(bestPreviewID(proj), "a");
  proj.ManifestJson(ManifestWith({files[1], files[0]}));
  EXPECT_EQ(bestPreviewID(proj), "b");
}

// Works on a showcase built in memory, since ranking reads no files.
TEST(ShowcasePreview, PreviewRanks) {
  ProjectShowcase s;
  // Sets only the ID and the two fields that feed the rank of a file that is not preferred.
  auto file = [](std::string id, std::string role, std::string kind) {
    ShowcaseFile f;
    f.ID = std::move(id);
    f.Role = std::move(role);
    f.Kind = std::move(kind);
    return f;
  };
  s.Files = {file("plain", "", ""),       file("img", "", "image"),   file("Final", "Final", ""),
             file("final", "final", ""),  file("thumb", "thumbnail", "vector"),
             file("vec", "", "vector"),   file("primary", "", "")};
  s.PrimaryFileID = "primary";
  std::vector<std::string> order;
  for (const auto& f : sortedShowcasePreviewFiles(s)) order.push_back(f.ID);
  // The ranks are primary -1000, thumb -200, final -150, img and vec -100, plain and Final 0. Ties
  // keep the list order, and "Final" gets no bonus because roles are case-sensitive.
  EXPECT_THAT(order, ElementsAre("primary", "thumb", "final", "img", "vec", "plain", "Final"));
}

TEST(ShowcasePreview, BestPreviewFailures) {
  ShowcaseProject proj;
  proj.Write("blob.bin", "x");
  proj.Write("other.bin", "y");
  // With nothing but an unsupported file, the general message about the manifest is returned and
  // not the one about the file.
  proj.ManifestJson(ManifestWith({{{"id", "blob"}, {"path", "blob.bin"}}}));
  EXPECT_EQ(bestPreviewID(proj), "error: showcase manifest does not reference a previewable artifact");

  // A real failure is reported in place of "not previewable".
  proj.ManifestJson(ManifestWith({{{"id", "blob"}, {"path", "blob.bin"}},
                                  {{"id", "gone"}, {"path", "gone.png"}},
                                  {{"id", "other"}, {"path", "other.bin"}}}));
  auto p = ReadProjectShowcasePreview(proj.store(), Background(), ShowcaseProject::kID);
  ASSERT_TRUE(p.ok());
  // "blob" comes earlier but is merely not previewable, and "other" after it does not displace a
  // failure already recorded.
  EXPECT_EQ(p->FileID, "gone");
  EXPECT_EQ(p->Error, "file is missing");

  // An empty file list ends in the same message, as there is nothing to try.
  proj.ManifestJson(ManifestWith(Json::array()));
  EXPECT_EQ(bestPreviewID(proj), "error: showcase manifest does not reference a previewable artifact");
}

TEST(ShowcasePreview, SupportSummary) {
  ShowcaseProject proj;
  const auto id = ShowcaseProject::kID;
  // When the preview is not wanted there is no summary at all, not an empty one.
  EXPECT_EQ(supportShowcasePreview(proj.store(), Background(), id, false), std::nullopt);

  proj.Write("p.png", PngBytes());
  // The alt text is given to show that the summary leaves it out.
  proj.ManifestJson(ManifestWith({{{"id", "p"}, {"path", "p.png"}, {"alt", "alt text"}}}));
  auto s = supportShowcasePreview(proj.store(), Background(), id, true);
  ASSERT_TRUE(s.has_value());
  // The three flags at the end are written even when false, and the image data appears only as
  // "dataAvailable".
  EXPECT_EQ(DumpJson(ToJson(*s)),
            R"({"projectId":"proj_0123456789abcdef","available":true,"fileId":"p","label":"p.png",)"
            R"("path":"p.png","area":"working","areaPath":"p.png","mediaType":"image/png",)"
            R"("sizeBytes":16,"dataAvailable":true,"textAvailable":false,"truncated":false})");

  proj.Write("t.txt", "text");
  proj.ManifestJson(ManifestWith({{{"id", "t"}, {"path", "t.txt"}}}));
  s = supportShowcasePreview(proj.store(), Background(), id, true);
  ASSERT_TRUE(s.has_value());
  // Text and data are exclusive: a text preview has no data URL.
  EXPECT_TRUE(s->TextAvailable);
  EXPECT_FALSE(s->DataAvailable);

  s = supportShowcasePreview(proj.store(), Background(), "proj_ffffffffffffffff", true);
  // An unknown project still gives a summary, which carries the error and the requested ID.
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->Available);
  EXPECT_EQ(s->ProjectID, "proj_ffffffffffffffff");
  EXPECT_NE(s->Error, "");
}

// ---- artifact checks ----

TEST(ShowcaseVerify, EveryStatus) {
  ShowcaseProject proj;
  // One content of 8 bytes for all the small files, so a single digest serves every case and only
  // the manifest entries differ.
  const std::string content = "artifact";
  const std::string digest = Sha256Hex(content);
  for (const char* name : {"plain.bin", "match.bin", "upper.bin", "short.bin", "long.bin",
                           "wrong.bin", "size.bin"}) {
    proj.Write(name, content);
  }
  // The folder and the link below exist on disk, so they are refused for their type and not as
  // missing.
  ASSERT_TRUE(MakeDirs(proj.local("folder"), 0700).ok());
  ASSERT_EQ(::symlink("plain.bin", proj.local("link.bin").c_str()), 0);
  {
    // A sparse file just past the hashing limit.
    int fd = ::open(proj.local("huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 536870913 is 512 MiB plus one byte. ftruncate sets the size without writing data, and the
    // size is refused before any hashing.
    ASSERT_EQ(::ftruncate(fd, 536870913), 0);
    ::close(fd);
  }
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The order of the entries must match `want` below, which is compared by index. "short" has 63
  // hex digits and "long" 65, one to either side of the 64 required; "upper" also has spaces that
  // must be trimmed.
  proj.ManifestJson(ManifestWith({
      {{"id", "plain"}, {"path", "plain.bin"}},
      {{"id", "match"}, {"path", "match.bin"}, {"checksumSha256", digest}},
      {{"id", "upper"}, {"path", "upper.bin"}, {"checksumSha256", " " + upper + " "}},
      {{"id", "short"}, {"path", "short.bin"}, {"checksumSha256", digest.substr(1)}},
      {{"id", "long"}, {"path", "long.bin"}, {"checksumSha256", digest + "0"}},
      {{"id", "wrong"}, {"path", "wrong.bin"}, {"checksumSha256", Sha256Hex("other")}},
      {{"id", "size"}, {"path", "size.bin"}, {"sizeBytes", 3}, {"checksumSha256", digest}},
      {{"id", "huge"}, {"path", "huge.bin"}, {"checksumSha256", digest}},
      {{"id", "gone"}, {"path", "gone.bin"}},
      {{"id", "folder"}, {"path", "folder"}},
      {{"id", "link"}, {"path", "link.bin"}},
  }));
  auto v = VerifyProjectArtifacts(proj.store(), Background(), ShowcaseProject::kID);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->Available);
  // A single unverified file is enough to make the whole result not OK.
  EXPECT_FALSE(v->OK);
  EXPECT_EQ(v->Summary, "Some showcase artifacts need attention.");
  // The warnings are those of the showcase itself, passed through.
  EXPECT_EQ(v->Warnings, proj.Read().Warnings);
  // The expected outcome for each manifest entry. An empty status means that the file was rejected
  // before its checksum was considered; "matched" with a size error shows that the two checks are
  // independent.
  struct Want {
    bool verified;
    const char* status;
    const char* error;
  } want[] = {
      {true, "not-provided", ""},
      {true, "matched", ""},
      {true, "matched", ""},
      {false, "invalid", "checksum metadata is invalid"},
      {false, "invalid", "checksum metadata is invalid"},
      {false, "mismatch", "checksum does not match showcase metadata"},
      {false, "matched", "file size does not match showcase metadata"},
      {false, "skipped-large", "file is too large for local checksum verification"},
      {false, "", "file is missing"},
      {false, "", "file is a directory"},
      {false, "", "symlinks are not supported"},
  };
  // Must stop the test on a mismatch, because the loop uses the same index for both arrays.
  ASSERT_EQ(v->Files.size(), std::size(want));
  for (size_t i = 0; i < v->Files.size(); ++i) {
    const ArtifactVerificationFile& f = v->Files[i];
    SCOPED_TRACE(f.ID);
    EXPECT_EQ(f.Verified, want[i].verified);
    EXPECT_EQ(f.ChecksumStatus, want[i].status);
    EXPECT_EQ(f.Error, want[i].error);
  }
  EXPECT_EQ(v->Files[2].ChecksumSha256, digest);  // reported in lower case
  // Entry 6 is "size": 8 bytes on disk against the 3 in the manifest, and both numbers are kept.
  EXPECT_EQ(v->Files[6].SizeBytes, 8);
  EXPECT_EQ(v->Files[6].ExpectedSize, 3);
  // Entry 8 is "gone", which is listed but was not created.
  EXPECT_FALSE(v->Files[8].Exists);
  // The manifest gives no size for this entry, yet the expected size is 8, taken over from the
  // showcase as read. The unset role and kind are left out.
  EXPECT_EQ(DumpJson(ToJson(v->Files[1])),
            R"({"id":"match","label":"match.bin","path":"match.bin","area":"working",)"
            R"("areaPath":"match.bin","exists":true,"verified":true,"sizeBytes":8,)"
            R"("expectedSize":8,"checksumSha256":")" +
                digest + R"(","checksumStatus":"matched"})");
}

TEST(ShowcaseVerify, HashFailureAndLateCancel) {
  ShowcaseProject proj;
  proj.Write("a.bin", "a");
  proj.ManifestJson(ManifestWith({{{"id", "a"}, {"path", "a.bin"}, {"checksumSha256", Sha256Hex("a")}}}));
  // Takes the entry as the showcase reader produces it, so the function can be called directly
  // with a hasher of the test's choice.
  ShowcaseFile f = proj.Read().Files.at(0);

  // Stands in for a read error, which is hard to provoke with a real file. It is reached only
  // because the file exists, its digest is well formed and its size is under the limit.
  auto failing = [](const std::string&, const std::string&) -> Result<std::string> {
    return Error("read a.bin: Input/output error");
  };
  // A hasher that fails sets the status "error" and passes its message through.
  ArtifactVerificationFile r = verifyShowcaseArtifact(Background(), proj.working(), f, failing);
  EXPECT_EQ(r.ChecksumStatus, "error");
  EXPECT_EQ(r.Error, "read a.bin: Input/output error");
  EXPECT_FALSE(r.Verified);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  r = verifyShowcaseArtifact(ctx, proj.working(), f, failing);
  // The context is checked before the file, so the failing hasher is not called and the status
  // keeps its initial value although the entry has a checksum.
  EXPECT_EQ(r.ChecksumStatus, "not-provided");
  EXPECT_EQ(r.Error, ctx.Err().message());
  EXPECT_FALSE(r.Verified);
}

TEST(ShowcaseVerify, NothingToVerify) {
  ShowcaseProject proj;
  auto v = VerifyProjectArtifacts(proj.store(), Background(), ShowcaseProject::kID);
  ASSERT_TRUE(v.ok());
  // Without a manifest the warnings and the file list are empty and therefore absent from the
  // JSON, while "available" and "ok" are written as false.
  EXPECT_EQ(DumpJson(ToJson(*v)),
            R"({"projectId":"proj_0123456789abcdef","available":false,"ok":false,)"
            R"("error":"showcase manifest is not available","summary":"No showcase artifacts to verify."})");

  // A valid manifest without files is available but must not count as verified.
  proj.ManifestJson(ManifestWith(Json::array()));
  v = VerifyProjectArtifacts(proj.store(), Background(), ShowcaseProject::kID);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->Available);
  EXPECT_FALSE(v->OK);
  EXPECT_EQ(v->Summary, "Showcase manifest does not reference any verifiable artifacts.");
  EXPECT_THAT(v->Warnings,
              ElementsAre("showcase manifest does not reference any displayable project files"));

  proj.Write("a.bin", "a");
  proj.ManifestJson(ManifestWith({{{"id", "a"}, {"path", "a.bin"}}}));
  v = VerifyProjectArtifacts(proj.store(), Background(), ShowcaseProject::kID);
  ASSERT_TRUE(v.ok());
  // The file has no checksum, so being present with the expected size is enough.
  EXPECT_TRUE(v->OK);
  EXPECT_EQ(v->Summary, "Showcase artifacts verified.");
}

TEST(ShowcaseVerify, FileDigest) {
  testing::TempDir dir;
  testing::WriteText(dir / "a.txt", "abc");
  // "sub" is not created, so this succeeds only because the path is cleaned before the file is
  // opened.
  auto d = fileSHA256(dir.path + "/./sub/../a.txt");
  ASSERT_TRUE(d.ok()) << d.error().message();
  // The well-known SHA-256 test value for "abc", independent of this project's own hashing code.
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(fileSHA256(dir / "missing.txt").ok());
}

}  // namespace
}  // namespace tavrel::project
