/*
 * Names the content type of a file from its first bytes. DetectContentType cuts the data to
 * kSniffLen and tries one signature after another, the first match winning; the signatures are
 * fixed bytes, masked bytes, HTML tags or an MP4 box, and data too short for one does not match
 * it. What no signature claims is split into plain text and binary data by its control bytes.
 */
#include "base/mimesniff.h"

#include <cstdint>

namespace tavrel {

namespace {

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

size_t firstNonWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

bool exact(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

bool masked(std::string_view d, std::string_view mask, std::string_view pat, bool skipWS) {
  if (skipWS) d = d.substr(firstNonWS(d));
  if (d.size() < pat.size()) return false;
  // Only d is masked, so pat must hold 0 wherever mask does, and any byte matches there. mask must
  // be at least as long as pat.
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag: the signature without regard to case, then a blank or ">".
bool html(std::string_view d, std::string_view sig) {
  d = d.substr(firstNonWS(d));
  if (d.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(sig[i]);
    unsigned char db = static_cast<unsigned char>(d[i]);
    // Clearing bit 0x20 turns a small letter into its capital, h 0x68 into H 0x48, so sig must be
    // written in capitals. Other bytes, such as the 1 of <H1, are compared as they are.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  // This byte keeps <B from claiming <BODY, so the order of the tags does not matter.
  unsigned char end = static_cast<unsigned char>(d[sig.size()]);
  return end == ' ' || end == '>';
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within d, which also keeps the loop below in range. A box of 24 bytes
  // has its brands at 8, 16 and 20, and one of them must begin with mp4.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool text(std::string_view d) {
  for (size_t i = firstNonWS(d); i < d.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as does every byte from
    // 0x80 up, so the encoding is not checked. An empty d counts as text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

}  // namespace

std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  static const std::string_view htmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",    "<!--"};
  for (auto tag : htmlTags) {
    if (html(d, tag)) return "text/html; charset=utf-8";
  }
  if (masked(d, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  if (exact(d, "%PDF-")) return "application/pdf";
  if (exact(d, "%!PS-Adobe-")) return "application/postscript";
  // The sv suffix keeps the zero bytes, at which a plain literal would end. The two masked-out
  // bytes must still be present: a mark in data of fewer than four bytes does not match here.
  if (masked(d, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false)) return "text/plain; charset=utf-16be";
  if (masked(d, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false)) return "text/plain; charset=utf-16le";
  if (masked(d, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false)) return "text/plain; charset=utf-8";

  if (exact(d, "\x00\x00\x01\x00"sv) || exact(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (exact(d, "BM")) return "image/bmp";
  if (exact(d, "GIF87a") || exact(d, "GIF89a")) return "image/gif";
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false)) {
    return "image/webp";
  }
  if (exact(d, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (exact(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  // The literal is split before AIFF because A is a hex digit and would be drawn into the \x00
  // escape.
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false)) {
    return "audio/aiff";
  }
  if (masked(d, "\xFF\xFF\xFF"sv, "ID3"sv, false)) return "audio/mpeg";
  if (masked(d, "\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false)) return "application/ogg";
  if (masked(d, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false)) return "audio/midi";
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false)) {
    return "video/avi";
  }
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false)) {
    return "audio/wave";
  }
  if (mp4(d)) return "video/mp4";
  if (exact(d, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  {
    // The 34 zero bytes of mask skip the head, so LP is looked for at 34 and 35, and d needs at
    // least 36 bytes.
    std::string mask(34, '\0'), pat(34, '\0');
    mask += "\xFF\xFF";
    pat += "LP";
    if (masked(d, mask, pat, false)) return "application/vnd.ms-fontobject";
  }
  if (exact(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (exact(d, "OTTO")) return "font/otf";
  if (exact(d, "ttcf")) return "font/collection";
  if (exact(d, "wOFF")) return "font/woff";
  if (exact(d, "wOF2")) return "font/woff2";

  if (exact(d, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (exact(d, "PK\x03\x04"sv)) return "application/zip";
  if (exact(d, "Rar!\x1A\x07\x00"sv) || exact(d, "Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  if (exact(d, "\x00\x61\x73\x6D"sv)) return "application/wasm";

  // This comes last because signatures such as GIF89a or %PDF- would pass as plain text
  // themselves.
  if (text(d)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tavrel
