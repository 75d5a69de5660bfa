// The harness's command line: its options record and the parser of the
// flag set "headless-managed-smoke".
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tavrel::headless {

struct Options {
  std::string Capsule = "document-tavrel";
  Duration Timeout = std::chrono::minutes(45);
  bool KeepRuntime = false;
  bool RequireTurnRelay = false;
  std::string StreamSmokeScript;
  std::string StreamSmokeBrowser = "chromium";
  Duration StreamSmokeTimeout = std::chrono::minutes(5);
  bool HandoffSmoke = false;
  bool CaptureSmoke = false;
  bool ProjectUploadSmoke = false;
  bool CaptureDiagnosticSmoke = false;
  bool RemoteAccessSmoke = false;
  bool AgentTurnSmoke = false;
  bool PromptSmoke = false;
  std::string TypingCheck;
  bool CatalogOnly = false;
  bool PullOnly = false;
  bool SetupOnly = false;
  int64_t LaunchRepetitions = 1;
  bool DeclineOptionalPrerequisite = false;
  // The runner that sets up, pulls and launches: "managed", or a
  // development runner such as "host-podman" where the settings allow it.
  std::string Provider = "managed";
  // The product version sent with the bootstrap request (not a flag).
  std::string Version;
};

// Parses the arguments after the switch. A parse error or a help request
// writes the parser's message and the usage listing to `err` and gives
// nothing. Arguments after the first non-flag argument are ignored.
std::optional<Options> ParseFlags(const std::vector<std::string>& args, std::ostream& err);

// The combination checks, in order; the first failing one's message.
std::optional<std::string> CheckCombinations(const Options& o);

}  // namespace tavrel::headless
