/*
 * Checks scaling, the decoders, Draw, DataURL and Cache against files made on the spot in a
 * temporary folder. The helpers build their input in memory: plain PNGs and JPEGs through
 * encoders, GIFs and unusual PNGs byte by byte, and zip archives whose headers can be found again
 * and patched in place. Drawn PNGs are decoded by the general decoder and compared by size or
 * pixels. The cache tests rewrite a file under an unchanged size and time, so old text proves a
 * hit and new text a miss.
 */
#include "filepicture/filepicture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <zlib.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/test_support.h"
#include "base/zip.h"
#include "filepicture/internal.h"

namespace tavrel::filepicture {
namespace {

using tavrel::testing::TempDir;

// ---- pictures made for the tests ----

RGBA makePicture(int w, int h, uint8_t alpha = 255) {
  RGBA p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p.pixels[(static_cast<size_t>(y) * w + x) * 4];
      // The colours depend on the position, so swapped axes or a shifted row would show in a
      // comparison. The casts wrap: x = 40 in row 0 gives 280, stored as 24.
      q[0] = static_cast<uint8_t>(x * 7 + y);
      q[1] = static_cast<uint8_t>(y * 3);
      q[2] = static_cast<uint8_t>(x ^ y);
      q[3] = alpha;
    }
  }
  return p;
}

// ASSERT cannot be used in a function that returns a value, so a failed encode is recorded with
// EXPECT and the text comes back empty.
std::string png(const RGBA& p) {
  auto bytes = encodePNG(p);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : "";
}

// The encoder hands its output over in pieces through a plain function pointer. The lambda can
// therefore capture nothing and reaches the string through ctx.
std::string jpeg(const RGBA& p) {
  std::string out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
      },
      &out, p.width, p.height, 4, p.pixels.data(), 90);
  return out;
}

// A GIF of 2x2-pixel frames over a four-colour palette, each frame given as
// palette indexes. The LZW stream restarts every two codes so that the code
// width stays at three bits.
std::string gif(const std::vector<std::vector<uint8_t>>& frames) {
  std::string g = "GIF89a";
  g += std::string("\x02\x00\x02\x00", 4);
  g += std::string("\xF1\x00\x00", 3);  // global table of 4 colours
  g += std::string("\xFF\x00\x00" "\x00\xFF\x00" "\x00\x00\xFF" "\xFF\xFF\xFF", 12);
  for (const auto& indexes : frames) {
    // The image descriptor: position 0,0, size 2x2, and no palette of the frame's own, so the
    // indexes refer to the global table.
    g += std::string("\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);
    g += '\x02';  // minimum code size
    std::vector<int> codes;
    for (size_t i = 0; i < indexes.size(); ++i) {
      // With a minimum code size of 2, the palette takes codes 0 to 3, 4 is clear and 5 is end.
      // The frame {0, 1, 2, 3} becomes 4 0 1 4 2 3 5, which is 21 bits or three bytes.
      if (i % 2 == 0) codes.push_back(4);  // clear
      codes.push_back(indexes[i]);
    }
    codes.push_back(5);  // end
    std::string data;
    uint32_t acc = 0;
    int bits = 0;
    for (int c : codes) {
      // Codes are packed from the lowest bit up. The first three codes 4, 0, 1 give 4 + (1 << 6) =
      // 0x44 as the first byte, with one bit carried over.
      acc |= static_cast<uint32_t>(c) << bits;
      bits += 3;
      while (bits >= 8) {
        data += static_cast<char>(acc & 0xFF);
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) data += static_cast<char>(acc & 0xFF);
    // All data goes into one sub-block, whose length is a single byte, so a frame may hold at most
    // 255 bytes of codes. The zero after it ends the frame's data.
    g += static_cast<char>(data.size());
    g += data;
    g += '\0';
  }
  g += ';';
  return g;
}

// A PNG put together by hand: `raw` is the filtered scanline data, which
// may run past what the header calls for.
std::string handPNG(uint32_t w, uint32_t h, uint8_t colorType, uint8_t interlace,
                    const std::string& raw,
                    const std::vector<std::pair<std::string, std::string>>& chunksBefore = {}) {
  // PNG stores its numbers with the highest byte first.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    // The checksum covers the chunk's type and data but not its length.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
  };
  std::string ihdr = be32(w) + be32(h);
  // The five bytes after the size are bit depth 8, colour type, compression 0, filter method 0 and
  // interlacing.
  ihdr += std::string{8, static_cast<char>(colorType), 0, 0, static_cast<char>(interlace)};
  // compressBound gives the worst case. compress2 then writes the true length back into len, and
  // the buffer is cut to it.
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  EXPECT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(z.data()), &len,
                            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9));
  z.resize(len);
  std::string before;
  for (const auto& [type, data] : chunksBefore) before += chunk(type, data);
  // The pixel data in two IDAT chunks, as encoders often split it.
  const size_t half = z.size() / 2;
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + before + chunk("IDAT", z.substr(0, half)) +
         chunk("IDAT", z.substr(half)) + chunk("IEND", "");
}

// Takes one argument and uses the general decodeImage, unlike the two-argument decodePNG that the
// Png tests examine. A fault in that decoder therefore cannot hide itself when drawn files are
// checked.
Decoded decodePNG(const std::string& bytes) {
  Decoded d;
  EXPECT_TRUE(decodeImage(bytes, d));
  return d;
}

// A failed ASSERT leaves only this helper and marks the test as failed; the calling test still
// runs on.
void put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(WriteFileAtomic(path, data, 0644).ok());
}

