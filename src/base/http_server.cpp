/*
 * Runs an HTTP/1.x server with one accept thread and one detached, blocking thread for each
 * connection. Start binds the socket and queues the first accept; each accepted connection is
 * tracked in the shared State and served in a loop that reads a head, calls the handler, finishes
 * the answer and decides whether the connection can carry another request. The request and the
 * response writer handed to the handler both work on the same HttpConnState, so reading the body,
 * sending the head and hijacking affect one another. Stopping sets a flag under the State's mutex,
 * then closes connections and waits for the tracked list to empty.
 */
#include "base/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace tavrel {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Adapts a NetConn to Beast's SyncReadStream, keeping the underlying error.
struct ConnReadStream {
  NetConn* conn = nullptr;
  // An error_code cannot carry an Error, so the original is kept here: ReadBody reports it, and
  // ServeConnection uses it to tell a failed connection from a malformed request.
  Error last;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      // Only the first buffer with room is filled. A short read is allowed, while going on to the
      // next buffer could block for bytes the peer has not sent.
      if (b.size() == 0) continue;
      auto n = conn->Read(static_cast<char*>(b.data()), b.size());
      if (!n.ok()) {
        last = n.error();
        ec = Is(last, ErrReadTimeout()) ? make_error_code(boost::system::errc::timed_out)
                                        : make_error_code(boost::system::errc::io_error);
        return 0;
      }
      // Read reports the peer's end as zero bytes, which Beast must see as an error code to stop
      // asking for more.
      if (*n == 0) ec = net::error::eof;
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// Most of an unread body that is worth draining to keep a connection. It is tested before each
// read of up to 16 KiB, so the drained total can pass it by one such read.
constexpr size_t kDrainLimit = 256 * 1024;

}  // namespace

// One connection's reading and writing state, reused across the requests
// of a kept-alive connection.
struct HttpConnState {
  std::shared_ptr<NetConn> conn;
  ConnReadStream stream;
  // May hold bytes beyond the current request. They belong to the next request, or go back to the
  // connection on a hijack, so they must not be cleared between requests.
  boost::beast::flat_buffer buf;
  // A Beast parser handles a single message, so a new one is put here for each request.
  std::optional<http::request_parser<http::buffer_body>> parser;
  const std::atomic<bool>* shutting = nullptr;  // the server's

  // Request.
  bool expectContinue = false;
  bool continueSent = false;
  bool isHead = false;
  bool requestKeepAlive = true;
  bool http10 = false;
  bool bodyFailed = false;

  // Response.
  bool headSent = false;
  int status = 0;
  bool chunked = false;
  bool bodyAllowed = true;
  // The Content-Length of the answer, or -1 when none was given.
  int64_t declared = -1;
  // Counts body bytes only, not chunk framing, so that it can be compared with `declared`.
  int64_t written = 0;
  bool closeAfter = false;
  bool writeFailed = false;
  bool hijacked = false;
  std::function<void()> onHijack;

  // Leaves conn, stream, buf and parser alone: it runs after the head has been parsed, when these
  // already hold the new request. The flags taken from that head must be set after this call.
  void ResetForRequest() {
    expectContinue = continueSent = isHead = bodyFailed = false;
    requestKeepAlive = true;
    http10 = false;
    headSent = chunked = writeFailed = hijacked = false;
    bodyAllowed = true;
    status = 0;
    declared = -1;
    written = 0;
    closeAfter = false;
  }

  Status WriteRaw(std::initializer_list<std::string_view> pieces) {
    Status s = conn->Writev(pieces);
    // Remembered so that Write refuses further data and the serving loop gives the connection up.
    if (!s.ok()) writeFailed = true;
    return s;
  }
};

// ---- Request ----

