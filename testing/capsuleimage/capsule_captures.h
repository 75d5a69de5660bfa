// The test capsule's captured states: the session document an app's agent
// keeps in its workspace (".session-document.json", with the copies it
// holds as blobs in ".session-objects/<sha256>"), and the routes the
// service reads and changes it through:
//
//   GET    /agent/session-document                        the document
//   GET    /agent/session-document/blob?path=             a blob's bytes
//   POST   /agent/session-document/capture                records the
//          workspace's files and a picture as a promoted captured state
//   POST   /agent/session-document/snapshots/<id>/restore captures the
//          state as it is, then writes the snapshot's files back
//   PATCH  /agent/session-document/captures/<id>          title, notes,
//          visible, order
//   DELETE /agent/session-document/captures/<id>
//
// Each change writes the document and then calls the saver (the project
// upload); its problem is the answer's "uploadError". POSIX alone.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace capsule {

class CapturedStates {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
  };

  // `save` hands the project back; "" when it landed.
  CapturedStates(std::string workspace, std::function<std::string()> save);

  // The answer of a route below /agent/session-document; false for any
  // other path.
  bool Serve(const std::string& method, const std::string& path, const std::string& blobPath,
             const std::string& body, Answer& out);

 private:
  struct File {
    std::string path, blob, sha256;
    size_t size = 0;
  };
  struct Capture {
    std::string id, snapshotId, eventId, createdAt, title, notes, trigger, fingerprint, metadataUpdatedAt;
    bool visible = true;
    long order = 0;
    std::vector<File> files;
    File screenshot;
  };
  struct Restore {
    std::string restoredAt, snapshotId, captureId, preSnapshotId, preCaptureId, preFingerprint;
    std::vector<std::string> materialized;
  };

  Capture capture(const std::string& trigger);
  std::string document() const;
  std::string captureJson(const Capture& c) const;
  std::string restoreJson(const Restore& r) const;
  // Writes the document and hands the project back; the problem, or "".
  std::string persist();
  bool storeBlob(const std::string& bytes, File& into);

  const std::string workspace_;
  const std::function<std::string()> save_;
  std::mutex mu_;
  std::vector<Capture> captures_;
  std::vector<Restore> restores_;
  int next_ = 1;
  std::string createdAt_;
};

}  // namespace capsule
