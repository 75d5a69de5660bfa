/*
 * Turns JSON text into values, values into C++ fields, and values back into text. ParseJson guards
 * the nlohmann parser with checks of its own and turns parser exceptions into returned errors.
 * JsonValueScanner finds where a value ends and keeps its place between calls, so a buffer can
 * arrive in pieces; ParseFirstJson uses it to cut out one value for ParseJson. JsonFields looks
 * members up through FindMember and hands them to the DecodeValue overloads, keeping the first
 * error. DumpJson writes a value and then escapes a few characters in the finished text.
 */
#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace tavrel {

namespace {

// Where the nesting first goes deeper than `limit`, or npos. Brackets inside
// texts do not count; the parser judges everything else.
size_t tooDeepAt(std::string_view text, int limit) {
  // With limit 2, "[[[" gives offset 2, the bracket that would open level 3. Bracket kinds are not
  // paired up here.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // A stray closing bracket at depth 0 is ignored; letting the depth go negative would allow
      // deeper nesting later on.
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and would accept
  // whatever follows it; valid JSON never holds a raw NUL.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Errorf("invalid JSON: NUL byte at offset {}", nul);
  }
  // Runs before the parser and before any repair of the text, so the offset counts bytes of the
  // caller's input.
  if (size_t deep = tooDeepAt(text, kMaxJsonDepth); deep != std::string_view::npos) {
    return Errorf("invalid JSON: the value at offset {} is nested too deeply (more than {} levels)", deep,
                  kMaxJsonDepth);
  }
  // Declared outside the branch because `text` may become a view of it and must stay valid through
  // the parse.
  std::string fixed;
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // nlohmann's text starts with "[json.exception.parse_error.101] ".
    std::string what = e.what();
    auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    return Errorf("invalid JSON: {}", what);
  } catch (const std::exception& e) {
    return Errorf("invalid JSON: {}", e.what());
  }
}

// When Next finds a complete value, Finish is not called and ValueIn gives just that value.
// Otherwise Finish stretches the value to the end of the text.
Result<Json> ParseFirstJson(std::string_view text) {
  JsonValueScanner scan;
  if (scan.Next(text) == JsonValueScanner::Found::kMore &&
      scan.Finish(text) == JsonValueScanner::Rest::kNothing) {
    return ParseJson(text);  // white space only: the parser says so
  }
  // A value the text cut off is parsed too: the parser says what is wrong.
  return ParseJson(scan.ValueIn(text));
}

namespace {
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// For `{"a":1} 3` the first call gives the range 0 to 7. The second starts a value at 8 and
// returns kMore, since more digits could follow; Finish then ends it at 9.
JsonValueScanner::Found JsonValueScanner::Next(std::string_view buf) {
  if (!begun_) {
    // A byte order mark before the first value is passed over, as the
    // parser does; one still arriving waits for its other bytes.
    constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    const std::string_view head = buf.substr(pos_, kBOM.size());
    // An empty rest matches too, so an empty buffer leaves the question of a byte order mark open
    // for the next call.
    if (head.size() < kBOM.size() && kBOM.substr(0, head.size()) == head) return Found::kMore;
    if (head == kBOM) pos_ += kBOM.size();
    begun_ = true;
  }
  if (!inValue_) {
    while (pos_ < buf.size() && isJsonSpace(buf[pos_])) ++pos_;
    if (pos_ == buf.size()) return Found::kMore;
    start_ = pos_;
    inValue_ = true;
    const char first = buf[pos_];
    scalar_ = first != '{' && first != '[' && first != '"';
    inString_ = escaped_ = false;
    depth_ = 0;
    // A stray closing bracket or comma stands as a value of its own, which
    // the parser then refuses.
    if (first == '}' || first == ']' || first == ',') {
      ++pos_;
      inValue_ = false;
      return Found::kValue;
    }
  }
  // Starts at the value's first character, not after it: that is how an opening bracket raises the
  // depth to 1 and an opening quote sets inString_.
  for (; pos_ < buf.size(); ++pos_) {
    const char c = buf[pos_];
    if (scalar_) {
      // The first character of a scalar can't match here, so a scalar holds at least one
      // character. pos_ stays on the character that ended it, and the next call starts there.
      if (isJsonSpace(c) || c == '{' || c == '[' || c == '}' || c == ']' || c == ',' || c == '"') {
        inValue_ = false;
        return Found::kValue;  // the value ends before this character
      }
      continue;
    }
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        // At depth 0 the text is itself the value; deeper down it is only a key or an element, and
        // the scan goes on.
        if (depth_ == 0) {
          ++pos_;
          inValue_ = false;
          return Found::kValue;
        }
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      ++pos_;
      inValue_ = false;
      return Found::kValue;
    }
  }
  return Found::kMore;
}

// A scalar has no closing mark, so the end of input completes it; an open text, array or object is
// reported as cut.
JsonValueScanner::Rest JsonValueScanner::Finish(std::string_view buf) {
  pos_ = buf.size();
  if (!inValue_) return Rest::kNothing;
  inValue_ = false;
  return scalar_ ? Rest::kValue : Rest::kCut;
}

// `n` must not exceed pos_, or the unsigned subtraction wraps. start_ stops at 0 because the value
// last found may itself be among the dropped bytes: with the range 0 to 7, Discard(7) leaves both
// at 0.
void JsonValueScanner::Discard(size_t n) {
  start_ -= std::min(start_, n);
  pos_ -= n;
}