Result<size_t> HttpServerRequest::ReadBody(char* buf, size_t n) {
  HttpConnState& c = *conn_;
  if (c.hijacked) return Error("http: connection has been hijacked");
  if (c.bodyFailed) return Error("http: the request body could not be read");
  auto& p = *c.parser;
  // Zero means the end of the body, so callers loop until they see it; a call with n == 0 gives it
  // too.
  if (p.is_done() || n == 0) return size_t{0};
  // The client waits for leave to send its body. It is given on the first read, so a handler that
  // answers without reading never asks for the body; after the final head an interim answer would
  // be out of place.
  if (c.expectContinue && !c.continueSent && !c.headSent) {
    c.continueSent = true;
    TAVREL_TRY(c.WriteRaw({"HTTP/1.1 100 Continue\r\n\r\n"}));
  }
  // A read may consume only framing, such as a chunk's size line, and yield no body bytes.
  // Returning 0 then would look like the end of the body, so the loop goes on until there is data
  // or the parser is done.
  for (;;) {
    p.get().body().data = buf;
    p.get().body().size = n;
    boost::system::error_code ec;
    http::read_some(c.stream, c.buf, p, ec);
    // Beast's way of saying that the caller's buffer is full, which is no failure here.
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers size to the room left: with n = 1000 and 400 left, 600 bytes were read.
    size_t got = n - p.get().body().size;
    if (ec) {
      c.bodyFailed = true;
      if (c.stream.last) return Wrap(c.stream.last, "read the request body");
      return Errorf("read the request body: {}", ec.message());
    }
    if (got > 0 || p.is_done()) return got;
  }
}

Result<std::string> HttpServerRequest::ReadBodyLimited(int64_t limit) {
  std::string out;
  char chunk[64 * 1024];
  for (;;) {
    TAVREL_ASSIGN_OR_RETURN(size_t n, ReadBody(chunk, sizeof chunk));
    if (n == 0) return out;
    // Checked before appending, so `out` never grows past the limit. With a limit of 100, a body
    // of 100 bytes passes and one of 101 fails.
    if (static_cast<int64_t>(out.size() + n) > limit) {
      return Error::WithCause(fmt::format("request body is larger than {} bytes", limit),
                              ErrBodyTooLarge());
    }
    out.append(chunk, n);
  }
}

// ---- Response ----

bool HttpResponseWriter::HeadSent() const { return conn_->headSent; }
int HttpResponseWriter::StatusCode() const { return conn_->status; }

