/*
 * Pulls the version string out of the project document's JSON and caches it for the process; a
 * parse or format error becomes a message on stderr and exit status 1.
 */
#include "app/version.h"

#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/semver.h"
#include "base/text.h"

namespace tavrel::app {

Result<std::string> productVersion(std::string_view document) {
  auto parsed = ParseJson(document);
  if (!parsed) return Wrapf(parsed.error(), "read the project document {}", kProjectDocumentName);
  // Stays empty when a member is missing or has the wrong type, so the check below reports that
  // too.
  std::string version;
  if (const Json* info = FindMember(*parsed, "info"); info != nullptr && info->is_object()) {
    if (const Json* v = FindMember(*info, "productVersion"); v != nullptr && v->is_string()) {
      version = v->get<std::string>();
    }
  }
  // The prefix serves the comparison only; callers get the version without it.
  const std::string withV = "v" + version;
  if (withV != semver::Canonical(withV)) {
    return Errorf("the project document {}: its info.productVersion {} is not a semantic version",
                  kProjectDocumentName, Quote(version));
  }
  return version;
}

const std::string& ProductVersion() {
  // Initialised once, even when threads race here.
  static const std::string version = [] {
    auto v = productVersion(ProjectDocument());
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().message().c_str());
      std::exit(1);
    }
    return *v;
  }();
  return version;
}

}  // namespace tavrel::app
