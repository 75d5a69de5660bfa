// HTTP header lists shared by the client and the server: the order of
// fields is kept as sent, names are looked up without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrel {

// Wrapped when a body passed the limit it was read through.
const Error& ErrBodyTooLarge();  // "body is larger than the limit"

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Appends a field.
  void Add(std::string name, std::string value);
  // Replaces every field of `name` by one (at the place of the first).
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// True when `name` is a valid field name and `value` holds no CR, LF or NUL
// (so a field can never smuggle a second one).
bool ValidHeaderField(std::string_view name, std::string_view value);

// The standard reason phrase of a registered status code ("Not Found"), or
// "" when the code has none (509, 599, anything unregistered). The status
// lines the servers write and the texts shown for failed answers both come
// from here.
std::string_view HttpStatusText(int status);

// True when a comma-separated header value (Connection, Upgrade) holds
// `token`, compared without regard to case.
bool HeaderHasToken(std::string_view value, std::string_view token);

// What a proxy passes on of a request's or an answer's fields: all but the
// hop-by-hop ones (Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding,
// Upgrade) and those the Connection header names, in their order.
HttpHeaders WithoutHopByHop(const HttpHeaders& headers);

}  // namespace tavrel
