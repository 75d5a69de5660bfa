/*
 * Checks how the session document of a project folder is read, edited and given previews, working
 * on real files in a temporary folder. The edit tests write a document, call the update or delete
 * function, then parse the file again and compare it with what was there before, so unknown keys,
 * number precision and untouched entries all count. The read tests cover missing, oversized and
 * malformed documents and the errors they give. The preview tests store blobs beside a document
 * whose captures point at them, and look at the data URL or error each capture ends up with. The
 * last test covers the path check for blobs by itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/test_support.h"
#include "base/text.h"
#include "session/captured_states.h"
#include "session/captured_states_internal.h"
#include "session/model.h"

namespace tavrel::session {
namespace {

using tavrel::testing::TempDir;

// Looks below TAVREL_SOURCE_DIR, or below the current folder when that is unset. A failed read is
// recorded with EXPECT and gives an empty text, because ASSERT cannot be used in a function that
// returns a value.
std::string fixture() {
  const char* src = std::getenv("TAVREL_SOURCE_DIR");
  std::string dir = src != nullptr ? src : ".";
  auto bytes = ReadFile(dir + "/src/session/testdata/session-document.json");
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : "";
}

// Creates the parent folders first, so nested blob paths need no setup. A failing ASSERT here only
// leaves this helper; the calling test goes on.
void write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(MakeDirs(DirName(path), 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(path, data, 0600).ok());
}

// The marker stands in for a file that cannot be read, so a comparison fails with a readable text
// instead of dereferencing an error.
std::string read(const std::string& path) {
  auto r = ReadFile(path);
  return r.ok() ? *r : "<missing>";
}

Json parse(const std::string& text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

// Repeats one character 64 times, so blobName('a') and blobName('b') are distinct names of equal
// length below the objects folder. The name is not the digest of the content.
std::string blobName(char c) { return std::string(kSessionObjectsDir) + "/" + std::string(64, c); }

// A captured state with a promoted screenshot at `blob`.
Json promoted(const std::string& id, const std::string& blob, const std::string& sha = "", int64_t size = 4,
              const std::string& mediaType = "") {
  // The default size of 4 is only what the document records. The 12-byte blobs used below still
  // get previews with it, so the recorded size need not equal the real one.
  Json shot = {{"blob", blob}, {"sizeBytes", size}};
  // An empty argument leaves the key out altogether, which is how a test gets a capture with no
  // recorded digest or media type.
  if (!sha.empty()) shot["sha256"] = sha;
  if (!mediaType.empty()) shot["mediaType"] = mediaType;
  return Json{{"id", id},
              {"promotionStatus", "promoted"},
              {"snapshotRelation", {{"screenshot", "aligned"}}},
              {"screenshot", shot}};
}

// Objects compared without regard to member order.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Writes no activeCaptureBuffer and no validation, so readers have to cope with their absence.
std::string document(const Json& captures) {
  return DumpJson(Json{{"ok", true}, {"captures", captures}}, 2);
}

// ---- the fixture: what the agent wrote survives a local edit ----

TEST(ProjectSessionDocumentEdit, FixtureKeepsUnknownKeysAndExactNumbers) {
  TempDir area;
  const std::string path = area / "session-document.json";
  write(path, fixture());
  const Json before = parse(fixture());

  // The values are title, notes, visible and order. Empty and false values are chosen on purpose:
  // they must be stored like any others. The id passed below has spaces around it and must still
  // match cap-1.
  SessionCaptureMetadataUpdate update{"", "new notes", false, 7};
  auto r = UpdateProjectSessionCaptureMetadata(Background(), area.path(), "  cap-1 ", update);
  ASSERT_TRUE(r.ok()) << r.error().message();

  const std::string written = read(path);
  Json after = parse(written);
  // The matched states changed, in both lists; the answer is the buffer's copy.
  EXPECT_EQ(r->Capture.Title, "");
  EXPECT_EQ(r->Capture.Order, 7);
  EXPECT_EQ(r->Capture.ID, "cap-1");
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->DocumentPath, "session-document.json");
  const Json& first = after["captures"][0];
  EXPECT_EQ(first["title"], "");  // an empty title is written, not left out
  EXPECT_EQ(first["notes"], "new notes");
  EXPECT_EQ(first["visible"], false);
  EXPECT_EQ(first["order"], 7);
  EXPECT_FALSE(first.contains("previewDataUrl"));
  EXPECT_FALSE(first.contains("previewError"));
  EXPECT_EQ(after["activeCaptureBuffer"][0]["order"], 7);
  // A key found only in the buffer's copy survives, so each list's entry is edited in place and
  // not replaced by the other's.
  EXPECT_EQ(after["activeCaptureBuffer"][0]["bufferOnly"], "yes");
  const std::string stamp = after["updatedAt"];
  EXPECT_NE(stamp, before["updatedAt"]);
  // One time stamp serves the document, the matched capture and the returned record.
  EXPECT_EQ(first["metadataUpdatedAt"], stamp);
  EXPECT_EQ(r->Capture.MetadataUpdatedAt, stamp);
  // Counts follow the lists; the agent's verdict and other keys stay.
  EXPECT_EQ(after["validation"]["captureCount"], 5);
  // The buffer holds cap-1 and a null entry; the null is counted too, which gives 2.
  EXPECT_EQ(after["validation"]["activeBufferCount"], 2);
  EXPECT_EQ(after["validation"]["ok"], true);
  EXPECT_EQ(after["validation"]["error"], "agent note");
  // Unlike the two list counts, blobCount is not worked out again by an edit.
  EXPECT_EQ(after["validation"]["blobCount"], 4);
  EXPECT_EQ(after["validation"]["checkedBy"], "agent");
  EXPECT_EQ(r->Validation.CaptureCount, 5);
  EXPECT_TRUE(r->Validation.OK);

  // Everything else is exactly what the agent wrote.
  Json expect = before;
  // The edited keys are copied from the result into the expectation, so the comparison further
  // down is about everything the edit should have left alone.
  for (const char* k : {"title", "notes", "visible", "order", "metadataUpdatedAt"}) {
    expect["captures"][0][k] = first[k];
    expect["activeCaptureBuffer"][0][k] = after["activeCaptureBuffer"][0][k];
  }
  // The preview keys are expected to go from the captures entry only; the buffer's entry has to
  // match as it stood, apart from the edited keys.
  expect["captures"][0].erase("previewDataUrl");
  expect["captures"][0].erase("previewError");
  expect["updatedAt"] = stamp;
  expect["documentPath"] = "session-document.json";  // filled in for the plain name
  expect["validation"]["captureCount"] = 5;
  expect["validation"]["activeBufferCount"] = 2;
  EXPECT_EQ(unordered(after), unordered(expect));

  // Integers never pass through a double; keys sorted; a final line feed.
  EXPECT_NE(written.find("9007199254740993"), std::string::npos);
  // These are searched for in the raw text, since parsing both sides could hide the same rounding
  // twice. 9007199254740993 is 2^53 + 1, which a double turns into 9007199254740992; the other two
  // are the largest unsigned and the smallest signed 64-bit integers.
  EXPECT_NE(written.find("18446744073709551615"), std::string::npos);
  EXPECT_NE(written.find("-9223372036854775808"), std::string::npos);
  EXPECT_NE(written.find("\"ratio\": 0.1"), std::string::npos);
  // Key order has to be checked on the text too, because the comparison above ignores it.
  EXPECT_LT(written.find("\"activeCaptureBuffer\""), written.find("\"agentPrivate\""));
  EXPECT_LT(written.find("\"agentPrivate\""), written.find("\"appId\""));
  EXPECT_EQ(written.substr(0, 4), "{\n  ");
  EXPECT_EQ(written.back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: readable and writable by the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProjectSessionDocumentEdit, DeleteRemovesFromBothListsAndKeepsTheRest) {
  TempDir area;
  const std::string path = area / "session-document.json";
  write(path, fixture());
  auto r = DeleteProjectSessionCapture(Background(), area.path(), "cap-1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->DeletedCaptureID, "cap-1");
  // One match in each list takes the captures from 5 to 4 and the buffer from 2 to 1.
  EXPECT_EQ(r->DeletedVisibleCount, 1);
  EXPECT_EQ(r->DeletedActiveBufferCount, 1);
  EXPECT_EQ(r->CaptureCount, 4);
  EXPECT_EQ(r->ActiveBufferCount, 1);
  EXPECT_EQ(r->Validation.CaptureCount, 4);
  Json after = parse(read(path));
  Json before = parse(fixture());
  Json expectCaptures = before["captures"];
  // The deleted capture is the first in the fixture, so dropping the first element gives the
  // expected list with the order of the others kept.
  expectCaptures.erase(expectCaptures.begin());
  EXPECT_EQ(unordered(after["captures"]), unordered(expectCaptures));
  // The null entry has no id to match. It is neither dropped nor treated as an error, and it is
  // the one entry the buffer count still reports.
  EXPECT_EQ(after["activeCaptureBuffer"], Json::array({nullptr}));
  EXPECT_EQ(unordered(after["agentPrivate"]), unordered(before["agentPrivate"]));
  EXPECT_EQ(after["validation"]["activeBufferCount"], 1);
}

// ---- failures leave the file byte for byte as it was ----

TEST(ProjectSessionDocumentEdit, FailuresLeaveTheFileUntouched) {
  const SessionCaptureMetadataUpdate update{"t", "n", true, 1};
  struct Case {
    const char* name;
    std::string doc;
    std::string id;
    bool cancelled;
    std::string want;
  };
  // Each entry gives the document, the id, whether the context is cancelled, and a part of the
  // expected message. Between them they cover text that does not parse, a wrong top-level type,
  // lists of the wrong type, ids that are blank or match nothing, and a matching capture that
  // cannot be decoded.
  const std::vector<Case> cases = {
      {"captures is a text", R"({"captures": "cap-1"})", "cap-1", false, "session document captures is invalid"},
      {"buffer is an object", R"({"captures": [], "activeCaptureBuffer": {}})", "x", false,
       "session document activeCaptureBuffer is invalid"},
      {"unknown id", fixture(), "cap-9", false, "unknown captured state: cap-9"},
      {"id of another type", fixture(), "7", false, "unknown captured state: 7"},
      {"match that does not decode", R"({"captures": [{"id": "a", "auto": "yes"}]})", "a", false, "auto"},
      {"cancelled", fixture(), "cap-1", true, "context canceled"},
      {"not JSON", "{\"captures\": [", "cap-1", false, "project session document is invalid"},
      {"not an object", "[1, 2]", "cap-1", false, "project session document is invalid"},
      {"blank id", fixture(), "   ", false, "capture id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Update and delete must refuse the same inputs with the same message. Each run gets a new
    // folder, so nothing carries over.
    for (bool del : {false, true}) {
      if (del && std::string(c.name) == "match that does not decode") continue;  // a delete decodes nothing
      TempDir area;
      const std::string path = area / "session-document.json";
      write(path, c.doc);
      Context ctx = Background();
      CancelFunc cancel;
      if (c.cancelled) {
        std::tie(ctx, cancel) = WithCancel(Background());
        // Cancelling before the call makes the outcome independent of timing.
        cancel();
      }
      // The two calls return different result types, so only the error, which they share, is taken
      // from each.
      tavrel::Error err = del ? DeleteProjectSessionCapture(ctx, area.path(), c.id).error()
                              : UpdateProjectSessionCaptureMetadata(ctx, area.path(), c.id, update).error();
      ASSERT_TRUE(err) << (del ? "delete" : "update");
      EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
      EXPECT_EQ(read(path), c.doc);
      // Comparing the whole listing also shows that a refused edit leaves no temporary file beside
      // the document.
      EXPECT_EQ(ReadDirNames(area.path()).value(), std::vector<std::string>{"session-document.json"});
    }
  }
}

TEST(ProjectSessionDocumentEdit, InvalidDocumentIsARuntimeErrorNamingThePath) {
  TempDir area;
  // Only the dotted name exists here, so the path in the error's details must be the one really
  // opened, not the plain default.
  write(area / ".session-document.json", "not json");
  auto r = UpdateProjectSessionCaptureMetadata(Background(), area.path(), "a", {});
  ASSERT_FALSE(r.ok());
  const RuntimeError* re = r.error().As<RuntimeError>();
  ASSERT_NE(re, nullptr);
  // The user message is the general part only; the cause belongs to the full message, as the
  // oversized case below spells out.
  EXPECT_EQ(re->UserMessage, "captured states are not available");
  EXPECT_EQ(re->Details.at("path"), area / ".session-document.json");
}

// A document past the limit is refused by every reader, untouched, with an
// error that says why; one of exactly the limit is read.
TEST(ProjectSessionDocumentRead, OversizedDocumentIsRefusedClearly) {
  TempDir area;
  const std::string path = area / ".session-document.json";
  write(path, document(Json::array()));
  // Spaces after the JSON value pad it (sparse: the file holds no bytes).
  auto pad = [&](int64_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); };
  // One byte over is enough: 67108864 is 64 * 1024 * 1024, and truncate extends the file to
  // 67108865 bytes without writing them out.
  pad(kMaxProjectSessionDocumentBytes + 1);
  // The limit is spelled out as a number, so changing the constant also breaks this text and has
  // to be a deliberate step.
  const std::string want =
      "project session document is larger than 67108864 bytes: captured states are not available";
  auto listed = ReadProjectSessionDocument(Background(), area.path());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), want);
  const RuntimeError* re = listed.error().As<RuntimeError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->UserMessage, "captured states are not available");
  EXPECT_EQ(re->Details.at("path"), path);
  // The second reader is called without a context and must give the same error as the first.
  auto exported = readProjectSessionDocumentFile(area.path());
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().message(), want);
  // An edit has to read before it writes, so the same limit stops it.
  auto edited = UpdateProjectSessionCaptureMetadata(Background(), area.path(), "a", {});
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().message(), want);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The size alone is compared, which avoids loading the 64 MiB file to show it was not rewritten.
  EXPECT_EQ(st.st_size, kMaxProjectSessionDocumentBytes + 1);
}

TEST(ProjectSessionDocumentEdit, HiddenDocumentWinsAndTheOtherIsNeverTouched) {
  TempDir area;
  const std::string plain = R"({"captures": [{"id": "a", "title": "plain"}]})";
  write(area / "session-document.json", plain);
  // Both files use the same capture id with different titles, so the title tells which one was
  // read.
  write(area / ".session-document.json", R"({"captures": [{"id": "a", "title": "hidden"}]})");
  auto doc = ReadProjectSessionDocument(Background(), area.path());
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->Captures.at(0).Title, "hidden");
  EXPECT_EQ(doc->DocumentPath, ".session-document.json");

  // The update has to pick the same file as the read did. Writing to the plain one would leave the
  // edit invisible to the next read.
  auto r = UpdateProjectSessionCaptureMetadata(Background(), area.path(), "a", {"renamed", "", true, 0});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(parse(read(area / ".session-document.json"))["captures"][0]["title"], "renamed");
  // documentPath is only filled in for the plain name.
  EXPECT_FALSE(parse(read(area / ".session-document.json")).contains("documentPath"));
  EXPECT_EQ(read(area / "session-document.json"), plain);
}

TEST(ProjectSessionDocumentEdit, PlainDocumentGetsItsDocumentPath) {
  TempDir area;
  // A documentPath of blanks counts as missing and is filled in.
  write(area / "session-document.json", R"({"documentPath": " ", "captures": [{"id": "a"}]})");
  ASSERT_TRUE(DeleteProjectSessionCapture(Background(), area.path(), "a").ok());
  Json after = parse(read(area / "session-document.json"));
  EXPECT_EQ(after["documentPath"], "session-document.json");
  EXPECT_EQ(after["captures"], Json::array());
  // The input had no buffer at all; the edit writes an empty list for it.
  EXPECT_EQ(after["activeCaptureBuffer"], Json::array());
}

TEST(ProjectSessionDocumentEdit, NoDocument) {
  TempDir area;
  // Spaces around the folder are trimmed. A missing document is a successful read that yields an
  // empty record with a text for the user, whereas the edits below treat it as an error.
  auto doc = ReadProjectSessionDocument(Background(), "  " + area.path() + " ");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->DocumentPath, "session-document.json");
  EXPECT_EQ(doc->Error, "No captured states yet.");
  EXPECT_FALSE(doc->OK);
  // Pins the exact encoding: both lists appear even when empty, while validation leaves out its
  // zero counts and keeps ok.
  EXPECT_EQ(EncodeJson(*doc),
            R"({"ok":false,"error":"No captured states yet.","documentPath":"session-document.json",)"
            R"("captures":[],"activeCaptureBuffer":[],"validation":{"ok":false}})");

  EXPECT_EQ(UpdateProjectSessionCaptureMetadata(Background(), area.path(), "a", {}).error().message(),
            "captured states are not available");
  EXPECT_EQ(DeleteProjectSessionCapture(Background(), area.path(), "a").error().message(),
            "captured states are not available");
  // Neither the read nor the refused edits may create a document.
  EXPECT_EQ(ReadDirNames(area.path()).value().size(), 0u);

  auto p = ProjectSessionDocumentPath(area.path());
  ASSERT_FALSE(p.ok());
  // The error keeps its errno, so a caller can tell a missing document from other failures without
  // comparing texts.
  EXPECT_TRUE(IsErrno(p.error(), ENOENT));
  EXPECT_EQ(p.error().message(), "project session document: No such file or directory");

  // An empty folder name must be refused, and one made of blanks must not pass for a real one.
  for (const char* blank : {"", "  "}) {
    EXPECT_EQ(ReadProjectSessionDocument(Background(), blank).error().message(), "project directory is required");
    EXPECT_EQ(DeleteProjectSessionCapture(Background(), blank, "a").error().message(),
              "project directory is required");
  }
}

TEST(ProjectSessionDocumentRead, RecordDecoding) {
  TempDir area;
  // Keys in any case, null lists, an empty documentPath.
  write(area / "session-document.json",
        R"({"OK": true, "documentPath": "", "Captures": null, "schemaVersion": 9007199254740993,
            "validation": {"blobCount": 3}})");
  auto doc = readProjectSessionDocumentFile(area.path());
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_TRUE(doc->OK);
  EXPECT_EQ(doc->DocumentPath, "session-document.json");
  // The number is 2^53 + 1, so decoding it by way of a double would be off by one.
  EXPECT_EQ(doc->SchemaVersion, 9007199254740993);
  EXPECT_EQ(doc->Validation.BlobCount, 3);
  EXPECT_TRUE(doc->Captures.empty());

  // Null was accepted as an empty list above, but a text in the same place makes the whole
  // document invalid.
  write(area / "session-document.json", R"({"captures": "nope"})");
  auto bad = ReadProjectSessionDocument(Background(), area.path());
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(bad.error().As<RuntimeError>(), nullptr);
  EXPECT_EQ(bad.error().message(), "project session document is invalid: captured states are not available");
}

// ---- previews from the project's blobs ----

class ProjectPreviews : public ::testing::Test {
 protected:
  void blob(const std::string& rel, const std::string& bytes) { write(area / rel, bytes); }
  // Stores the captures under the dotted name and reads them back through the public reader. On
  // failure it records the error and returns an empty document, so callers check the number of
  // captures before using an index.
  SessionDocument readWith(const Json& captures) {
    write(area / ".session-document.json", document(captures));
    auto doc = ReadProjectSessionDocument(Background(), area.path());
    EXPECT_TRUE(doc.ok()) << doc.error().message();
    return doc.ok() ? *doc : SessionDocument{};
  }
  // The test framework builds a new fixture object for each test, so each one starts with an empty
  // folder.
  TempDir area;
};

// Of 4 + 14 = 18 captures, indexes 0 to 2 do not qualify and stay silent, index 3 fails with an
// error, indexes 4 to 15 use up the twelve previews, and indexes 16 and 17 get neither preview nor
// error.
TEST_F(ProjectPreviews, AtMostTwelveAndOnlyPromotedOnes) {
  const std::string png = "\x89PNG\r\n\x1a\n....";
  blob(blobName('a'), png);
  Json captures = Json::array();
  Json notPromoted = promoted("pending", blobName('a'));
  notPromoted["promotionStatus"] = "pending-screenshot";
  captures.push_back(notPromoted);
  Json notAligned = promoted("unaligned", blobName('a'));
  notAligned["snapshotRelation"]["screenshot"] = "unavailable";
  captures.push_back(notAligned);
  // The blob is a PNG, yet the recorded text/plain is enough to pass it over without an error.
  Json textType = promoted("text", blobName('a'), "", 4, "text/plain");
  captures.push_back(textType);
  captures.push_back(promoted("missing", blobName('b')));  // fails: does not count
  for (int i = 0; i < 14; ++i) captures.push_back(promoted("p" + std::to_string(i), blobName('a')));
  SessionDocument doc = readWith(captures);
  ASSERT_EQ(doc.Captures.size(), 18u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(doc.Captures[i].PreviewDataURL, "");
    EXPECT_EQ(doc.Captures[i].PreviewError, "");
  }
  EXPECT_NE(doc.Captures[3].PreviewError.find("No such file or directory"), std::string::npos);
  const std::string want = "data:image/png;base64," + Base64Encode(png);  // sniffed
  for (int i = 4; i < 16; ++i) EXPECT_EQ(doc.Captures[i].PreviewDataURL, want) << i;
  // Running out of previews is not a failure, so these two carry no error either.
  for (int i = 16; i < 18; ++i) {
    EXPECT_EQ(doc.Captures[i].PreviewDataURL, "") << i;
    EXPECT_EQ(doc.Captures[i].PreviewError, "") << i;
  }
  // The active buffer never gets previews.
  write(area / ".session-document.json",
        DumpJson(Json{{"activeCaptureBuffer", Json::array({promoted("b", blobName('a'))})}}));
  auto buffered = ReadProjectSessionDocument(Background(), area.path());
  ASSERT_TRUE(buffered.ok());
  // The same capture would get a preview if it stood in the captures list.
  EXPECT_EQ(buffered->ActiveCaptureBuffer.at(0).PreviewDataURL, "");
}

TEST_F(ProjectPreviews, RefusalsEndUpInPreviewError) {
  const std::string gif = "GIF89a-bytes";
  blob(blobName('a'), gif);
  // Writing a file below the name turns the blob path itself into a folder.
  blob(blobName('c') + "/inner", "x");  // a folder where a blob should be
  // The link leads to a valid blob inside the project, so the refusal is about the link and not
  // about where it points.
  ASSERT_EQ(::symlink((area / blobName('a')).c_str(), (area / blobName('d')).c_str()), 0);
  // A blob reached through a linked folder.
  TempDir outside;
  write(outside / "secret.png", "\x89PNG\r\n\x1a\nsecret");
  ASSERT_EQ(::symlink(outside.path().c_str(), (area / "linked").c_str()), 0);

  struct Case {
    Json capture;
    std::string wantURL;
    std::string wantError;
  };
  // Only three cases succeed, so the limit of twelve hides no refusal. A recorded media type wins
  // over the one found in the bytes, and digests compare without regard to case. The too large
  // case has a 12-byte file, so its recorded size alone is refused. In the second escape,
  // .session-objects/../../x comes down to ../x.
  const std::vector<Case> cases = {
      {promoted("sniffed", blobName('a')), "data:image/gif;base64," + Base64Encode(gif), ""},
      {promoted("recorded type", blobName('a'), "", 4, "image/webp"), "data:image/webp;base64," + Base64Encode(gif), ""},
      {promoted("digest in upper case", blobName('a'), ToUpperASCII(Sha256Hex(gif))),
       "data:image/gif;base64," + Base64Encode(gif), ""},
      {promoted("wrong digest", blobName('a'), Sha256Hex("other")), "", "preview hash does not match session document"},
      {promoted("too large", blobName('a'), "", kMaxPreviewBytes + 1), "", "preview is too large"},
      {promoted("escapes", "../outside.png"), "", "preview: blob path escapes project"},
      {promoted("escapes inside", ".session-objects/../../x"), "", "preview: blob path escapes project"},
      {promoted("absolute", "/etc/passwd"), "", "preview: blob path must be project-relative"},
      {promoted("folder", blobName('c')), "", "preview blob is a directory"},
      {promoted("linked blob", blobName('d')), "", "refusing to follow a symbolic link"},
      {promoted("linked folder", "linked/secret.png"), "", "refusing to follow a symbolic link"},
  };
  Json captures = Json::array();
  for (const Case& c : cases) captures.push_back(c.capture);
  SessionDocument doc = readWith(captures);
  ASSERT_EQ(doc.Captures.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(doc.Captures[i].ID);
    EXPECT_EQ(doc.Captures[i].PreviewDataURL, cases[i].wantURL);
    // Searching for an empty text succeeds in any string, so the cases that expect no error need
    // an exact comparison.
    if (cases[i].wantError.empty()) {
      EXPECT_EQ(doc.Captures[i].PreviewError, "");
    } else {
      EXPECT_NE(doc.Captures[i].PreviewError.find(cases[i].wantError), std::string::npos)
          << doc.Captures[i].PreviewError;
    }
  }
}

TEST_F(ProjectPreviews, OversizedFileIsRefusedWhateverItsRecordedSize) {
  // The reverse of the recorded-size case above: the document claims 10 bytes while the file is
  // one byte over the limit, so the real size must be checked as well.
  blob(blobName('e'), std::string(kMaxPreviewBytes + 1, 'x'));
  SessionDocument doc = readWith(Json::array({promoted("big", blobName('e'), "", 10)}));
  EXPECT_EQ(doc.Captures.at(0).PreviewError, "preview is too large");
}

TEST_F(ProjectPreviews, CancelledReadStopsAttaching) {
  blob(blobName('a'), "\x89PNG\r\n\x1a\n");
  write(area / ".session-document.json", document(Json::array({promoted("a", blobName('a'))})));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling makes an edit fail, but here the document itself is still returned and only the
  // preview is left out.
  cancel();
  auto doc = ReadProjectSessionDocument(ctx, area.path());
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Captures.at(0).PreviewDataURL, "");
}

TEST(SafeProjectBlobPath, Cases) {
  TempDir area;
  struct Case {
    std::string blob;
    std::string want;  // a path below the area, or the error
    bool ok;
  };
  // The check works on the text of the path; none of these files exist. Backslashes count as
  // slashes, so \abs is absolute and ..\x escapes. a/./b/../c comes down to a/c, while a/.. comes
  // down to the project folder itself and is refused. The entry with a zero byte needs its
  // explicit length of 3, or the string would end after the a.
  const std::vector<Case> cases = {
      {" .session-objects/abc ", ".session-objects/abc", true},
      {"a/./b/../c", "a/c", true},
      {"a\\b", "a/b", true},
      {"", "blob path is required", false},
      {"  ", "blob path is required", false},
      {"/abs", "blob path must be project-relative", false},
      {"\\abs", "blob path must be project-relative", false},
      {std::string("a\0b", 3), "blob path must be project-relative", false},
      {".", "blob path escapes project", false},
      {"a/..", "blob path escapes project", false},
      {"..", "blob path escapes project", false},
      {"../x", "blob path escapes project", false},
      {"a/../../x", "blob path escapes project", false},
      {"..\\x", "blob path escapes project", false},
  };
  for (const Case& c : cases) {
    auto r = safeProjectBlobPath(area.path(), c.blob);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.blob << ": " << r.error().message();
      EXPECT_EQ(*r, area / c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.blob;
      EXPECT_EQ(r.error().message(), c.want) << c.blob;
    }
  }
  // A relative working area is made absolute.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The folder work/area need not exist: it is joined to the current folder and the dot segment is
  // dropped.
  EXPECT_EQ(safeProjectBlobPath("work/./area", "x").value(), std::string(cwd) + "/work/area/x");
}

}  // namespace
}  // namespace tavrel::session