Status HttpResponseWriter::WriteHeader(int status) {
  HttpConnState& c = *conn_;
  if (c.hijacked) return Error("http: connection has been hijacked");
  // The first status wins; later calls do nothing and report success.
  if (c.headSent) return OK();
  // Of the 1xx codes only 101 is accepted, since sending a head here is final and an interim
  // answer would block the real one.
  if (status < 100 || status > 999 || (status < 200 && status != 101)) {
    return Errorf("http: invalid status code {}", status);
  }
  c.headSent = true;
  c.status = status;
  c.bodyAllowed = !(status == 101 || status == 204 || status == 304 || c.isHead);
  // The framing is chosen below, so a value set by the handler must not contradict it.
  header_.Del("Transfer-Encoding");
  if (status == 101) {
    header_.Del("Content-Length");
  } else {
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      // strtoll alone would accept leading blanks and signs, hence the digit test: "12" is taken,
      // while "+12" and "12a" are removed and the body is framed as if no length had been given.
      if (end != nullptr && *end == '\0' && v >= 0 && std::isdigit(static_cast<unsigned char>(cl[0]))) {
        c.declared = v;
      } else {
        header_.Del("Content-Length");
      }
    }
    // Without a length the client needs another way to find the end of the body: chunks for
    // HTTP/1.1, the close of the connection for HTTP/1.0. Answers without a body need neither.
    if (c.declared < 0 && c.bodyAllowed) {
      if (c.http10) {
        c.closeAfter = true;  // the end of the body is the end of the connection
      } else {
        c.chunked = true;
        header_.Set("Transfer-Encoding", "chunked");
      }
    }
    // Settled before the head is built, because the Connection field has to tell the client that
    // no further request will be served.
    if (!c.requestKeepAlive || c.shutting->load() || HeaderHasToken(header_.Get("Connection"), "close")) {
      c.closeAfter = true;
    }
    if (c.closeAfter) header_.Set("Connection", "close");
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, HttpStatusText(status));
  for (const auto& [name, value] : header_) {
    if (!ValidHeaderField(name, value)) {
      Logf("http: dropped an invalid response header field {}", Quote(name));
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return c.WriteRaw({head});
}

Status HttpResponseWriter::Write(std::string_view data) {
  HttpConnState& c = *conn_;
  if (c.hijacked) return Error("http: connection has been hijacked");
  if (!c.headSent) TAVREL_TRY(WriteHeader(200));
  if (!c.bodyAllowed) {
    // HEAD also clears bodyAllowed, so it is tested first; a handler can then serve GET and HEAD
    // with the same code.
    if (c.isHead) return OK();  // a HEAD answer drops the body, as it must
    return Error("http: request method or response status code does not allow body");
  }
  // An empty piece must not reach the chunked branch: a chunk of size 0 marks the end of the body.
  if (data.empty()) return OK();
  if (c.writeFailed) return Error("http: the connection is broken");
  // A piece that would overrun is refused whole. With 10 declared and 8 written, a piece of 3
  // bytes sends nothing.
  if (c.declared >= 0 && c.written + static_cast<int64_t>(data.size()) > c.declared) {
    return Error("http: wrote more than the declared Content-Length");
  }
  Status s;
  if (c.chunked) {
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    std::string size = fmt::format("{:x}\r\n", data.size());
    s = c.WriteRaw({size, data, "\r\n"});
  } else {
    s = c.WriteRaw({data});
  }
  if (s.ok()) c.written += static_cast<int64_t>(data.size());
  return s;
}

Status HttpResponseWriter::Flush() {
  // Write sends its data at once, so the head is all that can still be pending.
  if (!conn_->headSent) return WriteHeader(200);
  return OK();
}

Result<std::shared_ptr<NetConn>> HttpResponseWriter::Hijack() {
  HttpConnState& c = *conn_;
  if (c.hijacked) return Error("http: connection has been hijacked");
  // A hijack is possible before any head, when the new owner writes the whole answer, or after a
  // 101 sent through WriteHeader.
  if (c.headSent && c.status != 101) return Error("http: the response has already begun");
  // With the body unfinished, the buffered bytes could still be part of it and would be handed
  // over as the new protocol's data.
  if (!c.parser->is_done()) return Error("http: the request body has not been read");
  c.hijacked = true;
  // The client may have sent data right behind the request. What was already read into buf goes
  // back to the connection, so that the new owner's reads start with it.
  c.conn->Unread(boost::beast::buffers_to_string(c.buf.data()));
  c.buf.consume(c.buf.size());
  // Takes the connection off the server's list, so stopping the server neither closes it nor waits
  // for it.
  if (c.onHijack) c.onHijack();
  return c.conn;
}

void HttpReply(HttpResponseWriter& w, int status, std::string_view body,
               std::string_view content_type) {
  if (!content_type.empty()) w.Header().Set("Content-Type", std::string(content_type));
  // Set for HEAD as well: the client learns the size while Write drops the body.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  if (!w.WriteHeader(status).ok()) return;
  (void)w.Write(body);
}

void HttpError(HttpResponseWriter& w, std::string_view message, int status) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The added newline counts towards the length: "404 page not found" is sent as 19 bytes.
  HttpReply(w, status, std::string(message) + "\n", "text/plain; charset=utf-8");
}

