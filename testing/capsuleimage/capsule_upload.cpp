/*
 * Packs a folder into a zip archive in memory and sends requests over a plain HTTP/1.1 client
 * built on sockets. The archive is written front to back: addFiles appends each file's header and
 * bytes and notes where they start, and ZipFolder then turns those notes into the directory at the
 * end. Send handles one request per connection, from splitting the address to joining a chunked
 * answer. Names are looked up in /etc/hosts alone, never through DNS.
 */
#include "capsule_upload.h"

#include "capsule_files.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace capsule {

namespace {

// Zip numbers are little-endian: 0x0800 goes out as the bytes 00 08.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// What a file's local header and its entry in the central directory must agree on; `offset` is
// where the local header starts in the archive.
struct Stored {
  std::string name;
  uint32_t crc, size, offset;
  uint16_t time, date;
};

// Walks depth first. Folders get no entry of their own, so an empty one leaves no trace, and a
// folder that cannot be opened is skipped. `rel` is the path inside the archive, "" at the top.
void addFiles(const std::string& dir, const std::string& rel, std::string& zip, std::vector<Stored>& entries) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // The names are gathered and the folder closed before going deeper, so only one folder is open
  // at a time however deep the tree is.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string full = dir + "/" + name;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link is neither a folder nor a regular file here and is
    // dropped; this also keeps a link cycle from looping.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      addFiles(full, r, zip, entries);
      continue;
    }
    std::string bytes;
    if (!S_ISREG(st.st_mode) || !capsule::readFile(full, bytes)) continue;
    struct tm t {};
    time_t mtime = st.st_mtime;
    ::gmtime_r(&mtime, &t);
    // zip.size() has to be read before the header is appended, as it becomes the entry's offset.
    // Times are in DOS form: seconds in steps of two, years from 1980 (tm_year counts from 1900).
    // 2024-03-05 14:30:10 gives the time 28672 + 960 + 5 = 29637 and the date 22528 + 96 + 5 =
    // 22629.
    Stored s{r, Crc32(bytes), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(zip.size()),
             static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2)),
             static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday)};
    put32(zip, 0x04034b50);
    put16(zip, 20);
    put16(zip, 0x0800);  // names in UTF-8
    put16(zip, 0);       // stored
    put16(zip, s.time);
    put16(zip, s.date);
    put32(zip, s.crc);
    // Compressed and original size, the same because the bytes are stored as they are.
    put32(zip, s.size);
    put32(zip, s.size);
    put16(zip, static_cast<uint32_t>(r.size()));
    put16(zip, 0);
    zip += r;
    zip += bytes;
    entries.push_back(s);
  }
}

// The address of `host`: an IPv4 address as it stands, else the first
// IPv4 line of /etc/hosts that names it.
bool resolve(const std::string& host, in_addr& out) {
  if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  std::string hosts;
  if (!capsule::readFile("/etc/hosts", hosts)) return false;
  size_t start = 0;
  while (start < hosts.size()) {
    size_t eol = hosts.find('\n', start);
    std::string line = hosts.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    start = eol == std::string::npos ? hosts.size() : eol + 1;
    line = line.substr(0, line.find('#'));
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      size_t b = line.find_first_not_of(" \t\r", i);
      if (b == std::string::npos) break;
      size_t e = line.find_first_of(" \t\r", b);
      words.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      i = e == std::string::npos ? line.size() : e;
    }
    for (size_t w = 1; w < words.size(); ++w) {
      // Word 0 is the address and the rest are its names. On a line such as "::1 localhost" the
      // address is not IPv4, so the search goes on to later lines.
      if (words[w] == host && ::inet_pton(AF_INET, words[0].c_str(), &out) == 1) return true;
    }
  }
  return false;
}

bool sendAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    // Without MSG_NOSIGNAL a peer that has closed the connection would raise SIGPIPE; with it the
    // call fails and false is returned.
    ssize_t w = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

