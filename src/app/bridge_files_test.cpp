/*
 * Runs the folder listing, places, name cleaning, drop store and page dialogs against real
 * temporary folders. Time-outs of drops use a FakeClock, while the dialog test runs on real time
 * with a short grace. Show blocks, so that test calls it from a second thread, waits for the
 * recorded event, answers from the main thread and joins before reading the result. Its steps
 * share one sink, and each picks its dialog by the position of the event, so inserting a dialog
 * shifts the positions after it.
 */
#include "app/bridge_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/test_support.h"

namespace tavrel::app {
namespace {

using ::testing::HasSubstr;

TEST(ListFolder, EntriesWithKindsSizesAndHiddenOnlyWhenAsked) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "notes.txt", "hello", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir / ".secret", "x", 0600));
  ASSERT_TRUE(MakeDirs(dir / "Pictures", 0700));
  // One link to a folder and one to nothing: the first must take its target's kind, the second
  // must still be listed, as "other".
  ASSERT_EQ(::symlink((dir / "Pictures").c_str(), (dir / "pics").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

  // The trailing "/./" shows that the returned path is the cleaned one.
  auto listed = ListFolder(dir.path() + "/./", false);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->path, dir.path());
  EXPECT_EQ(listed->parent, "/tmp");
  std::map<std::string, FolderEntry> byName;
  for (const FolderEntry& e : listed->entries) byName[e.name] = e;
  // notes.txt, Pictures, pics and dangling; .secret makes it five in the listing with hidden names
  // below.
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName["notes.txt"].kind, "file");
  EXPECT_EQ(byName["notes.txt"].size, 5);
  EXPECT_FALSE(byName["notes.txt"].modified.empty());
  EXPECT_EQ(byName["Pictures"].kind, "folder");
  EXPECT_EQ(byName["pics"].kind, "folder");
  EXPECT_TRUE(byName["pics"].link);
  EXPECT_EQ(byName["dangling"].kind, "other");
  EXPECT_FALSE(byName.contains(".secret"));

  auto all = ListFolder(dir.path(), true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->entries.size(), 5u);
  auto few = ListFolder(dir.path(), true, 2);
  ASSERT_TRUE(few);
  // Two of five entries fit, and meeting the third sets truncated.
  EXPECT_EQ(few->entries.size(), 2u);
  EXPECT_TRUE(few->truncated);
  EXPECT_EQ(ListFolder("/", false)->parent, "");
}

TEST(ListFolder, WhatCannotBeListedSaysWhy) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "notes.txt", "hello", 0600));
  ASSERT_TRUE(MakeDirs(dir / "locked", 0700));
  // An ordinary user fails the access check on mode 0. Root passes that one and is stopped by the
  // check of the mode bits, with the same message.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  struct Case {
    std::string path, message;
  };
  for (const Case& c : std::vector<Case>{
           {"relative/folder", "\"relative/folder\" is not a full path of a folder"},
           {dir / "missing", "There is no folder " + dir / "missing"},
           {dir / "notes.txt", dir / "notes.txt" + " is not a folder"},
           {dir / "locked", "Tavrel can't read " + dir / "locked" + ": permission denied"},
       }) {
    auto listed = ListFolder(c.path, false);
    ASSERT_FALSE(listed) << c.path;
    EXPECT_EQ(listed.error().message(), c.message);
  }
  ::chmod((dir / "locked").c_str(), 0700);
}

TEST(FilePlaces, ExistingFoldersFromTheUserSettingsOrTheirUsualNames) {
  testing::TempDir home;
  ASSERT_TRUE(MakeDirs(home / "Desktop", 0700));
  ASSERT_TRUE(MakeDirs(home / "Papers", 0700));
  ASSERT_TRUE(MakeDirs(home / "projects", 0700));
  ASSERT_TRUE(MakeDirs(home / "config", 0700));
  // Only Documents is set, so Desktop is found under its usual name. Downloads has no folder under
  // home and is missing from the result.
  ASSERT_TRUE(WriteFileAtomic(home / "config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", 0600));
  // Points the lookup at the test's own settings instead of those of the user running it.
  testing::ScopedEnv config("XDG_CONFIG_HOME", home / "config");
  std::vector<std::pair<std::string, std::string>> got;
  for (const Place& p : FilePlaces(home.path(), home / "projects")) got.emplace_back(p.name, p.path);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Home", home.path()},
                                                                    {"Desktop", home / "Desktop"},
                                                                    {"Documents", home / "Papers"},
                                                                    {"Tavrel projects", home / "projects"}}));
}