// A drawn PNG's decoded pixels.
Decoded drawnPNG(const std::string& path) {
  auto d = Draw(path);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message());
  if (!d.ok()) return {};
  EXPECT_EQ(d->mediaType, "image/png");
  return decodePNG(d->bytes);
}

// Tells the expected lack of a picture from other errors, which tests for damaged or missing files
// rely on. The error is only asked for once ok() is false.
bool noPicture(const Result<Drawing>& d) { return !d.ok() && Is(d.error(), ErrNoPicture()); }

// ---- scaling ----

TEST(ScaleDown, SizesOfTheBox) {
  // W and H are the expected size. The short side is cut, not rounded: 1000x10 gives 10*160/1000 =
  // 1, and 480x200 gives 66. For 161x1 the result would be 0 and is raised to 1.
  struct Case {
    int w, h, W, H;
  } cases[] = {
      {100, 50, 100, 50}, {160, 160, 160, 160}, {1000, 10, 160, 1}, {320, 320, 160, 160},
      {161, 1, 160, 1},   {3, 500, 1, 160},     {480, 200, 160, 66},
  };
  for (const Case& c : cases) {
    RGBA src = makePicture(c.w, c.h);
    RGBA out = scaleDown(src.view(), kBox);
    EXPECT_EQ(out.width, c.W) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.H) << c.w << "x" << c.h;
    ASSERT_EQ(out.pixels.size(), static_cast<size_t>(c.W) * c.H * 4);
    // A picture that already fits must come back byte for byte, not averaged.
    if (c.w <= kBox && c.h <= kBox) {
      EXPECT_EQ(out.pixels, src.pixels);
    }
  }
}

TEST(ScaleDown, EachPixelIsTheTruncatedBlockAverage) {
  // 320x320: every target pixel averages a 2x2 block whose four pixels are
  // (0,200,1,0) (100,200,1,255) (50,0,1,255) (150,0,0,255): red 300/4 = 75,
  // green 400/4 = 100, blue 3/4 = 0 (truncated, not rounded) and alpha
  // 765/4 = 191; the transparent pixel's colour counts in full.
  RGBA src{320, 320, std::vector<uint8_t>(320 * 320 * 4)};
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < 320; ++x) {
      uint8_t* q = &src.pixels[(static_cast<size_t>(y) * 320 + x) * 4];
      q[0] = static_cast<uint8_t>((x % 2) * 100 + (y % 2) * 50);
      q[1] = y % 2 == 0 ? 200 : 0;
      q[2] = (x % 2 == 1 && y % 2 == 1) ? 0 : 1;
      q[3] = (x % 2 == 0 && y % 2 == 0) ? 0 : 255;
    }
  }
  RGBA out = scaleDown(src.view(), kBox);
  ASSERT_EQ(out.width, 160);
  ASSERT_EQ(out.height, 160);
  // The same 2x2 block repeats over the whole source, so all 160x160 target pixels must hold the
  // same four values.
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    ASSERT_EQ(out.pixels[i + 0], 75) << i;
    ASSERT_EQ(out.pixels[i + 1], 100) << i;
    ASSERT_EQ(out.pixels[i + 2], 0) << i;
    ASSERT_EQ(out.pixels[i + 3], 191) << i;
  }
}

TEST(ScaleDown, UnevenBlocksFollowTheTruncatedBounds) {
  // 400x1 to 160x1: target column x takes source columns x*400/160 up to
  // (x+1)*400/160, so blocks alternate between 2 and 3 columns.
  RGBA src{400, 1, std::vector<uint8_t>(400 * 4)};
  for (int x = 0; x < 400; ++x) {
    src.pixels[x * 4] = static_cast<uint8_t>(x % 256);
    src.pixels[x * 4 + 3] = 255;
  }
  RGBA out = scaleDown(src.view(), kBox);
  ASSERT_EQ(out.width, 160);
  for (int x = 0; x < 160; ++x) {
    // Target 1 covers columns 2 to 4 and averages to 9/3 = 3. Target 102 covers 255 and 256, whose
    // reds are 255 and the wrapped 0, giving 127.
    const int x0 = x * 400 / 160, x1 = (x + 1) * 400 / 160;
    int sum = 0;
    for (int s = x0; s < x1; ++s) sum += s % 256;
    EXPECT_EQ(out.pixels[x * 4], sum / (x1 - x0)) << x;
  }
}

// ---- drawing files ----

TEST(Draw, RasterFormatsComeBackAsBoxedPNGs) {
  TempDir dir;
  RGBA small = makePicture(100, 50);
  put(dir / "small.png", png(small));
  // The upper-case endings here and below need the extension to be compared in lower case.
  put(dir / "wide.PNG", png(makePicture(1000, 10)));
  put(dir / "photo.JPG", jpeg(makePicture(640, 480)));
  put(dir / "photo.jpeg", jpeg(makePicture(20, 30)));

  Decoded d = drawnPNG(dir / "small.png");
  ASSERT_EQ(d.width, 100);
  ASSERT_EQ(d.height, 50);
  // Nothing is scaled and PNG loses nothing, so the pixels must be identical. The JPEG files below
  // are lossy, and only their sizes are compared.
  EXPECT_EQ(0, std::memcmp(d.pixels.get(), small.pixels.data(), small.pixels.size()));

  d = drawnPNG(dir / "wide.PNG");
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 1);
  d = drawnPNG(dir / "photo.JPG");
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);
  d = drawnPNG(dir / "photo.jpeg");
  EXPECT_EQ(d.width, 20);
  EXPECT_EQ(d.height, 30);
}

