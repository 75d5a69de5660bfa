// The browser bridge: the page and its operations on a loopback port, for
// machines without a display and for tests.
//
//   POST /__tavrel/call/<Operation>   body: a JSON array of arguments;
//        200 {"ok":true,"result":...} or {"ok":false,"error":"..."}
//   GET  /__tavrel/events             text/event-stream of the page's events
//   POST /__tavrel/test/dialog        queues a dialog answer (test mode)
//   GET  /__tavrel/test/dialog        the dialogs shown so far (test mode)
//   POST /__tavrel/test/drop          {"paths": [absolute paths]}: the page
//                                     hears them as files dropped on the
//                                     window (test mode)
//   POST /__tavrel/dialog             {"id", "paths": [...]} or {"id",
//                                     "cancel": true}: the page's answer to
//                                     a "tavrel:dialog" event
//   POST /__tavrel/files/list         {"path", "hidden"}: a folder's entries
//   POST /__tavrel/files/places       home, Desktop, Documents, Downloads,
//                                     the projects folder
//   POST /__tavrel/files/kind         {"path"}: "folder", "file", "other", ""
//   POST /__tavrel/drop               starts a drop of the page's files
//   PUT  /__tavrel/drop/<id>?name=    one dropped file, streamed
//   DELETE /__tavrel/drop/<id>        its handling has ended: copies removed
//   POST /__tavrel/project-file       {"projectId", "area", "path"}: the
//                                     file's bytes, for the page to offer
//   GET  /tavrel-preview-objects/...  the preview-object route
//   GET  anything else                the page's files
//
// Every request must name the bridge itself as Host (127.0.0.1:<port> or
// localhost:<port>) and carry no Origin but the bridge's own: 403
// otherwise. Calls, events and test routes take "Authorization: Bearer
// <token>", compared in constant time: 401 otherwise. An operation not in
// the table is 404. The token reaches the page in the address fragment
// (#bridge=<token>) and is never logged.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/dialogs.h"

namespace tavrel::app {

struct BridgeOptions {
  // A loopback address and port ("127.0.0.1:0" picks a free port).
  std::string address = "127.0.0.1:0";
  // Where to write {"url", "port", "token"} (mode 0600); "" for nowhere.
  std::string infoFile;
  // Scripted dialogs through /__tavrel/test/dialog.
  bool testMode = false;
  // Replaces the random token (tests).
  std::string token;
};

// The options from TAVREL_UI_BRIDGE, TAVREL_UI_BRIDGE_FILE and
// TAVREL_UI_BRIDGE_TEST ("1" turns test mode on).
BridgeOptions bridgeOptionsFromEnvironment();

// How long the quit waits for the page's calls in flight.
inline constexpr Duration kBridgeCallsWait = std::chrono::seconds(3);

class BrowserBridge {
 public:
  // Listens and serves `app` (which must outlive the bridge) and gives it
  // the page's dialogs (in test mode a queued scripted answer comes first).
  static Result<std::unique_ptr<BrowserBridge>> Start(App& app, BridgeOptions options);
  ~BrowserBridge();
  BrowserBridge(const BrowserBridge&) = delete;
  BrowserBridge& operator=(const BrowserBridge&) = delete;

  // "http://127.0.0.1:<port>/".
  std::string URL() const;
  int Port() const;
  const std::string& Token() const;
  // URL() with the token in the fragment: what a browser opens.
  std::string PageAddress() const;

  // Ends the event streams and stops serving (requests in flight get until
  // `ctx` ends); the info file is removed. Calls still running then are
  // left behind (callsLeftRunning), never waited for.
  Status Shutdown(const Context& ctx);
  // Whether Shutdown left calls running: the process must end without
  // unwinding under them.
  bool callsLeftRunning() const { return callsLeftRunning_; }

  struct State;

 private:
  BrowserBridge() = default;
  std::shared_ptr<State> state_;
  bool callsLeftRunning_ = false;
};

// The bridge as the program's shell: starts it, prints the page's address,
// runs the App until SIGINT or SIGTERM, then stops both.
Status runWithBrowserBridge(App& app);

}  // namespace tavrel::app
