// The runner sits on the managed machine (src/runtime) and on the capsule
// images (src/images): their names resolve through runner as well, so that
// the session code and the callers above keep writing runner::<name>.
#pragma once

#include "runtime/commands.h"

namespace tavrel::runtime {}
namespace tavrel::images {}

namespace tavrel::runner {
using namespace tavrel::runtime;
using namespace tavrel::images;
// The machine's own process wrapper, not the kit's.
using runtime::Process;
}  // namespace tavrel::runner
