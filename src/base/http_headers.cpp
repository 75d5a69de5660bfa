/*
 * Implements a header list as a plain vector of name/value pairs, searched from the front without
 * regard to case, so spelling, order and repeated fields survive. The free functions work around
 * it: one judges a field before it goes on the wire, one maps status codes to phrases, one looks
 * for a token in a comma-separated value, and one copies a list without the fields meant for a
 * single connection. Add and Set store what they are given unchecked, so code that writes fields
 * out has to call ValidHeaderField itself.
 */
#include "base/http_headers.h"

#include "base/text.h"

namespace tavrel {

const Error& ErrBodyTooLarge() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. ReadBodyLimited attaches it as the cause of its own error.
  static const Error e("body is larger than the limit");
  return e;
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // An absent field and a field with an empty value both give ""; Has tells them apart.
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  // The list is rebuilt in one pass. With fields A, X, B, x, setting X gives A, X, B: the new
  // value takes the place of the first match and later matches are left out.
  bool placed = false;
  std::vector<Field> out;
  out.reserve(fields_.size() + 1);
  for (auto& f : fields_) {
    if (!EqualFold(f.first, name)) {
      out.push_back(std::move(f));
    } else if (!placed) {
      // Copied, not moved, because name is still compared with the fields that follow.
      out.emplace_back(name, value);
      placed = true;
    }
  }
  if (!placed) out.emplace_back(std::move(name), std::move(value));
  fields_ = std::move(out);
}

void HttpHeaders::Del(std::string_view name) {
  // `name` must not view a string inside this list, since erasing shifts the stored strings while
  // the comparisons still run.
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool ValidHeaderField(std::string_view name, std::string_view value) {
  // An empty name is refused, as is one with a space or a colon ("My Field", "A:B"); an empty
  // value is fine.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The views refer to string literals, so they never dangle. For a code without a phrase the status
// line WriteHeader builds keeps its second space: "HTTP/1.1 599 " and the line end.
std::string_view HttpStatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  for (const auto& part : Split(value, ",")) {
    // Whole list items are compared, not substrings: "keep-alive, Upgrade" holds "upgrade", but
    // "Upgrade-Later" does not.
    if (EqualFold(TrimSpace(part), token)) return true;
  }
  return false;
}

HttpHeaders WithoutHopByHop(const HttpHeaders& headers) {
  static constexpr std::string_view kHopByHop[] = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
      "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  // The names are collected before any field is copied, because a Connection field may stand after
  // the fields it names. "Connection: close, X-Trace" drops X-Trace wherever it is.
  std::vector<std::string> named;
  for (const std::string& v : headers.Values("Connection")) {
    for (const std::string& token : Split(v, ",")) {
      std::string t = TrimSpace(token);
      // Skips the empty pieces of a value such as "a,,b".
      if (!t.empty()) named.push_back(t);
    }
  }
  HttpHeaders out;
  for (const auto& [name, value] : headers) {
    bool drop = false;
    for (std::string_view n : kHopByHop) drop = drop || EqualFold(n, name);
    for (const std::string& n : named) drop = drop || EqualFold(n, name);
    if (!drop) out.Add(name, value);
  }
  return out;
}

}  // namespace tavrel
