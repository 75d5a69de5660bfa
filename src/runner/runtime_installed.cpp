/*
 * Decides which project paths a runtime's filter leaves out, and cleans the runtime's values out
 * of a Godot settings text. Cleaning splits the text into sections and entries that keep their
 * lines as read, drops or rewrites the entries the rules name, and joins the rest; an error ends
 * it without a partial text. Paths are brought to one form before they are compared, but the
 * filter's own folder and file names are not, so they must come in clean with forward slashes.
 */
#include "runner/runtime_installed.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "session/project_path.h"

namespace tavrel::runner {
namespace {

// Backslashes are turned first, so that the cleaning sees every separator: addons\tool\a.gd is
// compared as addons/tool/a.gd.
std::string normalForm(std::string_view p) { return path::Clean(ReplaceAll(p, "\\", "/")); }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// One string of a list as written and as read.
struct godotString {
  std::string literal;  // quotes and backslashes included
  std::string value;    // escapes removed
};

// `text` begins with a double quote. Returns the bytes the string takes and
// fills `value`; a backslash takes the next byte as it is.
Result<size_t> scanGodotString(std::string_view text, std::string& value) {
  value.clear();
  // Starts behind the opening quote. For "a\"b" with its quotes, six bytes, the escaped quote does
  // not end the string; the value is a"b and the result 6.
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= text.size()) return Error("a string ends in an escape");
      value.push_back(text[++i]);
      continue;
    }
    value.push_back(c);
  }
  return Error("a string is not closed");
}

// The opening and closing are kept as found, so a rewritten list keeps its form, brackets or
// constructor call.
struct godotStringList {
  std::string opening;
  std::string closing;
  std::vector<godotString> items;
};

Result<godotStringList> parseGodotStringList(const std::vector<std::string>& lines) {
  std::string joined;
  // A list may run over several lines; joined, it is read as one value after the first equals
  // sign.
  for (const auto& l : lines) joined += l;
  size_t eq = joined.find('=');
  std::string value = TrimSpace(eq == std::string::npos ? std::string_view() : std::string_view(joined).substr(eq + 1));

  godotStringList list;
  std::string_view items;
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    list.opening = "[";
    list.closing = "]";
    items = std::string_view(value).substr(1, value.size() - 2);
  } else if (!value.empty() && value.back() == ')' && value.find('(') != std::string::npos) {
    size_t open = value.find('(');
    std::string ctor = value.substr(0, open);
    if (ctor != "PackedStringArray" && ctor != "PoolStringArray") {
      return Errorf("{} is not a list of strings", ctor);
    }
    list.opening = ctor + "(";
    list.closing = ")";
    // Leaves out the constructor's name and both parentheses: PackedStringArray("a") has 22 bytes
    // with the parenthesis at 17, so 22 - 17 - 2 = 3 bytes remain, the quoted a.
    items = std::string_view(value).substr(open + 1, value.size() - open - 2);
  } else {
    return Error("the value is not a list");
  }

  std::string rest = TrimSpace(items);
  // Each turn takes one string and the comma after it. A comma after the last string is accepted,
  // since the loop ends on an empty rest; two strings without a comma are an error.
  while (!rest.empty()) {
    if (rest.front() != '"') return Error("the list holds something other than strings");
    godotString s;
    TAVREL_ASSIGN_OR_RETURN(size_t n, scanGodotString(rest, s.value));
    s.literal = rest.substr(0, n);
    list.items.push_back(std::move(s));
    rest = TrimSpace(std::string_view(rest).substr(n));
    if (rest.empty()) break;
    if (rest.front() != ',') return Error("the list's strings are not separated by commas");
    rest = TrimSpace(std::string_view(rest).substr(1));
  }
  return list;
}

std::string_view lineEnd(std::string_view line) {
  // The longer ending is tested first, because a line ending in \r\n also ends in \n. The last
  // line of a text may have neither.
  if (HasSuffix(line, "\r\n")) return "\r\n";
  if (HasSuffix(line, "\n")) return "\n";
  return "";
}

// Applies one rule to one section; true when an entry was removed or
// rewritten.
Result<bool> stripGodotListValues(godotSection& section, const catalog::RuntimeSettingValues& rule) {
  bool changed = false;
  std::vector<godotEntry> kept;
  kept.reserve(section.entries.size());
  for (auto& entry : section.entries) {
    if (entry.key.empty() || entry.key != rule.Key) {
      kept.push_back(std::move(entry));
      continue;
    }
    // On an error the entries before this one have already been moved out of the section, so the
    // caller must give up the whole parse, as stripGodotSettings does.
    TAVREL_ASSIGN_OR_RETURN(godotStringList list, parseGodotStringList(entry.lines));
    std::vector<std::string> left;
    for (const auto& s : list.items) {
      if (!contains(rule.Values, s.value)) left.push_back(s.literal);
    }
    // Nothing matched, so the lines stay as read, spacing included. This test comes before the one
    // for an empty rest, so a list that was empty from the start is kept.
    if (left.size() == list.items.size()) {
      kept.push_back(std::move(entry));
      continue;
    }
    changed = true;
    // No string is left, so the whole setting goes instead of staying as an empty list.
    if (left.empty()) continue;
    // The rewritten list takes one line, even if it had several, and ends as its last line did.
    // With p.cfg removed, enabled=["p.cfg", "q.cfg"] becomes enabled=["q.cfg"].
    std::string end(lineEnd(entry.lines.back()));
    entry.lines = {rule.Key + "=" + list.opening + JoinStrings(left, ", ") + list.closing + end};
    kept.push_back(std::move(entry));
  }
  section.entries = std::move(kept);
  return changed;
}

