/*
 * Turns an argument list into an Options record through one static table of flags, where each row
 * carries a setter that writes its own field. ParseFlags walks the arguments, finds the row for
 * each name and hands the value to its setter. The same table feeds the usage listing, which is
 * printed on a parse error or a help request. Rules that span several flags are left to
 * CheckCombinations, which the caller runs on the filled record after a successful parse.
 */
#include "headless/flags.h"

#include <charconv>
#include <functional>

#include "base/text.h"
#include "base/timefmt.h"

namespace tavrel::headless {
namespace {

// Truth is the one kind that changes parsing, since it may stand without a value. The others
// differ just in the usage listing; their value checks live in the setters.
enum class Kind { Text, Truth, Duration, Integer };

struct Flag {
  std::string name;
  Kind kind;
  // Shown in the usage listing only. The working default is the member initializer in Options, so
  // the two must be changed together.
  std::string defaultText;
  std::string help;
  std::function<Status(Options&, const std::string&)> set;
};

// Matches these exact spellings, so "yes" or "tRUE" fails. On failure out keeps its old value.
Status parseTruth(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
  } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
  } else {
    return Error("parse error");
  }
  return OK();
}

// The setter captures a member pointer, not an Options object, so one static row can serve any
// number of parses.
Flag text(std::string name, std::string def, std::string help, std::string Options::*field) {
  return {std::move(name), Kind::Text, std::move(def), std::move(help),
          [field](Options& o, const std::string& v) -> Status {
            o.*field = v;
            return OK();
          }};
}

Flag truth(std::string name, std::string help, bool Options::*field) {
  return {std::move(name), Kind::Truth, "false", std::move(help),
          [field](Options& o, const std::string& v) { return parseTruth(v, o.*field); }};
}

Flag duration(std::string name, std::string def, std::string help, Duration Options::*field) {
  return {std::move(name), Kind::Duration, std::move(def), std::move(help),
          [field](Options& o, const std::string& v) -> Status {
            auto d = ParseDuration(v);
            if (!d) return Error("parse error");
            // The cast cuts toward zero whatever is finer than Duration can hold.
            o.*field = std::chrono::duration_cast<Duration>(*d);
            return OK();
          }};
}

// Built on the first call and kept until the program ends, so pointers into it stay valid. Row
// order is the order of the usage listing.
const std::vector<Flag>& flagSet() {
  static const std::vector<Flag> flags = {
      text("capsule", "document-tavrel", "capsule id to smoke test", &Options::Capsule),
      duration("timeout", "45m0s", "overall smoke timeout", &Options::Timeout),
      truth("keep-runtime", "leave the managed runtime machine running", &Options::KeepRuntime),
      truth("require-turn-relay", "fail unless /turn exposes relay URLs with credentials",
            &Options::RequireTurnRelay),
      text("stream-smoke-script", "", "path of the optional browser-automation script run with node",
           &Options::StreamSmokeScript),
      text("stream-smoke-browser", "chromium", "the browser the stream smoke script drives",
           &Options::StreamSmokeBrowser),
      duration("stream-smoke-timeout", "5m0s", "timeout for the optional stream smoke", &Options::StreamSmokeTimeout),
      truth("handoff-smoke", "start a second workspace and copy a file between sessions", &Options::HandoffSmoke),
      truth("capture-smoke", "request, manage, restore, and delete a session-document capture",
            &Options::CaptureSmoke),
      truth("project-upload-smoke",
            "require the session's project upload to have reached its project folder once the session ends",
            &Options::ProjectUploadSmoke),
      truth("capture-diagnostic-smoke",
            "request a session-document capture and accept promoted or pending diagnostic evidence",
            &Options::CaptureDiagnosticSmoke),
      truth("remote-access-smoke",
            "authenticate through Kovaro, Firebase, and the Tavrel Worker before capsule download",
            &Options::RemoteAccessSmoke),
      truth("agent-turn-smoke",
            "run one Copilot turn through the app's agent, Tavrel's bridge and the Worker (needs "
            "remote-access-smoke)",
            &Options::AgentTurnSmoke),
      truth("prompt-smoke",
            "hand the app's own Chat a first prompt from Tavrel's desktop origin, after the stream smoke (needs "
            "stream-smoke-script)",
            &Options::PromptSmoke),
      text("typing-check", "",
           "type through the app's picture once it plays and judge the app's own effect, as JSON: "
           "{\"text\": true} or {\"key\": \"F10\", \"closeKey\": \"Escape\"} (needs stream-smoke-script)",
           &Options::TypingCheck),
      truth("catalog-only", "stop after activating the authenticated remote catalog without starting the managed runtime",
            &Options::CatalogOnly),
      truth("pull-only", "stop after verifying the managed capsule download", &Options::PullOnly),
      truth("setup-only", "stop once the managed runtime is set up, before any download", &Options::SetupOnly),
      {"launch-repetitions", Kind::Integer, "1",
       "number of consecutive workspace launches to verify against the installed capsule",
       [](Options& o, const std::string& v) -> Status {
         int64_t n = 0;
         const char* end = v.data() + v.size();
         // std::from_chars reads a minus sign but not a plus, so a leading plus is stepped over:
         // "+3" gives 3.
         auto [p, ec] = std::from_chars(v.data() + (!v.empty() && v[0] == '+' ? 1 : 0), end, n);
         // The p != end test refuses trailing text: "3x" reads 3 but stops at the x. A number too
         // large for int64_t comes back in ec. The 1 to 10 range is checked later.
         if (v.empty() || ec != std::errc() || p != end) return Error("parse error");
         o.LaunchRepetitions = n;
         return OK();
       }},
      truth("decline-optional-prerequisite",
            "before setup, continue without an optional host prerequisite such as Rosetta, as a person pressing "
            "Continue without it would; a required one still fails",
            &Options::DeclineOptionalPrerequisite),
      text("provider", "managed",
           "runner to set up, pull and launch with: managed, or a development runner such as host-podman "
           "(with TAVREL_ENABLE_DEV_PROVIDERS=1)",
           &Options::Provider),
  };
  return flags;
}

