// Serves GET /bytes/<n>: n bytes with a Content-Length, written in 256 KiB
// pieces from one reused buffer. Prints its address on the first line and
// runs until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/http_server.h"

using namespace tavrel;

int main() {
  const std::string piece(256 * 1024, 'b');
  HttpRouter router;
  router.Handle("GET /bytes/", [&](HttpServerRequest& req, HttpResponseWriter& w) {
    uint64_t n = std::stoull(req.path.substr(7));
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(n));
    while (n > 0) {
      size_t k = n < piece.size() ? static_cast<size_t>(n) : piece.size();
      if (!w.Write(std::string_view(piece.data(), k)).ok()) return;
      n -= k;
    }
  });
  auto server = HttpServer::Start(router);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->URL().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
