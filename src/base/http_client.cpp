/*
 * Carries out one HTTP exchange per HttpDo call: it checks the request, turns it into options on a
 * fresh curl handle, drives that handle until it finishes or the context ends, and makes a
 * response or an error of the outcome. curl calls back into OnHeader, OnBody, OnUpload and
 * OnProgress, which share one Transfer through their user pointer. The head must be reported
 * before body bytes are stored, because ReportHead picks the destination and the limit. A failing
 * callback leaves its reason in the Transfer and stops curl, so HttpDo looks there before it
 * trusts curl's own code.
 */
#include "base/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/net_conn.h"
#include "base/text.h"

namespace tavrel {

namespace {

// The transfer failed on the network itself rather than on what was said.
bool isNetworkFailure(CURLcode code) {
  // HttpDo asks this last, after the context, callback errors, the size limit and the request's
  // own time limit are ruled out. A timeout that still gets here is a different one, such as
  // connect_timeout running out.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// curl's global setup has to come before the first handle and run once per process; call_once
// makes threads that race on their first request wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Go's url.Error operation: "Get", "Post", "Delete".
std::string Op(std::string_view method) {
  // An empty method is curl's default GET in the text, and the early return keeps method[0] in
  // range.
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + ToLowerASCII(method.substr(1));
}

// The parts of an address that the scheme check, the proxy choice and the error texts need. curl
// itself gets the request's original text, not these.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets, lower case
  std::string port;    // explicit or the scheme's default
  std::string redacted;
};

// parse_uri demands a scheme, so "not a url" fails here. Other schemes than http and https still
// parse; HttpDo refuses them afterwards.
Result<ParsedURL> ParseURL(const std::string& text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return Errorf("parse {}: {}", Quote(text), r.error().message());
  ParsedURL out;
  out.scheme = ToLowerASCII(std::string(r->scheme()));
  std::string host(r->encoded_host_address());
  // The brackets go because inet_pton, used by the loopback and NO_PROXY checks, does not accept
  // "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = ToLowerASCII(host);
  out.port = std::string(r->port());
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  // The address is quoted in errors, so a password is masked there. Without one the text stays
  // byte for byte as the caller wrote it, upper case included.
  if (r->has_password()) {
    boost::urls::url u(*r);
    u.set_password("xxxxx");
    out.redacted = std::string(u.buffer());
  } else {
    out.redacted = text;
  }
  return out;
}

// The first name wins. A variable set to an empty string counts as unset, so the second name is
// still tried.
std::string GetEnvAny(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(b); v != nullptr && *v != '\0') return v;
  return "";
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || HasSuffix(host, ".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Parses an IP address into 16 bytes (IPv4 mapped) and tells its bit count.
bool ParseIP(const std::string& text, unsigned char out[16], int& bits) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    bits = 32;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    bits = 128;
    return true;
  }
  return false;
}

// One NO_PROXY entry against a host and port, as Go's httpproxy reads it.
bool NoProxyEntryMatches(std::string entry, const std::string& host, const std::string& port) {
  // The entry arrives trimmed and lower-cased from ProxyFor. The forms are tried in order: "*", a
  // CIDR range, then a name or address with an optional port.
  if (entry == "*") return true;
  unsigned char hostIP[16];
  int hostBits = 0;
  bool hostIsIP = ParseIP(host, hostIP, hostBits);
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    unsigned char net[16];
    int netBits = 0;
    // A range can match only a host written as an address of the same family; host names are not
    // resolved to test them against it.
    if (!hostIsIP || !ParseIP(entry.substr(0, slash), net, netBits) || netBits != hostBits) {
      return false;
    }
    int prefix = std::atoi(entry.c_str() + slash + 1);
    if (prefix < 0 || prefix > netBits) return false;
    prefix += 128 - netBits;  // IPv4 lives in the last 32 bits
    for (int i = 0; i < 16; ++i) {
      int take = std::min(8, std::max(0, prefix - i * 8));
      unsigned char mask = take == 0 ? 0 : static_cast<unsigned char>(0xff << (8 - take));
      if ((hostIP[i] & mask) != (net[i] & mask)) return false;
    }
    return true;
  }
  // An optional port: "host:port", "[v6]:port".
  std::string entryPort;
  if (!entry.empty() && entry[0] == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon means "host:port". A bare IPv6 address such as "::1" has more, so it is
    // left whole and goes on to ParseIP.
    size_t colon = entry.find(':');
    entryPort = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  unsigned char entryIP[16];
  int entryBits = 0;
  if (ParseIP(entry, entryIP, entryBits)) {
    // The bit counts must agree as well, since an IPv4 address and its IPv6-mapped form have the
    // same 16 bytes.
    return hostIsIP && entryBits == hostBits && std::memcmp(entryIP, hostIP, 16) == 0;
  }
  // Nothing is left of an entry like ":8080"; without this the index below would look at an empty
  // string.
  if (entry.empty()) return false;
  if (entry[0] == '.') return HasSuffix(host, entry);                       // subdomains only
  if (entry.rfind("*.", 0) == 0) return HasSuffix(host, entry.substr(1));  // "*.x" as ".x"
  // The added dot keeps the match on a label border: "example.com" covers api.example.com but not
  // notexample.com.
  return host == entry || HasSuffix(host, "." + entry);
}

// Loopback is decided before the environment is read, so no setting can send such a host to a
// proxy. An empty result means a direct connection.
std::string ProxyFor(const ParsedURL& u) {
  if (IsLoopbackHost(u.host)) return "";
  std::string proxy = u.scheme == "https" ? GetEnvAny("HTTPS_PROXY", "https_proxy")
                                          : GetEnvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  for (const auto& raw : Split(GetEnvAny("NO_PROXY", "no_proxy"), ",")) {
    std::string entry = ToLowerASCII(TrimSpace(raw));
    if (!entry.empty() && NoProxyEntryMatches(entry, u.host, u.port)) return "";
  }
  // Proxy variables are often given as a bare "proxy.test:3128"; that form is taken as an http
  // proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Checks a method or cookie name by the rule for header field names, with an empty value that has
// nothing to object to.
bool IsToken(std::string_view s) { return ValidHeaderField(s, ""); }

// Everything the callbacks share for one call.
struct Transfer {
  // Both pointers borrow HttpDo's arguments, which outlive the transfer.
  const Context* ctx = nullptr;
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  Error callbackError;

  // Head parsing.
  bool headDone = false;
  // Guards ReportHead, which both the header and body callbacks and HttpDo may reach: on_head runs
  // at most once and one temporary file is made.
  bool headReported = false;

  // Body.
  int64_t limit = -1;  // -1: none
  // Set by OnBody when it stops curl on purpose, so that HttpDo can tell this from a real write
  // failure.
  bool overLimit = false;
  bool toFile = false;
  std::string tempPath;
  UniqueFd file;

  // Upload source.
  UniqueFd uploadFd;
  // How much of req->body OnUpload has already handed to curl.
  size_t memoryPos = 0;

  // Settles where the body goes, once the final status is known. The flag is set first, so a
  // failure here is not tried again by a later callback.
  Status ReportHead() {
    if (headReported) return OK();
    headReported = true;
    const bool success = resp.status >= 200 && resp.status < 300;
    toFile = !req->download_file.empty() && success;
    if (toFile) {
      // The temporary file sits in the target's own directory because rename cannot cross file
      // systems. O_EXCL and the random part keep parallel downloads of one target from sharing a
      // file.
      std::string dir = DirName(req->download_file);
      tempPath = JoinPath(dir.empty() ? "." : dir,
                          "." + BaseName(req->download_file) + "." + RandomHex(6) + ".part");
      TAVREL_ASSIGN_OR_RETURN(file, OpenNoFollow(tempPath, O_WRONLY | O_CREAT | O_EXCL, req->download_mode));
    }
    // Streamed bodies are bounded only when the caller set a limit.
    bool streamed = toFile || (req->body_sink && req->download_file.empty());
    // A download_file request answered with 404 is not streamed: its body goes to memory under the
    // default limit, even if a body_sink is set as well.
    if (streamed) {
      limit = req->max_body_bytes.value_or(-1);
    } else {
      limit = req->max_body_bytes.value_or(kDefaultMaxBodyBytes);
    }
    if (req->on_head) return req->on_head(resp);
    return OK();
  }

  // Takes bytes already cut to the limit. write may accept fewer than asked, so the loop moves on
  // by what was written and repeats a call that a signal interrupted.
  Status Deliver(const char* data, size_t n) {
    if (toFile) {
      while (n > 0) {
        ssize_t w = ::write(file.get(), data, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Wrapf(ErrnoError(), "write {}", req->download_file);
        }
        data += w;
        n -= static_cast<size_t>(w);
      }
      return OK();
    }
    if (req->body_sink && req->download_file.empty()) return req->body_sink({data, n});
    resp.body.append(data, n);
    return OK();
  }
};

// curl hands over one complete header line per call, line ending included. Returning n goes on;
// returning 0 makes curl end the transfer with a write error.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (HasPrefix(line, "HTTP/")) {
    // A new answer (an interim 100, a followed redirect): start over.
    t->resp.headers.clear();
    t->headDone = false;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" after the first space: three characters of
    // status, one space, then the reason. An answer without a reason text, as in HTTP/2, gives an
    // empty one.
    t->resp.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    t->resp.reason = rest.size() > 4 ? std::string(rest.substr(4)) : "";
    return n;
  }
  if (line.empty()) {
    // The blank line ends a header block, but not necessarily the final one. A 1xx answer, or a
    // redirect curl is about to follow, must not reach on_head or open the download file. A 3xx
    // without Location cannot be followed and so counts as final.
    int s = t->resp.status;
    bool interim = s >= 100 && s < 200;
    bool followed = t->req->follow_redirects && s >= 300 && s < 400 &&
                    t->resp.headers.Has("Location");
    if (!interim && !followed) {
      t->headDone = true;
      Status st = t->ReportHead();
      if (!st.ok()) {
        t->callbackError = st.error();
        return 0;
      }
    }
    return n;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->resp.headers.empty()) {
    // An obsolete folded line continues the previous field.
    auto fields = t->resp.headers.fields();
    fields.back().second += " " + TrimSpace(line);
    HttpHeaders rebuilt;
    for (auto& [k, v] : fields) rebuilt.Add(k, v);
    t->resp.headers = std::move(rebuilt);
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.Add(std::string(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

// Stores what fits under the limit. Any return other than n stops curl, and the fields set before
// it tell HttpDo why.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->ctx->Done()) return 0;
  if (!t->headReported) {
    Status st = t->ReportHead();
    if (!st.ok()) {
      t->callbackError = st.error();
      return 0;
    }
  }
  size_t keep = n;
  // With a limit of 100, 60 bytes stored and 50 arriving, 110 is too many, so keep is 40. A body
  // of exactly 100 bytes passes.
  if (t->limit >= 0 && t->resp.body_bytes + static_cast<int64_t>(n) > t->limit) {
    t->overLimit = true;
    keep = static_cast<size_t>(t->limit - t->resp.body_bytes);
  }
  if (keep > 0) {
    Status st = t->Deliver(data, keep);
    if (!st.ok()) {
      t->callbackError = st.error();
      return 0;
    }
    t->resp.body_bytes += static_cast<int64_t>(keep);
  }
  if (t->overLimit) {
    t->resp.body_bytes += 1;  // the byte past the limit is what tells
    return 0;
  }
  return n;
}

// Fills curl's buffer from the file, the reader or memory, in the same order of preference HttpDo
// uses for the length. Returning 0 means the body is complete.
size_t OnUpload(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const HttpRequest& r = *t->req;
  if (t->uploadFd.valid()) {
    for (;;) {
      ssize_t got = ::read(t->uploadFd.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      t->callbackError = Wrapf(ErrnoError(), "read {}", r.body_file);
      return CURL_READFUNC_ABORT;
    }
  }
  if (r.body_reader) {
    auto got = r.body_reader(buf, n);
    if (!got.ok()) {
      t->callbackError = got.error();
      return CURL_READFUNC_ABORT;
    }
    // A reader that claims more than n bytes is held to the buffer's size.
    return std::min(*got, n);
  }
  size_t k = std::min(n, r.body.size() - t->memoryPos);
  std::memcpy(buf, r.body.data() + t->memoryPos, k);
  t->memoryPos += k;
  return k;
}

// curl calls this also while no bytes move. A non-zero return aborts the transfer, which gives a
// cancelled context a second way in besides the loop in HttpDo.
int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
               curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return 1;
  if (t->req->progress) {
    HttpProgress p;
    p.downloaded = dlnow;
    // curl says 0 for a total it does not know; callers get -1 instead, so an empty body is
    // reported as unknown too.
    p.download_total = dltotal > 0 ? dltotal : -1;
    p.uploaded = ulnow;
    p.upload_total = ultotal > 0 ? ultotal : -1;
    t->req->progress(p);
  }
  return 0;
}

// Owns what curl allocates for one call, so that each early return in HttpDo releases it. The easy
// handle must leave the multi handle before either is freed, and the header list goes after the
// handle that points to it.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  CURLM* multi = nullptr;
  ~Easy() {
    if (multi != nullptr) {
      curl_multi_remove_handle(multi, h);
      curl_multi_cleanup(multi);
    }
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    curl_mime_free(mime);
  }
};

}  // namespace

MultipartPart MultipartPart::Field(std::string name, std::string value) {
  MultipartPart p;
  p.name = std::move(name);
  p.value = std::move(value);
  return p;
}

MultipartPart MultipartPart::File(std::string name, std::string path, std::string filename,
                                  std::string content_type) {
  MultipartPart p;
  p.name = std::move(name);
  p.file_path = std::move(path);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
  return p;
}

// The first cookie of that name wins. Attributes after ";" are dropped and the split is at the
// first "=", so "a=b=c; Path=/" gives "b=c" for "a".
std::optional<std::string> HttpResponse::Cookie(std::string_view name) const {
  for (const auto& line : headers.Values("Set-Cookie")) {
    std::string_view pair(line);
    pair = pair.substr(0, pair.find(';'));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpace(pair.substr(0, eq)) != name) continue;
    std::string value = TrimSpace(pair.substr(eq + 1));
    // The length check keeps a value that is a single quote from being taken for a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

const Error& ErrNetwork() {
  static const Error e("network operation failed");
  return e;
}

// An address that does not parse gives "", the same as no proxy.
std::string ProxyForURL(const std::string& url) {
  auto u = ParseURL(url);
  return u.ok() ? ProxyFor(*u) : "";
}

// Everything that can be refused without the network is refused first. After the transfer the
// checks run from the most specific cause to the least, and a download gets its real name as the
// very last step.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) {
  GlobalInit();
  TAVREL_ASSIGN_OR_RETURN(ParsedURL u, ParseURL(req.url));
  const std::string what = fmt::format("{} {}", Op(req.method), Quote(u.redacted));
  auto fail = [&](std::string_view reason) { return Error(fmt::format("{}: {}", what, reason)); };
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", Quote(u.scheme)));
  }
  if (!IsToken(req.method)) return fail(fmt::format("invalid method {}", Quote(req.method)));
  if (Error e = ctx.Err()) return Error::WithCause(fmt::format("{}: {}", what, e.message()), e);

