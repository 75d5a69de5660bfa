// JPEG pictures through libjpeg-turbo: the decoder scales while it decodes
// (its inverse DCT yields 1/2, 1/4 or 1/8 of each block), so a photo is
// never held at its full size, only at the size that still covers the box.
#include <turbojpeg.h>

#include <cstdlib>
#include <memory>

#include "filepicture/internal.h"

namespace tavrel::filepicture {

namespace {

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

bool isJPEG(std::string_view bytes) { return bytes.starts_with("\xFF\xD8\xFF"); }

}  // namespace

int jpegScaleDenominator(int width, int height, int box) {
  const int longer = width > height ? width : height;
  for (int denom : {8, 4, 2}) {
    // The decoder rounds a scaled side up.
    if ((longer + denom - 1) / denom >= box) return denom;
  }
  return 1;
}

DecodeOutcome decodeJPEG(std::string_view bytes, int box, Decoded& out) {
  if (!isJPEG(bytes) || bytes.size() > static_cast<size_t>(INT32_MAX)) return DecodeOutcome::Declined;
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  if (!tj) return DecodeOutcome::Failed;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), src, size, &width, &height, &subsampling, &colorspace) != 0) {
    return DecodeOutcome::Failed;
  }
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kPixelLimit) {
    return DecodeOutcome::Failed;
  }
  // The decoder gives CMYK pictures only as CMYK; the general decoder
  // converts them.
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return DecodeOutcome::Declined;
  const int denom = jpegScaleDenominator(width, height, box);
  const tjscalingfactor factor{1, denom};
  const int w = TJSCALED(width, factor);
  const int h = TJSCALED(height, factor);
  Decoded picture;
  picture.pixels.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 4)));
  if (!picture.pixels) return DecodeOutcome::Failed;
  // LIMITSCANS refuses a progressive file with an absurd number of scans
  // (it would take minutes of CPU for a few kilobytes). A warning (say, a
  // file cut short) still leaves a picture, shown as far as it goes.
  if (tjDecompress2(tj.get(), src, size, picture.pixels.get(), w, w * 4, h, TJPF_RGBA,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    return DecodeOutcome::Failed;
  }
  picture.width = w;
  picture.height = h;
  out = std::move(picture);
  return DecodeOutcome::Done;
}

}  // namespace tavrel::filepicture
