// Reading the free-form JSON answers of a capsule (internal to session).
// Members are looked up by their exact name, and each counts only when it
// has the expected type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavrel::session {

// The member `key` of an object, or nullptr (also when `obj` is no object).
const Json* member(const Json& obj, std::string_view key);
// True when the member is the boolean true.
bool isTrue(const Json& obj, std::string_view key);
// The member when it is a text, else "".
std::string textMember(const Json& obj, std::string_view key);
// A JSON number cut to a whole number (saturating at the int64 range).
int64_t wholeNumber(const Json& number);
// A body as a JSON object: an empty body and null give {}; nullopt for
// anything that is not an object.
std::optional<Json> decodeObject(std::string_view body);

}  // namespace tavrel::session