TEST(CleanDropName, KeepsTheLastPartWithoutControlCharacters) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"notes.txt", "notes.txt"},
           {"../../etc/passwd", "passwd"},
           {"C:\\Users\\me\\report.docx", "report.docx"},
           {"a\nb\tc.txt", "abc.txt"},
           {"  spaced.txt  ", "spaced.txt"},
           {"..", ""},
           {".", ""},
           {"dir/", ""},
           {"", ""},
           {".hidden", ".hidden"},
           {"café.png", "café.png"},
       }) {
    EXPECT_EQ(CleanDropName(c.in), c.out) << c.in;
  }
  // 304 bytes go in; the 4 bytes of ".pdf" are kept and the letters cut to 196.
  const std::string longName = CleanDropName(std::string(300, 'a') + ".pdf");
  EXPECT_EQ(longName.size(), 200u);
  EXPECT_TRUE(longName.ends_with(".pdf"));
}

// A reader over a fixed text, in chunks.
std::function<Result<size_t>(char*, size_t)> reader(std::string text) {
  // std::function needs a copyable callable, and through the shared pointer every copy goes on
  // from the same remaining text. Once it is used up, k is 0, which Add takes as the end.
  auto rest = std::make_shared<std::string>(std::move(text));
  return [rest](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min(n, rest->size());
    std::copy_n(rest->data(), k, buf);
    rest->erase(0, k);
    return k;
  };
}

TEST(DropStore, CopiesIntoAPrivateFolderAndRemovesThemAtTheEnd) {
  // Declared outside the block so that the path can still be checked after the store is destroyed.
  std::string folder;
  {
    DropStore drops({.maxTotalBytes = 10, .maxFiles = 3, .maxOpenDrops = 2});
    auto id = drops.Begin();
    ASSERT_TRUE(id);
    folder = drops.Folder();
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto a = drops.Add(*id, "../notes.txt", reader("hello"));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(BaseName(*a), "notes.txt");
    // The file lies in its drop's folder, and that one directly in the private root.
    EXPECT_EQ(DirName(DirName(*a)), folder);
    EXPECT_EQ(ReadFile(*a).value_or(""), "hello");
    auto b = drops.Add(*id, "notes.txt", reader("abc"));
    ASSERT_TRUE(b);
    EXPECT_EQ(BaseName(*b), "notes (2).txt");

    // Past the drop's total size: refused and nothing left behind.
    auto big = drops.Add(*id, "big.bin", reader("0123"));
    // "hello" and "abc" already count 5 + 3 = 8 bytes; 4 more make 12, above the limit of 10.
    ASSERT_FALSE(big);
    EXPECT_THAT(big.error().message(), HasSubstr("larger than Tavrel takes at once"));
    EXPECT_FALSE(PathExists(DirName(*a) + "/big.bin"));
    // The refused big.bin still counts as the third file, so this one is turned away before its
    // reader is called.
    EXPECT_THAT(drops.Add(*id, "x.txt", reader("")).error().message(), HasSubstr("at most 3 files"));
    EXPECT_FALSE(drops.Add(*id, "..", reader("x")));
    EXPECT_FALSE(drops.Add("nope", "a.txt", reader("x")));

    // The first drop is still open, so this second one reaches maxOpenDrops.
    ASSERT_TRUE(drops.Begin());
    EXPECT_FALSE(drops.Begin());  // two drops open at most

    EXPECT_TRUE(drops.End(*id));
    EXPECT_FALSE(PathExists(DirName(*a)));
    EXPECT_FALSE(drops.Add(*id, "late.txt", reader("x")));
    // End removes only the drop's own folder; the root stays until the store is destroyed.
    EXPECT_TRUE(PathExists(folder));
  }
  EXPECT_FALSE(PathExists(folder));
}

TEST(DropStore, ADropWhoseHandlingNeverEndedGoesWhenALaterOneBegins) {
  FakeClock clock;
  DropStore drops({.maxOpenDrops = 1, .maxAge = std::chrono::minutes(60)}, clock);
  auto first = drops.Begin();
  ASSERT_TRUE(first);
  auto kept = drops.Add(*first, "a.txt", reader("a"));
  ASSERT_TRUE(kept);
  clock.Advance(std::chrono::minutes(59));
  // At 59 minutes the first drop is younger than maxAge and fills the only place. Two minutes
  // later, at 61, Begin sweeps it out and succeeds.
  EXPECT_FALSE(drops.Begin());
  clock.Advance(std::chrono::minutes(2));
  EXPECT_TRUE(drops.Begin());
  EXPECT_FALSE(PathExists(*kept));
  EXPECT_FALSE(drops.Add(*first, "b.txt", reader("b")));
}

