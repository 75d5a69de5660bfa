// Crash-report delivery: every crash file waiting in the data folder goes to
// Ravek's log endpoint as one log record, with personal paths taken out of
// its text, and is deleted once Ravek has it.
//
// raveklog finds the log endpoint in the Kovaro bootstrap document, builds a
// record from a crash text and posts records. The service's side is one
// crash-sending step, run by the usage-report loop after each usage send
// while usage reports are open.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "releasecatalog/worker_client.h"

namespace tavrel::telemetry {
class Client;
}

namespace tavrel::raveklog {

using HttpDoer = releasecatalog::HttpDoer;

// The most of the bootstrap document that is read.
inline constexpr int64_t kMaxBootstrapBytes = 1 << 20;
// The most of a refusal's body that is read.
inline constexpr int64_t kMaxRefusalBytes = 16384;
// The most of a crash text a record carries.
inline constexpr size_t kMaxStackTraceBytes = 65536;
// The longest record body, in characters.
inline constexpr size_t kMaxBodyRunes = 300;

// "Ravek's bootstrap names no telemetry endpoint yet"
const Error& ErrNoTelemetryEndpoint();
// "Ravek's telemetry endpoint refused the record as malformed"
const Error& ErrMalformedRecord();

// The log endpoint the bootstrap publishes.
struct Target {
  std::string URL;
  std::map<std::string, std::string> Headers;  // sent with every post
  std::string Service;                         // the name this program's records go under
};

struct Attributes {
  std::string service;
  std::string timestamp;    // RFC 3339, UTC, three fraction digits
  std::string meta;         // a JSON object text, or "" (left out)
  std::string stack_trace;  // the scrubbed text, or "" (left out)
};

struct Record {
  std::string severityText = "critical";
  std::string body;
  Attributes attributes;
};

Json ToJson(const Record& r);

// Reads the bootstrap at `bootstrapURL` through `client` and returns its
// checked log endpoint.
Result<Target> FetchTarget(const Context& ctx, const HttpDoer& client, std::string_view bootstrapURL);
// An https address (http only for a loopback host), header names without
// blanks or colons, and a service name.
Status validateTarget(const Target& t);
// "localhost" or a loopback IP address (a host name without its port).
bool isLoopback(std::string_view host);

// Posts {"data": records} to the target. A 400 is ErrMalformedRecord with
// the answer's text.
Status Send(const Context& ctx, const HttpDoer& client, const Target& target, const std::vector<Record>& records);

// One critical record of a crash text: scrubbed, its first line as body,
// `details` as the sorted JSON object text of `meta`.
Result<Record> CrashRecord(std::string_view service, std::string_view crashText, Time crashedAt,
                           const std::map<std::string, std::string>& details, std::string_view home);

// The text with every path replaced by "<path>" (stack-frame lines kept as
// they are) and then the home folder by "~".
std::string Scrub(std::string_view text, std::string_view home);
// The first line that is not blank, trimmed, cut to kMaxBodyRunes; "Tavrel
// crashed without output" when there is none.
std::string firstLine(std::string_view text);

std::string scrubPaths(std::string_view text);
std::string scrubLinePaths(std::string_view line);
bool startsPath(std::string_view s);
// A frame line of our own crash output: "<binary>(<symbol>+0x<hex>) [0x<hex>]"
// as the crash hooks write it, or "\t<func> <file>.<ext>:<line>" with an
// optional " +0x<hex>".
bool stackFrameLine(std::string_view line);
std::string scrubHome(std::string_view text, std::string_view home);

// The record's time: "2026-01-02T03:04:05.678Z".
std::string recordTimestamp(Time t);

}  // namespace tavrel::raveklog

namespace tavrel::service {

// What the open usage reports hand the crash-sending step.
struct CrashSendInputs {
  const telemetry::Client* client = nullptr;  // the open usage client, or none
  std::string dataDir;
  std::string version;
  raveklog::HttpDoer ravekHTTP;  // 15-second limit, no redirects followed
};

// The crash sender's memory between steps. `mu` is never held across
// network or file work.
struct CrashSendState {
  std::mutex mu;
  std::optional<raveklog::Target> ravekLog;  // kept until a post fails
  std::string lastCrashError;                // "" after a success
  std::set<std::string> skipped;             // reports logged as unreadable
};

// The text of a crash report: a regular file, opened without following a
// link. Anything else is an error.
Result<std::string> readCrashReport(const std::string& path);

}  // namespace tavrel::service
