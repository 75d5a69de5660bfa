// PNG pictures of the common kinds (8 bits a sample, not interlaced) with
// libdeflate, whose inflate runs well ahead of the general decoder's; the
// rest go to the general decoder.
#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filepicture/internal.h"

namespace tavrel::filepicture {

namespace {

// Turns the bytes of an 8-bit, non-interlaced PNG into an RGBA buffer obtained from malloc.
// Control runs straight through decodePNG: header checks, a walk over the chunks that gathers
// palette, transparency and compressed data, one inflate of the joined data, then a pass that
// unfilters each row and widens it to four bytes a pixel. Rows must go top to bottom, because each
// one is restored from the finished row above it. Multi-byte PNG numbers are big-endian, hence the
// byte-wise reads.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Frees the decompressor on each way out of decodePNG, including the early failure returns.
struct DeflateFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Picks whichever of left (a), above (b) and upper left (c) lies nearest to a + b - c. With a=10,
// b=20, c=12 the estimate is 18, the distances are 8, 2 and 6, and 20 is returned. Ties must go to
// a, then b, then c, as the encoder did, or the row decodes wrongly.
unsigned char paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  if (pb <= pc) return static_cast<unsigned char>(b);
  return static_cast<unsigned char>(c);
}

// Undoes one row's filter in place; `prior` is the row above (zeros for
// the first). False for an unknown filter.
bool unfilter(unsigned char filter, unsigned char* row, const unsigned char* prior, size_t n, size_t bpp) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      // Runs forward so that row[i - bpp] is already restored. The sum wraps modulo 256: 250 + 10
      // gives 4.
      for (size_t i = bpp; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
      return true;
    case 3:
      // The first pixel has no left neighbour, which counts as zero, so only half of the byte
      // above is added.
      for (size_t i = 0; i < bpp && i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + (prior[i] >> 1));
      for (size_t i = bpp; i < n; ++i) {
        // The neighbours are added as int, so the sum keeps its ninth bit: 200 and 100 average to
        // 150.
        row[i] = static_cast<unsigned char>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
      }
      return true;
    case 4:
      // With left and upper left both zero the predictor always equals the byte above.
      for (size_t i = 0; i < bpp && i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
      for (size_t i = bpp; i < n; ++i) {
        row[i] = static_cast<unsigned char>(row[i] + paeth(row[i - bpp], prior[i], prior[i - bpp]));
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

// Writes `out` only on success. Once the signature matches, damaged input is Failed, while valid
// kinds left to the next decoder are Declined.
DecodeOutcome decodePNG(std::string_view bytes, Decoded& out) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!bytes.starts_with(kSignature)) return DecodeOutcome::Declined;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  // IHDR first, 13 bytes.
  if (size < 8 + 8 + 13 + 4 || be32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) {
    return DecodeOutcome::Failed;
  }
  const unsigned char* ihdr = data + 16;
  const uint32_t w = be32(ihdr), h = be32(ihdr + 4);
  const unsigned depth = ihdr[8], colour = ihdr[9];
  if (ihdr[10] != 0 || ihdr[11] != 0) return DecodeOutcome::Failed;
  // Other depths and interlaced pictures are rare: the general decoder
  // takes them.
  if (depth != 8 || ihdr[12] != 0) return DecodeOutcome::Declined;
  // At 8 bits a sample this is also the bytes per pixel, the distance unfilter looks back.
  size_t channels = 0;
  switch (colour) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return DecodeOutcome::Failed;
  }
  // The product is taken in 64 bits so it cannot wrap; 8000 x 8000 is exactly the limit and
  // passes.
  if (w == 0 || h == 0 || w > (1u << 24) || h > (1u << 24) ||
      static_cast<uint64_t>(w) * h > static_cast<uint64_t>(kPixelLimit)) {
    return DecodeOutcome::Failed;
  }

  // The chunks: the palette, transparency and the pixel data up to IEND.
  std::vector<unsigned char> compressed;
  unsigned char palette[256][4];
  size_t paletteSize = 0;
  bool hasKey = false;
  uint16_t key[3] = {0, 0, 0};
  // Entries start opaque, so those a shorter tRNS does not reach keep alpha 255.
  std::memset(palette, 0xFF, sizeof palette);
  size_t at = 8;
  bool ended = false;
  while (!ended) {
    // `at` never passes `size`, so the subtraction cannot wrap. Twelve bytes are the length, type
    // and checksum around a body; with 20 left, a body may hold at most 8.
    if (size - at < 12) return DecodeOutcome::Failed;
    const uint32_t length = be32(data + at);
    const unsigned char* type = data + at + 4;
    if (length > size - at - 12) return DecodeOutcome::Failed;
    const unsigned char* body = data + at + 8;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      // The bodies form one zlib stream that may be split at any byte, so they are joined before
      // inflating.
      compressed.insert(compressed.end(), body, body + length);
    } else if (std::memcmp(type, "PLTE", 4) == 0) {
      if (length % 3 != 0 || length / 3 > 256 || length == 0) return DecodeOutcome::Failed;
      paletteSize = length / 3;
      for (size_t i = 0; i < paletteSize; ++i) std::memcpy(palette[i], body + 3 * i, 3);
    } else if (std::memcmp(type, "tRNS", 4) == 0) {
      if (colour == 3) {
        // A tRNS with entries must follow its PLTE, since paletteSize is still 0 before it.
        if (length > paletteSize) return DecodeOutcome::Failed;
        for (size_t i = 0; i < length; ++i) palette[i][3] = body[i];
      } else if (colour == 0 && length == 2) {
        hasKey = true;
        key[0] = static_cast<uint16_t>((body[0] << 8) | body[1]);
      } else if (colour == 2 && length == 6) {
        hasKey = true;
        for (int i = 0; i < 3; ++i) key[i] = static_cast<uint16_t>((body[2 * i] << 8) | body[2 * i + 1]);
      } else {
        return DecodeOutcome::Failed;
      }
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      // In the next test, bit 0x20 is the lower-case bit of the type's first letter: such chunks
      // are optional and skipped. IHDR is exempt because the walk starts at it.
      ended = true;
    } else if ((type[0] & 0x20) == 0 && std::memcmp(type, "IHDR", 4) != 0) {
      return DecodeOutcome::Failed;  // a critical chunk this decoder does not know
    }
    at += 12 + static_cast<size_t>(length);
  }
  if (compressed.empty() || (colour == 3 && paletteSize == 0)) return DecodeOutcome::Failed;