bool AddressedToLoopbackServer(const HttpServerRequest& req, std::string_view ip, int port) {
  if (port <= 0) return false;
  const std::string p = std::to_string(port);
  const std::string own = std::string(ip) + ":" + p, local = "localhost:" + p;
  const std::string host = TrimSpace(req.host);
  if (!EqualFold(host, own) && !EqualFold(host, local)) return false;
  // Each Origin must name this server over http. A request without the field passes; "null" is
  // refused.
  for (const std::string& o : req.headers.Values("Origin")) {
    const std::string origin = TrimSpace(o);
    if (!EqualFold(origin, "http://" + own) && !EqualFold(origin, "http://" + local)) return false;
  }
  return true;
}

// ---- Router ----

void HttpRouter::Handle(std::string_view pattern, HttpHandler handler) {
  Route r;
  std::string p = TrimSpace(pattern);
  size_t space = p.find(' ');
  if (space != std::string::npos) {
    r.method = p.substr(0, space);
    r.path = TrimSpace(p.substr(space + 1));
  } else {
    r.path = p;
  }
  // A trailing slash makes the route match everything below it: "GET /files/" serves "/files/a"
  // but not "/files".
  r.prefix = !r.path.empty() && r.path.back() == '/';
  r.handler = std::move(handler);
  routes_->push_back(std::move(r));
}

void HttpRouter::operator()(HttpServerRequest& req, HttpResponseWriter& w) const {
  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const Route& r : *routes_) {
    bool pathMatch = r.prefix ? HasPrefix(req.path, r.path) : req.path == r.path;
    if (!pathMatch) continue;
    bool methodMatch = r.method.empty() || r.method == req.method ||
                       (r.method == "GET" && req.method == "HEAD");
    if (!methodMatch) {
      allowed.push_back(r.method);
      continue;
    }
    // The longest path wins whatever the order of registration, so "/a/b" beats "/a/". For equal
    // paths a route with a method beats one without; otherwise the earlier one stays.
    if (best == nullptr || r.path.size() > best->path.size() ||
        (r.path.size() == best->path.size() && !r.method.empty() && best->method.empty())) {
      best = &r;
    }
  }
  if (best != nullptr) {
    best->handler(req, w);
    return;
  }
  // The path exists but not for this method, so the answer is 405 with the methods that would
  // work, not 404.
  if (!allowed.empty()) {
    // Sorted first because std::unique removes only neighbouring duplicates.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    w.Header().Set("Allow", JoinStrings(allowed, ", "));
    HttpError(w, "Method Not Allowed", 405);
    return;
  }
  HttpError(w, "404 page not found", 404);
}

// ---- Server ----

struct HttpServer::State {
  HttpHandler handler;
  HttpServerOptions opt;
  net::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread acceptThread;
  std::string address;
  int port = 0;

  // A connection the server must close or wait for. `idle` is true while no request is being
  // handled, which lets Shutdown close it without cutting a handler off; `cancel` belongs to the
  // latest request and is empty before the first.
  struct Entry {
    std::shared_ptr<NetConn> conn;
    bool idle = true;
    CancelFunc cancel;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shutting{false};  // set under mu; read without it too
  bool stoppedAccepting = false;
  std::list<std::shared_ptr<Entry>> entries;  // connections not hijacked

  void Untrack(const std::shared_ptr<Entry>& e) {
    std::lock_guard<std::mutex> lock(mu);
    entries.remove(e);
    // Shutdown and Close sleep until the list is empty, so each removal has to wake them.
    cv.notify_all();
  }
  void StopAccepting() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stoppedAccepting) return;
      stoppedAccepting = true;
      // Set under the mutex that AcceptNext holds while it checks the flag and adds an entry, so
      // no connection can join the list after this.
      shutting = true;
    }
    io.stop();
    // The acceptor is closed only after the thread that uses it has ended.
    if (acceptThread.joinable()) acceptThread.join();
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
  }
  void ForceCloseAll() {
    std::vector<std::pair<std::shared_ptr<NetConn>, CancelFunc>> open;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The entries stay on the list; each serving thread removes its own when it is done, and
      // that is what the waiters watch for.
      for (auto& e : entries) open.emplace_back(e->conn, e->cancel);
    }
    // Outside the lock: cancelling runs the handlers' context callbacks.
    for (auto& [conn, cancel] : open) {
      conn->Close();
      if (cancel) cancel();
    }
  }
};

