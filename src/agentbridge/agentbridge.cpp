/*
 * Runs a local HTTP server through which a capsule's agent reaches the Worker's model routes with
 * a local token in place of the Worker's credentials. ServeHTTP checks a request's origin, token
 * and route, forward swaps in the real credentials and passes body and answer through, and record
 * keeps the counts for model POSTs. Start may leave the bridge without credentials; requests then
 * get an offline answer until UpdateCredentials supplies a full set. Handlers run on server
 * threads, so mu_ guards the credentials and the closed flag, and statsMu_ the counts; neither is
 * held across a network call.
 */
#include "agentbridge/agentbridge.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/crypto.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tavrel::agentbridge {

namespace {

using namespace std::chrono_literals;

constexpr Duration kGetTimeout = 60s;
constexpr Duration kDefaultModelTimeout = 15min;
constexpr Duration kCloseGrace = 2s;
constexpr size_t kRefusalMessageRunes = 300;

// Never passed between the app and the Worker, in either direction. The
// client sets Host and Content-Length for the outgoing request itself.
constexpr std::array<std::string_view, 12> kDroppedHeaders = {
    "te",           "trailer",           "upgrade",           "connection",
    "keep-alive",   "authorization",     "x-tavrel-grant",    "accept-encoding",
    "transfer-encoding", "proxy-authenticate", "x-tavrel-bootstrap", "proxy-authorization",
};

// Header names are case-insensitive and the table is matched in lower case, so new entries must be
// written in lower case.
bool dropped(std::string_view name) {
  const std::string lower = ToLowerASCII(name);
  return std::find(kDroppedHeaders.begin(), kDroppedHeaders.end(), lower) != kDroppedHeaders.end();
}

// Anything outside 2xx counts as a refusal here, a redirect included.
bool success(int status) { return status >= 200 && status <= 299; }

struct route {
  std::string_view path;
  std::string_view method;
};
constexpr std::array<route, 5> kRoutes = {{
    {"/models", "GET"},
    {"/v1/models", "GET"},
    {"/chat/completions", "POST"},
    {"/v1/chat/completions", "POST"},
    {"/beta/chat/completions", "POST"},
}};

bool routed(std::string_view path, std::string_view method) {
  // Takes off one trailing slash, so /v1/models/ matches and /v1/models// does not; a lone / is
  // left as it is.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (const auto& r : kRoutes) {
    // The first entry with this path decides, so a path listed a second time with another method
    // would not be reached.
    if (r.path == path) return r.method == method;
  }
  return false;
}