// Records events from any thread under mu and wakes waitFor, which lets the tests follow dialogs
// running on other threads.
class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), payload);
    cv.notify_all();
  }
  // Finds the event number nth, counted from 0, among those of this name. It searches from the
  // first record, so an event emitted before the call is found too. After 10 seconds without a
  // match it returns a null Json.
  Json waitFor(std::string_view name, size_t nth = 0) {
    std::unique_lock lock(mu);
    Json found;
    cv.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t seen = 0;
      for (const auto& [n, p] : events) {
        if (n == name && seen++ == nth) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
};

TEST(PageDialogs, ThePageAnswersChecksHoldAndNoPageIsACancel) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "a.txt", "a", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir / "b.txt", "b", 0600));
  RecordingSink sink;
  std::atomic<size_t> pages{1};
  auto scripted = std::make_shared<platform::ScriptedDialogs>();
  // A grace of 300 ms keeps the vanished-page step below short.
  PageDialogs dialogs(sink, [&] { return pages.load(); }, scripted, std::chrono::milliseconds(300));

  // Written by the helper threads and read here only after join, so it needs no lock.
  Result<std::vector<std::string>> chosen = std::vector<std::string>{};
  std::thread caller([&] {
    chosen = dialogs.OpenFiles(Background(), "Add files", {{"Text (*.txt)", "*.txt"}});
  });
  Json shown = sink.waitFor(kDialogEvent);
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown["kind"], "openFiles");
  EXPECT_EQ(shown["title"], "Add files");
  EXPECT_EQ(shown["filters"][0]["pattern"], "*.txt");
  const uint64_t id = shown["id"];
  // Show registers the dialog before emitting, so having seen the event is enough to find it here.
  EXPECT_EQ(dialogs.Waiting().size(), 1u);
  struct Case {
    Json answer;
    std::string error;
  };
  // Each refusal must leave the dialog open, or the valid answer after the loop would fail.
  for (const Case& c : std::vector<Case>{
           {Json{{"id", id}, {"paths", Json::array({"a.txt"})}}, "\"a.txt\" is not a full path"},
           {Json{{"id", id}, {"paths", Json::array({dir.path()})}}, " is not a file here"},
           {Json{{"id", id}, {"paths", Json::array()}}, "choose something first"},
           {Json{{"id", id + 1}, {"cancel", true}}, "already closed"},
           {Json{{"paths", Json::array()}}, "names its dialog's id"},
       }) {
    Status st = dialogs.Answer(c.answer);
    ASSERT_FALSE(st) << DumpJson(c.answer);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
  }
  // The "./" in the second path is cleaned away before the caller gets it.
  ASSERT_TRUE(dialogs.Answer(Json{{"id", id}, {"paths", Json::array({dir / "a.txt", dir / "./b.txt"})}}));
  caller.join();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (std::vector<std::string>{dir / "a.txt", dir / "b.txt"}));
  EXPECT_EQ(sink.waitFor(kDialogClosedEvent)["id"], id);
  EXPECT_FALSE(dialogs.Answer(Json{{"id", id}, {"cancel", true}}));  // answered once only

  // A save target needs its folder; the cancel is an empty answer.
  std::thread saver([&] { chosen = dialogs.Show(Background(), {platform::DialogKind::SaveFile, "Export", "P.zip", {}}); });
  // Position 1 is the second dialog event; position 0 would return the finished OpenFiles dialog.
  const uint64_t saveID = sink.waitFor(kDialogEvent, 1)["id"];
  EXPECT_FALSE(dialogs.Answer(Json{{"id", saveID}, {"paths", Json::array({dir / "none/P.zip"})}}));
  ASSERT_TRUE(dialogs.Answer(Json{{"id", saveID}, {"cancel", true}}));
  saver.join();
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->empty());

  // A queued scripted answer comes first and nothing goes to the page.
  scripted->Push({{dir / "a.txt"}, ""});
  EXPECT_EQ(*dialogs.OpenFile(Background(), "Open"), dir / "a.txt");
  {
    std::lock_guard lock(sink.mu);
    // Still the two from OpenFiles and the save dialog: the scripted answer emitted none.
    EXPECT_EQ(std::count_if(sink.events.begin(), sink.events.end(), [](const auto& e) { return e.first == kDialogEvent; }), 2);
  }

  // The page goes away: after the grace the dialog is cancelled.
  std::thread lonely([&] {
    auto folder = dialogs.ChooseFolder(Background(), "Import");
    chosen = folder ? (folder->empty() ? std::vector<std::string>{} : std::vector<std::string>{*folder})
                    : Result<std::vector<std::string>>(folder.error());
  });
  // The dialog must be up before the count drops to 0; otherwise Show would cancel at once and the
  // grace would go untested.
  sink.waitFor(kDialogEvent, 2);
  pages = 0;
  lonely.join();
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->empty());
  // With no page at all it is cancelled at once.
  EXPECT_EQ(*dialogs.OpenFile(Background(), "Open"), "");

  // The caller's context ends the wait too.
  pages = 1;
  auto [ctx, cancel] = WithCancel(Background());
  Result<std::string> one = std::string();
  std::thread cancelled([&, c = ctx] { one = dialogs.OpenFile(c, "Open"); });
  // Position 3, because neither the scripted dialog nor the one without a page emitted an event.
  sink.waitFor(kDialogEvent, 3);
  cancel();
  cancelled.join();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "");
  // Show erases its waiter before returning, on a cancelled context as well.
  EXPECT_TRUE(dialogs.Waiting().empty());
}

}  // namespace
}  // namespace tavrel::app
