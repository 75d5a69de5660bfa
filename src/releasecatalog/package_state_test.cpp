/*
 * Drives the package state store through files in temporary folders and checks the outcome through
 * State or in the file's own bytes. The fixture's store() makes a new store object at each call,
 * so what one call leaves for the next has passed through the file. Test packages share one
 * capsule id and differ by the hex digit that fills their digest, which makes them successive
 * packages of one capsule. The last test leaves the fixture and changes the environment, to check
 * which folders the store accepts.
 */
#include "releasecatalog/package_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/test_support.h"
#include "releasecatalog/cache.h"

namespace tavrel::releasecatalog {
namespace {

using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

Time at(const std::string& text) { return ParseRFC3339(text).value(); }

// A valid catalog capsule of id "image-tavrel" at the given digest.
catalog::Capsule package(char digestHex, std::string image = "registry.example.test/capsules/gimp:3.0") {
  // Starts from a capsule of the default catalog, because load validates each stored capsule and
  // would refuse one with missing fields.
  catalog::Capsule c = catalog::DefaultCatalog().Require("image-tavrel").value();
  c.Image = std::move(image);
  // The number 0, not the character '0', asks for a capsule without a digest. 'a' gives "sha256:"
  // followed by 64 times a.
  c.Digest = digestHex == 0 ? "" : "sha256:" + std::string(64, digestHex);
  return c;
}

// Gives an empty slot a text of its own, so a comparison fails with a readable message and nothing
// empty is dereferenced.
std::string digestOf(const std::optional<catalog::Capsule>& c) { return c ? c->Digest : "none"; }

// The "base" folder does not exist when a test starts. The first commit has to create it, which
// lets the first test check the folder's mode as well as the file's.
class PackageStates : public ::testing::Test {
 protected:
  std::string path() const { return tmp / "base/package-state.json"; }
  PackageStateStore store() const { return PackageStateStore(path()); }
  PackageState mustState(const std::string& id = "image-tavrel") const {
    std::optional<PackageState> s = store().State(id);
    EXPECT_TRUE(s.has_value()) << id;
    // ASSERT cannot be used in a function that returns a value. A missing record therefore fails
    // the test through EXPECT, and the test goes on with an empty record.
    return s.value_or(PackageState{});
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void writeFile(const std::string& text) const {
    ASSERT_TRUE(MakeDirs(DirName(path()), 0700).ok());
    ASSERT_TRUE(WriteFileAtomic(path(), text, 0600).ok());
  }

  TempDir tmp;
  // The fraction shows that stored times are cut and not rounded: 10:00:00.75 must come back as
  // 10:00:00, where rounding would give 10:00:01.
  const Time t1 = at("2026-04-02T10:00:00.75Z");
  const Time t2 = at("2026-04-03T10:00:00Z");
  const Time t3 = at("2026-04-04T10:00:00Z");
};

TEST_F(PackageStates, UpdateThatStartsIsCommitted) {
  ASSERT_TRUE(store().Commit(t1, package('a')).ok());
  PackageState s = mustState();
  EXPECT_EQ(digestOf(s.Active), package('a').Digest);
  EXPECT_FALSE(s.Previous || s.Pending);
  EXPECT_EQ(s.UpdatedAt, "2026-04-02T10:00:00Z");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(DirName(path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(store().BeginUpdate(t2, package('b'), package('a')).ok());
  s = mustState();
  // Until the new package is committed, a is both the package in use and the one to go back to.
  EXPECT_EQ(digestOf(s.Active), package('a').Digest);
  EXPECT_EQ(digestOf(s.Previous), package('a').Digest);
  EXPECT_EQ(digestOf(s.Pending), package('b').Digest);

  ASSERT_TRUE(store().Commit(t3, package('b')).ok());
  s = mustState();
  EXPECT_EQ(digestOf(s.Active), package('b').Digest);
  // Active was still a when b was committed, so a moves to previous, the slot where BeginUpdate
  // had already put it.
  EXPECT_EQ(digestOf(s.Previous), package('a').Digest);
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.UpdatedAt, "2026-04-04T10:00:00Z");
  EXPECT_EQ(*s.Active, package('b'));  // the whole capsule is kept

  // The file's shape: sorted ids, two-space indent, one final newline,
  // empty slots and texts left out.
  ASSERT_TRUE(store().Commit(t3, package('c', "x")).ok());
  Json file = ParseJson(ReadFile(path()).value()).value();
  // Dumping the parsed file again must give the same bytes, which checks indent, key order and
  // final newline in one comparison.
  EXPECT_EQ(ReadFile(path()).value(), DumpJson(file, 2) + "\n");
  EXPECT_EQ(file["schema"], "tavrel.release-package-state");
  EXPECT_EQ(file["schemaVersion"], 1);
  const Json& record = file["packages"]["image-tavrel"];
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // Committing c moved b to previous. pending and lastError are empty after a commit, so their
  // keys are absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "previous", "updatedAt"}));
  EXPECT_EQ(record["active"]["image"], "x");
}

TEST_F(PackageStates, FailedUpdateGoesBackToThePreviousPackage) {
  ASSERT_TRUE(store().Commit(t1, package('a')).ok());
  ASSERT_TRUE(store().BeginUpdate(t2, package('b'), package('a')).ok());

  // Another package than the pending one: the file is not touched.
  const std::string before = ReadFile(path()).value();
  ASSERT_TRUE(store().Fail("pull failed", t3, package('c')).ok());
  // Fail reports OK for a package that is not pending, so the status alone would not show whether
  // it wrote; the bytes do.
  EXPECT_EQ(ReadFile(path()).value(), before);

  ASSERT_TRUE(store().Fail("  pull failed \n", t3, package('B')).ok());  // digests match ignoring case
  PackageState s = mustState();
  EXPECT_EQ(digestOf(s.Active), package('a').Digest);
  // Going back copies the previous package, so it fills both slots afterwards.
  EXPECT_EQ(digestOf(s.Previous), package('a').Digest);
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.LastError, "pull failed");

  // A later commit clears the error.
  ASSERT_TRUE(store().Commit(t3, package('a')).ok());
  EXPECT_EQ(mustState().LastError, "");
}

TEST_F(PackageStates, Transitions) {
  // Two updates in a row: active stays the first installed package.
  ASSERT_TRUE(store().Commit(t1, package('a')).ok());
  ASSERT_TRUE(store().BeginUpdate(t1, package('b'), package('a')).ok());
  // Begins while b is still pending, and names b as the installed package although b was never
  // committed.
  ASSERT_TRUE(store().BeginUpdate(t2, package('c'), package('b')).ok());
  PackageState s = mustState();
  EXPECT_EQ(digestOf(s.Active), package('a').Digest);
  EXPECT_EQ(digestOf(s.Previous), package('b').Digest);
  EXPECT_EQ(digestOf(s.Pending), package('c').Digest);

  // A begun update of the package installed (digests differing in case) is a
  // commit of it: no pending, previous unchanged.
  ASSERT_TRUE(store().BeginUpdate(t3, package('A'), package('a')).ok());
  s = mustState();
  // The stored capsule is replaced by the one passed in, so the digest now has the capital
  // letters, although both spellings count as one package.
  EXPECT_EQ(digestOf(s.Active), package('A').Digest);
  EXPECT_EQ(digestOf(s.Previous), package('b').Digest);
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.UpdatedAt, "2026-04-04T10:00:00Z");

