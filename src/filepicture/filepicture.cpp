/*
 * Turns a file path into a small picture and remembers the results. Draw looks at the file's
 * status, then its extension, and only then its first bytes, and picks one of three ways: SVG text
 * as it is, a raster picture shrunk, or a thumbnail out of a zip document. Raster bytes from
 * either source end in drawSmall, which checks the header, decodes, scales and encodes as PNG.
 * ErrNoPicture stays apart from read errors all the way up, because Cache stores the first as
 * empty text and passes the others on.
 */
#include "filepicture/filepicture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <semaphore>
#include <unordered_map>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/zip.h"
#include "filepicture/internal.h"

namespace tavrel::filepicture {

// The static is built once, on the first call, so each caller gets the same object and the
// comparison by identity works.
const Error& ErrNoPicture() {
  static const Error e("no picture of this file");
  return e;
}

namespace {

// Decoding a large picture takes a lot of memory (a 64-megapixel one holds
// 256 MB as RGBA), so only a few decode at a time.
std::counting_semaphore<2> decodeSlots(2);

// Holds one decode slot for the length of a scope; the constructor waits while both are taken. A
// copy would release a slot it had not acquired.
class DecodeSlot {
 public:
  DecodeSlot() { decodeSlots.acquire(); }
  ~DecodeSlot() { decodeSlots.release(); }
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
};

constexpr std::array<std::string_view, 4> kRasterExtensions = {".png", ".jpg", ".jpeg", ".gif"};
constexpr std::array<std::string_view, 5> kThumbnailMembers = {
    "Thumbnails/thumbnail.png", "preview.png", "docProps/thumbnail.png",
    "docProps/thumbnail.jpeg", "mergedimage.png"};
constexpr std::string_view kZipLocalHeader("PK\x03\x04", 4);

Result<struct stat> statFollowing(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Wrap(Wrapf(ErrnoError(), "stat {}", path), "file picture");
  }
  return st;
}

// The text after the last "." that follows the last "/" or "\", with the
// dot, in lower case; empty without one.
std::string extensionOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "a.b/notes" gives the empty text, while
  // "a.png.d" gives ".d".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return ToLowerASCII(path.substr(dot));
}

