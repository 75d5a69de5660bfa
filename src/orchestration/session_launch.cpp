// Session launch: one start request becomes a registered, running session.
#include "orchestration/session_launch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/url.h"
#include "releasecatalog/package_state.h"

namespace tavrel::service {

// ---- The start request ----

TAVREL_JSON_RECORD(StartSessionRequest,
    f(JsonAlways)("projectId", r.ProjectID)("capsuleId", r.CapsuleID)("provider", r.Provider)
     (JsonOmitEmpty)("packagePolicy", r.PackagePolicy)("model", r.Model)
     ("restoreSnapshotId", r.RestoreSnapshotID)("appearance", r.Appearance)
     ("requestedDocument", r.RequestedDocument)("startingFiles", r.StartingFiles)
     ("hostOrigin", r.HostOrigin)("hostKeptKeys", r.HostKeptKeys)
     ("devicePixelRatio", r.DevicePixelRatio))

// ---- Checks and package pieces ----

namespace {

// A missing key reads as "", the same as a key with an empty value, so capsulePackageFromStatus
// can test for empty() alone before it falls back.
std::string diagnostic(const runner::Diagnostics& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? "" : it->second;
}

std::string notAFile(std::string_view path, const project::Project& p) {
  return fmt::format("{} is not a file in the project {}", path, p.Name);
}

// Trailing slashes go first, so "notes/a.odt/" gives "a.odt"; without that the text after the last
// slash would be empty.
std::string lastElement(std::string_view workingPath) {
  std::string trimmed(workingPath);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return ".";
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

// Matching is exact apart from outer spaces, so a capital letter is refused. The error quotes the
// untrimmed input to show what was really sent.
Result<std::string> normalizePackagePolicy(std::string_view policy) {
  const std::string p = TrimSpace(policy);
  if (p == "current" || p == "installed") return p;
  if (p.empty() || p == "remembered") return std::string("remembered");
  return Errorf("unknown package policy: {}", policy);
}

Status ensureCapsuleRuntimeCompatible(const catalog::Capsule& capsule) {
  Result<bool> compatible = catalog::RuntimeVersionCompatible(capsule.MinimumRuntime, kRuntimeContractVersion);
  // Two layers are tested in turn: first whether the minimum could be compared at all, then the
  // answer itself. Reading *compatible before this check would read a value that is not there.
  if (!compatible) {
    return session::NewRuntimeError(
        "capsule runtime compatibility check failed",
        fmt::format("{} has invalid runtime compatibility metadata.", capsule.DisplayName),
        {{"capsuleId", capsule.ID},
         {"minimumRuntime", capsule.MinimumRuntime},
         {"runtimeVersion", std::string(kRuntimeContractVersion)},
         {"error", compatible.error().message()}});
  }
  if (!*compatible) {
    return session::NewRuntimeError("tavrel runtime update required",
                                    fmt::format("{} requires Tavrel runtime {} or newer. This build provides {}.",
                                                capsule.DisplayName, capsule.MinimumRuntime, kRuntimeContractVersion),
                                    {{"capsuleId", capsule.ID},
                                     {"minimumRuntime", capsule.MinimumRuntime},
                                     {"runtimeVersion", std::string(kRuntimeContractVersion)}});
  }
  return OK();
}

std::optional<project::CapsulePackage> capsulePackageFromStatus(const Time& at, const catalog::Capsule& capsule,
                                                                const runner::CapsuleStatus& status) {
  // The status is asked before the capsule, here and for the image, so what the runner reports
  // wins over the catalog entry when both are filled in.
  std::string id = TrimSpace(status.CapsuleID);
  if (id.empty()) id = capsule.ID;
  if (id.empty()) return std::nullopt;
  project::CapsulePackage pkg;
  pkg.CapsuleID = id;
  pkg.Provider = status.Provider;
  pkg.Image = TrimSpace(status.Image);
  if (pkg.Image.empty()) pkg.Image = capsule.Image;
  pkg.State = status.State;
  pkg.Available = status.Available;
  pkg.CatalogVersion = capsule.Version;
  pkg.CatalogChannel = capsule.Channel;
  // Only the catalog digest has a fallback. The digests and the image id below stay empty when the
  // runner does not report them, so a catalog value never passes for one that was seen on the
  // installed package.
  pkg.CatalogDigest = diagnostic(status.Diagnostics, "catalogDigest");
  if (pkg.CatalogDigest.empty()) pkg.CatalogDigest = capsule.Digest;
  pkg.Digest = diagnostic(status.Diagnostics, "digest");
  pkg.RepoDigest = diagnostic(status.Diagnostics, "repoDigest");
  pkg.ImageID = diagnostic(status.Diagnostics, "imageId");
  pkg.OS = diagnostic(status.Diagnostics, "os");
  pkg.Architecture = diagnostic(status.Diagnostics, "architecture");
  const std::string size = TrimSpace(diagnostic(status.Diagnostics, "sizeBytes"));
  if (!size.empty()) {
    try {
      size_t used = 0;
      const long long n = std::stoll(size, &used, 10);
      // stoll stops quietly at the first character that is not a digit, so "4096MB" would read as
      // 4096; comparing used with the full length rejects it. Zero and negative sizes are dropped
      // too, and a number too large for long long throws and ends in the catch.
      if (used == size.size() && n > 0) pkg.SizeBytes = n;
    } catch (const std::exception&) {
      // Not a number: no size is recorded.
    }
  }
  pkg.RecordedAt = at;
  return pkg;
}

std::string lastNonEmptyLine(std::string_view text) {
  const std::vector<std::string> lines = Split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (std::string t = TrimSpace(*it); !t.empty()) return t;
  }
  return "";
}

std::string runtimeFailureMessage(std::string_view userMessage, std::string_view details) {
  std::string out = TrimSpace(userMessage);
  if (out.empty()) out = "Local runtime action failed";
  // The last detail line is looked for anywhere in the message, so a message that already quotes
  // it is not extended. Empty details add nothing, not even the colon.
  if (std::string last = lastNonEmptyLine(details); !last.empty() && out.find(last) == std::string::npos) {
    out += ": " + last;
  }
  return out;
}

std::string themeForAppearance(std::string_view appearance) {
  return TrimSpace(appearance) == "brannoc-dark" ? "one-terminal" : "one-newspaper";
}

// ---- Requested document, starting files and host origin ----

Result<std::string> projectWorkingPath(std::string_view raw, const project::Project& p) {
  // Backslashes are turned before cleaning, so "..\x" is seen as a step upwards. Cleaning then
  // resolves inner steps: "notes/../b.txt" becomes "b.txt", and a ".." that cannot be resolved
  // ends up at the front, where the test below finds it. A name such as "..b" still passes.
  const std::string cleaned = path::Clean(ReplaceAll(raw, "\\", "/"));
  if (cleaned.starts_with('/') || cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return Error(notAFile(raw, p));
  }
  return cleaned;
}

Result<std::string> sessionFilePath(std::string_view workingPath, const project::Project& p,
                                    const catalog::Capsule& capsule) {
  // Opened one folder at a time without following any link, so neither a
  // link inside the working area nor a folder swapped for one meanwhile can
  // lead the capsule to a file outside it.
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(p.WorkingDir, workingPath, O_PATH));
  // The type is read from the descriptor that was just opened, not by looking the path up again,
  // so the answer belongs to the file that was reached. O_PATH is enough for fstat and needs no
  // read permission on the file.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", path::Join(p.WorkingDir, workingPath));
  // Folders, devices, sockets and pipes are refused here, whatever their names end in.
  if (!S_ISREG(st.st_mode)) return Error(notAFile(workingPath, p));
  std::string mount = capsule.Contract.ProjectMount;
  while (!mount.empty() && mount.back() == '/') mount.pop_back();
  // A mount of "/" or "" is empty once trimmed and would give paths at the root of the session, so
  // it is an error.
  if (mount.empty()) return Errorf("{} names no project folder in its session", capsule.DisplayName);
  return mount + "/" + std::string(workingPath);
}

bool opensAsAppDocument(std::string_view workingPath, const std::vector<std::string>& fileTypes) {
  const std::string name = ToLowerASCII(lastElement(workingPath));
  return std::any_of(fileTypes.begin(), fileTypes.end(), [&name](const std::string& type) {
    const std::string t = ToLowerASCII(type);
    // A type without a leading dot never matches. The strict size test keeps a bare ".odt" from
    // counting as a document, and it also rules out an empty path, whose last element is ".".
    return t.starts_with('.') && t.size() < name.size() && name.ends_with(t);
  });
}

Result<std::string> requestedDocumentPath(std::string_view requested, const project::Project& p,
                                          const catalog::Capsule& capsule) {
  // No request is a success with an empty path, so callers must not take "" for a failure.
  if (requested.empty()) return std::string();
  TAVREL_ASSIGN_OR_RETURN(std::string working, projectWorkingPath(requested, p));
  // The ending is checked before the disk is touched, so an unsuitable type is reported as such
  // even when the file does not exist.
  if (!opensAsAppDocument(working, capsule.FileTypes)) {
    return Errorf("{} can't open {}", capsule.DisplayName, lastElement(working));
  }
  Result<std::string> inSession = sessionFilePath(working, p, capsule);
  if (!inSession) return Wrapf(inSession.error(), "open {} in {}", working, capsule.DisplayName);
  return inSession;
}

Result<std::string> newStartingFilesID() { return "sf_" + RandomHex(16); }

// The first path that fails ends the whole call, so a launch gets either all its files or an
// error. Order and duplicates are kept as given.
Result<std::string> startingFilesInput(const std::vector<std::string>& paths, const project::Project& p,
                                       const catalog::Capsule& capsule) {
  if (paths.empty()) return std::string();
  std::vector<std::string> files;
  files.reserve(paths.size());
  for (const std::string& raw : paths) {
    TAVREL_ASSIGN_OR_RETURN(std::string working, projectWorkingPath(raw, p));
    Result<std::string> inSession = sessionFilePath(working, p, capsule);
    if (!inSession) return Wrapf(inSession.error(), "bring {} into {}", working, capsule.DisplayName);
    files.push_back(std::move(*inSession));
  }
  // The id is drawn only once every path has passed. It is random, so the same files give a
  // different id on each call.
  Result<std::string> id = newStartingFilesID();
  if (!id) return Wrapf(id.error(), "name the files {} starts with", capsule.DisplayName);
  Json j = Json::object();
  j["id"] = *id;
  j["files"] = files;
  return DumpJson(j);
}

std::string hostOrigin(std::string_view text) {
  Result<url::Url> u = url::Parse(text);
  if (!u || u->scheme.empty() || u->hostname.empty() || u->hasUserInfo || u->hasQuery || u->hasFragment) return "";
  if (!u->rawPath.empty() && u->rawPath != "/") return "";
  // The origin is rebuilt from its parsed parts, which drops a lone trailing "/" and gives both
  // spellings the same text.
  return u->scheme + "://" + u->Host();
}

// in.project must be set, as it is read without a check. Values from the page that break a limit
// are replaced by empty ones here and do not fail the launch.
session::Request launchRequest(const launchInputs& in) {
  session::Request r;
  r.ProjectID = in.project->ID;
  r.ProjectDir = in.project->WorkingDir;
  r.CapsuleID = in.catalogCapsuleID;
  r.SourceFile = in.project->CurrentSource;
  r.Model = in.model;
  r.RestoreSnapshotID = in.restoreSnapshotID;
  r.Theme = in.theme;
  r.InactivityTimeout = session::kDefaultSessionSeconds;
  r.MaxSessionLength = session::kDefaultSessionSeconds;
  r.ThinkingPolicy = std::string(kThinkingPolicy);
  r.RequestedDocument = in.requestedDocument;
  r.StartingFiles = in.startingFiles;
  r.HostOrigin = hostOrigin(in.hostOrigin);
  r.HostActions = std::string(kHostActions);
  // Text over the limit is dropped whole, since a cut could leave half an entry. The count is in
  // code points, so 300 two-byte characters still fit although they take 600 bytes.
  r.HostKeptKeys = RuneCount(in.hostKeptKeys) <= kMaxHostKeptKeys ? in.hostKeptKeys : "";
  r.HostTitle = std::string(kHostTitle);
  const double ratio = in.devicePixelRatio;
  // NaN, infinities, zero and negative ratios all become 0, the same value as when the page sends
  // none.
  r.DevicePixelRatio = std::isfinite(ratio) && ratio > 0 ? ratio : 0;
  r.SessionToken = in.sessionToken;
  r.SessionTools = in.sessionTools;
  return r;
}

}  // namespace tavrel::service
