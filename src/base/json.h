// JSON with the system's rules.
//
// Reading: keys are matched without regard to letter case (an exact match
// and a case-folded match count alike; the last matching member wins),
// unknown keys are ignored unless a reader is strict, an absent key or a null
// leaves the field as it was, and a value of the wrong type is an error.
// Integers stay exact: an integer field refuses 1.5 and 1e2.
//
// Writing: members in the order they are added (record field order), "<",
// ">", "&", U+2028 and U+2029 inside texts written as \u003c, \u003e, \u0026,
// \u2028, \u2029; invalid UTF-8 replaced by U+FFFD; indent 2 where asked.
//
// A record type T takes part by declaring, in its own namespace,
//   Status FromJson(const Json& j, T& out);   // usually with JsonFields
//   Json ToJson(const T& value);
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tavrel {

using Json = nlohmann::ordered_json;

// How deeply arrays and objects may nest in what ParseJson reads. Copying,
// comparing and writing a value recurse once per level, so a deeper document
// would run the stack out; none of the system's documents come near it.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON value; trailing data other than white space is an error,
// and so is nesting deeper than kMaxJsonDepth ("... is nested too deeply").
// Invalid UTF-8 inside texts is replaced by U+FFFD, as the decoders of the
// capsules and the Worker do.
Result<Json> ParseJson(std::string_view text);
// The first JSON value of `text`, by the same rules; what follows it is not
// read. A value that does not end within the text is an error.
Result<Json> ParseFirstJson(std::string_view text);

// Finds where each of a sequence of JSON values ends ("{...} {...} 3"),
// without parsing them, in a buffer that may still be growing: a value cut
// by the end of the buffer is scanned on from where it stopped once more
// bytes came. Objects and arrays end at their closing bracket, texts at
// their closing quote, other values before white space or a bracket, brace,
// comma or quote. A UTF-8 byte order mark before the first value is passed
// over. The value found still has to be parsed.
class JsonValueScanner {
 public:
  enum class Found {
    kValue,  // a value is buf[ValueStart(), ValueEnd())
    kMore,   // the buffer ends in white space or inside a value
  };
  enum class Rest {
    kNothing,  // only white space was left
    kValue,    // a value ended with the input: buf[ValueStart(), ValueEnd())
    kCut,      // a value the input cut off: buf[ValueStart(), ValueEnd())
  };

  // Scans `buf` on from where the previous call stopped. `buf` holds the
  // bytes of the earlier calls at the same offsets; it may have grown.
  Found Next(std::string_view buf);
  // After Next gave kMore, when no more bytes come.
  Rest Finish(std::string_view buf);

  size_t ValueStart() const { return start_; }
  size_t ValueEnd() const { return pos_; }
  // The text of the value found, out of the buffer scanned.
  std::string_view ValueIn(std::string_view buf) const { return buf.substr(start_, pos_ - start_); }
  // Whether a value has begun and not yet ended.
  bool InValue() const { return inValue_; }
  // The caller dropped the first `n` bytes of the buffer, none of them part
  // of the value in progress.
  void Discard(size_t n);

 private:
  size_t start_ = 0;
  size_t pos_ = 0;
  bool begun_ = false;  // past a leading byte order mark
  bool inValue_ = false;
  bool scalar_ = false;
  bool inString_ = false;
  bool escaped_ = false;
  int depth_ = 0;
};

// Writes a value by the rules above. indent < 0: compact.
std::string DumpJson(const Json& j, int indent = -1);

// The value with the members of every object in byte order of their keys,
// at every level (as maps are written).
Json SortedKeys(const Json& j);

// The member of `obj` named `key` without regard to letter case, or null.
const Json* FindMember(const Json& obj, std::string_view key);

// "string", "number", "object"... as a decoder names them in errors.
std::string JsonTypeName(const Json& j);

// ---- decoding ----

Status DecodeValue(const Json& j, std::string& out, std::string_view where);
Status DecodeValue(const Json& j, bool& out, std::string_view where);
Status DecodeValue(const Json& j, int64_t& out, std::string_view where);
Status DecodeValue(const Json& j, int32_t& out, std::string_view where);
Status DecodeValue(const Json& j, uint64_t& out, std::string_view where);
Status DecodeValue(const Json& j, double& out, std::string_view where);
Status DecodeValue(const Json& j, Time& out, std::string_view where);
Status DecodeValue(const Json& j, Json& out, std::string_view where);

template <typename T>
Status DecodeValue(const Json& j, std::vector<T>& out, std::string_view where);
template <typename T>
Status DecodeValue(const Json& j, std::map<std::string, T>& out, std::string_view where);
template <typename T>
Status DecodeValue(const Json& j, std::optional<T>& out, std::string_view where);

namespace internal {
Error TypeError(const Json& j, std::string_view want, std::string_view where);
template <typename T, typename = void>
struct HasFromJson : std::false_type {};
template <typename T>
struct HasFromJson<T, std::void_t<decltype(FromJson(std::declval<const Json&>(), std::declval<T&>()))>>
    : std::true_type {};
}  // namespace internal

// Records with a FromJson of their own.
template <typename T, std::enable_if_t<internal::HasFromJson<T>::value, int> = 0>
Status DecodeValue(const Json& j, T& out, std::string_view where) {
  if (j.is_null()) return OK();
  Status s = FromJson(j, out);
  if (!s.ok() && !where.empty()) return Wrapf(s.error(), "{}", where);
  return s;
}

template <typename T>
Status DecodeValue(const Json& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.clear();
    return OK();
  }
  if (!j.is_array()) return internal::TypeError(j, "array", where);
  std::vector<T> result;
  result.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T item{};
    TAVREL_TRY(DecodeValue(j[i], item, where));
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return OK();
}

