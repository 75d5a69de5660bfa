// The checks that look at a running workspace from outside the service:
// its /turn route and the browser-driven stream smoke, and the cleaners that
// keep session tokens and TURN credentials out of their evidence.
#include <filesystem>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "headless/harness.h"

namespace tavrel::headless {

using namespace std::chrono_literals;

namespace {

// The '=' belongs to the key, so a match's end is where the token's value starts, and the words
// session_token alone in a message match nothing.
constexpr std::string_view kTokenKey = "session_token=";
constexpr size_t kStderrTailBytes = 4096;
constexpr const char* kPrompt = "Add a heading that says Tavrel prompt check.";

// Falls back to /tmp when the system cannot name a temporary directory; the error code overload
// keeps that failure from throwing.
std::string tempDir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : p.string();
}

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Both flags are marked JsonAlways, so a false one is still written and a reader can tell "no
// relay" from a missing field.
TAVREL_JSON_WRITER(RTCSummary,
    f("urls", r.URLs)("hasTurnRelay", r.HasTurnRelay, JsonAlways)
     ("hasCredential", r.HasCredential, JsonAlways))

std::string describe(const RTCSummary& s) {
  return describeRecord("rtcSmokeResult",
                        {{"URLs", Json(s.URLs)}, {"HasTurnRelay", s.HasTurnRelay}, {"HasCredential", s.HasCredential}});
}

// Replaces what stands between the first ':' and the last '@': "turn:bob:pw@relay:3478" becomes
// "turn:redacted@relay:3478". Searching for the '@' from the right keeps a password that itself
// contains '@' from leaving its tail behind. Text without an '@' comes back trimmed and otherwise
// unchanged.
std::string sanitizeRTCURL(std::string_view text) {
  std::string s = TrimSpace(text);
  const size_t at = s.rfind('@');
  if (at == std::string::npos) return s;
  const size_t colon = s.find(':');
  if (colon == std::string::npos || colon > at) return s;
  return s.substr(0, colon + 1) + "redacted@" + s.substr(at + 1);
}

// Drops the session_token parameter from an http or https URL, so "?session_token=abc&x=1" becomes
// "?x=1". Text that is no such URL, or has no such parameter, is returned exactly as given,
// without trimming or re-encoding, so that ordinary strings in the evidence do not change.
std::string sanitizeWorkspaceEvidenceURL(std::string_view text) {
  auto u = url::Parse(TrimSpace(text));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname.empty()) return std::string(text);
  auto q = u->Query();
  if (q.count("session_token") == 0) return std::string(text);
  q.erase("session_token");
  u->rawQuery = url::EncodeQuery(q);
  // When the token was the sole parameter the query is now empty, and it is marked absent as well.
  u->hasQuery = !u->rawQuery.empty();
  return u->String();
}

// Rebuilds the value recursively and passes each string, at whatever depth, through
// sanitizeWorkspaceEvidenceURL. Object keys, numbers, booleans and nulls are copied as they are.
Json sanitizeStreamSmokeEvidence(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sanitizeStreamSmokeEvidence(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(sanitizeStreamSmokeEvidence(v));
    return out;
  }
  if (value.is_string()) return sanitizeWorkspaceEvidenceURL(value.get<std::string>());
  return value;
}

// Maps each rune outside ASCII letters, digits, '-', '.' and '_' to a single '-', then strips
// dashes from both ends: "/ws/42/" becomes "ws-42". A multibyte character gives one dash, because
// the index advances by the decoded size and not by one byte.
std::string sanitizeFilename(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    const char32_t r = DecodeRune(text, i, size);
    const bool kept = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
                      r == '.' || r == '_';
    out += kept ? static_cast<char>(r) : '-';
    i += size;
  }
  const size_t first = out.find_first_not_of('-');
  // Empty text, or text with nothing left but dashes, would give an empty name, so a fixed one
  // takes its place.
  if (first == std::string::npos) return "brannoc-tavrel";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Keeps the key and replaces its value up to the next '&', '#', quote or white space:
