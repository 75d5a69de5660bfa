/*
 * Tests the bundle code against real archives and real folders. The helpers write tar.gz and zip
 * files from one list of items, so both readers meet the same names, modes and links. The plain
 * tests cover the search order, path checks, client lookup and folder swap on their own; the
 * fixture runs whole installs with a machine whose search list holds just one temporary folder.
 * Its tests build on state from step to step, so the order of statements within a test matters.
 */
#include "runtime/runtime_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "runtime/managed_machine.h"
#include "runtime/managed_test_support.h"

namespace tavrel::runtime {
namespace {

using testing::RuntimeRootEnv;
using testing::ScopedEnv;

// One archive entry as a test writes it; names are stored exactly as given.
struct Item {
  enum Kind { File, Dir, Link };
  std::string name;
  Kind kind = File;
  // The contents of a file, or the target of a link.
  std::string data;
  // Permission bits only; the writers add the type from `kind`. A 0 here exercises the default
  // modes.
  mode_t mode = 0644;
};

// Told apart by its bytes after an install; these tests don't run it.
const std::string kClientScript = "#!/bin/sh\necho bundled\n";

// Executable, because the client lookup passes over files that aren't.
Item client(const std::string& name = "bin/podman.exe") { return {name, Item::File, kClientScript, 0755}; }

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, not the
// test that called it.
void writeTarGz(const std::string& file, const std::vector<Item>& items) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const Item& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_perm(e, it.mode);
    if (it.kind == Item::File) {
      archive_entry_set_filetype(e, AE_IFREG);
      // The size belongs in the header, which is written before the data; libarchive takes no more
      // bytes for the entry than were declared.
      archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
    } else if (it.kind == Item::Dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, it.data.c_str());
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    if (it.kind == Item::File) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// ZIP_TRUNCATE drops an archive already under this name, so a test can write a bundle again
// without keeping old entries.
void writeZip(const std::string& file, const std::vector<Item>& items) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const Item& it : items) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it no earlier than
    // zip_close, so `items` must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, it.data.data(), it.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, it.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << it.name;
    // Zip has no entry kind for links; the Unix type bits carry it, and the link's target is
    // stored as the contents. The mode goes into the upper 16 bits: a file with 0644 is 0100644,
    // or 0x81A4, and becomes 0x81A40000.
    mode_t type = it.kind == Item::File ? S_IFREG : it.kind == Item::Dir ? S_IFDIR : S_IFLNK;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(type | it.mode) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

void writeBundle(const std::string& file, const std::vector<Item>& items) {
  // Picks the writer by the ending, so a bundle's contents always fit its name. Everything but
  // ".zip" is written as tar.gz.
  if (file.size() > 4 && file.substr(file.size() - 4) == ".zip") {
    writeZip(file, items);
  } else {
    writeTarGz(file, items);
  }
}

mode_t modeOf(const std::string& p) {
  // lstat, so a link would show its own mode and not its target's.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(RuntimeBundle, NamesAndFolders) {
  EXPECT_EQ(runtimeBundleNames("windows-amd64"),
            (std::vector<std::string>{"tavrel-runtime-windows-amd64.tar.gz", "tavrel-runtime-windows-amd64.tgz",
                                      "tavrel-runtime-windows-amd64.zip", "tavrel-runtime.tar.gz",
                                      "tavrel-runtime.tgz", "tavrel-runtime.zip"}));
  // The default argument must give this build's own platform; only the first name shows that.
  EXPECT_EQ(runtimeBundleNames()[0], "tavrel-runtime-" + runtimeBundlePlatform() + ".tar.gz");
  EXPECT_EQ(runtimeResourceDirForExecutable("/opt/tavrel/tavrel.exe", {"bin", "podman.exe"}),
            "/opt/tavrel/runtime/bin/podman.exe");

  {
    // All four sources are present here. The folder beside the test program isn't known in
    // advance, so only its ending is checked.
    ScopedEnv var("TAVREL_RUNTIME_BUNDLE_DIR", "/from/env");
    std::vector<std::string> dirs = bundledRuntimeBundleDirs("/explicit");
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[0], "/explicit");
    EXPECT_EQ(dirs[1], "/from/env");
    EXPECT_TRUE(HasSuffix(dirs[2], "/runtime/bundles"));
    EXPECT_EQ(dirs[3], path::Join(std::filesystem::current_path().string(), "runtime/bundles"));
  }
  // An empty variable counts as unset, and an empty explicit folder is left out. What remains is
  // the folder beside the program and the one in the working folder.
  ScopedEnv empty("TAVREL_RUNTIME_BUNDLE_DIR", "");
  EXPECT_EQ(bundledRuntimeBundleDirs("").size(), 2u);
}

