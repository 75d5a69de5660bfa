// Steps of the file pictures that the component's files and tests share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filepicture/filepicture.h"

namespace tavrel::filepicture {

inline constexpr int64_t kSVGLimit = 2097152;
inline constexpr int64_t kRasterLimit = 67108864;
inline constexpr int64_t kMemberLimit = 8388608;
inline constexpr int64_t kPixelLimit = 64000000;
inline constexpr size_t kHeadLimit = 4096;
inline constexpr int kBox = 160;

// A borrowed 8-bit, non-premultiplied RGBA picture, rows top to bottom.
struct PixelView {
  int width = 0;
  int height = 0;
  const uint8_t* pixels = nullptr;  // width * height * 4
};

// An 8-bit, non-premultiplied RGBA picture, rows top to bottom.
struct RGBA {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4

  PixelView view() const { return {width, height, pixels.data()}; }
};

// A decoded picture in the decoder's own buffer (never copied: a large one
// holds hundreds of megabytes).
struct Decoded {
  struct Free {
    void operator()(uint8_t* p) const;
  };
  int width = 0;
  int height = 0;
  std::unique_ptr<uint8_t, Free> pixels;

  PixelView view() const { return {width, height, pixels.get()}; }
};

// Whether a file's head holds an SVG drawing.
bool looksLikeSVG(std::string_view head);
// Decodes a PNG, JPEG or GIF (first frame), boxes it to 160 pixels and
// encodes it as PNG. ErrNoPicture for anything that does not decode or has
// more than 64,000,000 pixels.
Result<Drawing> drawSmall(std::string_view bytes);
// The picture with its longer side at most `box`, each target pixel the
// truncated average of its source block.
// A picture within the box is copied unchanged.
RGBA scaleDown(PixelView src, int box);

// The picture decoded for a box: a JPEG at the smallest of 1/8, 1/4, 1/2
// or full size that still covers the box (jpeg.cpp), a PNG whole (png.cpp),
// anything else whole (stb.cpp); false on failure.
bool decodeForBox(std::string_view bytes, int box, Decoded& out);

// ---- the JPEG layer (jpeg.cpp) ----

// The denominator (8, 4, 2 or 1) of the smallest scale of a width x height
// JPEG whose longer side still holds `box` pixels.
int jpegScaleDenominator(int width, int height, int box);
// What a format's own decoder made of some bytes: Declined for bytes it
// leaves to the next decoder.
enum class DecodeOutcome { Done, Failed, Declined };
// Decodes a JPEG scaled for the box as RGBA. Declined for other formats
// and CMYK pictures.
DecodeOutcome decodeJPEG(std::string_view bytes, int box, Decoded& out);

// ---- the PNG layer (png.cpp) ----

// Decodes a PNG of 8 bits a sample, not interlaced, whole as RGBA.
// Declined for other formats, other depths and interlaced pictures.
DecodeOutcome decodePNG(std::string_view bytes, Decoded& out);

// ---- the stb layer (stb.cpp) ----

struct ImageInfo {
  int width = 0;
  int height = 0;
};
// The format's header only: false when it is no PNG, JPEG or GIF.
bool readImageInfo(std::string_view bytes, ImageInfo& info);
// The whole picture (a GIF's first frame) as RGBA; false on failure.
bool decodeImage(std::string_view bytes, Decoded& out);
// PNG bytes of the picture: RGB when it is fully opaque, else RGBA.
Result<std::string> encodePNG(const RGBA& picture);

}  // namespace tavrel::filepicture
