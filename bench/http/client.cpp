// Fetches a URL with HttpDo, dropping the body as it streams in, and prints
// "bytes seconds MiB/s peak-RSS-KiB".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "base/http_client.h"

using namespace tavrel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_http_client URL\n");
    return 2;
  }
  HttpRequest req;
  req.url = argv[1];
  req.timeout = std::chrono::minutes(10);
  uint64_t received = 0;
  // Only the length of each chunk is kept, so the peak memory printed at the end does not include
  // a stored copy of the body.
  req.body_sink = [&](std::string_view chunk) -> Status {
    received += chunk.size();
    return OK();
  };
  auto start = std::chrono::steady_clock::now();
  auto res = HttpDo(Background(), req);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!res.ok()) {
    std::fprintf(stderr, "%s\n", res.error().message().c_str());
    return 1;
  }
  // An answer other than 200 prints no figures, even if its body was counted.
  if (res->status != 200) {
    std::fprintf(stderr, "status %d\n", res->status);
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Bytes over seconds over 2^20: 104857600 bytes in 0.5 s print as 200.0.
  std::printf("%llu %.3f %.1f %ld\n", static_cast<unsigned long long>(received), secs,
              static_cast<double>(received) / secs / (1 << 20), ru.ru_maxrss);
  return 0;
}
