// The app of the test capsule image: a small static HTTP server that plays
// a capsule on the contract's routes, with its workspace in a real folder.
//
//   test_capsule_server [--port N] [--address IPv4] [--workspace DIR] [--exit N]
//
// Routes (answers are JSON unless said otherwise):
//   GET    /health-check              200 once listening
//   GET    /agent                     the agent's WebSocket (capsule_agent.h)
//   GET    /agent/health              active; ready from the second answer
//                                     after the prediction; the session
//                                     phase; the attach inputs it takes
//   POST   /predictions               held until the session ends, then 200
//   POST   /agent/turn/stop           {"ok":true}
//   POST   /platform/session/stop     saves (writes "saved-on-stop.txt"
//                                     holding the reason into the
//                                     workspace and PUTs the workspace as
//                                     a zip to the prediction's
//                                     project_upload_url), ends the session
//                                     and answers the warned stop's record
//   GET    /agent/files               the workspace listing
//   POST   /agent/files/upload        multipart part "file" into ?path=
//                                     (409 with nameTaken unless ?existing=
//                                     is replace or keep-both)
//   GET    /agent/files/download      ?path= as bytes
//   DELETE /agent/files               ?path=
//   POST   /test/hold-save            holds every later save of
//                                     /platform/session/stop (an app whose
//                                     save outlasts any budget) until
//   POST   /test/release-save         lets them go on
//   POST   /test/write                the body into the workspace at ?path=
//   GET    /test/prediction           the prediction body it was posted
//   POST   /test/prompt               a Chat prompt the page was handed
//                                     ({"submissionId","text"}): the first
//                                     one adds its heading to the workspace
//                                     ("prompt-heading.md"); see promptTurn
//          /agent/session-document... captured states (capsule_captures.h)
//   GET    /                          the workspace page (HTML, below)
//
// --exit N prints a line and ends at once with status N (a capsule whose
// app fails to start). SIGTERM ends it with status 0.
//
// Built static without sanitizers, on POSIX alone, so that it runs in an
// image that holds nothing else.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capsule_agent.h"
#include "capsule_captures.h"
#include "capsule_files.h"
#include "capsule_upload.h"

namespace {

using capsule::dirName;
using capsule::jsonTextMember;
using capsule::makeDirs;
using capsule::quote;
using capsule::readFile;
using capsule::writeAll;
using capsule::writeFile;

std::string gWorkspace = "/workspace";
std::mutex gMu;
std::condition_variable gEnded;
std::string gPhase = "running";
bool gSaveHeld = false;  // gMu
std::condition_variable gSaveReleased;
std::string gPrediction;
int gAnsweredSincePrediction = -1000000;

// ---- I/O ----

struct Conn {
  int fd;
  std::string buf;  // read but not yet used