// Four flat quarters: red, green / blue, white.
RGBA quarters(int w, int h) {
  RGBA p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  static const uint8_t kColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The index is row * 2 + column, each 0 or 1. With w = 10, x = 4 gives 8/10 = 0, the left
      // half, and x = 5 gives 10/10 = 1, the right half.
      const uint8_t* c = kColours[(y * 2 / h) * 2 + x * 2 / w];
      uint8_t* q = &p.pixels[(static_cast<size_t>(y) * w + x) * 4];
      std::memcpy(q, c, 3);
      q[3] = 255;
    }
  }
  return p;
}

// The longer side divided by the denominator and rounded up must still reach 160. 1273/8 rounds up
// to 160, so 8 will do; 1272/8 is 159, so it drops to 4. In the same way 319 allows 2 while 318
// needs the full size.
TEST(Jpeg, ScaleIsTheSmallestThatCoversTheBox) {
  struct Case {
    int w, h, denom;
  } cases[] = {{1280, 960, 8}, {960, 1280, 8}, {1273, 100, 8}, {1272, 100, 4}, {640, 640, 4},
               {639, 20, 4},   {600, 20, 2},   {319, 319, 2},  {318, 318, 1},  {160, 90, 1},   {20, 30, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(jpegScaleDenominator(c.w, c.h, kBox), c.denom) << c.w << "x" << c.h;
  }
}

// The final size must follow from the full picture, whatever reduced size was decoded on the way.
// 321x200 must give 200*160/321 = 99 rows. At 1279x1279 an eighth, rounded up, is just the 160 of
// the box, so there is nothing to spare.
TEST(Jpeg, ScaledDecodeKeepsTheBoxAndTheOrientationOfTheFullOne) {
  TempDir dir;
  struct Case {
    int w, h, W, H;
  } cases[] = {{2000, 1000, 160, 80}, {900, 1600, 90, 160}, {1279, 1279, 160, 160},
               {321, 200, 160, 99}};
  for (const Case& c : cases) {
    const std::string bytes = jpeg(quarters(c.w, c.h));
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg";
    put(dir / name, bytes);
    Decoded d = drawnPNG(dir / name);
    ASSERT_EQ(d.width, c.W) << name;
    ASSERT_EQ(d.height, c.H) << name;
    // Each corner keeps its quarter's colour.
    const std::pair<int, int> corners[4] = {{2, 2}, {c.W - 3, 2}, {2, c.H - 3}, {c.W - 3, c.H - 3}};
    static const int kWant[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (int i = 0; i < 4; ++i) {
      const uint8_t* p = d.pixels.get() + (static_cast<size_t>(corners[i].second) * c.W + corners[i].first) * 4;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], kWant[i][k], 24) << name << " corner " << i;
    }
    // And the whole picture matches the full-size decode, boxed.
    Decoded full;
    // The reference takes the long way, decoding every pixel and then averaging. The two ways
    // round differently, so the mean difference per channel value may go up to 4, out of 255.
    ASSERT_TRUE(decodeImage(bytes, full));
    RGBA whole = scaleDown(full.view(), kBox);
    ASSERT_EQ(whole.width, c.W);
    ASSERT_EQ(whole.height, c.H);
    double diff = 0;
    for (size_t i = 0; i < whole.pixels.size(); ++i) diff += std::abs(whole.pixels[i] - d.pixels.get()[i]);
    EXPECT_LT(diff / static_cast<double>(whole.pixels.size()), 4.0) << name;
  }
}

// Three quarters of the file still hold the size and part of the pixel data, so a picture of the
// full shape is drawn. The first 200 bytes end before any pixel data, and then there is nothing to
// show.
TEST(Jpeg, ACutShortFileShowsWhatItHolds) {
  TempDir dir;
  const std::string bytes = jpeg(quarters(800, 600));
  put(dir / "cut.jpg", bytes.substr(0, bytes.size() * 3 / 4));
  Decoded d = drawnPNG(dir / "cut.jpg");
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);
  put(dir / "header-only.jpg", bytes.substr(0, 200));
  EXPECT_TRUE(noPicture(Draw(dir / "header-only.jpg")));
}

// Byte 25 of a PNG is its colour type: 8 bytes of signature, 8 of chunk length and type, 8 of
// width and height, and 1 of bit depth come before it.
TEST(Draw, TransparencySurvivesAndOpaquePicturesDropAlpha) {
  TempDir dir;
  put(dir / "clear.png", png(makePicture(4, 4, 128)));
  put(dir / "solid.png", png(makePicture(4, 4, 255)));
  auto clear = Draw(dir / "clear.png");
  auto solid = Draw(dir / "solid.png");
  ASSERT_TRUE(clear.ok() && solid.ok());
  // Colour type in the IHDR chunk: 6 is RGBA, 2 is RGB.
  EXPECT_EQ(clear->bytes[25], 6);
  EXPECT_EQ(solid->bytes[25], 2);
  EXPECT_EQ(decodePNG(clear->bytes).pixels.get()[3], 128);
}