TEST(RuntimeBundle, FindTakesTheEarlierFolderFirstAndSkipsFolders) {
  tavrel::testing::TempDir tmp;
  std::string first = tmp / "first", second = tmp / "second";
  ASSERT_TRUE(MakeDirs(first, 0755).ok());
  ASSERT_TRUE(MakeDirs(second, 0755).ok());
  std::string specific = path::Join(second, runtimeBundleNames()[0]);
  ASSERT_TRUE(WriteFileAtomic(specific, "x", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(path::Join(first, "tavrel-runtime.zip"), "x", 0644).ok());
  // A folder with a bundle's name is no bundle.
  ASSERT_TRUE(MakeDirs(path::Join(first, "tavrel-runtime.tar.gz"), 0755).ok());

  // `first` wins with a general name although `second` holds the platform's own, and its folder
  // named like a tar.gz is passed over for the zip. The missing folder does no harm.
  EXPECT_EQ(findRuntimeBundleIn({tmp / "missing", first, second}), path::Join(first, "tavrel-runtime.zip"));
  // The same two folders the other way round give the other bundle, so it is the order that
  // decides.
  EXPECT_EQ(findRuntimeBundleIn({second, first}), specific);
  EXPECT_EQ(findRuntimeBundleIn({tmp / "missing"}), "");
}

TEST(RuntimeBundle, SafeExtractPath) {
  const std::string dest = "/stage";
  struct Case {
    std::string name;
    std::string want;  // empty: refused as unsafe
  };
  // Most cases come once with "/" and once with "\", as both must be judged alike. "./a//b/../c"
  // cleans to "a/c" and stays inside, so ".." is allowed as long as the whole path doesn't climb
  // out; "a/../../x" cleans to "../x" and is refused.
  const std::vector<Case> cases = {
      {"bin/podman.exe", "/stage/bin/podman.exe"},
      {"bin\\podman.exe", "/stage/bin/podman.exe"},
      {"./a//b/../c", "/stage/a/c"},
      {"../x", ""},
      {"..\\x", ""},
      {"a/../../x", ""},
      {"a\\..\\..\\x", ""},
      {"..", ""},
      {"./", ""},
      {".", ""},
      {"/etc/passwd", ""},
      {"\\etc\\passwd", ""},
      {"C:\\Windows\\x", ""},
      {"c:x", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = safeExtractPath(dest, c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name << " -> " << *got;
      // The message must quote the name exactly as given, backslashes included.
      EXPECT_EQ(got.error().message(), "runtime bundle contains unsafe path " + c.name);
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Kept out of the table because an empty name has an error text of its own.
  Result<std::string> empty = safeExtractPath(dest, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "runtime bundle contains an empty entry path");
}

TEST(RuntimeBundle, FindRuntimeBinary) {
  tavrel::testing::TempDir tmp;
  // Adds one file and makes its folders. Nothing is removed between the steps below, so each file
  // has to win over all those put there before it.
  auto put = [&](const std::string& rel, mode_t mode) {
    ASSERT_TRUE(MakeDirs(path::Dir(tmp / rel), 0755).ok());
    ASSERT_TRUE(WriteFileAtomic(tmp / rel, "x", mode).ok());
  };
  // Only a differently cased name and a non-executable one: nothing.
  put("deep/a/Podman.exe", 0755);
  put("deep/b/podman.exe", 0644);
  EXPECT_EQ(findRuntimeBinary(tmp.path()), "");
  // Two folders deep, found by the walk; the lexically first one wins.
  put("deep/d/podman.exe", 0755);
  // Written after "deep/d", so that finding it first shows the order of names at work and not that
  // of creation.
  put("deep/c/podman.exe", 0755);
  EXPECT_EQ(findRuntimeBinary(tmp.path()), tmp / "deep/c/podman.exe");
  // The direct places come before the walk, bin/ first.
  put("podman.exe", 0755);
  EXPECT_EQ(findRuntimeBinary(tmp.path()), tmp / "podman.exe");
  put("bin/podman.exe", 0755);
  EXPECT_EQ(findRuntimeBinary(tmp.path()), tmp / "bin/podman.exe");
  // The walk's error on a missing folder is dropped, and the result is just empty.
  EXPECT_EQ(findRuntimeBinary(tmp / "missing"), "");
}

class RuntimeBundleInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundles_ = env_.tmp() / "bundles";
    ASSERT_TRUE(MakeDirs(bundles_, 0755).ok());
    runner_ = testing::NewManagedMachine();
    // Replaces the whole search list, so a bundle beside the test program or in the working folder
    // can't get into a test.
    runner_->bundleDirs = {bundles_};
  }

  std::string bundle(const std::string& name) const { return path::Join(bundles_, name); }
  std::string installed() const { return path::Join(env_.root(), "runtime"); }
  std::string staging() const { return path::Join(env_.root(), "runtime-installing"); }
  // Spelled out instead of using the constant: installations on disk carry this name, and a
  // changed constant should fail here.
  std::string marker() const { return path::Join(installed(), ".bundle-sha256"); }

  // Goes through the machine's method, so a swapRuntime replaced by a test takes effect.
  Result<std::string> install(std::string* used = nullptr) { return runner_->installBundledRuntime(used); }

  RuntimeRootEnv env_;
  std::string bundles_;
  std::unique_ptr<ManagedMachine> runner_;
};

TEST_F(RuntimeBundleInstallTest, NoBundle) {
  // A value that can't be a result, to show that the out parameter is overwritten even when the
  // install fails.
  std::string used = "unset";
  Result<std::string> got = install(&used);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "no bundled Tavrel runtime binary or runtime bundle was found");
  EXPECT_EQ(used, "");
  EXPECT_EQ(runner_->findBundledRuntimeBundle(), "");
}

TEST_F(RuntimeBundleInstallTest, InstallsEachFormatWithItsModesAndMarker) {
  for (const std::string name : {"tavrel-runtime.tar.gz", "tavrel-runtime.tgz", "tavrel-runtime.zip"}) {
    SCOPED_TRACE(name);
    // The last round's bundle must go: "tavrel-runtime.tar.gz" is tried before the other two names
    // and would be chosen again in each round.
    ASSERT_TRUE(RemoveAll(bundles_).ok());
    ASSERT_TRUE(MakeDirs(bundles_, 0755).ok());
    // "lib/helper" comes without an entry for "lib", so writing a file must create its parent
    // folders. The entries with mode 0 must end up with the defaults.
    writeBundle(bundle(name), {{"bin/", Item::Dir, "", 0},
                               client(),
                               {"share/zero-mode.txt", Item::File, "data", 0},
                               {"share/empty-dir", Item::Dir, "", 0},
                               {"lib/helper", Item::File, "h", 0700}});
    std::string used;
    Result<std::string> got = install(&used);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(used, bundle(name));
    EXPECT_EQ(*got, path::Join(installed(), "bin/podman.exe"));
    EXPECT_EQ(*ReadFile(*got), kClientScript);
    EXPECT_EQ(modeOf(*got), 0755);
    // Stored as 0, which stands for "no mode recorded": 0644 for the file and 0755 for the folder
    // below. The 0700 of the helper is kept as it is.
    EXPECT_EQ(modeOf(path::Join(installed(), "share/zero-mode.txt")), 0644);
    EXPECT_EQ(modeOf(path::Join(installed(), "share/empty-dir")), 0755);
    EXPECT_EQ(modeOf(path::Join(installed(), "lib/helper")), 0700);
    // The marker holds the digest of the archive file, not of the unpacked files.
    EXPECT_EQ(*ReadFile(marker()), *fileSHA256(bundle(name)) + "\n");
    EXPECT_EQ(modeOf(marker()), 0600);
    EXPECT_FALSE(PathExists(staging()));
  }
}

TEST_F(RuntimeBundleInstallTest, ReusesAMatchingInstallAndReplacesOtherwise) {
  writeBundle(bundle("tavrel-runtime.tar.gz"), {client()});
  ASSERT_TRUE(install().ok());
  const std::string digest = *fileSHA256(bundle("tavrel-runtime.tar.gz"));
  // A file only an unpacking would remove tells a reuse from a reinstall.
  const std::string sentinel = path::Join(installed(), "left-by-hand");
  // Returns true when the install unpacked the bundle again. It plants the sentinel if it isn't
  // there, installs, and looks whether the file outlived that; a reuse leaves the folder alone,
  // while a swap brings in a folder without it.
  auto reinstalled = [&]() {
    if (!PathExists(sentinel)) {
      EXPECT_TRUE(WriteFileAtomic(sentinel, "x", 0644).ok());
    }
    Result<std::string> got = install();
    EXPECT_TRUE(got.ok()) << got.error().message();
    return !PathExists(sentinel);
  };

  EXPECT_FALSE(reinstalled());  // unchanged bundle
  ASSERT_TRUE(WriteFileAtomic(marker(), "  " + digest + " \n\n", 0600).ok());
  EXPECT_FALSE(reinstalled());  // white space around the digest still matches
  ASSERT_TRUE(WriteFileAtomic(marker(), ToUpperASCII(digest) + "\n", 0600).ok());
  EXPECT_TRUE(reinstalled());  // upper-case hex is another digest
  // The reinstall wrote the marker anew in lower case. The next step relies on this, as it needs a
  // marker that matches.
  EXPECT_EQ(*ReadFile(marker()), digest + "\n");

  // The marker matches, but the client was deleted by hand.
  ASSERT_TRUE(RemoveAll(path::Join(installed(), "bin")).ok());
  // The digest alone would allow a reuse; the missing client is what forces the unpacking.
  EXPECT_TRUE(reinstalled());
  EXPECT_TRUE(IsRegularFile(path::Join(installed(), "bin/podman.exe")));

  // A new bundle replaces the installation whole.
  writeBundle(bundle("tavrel-runtime.tar.gz"), {client("podman.exe")});
  EXPECT_TRUE(reinstalled());
  // The old bundle had its client in bin/, the new one has it at the top. No bin/ may remain, so
  // the folders were exchanged and not merged.
  EXPECT_FALSE(PathExists(path::Join(installed(), "bin")));
  EXPECT_EQ(*ReadFile(marker()), *fileSHA256(bundle("tavrel-runtime.tar.gz")) + "\n");
}

// A new bundle is staged beside the installed runtime and swapped in
// whole: a swap that fails leaves the old runtime, helpers and marker as
// they were, so the update is tried again.
TEST_F(RuntimeBundleInstallTest, AFailedSwapLeavesTheOldRuntimeWholeForARetry) {
  writeBundle(bundle("tavrel-runtime.tar.gz"), {client(), {"lib/helper", Item::File, "old helper", 0700}});
  ASSERT_TRUE(install().ok());
  const std::string oldMarker = *ReadFile(marker());
  // Same file name, other contents: the digest changes, and the next install can't take the reuse
  // path.
  writeBundle(bundle("tavrel-runtime.tar.gz"), {client(), {"lib/helper", Item::File, "new helper", 0700}});

  bool stagedWhole = false;
  // Stands in for the real swap and fails after looking at both folders. It is called at the very
  // moment when the new runtime is complete and the old one still in place.
  runner_->swapRuntime = [&](const std::string& staged, const std::string& target) -> Status {
    // The stage holds the whole new runtime, its marker included, and the
    // old one is untouched while it is made.
    stagedWhole = ReadFile(path::Join(staged, "lib/helper")).value_or("") == "new helper" &&
                  PathExists(path::Join(staged, ".bundle-sha256")) &&
                  ReadFile(path::Join(target, "lib/helper")).value_or("") == "old helper";
    return Error("the disk went away");
  };
  Result<std::string> failed = install();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "replace the installed runtime " + installed() + ": the disk went away");
  EXPECT_TRUE(stagedWhole);
  EXPECT_EQ(*ReadFile(path::Join(installed(), "lib/helper")), "old helper");
  EXPECT_EQ(*ReadFile(marker()), oldMarker);
  EXPECT_TRUE(IsRegularFile(path::Join(installed(), "bin/podman.exe")));
  // The staging folder is removed on the error path too.
  EXPECT_FALSE(PathExists(staging()));

  runner_->swapRuntime = swapRuntimeFolders;
  // Works without any repair in between: the old marker still differs from the new bundle's
  // digest, so the install starts over.
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(*ReadFile(path::Join(installed(), "lib/helper")), "new helper");
  EXPECT_EQ(*ReadFile(marker()), *fileSHA256(bundle("tavrel-runtime.tar.gz")) + "\n");
  EXPECT_FALSE(PathExists(staging()));
}

