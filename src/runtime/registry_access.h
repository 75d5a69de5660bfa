// Registry access: the credentials with which capsule images are pulled
// through the maker's registry gateway once the user has signed in. The
// application service checks each record with NormalizeRegistryAccess
// before it hands it to the managed runner.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runtime/results.h"

namespace tavrel::runtime {

// The record trimmed (blanks from every field, "/" from both ends of the
// prefixes) and checked: both prefixes valid, user name and password
// given, and an expiry more than 15 seconds after `now`. Errors, checked
// in this order:
//   "registry access prefixes must contain a valid registry host and repository path"
//   "registry access credentials are required"
//   "registry access expiration is invalid or expired"
Result<RegistryAccess> NormalizeRegistryAccess(const RegistryAccess& access, const Time& now);
Result<RegistryAccess> NormalizeRegistryAccess(const RegistryAccess& access);

// "host/path": no blank, "\", "?", "#", "@" or "://"; a host holding "."
// or ":"; a path of non-empty segments of a-z, 0-9, ".", "_" and "-".
bool validRegistryPrefix(std::string_view prefix);

// Keys sourcePrefix, gatewayPrefix, username, password, expiresAt.
Json ToJson(const RegistryAccess& v);
Status FromJson(const Json& j, RegistryAccess& out);

}  // namespace tavrel::runtime
