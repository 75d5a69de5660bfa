/*
 * Runs the release catalog cache against real files in a temporary folder and checks what each
 * call leaves on disk as well as what it returns. A store puts a verified catalog into slot a or
 * b, then a pointer file names the active slot, so the other slot keeps the catalog before it. The
 * tests build documents with the testdocs helpers, pass them through Store, and read them back
 * with LoadCurrent, LoadPrevious or loadSlot. Inode snapshots show which files a store rewrote.
 * The last test covers how the cache folder is chosen from the environment and the Worker URL.
 */
#include "releasecatalog/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/test_support.h"
#include "base/text.h"
#include "releasecatalog/release_docs_test.h"
#include "releasecatalog/revocations.h"

namespace tavrel::releasecatalog {
namespace {

namespace docs = testdocs;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

using docs::at;
using docs::fileMode;
using docs::verified;

// One string serves as the stored file, as the source of the pinned digest and size, and as the
// expected text on disk. An edit here carries through to the pin, but the .gimp-session check in
// the first test has to follow by hand.
const std::string kList = DumpJson(Json{
    {"kind", std::string(kRuntimeInstalledFilesKind)},
    {"schemaVersion", 1},
    {"productSourceCommit", "abc123"},
    {"sources", Json::object()},
    {"apps", {{"gimp", {{"projectFolders", {".gimp-cache"}}, {"projectFiles", {".gimp-session"}}}}}},
});

// A v1 catalog of `generatedAt` that pins kList.
Json pinning(const std::string& generatedAt) {
  Json j = docs::v1Doc(generatedAt);
  // Digest and size are computed from kList, so the pin matches the list byte for byte; even one
  // added blank breaks the match.
  j["releaseProvenance"] = {{"runtimeInstalledFiles",
                             {{"asset", "runtime-installed-files.json"},
                              {"kind", std::string(kRuntimeInstalledFilesKind)},
                              {"sha256", Sha256Hex(kList)},
                              {"sizeBytes", static_cast<int64_t>(kList.size())}}}};
  return j;
}

// Parses kList against the pin that doc itself carries, as Store expects its list to be already
// accepted. The two value() calls unwrap first the read and then the pin, so doc has to come from
// pinning().
releasecatalog::RuntimeInstalledFiles acceptedList(const VerifiedDocument& doc) {
  RuntimeInstalledFilesPin pin = doc.RuntimeInstalledFilesPin().value().value();
  return ParseRuntimeInstalledFiles(kList, pin).value();
}

// The inode of each file: the record-file writer gives every write a new one.
std::map<std::string, ino_t> inodes(const std::string& dir) {
  // Keyed by name, so comparing two of these maps also shows files that were added or removed, not
  // just rewritten ones.
  std::map<std::string, ino_t> out;
  const std::vector<std::string> names = ReadDirNames(dir).value();
  for (const std::string& name : names) {
    struct stat st {};
    // A name that cannot be examined is left out and then shows up as a difference between maps,
    // or as a failing at().
    if (::stat(JoinPath(dir, name).c_str(), &st) == 0) out[name] = st.st_ino;
  }
  return out;
}

// Fixture whose cache() builds a new object on each call. State held by one Cache object cannot
// carry over to the next, so the tests see what the files in dir() hold.
class CatalogCache : public ::testing::Test {
 protected:
  // Nothing in the fixture creates this folder. The first store has to make it, which is what lets
  // the first test check the mode the cache gives it.
  std::string dir() const { return tmp / "cache"; }
  Cache cache() const { return Cache(dir()); }
  // A failed read becomes the text "missing", so it fails a comparison instead of ending the test.
  std::string pointer() const { return ReadFile(cache().pointerPath()).value_or("missing"); }

  Result<CachedCatalog> store(const VerifiedDocument& doc, const Time& fetchedAt = at("2026-04-02T10:00:00Z"),
                              const std::optional<releasecatalog::RuntimeInstalledFiles>& list = std::nullopt) const {
    // The blanks around the source exercise trimming: the metadata expected in the first test has
    // the URL without them.
    return cache().Store(" https://worker.example.test/catalog ", doc, fetchedAt, base, list);
  }
  // A failing ASSERT returns from this helper only; the calling test runs on, so later failures
  // may just follow from the first.
  void mustStore(const Json& j, const std::string& wantSlot) const {
    Result<CachedCatalog> got = store(verified(j));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Metadata.Slot, wantSlot);
  }
  // Folds an error into the returned string, so a failed load shows its reason in the mismatch
  // against the expected timestamp.
  std::string generatedAt(const Result<CachedCatalog>& r) const {
    return r.ok() ? r->Document.GeneratedAt : "error: " + r.error().message();
  }

