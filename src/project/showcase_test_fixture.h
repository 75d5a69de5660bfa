// A project with a working area for the showcase tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "project/internal.h"
#include "project/showcase.h"
#include "project/test_support.h"

namespace tavrel::project::testing {

// Each object builds its own project folder under dir_ and saves a record there, so tests do not
// share files. The write helpers are const because they change the disk and not the object.
class ShowcaseProject {
 public:
  static constexpr std::string_view kID = "proj_0123456789abcdef";

  ShowcaseProject() : store_(dir_.path) {
    Project p;
    p.ID = std::string(kID);
    p.Name = "Showcase";
    p.Origin = "blank";
    project_ = withFolders(dir_ / std::string(kID), p);
    EXPECT_TRUE(createDirs(project_).ok());
    EXPECT_TRUE(store_.Save(project_).ok());
  }

  const Store& store() const { return store_; }
  const std::string& working() const { return project_.WorkingDir; }
  std::string local(std::string_view areaPath) const {
    return working() + "/" + std::string(areaPath);
  }

  // Writes a file of the working area.
  void Write(std::string_view areaPath, std::string_view data) const {
    WriteText(local(areaPath), data);
  }
  void Manifest(std::string_view json) const { Write("showcase/showcase.json", json); }
  void ManifestJson(const Json& j) const { Manifest(DumpJson(j)); }

  // A failed read is recorded as a test failure and gives an empty showcase, so the error result
  // is not dereferenced.
  ProjectShowcase Read() const {
    auto s = ReadProjectShowcase(store_, Background(), kID);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : ProjectShowcase{};
  }

 private:
  // The order of these members matters: store_ is built from dir_.path, so dir_ has to be declared
  // before it, and it is then destroyed last.
  TempDir dir_;
  Store store_;
  Project project_;
};

// A manifest with the schema fields and `files`.
inline Json ManifestWith(Json files, Json extra = Json::object()) {
  Json m = {{"schema", "app-stream-showcase"}, {"schemaVersion", 1}, {"files", std::move(files)}};
  // Extra keys are written last and replace a default of the same name: an extra schemaVersion of
  // 2 gives a manifest with 2 in place of 1.
  for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return m;
}

// The smallest PNG head the sniffer recognises.
inline std::string PngBytes() { return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16); }

}  // namespace tavrel::project::testing
