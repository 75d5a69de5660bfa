#include "runner/ports.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"

namespace tavrel::runner {
namespace {

// A picker whose draws come from a script and whose busy ports are listed.
struct ScriptedPicker {
  std::deque<int> draws;  // offsets from the lowest port
  std::set<int> busy;
  std::set<int> page;  // the run's page ports
  int fallbackPort = 40000;
  Error fallbackError;
  FakeClock clock;
  sessionPortPicker picker{sessionPortPicker::Parts{
      .portFree = [this](int port) { return busy.count(port) == 0 && page.count(port) == 0; },
      .pagePort = [this](int port) { return page.count(port) != 0; },
      .anyFreePort = [this]() -> Result<int> {
        if (fallbackError) return fallbackError;
        return fallbackPort;
      },
      .random =
          [this](int n) {
            EXPECT_EQ(n, 4536);
            int d = draws.empty() ? 0 : draws.front();
            if (!draws.empty()) draws.pop_front();
            return d;
          },
      .clock = &clock}};
};

TEST(SessionPortPicker, ReservedPortsAreHeldForThirtyMinutes) {
  ScriptedPicker s;
  s.draws = {0, 0, 1};
  EXPECT_EQ(*s.picker.reserve(), 61000);
  EXPECT_EQ(*s.picker.reserve(), 61001);  // 61000 is reserved: one attempt spent

  s.clock.Advance(std::chrono::minutes(29));
  s.draws = {0, 0, 0, 2};
  EXPECT_EQ(*s.picker.reserve(), 61002);

  s.clock.Advance(std::chrono::minutes(1));
  s.draws = {0};
  EXPECT_EQ(*s.picker.reserve(), 61000);
}

// A page port is free to bind but never handed to a session's engine.
TEST(SessionPortPicker, NeverHandsOutAPagePort) {
  ScriptedPicker s;
  s.page = {61000, 61001};
  s.draws = {0, 1, 2};
  EXPECT_EQ(*s.picker.reserve(), 61002);
  EXPECT_TRUE(s.draws.empty());
}

TEST(SessionPortPicker, FallsBackToASystemPortAfter64Draws) {
  ScriptedPicker s;
  for (int i = 0; i < 64; ++i) s.draws.push_back(i % 2);
  s.busy = {61000};
  s.draws.push_front(1);  // 61001 gets reserved first
  EXPECT_EQ(*s.picker.reserve(), 61001);

  LogCapture logs;
  EXPECT_EQ(*s.picker.reserve(), 40000);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "runtime: no free session port among 64 tried in 61000-65535; using 40000"});
  EXPECT_TRUE(s.draws.empty()) << "every attempt draws once";

  // Once the draws find nothing and the system has no port either.
  s.fallbackError = Error("no ports left");
  s.busy.clear();
  Result<int> r = s.picker.reserve();  // draws 0 (free) once the script runs dry
  EXPECT_EQ(*r, 61000);
  s.busy = {61000, 61001};
  auto failed = s.picker.reserve();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "reserve a session port: no ports left");
}

TEST(SessionPortPicker, ConcurrentReservationsDiffer) {
  sessionPortPicker picker;
  std::vector<int> ports(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ports[i] = picker.reserve().value_or(-1); });
  }
  for (auto& t : threads) t.join();
  std::set<int> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), 8u);
  for (int p : ports) {
    EXPECT_GE(p, 61000);
    EXPECT_LE(p, 65535);
  }
}

// A free test that hangs (loopback connections that go nowhere) holds up
// only its own pick: another pick meanwhile gets a port, never the one
// under test.
TEST(SessionPortPicker, ASlowFreeTestHoldsNoOtherPick) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool firstProbing = false;
  std::vector<int> probed;
  sessionPortPicker picker{sessionPortPicker::Parts{
      .portFree =
          [&](int port) {
            std::unique_lock lock(mu);
            probed.push_back(port);
            if (port != 61000) return true;
            firstProbing = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            return true;
          },
      .pagePort = [](int) { return false; },
      .anyFreePort = []() -> Result<int> { return Error("no fallback here"); },
      // Both picks draw 61000 first; the second then draws 61001.
      .random = [n = std::make_shared<std::atomic<int>>(0)](int) { return (*n)++ == 2 ? 1 : 0; },
      .clock = nullptr}};

  auto slow = std::async(std::launch::async, [&] { return picker.reserve(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return firstProbing; }));
  }
  auto other = std::async(std::launch::async, [&] { return picker.reserve(); });
  const bool otherDone = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(otherDone) << "the second pick waited for the first one's free test";
  Result<int> second = other.get();
  Result<int> first = slow.get();
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, 61000);
  EXPECT_EQ(*second, 61001);
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(probed.begin(), probed.end(), 61000), 1) << "a port under test was tested again";
}

