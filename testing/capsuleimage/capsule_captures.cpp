/*
 * Keeps captures and restores in memory and answers the session document's routes from them, with
 * file contents stored as blobs in the workspace. Serve picks the route under one lock; capture()
 * turns the workspace into a new record, and the JSON builders render records as text. Each change
 * is made in memory first and then goes through persist, which rewrites the whole document and
 * calls the saver. The document is not read back here: a new object starts with empty lists.
 */
#include "capsule_captures.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "capsule_digests.h"
#include "capsule_files.h"

namespace capsule {

namespace {

// Both names lie at the top of the workspace, where workspaceFiles skips them; otherwise each
// capture would take in the document and the blobs of earlier ones.
constexpr const char* kDocumentName = ".session-document.json";
constexpr const char* kObjectsFolder = ".session-objects";

// The app's picture as a capture shows it: a 16x9 PNG of one colour.
const std::string kScreenshot(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x09\x08\x02\x00"
    "\x00\x00\xb4\x48\x3b\x65\x00\x00\x00\x14\x49\x44\x41\x54\x78\xda\x63\xd0\xa8\x38\x41\x12\x62\x18\xd5\x30\x28"
    "\x34\x00\x00\x1d\x2b\xca\x81\x8a\x81\x16\x02\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    77);

std::string now() {
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Four digits are a minimum width: 7 gives "cap_0007" and 12345 gives "cap_12345".
std::string numbered(const char* prefix, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s_%04d", prefix, n);
  return buf;
}

// The regular files of the workspace below `dir`, the document and its
// blobs left out.
void workspaceFiles(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened adds nothing and is not reported.
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // With `rel` empty only the top folder is meant, so a file of the same name further down is
    // captured like any other.
    if (name == "." || name == ".." || (rel.empty() && (name == kDocumentName || name == kObjectsFolder))) continue;
    const std::string full = dir + "/" + name;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat does not follow symbolic links, so a link is neither folder nor regular file here: it
    // is left out, and the recursion cannot loop through one.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) workspaceFiles(full, r, out);
    if (S_ISREG(st.st_mode)) out.push_back(r);
  }
  ::closedir(d);
}

// The bare value (true, 12) of member `key` of a JSON object; "" when
// there is none.
std::string bareMember(const std::string& doc, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  size_t i = doc.find(marker);
  if (i == std::string::npos) return "";
  i += marker.size();
  // The value runs to the next comma or closing brace, which suits numbers and booleans but not
  // strings: in {"visible":true,"order":12}, `order` gives "12".
  size_t end = doc.find_first_of(",}", i);
  return doc.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

std::string ok(bool value) { return value ? "true" : "false"; }

}  // namespace

// createdAt_ is fixed here for the object's lifetime, while the document's updatedAt is taken anew
// at each rendering.
CapturedStates::CapturedStates(std::string workspace, std::function<std::string()> save)
    : workspace_(std::move(workspace)), save_(std::move(save)), createdAt_(now()) {}

// The blob is named by its digest, so files with equal contents share one blob and writing it
// again puts down the same bytes. The fields of `into` are filled even when the write fails; its
// path is left to the caller.
bool CapturedStates::storeBlob(const std::string& bytes, File& into) {
  into.sha256 = Sha256Hex(bytes);
  into.blob = std::string(kObjectsFolder) + "/" + into.sha256;
  into.size = bytes.size();
  return writeFile(workspace_ + "/" + into.blob, bytes);
}

// Builds the record and writes its blobs, but neither adds it to captures_ nor persists it; both
// are up to Serve.
CapturedStates::Capture CapturedStates::capture(const std::string& trigger) {
  Capture c;
  // One number serves all three ids: the third capture is cap_0003, snap_0003 and evt_0003. next_
  // only grows, so deleting a capture does not free its ids for another.
  const int n = next_++;
  c.id = numbered("cap", n);
  c.snapshotId = numbered("snap", n);
  c.eventId = numbered("evt", n);
  c.createdAt = now();
  // Captures made before a restore use up numbers too: a restore after "Checkpoint 1" takes 2, and
  // the next manual capture is "Checkpoint 3".
  c.title = trigger == "pre-restore" ? "Before restore" : "Checkpoint " + std::to_string(n);
  c.trigger = trigger;
  c.order = n;
  std::vector<std::string> paths;
  workspaceFiles(workspace_, "", paths);
  std::string state;
  for (const std::string& p : paths) {
    std::string bytes;
    File f;
    f.path = p;
    // A file that cannot be read or stored is left out of both the list and the fingerprint, so
    // the two describe the same set of files.
    if (!readFile(workspace_ + "/" + p, bytes) || !storeBlob(bytes, f)) continue;
    state += p + "\n" + f.sha256 + "\n";
    c.files.push_back(f);
  }
  // The fingerprint covers paths and contents but no times or permissions, one path line and one
  // digest line per file.
  c.fingerprint = Sha256Hex(state);
  storeBlob(kScreenshot, c.screenshot);
  return c;
}

std::string CapturedStates::captureJson(const Capture& c) const {
  std::string files;
  for (const File& f : c.files) {
    if (!files.empty()) files += ",";
    files += "{\"path\":" + quote(f.path) + ",\"blob\":" + quote(f.blob) + ",\"sha256\":\"" + f.sha256 +
             "\",\"sizeBytes\":" + std::to_string(f.size) + "}";
  }
  // A capture and its snapshot are made in one step, so they share the creation time and the
  // fingerprint. Digests go in without quote() because hex digits need no escaping.
  // metadataUpdatedAt appears only after a PATCH.
  return "{\"id\":" + quote(c.id) + ",\"recordType\":\"capture\",\"snapshotId\":" + quote(c.snapshotId) +
         ",\"snapshotCreatedAt\":" + quote(c.createdAt) + ",\"createdAt\":" + quote(c.createdAt) +
         (c.metadataUpdatedAt.empty() ? "" : ",\"metadataUpdatedAt\":" + quote(c.metadataUpdatedAt)) +
         ",\"latestCaptureEventId\":" + quote(c.eventId) + ",\"promotionStatus\":\"promoted\",\"title\":" +
         quote(c.title) + ",\"notes\":" + quote(c.notes) + ",\"trigger\":" + quote(c.trigger) +
         ",\"visible\":" + ok(c.visible) + ",\"order\":" + std::to_string(c.order) +
         ",\"captureEvents\":[{\"eventId\":" + quote(c.eventId) + ",\"requestedAt\":" + quote(c.createdAt) +
         ",\"linkedSnapshotId\":" + quote(c.snapshotId) + ",\"trigger\":" + quote(c.trigger) +
         "}],\"restoreEssentialFiles\":[" + files + "],\"stateFingerprint\":\"" + c.fingerprint +
         "\",\"snapshotStateFingerprint\":\"" + c.fingerprint + "\",\"screenshot\":{\"blob\":" +
         quote(c.screenshot.blob) + ",\"sha256\":\"" + c.screenshot.sha256 +
         "\",\"sizeBytes\":" + std::to_string(c.screenshot.size) +
         ",\"mediaType\":\"image/png\"},\"snapshotRelation\":{\"projectFiles\":\"aligned\",\"screenshot\":\"aligned\"}}";
}

std::string CapturedStates::restoreJson(const Restore& r) const {
  std::string files;
  for (const std::string& p : r.materialized) files += (files.empty() ? "" : ",") + quote(p);
  return "{\"restoredAt\":" + quote(r.restoredAt) + ",\"mode\":\"snapshot\",\"sourceSnapshotId\":" +
         quote(r.snapshotId) + ",\"sourceCaptureId\":" + quote(r.captureId) + ",\"preRestoreSnapshotId\":" +
         quote(r.preSnapshotId) + ",\"preRestoreCaptureId\":" + quote(r.preCaptureId) +
         ",\"preRestoreStateFingerprint\":\"" + r.preFingerprint + "\",\"materializedFiles\":[" + files + "]}";
}

std::string CapturedStates::document() const {
  std::string captures, history;
  for (const Capture& c : captures_) captures += (captures.empty() ? "" : ",") + captureJson(c);
  for (const Restore& r : restores_) history += (history.empty() ? "" : ",") + restoreJson(r);
  size_t blobs = 0;
  // Counts references, one per file plus one for the screenshot: two captures of the same single
  // file count 4, though they share their blobs on disk.
  for (const Capture& c : captures_) blobs += c.files.size() + 1;
  const std::string count = std::to_string(captures_.size());
  // currentRestoreProvenance repeats the last entry of the history and is absent until there has
  // been a restore.
  return std::string("{\"ok\":true,\"documentPath\":\"") + kDocumentName +
         "\",\"schema\":\"tavrel.session-document\",\"schemaVersion\":1,\"appId\":\"libre-writer\",\"createdAt\":" +
         quote(createdAt_) + ",\"updatedAt\":" + quote(now()) + ",\"maxMilestones\":20,\"captures\":[" + captures +
         "],\"activeCaptureBuffer\":[]" +
         (restores_.empty() ? "" : ",\"currentRestoreProvenance\":" + restoreJson(restores_.back())) +
         ",\"restoreHistory\":[" + history + "],\"validation\":{\"ok\":true,\"captureCount\":" + count +
         ",\"activeBufferCount\":0,\"blobCount\":" + std::to_string(blobs) + "}}";
}

std::string CapturedStates::persist() {
  // The document must be on disk before the saver runs, and the saver is skipped if that write
  // fails. Without a saver, a written document is enough.
  if (!writeFile(workspace_ + "/" + kDocumentName, document())) return "the session document could not be written";
  return save_ ? save_() : "";
}

bool CapturedStates::Serve(const std::string& method, const std::string& path, const std::string& blobPath,
                           const std::string& body, Answer& out) {
  const std::string root = "/agent/session-document";
  // False leaves `out` untouched, so the caller can try other routes. Past this point the answer
  // is true, also for refusals.
  if (path.compare(0, root.size(), root) != 0) return false;
  const std::string rest = path.substr(root.size());
  // Held for the whole request, including file work and the saver. The mutex is not recursive, so
  // the saver must not call Serve on this object.
  std::lock_guard<std::mutex> lock(mu_);
  // Call it after the change, since it reads the capture count at that moment. A problem from
  // persist is reported beside "ok":true, because the change in memory stands.
  auto result = [&](const std::string& members, const std::string& problem) {
    out.body = "{\"ok\":true,\"documentPath\":\"" + std::string(kDocumentName) + "\"," + members +
               (problem.empty() ? "" : ",\"uploadError\":" + quote(problem)) + ",\"captureCount\":" +
               std::to_string(captures_.size()) + ",\"activeBufferCount\":0,\"validation\":{\"ok\":true}}";
  };
  auto refuse = [&](int status, const std::string& message) {
    out.status = status;
    out.body = "{\"ok\":false,\"error\":" + quote(message) + "}";
  };
  // The pointer leads into captures_ and is good only until an element is added or erased.
  auto find = [&](const std::string& id, bool bySnapshot) -> Capture* {
    for (Capture& c : captures_) {
      if ((bySnapshot ? c.snapshotId : c.id) == id) return &c;
    }
    return nullptr;
  };

  if (method == "GET" && rest.empty()) {
    out.body = document();
  } else if (method == "GET" && rest == "/blob") {
    // Only the document's own blobs are served.
    const std::string prefix = std::string(kObjectsFolder) + "/";
    // A wrong prefix leaves `name` empty, which fails the length test. Requiring 64 lowercase hex
    // digits, the form Sha256Hex writes, also rules out slashes and dots, so the path cannot leave
    // the objects folder.
    const std::string name = blobPath.compare(0, prefix.size(), prefix) == 0 ? blobPath.substr(prefix.size()) : "";
    std::string bytes;
    if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string::npos ||
        !readFile(workspace_ + "/" + blobPath, bytes)) {
      refuse(404, "blob not found");
    } else {
      out.body = bytes;
      out.type = "image/png";
    }
  } else if (method == "POST" && rest == "/capture") {
    // Added before persist, so that the document written there already contains it.
    captures_.push_back(capture("manual"));
    const Capture& c = captures_.back();
    const std::string problem = persist();
    result("\"captureId\":" + quote(c.id) + ",\"snapshotId\":" + quote(c.snapshotId) + ",\"captureEventId\":" +
               quote(c.eventId) + ",\"stateFingerprint\":\"" + c.fingerprint + "\",\"deduped\":false,\"blobCount\":" +
               std::to_string(c.files.size() + 1),
           problem);
  } else if (method == "POST" && rest.compare(0, 11, "/snapshots/") == 0 && rest.size() > 19 &&
             rest.compare(rest.size() - 8, 8, "/restore") == 0) {
    // "/snapshots/" has 11 characters and "/restore" has 8, hence 19:
    // "/snapshots/snap_0002/restore" has 28, leaving the 9 of "snap_0002".
    const std::string snapshot = rest.substr(11, rest.size() - 19);
    Capture* source = find(snapshot, true);
    if (source == nullptr) {
      refuse(404, "unknown snapshot: " + snapshot);
      return true;
    }
    // A copy, because the push_back below may move the vector's elements and leave `source`
    // dangling.
    const Capture chosen = *source;
    // Taken before any file is overwritten, so the state being replaced gets a snapshot of its own
    // that can be restored later.
    captures_.push_back(capture("pre-restore"));
    const Capture& before = captures_.back();
    Restore r{now(), chosen.snapshotId, chosen.id, before.snapshotId, before.id, before.fingerprint, {}};
    // Only files in the snapshot are written; files added since then stay where they are. One that
    // cannot be read or written is skipped and is missing from materializedFiles.
    for (const File& f : chosen.files) {
      std::string bytes;
      if (readFile(workspace_ + "/" + f.blob, bytes) && writeFile(workspace_ + "/" + f.path, bytes)) {
        r.materialized.push_back(f.path);
      }
    }
    restores_.push_back(r);
    const std::string problem = persist();
    result("\"snapshotId\":" + quote(r.snapshotId) + ",\"sourceCaptureId\":" + quote(r.captureId) +
               ",\"preRestoreSnapshotId\":" + quote(r.preSnapshotId) + ",\"preRestoreCaptureId\":" +
               quote(r.preCaptureId) + ",\"provenance\":" + restoreJson(r),
           problem);
  } else if (rest.compare(0, 10, "/captures/") == 0 && (method == "PATCH" || method == "DELETE")) {
    const std::string id = rest.substr(10);
    Capture* c = find(id, false);
    if (c == nullptr) {
      refuse(404, "unknown captured state: " + id);
      return true;
    }
    if (method == "PATCH") {
      // What the request leaves out stays as it is.
      if (std::string v = jsonTextMember(body, "title"); !v.empty()) c->title = v;
      if (std::string v = jsonTextMember(body, "notes"); !v.empty()) c->notes = v;
      // A value other than true hides the capture; only a missing member leaves the flag alone.
      if (std::string v = bareMember(body, "visible"); !v.empty()) c->visible = v == "true";
      if (std::string v = bareMember(body, "order"); !v.empty()) c->order = std::strtol(v.c_str(), nullptr, 10);
      c->metadataUpdatedAt = now();
      const std::string record = captureJson(*c);
      // persist runs as an argument, so the document is written before the answer is built.
      result("\"capture\":" + record, persist());
    } else {
      // Read before the erase, after which `c` no longer points at this capture.
      const bool visible = c->visible;
      // The pointer's distance from the start is the index. Blob files stay on disk, since other
      // captures may refer to the same ones, and the restore history is kept as well.
      captures_.erase(captures_.begin() + (c - captures_.data()));
      const std::string problem = persist();
      result("\"deletedCaptureId\":" + quote(id) + ",\"deletedVisibleCount\":" + (visible ? "1" : "0") +
                 ",\"deletedActiveBufferCount\":0",
             problem);
    }
  } else {
    refuse(404, "no such route");
  }
  return true;
}

}  // namespace capsule
