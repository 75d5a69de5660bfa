// The one place the stb image headers are compiled: decoding of PNG, JPEG
// and GIF, and PNG encoding, from and to memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The largest single allocation the decoder may make on this thread. The
// decoder grows its zlib output without bound (up to 4 GB), so a small PNG
// whose pixel data inflates far past what its header implies would take
// that much memory; the cap ties every buffer to the header's size.
thread_local size_t decodeAllocationCap = SIZE_MAX;

void* cappedMalloc(size_t n) { return n > decodeAllocationCap ? nullptr : std::malloc(n); }
void* cappedRealloc(void* p, size_t n) {
  return n > decodeAllocationCap ? nullptr : std::realloc(p, n);
}

}  // namespace

#define STBI_MALLOC(sz) cappedMalloc(sz)
#define STBI_REALLOC(p, newsz) cappedRealloc(p, newsz)
#define STBI_FREE(p) std::free(p)
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "filepicture/internal.h"

namespace tavrel::filepicture {

namespace {

const stbi_uc* bytesOf(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }

bool fitsInt(std::string_view b) { return b.size() <= static_cast<size_t>(INT32_MAX); }

// The decoder builds each JPEG Huffman table into room for 256 codes
// without checking the table's declared count first; a DHT segment that
// declares more writes past the table. This walks the markers the way the
// decoder reads them (fill bytes, segments by their length, entropy-coded
// data up to the next marker) and refuses a file with such a table.
bool jpegTablesFit(std::string_view b) {
  const auto at = [&](size_t i) -> unsigned { return i < b.size() ? static_cast<uint8_t>(b[i]) : 0u; };
  size_t pos = 0;
  bool first = true;
  while (pos < b.size()) {
    if (at(pos) != 0xFF) {
      if (first) return true;  // not a JPEG stream
      ++pos;                   // entropy-coded data or stray bytes
      continue;
    }
    while (pos < b.size() && at(pos) == 0xFF) ++pos;
    if (pos >= b.size()) return true;
    const unsigned m = at(pos++);
    if (first) {
      if (m != 0xD8) return true;
      first = false;
      continue;
    }
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
    if (m == 0xD9) return true;
    const size_t length = (at(pos) << 8) | at(pos + 1);
    if (m == 0xC4) {
      size_t q = pos + 2;
      long left = static_cast<long>(length) - 2;
      while (left > 0 && q < b.size()) {
        size_t n = 0;
        for (size_t i = 0; i < 16; ++i) n += at(q + 1 + i);
        if (n > 256) return false;
        q += 17 + n;
        left -= static_cast<long>(17 + n);
      }
    }
    pos += length < 2 ? 2 : length;
  }
  return true;
}

}  // namespace

bool readImageInfo(std::string_view bytes, ImageInfo& info) {
  if (!fitsInt(bytes)) return false;
  if (!jpegTablesFit(bytes)) return false;
  int comp = 0;
  return stbi_info_from_memory(bytesOf(bytes), static_cast<int>(bytes.size()), &info.width,
                               &info.height, &comp) == 1;
}

void Decoded::Free::operator()(uint8_t* p) const { stbi_image_free(p); }

bool decodeImage(std::string_view bytes, Decoded& out) {
  ImageInfo info;
  if (!readImageInfo(bytes, info) || info.width <= 0 || info.height <= 0) return false;
  // A sound picture needs at most 8 bytes a pixel and a few a row (16-bit
  // RGBA with a filter byte a row), and the zlib buffer may double past the
  // decoder's first guess; 24 bytes a pixel leaves room for all of that.
  const uint64_t px = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height);
  const uint64_t cap = 24 * px + 64 * static_cast<uint64_t>(info.height) + (1u << 20);
  struct CapScope {
    explicit CapScope(uint64_t c) { decodeAllocationCap = c < SIZE_MAX ? c : SIZE_MAX; }
    ~CapScope() { decodeAllocationCap = SIZE_MAX; }
  } scope(cap);
  int w = 0, h = 0, comp = 0;
  stbi_uc* data = stbi_load_from_memory(bytesOf(bytes), static_cast<int>(bytes.size()), &w, &h,
                                        &comp, 4);
  if (data == nullptr) return false;
  if (w != info.width || h != info.height) {
    stbi_image_free(data);
    return false;
  }
  out.pixels.reset(data);
  out.width = w;
  out.height = h;
  return true;
}

Result<std::string> encodePNG(const RGBA& picture) {
  bool opaque = true;
  for (size_t i = 3; i < picture.pixels.size(); i += 4) {
    if (picture.pixels[i] != 255) {
      opaque = false;
      break;
    }
  }
  const unsigned char* rows = picture.pixels.data();
  std::vector<uint8_t> rgb;
  int comp = 4;
  if (opaque) {
    comp = 3;
    rgb.resize(picture.pixels.size() / 4 * 3);
    for (size_t i = 0, j = 0; i < picture.pixels.size(); i += 4, j += 3) {
      std::memcpy(&rgb[j], &picture.pixels[i], 3);
    }
    rows = rgb.data();
  }
  int len = 0;
  unsigned char* png = stbi_write_png_to_mem(rows, picture.width * comp, picture.width,
                                             picture.height, comp, &len);
  if (png == nullptr) return Error("the PNG encoder failed");
  std::string out(reinterpret_cast<const char*>(png), static_cast<size_t>(len));
  STBIW_FREE(png);
  return out;
}

}  // namespace tavrel::filepicture
