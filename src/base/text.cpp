/*
 * Decodes, cleans, cuts, quotes, compares and converts UTF-8 text. The functions that read whole
 * characters step through the input with DecodeRune, which reports an invalid byte as U+FFFD with
 * size 1, so a loop moves on even in broken text. Others, such as Split and EscapeMarkup, work on
 * plain bytes; looking for ASCII this way is sound because an ASCII byte does not occur inside a
 * longer character. No state is kept between calls.
 */
#include "base/text.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavrel {

// Takes a decoded character, not a byte: the bytes C2 85 decode to U+0085 and are white space,
// while a lone 85 decodes to U+FFFD and is not.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Needs i < s.size(). `size` is 1 unless a longer valid sequence was read, so callers can add it
// to their index in every case. For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC with size
// 3.
char32_t DecodeRune(std::string_view s, size_t i, size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    size = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      size = 3;
      return r;
    }
    return 0xFFFD;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      size = 4;
      return r;
    }
  }
  return 0xFFFD;
}

namespace {
// True when the byte at s[i] starts a valid character (and not U+FFFD from
// an invalid byte).
bool validAt(std::string_view s, size_t i, size_t& size) {
  char32_t r = DecodeRune(s, i, size);
  // A real U+FFFD in the text is three bytes long, so the size tells it from a bad byte.
  return !(r == 0xFFFD && size == 1);
}
}  // namespace

// Does not check `r`: a surrogate would be written as three bytes, so callers have to replace it
// first.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (!validAt(s, i, n)) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (validAt(s, i, n)) {
      out.append(s.substr(i, n));
      inBad = false;
    } else {
      // One U+FFFD stands for a whole run of bad bytes, so FF FE between two letters adds a single
      // one.
      if (!inBad) out += "\xEF\xBF\xBD";
      inBad = true;
    }
    i += n;
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s, start, n);
    if (!IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    size_t n;
    char32_t r = DecodeRune(s, k, n);
    // For "a " followed by a stray byte 80, k stops at the space, whose size of 1 does not reach
    // `end`. Trimming ends there and both bytes stay.
    if (k + n != end) {
      // Not a whole character: not white space either.
      break;
    }
    if (!IsSpaceRune(r)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

// `have` is set only once a character was added, so leading, trailing and repeated white space
// yields no empty fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool have = false;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (IsSpaceRune(r)) {
      if (have) out.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else {
      cur.append(s.substr(i, n));
      have = true;
    }
    i += n;
  }
  if (have) out.push_back(std::move(cur));
  return out;
}

std::string FoldSpace(std::string_view s) { return JoinStrings(Fields(s), " "); }

std::string CutBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    DecodeRune(s, i, n);
    // Stops before a character that would pass the limit: "é" is two bytes, so "aé" cut to 2 bytes
    // gives "a".
    if (i + n > maxBytes) break;
    i += n;
  }
  return std::string(s.substr(0, i));
}

std::string CutRunes(std::string_view s, size_t maxRunes) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < maxRunes) {
    size_t n;
    DecodeRune(s, i, n);
    i += n;
    ++count;
  }
  return std::string(s.substr(0, i));
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    DecodeRune(s, i, n);
    i += n;
  }
  return count;
}

std::string CleanText(std::string_view s, size_t maxBytes) { return CutBytes(FoldSpace(s), maxBytes); }

std::string CleanIdentifier(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    }
  }
  return out;
}

namespace {
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  // The line and paragraph separators and the direction controls U+202A to U+202E, which would
  // disturb the line they are shown in.
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  if (r != ' ' && IsSpaceRune(r)) return false;
  return true;
}
}  // namespace

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // This is one pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    // An invalid byte is shown by its own value. It is 0x80 or more, so it can't be confused with
    // the \x form further down, which is for ASCII control characters.
    if (r == 0xFFFD && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += n;
      continue;
    }
    i += n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += "\"";
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {
// Works by arithmetic on a few ranges instead of a full table: U+00C9 + 32 is U+00E9. Characters
// outside the ranges come back unchanged, so their case still counts.
char32_t simpleFold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // U+00D7 is the multiplication sign; adding 32 would make it equal to the division sign U+00F7.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;  // Latin-1
  // The characters left out have no partner next to them: U+0130 would otherwise fold to U+0131,
  // which is another letter.
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 &&
      r != 0x17F) {
    // Latin Extended-A pairs: even upper / odd lower, with a shift in
    // 0x139..0x148 and 0x179..0x17E.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;  // Greek
  if (r >= 0x410 && r <= 0x42F) return r + 32;                // Cyrillic
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}
}  // namespace

bool IsLowerHex(std::string_view s) {
  // True for empty text too, so a caller that needs digits has to check the length.
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t n, m;
    char32_t ra = DecodeRune(a, i, n);
    char32_t rb = DecodeRune(b, j, m);
    if (ra != rb && simpleFold(ra) != simpleFold(rb)) return false;
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool HasSuffix(std::string_view s, std::string_view p) {
  // The size check comes first because the subtraction would wrap around for an `s` shorter than
  // `p`.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty, so "a," split at "," gives "a" and "", and empty text
      // gives one empty part.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at the same place each time, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search goes on behind the match and does not look into the replacement: "aa" to "b"
    // turns "aaa" into "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string UTF16LEToUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // A single byte left over at the end is ignored.
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[2 * i]) |
           (static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; ++i then skips the second half
        // of the pair.
        AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so it is replaced.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendRune(out, u);
  }
  return out;
}

std::string UTF8ToUTF16LE(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(text, i, n);
    i += n;
    if (r >= 0x10000) {
      // The reverse of the pairing in UTF16LEToUTF8: U+1F600 leaves 0xF600, which splits into D800
      // + 0x3D and DC00 + 0x200.
      r -= 0x10000;
      put(0xD800 + (r >> 10));
      put(0xDC00 + (r & 0x3FF));
    } else {
      put(r);
    }
  }
  return out;
}

}  // namespace tavrel
