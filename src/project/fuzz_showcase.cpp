// Feeds arbitrary bytes to the showcase reader as a manifest, and to the
// preview media-type decision as a file's content, and checks what the
// reader promises about its result.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/fs.h"
#include "base/json.h"
#include "project/showcase.h"
#include "project/showcase_internal.h"

namespace {

using namespace tavrel;
using namespace tavrel::project;

// A working area with a few files the manifest may name.
const std::string& workingDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tavrel-fuzz-showcase-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    (void)MakeDirs(d + "/renders", 0700);
    (void)WriteFileAtomic(d + "/renders/a.png", "\x89PNG\r\n\x1a\n", 0600);
    (void)WriteFileAtomic(d + "/notes.txt", "notes", 0600);
    return d;
  }();
  return dir;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  ProjectShowcase s;
  decodeShowcaseManifest(bytes, workingDir(), s);
  check(s.Available == s.Error.empty());

  std::unordered_set<std::string> fileIDs, viewIDs;
  for (const ShowcaseFile& f : s.Files) {
    check(fileIDs.insert(f.ID).second);  // ids are unique
    auto again = cleanShowcaseProjectPath(f.AreaPath);
    check(again.ok() && *again == f.AreaPath);  // paths are clean and stay inside
    check(f.ID.size() <= 96);
  }
  for (const ShowcaseFile& f : s.Files) {
    check(f.PreviewFileID.empty() || fileIDs.count(f.PreviewFileID));
    check(f.SourceFileID.empty() || fileIDs.count(f.SourceFileID));
  }
  for (const ShowcaseView& v : s.Views) {
    check(viewIDs.insert(v.ID).second);
    check(v.Markers.size() <= 100 && v.Annotations.size() <= 100);
    for (const std::string& id : v.FileIDs) check(fileIDs.count(id) == 1);
    for (const auto& item : v.Items) check(fileIDs.count(item.FileID) == 1);
  }
  check(s.Card.PosterFileID.empty() || fileIDs.count(s.Card.PosterFileID));
  check(s.Card.PrimaryViewID.empty() || viewIDs.count(s.Card.PrimaryViewID));
  check(s.Provenance.Notes.size() <= 20);
  check(sortedShowcasePreviewFiles(s).size() == s.Files.size());

  std::string out = DumpJson(ToJson(s), 2);
  check(ParseJson(out).ok());  // what we write must read back

  // The same bytes as a file's content.
  (void)previewDataURLMediaType("", "a.svg", bytes);
  (void)previewDataURLMediaType("", "a.gltf", bytes);
  (void)previewDataURLMediaType("", "a.pdf", bytes);
  (void)previewTextMediaType("", "a.txt", bytes);
  (void)previewText(bytes);
  return 0;
}
