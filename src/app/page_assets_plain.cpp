// Until the front end is built into the program, the page only says that
// Tavrel is running.
#include "app/page_assets.h"

namespace tavrel::app {

namespace {

constexpr std::string_view kPlainPage = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Brannoc Tavrel</title></head>
<body><p>Tavrel is running.</p></body>
</html>
)";

}  // namespace

std::optional<PageAsset> FindPageAsset(std::string_view path) {
  if (path == "/" || path == "/index.html") return PageAsset{"text/html; charset=utf-8", kPlainPage};
  return std::nullopt;
}

}  // namespace tavrel::app
