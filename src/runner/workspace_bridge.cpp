/*
 * Holds two script elements for a capsule's page as constant text and hands out views of them. The
 * bridge waits for an app_stream_connect message from the parent window, then polls the page,
 * posts connect requests to its own window and reports phases, readiness or a timeout to the
 * parent. The guard counts the page's open agent sockets and, while there is one, stops connect
 * messages from reaching the listeners behind it. Each script sets a flag on the window, so a
 * second copy in the same page does nothing.
 */
#include "runner/workspace_bridge.h"

namespace tavrel::runner {

namespace {

// Written in plain ES5 so that any engine a capsule page runs in takes it.
// It must never hold a closing script or body tag.
constexpr std::string_view kBridge = R"JS(<script data-tavrel-workspace-bridge>
(function () {
  "use strict";
  if (window.__tavrelWorkspaceBridgeInstalled) return;
  window.__tavrelWorkspaceBridgeInstalled = true;

  var TICK_MS = 500;
  var CONNECT_INTERVAL_MS = 1500;
  var STEADY_PLAY_MS = 1500;
  var TIMEOUT_MS = 300000;
  var RECOVERY_POLICY = Object.freeze({
    firstFrameEligibilityMs: 90000,
    requestCooldownMs: 60000,
    rotationCooldownMs: 300000
  });

  var started = false;
  var ready = false;
  var timedOut = false;
  var startedAt = 0;
  var tickTimer = null;
  var timeoutTimer = null;
  var connectRequested = false;
  var lastConnectAt = null;
  var lastPhase = null;
  var lastDetail = null;
  var playingSince = null;
  var playingFrom = 0;

  function now() { return Date.now(); }

  function post(target, message) {
    try { target.postMessage(message, "*"); } catch (e) {}
  }

  function send(type, payload) {
    var message = { source: "tavrel-workspace", type: type, elapsedMs: now() - startedAt };
    for (var key in payload) {
      if (Object.prototype.hasOwnProperty.call(payload, key)) message[key] = payload[key];
    }
    post(window.parent, message);
  }

  function reportPhase(phase, detail, extra) {
    if (ready || timedOut) return;
    if (phase === lastPhase && detail === lastDetail) return;
    lastPhase = phase;
    lastDetail = detail;
    var payload = { phase: phase, detail: detail };
    for (var key in extra) {
      if (Object.prototype.hasOwnProperty.call(extra, key)) payload[key] = extra[key];
    }
    send("phase", payload);
  }

  function first(scope, selector) {
    try { return scope.querySelector(selector); } catch (e) { return null; }
  }

  function frameDocument(frame) {
    if (!frame) return null;
    try { return frame.contentDocument || null; } catch (e) { return null; }
  }

  function numberOr(value, fallback) {
    return typeof value === "number" && !isNaN(value) ? value : fallback;
  }

  function flag(value) {
    return typeof value === "boolean" ? value : null;
  }

  function loadingText(element) {
    if (!element) return "";
    var text = "";
    try { text = String(element.textContent || ""); } catch (e) { return ""; }
    text = text.replace(/\s+/g, " ").replace(/^ | $/g, "");
    var chars = Array.from ? Array.from(text) : text.split("");
    return chars.length > 240 ? chars.slice(0, 240).join("") : text;
  }

  function readPage() {
    var frame = first(document, '[data-testid="selkies-frame"]');
    var scope = frameDocument(frame) || document;
    var video = first(scope, "video#stream, video");
    if (video) {
      try { video.autoplay = true; } catch (e) {}
      try { video.setAttribute("autoplay", ""); } catch (e) {}
      try { video.setAttribute("playsinline", ""); } catch (e) {}
    }
    return {
      video: video,
      state: {
        hostBridgeConnectRequested: connectRequested,
        iframePresent: !!frame,
        readyState: video ? numberOr(video.readyState, null) : null,
        paused: video ? flag(video.paused) : null,
        ended: video ? flag(video.ended) : null,
        videoWidth: video ? numberOr(video.videoWidth, 0) : 0,
        videoHeight: video ? numberOr(video.videoHeight, 0) : 0,
        currentTime: video ? numberOr(video.currentTime, 0) : 0,
        loadingText: loadingText(first(scope, ".loading"))
      }
    };
  }

  function requestConnect() {
    var at = now();
    if (lastConnectAt !== null && at - lastConnectAt < CONNECT_INTERVAL_MS) return;
    lastConnectAt = at;
    connectRequested = true;
    post(window, {
      type: "app_stream_connect",
      source: "tavrel",
      schemaVersion: 1,
      recoveryPolicy: RECOVERY_POLICY
    });
  }

  function playbackRefused(error) {
    var name = "";
    try { name = (error && (error.name || error.message)) || ""; } catch (e) {}
    reportPhase("waiting-for-first-frame", "The display is waiting to play.",
                { playbackError: String(name) });
  }

  function tryPlay(video) {
    if (!video || typeof video.play !== "function" || video.paused === false) return;
    try {
      var attempt = video.play();
      if (attempt && typeof attempt.then === "function") attempt.then(null, playbackRefused);
    } catch (e) {
      playbackRefused(e);
    }
  }

  function tick() {
    if (ready || timedOut) return;
    requestConnect();
    var page = readPage();
    var state = page.state;
    if (!state.iframePresent) {
      reportPhase("connecting-stream", "Preparing the display through Tavrel.", { state: state });
      return;
    }
    reportPhase("waiting-for-first-frame", "Waiting for the app's first frame.", { state: state });
    tryPlay(page.video);
    var plays = typeof state.readyState === "number" && state.readyState >= 2 &&
        state.videoWidth > 2 && state.videoHeight > 2 &&
        state.paused === false && state.ended === false;
    if (!plays) {
      playingSince = null;
      return;
    }
    var at = now();
    if (playingSince === null) {
      playingSince = at;
      playingFrom = state.currentTime;
      return;
    }
    if (state.currentTime > playingFrom || at - playingSince > STEADY_PLAY_MS) {
      ready = true;
      clearTimeout(timeoutTimer);
      send("ready", { phase: "ready", detail: "Workspace is ready.", state: state });
    }
  }

  function timeOut() {
    if (ready || timedOut) return;
    timedOut = true;
    clearInterval(tickTimer);
    send("error", {
      phase: "workspace-timeout",
      detail: "Workspace stream did not render before timeout.",
      state: readPage().state
    });
  }

  function start() {
    if (started) return;
    started = true;
    startedAt = now();
    reportPhase("loading-workspace-ui", "Loading the app.", {});
    tickTimer = setInterval(tick, TICK_MS);
    timeoutTimer = setTimeout(timeOut, TIMEOUT_MS);
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", tick, { once: true });
    } else {
      setTimeout(tick, 0);
    }
  }

  window.addEventListener("message", function (event) {
    if (started || !event || event.source !== window.parent) return;
    var data = event.data;
    if (!data || typeof data !== "object" || data.type !== "app_stream_connect") return;
    start();
  });
})();
</script>)JS";