// A listener on 127.0.0.1:port, closed with the returned fd.
UniqueFd holdPort(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    ADD_FAILURE() << "hold port " << port << ": " << ErrnoError().message();
  }
  return fd;
}

TEST(SessionPagePorts, AreDistinctPortsOfTheSessionRangeDrawnOnce) {
  // The draws repeat: a repeated one is drawn again, not listed twice.
  int n = 0;
  sessionPagePorts pool([&n](int range) {
    EXPECT_EQ(range, 4536);
    const int draw = n++;
    return draw % 2 == 1 ? 0 : (draw * 37) % range;
  });
  const std::vector<int>& ports = pool.ports();
  ASSERT_EQ(ports.size(), size_t{sessionPagePorts::kCount});
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size());
  for (int p : ports) {
    EXPECT_GE(p, 61000);
    EXPECT_LE(p, 65535);
    EXPECT_TRUE(pool.contains(p));
  }
  EXPECT_FALSE(pool.contains(61001));
  EXPECT_FALSE(pool.contains(0));
}

// Servers start on the longest unused page port that is free; a port
// another program holds is passed over, and with every port taken the
// start fails and says so.
TEST(SessionPagePorts, AServerTakesTheLongestUnusedFreePort) {
  // A run of ports of the range, every third one, free now; drawn in
  // this order.
  std::mt19937 rng(std::random_device{}());
  int first = 0;
  for (bool free = false; !free;) {
    first = std::uniform_int_distribution<int>(0, 4536 - 200)(rng);
    free = true;
    for (int i = 0; i < sessionPagePorts::kCount && free; ++i) free = loopbackPortFree(61000 + first + 3 * i);
  }
  int n = 0;
  sessionPagePorts pool([&](int) { return first + 3 * n++; });
  const auto drawn = [&](int i) { return 61000 + first + 3 * i; };
  auto serve = [](HttpServerRequest&, HttpResponseWriter& w) { HttpReply(w, 200, "ok", "text/plain"); };

  UniqueFd other = holdPort(drawn(0));
  Result<std::unique_ptr<HttpServer>> a = pool.start(serve);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ((*a)->Port(), drawn(1));
  EXPECT_EQ((*a)->Address(), "127.0.0.1:" + std::to_string(drawn(1)));
  Result<std::unique_ptr<HttpServer>> b = pool.start(serve);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*b)->Port(), drawn(2));
  // A closed one's port goes last: the next server takes a port not used yet.
  (*a)->Close();
  Result<std::unique_ptr<HttpServer>> c = pool.start(serve);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Port(), drawn(3));

  std::vector<UniqueFd> held;
  for (int i = 4; i < sessionPagePorts::kCount; ++i) held.push_back(holdPort(drawn(i)));
  Result<std::unique_ptr<HttpServer>> d = pool.start(serve);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ((*d)->Port(), drawn(1)) << "the closed server's port, once no other is free";
  Result<std::unique_ptr<HttpServer>> none = pool.start(serve);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(),
              ::testing::StartsWith("no page port is free: all 64 of this run are taken: listen on 127.0.0.1:"));
}

