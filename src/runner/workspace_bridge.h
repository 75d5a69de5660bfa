// The two scripts the session proxy puts into a capsule's HTML page.
//
// The workspace bridge waits for the window's first connect request
// ({"type": "app_stream_connect"} posted by the parent window), then asks
// the page to connect its stream every 1.5 s, watches the stream frame
// (data-testid="selkies-frame") and its video, and reports to the parent
// window with {"source": "tavrel-workspace", "type": "phase" | "ready" |
// "error", "elapsedMs", "phase", "detail", ...}: the phases
// "loading-workspace-ui", "connecting-stream" and "waiting-for-first-frame",
// "ready" once the video plays, or "workspace-timeout" after five minutes.
//
// The repeat-connect guard stands ahead of the bridge in the pages of
// older capsules: it counts the page's open agent WebSockets (addresses
// ending in "/agent", or "/agent" followed by a query or fragment) and
// swallows connect requests while one is open, so such a page connects
// only once.
//
// Each is one <script> element with a marker attribute
// (data-tavrel-workspace-bridge, data-tavrel-repeat-connect-guard) and a
// window flag that makes a second copy do nothing. Neither reads the
// session token or talks to the network.
#pragma once

#include "runner/rooms.h"

#include <string_view>

namespace tavrel::runner {

// A page that holds this text already carries a bridge.
inline constexpr std::string_view kWorkspaceBridgeMarker = "tavrel-workspace-bridge";

// The whole <script> elements, constant texts.
std::string_view workspaceBridgeScript();
std::string_view repeatConnectGuardScript();

}  // namespace tavrel::runner