// Scans one line of a value, carrying the state over from the line before.
struct valueScan {
  bool inString = false;
  bool escape = false;
  int64_t depth = 0;

  void feed(std::string_view s) {
    for (char c : s) {
      if (inString) {
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      switch (c) {
        case '"': inString = true; break;
        case '(': case '[': case '{': ++depth; break;
        case ')': case ']': case '}': --depth; break;
        default: break;
      }
    }
  }
  // A depth below zero is not open, so the reading stops there and the caller reports it.
  bool open() const { return inString || depth > 0; }
};

}  // namespace

Result<std::vector<godotSection>> parseGodotConfig(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    // Each line keeps its newline, so that writing the lines back gives the same bytes.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }

  std::vector<godotSection> sections(1);  // the preamble
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string trimmed = TrimSpace(line);
    // Lines inside an open value do not get here, as the loop below takes them; a lone ["a"] in
    // the middle of a list is therefore not read as a header.
    if (HasPrefix(trimmed, "[") && HasSuffix(trimmed, "]") && trimmed.size() >= 2) {
      godotSection s;
      s.name = trimmed.substr(1, trimmed.size() - 2);
      s.header = std::string(line);
      sections.push_back(std::move(s));
      continue;
    }
    size_t eq = line.find('=');
    if (trimmed.empty() || trimmed.front() == ';' || eq == std::string_view::npos) {
      // Comments, blank lines and lines without an equals sign are kept under an empty key, so
      // they are written back and no rule matches them.
      sections.back().entries.push_back(godotEntry{"", {std::string(line)}});
      continue;
    }
    godotEntry entry{TrimSpace(line.substr(0, eq)), {std::string(line)}};
    valueScan scan;
    scan.feed(line.substr(eq + 1));
    while (scan.open()) {
      // Moves the outer loop's index, so that a line taken into this value is not read again as an
      // entry.
      if (++i >= lines.size()) return Errorf("the value of {} is not closed", entry.key);
      entry.lines.emplace_back(lines[i]);
      scan.feed(lines[i]);
    }
    if (scan.depth < 0) return Errorf("the value of {} closes a bracket it never opened", entry.key);
    sections.back().entries.push_back(std::move(entry));
  }
  return sections;
}

Result<std::string> stripGodotSettings(std::string_view text,
                                       const std::vector<std::string>& sections,
                                       const std::vector<catalog::RuntimeSettingValues>& rules) {
  TAVREL_ASSIGN_OR_RETURN(std::vector<godotSection> parsed, parseGodotConfig(text));
  bool changed = false;
  std::vector<godotSection> kept;
  for (auto& section : parsed) {
    // The preamble is known by its missing header, not by its empty name, because a section
    // written as [] has an empty name too.
    bool preamble = section.header.empty();
    if (!preamble && contains(sections, section.name)) {
      changed = true;
      continue;
    }
    bool namedByRule = false;
    for (const auto& rule : rules) {
      if (rule.Section != section.name) continue;
      namedByRule = true;
      // Several rules may name one section; each works on what the one before it left.
      Result<bool> r = stripGodotListValues(section, rule);
      if (!r.ok()) return Wrap(r.error(), rule.Name);
      changed = changed || *r;
    }
    bool holdsSetting = std::any_of(section.entries.begin(), section.entries.end(),
                                    [](const godotEntry& e) { return !e.key.empty(); });
    // A section that a rule names goes when it holds no setting, and its comments go with it.
    // Sections no rule names stay even when empty.
    if (!preamble && namedByRule && !holdsSetting) {
      changed = true;
      continue;
    }
    kept.push_back(std::move(section));
  }
  if (!changed) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const auto& section : kept) {
    out += section.header;
    for (const auto& entry : section.entries) {
      for (const auto& line : entry.lines) out += line;
    }
  }
  return out;
}

runtimeInstalledFilter::runtimeInstalledFilter(const catalog::RuntimeInstalledFiles& files)
    : folders_(files.ProjectFolders), files_(files.ProjectFiles), settings_(files.ProjectSettings) {}

runtimeInstalledFilter runtimeInstalledFilter::For(
    const std::optional<catalog::RuntimeInstalledFiles>& files) {
  return files ? runtimeInstalledFilter(*files) : runtimeInstalledFilter();
}

bool runtimeInstalledFilter::skips(std::string_view p) const {
  if (session::IsRuntimeOnlyProjectPath(p)) return true;
  std::string n = normalForm(p);
  for (const auto& folder : folders_) {
    // The byte after the folder's name must be a slash: with the folder addons/tool,
    // addons/tool/a.gd is skipped and addons/toolbox/a.gd is not. The length is compared first, so
    // that the index stays inside the string.
    if (n == folder || (HasPrefix(n, folder) && n.size() > folder.size() && n[folder.size()] == '/')) {
      return true;
    }
  }
  return contains(files_, n);
}

bool runtimeInstalledFilter::rewrites(std::string_view p) const {
  return settings_.has_value() && normalForm(p) == settings_->File;
}

Result<std::string> runtimeInstalledFilter::rewrite(std::string_view bytes) const {
  if (!settings_) return std::string(bytes);
  return stripGodotSettings(bytes, settings_->Sections, settings_->Values);
}

}  // namespace tavrel::runner