// Wraps window.WebSocket to count sockets whose address has /agent at its end or before a query or
// fragment: /agent?x=1 counts, /agent/health does not. A socket counts from its creation, so one
// still connecting blocks repeats too, and its close event, which also follows a failed
// connection, takes it off once. The wrapper returns the native socket and shares its prototype,
// so instanceof still works, and the four state constants are copied because page code may read
// them from the constructor.
constexpr std::string_view kGuard = R"JS(<script data-tavrel-repeat-connect-guard>
(function () {
  "use strict";
  if (window.__tavrelRepeatConnectGuardInstalled) return;
  window.__tavrelRepeatConnectGuardInstalled = true;

  var openAgentSockets = 0;
  var AGENT_ADDRESS = /\/agent(?:[?#]|$)/;
  var NativeWebSocket = window.WebSocket;

  if (typeof NativeWebSocket === "function") {
    var CountingWebSocket = function WebSocket(url, protocols) {
      var socket = protocols === undefined ? new NativeWebSocket(url)
                                           : new NativeWebSocket(url, protocols);
      if (AGENT_ADDRESS.test(String(url))) {
        openAgentSockets += 1;
        var counted = true;
        socket.addEventListener("close", function () {
          if (!counted) return;
          counted = false;
          openAgentSockets = Math.max(0, openAgentSockets - 1);
        });
      }
      return socket;
    };
    CountingWebSocket.prototype = NativeWebSocket.prototype;
    ["CONNECTING", "OPEN", "CLOSING", "CLOSED"].forEach(function (name) {
      try {
        Object.defineProperty(CountingWebSocket, name,
                              { value: NativeWebSocket[name], enumerable: true });
      } catch (e) {}
    });
    window.WebSocket = CountingWebSocket;
  }

  window.addEventListener("message", function (event) {
    var data = event && event.data;
    if (openAgentSockets > 0 && data && typeof data === "object" &&
        data.type === "app_stream_connect") {
      event.stopImmediatePropagation();
    }
  }, true);
})();
</script>)JS";

}  // namespace

// The script reports ready only from a video with data to show (readyState 2 or more), larger than
// 2 by 2 and neither paused nor ended. The first such tick just notes the time and position; a
// later one needs the position to have moved, or more than 1500 ms of unbroken play. With exact
// 500 ms ticks and a position that stands still, that is the fourth tick after the first, at 2000
// ms. A tick without play starts the count again. After 300000 ms, five minutes, without success
// it sends an error and stops polling.
std::string_view workspaceBridgeScript() { return kBridge; }
// Both scripts deal in the same message type: until it is ready or times out, the bridge posts
// app_stream_connect to its own window, at least 1500 ms apart, and the guard holds those repeats
// back once an agent socket exists. The guard sees only sockets made through its wrapper, so it
// has to run before page code that opens one or saves the WebSocket constructor. Likewise it can
// stop only listeners that run after its own. The view points at a constant with static lifetime
// and stays valid for the whole program.
std::string_view repeatConnectGuardScript() { return kGuard; }

}  // namespace tavrel::runner