  TempDir tmp;
  // Stores and loads get the same base; without that, a catalog rebuilt from disk could not be
  // compared with the one Store returned.
  const catalog::Catalog base = catalog::DefaultCatalog();
};

TEST_F(CatalogCache, FirstStoreFillsSlotAAndPointsAtIt) {
  const VerifiedDocument doc = verified(pinning("2026-04-02T09:00:00Z"));
  // The time is converted to UTC and its fraction cut, not rounded: 12:30:45.9+02:00 is
  // 10:30:45.9Z and is stored as 10:30:45Z.
  Result<CachedCatalog> got = store(doc, at("2026-04-02T12:30:45.9+02:00"), acceptedList(doc));
  ASSERT_TRUE(got.ok()) << got.error().message();

  // The slot keeps the document's raw bytes, not a re-encoded form, because the content digest is
  // checked against them on every load.
  EXPECT_EQ(ReadFile(cache().catalogPath("a")).value(), doc.Raw);
  EXPECT_EQ(ReadFile(cache().runtimeInstalledFilesPath("a")).value(), kList);
  EXPECT_EQ(pointer(), "{\"schema\":\"tavrel.release-catalog-cache\",\"schemaVersion\":1,\"slot\":\"a\"}\n");
  // Compared as whole text, so key order, indentation and the final newline count as much as the
  // values.
  EXPECT_EQ(ReadFile(cache().metadataPath("a")).value(),
            "{\n"
            "  \"schema\": \"tavrel.release-catalog-cache\",\n"
            "  \"schemaVersion\": 1,\n"
            "  \"slot\": \"a\",\n"
            "  \"source\": \"https://worker.example.test/catalog\",\n"
            "  \"fetchedAt\": \"2026-04-02T10:30:45Z\",\n"
            "  \"contentDigest\": \"" +
                doc.ContentDigest +
                "\",\n"
                "  \"keyId\": \"worker-key-7\",\n"
                "  \"catalogId\": \"cat-2026-04-02\",\n"
                "  \"generatedAt\": \"2026-04-02T09:00:00Z\"\n"
                "}\n");
  EXPECT_EQ(fileMode(dir()), "700");
  const std::vector<std::string> names = ReadDirNames(dir()).value();
  for (const std::string& name : names) EXPECT_EQ(fileMode(JoinPath(dir(), name)), "600") << name;
  EXPECT_TRUE(PathExists(cache().revocationPath()));  // the ledger took the catalog in

  // The result is the slot as read back, lists attached to the app's capsule.
  EXPECT_EQ(got->Metadata.Slot, "a");
  ASSERT_TRUE(got->RuntimeInstalled.has_value());
  EXPECT_EQ(got->RuntimeInstalled->Raw, kList);
  // Has to be an ASSERT, since the next line indexes the first capsule.
  ASSERT_EQ(got->Catalog.Capsules.size(), 1u);
  const catalog::Capsule& gimp = got->Catalog.Capsules[0];
  EXPECT_EQ(gimp.AppID, "gimp");
  ASSERT_TRUE(gimp.RuntimeInstalled.has_value());
  EXPECT_EQ(gimp.RuntimeInstalled->ProjectFiles, std::vector<std::string>{".gimp-session"});

  // A second Cache object reads the slot from disk and must arrive at the same catalog, metadata
  // and raw bytes that Store returned.
  Result<CachedCatalog> current = cache().LoadCurrent(base);
  ASSERT_TRUE(current.ok()) << current.error().message();
  EXPECT_EQ(current->Catalog, got->Catalog);
  EXPECT_EQ(current->Metadata, got->Metadata);
  EXPECT_EQ(current->Document.Raw, doc.Raw);
  EXPECT_FALSE(cache().LoadPrevious(base).ok());  // slot b was never written
}

TEST_F(CatalogCache, NewCatalogsAlternateSlotsAndKeepThePreviousOne) {
  // With no pointer yet the first store takes slot a; after that each new catalog goes to the slot
  // the pointer does not name: a, b, then a again.
  mustStore(docs::v1Doc("2026-04-02T09:00:00Z"), "a");
  mustStore(docs::v1Doc("2026-04-03T09:00:00Z"), "b");
  EXPECT_EQ(generatedAt(cache().LoadCurrent(base)), "2026-04-03T09:00:00Z");
  EXPECT_EQ(generatedAt(cache().LoadPrevious(base)), "2026-04-02T09:00:00Z");

  // The third catalog overwrites the first.
  mustStore(docs::v2Doc("2026-04-04T09:00:00Z"), "a");
  // The v2 document took over a slot that held a v1 one, so both formats share the same two slots.
  // Slot b was left alone and now serves as the previous catalog.
  EXPECT_EQ(generatedAt(cache().LoadCurrent(base)), "2026-04-04T09:00:00Z");
  EXPECT_EQ(generatedAt(cache().LoadPrevious(base)), "2026-04-03T09:00:00Z");
}

TEST_F(CatalogCache, SameCatalogAgainWritesNoSlot) {
  const VerifiedDocument doc = verified(pinning("2026-04-02T09:00:00Z"));
  ASSERT_TRUE(store(doc).ok());
  const std::map<std::string, ino_t> before = inodes(dir());

  // The later fetch time is not recorded: the metadata file keeps its inode, so it still holds the
  // time of the first store.
  Result<CachedCatalog> again = store(doc, at("2026-04-05T08:00:00Z"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Metadata.Slot, "a");
  EXPECT_FALSE(again->RuntimeInstalled.has_value());
  std::map<std::string, ino_t> after = inodes(dir());
  EXPECT_NE(after.at("revocations.json"), before.at("revocations.json"));  // the ledger is rewritten each time
  // With the ledger taken out of both maps, equality covers the pointer, catalog and metadata, and
  // also shows that no list file appeared.
  after.erase("revocations.json");
  std::map<std::string, ino_t> slotFiles = before;
  slotFiles.erase("revocations.json");
  EXPECT_EQ(after, slotFiles);

  // Now with the list the slot lacks: only that file is added.
  Result<CachedCatalog> withList = store(doc, at("2026-04-05T09:00:00Z"), acceptedList(doc));
  ASSERT_TRUE(withList.ok()) << withList.error().message();
  ASSERT_TRUE(withList->RuntimeInstalled.has_value());
  ASSERT_TRUE(withList->Catalog.Capsules[0].RuntimeInstalled.has_value());
  EXPECT_EQ(ReadFile(cache().runtimeInstalledFilesPath("a")).value(), kList);
  after = inodes(dir());
  EXPECT_EQ(after.at("active.json"), before.at("active.json"));
  EXPECT_EQ(after.at("release-catalog-a.metadata.json"), before.at("release-catalog-a.metadata.json"));
  EXPECT_EQ(after.at("release-catalog-a.json"), before.at("release-catalog-a.json"));

  // A list given once more, the slot holding one already: nothing written.
  const ino_t list = after.at("release-catalog-a.runtime-installed-files.json");
  ASSERT_TRUE(store(doc, at("2026-04-05T10:00:00Z"), acceptedList(doc)).ok());
  EXPECT_EQ(inodes(dir()).at("release-catalog-a.runtime-installed-files.json"), list);
}

TEST_F(CatalogCache, CatalogsAreOrderedByTheirGenerationInstant) {
  struct Case {
    const char* name;
    Json current;
    Json next;
    std::string wantError;  // empty: stored in slot b
  };
  // Same instant as 09:00:00Z in different text. Compared as strings, the '.' sorts before the 'Z'
  // and this catalog would be refused as older; the cases below expect a conflict instead. The
  // changed catalogId makes it a different catalog rather than a repeat.
  Json v1Other = docs::v1Doc("2026-04-02T09:00:00.000Z");
  v1Other["catalogId"] = "cat-other";
  Json v2Other = docs::v2Doc("2026-04-02T09:00:00.000Z");
  v2Other["catalogId"] = "cat-other";
  // An older instant is refused and a newer one is stored, whatever the format. At the same
  // instant, a different catalog is accepted only when it moves from v1 to v2; the reverse is a
  // conflict, as are two of the same format.
  const std::vector<Case> cases = {
      {"one second older", docs::v1Doc("2026-04-02T09:00:00Z"), docs::v2Doc("2026-04-02T08:59:59Z"),
       "release catalog is older than the active verified catalog"},
      {"same instant, v1 after v1", docs::v1Doc("2026-04-02T09:00:00Z"), v1Other,
       "release catalog conflicts with the active catalog at the same generatedAt timestamp"},
      {"same instant, v2 after v2", docs::v2Doc("2026-04-02T09:00:00Z"), v2Other,
       "release catalog conflicts with the active catalog at the same generatedAt timestamp"},
      {"same instant, v1 after v2", docs::v2Doc("2026-04-02T09:00:00Z"), v1Other,
       "release catalog conflicts with the active catalog at the same generatedAt timestamp"},
      {"same instant, v2 after v1", docs::v1Doc("2026-04-02T09:00:00Z"), v2Other, ""},
      {"one second newer", docs::v2Doc("2026-04-02T09:00:00Z"), docs::v1Doc("2026-04-02T09:00:01Z"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty folder, so that its current catalog lands in slot a and no ledger
    // from the case before has a say. On the first pass the folder does not exist yet, and
    // removing it must still succeed.
    ASSERT_TRUE(RemoveAll(dir()).ok());
    ASSERT_TRUE(store(verified(c.current)).ok());
    const std::map<std::string, ino_t> before = inodes(dir());

    Result<CachedCatalog> got = store(verified(c.next));
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Metadata.Slot, "b");
      EXPECT_EQ(cache().activeSlot(), "b");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantError);
      EXPECT_EQ(inodes(dir()), before);  // not even the ledger was touched
    }
  }
}

TEST_F(CatalogCache, StoreWithoutListRemovesTheTargetSlotsOldList) {
  const VerifiedDocument first = verified(pinning("2026-04-02T09:00:00Z"));
  ASSERT_TRUE(store(first, at("2026-04-02T10:00:00Z"), acceptedList(first)).ok());
  mustStore(docs::v1Doc("2026-04-03T09:00:00Z"), "b");
  ASSERT_TRUE(PathExists(cache().runtimeInstalledFilesPath("a")));

  // This catalog pins the same bytes as the first, so the old list in slot a would even match. It
  // is removed because Store was given no list, not because of a mismatch.
  Result<CachedCatalog> third = store(verified(pinning("2026-04-04T09:00:00Z")));
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->Metadata.Slot, "a");
  EXPECT_FALSE(PathExists(cache().runtimeInstalledFilesPath("a")));
  EXPECT_FALSE(third->RuntimeInstalled.has_value());
}

