#include "runner/session_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/clock.h"
#include "base/crypto_random.h"
#include "base/log.h"
#include "base/net_conn.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/url.h"

namespace tavrel::runner {

namespace {

// The largest answer head the gate can send before its start byte.
constexpr size_t kMaxAnswerHead = 64 * 1024;
constexpr size_t kReadChunk = 4096;

bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

// Reads the gate's answer head; bytes read past it are put back on the
// connection. Returns the status line's code and text ("401 Unauthorized").
Result<std::pair<int, std::string>> readAnswerHead(NetConn& conn) {
  std::string buf;
  char chunk[kReadChunk];
  size_t end = std::string::npos;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxAnswerHead) return Error("the answer's head is too large");
    auto n = conn.Read(chunk, sizeof chunk);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("unexpected EOF");
    buf.append(chunk, *n);
  }
  conn.Unread(std::string_view(buf).substr(end + 4));
  std::string_view line = std::string_view(buf).substr(0, buf.find("\r\n"));
  size_t space = line.find(' ');
  if (!HasPrefix(line, "HTTP/1.") || space == std::string_view::npos) {
    return Errorf("malformed HTTP response {}", Quote(line));
  }
  std::string_view status = line.substr(space + 1);
  if (status.size() < 3 ||
      !std::all_of(status.begin(), status.begin() + 3,
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (status.size() > 3 && status[3] != ' ')) {
    return Errorf("malformed HTTP status code {}", Quote(status.substr(0, status.find(' '))));
  }
  int code = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
  return std::make_pair(code, std::string(status));
}

}  // namespace

std::string quoteByte(unsigned char b) {
  switch (b) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", static_cast<char>(b));
  if (b < 0x80) return fmt::format("'\\x{:02x}'", b);
  if (b < 0xa0 || b == 0xad) return fmt::format("'\\u{:04x}'", b);
  std::string out = "'";
  AppendRune(out, b);
  return out + "'";
}

Result<relayedAddress> relayedURL(std::string_view address, std::string_view gateAddress,
                                  std::string_view hostAlias) {
  if (address.empty()) return relayedAddress{};
  TAVREL_ASSIGN_OR_RETURN(url::Url u, url::Parse(address));
  if (u.hostname != hostAlias) return relayedAddress{};
  if (u.port.empty()) return Errorf("{} names no port", u.hostname);
  std::string gateHost, gatePort;
  if (!splitHostPort(gateAddress, gateHost, gatePort)) {
    return Errorf("relay address {} names no port", gateAddress);
  }
  relayedAddress out;
  out.target = "127.0.0.1:" + u.port;
  u.hostname = gateHost;
  u.port = gatePort;
  out.rewritten = u.String();
  return out;
}

Result<std::optional<sessionRelayPlan>> planSessionRelays(std::string& projectUploadURL,
                                                          std::string& modelBaseURL,
                                                          std::string_view hostAlias) {
  struct field {
    std::string_view name;
    std::string_view gateAddress;
    std::string* value;
  };
  const field fields[] = {{kUploadRelayName, kUploadRelayAddress, &projectUploadURL},
                          {kModelRelayName, kModelRelayAddress, &modelBaseURL}};
  sessionRelayPlan plan;
  std::vector<std::pair<std::string*, std::string>> rewrites;
  for (const auto& f : fields) {
    auto relayed = relayedURL(*f.value, f.gateAddress, hostAlias);
    if (!relayed.ok()) return Wrapf(relayed.error(), "relay the session's {} URL", f.name);
    if (relayed->target.empty()) continue;
    rewrites.emplace_back(f.value, relayed->rewritten);
    plan.routes.push_back(
        {std::string(f.name), std::string(f.gateAddress), std::move(relayed->target)});
  }
  if (plan.routes.empty()) return std::optional<sessionRelayPlan>();
  // The token comes from the system's secure source, which never fails
  // short of aborting the process.
  plan.token = RandomHex(32);
  for (auto& [value, rewritten] : rewrites) *value = std::move(rewritten);
  return std::optional<sessionRelayPlan>(std::move(plan));
}

