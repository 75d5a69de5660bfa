// File pictures of many mixed images, for comparison with ImageMagick.
//   filepicture_bench generate DIR [COUNT]  COUNT (200) mixed PNG, JPEG and
//                                           GIF files, small to 12 MP, in DIR
//   filepicture_bench draw OUT FILE...      the picture of each file, written
//                                           to OUT/<name>.png; prints the
//                                           wall time
//   filepicture_bench stages FILE...        where the time of `draw` goes:
//                                           read, decode, scale, encode
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "filepicture/filepicture.h"
#include "filepicture/internal.h"

#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

using namespace tavrel;
using namespace tavrel::filepicture;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Worker threads call this too; exit ends the whole process, not just the calling thread.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "filepicture_bench: %s\n", what.c_str());
  std::exit(1);
}

// A shift-and-xor generator with a fixed seed, so a given COUNT plans the same set on each run.
// The state must not be zero, or it would stay zero; the multiply and the + 1 keep small seeds, 0
// included, away from that.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Keeps the top 53 bits and divides by 2^53, which gives a double from 0 up to but not including
  // 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// ---- generated pictures ----

enum class Format { PNG, JPEG, GIF };

struct Spec {
  std::string name;
  Format format;
  int width;
  int height;
  int channels;  // PNG: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA; JPEG 3; GIF 1 (indexed)
  bool twoFrames = false;
};

// Something like a photo or a drawing: smooth gradients, a few discs and a
// little grain, so the files compress as real ones do.
std::vector<uint8_t> render(const Spec& s, uint64_t seed) {
  // The result is four bytes per pixel, RGBA, whatever s.channels says; encode and writeGIF reduce
  // it afterwards.
  Rng rng(seed);
  const double fx = 1.0 / s.width, fy = 1.0 / s.height;
  const double a = 2 + 6 * rng.unit(), b = 2 + 6 * rng.unit(), ph = 6 * rng.unit();
  struct Disc {
    double x, y, r2;
    uint8_t c[3];
  } discs[6];
  for (Disc& d : discs) {
    d.x = rng.unit();
    d.y = rng.unit();
    const double r = 0.05 + 0.2 * rng.unit();
    // The squared radius lets the pixel loop compare distances without a square root.
    d.r2 = r * r;
    for (uint8_t& c : d.c) c = static_cast<uint8_t>(rng.next());
  }
  std::vector<uint8_t> px(static_cast<size_t>(s.width) * s.height * 4);
  // The | 1 keeps the grain state from being zero, where the xor steps below would leave it for
  // good.
  uint32_t grain = static_cast<uint32_t>(seed) | 1;
  for (int y = 0; y < s.height; ++y) {
    uint8_t* row = &px[static_cast<size_t>(y) * s.width * 4];
    const double v = y * fy;
    for (int x = 0; x < s.width; ++x) {
      const double u = x * fx;
      double r = 127 + 120 * std::sin(a * u + ph), g = 127 + 120 * std::sin(b * v),
             bl = 127 + 120 * std::sin(a * v + b * u);
      // Where discs overlap, the later one in the array wins.
      for (const Disc& d : discs) {
        const double dx = u - d.x, dy = v - d.y;
        if (dx * dx + dy * dy < d.r2) {
          r = d.c[0];
          g = d.c[1];
          bl = d.c[2];
        }
      }
      grain ^= grain << 13;
      grain ^= grain >> 17;
      grain ^= grain << 5;
      // Grain from -4 to 3, the same for all three colours of a pixel. The gradients stay within 7
      // to 247, but a disc colour can be 0 or 255, hence the clamps.
      const int n = static_cast<int>(grain & 7) - 4;
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(r) + n, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(g) + n, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(bl) + n, 0, 255));
      // Alpha is full over the left fifth and then falls towards the right: at u = 0.5 it is 178,
      // near the right edge about 51.
      p[3] = static_cast<uint8_t>(std::clamp(static_cast<int>(255 * (1.2 - u)), 0, 255));
    }
  }
  return px;
}

// Write callback for stb, which may hand over a file in several pieces; context is the std::string
// that collects them.
void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

// ---- a small GIF writer: 3-3-2 colour cube, LZW as GIF readers expect ----

uint8_t cubeIndex(const uint8_t* p) {
  // Three bits of red, three of green, two of blue, from the top down. (200, 100, 50) gives 192 |
  // 12 | 0 = 204.
  return static_cast<uint8_t>((p[0] & 0xE0) | ((p[1] & 0xE0) >> 3) | (p[2] >> 6));
}

