/*
 * Finds out from the bootstrap document where crash records go, turns crash texts into records and
 * posts them. FetchTarget yields a Target that has passed validateTarget, and Send posts a batch
 * of records to it. CrashRecord runs the text through Scrub before it takes the body and the stack
 * trace from it, so both come from the scrubbed form. Scrub works line by line: paths become
 * "<path>", except in lines that look like stack frames, and then the home directory becomes "~"
 * everywhere.
 */
#include "raveklog/raveklog.h"

#include <arpa/inet.h>

#include <utility>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrel::raveklog {

const Error& ErrNoTelemetryEndpoint() {
  static const Error e("Ravek's bootstrap names no telemetry endpoint yet");
  return e;
}

// Send attaches this one shared object as the cause of a 400, so a caller can tell a refused
// record from other failures.
const Error& ErrMalformedRecord() {
  static const Error e("Ravek's telemetry endpoint refused the record as malformed");
  return e;
}

// Empty meta and stack_trace are left out instead of being sent as ""; the other members are
// always present.
Json ToJson(const Record& r) {
  Json attrs = Json::object();
  attrs["service"] = r.attributes.service;
  attrs["timestamp"] = r.attributes.timestamp;
  if (!r.attributes.meta.empty()) attrs["meta"] = r.attributes.meta;
  if (!r.attributes.stack_trace.empty()) attrs["stack_trace"] = r.attributes.stack_trace;
  Json j = Json::object();
  j["severityText"] = r.severityText;
  j["body"] = r.body;
  j["attributes"] = std::move(attrs);
  return j;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The bootstrap document as read here; every other member is ignored.
struct LogWire {
  std::string url;
  std::map<std::string, std::string> headers;
};
struct ServicesWire {
  std::string app;
};
// The optionals keep "absent" apart from "empty". A missing log or services member is not an error
// at this level: it leaves the Target's URL or Service empty, and validateTarget refuses that.
struct TelemetryWire {
  std::optional<LogWire> log;
  std::optional<ServicesWire> services;
};
struct BootstrapWire {
  std::optional<TelemetryWire> telemetry;
};
struct DocumentWire {
  std::optional<BootstrapWire> bootstrap;
};

TAVREL_JSON_READER(LogWire, f("url", r.url)("headers", r.headers))
TAVREL_JSON_READER(ServicesWire, f("app", r.app))
TAVREL_JSON_READER(TelemetryWire, f("log", r.log)("services", r.services))
TAVREL_JSON_READER(BootstrapWire, f("telemetry", r.telemetry))
TAVREL_JSON_READER(DocumentWire, f("bootstrap", r.bootstrap))

bool tokenChar(char c) {
  // These are the characters HTTP allows in a header name.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "x-api-key" -> "X-Api-Key"; a name with a character outside the token
// set stays as it is.
std::string canonicalHeaderName(std::string_view name) {
  for (char c : name) {
    if (!tokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // True at the start and after each hyphen, so "X-API-KEY" becomes "X-Api-Key": letters elsewhere
  // are lowered, not just kept.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool isHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The characters after which a path may start.
bool pathDelimiter(char c) { return std::string_view(" \t\"'`(<[{=,").find(c) != std::string_view::npos; }

// Where a path starting at `from` ends.
size_t pathEnd(std::string_view line, size_t from) {
  // Spaces do not end a path, since directory names may hold them; an unquoted path therefore runs
  // on to the end of the line. A colon ends it only before white space or at the end, so the one
  // in "C:\x" is passed over and "/a/b.cpp:12: boom" stops at the second colon, taking ":12"
  // along. Stopping at line breaks keeps the line count unchanged.
  size_t k = from;
  for (; k < line.size(); ++k) {
    char c = line[k];
    if (c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`') break;
    if (c == ':' && (k + 1 == line.size() || std::string_view(" \t\r\n").find(line[k + 1]) != std::string_view::npos)) {
      break;
    }
  }
  return k;
}

std::string replaceBytes(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

}  // namespace

bool isLoopback(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  if (EqualFold(h, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Status validateTarget(const Target& t) {
  auto u = url::Parse(t.URL);
  if (!u || u->hostname.empty()) return Errorf("Ravek's telemetry address is not a URL: {}", Quote(t.URL));
  // Plain http is accepted only when the host is this machine.
  if (!(u->scheme == "https" || (u->scheme == "http" && isLoopback(u->hostname)))) {
    return Errorf("Ravek's telemetry address must be HTTPS: {}", Quote(t.URL));
  }
  for (const auto& [name, value] : t.Headers) {
    // Only names are checked here; Send checks each value together with its name.
    if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos) {
      return Errorf("Ravek's telemetry headers name an invalid header {}", Quote(name));
    }
  }
  if (t.Service.empty()) return Error("Ravek's bootstrap names no service for Tavrel's app");
  return OK();
}

Result<Target> FetchTarget(const Context& ctx, const HttpDoer& client, std::string_view bootstrapURL) {
  if (auto u = url::Parse(bootstrapURL); !u) return Wrap(u.error(), "prepare the bootstrap request");
  HttpRequest req;
  req.url = std::string(bootstrapURL);
  req.headers.Set("Accept", "application/json");
  // A longer document is cut, so it reads as JSON that does not parse.
  req.max_body_bytes = kMaxBootstrapBytes;
  req.allow_truncated_body = true;
  auto res = client(ctx, req);
  if (!res) return Wrap(res.error(), "read Ravek's bootstrap");
  if (res->status != 200) return Errorf("Ravek's bootstrap answered {}", res->status);
  DocumentWire doc;
  if (Status st = DecodeJson(res->body, doc); !st) return Wrap(st.error(), "read Ravek's bootstrap");
  // This error means that the bootstrap has no telemetry section at all. A section without a
  // usable address gets validateTarget's error instead.
  if (!doc.bootstrap || !doc.bootstrap->telemetry) return ErrNoTelemetryEndpoint();
  const TelemetryWire& telemetry = *doc.bootstrap->telemetry;
  Target target;
  if (telemetry.log) {
    target.URL = telemetry.log->url;
    target.Headers = telemetry.log->headers;
  }
  // Trimmed before validation, so a name of only spaces counts as empty.
  if (telemetry.services) target.Service = TrimSpace(telemetry.services->app);
  TAVREL_TRY(validateTarget(target));
  return target;
}

Status Send(const Context& ctx, const HttpDoer& client, const Target& target, const std::vector<Record>& records) {
  // All records travel in one request as {"data": [...]}, so the reply's status applies to the
  // whole batch.
  Json list = Json::array();
  for (const Record& r : records) list.push_back(ToJson(r));
  HttpRequest req;
  req.method = "POST";
  req.url = target.URL;
  req.body = DumpJson(Json{{"data", std::move(list)}});
  for (const auto& [name, value] : target.Headers) {
    std::string canonical = canonicalHeaderName(name);
    if (!ValidHeaderField(canonical, value)) {
      return Errorf("prepare the log request: invalid header {}", Quote(canonical));
    }
    req.headers.Set(std::move(canonical), value);
  }
  // Comes after the target's headers, so this is the last value set if the bootstrap names a
  // Content-Type too.
  req.headers.Set("Content-Type", "application/json");
  req.max_body_bytes = kMaxRefusalBytes;
  req.allow_truncated_body = true;
  auto res = client(ctx, req);
  if (!res) return Wrap(res.error(), "send log records");
  if (res->status >= 200 && res->status < 300) return OK();
  // The reply's text goes into the message, while the cause stays ErrMalformedRecord for callers
  // to match on.
  if (res->status == 400) {
    return Error::WithCause(ErrMalformedRecord().message() + ": " + TrimSpace(res->body), ErrMalformedRecord());
  }
  return Errorf("Ravek's telemetry endpoint answered {}", res->status);
}

// Milliseconds are cut and not rounded: 999999999 nanoseconds give ".999", so the seconds never
// need a carry.
std::string recordTimestamp(Time t) {
  CalendarTime c = UTCCalendar(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanos / 1000000);
}

Result<Record> CrashRecord(std::string_view service, std::string_view crashText, Time crashedAt,
                           const std::map<std::string, std::string>& details, std::string_view home) {
  // Must come before the body and the trace are taken, as both are cut from this text.
  std::string scrubbed = Scrub(crashText, home);
  Record r;
  r.body = firstLine(scrubbed);
  r.attributes.service = std::string(service);
  r.attributes.timestamp = recordTimestamp(crashedAt);
  if (!details.empty()) {
    Json meta = Json::object();
    for (const auto& [k, v] : details) meta[k] = v;  // std::map: sorted keys
    // The details are stored as JSON text; with no details the field stays empty and ToJson leaves
    // it out.
    r.attributes.meta = DumpJson(meta);
  }
  r.attributes.stack_trace = CutBytes(scrubbed, kMaxStackTraceBytes);
  return r;
}

// Leading blank lines are skipped, so "\n  \nboom" gives "boom". The fixed sentence at the end
// keeps the body from being empty.
std::string firstLine(std::string_view text) {
  for (const std::string& line : Split(text, "\n")) {
    std::string trimmed = TrimSpace(line);
    if (!trimmed.empty()) return CutRunes(trimmed, kMaxBodyRunes);
  }
  return "Tavrel crashed without output";
}

namespace {

bool allHexLower(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isHexLower(c)) return false;
  }
  return true;
}

// The frame form the crash hooks write: "<binary>(<symbol>+0x<hex>) [0x<hex>]"
// (the symbol may be empty).
bool backtraceFrameLine(std::string_view line) {
  if (line.empty() || blank(line[0]) || !HasSuffix(line, "]")) return false;
  size_t open = line.rfind(") [0x");
  // The marker ") [0x" is 5 characters long and the closing "]" is 1 more, hence the 6. In
  // "app(+0x1a) [0x7f]" the marker is at 9 and the size is 17, which leaves 2 characters, "7f".
  // The subtraction cannot wrap, because the final "]" lies after the marker.
  if (open == std::string_view::npos || !allHexLower(line.substr(open + 5, line.size() - open - 6))) return false;
  std::string_view head = line.substr(0, open);
  size_t plus = head.rfind("+0x");
  size_t paren = head.rfind('(');
  return plus != std::string_view::npos && paren != std::string_view::npos && paren < plus &&
         allHexLower(head.substr(plus + 3));
}

}  // namespace

bool stackFrameLine(std::string_view line) {
  if (backtraceFrameLine(line)) return true;
  if (line.size() < 2 || line[0] != '\t' || blank(line[1])) return false;
  std::string_view rest = line.substr(1);
  // An optional " +0x<hex>" at the end.
  if (size_t plus = rest.rfind(" +0x"); plus != std::string_view::npos) {
    if (allHexLower(rest.substr(plus + 4))) rest = rest.substr(0, plus);
  }
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return false;
  for (char c : rest.substr(colon + 1)) {
    if (!isDigit(c)) return false;
  }
  std::string_view file = rest.substr(0, colon);
  size_t dot = file.rfind('.');
  // The dot == 0 test also protects the read of file[dot - 1] below.
  if (dot == std::string_view::npos || dot + 1 == file.size() || dot == 0) return false;
  for (char c : file.substr(dot + 1)) {
    if (!isAlnum(c)) return false;
  }
  char beforeDot = file[dot - 1];
  return !blank(beforeDot) && beforeDot != '/' && beforeDot != '\\';
}

// A slash followed by a blank or by nothing is not a path, so "a / b" stays as it is. Drive
// letters need a separator after the colon, as in "C:\" or "C:/".
bool startsPath(std::string_view s) {
  if (HasPrefix(s, "~/") || HasPrefix(s, "~\\") || HasPrefix(s, "file:/")) return true;
  if (HasPrefix(s, "\\\\")) return s.size() > 2 && !blank(s[2]);
  if (HasPrefix(s, "/")) return s.size() > 1 && !blank(s[1]);
  if (s.size() >= 3 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':') {
    return s[2] == '\\' || s[2] == '/';
  }
  return false;
}

std::string scrubLinePaths(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if ((i == 0 || pathDelimiter(line[i - 1])) && startsPath(line.substr(i))) {
      out += "<path>";
      // Always moves forward, since no character that can start a path also ends one.
      i = pathEnd(line, i);
      continue;
    }
    out += line[i++];
  }
  return out;
}

std::string scrubPaths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view piece = text.substr(start, end - start);
    std::string_view content = piece;
    // The line feed goes first and then the carriage return, so a CRLF line is judged by its
    // content alone. The piece that is copied or scrubbed keeps its ending.
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    out += stackFrameLine(content) ? std::string(piece) : scrubLinePaths(piece);
    start = end;
  }
  return out;
}

std::string scrubHome(std::string_view text, std::string_view home) {
  std::string h(home);
  while (!h.empty() && (h.back() == '/' || h.back() == '\\')) h.pop_back();
  // A home of "/" is empty by now, and a single character would match all over the text.
  if (h.size() < 2) return std::string(text);
  // Replaced as given and then with each kind of slash, so "C:\Users\Ana" also matches
  // "C:/Users/Ana".
  std::string out = ReplaceAll(text, h, "~");
  out = ReplaceAll(out, replaceBytes(h, '\\', '/'), "~");
  return ReplaceAll(out, replaceBytes(h, '/', '\\'), "~");
}

// The home pass comes second to reach what scrubPaths leaves, above all frame lines: with home
// "/home/ana", "\t/home/ana/a.cpp:7" becomes "\t~/a.cpp:7".
std::string Scrub(std::string_view text, std::string_view home) { return scrubHome(scrubPaths(text), home); }

}  // namespace tavrel::raveklog