TEST(Draw, GifGivesItsFirstFrame) {
  TempDir dir;
  // The second frame is all white, so showing it, or mixing it into the first, would change the
  // first three pixels. The expected bytes are the palette's red, green, blue and white in order,
  // each with alpha 255.
  put(dir / "anim.gif", gif({{0, 1, 2, 3}, {3, 3, 3, 3}}));
  Decoded d = drawnPNG(dir / "anim.gif");
  ASSERT_EQ(d.width, 2);
  ASSERT_EQ(d.height, 2);
  const uint8_t want[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  EXPECT_EQ(0, std::memcmp(d.pixels.get(), want, sizeof want));
}

TEST(Draw, PixelDataPastTheHeaderIsRefusedBeforeItFillsMemory) {
  TempDir dir;
  const std::string pixel("\0\x10\x20\x30\xff", 5);  // filter byte, one RGBA pixel
  put(dir / "sound.png", handPNG(1, 1, 6, 0, pixel));
  // 64 KiB on disk that would inflate to 64 MiB for a 1x1 picture.
  put(dir / "bomb.png", handPNG(1, 1, 6, 0, pixel + std::string(64 << 20, '\0')));

  // The one-pixel file shows that hand-made PNGs of this kind are accepted, so the refusal of the
  // other one comes from its surplus data.
  Decoded d = drawnPNG(dir / "sound.png");
  ASSERT_EQ(d.width, 1);
  EXPECT_EQ(d.pixels.get()[2], 0x30);
  EXPECT_TRUE(noPicture(Draw(dir / "bomb.png")));
}

// Each case is decoded twice, by the code's own PNG decoder and by the general one, and the
// results must match. The first byte of each raw row is its filter. A tRNS chunk names one
// transparent value for grey and colour pictures, but lists alphas for a palette; the third
// palette entry has none listed and stays opaque.
TEST(Png, CommonKindsDecodeAsTheGeneralDecoderDoes) {
  using S = std::string;
  struct Case {
    const char* name;
    uint32_t w, h;
    uint8_t colour;
    S raw;
    std::vector<std::pair<S, S>> chunks;
  } cases[] = {
      {"grey with a key", 2, 2, 0, S("\0\x10\x20\0\x20\x10", 6), {{"tRNS", S("\0\x20", 2)}}},
      {"grey and alpha", 2, 1, 4, S("\0\x10\x80\x20\xff", 5), {}},
      {"colour with a key", 2, 1, 2, S("\0\1\2\3\4\5\6", 7), {{"tRNS", S("\0\4\0\5\0\6", 6)}}},
      {"palette with alpha", 3, 1, 3, S("\0\0\1\2", 4),
       {{"PLTE", S("\xff\0\0\0\xff\0\0\0\xff", 9)}, {"tRNS", S("\x40\x80", 2)}}},
      // Each filter once: none, sub, up, average, Paeth.
      {"every filter", 2, 5, 6,
       S("\0\x10\x20\x30\x40\x50\x60\x70\x80"
         "\1\x01\x02\x03\x04\x05\x06\x07\x08"
         "\2\x11\x12\x13\x14\x15\x16\x17\x18"
         "\3\x21\x22\x23\x24\x25\x26\x27\x28"
         "\4\x31\x32\x33\x34\x35\x36\x37\x38",
         45),
       {{"tEXt", "Comment\0made by hand"}}},
  };
  for (const Case& c : cases) {
    const std::string bytes = handPNG(c.w, c.h, c.colour, 0, c.raw, c.chunks);
    Decoded ours, general;
    // Done is required and not just a picture in the end: Declined would mean that the case had
    // gone to the general decoder after all.
    ASSERT_EQ(decodePNG(bytes, ours), DecodeOutcome::Done) << c.name;
    ASSERT_TRUE(decodeImage(bytes, general)) << c.name;
    ASSERT_EQ(ours.width, general.width) << c.name;
    ASSERT_EQ(ours.height, general.height) << c.name;
    EXPECT_EQ(0, std::memcmp(ours.pixels.get(), general.pixels.get(), static_cast<size_t>(c.w) * c.h * 4))
        << c.name;
  }
}

// These must give Failed and not Declined, because decodeForBox hands declined data to the general
// decoder for a second try. Filters run from 0 to 4, so 5 is unknown, and the capital first letter
// makes ABCD a critical chunk. Signature and IHDR take 33 bytes, so the cut at 40 falls in the
// header of the first IDAT chunk.
TEST(Png, DamagedDataIsRefused) {
  using S = std::string;
  const S row("\0\x10\x20\x30\xff", 5);
  struct Case {
    const char* name;
    S bytes;
  } cases[] = {
      {"a row short", handPNG(1, 2, 6, 0, row)},
      {"an unknown filter", handPNG(1, 1, 6, 0, S("\x05\x10\x20\x30\xff", 5))},
      {"an unknown critical chunk", handPNG(1, 1, 6, 0, row, {{"ABCD", "x"}})},
      {"a colour past the palette", handPNG(1, 1, 3, 0, S("\0\x02", 2), {{"PLTE", S("\0\0\0\1\1\1", 6)}})},
      {"cut short", handPNG(1, 1, 6, 0, row).substr(0, 40)},
  };
  for (const Case& c : cases) {
    Decoded d;
    EXPECT_EQ(decodePNG(c.bytes, d), DecodeOutcome::Failed) << c.name;
  }
  // Sixteen bits a sample and interlaced pictures go to the general decoder.
  S deep = handPNG(1, 1, 6, 0, row);
  // Byte 24 is the bit depth. The checksum of the IHDR chunk is left as it was, so the decoder has
  // to decline on the depth whether or not the checksum fits.
  deep[24] = 16;
  Decoded d;
  EXPECT_EQ(decodePNG(deep, d), DecodeOutcome::Declined);
  EXPECT_EQ(decodePNG(handPNG(1, 1, 6, 1, row), d), DecodeOutcome::Declined);
}

TEST(Draw, InterlacedPNG) {
  // Adam7: each pass's rows (filter byte 0) of the 8-bit grey picture
  // value(x, y); its filtered data is longer than a plain picture's.
  const int w = 200, h = 100;
  auto value = [](int x, int y) { return static_cast<uint8_t>(x * 5 + y * 3); };
  // Each pass is first column, first row, column step and row step. For 200x100 the first pass has
  // 13 rows of 25 pixels. All seven together have 188 rows, so there are 188 filter bytes where a
  // plain picture has 100.
  const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::string raw;
  for (const auto& p : passes) {
    for (int y = p[1]; y < h; y += p[3]) {
      raw += '\0';
      for (int x = p[0]; x < w; x += p[2]) raw += static_cast<char>(value(x, y));
    }
  }
  Decoded d;
  ASSERT_TRUE(decodeImage(handPNG(w, h, 0, 1, raw), d));
  ASSERT_EQ(d.width, w);
  ASSERT_EQ(d.height, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A grey sample is spread over the colour channels, so the red byte alone shows whether each
      // pixel landed in its place.
      ASSERT_EQ(d.pixels.get()[(y * w + x) * 4], value(x, y)) << x << "," << y;
    }
  }
}

