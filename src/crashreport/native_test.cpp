/*
 * Checks the Windows Error Reporting side in two layers: the summary as a plain function from text
 * to text, and the collection against a made-up report tree. The fixture points LOCALAPPDATA into
 * a temporary folder, files reports there with chosen change times and reads the outcome back from
 * the crash files and the marker. Whether a report is taken depends on its change time against the
 * marker, so tests set both explicitly; without a marker, a collection counts as the first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/test_support.h"
#include "base/text.h"
#include "crashreport/crashreport.h"
#include "crashreport/internal.h"
#include "crashreport/test_support.h"

namespace tavrel::crashreport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A report as Windows Error Reporting writes it (fields shortened).
const char kReport[] =
    "Version=1\r\n"
    "EventType=APPCRASH\r\n"
    "EventTime=133786234567890123\r\n"
    "Sig[0].Name=Application Name\r\n"
    "Sig[0].Value=Tavrel.exe\r\n"
    "Sig[1].Name=Application Version\r\n"
    "Sig[1].Value=1.4.0.0\r\n"
    "Sig[2].Name=Application Timestamp\r\n"
    "Sig[2].Value=00000000\r\n"
    "Sig[3].Name=Fault Module Name\r\n"
    "Sig[3].Value=ntdll.dll\r\n"
    "Sig[4].Name=Fault Module Version\r\n"
    "Sig[4].Value=10.0.22621.2506\r\n"
    "Sig[5].Name=Fault Module Timestamp\r\n"
    "Sig[5].Value=e8a2b3c4\r\n"
    "Sig[6].Name=Exception Code\r\n"
    "Sig[6].Value=c0000005\r\n"
    "Sig[7].Name=Exception Offset\r\n"
    "Sig[7].Value=00000000000a1b2c\r\n"
    "DynamicSig[1].Name=OS Version\r\n"
    "DynamicSig[1].Value=10.0.22631.2.0.0.256.48\r\n"
    "DynamicSig[2].Name=Locale ID\r\n"
    "DynamicSig[2].Value=1033\r\n"
    "UI[2]=C:\\Program Files\\Tavrel\\Tavrel.exe\r\n"
    "LoadedModule[0]=C:\\Program Files\\Tavrel\\Tavrel.exe\r\n"
    "AppPath=C:\\Program Files\\Tavrel\\Tavrel.exe\r\n";

// What kReport must give. Its event time, locale, window text, module and path lines are absent,
// and the Windows line stands before the fields although its entry comes after them in the report.
const char kSummary[] =
    "Tavrel crashed: APPCRASH in ntdll.dll (c0000005)\n"
    "Windows 10.0.22631.2.0.0.256.48\n"
    "Application Name: Tavrel.exe\n"
    "Application Version: 1.4.0.0\n"
    "Application Timestamp: 00000000\n"
    "Fault Module Name: ntdll.dll\n"
    "Fault Module Version: 10.0.22621.2506\n"
    "Fault Module Timestamp: e8a2b3c4\n"
    "Exception Code: c0000005\n"
    "Exception Offset: 00000000000a1b2c\n";

// Expected whenever a report holds none of the allowed fields, also when it names an event type.
constexpr const char* kUnreadable =
    "Tavrel crashed (a Windows Error Reporting file Tavrel could not read)\n";

// UTF-8 text as UTF-16 little-endian with its byte-order mark.
std::string utf16le(std::string_view text) {
  std::string out = "\xFF\xFE";
  // Appends one 16-bit unit, low byte first.
  auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t r = DecodeRune(text, i, size);
    // DecodeRune reports through `size` how many bytes the character took, which moves the loop
    // on.
    i += size;
    // Characters above U+FFFF need two units. For U+1F4A5 the rest is 0xF4A5: its upper ten bits,
    // 0x3D, give 0xD83D and its lower ten, 0xA5, give 0xDCA5.
    if (r >= 0x10000) {
      unit(0xD800 + ((r - 0x10000) >> 10));
      unit(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      unit(r);
    }
  }
  return out;
}

TEST(SummarizeWER, KeepsTheEventTheNineFieldsAndTheWindowsVersion) {
  EXPECT_EQ(SummarizeWER(kReport), kSummary);
  // Follows from the equality above, but names the rule by itself: the file paths in a report must
  // not reach the summary.
  EXPECT_THAT(SummarizeWER(kReport), Not(HasSubstr("Program Files")));
}

// Each case feeds a small report and compares the whole summary. An empty value still prints its
// field with the blank after the colon. Carriage returns at the end of a line are all dropped
// while a blank before them stays, so " new=1 " keeps both its blanks.
TEST(SummarizeWER, FirstLineAndFieldRules) {
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"no allowed field", "EventType=APPCRASH\nSig[0].Name=Other\nSig[0].Value=x\n", kUnreadable},
      {"empty", "", kUnreadable},
      {"event type only",
       "EventType=BEX64\nSig[0].Name=Application Name\nSig[0].Value=Tavrel.exe\n",
       "Tavrel crashed: BEX64\nApplication Name: Tavrel.exe\n"},
      {"nothing for the first line", "Sig[0].Name=Application Name\nSig[0].Value=Tavrel.exe\n",
       "Tavrel crashed\nApplication Name: Tavrel.exe\n"},
      {"code without module", "Sig[0].Name=Exception Code\nSig[0].Value=c0000409\n",
       "Tavrel crashed: (c0000409)\nException Code: c0000409\n"},
      {"module without code",
       "EventType=APPCRASH\nSig[0].Name=Fault Module Name\nSig[0].Value=x.dll\n",
       "Tavrel crashed: APPCRASH in x.dll\nFault Module Name: x.dll\n"},
      {"numbers 0 and 5, and 32 ignored",
       "Sig[0].Name=Application Name\nSig[0].Value=a\nSig[5].Name=Exception Data\nSig[5].Value=b\n"
       "Sig[32].Name=Exception Code\nSig[32].Value=c\n",
       "Tavrel crashed\nApplication Name: a\nException Data: b\n"},
      {"a name without its value", "Sig[0].Name=Application Version\n",
       "Tavrel crashed\nApplication Version: \n"},
      {"OS Version only counts among the dynamic entries",
       "Sig[0].Name=OS Version\nSig[0].Value=10.0\nSig[1].Name=Application Name\nSig[1].Value=a\n"
       "DynamicSig[0].Name=OS Version\nDynamicSig[0].Value=\nDynamicSig[4].Name=OS Version\n"
       "DynamicSig[4].Value=10.0.19045\n",
       "Tavrel crashed\nWindows 10.0.19045\nApplication Name: a\n"},
      {"a later line replaces, values keep their blanks and '='",
       "Sig[0].Name=Application Name\nSig[0].Value=old\nSig[0].Value= new=1 \r\r\nnot a field\n",
       "Tavrel crashed\nApplication Name:  new=1 \n"},
      {"names match exactly", "Sig[0].Name=application name\nSig[0].Value=a\n", kUnreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(SummarizeWER(c.text), c.want) << c.name;
}

// Gives each test its own report tree and data folder, so no test sees the reports or the marker
// of another.
class NativeReports : public ::testing::Test {
 protected:
  // Makes the two report folders but not the data folder, which leaves it to the collection to
  // create its own.
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(archive(), 0700).ok());
    ASSERT_TRUE(MakeDirs(queue(), 0700).ok());
  }
  std::string local() const { return dir_ / "local"; }
  std::string archive() const { return local() + "/Microsoft/Windows/WER/ReportArchive"; }
  std::string queue() const { return local() + "/Microsoft/Windows/WER/ReportQueue"; }
  std::string data() const { return dir_ / "data"; }
  std::string marker() const { return data() + "/crashes/native-checked-at"; }

  // Files a report in `folder` of a report folder, changed at `modified`.
  std::string file(const std::string& where, const std::string& folder, std::string_view text,
                   Time modified) {
    std::string sub = where + "/" + folder;
    EXPECT_TRUE(MakeDirs(sub, 0700).ok());
    std::string path = sub + "/Report.wer";
    EXPECT_TRUE(WriteFileAtomic(path, text, 0600).ok());
    // Must follow the write, which sets the change time to the present.
    touch(path, modified);
    return path;
  }
  static void touch(const std::string& path, Time t) { testsupport::SetModTime(path, t); }
  void setMarker(Time t) {
    // The folder has to exist before the marker can be written into it, as no collection has made
    // it yet.
    ASSERT_TRUE(MakeDirs(data() + "/crashes", 0700).ok());
    ASSERT_TRUE(internal::WriteNativeMarker(marker(), t).ok());
  }
  std::vector<std::string> pendingNames() {
    std::vector<std::string> out;
    // A failed listing looks like an empty one here; tests that expect names still notice it.
    for (const auto& p : Pending(data()).value_or({})) out.push_back(BaseName(p));
    return out;
  }

  // Must stay declared before `env_`, whose initializer calls local() and so reads this member.
  // Destruction runs the other way round: the variable is restored before the folder goes.
  testing::TempDir dir_;
  testing::ScopedEnv env_{"LOCALAPPDATA", local()};
};

// 2025-01-02T03:04:05Z.
const Time kMarker = Time::FromUnix(1735787045, 0);
// Lies 2955 seconds after kMarker, at 03:53:20. The fraction shows whether the marker keeps more
// than whole seconds.
const Time kNow = Time::FromUnix(1735790000, 123456000);

TEST_F(NativeReports, FirstCollectionOnlyNotesTheTime) {
  for (int i = 0; i < 3; ++i) {
    // Without a marker these must stay unrecorded, although they are older than the time being
    // noted.
    file(archive(), "AppCrash_Tavrel.exe_old" + std::to_string(i), kReport, kMarker);
  }
  NativeCollection got = CollectNative(data(), "Tavrel.exe", kNow);
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_EQ(got.recorded, 0);
  EXPECT_THAT(pendingNames(), IsEmpty());
  // The zeros at the end of the fraction are dropped: 123456000 nanoseconds are written as
  // ".123456".
  EXPECT_EQ(ReadFile(marker()).value_or(""), "2025-01-02T03:53:20.123456Z\n");
  struct stat st {};
  ::stat(marker().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A marker that does not hold a time counts as none.
  ASSERT_TRUE(WriteFileAtomic(marker(), "yesterday\n", 0600).ok());
  // Were the unreadable marker an error, it would end each later collection too; instead it is
  // replaced and nothing is recorded.
  got = CollectNative(data(), "Tavrel.exe", kNow);
  EXPECT_EQ(got.recorded, 0);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(ReadFile(marker()).value_or(""), "2025-01-02T03:53:20.123456Z\n");
}

TEST_F(NativeReports, RecordsTheTwentyNewestOldestFirst) {
  setMarker(kMarker);
  for (int i = 1; i <= 25; ++i) {
    // The number goes into an allowed field, so the text of a crash file tells which report it
    // came from.
    std::string text = std::string(kReport) +
                       "Sig[8].Name=Exception Data\r\nSig[8].Value=" + std::to_string(i) + "\r\n";
    // Spread over both folders, listed in another order than their times.
    file(i % 2 == 0 ? archive() : queue(), "AppCrash_Tavrel.exe_" + std::to_string(100 - i), text,
         kMarker.Add(std::chrono::seconds(i)));
  }
  NativeCollection got = CollectNative(data(), "Tavrel.exe", kNow);
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_EQ(got.recorded, 20);

  auto pending = Pending(data());
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 20u);
  for (int k = 0; k < 20; ++k) {
    const std::string& path = (*pending)[k];
    // Reports 1 to 5 are the oldest of the 25 and fall away, so the first waiting file, k = 0,
    // comes from report 6. Each report has a second of its own, which makes the order of the names
    // the order of the crashes.
    int i = k + 6;
    EXPECT_EQ(Source(path), "native");
    EXPECT_EQ(CrashedAt(path).value_or(Time()), kMarker.Add(std::chrono::seconds(i)));
    EXPECT_EQ(ReadFile(path).value_or(""),
              std::string(kSummary) + "Exception Data: " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(internal::ReadNativeMarker(marker()).value_or(Time()), kNow);

  // Nothing new since: nothing more.
  got = CollectNative(data(), "Tavrel.exe", kNow.Add(std::chrono::seconds(1)));
  EXPECT_EQ(got.recorded, 0);
  // `pending` still holds the listing from before the second collection, so equal sizes mean that
  // no file was added.
  EXPECT_EQ(pending->size(), Pending(data())->size());
}

TEST_F(NativeReports, FindsOnlyThisProgramsReportsChangedAfterTheMarker) {
  setMarker(kMarker);
  // Half a second past a full one: the found time must keep the fraction, while the file name is
  // cut from 03:04:06.5 to 030406.
  Time later = kMarker.Add(std::chrono::milliseconds(1500));
  // A change exactly at the marker is not newer and must be left out.
  file(archive(), "AppCrash_Tavrel.exe_atmarker", kReport, kMarker);
  // Differs from the program's name in letter case alone and must be found.
  file(archive(), "APPCRASH_tavrel.EXE_casefolded", kReport, later);
  file(queue(), "AppCrash_notepad.exe_other", kReport, later);
  file(queue(), "AppCrash_Tavrel.exe", kReport, later);  // no "_" after the name
  file(queue(), "AppHang_Tavrel.exe_hung", kReport, later);
  // A fitting folder without a "Report.wer" in it is passed over without an error.
  ASSERT_TRUE(MakeDirs(queue() + "/AppCrash_Tavrel.exe_empty", 0700).ok());
  // A plain file with a fitting name is no report folder.
  ASSERT_TRUE(WriteFileAtomic(queue() + "/AppCrash_Tavrel.exe_file", kReport, 0600).ok());

  auto found = internal::NativeCrashReports("Tavrel.exe", kMarker);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, archive() + "/APPCRASH_tavrel.EXE_casefolded/Report.wer");
  EXPECT_EQ(found[0].modified, later);

  NativeCollection got = CollectNative(data(), "Tavrel.exe", kNow);
  EXPECT_EQ(got.recorded, 1);
  EXPECT_THAT(pendingNames(), ElementsAre("crash-20250102T030406Z-native.txt"));
}

TEST_F(NativeReports, Utf16AndPlainReportsGiveTheSameSummary) {
  // The reports are read by path here, so their change time plays no part.
  std::string plain = file(archive(), "AppCrash_Tavrel.exe_plain", kReport, kMarker);
  std::string wide = file(archive(), "AppCrash_Tavrel.exe_wide", utf16le(kReport), kMarker);
  EXPECT_EQ(internal::ReadNativeReport(plain).value_or(""), kSummary);
  EXPECT_EQ(internal::ReadNativeReport(wide).value_or(""), kSummary);

  // Characters beyond the basic plane, an unpaired surrogate and an odd
  // last byte.
  std::string text =
      utf16le("EventType=A\U0001F4A5B\nSig[0].Name=Application Name\nSig[0].Value=x");
  // The two bytes are the unit 0xD800, the first half of a pair whose second half never comes, and
  // "y" is half a unit. Together they must leave a single replacement character. The length is
  // given because the literal holds a zero byte.
  text += std::string("\x00\xD8", 2) + "y";
  std::string odd = file(archive(), "AppCrash_Tavrel.exe_odd", text, kMarker);
  EXPECT_EQ(internal::ReadNativeReport(odd).value_or(""),
            "Tavrel crashed: A\U0001F4A5B\nApplication Name: x\uFFFD\n");
}

TEST_F(NativeReports, ReadsAtMostFourMiBOfAReport) {
  std::string text =
      "Sig[0].Name=Application Name\nSig[0].Value=Tavrel.exe\nSig[1].Name=Application Version\n";
  // Fills up to 4 bytes before the limit and adds a newline, so the next line starts 3 bytes
  // before it. Only its "Sig" is read, and a line without "=" is skipped, as is the filling
  // itself.
  text += std::string(internal::kMaxNativeReportBytes - text.size() - 4, '#') + "\n";
  text += "Sig[1].Value=beyond the limit\n";
  std::string path = file(archive(), "AppCrash_Tavrel.exe_big", text, kMarker);
  auto summary = internal::ReadNativeReport(path);
  ASSERT_TRUE(summary.ok());
  // The name of the second field lies within the limit and its value beyond it, which leaves the
  // field empty.
  EXPECT_EQ(*summary, "Tavrel crashed\nApplication Name: Tavrel.exe\nApplication Version: \n");
}

TEST_F(NativeReports, AnUnreadableReportStopsTheCollectionAndKeepsTheMarker) {
  setMarker(kMarker);
  // One second older than the report that fails, so it is recorded before the collection stops.
  file(archive(), "AppCrash_Tavrel.exe_good", kReport, kMarker.Add(std::chrono::seconds(1)));
  // A socket can be found but not opened, whoever runs the test.
  std::string sub = archive() + "/AppCrash_Tavrel.exe_bad";
  ASSERT_TRUE(MakeDirs(sub, 0700).ok());
  std::string bad = sub + "/Report.wer";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Socket addresses hold only a short path; a longer temporary folder ends the test here instead
  // of overrunning the field.
  ASSERT_LT(bad.size(), sizeof(addr.sun_path));
  // The extra byte copies the closing zero.
  std::memcpy(addr.sun_path, bad.c_str(), bad.size() + 1);
  // Binding creates the socket's file, which remains after the socket is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);
  touch(bad, kMarker.Add(std::chrono::seconds(2)));

  NativeCollection got = CollectNative(data(), "Tavrel.exe", kNow);
  // The count covers the report recorded before the failure, although an error is returned with
  // it.
  EXPECT_EQ(got.recorded, 1);
  ASSERT_FALSE(got.error.ok());
  EXPECT_THAT(got.error.message(), HasSubstr("read the Windows crash report " + bad + ": open "));
  EXPECT_EQ(internal::ReadNativeMarker(marker()).value_or(Time()), kMarker);

  // The next collection starts from the old marker again; the report that
  // still waits is recorded a second time beside the first.
  ASSERT_EQ(::unlink(bad.c_str()), 0);
  got = CollectNative(data(), "Tavrel.exe", kNow);
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_EQ(got.recorded, 1);
  // Both files come from the same report; the second finds the name taken and gets "-1".
  EXPECT_THAT(pendingNames(), ElementsAre("crash-20250102T030406Z-native.txt",
                                          "crash-20250102T030406Z-native-1.txt"));
  EXPECT_EQ(internal::ReadNativeMarker(marker()).value_or(Time()), kNow);
}

TEST_F(NativeReports, NoReportFoldersStillMovesTheMarker) {
  setMarker(kMarker);
  // Newer than the marker, so it would be recorded if the report folders could still be found.
  file(archive(), "AppCrash_Tavrel.exe_x", kReport, kNow);
  // Hides the fixture's value until the end of this test.
  testing::ScopedEnv none("LOCALAPPDATA", std::nullopt);
  EXPECT_THAT(internal::WERDirs(), IsEmpty());
  NativeCollection got = CollectNative(data(), "Tavrel.exe", kNow);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(got.recorded, 0);
  // Having nowhere to look counts as a complete collection, so the time is noted.
  EXPECT_EQ(internal::ReadNativeMarker(marker()).value_or(Time()), kNow);
}

TEST_F(NativeReports, AMarkerThatCannotBeReadEndsTheCollection) {
  // Reading a folder fails with another error than "not found", so it must not pass for a first
  // look.
  ASSERT_TRUE(MakeDirs(marker(), 0700).ok());  // a folder where the marker belongs
  NativeCollection got = CollectNative(data(), "Tavrel.exe", kNow);
  EXPECT_EQ(got.recorded, 0);
  ASSERT_FALSE(got.error.ok());
  EXPECT_THAT(got.error.message(), HasSubstr("read " + marker() + ": "));
  // A marker that does not exist gives the zero time as a good result; an error would show up as
  // kNow.
  EXPECT_EQ(internal::ReadNativeMarker(dir_ / "missing").value_or(kNow), Time());
}

}  // namespace
}  // namespace tavrel::crashreport
