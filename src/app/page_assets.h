// The page's files, embedded into the program at build time and served from
// memory by both hosts (the window's scheme and the browser bridge).
#pragma once

#include <optional>
#include <string_view>

namespace tavrel::app {

struct PageAsset {
  std::string_view contentType;
  std::string_view body;
};

// The Content-Security-Policy both hosts serve the page's files with: the
// page runs only its own scripts (no inline script, no eval), and reaches
// out only to its own host, the apps' frames on this computer and the
// secure addresses of the services it signs in with.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self' tavrel:; script-src 'self' tavrel:; style-src 'self' tavrel: 'unsafe-inline'; "
    "img-src 'self' tavrel: data: blob:; font-src 'self' tavrel: data:; media-src 'self' tavrel: data: blob:; "
    "connect-src 'self' tavrel: data: blob: https: http://127.0.0.1:* http://localhost:*; "
    "frame-src 'self' tavrel: https: http://127.0.0.1:* http://localhost:*; worker-src 'self' tavrel: blob:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The file at `path` ("/" is the page itself, "/index.html"); nothing when
// there is no such file.
std::optional<PageAsset> FindPageAsset(std::string_view path);

}  // namespace tavrel::app
