// Text helpers: white space, cuts that never split a character, Go-style
// quoting, identifier cleaning and case folding. Texts are UTF-8 bytes in
// std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// Unicode white space as Go's unicode.IsSpace sees it.
bool IsSpaceRune(char32_t r);

// The text without leading and trailing white space.
std::string TrimSpace(std::string_view s);
// Runs of white space become one blank; the ends are trimmed.
std::string FoldSpace(std::string_view s);
// Splits at runs of white space, like Go's strings.Fields.
std::vector<std::string> Fields(std::string_view s);

// At most `maxBytes` bytes, cut before a character that would not fit.
std::string CutBytes(std::string_view s, size_t maxBytes);
// At most `maxRunes` characters (code points).
std::string CutRunes(std::string_view s, size_t maxRunes);
// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

// Folds white space, then cuts at `maxBytes`: the cleaning every text from
// outside gets before it stays in a record.
std::string CleanText(std::string_view s, size_t maxBytes);
// Keeps only ASCII letters, digits, '-', '.' and '_'.
std::string CleanIdentifier(std::string_view s);

// Go's %q: double quotes, with \", \\, \n, \t... and \u/\x escapes for
// what is not printable; invalid bytes as \x..
std::string Quote(std::string_view s);

// Text for XML or HTML markup: "&", "<", ">", """ and "'" as entities.
std::string EscapeMarkup(std::string_view s);

// Decodes one UTF-8 character at `s[i]`; `size` gets its length (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t& size);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Whether `s` holds a NUL, another C0 control character or DEL: text that
// a name or a path must never carry, since the system reads it otherwise.
bool HasControlCharacter(std::string_view s);
// Invalid byte sequences replaced by U+FFFD, one for each run.
std::string ToValidUTF8(std::string_view s);

// ASCII case changes (non-ASCII bytes are kept).
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Case-insensitive equality under simple Unicode case folding for the Latin,
// Greek and Cyrillic letters; exact for the rest.
bool EqualFold(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
// Whether `s` is made of "0"-"9" and "a"-"f" only (true when empty).
bool IsLowerHex(std::string_view s);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// UTF-16 little-endian bytes as UTF-8; a last odd byte is ignored and an
// unpaired surrogate becomes U+FFFD. A byte-order mark is kept.
std::string UTF16LEToUTF8(std::string_view bytes);
// UTF-8 text as UTF-16 little-endian bytes, without a byte-order mark;
// invalid bytes become U+FFFD.
std::string UTF8ToUTF16LE(std::string_view text);

}  // namespace tavrel
