// The test capsule's project upload: its workspace as one zip archive (files
// stored, "/" separators), sent with PUT to the session's upload address, as
// a capsule hands its project back when it saves. POSIX alone, for the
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

// PUTs `body` to `url` ("http://host:port/path"; the host an IPv4 address
// or a name /etc/hosts gives). The answer's status, or -1 with `err` set
// when no answer came.
int PutURL(const std::string& url, const std::string& body, const std::string& type, std::string& err);

}  // namespace capsule
