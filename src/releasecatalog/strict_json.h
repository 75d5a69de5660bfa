// The strict reader for documents Tavrel takes from the maker's servers and
// trusts: exactly one JSON value with nothing but white space after it, read
// by records whose FromJson refuses unknown keys.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavrel::releasecatalog {

// "decode release catalog: trailing data is not allowed" and the wrapping
// of every other read failure share this prefix.
inline constexpr std::string_view kDecodePrefix = "decode release catalog";

// The first JSON value of `bytes`, or the reader's error wrapped with the
// prefix; anything but white space after it is refused.
Result<Json> parseStrict(std::string_view bytes);
// The same for another record, its failures wrapped with `prefix`.
Result<Json> parseStrict(std::string_view bytes, std::string_view prefix);

// Decodes an already parsed value into `out`, errors wrapped with the prefix.
template <typename T>
Status decodeStrictJson(const Json& j, T& out) {
  Status s = DecodeValue(j, out, "");
  if (!s.ok()) return Wrap(s.error(), kDecodePrefix);
  return OK();
}

template <typename T>
Status decodeStrict(std::string_view bytes, T& out) {
  TAVREL_ASSIGN_OR_RETURN(Json j, parseStrict(bytes));
  return decodeStrictJson(j, out);
}

}  // namespace tavrel::releasecatalog
