/*
 * Runs session mirrors over real folders in a temporary directory and checks what reaches the
 * project, what stays in the session copy, and what the log and the user are told. A test fills
 * the project, starts a mirror, edits the copy as a capsule would, then drives a pass by hand with
 * syncSettled, Sync or Close, or through the loop by moving the fake clock. File times are set
 * explicitly, because passes and recovery judge files by size and modification time. Recovery
 * tests drop a mirror without Close, or lay a copy under session-mounts by hand, and then start
 * another mirror or call recoverSessionCopy.
 */
#include "runner/project_mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/test_support.h"

namespace tavrel::runner {
namespace {

using ::testing::HasSubstr;

// Midnight UTC, in seconds. File offsets are small, so a file time and the fake clock's start fall
// in the same minute, which the "2026-01-01 00-00" names in the recovery tests rely on.
constexpr int64_t kBaseTime = 1767225600;  // 2026-01-01

// A mirror keeps a reference to clock_, so it must be gone before the fixture is. The tests hold
// their mirrors in locals, which are destroyed first.
class ProjectMirrorTest : public ::testing::Test {
 protected:
  // Only the project folder is made here; session-mounts is left for the mirror's start, or for
  // tests that plant a stale copy.
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(project(), 0755).ok());
  }
  std::string project() const { return tmp_ / "proj/working"; }
  // Sits beside "working", not inside it, so a copy is not part of the project it mirrors. It is
  // spelled out instead of taken from sessionMountsDir, so the check of Dir() tests the layout
  // independently.
  std::string mounts() const { return tmp_ / "proj/session-mounts"; }

