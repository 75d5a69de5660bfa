// The update check: the stable channel's release manifest and this
// platform's release file.
#include <map>
#include <utility>

#include "appupdate/appupdate.h"
#include "base/http_client.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/url.h"
#include "releasecatalog/worker_endpoints.h"

namespace tavrel::appupdate {

namespace rc = releasecatalog;

namespace {

// Applies only when the caller of Check passes no client.
constexpr auto kCheckTimeout = std::chrono::seconds(10);

// Platform ("os/arch") to the manifest's package key.
const std::map<std::string, std::string, std::less<>>& platformPackages() {
  // The value serves twice: as the key into the manifest's packages and as the last part of the
  // download address.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"darwin/arm64", "darwin-arm64"},
      {"windows/amd64", "windows-amd64"},
      {"windows/arm64", "windows-arm64"},
      {"linux/amd64", "linux-amd64"},
  };
  return table;
}

// Joins the two names with a slash, so "windows" and "amd64" find "windows-amd64". On nullopt
// Check ends quietly, while LatestDownloadURL makes it an error.
std::optional<std::string> packageKey(std::string_view os, std::string_view arch) {
  const auto& table = platformPackages();
  auto it = table.find(std::string(os) + "/" + std::string(arch));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The manifest at "/downloads/latest.json"; keys not named here are ignored.
struct latestRelease {
  std::string Version;
  bool Prerelease = false;
  // Maps a package key to a file name; releasePackage then looks that name up in Assets.
  std::map<std::string, std::string> Packages;
  std::vector<Asset> Assets;
};

tavrel::Status FromJson(const Json& j, latestRelease& out) {
  JsonFields f(j);
  f("version", out.Version)("prerelease", out.Prerelease)("packages", out.Packages)("assets", out.Assets);
  return f.status();
}

// "sha256:" followed by exactly 64 lower-case hex digits.
bool validDigest(std::string_view s) {
  constexpr std::string_view prefix = "sha256:";
  // 7 characters of prefix and 64 digits make 71. Upper-case digits are refused, so a digest has
  // just one accepted spelling.
  if (s.size() != prefix.size() + 64 || !HasPrefix(s, prefix)) return false;
  for (char c : s.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct fetched {
  latestRelease manifest;
  // Stays false for a 404, which is an outcome of its own and not an error.
  bool found = false;
};

Result<fetched> fetchLatestRelease(const Context& ctx, const HttpDoer& client, const std::string& address) {
  HttpRequest req;
  req.url = address;
  req.max_body_bytes = rc::kReleaseManifestMaxBytes;
  // Lets an oversized body come back marked as truncated, so it gets its own message below instead
  // of a failed request.
  req.allow_truncated_body = true;
  // Remembers the status as soon as the head arrives, because a failure while reading the body
  // returns an error without a response.
  std::optional<int> headStatus;
  req.on_head = [&headStatus](const HttpResponse& head) -> tavrel::Status {
    headStatus = head.status;
    return OK();
  };
  Result<HttpResponse> res = client(ctx, req);
  if (!res.ok()) {
    // Without a head there was no answer; with a 200 the body broke off. For another status the
    // body does not matter, so a 404 whose body fails still counts as "no manifest".
    if (!headStatus) return Wrap(res.error(), "check for a newer Brannoc Tavrel");
    if (*headStatus == 200) return Wrap(res.error(), "read the stable channel's manifest");
  }
  const int status = res.ok() ? res->status : *headStatus;
  if (status == 404) return fetched{};
  if (status != 200) return Errorf("check for a newer Brannoc Tavrel: the Worker answered HTTP {}", status);
  // Must come before decoding, or a cut manifest would be reported as bad JSON.
  if (res->body_truncated) return Error("the stable channel's manifest is too large");
  fetched out;
  tavrel::Status decoded = DecodeJson(res->body, out.manifest);
  if (!decoded.ok()) return Wrap(decoded.error(), "decode the stable channel's manifest");
  out.found = true;
  return out;
}

// A failed connection, name lookup, read or write, or a time-out: the
// Worker was never heard from. An answer with any status was.
bool neverReachedServer(const Error& err) {
  // Is sees through the text added by Wrap. A 200 whose body is lost to a network error or the
  // time limit therefore counts as offline too.
  return Is(err, ErrNetwork()) || Is(err, ErrDeadlineExceeded());
}

// The platform's file, or nullopt when the release has none for it.
Result<std::optional<Asset>> releasePackage(const latestRelease& manifest, const std::string& key,
                                            const url::Url& origin) {
  auto entry = manifest.Packages.find(key);
  // A missing key and an empty name mean the same: no file for this platform, and no error.
  if (entry == manifest.Packages.end() || entry->second.empty()) return std::optional<Asset>();
  const std::string& name = entry->second;
  const Asset* asset = nullptr;
  // With duplicate names the first entry wins. The pointer refers into the manifest, and the asset
  // is copied on return.
  for (const Asset& a : manifest.Assets) {
    if (a.Name == name) {
      asset = &a;
      break;
    }
  }
  if (asset == nullptr) {
    return Errorf("the release names {} as its {} package but does not list it", name, key);
  }
  Result<url::Url> u = url::Parse(asset->URL);
  if (!u.ok() || u->scheme != origin.scheme || u->Host() != origin.Host() ||
      !HasPrefix(u->path, rc::kReleasesPrefix)) {
    return Errorf("the release's {} package is not served by the Tavrel Worker: {}", key, Quote(asset->URL));
  }
  // Prepare checks the download against these two values, so a file without usable ones is not
  // offered.
  if (asset->Bytes < 1 || !validDigest(asset->SHA256)) {
    return Errorf("the release's {} package has no valid size or SHA-256", key);
  }
  return std::optional<Asset>(*asset);
}

}  // namespace

HttpDoer NewHttpClient(std::optional<Duration> timeout) {
  return [timeout](const Context& ctx, const HttpRequest& req) -> Result<HttpResponse> {
    if (!timeout) return HttpDo(ctx, req);
    // The request is const, so the limit is set on a copy.
    HttpRequest timed = req;
    timed.timeout = *timeout;
    return HttpDo(ctx, timed);
  };
}

tavrel::Status FromJson(const Json& j, Asset& out) {
  JsonFields f(j);
  f("name", out.Name)("bytes", out.Bytes)("sha256", out.SHA256)("url", out.URL);
  return f.status();
}

TAVREL_JSON_WRITER(Status,
    f("currentVersion", r.CurrentVersion, JsonAlways)("checked", r.Checked, JsonAlways)
     ("offline", r.Offline)("latestVersion", r.LatestVersion)("available", r.Available, JsonAlways)
     ("downloadUrl", r.DownloadURL)("installable", r.Installable, JsonAlways))

Result<std::string> CanonicalVersion(std::string_view text) {
  std::string v = TrimSpace(text);
  // Removes at most one "v" and puts one back: " v0.1.0 " gives "v0.1.0", while "vv1.2.3" stays as
  // it is and is refused.
  if (HasPrefix(v, "v")) v.erase(0, 1);
  v = "v" + v;
  if (!semver::IsCanonical(v)) return Errorf("{} is not a semantic version", Quote(text));
  return v;
}

// Fills the status step by step, so each early return hands back what was learnt up to there.
CheckResult Check(const Context& ctx, const HttpDoer& client, std::string_view workerURL,
                  std::string_view currentVersion, std::string_view os, std::string_view arch,
                  const InstallSupportCheck& installSupport) {
  CheckResult out;
  Status& st = out.status;
  st.CurrentVersion = std::string(currentVersion);
  // Comes before the blank URL test, so a bad own version is an error even when no Worker is set.
  Result<std::string> current = CanonicalVersion(currentVersion);
  if (!current.ok()) {
    out.error = Wrap(current.error(), "the app's own version");
    return out;
  }
  if (TrimSpace(workerURL).empty()) return out;
  Result<url::Url> origin = rc::WorkerOrigin(workerURL);
  if (!origin.ok()) {
    out.error = origin.error();
    return out;
  }

  // An empty std::function tests as false.
  const HttpDoer send = client ? client : NewHttpClient(kCheckTimeout);
  Result<fetched> got = fetchLatestRelease(ctx, send, rc::OriginEndpoint(*origin, rc::kLatestReleaseRoute));
  if (!got.ok()) {
    if (neverReachedServer(got.error())) {
      st.Offline = true;
    } else {
      out.error = got.error();
    }
    return out;
  }
  if (!got->found) return out;
  const latestRelease& manifest = got->manifest;

  Result<std::string> latest = CanonicalVersion(manifest.Version);
  if (!latest.ok()) {
    out.error = Wrap(latest.error(), "the stable channel's version");
    return out;
  }
  if (manifest.Prerelease) {
    out.error = Errorf("the stable channel names prerelease {}", manifest.Version);
    return out;
  }
  // From here on Checked and LatestVersion stay set, even when the package turns out to be
  // unusable and an error is returned.
  st.Checked = true;
  st.LatestVersion = manifest.Version;
  // Compares the canonical forms, so "v0.1.0" and "0.1.0" are equal; the user still sees the
  // version as served.
  st.Available = semver::Compare(*latest, *current) > 0;
  if (!st.Available) return out;

  std::optional<std::string> key = packageKey(os, arch);
  if (!key) return out;
  Result<std::optional<Asset>> asset = releasePackage(manifest, *key, *origin);
  if (!asset.ok()) {
    out.error = asset.error();
    return out;
  }
  if (!asset->has_value()) return out;
  // Set only once the manifest's file has passed its checks. It is the Worker's fixed address for
  // the platform, not the URL of the asset.
  st.DownloadURL = rc::OriginEndpoint(*origin, std::string(rc::kLatestDownloadPrefix) + *key);

  if (installSupport) {
    tavrel::Status supported = installSupport();
    if (supported.ok()) {
      st.Installable = true;
    } else {
      // A refusal is only logged, since the user can still download the file by hand.
      Logf("appupdate: Tavrel {} is offered as a download, since this Tavrel cannot install it itself: {}",
           manifest.Version, supported.error().message());
    }
  }
  // Filled even when Installable is false, so a caller must look at that flag before it installs.
  out.update = Update{manifest.Version, *key, **asset};
  return out;
}

Result<std::string> LatestDownloadURL(std::string_view workerURL, std::string_view os, std::string_view arch) {
  std::optional<std::string> key = packageKey(os, arch);
  // The platform is judged first, so its error wins when the Worker URL is blank as well.
  if (!key) return Errorf("no Tavrel build is published for {}/{}", os, arch);
  if (TrimSpace(workerURL).empty()) return Error("this Tavrel has no download site configured");
  TAVREL_ASSIGN_OR_RETURN(url::Url origin, rc::WorkerOrigin(workerURL));
  return rc::OriginEndpoint(origin, std::string(rc::kLatestDownloadPrefix) + *key);
}

}  // namespace tavrel::appupdate
