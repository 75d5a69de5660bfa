// File pictures: the small pictures the project page shows beside project
// files, as data URLs. Raster pictures (PNG, JPEG, GIF) come back as PNGs at
// most 160 pixels on their longer side, SVG drawings as they are, and
// zip-based documents give the thumbnail they carry. A file without a usable
// picture gives the empty text.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::filepicture {

// "no picture of this file": the file has no usable picture (by its kind,
// its size or its content). Compared by identity.
const Error& ErrNoPicture();

struct Drawing {
  std::string mediaType;  // "image/png" or "image/svg+xml"
  std::string bytes;
};

// The picture of the file at `path` (links followed), or ErrNoPicture.
Result<Drawing> Draw(const std::string& path);
// Draw as "data:<media type>;base64,<bytes>".
Result<std::string> DataURL(const std::string& path);

// Data URLs of the last 128 files drawn, keyed by path, size and
// modification time. Safe for use from several threads; the drawing itself
// runs outside the lock.
class Cache {
 public:
  static constexpr size_t kCapacity = 128;

  // The file's data URL; empty when it has no picture. Missing or
  // unreadable files are errors and are not remembered.
  Result<std::string> Picture(const std::string& path);

 private:
  struct cacheKey {
    std::string path;
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds since the Unix epoch
    auto operator<=>(const cacheKey&) const = default;
  };

  void store(const cacheKey& key, const std::string& text);

  std::mutex mu_;
  std::map<cacheKey, std::string> entries_;
  std::deque<cacheKey> order_;  // oldest stored first
};

}  // namespace tavrel::filepicture