  // Writes a file with a fixed modification time (seconds after kBaseTime).
  static void put(const std::string& path, const std::string& data, int64_t at = 0,
                  mode_t mode = 0644) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
    // file missing or wrongly dated.
    ASSERT_TRUE(MakeDirs(DirName(path), 0755).ok());
    ASSERT_TRUE(WriteFileAtomic(path, data, mode).ok());
    // Must come after the write, which stamps the file with the real current time.
    setTime(path, at);
  }
  static void setTime(const std::string& path, int64_t at) {
    // Access and modification time are both set. The odd 500 nanoseconds show whether a copy keeps
    // the part below a second.
    struct timespec ts[2] = {{kBaseTime + at, 500}, {kBaseTime + at, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // A failed read gives a marker text, so a comparison fails with a readable message instead of
  // dereferencing an error.
  static std::string get(const std::string& path) {
    auto r = ReadFile(path);
    return r.ok() ? *r : "<missing>";
  }
  // Looks at a link itself, not its target, so a test can tell a replaced link from one written
  // through. For a missing path the zeroed struct comes back, whose mode matches no expected mode.
  static struct stat info(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
  }

  // Returns null after recording the failure, since ASSERT cannot be used in a function with a
  // result; callers check for null before going on. `live` stands for the sessions the runner
  // still knows, whose copies recovery must leave alone.
  std::shared_ptr<projectMirror> start(const std::string& id, std::set<std::string> live = {},
                                       runtimeInstalledFilter filter = {}) {
    auto m = startProjectMirror(project(), id, live, std::move(filter), clock_);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }

  testing::TempDir tmp_;
  // The loop sleeps on this clock, so a test that does not advance it has no background pass
  // between its own steps.
  FakeClock clock_;
};

TEST_F(ProjectMirrorTest, StartCopiesFoldersAndRegularFilesKeepingModesAndTimes) {
  // The modes differ from file to file, so a fixed mode applied on the way in would show. Times
  // must survive as well: a copy with fresh times would look changed in the first pass.
  put(project() + "/a.txt", "alpha", 10, 0640);
  put(project() + "/sub/deep/b.bin", std::string(100000, 'b'), 20, 0755);
  ASSERT_TRUE(MakeDirs(project() + "/empty", 0755).ok());
  put(project() + "/addons/live_editor_authority_bridge/x.gd", "runtime", 30);
  ASSERT_EQ(::symlink("/etc/passwd", (project() + "/link").c_str()), 0);

  auto m = start("tavrel-s1");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Dir(), mounts() + "/tavrel-s1");
  EXPECT_EQ(get(m->Dir() + "/a.txt"), "alpha");
  EXPECT_EQ(info(m->Dir() + "/a.txt").st_mode & 0777, 0640u);
  EXPECT_EQ(info(m->Dir() + "/a.txt").st_mtim.tv_sec, kBaseTime + 10);
  EXPECT_EQ(info(m->Dir() + "/a.txt").st_mtim.tv_nsec, 500);
  EXPECT_EQ(get(m->Dir() + "/sub/deep/b.bin").size(), 100000u);
  EXPECT_EQ(info(m->Dir() + "/sub/deep/b.bin").st_mode & 0777, 0755u);
  EXPECT_TRUE(IsDirectory(m->Dir() + "/empty"));
  // No filter on the way in.
  EXPECT_EQ(get(m->Dir() + "/addons/live_editor_authority_bridge/x.gd"), "runtime");
  EXPECT_FALSE(PathExists(m->Dir() + "/link"));
  EXPECT_EQ(::access((m->Dir() + "/link").c_str(), F_OK), -1);

  // An unchanged copy brings nothing back and is removed on close.
  ASSERT_TRUE(m->Close().ok());
  EXPECT_FALSE(PathExists(m->Dir()));
  EXPECT_TRUE(m->Close().ok());  // a second close finds nothing to do
  EXPECT_EQ(info(project() + "/a.txt").st_mtim.tv_sec, kBaseTime + 10);
}

TEST_F(ProjectMirrorTest, LoopPassesCopyAFileOnTheSecondScanThatFindsItDifferent) {
  put(project() + "/doc.txt", "v1", 10);
  put(project() + "/flap.txt", "same", 10);
  put(project() + "/gone.txt", "keep me", 10);
  auto m = start("tavrel-s1");
  ASSERT_NE(m, nullptr);

  put(m->Dir() + "/doc.txt", "v2", 40);
  // "same" and "diff" are both four bytes long, so only the time, 40 against 10, makes this file
  // differ.
  put(m->Dir() + "/flap.txt", "diff", 40);
  // A file missing from the copy is not a deletion to carry over; the project's gone.txt has to
  // outlive both passes.
  ASSERT_EQ(::unlink((m->Dir() + "/gone.txt").c_str()), 0);
  ASSERT_TRUE(MakeDirs(m->Dir() + "/new/folder", 0755).ok());
  put(project() + "/theirs.txt", "made on the host", 50);

  ASSERT_TRUE(m->syncSettled().ok());  // first scan: noticed only
  EXPECT_EQ(get(project() + "/doc.txt"), "v1");
  EXPECT_TRUE(IsDirectory(project() + "/new/folder"));  // folders need no settling

  // flap.txt was in the first scan's set but matches the project again now, so the second scan
  // neither finds nor copies it.
  put(m->Dir() + "/flap.txt", "same", 10);  // agrees again in size and time
  ASSERT_TRUE(m->syncSettled().ok());  // second scan: copied
  EXPECT_EQ(get(project() + "/doc.txt"), "v2");
  EXPECT_EQ(info(project() + "/doc.txt").st_mtim.tv_sec, kBaseTime + 40);
  EXPECT_EQ(get(project() + "/flap.txt"), "same");
  EXPECT_EQ(get(project() + "/gone.txt"), "keep me");
  EXPECT_EQ(get(project() + "/theirs.txt"), "made on the host");

  // A project file the copy differs from is overwritten, on the settle rule.
  ASSERT_TRUE(m->syncSettled().ok());  // a quiet scan empties the set
  // The pass that copied doc.txt also found it different, so it stayed in the set until the quiet
  // scan. Without that scan, this edit would count as a second sighting and be overwritten by the
  // next pass.
  put(project() + "/doc.txt", "edited on the host", 60);
  ASSERT_TRUE(m->syncSettled().ok());
  EXPECT_EQ(get(project() + "/doc.txt"), "edited on the host");
  // The copy wins although its file is older, 40 against 60. While a session is open the settled
  // rule alone decides; comparing against the session's start belongs to recovery.
  ASSERT_TRUE(m->syncSettled().ok());
  EXPECT_EQ(get(project() + "/doc.txt"), "v2");
  ASSERT_TRUE(m->Close().ok());
}

TEST_F(ProjectMirrorTest, SyncCopiesEveryDifferenceAtOnceButNeverLocksLinksOrRuntimeFiles) {
  catalog::RuntimeInstalledFiles rt;
  rt.ProjectFolders = {"addons/tool"};
  rt.ProjectFiles = {"probe.gd"};
  // The filter drops the whole "tavrel" section and takes one entry out of the `enabled` list of
  // "editor_plugins"; other settings belong to the user.
  rt.ProjectSettings = catalog::RuntimeProjectSettings{
      "project.godot", {"tavrel"}, {{"plugins", "editor_plugins", "enabled", {"res://addons/tool/p.cfg"}}}};
  put(project() + "/project.godot", "config_version=5\n", 10);
  auto m = start("tavrel-s1", {}, runtimeInstalledFilter(rt));
  ASSERT_NE(m, nullptr);

  put(m->Dir() + "/work.txt", "new", 40);
  put(m->Dir() + "/.~lock.work.odt#", "lock", 40);
  // Begins like a lock file but lacks the closing "#", so it is an ordinary file and must travel.
  put(m->Dir() + "/.~lock.notes", "not a lock", 40);
  put(m->Dir() + "/addons/tool/plugin.gd", "runtime", 40);
  // In none of the lists given in `rt`, yet kept out as well.
  put(m->Dir() + "/addons/bridge_managed_probe/x", "runtime", 40);
  // Shares the prefix "addons/tool" with the filtered folder. The filter has to match whole path
  // components, or the user's folder would be lost.
  put(m->Dir() + "/addons/toolbox/a.gd", "user", 40);
  put(m->Dir() + "/probe.gd", "runtime", 40);
  ASSERT_EQ(::symlink("/etc/passwd", (m->Dir() + "/passwd").c_str()), 0);
  // A plain open of a FIFO for reading blocks until a writer appears, so a pass that opened it
  // before checking its type could hang here.
  ASSERT_EQ(::mkfifo((m->Dir() + "/fifo").c_str(), 0644), 0);
  // Traced through the filter: [tavrel] goes with its x=1, the `enabled` list loses its only entry
  // and [editor_plugins] goes with it, and [application] stays, which leaves the three lines
  // expected below.
  put(m->Dir() + "/project.godot",
      "config_version=5\n[tavrel]\nx=1\n[editor_plugins]\nenabled=[\"res://addons/tool/p.cfg\"]\n"
      "[application]\nconfig/name=\"Demo\"\n",
      40);

  ASSERT_TRUE(m->Sync().ok());
  EXPECT_EQ(get(project() + "/work.txt"), "new");
  EXPECT_EQ(get(project() + "/.~lock.notes"), "not a lock");
  EXPECT_EQ(get(project() + "/addons/toolbox/a.gd"), "user");
  for (const char* rel : {".~lock.work.odt#", "addons/tool", "addons/bridge_managed_probe", "probe.gd",
                          "passwd", "fifo"}) {
    EXPECT_FALSE(PathExists(project() + "/" + rel)) << rel;
    EXPECT_EQ(::access((project() + "/" + rel).c_str(), F_OK), -1) << rel;
  }
  EXPECT_EQ(get(project() + "/project.godot"), "config_version=5\n[application]\nconfig/name=\"Demo\"\n");
  // The bytes were rewritten on the way, but the time is still that of the copy's file.
  EXPECT_EQ(info(project() + "/project.godot").st_mtim.tv_sec, kBaseTime + 40);

  // Settings the filter cannot clean are taken over as they are, and said.
  LogCapture logs;
  // The value 3 is not a list, so no entry can be taken out. The user's settings arrive unfiltered
  // rather than not at all.
  put(m->Dir() + "/project.godot", "[editor_plugins]\nenabled=3\n", 50);
  ASSERT_TRUE(m->Sync().ok());
  EXPECT_EQ(get(project() + "/project.godot"), "[editor_plugins]\nenabled=3\n");
  EXPECT_NE(logs.Text().find("project sync: project.godot copied with the runtime's settings, which "
                             "Tavrel could not remove: plugins: the value is not a list"),
            std::string::npos)
      << logs.Text();
  ASSERT_TRUE(m->Close().ok());
}

// Whatever mode bits the capsule gives its files, they come back private
// and never executable; so do the folders made for them.
TEST_F(ProjectMirrorTest, SyncedFilesComeBackWithFixedPrivateModes) {
  auto m = start("tavrel-s1");
  ASSERT_NE(m, nullptr);
  put(m->Dir() + "/open/run.sh", "#!/bin/sh\n", 40, 0777);
  // The explicit chmod makes the modes really 0777, whatever the umask took off when the file and
  // folder were made.
  ASSERT_EQ(::chmod((m->Dir() + "/open/run.sh").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((m->Dir() + "/open").c_str(), 0777), 0);
  ASSERT_TRUE(m->Close().ok());
  EXPECT_EQ(get(project() + "/open/run.sh"), "#!/bin/sh\n");
  // The mask 07777 covers the setuid, setgid and sticky bits too, so none of them may come back
  // either.
  EXPECT_EQ(info(project() + "/open/run.sh").st_mode & 07777, 0600u);
  EXPECT_EQ(info(project() + "/open").st_mode & 07777, 0700u);
}

TEST_F(ProjectMirrorTest, SyncNeverWritesThroughALinkInTheProject) {
  testing::TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (project() + "/ext").c_str()), 0);
  // The target does not exist, so a write that followed this link would create target.txt outside
  // the project.
  ASSERT_EQ(::symlink((outside / "target.txt").c_str(), (project() + "/note.txt").c_str()), 0);
  auto m = start("tavrel-s1");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(PathExists(m->Dir() + "/ext"));  // links never travel into the copy
  // In the copy "ext" is a real folder, while in the project the same name is a link leading
  // outside. The pass has to notice the link on the way to evil.txt.
  put(m->Dir() + "/ext/evil.txt", "escaped");
  put(m->Dir() + "/note.txt", "replaces the link");
  put(m->Dir() + "/kept.txt", "kept");
  LogCapture logs;
  // A link on the way is logged and skipped without failing the pass, so kept.txt still arrives.
  // note.txt is itself the link, and moving the temporary file into place replaces the link, not
  // its target.
  ASSERT_TRUE(m->Sync().ok());
  EXPECT_THAT(*ReadDirNames(outside.path()), ::testing::IsEmpty());
  EXPECT_EQ(info(project() + "/note.txt").st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(get(project() + "/note.txt"), "replaces the link");
  EXPECT_EQ(get(project() + "/kept.txt"), "kept");
  EXPECT_NE(logs.Text().find("project sync: ext not copied: "), std::string::npos) << logs.Text();
}

TEST_F(ProjectMirrorTest, AnOversizedSettingsFileIsLoggedAndNeverLoaded) {
  catalog::RuntimeInstalledFiles rt;
  rt.ProjectSettings = catalog::RuntimeProjectSettings{"project.godot", {"tavrel"}, {}};
  auto m = start("tavrel-s1", {}, runtimeInstalledFilter(rt));
  ASSERT_NE(m, nullptr);
  // One byte over the limit: 16 << 20 is 16777216, so the file has 16777217 bytes. The size
  // matters only because the filter rewrites this file and would have to hold it whole in memory.
  put(m->Dir() + "/project.godot", std::string(kRewrittenFileLimit + 1, ';'));
  LogCapture logs;
  ASSERT_TRUE(m->Sync().ok());
  EXPECT_FALSE(PathExists(project() + "/project.godot"));
  EXPECT_NE(logs.Text().find("project sync: project.godot not copied: the file is larger than"), std::string::npos)
      << logs.Text();
}

TEST_F(ProjectMirrorTest, MissingOrEmptySourceSyncsNothingAndMakesNoTarget) {
  runtimeInstalledFilter none;
  // With no previous set, differences are copied at once, so a target that is not made cannot be
  // put down to the settled rule.
  auto missing = syncChangedFiles(tmp_ / "nope", tmp_ / "target1", nullptr, none);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  ASSERT_TRUE(MakeDirs(tmp_ / "empty", 0755).ok());
  auto empty = syncChangedFiles(tmp_ / "empty", tmp_ / "target2", nullptr, none);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(PathExists(tmp_ / "target1"));
  EXPECT_FALSE(PathExists(tmp_ / "target2"));
}

TEST_F(ProjectMirrorTest, StartRecoversStaleCopiesButLeavesLiveOnesAndPlainFiles) {
  put(project() + "/doc.txt", "old", 10);
  // Planted by hand without a start record, so times decide: the project's doc.txt at 10 is older
  // than this one at 30 and gets replaced.
  put(mounts() + "/tavrel-crashed/doc.txt", "recovered", 30);
  put(mounts() + "/tavrel-crashed/addons/tool/kept.gd", "no capsule filter here", 30);
  put(mounts() + "/tavrel-crashed/addons/live_editor_authority_bridge/x", "runtime", 30);
  put(mounts() + "/tavrel-crashed/.~lock.doc#", "lock", 30);
  put(mounts() + "/tavrel-running/doc.txt", "live session's", 30);
  put(mounts() + "/stray-file", "plain", 30);

  catalog::RuntimeInstalledFiles rt;
  rt.ProjectFolders = {"addons/tool"};
  // Recovery runs before the new copy is filled, or the new session would begin with the old
  // doc.txt. The filter passed here excludes addons/tool but applies to the new session only, so
  // the crashed copy's kept.gd still comes back.
  auto m = start("tavrel-new", {"tavrel-running"}, runtimeInstalledFilter(rt));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(get(project() + "/doc.txt"), "recovered");
  EXPECT_EQ(get(project() + "/addons/tool/kept.gd"), "no capsule filter here");
  EXPECT_FALSE(PathExists(project() + "/addons/live_editor_authority_bridge"));
  EXPECT_FALSE(PathExists(project() + "/.~lock.doc#"));
  EXPECT_FALSE(PathExists(mounts() + "/tavrel-crashed"));
  EXPECT_EQ(get(mounts() + "/tavrel-running/doc.txt"), "live session's");
  EXPECT_EQ(get(mounts() + "/stray-file"), "plain");
  // The new copy holds the recovered project.
  EXPECT_EQ(get(m->Dir() + "/doc.txt"), "recovered");
  ASSERT_TRUE(m->Close().ok());
}

// A session of the project on another runner (whose live list this start
// never sees) keeps its copy; once its mirror has closed, a copy left
// behind is recovered as any other.
TEST_F(ProjectMirrorTest, ACopyOpenForAnotherRunnersSessionIsNeverStale) {
  put(project() + "/doc.txt", "old", 10);
  auto first = start("tavrel-on-one-runner");
  ASSERT_NE(first, nullptr);
  put(first->Dir() + "/doc.txt", "first session's work", 40);

  // No live sessions are named, so only this process's claim on the first copy keeps the start
  // from recovering and removing it.
  auto second = start("tavrel-on-another-runner");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(get(first->Dir() + "/doc.txt"), "first session's work");
  EXPECT_EQ(get(project() + "/doc.txt"), "old");
  // The order matters. The second copy still holds "old", so it must close while the project does
  // too; closed after the first, it would find doc.txt different and write the old text over the
  // first session's work.
  ASSERT_TRUE(second->Close().ok());
  ASSERT_TRUE(first->Close().ok());
  EXPECT_EQ(get(project() + "/doc.txt"), "first session's work");

  // A mirror dropped without its close leaves its copy to the next start.
  auto dropped = start("tavrel-dropped");
  ASSERT_NE(dropped, nullptr);
  const std::string left = dropped->Dir();
  put(left + "/doc.txt", "dropped session's work", 50);
  // Dropping the last owner ends the loop without a final pass and gives up the claim, so the next
  // start sees a stale copy.
  dropped.reset();
  auto third = start("tavrel-third");
  ASSERT_NE(third, nullptr);
  EXPECT_FALSE(PathExists(left));
  EXPECT_EQ(get(project() + "/doc.txt"), "dropped session's work");
  ASSERT_TRUE(third->Close().ok());
}

TEST_F(ProjectMirrorTest, FailuresKeepTheCopyAndNameTheStep) {
  put(project() + "/clash", "a file in the project", 10);
  auto m = start("tavrel-s1");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(::unlink((m->Dir() + "/clash").c_str()), 0);
  // The copy now has a folder where the project has a file. Neither may be dropped for the other,
  // so the pass fails and Close must not remove the copy.
  put(m->Dir() + "/clash/inner.txt", "a folder in the copy", 20);

  EXPECT_FALSE(m->Sync().ok());
  Status closed = m->Close();
  ASSERT_FALSE(closed.ok());
  // rfind with position 0 tests whether the message starts with this text.
  EXPECT_EQ(closed.error().message().rfind("last sync of " + m->Dir() + ": ", 0), 0u)
      << closed.error().message();
  EXPECT_EQ(get(m->Dir() + "/clash/inner.txt"), "a folder in the copy");

  // The next start cannot recover it either: the project opens all the
  // same, the copy stays with what it holds, and the user learns where.
  LogCapture logs;
  // The first mirror object still exists here, but its failed Close has already given up the
  // claim. Otherwise this start would pass over the copy and have no notice to give.
  auto again = startProjectMirror(project(), "tavrel-s2", {}, {}, clock_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(get(m->Dir() + "/clash/inner.txt"), "a folder in the copy");
  EXPECT_TRUE(PathExists(sessionStartRecordPath(m->Dir())));
  EXPECT_THAT((*again)->recoveryNotices(),
              ::testing::ElementsAre(HasSubstr("the rest stays in \"" + m->Dir() + "\"")));
  EXPECT_THAT(logs.Text(), HasSubstr("what session tavrel-s1 did not save stays in its copy: sync " + m->Dir() +
                                     ": 1 entry left in the copy, the first: clash"));
  ASSERT_TRUE((*again)->Close().ok());

  // The id becomes a folder name below session-mounts, and that folder is cleared at start.
  // "../working" would lead to the project itself, and an empty id or "." to the folder holding
  // all copies.
  for (const char* id : {"", ".", "..", "../working", "a/b"}) {
    auto bad = startProjectMirror(project(), id, {}, {}, clock_);
    EXPECT_FALSE(bad.ok()) << id;
  }
  // Still there after the bad ids, so none of those starts cleared the project.
  EXPECT_TRUE(PathExists(project() + "/clash"));
}

// A chain of folders in the copy deeper than a project takes, and deeper
// than any path: everything else comes back, the chain to the limit, and
// the sync and the close say what did not; the copy stays.
TEST_F(ProjectMirrorTest, FoldersDeeperThanAProjectTakesStayInTheCopyAndSaySo) {
  auto m = start("tavrel-deep");
  ASSERT_NE(m, nullptr);
  // At two bytes a level the chain comes to about 6000 bytes, over Linux's usual path limit of
  // 4096, so it cannot be walked by full path names.
  ASSERT_TRUE(testing::MakeFolderChain(m->Dir() + "/deep", 3000));
  put(m->Dir() + "/made.txt", "by the app", 10);

  Status synced = m->Sync();
  ASSERT_FALSE(synced.ok());
  EXPECT_TRUE(synced.error().Is(ErrTooDeep())) << synced.error().message();
  EXPECT_THAT(synced.error().message(), HasSubstr("a folder not saved to the project: deep/d/d/"));
  EXPECT_EQ(get(project() + "/made.txt"), "by the app");
  std::string deepest = project() + "/deep";
  // Starts at 1 because "deep" itself is the first level. The loop thus builds the path of the
  // last folder allowed, and one more "/d" must be absent.
  for (size_t i = 1; i < kMaxFolderDepth; ++i) deepest += "/d";
  EXPECT_TRUE(IsDirectory(deepest));
  EXPECT_FALSE(PathExists(deepest + "/d"));

  Status closed = m->Close();
  ASSERT_FALSE(closed.ok());
  // The error keeps its type, so a caller can tell a copy kept with unsaved work from other
  // failures without reading the text.
  EXPECT_NE(closed.error().As<CopyNotSynced>(), nullptr);
  EXPECT_TRUE(IsDirectory(m->Dir() + "/deep/d"));
}

// A kept copy holding a chain deeper than a project takes, and deeper
// than any path: the next start of the project succeeds, the rest of the
// session's work comes back, the chain stays in the copy with its start
// record, and the user is told where it is.
TEST_F(ProjectMirrorTest, AKeptCopyWithADeepChainNeverKeepsTheProjectFromOpening) {
  // Kept versions are named in local time, so the zone is pinned; tzset makes the C library read
  // the new value.
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  put(project() + "/notes.txt", "notes at start", 10);
  auto kept = start("tavrel-kept");
  ASSERT_NE(kept, nullptr);
  const std::string copy = kept->Dir();
  ASSERT_TRUE(testing::MakeFolderChain(copy + "/deep", 3000));
  put(copy + "/notes.txt", "notes by the kept session", 50);
  put(copy + "/made.txt", "made by the kept session", 50);
  kept.reset();  // its stop failed: the copy stays
  // made.txt was not there when the session began, so both sides made it since. The project's
  // stays under its name and the session's goes beside it, whereas notes.txt is unchanged in the
  // project and may be replaced.
  put(project() + "/made.txt", "made in the project since", 60);

  LogCapture logs;
  auto next = startProjectMirror(project(), "tavrel-next", {}, {}, clock_);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(get(project() + "/notes.txt"), "notes by the kept session");
  EXPECT_EQ(get(project() + "/made.txt"), "made in the project since");
  EXPECT_EQ(get(project() + "/made (from an unsaved session 2026-01-01 00-00).txt"), "made by the kept session");
  EXPECT_TRUE(IsDirectory(copy + "/deep/d/d"));
  EXPECT_TRUE(PathExists(sessionStartRecordPath(copy)));
  // Order and wording are both fixed. The "1 file" is notes.txt; made.txt was not put back under
  // its own name, so it has a notice of its own.
  EXPECT_THAT((*next)->recoveryNotices(),
              ::testing::ElementsAre(
                  "Tavrel brought back 1 file that an earlier session of this project changed and did not save.",
                  "Tavrel kept an earlier unsaved session's version of made.txt beside it as \"made (from an unsaved "
                  "session 2026-01-01 00-00).txt\".",
                  "Tavrel could not bring back everything an earlier session of this project did not save; the rest "
                  "stays in \"" +
                      copy + "\"."));
  const std::string text = logs.Text();
  const std::string left = "what session tavrel-kept did not save stays in its copy: sync " + copy;
  EXPECT_THAT(text, HasSubstr(left));
  EXPECT_THAT(text, HasSubstr("folders nested deeper than 256 levels"));
  // The first and last match are the same, so the failure is logged just once.
  EXPECT_EQ(text.find(left), text.rfind(left)) << text;
  ASSERT_TRUE((*next)->Close().ok());

  // Once the chain is gone from the copy, a later start takes the copy.
  ASSERT_TRUE(RemoveAll(copy + "/deep").ok());
  auto later = startProjectMirror(project(), "tavrel-later", {}, {}, clock_);
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_FALSE(PathExists(copy));
  EXPECT_FALSE(PathExists(sessionStartRecordPath(copy)));
  ASSERT_TRUE((*later)->Close().ok());
}

// A session whose stop failed keeps its copy while later work goes into
// the project; its recovery, at the next start of the project or when its
// container is finally removed, brings back only what that session
// changed and never writes over the later work.
TEST_F(ProjectMirrorTest, ARecoveryKeepsTheProjectsNewerWorkAndPutsTheSessionsBesideIt) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  for (const bool atNextStart : {false, true}) {
    SCOPED_TRACE(atNextStart ? "at the next start" : "at the container's removal");
    // Each round needs its own folders, or the second would start with the files the first one
    // recovered and kept.
    testing::TempDir tmp;
    const std::string proj = tmp / "proj/working";
    put(proj + "/a.txt", "a at start", 10);
    put(proj + "/b.txt", "b at start", 10);
    put(proj + "/c.txt", "c at start", 10);
    put(proj + "/sub/d.txt", "d at start", 10);
    FakeClock clock;
    // Has to come before the start, because the start record takes the session's beginning from
    // the clock, and that time ends up as 00-41 in the kept names.
    clock.Advance(std::chrono::minutes(41));  // the session began at 00:41
    auto kept = startProjectMirror(proj, "tavrel-kept", {}, {}, clock);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    const std::string copy = (*kept)->Dir();
    EXPECT_TRUE(PathExists(sessionStartRecordPath(copy)));
    // The session's work, never saved: its stop failed.
    put(copy + "/a.txt", "a by the kept session", 50);
    put(copy + "/c.txt", "c by the kept session", 50);
    put(copy + "/e.txt", "e, new in the kept session", 50);
    // Absent at the start and later made on both sides with different content, so it is treated as
    // a conflict like c.txt.
    put(copy + "/g.txt", "g by the kept session", 50);
    put(copy + "/sub/d.txt", "d, the same in both", 50);
    kept->reset();
    // Later work in the project, one file older than the session's own.
    put(proj + "/b.txt", "b saved later", 60);
    // Dated 40, before the session's 50. Choosing the newer file would lose this edit; what counts
    // is that size and time no longer match the start record (10).
    put(proj + "/c.txt", "c saved later", 40);
    put(proj + "/g.txt", "g, new in the project", 60);
    // The same bytes as the session's version but another time, 70 against 50. Equal content is no
    // conflict, so no second version may appear.
    put(proj + "/sub/d.txt", "d, the same in both", 70);

    LogCapture logs;
    if (atNextStart) {
      auto next = startProjectMirror(proj, "tavrel-next", {}, {}, clock);
      ASSERT_TRUE(next.ok()) << next.error().message();
      ASSERT_TRUE((*next)->Close().ok());
    } else {
      ASSERT_TRUE(recoverSessionCopy(proj, copy).ok());
    }
    EXPECT_EQ(get(proj + "/a.txt"), "a by the kept session");
    EXPECT_EQ(get(proj + "/e.txt"), "e, new in the kept session");
    // The session left b.txt as it was in the start record, so its old text is not offered at all,
    // not even beside the project's.
    EXPECT_EQ(get(proj + "/b.txt"), "b saved later");
    EXPECT_EQ(get(proj + "/c.txt"), "c saved later");
    EXPECT_EQ(get(proj + "/c (from an unsaved session 2026-01-01 00-41).txt"), "c by the kept session");
    EXPECT_EQ(get(proj + "/g.txt"), "g, new in the project");
    EXPECT_EQ(get(proj + "/g (from an unsaved session 2026-01-01 00-41).txt"), "g by the kept session");
    EXPECT_EQ(get(proj + "/sub/d.txt"), "d, the same in both");
    EXPECT_FALSE(PathExists(proj + "/sub/d (from an unsaved session 2026-01-01 00-41).txt"));
    EXPECT_FALSE(PathExists(copy));
    EXPECT_FALSE(PathExists(sessionStartRecordPath(copy)));
    EXPECT_THAT(logs.Text(), ::testing::HasSubstr("\"c.txt\" changed in the project after session tavrel-kept began, "
                                                  "which was not saved when it ended; that session's version is kept "
                                                  "beside it as \"c (from an unsaved session 2026-01-01 00-41).txt\""));
  }
}

// A copy left by a start that wrote no record: only a project file older
// than the session's version is replaced; a newer one stays, the session's
// version beside it, and a second try finds it kept already.
TEST_F(ProjectMirrorTest, ACopyWithoutItsStartRecordNeverReplacesANewerProjectFile) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  put(project() + "/older.txt", "project's, older", 10);
  put(project() + "/newer.txt", "project's, newer", 90);
  // Without a record, the two times are all there is to go by: 50 beats the 10 of older.txt, while
  // newer.txt at 90 stays and this version goes beside it.
  put(mounts() + "/tavrel-old/older.txt", "session's", 50);
  put(mounts() + "/tavrel-old/newer.txt", "session's", 50);
  put(mounts() + "/tavrel-old/.hidden", "session's dot file", 50);
  put(project() + "/.hidden", "project's dot file", 90);
  ASSERT_TRUE(recoverSessionCopy(project(), mounts() + "/tavrel-old").ok());
  EXPECT_EQ(get(project() + "/older.txt"), "session's");
  EXPECT_EQ(get(project() + "/newer.txt"), "project's, newer");
  EXPECT_EQ(get(project() + "/newer (from an unsaved session 2026-01-01 00-00).txt"), "session's");
  EXPECT_EQ(get(project() + "/.hidden"), "project's dot file");
  EXPECT_EQ(get(project() + "/.hidden (from an unsaved session 2026-01-01 00-00)"), "session's dot file");
  EXPECT_FALSE(PathExists(mounts() + "/tavrel-old"));
}

