/*
 * Turns the configured Worker URL into request addresses under two rules. WorkerEndpoint and
 * EventsEndpoint keep the URL's path, while WorkerOrigin cuts it down to scheme, host and port for
 * OriginEndpoint to extend. The two that parse can return an error; EventsEndpoint edits plain
 * text and checks for nothing but emptiness.
 */
#include "releasecatalog/worker_endpoints.h"

#include "base/text.h"

namespace tavrel::releasecatalog {

namespace {

// True when the authority part of `text` ("//" up to the path, query or
// fragment) carries user information, even an empty one ("http://@host").
bool hasUserInfo(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view authority = text.substr(start + 2);
  // Without such a character find_first_of gives npos and the whole rest is the authority. The cut
  // keeps an '@' in a path or query from counting.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> WorkerEndpoint(std::string_view workerURL, std::string_view suffix) {
  std::string text = TrimSpace(workerURL);
  Result<url::Url> parsed = url::Parse(text);
  if (!parsed.ok() || parsed->scheme.empty() || parsed->hostname.empty()) {
    return Error("Tavrel Worker URL is invalid");
  }
  url::Url u = std::move(parsed).value();
  if (!u.user.empty() || u.hasPassword || hasUserInfo(text) || u.hasQuery || u.hasFragment) {
    return Error("Tavrel Worker URL must not include credentials, query, or fragment");
  }
  // "/base///" loses all three slashes and becomes "/base/catalog/v2"; the suffix has to bring its
  // own leading "/".
  u.path = trimTrailingSlashes(u.path) + std::string(suffix);
  u.rawPath = trimTrailingSlashes(u.rawPath) + std::string(suffix);
  return u.String();
}

Result<url::Url> WorkerOrigin(std::string_view workerURL) {
  Result<url::Url> parsed = url::Parse(TrimSpace(workerURL));
  if (!parsed.ok() || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->Host().empty()) {
    return Errorf("the Tavrel Worker URL {} is not an HTTP(S) origin", Quote(workerURL));
  }
  // Starting from an empty Url means that nothing but the fields copied below can survive.
  url::Url origin;
  origin.scheme = parsed->scheme;
  origin.hasAuthority = true;
  origin.hostname = parsed->hostname;
  origin.port = parsed->port;
  return origin;
}

std::string OriginEndpoint(const url::Url& origin, std::string_view path) {
  return origin.scheme + "://" + origin.Host() + std::string(path);
}

std::string EventsEndpoint(std::string_view workerURL) {
  // White space goes first; otherwise the blank in "/base/// " would hide the slashes from the
  // second trimming.
  std::string base = trimTrailingSlashes(TrimSpace(workerURL));
  if (base.empty()) return "";
  return base + std::string(kEventsRoute);
}

}  // namespace tavrel::releasecatalog
