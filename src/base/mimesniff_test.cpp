/*
 * Runs DetectContentType over short heads of known kinds and compares the type it names, then
 * checks where it stops looking.
 */
#include "base/mimesniff.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using namespace std::string_literals;

TEST(MimeSniff, KnownHeads) {
  struct Case {
    // Heads with zero bytes carry the s suffix, without which the std::string would end at the
    // first one. The MP4 head is split before ftyp because f is a hex digit; its box size 0x18 =
    // 24 covers exactly the 24 bytes given.
    std::string head, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no closing blank or ">"
      {"\n<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/plain; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n"s + std::string(8, '\0'), "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00"s, "application/ogg"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3"s, "video/webm"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x1F\x8B\x08"s, "application/x-gzip"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"\x00\x01\x02"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.head), c.want) << c.head;
}

TEST(MimeSniff, LooksOnlyAtTheFirst512Bytes) {
  // The zero byte at index 512 would make this binary data if it were looked at.
  std::string text(512, 'a');
  EXPECT_EQ(DetectContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tavrel