// Packs codes of varying width into bytes, lowest bit first, and cuts the bytes into GIF
// sub-blocks, each led by its length. It holds a reference to the output string, which must
// outlive it, and finish must come last, or the buffered tail is lost.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(uint32_t code, int bits) {
    // Fewer than 8 bits wait here between calls, so a 12-bit code always fits.
    acc_ |= static_cast<uint64_t>(code) << count_;
    count_ += bits;
    while (count_ >= 8) {
      byte(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      count_ -= 8;
    }
  }
  void finish() {
    // The last partial byte goes out with its unused high bits zero.
    if (count_ > 0) byte(static_cast<uint8_t>(acc_));
    flushBlock();
    out_.push_back('\0');  // block terminator
  }

 private:
  void byte(uint8_t b) {
    block_[blockLen_++] = b;
    // 255 is the most that the one-byte block length can express.
    if (blockLen_ == 255) flushBlock();
  }
  void flushBlock() {
    // A block of length 0 would read as the terminator and end the image data early.
    if (blockLen_ == 0) return;
    out_.push_back(static_cast<char>(blockLen_));
    out_.append(reinterpret_cast<const char*>(block_), blockLen_);
    blockLen_ = 0;
  }
  std::string& out_;
  uint64_t acc_ = 0;
  int count_ = 0;
  uint8_t block_[255];
  size_t blockLen_ = 0;
};

// Grows the longest string already in the table and writes its code once the next byte does not
// extend it. The input 5, 5, 5 gives clear, 5, 258, end: 258 is the pair (5, 5), entered when the
// first 5 was written.
void lzw(const std::vector<uint8_t>& indices, std::string& out) {
  constexpr int kMin = 8, kClear = 256, kEnd = 257;
  out.push_back(static_cast<char>(kMin));
  BitWriter bits(out);
  // A direct lookup of about a million entries, with -1 for a string not yet seen. A code below
  // 256 stands for its own byte.
  std::vector<int16_t> next(4096 * 256, -1);  // (prefix code, byte) -> code
  int size = kMin + 1, last = kEnd;
  bits.put(kClear, size);
  int cur = -1;
  for (uint8_t k : indices) {
    if (cur < 0) {
      cur = k;
      continue;
    }
    int16_t& slot = next[static_cast<size_t>(cur) * 256 + k];
    if (slot >= 0) {
      cur = slot;
      continue;
    }
    bits.put(static_cast<uint32_t>(cur), size);
    slot = static_cast<int16_t>(++last);
    // Codes widen as soon as the newest one no longer fits: entering 512 moves from 9 to 10 bits.
    // The reader widens by the same count, so moving this step would garble all that follows.
    if (last >= (1 << size)) ++size;
    // 4095 is the last 12-bit code. The clear code is still written at the old width; then table,
    // width and counter must go back together to their starting values.
    if (last == 4095) {
      bits.put(kClear, size);
      std::fill(next.begin(), next.end(), int16_t{-1});
      size = kMin + 1;
      last = kEnd;
    }
    // The byte that broke the match starts the next string, after a clear as well.
    cur = k;
  }
  // The loop leaves its last string unwritten. cur is still negative only when there were no
  // indices.
  if (cur >= 0) bits.put(static_cast<uint32_t>(cur), size);
  bits.put(kEnd, size);
  bits.finish();
}

