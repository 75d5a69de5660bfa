// The HTTP client (libcurl).
//
//   HttpRequest req;
//   req.url = base + "/health";
//   req.timeout = std::chrono::seconds(5);
//   req.max_body_bytes = 64 * 1024;
//   TAVREL_ASSIGN_OR_RETURN(HttpResponse res, HttpDo(ctx, req));
//   if (res.status != 200) ...
//
// - Only http and https are fetched, redirects included; any other scheme
//   fails with `unsupported protocol scheme "ftp"`.
// - Redirects are not followed unless `follow_redirects` is set: the 3xx
//   answer itself is returned.
// - The call ends at the earliest of the request's `timeout` and the
//   context's end; a cancelled context stops a running transfer at once.
//   Errors read as Go's net/http ones: `Get "http://h/p": context deadline
//   exceeded`, and Is(err, ErrCanceled()) / Is(err, ErrDeadlineExceeded())
//   hold when a context or the time limit ended the call.
// - An answer's status is never an error by itself.
// - Bodies kept in memory are read through a limit (max_body_bytes, by
//   default kDefaultMaxBodyBytes). An answer with more bytes fails with
//   ErrBodyTooLarge, or, with `allow_truncated_body`, comes back cut at the
//   limit with `body_truncated` set. Streamed bodies (body_sink,
//   download_file) are unlimited unless max_body_bytes is set.
// - Proxies come from the environment: HTTP_PROXY/http_proxy for http,
//   HTTPS_PROXY/https_proxy for https (upper case first), NO_PROXY/no_proxy
//   for exceptions; loopback hosts never go through a proxy. The choice is
//   made for the request's address (not again for redirects).
// - Safe to call from any number of threads at once: each call has its own
//   handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"

namespace tavrel {

inline constexpr int64_t kDefaultMaxBodyBytes = 32 << 20;

// Wrapped (without changing the text) when the peer was never reached or the
// connection broke: the host name did not resolve, connecting failed or
// timed out, or sending or receiving failed.
const Error& ErrNetwork();  // "network operation failed"

// One part of a multipart/form-data body: a field with a value, or a file
// streamed from disk while the request goes out.
struct MultipartPart {
  std::string name;
  std::string value;         // a field's value
  std::string file_path;     // set for a file part: read while sending
  std::string filename;      // a file part's file name (default: base name)
  std::string content_type;  // optional

  static MultipartPart Field(std::string name, std::string value);
  static MultipartPart File(std::string name, std::string path, std::string filename = "",
                            std::string content_type = "");
};

struct HttpProgress {
  int64_t downloaded = 0;
  int64_t download_total = -1;  // -1 when unknown
  int64_t uploaded = 0;
  int64_t upload_total = -1;
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;

  // The body: at most one of these (none: no body).
  std::string body;
  std::string body_file;  // streamed from this file
  // Streamed from a callback: fill up to n bytes, return 0 at the end.
  std::function<Result<size_t>(char* buf, size_t n)> body_reader;
  int64_t body_length = -1;  // for body_reader; -1 sends it chunked
  std::vector<MultipartPart> multipart;

  // Sent as one Cookie header, in order.
  std::vector<std::pair<std::string, std::string>> cookies;

  // The whole exchange, from connecting to the last body byte.
  std::optional<Duration> timeout;
  Duration connect_timeout = std::chrono::seconds(30);
  bool follow_redirects = false;
  int max_redirects = 10;

  std::optional<int64_t> max_body_bytes;
  bool allow_truncated_body = false;

  // Streaming the answer. `download_file` receives the bodies of 2xx
  // answers (written beside the target and renamed over it once whole;
  // removed on failure); other answers are read into `body` through the
  // limit so that their text can be reported. `body_sink` receives every
  // answer's body as it comes. `on_head` runs once the final answer's head
  // is in, before its first body byte.
  std::string download_file;
  int download_mode = 0644;  // the mode `download_file` is created with
  std::function<Status(std::string_view chunk)> body_sink;
  std::function<Status(const HttpResponse& head)> on_head;
  // Called often while bytes move; keep it cheap.
  std::function<void(const HttpProgress&)> progress;

  bool use_environment_proxy = true;
  std::string unix_socket;  // talk HTTP over this socket instead of TCP
  bool tls_verify = true;
  std::string ca_file;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's text ("Not Found")
  HttpHeaders headers;
  std::string body;
  bool body_truncated = false;
  int64_t body_bytes = 0;  // every body byte received, streamed ones too
  std::string url;         // the final address (after redirects)

  // The value of the cookie `name` set by this answer (Set-Cookie), if any.
  std::optional<std::string> Cookie(std::string_view name) const;
};

Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);

// A GET with a time limit; the body through the default limit.
Result<HttpResponse> HttpGet(const Context& ctx, const std::string& url, Duration timeout);

// The proxy to use for `url` given the environment, or "" for none.
// Exposed for tests.
std::string ProxyForURL(const std::string& url);

}  // namespace tavrel
