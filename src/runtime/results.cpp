/*
 * Builds the result records for runtime status, setup, capsule status, pulls and removals, and
 * writes them as JSON. The public builders choose state, flag and user text, then pass them to a
 * few private helpers that fill in the fields, so a state and its flag are paired in one place. A
 * failed pull also gets a reason, cut down and stripped of private details by PullFailureReason.
 * Apart from that, a progress callback travels inside a Context: WithPullProgress stores it and
 * PullProgressFrom takes it out again under the same key.
 */
#include "runtime/results.h"

#include <re2/re2.h>

#include <any>
#include <cstdlib>

#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"

namespace tavrel::runtime {

namespace {

// Fixed texts for people. Those for a failed setup, pull or removal serve only as fallbacks when
// the caller gives no text of its own; kCapsuleUnknownText is both a fixed text and a fallback.
constexpr std::string_view kRuntimeReadyText = "Local runtime is ready";
constexpr std::string_view kRuntimeStartingText = "Local runtime is starting";
constexpr std::string_view kRuntimeNotRunningText = "Tavrel's runtime starts when an app opens";
constexpr std::string_view kSetupFailedText = "Local runtime setup could not finish";
constexpr std::string_view kCapsuleAvailableText = "Workspace is available";
constexpr std::string_view kCapsuleMissingText = "Workspace needs to be downloaded";
constexpr std::string_view kCapsuleUnknownText = "Workspace availability is unknown";
constexpr std::string_view kPullDoneText = "Workspace is downloaded";
constexpr std::string_view kPullFailedText = "Workspace could not finish downloading";
constexpr std::string_view kRemoveDoneText = "Workspace download was removed";
constexpr std::string_view kRemoveFailedText = "Workspace download could not be removed";

// The context key of the pull-progress callback; no other component uses it.
const std::string kPullProgressKey = "tavrel.runner.pull-progress";

// Only a truly empty text is replaced; one made of blanks is kept as it is.
std::string orDefault(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : std::move(text);
}

// Doesn't check that state and ready agree, so the builder must pass a matching pair: true goes
// with kStateReady only.
RuntimeStatus status(std::string_view provider, std::string_view state, bool ready,
                     std::string message, std::string userMessage, Diagnostics diagnostics) {
  RuntimeStatus s;
  s.Provider = std::string(provider);
  s.State = std::string(state);
  s.Ready = ready;
  s.Message = std::move(message);
  s.UserMessage = std::move(userMessage);
  s.Diagnostics = std::move(diagnostics);
  return s;
}

// Leaves Requirement and Advice empty. BlockedSetup fills in the requirement afterwards.
RuntimeSetupResult setup(std::string_view provider, bool success, std::string_view state,
                         std::string message, std::string userMessage, Diagnostics diagnostics) {
  RuntimeSetupResult r;
  r.Provider = std::string(provider);
  r.Success = success;
  r.State = std::string(state);
  r.Message = std::move(message);
  r.UserMessage = std::move(userMessage);
  r.Diagnostics = std::move(diagnostics);
  return r;
}

// Id and image are copied out of the capsule, so the result stays valid after the capsule is gone.
runtime::CapsuleStatus capsuleStatus(std::string_view provider, const catalog::Capsule& capsule,
                                    std::string_view state, bool available, std::string message,
                                    std::string userMessage, Diagnostics diagnostics) {
  runtime::CapsuleStatus s;
  s.Provider = std::string(provider);
  s.CapsuleID = capsule.ID;
  s.Image = capsule.Image;
  s.State = std::string(state);
  s.Available = available;
  s.Message = std::move(message);
  s.UserMessage = std::move(userMessage);
  s.Diagnostics = std::move(diagnostics);
  return s;
}

// PullResult and RemoveResult share their first fields.
template <typename R>
R capsuleOutcome(std::string_view provider, const catalog::Capsule& capsule, bool success,
                 std::string message, std::string userMessage, Diagnostics diagnostics) {
  // Works for a record type that has all the fields set below. PullResult's extra Reason stays
  // empty here and is set by FailedPull.
  R r;
  r.Provider = std::string(provider);
  r.CapsuleID = capsule.ID;
  r.Image = capsule.Image;
  r.Success = success;
  r.Message = std::move(message);
  r.UserMessage = std::move(userMessage);
  r.Diagnostics = std::move(diagnostics);
  return r;
}

// The fields a pull and a removal share.
constexpr auto kCapsuleOutcomeFields = [](auto& f, auto& r) {
  // Sets JsonAlways itself, so these six keys are written even when empty or false. The writers
  // that use it switch to JsonOmitEmpty afterwards for their optional keys.
  f(JsonAlways)("provider", r.Provider)("capsuleId", r.CapsuleID)("image", r.Image)(
      "success", r.Success)("message", r.Message)("userMessage", r.UserMessage);
};

}  // namespace

// BlockedSetup takes its user text from here, so a requirement without an entry leaves the person
// with an empty message. kRequirementRosettaMissing has no entry and gives the empty string.
std::string RequirementUserMessage(std::string_view requirement) {
  // Built once, on the first call. std::less<> lets find() take the string_view directly, without
  // making a std::string for each lookup.
  static const std::map<std::string, std::string, std::less<>> texts = {
      {std::string(kRequirementWSLDisabled),
       "Tavrel runs its apps in Windows Subsystem for Linux (WSL), which is turned off on this "
       "PC. Turning it on needs administrator approval and a restart."},
      {std::string(kRequirementWSLOutdated),
       "Tavrel needs a newer version of Windows Subsystem for Linux (WSL) than this PC has. "
       "Updating it needs administrator approval, and closes any Linux programs running in WSL."},
      {std::string(kRequirementRestartPending),
       "Restart your PC to finish turning on Windows Subsystem for Linux. Tavrel opens again "
       "after the restart."},
      {std::string(kRequirementWindowsOnARM),
       "This PC has an ARM processor, and this copy of Tavrel is for Intel and AMD (x64) "
       "processors. Download Tavrel for Windows on ARM, install it, then open it."},
      {std::string(kRequirementWindowsUpdate),
       "Tavrel needs Windows 10 version 2004 or later, or Windows 11. Update Windows, then open "
       "Tavrel again."},
      {std::string(kRequirementPodmanMissing),
       "Tavrel runs its apps with Podman, which is not installed on this computer. Install it (on "
       "Debian or Ubuntu: sudo apt install podman), then open Tavrel again."},
      {std::string(kRequirementPodmanOutdated),
       "Tavrel runs its apps with Podman 4 or later, and this computer has an older Podman. Update "
       "it (on Debian or Ubuntu: sudo apt install podman), then open Tavrel again."},
      {std::string(kRequirementSlirp4netnsMissing),
       "Tavrel runs its apps with Podman as your user, which needs slirp4netns for the apps' "
       "network, and this computer doesn't have it. Install it (on Debian or Ubuntu: sudo apt "
       "install slirp4netns), then open Tavrel again."},
      {std::string(kRequirementPastaMissing),
       "Tavrel runs its apps with Podman as your user, which needs pasta for the apps' network, "
       "and this computer doesn't have it. Install it (on Debian or Ubuntu: sudo apt install "
       "passt), then open Tavrel again."},
      {std::string(kRequirementTunUnavailable),
       "Tavrel runs its apps with Podman as your user, whose network for the apps needs the "
       "device /dev/net/tun, and this computer keeps it from your user. Make it open to every "
       "user, as most systems have it (sudo chmod 666 /dev/net/tun), then open Tavrel again."},
      {std::string(kRequirementUidmapMissing),
       "Tavrel runs its apps with Podman as your user, which needs the newuidmap and newgidmap "
       "programs to use your user's subordinate ids, and this computer doesn't have them. "
       "Install them (on Debian or Ubuntu: sudo apt install uidmap), then open Tavrel again."},
      {std::string(kRequirementVirtualizationDisabled),
       "This PC can't run virtual machines right now. Turn on virtualization in the PC's "
       "firmware settings (BIOS or UEFI), usually named Intel Virtualization Technology (VT-x) "
       "or AMD SVM, then restart and open Tavrel again."},
  };
  auto it = texts.find(requirement);
  return it == texts.end() ? std::string() : it->second;
}

// Looks at the diagnostics alone and not at Success, so a setup that started the machine and then
// failed still answers true.
bool RuntimeSetupResult::StartedRuntime() const { return Diagnostics.count("machineStart") > 0; }

// ---- JSON ----

TAVREL_JSON_WRITER(RuntimeStatus,
    f(JsonAlways)("provider", r.Provider)("state", r.State)("ready", r.Ready)("message", r.Message)
     ("userMessage", r.UserMessage)
     (JsonOmitEmpty)("diagnostics", r.Diagnostics))

TAVREL_JSON_WRITER(RuntimeSetupResult,
    f(JsonAlways)("provider", r.Provider)("success", r.Success)("state", r.State)
     ("message", r.Message)("userMessage", r.UserMessage)
     (JsonOmitEmpty)("requirement", r.Requirement)("advice", r.Advice)("diagnostics", r.Diagnostics))

TAVREL_JSON_WRITER(CapsuleStatus,
    f(JsonAlways)("provider", r.Provider)("capsuleId", r.CapsuleID)("image", r.Image)
     ("state", r.State)("available", r.Available)("message", r.Message)
     ("userMessage", r.UserMessage)
     (JsonOmitEmpty)("diagnostics", r.Diagnostics))

TAVREL_JSON_WRITER(PullResult, kCapsuleOutcomeFields(f, r);
                   f(JsonOmitEmpty)("reason", r.Reason)("diagnostics", r.Diagnostics))

TAVREL_JSON_WRITER(RemoveResult,
                   kCapsuleOutcomeFields(f, r); f(JsonOmitEmpty)("diagnostics", r.Diagnostics))

TAVREL_JSON_WRITER(PullProgress,
    f("doneBytes", r.DoneBytes, JsonAlways)("totalBytes", r.TotalBytes, JsonAlways))

// ---- Builders ----

RuntimeStatus Ready(std::string_view provider, std::string message, Diagnostics diagnostics) {
  // The only builder of a RuntimeStatus that sets Ready to true.
  return status(provider, kStateReady, true, std::move(message), std::string(kRuntimeReadyText),
                std::move(diagnostics));
}

RuntimeStatus Starting(std::string_view provider, std::string message, Diagnostics diagnostics) {
  return status(provider, kStateStarting, false, std::move(message),
                std::string(kRuntimeStartingText), std::move(diagnostics));
}

RuntimeStatus NotRunning(std::string_view provider, std::string message,
                         Diagnostics diagnostics) {
  // Shares kStateStarting with Starting, so code that looks at State can't tell the two apart; the
  // fixed user text differs.
  return status(provider, kStateStarting, false, std::move(message),
                std::string(kRuntimeNotRunningText), std::move(diagnostics));
}

RuntimeStatus Unavailable(std::string_view provider, std::string message, std::string userMessage,
                          Diagnostics diagnostics) {
  // There is no fallback text here: an empty userMessage stays empty, unlike in FailedSetup.
  return status(provider, kStateUnavailable, false, std::move(message), std::move(userMessage),
                std::move(diagnostics));
}

RuntimeSetupResult SuccessfulSetup(std::string_view provider, std::string message,
                                   Diagnostics diagnostics) {
  return setup(provider, true, kStateReady, std::move(message), std::string(kRuntimeReadyText),
               std::move(diagnostics));
}

RuntimeSetupResult StartingSetup(std::string_view provider, std::string message,
                                 Diagnostics diagnostics) {
  // Success is false although nothing has failed yet. A caller must look at State too before it
  // treats this as a failure.
  return setup(provider, false, kStateStarting, std::move(message),
               std::string(kRuntimeStartingText), std::move(diagnostics));
}

RuntimeSetupResult BlockedSetup(std::string_view provider, std::string_view requirement,
                                std::string message, Diagnostics diagnostics) {
  // The requirement is recorded even when it has no text, so the front end can still act on its
  // name.
  RuntimeSetupResult r = setup(provider, false, kStateUnavailable, std::move(message),
                               RequirementUserMessage(requirement), std::move(diagnostics));
  r.Requirement = std::string(requirement);
  return r;
}

RuntimeSetupResult FailedSetup(std::string_view provider, std::string message,
                               std::string userMessage, Diagnostics diagnostics) {
  // Logged before message is moved into the result; after the move its content could no longer be
  // relied on.
  Logf("Tavrel's runtime setup failed ({}): {}", provider, message);
  return setup(provider, false, kStateUnavailable, std::move(message),
               orDefault(std::move(userMessage), kSetupFailedText), std::move(diagnostics));
}

CapsuleStatus AvailableCapsule(std::string_view provider, const catalog::Capsule& capsule,
                               std::string message, Diagnostics diagnostics) {
  return capsuleStatus(provider, capsule, kCapsuleAvailable, true, std::move(message),
                       std::string(kCapsuleAvailableText), std::move(diagnostics));
}

CapsuleStatus MissingCapsule(std::string_view provider, const catalog::Capsule& capsule,
                             std::string message, Diagnostics diagnostics) {
  return capsuleStatus(provider, capsule, kCapsuleMissing, false, std::move(message),
                       std::string(kCapsuleMissingText), std::move(diagnostics));
}

CapsuleStatus UnknownCapsule(std::string_view provider, const catalog::Capsule& capsule,
                             std::string message, Diagnostics diagnostics) {
  // Differs from MissingCapsule in state and text only: Available is false in both, so that flag
  // alone doesn't show that the image is absent.
  return capsuleStatus(provider, capsule, kCapsuleUnknown, false, std::move(message),
                       std::string(kCapsuleUnknownText), std::move(diagnostics));
}

CapsuleStatus UnavailableCapsule(std::string_view provider, const catalog::Capsule& capsule,
                                 std::string message, std::string userMessage,
                                 Diagnostics diagnostics) {
  // With an empty userMessage the person reads the same text as for UnknownCapsule, and State is
  // what separates the two.
  return capsuleStatus(provider, capsule, kCapsuleUnavailable, false, std::move(message),
                       orDefault(std::move(userMessage), kCapsuleUnknownText),
                       std::move(diagnostics));
}

PullResult SuccessfulPull(std::string_view provider, const catalog::Capsule& capsule,
                          std::string message, Diagnostics diagnostics) {
  // Reason stays empty, so its key is left out of the JSON.
  return capsuleOutcome<PullResult>(provider, capsule, true, std::move(message), std::string(kPullDoneText),
              std::move(diagnostics));
}

PullResult FailedPull(std::string_view provider, const catalog::Capsule& capsule,
                      std::string message, std::string userMessage, Diagnostics diagnostics) {
  // Worked out before message is moved away in the next statement. Message itself keeps the full
  // text, home folder and addresses included; only Reason is shortened and stripped.
  std::string reason = PullFailureReason(message);
  PullResult r = capsuleOutcome<PullResult>(provider, capsule, false, std::move(message),
                      orDefault(std::move(userMessage), kPullFailedText), std::move(diagnostics));
  r.Reason = std::move(reason);
  return r;
}

RemoveResult SuccessfulRemove(std::string_view provider, const catalog::Capsule& capsule,
                              std::string message, Diagnostics diagnostics) {
  return capsuleOutcome<RemoveResult>(provider, capsule, true, std::move(message), std::string(kRemoveDoneText),
                std::move(diagnostics));
}

RemoveResult FailedRemove(std::string_view provider, const catalog::Capsule& capsule,
                          std::string message, std::string userMessage, Diagnostics diagnostics) {
  // A removal has no Reason field, so the failure text is found only in Message, in full.
  return capsuleOutcome<RemoveResult>(provider, capsule, false, std::move(message),
                orDefault(std::move(userMessage), kRemoveFailedText), std::move(diagnostics));
}

// ---- Pull failure reason ----

std::string PullFailureReason(std::string_view text) {
  // A text of blanks alone ends here as an empty reason. Otherwise the steps run in a fixed order:
  // home folder, address queries, bearer tokens, white space, and the length limit last.
  std::string s = TrimSpace(text);
  if (s.empty()) return s;

  const char* home = std::getenv("HOME");
  // Skips an unset or empty HOME, and also "/": replacing that would turn "/var/lib" into
  // "~var~lib".
  if (home != nullptr && std::string_view(home).size() > 1) {
    std::string h(home);
    s = ReplaceAll(s, h, "~");
    s = ReplaceAll(s, ReplaceAll(h, "\\", "/"), "~");
  }

  // The group keeps the address up to its "?", so host and path stay readable in a report. The
  // query ends at white space, a quote or an angle bracket, so the text after a quoted address
  // survives.
  static const RE2 query(R"re((https?://[^\s?"'<>]+)\?[^\s"'<>]*)re");
  // Matches in any letter case and keeps the word with its spacing. The token ends at the first
  // character outside the set: in "Bearer abc.def, retry" only "abc.def" is replaced.
  static const RE2 bearer(R"re((?i)(bearer\s+)[A-Za-z0-9._~+/=\-]+)re");
  // Replaces every match, not just the first, since one failure text can name several addresses.
  RE2::GlobalReplace(&s, query, R"(\1?<removed>)");
  RE2::GlobalReplace(&s, bearer, R"(\1<removed>)");