TEST_F(CatalogCache, PointerThatIsNotValidMeansNoActiveSlot) {
  mustStore(docs::v1Doc("2026-04-02T09:00:00Z"), "a");
  mustStore(docs::v1Doc("2026-04-03T09:00:00Z"), "b");
  // Both slots hold good catalogs, so the pointer alone causes the failure. The texts are wrong in
  // turn by slot name, schema version, schema name and JSON type.
  for (const char* text : {
           R"({"schema":"tavrel.release-catalog-cache","schemaVersion":1,"slot":"c"})",
           R"({"schema":"tavrel.release-catalog-cache","schemaVersion":2,"slot":"b"})",
           R"({"schema":"tavrel.other","schemaVersion":1,"slot":"b"})",
           R"(["b"])",
       }) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteFileAtomic(cache().pointerPath(), text, 0600).ok());
    EXPECT_EQ(cache().activeSlot(), "");
    Result<CachedCatalog> current = cache().LoadCurrent(base);
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.error().message(), "not found");
    EXPECT_TRUE(IsErrno(current.error(), ENOENT));
    // The previous slot is worked out from the active one, so without a valid pointer there is no
    // previous catalog either, even though both slots are filled.
    EXPECT_TRUE(IsErrno(cache().LoadPrevious(base).error(), ENOENT));
  }
  // Unknown keys and another letter case in the pointer are read leniently.
  ASSERT_TRUE(WriteFileAtomic(cache().pointerPath(),
                              R"({"SCHEMA":"tavrel.release-catalog-cache","schemaVersion":1,"slot":"b","x":1})", 0600)
                  .ok());
  EXPECT_EQ(cache().activeSlot(), "b");

  // With the pointer gone, the next catalog lands in slot a whatever b holds.
  ASSERT_TRUE(RemoveAll(cache().pointerPath()).ok());
  mustStore(docs::v1Doc("2026-04-04T09:00:00Z"), "a");
}