  // Reads more bytes; false at the end of the input.
  bool fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  bool line(std::string& out) {
    for (;;) {
      size_t eol = buf.find("\r\n");
      if (eol != std::string::npos) {
        out = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        return true;
      }
      if (buf.size() > (1 << 20) || !fill()) return false;
    }
  }
  bool exactly(size_t n, std::string& out) {
    while (buf.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
};

struct Request {
  std::string method, path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool readRequest(Conn& c, Request& r) {
  std::string line;
  if (!c.line(line)) return false;
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  r.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string rest = target.substr(q + 1);
    size_t start = 0;
    while (start <= rest.size()) {
      size_t amp = rest.find('&', start);
      std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = pair.find('=');
      if (!pair.empty()) {
        r.query[unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  for (;;) {
    if (!c.line(line)) return false;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    r.headers[lower(line.substr(0, colon))] = value;
  }
  if (lower(r.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
    for (;;) {
      if (!c.line(line)) return false;
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        while (c.line(line) && !line.empty()) {
        }
        break;
      }
      if (!c.exactly(size, r.body)) return false;
      std::string crlf;
      if (!c.exactly(2, crlf)) return false;
    }
  } else if (r.headers.count("content-length")) {
    if (!c.exactly(std::strtoul(r.headers["content-length"].c_str(), nullptr, 10), r.body)) return false;
  }
  return true;
}

void reply(int fd, int status, const std::string& body, const std::string& type = "application/json") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  writeAll(fd, head);
  writeAll(fd, body);
}

// ---- JSON and files ----

std::string errorBody(const std::string& message) { return "{\"ok\":false,\"error\":" + quote(message) + "}"; }

// The workspace path of a project path, or "" when it would leave the
// workspace.
std::string resolve(const std::string& rel) {
  if (rel.empty()) return gWorkspace;
  std::string out = gWorkspace;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return "";
    if (!part.empty() && part != ".") out += "/" + part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string baseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void listInto(const std::string& dir, const std::string& rel, std::string& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + "/" + name;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (out.size() > 1) out += ",";
    if (S_ISDIR(st.st_mode)) {
      out += "{\"path\":" + quote(r) + ",\"name\":" + quote(name) + ",\"isDirectory\":true}";
      listInto(full, r, out);
    } else {
      out += "{\"path\":" + quote(r) + ",\"name\":" + quote(name) + ",\"size\":" + std::to_string(st.st_size) + "}";
    }
  }
  ::closedir(d);
}

void removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") removeAll(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::string keepBothName(const std::string& folder, const std::string& name) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int i = 1;; ++i) {
    std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
    if (!exists(folder + "/" + candidate)) return candidate;
  }
}

// A header parameter such as boundary=... or filename="...".
std::string param(const std::string& value, const std::string& name) {
  size_t at = lower(value).find(name + "=");
  if (at == std::string::npos) return "";
  std::string rest = value.substr(at + name.size() + 1);
  if (!rest.empty() && rest[0] == '"') {
    size_t end = rest.find('"', 1);
    return rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  size_t end = rest.find(';');
  return rest.substr(0, end);
}

// The file part named "file": its file name and bytes.
bool filePart(const Request& r, std::string& filename, std::string& bytes) {
  std::string boundary = param(r.headers.at("content-type"), "boundary");
  if (boundary.empty()) return false;
  std::string delim = "--" + boundary;
  size_t at = r.body.find(delim);
  while (at != std::string::npos) {
    size_t headStart = at + delim.size() + 2;
    size_t headEnd = r.body.find("\r\n\r\n", headStart);
    if (headEnd == std::string::npos) return false;
    std::string head = r.body.substr(headStart, headEnd - headStart);
    size_t next = r.body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) return false;
    std::string disposition;
    size_t pos = lower(head).find("content-disposition:");
    if (pos != std::string::npos) disposition = head.substr(pos, head.find("\r\n", pos) - pos);
    if (param(disposition, "name") == "file") {
      filename = param(disposition, "filename");
      bytes = r.body.substr(headEnd + 4, next - headEnd - 4);
      return true;
    }
    at = next + 2;
  }
  return false;
}

// The workspace page, as a capsule's attach contract gives it: the page
// tells its host it loaded and wants a connect; each connect (from the host,
// or from the workspace bridge the session proxy puts into the page) connects
// the app's display once, a stream frame (data-testid="selkies-frame") whose
// video plays the app's picture, a canvas whose colour turns. Whether the
// display plays is the bridge's to tell the host; the page itself reports
// only that it is connecting. Its last picture is a small JPEG of that
// canvas. Opened on its own (no host), it connects at once.
const char* const kWorkspacePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Test capsule</title>
<style>
html,body{height:100%;margin:0}
body{display:flex;flex-direction:column;background:#1d2129;color:#e8eaf0;font:15px system-ui,sans-serif}
header{display:flex;gap:16px;align-items:baseline;padding:10px 16px;background:#262b35}
header h1{font-size:16px;margin:0}
header button{font:inherit;padding:4px 10px;border-radius:6px;border:1px solid #5b6478;background:#323948;color:inherit;cursor:pointer}
iframe{flex:1;border:0;width:100%;background:#111}
</style></head>
<body><header data-testid="test-capsule-workspace"><h1>Test capsule workspace</h1><span class="loading" id="connects">Waiting for Tavrel</span>
<button type="button" id="write-note" data-testid="test-capsule-write">Write note.txt into the project</button><span id="wrote" role="status"></span></header>
<script>
(function () {
  // A file the app writes into its workspace, which the project gets back
  // when the app closes with saving.
  document.getElementById('write-note').addEventListener('click', function () {
    var wrote = document.getElementById('wrote');
    var text = 'Written by the sample app at ' + new Date().toISOString() + '\n';
    fetch('/test/write?path=note.txt', { method: 'POST', body: text })
      .then(function (r) { wrote.textContent = r.ok ? 'Wrote note.txt' : 'note.txt was not written (' + r.status + ')'; })
      .catch(function () { wrote.textContent = 'note.txt was not written'; });
  });
  var hosted = window.parent !== window;
  var tell = function (m) {
    if (!hosted) return;
    m.source = 'app-stream';
    m.schemaVersion = 1;
    window.parent.postMessage(m, '*');
  };
  var connects = 0;
  var display = null;
  window.tavrelConnectStrategy = 'canvas-stream';

  function showDisplay() {
    display = document.createElement('iframe');
    display.setAttribute('data-testid', 'selkies-frame');
    display.title = 'App display';
    document.body.appendChild(display);
    var doc = display.contentDocument;
    doc.body.style.cssText = 'margin:0;background:#111;display:grid;place-items:center;height:100vh';
    var canvas = document.createElement('canvas');
    canvas.width = 640;
    canvas.height = 360;
    var g = canvas.getContext('2d');
    var hue = 0;
    setInterval(function () {
      g.fillStyle = 'hsl(' + (hue = (hue + 3) % 360) + ', 70%, 45%)';
      g.fillRect(0, 0, 640, 360);
      g.fillStyle = '#fff';
      g.font = '32px sans-serif';
      g.fillText('Test capsule', 24, 60);
    }, 40);
    var video = doc.createElement('video');
    video.id = 'stream';
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    video.width = 640;
    video.height = 360;
    video.srcObject = canvas.captureStream(25);
    doc.body.appendChild(video);
    var playing = video.play();
    if (playing && playing.catch) playing.catch(function () {});
    keepLastPicture(canvas);
  }

  function connect(reason) {
    connects += 1;
    document.getElementById('connects').textContent = 'Connects: ' + connects;
    if (display) return;
    tell({ type: 'stream_connecting', reason: reason });
    showDisplay();
  }

  window.addEventListener('message', function (e) {
    if ((e.source !== window.parent && e.source !== window) || !e.data || e.data.type !== 'app_stream_connect') return;
    connect(e.source === window ? 'workspace-bridge' : 'host-postmessage');
  });

  // The Chat's first prompt, handed over by the host page. Only the host
  // that framed this page counts: a desktop origin, or the origin the
  // session was started for. Each submission id is answered once; the
  // host's repeats of it get nothing new.
  var desktopOrigins = ['tavrel://app', 'http://127.0.0.1'];
  var hostOrigin = '';
  var answered = {};
  fetch('/test/prediction').then(function (r) { return r.json(); }).then(function (p) {
    var o = p && p.input && p.input.host_origin;
    if (typeof o === 'string') hostOrigin = o;
  }).catch(function () {});
  function promptLine(text) {
    var line = document.getElementById('prompt');
    if (!line) {
      line = document.createElement('span');
      line.id = 'prompt';
      line.setAttribute('data-testid', 'test-capsule-prompt');
      document.querySelector('header').appendChild(line);
    }
    line.textContent = text;
  }
  function takePrompt(m) {
    var id = m.submissionId;
    if (typeof id !== 'string' || !/^[A-Za-z0-9._:-]{8,160}$/.test(id)) {
      tell({ type: 'prompt_refused', submissionId: typeof id === 'string' ? id : '', reason: 'invalid-submission-id' });
      return;
    }
    if (answered[id]) return;
    answered[id] = true;
    var text = typeof m.text === 'string' ? m.text.trim() : '';
    if (!text) {
      tell({ type: 'prompt_refused', submissionId: id, reason: 'invalid-prompt' });
      return;
    }
    fetch('/test/prompt', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                            body: JSON.stringify({ submissionId: id, text: text }) })
      .then(function (r) { return r.json(); })
      .then(function (turn) {
        if (turn.outcome === 'seen') return;
        if (turn.outcome !== 'started') {
          tell({ type: 'prompt_refused', submissionId: id, reason: turn.outcome || 'session-unavailable' });
          return;
        }
        promptLine('Chat: ' + text);
        tell({ type: 'prompt_started', submissionId: id, turnId: turn.turnId });
        setTimeout(function () {
          promptLine('Chat answered: ' + text);
          tell({ type: 'prompt_ended', submissionId: id, turnId: turn.turnId, status: 'completed' });
        }, 500);
      })
      .catch(function () {
        tell({ type: 'prompt_refused', submissionId: id, reason: 'session-unavailable' });
      });
  }
  window.addEventListener('message', function (e) {
    if (!hosted || e.source !== window.parent || !e.data || e.data.type !== 'app_stream_prompt') return;
    if (desktopOrigins.indexOf(e.origin) < 0 && (!hostOrigin || e.origin !== hostOrigin)) return;
    if (e.data.schemaVersion !== 1) return;
    takePrompt(e.data);
  });
  // The last picture, asked for by the host before a restart: a JPEG of the
  // app's canvas whose longest side is 320 pixels, made once a second so
  // that the answer goes at once; no picture before the display shows.
  var lastPicture = null;
  function keepLastPicture(canvas) {
    var small = document.createElement('canvas');
    small.width = 320;
    small.height = Math.round((320 * canvas.height) / canvas.width);
    var take = function () {
      small.getContext('2d').drawImage(canvas, 0, 0, small.width, small.height);
      small.toBlob(function (blob) { if (blob) lastPicture = blob; }, 'image/jpeg', 0.8);
    };
    take();
    setInterval(take, 1000);
  }
  window.addEventListener('message', function (e) {
    if (e.source !== window.parent || !e.data || e.data.type !== 'app_stream_last_picture') return;
    tell({ type: 'session_last_picture', picture: lastPicture });
  });
  if (!hosted) {
    connect('direct');
    return;
  }
  tell({ type: 'workspace_ui_loaded', reason: 'component-mounted' });
  tell({ type: 'connect_required', reason: 'agent-health-ready' });
})();
</script></body></html>
)";

// ---- Prompts ----

std::set<std::string> gPromptIds;  // submission ids the Chat has seen
int gPromptTurns = 0;

// The heading a prompt asks for: what follows its last "says ", without a
// closing full stop; else the prompt itself.
std::string promptHeading(const std::string& text) {
  size_t says = text.rfind("says ");
  std::string heading = says == std::string::npos ? text : text.substr(says + 5);
  while (!heading.empty() && (heading.back() == '.' || heading.back() == ' ')) heading.pop_back();
  return heading.empty() ? text : heading;
}

// One prompt handed to the Chat. A submission id seen before is "seen"
// (nothing new happens); the first new one is a turn that writes its
// heading into the workspace; any later one, or one that finds the heading
// file a former session left, finds the conversation already started.
std::string promptTurn(const std::string& body) {
  const std::string id = jsonTextMember(body, "submissionId");
  const std::string text = jsonTextMember(body, "text");
  if (id.empty() || text.empty()) return "{\"outcome\":\"invalid-prompt\"}";
  std::lock_guard<std::mutex> lock(gMu);
  if (!gPromptIds.insert(id).second) return "{\"outcome\":\"seen\"}";
  const std::string file = gWorkspace + "/prompt-heading.md";
  if (gPromptTurns > 0 || exists(file)) return "{\"outcome\":\"conversation-started\"}";
  if (!writeFile(file, "# " + promptHeading(text) + "\n")) return "{\"outcome\":\"session-unavailable\"}";
  ++gPromptTurns;
  return "{\"outcome\":\"started\",\"turnId\":\"turn-" + std::to_string(gPromptTurns) + "\"}";
}

// ---- Project upload ----

// Hands the whole workspace back to the session's upload address, as a
// capsule does when it saves. "" when it landed (or the session named no
// address), else what went wrong.
std::string uploadProject() {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(gMu);
    address = jsonTextMember(gPrediction, "project_upload_url");
  }
  if (address.empty()) return "";
  std::string answer, err;
  int status = capsule::Send("PUT", address, "", capsule::ZipFolder(gWorkspace), "application/zip", answer, err);
  if (status < 200 || status > 299) {
    if (err.empty()) err = "the project upload was answered " + std::to_string(status);
    std::fprintf(stderr, "test capsule: %s\n", err.c_str());
    return err;
  }
  return "";
}

// ---- Captured states ----

capsule::CapturedStates* gCaptures = nullptr;

// The session document's routes; false for any other request.
bool capturedStatesRoute(Request& r, int fd) {
  capsule::CapturedStates::Answer a;
  if (gCaptures == nullptr || !gCaptures->Serve(r.method, r.path, r.query["path"], r.body, a)) return false;
  reply(fd, a.status, a.body, a.type);
  return true;
}

// ---- Routes ----

// The agent is ready from the second answer after the prediction came;
// before, the page is active and the agent not ready.
std::string healthBody() {
  std::lock_guard<std::mutex> lock(gMu);
  bool ready = gAnsweredSincePrediction++ > 0;
  return std::string("{\"ready\":") + (ready ? "true" : "false") + ",\"active\":true,\"sessionPhase\":" + quote(gPhase) +
         ",\"attachContractVersion\":2,\"takesTopRow\":true,\"takesStartingFiles\":true}";
}

void serve(Request& r, int fd) {
  const std::string& m = r.method;
  const std::string& p = r.path;
  if (m == "GET" && p == "/health-check") return reply(fd, 200, "{\"ok\":true}");
  if (m == "GET" && p == "/agent/health") return reply(fd, 200, healthBody());
  if (m == "GET" && p == "/agent/context") {
    return reply(fd, 200, "{\"app_kind\":\"test-document\",\"editable\":true,\"process_running\":true}");
  }
  if (m == "POST" && p == "/predictions") {
    std::unique_lock<std::mutex> lock(gMu);
    gPrediction = r.body;
    gAnsweredSincePrediction = 0;
    gEnded.wait(lock, [] { return gPhase == "ended"; });
    lock.unlock();
    return reply(fd, 200, "{\"status\":\"succeeded\"}");
  }
  if (m == "GET" && p == "/") return reply(fd, 200, kWorkspacePage, "text/html; charset=utf-8");
  if (m == "GET" && p == "/turn") {
    std::lock_guard<std::mutex> lock(gMu);
    std::string turn = jsonTextMember(gPrediction, "turn_config");
    return turn.empty() ? reply(fd, 404, errorBody("no TURN configuration yet")) : reply(fd, 200, turn);
  }
  if (m == "GET" && p == "/test/prediction") {
    std::lock_guard<std::mutex> lock(gMu);
    return reply(fd, 200, gPrediction.empty() ? "{}" : gPrediction);
  }
  if (m == "POST" && p == "/test/prompt") return reply(fd, 200, promptTurn(r.body));
  if (m == "POST" && p == "/agent/turn/stop") return reply(fd, 200, "{\"ok\":true,\"cancelled\":false}");
  if (m == "POST" && p == "/test/hold-save") {
    std::lock_guard<std::mutex> lock(gMu);
    gSaveHeld = true;
    return reply(fd, 200, "{\"ok\":true}");
  }
  if (m == "POST" && p == "/test/release-save") {
    {
      std::lock_guard<std::mutex> lock(gMu);
      gSaveHeld = false;
    }
    gSaveReleased.notify_all();
    return reply(fd, 200, "{\"ok\":true}");
  }
  if (m == "POST" && p == "/platform/session/stop") {
    {
      std::unique_lock<std::mutex> lock(gMu);
      gSaveReleased.wait(lock, [] { return !gSaveHeld; });
    }
    std::string reason = r.body.find("\"restart\"") != std::string::npos ? "restart" : "close";
    bool saved = writeFile(gWorkspace + "/saved-on-stop.txt", reason + "\n");
    std::string uploadProblem = saved ? uploadProject() : "";
    {
      std::lock_guard<std::mutex> lock(gMu);
      gPhase = "ended";
    }
    gEnded.notify_all();
    const bool kept = saved && uploadProblem.empty();
    return reply(fd, 200,
                 std::string("{\"outcome\":\"") + (saved ? "saved" : "error") + "\",\"saved\":" +
                     (saved ? "true" : "false") + ",\"sessionSaved\":" + (kept ? "true" : "false") +
                     (uploadProblem.empty() ? "" : ",\"sessionSaveProblem\":" + quote(uploadProblem) +
                                                       ",\"errors\":[" + quote(uploadProblem) + "]") +
                     ",\"projectSha256\":\"" + std::string(64, '0') + "\",\"reason\":" + quote(reason) + "}");
  }
  if (m == "POST" && p == "/test/write") {
    std::string target = resolve(r.query["path"]);
    if (target.empty() || target == gWorkspace) return reply(fd, 400, errorBody("bad path"));
    if (!writeFile(target, r.body)) return reply(fd, 500, errorBody(std::strerror(errno)));
    return reply(fd, 200, "{\"ok\":true}");
  }
  if (m == "GET" && p == "/agent/files") {
    std::string files = "[";
    listInto(gWorkspace, "", files);
    return reply(fd, 200, "{\"files\":" + files + "]}");
  }
  if (m == "POST" && p == "/agent/files/upload") {
    std::string filename, bytes;
    if (r.headers.count("content-type") == 0 || !filePart(r, filename, bytes)) {
      return reply(fd, 400, errorBody("no file part"));
    }
    std::string folderRel = r.query["path"];
    std::string folder = resolve(folderRel);
    std::string name = baseName(filename);
    if (folder.empty() || name.empty() || name == "." || name == "..") return reply(fd, 400, errorBody("bad target"));
    std::string existing = r.query["existing"];
    if (exists(folder + "/" + name)) {
      if (existing.empty()) {
        return reply(fd, 409, "{\"ok\":false,\"error\":\"name taken\",\"nameTaken\":{\"name\":" + quote(name) +
                                  ",\"keepBothName\":" + quote(keepBothName(folder, name)) + "}}");
      }
      if (existing == "keep-both") name = keepBothName(folder, name);
    }
    if (!writeFile(folder + "/" + name, bytes)) return reply(fd, 500, errorBody(std::strerror(errno)));
    std::string rel = folderRel.empty() ? name : folderRel + "/" + name;
    return reply(fd, 200, "{\"ok\":true,\"path\":" + quote(rel) + ",\"size\":" + std::to_string(bytes.size()) + "}");
  }
  if (m == "GET" && p == "/agent/files/download") {
    std::string file = r.query["path"].empty() ? "" : resolve(r.query["path"]);
    std::string bytes;
    if (file.empty() || !readFile(file, bytes)) return reply(fd, 404, errorBody("file not found"));
    return reply(fd, 200, bytes, "application/octet-stream");
  }
  if (m == "DELETE" && p == "/agent/files") {
    std::string file = r.query["path"].empty() ? "" : resolve(r.query["path"]);
    if (file.empty() || file == gWorkspace) return reply(fd, 400, errorBody("path is required"));
    if (!exists(file)) return reply(fd, 404, errorBody("file not found"));
    removeAll(file);
    return reply(fd, 200, "{\"ok\":true}");
  }
  if (capturedStatesRoute(r, fd)) return;
  reply(fd, 404, errorBody("no such route"));
}

// ---- The agent ----

// The agent's WebSocket, with the session's model settings from the
// prediction; false for any other request.
bool agentSocketRoute(Request& r, Conn& c) {
  if (r.method != "GET" || r.path != "/agent" || lower(r.headers["upgrade"]) != "websocket") return false;
  capsule::ServeAgentSocket(c.fd, r.headers["sec-websocket-key"], std::move(c.buf), [] {
    std::lock_guard<std::mutex> lock(gMu);
    return capsule::ModelSettings{jsonTextMember(gPrediction, "agent_base_url"),
                                  jsonTextMember(gPrediction, "agent_api_key"),
                                  jsonTextMember(gPrediction, "agent_model")};
  });
  return true;
}

void handle(int fd) {
  Conn c{fd, {}};
  Request r;
  if (readRequest(c, r) && !agentSocketRoute(r, c)) serve(r, fd);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8080;
  std::string address = "0.0.0.0";  // a container's port; tests outside one pass 127.0.0.1
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    if (flag == "--workspace") gWorkspace = argv[i + 1];
    if (flag == "--address") address = argv[i + 1];
    if (flag == "--exit") {
      std::printf("test capsule: failing at start as asked\n");
      std::fflush(stdout);
      return std::atoi(argv[i + 1]);
    }
  }
  // As a container's first process it gets no default signal handling.
  ::signal(SIGTERM, [](int) { ::_exit(0); });
  ::signal(SIGPIPE, SIG_IGN);
  makeDirs(gWorkspace);
  static capsule::CapturedStates captures(gWorkspace, uploadProject);
  gCaptures = &captures;
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "test capsule: %s is not an IPv4 address\n", address.c_str());
    return 2;
  }
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("test capsule: listening on %d, workspace %s\n", port, gWorkspace.c_str());
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(handle, fd).detach();
  }
}