// At most `max` bytes from the start of the file. Errors: "open <name>:
// <cause>" and "read <name>: <cause>" with the file's base name.
Result<std::string> readPrefix(const std::string& path, size_t max) {
  const std::string name = BaseName(path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Wrapf(ErrnoError(), "open {}", name);
  std::string out;
  std::string buf(std::min<size_t>(max, 1 << 16), '\0');
  while (out.size() < max) {
    const size_t want = std::min(buf.size(), max - out.size());
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrapf(ErrnoError(), "read {}", name);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// The whole file when it holds at most `limit` bytes (it may have grown
// since its status was read), else ErrNoPicture.
Result<std::string> readWhole(const std::string& path, int64_t limit) {
  // The extra byte tells a full file from one that is too long: with a limit of 10, 11 bytes are
  // asked for, and only a file above the limit returns them all.
  auto data = readPrefix(path, static_cast<size_t>(limit) + 1);
  if (!data.ok()) return Wrapf(data.error(), "file picture: read {}", BaseName(path));
  if (static_cast<int64_t>(data->size()) > limit) return ErrNoPicture();
  return std::move(*data);
}

Result<Drawing> svgAsIs(const std::string& path, int64_t size) {
  if (size > kSVGLimit) return ErrNoPicture();
  TAVREL_ASSIGN_OR_RETURN(std::string data, readWhole(path, kSVGLimit));
  return Drawing{"image/svg+xml", std::move(data)};
}

Result<Drawing> pictureFile(const std::string& path, int64_t size) {
  if (size > kRasterLimit) return ErrNoPicture();
  TAVREL_ASSIGN_OR_RETURN(std::string data, readWhole(path, kRasterLimit));
  return drawSmall(data);
}

Result<std::string> readHead(const std::string& path) {
  auto head = readPrefix(path, kHeadLimit);
  if (!head.ok()) return Wrap(head.error(), "file picture");
  return std::move(*head);
}

// A member's bytes; ErrNoPicture when it holds more than the member limit.
Result<std::string> readMember(ZipReader& zip, const ZipEntry& member) {
  std::string out;
  Status read = zip.Read(member, [&](std::string_view chunk) -> Status {
    if (static_cast<int64_t>(out.size() + chunk.size()) > kMemberLimit) return ErrNoPicture();
    out.append(chunk);
    return OK();
  });
  if (!read.ok()) {
    // A member is only read when it declares at most the limit, so data
    // past the limit always shows as data past the declared size.
    if (Is(read.error(), ErrNoPicture()) || Is(read.error(), ErrZipEntryTooLong())) {
      return ErrNoPicture();
    }
    return read.error();
  }
  return out;
}

// An archive that does not open counts as having no picture, but a damaged member in one that did
// open is a real error that names the member.
Result<Drawing> embeddedPicture(const std::string& path) {
  // Not strict: a document may hold two members of one name (the later
  // counts), which the full consistency check refuses.
  auto opened = ZipReader::Open(path, ZipReader::OpenOptions{.strict = false});
  if (!opened.ok()) return ErrNoPicture();
  ZipReader zip = std::move(*opened);
  std::unordered_map<std::string_view, const ZipEntry*> byName;
  // The map keeps views and pointers into zip's entries, so zip must outlive it.
  for (const ZipEntry& e : zip.Entries()) byName[e.name] = &e;  // a later twin wins
  for (std::string_view candidate : kThumbnailMembers) {
    auto it = byName.find(candidate);
    // A candidate that is absent or declares too many bytes gives way to the next. The first one
    // read settles the result, even if it then fails to decode.
    if (it == byName.end() || it->second->size > static_cast<uint64_t>(kMemberLimit)) continue;
    auto bytes = readMember(zip, *it->second);
    if (!bytes.ok()) {
      if (Is(bytes.error(), ErrNoPicture())) return bytes.error();
      return Wrapf(bytes.error(), "file picture: read {} in {}", candidate, BaseName(path));
    }
    return drawSmall(*bytes);
  }
  return ErrNoPicture();
}

}  // namespace

bool looksLikeSVG(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  const size_t start = head.find_first_not_of(" \t\r\n");
  head.remove_prefix(start == std::string_view::npos ? head.size() : start);
  if (head.starts_with("<svg")) return true;
  for (std::string_view lead : {"<?xml", "<!--", "<!DOCTYPE svg"}) {
    // Other text may stand between the lead and the drawing, so the tag may come anywhere in the
    // rest of head, but not beyond it.
    if (head.starts_with(lead)) return head.substr(lead.size()).find("<svg") != std::string_view::npos;
  }
  return false;
}

// Averages whole blocks of source pixels, channel by channel, and never enlarges. The source rows
// must be packed without padding. In a box of 160, 480x200 becomes 160x66, since 200*160/480 is
// cut to 66.
RGBA scaleDown(PixelView src, int box) {
  const int64_t w = src.width, h = src.height;
  const int64_t m = std::max(w, h);
  if (m <= box) {
    const size_t n = static_cast<size_t>(w * h * 4);
    return RGBA{src.width, src.height, std::vector<uint8_t>(src.pixels, src.pixels + n)};
  }
  // A very thin picture would otherwise shrink to nothing: 3x500 gives 3*160/500 = 0 columns,
  // raised to 1.
  const int64_t W = std::max<int64_t>(1, w * box / m);
  const int64_t H = std::max<int64_t>(1, h * box / m);
  RGBA out;
  out.width = static_cast<int>(W);
  out.height = static_cast<int>(H);
  out.pixels.resize(static_cast<size_t>(W * H * 4));
  for (int64_t y = 0; y < H; ++y) {
    const int64_t y0 = y * h / H;
    const int64_t y1 = std::max(y0 + 1, (y + 1) * h / H);
    for (int64_t x = 0; x < W; ++x) {
      // Neighbouring blocks share a bound, so no source column is skipped or counted twice.
      const int64_t x0 = x * w / W;
      const int64_t x1 = std::max(x0 + 1, (x + 1) * w / W);
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int64_t sy = y0; sy < y1; ++sy) {
        const uint8_t* p = src.pixels + static_cast<size_t>((sy * w + x0) * 4);
        for (int64_t sx = x0; sx < x1; ++sx, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
        }
      }
      const uint64_t n = static_cast<uint64_t>((y1 - y0) * (x1 - x0));
      uint8_t* q = &out.pixels[static_cast<size_t>((y * W + x) * 4)];
      for (int c = 0; c < 4; ++c) q[c] = static_cast<uint8_t>(sum[c] / n);
    }
  }
  return out;
}

// Only Declined passes the bytes on to the next decoder. Failed is final, so data that a decoder
// found damaged is not tried again by the general one.
bool decodeForBox(std::string_view bytes, int box, Decoded& out) {
  DecodeOutcome got = decodeJPEG(bytes, box, out);
  if (got == DecodeOutcome::Declined) got = decodePNG(bytes, out);
  if (got == DecodeOutcome::Declined) return decodeImage(bytes, out);
  return got == DecodeOutcome::Done;
}

Result<Drawing> drawSmall(std::string_view bytes) {
  ImageInfo info;
  // Judged from the header alone, before a slot is taken or the pixels are decoded. The product is
  // formed in 64 bits so that it cannot overflow an int.
  if (!readImageInfo(bytes, info) || info.width <= 0 || info.height <= 0 ||
      static_cast<int64_t>(info.width) * info.height > kPixelLimit) {
    return ErrNoPicture();
  }
  RGBA small;
  {
    // Declared before picture, so the decoded pixels are freed before the slot is given back.
    // Encoding needs only the small copy and runs without a slot.
    DecodeSlot slot;
    Decoded picture;
    if (!decodeForBox(bytes, kBox, picture)) return ErrNoPicture();
    small = scaleDown(picture.view(), kBox);
  }
  auto png = encodePNG(small);
  if (!png.ok()) return Wrap(png.error(), "file picture: encode");
  return Drawing{"image/png", std::move(*png)};
}

Result<Drawing> Draw(const std::string& path) {
  TAVREL_ASSIGN_OR_RETURN(struct stat st, statFollowing(path));
  // Folders, pipes and devices have no picture (and must not be read).
  if (!S_ISREG(st.st_mode)) return ErrNoPicture();
  const int64_t size = st.st_size;
  const std::string ext = extensionOf(path);
  if (ext == ".svg") return svgAsIs(path, size);
  // A raster extension is final: a zip named .png is not opened as an archive.
  if (std::find(kRasterExtensions.begin(), kRasterExtensions.end(), ext) !=
      kRasterExtensions.end()) {
    return pictureFile(path, size);
  }
  TAVREL_ASSIGN_OR_RETURN(std::string head, readHead(path));
  if (head.starts_with(kZipLocalHeader)) return embeddedPicture(path);
  if (looksLikeSVG(head)) return svgAsIs(path, size);
  return ErrNoPicture();
}

Result<std::string> DataURL(const std::string& path) {
  TAVREL_ASSIGN_OR_RETURN(Drawing d, Draw(path));
  return "data:" + d.mediaType + ";base64," + Base64Encode(d.bytes, Base64::Std);
}

Result<std::string> Cache::Picture(const std::string& path) {
  TAVREL_ASSIGN_OR_RETURN(struct stat st, statFollowing(path));
  // The status is read before the drawing. If the file changes in between, the text is kept under
  // the old size and time, and a call that sees the new ones misses.
  cacheKey key{path, static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
  }
  std::string text;
  auto url = DataURL(path);
  if (url.ok()) {
    text = std::move(*url);
  } else if (!Is(url.error(), ErrNoPicture())) {
    return url.error();
  }
  store(key, text);
  return text;
}

void Cache::store(const cacheKey& key, const std::string& text) {
  std::lock_guard lock(mu_);
  // Two callers can miss on one key and both draw it. Pushing the key twice would put order_ out
  // of step with entries_.
  if (entries_.count(key) != 0) return;  // the first stored text stays
  if (order_.size() >= kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.emplace(key, text);
  order_.push_back(key);
}

}  // namespace tavrel::filepicture
