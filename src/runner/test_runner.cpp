/*
 * Meets the runner contract with canned results and one small web server in this process. The
 * first RunSession starts that server from testCapsuleRoutes, and later sessions get handles with
 * the same base URL. The route handlers keep no state and never touch the runner, so a capture,
 * restore or delete request changes nothing that a later request sees. Workspace files are records
 * of path, name and size in files_, keyed by session ID. The mutex mu_ guards server_, sessions_
 * and files_.
 */
#include "runner/test_runner.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "runner/ports.h"
#include "session/project_path.h"

namespace tavrel::runner {

namespace {

constexpr std::string_view kProvider = kTestProvider;
constexpr std::string_view kReadyMessage = "test runtime is ready";
constexpr std::string_view kAvailableMessage = "test capsule is available";
// Goes into both the digest and the repoDigest facts, so the two agree.
constexpr std::string_view kDigest = "sha256:test-capsule-digest";

// EnsureReady and SetupRuntime both report these facts, so a check and a setup of one capsule
// agree.
Diagnostics runtimeFacts(const catalog::Capsule& capsule) {
  return {{"capsuleId", capsule.ID}, {"image", capsule.Image}};
}

// The same canned package for every capsule, whatever digest it names.
Diagnostics imageFacts(const catalog::Capsule& capsule) {
  // Values are text, the size included. For the image ghcr.io/maker/gimp:3 the repoDigest becomes
  // ghcr.io/maker/gimp:3@sha256:test-capsule-digest, with the tag kept in front of the digest.
  return {
      {"digest", std::string(kDigest)},
      {"imageId", "sha256:test-capsule-image"},
      {"sizeBytes", "4096"},
      {"os", "linux"},
      {"architecture", "amd64"},
      {"image", capsule.Image},
      {"repoDigest", capsule.Image + "@" + std::string(kDigest)},
  };
}

void replyJSON(HttpResponseWriter& w, const Json& body) {
  HttpReply(w, 200, DumpJson(body), "application/json");
}

// The parts tell one story: x264enc was requested, gave no first frame, and vp8enc took over.
// effectiveStreamSettings and streamRecoveryAnalysis therefore have to name the same effective
// encoder.
Json telemetrySummary() {
  return Json{
      {"ok", true},
      {"telemetryEventCount", 2},
      {"effectiveStreamSettings", {{"videoEncoder", "vp8enc"}}},
      {"telemetryLatencyAnalysis",
       {{"classification", "test-stream-ready"},
        {"frameP95Ms", 42.5},
        {"serverCaptureEncode", {{"available", false}}}}},
      {"streamRecoveryAnalysis",
       {{"classification", "x264-startup-fallback"},
        {"fallbackReason", "x264 encoder failed to produce first frame"},
        {"requestedVideoEncoder", "x264enc"},
        {"effectiveVideoEncoder", "vp8enc"}}},
  };
}

// The IDs cap_0001 and snap_0001 are spelled out again in the capture and restore paths below, so
// a change here has to be made there too. The screenshot's sizeBytes of 12 is the length of the
// blob route's body: one byte 0x89 and the eleven characters of "PNG preview".
Json sessionDocument() {
  Json capture = {
      {"id", "cap_0001"},
      {"snapshotId", "snap_0001"},
      {"promotionStatus", "promoted"},
      {"title", "Test checkpoint"},
      {"deltaSummary", "Test workspace state was captured."},
      {"createdAt", "2026-07-04T12:00:00Z"},
      {"snapshotRelation", {{"screenshot", "aligned"}}},
      {"screenshot",
       {{"blob", "session-objects/test-preview.png"}, {"mediaType", "image/png"}, {"sizeBytes", 12}}},
  };
  return Json{
      {"ok", true},
      {"documentPath", "session-document.json"},
      {"captures", Json::array({capture})},
      {"activeCaptureBuffer", Json::array()},
      {"validation", {{"ok", true}, {"captureCount", 1}, {"activeBufferCount", 1}, {"blobCount", 1}}},
  };
}

// Only loopback names may address the fake capsule, so a page on another
// site cannot reach it through a rebound name.
bool loopbackHost(std::string_view host) {
  std::string_view name = host;
  // The last colon cuts off the port: localhost:1234 is compared as localhost, and a host without
  // a colon is compared whole. An IPv6 host such as [::1]:80 leaves [::1], which is refused.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) name = host.substr(0, colon);
  // The whole name has to match, so localhost.example is refused.
  return name == "127.0.0.1" || EqualFold(name, "localhost");
}

}  // namespace

// The session's page. The test runner runs no app, so there is nothing to
// display: the page says so, and answers the host's connect with "ready"
// at once, so that a launch on this runner ends instead of waiting for a
// picture that never comes.
constexpr const char* kWorkspacePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tavrel test workspace</title>
<style>body{margin:0;padding:24px;font:15px system-ui,sans-serif;background:#1d2129;color:#e8eaf0}</style></head>
<body><h1 style="font-size:18px">Tavrel test workspace</h1>
<p>The test runtime shows no app. It answers the capsule routes for tests only; to open an app, choose another
runtime in Developer settings.</p>
<script>
window.addEventListener('message', function (e) {
  if (e.source !== window.parent || !e.data || e.data.type !== 'app_stream_connect') return;
  window.parent.postMessage({ source: 'tavrel-workspace', type: 'ready',
                              detail: 'The test runtime shows no app.' }, e.origin);
});
</script></body></html>)";

HttpHandler testCapsuleRoutes() {
  HttpRouter router;
  router.Handle("/health-check", [](HttpServerRequest&, HttpResponseWriter& w) {
    HttpReply(w, 200, R"({"ok":true})", "");
  });
  // The body is a JSON string, so the quotes around exit_0 are part of the answer.
  router.Handle("/predictions", [](HttpServerRequest&, HttpResponseWriter& w) {
    HttpReply(w, 200, R"("exit_0")", "");
  });
  router.Handle("/agent/health", [](HttpServerRequest&, HttpResponseWriter& w) {
    replyJSON(w, Json{{"ready", true}});
  });
  router.Handle("/agent/files", [](HttpServerRequest&, HttpResponseWriter& w) {
    replyJSON(w, Json{{"files", Json::array()}});
  });
  router.Handle("/agent/telemetry", [](HttpServerRequest&, HttpResponseWriter& w) {
    replyJSON(w, telemetrySummary());
  });
  router.Handle("/agent/context", [](HttpServerRequest&, HttpResponseWriter& w) {
    replyJSON(w, Json{{"ok", true}, {"workspace", "test"}, {"openFiles", Json::array()}});
  });
  // No turn ever runs here, so a stop succeeds with cancelled false instead of failing.
  router.Handle("/agent/turn/stop", [](HttpServerRequest& r, HttpResponseWriter& w) {
    if (r.method != "POST") {
      HttpError(w, "method not allowed", 405);
      return;
    }
    replyJSON(w, Json{{"ok", true}, {"cancelled", false}, {"message", "no agent turn is running"}});
  });
  router.Handle("/agent/session-document", [](HttpServerRequest&, HttpResponseWriter& w) {
    replyJSON(w, sessionDocument());
  });
  router.Handle("/agent/session-document/blob", [](HttpServerRequest&, HttpResponseWriter& w) {
    HttpReply(w, 200, "\x89PNG preview", "image/png");
  });
  // Answers as if a second capture had joined the document's single one, hence the count of 2.
  // Repeated calls give the same IDs.
  router.Handle("/agent/session-document/capture", [](HttpServerRequest&, HttpResponseWriter& w) {
    replyJSON(w, Json{{"ok", true},
                      {"captureId", "cap_0002"},
                      {"snapshotId", "snap_0002"},
                      {"captureCount", 2},
                      {"activeBufferCount", 2}});
  });
  // The snapshot ID is part of the fixed path, so only snap_0001 can be restored. The preRestore
  // IDs are the ones the capture route hands out, as if the current state had been captured before
  // the restore.
  router.Handle("/agent/session-document/snapshots/snap_0001/restore",
                [](HttpServerRequest&, HttpResponseWriter& w) {
                  replyJSON(w, Json{{"ok", true},
                                    {"snapshotId", "snap_0001"},
                                    {"sourceCaptureId", "cap_0001"},
                                    {"preRestoreSnapshotId", "snap_0002"},
                                    {"preRestoreCaptureId", "cap_0002"}});
                });
  // One path serves two methods, so the handler tells them apart itself; a plain GET ends in the
  // 405 too. DELETE reports no captures left because the document holds just one.
  router.Handle("/agent/session-document/captures/cap_0001",
                [](HttpServerRequest& r, HttpResponseWriter& w) {
                  if (r.method == "PATCH") {
                    replyJSON(w, Json{{"ok", true},
                                      {"capture",
                                       {{"id", "cap_0001"},
                                        {"title", "Updated checkpoint"},
                                        {"visible", true},
                                        {"order", 2}}},
                                      {"validation", {{"ok", true}}}});
                  } else if (r.method == "DELETE") {
                    replyJSON(w, Json{{"ok", true},
                                      {"deletedCaptureId", "cap_0001"},
                                      {"captureCount", 0},
                                      {"activeBufferCount", 0},
                                      {"validation", {{"ok", true}}}});
                  } else {
                    HttpError(w, "method not allowed", 405);
                  }
                });
  // The root pattern takes the paths no other route claims, so a mistyped route answers with this
  // page and status 200, not with a 404.
  router.Handle("/", [](HttpServerRequest&, HttpResponseWriter& w) {
    HttpReply(w, 200, kWorkspacePage, "text/html; charset=utf-8");
  });
  // The closure keeps its own copy of the router, since the local one ends with this function. The
  // host check comes before routing and so covers every route, the page included.
  return [router](HttpServerRequest& r, HttpResponseWriter& w) {
    if (!loopbackHost(r.host)) {
      HttpError(w, "forbidden", 403);
      return;
    }
    router(r, w);
  };
}

std::string TestRunner::Kind() const { return std::string(kProvider); }

// No runtime is probed and the context is ignored; the facts depend on the capsule's ID and image
// alone.
RuntimeStatus TestRunner::EnsureReady(const Context&, const catalog::Capsule& capsule) {
  return Ready(kProvider, std::string(kReadyMessage), runtimeFacts(capsule));
}

RuntimeSetupResult TestRunner::SetupRuntime(const Context&, const catalog::Capsule& capsule) {
  return SuccessfulSetup(kProvider, std::string(kReadyMessage), runtimeFacts(capsule));
}

// Availability is not tracked: a capsule is available before any PullCapsule and still is after
// RemoveCapsule.
runner::CapsuleStatus TestRunner::CapsuleStatus(const Context&, const catalog::Capsule& capsule) {
  return AvailableCapsule(kProvider, capsule, std::string(kAvailableMessage), imageFacts(capsule));
}

PullResult TestRunner::PullCapsule(const Context& ctx, const catalog::Capsule& capsule) {
  // Nothing is downloaded; the package's announced size is reported as
  // arriving in quarters, so that progress reaches the window as it would.
  if (PullProgressFunc report = PullProgressFrom(ctx)) {
    // A capsule without a positive size counts as 1 MiB (1048576 bytes), so the reported total is
    // never zero.
    const int64_t total = capsule.DownloadSizeBytes > 0 ? capsule.DownloadSizeBytes : (int64_t{1} << 20);
    // Multiplying before dividing makes the last report equal the total exactly: a total of 10
    // gives 2, 5, 7 and 10, while adding up rounded quarters would stop at 8.
    for (int quarter = 1; quarter <= 4; ++quarter) report(PullProgress{total * quarter / 4, total});
  }
  return SuccessfulPull(kProvider, capsule, std::string(kAvailableMessage), imageFacts(capsule));
}

RemoveResult TestRunner::RemoveCapsule(const Context&, const catalog::Capsule& capsule) {
  return SuccessfulRemove(kProvider, capsule, "test capsule was removed", imageFacts(capsule));
}

Result<session::Handle> TestRunner::RunSession(const Context&, const RunOptions& options) {
  // Comes first, so that a refused request neither starts the server nor leaves a session behind.
  TAVREL_ASSIGN_OR_RETURN(session::Request request, session::Normalize(options.Request));
  std::string base;
  {
    // The lock spans both the check and the start, so two sessions opened at once cannot each
    // start a server. If the start fails, the error is returned before any handle is recorded.
    std::lock_guard<std::mutex> lock(mu_);
    if (!server_) {
      TAVREL_ASSIGN_OR_RETURN(server_, pagePorts().start(testCapsuleRoutes()));
    }
    base = server_->URL();
  }
  session::Handle handle = session::BuildHandle(kProvider, base, "", "", options.Capsule, request);
  // The server already answers by now, so there is no starting state to wait through.
  handle.Status = "ready";
  // A std::mutex must not be locked twice by one thread: this guard relies on the first having
  // ended with its block.
  std::lock_guard<std::mutex> lock(mu_);
  sessions_[handle.SessionID] = handle;
  return handle;
}

// Erasing an unknown ID does nothing, so a second stop succeeds too. The server keeps running, as
// other sessions may hold its URL.
Status TestRunner::StopSession(const Context&, const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(sessionID);
  return OK();
}

// Returns a copy made under the lock, so the caller can read it while uploads go on. A session
// without uploads gets an empty list, not an error.
Result<std::vector<session::FileEntry>> TestRunner::ListFiles(const Context&,
                                                              const session::Handle& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(handle.SessionID);
  if (it == files_.end()) return std::vector<session::FileEntry>();
  return it->second;
}

// Only the local file's size is read; its content is not kept. The result is an error, a recorded
// file with OK set, or a NameTaken answer that records nothing.
Result<session::FileTransfer> TestRunner::UploadFile(const Context&, const session::Handle& handle,
                                                     const std::string& localPath,
                                                     const std::string& folder,
                                                     const std::string& choice) {
  // Checked before the name is looked up, so an unknown choice fails even where the name is free.
  if (!choice.empty() && choice != "replace" && choice != "keep-both") {
    return Errorf("unknown choice {} for a name the project already holds", Quote(choice));
  }
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", localPath);
  std::string dir;
  // An empty folder and "." both leave dir empty, which stands for the project's root.
  if (!folder.empty() && folder != ".") {
    TAVREL_ASSIGN_OR_RETURN(dir, session::NormalizeProjectPath(folder));
  }
  auto inFolder = [&](const std::string& name) { return dir.empty() ? name : dir + "/" + name; };
  std::string name = BaseName(localPath);

  std::lock_guard<std::mutex> lock(mu_);
  // Creates the list on a session's first upload. The error returns all lie above, so a failed
  // upload adds no entry. This reference and the lambdas using it need the lock held to the end.
  std::vector<session::FileEntry>& files = files_[handle.SessionID];
  auto taken = [&](const std::string& p) {
    return std::any_of(files.begin(), files.end(), [&](const session::FileEntry& e) { return e.Path == p; });
  };
  // "name (1).ext", "name (2).ext", ...: the first the folder lacks.
  auto keepBothName = [&] {
    // Only the last extension is split off: "a.txt" gives "a (1).txt" and "b.tar.gz" gives "b.tar
    // (1).gz". A leading dot starts no extension, so ".env" gives ".env (1)".
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = name.substr(stem.size());
    for (int i = 1;; ++i) {
      std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
      if (!taken(inFolder(candidate))) return candidate;
    }
  };
  session::FileTransfer t;
  t.SourcePath = localPath;
  if (taken(inFolder(name))) {
    if (choice.empty()) {
      // A taken name is a successful result without OK, so the caller can tell it from a failure
      // and ask again with a choice. The suggested name is not reserved: a later "keep-both" works
      // it out afresh.
      t.NameTaken = session::NameTaken{name, keepBothName()};
      return t;
    }
    if (choice == "keep-both") {
      name = keepBothName();
    } else {
      // The new record is appended below, so a replaced file moves to the end of the list.
      std::erase_if(files, [&](const session::FileEntry& e) { return e.Path == inFolder(name); });
    }
  }
  session::FileEntry entry;
  entry.Path = inFolder(name);
  entry.Name = name;
  entry.Size = static_cast<int64_t>(st.st_size);
  files.push_back(entry);
  t.OK = true;
  t.Path = entry.Path;
  t.Size = entry.Size;
  return t;
}

// Writes a placeholder naming the path instead of real content. The session's list is not
// consulted, so a path need not have been uploaded.
Result<session::FileTransfer> TestRunner::DownloadFile(const Context&, const session::Handle&,
                                                       const std::string& path,
                                                       const std::string& target) {
  TAVREL_ASSIGN_OR_RETURN(std::string clean, session::NormalizeProjectPath(path));
  // Without a target the file goes under its own name in the working directory. An existing
  // directory gets that name added; any other target is taken as the file's path, and its parent
  // folders are created.
  std::string local = target.empty() ? BaseName(clean) : target;
  if (IsDirectory(local)) local = JoinPath(local, BaseName(clean));
  TAVREL_TRY(MakeDirs(DirName(local), 0700));
  TAVREL_TRY(WriteFileAtomic(local, "test workspace file: " + clean, 0600));
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", local);
  session::FileTransfer t;
  t.OK = true;
  t.Path = clean;
  t.TargetPath = local;
  t.Size = static_cast<int64_t>(st.st_size);
  return t;
}

Status TestRunner::DeleteFile(const Context&, const session::Handle& handle,
                              const std::string& path) {
  TAVREL_ASSIGN_OR_RETURN(std::string clean, session::NormalizeProjectPath(path));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(handle.SessionID);
  // Deleting from a session without files, or a path it lacks, counts as success.
  if (it == files_.end()) return OK();
  std::erase_if(it->second, [&](const session::FileEntry& e) { return e.Path == clean; });
  return OK();
}

// The session ID is ignored, so an unknown session gets the same line; only the time varies, read
// from the clock given to the constructor.
Result<std::vector<runner::LogLine>> TestRunner::Logs(const Context&, const std::string&) {
  return std::vector<runner::LogLine>{runner::LogLine{clock_.Now(), "test", "test runtime session"}};
}

}  // namespace tavrel::runner