// A server on a page port starts its origin afresh: a service worker's
// script never reaches the handler, and only the first navigation meant
// for the server tells the browser to clear the origin.
TEST(SessionPagePorts, AServerRefusesServiceWorkersAndClearsItsOriginOnce) {
  std::atomic<int> served{0};
  auto server = pagePorts().start([&served](HttpServerRequest&, HttpResponseWriter& w) {
    ++served;
    HttpReply(w, 200, "<!doctype html>", "text/html");
  });
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string own = (*server)->Address();
  auto get = [&](HttpHeaders headers) {
    HttpRequest req;
    req.url = (*server)->URL() + "/app/";
    req.headers = std::move(headers);
    req.timeout = std::chrono::seconds(10);
    auto res = HttpDo(Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : HttpResponse{};
  };
  struct Case {
    std::string name;
    HttpHeaders headers;
    int status;
    std::string clear;  // the Clear-Site-Data answer header
  };
  const std::vector<Case> cases = {
      {"a service worker's script", {{"Service-Worker", "script"}, {"Sec-Fetch-Mode", "navigate"}}, 403, ""},
      {"a worker's update check, however written", {{"Service-Worker", "Script "}}, 403, ""},
      {"a subresource", {{"Sec-Fetch-Mode", "no-cors"}}, 200, ""},
      {"a navigation of another site", {{"Sec-Fetch-Mode", "navigate"}, {"Host", "evil.example:80"}}, 200, ""},
      {"the first page", {{"Sec-Fetch-Mode", "navigate"}, {"Host", own}}, 200, std::string(kClearPageOrigin)},
      {"a later page of the same session", {{"Sec-Fetch-Mode", "navigate"}, {"Host", own}}, 200, ""},
  };
  int handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = get(c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Clear-Site-Data"), c.clear);
    if (c.status == 200) ++handled;
    EXPECT_EQ(served.load(), handled) << "a refused request reached the server's handler";
  }
  EXPECT_EQ(kClearPageOrigin, R"("cache", "storage")");

  // The next server on the same port is a new session: its first page
  // clears again.
  const int port = (*server)->Port();
  (*server)->Close();
  Result<std::unique_ptr<HttpServer>> again = Error("not started");
  for (int i = 0; i < sessionPagePorts::kCount && !(again.ok() && (*again)->Port() == port); ++i) {
    if (again.ok()) (*again)->Close();
    again = pagePorts().start([](HttpServerRequest&, HttpResponseWriter& w) { HttpReply(w, 200, "", "text/html"); });
    ASSERT_TRUE(again.ok()) << again.error().message();
  }
  ASSERT_EQ((*again)->Port(), port);
  server = std::move(again);
  EXPECT_EQ(get({{"Sec-Fetch-Mode", "navigate"}, {"Host", own}}).headers.Get("Clear-Site-Data"), kClearPageOrigin);
}

TEST(LoopbackPorts, FreeTestAndSystemPort) {
  Result<int> port = anyFreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  EXPECT_GT(*port, 0);
  EXPECT_TRUE(loopbackPortFree(*port));

  // Hold a listener on that port: it is no longer free.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(loopbackPortFree(*port));
  ::close(fd);
}

struct FakeEngine {
  CommandResult answer;
  std::vector<std::vector<std::string>> calls;
  CommandFunc fn() {
    return [this](const Context&, const std::vector<std::string>& args) {
      calls.push_back(args);
      return answer;
    };
  }
};

TEST(SessionPresence, PredictionAnswerThenContainerInspection) {
  std::mutex mu;
  SessionTable sessions;
  sessions["tavrel-a"] = containerSession{};
  FakeEngine engine;
  engine.answer = CommandResult{"exited\n", "", 0};

  // Not answered (for example a 500 answer): the engine decides, and a
  // stopped container that still exists counts as running.
  EXPECT_EQ(*sessionRunning(Background(), mu, sessions, engine.fn(), "tavrel-a"), true);
  EXPECT_EQ(engine.calls.back(),
            (std::vector<std::string>{"container", "inspect", "--format", "{{.State.Status}}", "tavrel-a"}));

  sessions["tavrel-a"].predictionAnswered.Close();
  engine.calls.clear();
  EXPECT_EQ(*sessionRunning(Background(), mu, sessions, engine.fn(), "tavrel-a"), false);
  EXPECT_TRUE(engine.calls.empty());

  // An id that is not in the table: the inspection alone.
  engine.answer = CommandResult{"", "Error: No Such Container: tavrel-z", 125};
  EXPECT_EQ(*sessionRunning(Background(), mu, sessions, engine.fn(), "tavrel-z"), false);
  engine.answer = CommandResult{"", "", 0};
  EXPECT_EQ(*sessionRunning(Background(), mu, sessions, engine.fn(), "tavrel-z"), true);

  engine.answer = CommandResult{"", "  cannot connect to the engine\n", 125};
  auto r = sessionRunning(Background(), mu, sessions, engine.fn(), "tavrel-z");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inspect session container tavrel-z: exit 125: cannot connect to the engine");
}

}  // namespace
}  // namespace tavrel::runner

namespace tavrel::runner {
namespace {

TEST(SessionPrediction, OnlyASuccessAnswerClosesTheQueue) {
  std::atomic<int> status{200};
  std::atomic<int> posts{0};
  auto server = HttpServer::Start([&](HttpServerRequest& r, HttpResponseWriter& w) {
    auto body = r.ReadBodyLimited(1 << 20);
    if (r.method == "POST" && body.ok() && body->find("\"input\"") != std::string::npos) ++posts;
    HttpReply(w, status.load(), "{}", "application/json");
  });
  ASSERT_TRUE(server.ok());
  std::string address = (*server)->URL() + "/predictions";
  Json body = {{"input", {{"x", 1}}}};

  PredictionAnswer accepted;
  awaitSessionPrediction(Background(), address, body, accepted);
  EXPECT_TRUE(accepted.Closed());

  status = 500;
  PredictionAnswer refused;
  awaitSessionPrediction(Background(), address, body, refused);
  EXPECT_FALSE(refused.Closed());
  EXPECT_EQ(posts.load(), 2);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  PredictionAnswer cancelled;
  awaitSessionPrediction(ctx, address, body, cancelled);
  EXPECT_FALSE(cancelled.Closed());

  // The post itself runs in the background.
  status = 200;
  PredictionAnswer background = postSessionPrediction(Background(), address, body);
  for (int i = 0; i < 5000 && !background.Closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(background.Closed());
}

}  // namespace
}  // namespace tavrel::runner