  // Fail with no previous package: active stays, pending goes.
  ASSERT_TRUE(RemoveAll(path()).ok());
  ASSERT_TRUE(store().BeginUpdate(t1, package('b'), package('a')).ok());
  // One call empties two slots. The pending b keeps the record alive, which gives Fail a record
  // with nothing to go back to.
  ASSERT_TRUE(store().Remove("image-tavrel", package('a')).ok());  // active and previous were a
  s = mustState();
  EXPECT_FALSE(s.Active || s.Previous);
  ASSERT_TRUE(store().Fail("broken", t2, package('b')).ok());
  EXPECT_FALSE(store().State("image-tavrel")->Active);
  EXPECT_EQ(store().State("image-tavrel")->LastError, "broken");

  // BeginUpdate without a record: active and previous are the installed one.
  ASSERT_TRUE(RemoveAll(path()).ok());
  ASSERT_TRUE(store().BeginUpdate(t1, package('b'), package('a')).ok());
  s = mustState();
  EXPECT_EQ(digestOf(s.Active), package('a').Digest);
  EXPECT_EQ(digestOf(s.Previous), package('a').Digest);
}

TEST_F(PackageStates, RemoveClearsTheSlotsOfTheRemovedPackage) {
  ASSERT_TRUE(store().Commit(t1, package('a')).ok());
  ASSERT_TRUE(store().Commit(t1, package('b')).ok());
  // Previous held a after the second commit; this overwrites it with b, so b now fills both active
  // and previous.
  ASSERT_TRUE(store().BeginUpdate(t1, package('c'), package('b')).ok());

  // Active b removed while c is pending: the record stays.
  ASSERT_TRUE(store().Remove("image-tavrel", package('b')).ok());
  PackageState s = mustState();
  EXPECT_FALSE(s.Active);
  EXPECT_FALSE(s.Previous);  // previous was b too
  EXPECT_EQ(digestOf(s.Pending), package('c').Digest);

  // Nothing recorded under that id: no write.
  const std::string before = ReadFile(path()).value();
  ASSERT_TRUE(store().Remove("other-capsule", package('c')).ok());
  EXPECT_EQ(ReadFile(path()).value(), before);

  // c was in the last filled slot, so the whole record goes. The file stays, with an empty
  // "packages" object that load accepts.
  ASSERT_TRUE(store().Remove("image-tavrel", package('c')).ok());
  EXPECT_FALSE(store().State("image-tavrel").has_value());
  EXPECT_EQ(ParseJson(ReadFile(path()).value()).value()["packages"], Json::object());
}

TEST_F(PackageStates, PackageIdentity) {
  struct Case {
    const char* name;
    catalog::Capsule a, b;
    bool same;
  };
  // package(0, ...) has no digest. The case with a digest on one side uses equal images on
  // purpose: a comparison that fell back to the image would call them the same and fail here.
  const std::vector<Case> cases = {
      {"digests equal ignoring case", package('a'), package('A'), true},
      {"digests with spaces", package('a'), [] {
         catalog::Capsule c = package('a');
         c.Digest = " " + c.Digest + " ";
         return c;
       }(), true},
      {"digests differ", package('a'), package('b'), false},
      {"digest on one side only", package('a', "img"), package(0, "img"), false},
      {"no digests, same image", package(0, " img "), package(0, "img"), true},
      {"no digests, image case differs", package(0, "img"), package(0, "IMG"), false},
      {"digest decides over image", package('a', "one"), package('a', "two"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(samePackage(c.a, c.b), c.same) << c.name;
    // Tried in both orders, because the result must not depend on which side has the digest.
    EXPECT_EQ(samePackage(c.b, c.a), c.same) << c.name;
  }
}

TEST_F(PackageStates, BadFileBlocksWritesAndIsNeverOverwritten) {
  std::string valid;
  {
    ASSERT_TRUE(store().Commit(t1, package('a')).ok());
    // The store's own output is the starting point, so each case made with `replaced` differs from
    // an accepted file in one place only.
    valid = ReadFile(path()).value();
  }
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = valid;
    // `from` must occur in the valid text: otherwise find returns npos and replace throws
    // std::out_of_range.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string wantError;
  };
  // An empty wantError accepts any message, so the JSON parser's wording is not fixed here.
  const std::vector<Case> cases = {
      {"schema version 2", replaced("\"schemaVersion\": 1", "\"schemaVersion\": 2"),
       "release package state is invalid"},
      {"packages null", R"({"schema":"tavrel.release-package-state","schemaVersion":1,"packages":null})",
       "release package state is invalid"},
      {"packages absent", R"({"schema":"tavrel.release-package-state","schemaVersion":1})",
       "release package state is invalid"},
      {"another schema", replaced("tavrel.release-package-state", "tavrel.other"), "release package state is invalid"},
      {"stored capsule fails validation", replaced("\"appId\": \"gimp\"", "\"appId\": \"\""),
       "image-tavrel.appId must be set"},
      {"not JSON", "{\"schema\":", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.file);
    // All four operations run while this list is built, before the first status is checked, so the
    // byte comparison after the loop covers them together. Fail names a package that is not
    // pending, which gives OK on a good file; its error here shows that the file is checked first.
    for (const Status& s : {store().Commit(t2, package('b')), store().BeginUpdate(t2, package('b'), package('a')),
                            store().Fail("x", t2, package('a')), store().Remove("image-tavrel", package('a'))}) {
      ASSERT_FALSE(s.ok());
      if (!c.wantError.empty()) {
        EXPECT_EQ(s.error().message(), c.wantError);
      }
    }
    EXPECT_EQ(ReadFile(path()).value(), c.file);
    EXPECT_FALSE(store().State("image-tavrel").has_value());
  }

  // Unknown keys are ignored.
  writeFile(replaced("\"schemaVersion\": 1", "\"schemaVersion\": 1, \"comment\": \"kept by hand\""));
  EXPECT_TRUE(store().State("image-tavrel").has_value());
  // The commit writes only the keys the document type knows, so the added "comment" is not carried
  // into the new file.
  EXPECT_TRUE(store().Commit(t2, package('b')).ok());
}

TEST_F(PackageStates, ConcurrentWritersOnOnePathLoseNothing) {
  // Two stores on spellings of the same path share one lock.
  const PackageStateStore a(path());
  // Cleaning gives the same path as above: "." is dropped, ".." cancels the first "base" and the
  // double slash becomes one.
  const PackageStateStore b(tmp / "base/./../base//package-state.json");
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      catalog::Capsule c = package('a');
      // Each writer has an id of its own. If two load-and-save rounds overlapped, the later save
      // would drop an id written in between, and the check after the joins would miss it.
      c.ID = "capsule-" + std::to_string(i);
      // Even writers use one spelling and odd writers the other, so both compete for the lock.
      for (int k = 0; k < 5; ++k) ASSERT_TRUE((i % 2 == 0 ? a : b).Commit(t1, c).ok());
    });
  }
  for (std::thread& w : writers) w.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(store().State("capsule-" + std::to_string(i)).has_value()) << i;
}

