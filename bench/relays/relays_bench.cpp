// A session relay end to end: the app connects to the gate's route
// listener, the gate hands over a parked connection, Tavrel's connector
// splices it to Tavrel's own listener (an echo and a sink here). Measures
// the time from the app's connect to its first echoed byte, and the bytes
// per second an upload carries, each beside a direct loopback connection
// to the same listener. The two are measured in turns, many rounds each;
// it prints the direct figures (the peer) beside the relayed ones, their
// medians' ratios and the goals.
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

double uploadMiBs(const std::string& address, uint64_t bytes) {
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
  return static_cast<double>(bytes) / secs / (1 << 20);
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The two ways measured in turns (direct, relayed, direct, ...), so that
// a slow spell of the machine falls on both alike.
struct samples {
  std::vector<double> direct, relayed;
};

template <typename Measure>
samples inTurns(int turns, int perTurn, const Measure& measure) {
  samples s;
  for (int t = 0; t < turns; ++t) {
    for (int i = 0; i < perTurn; ++i) s.direct.push_back(measure(false));
    for (int i = 0; i < perTurn; ++i) s.relayed.push_back(measure(true));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // bench_relays [connect rounds] [upload MiB] [upload repeats]
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4000;
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 21;
  if (rounds < 10 || mib == 0 || repeats < 1) {
    std::fprintf(stderr, "usage: bench_relays [connect rounds >= 10] [upload MiB] [upload repeats]\n");
    return 2;
  }
  target echo(false);
  target sink(true);
  double connectRatio = 0, throughputRatio = 0;
  {
    relayedRoute route(echo.address());
    const std::string direct = echo.address(), relayed = route.app->Address();
    for (int i = 0; i < 200; ++i) (void)firstByteMicros(i % 2 ? relayed : direct);  // warm-up
    samples s = inTurns(10, rounds / 10, [&](bool viaRelay) {
      return firstByteMicros(viaRelay ? relayed : direct);
    });
    for (auto [what, v] : {std::pair{"direct", &s.direct}, std::pair{"relayed", &s.relayed}}) {
      std::printf("%-8s connect to first echoed byte: median %7.1f us  p90 %7.1f us  p99 %7.1f us  (%zu rounds)\n",
                  what, at(*v, 0.5), at(*v, 0.9), at(*v, 0.99), v->size());
    }
    connectRatio = at(s.relayed, 0.5) / at(s.direct, 0.5);
  }
  {
    relayedRoute route(sink.address());
    const std::string direct = sink.address(), relayed = route.app->Address();
    const uint64_t bytes = mib << 20;
    (void)uploadMiBs(direct, bytes / 4);  // warm-up
    (void)uploadMiBs(relayed, bytes / 4);
    samples s = inTurns(repeats, 1, [&](bool viaRelay) {
      return uploadMiBs(viaRelay ? relayed : direct, bytes);
    });
    for (auto [what, v] : {std::pair{"direct", &s.direct}, std::pair{"relayed", &s.relayed}}) {
      std::printf("%-8s upload of %llu MiB: median %8.1f MiB/s  (lowest %.1f, highest %.1f; %zu runs)\n",
                  what, static_cast<unsigned long long>(mib), at(*v, 0.5), at(*v, 0),
                  at(*v, 1), v->size());
    }
    throughputRatio = at(s.relayed, 0.5) / at(s.direct, 0.5);
  }
  std::printf("relayed / direct connect:    %.2f (goal: at most 3.00) %s\n", connectRatio,
              connectRatio <= 3.0 ? "met" : "NOT MET");
  std::printf("relayed / direct throughput: %.2f (goal: at least 0.90) %s\n", throughputRatio,
              throughputRatio >= 0.9 ? "met" : "NOT MET");
  return 0;
}