TEST(RuntimeBundle, SwapRuntimeFoldersReplacesInOneStep) {
  tavrel::testing::TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "new", 0700).ok());
  ASSERT_TRUE(MakeDirs(tmp / "newer", 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(tmp / "new/a", "new", 0600).ok());
  ASSERT_TRUE(swapRuntimeFolders(tmp / "new", tmp / "runtime").ok());  // nothing installed yet
  EXPECT_EQ(*ReadFile(tmp / "runtime/a"), "new");
  ASSERT_TRUE(WriteFileAtomic(tmp / "newer/a", "newer", 0600).ok());
  // Now there is something installed, so this call goes the way of the exchange, while the one
  // above was a plain rename.
  ASSERT_TRUE(swapRuntimeFolders(tmp / "newer", tmp / "runtime").ok());
  EXPECT_EQ(*ReadFile(tmp / "runtime/a"), "newer");
  // Holds where the temporary folder's file system can exchange two folders. With the fallback of
  // separate renames, "newer" would be gone by now.
  EXPECT_EQ(*ReadFile(tmp / "newer/a"), "new");  // the old one, left to remove
  // With nothing staged the exchange fails, and the installed folder must still be there with its
  // contents.
  EXPECT_FALSE(swapRuntimeFolders(tmp / "missing", tmp / "runtime").ok());
  EXPECT_EQ(*ReadFile(tmp / "runtime/a"), "newer");
}