void usage(std::ostream& err) {
  err << "Usage of headless-managed-smoke:\n";
  for (const Flag& f : flagSet()) {
    err << "  -" << f.name;
    if (f.kind == Kind::Text) err << " string";
    if (f.kind == Kind::Duration) err << " duration";
    if (f.kind == Kind::Integer) err << " int";
    err << "\n    \t" << f.help;
    // Truth flags show no default, and neither does a flag whose default is empty, such as
    // typing-check.
    if (f.kind != Kind::Truth && !f.defaultText.empty()) {
      err << " (default " << (f.kind == Kind::Text ? Quote(f.defaultText) : f.defaultText) << ")";
    }
    err << "\n";
  }
}

const Flag* findFlag(std::string_view name) {
  for (const Flag& f : flagSet()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

std::optional<Options> ParseFlags(const std::vector<std::string>& args, std::ostream& err) {
  Options o;
  // A help request passes an empty message, so just the listing is printed, but the result is
  // still nullopt and the caller exits with 2 as for an error.
  auto fail = [&](const std::string& message) -> std::optional<Options> {
    if (!message.empty()) err << message << "\n";
    usage(err);
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The size test makes a lone "-" a non-flag and keeps the read of a[1] below in range.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag argument ends the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends them too
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first equals sign, so the value may contain more of them. "-capsule=" gives an
    // empty value, which is not the same as no value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Tested before the lookup because the table has no row for either name.
    if (name == "help" || name == "h") return fail("");
    const Flag* f = findFlag(name);
    if (f == nullptr) return fail("flag provided but not defined: -" + name);
    if (f->kind == Kind::Truth) {
      // A truth flag does not take the next argument: "-keep-runtime false" sets it to true, then
      // "false" ends the flags. Turning one off needs "-keep-runtime=false".
      if (!value) value = "true";
    } else if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like, so "-capsule -x" sets Capsule to "-x". A
      // repeated flag overwrites the earlier value.
      value = args[++i];
    }
    if (Status st = f->set(o, *value); !st) {
      return fail("invalid " + std::string(f->kind == Kind::Truth ? "boolean " : "") + "value " + Quote(*value) +
                  " for flag -" + name + ": " + st.error().message());
    }
  }
  return o;
}

std::optional<std::string> CheckCombinations(const Options& o) {
  if (o.LaunchRepetitions < 1 || o.LaunchRepetitions > 10) {
    return "launch repetitions must be between 1 and 10, got " + std::to_string(o.LaunchRepetitions);
  }
  // Setup-only needs no mention here: this check demands remote-access-smoke, which the setup-only
  // check below refuses.
  if (o.AgentTurnSmoke && (!o.RemoteAccessSmoke || o.PullOnly || o.CatalogOnly)) {
    return "agent-turn-smoke requires remote-access-smoke and a workspace launch";
  }
  if (o.PromptSmoke && o.StreamSmokeScript.empty()) return "prompt-smoke requires stream-smoke-script";
  if (!o.TypingCheck.empty() && o.StreamSmokeScript.empty()) return "typing-check requires stream-smoke-script";
  if (o.SetupOnly && (o.PullOnly || o.CatalogOnly || o.RemoteAccessSmoke)) {
    return "setup-only cannot be combined with pull-only, catalog-only or remote-access-smoke";
  }
  if (o.CatalogOnly && (!o.RemoteAccessSmoke || o.PullOnly)) {
    return "catalog-only requires remote-access-smoke and cannot be combined with pull-only";
  }
  return std::nullopt;
}

}  // namespace tavrel::headless