TEST(Draw, NoPictureCases) {
  TempDir dir;
  put(dir / "broken.png", "\x89PNG\r\n\x1a\n not really");
  // The extension decides before the content does, so this file is treated as a raster picture and
  // not opened as an archive.
  put(dir / "zip.png", "PK\x03\x04 a zip named as a picture");
  put(dir / "notes.txt", "just text, <svg> later");
  // The XML declaration is a valid lead, but the tag comes after 4096 blanks and so lies outside
  // the part of the file that is searched.
  put(dir / "page.xml", "<?xml version=\"1.0\"?>" + std::string(4096, ' ') + "<svg/>");
  // Content is only examined for zip archives and SVG, so a PNG signature without a matching
  // extension does not count.
  put(dir / "noextension", "\x89PNG\r\n\x1a\n");
  // Only the text after the last dot matters, here ".d", although the content is a good PNG.
  put(dir / "a.png.d", png(makePicture(2, 2)));
  ASSERT_TRUE(MakeDirs(dir / "folder.png", 0755).ok());
  // Header says 8001x8000: over the pixel limit, so nothing is decoded.
  RGBA tiny = makePicture(1, 1);
  std::string huge = png(tiny);
  // Width and height start at byte 16 of a PNG. 0x1F41 is 8001 and 0x1F40 is 8000, which makes
  // 64,008,000 pixels.
  const uint8_t dims[8] = {0, 0, 0x1F, 0x41, 0, 0, 0x1F, 0x40};
  huge.replace(16, 8, reinterpret_cast<const char*>(dims), 8);
  put(dir / "huge.png", huge);
  // Opening a pipe for reading waits for a writer, so this test would hang if the file type were
  // not checked before the .svg extension.
  ASSERT_EQ(0, ::mkfifo((dir / "pipe.svg").c_str(), 0600));
  // A Huffman table declaring more than 256 codes (it would be written past
  // the decoder's table).
  const uint8_t dht[] = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xC4, 0xFF, 0xDB, 0x10, 0x00, 0x02, 0x40,
                         0xFF, 0x00, 0x00, 0x00, 0x00, 0xEF, 0xFF, 0xD8, 0xFF, 0xDB, 0x00};
  put(dir / "tables.jpg", std::string(reinterpret_cast<const char*>(dht), sizeof dht));

  for (const char* name : {"broken.png", "zip.png", "notes.txt", "page.xml", "noextension",
                           "a.png.d", "folder.png", "huge.png", "pipe.svg", "tables.jpg"}) {
    EXPECT_TRUE(noPicture(Draw(dir / name))) << name;
  }
}

