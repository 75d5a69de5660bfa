// The test capsule server's small file and text helpers, shared by its
// parts. POSIX alone.
#pragma once

#include <cstddef>
#include <string>

namespace capsule {

bool writeAll(int fd, const char* p, size_t n);
bool writeAll(int fd, const std::string& s);

// A JSON string literal of `s`.
std::string quote(const std::string& s);

// The text value of the first member `key` in a JSON document (escapes
// undone, \\u only for ASCII); "" when there is none.
std::string jsonTextMember(const std::string& doc, const std::string& key);

std::string dirName(const std::string& p);
// Creates `dir` and the folders above it that are missing.
void makeDirs(const std::string& dir);
// Writes `bytes` to `path` (its folders made first).
bool writeFile(const std::string& path, const std::string& bytes);
bool readFile(const std::string& path, std::string& out);

}  // namespace capsule
