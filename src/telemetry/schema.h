// Usage events: the schema every event and every batch context is checked
// against before it is queued, and the host facts that make the context.
//
// The schema document is embedded in the program and is the one contract
// between Tavrel and the Worker. It only ever grows: events, fields and
// values are added, never renamed or removed, because old copies keep
// sending their own version for years. No kind of value takes free text,
// so names, paths, prompts and content can never leave the computer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrel::telemetry {

// The kind of value a field takes and, for "enum", the values it may hold.
struct Field {
  std::string Type;
  std::vector<std::string> Values;
};

struct Event {
  std::map<std::string, Field> Fields;
};

struct SchemaLimits {
  int64_t MaxEventsPerBatch = 0;
  int64_t MaxBatchBytes = 0;
};

struct SchemaContext {
  std::map<std::string, Field> Fields;
};

// A field's value as handed to validation and recorded.
using Value = std::variant<bool, int64_t, double, std::string>;
using Values = std::map<std::string, Value>;

struct Schema {
  int64_t SchemaVersion = 0;
  SchemaLimits Limits;
  SchemaContext Context;
  std::map<std::string, Event> Events;

  // Fails with "unknown telemetry event %q" or with the first refused
  // field. No field is required.
  Status ValidateEvent(std::string_view name, const Values& fields) const;
  // The batch context against the schema's context fields.
  Status ValidateContext(const Values& fields) const;
};

Status FromJson(const Json& j, Field& out);
Status FromJson(const Json& j, Event& out);
Status FromJson(const Json& j, SchemaLimits& out);
Status FromJson(const Json& j, SchemaContext& out);
Status FromJson(const Json& j, Schema& out);

// The embedded schema document, as shipped.
std::string_view SchemaDocument();

// Decodes the embedded document afresh. Error: "parse the telemetry
// schema: ...".
Result<Schema> LoadSchema();

// "^[a-z0-9._-]{1,40}$": the short codes of app ids, reasons, mark names.
bool ValidCode(std::string_view text);
// "^[0-9]+\.[0-9]+\.[0-9]+$", such as 0.1.0.
bool ValidVersion(std::string_view text);

// The context fields that describe this computer and this Tavrel. A fact
// that is empty or that the schema refuses is left out; "wsl" is never set.
std::map<std::string, std::string> HostContext(const Schema& schema, std::string_view tavrelVersion,
                                               std::string_view os, std::string_view arch,
                                               std::string_view osVersion, uint64_t memoryBytes,
                                               uint64_t freeDiskBytes, bool rosettaApplicable,
                                               bool rosettaInstalled);

// A map of texts as field values (for contexts).
Values TextValues(const std::map<std::string, std::string>& texts);

}  // namespace tavrel::telemetry
