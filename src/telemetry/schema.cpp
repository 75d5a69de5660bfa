/*
 * Checks telemetry events and context against a schema decoded from a JSON document. Both kinds of
 * check go through one field loop, which finds each field's declared type and tests the value
 * against it; an error gains the event or context label and the field name on its way out. The
 * host context is built through the same check, so values the schema refuses never enter it. After
 * loading, the schema is only read.
 */
#include "telemetry/schema.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/json_record.h"
#include "base/text.h"

namespace tavrel::telemetry {

namespace {

// The limit is inclusive and also appears in the error text.
constexpr int64_t kMaxCount = 1000000;
constexpr uint64_t kGiB = uint64_t{1} << 30;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A double as Go's %v prints it: the shortest digits that read back the
// same, in exponent form when the exponent is below -4 or from 6 upwards.
std::string formatFloat(double v) {
  // Handled first because to_chars writes these values in other spellings and they have no
  // exponent to parse.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  // to_chars writes the exponent as "e+06" or "e-05", as Go does.
  size_t e = text.find('e');
  int exp = 0;
  if (e != std::string::npos) {
    const char* digits = text.data() + e + 1;
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over; otherwise "+06"
    // would leave the exponent at 0.
    if (*digits == '+') ++digits;
    std::from_chars(digits, text.data() + text.size(), exp);
  }
  // 1000000.0 has exponent 6 and stays "1e+06", while 0.0001 has exponent -4 and is printed as
  // "0.0001".
  if (exp < -4 || exp >= 6) return text;
  // The buffer can be reused because `text` is a copy. Exponents from -4 to 5 keep the fixed form
  // well within 64 bytes.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Used only to show the refused value in an error. Each alternative has its own overload, so a
// bool prints as a word and not as a number.
std::string formatValue(const Value& v) {
  struct {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return formatFloat(d); }
    std::string operator()(const std::string& s) const { return s; }
  } visitor;
  return std::visit(visitor, v);
}

const std::string* textOf(const Value& v) { return std::get_if<std::string>(&v); }

// A double counts when it is whole: 3.0 passes, but 3.5, -1 and NaN do not. A bool or a text is
// never a count, not even "3".
bool isCount(const Value& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i >= 0 && *i <= kMaxCount;
  if (const double* d = std::get_if<double>(&v)) {
    return std::isfinite(*d) && *d == std::trunc(*d) && *d >= 0 && *d <= kMaxCount;
  }
  return false;
}

// `listed` matters only for "enum", where an empty list refuses every value. `text` is null for a
// value that is not text, so each text type tests it first.
Status validateValue(std::string_view kind, const std::vector<std::string>& listed, const Value& value) {
  const std::string* text = textOf(value);
  if (kind == "bool") {
    if (std::holds_alternative<bool>(value)) return OK();
    return Errorf("want true or false, got {}", formatValue(value));
  }
  if (kind == "code") {
    if (text != nullptr && ValidCode(*text)) return OK();
    return Errorf("want a short code, got {}", formatValue(value));
  }
  if (kind == "enum") {
    if (text != nullptr) {
      for (const std::string& allowed : listed) {
        if (allowed == *text) return OK();
      }
    }
    return Errorf("want one of [{}], got {}", JoinStrings(listed, " "), formatValue(value));
  }
  if (kind == "count") {
    if (isCount(value)) return OK();
    return Errorf("want a whole number from 0 to {}, got {}", kMaxCount, formatValue(value));
  }
  if (kind == "version") {
    if (text != nullptr && ValidVersion(*text)) return OK();
    return Errorf("want a version such as 0.1.0, got {}", formatValue(value));
  }
  // Reached only when a value is checked, so loading a schema with an unknown type name does not
  // fail here.
  return Errorf("the schema names an unknown type {}", Quote(kind));
}

Status validateFields(const std::map<std::string, Field>& schemaFields, const Values& values,
                      std::string_view label) {
  // Only the given values are walked: a field the schema lists but the caller left out is no
  // error. The first bad value ends the check.
  for (const auto& [name, value] : values) {
    auto field = schemaFields.find(name);
    if (field == schemaFields.end()) return Errorf("{} has no field {}", label, Quote(name));
    Status s = validateValue(field->second.Type, field->second.Values, value);
    // Gives, for example: app_launch field "first": want true or false, got yes.
    if (!s.ok()) return Wrapf(s.error(), "{} field {}", label, Quote(name));
  }
  return OK();
}

// The first band whose exclusive upper limit is above `gib`, else the last.
struct Band {
  const char* name;
  uint64_t below;  // 0: no upper limit
};

// The bands must be in rising order and not empty. A limit belongs to the next band: 16 is not
// below 16 but is below 32, so it falls in "16-31".
std::string bandFor(const std::vector<Band>& bands, uint64_t gib) {
  for (const Band& b : bands) {
    if (b.below == 0 || gib < b.below) return b.name;
  }
  return bands.back().name;
}

// An event and the context both describe their fields under "fields".
Status decodeFieldList(const Json& j, std::map<std::string, Field>& out) {
  JsonFields f(j);
  f("fields", out);
  return f.status();
}

}  // namespace

TAVREL_JSON_READER(Field, f("type", r.Type)("values", r.Values))

Status FromJson(const Json& j, Event& out) { return decodeFieldList(j, out.Fields); }

TAVREL_JSON_READER(SchemaLimits,
    f("maxEventsPerBatch", r.MaxEventsPerBatch)("maxBatchBytes", r.MaxBatchBytes))

Status FromJson(const Json& j, SchemaContext& out) { return decodeFieldList(j, out.Fields); }

TAVREL_JSON_READER(Schema,
    f("schemaVersion", r.SchemaVersion)("limits", r.Limits)("context", r.Context)
     ("events", r.Events))

Result<Schema> LoadSchema() {
  // The document is decoded anew on each call, and the caller owns the result.
  Schema schema;
  Status s = DecodeJson(SchemaDocument(), schema);
  if (!s.ok()) return Wrap(s.error(), "parse the telemetry schema");
  return schema;
}

Status Schema::ValidateEvent(std::string_view name, const Values& fields) const {
  // An event without fields is still refused when its name is not in the schema.
  auto event = Events.find(std::string(name));
  if (event == Events.end()) return Errorf("unknown telemetry event {}", Quote(name));
  return validateFields(event->second.Fields, fields, name);
}

Status Schema::ValidateContext(const Values& fields) const {
  return validateFields(Context.Fields, fields, "context");
}

// From 1 to 40 characters. "work_saved.gimp" passes; "Session" fails on its capital letter.
bool ValidCode(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Wants exactly three groups of digits with single dots between them. "0.1.8" passes; "0.1" ends
// after two groups, "0..1" has an empty one, and "0.1.8." fails at the third dot. Leading zeros
// are accepted.
bool ValidVersion(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == start) return false;
    ++parts;
    if (i == text.size()) return parts == 3;
    if (text[i] != '.' || parts == 3) return false;
    ++i;
  }
}

