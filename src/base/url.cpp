#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/url.hpp>

#include <algorithm>

#include "base/text.h"

namespace tavrel::url {

namespace urls = boost::urls;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

enum class Mode { Query, Segment };

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = isUnreserved(c);
    if (mode == Mode::Segment && !keep) {
      keep = c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    }
    if (keep) {
      out += ch;
    } else if (mode == Mode::Query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Errorf("invalid URL escape {}", Quote(bad));
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::Query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Url fromView(const urls::url_view& v) {
  Url u;
  if (v.has_scheme()) u.scheme = ToLowerASCII(std::string(v.scheme()));
  u.hasAuthority = v.has_authority();
  if (v.has_userinfo()) {
    u.hasUserInfo = true;
    u.user = std::string(v.user());
    u.hasPassword = v.has_password();
    u.password = std::string(v.password());
  }
  u.hostname = std::string(v.host_address());
  if (v.has_port()) u.port = std::string(v.port());
  u.path = std::string(v.path());
  u.rawPath = std::string(v.encoded_path());
  u.hasQuery = v.has_query();
  u.rawQuery = std::string(v.encoded_query());
  u.hasFragment = v.has_fragment();
  u.fragment = std::string(v.fragment());
  return u;
}

Error parseError(std::string_view text, const boost::system::error_code& ec) {
  return Errorf("parse URL {}: {}", Quote(text), ec.message());
}

// Boost.URL 1.81 reads "http://host:port/" as the authority "host:" and
// the path "port/"; Go and every HTTP stack refuse such a port.
Status checkPort(std::string_view text, const urls::url_view& v) {
  if (!v.has_authority()) return OK();
  auto path = v.encoded_path();
  if (!path.empty() && path[0] != '/') {
    return Errorf("parse URL {}: invalid port after host", Quote(text));
  }
  std::string_view auth(v.encoded_authority().data(), v.encoded_authority().size());
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    auth.remove_prefix(close == std::string_view::npos ? auth.size() : close + 1);
  }
  size_t colon = auth.find(':');
  if (colon == std::string_view::npos) return OK();
  std::string_view port = auth.substr(colon);
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') {
      return Errorf("parse URL {}: invalid port {} after host", Quote(text), Quote(port));
    }
  }
  return OK();
}

// Percent-encodes every byte outside the unreserved set and `keep`.
std::string encodeExcept(std::string_view s, std::string_view keep) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, Mode::Query); }
std::string PathEscape(std::string_view s) { return escape(s, Mode::Segment); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::Query); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::Segment); }

std::string EncodeQuery(const Values& values) {
  // std::map keeps its keys in byte order already.
  std::string out;
  for (const auto& [key, vals] : values) {
    const std::string k = QueryEscape(key);
    for (const auto& v : vals) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view rawQuery) {
  Values out;
  Error first;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    size_t amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      rawQuery = {};
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view k = pair, v;
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(k);
    auto val = QueryUnescape(v);
    if (!key.ok() || !val.ok()) {
      if (!first) first = key.ok() ? val.error() : key.error();
      continue;
    }
    out[*key].push_back(*val);
  }
  if (first) return first;
  return out;
}

Result<Url> Parse(std::string_view text) {
  auto r = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!r) return parseError(text, r.error());
  TAVREL_TRY(checkPort(text, *r));
  return fromView(*r);
}

Result<Url> ParseReference(std::string_view text) {
  auto r = urls::parse_uri_reference(urls::string_view(text.data(), text.size()));
  if (!r) return parseError(text, r.error());
  TAVREL_TRY(checkPort(text, *r));
  return fromView(*r);
}

Result<std::string> Resolve(std::string_view base, std::string_view ref) {
  auto b = urls::parse_uri(urls::string_view(base.data(), base.size()));
  if (!b) return parseError(base, b.error());
  auto r = urls::parse_uri_reference(urls::string_view(ref.data(), ref.size()));
  if (!r) return parseError(ref, r.error());
  urls::url dest;
  auto ok = urls::resolve(*b, *r, dest);
  if (!ok) return Errorf("resolve {} against {}: {}", Quote(ref), Quote(base), ok.error().message());
  return std::string(dest.buffer());
}

std::string Url::Host() const {
  std::string h = hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname;
  if (!port.empty()) h += ":" + port;
  return h;
}

Values Url::Query() const {
  auto r = ParseQuery(rawQuery);
  if (r.ok()) return *r;
  // Keep the well-formed pairs, as Go does.
  Values out;
  for (const auto& pair : Split(rawQuery, "&")) {
    auto one = ParseQuery(pair);
    if (one.ok()) {
      for (auto& [k, vs] : *one) {
        for (auto& v : vs) out[k].push_back(v);
      }
    }
  }
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority || !hostname.empty()) {
    out += "//";
    if (!user.empty() || hasPassword) {
      out += encodeExcept(user, "!$&'()*+,;=");
      if (hasPassword) out += ":" + encodeExcept(password, "!$&'()*+,;=:");
      out += "@";
    }
    if (hostname.find(':') != std::string::npos) {
      out += "[" + hostname + "]";
    } else {
      out += encodeExcept(hostname, "!$&'()*+,;=");
    }
    if (!port.empty()) out += ":" + port;
  }
  // The path as written when it still means `path`.
  auto raw = PathUnescape(rawPath);
  std::string p = raw.ok() && *raw == path ? rawPath : encodeExcept(path, "$&+,/:;=@");
  if (!p.empty() && p[0] != '/' && (hasAuthority || !hostname.empty())) p = "/" + p;
  out += p;
  if (hasQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment || !fragment.empty()) out += "#" + encodeExcept(fragment, "!$&'()*+,;=:@/?");
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFold(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace tavrel::url