namespace {

// What becomes of a started connection and its peer at Tavrel's listener,
// with the pipes made for their splice while the connection was parked.
using splicer =
    std::function<Status(std::shared_ptr<NetConn>, std::shared_ptr<NetConn>, SplicePipes)>;

Status spliceOnItsOwnThread(const std::string& routeName, std::shared_ptr<NetConn> conn,
                            std::shared_ptr<NetConn> peer, SplicePipes pipes) {
  try {
    StartThread([conn, peer, pipes = std::make_shared<SplicePipes>(std::move(pipes))] {
      Splice(*conn, *peer, SpliceOptions{std::move(*pipes), nullptr});
    }).detach();
  } catch (const std::system_error& e) {
    conn->Close();
    peer->Close();
    return Errorf("splice the {} connection: {}", routeName, e.what());
  }
  return OK();
}

Status relayOnceThen(const Context& ctx, const std::string& gateAddress, const std::string& token,
                     const sessionRelayRoute& route, const relayParts& parts, const splicer& splice) {
  auto gate = DialTCP(ctx, gateAddress, parts.dialTimeout);
  if (!gate.ok()) return Wrap(gate.error(), "reach the session's gate");
  std::shared_ptr<NetConn> conn = std::move(*gate);
  // A parked connection is torn down when the relay closes.
  ContextHook teardown(ctx, [conn] { conn->Close(); });
  auto fail = [&](const Error& e) -> Status {
    conn->Close();
    return e;
  };
  std::string ask = "GET ";
  ask += "/.tavrel-gate/relay/" + route.name + " HTTP/1.1\r\n";
  ask += "Host: " + gateAddress + "\r\n";
  ask += "Authorization: Bearer " + token + "\r\n";
  ask += "Connection: Upgrade\r\n";
  ask += "Upgrade: tavrel-gate-relay\r\n\r\n";
  if (Status s = conn->Write(ask); !s.ok()) return fail(Wrap(s.error(), "ask the gate to wait"));
  auto answer = readAnswerHead(*conn);
  if (!answer.ok()) return fail(Wrap(answer.error(), "read the gate's answer"));
  if (answer->first != 101) return fail(Errorf("the gate refused to wait: {}", answer->second));
  // Made while the connection waits, so the start finds them ready.
  SplicePipes pipes = SplicePipes::Make();
  char start = 0;
  auto got = conn->Read(&start, 1);
  if (!got.ok()) return fail(Wrap(got.error(), "wait at the gate"));
  if (*got == 0) return fail(Wrap(Error("EOF"), "wait at the gate"));
  if (start != 'R') {
    return fail(Errorf("the gate sent {} instead of a start",
                       quoteByte(static_cast<unsigned char>(start))));
  }
  auto target = DialTCP(ctx, route.target, parts.dialTimeout);
  if (!target.ok()) return fail(Wrapf(target.error(), "reach Tavrel's {} listener", route.name));
  // From here on the spliced connection outlives the relay's close.
  teardown.Disarm();
  // Bytes that came with the start stay in the connection's read-ahead.
  return splice(std::move(conn), std::move(*target), std::move(pipes));
}

// Parks connections one after the other until the context ends, or until
// `handedOver` is set (by the splicer) after a start.
void connectorLoop(const Context& ctx, const std::string& sessionID, const std::string& gateAddress,
                   const std::string& token, const sessionRelayRoute& route, const relayParts& parts,
                   const splicer& splice, const bool& handedOver) {
  constexpr size_t kDelays = std::size(kRelayRetryDelays);
  size_t failures = 0;
  for (;;) {
    if (ctx.Done()) return;
    Status s = relayOnceThen(ctx, gateAddress, token, route, parts, splice);
    if (handedOver) return;
    if (s.ok()) {
      failures = 0;
      continue;
    }
    if (ctx.Done()) return;
    if (failures == kDelays) {
      Logf("session {}: relay {}: {}; still trying", sessionID, route.name, s.error().message());
    }
    Duration delay = kRelayRetryDelays[std::min(failures, kDelays - 1)];
    bool waited = parts.sleep ? parts.sleep(ctx, delay) : RealClock().Sleep(ctx, delay);
    if (!waited || ctx.Done()) return;
    ++failures;
  }
}

}  // namespace

