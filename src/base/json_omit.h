// Members written only when they hold something: the keys a record leaves
// out when its text is empty, its number 0 or its flag false.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace tavrel {

inline void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

inline void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

inline void PutNumber(Json& j, const char* key, double v) {
  if (v != 0) j[key] = v;
}

inline void PutFlag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace tavrel
