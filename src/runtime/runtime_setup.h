// The managed runtime's readiness and setup: EnsureReady looks and starts
// nothing; SetupRuntime is the one road that changes the machine (client
// install, host check, SSH identity, machine disk, creation, rebuild,
// start, proxy refresh, clean-up of what earlier runs left behind). Both
// are methods of ManagedMachine (managed_runtime.h); this header
// names the stages and texts their results carry.
//
// Every result carries the diagnostics map as it stood when the result was
// made; a failure, a blocked or a starting setup names its step in the key
// "stage".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::runtime {

// Stages, in the order a setup meets them.
inline constexpr std::string_view kStageMachinePrerequisites = "machine-prerequisites";
inline constexpr std::string_view kStageDiskSpace = "disk-space";
inline constexpr std::string_view kStageMachineImage = "machine-image";
inline constexpr std::string_view kStageMachineInit = "machine-init";
inline constexpr std::string_view kStageMachineStart = "machine-start";
inline constexpr std::string_view kStageRuntimeInfo = "runtime-info";

// The label everything the managed runtime starts carries.
inline constexpr std::string_view kManagedRuntimeLabel = "tavrel.runtime=managed";

// Texts for people.
inline constexpr std::string_view kRuntimeStorageUnavailable = "Local runtime storage is not available";
inline constexpr std::string_view kRuntimeSetupNotInBuild = "Local runtime setup is not available in this build";
inline constexpr std::string_view kRuntimeSetupUnfinished = "Local runtime setup could not finish";
inline constexpr std::string_view kMachineDiskDownloadFailed =
    "Tavrel could not download its runtime system. Check your internet connection and try again.";
inline constexpr std::string_view kNoVerifiedMachineDisk =
    "This Tavrel build carries no verified runtime system image, so its runtime cannot be set up. Install a "
    "release build of Tavrel.";
inline constexpr std::string_view kMachineRebuiltAdvice =
    "Tavrel updated its runtime system. Each app downloads again the first time you open it.";

// The purpose the free-space check names before a machine is created.
inline constexpr std::string_view kMachineDiskPurpose = "set up the runtime its apps run in";

// The order stale containers are removed in: names not ending in "-gate"
// first, then those ending in "-gate", each group in its listed order.
std::vector<std::string> staleRemovalOrder(std::vector<std::string> names);

// The session id a container or network belongs to: the name without a
// trailing "-gate".
std::string staleSessionID(std::string_view name);

}  // namespace tavrel::runtime
