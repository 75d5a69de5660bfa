/*
 * Checks the two page scripts first as plain text and then as running code. The text test looks at
 * the shape of each string and at words it must not hold. The behaviour test writes a JavaScript
 * harness and both scripts to a temporary folder and starts one Node process per scenario. In
 * there makePage builds a fake window with its own clock, timers, listeners and sockets; a
 * scenario posts messages, advances the clock and asserts on the reports, connect requests and
 * messages that came out.
 */
#include "runner/workspace_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"

namespace tavrel::runner {
namespace {

// Needs no Node, so the shape of the scripts is still checked where the behaviour test is skipped.
// The harness depends on that shape: its body() takes what lies between the first ">" and the last
// "</script>", which is the code only when the text is a single element that starts with its
// opening tag.
TEST(WorkspaceBridgeScripts, AreSingleMarkedScriptElements) {
  struct Case {
    std::string_view script;
    std::string_view openTag;
    // The text test proves only that the name occurs. That a second copy really stays idle is
    // shown by the secondCopiesDoNothing scenario.
    std::string_view flag;
  };
  for (const Case& c : {Case{workspaceBridgeScript(), "<script data-tavrel-workspace-bridge>",
                             "window.__tavrelWorkspaceBridgeInstalled"},
                        Case{repeatConnectGuardScript(), "<script data-tavrel-repeat-connect-guard>",
                             "window.__tavrelRepeatConnectGuardInstalled"}}) {
    // Both scripts fail on the same source lines, so the opening tag in the trace tells which one
    // it was.
    SCOPED_TRACE(std::string(c.openTag));
    // HTML tag names ignore case, so "</SCRIPT>" would end the element just as well. The opening
    // tag and the flag are compared with the original text instead, because JavaScript names are
    // case-sensitive.
    std::string lower = ToLowerASCII(c.script);
    // Pins the opening tag to offset 0, which is why the search for another one can begin at
    // offset 1.
    EXPECT_TRUE(HasPrefix(c.script, c.openTag));
    EXPECT_TRUE(HasSuffix(c.script, "</script>"));
    // One element: no second opening or closing tag inside, and nothing
    // that would end the page's body early.
    EXPECT_EQ(lower.find("<script", 1), std::string::npos);
    // "</script" has 8 characters and ">" makes 9, so in a text of 500 characters the first hit
    // must be at 491, the closing tag itself. A smaller offset means an earlier closing tag; even
    // inside a JavaScript string it would end the element for the HTML parser.
    EXPECT_EQ(lower.find("</script"), lower.size() - 9);
    EXPECT_EQ(lower.find("</body"), std::string::npos);
    EXPECT_NE(c.script.find(c.flag), std::string_view::npos);
    // Neither touches the token or the network.
    EXPECT_EQ(lower.find("session_token"), std::string::npos);
    // The parenthesis narrows this to something that looks like a call; the bare word in a message
    // would pass.
    EXPECT_EQ(lower.find("fetch("), std::string::npos);
    // Spelled in lower case because `lower` is: the usual mixed-case name could never be found
    // there, and the check would pass whatever the script held.
    EXPECT_EQ(lower.find("xmlhttprequest"), std::string::npos);
  }
  // The marker is also part of the opening tag checked above, so this fails when the header's
  // constant and the tag drift apart. The guard must not hold it: a page with only the guard would
  // otherwise count as already having a bridge.
  EXPECT_NE(workspaceBridgeScript().find(kWorkspaceBridgeMarker), std::string_view::npos);
  EXPECT_EQ(repeatConnectGuardScript().find(kWorkspaceBridgeMarker), std::string_view::npos);
}

// The scripts' behaviour, run under Node with a small page of our own: a
// window with message events (capture phase and stopImmediatePropagation
// included), a parent window that collects reports, a document whose
// stream frame and video the scenario sets up, fake timers and clock.
constexpr std::string_view kHarness = R"JS(
"use strict";
const vm = require("vm");
const fs = require("fs");
const assert = require("assert");

const bridgeSource = fs.readFileSync(process.argv[2], "utf8");
const guardSource = fs.readFileSync(process.argv[3], "utf8");
const scenario = process.argv[4];
function body(element) {
  return element.slice(element.indexOf(">") + 1, element.lastIndexOf("</script>"));
}

function makePage() {
  let clock = 1000000;
  let seq = 0;
  const timers = [];
  const parentMessages = [];
  const connects = [];
  const pageHeard = [];
  const listeners = [];
  const sockets = [];
  const win = {};
  const parent = { postMessage(m) { parentMessages.push(JSON.parse(JSON.stringify(m))); } };
  const doc = {
    readyState: "complete",
    nodes: {},
    querySelector(sel) { return this.nodes[sel] || null; },
    addEventListener(type, fn) { this.loaded = fn; },
  };
  function addTimer(fn, ms, repeat) {
    const t = { id: ++seq, at: clock + Math.max(0, ms | 0), ms, fn, repeat, live: true };
    timers.push(t);
    return t.id;
  }
  function clear(id) { for (const t of timers) if (t.id === id) t.live = false; }
  function dispatch(event) {
    let stopped = false;
    event.stopImmediatePropagation = () => { stopped = true; };
    const ordered = listeners.filter((l) => l.capture).concat(listeners.filter((l) => !l.capture));
    for (const l of ordered) { if (stopped) break; l.fn(event); }
  }
  class FakeSocket {
    constructor(url, protocols) {
      this.url = url; this.protocols = protocols; this.args = arguments.length; this.onclose = [];
      sockets.push(this);
    }
    addEventListener(type, fn) { if (type === "close") this.onclose.push(fn); }
    close() { for (const fn of this.onclose) fn({}); }
  }
  FakeSocket.CONNECTING = 0; FakeSocket.OPEN = 1; FakeSocket.CLOSING = 2; FakeSocket.CLOSED = 3;
  Object.assign(win, {
    parent, document: doc, WebSocket: FakeSocket,
    Date: { now: () => clock },
    setTimeout: (fn, ms) => addTimer(fn, ms, false),
    setInterval: (fn, ms) => addTimer(fn, ms, true),
    clearTimeout: clear, clearInterval: clear,
    addEventListener(type, fn, capture) {
      if (type === "message") listeners.push({ fn, capture: capture === true });
    },
    postMessage(m) {
      if (m && m.type === "app_stream_connect") connects.push(clock);
      const data = JSON.parse(JSON.stringify(m));
      addTimer(() => dispatch({ data, source: win }), 0, false);
    },
  });
  win.window = win;
  const ctx = vm.createContext(win);
  const page = {
    win, doc, parentMessages, connects, pageHeard, sockets,
    now: () => clock,
    run(source) { vm.runInContext(body(source), ctx); },
    listen() { listeners.push({ fn: (e) => pageHeard.push(e.data), capture: false }); },
    fromParent(data) { addTimer(() => dispatch({ data, source: parent }), 0, false); },
    fromElsewhere(data) { addTimer(() => dispatch({ data, source: {} }), 0, false); },
    async advance(ms) {
      const end = clock + ms;
      for (;;) {
        const due = timers.filter((t) => t.live && t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
        if (!due) break;
        clock = Math.max(clock, due.at);
        if (due.repeat) due.at += Math.max(1, due.ms); else due.live = false;
        due.fn();
        await new Promise((r) => setImmediate(r));
      }
      clock = end;
    },
    reports(type) { return parentMessages.filter((m) => !type || m.type === type); },
    phases() { return parentMessages.map((m) => m.phase + "|" + m.detail); },
  };
  return page;
}

function connect() {
  return { type: "app_stream_connect", source: "tavrel", schemaVersion: 1 };
}
function frame(contentDocument) {
  const f = {};
  Object.defineProperty(f, "contentDocument", { get() {
    if (contentDocument === "throws") throw new Error("cross-origin");
    return contentDocument;
  } });
  return f;
}
function video(props) {
  return Object.assign({
    readyState: 4, paused: false, ended: false, videoWidth: 1280, videoHeight: 720,
    currentTime: 0, attrs: {}, setAttribute(k, v) { this.attrs[k] = v; },
  }, props);
}
function frameDoc(v, loading) {
  return { querySelector(sel) {
    if (sel === "video#stream, video") return v || null;
    if (sel === ".loading") return loading || null;
    return null;
  } };
}

const scenarios = {
  async withoutFrameTimesOut() {
    const p = makePage();
    p.doc.nodes["video#stream, video"] = video({});  // a playing video outside any frame
    p.run(bridgeSource);
    await p.advance(5000);
    assert.deepStrictEqual(p.parentMessages, [], "nothing before the first connect request");
    assert.deepStrictEqual(p.connects, []);
    p.fromParent(connect());
    await p.advance(299999);
    assert.deepStrictEqual(p.phases(), ["loading-workspace-ui|Loading the app.",
                                        "connecting-stream|Preparing the display through Tavrel."]);
    const connecting = p.parentMessages[1];
    assert.strictEqual(connecting.source, "tavrel-workspace");
    assert.strictEqual(connecting.state.iframePresent, false);
    assert.strictEqual(connecting.state.hostBridgeConnectRequested, true);
    await p.advance(10);
    const errors = p.reports("error");
    assert.strictEqual(errors.length, 1);
    assert.strictEqual(errors[0].phase, "workspace-timeout");
    assert.strictEqual(errors[0].detail, "Workspace stream did not render before timeout.");
    assert.strictEqual(errors[0].state.iframePresent, false);
    assert.ok(errors[0].elapsedMs >= 300000 && errors[0].elapsedMs < 300010, errors[0].elapsedMs);
    const connectsBefore = p.connects.length;
    await p.advance(60000);
    assert.strictEqual(p.connects.length, connectsBefore, "no connect requests after the time-out");
    assert.strictEqual(p.reports("ready").length, 0);
  },

  async advancingVideoIsReadyOnSecondSighting() {
    const p = makePage();
    const v = video({ currentTime: 0 });
    p.doc.nodes['[data-testid="selkies-frame"]'] = frame(frameDoc(v, { textContent: "  Loading \n  desktop  " }));
    p.run(bridgeSource);
    p.fromParent(connect());
    await p.advance(1);  // start and the first tick
    let waiting = p.reports("phase").filter((m) => m.phase === "waiting-for-first-frame");
    assert.strictEqual(waiting.length, 1);
    assert.deepStrictEqual(waiting[0].state, {
      hostBridgeConnectRequested: true, iframePresent: true, readyState: 4, paused: false,
      ended: false, videoWidth: 1280, videoHeight: 720, currentTime: 0, loadingText: "Loading desktop",
    });
    assert.strictEqual(v.autoplay, true);
    assert.deepStrictEqual(v.attrs, { autoplay: "", playsinline: "" });
    v.currentTime = 0.4;
    await p.advance(500);
    const ready = p.reports("ready");
    assert.strictEqual(ready.length, 1);
    assert.strictEqual(ready[0].phase, "ready");
    assert.strictEqual(ready[0].detail, "Workspace is ready.");
    assert.strictEqual(ready[0].state.currentTime, 0.4);
    const connects = p.connects.length;
    await p.advance(400000);
    assert.strictEqual(p.reports("error").length, 0, "no time-out after ready");
    assert.strictEqual(p.reports("ready").length, 1);
    assert.strictEqual(p.connects.length, connects, "no connect requests after ready");
  },

  async steadyVideoIsReadyAfterItsWait() {
    const p = makePage();
    const v = video({ currentTime: 7 });
    p.doc.nodes['[data-testid="selkies-frame"]'] = frame(frameDoc(v));
    p.run(bridgeSource);
    p.fromParent(connect());
    await p.advance(1);
    const first = p.now();
    await p.advance(1000);
    v.paused = true;  // stops: the wait starts over
    await p.advance(500);
    v.paused = false;
    v.play = () => Promise.resolve();
    await p.advance(500);
    const seenAgain = p.now() - 1;
    await p.advance(1500);
    assert.strictEqual(p.reports("ready").length, 0, "not ready 1500 ms after playing again");
    await p.advance(500);
    assert.strictEqual(p.reports("ready").length, 1);
    assert.ok(p.now() - seenAgain > 1500 && p.now() - first > 3000);
  },

  async crossOriginFrameLooksInPage() {
    for (const content of ["throws", null]) {
      const p = makePage();
      p.doc.nodes['[data-testid="selkies-frame"]'] = frame(content);
      p.run(bridgeSource);
      p.fromParent(connect());
      await p.advance(300001);
      const phase = p.reports("phase");
      assert.deepStrictEqual(p.phases().slice(0, 2), ["loading-workspace-ui|Loading the app.",
                                                     "waiting-for-first-frame|Waiting for the app's first frame."]);
      assert.strictEqual(phase[1].state.iframePresent, true);
      assert.strictEqual(phase[1].state.readyState, null);
      assert.strictEqual(phase[1].state.paused, null);
      assert.strictEqual(phase[1].state.videoWidth, 0);
      assert.strictEqual(p.reports("error").length, 1);
    }
  },

  async refusedPlaybackAlternates() {
    const p = makePage();
    const v = video({ paused: true, readyState: 1 });
    v.play = () => Promise.reject(Object.assign(new Error("no gesture"), { name: "NotAllowedError" }));
    p.doc.nodes['[data-testid="selkies-frame"]'] = frame(frameDoc(v));
    p.run(bridgeSource);
    p.fromParent(connect());
    await p.advance(1001);  // three ticks
    assert.deepStrictEqual(p.phases().slice(1), [
      "waiting-for-first-frame|Waiting for the app's first frame.",
      "waiting-for-first-frame|The display is waiting to play.",
      "waiting-for-first-frame|Waiting for the app's first frame.",
      "waiting-for-first-frame|The display is waiting to play.",
      "waiting-for-first-frame|Waiting for the app's first frame.",
      "waiting-for-first-frame|The display is waiting to play.",
    ]);
    assert.strictEqual(p.parentMessages[2].playbackError, "NotAllowedError");
  },

  async connectRequestsAreSpaced() {
    const p = makePage();
    p.doc.nodes['[data-testid="selkies-frame"]'] = frame(frameDoc(null));
    p.run(bridgeSource);
    p.fromElsewhere(connect());
    await p.advance(2000);
    assert.deepStrictEqual(p.parentMessages, [], "a stranger's connect request does not start it");
    p.fromParent(connect());
    await p.advance(1);
    const start = p.now() - 1;
    await p.advance(10000);
    p.fromParent(connect());  // a second request from the window changes nothing
    await p.advance(300000 - 10001 - 1);
    assert.strictEqual(p.reports("error").length, 0);
    await p.advance(2);
    assert.strictEqual(p.reports("error").length, 1, "the time-out counts from the first request");
    const gaps = p.connects.slice(1).map((t, i) => t - p.connects[i]);
    assert.strictEqual(p.connects[0], start);
    for (const g of gaps) assert.strictEqual(g, 1500);
    // The phase stayed the same all along: reported once.
    assert.strictEqual(p.reports("phase").length, 2);
    assert.strictEqual(p.reports("phase").filter((m) => m.phase === "loading-workspace-ui").length, 1);
  },

  async secondCopiesDoNothing() {
    const p = makePage();
    p.run(guardSource);
    const guarded = p.win.WebSocket;
    p.run(guardSource);
    assert.strictEqual(p.win.WebSocket, guarded, "the guard wraps the constructor once");
    p.run(bridgeSource);
    p.run(bridgeSource);
    p.fromParent(connect());
    await p.advance(1);
    assert.strictEqual(p.reports("phase").filter((m) => m.phase === "loading-workspace-ui").length, 1);
  },

  async guardSwallowsConnectsWhileAgentSocketIsOpen() {
    const p = makePage();
    const Native = p.win.WebSocket;
    p.listen();  // the page's own stream client, listening before the guard is there
    p.run(guardSource);
    const W = p.win.WebSocket;
    assert.notStrictEqual(W, Native);
    assert.strictEqual(W.prototype, Native.prototype);
    assert.deepStrictEqual([W.CONNECTING, W.OPEN, W.CLOSING, W.CLOSED], [0, 1, 2, 3]);
    const plain = new W("ws://h/stream");
    assert.ok(plain instanceof Native);
    assert.strictEqual(plain.args, 1, "no protocols argument when none was given");
    assert.strictEqual(new W("ws://h/x", ["p"]).args, 2);
    p.fromParent(connect());
    await p.advance(1);
    assert.strictEqual(p.pageHeard.length, 1);
    for (const address of ["ws://h/agents", "ws://h/agent/x"]) {
      new W(address);
      p.fromParent(connect());
      await p.advance(1);
    }
    assert.strictEqual(p.pageHeard.length, 3, "other addresses are not counted");
    for (const address of ["ws://h/agent", "ws://h/agent?token=1", "ws://h/agent#f"]) {
      const agent = new W(address);
      p.fromParent(connect());
      p.fromParent({ type: "something-else" });
      await p.advance(1);
      assert.strictEqual(p.pageHeard.length, 4, address + ": other messages pass");
      agent.close();
      agent.close();  // closing twice counts once
      p.fromParent(connect());
      await p.advance(1);
      assert.strictEqual(p.pageHeard.length, 5, address + ": after the close they pass again");
      p.pageHeard.length = 3;
    }
  },
};

(async () => {
  const fn = scenarios[scenario];
  if (!fn) { console.error("no scenario " + scenario); process.exit(2); }
  await fn();
})().catch((e) => { console.error(e && e.stack || e); process.exit(1); });
)JS";

// The parameter names one function in the harness's scenarios object. Time there moves only inside
// advance(), which runs due timers by time and then by creation and lets promises settle after
// each, so five minutes pass quickly. In connectRequestsAreSpaced the steps 1, 10000 and 289998
// add up to 299999 ms after the first request, with no error yet; 2 ms more bring the time-out.
// Had the second request restarted the count, the error would still be about 10 s away.
class WorkspaceBridgeBehaviour : public ::testing::TestWithParam<const char*> {};

// Messages in the fake window are queued as 0 ms timers, so nothing is heard before the next
// advance(). Capturing listeners run first, which lets the guard stop a request before the page's
// earlier, non-capturing listener hears it. Only a literal true counts as capture there; an
// options object does not. The window offers little beyond what the scripts use, and its Date has
// just now(), so a script that starts to use performance or new Date() needs the harness extended
// first.
TEST_P(WorkspaceBridgeBehaviour, RunsUnderNode) {
  Command version;
  version.program = "node";
  version.args = {"--version"};
  // Whatever error the probe gives is taken as Node being absent and ends in a skip, not a
  // failure. It runs before the folder and files are made, so a skipped test writes nothing.
  if (RunCommand(Background(), version).error) GTEST_SKIP() << "node is not installed";
  // Has to stay in scope until the run below returns, since Node reads its three files from here.
  tavrel::testing::TempDir dir;
  // The writes are asserted, not just expected: with a file absent, Node would fail with a message
  // that hides the real cause.
  ASSERT_TRUE(WriteFileAtomic(dir / "harness.js", kHarness, 0600).ok());
  // The whole element is written, tags included, so the text under test is exactly what the
  // function returns. The harness cuts the tags off itself, because Node's vm module compiles
  // JavaScript and not HTML.
  ASSERT_TRUE(WriteFileAtomic(dir / "bridge.html", workspaceBridgeScript(), 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "guard.html", repeatConnectGuardScript(), 0600).ok());
  // This limit is in real time, unlike the page's clock. It is for a scenario that would not end:
  // a script that keeps setting itself a 0 ms timeout, for example, holds advance() at the same
  // instant for good.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  Command run;
  run.program = "node";
  // The order is fixed by the harness. Node puts its own path and the harness path in
  // process.argv[0] and [1], so the bridge arrives as [2], the guard as [3] and the scenario name
  // as [4].
  run.args = {dir / "harness.js", dir / "bridge.html", dir / "guard.html", GetParam()};
  RunOutput r = RunCommand(ctx, run);
  cancel();
  // A failed assertion makes the harness print the stack to standard error and exit with 1, so
  // that output leads the message.
  EXPECT_FALSE(r.error) << r.stdErr << r.stdOut;
}

// A scenario in the harness runs only when it is listed here, and a listed name the harness does
// not know makes it exit with 2. Without a name generator gtest numbers the instances from 0 in
// this order, so withoutFrameTimesOut is /0 and the guard scenario is /7; adding new names at the
// end keeps the existing test names stable.
INSTANTIATE_TEST_SUITE_P(Scenarios, WorkspaceBridgeBehaviour,
                         ::testing::Values("withoutFrameTimesOut",
                                           "advancingVideoIsReadyOnSecondSighting",
                                           "steadyVideoIsReadyAfterItsWait",
                                           "crossOriginFrameLooksInPage",
                                           "refusedPlaybackAlternates",
                                           "connectRequestsAreSpaced",
                                           "secondCopiesDoNothing",
                                           "guardSwallowsConnectsWhileAgentSocketIsOpen"));

}  // namespace
}  // namespace tavrel::runner
