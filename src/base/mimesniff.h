// Content-type sniffing of a file's head by the WHATWG MIME Sniffing
// Standard, as HTTP servers commonly apply it: looks at the first 512 bytes
// and always gives a type ("application/octet-stream" when nothing fits).
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

inline constexpr size_t kSniffLen = 512;

std::string DetectContentType(std::string_view data);

}  // namespace tavrel