// 2097152 is 2 MiB and the last size allowed for SVG; one byte more is refused. 67108865 is 64 MiB
// plus one, just over the limit for raster files.
TEST(Draw, SizeLimitsComeFromTheFileStatus) {
  TempDir dir;
  struct Case {
    const char* name;
    off_t size;
    bool picture;
  } cases[] = {
      {"limit.svg", 2097152, true},
      {"over.svg", 2097153, false},
      {"over.png", 67108865, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    put(path, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    ASSERT_EQ(0, ::truncate(path.c_str(), c.size));  // sparse
    auto d = Draw(path);
    if (c.picture) {
      ASSERT_TRUE(d.ok()) << c.name;
      EXPECT_EQ(d->mediaType, "image/svg+xml");
      // The zero bytes added by truncate belong to the file and come back with it, since SVG
      // content is not trimmed.
      EXPECT_EQ(d->bytes.size(), static_cast<size_t>(c.size));
    } else {
      EXPECT_TRUE(noPicture(d)) << c.name;
    }
  }
}

// A byte order mark and blanks before the tag are skipped. An XML declaration, a comment or an svg
// doctype counts only if "<svg" follows. With other text in front, such as an html doctype, a
// later "<svg" does not help.
TEST(LooksLikeSVG, Heads) {
  struct Case {
    std::string head;
    bool svg;
  } cases[] = {
      {"<svg xmlns='x'/>", true},
      {"\xEF\xBB\xBF \t\r\n<svg>", true},
      {"<?xml version='1.0'?>\n<svg/>", true},
      {"<!-- made by hand -->\n<svg/>", true},
      {"<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN'><svg>", true},
      {"<?xml version='1.0'?><html/>", false},
      {"<!DOCTYPE html><svg>", false},
      {"<html><svg></svg></html>", false},
      {"x<svg>", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeSVG(c.head), c.svg) << c.head;
}

// The first file has no extension and is recognised by its content. Its byte order mark and blanks
// must still be in the result, because looksLikeSVG trims only its own view. The second is taken
// by its extension alone, in upper case, whatever it holds.
TEST(Draw, SVGIsPassedThroughUnchanged) {
  TempDir dir;
  const std::string drawing = "\xEF\xBB\xBF  \n<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
  put(dir / "drawing", drawing);
  put(dir / "plain.SVG", "not even xml");
  auto d = Draw(dir / "drawing");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->mediaType, "image/svg+xml");
  EXPECT_EQ(d->bytes, drawing);
  auto url = DataURL(dir / "plain.SVG");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "data:image/svg+xml;base64," + Base64Encode("not even xml"));
}

// A missing file must stay an error, or Cache would remember it as having no picture and keep that
// answer.
TEST(Draw, MissingFileIsAnError) {
  TempDir dir;
  auto d = Draw(dir / "gone.png");
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(Is(d.error(), ErrNoPicture()));
  EXPECT_EQ(d.error().message().rfind("file picture: ", 0), 0u) << d.error().message();
}

// ---- thumbnails inside zip documents ----

void makeZip(const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& members) {
  auto w = ZipWriter::Create(path);
  ASSERT_TRUE(w.ok());
  for (const auto& [name, data] : members) ASSERT_TRUE(w->AddBytes(name, data).ok()) << name;
  ASSERT_TRUE(w->Close().ok());
}

// Offsets into an archive's bytes, for patching it in place. A zip holds a member's name and sizes
// twice, in the local and the central header, and a test has to change both to keep them in
// agreement.
struct ZipMember {
  size_t localHeader = 0;    // offset of the local file header
  size_t centralHeader = 0;  // offset of the central directory header
  size_t data = 0;           // offset of the (compressed) data
};

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // The lowest byte comes first, so the loop runs from the last byte down: 50 4B 01 02 gives
  // 0x02014b50. Without the cast, a byte above 0x7F could be sign-extended where char is signed.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
void setLE32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Where the named member lies in the archive's bytes.
ZipMember findMember(const std::string& zip, const std::string& name) {
  // The record that closes the archive is searched from the back, and its field at offset 16 says
  // where the central directory begins. The name must be in the archive, as the loop returns only
  // on a match.
  const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  size_t at = le32(zip, eocd + 16);
  for (;;) {
    EXPECT_EQ(le32(zip, at), 0x02014b50u);
    const uint16_t nameLen = le16(zip, at + 28), extra = le16(zip, at + 30),
                   comment = le16(zip, at + 32);
    // The stored length is compared along with the text, so a name that merely begins the same way
    // does not match.
    if (zip.compare(at + 46, nameLen, name) == 0) {
      ZipMember m;
      m.centralHeader = at;
      m.localHeader = le32(zip, at + 42);
      // The local header has 30 fixed bytes, followed by a name and an extra field. Their lengths
      // are read from this header, as its extra field may differ from the one in the central
      // directory.
      m.data = m.localHeader + 30 + le16(zip, m.localHeader + 26) + le16(zip, m.localHeader + 28);
      return m;
    }
    // A central header has 46 fixed bytes and then its name, extra field and comment, after which
    // the next header follows.
    at += 46 + nameLen + extra + comment;
  }
}

// The order of the candidate list counts, not the order in the archive: mergedimage.png is stored
// first in several cases and still loses. A junk thumbnail ends the search and the good picture
// after it is not used. Names must match in full and in case, so "thumbnail.png" and
// "docprops/thumbnail.png" are not found.
TEST(EmbeddedPicture, ThumbnailOrder) {
  TempDir dir;
  const std::string red = png(RGBA{1, 1, {255, 0, 0, 255}});
  const std::string blue = png(RGBA{1, 1, {0, 0, 255, 255}});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    int red;  // expected red channel; -1: no picture
  } cases[] = {
      {"first.odt", {{"mergedimage.png", blue}, {"Thumbnails/thumbnail.png", red}}, 255},
      {"preview.kra", {{"mergedimage.png", blue}, {"preview.png", red}}, 255},
      {"thumb.docx", {{"mergedimage.png", blue}, {"docProps/thumbnail.png", red}}, 255},
      {"merged.ora", {{"other.png", red}, {"mergedimage.png", blue}}, 0},
      {"broken-first.odt", {{"Thumbnails/thumbnail.png", "junk"}, {"mergedimage.png", blue}}, -1},
      {"none.zip", {{"word/document.xml", "<w/>"}, {"thumbnail.png", red}}, -1},
      {"case.docx", {{"docprops/thumbnail.png", red}}, -1},
  };
  for (const Case& c : cases) {
    makeZip(dir / c.name, c.members);
    auto d = Draw(dir / c.name);
    if (c.red < 0) {
      EXPECT_TRUE(noPicture(d)) << c.name;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
    // The two test pictures are single pixels, and the red channel alone tells which was chosen:
    // 255 for the red one, 0 for the blue one.
    EXPECT_EQ(decodePNG(d->bytes).pixels.get()[0], c.red) << c.name;
  }
}

// The thumbnail goes in as JPEG and comes out as PNG, because embedded pictures pass through
// drawSmall like raster files. 256x192 becomes 160 by 192*160/256 = 120.
TEST(EmbeddedPicture, JpegThumbnailOfAnOfficeDocument) {
  TempDir dir;
  makeZip(dir / "report.xlsx", {{"[Content_Types].xml", "<Types/>"},
                                {"docProps/thumbnail.jpeg", jpeg(makePicture(256, 192))}});
  auto url = DataURL(dir / "report.xlsx");
  ASSERT_TRUE(url.ok()) << url.error().message();
  ASSERT_EQ(url->rfind("data:image/png;base64,", 0), 0u);
  auto bytes = Base64Decode(url->substr(std::strlen("data:image/png;base64,")));
  ASSERT_TRUE(bytes.ok());
  Decoded d = decodePNG(*bytes);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);
}

