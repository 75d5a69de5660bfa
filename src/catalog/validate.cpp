// Catalog validation, runtime versions and the choice of a capsule's image
// for the host platform.
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "catalog/catalog.h"

namespace tavrel::catalog {

namespace {

// Each of these six functions holds one constant error that callers get by reference. It serves
// both as message text and as the cause kept inside a longer error.
const Error& errDigest() {
  static const Error err("must be a sha256 digest");
  return err;
}
const Error& errVersion() {
  static const Error err("must be a dotted numeric version");
  return err;
}
const Error& errCurrentVersion() {
  static const Error err("current runtime version is invalid");
  return err;
}
const Error& errPathEmpty() {
  static const Error err("must name a path inside the project");
  return err;
}
const Error& errPathUnclean() {
  static const Error err("must be a clean relative path with forward slashes");
  return err;
}
const Error& errPathEscapes() {
  static const Error err("must stay inside the project");
  return err;
}

// "<what> <cause>": the cause follows the text after a blank, no colon.
Error withCause(std::string what, const Error& cause) {
  // For capsule "godot" and its digest this reads "godot.digest must be a sha256 digest".
  return Error::WithCause(what + " " + cause.message(), cause);
}

using Version = std::array<int64_t, 3>;

// Trimmed, one leading "v" dropped, one to three "."-separated decimal
// integers (optionally signed, not negative); missing parts are 0.
std::optional<Version> parseVersion(std::string_view text) {
  std::string s = TrimSpace(text);
  std::string_view rest = s;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::vector<std::string> parts = Split(rest, ".");
  if (parts.size() > 3) return std::nullopt;
  Version v{0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool negative = false;
    // One sign is taken off here and judged after the number is known: "+1" is 1, "-0" is 0, and
    // "-1" is refused.
    if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
      negative = p.front() == '-';
      p.remove_prefix(1);
    }
    // from_chars would accept a minus sign of its own and stop quietly at the first other
    // character, so the digits are checked first. What can still fail below is a number too large
    // for int64_t.
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    if (negative && n != 0) return std::nullopt;
    v[i] = n;
  }
  return v;
}

bool hasWhitespaceByte(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// An architecture entry: trimmed, non-empty, no blank, tab, CR or LF, with
// a "/".
bool validPlatformEntry(std::string_view entry) {
  // Blanks at the ends pass, so a stored entry may still hold them. SamePlatform trims before
  // comparing, and ForHost trims the Architecture entries it uses.
  std::string t = TrimSpace(entry);
  return !t.empty() && !hasWhitespaceByte(t) && t.find('/') != std::string::npos;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validDigest(std::string_view digest) {
  std::string d = TrimSpace(digest);
  // A blank digest counts as valid because a capsule need not have one. Callers that require a
  // digest must test for blank themselves, as validatePlatforms does.
  if (d.empty()) return true;
  // 71 is the 7 characters of "sha256:" plus 64 hex digits, which is why the loop starts at 7.
  if (d.size() != 71 || !HasPrefix(d, "sha256:")) return false;
  for (size_t i = 7; i < d.size(); ++i) {
    if (!isHex(d[i])) return false;
  }
  return true;
}

bool stableID(std::string_view id) {
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  auto edge = [](char c) { return c == '.' || c == '-'; };
  // The empty test must come first, since front() and back() are undefined on an empty string. An
  // underscore may stand at either end: "_a" passes, "-a" and "a." do not.
  return !id.empty() && !edge(id.front()) && !edge(id.back());
}

Status projectRelativePath(const std::string& p) {
  // Comes first because front() below needs at least one character.
  if (p.empty() || p == ".") return errPathEmpty();
  if (p.find('\\') != std::string::npos || p.front() == '/' || path::Clean(p) != p) return errPathUnclean();
  // Looks only at the start of the path, so it depends on the clean-form test above for a ".."
  // further in. "../x" is reported here as leaving the project.
  if (p == ".." || HasPrefix(p, "../")) return errPathEscapes();
  return OK();
}

// An empty list passes, since ForHost then builds its candidates from Architecture.
Status validatePlatforms(const Capsule& c) {
  for (size_t i = 0; i < c.Platforms.size(); ++i) {
    const PlatformImage& p = c.Platforms[i];
    const std::string prefix = fmt::format("{}.platforms[{}]", c.ID, i);
    if (!validPlatformEntry(p.Platform)) {
      return Errorf("{}.platform must be an os/architecture platform", prefix);
    }
    for (size_t k = 0; k < i; ++k) {
      // Compared in normalized form, so "linux/arm64" and "Linux/ARM64/v8" count as a repeat.
      // ForHost takes the first match, and a repeat would make its choice depend on list order.
      if (SamePlatform(c.Platforms[k].Platform, p.Platform)) {
        return Errorf("{} repeats platform {}", prefix, Quote(p.Platform));
      }
    }
    // Stricter than for the capsule itself, whose digest may be blank. The blank test is needed
    // here because validDigest accepts a blank one.
    if (TrimSpace(p.Image).empty() || TrimSpace(p.Digest).empty()) {
      return Errorf("{} must include an image and digest", prefix);
    }
    if (!validDigest(p.Digest)) return withCause(prefix + ".digest", errDigest());
    if (p.DownloadSizeBytes < 0 || p.InstallSizeBytes < 0) return Errorf("{} sizes must not be negative", prefix);
    // Neither blank nor "superseded" is allowed here, though both are for a capsule. ForHost
    // selects on the exact text "active".
    if (p.RevocationStatus != "active" && p.RevocationStatus != "revoked") {
      return Errorf("{}.revocationStatus must be active or revoked", prefix);
    }
  }
  return OK();
}

Status validateTemplates(const Capsule& c) {
  std::vector<std::string> seen;
  for (size_t i = 0; i < c.Templates.size(); ++i) {
    // Ids are compared after trimming, so "a" and " a " are duplicates. Case still counts, and an
    // empty list is valid.
    std::string id = TrimSpace(c.Templates[i]);
    if (id.empty()) return Errorf("{}.templates[{}] must be set", c.ID, i);
    if (!stableID(id)) {
      return Errorf("{}.templates[{}] must be a stable id using only letters, numbers, dots, dashes, or underscores",
                    c.ID, i);
    }
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
      return Errorf("{}.templates contains duplicate template id {}", c.ID, Quote(id));
    }
    seen.push_back(std::move(id));
  }
  return OK();
}

Status validateContract(const Capsule& c) {
  const Contract& k = c.Contract;
  // Pairs each route with its key in the catalog file, so that the message names what the user has
  // to edit. The pointers refer into c and are used only during this call.
  const std::pair<const char*, const std::string*> routes[] = {
      {"startupHealthRoute", &k.StartupHealthRoute}, {"predictionRoute", &k.PredictionRoute},
      {"agentHealthRoute", &k.AgentHealthRoute},     {"browserEntryPath", &k.BrowserEntryPath},
      {"filesRoute", &k.FilesRoute},
  };
  for (const auto& [key, route] : routes) {
    // The empty test guards front(). A lone "/" is a valid route.
    if (route->empty() || route->front() != '/' || hasWhitespaceByte(*route)) {
      return Errorf("{}.contract.{} must be an absolute route without whitespace", c.ID, key);
    }
  }
  if (k.ProjectMount.empty() || k.ProjectMount.front() != '/') {
    return Errorf("{}.contract.projectMount must be an absolute path", c.ID);
  }
  if (k.ContainerPort <= 0) return Errorf("{}.contract.containerPort must be positive", c.ID);
  return OK();
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Expects an id already found to be non-blank, since every message starts with it. The order of
// the checks decides which failure is reported when there are several.
Status validateCapsule(const Capsule& c) {
  if (blank(c.AppID)) return Errorf("{}.appId must be set", c.ID);
  if (blank(c.Channel)) return Errorf("{}.channel must be set", c.ID);
  if (blank(c.Version)) return Errorf("{}.version must be set", c.ID);
  if (blank(c.Image)) return Errorf("{}.image must be set", c.ID);
  if (blank(c.DisplayName)) return Errorf("{}.displayName must be set", c.ID);
  if (!validDigest(c.Digest)) return withCause(c.ID + ".digest", errDigest());
  // A blank minimum means none is set, which RuntimeVersionCompatible likewise treats as
  // compatible with everything.
  if (!blank(c.MinimumRuntime) && !parseVersion(c.MinimumRuntime)) {
    return withCause(c.ID + ".minimumRuntime", errVersion());
  }
  // Required even when Platforms is filled. Because of this, ForHost has at least one candidate
  // for any validated capsule.
  if (c.Architecture.empty()) return Errorf("{}.architecture must include at least one platform", c.ID);
  for (size_t i = 0; i < c.Architecture.size(); ++i) {
    if (!validPlatformEntry(c.Architecture[i])) {
      return Errorf("{}.architecture[{}] must be an os/architecture platform", c.ID, i);
    }
  }
  // Zero, the default of both fields, is refused. The package sizes below may be zero.
  if (c.Requires.MemoryMB <= 0) return Errorf("{}.requires.memoryMb must be positive", c.ID);
  if (c.Requires.DiskMB <= 0) return Errorf("{}.requires.diskMb must be positive", c.ID);
  if (c.DownloadSizeBytes < 0 || c.InstallSizeBytes < 0) {
    return Errorf("{} package sizes must not be negative", c.ID);
  }
  if (c.RuntimeInstalled) {
    Status s = c.RuntimeInstalled->Validate();
    if (!s.ok()) return withCause(c.ID + ".runtimeInstalled", s.error());
  }
  const std::string& rs = c.RevocationStatus;
  if (!rs.empty() && rs != "active" && rs != "superseded" && rs != "revoked") {
    return Errorf("{}.revocationStatus must be active, superseded, or revoked", c.ID);
  }
  // These run last, so a failure in the capsule's own fields is reported ahead of one in its
  // platforms, templates or contract.
  TAVREL_TRY(validatePlatforms(c));
  TAVREL_TRY(validateTemplates(c));
  return validateContract(c);
}

}  // namespace

Status Catalog::Validate() const {
  if (Capsules.empty()) return Error("catalog must include at least one capsule");
  for (size_t i = 0; i < Capsules.size(); ++i) {
    const Capsule& c = Capsules[i];
    if (blank(c.ID)) return Errorf("capsules[{}].id must be set", i);
    // Compares with the earlier capsules only, which covers each pair once. The match is exact, as
    // in Require, so ids that differ only in case may stand side by side.
    for (size_t k = 0; k < i; ++k) {
      if (Capsules[k].ID == c.ID) return Errorf("duplicate capsule id {}", Quote(c.ID));
    }
    TAVREL_TRY(validateCapsule(c));
  }
  return OK();
}

// Checks folders, then files, then settings, and the message names the list and the path at fault.
// validateCapsule puts the capsule's id in front of it.
Status RuntimeInstalledFiles::Validate() const {
  for (const auto& p : ProjectFolders) {
    Status s = projectRelativePath(p);
    if (!s.ok()) return Wrapf(s.error(), "projectFolders {}", Quote(p));
  }
  for (const auto& p : ProjectFiles) {
    Status s = projectRelativePath(p);
    if (!s.ok()) return Wrapf(s.error(), "projectFiles {}", Quote(p));
  }
  if (ProjectSettings) {
    Status s = projectRelativePath(ProjectSettings->File);
    if (!s.ok()) return Wrapf(s.error(), "projectSettings.file {}", Quote(ProjectSettings->File));
    for (const auto& section : ProjectSettings->Sections) {
      if (blank(section)) return Error("projectSettings.sections must not hold an empty name");
    }
    for (const auto& v : ProjectSettings->Values) {
      // A key with an empty list of values is refused too. The entry's Name is used only to
      // identify it in the message.
      if (blank(v.Section) || blank(v.Key) || v.Values.empty()) {
        return Errorf("projectSettings.{} must name a section, a key and its values", v.Name);
      }
    }
  }
  return OK();
}

Result<bool> RuntimeVersionCompatible(std::string_view minimum, std::string_view current) {
  // Returns before current is parsed, so an unreadable current version is an error only when a
  // minimum is set.
  if (blank(minimum)) return true;
  std::optional<Version> min = parseVersion(minimum);
  if (!min) return errVersion();
  std::optional<Version> cur = parseVersion(current);
  if (!cur) return errCurrentVersion();
  // Arrays compare number by number from the left, so 1.10 is above 1.9.3, and "1.2" equals
  // "1.2.0".
  return *cur >= *min;
}

HostPlatform CurrentHostPlatform() { return HostPlatform{"linux/amd64", false}; }

std::string NormalizePlatform(std::string_view platform) {
  std::string s = ToLowerASCII(TrimSpace(platform));
  std::vector<std::string> parts;
  std::string_view rest = s;
  // Splits at the first two slashes only, and whatever remains becomes the last part:
  // "linux/arm/v7/x" gives "linux", "arm" and "v7/x".
  while (parts.size() < 2) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  parts.emplace_back(rest);
  // Applies only when no variant is given: "linux/arm64" becomes "linux/arm64/v8", while
  // "linux/arm64/v7" is kept.
  if (parts.size() == 2 && parts[1] == "arm64") parts.emplace_back("v8");
  return JoinStrings(parts, "/");
}

bool SamePlatform(std::string_view a, std::string_view b) { return NormalizePlatform(a) == NormalizePlatform(b); }

Capsule Capsule::ForHost(const HostPlatform& host) const {
  std::vector<PlatformImage> candidates = Platforms;
  if (candidates.empty()) {
    // A capsule without published platforms offers its own image once per architecture, marked
    // active, so both kinds go through the same choice below.
    for (const auto& entry : Architecture) {
      candidates.push_back(PlatformImage{TrimSpace(entry), Image, Digest, DownloadSizeBytes, InstallSizeBytes,
                                         TestedLevel, "active", ""});
    }
  }
  // The copy loses its Platforms and keeps a single architecture, so fit to a different host from
  // the original capsule, not from a fitted one. Clearing PlatformUnavailable drops the reason
  // left by an earlier fitting.
  Capsule out = *this;
  out.Platforms.clear();
  out.PlatformUnavailable.clear();

  // Returns a pointer into candidates, so that list must not change from here on.
  auto first = [&](std::string_view platform, bool activeOnly) -> const PlatformImage* {
    for (const auto& c : candidates) {
      if (SamePlatform(c.Platform, platform) && (!activeOnly || c.RevocationStatus == "active")) return &c;
    }
    return nullptr;
  };

  // For a revoked capsule, entries of any status will do and no unavailable text is set, as its
  // own RevocationStatus stays in the copy. Otherwise an active image for the host comes first,
  // then an active "linux/amd64" one if the host can emulate it.
  const bool revoked = RevocationStatus == "revoked";
  const PlatformImage* choice = first(host.Platform, !revoked);
  if (choice == nullptr && host.EmulatesAMD64) choice = first("linux/amd64", !revoked);
  if (choice == nullptr && !revoked) {
    // Separates a withdrawn image from one never listed. If only "linux/amd64" is listed and the
    // host is "linux/arm64" without emulation, the text is "no linux/arm64 image is published".
    if (const PlatformImage* any = first(host.Platform, false)) {
      out.PlatformUnavailable = fmt::format("the {} image was withdrawn: {}", host.Platform, any->RevocationReason);
    } else {
      out.PlatformUnavailable = fmt::format("no {} image is published", host.Platform);
    }
  }
  if (choice == nullptr) {
    if (candidates.empty()) return out;
    // The first candidate still fills in the image details, so a filled Image does not mean that
    // it suits the host. Callers must look at PlatformUnavailable as well.
    choice = &candidates.front();
  }

  out.Image = choice->Image;
  out.Digest = choice->Digest;
  out.Architecture = {choice->Platform};
  out.TestedLevel = choice->TestedLevel;
  // A size of zero leaves the capsule's own value in place.
  if (choice->DownloadSizeBytes > 0) out.DownloadSizeBytes = choice->DownloadSizeBytes;
  if (choice->InstallSizeBytes > 0) {
    out.InstallSizeBytes = choice->InstallSizeBytes;
    constexpr int64_t mib = 1024 * 1024;
    // Rounds up to whole MiB: 3145729 bytes is 3 MiB and one byte, which gives 4. Using the
    // remainder avoids the overflow that adding mib - 1 could cause near the top of int64_t.
    const int64_t diskMB = choice->InstallSizeBytes / mib + (choice->InstallSizeBytes % mib != 0 ? 1 : 0);
    // The disk need is only ever raised. With 20000 required, an install size of 32212254720 bytes
    // makes it 30720, and a smaller image leaves it at 20000.
    if (diskMB > out.Requires.DiskMB) out.Requires.DiskMB = diskMB;
  }
  return out;
}

}  // namespace tavrel::catalog