TEST_F(CatalogCache, DamagedActiveSlotFallsBackToThePreviousCatalog) {
  mustStore(docs::v1Doc("2026-04-02T09:00:00Z"), "a");
  mustStore(docs::v1Doc("2026-04-03T09:00:00Z"), "b");

  std::string raw = ReadFile(cache().catalogPath("b")).value();
  // Changing the case of one letter leaves the file valid JSON of the same length, so the refusal
  // comes from the content digest and not from the parser.
  raw[raw.find("cat-")] = 'C';
  ASSERT_TRUE(WriteFileAtomic(cache().catalogPath("b"), raw, 0600).ok());
  EXPECT_EQ(generatedAt(cache().LoadCurrent(base)), "2026-04-02T09:00:00Z");
  Result<CachedCatalog> previous = cache().LoadPrevious(base);
  ASSERT_TRUE(previous.ok()) << previous.error().message();  // the previous slot is a's, which verifies
  EXPECT_EQ(previous->Metadata.Slot, "a");

  // Metadata of the other slot: refused too, and both reasons are given.
  std::string metadata = ReadFile(cache().metadataPath("a")).value();
  // 11 is the length of "slot": "a" with its quotes, colon and blank. The metadata stays well
  // formed but names a slot other than the one its file belongs to.
  metadata.replace(metadata.find("\"slot\": \"a\""), 11, "\"slot\": \"b\"");
  ASSERT_TRUE(WriteFileAtomic(cache().metadataPath("a"), metadata, 0600).ok());
  EXPECT_EQ(cache().loadSlot("a", base).error().message(), "release catalog cache metadata is invalid");
  Result<CachedCatalog> current = cache().LoadCurrent(base);
  ASSERT_FALSE(current.ok());
  // When both slots are refused, the errors are joined by a newline, the active slot's first and
  // the previous one's second.
  const std::vector<std::string> lines = Split(current.error().message(), "\n");
  ASSERT_EQ(lines.size(), 2u) << current.error().message();
  EXPECT_EQ(lines[0],
            "verify cached release catalog: release catalog content digest does not match the authenticated Worker "
            "response");
  EXPECT_EQ(lines[1], "release catalog cache metadata is invalid");

  // With neither slot loading, a store goes to the slot the pointer does not
  // name.
  mustStore(docs::v1Doc("2026-04-04T09:00:00Z"), "a");
}

