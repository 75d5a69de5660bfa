#include "runner/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "base/http_server.h"
#include "base/log.h"

namespace tavrel::runner {
namespace {

// A picker whose draws come from a script and whose busy ports are listed.
struct ScriptedPicker {
  std::deque<int> draws;  // offsets from the lowest port
  std::set<int> busy;
  int fallbackPort = 40000;
  Error fallbackError;
  FakeClock clock;
  sessionPortPicker picker{sessionPortPicker::Parts{
      .portFree = [this](int port) { return busy.count(port) == 0; },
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