// "session_token=abc&x=1" becomes "session_token=REDACTED&x=1". Unlike the URL cleaner it works
// inside free text such as log lines. A key with an empty value gets no marker.
std::string redactSessionTokens(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = text.find(kTokenKey, i);
    if (at == std::string_view::npos) break;
    size_t end = at + kTokenKey.size();
    while (end < text.size() && std::string_view("&#\"' \t\n\r\v\f").find(text[end]) == std::string_view::npos) ++end;
    out.append(text.substr(i, at + kTokenKey.size() - i));
    if (end > at + kTokenKey.size()) out += "REDACTED";
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string stderrTail(std::string_view text) {
  // Redacted whole first: a cut inside a token would leave the rest of it.
  const std::string redacted = redactSessionTokens(text);
  // The end is kept rather than the start, since a process usually prints its final error last.
  return redacted.size() > kStderrTailBytes ? redacted.substr(redacted.size() - kStderrTailBytes) : redacted;
}

// Asks the workspace for its ICE servers and reduces the answer to cleaned URLs and two flags.
// Usernames and credentials themselves are never copied into the summary.
Result<RTCSummary> fetchRTCConfig(const Context& ctx, const std::string& baseURL) {
  HttpRequest req;
  req.url = baseURL + "/turn";
  req.max_body_bytes = 1 << 20;
  TAVREL_ASSIGN_OR_RETURN(HttpResponse res, HttpDo(ctx, req));
  if (res.status != 200) return Errorf("workspace /turn returned status {}", res.status);
  TAVREL_ASSIGN_OR_RETURN(Json doc, ParseJson(res.body));
  if (!doc.is_object()) return Error("json: cannot unmarshal " + JsonTypeName(doc) + " into the /turn answer");
  RTCSummary s;
  const Json* servers = FindMember(doc, "iceServers");
  // A missing or null list is not a decoding error; it falls through to the check for empty URLs
  // at the end.
  if (servers != nullptr && !servers->is_null()) {
    if (!servers->is_array()) return Error("json: cannot unmarshal " + JsonTypeName(*servers) + " into iceServers");
    for (const Json& server : *servers) {
      if (!server.is_object()) continue;
      std::vector<std::string> urls;
      // WebRTC allows "urls" to be one string or an array of strings, so both are gathered into
      // one list. Array elements of other types are skipped.
      if (const Json* u = FindMember(server, "urls")) {
        if (u->is_string()) {
          urls.push_back(u->get<std::string>());
        } else if (u->is_array()) {
          for (const Json& one : *u) {
            if (one.is_string()) urls.push_back(one.get<std::string>());
          }
        }
      }
      for (const std::string& raw : urls) {
        std::string clean = sanitizeRTCURL(raw);
        if (clean.empty()) continue;
        // The scheme is compared in lower case, so "TURN:" counts as a relay too, while a "stun:"
        // URL is listed without setting the flag.
        const std::string lower = ToLowerASCII(clean);
        if (HasPrefix(lower, "turn:") || HasPrefix(lower, "turns:")) s.HasTurnRelay = true;
        s.URLs.push_back(std::move(clean));
      }
      const Json* user = FindMember(server, "username");
      // A username of the wrong type fails the whole answer, whereas a credential may have any
      // type: anything but null sets the flag.
      if (user != nullptr && !user->is_null() && !user->is_string()) {
        return Error("json: cannot unmarshal " + JsonTypeName(*user) + " into iceServers.username");
      }
      const Json* credential = FindMember(server, "credential");
      if ((user != nullptr && user->is_string() && !user->get<std::string>().empty()) ||
          (credential != nullptr && !credential->is_null())) {
        s.HasCredential = true;
      }
    }
  }
  if (s.URLs.empty()) return Error("workspace /turn did not include any ICE server URLs");
  return s;
}

// Builds the arguments for node and the time the whole command may take. runWorkspaceStreamSmoke
// reads the probe time from position 6 and the screenshot path from position 8, so new arguments
// must go after these first nine.
std::pair<std::vector<std::string>, Duration> streamSmokeCommand(const session::Handle& h, const Options& o) {
  std::string script = o.StreamSmokeScript;
  if (!path::IsAbs(script)) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(script, ec);
    // If the absolute path cannot be worked out, the script keeps its relative form.
    if (!ec) script = path::Clean(abs.string());
  }
  const Duration probe = o.StreamSmokeTimeout > Duration::zero() ? o.StreamSmokeTimeout : Duration(5min);
  std::vector<std::string> args = {script,
                                   "--url",
                                   h.WorkspaceURL,
                                   "--browser",
                                   o.StreamSmokeBrowser.empty() ? "chromium" : o.StreamSmokeBrowser,
                                   "--timeout-ms",
                                   std::to_string(millis(probe)),
                                   "--screenshot",
                                   path::Join(tempDir(), sanitizeFilename(h.SessionID) + "-stream-smoke.png")};
  if (!o.TypingCheck.empty()) {
    args.push_back("--typing-check");
    args.push_back(o.TypingCheck);
  }
  if (o.PromptSmoke) {
    for (std::string a : {std::string("--prompt"), std::string(kPrompt), std::string("--prompt-submission-id"),
                          h.ProjectID + "." + h.SessionID, std::string("--prompt-timeout-ms"), std::string("180000")}) {
      args.push_back(std::move(a));
    }
  }
  // The command gets more time than the probe it runs: the probe again, up to 60 s, plus 90 s. The
  // default probe of 300 s gives 300 + 60 + 90 = 450 s. A prompt check adds its own 180 s, making
  // 630 s.
  const Duration limit = probe + std::min<Duration>(probe, 60s) + (o.PromptSmoke ? Duration(270s) : Duration(90s));
  return {args, limit};
}

