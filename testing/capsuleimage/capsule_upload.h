// The test capsule's project upload: its workspace as one zip archive (files
// stored, "/" separators), sent with PUT to the session's upload address, as
// a capsule hands its project back when it saves; and the small HTTP client
// that sends it (and the agent's model requests). POSIX alone, for the
// static test capsule server.
#pragma once

#include <cstdint>
#include <string>

namespace capsule {

// The CRC-32 (ISO-HDLC) of `bytes`, as zip records it.
uint32_t Crc32(const std::string& bytes);

// Every regular file below `dir` (folders walked, links left out), stored
// uncompressed in a zip archive under its path relative to `dir`.
std::string ZipFolder(const std::string& dir);

// Sends one request with `body` to `url` ("http://host:port/path"; the host
// an IPv4 address or a name /etc/hosts gives), with `headers` (complete
// lines, each ending in CRLF) added. The answer's status with its body in
// `answer` (chunked answers joined), or -1 with `err` set when no answer
// came.
int Send(const std::string& method, const std::string& url, const std::string& headers, const std::string& body,
         const std::string& type, std::string& answer, std::string& err);

}  // namespace capsule
