// A record's fields listed once, for reading and writing alike:
//
//   TAVREL_JSON_RECORD(Card,
//       f("title", r.Title)("layout", r.Layout)("shown", r.Shown, JsonAlways))
//
// defines FromJson and ToJson of Card (see the macros at the end). Where a
// record needs more than its list, the list is a value of its own:
//
//   constexpr auto kCardFields = [](auto& f, auto& r) { f("title", r.Title); };
//   Status FromJson(const Json& j, Card& out) {
//     TAVREL_TRY(ReadJsonRecord(j, out, kCardFields));
//     return checkCard(out);
//   }
//   Json ToJson(const Card& v) { return WriteJsonRecord(v, kCardFields); }
//
// Reading follows JsonFields: keys without regard to letter case, unknown
// keys ignored unless the reader is strict, an absent key or a null leaves
// the field as it was, the first error wins. Writing puts the members in the
// order of the list and leaves a field out when it is empty: a text "", a
// number 0, a flag false, an empty list or map, an absent optional, a null;
// a nested record is always written. A field may carry rules (combined with |):
//   JsonAlways       written whatever it holds
//   JsonNullIfEmpty  an empty list or map written as null
//   JsonWriteOnly    written, never read (what the reader works out itself)
//   JsonReadOnly     read, never written
// A rule on its own, f(JsonAlways), is the omission rule of the fields after
// it that name none (until f(JsonOmitEmpty)).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace tavrel {

struct JsonRule {
  unsigned bits = 0;  // 0: left out when empty
  constexpr JsonRule operator|(JsonRule o) const { return JsonRule{bits | o.bits}; }
  constexpr bool Has(JsonRule o) const { return (bits & o.bits) != 0; }
};

inline constexpr JsonRule JsonOmitEmpty{0};
inline constexpr JsonRule JsonAlways{1};
inline constexpr JsonRule JsonNullIfEmpty{2};
inline constexpr JsonRule JsonWriteOnly{4};
inline constexpr JsonRule JsonReadOnly{8};

namespace internal {

template <typename T>
struct IsJsonContainer : std::false_type {};
template <typename T>
struct IsJsonContainer<std::vector<T>> : std::true_type {};
template <typename T>
struct IsJsonContainer<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsJsonOptional : std::false_type {};
template <typename T>
struct IsJsonOptional<std::optional<T>> : std::true_type {};

template <typename T>
inline constexpr bool kJsonHasEmpty =
    std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Json> ||
    IsJsonContainer<T>::value || IsJsonOptional<T>::value;

template <typename T>
bool JsonFieldEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else if constexpr (IsJsonOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <typename T>
Json JsonFieldValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Json(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Json(static_cast<uint64_t>(v));
  } else {
    return ToJsonValue(v);
  }
}

}  // namespace internal

// Walks a field list, reading each field from one JSON object.
class JsonRecordReader {
 public:
  explicit JsonRecordReader(const Json& j) : fields_(j) {}

  template <typename T>
  JsonRecordReader& operator()(std::string_view key, T& out, JsonRule rule = {}) {
    if (!rule.Has(JsonWriteOnly)) fields_(key, out);
    return *this;
  }

  JsonRecordReader& operator()(JsonRule) { return *this; }

  bool Has(std::string_view key) const { return fields_.Has(key); }
  JsonRecordReader& Strict() {
    fields_.Strict();
    return *this;
  }
  Status status() const { return fields_.status(); }

 private:
  JsonFields fields_;
};

// Walks a field list, writing each field that is not left out.
class JsonRecordWriter {
 public:
  template <typename T>
  JsonRecordWriter& operator()(const char* key, const T& v, JsonRule rule = {}) {
    if (rule.Has(JsonReadOnly)) return *this;
    if (!rule.Has(JsonAlways | JsonNullIfEmpty)) rule = rule | omission_;
    if (rule.Has(JsonAlways)) {
      j_[key] = internal::JsonFieldValue(v);
      return *this;
    }
    if constexpr (!internal::kJsonHasEmpty<T>) {
      j_[key] = internal::JsonFieldValue(v);  // a nested record has no empty form
    } else if (rule.Has(JsonNullIfEmpty)) {
      j_[key] = internal::JsonFieldEmpty(v) ? Json(nullptr) : internal::JsonFieldValue(v);
    } else if (!internal::JsonFieldEmpty(v)) {
      j_[key] = internal::JsonFieldValue(v);
    }
    return *this;
  }

  // The omission rule of the fields that follow and name none.
  JsonRecordWriter& operator()(JsonRule omission) {
    omission_ = JsonRule{omission.bits & (JsonAlways | JsonNullIfEmpty).bits};
    return *this;
  }

  Json& json() { return j_; }
  Json Take() { return std::move(j_); }

 private:
  Json j_ = Json::object();
  JsonRule omission_;
};

template <typename T, typename Fields>
Status ReadJsonRecord(const Json& j, T& out, const Fields& fields) {
  JsonRecordReader f(j);
  fields(f, out);
  return f.status();
}

// As ReadJsonRecord; a member that the list does not hold is an error.
template <typename T, typename Fields>
Status ReadJsonRecordStrict(const Json& j, T& out, const Fields& fields) {
  JsonRecordReader f(j);
  fields(f, out);
  return f.Strict().status();
}

template <typename T, typename Fields>
Json WriteJsonRecord(const T& v, const Fields& fields) {
  JsonRecordWriter f;
  fields(f, v);
  return f.Take();
}

}  // namespace tavrel

// Defines a record's FromJson and ToJson, in the record's own namespace, by
// one field list walked with `f` over the record `r`:
//   TAVREL_JSON_RECORD(Card,
//       f("title", r.Title)("shown", r.Shown, JsonAlways)("bounds", r.Bounds)
//        ("seen", r.Seen, JsonReadOnly))
// TAVREL_JSON_READER and TAVREL_JSON_WRITER define one direction only; the
// STRICT forms read with a strict reader (a member that the list does not
// hold is an error).
#define TAVREL_JSON_RECORD(Type, ...) \
  TAVREL_JSON_READ_BY_(Type, ReadJsonRecord, __VA_ARGS__) TAVREL_JSON_WRITER(Type, __VA_ARGS__)
#define TAVREL_JSON_STRICT_RECORD(Type, ...)                        \
  TAVREL_JSON_READ_BY_(Type, ReadJsonRecordStrict, __VA_ARGS__) \
  TAVREL_JSON_WRITER(Type, __VA_ARGS__)
#define TAVREL_JSON_READER(Type, ...) TAVREL_JSON_READ_BY_(Type, ReadJsonRecord, __VA_ARGS__)
#define TAVREL_JSON_STRICT_READER(Type, ...) \
  TAVREL_JSON_READ_BY_(Type, ReadJsonRecordStrict, __VA_ARGS__)
#define TAVREL_JSON_WRITER(Type, ...)                                               \
  ::tavrel::Json ToJson(const Type& v) {                                            \
    return ::tavrel::WriteJsonRecord(v, [](auto& f, auto& r) { __VA_ARGS__; });     \
  }
#define TAVREL_JSON_READ_BY_(Type, read, ...)                                       \
  ::tavrel::Status FromJson(const ::tavrel::Json& j, Type& out) {                   \
    return ::tavrel::read(j, out, [](auto& f, auto& r) { __VA_ARGS__; });           \
  }
