// The two ends of a capsule image's life in a runner's image store.
//
// Offline installation: a folder named by TAVREL_CAPSULE_ARCHIVE_DIR may
// hold image archives in the forms Podman's "load" reads; a pull installs a
// capsule from the matching archive instead of downloading it. The file
// names come from the last path segment of the capsule's image, made safe
// for a file name ("tv-gimp:v1" looks for tv-gimp_v1 before tv-gimp), with
// the extensions ".tar", ".oci", ".tar.gz" and ".tgz" in this order.
// Archives are only ever read, never changed or deleted.
//
// Removal: RemoveCapsule deletes the capsule's image (never forced, so an
// image a container still uses stays) when the user removes an app.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "catalog/catalog.h"
#include "images/image_status.h"
#include "runtime/commands.h"
#include "runtime/results.h"

namespace tavrel::runtime {
class ManagedMachine;
}  // namespace tavrel::runtime

namespace tavrel::images {

using namespace tavrel::runtime;


// The archive file extensions, in the order they are tried.
const std::vector<std::string>& capsuleArchiveExtensions();

// Every character but ASCII letters, digits, "-", "_" and "." becomes one
// "_" (a character of several bytes too), then ".", "_" and "-" are
// trimmed from both ends.
std::string sanitizeArchiveStem(std::string_view text);

// The stem of the image's last path segment and, when the segment holds a
// ":", the stem of its part before the last ":".
std::vector<std::string> capsuleArchiveStems(std::string_view image);

// The first regular file <folder>/<stem><extension>, folders in order, then
// stems, then extensions; empty when none exists.
std::string findCapsuleArchive(const std::vector<std::string>& folders, const catalog::Capsule& capsule);
// The same over the managed runner's archive folders.
std::string findConfiguredCapsuleArchive(const ManagedMachine& runner, const catalog::Capsule& capsule);

// The reference on the first line of a "load" output that, trimmed, begins
// with "Loaded image: " or "Loaded image(s): "; empty without one.
std::string loadedImageRef(std::string_view output);

// Removes the capsule's image from the managed runner's store. `runtime`
// is the runner's EnsureReady answer: a runtime that is not ready fails
// the removal and nothing is started. An image already gone is a success.
RemoveResult managedRemoveCapsule(const Context& ctx, ManagedMachine& runner, const RuntimeStatus& runtime,
                                  const catalog::Capsule& capsule);
// The same for a host-container runner of `kind`, its commands run by
// `run`, its readiness asked afresh by `recheck` after a failed command
// (empty: nothing is asked again).
RemoveResult containerRemoveCapsule(const Context& ctx, std::string_view kind, const RuntimeStatus& runtime,
                                    const CommandFunc& run, const catalog::Capsule& capsule,
                                    const ReadyFunc& recheck = {});

}  // namespace tavrel::images