// Every value becomes text, so a field of type "bool" or "count" refuses it during validation.
Values TextValues(const std::map<std::string, std::string>& texts) {
  Values out;
  for (const auto& [k, v] : texts) out.emplace(k, v);
  return out;
}

std::map<std::string, std::string> HostContext(const Schema& schema, std::string_view tavrelVersion,
                                               std::string_view os, std::string_view arch,
                                               std::string_view osVersion, uint64_t memoryBytes,
                                               uint64_t freeDiskBytes, bool rosettaApplicable,
                                               bool rosettaInstalled) {
  std::map<std::string, std::string> out;
  // Leaves a field out when its value is empty or refused, so one odd value does not cost the rest
  // of the context.
  auto put = [&](const std::string& field, std::string_view value) {
    if (value.empty()) return;
    std::string text(value);
    if (!schema.ValidateContext(Values{{field, text}}).ok()) return;
    out[field] = std::move(text);
  };
  put("tavrel_version", tavrelVersion);
  put("os", os);
  put("arch", arch);
  put("os_version", osVersion);
  // Zero means the size is not known, and the field is left out.
  if (memoryBytes > 0) {
    // Installed memory reads a little under its nominal size, so it is
    // rounded to the nearest GiB, halves up.
    uint64_t gib = memoryBytes / kGiB + ((memoryBytes % kGiB) >= kGiB / 2 ? 1 : 0);
    // 15.6 GiB rounds to 16 and gives "16-31"; rounding down would have put it in "8-15".
    put("ram_gb_band", bandFor({{"lt8", 8}, {"8-15", 16}, {"16-31", 32}, {"32-63", 64}, {"64plus", 0}}, gib));
  }
  if (freeDiskBytes > 0) {
    // Free space is rounded down, unlike memory: 19.9 GiB counts as 19 and gives "lt20".
    uint64_t gib = freeDiskBytes / kGiB;
    put("free_disk_gb_band",
        bandFor({{"lt20", 20}, {"20-49", 50}, {"50-99", 100}, {"100-249", 250}, {"250plus", 0}}, gib));
  }
  // When Rosetta does not apply, the installed flag is ignored.
  if (!rosettaApplicable) {
    put("rosetta", "not_applicable");
  } else {
    put("rosetta", rosettaInstalled ? "installed" : "missing");
  }
  return out;
}

}  // namespace tavrel::telemetry
