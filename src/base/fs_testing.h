// A hook of the file system helpers that only tests set.
#pragma once

#include <string>

namespace tavrel {

// `hook` is called with each folder's path just before RemoveAll opens it,
// so a test can change the tree at that moment (nullptr for none).
void SetRemoveAllHookForTesting(void (*hook)(const std::string& folder));

}  // namespace tavrel