TEST_F(RuntimeBundleInstallTest, RefusedBundlesLeaveTheInstallationAlone) {
  writeBundle(bundle("tavrel-runtime.zip"), {client()});
  ASSERT_TRUE(install().ok());
  const std::string goodMarker = *ReadFile(marker());
  // The good bundle would otherwise be found beside the bad ones. Its installation stays and is
  // what each case must leave unchanged.
  ASSERT_TRUE(RemoveAll(bundle("tavrel-runtime.zip")).ok());

  // An absolute path outside the installation, used both as a hostile entry name and as the place
  // where no file may turn up.
  const std::string outside = env_.tmp() / "escaped";
  struct Case {
    std::vector<Item> items;
    // The whole expected message; "@" stands for the bundle's file name, which the loop below
    // fills in.
    std::string error;
  };
  // Most cases put a good client first, so the refusal comes when the staging folder already holds
  // files. The last one unpacks without error and fails only because it has no client.
  const std::vector<Case> cases = {
      {{client(), {"../escaped", Item::File, "x"}}, "runtime bundle contains unsafe path ../escaped"},
      {{client(), {"..\\escaped", Item::File, "x"}}, "runtime bundle contains unsafe path ..\\escaped"},
      {{client(), {"bin/../../../escaped", Item::File, "x"}},
       "runtime bundle contains unsafe path bin/../../../escaped"},
      {{client(), {outside, Item::File, "x"}}, "runtime bundle contains unsafe path " + outside},
      {{client(), {"C:\\escaped", Item::File, "x"}}, "runtime bundle contains unsafe path C:\\escaped"},
      {{{"./", Item::Dir, ""}, client()}, "runtime bundle contains unsafe path ./"},
      {{client(), {"bin/podman-link", Item::Link, "/etc/passwd", 0777}},
       "runtime bundle contains unsupported entry bin/podman-link"},
      {{{"bin/other.exe", Item::File, "x", 0755}},
       "runtime bundle " + bundle("@") + " does not contain podman.exe"},
  };
  for (const std::string name : {"tavrel-runtime.tar.gz", "tavrel-runtime.zip"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.error);
      writeBundle(bundle(name), c.items);
      std::string used;
      Result<std::string> got = install(&used);
      ASSERT_FALSE(got.ok());
      std::string want = c.error;
      if (size_t at = want.find("@"); at != std::string::npos) want.replace(at, 1, name);
      EXPECT_EQ(got.error().message(), want);
      // The path is reported for refused bundles too, so a caller can name the one at fault.
      EXPECT_EQ(used, bundle(name));
      EXPECT_FALSE(PathExists(outside));
      EXPECT_FALSE(PathExists(staging()));
      // An unchanged marker together with the client below shows that the refusal came before the
      // swap.
      EXPECT_EQ(*ReadFile(marker()), goodMarker);
      EXPECT_TRUE(IsRegularFile(path::Join(installed(), "bin/podman.exe")));
      // Otherwise the last tar.gz would still be there in the zip round and be picked before it.
      ASSERT_TRUE(RemoveAll(bundle(name)).ok());
    }
  }
}