TEST_F(CatalogCache, SlotChecks) {
  mustStore(docs::v1Doc("2026-04-02T09:00:00Z"), "a");
  const std::string metadata = ReadFile(cache().metadataPath("a")).value();
  struct Case {
    const char* name;
    std::string metadata;
    std::string wantError;
  };
  // Changes the first match only. For the generatedAt case that is the right field, since
  // fetchedAt comes earlier but reads 10:00:00Z. Text that is not found makes replace throw, so a
  // case cannot pass by changing nothing.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string m = metadata;
    m.replace(m.find(from), from.size(), to);
    return m;
  };
  // A version of the wrong type fails in decoding, while a wrong number decodes and then fails
  // validation. The timestamp is compared as text here, unlike the ordering between catalogs:
  // 09:00:00.000Z is the same instant and is still refused.
  const std::vector<Case> cases = {
      {"not JSON", "{", "decode release catalog cache metadata: "},
      {"wrong type", replaced("\"schemaVersion\": 1", "\"schemaVersion\": \"1\""),
       "decode release catalog cache metadata: "},
      {"schema version 2", replaced("\"schemaVersion\": 1", "\"schemaVersion\": 2"),
       "release catalog cache metadata is invalid"},
      {"another key id", replaced("worker-key-7", "worker-key-8"),
       "verify cached release catalog: release catalog key id does not match"},
      {"another generatedAt", replaced("2026-04-02T09:00:00Z", "2026-04-02T09:00:00.000Z"),
       "release catalog cache timestamp does not match metadata"},
      {"unknown keys are ignored", replaced("\"slot\"", "\"extra\": true, \"slot\""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(cache().metadataPath("a"), c.metadata, 0600).ok());
    Result<CachedCatalog> got = cache().loadSlot("a", base);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      // rfind from position 0 tests for a prefix. Decode errors go on with the JSON reader's own
      // detail, which is not pinned down here.
      EXPECT_EQ(got.error().message().rfind(c.wantError, 0), 0u) << got.error().message();
    }
  }
  // An unknown slot name has its own error, while a valid slot that was not written reports
  // ENOENT, so callers can tell the two apart.
  EXPECT_EQ(cache().loadSlot("c", base).error().message(), "release catalog cache slot is invalid");
  EXPECT_TRUE(IsErrno(cache().loadSlot("b", base).error(), ENOENT));
}

