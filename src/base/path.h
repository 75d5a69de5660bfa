// Lexical path handling with "/" separators, as Go's path and
// path/filepath packages do it on Unix. Nothing here touches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::path {

// The shortest equivalent path: repeated "/" folded, "." elements removed,
// ".." resolved against the element before it ("/.." is "/"); "" is ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result ("" when all
// are empty).
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
bool IsAbs(std::string_view p);
// The last element ("." for ""; "/" for "/"), trailing slashes ignored.
std::string Base(std::string_view p);
// All but the last element, cleaned.
std::string Dir(std::string_view p);
// The extension of the last element, from its last "." ("" when none).
std::string Ext(std::string_view p);
// The relative path from `base` to `target`, both cleaned; nullopt when one
// is absolute and the other not.
std::optional<std::string> Rel(std::string_view base, std::string_view target);
// True when the cleaned relative path is ".." or starts with "../".
bool EscapesUp(std::string_view rel);
// The relative path of `target` strictly below `root`, both cleaned;
// nullopt when it is `root` itself or lies elsewhere.
std::optional<std::string> Below(std::string_view root, std::string_view target);
// `rel` joined under `root`, or nullopt when `rel` is absolute or its
// cleaned form leaves `root`.
std::optional<std::string> SafeJoin(std::string_view root, std::string_view rel);

}  // namespace tavrel::path
