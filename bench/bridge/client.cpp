// Calls one operation of a running Tavrel's browser bridge CALLS times in
// all from CLIENTS kept-alive connections at once, and prints
// "calls seconds calls/s p50-ms p99-ms".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected loopback socket, or -1 when the connection fails. A failed socket() needs no
// check of its own, since connect on descriptor -1 fails too.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // Without this the kernel may hold back a small write until earlier data is acknowledged, and
  // that wait would count as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads its answer; false on any failure or a status
// other than 200 with "ok":true.
bool roundTrip(int fd, const std::string& request, std::string& buf) {
  // write may take only part of the request, so the loop goes on from the first unsent byte.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  // The connection carries one request at a time, so nothing left in buf belongs to the next
  // answer.
  buf.clear();
  size_t headEnd = std::string::npos, want = 0;
  char chunk[16384];
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = buf.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // Both spellings are 16 characters long, which is the offset to the digits below. A match
        // past headEnd lies in the body and does not count.
        size_t cl = buf.find("Content-Length: ");
        if (cl == std::string::npos || cl > headEnd) cl = buf.find("content-length: ");
        if (cl == std::string::npos || cl > headEnd) return false;
        // Total bytes to expect: the head, its 4-byte blank line and the body. With headEnd 100
        // and a length of 20, reading stops at 124.
        want = headEnd + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (headEnd != std::string::npos && buf.size() >= want) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf.compare(0, 12, "HTTP/1.1 200") == 0 && buf.find("\"ok\":true", headEnd) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_bridge_client PORT TOKEN OPERATION CALLS CLIENTS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string token = argv[2], op = argv[3];
  const int calls = std::atoi(argv[4]), clients = std::atoi(argv[5]);
  // The body is the two bytes "[]", so a change to it must change Content-Length as well. All
  // threads share this one string and only read it.
  const std::string request = "POST /__tavrel/call/" + op + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  // One list per thread, sized before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connectTo(port);
      if (fd < 0) {
        failed++;
        return;
      }
      std::string buf;
      // Each fetch_add claims one call, so the threads share the total and a fast connection makes
      // more calls. A failed call is not retried, and its thread stops.
      while (next.fetch_add(1) < calls) {
        const auto t0 = Clock::now();
        if (!roundTrip(fd, request, buf)) {
          failed++;
          break;
        }
        latencies[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  // One failure is enough to withhold the figures. The empty check also protects size() - 1 below
  // from wrapping.
  if (failed > 0 || all.empty()) {
    std::fprintf(stderr, "%d calls failed\n", failed.load());
    return 1;
  }
  std::sort(all.begin(), all.end());
  // Takes the sample at rank q of the sorted list: of 10 samples, 0.50 gives index 5 and 0.99
  // gives index 9. The min keeps the index inside the list.
  const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  std::printf("%zu %.3f %.0f %.3f %.3f\n", all.size(), secs, all.size() / secs, at(0.50), at(0.99));
  return 0;
}