TEST_F(ProjectMirrorTest, TheSessionsVersionIsNamedForWhereItCameFrom) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const Time at = Time::FromUnix(1798821660, 0);  // 2027-01-01 16:41
  struct Case {
    std::string rel;
    int n;
    std::string want;
  };
  // The note goes before the last extension of the last path part. A leading dot does not begin an
  // extension, so ".gitignore" gets it at the end, and "archive.tar.gz" is split only at ".gz".
  const std::vector<Case> cases = {
      {"notes.txt", 1, "notes (from an unsaved session 2027-01-01 16-41).txt"},
      {"notes.txt", 2, "notes (from an unsaved session 2027-01-01 16-41, 2).txt"},
      {"scenes/level.tscn", 1, "scenes/level (from an unsaved session 2027-01-01 16-41).tscn"},
      {"Makefile", 1, "Makefile (from an unsaved session 2027-01-01 16-41)"},
      {".gitignore", 1, ".gitignore (from an unsaved session 2027-01-01 16-41)"},
      {"archive.tar.gz", 1, "archive.tar (from an unsaved session 2027-01-01 16-41).gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionVersionName(c.rel, at, c.n), c.want) << c.rel;
  // The name alone has 254 bytes and the note adds 43, which makes 297. At least 42 must go, and
  // they have to come from the x's, since the note and ".txt" must survive whole.
  const std::string longName = sessionVersionName(std::string(250, 'x') + ".txt", at);
  EXPECT_LE(longName.size(), 255u);
  EXPECT_TRUE(longName.ends_with(" (from an unsaved session 2027-01-01 16-41).txt")) << longName;
}

// A copy that cannot be saved whole: the loop says so once, again when
// what it says changes, and once more when it works again.
TEST_F(ProjectMirrorTest, TheLoopLogsAFailureThatStaysOnceNotOnEveryPass) {
  auto m = start("tavrel-deep");
  ASSERT_NE(m, nullptr);
  // 300 levels are past the 256 a project takes, so each pass fails the same way until the chain
  // is removed.
  ASSERT_TRUE(testing::MakeFolderChain(m->Dir() + "/deep", 300));
  LogCapture logs;
  // Each turn wakes the loop and waits for its pass to end.
  auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // The loop must already be asleep when the clock moves, or the five seconds would not wake
      // it.
      clock_.WaitForSleepers(1);
      clock_.Advance(std::chrono::seconds(5));
      // Waits for the loop to leave its sleep, so that the wait after this one sees the next sleep
      // and not the old one. It is bounded, because a quick pass may be asleep again between two
      // looks and zero sleepers never be seen.
      for (int w = 0; w < 100 && clock_.Sleepers() > 0; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clock_.WaitForSleepers(1);
  };
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (const std::string& line : logs.Lines()) n += line.find(what) != std::string::npos ? 1 : 0;
    return n;
  };
  passes(6);
  EXPECT_EQ(count("a folder not saved to the project: deep/"), 1u) << logs.Text();
  ASSERT_TRUE(testing::MakeFolderChain(m->Dir() + "/other", 300));
  passes(4);
  // A second chain changes the failure's text from one folder to two, and a changed text is logged
  // anew, once for the four passes.
  EXPECT_EQ(count("2 folders not saved to the project: deep/"), 1u) << logs.Text();
  ASSERT_TRUE(RemoveAll(m->Dir() + "/deep").ok());
  ASSERT_TRUE(RemoveAll(m->Dir() + "/other").ok());
  passes(4);
  EXPECT_EQ(count("works again"), 1u) << logs.Text();
  // The total over all passes: one line for one folder and one for two, with nothing repeated.
  EXPECT_EQ(count("not saved to the project"), 2u) << logs.Text();
  ASSERT_TRUE(m->Close().ok());
}

TEST_F(ProjectMirrorTest, TheLoopSyncsOnItsOwnEveryFiveSeconds) {
  put(project() + "/doc.txt", "v1", 10);
  auto m = start("tavrel-s1");
  ASSERT_NE(m, nullptr);
  put(m->Dir() + "/doc.txt", "v2", 40);
  // Two passes are needed, the first to notice doc.txt and the second to copy it. The passes run
  // on another thread, so the test keeps advancing and looking, up to a limit that makes a dead
  // loop fail instead of hang.
  for (int i = 0; i < 2000 && get(project() + "/doc.txt") != "v2"; ++i) {
    clock_.WaitForSleepers(1);
    clock_.Advance(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(get(project() + "/doc.txt"), "v2");
  ASSERT_TRUE(m->Close().ok());
  // Close has ended the loop, so no thread is left sleeping on the fixture's clock.
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

}  // namespace
}  // namespace tavrel::runner