TEST_F(RuntimeBundleInstallTest, UnreadableBundles) {
  // A damaged archive fails and leaves nothing behind.
  ASSERT_TRUE(WriteFileAtomic(bundle("tavrel-runtime.tgz"), "not a gzip stream", 0644).ok());
  Result<std::string> got = install();
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(PathExists(staging()));
  // No runtime was installed before, and a failed first install must not leave even an empty
  // folder.
  EXPECT_FALSE(PathExists(installed()));

  // No such file exists here; the ending is refused before anything is opened.
  Status format = extractRuntimeBundle(bundle("tavrel-runtime.tar.bz2"), env_.tmp().path());
  ASSERT_FALSE(format.ok());
  EXPECT_EQ(format.error().message(),
            "unsupported runtime bundle format: " + bundle("tavrel-runtime.tar.bz2"));
  // The ending is matched as written.
  EXPECT_FALSE(extractRuntimeBundle(bundle("tavrel-runtime.ZIP"), env_.tmp().path()).ok());

  Result<std::string> missing = fileSHA256(bundle("none"));
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_TRUE(missing.error().message().starts_with("open " + bundle("none") + " to hash it: "));
  ASSERT_TRUE(WriteFileAtomic(bundle("abc"), "abc", 0644).ok());
  // The well-known SHA-256 test value for "abc", which checks the digest against a fixed result
  // instead of against the same code.
  EXPECT_EQ(*fileSHA256(bundle("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tavrel::runtime
