// URLs: parsing (Boost.URL underneath) and the escaping rules of Go's
// net/url, which peers and stored records expect byte for byte.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::url {

// A parsed URL. Text fields are decoded unless named raw.
struct Url {
  std::string scheme;       // lower case; empty for a relative reference
  bool hasUserInfo = false;  // an "@" ended a user-information part, even an empty one
  std::string user;         // decoded user name ("" when none)
  std::string password;     // decoded password
  bool hasPassword = false;
  bool hasAuthority = false;  // "//" was present
  std::string hostname;     // decoded, without the brackets of an IPv6 address
  std::string port;         // digits, "" when none
  std::string path;         // decoded
  std::string rawPath;      // as written (percent-encoded)
  bool hasQuery = false;    // "?" was present
  std::string rawQuery;     // after "?", as written
  bool hasFragment = false;
  std::string fragment;     // decoded

  // hostname and port as "host:port" ("[::1]:80" for IPv6); no port, no ":".
  std::string Host() const;
  // The query decoded into values (a malformed pair is skipped).
  std::map<std::string, std::vector<std::string>> Query() const;
  // The URL as text again: rawPath when it still decodes to `path`, the
  // other parts percent-encoded where they must be.
  std::string String() const;
};

// Parses an absolute URL ("scheme:..."). Errors: "parse URL %q: <reason>".
Result<Url> Parse(std::string_view text);
// Parses an absolute URL or a relative reference ("/a?b", "../x").
Result<Url> ParseReference(std::string_view text);
// Resolves `ref` against the absolute `base` (RFC 3986 section 5).
Result<std::string> Resolve(std::string_view base, std::string_view ref);

// Query values: each key with its values in the order given.
using Values = std::map<std::string, std::vector<std::string>>;

// Go's url.QueryEscape: letters, digits and "-_.~" kept, a space as "+",
// every other byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Go's url.PathEscape, for one path segment: like QueryEscape but a space
// is "%20" and "$&+:=@" are kept.
std::string PathEscape(std::string_view s);
// Inverses; "+" is a space only in QueryUnescape. A bad % escape is an error.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Go's url.Values.Encode: keys sorted by bytes, each value as
// QueryEscape(key)=QueryEscape(value), joined by "&".
std::string EncodeQuery(const Values& values);
// Go's url.ParseQuery: pairs split at "&", "+" is a space, a pair without
// "=" has an empty value. A bad escape or a ";" in a pair is an error
// ("invalid URL escape %q", "invalid semicolon separator in query").
Result<Values> ParseQuery(std::string_view rawQuery);

// True only for a host that names this computer's loopback by address:
// an IPv4 literal in 127.0.0.0/8 (four decimal parts), the IPv6 address
// ::1 (brackets allowed), or "localhost" in any case. A name that merely
// begins with "127." ("127.attacker.example") is not loopback.
bool IsLoopbackHost(std::string_view host);

}  // namespace tavrel::url