// GIF stores its 16-bit numbers low byte first: 300 becomes 0x2C, 0x01.
void putLE16(std::string& out, int v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

std::string writeGIF(const Spec& s, const std::vector<uint8_t>& rgba) {
  std::string out = "GIF89a";
  putLE16(out, s.width);
  putLE16(out, s.height);
  out += "\xF7";  // global colour table of 256 entries
  out.push_back('\0');
  out.push_back('\0');
  // The palette must undo cubeIndex. Each channel's bits are repeated to fill the byte, so 0 stays
  // 0 and the top value becomes 255. Index 204 gives (219, 109, 0).
  for (int i = 0; i < 256; ++i) {
    out.push_back(static_cast<char>((i & 0xE0) | ((i & 0xE0) >> 3) | (i >> 6)));
    out.push_back(static_cast<char>(((i << 3) & 0xE0) | (i & 0x1C) | ((i & 0x1C) >> 3)));
    out.push_back(static_cast<char>(((i & 3) << 6) | ((i & 3) << 4) | ((i & 3) << 2) | (i & 3)));
  }
  std::vector<uint8_t> indices(static_cast<size_t>(s.width) * s.height);
  for (int frame = 0; frame < (s.twoFrames ? 2 : 1); ++frame) {
    for (size_t i = 0; i < indices.size(); ++i) {
      // Frame 0 is unchanged. In frame 1 the xor flips one bit each of red, green and blue, so
      // every pixel differs from the first frame.
      indices[i] = static_cast<uint8_t>(cubeIndex(&rgba[i * 4]) ^ (frame * 0x49));
    }
    out += "\x21\xF9\x04";  // graphic control: 0.1 s, no transparency
    // Zero bytes are pushed one by one because appending a C string stops at its first NUL.
    out.push_back('\0');
    putLE16(out, 10);
    out.push_back('\0');
    out.push_back('\0');
    // The image descriptor: each frame sits at 0, 0, covers the whole canvas and uses the global
    // palette.
    out.push_back(',');
    putLE16(out, 0);
    putLE16(out, 0);
    putLE16(out, s.width);
    putLE16(out, s.height);
    out.push_back('\0');
    lzw(indices, out);
  }
  out.push_back(';');
  return out;
}

std::string encode(const Spec& s, const std::vector<uint8_t>& rgba) {
  if (s.format == Format::GIF) return writeGIF(s, rgba);
  std::vector<uint8_t> packed;
  const uint8_t* data = rgba.data();
  // Four-channel pictures go to the encoder as rendered; the others are first packed tightly to
  // the channel count.
  if (s.channels != 4) {
    packed.resize(static_cast<size_t>(s.width) * s.height * s.channels);
    for (size_t i = 0, n = static_cast<size_t>(s.width) * s.height; i < n; ++i) {
      const uint8_t* p = &rgba[i * 4];
      uint8_t* q = &packed[i * s.channels];
      // The weights add up to 256, so the shift brings white back to exactly 255.
      const uint8_t grey = static_cast<uint8_t>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
      switch (s.channels) {
        case 1: q[0] = grey; break;
        case 2: q[0] = grey; q[1] = p[3]; break;
        default: std::memcpy(q, p, 3);
      }
    }
    data = packed.data();
  }
  std::string out;
  const int ok = s.format == Format::PNG
                     ? stbi_write_png_to_func(appendBytes, &out, s.width, s.height, s.channels,
                                              data, s.width * s.channels)
                     : stbi_write_jpg_to_func(appendBytes, &out, s.width, s.height, s.channels,
                                              data, 90);
  if (ok == 0) fail("cannot encode " + s.name);
  return out;
}

// The set: sizes spread evenly on a log scale from 64x48 to 4000x3000 with a
// few exact 12 MP ones, landscape and portrait, about 2 JPEG : 2 PNG : 1 GIF.
std::vector<Spec> plan(int count) {
  static const std::pair<int, int> kAspects[] = {{4, 3}, {3, 2}, {16, 9}, {1, 1}, {3, 4}, {2, 3}};
  std::vector<Spec> specs;
  Rng rng(7);
  for (int i = 0; i < count; ++i) {
    Spec s;
    // Of every five files, kinds 0 and 1 are JPEG, 2 and 3 PNG, and 4 GIF.
    const int kind = i % 5;
    s.format = kind < 2 ? Format::JPEG : kind < 4 ? Format::PNG : Format::GIF;
    // Even steps in the logarithm favour small files: a draw of 0.5 gives about 0.19 MP, not 6.
    double mp = std::exp(std::log(0.003) + (std::log(12.0) - std::log(0.003)) * rng.unit());
    // Multiples of 25 are also kind 0, so these full-size files are all JPEG and the GIF cap below
    // leaves them alone.
    if (i % 25 == 0) mp = 12.0;
    if (s.format == Format::GIF) mp = std::min(mp, 4.0);
    auto [aw, ah] = kAspects[rng.next() % 6];
    // The side of one aspect unit in pixels: 4:3 at 12 MP gives sqrt(12e6 / 12) = 1000, so 4000 by
    // 3000.
    const double unit = std::sqrt(mp * 1e6 / (aw * ah));
    s.width = std::max(8, static_cast<int>(aw * unit));
    s.height = std::max(8, static_cast<int>(ah * unit));
    // Exact sizes replace the computed ones here, and of the aspect only its orientation remains;
    // 1:1 counts as landscape.
    if (mp == 12.0) {
      s.width = aw >= ah ? 4000 : 3000;
      s.height = aw >= ah ? 3000 : 4000;
    }
    s.channels = s.format == Format::PNG ? 1 + static_cast<int>(rng.next() % 4)
                 : s.format == Format::JPEG ? 3 : 1;
    // GIF indices are 4, 9, 14 and so on, so every other GIF has two frames.
    s.twoFrames = s.format == Format::GIF && i % 2 == 0;
    const char* ext = s.format == Format::PNG ? "png" : s.format == Format::JPEG ? "jpg" : "gif";
    char name[64];
    std::snprintf(name, sizeof name, "img%03d_%dx%d.%s", i, s.width, s.height, ext);
    s.name = name;
    specs.push_back(s);
  }
  return specs;
}

int generate(const std::string& dir, int count) {
  if (Status st = MakeDirs(dir, 0755); !st.ok()) fail(st.error().message());
  const std::vector<Spec> specs = plan(count);
  std::atomic<size_t> nextIndex{0};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> workers;
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of one thread.
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The shared counter gives each index to one thread. The seed comes from the index, so the
      // picture does not depend on which thread draws it.
      for (size_t i; (i = nextIndex++) < specs.size();) {
        const Spec& s = specs[i];
        const std::string data = encode(s, render(s, i + 1));
        // Every file must decode as what was written, or the set is unfit.
        ImageInfo info;
        if (!readImageInfo(data, info) || info.width != s.width || info.height != s.height) {
          fail("generated file does not read back: " + s.name);
        }
        if (Status st = WriteFileAtomic(JoinPath(dir, s.name), data, 0644); !st.ok()) {
          fail(st.error().message());
        }
        bytes += data.size();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  int counts[3] = {0, 0, 0};
  double mp = 0, largest = 0;
  for (const Spec& s : specs) {
    // Relies on the order of Format: PNG, JPEG, GIF, which the summary line follows.
    ++counts[static_cast<int>(s.format)];
    const double m = static_cast<double>(s.width) * s.height / 1e6;
    mp += m;
    largest = std::max(largest, m);
  }
  std::printf("%d files (%d PNG, %d JPEG, %d GIF), %.0f MP in all, largest %.1f MP, %.0f MiB\n",
              count, counts[0], counts[1], counts[2], mp, largest,
              static_cast<double>(bytes.load()) / 1048576.0);
  return 0;
}

// ---- drawing ----

// Plain write, as convert does: no sync, so both pay the same for output.
void writeOut(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is checked as well, since buffered data may only fail to reach the disk there.
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
      std::fclose(f) != 0) {
    fail("cannot write " + path);
  }
}

// Draws the files one after another and stops at the first failure. The time covers reading,
// drawing and writing. Files that share a base name also share an output path, and the last one
// stays.
int draw(const std::string& out, int argc, char** argv) {
  const auto t0 = Clock::now();
  for (int i = 0; i < argc; ++i) {
    const std::string path = argv[i];
    auto d = Draw(path);
    if (!d.ok()) fail(path + ": " + d.error().message());
    writeOut(JoinPath(out, BaseName(path) + ".png"), d->bytes);
  }
  std::printf("%d %.3f\n", argc, secondsSince(t0));
  return 0;
}

// Seconds of each stage, by the file's kind (its extension).
int stages(int argc, char** argv) {
  static const char* kKinds[] = {"png", "jpg", "gif"};
  static const char* kStages[] = {"read", "decode", "scale", "encode"};
  // Times are indexed by kind, then stage, in the order of the two name lists above.
  double t[3][4] = {}, mp[3] = {};
  int files[3] = {};
  for (int i = 0; i < argc; ++i) {
    const std::string path = argv[i];
    // Whatever does not end in png or jpg is counted as gif.
    int k = 0;
    while (k < 2 && !path.ends_with(kKinds[k])) ++k;
    ++files[k];
    auto start = Clock::now();
    auto bytes = ReadFile(path);
    if (!bytes.ok()) fail(bytes.error().message());
    t[k][0] += secondsSince(start);
    start = Clock::now();
    Decoded picture;
    if (!decodeForBox(*bytes, kBox, picture)) fail("cannot decode " + path);
    t[k][1] += secondsSince(start);
    // Counts the pixels of the decoded picture, not the size stated in the file. The clock
    // restarts afterwards, so this sum falls in no stage.
    mp[k] += static_cast<double>(picture.width) * picture.height / 1e6;
    start = Clock::now();
    RGBA small = scaleDown(picture.view(), kBox);
    t[k][2] += secondsSince(start);
    start = Clock::now();
    auto encoded = encodePNG(small);
    if (!encoded.ok()) fail(encoded.error().message());
    t[k][3] += secondsSince(start);
  }
  // The shares are of the summed stages, not of wall time.
  double total = 0;
  for (auto& kind : t) for (double s : kind) total += s;
  std::printf("  where the time goes, %d files, %.3f s in all:\n", argc, total);
  std::printf("  %-5s %5s %7s", "kind", "files", "MP");
  for (const char* s : kStages) std::printf(" %13s", s);
  std::printf("\n");
  for (int k = 0; k < 3; ++k) {
    std::printf("  %-5s %5d %7.0f", kKinds[k], files[k], mp[k]);
    for (double s : t[k]) std::printf("  %6.3f %4.1f%%", s, 100 * s / total);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "generate" && (argc == 3 || argc == 4)) {
    return generate(argv[2], argc == 4 ? std::atoi(argv[3]) : 200);
  }
  if (cmd == "draw" && argc >= 3) return draw(argv[2], argc - 3, argv + 3);
  if (cmd == "stages") return stages(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: filepicture_bench generate DIR [COUNT] | draw OUT FILE... | stages FILE...\n");
  return 2;
}
