// Feeds arbitrary bytes to the update check as the Worker's release
// manifest. Whatever the manifest says, an offered update must be a file on
// the Worker's own origin under the releases path, with a size and a digest
// of the listed form, and never a file for an older or equal version.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appupdate/appupdate.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/url.h"

namespace au = tavrel::appupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  au::HttpDoer answer = [&body](const tavrel::Context&, const tavrel::HttpRequest&)
      -> tavrel::Result<tavrel::HttpResponse> {
    tavrel::HttpResponse r;
    r.status = 200;
    r.body = body;
    return r;
  };
  au::CheckResult r = au::Check(tavrel::Background(), answer, "https://worker.test", "1.0.0", "windows", "amd64",
                                [] { return tavrel::Status(); });
  if (r.status.Offline) __builtin_trap();
  if (!r.update.Version.empty()) {
    const au::Asset& a = r.update.Package;
    if (!r.error.ok() || !r.status.Available || !r.status.Installable) __builtin_trap();
    tavrel::Result<tavrel::url::Url> u = tavrel::url::Parse(a.URL);
    if (!u.ok() || u->scheme != "https" || u->Host() != "worker.test" ||
        !tavrel::HasPrefix(u->path, "/downloads/releases/")) {
      __builtin_trap();
    }
    if (a.Bytes < 1 || a.SHA256.size() != 71) __builtin_trap();
    tavrel::Result<std::string> v = au::CanonicalVersion(r.update.Version);
    if (!v.ok() || tavrel::semver::Compare(*v, "v1.0.0") <= 0) __builtin_trap();
  }
  return 0;
}