TEST(EmbeddedPicture, TheLaterOfTwoSameNamedMembersCounts) {
  TempDir dir;
  const std::string path = dir / "twice.odt";
  // Two members under different names of equal length; the second is then
  // renamed to the first's name in both of its headers.
  makeZip(path, {{"Thumbnails/thumbnail.png", png(RGBA{1, 1, {255, 0, 0, 255}})},
                 {"Thumbnails/thumbnail.pnx", png(RGBA{1, 1, {0, 0, 255, 255}})}});
  auto bytes = ReadFile(path);
  ASSERT_TRUE(bytes.ok());
  // The names are 24 characters long, so offset 23 is the last letter. It follows the 30 fixed
  // bytes of the local header and the 46 of the central one. As the length stays the same, no
  // offset in the archive moves.
  ZipMember second = findMember(*bytes, "Thumbnails/thumbnail.pnx");
  (*bytes)[second.localHeader + 30 + 23] = 'g';
  (*bytes)[second.centralHeader + 46 + 23] = 'g';
  put(path, *bytes);
  auto d = Draw(path);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Blue means that the second member was read; the first one would give red and a blue value of
  // 0.
  EXPECT_EQ(decodePNG(d->bytes).pixels.get()[2], 255);
}

TEST(EmbeddedPicture, MemberSizeLimits) {
  TempDir dir;
  const std::string blue = png(RGBA{1, 1, {0, 0, 255, 255}});
  // Declared above 8 MiB: skipped, the next candidate is used.
  makeZip(dir / "big.kra", {{"preview.png", std::string(8388609, 'x')}, {"mergedimage.png", blue}});
  auto d = Draw(dir / "big.kra");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(decodePNG(d->bytes).pixels.get()[2], 255);

  // Declares exactly 8 MiB but inflates to more: no picture, and the next
  // candidate is not tried.
  const std::string path = dir / "liar.kra";
  makeZip(path, {{"preview.png", std::string(8388608 + 5000, '\0')}, {"mergedimage.png", blue}});
  auto bytes = ReadFile(path);
  ASSERT_TRUE(bytes.ok());
  ZipMember m = findMember(*bytes, "preview.png");
  // The unpacked size stands at offset 22 of the local header and 24 of the central one. With
  // 8388608 in both, the member passes the check of its declared size, and the surplus shows only
  // while it is being read.
  setLE32(*bytes, m.localHeader + 22, 8388608);
  setLE32(*bytes, m.centralHeader + 24, 8388608);
  put(path, *bytes);
  EXPECT_TRUE(noPicture(Draw(path)));
}

TEST(EmbeddedPicture, DamagedMemberIsAnErrorNamingIt) {
  TempDir dir;
  const std::string path = dir / "damaged.odt";
  makeZip(path, {{"Thumbnails/thumbnail.png", png(makePicture(64, 64))}});
  auto bytes = ReadFile(path);
  ASSERT_TRUE(bytes.ok());
  ZipMember m = findMember(*bytes, "Thumbnails/thumbnail.png");
  // Only compressed data is damaged. The headers stay whole, so the archive opens and lists the
  // member, and the fault first appears when the member is read. That is why an error is expected
  // here and not a missing picture.
  for (size_t i = 10; i < 40; ++i) (*bytes)[m.data + i] ^= 0x5A;
  put(path, *bytes);
  auto d = Draw(path);
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(Is(d.error(), ErrNoPicture()));
  EXPECT_EQ(d.error().message().rfind(
                "file picture: read Thumbnails/thumbnail.png in damaged.odt: ", 0),
            0u)
      << d.error().message();
}

// The first four bytes send the file to embeddedPicture, but there is no central directory behind
// them and the archive does not open.
TEST(EmbeddedPicture, UnreadableArchiveHasNoPicture) {
  TempDir dir;
  put(dir / "cut.docx", std::string("PK\x03\x04", 4) + std::string(100, '\0'));
  EXPECT_TRUE(noPicture(Draw(dir / "cut.docx")));
}

// ---- the cache ----