  // Exactly the rows the header calls for: more data (a small file that
  // would inflate far past its picture) or less is refused.
  const size_t stride = static_cast<size_t>(w) * channels;
  // Each row is preceded by its filter byte: a 3 x 2 RGB picture has a stride of 9 and needs 20
  // bytes.
  std::vector<unsigned char> raw(static_cast<size_t>(h) * (stride + 1));
  std::unique_ptr<libdeflate_decompressor, DeflateFree> inflater(libdeflate_alloc_decompressor());
  if (!inflater) return DecodeOutcome::Failed;
  // Passing null for the actual size makes libdeflate report output shorter than the buffer as an
  // error.
  if (libdeflate_zlib_decompress(inflater.get(), compressed.data(), compressed.size(), raw.data(), raw.size(),
                                 nullptr) != LIBDEFLATE_SUCCESS) {
    return DecodeOutcome::Failed;
  }
  compressed = {};

  Decoded picture;
  picture.pixels.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 4)));
  if (!picture.pixels) return DecodeOutcome::Failed;
  std::vector<unsigned char> zeros(stride, 0);
  const unsigned char* prior = zeros.data();
  for (uint32_t y = 0; y < h; ++y) {
    unsigned char* line = raw.data() + static_cast<size_t>(y) * (stride + 1);
    unsigned char* row = line + 1;
    if (!unfilter(line[0], row, prior, stride, channels)) return DecodeOutcome::Failed;
    // Points into `raw`, which must therefore stay unresized until the loop ends.
    prior = row;
    uint8_t* q = picture.pixels.get() + static_cast<size_t>(y) * w * 4;
    switch (colour) {
      case 0:
        for (uint32_t x = 0; x < w; ++x, q += 4) {
          q[0] = q[1] = q[2] = row[x];
          // The key is 16 bits wide, so one above 255 matches no sample.
          q[3] = hasKey && row[x] == key[0] ? 0 : 255;
        }
        break;
      case 2:
        for (uint32_t x = 0; x < w; ++x, q += 4) {
          const unsigned char* p = row + 3 * x;
          q[0] = p[0];
          q[1] = p[1];
          q[2] = p[2];
          q[3] = hasKey && p[0] == key[0] && p[1] == key[1] && p[2] == key[2] ? 0 : 255;
        }
        break;
      case 3:
        for (uint32_t x = 0; x < w; ++x, q += 4) {
          // With a palette of 4, indices 0 to 3 pass and 4 fails the whole picture.
          if (row[x] >= paletteSize) return DecodeOutcome::Failed;
          std::memcpy(q, palette[row[x]], 4);
        }
        break;
      case 4:
        for (uint32_t x = 0; x < w; ++x, q += 4) {
          q[0] = q[1] = q[2] = row[2 * x];
          q[3] = row[2 * x + 1];
        }
        break;
      // Only colour 6 gets here; its rows are already RGBA, so stride equals w * 4.
      default:
        std::memcpy(q, row, stride);
        break;
    }
  }
  picture.width = static_cast<int>(w);
  picture.height = static_cast<int>(h);
  out = std::move(picture);
  return DecodeOutcome::Done;
}

}  // namespace tavrel::filepicture
