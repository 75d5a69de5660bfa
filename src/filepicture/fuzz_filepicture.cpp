// Feeds untrusted bytes to the picture decoders and the SVG sniffing; a
// picture that draws must come back as a PNG within the box.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filepicture/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::filepicture;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)looksLikeSVG(bytes.substr(0, kHeadLimit));
  auto drawn = drawSmall(bytes);
  if (drawn.ok()) {
    ImageInfo info;
    if (drawn->mediaType != "image/png" || !readImageInfo(drawn->bytes, info) ||
        info.width > kBox || info.height > kBox) {
      std::abort();
    }
  }
  return 0;
}
