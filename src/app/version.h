// The product version, read from the desktop shell's project document
// (tavrel-project.json), which is embedded in the program.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::app {

inline constexpr std::string_view kProjectDocumentName = "tavrel-project.json";

// The embedded project document.
std::string_view ProjectDocument();

// info.productVersion of the document. It must be a canonical semantic
// version once "v" is put in front of it (0.1.8 and 0.1.8-rc.1 pass; 0.1,
// v0.1.8 and 0.1.8+build5 do not).
Result<std::string> productVersion(std::string_view document);

// The version of the embedded document. The first call checks it and stops
// the process with the reason when it is unusable; the program makes that
// call before anything else runs.
const std::string& ProductVersion();

}  // namespace tavrel::app
