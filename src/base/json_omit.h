// Members written only when they hold something: the keys a record leaves
// out when its text is empty or its number is 0.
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

}  // namespace tavrel