uint32_t Crc32(const std::string& bytes) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Each table entry is the remainder of one byte value, worked out bit by bit with the
      // reflected polynomial, so the loop below can take whole bytes.
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  // Starts with all bits set and inverts at the end, as zip requires; empty input therefore gives
  // 0.
  uint32_t crc = 0xffffffffu;
  for (unsigned char ch : bytes) crc = table[(crc ^ ch) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

std::string ZipFolder(const std::string& dir) {
  std::string zip;
  std::vector<Stored> entries;
  addFiles(dir, "", zip, entries);
  // The directory starts right after the last file's bytes; the end record below points back to
  // this place.
  const uint32_t central = static_cast<uint32_t>(zip.size());
  for (const Stored& s : entries) {
    put32(zip, 0x02014b50);
    put16(zip, (3 << 8) | 20);  // made on Unix: the mode below counts
    put16(zip, 20);
    put16(zip, 0x0800);
    put16(zip, 0);
    put16(zip, s.time);
    put16(zip, s.date);
    put32(zip, s.crc);
    put32(zip, s.size);
    put32(zip, s.size);
    put16(zip, static_cast<uint32_t>(s.name.size()));
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    // The upper half holds the Unix mode: a regular file with 0644, whatever mode the file had on
    // disk.
    put32(zip, 0100644u << 16);
    put32(zip, s.offset);
    zip += s.name;
  }
  // Measured before the end record is appended, since that record is not part of the directory.
  const uint32_t size = static_cast<uint32_t>(zip.size()) - central;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  // Entries on this disk and in total, equal for an archive in one piece. The fields are 16 bits
  // wide, so they can count up to 65535 files.
  put16(zip, static_cast<uint32_t>(entries.size()));
  put16(zip, static_cast<uint32_t>(entries.size()));
  put32(zip, size);
  put32(zip, central);
  put16(zip, 0);
  return zip;
}

int Send(const std::string& method, const std::string& url, const std::string& headers, const std::string& body,
         const std::string& type, std::string& answer, std::string& err) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    err = "not an http address: " + url;
    return -1;
  }
  const size_t slash = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  const size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!resolve(host, addr.sin_addr)) {
    err = "cannot resolve " + host;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The 60 seconds bound each single send or read, not the exchange as a whole.
  timeval limit{60, 0};
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close, which could overwrite errno.
    err = "connect to " + authority + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // `headers` goes in unchanged before the last line, so each of its lines must bring its own
  // CRLF. "Connection: close" makes the server end the stream after the answer, which is how the
  // read loop knows it is complete.
  const std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
                           "Connection: close\r\n\r\n";
  if (!sendAll(fd, head) || !sendAll(fd, body)) {
    err = std::string("send to ") + authority + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t sp = raw.find(' ');
  const size_t headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || headEnd == std::string::npos) {
    err = "no answer from " + authority;
    return -1;
  }
  // Lowered because header names may come in any case; only this copy changes, not the body.
  std::string lowerHead = raw.substr(0, headEnd);
  for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer = raw.substr(headEnd + 4);
  if (lowerHead.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    size_t at = 0;
    for (;;) {
      size_t eol = answer.find("\r\n", at);
      if (eol == std::string::npos) break;
      // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data runs from 3 to 7 and the
      // next size line starts at 3 + 5 + 2 = 10, where the 0 ends the loop. strtoul stops at the
      // first character that is not a hex digit, so a chunk extension is ignored.
      size_t size = std::strtoul(answer.c_str() + at, nullptr, 16);
      if (size == 0 || eol + 2 + size > answer.size()) break;
      joined.append(answer, eol + 2, size);
      at = eol + 2 + size + 2;
    }
    answer = joined;
  }
  // In "HTTP/1.1 200 OK" the number after the first space is 200. Redirects and error statuses are
  // returned like any other; -1 is kept for having no answer.
  return std::atoi(raw.c_str() + sp + 1);
}

}  // namespace capsule