  // Line breaks and runs of blanks become single blanks. Doing this before the limit leaves more
  // of the 800 bytes for real text.
  s = JoinStrings(Fields(s), " ");

  constexpr size_t kMaxBytes = 800;
  if (s.size() <= kMaxBytes) return s;
  // Keeps the end of the text: for 1000 bytes, start is 200. The loop then steps over UTF-8
  // continuation bytes, so the cut can't split a character: if bytes 199 to 201 form one, start
  // moves to 202 and 798 bytes remain. Cutting before the replacements could drop the word
  // "bearer" and leave its token unrecognised.
  size_t start = s.size() - kMaxBytes;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  // The ellipsis comes on top of the limit: it takes 3 bytes in UTF-8, so the result can reach 803
  // bytes.
  return "\u2026" + s.substr(start);
}

// ---- Pull progress ----

Context WithPullProgress(const Context& ctx, PullProgressFunc report) {
  // The callback is in the returned context, so that is the one to pass on. The std::any must hold
  // exactly a PullProgressFunc, because PullProgressFrom asks for that type; a bare lambda stored
  // here would not be found.
  return WithValue(ctx, kPullProgressKey, std::any(std::move(report)));
}

PullProgressFunc PullProgressFrom(const Context& ctx) {
  const std::any* v = ctx.Value(kPullProgressKey);
  if (v == nullptr) return {};
  // Given a pointer, any_cast answers null for a value of another type instead of throwing.
  const auto* fn = std::any_cast<PullProgressFunc>(v);
  // Hands out a copy, which stays usable after the context is gone. Test the result before calling
  // it: calling an empty std::function throws.
  return fn != nullptr ? *fn : PullProgressFunc();
}

}  // namespace tavrel::runtime
