// The fake capsule's workspace file routes, backed by a real folder.
#include <cstdio>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "testing/fakecapsule/fake_capsule.h"

namespace tavrel::fakecapsule {

namespace {

// Uploads are spooled inside the served folder, so the later rename needs no copy, and the listing
// has to leave this entry out.
constexpr const char* kSpoolName = ".fakecapsule-spool";

// The folder's path for a project path from a query, or "" when it leaves
// the folder.
std::string resolve(const std::string& dir, const std::string& rel) {
  // An empty path means the folder itself; callers that need a file must reject an empty path
  // before calling.
  if (rel.empty()) return dir;
  auto joined = path::SafeJoin(dir, rel);
  return joined ? *joined : "";
}

std::string keepBothName(const std::string& folder, const std::string& name) {
  std::string ext = path::Ext(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  // Takes the first free number: for stem "a" and extension ".txt", with "a (1).txt" present, the
  // result is "a (2).txt".
  for (int i = 1;; ++i) {
    std::string candidate = fmt::format("{} ({}){}", stem, i, ext);
    if (!PathExists(JoinPath(folder, candidate))) return candidate;
  }
}

Reply errorReply(int status, const std::string& message) {
  return Reply::Json(status, {{"ok", false}, {"error", message}});
}

}  // namespace

// The handlers capture the folder by value because they outlive this call. They keep no index:
// each request reads the disk, so changes a test makes directly in the folder show up too.
void FakeCapsule::ServeWorkspace(const std::string& dir, const std::string& filesRoute) {
  On("GET", filesRoute).Handle([dir](const RecordedRequest&) {
    Json files = Json::array();
    Status st = WalkTree(dir, [&](const WalkEntry& e) -> Status {
      // Compared with the relative path, so a folder of the same name deeper in the tree is still
      // listed.
      if (e.rel == kSpoolName) return ErrSkipDir();
      Json f = {{"path", e.rel}, {"name", e.name}};
      if (e.type == FileType::Directory) {
        f["isDirectory"] = true;
      } else {
        f["size"] = static_cast<int64_t>(e.st.st_size);
      }
      files.push_back(std::move(f));
      return OK();
    });
    if (!st.ok()) return errorReply(500, st.error().message());
    return Reply::Json(200, {{"files", files}});
  });

  On("POST", filesRoute + "/upload")
      .SpoolUploads(JoinPath(dir, kSpoolName))
      .Handle([dir](const RecordedRequest& req) {
        const PartInfo* file = nullptr;
        for (const auto& p : req.parts) {
          // Plain fields have no spool path and are passed over; with several file parts named
          // "file", the last one is used.
          if (p.name == "file" && !p.spoolPath.empty()) file = &p;
        }
        if (file == nullptr) return errorReply(400, "no file part");
        std::string folderRel = req.QueryValue("path");
        std::string folder = resolve(dir, folderRel);
        // Directories in the client's file name are dropped; the target folder comes from the
        // query alone.
        std::string name = path::Base(file->filename);
        if (folder.empty() || name.empty() || name == "." || name == "/") {
          // The bytes were spooled before this handler ran, so a refusal has to delete them
          // itself.
          std::remove(file->spoolPath.c_str());
          return errorReply(400, "bad target");
        }
        if (Status st = MakeDirs(folder, 0700); !st.ok()) return errorReply(500, st.error().message());
        std::string existing = req.QueryValue("existing");
        std::string target = JoinPath(folder, name);
        // With "a.txt" present, no "existing" value gives 409 and suggests "a (1).txt",
        // "keep-both" stores under that name, and another value falls through to the rename, which
        // replaces the file.
        if (PathExists(target)) {
          if (existing.empty()) {
            std::remove(file->spoolPath.c_str());
            return Reply::Json(409, {{"ok", false},
                                     {"error", "name taken"},
                                     {"nameTaken", {{"name", name}, {"keepBothName", keepBothName(folder, name)}}}});
          }
          if (existing == "keep-both") {
            name = keepBothName(folder, name);
            target = JoinPath(folder, name);
          }
        }
        if (std::rename(file->spoolPath.c_str(), target.c_str()) != 0) {
          return errorReply(500, ErrnoError().message());
        }
        // Reports the final name, which differs from the uploaded one after keep-both.
        return Reply::Json(200, {{"ok", true}, {"path", path::Join(folderRel, name)}, {"size", file->size}});
      });

  On("GET", filesRoute + "/download").Handle([dir](const RecordedRequest& req) {
    std::string p = req.QueryValue("path");
    // The empty path is caught first, since resolve would turn it into the folder.
    std::string file = p.empty() ? "" : resolve(dir, p);
    if (file.empty() || !IsRegularFile(file)) return errorReply(404, "file not found");
    return Reply::File(file);
  });

  On("DELETE", filesRoute).Handle([dir](const RecordedRequest& req) {
    std::string p = req.QueryValue("path");
    std::string file = p.empty() ? "" : resolve(dir, p);
    // The comparison covers a non-empty path that resolves to the workspace root, which RemoveAll
    // would otherwise delete.
    if (file.empty() || file == dir) return errorReply(400, "path is required");
    if (!PathExists(file)) return errorReply(404, "file not found");
    if (Status st = RemoveAll(file); !st.ok()) return errorReply(500, st.error().message());
    return Reply::Json(200, {{"ok", true}});
  });
}

}  // namespace tavrel::fakecapsule