// Fills evidence on success and failure alike, so the caller can show it whatever the returned
// status says.
Status runWorkspaceStreamSmoke(const Context& ctx, const session::Handle& h, const Options& o, Json& evidence) {
  auto [args, limit] = streamSmokeCommand(h, o);
  const std::string screenshot = args[8];
  auto [cmdCtx, cancel] = WithTimeout(ctx, limit);
  ScopedCancel release(cancel);
  Command cmd;
  cmd.program = "node";
  cmd.args = args;
  RunOutput run = RunCommand(cmdCtx, cmd);

  auto decoded = ParseJson(run.stdOut);
  if (decoded && decoded->is_object()) {
    evidence = *decoded;
  } else {
    // Output that is not a JSON object is replaced by a failed record, so the steps below can rely
    // on evidence being an object.
    evidence = Json{{"ok", false}, {"error", "stream smoke output was not valid JSON"}};
  }
  if (!run.stdErr.empty()) {
    const std::string& e = run.stdErr;
    evidence["stderrTail"] = stderrTail(e);
  }
  // Cleaning comes after the script's output and the stderr tail are in place, so both pass
  // through it. The fields set below replace any of the same name that the script reported.
  evidence = sanitizeStreamSmokeEvidence(evidence);
  const std::string resultPath = path::Join(tempDir(), sanitizeFilename(h.SessionID) + "-stream-smoke.json");
  evidence["screenshot"] = screenshot;
  evidence["probeTimeoutMs"] = std::stoll(args[6]);
  evidence["commandTimeoutMs"] = millis(limit);
  evidence["resultPath"] = resultPath;

  Status outcome = OK();
  // The context is looked at before the run's own error, because a command stopped at its limit
  // may also report an error, and the limit is the more useful cause.
  if (Error done = cmdCtx.Err()) {
    evidence["ok"] = false;
    evidence["timedOut"] = true;
    evidence["error"] = "stream smoke command exceeded " + FormatDuration(limit) + ": " + done.message();
    outcome = Wrap(done, "workspace stream smoke command timed out after " + FormatDuration(limit));
  } else if (run.error) {
    std::string message = "workspace stream smoke failed";
    if (const Json* e = FindMember(evidence, "error"); e != nullptr && e->is_string() && !e->get<std::string>().empty()) {
      message += ": " + e->get<std::string>();
    }
    outcome = Error::WithCause(message, run.error);
  } else if (const Json* ok = FindMember(evidence, "ok"); ok == nullptr || *ok != true) {
    outcome = Error("workspace stream smoke did not report ok");
  }
  (void)WriteFileAtomic(resultPath, DumpJson(evidence, 2), 0600);
  return outcome;
}

}  // namespace tavrel::headless
