// The operating system's own reports of Tavrel's crashes: Windows Error
// Reporting files a "Report.wer" (lines key=value, often UTF-16) in a
// folder "AppCrash_<exe>_<hash>" of the user's report archive or queue.
// Only a short summary of each is recorded as a crash file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "crashreport/crashreport.h"
#include "crashreport/internal.h"
#include "recordfile/recordfile.h"

namespace tavrel::crashreport {

namespace {

// Older reports beyond this number are not made up for later, because the marker moves past them.
constexpr size_t kMaxReportsPerCollection = 20;
// Both "Sig" and "DynamicSig" entries are looked up from 0 through this number.
constexpr int kMaxSignatureNumber = 31;

// The only signature fields that reach a summary.
constexpr std::array<std::string_view, 9> kAllowedSignatures = {
    "Application Name",  "Application Version",  "Application Timestamp",
    "Fault Module Name", "Fault Module Version", "Fault Module Timestamp",
    "Exception Code",    "Exception Offset",     "Exception Data",
};

// The comparison is exact, so a name in other letter case is left out.
bool allowedSignature(std::string_view name) {
  return std::find(kAllowedSignatures.begin(), kAllowedSignatures.end(), name) !=
         kAllowedSignatures.end();
}

struct WERPair {
  std::string name;
  std::string value;
};

using KeyTable = std::map<std::string, std::string, std::less<>>;

// A key that is absent and one with an empty value look the same to the caller.
std::string lookup(const KeyTable& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

// The numbered entries "<prefix>[n].Name" / "<prefix>[n].Value", n = 0..31.
std::vector<WERPair> werNumbered(const KeyTable& table, std::string_view prefix) {
  std::vector<WERPair> pairs;
  // A gap does not end the search: Sig[0] and Sig[5] are both found when 1 to 4 are absent.
  for (int n = 0; n <= kMaxSignatureNumber; ++n) {
    auto name = table.find(fmt::format("{}[{}].Name", prefix, n));
    if (name == table.end()) continue;
    pairs.push_back({name->second, lookup(table, fmt::format("{}[{}].Value", prefix, n))});
  }
  return pairs;
}

// Separators stand only between texts that are not empty: "" and "(c0000409)" give "(c0000409)"
// without a leading blank.
std::string joinNonEmpty(std::string_view sep, std::initializer_list<std::string> texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

std::string parenthesized(std::string_view text) { return "(" + std::string(text) + ")"; }

// Whether `name` begins with `prefix` when both are lower-cased.
bool hasPrefixIgnoringCase(std::string_view name, std::string_view prefix) {
  return EqualFold(CutRunes(name, RuneCount(prefix)), prefix);
}

Result<std::string> readNativeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Wrapf(ErrnoError(), "open {}", path);
  // Holds the most that may be read; a longer file is cut there without an error.
  std::string out(internal::kMaxNativeReportBytes, '\0');
  size_t got = 0;
  // One read may return less than asked for, so the loop runs until the buffer is full or the file
  // ends.
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrapf(ErrnoError(), "read {}", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::vector<internal::NativeReport> newerReports(std::vector<internal::NativeReport> reports,
                                                 Time since) {
  // A report changed exactly at `since` counts as seen.
  std::erase_if(reports, [&](const internal::NativeReport& r) { return r.modified <= since; });
  // Equal times keep the order in which the folders were searched.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const auto& a, const auto& b) { return a.modified < b.modified; });
  return reports;
}

}  // namespace

namespace internal {

Result<Time> ReadNativeMarker(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) {
    // The zero time tells CollectNative that no look has happened yet. Other read errors are
    // passed on, since taking them for a first look would move the marker past reports nobody
    // recorded.
    if (IsErrno(text.error(), ENOENT)) return Time();
    return Wrapf(text.error(), "read {}", path);
  }
  auto t = ParseRFC3339(TrimSpace(*text));
  // Text that is no time also counts as no look, so the next collection replaces it.
  return t.ok() ? *t : Time();
}

Status WriteNativeMarker(const std::string& path, Time t) {
  // The fraction is kept so that a report filed later in the same second is still newer than the
  // marker.
  Status written = recordfile::Write(path, FormatRFC3339Nano(t) + "\n", 0600);
  if (!written.ok()) return Wrap(written.error(), "record the crash-report look");
  return OK();
}

std::vector<std::string> WERDirs() {
  const char* local = ::getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') return {};
  std::string wer = JoinPath(local, "Microsoft/Windows/WER");
  return {JoinPath(wer, "ReportArchive"), JoinPath(wer, "ReportQueue")};
}

std::vector<NativeReport> NativeCrashReports(std::string_view exeName, Time since) {
  // The closing "_" ends the program name; without it, "Tavrel.exe" would also match a longer name
  // that starts the same.
  std::string prefix = "AppCrash_" + std::string(exeName) + "_";
  std::vector<NativeReport> found;
  for (const std::string& dir : WERDirs()) {
    auto names = ReadDirNames(dir);
    // A report folder that cannot be listed must not hide the reports of the other one.
    if (!names.ok()) continue;
    for (const std::string& name : *names) {
      std::string folder = JoinPath(dir, name);
      struct stat st;
      // lstat does not follow links, so a link to a folder is passed over.
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!hasPrefixIgnoringCase(name, prefix)) continue;
      std::string report = JoinPath(folder, "Report.wer");
      // Fills `st` anew: the time compared below is that of the report, not of its folder.
      if (::stat(report.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      Time modified = ModTime(st);
      if (modified > since) found.push_back({report, modified});
    }
  }
  return newerReports(std::move(found), since);
}

Result<std::string> ReadNativeReport(const std::string& path) {
  auto bytes = readNativeFile(path);
  if (!bytes.ok()) return Wrapf(bytes.error(), "read the Windows crash report {}", path);
  return SummarizeWERBytes(*bytes);
}

std::string SummarizeWERBytes(std::string_view data) {
  // The mark is cut off first so that it does not become part of the first key.
  if (HasPrefix(data, "\xFF\xFE")) return SummarizeWER(UTF16LEToUTF8(data.substr(2)));
  return SummarizeWER(data);
}

}  // namespace internal

// Reads all lines into a table first, so the order of lines in the report does not matter. The
// output takes the event type, the allowed signature fields and the Windows version from it; other
// lines, such as file paths, never get out.
std::string SummarizeWER(std::string_view text) {
  KeyTable table;
  for (std::string_view line : Split(text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cuts at the first "=", so a value may hold further ones.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The last line with a given key wins.
    table.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }

  std::vector<WERPair> kept;
  std::string exceptionCode, faultModule;
  for (WERPair& p : werNumbered(table, "Sig")) {
    if (!allowedSignature(p.name)) continue;
    // Copied before the pair is moved into `kept` below.
    if (p.name == "Exception Code") exceptionCode = p.value;
    if (p.name == "Fault Module Name") faultModule = p.value;
    kept.push_back(std::move(p));
  }
  // Holds even when an event type is present.
  if (kept.empty())
    return "Tavrel crashed (a Windows Error Reporting file Tavrel could not read)\n";

  std::string detail = exceptionCode.empty() ? std::string() : parenthesized(exceptionCode);
  if (!faultModule.empty()) detail = joinNonEmpty(" ", {"in " + faultModule, detail});
  // With APPCRASH, ntdll.dll and c0000005, `detail` is "in ntdll.dll (c0000005)" and the first
  // line becomes "Tavrel crashed: APPCRASH in ntdll.dll (c0000005)".
  std::string head = joinNonEmpty(" ", {lookup(table, "EventType"), detail});
  std::string out = joinNonEmpty(": ", {"Tavrel crashed", head}) + "\n";
  for (const WERPair& p : werNumbered(table, "DynamicSig")) {
    if (p.name == "OS Version" && !p.value.empty()) out += "Windows " + p.value + "\n";
  }
  for (const WERPair& p : kept) out += p.name + ": " + p.value + "\n";
  return out;
}

NativeCollection CollectNative(const std::string& dataDir, std::string_view exeName, Time now) {
  NativeCollection result;
  auto dir = internal::MakeCrashDir(dataDir);
  if (!dir.ok()) {
    result.error = dir.error();
    return result;
  }
  std::string marker = JoinPath(*dir, internal::kNativeMarkerName);
  auto since = internal::ReadNativeMarker(marker);
  if (!since.ok()) {
    result.error = since.error();
    return result;
  }
  // Reports filed before the first look are never taken in.
  if (!since->IsZero()) {
    std::vector<internal::NativeReport> reports = internal::NativeCrashReports(exeName, *since);
    if (reports.size() > kMaxReportsPerCollection) {
      // The list runs oldest first, so the surplus goes from the front: of 25 reports the first 5
      // are dropped.
      reports.erase(reports.begin(), reports.end() - kMaxReportsPerCollection);
    }
    for (const internal::NativeReport& report : reports) {
      auto summary = internal::ReadNativeReport(report.path);
      if (!summary.ok()) {
        result.error = summary.error();
        // Leaving here keeps the old marker, so the next collection tries again. Reports recorded
        // before the failure are then recorded once more.
        return result;
      }
      // Dated by the report's last change, so the file sorts by the time of the crash and not of
      // the collection.
      auto recorded = Record(dataDir, kNativeSource, *summary, report.modified);
      if (!recorded.ok()) {
        result.error = recorded.error();
        return result;
      }
      ++result.recorded;
    }
  }
  // Reached only when each chosen report was recorded. A failed write leaves the count in the
  // result beside the error.
  result.error = internal::WriteNativeMarker(marker, now).error();
  return result;
}

}  // namespace tavrel::crashreport