template <typename T>
Status DecodeValue(const Json& j, std::map<std::string, T>& out, std::string_view where) {
  if (j.is_null()) {
    out.clear();
    return OK();
  }
  if (!j.is_object()) return internal::TypeError(j, "object", where);
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    auto found = out.find(it.key());
    if (found != out.end()) item = found->second;
    TAVREL_TRY(DecodeValue(it.value(), item, where));
    out[it.key()] = std::move(item);
  }
  return OK();
}

template <typename T>
Status DecodeValue(const Json& j, std::optional<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.reset();
    return OK();
  }
  T item{};
  if (out) item = *out;
  TAVREL_TRY(DecodeValue(j, item, where));
  out = std::move(item);
  return OK();
}

// Reads the fields of one JSON object:
//
//   Status FromJson(const Json& j, Settings& s) {
//     JsonFields f(j);
//     f("appearance", s.Appearance)("provider", s.Provider);
//     return f.status();
//   }
//
// The first error wins; later fields are still read but their errors are
// dropped. Strict() makes a member that no field asked for an error.
class JsonFields {
 public:
  explicit JsonFields(const Json& obj);

  template <typename T>
  JsonFields& operator()(std::string_view key, T& out) {
    asked_.emplace_back(key);
    if (!obj_) return *this;
    const Json* member = FindMember(*obj_, key);
    if (member == nullptr) return *this;
    Status s = DecodeValue(*member, out, key);
    if (!s.ok() && error_.ok()) error_ = s.error();
    return *this;
  }

  bool Has(std::string_view key) const;
  // After every field was asked for: an unknown member becomes an error.
  JsonFields& Strict();
  Status status() const { return error_.ok() ? OK() : Status(error_); }

 private:
  const Json* obj_ = nullptr;
  Error error_;
  std::vector<std::string> asked_;
};

// Parses `text` and decodes it into `out`.
template <typename T>
Status DecodeJson(std::string_view text, T& out) {
  TAVREL_ASSIGN_OR_RETURN(Json j, ParseJson(text));
  return DecodeValue(j, out, "");
}

// ---- encoding ----

inline Json ToJsonValue(const std::string& s) { return Json(s); }
inline Json ToJsonValue(const char* s) { return Json(std::string(s)); }
inline Json ToJsonValue(bool b) { return Json(b); }
inline Json ToJsonValue(int64_t v) { return Json(v); }
inline Json ToJsonValue(int32_t v) { return Json(static_cast<int64_t>(v)); }
inline Json ToJsonValue(uint64_t v) { return Json(v); }
inline Json ToJsonValue(double v) { return Json(v); }
inline Json ToJsonValue(const Json& j) { return j; }
Json ToJsonValue(const Time& t);  // RFC 3339 with up to nine fraction digits

template <typename T>
auto ToJsonValue(const T& v) -> decltype(ToJson(v)) {
  return ToJson(v);
}

// A list written as [] (also when empty).
template <typename T>
Json ToJsonValue(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& item : v) out.push_back(ToJsonValue(item));
  return out;
}

// A map written as an object with sorted keys (also when empty).
template <typename T>
Json ToJsonValue(const std::map<std::string, T>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = ToJsonValue(v);
  return out;
}

template <typename T>
Json ToJsonValue(const std::optional<T>& v) {
  return v ? ToJsonValue(*v) : Json(nullptr);
}

// A list that is null when empty (an absent list).
template <typename T>
Json ListOrNull(const std::vector<T>& v) {
  return v.empty() ? Json(nullptr) : ToJsonValue(v);
}
// A map that is null when empty.
template <typename T>
Json MapOrNull(const std::map<std::string, T>& m) {
  return m.empty() ? Json(nullptr) : ToJsonValue(m);
}

template <typename T>
std::string EncodeJson(const T& v, int indent = -1) {
  return DumpJson(ToJsonValue(v), indent);
}

}  // namespace tavrel
