// Helpers for the archive tests: hand-made ZIP archives (Python's zipfile
// writes them, so hostile entries are possible), and checks of written
// archives with unzip and Python.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "base/zip.h"

namespace tavrel::project::testing {

// One entry of a hand-made archive. `mode` is the full Unix mode put into
// the external attributes (0: none recorded).
struct RawEntry {
  std::string name;
  std::string data;
  unsigned mode = 0;
  bool stored = false;
};

inline RunOutput RunPython(const std::string& script, const std::vector<std::string>& args,
                           const std::optional<std::string>& input = std::nullopt) {
  Command c;
  c.program = "python3";
  c.args = {"-c", script};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return RunCommand(Background(), c, input);
}

// Writes `entries` in order to a ZIP archive at `path`.
inline void MakeZip(const std::string& path, const std::vector<RawEntry>& entries) {
  Json spec = Json::array();
  for (const auto& e : entries) {
    spec.push_back({{"name", e.name}, {"data", e.data}, {"mode", e.mode}, {"stored", e.stored}});
  }
  static const char* kScript = R"(
import json, sys, zipfile
spec = json.load(sys.stdin)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for e in spec:
        info = zipfile.ZipInfo(e['name'], (2026, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_STORED if e['stored'] else zipfile.ZIP_DEFLATED
        if e['mode']:
            info.external_attr = e['mode'] << 16
            info.create_system = 3
        z.writestr(info, e['data'].encode('utf-8'))
)";
  RunOutput r = RunPython(kScript, {path}, DumpJson(spec));
  ASSERT_TRUE(r.error.ok()) << r.stdErr;
}

// An archive of one-byte deflated files whose ZIP64 records declare the
// given uncompressed sizes (the data ends long before them).
inline void MakeZipDeclaringSizes(const std::string& path,
                                  const std::vector<std::pair<std::string, uint64_t>>& entries) {
  Json spec = Json::array();
  for (const auto& [name, size] : entries) spec.push_back({{"name", name}, {"size", size}});
  static const char* kScript = R"(
import json, struct, sys, zlib
spec = json.load(sys.stdin)
data = zlib.compressobj(6, zlib.DEFLATED, -15)
data = data.compress(b'x') + data.flush()
crc = zlib.crc32(b'x')
out, central = b'', b''
for e in spec:
    name = e['name'].encode()
    extra = struct.pack('<HHQQ', 1, 16, e['size'], len(data))
    offset = len(out)
    out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 8, 0, 0x5c21, crc,
                       0xffffffff, 0xffffffff, len(name), len(extra)) + name + extra + data
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x032d, 45, 0, 8, 0, 0x5c21, crc,
                           0xffffffff, 0xffffffff, len(name), len(extra), 0, 0, 0,
                           0o100644 << 16, offset) + name + extra
out += central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(spec), len(spec),
                             len(central), len(out), 0)
open(sys.argv[1], 'wb').write(out)
)";
  RunOutput r = RunPython(kScript, {path}, DumpJson(spec));
  ASSERT_TRUE(r.error.ok()) << r.stdErr;
}

// Both unzip and Python's zipfile read the archive without complaint.
inline void ExpectReadableByTools(const std::string& path) {
  Command unzip;
  unzip.program = "unzip";
  unzip.args = {"-tq", path};
  RunOutput u = RunCommand(Background(), unzip);
  EXPECT_TRUE(u.error.ok()) << "unzip -t " << path << ": " << u.stdOut << u.stdErr;
  RunOutput py = RunPython(
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nbad = z.testzip()\n"
      "sys.exit('bad entry: %s' % bad if bad else 0)",
      {path});
  EXPECT_TRUE(py.error.ok()) << "zipfile " << path << ": " << py.stdErr;
}

inline std::vector<std::string> ZipNames(const std::string& path) {
  std::vector<std::string> out;
  auto zr = ZipReader::Open(path);
  EXPECT_TRUE(zr.ok()) << zr.error().message();
  if (!zr.ok()) return out;
  for (const auto& e : zr->Entries()) out.push_back(e.name);
  return out;
}

inline std::string ZipText(const std::string& path, const std::string& name) {
  auto zr = ZipReader::Open(path);
  if (!zr.ok()) return "<" + zr.error().message() + ">";
  auto text = zr->ReadAll(name, 64 << 20);
  return text.ok() ? *text : "<" + text.error().message() + ">";
}

}  // namespace tavrel::project::testing
