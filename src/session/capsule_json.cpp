/*
 * Reads JSON leniently: isTrue and textMember go through member, so an absent key and a member of
 * the wrong type give the same false or empty text. wholeNumber cuts numbers to int64, and
 * decodeObject admits only an object, null or an empty body.
 */
#include "session/capsule_json.h"

#include <cmath>
#include <limits>

namespace tavrel::session {

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

bool isTrue(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string textMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t wholeNumber(const Json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), kMax));
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number()) return 0;
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // Casting a double outside the int64 range is undefined, so values from 9.2e18 up, infinity
  // included, become kMax first; 3.9 passes and gives 3.
  if (d >= 9.2e18) return kMax;
  if (d <= -9.2e18) return kMin;
  return static_cast<int64_t>(d);
}

std::optional<Json> decodeObject(std::string_view body) {
  if (body.empty()) return Json::object();
  auto j = ParseJson(body);
  if (!j.ok()) return std::nullopt;
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace tavrel::session