TEST_F(CatalogCache, UnusableListNeverFailsALoad) {
  const VerifiedDocument doc = verified(pinning("2026-04-02T09:00:00Z"));
  ASSERT_TRUE(store(doc).ok());  // pinned, but no list stored

  {
    LogCapture log;
    Result<CachedCatalog> got = cache().LoadCurrent(base);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(got->RuntimeInstalled.has_value());
    EXPECT_FALSE(got->Catalog.Capsules[0].RuntimeInstalled.has_value());
    // A pinned list that is simply absent is an ordinary state and is not logged; only one that is
    // present but unusable gets a line.
    EXPECT_EQ(log.Text(), "");
  }
  {
    // The added blank keeps the JSON valid but makes the file one byte longer than its pin.
    ASSERT_TRUE(WriteFileAtomic(cache().runtimeInstalledFilesPath("a"), kList + " ", 0600).ok());
    LogCapture log;
    Result<CachedCatalog> got = cache().LoadCurrent(base);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(got->RuntimeInstalled.has_value());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("catalog cat-2026-04-02: cached runtime-installed files list unusable, keeping the "
                                   "built-in skip until the next refresh: ",
                                   0),
              0u)
        << log.Text();
  }
}

TEST_F(CatalogCache, BrokenLedgerBlocksEveryStore) {
  // No store has run yet, so the folder has to be made here before a ledger can be put in it.
  ASSERT_TRUE(MakeDirs(dir(), 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(cache().revocationPath(), "{\"schema\":1}", 0600).ok());
  Result<CachedCatalog> got = store(verified(docs::v1Doc()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("decode release catalog revocations: ", 0), 0u) << got.error().message();
  // The ledger is still alone in the folder: a store it blocks leaves no catalog, metadata or
  // pointer behind.
  EXPECT_EQ(ReadDirNames(dir()).value(), std::vector<std::string>{"revocations.json"});

  // A directory name of blanks counts as empty and is refused, rather than becoming a folder with
  // that name.
  EXPECT_EQ(Cache("  ").Store("src", verified(docs::v1Doc()), Time::Now(), base, std::nullopt).error().message(),
            "release catalog cache directory is empty");
}

TEST(CacheFolders, BaseAndWorkerFolders) {
  TempDir tmp;
  {
    ScopedEnv cacheDir(std::string(kCacheDirEnv), "  " + tmp.path() + "/base \n");
    // The surrounding blanks and the newline are trimmed from the variable before it is used as a
    // path.
    EXPECT_EQ(DefaultCacheDir(), tmp.path() + "/base");
    // A blank argument means the default folder; any other argument, as on the next line, wins
    // over the environment.
    EXPECT_EQ(NewCache(" ").Dir(), tmp.path() + "/base");
    EXPECT_EQ(NewCache("/elsewhere").Dir(), "/elsewhere");

    Result<WorkerCache> plain = NewWorkerCache("https://worker.example.test/tavrel");
    Result<WorkerCache> slashes = NewWorkerCache("https://worker.example.test/tavrel//");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    ASSERT_TRUE(slashes.ok()) << slashes.error().message();
    EXPECT_EQ(plain->Source, "https://worker.example.test/tavrel/catalog");
    // The folder name is the first 32 hex digits of the SHA-256 of the catalog URL, which gives
    // each Worker its own slots and ledger. Trailing slashes are dropped before hashing, so both
    // spellings share one folder.
    EXPECT_EQ(plain->Cache.Dir(), tmp.path() + "/base/sources/" + Sha256Hex(plain->Source).substr(0, 32));
    EXPECT_EQ(slashes->Cache.Dir(), plain->Cache.Dir());
    EXPECT_EQ(NewWorkerCache("https://worker.example.test/?x=1").error().message(),
              "Tavrel Worker URL must not include credentials, query, or fragment");
  }
  {
    // A value of blanks counts as unset, so the choice moves on to XDG_CACHE_HOME.
    ScopedEnv cacheDir(std::string(kCacheDirEnv), "   ");
    ScopedEnv xdg("XDG_CACHE_HOME", tmp.path() + "/xdg");
    EXPECT_EQ(DefaultCacheDir(), tmp.path() + "/xdg/brannoc-tavrel/catalog");
  }
  {
    // nullopt unsets a variable. With the override, XDG_CACHE_HOME and HOME all gone, the folder
    // ends up under TMPDIR.
    ScopedEnv cacheDir(std::string(kCacheDirEnv), std::nullopt);
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv temp("TMPDIR", tmp.path());
    EXPECT_EQ(DefaultCacheDir(), tmp.path() + "/brannoc-tavrel/catalog");
  }
}

}  // namespace
}  // namespace tavrel::releasecatalog