Status relayOnce(const Context& ctx, const std::string& gateAddress, const std::string& token,
                 const sessionRelayRoute& route, const relayParts& parts) {
  return relayOnceThen(
      ctx, gateAddress, token, route, parts,
      [&](std::shared_ptr<NetConn> conn, std::shared_ptr<NetConn> peer, SplicePipes pipes) {
        return spliceOnItsOwnThread(route.name, std::move(conn), std::move(peer), std::move(pipes));
      });
}

void waitAtGate(const Context& ctx, const std::string& sessionID, const std::string& gateAddress,
                const std::string& token, const sessionRelayRoute& route, const relayParts& parts) {
  const bool never = false;
  connectorLoop(
      ctx, sessionID, gateAddress, token, route, parts,
      [&](std::shared_ptr<NetConn> conn, std::shared_ptr<NetConn> peer, SplicePipes pipes) {
        return spliceOnItsOwnThread(route.name, std::move(conn), std::move(peer), std::move(pipes));
      },
      never);
}

namespace {

struct connectorPlan {
  Context ctx;
  std::string sessionID, gateAddress, token;
  sessionRelayRoute route;
  relayParts parts;
};

template <typename Pool>
void startConnector(const std::shared_ptr<Pool>& pool, const std::shared_ptr<const connectorPlan>& plan);

// One connector's thread: parks until a connection starts, then starts its
// successor and splices the connection itself.
template <typename Pool>
void runConnector(const std::shared_ptr<Pool>& pool, const std::shared_ptr<const connectorPlan>& plan) {
  bool handedOver = false;
  auto leave = [&] {
    std::lock_guard lock(pool->mu);
    --pool->live;
    pool->cv.notify_all();
  };
  std::shared_ptr<NetConn> conn, peer;
  SplicePipes pipes;
  connectorLoop(plan->ctx, plan->sessionID, plan->gateAddress, plan->token, plan->route, plan->parts,
                [&](std::shared_ptr<NetConn> c, std::shared_ptr<NetConn> p, SplicePipes made) -> Status {
                  conn = std::move(c);
                  peer = std::move(p);
                  pipes = std::move(made);
                  handedOver = true;
                  return OK();
                },
                handedOver);
  if (!handedOver) {
    leave();
    return;
  }
  // The successor starts once the first bytes have gone, and counts
  // before this one stops counting, so a close waiting for the last
  // connector never misses one.
  Splice(*conn, *peer, SpliceOptions{std::move(pipes), [&] {
                                       startConnector(pool, plan);
                                       leave();
                                     }});
}

// The threads every session's connectors run on, shared by the whole
// program and never ended.
ReadyThreads& connectorThreads() {
  static ReadyThreads* threads = new ReadyThreads();
  return *threads;
}

template <typename Pool>
void startConnector(const std::shared_ptr<Pool>& pool, const std::shared_ptr<const connectorPlan>& plan) {
  if (plan->ctx.Done()) return;
  {
    std::lock_guard lock(pool->mu);
    ++pool->live;
  }
  // A waiting thread takes the connector, so a connector whose connection
  // has started hands on its place without waiting for a thread start.
  auto failed = [pool, plan](const std::system_error& e) {
    Logf("session {}: relay {}: {}", plan->sessionID, plan->route.name, e.what());
    std::lock_guard lock(pool->mu);
    --pool->live;
    pool->cv.notify_all();
  };
  try {
    connectorThreads().Run([pool, plan] { runConnector(pool, plan); }, failed);
  } catch (const std::system_error& e) {
    failed(e);  // the threads themselves could not start
  }
}

}  // namespace

std::unique_ptr<sessionRelay> startSessionRelay(const std::string& sessionID,
                                                const std::string& gateAddress,
                                                const sessionRelayPlan& plan, relayParts parts) {
  auto relay = std::make_unique<sessionRelay>();
  auto [ctx, cancel] = WithCancel(Background());
  relay->cancel_ = cancel;
  for (const auto& route : plan.routes) {
    auto connector = std::make_shared<const connectorPlan>(
        connectorPlan{ctx, sessionID, gateAddress, plan.token, route, parts});
    for (int i = 0; i < kRelayConnectors; ++i) startConnector(relay->connectors_, connector);
  }
  return relay;
}

void sessionRelay::close() {
  if (cancel_) cancel_();
  std::unique_lock lock(connectors_->mu);
  connectors_->cv.wait(lock, [&] { return connectors_->live == 0; });
}

}  // namespace tavrel::runner
