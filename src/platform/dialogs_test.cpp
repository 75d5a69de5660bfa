/*
 * Covers the scripted dialogs and also the functions of the opener: which web addresses pass,
 * which files count as programs, and what the user reads when a local path can't be opened. The
 * opener tests write small shell scripts into a temporary folder and pass them as the command that
 * opens a path, so no desktop is needed. Messages are compared word for word, so a change of
 * wording in the opener has to be made here too.
 */
#include "platform/dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/fs.h"
#include "base/log.h"
#include "platform/opener.h"

namespace tavrel::platform {
namespace {

TEST(ScriptedAnswer, ReadsEachFormAndRefusesTheRest) {
  struct Case {
    std::string json;
    bool ok;
    std::vector<std::string> paths;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"paths":["/a","/b"]})", true, {"/a", "/b"}, ""},
           {R"({"path":"/a"})", true, {"/a"}, ""},
           {R"({"path":""})", true, {}, ""},
           {R"({"cancel":true})", true, {}, ""},
           {R"({"error":"broken"})", true, {}, "broken"},
           {R"({"error":""})", false, {}, ""},
           {R"({"cancel":false})", false, {}, ""},
           {R"({})", false, {}, ""},
           {R"(["/a"])", false, {}, ""},
           {R"({"paths":"/a"})", false, {}, ""},
       }) {
    auto a = ParseScriptedAnswer(Json::parse(c.json));
    ASSERT_EQ(a.ok(), c.ok) << c.json;
    // A refused answer has no value to look at.
    if (!c.ok) continue;
    EXPECT_EQ(a->Paths, c.paths) << c.json;
    EXPECT_EQ(a->Error, c.error) << c.json;
  }
}

// Two answers for three dialogs: the save dialog takes the path, the folder dialog takes the
// error, and the third finds the queue empty.
TEST(ScriptedDialogs, AnswerInOrderThenCancel) {
  ScriptedDialogs d;
  d.Push({{"/x/one.zip"}, ""});
  d.Push({{}, "no such folder"});
  EXPECT_EQ(*d.SaveFile(Background(), "Export Tavrel project", "Poster.zip"), "/x/one.zip");
  auto failed = d.ChooseFolder(Background(), "Import Tavrel session folder");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no such folder");
  EXPECT_EQ(*d.OpenFile(Background(), "Open a file in Tavrel"), "");  // none queued: cancelled
  const std::vector<DialogRequest> shown = d.Shown();
  // The failed and the cancelled dialog are recorded as well.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], (DialogRequest{DialogKind::SaveFile, "Export Tavrel project", "Poster.zip", {}}));
  EXPECT_EQ(shown[1].Kind, DialogKind::ChooseFolder);
  EXPECT_EQ(shown[2].Kind, DialogKind::OpenFile);
}

TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
  for (const std::string ok : {"https://example.com/help?x=1", "http://127.0.0.1:8080/"}) {
    EXPECT_TRUE(CheckWebAddress(ok)) << ok;
  }
  // Refused for other schemes, a missing host, a user name and password, a space, a leading dash,
  // empty text, or missing slashes after the scheme.
  for (const std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "https://",
                                "https://user:pw@example.com/", "https://example.com/a b", "-h", "",
                                "http:example.com"}) {
    EXPECT_FALSE(CheckWebAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel::platform

namespace tavrel::platform {
namespace {

TEST(ProgramFiles, WindowsByExtensionLinuxByExecuteBitOrLauncher) {
  // Upper and lower case count the same, as RUN.BAT shows. In "run.exe:hidden.txt" the part before
  // the colon decides, although the whole name ends in .txt.
  for (const std::string name : {"setup.exe", "RUN.BAT", "a.cmd", "x.com", "link.lnk", "s.ps1", "v.vbs", "app.js",
                                 "i.msi", "saver.scr", "tool.jar", "keys.reg", "console.msc", "help.chm",
                                 "explorer.scf", "app.appref-ms", "deploy.application", "open.settingcontent-ms",
                                 "docs.library-ms", "site.website", "driver.inf", "job.ws", "part.wsc", "pack.msix",
                                 // Windows drops a stream name and dots and spaces at the end.
                                 "run.exe.", "run.exe . .", "run.exe::$DATA", "run.exe:hidden.txt"}) {
    EXPECT_TRUE(IsWindowsProgramName(name)) << name;
  }
  // Near misses: "exe" and "jar" have no extension, ".bat.txt" ends in a harmless one, and
  // "inform" only begins like "inf".
  for (const std::string name : {"notes.txt", "exe", "page.json", "archive.zip", "comic.cbz", ".bat.txt",
                                 "report.pdf", "letter.docx", "plan.inform", "jar", "notes.txt."}) {
    EXPECT_FALSE(IsWindowsProgramName(name)) << name;
  }
  // The mode is handed in, so these cases need no real files. A launcher counts without an execute
  // bit, while a folder doesn't count with one, since there the bit means permission to enter.
  EXPECT_TRUE(IsLinuxProgram("run.sh", S_IFREG | 0755));
  EXPECT_TRUE(IsLinuxProgram("tool", S_IFREG | 0700));
  EXPECT_TRUE(IsLinuxProgram("Editor.desktop", S_IFREG | 0644));
  EXPECT_FALSE(IsLinuxProgram("notes.txt", S_IFREG | 0644));
  EXPECT_FALSE(IsLinuxProgram("folder", S_IFDIR | 0755));
}

class OpenLocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("tavrel-open-test-"); }
  void TearDown() override { (void)RemoveAll(dir_); }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so can't stand in a
  // function that returns a string.
  std::string file(const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = dir_ + "/" + name;
    EXPECT_TRUE(WriteFileAtomic(p, text, mode));
    return p;
  }
  std::string dir_;
};

TEST_F(OpenLocalPathTest, ClearMessagesAndTheOutputOnlyInTheLog) {
  const std::string failing =
      file("opener.sh", "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n", 0700);
  const std::string notes = file("notes.txt", "hello", 0600);
  std::vector<std::string> logged;
  LogWriter before = SetLogWriter([&](std::string_view line) { logged.emplace_back(line); });
  // The script ignores its argument and exits with 3, so the different messages for these three
  // calls come from the path alone.
  Status file = OpenLocalPath(failing, notes);
  Status folder = OpenLocalPath(failing, dir_);
  Status gone = OpenLocalPath(failing, dir_ + "/gone.txt");
  // Put back before the first ASSERT: a failed one returns at once, and the writer would go on
  // pointing at the vector that had just been destroyed.
  SetLogWriter(before);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "This computer has no app that opens notes.txt.");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "There is no desktop to show the folder in; it is at " + dir_ + ".");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "gone.txt is not there any more.");
  ASSERT_FALSE(logged.empty());
  // The opener's own words belong in the log; the messages checked above don't contain them.
  EXPECT_NE(logged.front().find("no method available"), std::string::npos);

  // No opener at all reads the same.
  Status missing = OpenLocalPath(dir_ + "/no-such-opener", notes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "This computer has no app that opens notes.txt.");
  // An empty path succeeds even with an opener that fails.
  EXPECT_TRUE(OpenLocalPath(failing, ""));
}

TEST_F(OpenLocalPathTest, AnOpenerThatStaysInFrontDoesNotHoldTheCaller) {
  const std::string marker = dir_ + "/got";
  // Writes the marker before it sleeps, so the marker shows that the opener ran although nobody
  // waited for its end.
  const std::string slow = file("viewer.sh", "#!/bin/sh\necho \"$1\" > '" + marker + "'\nsleep 30\n", 0700);
  const std::string notes = file("notes.txt", "hello", 0600);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(OpenLocalPath(slow, notes, std::chrono::milliseconds(300)));
  // The wait is 300 milliseconds and the script sleeps for 30 seconds; a bound of 10 leaves room
  // for a slow machine and still shows that the call didn't wait for the script.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The newline comes from echo.
  EXPECT_EQ(ReadFile(marker).value_or(""), notes + "\n");
}

TEST_F(OpenLocalPathTest, ProgramsAreRefusedOtherFilesPass) {
  const std::string script = file("run.sh", "#!/bin/sh\n", 0755);
  const std::string launcher = file("Editor.desktop", "[Desktop Entry]\n", 0644);
  const std::string setup = file("setup.exe", "MZ", 0644);
  const std::string notes = file("notes.txt", "hello", 0644);
  // One file for each ground of refusal: the execute bit, the .desktop ending without that bit,
  // and a Windows program name, which counts on Linux too.
  for (const std::string& p : {script, launcher, setup}) {
    Status st = CheckNotAProgram(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().message(), "Tavrel doesn't start programs such as " + BaseName(p) +
                                        " from a project. Use Show project folder to find it.");
  }
  EXPECT_TRUE(CheckNotAProgram(notes));
  // A folder passes although its mode has execute bits.
  EXPECT_TRUE(CheckNotAProgram(dir_));

  // The system would see the launcher before the NUL; neither the check
  // nor the open takes such a path.
  const std::string hidden = launcher + std::string("\0.txt", 5);
  for (const Status& st : {CheckNotAProgram(hidden), OpenLocalPath(script, hidden)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Tavrel doesn't open \"Editor.desktop\\x00.txt\": its name holds a control character.");
  }
}

}  // namespace
}  // namespace tavrel::platform
