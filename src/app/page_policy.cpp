#include <string>
#include <vector>

#include "app/page_assets.h"
#include "base/url.h"
#include "runner/ports.h"

namespace tavrel::app {

namespace {

// The sign-in service the page itself asks for its tokens.
constexpr std::string_view kSignInOrigins = "https://identitytoolkit.googleapis.com https://securetoken.googleapis.com";
// Every app the page shows is served on this computer's loopback address.
constexpr std::string_view kAppsOrigin = "http://127.0.0.1:*";

// "scheme://host[:port]" of an http or https address; empty for anything
// else, or for an address whose host could break the policy's text.
std::string originOf(std::string_view address) {
  Result<url::Url> u = url::Parse(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname.empty()) return "";
  const std::string host = u->Host();
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == ':' || c == '[' || c == ']';
    if (!plain) return "";
  }
  return u->scheme + "://" + host;
}

}  // namespace

std::string PageContentSecurityPolicy(std::string_view workerURL, const std::vector<int>& appPorts) {
  std::string connect = "'self' tavrel: data: blob:";
  if (std::string worker = originOf(workerURL); !worker.empty()) connect += " " + worker;
  connect += " " + std::string(kSignInOrigins);
  // blob: is the page's own documents (a PDF preview).
  std::string frames = "'self' tavrel: blob:";
  for (int port : appPorts) frames += " http://127.0.0.1:" + std::to_string(port);
  return "default-src 'self' tavrel:; script-src 'self' tavrel:; style-src 'self' tavrel: 'unsafe-inline'; "
         "img-src 'self' tavrel: data: blob:; font-src 'self' tavrel: data:; media-src 'self' tavrel: data: blob:; "
         "connect-src " + connect + "; "
         "frame-src " + frames + "; worker-src 'self' tavrel: blob:; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string RunPagePolicy(std::string_view workerURL) {
  return PageContentSecurityPolicy(workerURL, runner::pagePorts().ports());
}

}  // namespace tavrel::app
