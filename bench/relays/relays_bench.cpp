// A session relay end to end: the app connects to the gate's route
// listener, the gate hands over a parked connection, Tavrel's connector
// splices it to Tavrel's own listener (an echo and a sink here). Measures
// the time from the app's connect to its first echoed byte, and the bytes
// per second an upload carries, each beside a direct loopback connection
// to the same listener. Prints one line per measure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/net_conn.h"
#include "runner/session_relay.h"
#include "sessiongate/relays.h"

using namespace tavrel;
using benchClock = std::chrono::steady_clock;

namespace {

// Echoes (or, as a sink, counts and acknowledges at the end) on every
// connection.
class target {
 public:
  explicit target(bool sink) {
    listener_ = std::move(*TcpListener::Listen("127.0.0.1:0"));
    thread_ = std::thread([this, sink] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        std::thread([conn = *c, sink] {
          std::vector<char> buf(256 * 1024);
          uint64_t total = 0;
          for (;;) {
            auto n = conn->Read(buf.data(), buf.size());
            if (!n.ok() || *n == 0) break;
            total += *n;
            if (!sink && !conn->Write(std::string_view(buf.data(), *n)).ok()) break;
          }
          if (sink) (void)conn->Write(std::to_string(total));
          (void)conn->CloseWrite();
        }).detach();
      }
    });
  }
  ~target() {
    listener_->Close();
    thread_.join();
  }
  std::string address() const { return listener_->Address(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

struct relayedRoute {
  std::shared_ptr<sessiongate::Relays> relays;
  std::unique_ptr<HttpServer> gate;
  std::unique_ptr<TcpListener> app;
  std::thread serving;
  std::unique_ptr<runner::sessionRelay> host;

  explicit relayedRoute(const std::string& targetAddress) {
    std::string token(64, 'b');
    relays = *sessiongate::NewRelays(token, {"upload"});
    gate = std::move(*HttpServer::Start(
        [r = relays](HttpServerRequest& req, HttpResponseWriter& w) { r->serveWaiting(req, w); }));
    app = std::move(*TcpListener::Listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)relays->Serve("upload", *app); });
    runner::sessionRelayPlan plan{token, {{"upload", "127.0.0.1:29186", targetAddress}}};
    host = runner::startSessionRelay("bench", gate->Address(), plan);
    while (relays->parked("upload") < runner::kRelayConnectors) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~relayedRoute() {
    host->close();
    app->Close();
    serving.join();
  }
};

double firstByteMicros(const std::string& address) {
  auto start = benchClock::now();
  auto c = DialTCP(Background(), address, std::chrono::seconds(10));
  if (!c.ok() || !(*c)->Write("x").ok()) std::abort();
  char b;
  auto n = (*c)->Read(&b, 1);
  if (!n.ok() || *n != 1) std::abort();
  double us = std::chrono::duration<double, std::micro>(benchClock::now() - start).count();
  (*c)->Close();
  return us;
}

double latency(const char* what, const std::string& address, int rounds) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) us.push_back(firstByteMicros(address));
  std::sort(us.begin(), us.end());
  std::printf("%-8s connect to first echoed byte: median %7.1f us  p99 %7.1f us  (%d rounds)\n",
              what, us[us.size() / 2], us[us.size() * 99 / 100], rounds);
  return us[us.size() / 2];
}

double throughput(const char* what, const std::string& address, uint64_t bytes) {
  auto c = DialTCP(Background(), address, std::chrono::seconds(10));
  if (!c.ok()) std::abort();
  std::string piece(256 * 1024, 'u');
  auto start = benchClock::now();
  for (uint64_t sent = 0; sent < bytes; sent += piece.size()) {
    if (!(*c)->Write(piece).ok()) std::abort();
  }
  (void)(*c)->CloseWrite();
  char ack[32];
  auto n = (*c)->Read(ack, sizeof ack);
  double secs = std::chrono::duration<double>(benchClock::now() - start).count();
  if (!n.ok() || std::string(ack, *n) != std::to_string(bytes)) std::abort();
  const double mibs = static_cast<double>(bytes) / secs / (1 << 20);
  std::printf("%-8s upload of %llu MiB: %8.1f MiB/s\n", what,
              static_cast<unsigned long long>(bytes >> 20), mibs);
  return mibs;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  uint64_t bytes = uint64_t{1} << 30;
  target echo(false);
  target sink(true);
  {
    relayedRoute route(echo.address());
    const double direct = latency("direct", echo.address(), rounds);
    const double relayed = latency("relayed", route.app->Address(), rounds);
    std::printf("relayed / direct connect: %.2f (goal: at most 3.00)\n", relayed / direct);
  }
  {
    relayedRoute route(sink.address());
    const double direct = throughput("direct", sink.address(), bytes);
    const double relayed = throughput("relayed", route.app->Address(), bytes);
    std::printf("relayed / direct throughput: %.2f (goal: at least 0.90)\n", relayed / direct);
  }
  return 0;
}