std::string text(const Json& obj, std::string_view key) {
  const Json* m = FindMember(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

int64_t integer(const Json& obj, std::string_view key) {
  const Json* m = FindMember(obj, key);
  // Only a JSON integer counts; 4096.0, a string or a missing key gives 0, which RequestShape
  // treats as not set.
  return m != nullptr && m->is_number_integer() ? m->get<int64_t>() : 0;
}

const Json* object(const Json& obj, std::string_view key) {
  const Json* m = FindMember(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

bool ipLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The Worker's model list, as far as the bridge reads it.
struct upstreamEntry {
  std::string provider;
  std::string model;
};
struct modelEntry {
  std::string id;
  std::optional<upstreamEntry> upstream;
};
struct modelList {
  std::vector<modelEntry> data;
};

TAVREL_JSON_READER(upstreamEntry, f("provider", r.provider)("model", r.model))
TAVREL_JSON_READER(modelEntry, f("id", r.id)("upstream", r.upstream))
TAVREL_JSON_READER(modelList, f("data", r.data))

}  // namespace

// ---- records ----

Status Credentials::Validate() const {
  if (TrimSpace(FirebaseIDToken).empty()) return Error("firebase ID token is required");
  if (TrimSpace(BootstrapToken).empty()) return Error("bootstrap token is required");
  if (TrimSpace(AccessGrant).empty()) return Error("access grant is required");
  return OK();
}

Credentials Credentials::Trimmed() const {
  return {TrimSpace(FirebaseIDToken), TrimSpace(BootstrapToken), TrimSpace(AccessGrant)};
}

TAVREL_JSON_WRITER(ModelRequestShape,
    f("path", r.path, JsonAlways)("model", r.model)("maxTokens", r.maxTokens)
     ("thinking", r.thinking)("reasoningEffort", r.reasoningEffort)
     ("reasoningReplayed", r.reasoningReplayed)("status", r.status, JsonAlways))

TAVREL_JSON_WRITER(ModelRefusal,
    f("status", r.status, JsonAlways)("code", r.code)("message", r.message)("model", r.model))

TAVREL_JSON_WRITER(ModelRequestStats,
    f(JsonAlways)("forwarded", r.forwarded)("succeeded", r.succeeded)("refused", r.refused)
     ("failed", r.failed)
     (JsonOmitEmpty)("lastRefusal", r.lastRefusal)("recent", r.recent)
     ("latestRefused", r.latestRefused, JsonAlways))

ModelRequestShape RequestShape(std::string_view body) {
  // A body that is no JSON object leaves the shape empty; that is no error, since the request is
  // sent on unchanged.
  ModelRequestShape shape;
  auto doc = ParseJson(body);
  if (!doc.ok() || !doc->is_object()) return shape;
  const Json& j = *doc;
  shape.model = text(j, "model");
  shape.maxTokens = integer(j, "max_tokens");
  if (shape.maxTokens == 0) shape.maxTokens = integer(j, "max_completion_tokens");
  if (const Json* thinking = object(j, "thinking")) shape.thinking = text(*thinking, "type");
  shape.reasoningEffort = text(j, "reasoning_effort");
  if (const Json* messages = FindMember(j, "messages"); messages != nullptr && messages->is_array()) {
    for (const auto& m : *messages) {
      if (m.is_object() && !text(m, "reasoning_content").empty()) shape.reasoningReplayed = true;
    }
  }
  return shape;
}

// Reads code and message from the error object of a JSON body; any other body gives an empty
// refusal. The status is left for record to fill in.
ModelRefusal WorkerError(std::string_view body) {
  ModelRefusal refusal;
  auto doc = ParseJson(body);
  if (!doc.ok() || !doc->is_object()) return refusal;
  const Json* err = object(*doc, "error");
  if (err == nullptr) return refusal;
  refusal.code = text(*err, "code");
  refusal.message = TrimSpace(text(*err, "message"));
  if (RuneCount(refusal.message) > kRefusalMessageRunes) {
    refusal.message = CutRunes(refusal.message, kRefusalMessageRunes) + "...";
  }
  return refusal;
}

// ---- the bridge ----

struct Bridge::Forwarded {
  bool relayed = false;  // the Worker's answer went (or began to go) to the app
  int status = 0;
  ModelRefusal refusal;
  Error err;  // set when nothing was relayed
};

Result<std::shared_ptr<Bridge>> Bridge::Start(const Context& ctx, StartOptions options) {
  std::string worker = TrimSpace(options.workerURL);
  while (!worker.empty() && worker.back() == '/') worker.pop_back();
  if (worker.empty()) return Error("tavrel worker URL is required");
  TAVREL_ASSIGN_OR_RETURN(url::Url base, url::Parse(worker));
  if (base.scheme != "http" && base.scheme != "https") {
    return Error("tavrel worker URL must be http or https");
  }
  if (base.hostname.empty()) return Error("tavrel worker URL must include a host");
  if (base.hasUserInfo) return Error("tavrel worker URL must not include credentials");
  // target puts each request's own query on this base, so one given here would be lost.
  if (base.hasQuery || base.hasFragment) {
    return Error("tavrel worker URL must not include query or fragment");
  }

  agentbridge::Credentials creds = options.credentials.Trimmed();
  // Awaiting is not stored: it follows from credentials_ failing Validate, so a bridge asked to
  // wait must start with all three empty.
  if (options.awaiting) {
    if (!creds.FirebaseIDToken.empty() || !creds.BootstrapToken.empty() || !creds.AccessGrant.empty()) {
      return Error("a bridge awaiting credentials starts without any");
    }
  } else {
    TAVREL_TRY(creds.Validate());
  }

  std::string host = TrimSpace(options.listenHost);
  // Listens on every IPv4 interface by default, not just loopback, so the checks in ServeHTTP
  // stand between the network and the Worker.
  if (host.empty()) host = "0.0.0.0";
  HttpServerOptions serverOptions;
  // Port 0 lets the system pick a free port, read back through Port() below; an IPv6 host needs
  // brackets, so ::1 becomes [::1]:0.
  serverOptions.address = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
  serverOptions.read_header_timeout = 10s;

  std::shared_ptr<Bridge> b(new Bridge());
  // All that ServeHTTP reads is filled in before the server starts, since a request can arrive as
  // soon as it listens. port_ is known only afterwards, and the handler does not use it.
  b->workerBase_ = std::move(base);
  b->credentials_ = std::move(creds);
  b->localToken_ = "tavrel-agent-" + RandomHex(32);
  b->capsuleHost_ = TrimSpace(options.capsuleHost);
  if (b->capsuleHost_.empty()) b->capsuleHost_ = std::string(kPodmanHostAlias);
  b->client_ = options.client ? std::move(options.client)
                              : HttpDoer([](const Context& c, const HttpRequest& r) { return HttpDo(c, r); });
  b->modelTimeout_ = options.modelTimeout > Duration::zero() ? options.modelTimeout : kDefaultModelTimeout;
  b->onModelRequest_ = std::move(options.onModelRequest);
  b->onAwaitingAccess_ = std::move(options.onAwaitingAccess);

  // The server runs handlers on its own threads; ~Bridge closes it before
  // any other member goes, so the raw pointer stays good.
  Bridge* self = b.get();
  TAVREL_ASSIGN_OR_RETURN(
      b->server_,
      HttpServer::Start([self](HttpServerRequest& req, HttpResponseWriter& w) { self->ServeHTTP(req, w); },
                        serverOptions));
  b->port_ = b->server_->Port();
  if (b->port_ <= 0) {
    b->server_->Close();
    return Error("agent bridge listener did not expose a TCP port");
  }

  if (ctx.Done()) {
    // ctx has already ended, so the shutdown gets a fresh context with its own short limit.
    auto [closeCtx, cancel] = WithTimeout(Background(), kCloseGrace);
    ScopedCancel guard(cancel);
    (void)b->Close(closeCtx);
    return ctx.Err();
  }
  return b;
}

Bridge::~Bridge() {
  // server_ is null when Start failed to open the listener.
  if (server_) server_->Close();
}

Status Bridge::UpdateCredentials(agentbridge::Credentials c) {
  c = c.Trimmed();
  // Checked before anything is stored, so an incomplete set leaves the old one in use.
  TAVREL_TRY(c.Validate());
  std::unique_lock lock(mu_);
  if (closed_) return Error("agent bridge is closed");
  // Turns an awaiting bridge ready; requests already in forward keep the copy they took.
  credentials_ = std::move(c);
  return OK();
}

agentbridge::Credentials Bridge::Credentials() const {
  std::shared_lock lock(mu_);
  return credentials_;
}

std::string Bridge::LocalToken() const {
  std::shared_lock lock(mu_);
  // An empty token after Close makes ServeHTTP refuse each later request as unauthorized.
  return closed_ ? std::string() : localToken_;
}

std::string Bridge::WorkerURL() const { return workerBase_.String(); }

std::string Bridge::LocalBaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::string Bridge::CapsuleBaseURL(std::string_view host) const {
  std::string h = TrimSpace(host);
  if (h.empty()) h = capsuleHost_;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port_) + "/v1";
}

bool Bridge::Ready() const {
  std::shared_lock lock(mu_);
  // Ready and Awaiting are opposites while the bridge is open, and both are false once it is
  // closed.
  return !closed_ && credentials_.Validate().ok();
}

bool Bridge::Awaiting() const {
  std::shared_lock lock(mu_);
  return !closed_ && !credentials_.Validate().ok();
}

agentbridge::ModelRequestStats Bridge::ModelRequestStats() const {
  std::lock_guard lock(statsMu_);
  return stats_;
}

Status Bridge::Close(const Context& ctx) {
  {
    // The lock is dropped before Shutdown, because handlers still running take mu_ in LocalToken
    // and Credentials and would otherwise be stuck behind the shutdown.
    std::unique_lock lock(mu_);
    if (closed_) return OK();
    closed_ = true;
  }
  Status s = server_->Shutdown(ctx);
  // Runs whether or not Shutdown succeeded; its error is still returned, and the bridge stays
  // closed.
  server_->Close();
  if (!s.ok()) return Wrap(s.error(), "close agent bridge");
  return OK();
}

bool Bridge::hostAllowed(std::string_view hostHeader) const {
  // No Host at all (HTTP/1.0) cannot be a rebinding page.
  if (hostHeader.empty()) return true;
  std::string host;
  if (hostHeader.front() == '[') {
    const size_t end = hostHeader.find(']');
    if (end == std::string_view::npos) return false;
    host = std::string(hostHeader.substr(1, end - 1));
  } else {
    // Cuts the port; without a colon rfind gives npos and the whole name is kept.
    host = std::string(hostHeader.substr(0, hostHeader.rfind(':')));
  }
  host = ToLowerASCII(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  // An address literal needs no DNS lookup, so a rebinding page cannot arrive under one.
  if (ipLiteral(host)) return true;
  return host == "localhost" || host == kPodmanHostAlias || host == kDockerHostAlias ||
         host == ToLowerASCII(capsuleHost_);
}

// Appends the request path to the Worker's own: a base path /api and /v1/models give
// /api/v1/models, an empty base path gives /v1/models.
std::string Bridge::target(const std::string& path, const std::string& rawQuery) const {
  url::Url u = workerBase_;
  std::string base = u.path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  u.path = base + "/" + std::string(rest);
  u.rawPath.clear();
  u.rawQuery = rawQuery;
  u.hasQuery = !rawQuery.empty();
  return u.String();
}

// forward has already left out the app's headers of these names, so the Worker sees only the
// bridge's own values.
void Bridge::setCredentialHeaders(HttpHeaders& h, const agentbridge::Credentials& c) const {
  h.Set("Authorization", "Bearer " + c.FirebaseIDToken);
  h.Set("X-Tavrel-Bootstrap", c.BootstrapToken);
  h.Set("X-Tavrel-Grant", c.AccessGrant);
}

void Bridge::ServeHTTP(HttpServerRequest& req, HttpResponseWriter& w) {
  // A capsule's agent sends no Origin, and names this computer by address,
  // "localhost" or an engine's host alias; anything else is a web page.
  if (req.headers.Has("Origin") || !hostAllowed(req.host)) {
    HttpError(w, "forbidden", 403);
    return;
  }

  const std::string auth = TrimSpace(req.headers.Get("Authorization"));
  const std::string token = LocalToken();
  bool authorised = false;
  if (auth.size() > 6 && EqualFold(auth.substr(0, 7), "bearer ")) {
    const std::string presented = TrimSpace(std::string_view(auth).substr(7));
    authorised = !presented.empty() && !token.empty() && ConstantTimeEqual(presented, token);
  }
  if (!authorised) {
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"tavrel-agent-bridge\"");
    HttpError(w, "unauthorized", 401);
    return;
  }

  auto decoded = url::PathUnescape(req.path);
  // Past this check the path is an entry of kRoutes, at most with a trailing slash, so no other
  // path can be sent on under the Worker's credentials. A known path with the wrong method also
  // gets 404.
  if (!decoded.ok() || !routed(*decoded, req.method)) {
    HttpError(w, "404 page not found", 404);
    return;
  }
  const std::string& path = *decoded;
  const bool post = req.method == "POST";

  // Answered locally and left out of the statistics. Only a POST calls onAwaitingAccess_, so
  // listing models does not trigger it.
  if (Awaiting()) {
    Json err = Json::object();
    err["code"] = "tavrel_ai_offline";
    err["message"] = kOfflineMessage;
    err["type"] = "tavrel_ai_offline";
    Json body = Json::object();
    body["error"] = std::move(err);
    HttpReply(w, 503, DumpJson(body), "application/json");
    if (post && onAwaitingAccess_) onAwaitingAccess_();
    return;
  }

  agentbridge::ModelRequestShape shape;
  shape.path = path;
  const Forwarded f = forward(req, w, path, shape);
  // Only model POSTs are counted. record comes first so that the callback's copy includes this
  // request, and statsMu_ is free again when the callback runs.
  if (post) {
    record(std::move(shape), f);
    if (onModelRequest_) onModelRequest_(ModelRequestStats());
  }
  if (!f.relayed) {
    // Nothing has been relayed yet, so the status can still be chosen: 504 when the time limit ran
    // out, 502 otherwise.
    const int status = Is(f.err, ErrDeadlineExceeded()) ? 504 : 502;
    HttpError(w, "tavrel worker bridge upstream error: " + f.err.message(), status);
  }
}

Bridge::Forwarded Bridge::forward(HttpServerRequest& req, HttpResponseWriter& w, const std::string& path,
                                  agentbridge::ModelRequestShape& shape) {
  Forwarded f;
  // One copy serves the whole request, so an update midway cannot mix old and new values.
  const agentbridge::Credentials creds = Credentials();
  if (Status valid = creds.Validate(); !valid.ok()) {
    f.err = valid.error();
    return f;
  }
  const bool post = req.method == "POST";
  auto [ctx, cancel] = WithTimeout(req.context(), post ? modelTimeout_ : kGetTimeout);
  ScopedCancel guard(cancel);

  HttpRequest out;
  out.method = req.method;
  out.url = target(path, req.query);
  for (const auto& [name, value] : req.headers) {
    if (dropped(name) || EqualFold(name, "host") || EqualFold(name, "content-length")) continue;
    out.headers.Add(name, value);
  }
  setCredentialHeaders(out.headers, creds);

  // The body: a model POST's first 8 MiB are read for its shape and sent on
  // ahead of the unread rest; other bodies pass through unread.
  std::string head;
  size_t headSent = 0;
  // Only 0 means no body; -1 is a chunked one of unknown length.
  const bool hasBody = req.content_length != 0;
  bool streamRest = hasBody;
  if (post && hasBody) {
    char buf[64 << 10];
    while (static_cast<int64_t>(head.size()) <= kShapeBytes) {
      // Reads up to one byte past kShapeBytes, which tells a body of exactly that size, parsed
      // below, from a longer one, streamed with only the path in its shape. The loop condition
      // keeps want at 1 or more.
      const size_t want = std::min(sizeof buf, static_cast<size_t>(kShapeBytes + 1) - head.size());
      auto n = req.ReadBody(buf, want);
      if (!n.ok()) {
        f.err = Wrap(n.error(), "read the app's model request");
        return f;
      }
      if (*n == 0) break;
      head.append(buf, *n);
    }
    if (static_cast<int64_t>(head.size()) <= kShapeBytes) {
      agentbridge::ModelRequestShape parsed = RequestShape(head);
      parsed.path = shape.path;
      shape = std::move(parsed);
      out.body = std::move(head);
      head.clear();
      streamRest = false;
    }
  }
  if (post && streamRest) {
    // The full length, since the reader returns head first and then the unread rest. The reader
    // works on this function's locals, so client_ must be done with it before it returns.
    out.body_length = req.content_length;  // -1: chunked on
    out.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
      if (headSent < head.size()) {
        const size_t take = std::min(n, head.size() - headSent);
        std::copy_n(head.data() + headSent, take, buf);
        headSent += take;
        return take;
      }
      return req.ReadBody(buf, n);
    };
  } else if (streamRest) {
    out.body_length = req.content_length;
    out.body_reader = [&](char* buf, size_t n) { return req.ReadBody(buf, n); };
  }

  // The answer: a success is relayed as it comes; a refusal's first 64 KiB
  // are read for its code and message before anything goes to the app.
  HttpHeaders answerHeaders;
  bool gotHead = false;
  std::string refusal;
  // Once this has run the app's answer has begun, so later errors can no longer become a 502;
  // relayed is set even if WriteHeader fails.
  auto relayHead = [&]() {
    for (const auto& [name, value] : answerHeaders) {
      if (!dropped(name)) w.Header().Add(name, value);
    }
    (void)w.WriteHeader(f.status);
    f.relayed = true;
  };
  auto relayRefusal = [&]() -> Status {
    f.refusal = WorkerError(refusal);
    relayHead();
    return w.Write(refusal);
  };
  out.on_head = [&](const HttpResponse& res) -> Status {
    gotHead = true;
    f.status = res.status;
    answerHeaders = res.headers;
    if (success(res.status)) relayHead();
    return OK();
  };
  out.body_sink = [&](std::string_view chunk) -> Status {
    if (!f.relayed) {
      // With a 64 KiB limit and 60 KiB held, a 10 KiB chunk gives 4 KiB to the buffer, which is
      // then sent, and the other 6 KiB go straight through below.
      const size_t take = std::min(chunk.size(), static_cast<size_t>(kRefusalBytes) - refusal.size());
      refusal.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (static_cast<int64_t>(refusal.size()) < kRefusalBytes) return OK();
      // A refusal cut here usually no longer parses, so code and message stay empty, but the app
      // is still sent the rest of it.
      TAVREL_TRY(relayRefusal());
    }
    if (chunk.empty()) return OK();
    return w.Write(chunk);
  };

  auto res = client_(ctx, out);
  // Covers a success that broke off midway too: the head is out, so it counts by the Worker's
  // status and res is not looked at.
  if (f.relayed) return f;
  if (gotHead) {
    // The refusal broke off before any of it was sent, so the app gets a gateway error instead.
    if (!res.ok()) {
      f.err = Wrap(res.error(), "read the Worker's refusal");
      return f;
    }
    (void)relayRefusal();
    return f;
  }
  f.err = res.ok() ? Error("the Worker gave no answer") : res.error();
  return f;
}

void Bridge::record(agentbridge::ModelRequestShape shape, const Forwarded& f) {
  std::lock_guard lock(statsMu_);
  stats_.forwarded++;
  // f.status may hold the Worker's code even when its refusal was not relayed; such a request is
  // recorded as 0.
  shape.status = f.relayed ? f.status : 0;
  const std::string model = shape.model;
  stats_.recent.push_back(std::move(shape));
  if (stats_.recent.size() > kRecentShapes) {
    // Drops the oldest, so recent holds the newest kRecentShapes in the order they were recorded.
    stats_.recent.erase(stats_.recent.begin(), stats_.recent.end() - kRecentShapes);
  }
  // Speaks of this request alone, while lastRefusal stays through later successes.
  stats_.latestRefused = f.relayed && !success(f.status);
  if (!f.relayed) {
    stats_.failed++;
  } else if (success(f.status)) {
    stats_.succeeded++;
  } else {
    stats_.refused++;
    stats_.lastRefusal = ModelRefusal{f.status, f.refusal.code, f.refusal.message, model};
  }
}

// Looks up in the Worker's model list which provider and model stand behind the given id. No match
// is no error and returns an empty route; errors are for credentials, the request and decoding.
Result<agentbridge::UpstreamRoute> Bridge::UpstreamRoute(const Context& ctx, std::string_view model) const {
  const agentbridge::Credentials creds = Credentials();
  if (Status valid = creds.Validate(); !valid.ok()) return Wrap(valid.error(), "agent bridge upstream route");
  auto [reqCtx, cancel] = WithTimeout(ctx, kGetTimeout);
  ScopedCancel guard(cancel);

  HttpRequest req;
  req.url = target("/v1/models", "");
  req.headers.Set("Accept", "application/json");
  setCredentialHeaders(req.headers, creds);
  req.max_body_bytes = kRefusalBytes;
  req.allow_truncated_body = true;
  auto res = client_(reqCtx, req);
  if (!res.ok()) return Wrap(res.error(), "agent bridge upstream route");
  if (res->status != 200) {
    return Errorf("agent bridge upstream route: Worker models returned HTTP {}", res->status);
  }
  modelList list;
  auto doc = ParseJson(res->body);
  Status decoded = doc.ok() ? DecodeValue(*doc, list, "") : Status(doc.error());
  if (!decoded.ok()) return Wrap(Wrap(decoded.error(), "decode Worker models"), "agent bridge upstream route");

  for (const auto& entry : list.data) {
    if (entry.id != model || !entry.upstream) continue;
    agentbridge::UpstreamRoute route{TrimSpace(entry.upstream->provider), TrimSpace(entry.upstream->model)};
    // Half a route is treated like none, and the search stops here.
    if (route.Provider.empty() || route.Model.empty()) return agentbridge::UpstreamRoute{};
    return route;
  }
  return agentbridge::UpstreamRoute{};
}

}  // namespace tavrel::agentbridge
