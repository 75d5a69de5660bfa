// Previews of showcase files and checks of the listed artifacts.
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/mimesniff.h"
#include "base/path.h"
#include "base/text.h"
#include "project/internal.h"
#include "project/showcase.h"
#include "project/showcase_internal.h"

namespace tavrel::project {

// Fields marked JsonAlways are written even when false, the others are dropped when empty. A PNG
// preview therefore carries "truncated":false but has no "text" or "error" key.
TAVREL_JSON_WRITER(ProjectFilePreview,
    f("projectId", r.ProjectID)("available", r.Available, JsonAlways)("fileId", r.FileID)
     ("label", r.Label)("role", r.Role)("kind", r.Kind)("path", r.Path)("area", r.Area)
     ("areaPath", r.AreaPath)("mediaType", r.MediaType)("sizeBytes", r.SizeBytes)("width", r.Width)
     ("height", r.Height)("alt", r.Alt)("dataUrl", r.DataURL)("text", r.Text)
     ("truncated", r.Truncated, JsonAlways)("error", r.Error))

TAVREL_JSON_WRITER(ProjectFilePreviewSummary,
    f("projectId", r.ProjectID)("available", r.Available, JsonAlways)("fileId", r.FileID)
     ("label", r.Label)("role", r.Role)("kind", r.Kind)("path", r.Path)("area", r.Area)
     ("areaPath", r.AreaPath)("mediaType", r.MediaType)("sizeBytes", r.SizeBytes)("width", r.Width)
     ("height", r.Height)
     (JsonAlways)("dataAvailable", r.DataAvailable)("textAvailable", r.TextAvailable)
     ("truncated", r.Truncated)
     (JsonOmitEmpty)("error", r.Error))

TAVREL_JSON_WRITER(ArtifactVerificationFile,
    f("id", r.ID)("label", r.Label)("role", r.Role)("kind", r.Kind)("path", r.Path)("area", r.Area)
     ("areaPath", r.AreaPath)("exists", r.Exists, JsonAlways)("verified", r.Verified, JsonAlways)
     ("sizeBytes", r.SizeBytes)("expectedSize", r.ExpectedSize)("checksumSha256", r.ChecksumSha256)
     ("checksumStatus", r.ChecksumStatus)("error", r.Error))

TAVREL_JSON_WRITER(ProjectArtifactVerification,
    f("projectId", r.ProjectID)("available", r.Available, JsonAlways)("ok", r.OK, JsonAlways)
     ("error", r.Error)("summary", r.Summary)("warnings", r.Warnings)("files", r.Files))

namespace {

// Also serves as a marker: ReadProjectShowcasePreview compares a preview's Error with this text to
// tell an unsupported file type from a real failure, so readShowcaseFilePreview must return it
// unaltered.
constexpr std::string_view kNotPreviewable = "showcase file is not previewable";
// Fallback used by unavailableError when the showcase gives no error of its own.
constexpr std::string_view kNotAvailable = "showcase manifest is not available";

// The three SVG-safety patterns, compiled once. The content is matched
// byte by byte (Latin-1), so invalid UTF-8 cannot hide a match. The event
// handler pattern also takes "/" before "on": HTML parsers treat
// `<svg/onload=...>` as an attribute.
struct SvgPatterns {
  // Needs whitespace or "/", then "on", more name characters and "=", with optional whitespace
  // before the "=". `<svg onload =` matches; `<text>one = two` does not, because ">" stands before
  // "on".
  RE2 eventHandler;
  // Matches a quoted href, with or without the xlink prefix, whose value starts with http:, https:
  // or javascript:, even after leading spaces. `href="#local"` does not match, and neither does an
  // xmlns declaration.
  RE2 scriptLink;
  // The same three schemes inside a CSS url(...), where the quote is optional. `url(#grad)` points
  // into the document itself and does not match.
  RE2 styleLink;

  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    return o;
  }

