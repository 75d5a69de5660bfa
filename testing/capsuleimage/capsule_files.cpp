/*
 * Moves whole byte strings between memory and files, and handles just enough JSON to quote a
 * string and to pull one text value out of a document. Writing a file first creates its folders,
 * level by level from the top, and then loops until the last byte is out. Failures come back as
 * false or an empty string.
 */
#include "capsule_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace capsule {

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // A signal that lands before any byte was written is no failure, so the same piece is tried
    // again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool writeAll(int fd, const std::string& s) { return writeAll(fd, s.data(), s.size()); }

std::string quote(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned so that UTF-8 bytes from 0x80 up do not look like control characters; they
  // pass through unchanged.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

std::string dirName(const std::string& p) {
  size_t slash = p.rfind('/');
  // "/a/b" gives "/a"; both "/a" and a bare "a" give "/", which is where the recursion in makeDirs
  // ends.
  return slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
}

void makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/") return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  // mkdir makes one level only, so the parent has to come first.
  makeDirs(dirName(dir));
  ::mkdir(dir.c_str(), 0755);
}

bool writeFile(const std::string& path, const std::string& bytes) {
  makeDirs(dirName(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes);
  // Closed even after a failed write, so the descriptor is released either way; an error from
  // close counts as a failure too.
  return ::close(fd) == 0 && ok;
}

bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Appended, so what the caller already had in `out` stays in front.
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string jsonTextMember(const std::string& doc, const std::string& key) {
  // Matches only the compact form, with no space around the colon, and only a value that is a
  // string.
  const std::string marker = "\"" + key + "\":\"";
  size_t i = doc.find(marker);
  if (i == std::string::npos) return "";
  std::string out;
  for (i += marker.size(); i < doc.size() && doc[i] != '"'; ++i) {
    if (doc[i] != '\\' || i + 1 >= doc.size()) {
      out += doc[i];
      continue;
    }
    char e = doc[++i];
    if (e == 'u' && i + 4 < doc.size()) {
      out += static_cast<char>(std::stoi(doc.substr(i + 1, 4), nullptr, 16));
      i += 4;
    } else {
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    }
  }
  return out;
}

}  // namespace capsule
