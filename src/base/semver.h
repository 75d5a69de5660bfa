// Semantic versions with the leading "v", as golang.org/x/mod/semver reads
// them: "v1.2.3", "v1.2.3-rc.1", "v1.2.3+build"; the shorthands "v1" and
// "v1.2" are valid and stand for "v1.0.0" and "v1.2.0".
#pragma once

#include <string>
#include <string_view>

namespace tavrel::semver {

bool IsValid(std::string_view v);
// True when `v` is valid and already in canonical form: all three numbers,
// no build part ("v1.2.3", "v1.2.3-rc.1"; not "v1.2" nor "v1.2.3+b").
bool IsCanonical(std::string_view v);
// "v1.2" -> "v1.2.0", "v1.2.3+b" -> "v1.2.3"; "" for an invalid version.
std::string Canonical(std::string_view v);
// -1, 0 or +1 by semantic-version precedence (the build part is ignored).
// An invalid version is below every valid one and equal to another invalid.
int Compare(std::string_view a, std::string_view b);
// "v1" for "v1.2.3"; "" when invalid.
std::string Major(std::string_view v);
// "v1.2" for "v1.2.3"; "" when invalid.
std::string MajorMinor(std::string_view v);
// "-rc.1" for "v1.2.3-rc.1+b"; "" when none or invalid.
std::string Prerelease(std::string_view v);
// "+b" for "v1.2.3-rc.1+b"; "" when none or invalid.
std::string Build(std::string_view v);
// The version with a leading "v" added when it starts with a digit
// ("1.2.3" -> "v1.2.3"); other texts are returned as they are.
std::string WithV(std::string_view v);

}  // namespace tavrel::semver