  SvgPatterns()
      : eventHandler(R"([\s/]on[a-z0-9_-]+\s*=)", options()),
        scriptLink(R"((?:xlink:)?href\s*=\s*["']\s*(?:http:|https:|javascript:))", options()),
        styleLink(R"(url\(\s*["']?\s*(?:http:|https:|javascript:))", options()) {}
};

// The static is initialized once, on the first call, even when several threads arrive together.
// The object is never deleted, so no destructor at exit can remove the patterns while other code
// still uses them.
const SvgPatterns& svgPatterns() {
  static const SvgPatterns* patterns = new SvgPatterns();
  return *patterns;
}

// NUL is valid UTF-8, so it needs a test of its own: "a\0b" is refused by the second condition
// alone. Empty content passes; callers that cannot accept it must check first, as
// gltfJSONPreviewSafe does.
bool textPreviewSafe(std::string_view content) {
  return ValidUTF8(content) && content.find('\0') == std::string_view::npos;
}

// Returns an empty view when the key is absent, which callers read as "no type". The views point
// at string literals, so the result stays valid after the call.
template <size_t N>
std::string_view lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                        std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

// The comparison is exact and case-sensitive, so declared types must have gone through
// cleanPreviewMediaType before they get here.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Compared with the type sniffed from the bytes, not with the declared type.
constexpr std::array<std::string_view, 4> kRasterTypes = {"image/gif", "image/png", "image/jpeg",
                                                          "image/webp"};
// Types accepted as declared. "audio/x-wav" is passed on unchanged, while a .wav file without an
// accepted declared type becomes "audio/wav" through the extension table.
constexpr std::array<std::string_view, 9> kAVTypes = {
    "audio/mp4",  "audio/ogg", "audio/wav", "audio/x-wav", "audio/flac",
    "audio/mpeg", "video/mp4", "video/ogg", "video/webm"};
// Keys must be lower case and keep their dot, because that is the form previewExtension returns.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAVExtensions = {{
    {".m4a", "audio/mp4"},
    {".mp3", "audio/mpeg"},
    {".oga", "audio/ogg"},
    {".wav", "audio/wav"},
    {".flac", "audio/flac"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".ogv", "video/ogg"},
    {".webm", "video/webm"},
}};
constexpr std::array<std::string_view, 5> kTextTypes = {
    "text/plain", "text/csv", "text/tab-separated-values", "text/markdown", "application/json"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTextExtensions = {{
    {".txt", "text/plain"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
    {".md", "text/markdown"},
    {".markdown", "text/markdown"},
    {".json", "application/json"},
}};

// A file that claims to be SVG, by type or name, is decided by the SVG check alone: PNG bytes in
// "a.SVG" give "" and are not sniffed. For other files the declared type is ignored, so PNG bytes
// declared as "audio/mpeg" still give "image/png".
std::string previewImageMediaType(std::string_view declared, std::string_view ext,
                                  std::string_view content) {
  if (declared == "image/svg+xml" || ext == ".svg") {
    return svgPreviewSafe(content) ? "image/svg+xml" : "";
  }
  std::string sniffed = DetectContentType(content.substr(0, kSniffLen));
  return oneOf(kRasterTypes, sniffed) ? sniffed : "";
}

// The only family decided without looking at the content. The declared type wins over the
// extension: "audio/x-wav" on "a.mp3" stays "audio/x-wav".
std::string previewAVMediaType(std::string_view declared, std::string_view ext) {
  if (oneOf(kAVTypes, declared)) return std::string(declared);
  return std::string(lookup(kAVExtensions, ext));
}

// The binary form is tested first and its branch returns either way. JSON content in "m.gltf"
// declared as "model/gltf-binary" is therefore refused for lacking the "glTF" prefix and does not
// reach the JSON check.
std::string previewModelMediaType(std::string_view declared, std::string_view ext,
                                  std::string_view content) {
  if (declared == "model/gltf-binary" || ext == ".glb") {
    return HasPrefix(content, "glTF") ? "model/gltf-binary" : "";
  }
  if (declared == "model/gltf+json" || ext == ".gltf") {
    return gltfJSONPreviewSafe(content) ? "model/gltf+json" : "";
  }
  return "";
}

// The header must come first once byte-order marks and blank characters are skipped:
// "\xEF\xBB\xBF\r\n \t%PDF-1.7" is accepted, "%PDF" without the dash is not.
std::string previewDocumentMediaType(std::string_view declared, std::string_view ext,
                                     std::string_view content) {
  if (declared != "application/pdf" && ext != ".pdf") return "";
  // Marks and blanks may come in any order and number. Each pass drops one of them, so the loop
  // ends at the first other byte or at the end of the content. Only the local view shrinks, not
  // the caller's data.
  for (;;) {
    if (HasPrefix(content, "\xEF\xBB\xBF")) {
      content.remove_prefix(3);
    } else if (!content.empty() && std::string_view("\t\r\n ").find(content[0]) !=
                                       std::string_view::npos) {
      content.remove_prefix(1);
    } else {
      break;
    }
  }
  return HasPrefix(content, "%PDF-") ? "application/pdf" : "";
}

// ---- preview order ----

void appendID(std::vector<std::string>& ids, const std::string& id) {
  // Optional file references are empty strings when unset, so they are filtered here and the
  // callers need no checks.
  if (!id.empty()) ids.push_back(id);
}

// Keeps the first occurrence of each ID, because position means preference: "a", "", "b", "a"
// becomes "a", "b".
std::vector<std::string> uniqueIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// The order of the appends is the order of preference within a view: single references with the
// poster first, then the file list, items, layers, pages and tracks. A track's own file comes
// before its waveform and its clips.
std::vector<std::string> showcaseViewPreviewFileIDs(const ShowcaseView& v) {
  std::vector<std::string> ids;
  for (const std::string* id : {&v.PosterFileID, &v.PreviewFileID, &v.FileID, &v.PrimaryFileID,
                                &v.MasterFileID, &v.AudioFileID, &v.ModelFileID, &v.BaseFileID}) {
    appendID(ids, *id);
  }
  for (const std::string& id : v.FileIDs) appendID(ids, id);
  for (const auto& item : v.Items) appendID(ids, item.FileID);
  for (const auto& layer : v.Layers) appendID(ids, layer.FileID);
  for (const auto& page : v.Pages) appendID(ids, page.FileID);
  for (const auto& track : v.Tracks) {
    appendID(ids, track.FileID);
    appendID(ids, track.WaveformFileID);
    for (const auto& clip : track.Clips) appendID(ids, clip.FileID);
  }
  return uniqueIDs(ids);
}

// Collects the card's poster, then the files of the card's primary view, then the showcase's
// primary file. sortedShowcasePreviewFiles turns positions in this list into ranks, so moving a
// step changes which preview wins.
std::vector<std::string> showcasePreferredPreviewFileIDs(const ProjectShowcase& s) {
  std::vector<std::string> ids;
  appendID(ids, s.Card.PosterFileID);
  // Without this test an unset PrimaryViewID would match a view whose ID is empty.
  if (!s.Card.PrimaryViewID.empty()) {
    for (const ShowcaseView& v : s.Views) {
      if (v.ID != s.Card.PrimaryViewID) continue;
      for (const std::string& id : showcaseViewPreviewFileIDs(v)) ids.push_back(id);
      break;
    }
  }
  appendID(ids, s.PrimaryFileID);
  // Each file is preceded by the preview file it names.
  std::unordered_map<std::string, std::string> previewOf;
  // emplace keeps the first entry when two files share an ID.
  for (const ShowcaseFile& f : s.Files) previewOf.emplace(f.ID, f.PreviewFileID);
  std::vector<std::string> withPreviews;
  for (const std::string& id : ids) {
    // With poster naming "small" as its preview, the list "poster" becomes "small", "poster". Only
    // one step is followed: a preview file named by "small" itself is not looked up here. IDs that
    // match no listed file stay in the list but rank nothing.
    if (auto it = previewOf.find(id); it != previewOf.end()) appendID(withPreviews, it->second);
    withPreviews.push_back(id);
  }
  // Duplicates are removed last, since an inserted preview file may also be in the list in its own
  // right; it keeps the earlier place.
  return uniqueIDs(withPreviews);
}

// Lower values sort first. Role is tested before kind, so a vector thumbnail gets -200 and not
// -100. Roles are compared exactly: "Final" does not count as "final" and falls through to the
// kind test.
int showcasePreviewPriority(const ShowcaseFile& f,
                            const std::unordered_map<std::string, int>& preferred) {
  // Positions count from 0, so the first preferred file gets -1000 and the second -999. Preferred
  // files stay ahead of the -200 roles as long as their position is below 800.
  if (auto it = preferred.find(f.ID); it != preferred.end()) return it->second - 1000;
  if (f.Role == "preview" || f.Role == "poster" || f.Role == "thumbnail") return -200;
  if (f.Role == "final") return -150;
  if (f.Kind == "image" || f.Kind == "vector") return -100;
  return 0;
}

// ---- one file ----

std::string tooLargeMessage() {
  return "showcase preview is too large; maximum is " + formatPreviewByteLimit(kPreviewLimit);
}

// The Result fails only when the context check does. A problem with the file itself is put in
// Error with Available left unset, so ReadProjectShowcasePreview can go on to the next file and
// still report the first failure.
Result<ProjectFilePreview> readShowcaseFilePreview(const Context& ctx, const Project& p,
                                                   const ShowcaseFile& f) {
  // Checked for each file, so a cancelled request stops between files in the loop over all of
  // them.
  TAVREL_TRY(checkContext(ctx));
  ProjectFilePreview out;
  out.ProjectID = p.ID;
  out.FileID = f.ID;
  out.Label = f.Label;
  out.Role = f.Role;
  out.Kind = f.Kind;
  out.Path = f.Path;
  out.Area = f.Area;
  out.AreaPath = f.AreaPath;
  // The size recorded in the showcase, kept for the early returns and replaced once the file has
  // been measured.
  out.SizeBytes = f.SizeBytes;
  out.Width = f.Width;
  out.Height = f.Height;
  out.Alt = f.Alt;

  if (!f.Exists) {
    out.Error = f.Error.empty() ? "showcase file is missing" : f.Error;
    return out;
  }
  // AreaPath comes from the showcase and must pass this check before it is used for file access.
  if (auto local = safeProjectPath(p.WorkingDir, f.AreaPath); !local.ok()) {
    out.Error = local.error().message();
    return out;
  }
  // The showcase describes the file as it was when the manifest was read; this looks at the disk
  // again, so a file since removed or replaced is noticed.
  WorkingFileStat st = inspectWorkingFile(p.WorkingDir, f.AreaPath);
  switch (st.kind) {
    case WorkingFileStat::Missing:
      out.Error = "showcase file is missing";
      return out;
    case WorkingFileStat::Failed:
      out.Error = st.error;
      return out;
    case WorkingFileStat::Directory:
      out.Error = "showcase file is a directory";
      return out;
    case WorkingFileStat::Symlink:
      out.Error = "symlinks are not supported";
      return out;
    case WorkingFileStat::Regular:
      break;
  }
  // Refuses before reading anything into memory. The size found is reported: a manifest that says
  // 5 bytes for a file of 8388609 yields 8388609.
  if (st.size > kPreviewLimit) {
    out.SizeBytes = st.size;
    out.Error = tooLargeMessage();
    return out;
  }
  // One byte past the limit tells a file that grew since it was inspected.
  auto content = readWorkingFile(p.WorkingDir, f.AreaPath, kPreviewLimit + 1);
  if (!content.ok()) {
    out.Error = content.error().message();
    return out;
  }
  // From here SizeBytes counts the bytes actually read, so it agrees with the data sent.
  out.SizeBytes = static_cast<int64_t>(content->size());
  if (out.SizeBytes > kPreviewLimit) {
    out.Error = tooLargeMessage();
    return out;
  }
  // Data URLs are tried before text, so an image in a file named "notes.txt" is shown as an image.
  if (std::string type = previewDataURLMediaType(f.MediaType, f.AreaPath, *content);
      !type.empty()) {
    out.Available = true;
    // Must run before the type is moved away below. Base64 turns every 3 bytes into 4 characters,
    // so 16 bytes become 24, and 8 MiB become 11184812.
    out.DataURL = "data:" + type + ";base64," + Base64Encode(*content);
    out.MediaType = std::move(type);
    return out;
  }
  // Reached when no data URL type fits, which includes refused content: an SVG with a script that
  // is declared "text/plain" is delivered as plain text.
  if (std::string type = previewTextMediaType(f.MediaType, f.AreaPath, *content); !type.empty()) {
    out.Available = true;
    out.MediaType = std::move(type);
    std::tie(out.Text, out.Truncated) = previewText(*content);
    return out;
  }
  out.Error = std::string(kNotPreviewable);
  return out;
}

// ---- one artifact ----

// The digest of a file in the working area, reached without following any
// link and refused when it is no longer a regular file.
Result<std::string> workingFileSHA256(const std::string& workingDir, const std::string& areaPath) {
  // Used in error messages; the file itself is opened through OpenBeneath.
  std::string name = JoinPath(workingDir, areaPath);
  // O_NONBLOCK keeps the open from waiting forever if the path has become a FIFO with no writer.
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd,
                          OpenBeneath(workingDir, areaPath, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  // Inspects the open descriptor and not the path, so the type check and the digest concern the
  // same file even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return Wrapf(ErrnoError(), "inspect {}", name);
  if (!S_ISREG(st.st_mode)) return Errorf("inspect {}: not a regular file", name);
  return Sha256FdHex(fd.get(), name);
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper case is refused here, so the caller
// lowers the text first.
bool validDigest(std::string_view d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Returns a record in every case, failures included. Verified is set in just two places, and both
// require Error to be empty, so an error noted at an earlier step blocks verification even when
// the digest matches.
ArtifactVerificationFile verifyShowcaseArtifact(const Context& ctx, const std::string& workingDir,
                                                const ShowcaseFile& f,
                                                const WorkingFileHasher& hash) {
  ArtifactVerificationFile r;
  r.ID = f.ID;
  r.Label = f.Label;
  r.Role = f.Role;
  r.Kind = f.Kind;
  r.Path = f.Path;
  r.Area = f.Area;
  r.AreaPath = f.AreaPath;
  r.Exists = f.Exists;
  r.SizeBytes = f.SizeBytes;
  // Both sizes start from the showcase; SizeBytes is later overwritten with the size on disk,
  // which leaves the pair to compare.
  r.ExpectedSize = f.SizeBytes;
  r.ChecksumSha256 = ToLowerASCII(TrimSpace(f.ChecksumSha256));
  r.ChecksumStatus = std::string(kChecksumNotProvided);
  // An error already noted for the file is carried over. If nothing replaces it, it keeps Verified
  // false even for a file that exists.
  r.Error = f.Error;

  // On cancellation the status stays at its initial "not provided" value, even if the file does
  // list a checksum.
  if (Error e = ctx.Err()) {
    r.Error = e.message();
    return r;
  }
  if (!f.Exists) {
    if (r.Error.empty()) r.Error = "file is missing";
    // An empty status says that the check did not get as far as the checksum.
    r.ChecksumStatus.clear();
    return r;
  }
  if (auto local = safeProjectPath(workingDir, f.AreaPath); !local.ok()) {
    r.Error = local.error().message();
    r.ChecksumStatus.clear();
    return r;
  }
  WorkingFileStat st = inspectWorkingFile(workingDir, f.AreaPath);
  if (st.kind != WorkingFileStat::Regular) {
    switch (st.kind) {
      case WorkingFileStat::Missing:
        // The file was there when the showcase was read but is gone now, so the copied flag is
        // corrected. A directory or a link leaves it set.
        r.Exists = false;
        r.Error = "file is missing";
        break;
      case WorkingFileStat::Directory:
        r.Error = "file is a directory";
        break;
      case WorkingFileStat::Symlink:
        r.Error = "symlinks are not supported";
        break;
      default:
        r.Error = st.error;
        break;
    }
    r.ChecksumStatus.clear();
    return r;
  }
  r.Exists = true;
  r.SizeBytes = st.size;
  // An expected size of 0 means there is nothing to compare. A mismatch does not return, so the
  // checksum is still tested and its status reported: 8 bytes found against 3 expected can end as
  // "matched" yet unverified.
  if (r.ExpectedSize > 0 && r.ExpectedSize != st.size) {
    r.Error = "file size does not match showcase metadata";
  }
  if (r.ChecksumSha256.empty()) {
    // With no checksum listed, a file of the right size and without a carried-over error counts as
    // verified.
    r.Verified = r.Error.empty();
    return r;
  }
  // Malformed metadata ends the check before any hashing. Its message replaces a size error, as
  // the other checksum failures below do too.
  if (!validDigest(r.ChecksumSha256)) {
    r.ChecksumStatus = std::string(kChecksumInvalid);
    r.Error = "checksum metadata is invalid";
    return r;
  }
  // A file of exactly the limit is still hashed.
  if (st.size > kChecksumLimit) {
    r.ChecksumStatus = std::string(kChecksumSkippedLarge);
    r.Error = "file is too large for local checksum verification";
    return r;
  }
  auto digest = hash(workingDir, f.AreaPath);
  if (!digest.ok()) {
    r.ChecksumStatus = std::string(kChecksumError);
    r.Error = digest.error().message();
  } else if (*digest == r.ChecksumSha256) {
    r.ChecksumStatus = std::string(kChecksumMatched);
    // A matching digest does not clear an earlier size error, so the file stays unverified then.
    r.Verified = r.Error.empty();
  } else {
    r.ChecksumStatus = std::string(kChecksumMismatch);
    r.Error = "checksum does not match showcase metadata";
  }
  return r;
}

namespace {

// The two parts travel together because reading a file needs the project's WorkingDir and the
// showcase entry.
struct ShowcaseOfProject {
  Project project;
  ProjectShowcase showcase;
};

// Shared first step of the public operations. Cancellation and a failed store lookup fail the
// Result; trouble with the manifest shows up in the showcase's Available and Error, which each
// caller must check.
Result<ShowcaseOfProject> readShowcaseOfProject(const Store& store, const Context& ctx,
                                                std::string_view projectID) {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(Project p, store.Get(projectID));
  // Must come before the return below, which moves p away.
  ProjectShowcase s = readShowcase(p);
  return ShowcaseOfProject{std::move(p), std::move(s)};
}

std::string unavailableError(const ProjectShowcase& s) {
  return s.Error.empty() ? std::string(kNotAvailable) : s.Error;
}

}  // namespace

// ---- pieces ----

std::string formatPreviewByteLimit(int64_t limit) {
  // Whole units, rounded down: 1572865 bytes gives "1 MB" and 1048575 gives "1023 KB". A limit
  // under 1024 would print as "0 KB".
  if (limit >= 1048576) return fmt::format("{} MB", limit / 1048576);
  return fmt::format("{} KB", limit / 1024);
}

// " Image/SVG+XML ; charset=utf-8" becomes "image/svg+xml ; charset=utf-8", is cut to
// "image/svg+xml " at the semicolon, and needs the second trim to lose the space left before it.
std::string cleanPreviewMediaType(std::string_view declared) {
  std::string t = ToLowerASCII(TrimSpace(declared));
  if (auto semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  return TrimSpace(t);
}

// Only the last path segment counts, so ".txt/none" has no extension. The result keeps its dot and
// is lowered: "a.MP3" gives ".mp3", and "a.tar.gz" gives ".gz".
std::string previewExtension(std::string_view areaPath) {
  std::string_view last = areaPath;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ToLowerASCII(last.substr(dot));
}

// Scans the text without parsing it. The content must contain "<svg", must not contain script or
// foreignObject elements, the latter being able to embed HTML, and must match none of the three
// patterns.
bool svgPreviewSafe(std::string_view content) {
  if (content.empty()) return false;
  // Lowered once so that the plain searches also find `<ScRiPt>` and `<foreignObject>`.
  std::string lower = ToLowerASCII(content);
  if (lower.find("<svg") == std::string::npos) return false;
  if (lower.find("<script") != std::string::npos) return false;
  if (lower.find("<foreignobject") != std::string::npos) return false;
  const SvgPatterns& re = svgPatterns();
  return !RE2::PartialMatch(lower, re.eventHandler) && !RE2::PartialMatch(lower, re.scriptLink) &&
         !RE2::PartialMatch(lower, re.styleLink);
}

// The whole content must be one JSON document whose asset.version is a string that is not blank.
// The number 2, "  " or a second value after the document is refused.
bool gltfJSONPreviewSafe(std::string_view content) {
  if (content.empty() || !textPreviewSafe(content)) return false;
  auto doc = ParseJson(content);
  if (!doc.ok()) return false;
  const Json* asset = FindMember(*doc, "asset");
  if (asset == nullptr || !asset->is_object()) return false;
  const Json* v = FindMember(*asset, "version");
  if (v == nullptr || !v->is_string()) return false;
  return !TrimSpace(v->get<std::string>()).empty();
}

// Asks one family after another, and "" means "try the next". Images come first because they are
// recognized by their bytes, whereas the audio and video step would accept a declared type unseen.
std::string previewDataURLMediaType(std::string_view declaredRaw, std::string_view areaPath,
                                    std::string_view content) {
  std::string declared = cleanPreviewMediaType(declaredRaw);
  std::string ext = previewExtension(areaPath);
  if (std::string t = previewImageMediaType(declared, ext, content); !t.empty()) return t;
  if (std::string t = previewAVMediaType(declared, ext); !t.empty()) return t;
  if (std::string t = previewModelMediaType(declared, ext, content); !t.empty()) return t;
  return previewDocumentMediaType(declared, ext, content);
}

// A listed declared type wins over the name: "text/csv" on "a.md" stays CSV. An unlisted one is
// ignored and the extension decides.
std::string previewTextMediaType(std::string_view declaredRaw, std::string_view areaPath,
                                 std::string_view content) {
  std::string declared = cleanPreviewMediaType(declaredRaw);
  std::string type = oneOf(kTextTypes, declared)
                         ? declared
                         : std::string(lookup(kTextExtensions, previewExtension(areaPath)));
  if (type.empty() || !textPreviewSafe(content)) return "";
  return type;
}

// Content of exactly the limit is returned whole. Otherwise the marker is added after the cut, so
// the returned text can be up to 12 bytes longer than the limit.
std::pair<std::string, bool> previewText(std::string_view content) {
  if (content.size() <= kPreviewTextLimit) return {std::string(content), false};
  return {CutBytes(content, kPreviewTextLimit) + "\n[truncated]", true};
}

std::vector<ShowcaseFile> sortedShowcasePreviewFiles(const ProjectShowcase& showcase) {
  std::unordered_map<std::string, int> preferred;
  int k = 0;
  // Numbers the preferred IDs 0, 1, 2 and so on; showcasePreviewPriority turns the number into a
  // rank.
  for (const std::string& id : showcasePreferredPreviewFileIDs(showcase)) preferred.emplace(id, k++);
  std::vector<std::pair<int, const ShowcaseFile*>> ranked;
  for (const ShowcaseFile& f : showcase.Files) {
    // Points into showcase.Files, which is not changed here; the files are copied only after
    // sorting.
    ranked.emplace_back(showcasePreviewPriority(f, preferred), &f);
  }
  // The sort must be stable: files of equal rank keep their manifest order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ShowcaseFile> out;
  out.reserve(ranked.size());
  for (const auto& [rank, f] : ranked) out.push_back(*f);
  return out;
}

// Cleaning works on the path text, so "dir/./sub/../a.txt" is read as "dir/a.txt" even if "sub"
// does not exist.
Result<std::string> fileSHA256(const std::string& filePath) {
  return Sha256FileHex(path::Clean(filePath));
}

// ---- operations ----

Result<ProjectFilePreview> ReadProjectShowcasePreview(const Store& store, const Context& ctx,
                                                      std::string_view projectID) {
  TAVREL_ASSIGN_OR_RETURN(ShowcaseOfProject read, readShowcaseOfProject(store, ctx, projectID));
  // These names refer into `read`, which has to outlive their use.
  const auto& [p, showcase] = read;
  ProjectFilePreview none;
  none.ProjectID = p.ID;
  if (!showcase.Available) {
    none.Error = unavailableError(showcase);
    return none;
  }
  // Files are tried in preview order and the first available one is returned. If none is, the
  // first failure other than "not previewable" is returned, since it tells more than the general
  // message at the end.
  std::optional<ProjectFilePreview> firstFailure;
  for (const ShowcaseFile& f : sortedShowcasePreviewFiles(showcase)) {
    // Only a context failure leaves the loop here; an unreadable file does not.
    TAVREL_ASSIGN_OR_RETURN(ProjectFilePreview preview, readShowcaseFilePreview(ctx, p, f));
    if (preview.Available) return preview;
    if (!firstFailure && preview.Error != kNotPreviewable) firstFailure = std::move(preview);
  }
  if (firstFailure) return std::move(*firstFailure);
  none.Error = "showcase manifest does not reference a previewable artifact";
  return none;
}

Result<ProjectFilePreview> ReadProjectShowcaseFilePreview(const Store& store, const Context& ctx,
                                                          std::string_view projectID,
                                                          std::string_view fileID) {
  TAVREL_ASSIGN_OR_RETURN(ShowcaseOfProject read, readShowcaseOfProject(store, ctx, projectID));
  const auto& [p, showcase] = read;
  // The trimmed ID is used for the lookup and echoed in the result, so "  poster " finds "poster".
  std::string id = TrimSpace(fileID);
  ProjectFilePreview none;
  none.ProjectID = p.ID;
  none.FileID = id;
  if (!showcase.Available) {
    none.Error = unavailableError(showcase);
    return none;
  }
  for (const ShowcaseFile& f : showcase.Files) {
    if (f.ID == id) return readShowcaseFilePreview(ctx, p, f);
  }
  none.Error = "showcase file is missing or invalid: " + id;
  return none;
}

// Gives the outcome of the best preview without its contents: the data URL and the text are
// reduced to flags. A failed read becomes a summary with an Error, not a failure of the caller.
std::optional<ProjectFilePreviewSummary> supportShowcasePreview(const Store& store,
                                                                const Context& ctx,
                                                                std::string_view projectID,
                                                                bool wanted) {
  if (!wanted) return std::nullopt;
  ProjectFilePreviewSummary s;
  auto best = ReadProjectShowcasePreview(store, ctx, projectID);
  if (!best.ok()) {
    // No project was read in this case, so the requested ID is echoed.
    s.ProjectID = std::string(projectID);
    s.Error = best.error().message();
    return s;
  }
  const ProjectFilePreview& v = *best;
  if (!v.Available && v.Error.empty()) return std::nullopt;
  s.ProjectID = v.ProjectID;
  s.Available = v.Available;
  s.FileID = v.FileID;
  s.Label = v.Label;
  s.Role = v.Role;
  s.Kind = v.Kind;
  s.Path = v.Path;
  s.Area = v.Area;
  s.AreaPath = v.AreaPath;
  s.MediaType = v.MediaType;
  s.SizeBytes = v.SizeBytes;
  s.Width = v.Width;
  s.Height = v.Height;
  s.DataAvailable = !v.DataURL.empty();
  // Derived from the absence of a data URL and not from Text, so an empty text file still counts
  // as available text.
  s.TextAvailable = v.Available && v.DataURL.empty() && v.Error.empty();
  s.Truncated = v.Truncated;
  s.Error = v.Error;
  return s;
}

// Checks every listed file and does not stop at the first bad one. Cancellation during the loop
// appears as an error on the remaining files, while the Result itself stays ok.
Result<ProjectArtifactVerification> VerifyProjectArtifacts(const Store& store, const Context& ctx,
                                                           std::string_view projectID) {
  TAVREL_ASSIGN_OR_RETURN(ShowcaseOfProject read, readShowcaseOfProject(store, ctx, projectID));
  const auto& [p, showcase] = read;
  ProjectArtifactVerification out;
  out.ProjectID = p.ID;
  out.Available = showcase.Available;
  out.Warnings = showcase.Warnings;
  if (!showcase.Available) {
    out.Error = unavailableError(showcase);
    out.Summary = "No showcase artifacts to verify.";
    return out;
  }
  bool all = true;
  for (const ShowcaseFile& f : showcase.Files) {
    out.Files.push_back(verifyShowcaseArtifact(ctx, p.WorkingDir, f, workingFileSHA256));
    all = all && out.Files.back().Verified;
  }
  // `all` is still true when no file was listed, so the second condition keeps an empty manifest
  // from counting as verified.
  out.OK = all && !out.Files.empty();
  if (out.Files.empty()) {
    out.Summary = "Showcase manifest does not reference any verifiable artifacts.";
  } else if (out.OK) {
    out.Summary = "Showcase artifacts verified.";
  } else {
    out.Summary = "Some showcase artifacts need attention.";
  }
  return out;
}

}  // namespace tavrel::project