// Rewrites a file with new bytes of the same length and gives it back its
// old modification time, so only a cache miss can notice the change.
void rewriteKeepingKey(const std::string& path, std::string_view data) {
  // The status must be taken before the file is written, since writing gives it a new modification
  // time. The length is checked because size is part of the cache key.
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  ASSERT_EQ(static_cast<off_t>(data.size()), st.st_size);
  put(path, data);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

std::string svgURL(std::string_view svg) {
  return "data:image/svg+xml;base64," + Base64Encode(svg);
}

TEST(Cache, AnswersFromTheKeyUntilTheFileChanges) {
  TempDir dir;
  const std::string path = dir / "a.svg";
  put(path, "<svg id='1'/>");
  Cache cache;
  EXPECT_EQ(cache.Picture(path).value(), svgURL("<svg id='1'/>"));
  rewriteKeepingKey(path, "<svg id='2'/>");
  // The old text shows that the answer came from the cache and the file was not read again.
  EXPECT_EQ(cache.Picture(path).value(), svgURL("<svg id='1'/>"));
  put(path, "<svg id='22'/>");  // new size
  EXPECT_EQ(cache.Picture(path).value(), svgURL("<svg id='22'/>"));
  // The path is taken exactly as given.
  EXPECT_EQ(cache.Picture(dir.path() + "/./a.svg").value(), svgURL("<svg id='22'/>"));
}

TEST(Cache, NoPictureIsRememberedAsEmpty) {
  TempDir dir;
  const std::string path = dir / "big.svg";
  put(path, "<svg/>");
  ASSERT_EQ(0, ::truncate(path.c_str(), 2097153));
  Cache cache;
  EXPECT_EQ(cache.Picture(path).value(), "");
  // Same size and time, now a drawing that is never read: still empty.
  std::string svg = "<svg/>" + std::string(2097153 - 6, ' ');
  rewriteKeepingKey(path, svg);
  EXPECT_EQ(cache.Picture(path).value(), "");

  ASSERT_TRUE(MakeDirs(dir / "folder", 0755).ok());
  // A folder has no picture either, and also gives the empty text and not an error.
  EXPECT_EQ(cache.Picture(dir / "folder").value(), "");
}

TEST(Cache, ErrorsAreNotRemembered) {
  TempDir dir;
  const std::string path = dir / "late.svg";
  Cache cache;
  auto missing = cache.Picture(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("file picture: ", 0), 0u);

  // A damaged thumbnail is an error each time, and a repaired file with
  // the same key is then drawn.
  const std::string doc = dir / "doc.odt";
  const std::string thumb = png(makePicture(64, 64));
  makeZip(doc, {{"Thumbnails/thumbnail.png", thumb}});
  auto good = ReadFile(doc);
  ASSERT_TRUE(good.ok());
  std::string bad = *good;
  ZipMember m = findMember(bad, "Thumbnails/thumbnail.png");
  for (size_t i = 10; i < 40; ++i) bad[m.data + i] ^= 0x5A;
  put(doc, bad);
  EXPECT_FALSE(cache.Picture(doc).ok());
  // The damaged copy differs only in flipped bits, so both versions have the same length and can
  // share one key. The picture drawn next shows that the earlier error had not been stored under
  // that key.
  rewriteKeepingKey(doc, *good);
  auto drawn = cache.Picture(doc);
  ASSERT_TRUE(drawn.ok()) << drawn.error().message();
  EXPECT_EQ(drawn->rfind("data:image/png;base64,", 0), 0u);
}

TEST(Cache, DropsTheOldestStoredKeyFirst) {
  TempDir dir;
  Cache cache;
  auto name = [&](int i) { return dir / ("f" + std::to_string(i) + ".svg"); };
  // The letter tells the versions apart at equal length: 'a' in an answer means cached text, 'b'
  // means the file was read again.
  auto svg = [](int i, char v) { return "<svg id='" + std::to_string(i) + v + "'/>"; };
  for (int i = 0; i < 129; ++i) put(name(i), svg(i, 'a'));
  // Files 0 to 127 fill the cache exactly; file 128 is left out so that it can push out a key
  // later.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(cache.Picture(name(i)).value(), svgURL(svg(i, 'a')));
  for (int i = 0; i < 129; ++i) rewriteKeepingKey(name(i), svg(i, 'b'));

  // A lookup does not refresh the first key; the 129th key pushes it out.
  EXPECT_EQ(cache.Picture(name(0)).value(), svgURL(svg(0, 'a')));
  EXPECT_EQ(cache.Picture(name(128)).value(), svgURL(svg(128, 'b')));
  // Keys 1 and 127 have to be looked up before key 0 is drawn again, since storing key 0 anew
  // drops key 1, by then the oldest.
  EXPECT_EQ(cache.Picture(name(1)).value(), svgURL(svg(1, 'a')));
  EXPECT_EQ(cache.Picture(name(127)).value(), svgURL(svg(127, 'a')));
  EXPECT_EQ(cache.Picture(name(0)).value(), svgURL(svg(0, 'b')));  // redrawn, stored anew
  EXPECT_EQ(cache.Picture(name(1)).value(), svgURL(svg(1, 'b')));  // pushed out by key 0
}

TEST(Cache, OverlappingCallsAgree) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(dir / ("p" + std::to_string(i) + ".png"));
    put(paths.back(), png(makePicture(300 + i, 200)));
  }
  Cache cache;
  std::vector<std::string> first(paths.size());
  // The expected texts are drawn without the cache, before a thread starts, so they do not depend
  // on what the threads do.
  for (size_t i = 0; i < paths.size(); ++i) first[i] = DataURL(paths[i]).value();
  std::vector<std::thread> threads;
  // Each thread counts in an element of its own, so no lock is needed, and the counts are read
  // only after all threads have been joined.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) {
          // The starting file is shifted by the thread's number. With 8 threads and 6 files,
          // threads 0 and 6 begin with the same file, as do 1 and 7, so calls for one key can
          // overlap while others run on different keys.
          auto got = cache.Picture(paths[(i + t) % paths.size()]);
          if (!got.ok() || *got != first[(i + t) % paths.size()]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tavrel::filepicture