namespace {

void ServeConnection(const std::shared_ptr<HttpServer::State>& st,
                     const std::shared_ptr<HttpServer::State::Entry>& entry) {
  HttpConnState c;
  c.conn = entry->conn;
  c.stream.conn = c.conn.get();
  c.shutting = &st->shutting;
  const std::string remote = c.conn->RemoteAddress();
  bool first = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // Testing the flag and marking the connection idle under one lock leaves no gap: either the
      // stop is seen here, or Shutdown finds the entry idle and closes it.
      if (st->shutting) break;
      entry->idle = true;
    }
    // Skipped for the first request, and when bytes of the next one are already buffered, as
    // waiting for more could then stall a complete request.
    if (!first && c.buf.size() == 0) {
      // Kept alive: wait for the next request's first byte.
      c.conn->SetReadDeadline(std::chrono::steady_clock::now() + st->opt.idle_timeout);
      auto space = c.buf.prepare(16 * 1024);
      auto n = c.conn->Read(static_cast<char*>(space.data()), space.size());
      if (!n.ok() || *n == 0) break;
      c.buf.commit(*n);
    }
    first = false;
    // Taken after the idle wait, so the time a kept-alive connection rests does not count against
    // the head.
    const SteadyTime headStart = std::chrono::steady_clock::now();
    c.conn->SetReadDeadline(headStart + st->opt.read_header_timeout);
    c.parser.emplace();
    c.parser->header_limit(static_cast<uint32_t>(
        std::min<size_t>(st->opt.max_header_bytes, std::numeric_limits<uint32_t>::max())));
    // Lifts Beast's own default limit; a handler bounds the body with ReadBodyLimited instead.
    c.parser->body_limit(boost::none);
    boost::system::error_code ec;
    http::read_header(c.stream, c.buf, *c.parser, ec);
    if (ec) {
      // An answer is sent only for a head that is too large or malformed. When the connection
      // failed or ended, it is closed without one.
      if (ec == http::error::header_limit) {
        (void)c.conn->Write(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (!c.stream.last && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        (void)c.conn->Write(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
      }
      break;
    }
    if (st->opt.read_timeout > Duration::zero()) {
      // Counted from the start of the head: with 30 seconds allowed and 2 spent on the head, 28
      // remain for the body.
      c.conn->SetReadDeadline(headStart + st->opt.read_timeout);
    } else {
      // Clears the head's deadline, which would otherwise run on into the body.
      c.conn->SetReadDeadline(std::nullopt);
    }
    c.ResetForRequest();
    auto [reqCtx, cancel] = WithCancel(Background());
    {
      std::lock_guard<std::mutex> lock(st->mu);
      entry->idle = false;
      // Stored so that ForceCloseAll can cancel the running handler's context.
      entry->cancel = cancel;
    }

    const auto& head = c.parser->get();
    HttpServerRequest req(&c, reqCtx);
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    std::string_view origin = req.target;
    if (HasPrefix(ToLowerASCII(origin.substr(0, 8)), "http://") ||
        HasPrefix(ToLowerASCII(origin.substr(0, 8)), "https://")) {
      // Absolute form (as sent to a proxy): route by its path.
      size_t slash = origin.find('/', origin.find("//") + 2);
      origin = slash == std::string_view::npos ? std::string_view("/") : origin.substr(slash);
    }
    size_t q = origin.find('?');
    req.path = std::string(origin.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(origin.substr(q + 1));
    req.version = static_cast<int>(head.version());
    for (const auto& f : head) {
      req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req.host = req.headers.Get("Host");
    req.remote_address = remote;
    if (auto len = c.parser->content_length()) {
      req.content_length = static_cast<int64_t>(*len);
    } else {
      // -1 stands for a chunked body, whose length is not known in advance; 0 for no body.
      req.content_length = c.parser->chunked() ? -1 : 0;
    }
    c.isHead = req.method == "HEAD";
    c.http10 = req.version < 11;
    // HTTP/1.0 connections are closed after one answer, even if the client asked to keep them
    // open.
    c.requestKeepAlive = head.keep_alive() && !c.http10;
    c.expectContinue = !c.http10 && EqualFold(TrimSpace(req.headers.Get("Expect")), "100-continue");
    c.onHijack = [&st, &entry] { st->Untrack(entry); };

    HttpResponseWriter w(&c);
    try {
      st->handler(req, w);
    } catch (const std::exception& ex) {
      Logf("http: handler for {} {} failed: {}", req.method, Quote(req.path), ex.what());
      // Once the head is out the status can no longer change, and after a hijack the stream is no
      // longer the server's to write to.
      if (!c.hijacked && !c.headSent) HttpError(w, "Internal Server Error", 500);
      c.closeAfter = true;
    }
    // The request's context ends with the handler, so work still tied to it is told to stop.
    cancel();
    if (c.hijacked) return;  // the connection is the handler's now

    if (!c.headSent) {
      // A handler that wrote nothing gives an empty 200. For HEAD no length is added, as it would
      // claim that the GET answer is empty.
      if (!c.isHead && !w.Header().Has("Content-Length")) w.Header().Set("Content-Length", "0");
      (void)w.WriteHeader(200);
    }
    if (c.chunked && !c.writeFailed) (void)c.WriteRaw({"0\r\n\r\n"});
    // With 10 bytes declared and 6 written, the client would take the start of the next answer for
    // the missing 4. HEAD and 304 are exempt, since their length describes a body that is not
    // sent.
    if (c.declared >= 0 && c.written < c.declared && c.bodyAllowed) c.closeAfter = true;
    if (c.status == 101) c.closeAfter = true;
    if (!c.closeAfter && !c.writeFailed && !c.parser->is_done()) {
      // Read what is left of the body so the connection can carry the next
      // request; a large rest is not worth it.
      if (c.expectContinue && !c.continueSent) {
        // The client was never told to go on, so whether the next bytes are the body or a new
        // request cannot be known.
        c.closeAfter = true;
      } else {
        char sink[16 * 1024];
        size_t drained = 0;
        while (!c.parser->is_done() && drained <= kDrainLimit) {
          auto n = req.ReadBody(sink, sizeof sink);
          if (!n.ok()) break;
          drained += *n;
        }
        if (!c.parser->is_done()) c.closeAfter = true;
      }
    }
    if (c.closeAfter || c.writeFailed) break;
  }
  // Closed before it is untracked, so a waiter that sees the list empty knows that the sockets are
  // closed.
  c.conn->Close();
  st->Untrack(entry);
}

void AcceptNext(const std::shared_ptr<HttpServer::State>& st) {
  // The pending accept holds the state weakly: the state owns the
  // io_context that holds the pending accept.
  std::weak_ptr<HttpServer::State> weak = st;
  st->acceptor->async_accept([weak](const boost::system::error_code& ec, tcp::socket socket) {
    auto st = weak.lock();
    if (!st) return;
    if (ec) {
      // The accept was cancelled, so the chain ends here; after other errors it goes on.
      if (ec == net::error::operation_aborted) return;
      Logf("http: accept on {}: {}", st->address, ec.message());
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
        // Out of descriptors: wait a moment rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      AcceptNext(st);
      return;
    }
    boost::system::error_code ignored;
    // NetConn is used for blocking reads and writes, while Asio may have left the descriptor
    // non-blocking; it is switched back here and again through fcntl after the release.
    socket.non_blocking(false, ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    UniqueFd fd(socket.release(ignored));
    if (fd.valid()) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      auto entry = std::make_shared<HttpServer::State::Entry>();
      entry->conn = std::make_shared<NetConn>(std::move(fd));
      bool accepted;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        // A connection that arrives while the server stops is closed at once and never listed.
        accepted = !st->shutting;
        if (accepted) st->entries.push_back(entry);
      }
      if (accepted) {
        try {
          // The thread owns shares of the state and the entry, so both outlive the HttpServer
          // object if need be.
          StartThread([st, entry] { ServeConnection(st, entry); }).detach();
        } catch (const std::system_error& e) {
          // No thread for it: this connection is closed, the server goes on.
          Logf("http server: a connection is closed unanswered: {}", e.what());
          st->Untrack(entry);
          entry->conn->Close();
        }
      } else {
        entry->conn->Close();
      }
    }
    // Each accept queues the next; without this the io_context would run out of work and its
    // thread would end.
    AcceptNext(st);
  });
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpHandler handler,
                                                      HttpServerOptions options) {
  auto st = std::make_shared<State>();
  st->handler = std::move(handler);
  st->opt = std::move(options);
  std::string host, port;
  {
    const std::string& a = st->opt.address;
    // The last colon is used because IPv6 addresses contain colons: "[::1]:8080" splits into
    // "[::1]" and "8080", and the brackets are then taken off.
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) return Errorf("listen on {}: missing port in address", a);
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  boost::system::error_code ec;
  // An empty host means loopback, so ":8080" is not reachable from other machines. Names such as
  // "localhost" are not resolved and give an error.
  auto ip = net::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  if (ec) return Errorf("listen on {}: the host must be an IP address", st->opt.address);
  char* end = nullptr;
  long portNum = std::strtol(port.c_str(), &end, 10);
  // The empty port is tested by itself, since strtol would read it as 0. An explicit 0 is valid
  // and lets the system choose.
  if (port.empty() || *end != '\0' || portNum < 0 || portNum > 65535) {
    return Errorf("listen on {}: invalid port", st->opt.address);
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(portNum));
  st->acceptor.emplace(st->io);
  st->acceptor->open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so `ec` keeps the first failure.
  if (!ec) st->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st->acceptor->bind(ep, ec);
  if (!ec) st->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen on {}: {}", st->opt.address, ec.message());
  // Asked back from the socket, so Port and Address show the real port when 0 was requested.
  auto local = st->acceptor->local_endpoint(ec);
  st->port = local.port();
  st->address = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), st->port)
                                        : fmt::format("{}:{}", local.address().to_string(), st->port);
  // Queued before the thread starts, because run() returns at once when there is nothing to wait
  // for.
  AcceptNext(st);
  st->acceptThread = StartThread([st] { st->io.run(); });
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->state_ = std::move(st);
  return server;
}

HttpServer::~HttpServer() { Close(); }

std::string HttpServer::Address() const { return state_->address; }
std::string HttpServer::URL() const { return "http://" + state_->address; }
int HttpServer::Port() const { return state_->port; }

Status HttpServer::Shutdown(const Context& ctx) {
  state_->StopAccepting();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& e : state_->entries) {
      // Busy connections are left to finish; their loop sees the flag before the next request and
      // ends.
      if (e->idle) e->conn->Close();
    }
  }
  ContextHook wake(ctx, [this] {
    // Taking the mutex before notifying keeps the wake-up from falling between the waiter's test
    // of its condition and its going to sleep.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->entries.empty() || ctx.Done(); });
    if (state_->entries.empty()) return OK();
  }
  // Out of time: the rest is closed and cancelled, but not waited for. Close does that waiting.
  state_->ForceCloseAll();
  return Wrap(ctx.Err(), "shut the HTTP server down");
}

void HttpServer::Close() {
  if (!state_) return;
  state_->StopAccepting();
  state_->ForceCloseAll();
  std::unique_lock<std::mutex> lock(state_->mu);
  // Waits until every tracked connection's thread has left its handler. A handler must therefore
  // not call this on its own server unless it has hijacked its connection, as its entry would
  // never go away.
  state_->cv.wait(lock, [&] { return state_->entries.empty(); });
}

}  // namespace tavrel