// Arrays keep their order, but objects inside them are sorted too. Byte order puts "B" before "a".
Json SortedKeys(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& e : j) out.push_back(SortedKeys(e));
    return out;
  }
  if (!j.is_object()) return j;
  // Holds pointers into `j`, so subtrees are not copied just for sorting.
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  // Json keeps members in the order of insertion, so adding them sorted is enough.
  for (const auto& [key, value] : members) out[key] = SortedKeys(*value);
  return out;
}

std::string DumpJson(const Json& j, int indent) {
  // Non-ASCII characters stay as they are, and the replace handler keeps invalid UTF-8 from
  // throwing.
  std::string raw = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  // The characters below can stand only inside texts in JSON, so they can be
  // replaced anywhere in the output.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Other characters with the same first byte,
        // such as the euro sign E2 82 AC, pass through unchanged.
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Runs to the end without stopping at a match, so in {"Name":1,"name":2} the key "Name" finds 2.
// The pointer refers into `obj` and lasts only as long as that member does.
const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key || EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    default:
      return "value";
  }
}

namespace internal {
Error TypeError(const Json& j, std::string_view want, std::string_view where) {
  std::string desc = JsonTypeName(j);
  // Numbers are shown with their value, since the value is often the reason for refusal: "cannot
  // read number 1.5 as integer".
  if (j.is_number()) desc = "number " + j.dump();
  if (where.empty()) return Errorf("json: cannot read {} as {}", desc, want);
  return Errorf("json: cannot read {} into field {} of type {}", desc, where, want);
}
}  // namespace internal

using internal::TypeError;

Status DecodeValue(const Json& j, std::string& out, std::string_view where) {
  if (j.is_null()) return OK();
  if (!j.is_string()) return TypeError(j, "string", where);
  out = j.get<std::string>();
  return OK();
}

Status DecodeValue(const Json& j, bool& out, std::string_view where) {
  if (j.is_null()) return OK();
  if (!j.is_boolean()) return TypeError(j, "bool", where);
  out = j.get<bool>();
  return OK();
}

Status DecodeValue(const Json& j, int64_t& out, std::string_view where) {
  if (j.is_null()) return OK();
  // is_number_integer() is also true for unsigned values, which need the range check below:
  // 9223372036854775807 fits, one more is an error. Floats match neither branch.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return OK();
  }
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return OK();
    }
  }
  return TypeError(j, "integer", where);
}

Status DecodeValue(const Json& j, int32_t& out, std::string_view where) {
  // Needed although the int64_t overload checks null as well: that one would leave `v` at 0, and 0
  // would then overwrite `out`.
  if (j.is_null()) return OK();
  int64_t v = 0;
  if (!DecodeValue(j, v, where).ok() || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    return TypeError(j, "integer", where);
  }
  out = static_cast<int32_t>(v);
  return OK();
}

Status DecodeValue(const Json& j, uint64_t& out, std::string_view where) {
  if (j.is_null()) return OK();
  // The parser stores non-negative integers as unsigned, but a value built from an int64_t is
  // stored as signed, so its sign is checked.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    out = j.get<uint64_t>();
    return OK();
  }
  return TypeError(j, "unsigned integer", where);
}

Status DecodeValue(const Json& j, double& out, std::string_view where) {
  if (j.is_null()) return OK();
  // Integers are accepted as well; above 2^53 they may be rounded.
  if (!j.is_number()) return TypeError(j, "number", where);
  out = j.get<double>();
  return OK();
}

Status DecodeValue(const Json& j, Time& out, std::string_view where) {
  if (j.is_null()) return OK();
  if (!j.is_string()) return TypeError(j, "time", where);
  auto t = ParseRFC3339(j.get<std::string>());
  if (!t.ok()) return where.empty() ? t.error() : Wrapf(t.error(), "{}", where);
  out = *t;
  return OK();
}

// Null is copied like any other value, where the overloads above leave `out` untouched.
Status DecodeValue(const Json& j, Json& out, std::string_view) {
  out = j;
  return OK();
}

Json ToJsonValue(const Time& t) { return Json(FormatRFC3339Nano(t)); }

// Keeps a pointer to `obj`, which must outlive the reader. Null sets neither pointer nor error, so
// the fields keep their values and the status is OK.
JsonFields::JsonFields(const Json& obj) {
  if (obj.is_object()) {
    obj_ = &obj;
  } else if (!obj.is_null()) {
    error_ = internal::TypeError(obj, "object", "");
  }
}

// A member whose value is null still counts as present.
bool JsonFields::Has(std::string_view key) const { return obj_ && FindMember(*obj_, key) != nullptr; }

JsonFields& JsonFields::Strict() {
  // An earlier error is kept rather than replaced by one about an unknown member.
  if (!obj_ || !error_.ok()) return *this;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    bool known = false;
    // Compares with the keys asked for so far, whether or not the object had them; a field read
    // after this call would count as unknown.
    for (const auto& k : asked_) {
      if (k == it.key() || EqualFold(k, it.key())) {
        known = true;
        break;
      }
    }
    if (!known) {
      error_ = Errorf("json: unknown field {}", Quote(it.key()));
      break;
    }
  }
  return *this;
}

}  // namespace tavrel