TEST(PackageStateStoreFolder, BlankPathIsTheBaseCacheFolder) {
  ScopedEnv cacheDir(std::string(kCacheDirEnv), "/var/cache/tavrel-test");
  // A path of nothing but spaces counts as no path.
  EXPECT_EQ(NewPackageStateStore("  ").Path(), "/var/cache/tavrel-test/package-state.json");
  EXPECT_EQ(NewPackageStateStore("/x/state.json").Path(), "/x/state.json");
}

// Without a per-user cache folder the base is the shared temporary folder,
// where another user may have made "brannoc-tavrel" first, holding a
// package state of their choosing.
TEST(PackageStateStoreFolder, AFolderAnotherUserPreparedInTheTemporaryFolderIsNeitherReadNorWritten) {
  tavrel::testing::SharedTempDir shared;
  ScopedEnv tmp("TMPDIR", shared.path());
  // With the cache variables unset, the default folder falls back to TMPDIR. The ASSERT on
  // DefaultCacheDir below confirms this before anything is prepared there.
  ScopedEnv cacheHome("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv cacheDir(std::string(kCacheDirEnv), std::nullopt);
  const std::string theirs = shared / "brannoc-tavrel";
  ASSERT_EQ(DefaultCacheDir(), theirs + "/catalog");
  // The inner folder is open to everyone, so a missing write permission cannot be what stops the
  // store; the refusal has to come from who owns the outer folder.
  auto other = tavrel::testing::PrepareAsAnotherUser(
      "mkdir -m 0755 '" + theirs + "' && mkdir -m 0777 '" + theirs + "/catalog'", {theirs});
  if (!other) GTEST_SKIP() << "preparing a folder as another user needs root";
  // Their record names a package of their own as the one in use.
  TempDir elsewhere;
  // A store elsewhere writes the record, so its content is valid and only the folder it is copied
  // to can be the reason for refusing it.
  PackageStateStore model(elsewhere / "package-state.json");
  ASSERT_TRUE(model.Commit(at("2026-04-02T10:00:00Z"), package('e')).ok());
  const std::string planted = ReadFile(model.Path()).value();
  ASSERT_TRUE(WriteFileAtomic(theirs + "/catalog/package-state.json", planted, 0666).ok());

  PackageStateStore store = NewPackageStateStore("");
  // State hides the error and reports no record; the commit that follows brings out the reason.
  EXPECT_FALSE(store.State("image-tavrel").has_value());
  Status committed = store.Commit(at("2026-04-03T10:00:00Z"), package('a'));
  ASSERT_FALSE(committed.ok()) << other->how;
  EXPECT_EQ(committed.error().message(),
            theirs + " is not a private folder of this user's (it belongs to user " + std::to_string(other->uid) + ")");
  EXPECT_EQ(ReadFile(theirs + "/catalog/package-state.json").value(), planted);

  // The catalog cache and the updates folder beside it are refused alike.
  Status catalogFolder = MakeCacheDirs(JoinPath(DefaultCacheDir(), "sources/0123"));
  ASSERT_FALSE(catalogFolder.ok());
  EXPECT_EQ(catalogFolder.error().message(), committed.error().message());
  EXPECT_FALSE(MakeCacheDirs(JoinPath(UserCacheBase(), "brannoc-tavrel/updates")).ok());
  // The exact listings show that the refused calls created nothing, neither "sources" nor
  // "updates", before they failed.
  EXPECT_EQ(ReadDirNames(theirs).value(), std::vector<std::string>{"catalog"});
  EXPECT_EQ(ReadDirNames(theirs + "/catalog").value(), std::vector<std::string>{"package-state.json"});
}

}  // namespace
}  // namespace tavrel::releasecatalog
