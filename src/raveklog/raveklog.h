// raveklog: Ravek's log endpoint. It finds the endpoint in the Kovaro
// bootstrap document, builds a record from a crash text with personal paths
// taken out, and posts records.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "releasecatalog/worker_client.h"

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