  Easy easy;
  if (easy.h == nullptr) return fail("cannot make a transfer handle");
  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  CURL* h = easy.h;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // curl speaks many more protocols than these. The redirect list matters on its own: a Location
  // may name another scheme after the first address has passed the check above.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         req.connect_timeout)
                                         .count()));
  if (req.timeout) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*req.timeout).count();
    // curl reads 0 as no limit at all, so a limit under a millisecond, which the cast cuts to 0,
    // is raised to 1.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  const std::string proxy = req.use_environment_proxy ? ProxyFor(u) : "";
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" turns curl's own lookup off
  if (!req.unix_socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.tls_verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.tls_verify ? 2L : 0L);
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  // About 100 KiB a read: a larger buffer empties the socket on every read,
  // so the transfer sleeps and wakes for each small arrival.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 100L * 1024);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress is off by default in curl; without this OnProgress would not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // Headers. curl's syntax: "Name;" sends an empty value, "Name:" would
  // remove the field.
  bool chunkedUpload = false;
  auto addHeader = [&](const std::string& name, const std::string& value) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  };
  for (const auto& [name, value] : req.headers) {
    // Each field becomes one raw line for curl, so a line break inside a value would turn into
    // another header.
    if (!ValidHeaderField(name, value)) {
      return fail(fmt::format("invalid header field {}", Quote(name)));
    }
    addHeader(name, value);
  }
  // For larger uploads curl may send "Expect: 100-continue" and pause for an interim answer. The
  // bare "Expect:" removes it.
  if (!req.headers.Has("Expect")) easy.headers = curl_slist_append(easy.headers, "Expect:");
  if (!req.headers.Has("User-Agent")) curl_easy_setopt(h, CURLOPT_USERAGENT, "Tavrel");
  std::string cookieLine;
  for (const auto& [name, value] : req.cookies) {
    // A semicolon would begin another cookie on the shared line: the value "1; b=2" would arrive
    // as two cookies.
    if (!IsToken(name) || value.find_first_of(";\r\n") != std::string::npos) {
      return fail(fmt::format("invalid cookie {}", Quote(name)));
    }
    if (!cookieLine.empty()) cookieLine += "; ";
    cookieLine += name + "=" + value;
  }
  if (!cookieLine.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookieLine.c_str());

  // Method and body.
  const bool hasStreamBody = !req.body_file.empty() || static_cast<bool>(req.body_reader);
  const bool hasBody = hasStreamBody || !req.body.empty();
  int64_t bodyLength = static_cast<int64_t>(req.body.size());
  if (!req.body_file.empty()) {
    auto fd = OpenNoFollow(req.body_file, O_RDONLY);
    if (!fd.ok()) return Wrap(fd.error(), what);
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Wrap(Wrapf(ErrnoError(), "stat {}", req.body_file), what);
    // The length is taken from the open descriptor, so it belongs to the same file that will be
    // read even if the path is replaced meanwhile.
    bodyLength = st.st_size;
    t.uploadFd = std::move(*fd);
  } else if (req.body_reader) {
    bodyLength = req.body_length;
  }
  // Multipart parts take precedence over the other body sources. MIMEPOST makes the request a
  // POST, so another method has to be named explicitly.
  if (!req.multipart.empty()) {
    easy.mime = curl_mime_init(h);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(easy.mime);
      curl_mime_name(part, p.name.c_str());
      if (!p.file_path.empty()) {
        if (!IsRegularFile(p.file_path)) {
          return fail(fmt::format("multipart file {} is not a readable file", Quote(p.file_path)));
        }
        if (curl_mime_filedata(part, p.file_path.c_str()) != CURLE_OK) {
          return fail(fmt::format("cannot read multipart file {}", Quote(p.file_path)));
        }
        curl_mime_filename(part, (p.filename.empty() ? BaseName(p.file_path) : p.filename).c_str());
      } else {
        // The explicit size lets a value contain zero bytes; curl copies the data.
        curl_mime_data(part, p.value.data(), p.value.size());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      }
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, easy.mime);
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    // Tells curl not to wait for a body. Naming HEAD as a custom method would leave it expecting
    // one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    // No POSTFIELDS is set, so curl reads through OnUpload. An empty body has length 0; -1 means
    // unknown and needs the chunked header added below.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    chunkedUpload = bodyLength < 0;
  } else if (hasBody || req.method == "PUT" || req.method == "PATCH") {
    // PUT and PATCH take this path even when empty, so that a length of 0 is sent. UPLOAD by
    // itself means PUT, hence the custom method name.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (chunkedUpload && !req.headers.Has("Transfer-Encoding")) {
    easy.headers = curl_slist_append(easy.headers, "Transfer-Encoding: chunked");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  // Run it on a multi handle so a cancelled context wakes the wait at once.
  easy.multi = curl_multi_init();
  curl_multi_add_handle(easy.multi, h);
  const auto started = std::chrono::steady_clock::now();
  CURLcode code = CURLE_OK;
  bool stoppedByContext = false;
  {
    CURLM* multi = easy.multi;
    // The hook lives in this inner block so that it is gone before easy frees the multi handle it
    // wakes.
    ContextHook wake(ctx, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
      if (running == 0) break;
      if (ctx.Done()) {
        stoppedByContext = true;
        break;
      }
      // Sleeps until a socket is ready, the hook wakes it or a second has passed.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    }
    if (!stoppedByContext) {
      int left = 0;
      // curl_multi_perform reports only trouble with the multi handle; the transfer's own result
      // comes as a message.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
    }
  }

  auto dropTemp = [&] {
    if (!t.tempPath.empty()) {
      t.file.reset();
      ::unlink(t.tempPath.c_str());
    }
  };
  // A cancelled context also shows up as an aborted callback, so it is asked before the codes. A
  // transfer that completed before the context ended still counts as a success.
  if (stoppedByContext || (code != CURLE_OK && ctx.Done())) {
    dropTemp();
    Error e = ctx.Err();
    return Error::WithCause(fmt::format("{}: {}", what, e.message()), e);
  }
  if (t.callbackError) {
    dropTemp();
    return Wrap(t.callbackError, what);
  }
  if (t.overLimit) {
    // A cut body is acceptable in memory or through a sink, but a shortened file must not replace
    // the target.
    if (!req.allow_truncated_body || t.toFile) {
      dropTemp();
      return Error::WithCause(
          fmt::format("{}: response body is larger than {} bytes", what, t.limit), ErrBodyTooLarge());
    }
    t.resp.body_truncated = true;
    // OnBody's deliberate stop left a write error in code; the truncated answer is a success.
    code = CURLE_OK;
  }
  if (code != CURLE_OK) {
    dropTemp();
    // curl uses one code for both time limits. With connect_timeout 30 s and timeout 60 s, a
    // failure after 30 s is a network failure; the elapsed time tells them apart.
    if (code == CURLE_OPERATION_TIMEDOUT && req.timeout &&
        std::chrono::steady_clock::now() - started >= *req.timeout) {
      return Error::WithCause(
          fmt::format("{}: context deadline exceeded (Client.Timeout exceeded while {})", what,
                      t.headDone ? "reading body" : "awaiting headers"),
          ErrDeadlineExceeded());
    }
    Error failed = fail(errbuf[0] != '\0' ? TrimSpace(errbuf) : curl_easy_strerror(code));
    if (isNetworkFailure(code)) return Error::WithCause(failed.message(), ErrNetwork());
    return failed;
  }
  if (!t.headReported) {
    // An answer without body bytes.
    Status st = t.ReportHead();
    if (!st.ok()) {
      dropTemp();
      return Wrap(st.error(), what);
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // curl's own status replaces the parsed one unless it has none.
  if (status != 0) t.resp.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t.resp.url = effective != nullptr ? effective : req.url;
  if (t.toFile) {
    int fd = t.file.get();
    // The data is forced to disk before the rename, so the target's name does not come to stand
    // for unwritten content. release gives up the descriptor before close, so that it is not
    // closed twice.
    if (::fsync(fd) != 0 || ::close(t.file.release()) != 0) {
      Error e = Wrapf(ErrnoError(), "write {}", req.download_file);
      dropTemp();
      return Wrap(e, what);
    }
    if (::rename(t.tempPath.c_str(), req.download_file.c_str()) != 0) {
      Error e = Wrapf(ErrnoError(), "replace {}", req.download_file);
      ::unlink(t.tempPath.c_str());
      return Wrap(e, what);
    }
  }
  // A member of a local is not moved implicitly; without std::move the whole body would be copied.
  return std::move(t.resp);
}

Result<HttpResponse> HttpGet(const Context& ctx, const std::string& url, Duration timeout) {
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  return HttpDo(ctx, req);
}

}  // namespace tavrel
