/*
 * Answers whether the managed machine can take work, and brings it to that state when asked.
 * Readiness goes through the kept answer in ready_ and asks questions only; setup drops that
 * answer first, then sees to the client, creates or rebuilds the machine where needed, starts it
 * and removes what dead sessions left. The steps share one diagnostics map, and a result shows
 * what was written before it was made, so an entry must come before the return that should carry
 * it. Steps that can end a setup return an empty optional to go on and a finished result to stop.
 */
#include "runtime/runtime_setup.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "runtime/host_facts.h"
#include "runtime/machine_steps.h"
#include "runtime/managed_machine.h"

namespace tavrel::runtime {

namespace {

// Bounds the init command alone: the machine disk is fetched before this limit starts to run.
constexpr auto kDefaultMachineInitTimeout = std::chrono::minutes(25);
// The sole bound on a removal, which does not follow the caller's context.
constexpr auto kMachineRemoveTimeout = std::chrono::minutes(2);
// Must match the ending given to the names of gates. With another ending, the gate of a live
// session would yield an unknown id and be removed as stale.
constexpr std::string_view kGateSuffix = "-gate";
constexpr std::string_view kRuntimeReadyMessage = "Tavrel-managed runtime is ready";

// Only `text` is lowered, so `word` must be given in lower case or it cannot match a letter.
bool containsFolded(std::string_view text, std::string_view word) {
  return ToLowerASCII(text).find(word) != std::string::npos;
}

// True when the limit of `limited` ran out by the time the command
// returned, and not the caller's own context.
bool limitRanOut(const Context& caller, const Context& limited) {
  // The caller is asked first because `limited` also ends when the caller does, and with the same
  // error if the caller had a deadline: a 2-second caller under a 25-minute limit must not count
  // as a time-out here.
  return !caller.Done() && Is(limited.Err(), ErrDeadlineExceeded());
}

// The diagnostics every result starts from.
Diagnostics baseDiagnostics(const ManagedMachine& r, const catalog::Capsule& capsule) {
  Diagnostics d;
  d["capsuleId"] = capsule.ID;
  d["image"] = capsule.Image;
  d["runtimeHome"] = r.home.Root;
  // Left out, not empty, when there is no client; SetupRuntime adds the key after an install.
  if (std::string binary = r.binary(); !binary.empty()) d["binary"] = binary;
  return d;
}

}  // namespace

// Takes off one suffix only: "s1-gate" gives "s1", "a-gate-gate" gives "a-gate", and "-gate" gives
// an empty id.
std::string staleSessionID(std::string_view name) {
  if (HasSuffix(name, kGateSuffix)) name.remove_suffix(kGateSuffix.size());
  return std::string(name);
}

std::vector<std::string> staleRemovalOrder(std::vector<std::string> names) {
  // A plain partition could shuffle the groups; the stable one turns {a-gate, b, c-gate, a} into
  // {b, a, a-gate, c-gate}.
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& n) { return !HasSuffix(n, kGateSuffix); });
  return names;
}

Duration ManagedMachine::initTimeout() const {
  // Zero or less means "not set", not "no limit".
  if (machineInitTimeout <= Duration::zero()) return kDefaultMachineInitTimeout;
  return machineInitTimeout;
}

namespace {

// What a person reads when the runtime's folders cannot be used: which
// folder and what to do, when one was refused as not private.
std::string storageUnavailable(const Error& err) {
  const std::string advice = NotPrivateFolderAdvice(err);
  return advice.empty() ? std::string(kRuntimeStorageUnavailable)
                        : std::string(kRuntimeStorageUnavailable) + ". " + advice;
}

}  // namespace

// ---- Readiness ----

RuntimeStatus ManagedMachine::EnsureReady(const Context& ctx, const catalog::Capsule& capsule) {
  return EnsureReady(ctx, capsule, keptReady::kKept);
}

RuntimeStatus ManagedMachine::EnsureReady(const Context& ctx, const catalog::Capsule& capsule, Duration maxAge) {
  // A root taken away (the runtime removed) is asked about again.
  if (!PathExists(home.Root)) ready_.Forget();
  // The questions go in as a lambda, so a kept answer that still serves costs no command.
  return ready_.Get(binary(), capsule, [&] { return askEnsureReady(ctx, capsule); }, maxAge);
}

RuntimeStatus ManagedMachine::recheckReady(const Context& ctx, const catalog::Capsule& capsule) {
  // Unlike EnsureReady, gives no age and does not look at the root first.
  return ready_.Recheck(binary(), capsule, [&] { return askEnsureReady(ctx, capsule); });
}

void ManagedMachine::forgetReady() { ready_.Forget(); }

// Asks from the outside in: folders, client, client version, engine, machine list. The first
// answer that settles the state ends the questions, so a ready machine costs two commands and one
// that does not answer costs three.
RuntimeStatus ManagedMachine::askEnsureReady(const Context& ctx, const catalog::Capsule& capsule) {
  Diagnostics d = baseDiagnostics(*this, capsule);
  if (Status st = home.Ensure(); !st) {
    return Unavailable(kManagedProvider, st.error().message(), storageUnavailable(st.error()), d);
  }
  if (machineIsComputer) return computerEnsureReady(ctx, std::move(d));
  if (binary().empty()) {
    // A bundle can still be unpacked by a setup, so a missing client counts as starting while one
    // is at hand. Nothing is installed here.
    if (std::string bundle = findBundledRuntimeBundle(); !bundle.empty()) {
      d["runtimeBundle"] = bundle;
      return Starting(kManagedProvider, "bundled Tavrel runtime is ready to install", d);
    }
    return Unavailable(kManagedProvider, "no bundled Tavrel runtime binary or runtime bundle was found",
                       std::string(kRuntimeSetupNotInBuild), d);
  }
  // Needs no machine, so a failure here lies with the client itself.
  CommandResult version = run(ctx, {"--version"});
  if (version.ExitCode != 0) {
    return Unavailable(kManagedProvider, combinedOutput(version), std::string(kRuntimeSetupNotInBuild), d);
  }
  d["version"] = TrimSpace(version.Stdout);
  // Needs the engine behind the client, so exit code 0 shows that the machine answers.
  CommandResult info = run(ctx, {"info", "--format", "json"});
  if (info.ExitCode == 0) return Ready(kManagedProvider, std::string(kRuntimeReadyMessage), d);

  CommandResult machines = run(ctx, {"machine", "list"});
  if (machines.ExitCode != 0) {
    // The message is info's, the failure that led here, and not the list's.
    return Unavailable(kManagedProvider, combinedOutput(info), std::string(kRuntimeSetupNotInBuild), d);
  }
  d["machines"] = machines.Stdout;
  d["runtimeNotRunning"] = "true";
  // A machine listed as running while info fails is still coming up, so both words mean starting.
  if (containsFolded(machines.Stdout, "currently starting") || containsFolded(machines.Stdout, "currently running")) {
    return Starting(kManagedProvider, combinedOutput(info), d);
  }
  // A stopped machine and no machine at all both end here.
  return NotRunning(kManagedProvider, combinedOutput(info), d);
}

// ---- Setup ----

RuntimeSetupResult ManagedMachine::SetupRuntime(const Context& ctx, const catalog::Capsule& capsule) {
  // Dropped before anything changes; otherwise EnsureReady could go on calling a machine ready
  // that this setup replaces or fails to start.
  forgetReady();
  // A client installed since the last look (podman put on the search path
  // while Tavrel runs) is found now.
  discoverBinaryIfMissing();
  // Must follow the discovery above, since it records binary().
  Diagnostics d = baseDiagnostics(*this, capsule);
  // Holds `d` by reference, so each failure carries the entries made up to its call.
  auto failed = [&](std::string message, std::string_view userMessage) {
    return FailedSetup(kManagedProvider, std::move(message), std::string(userMessage), d);
  };
  if (Status st = home.Ensure(); !st) return failed(st.error().message(), storageUnavailable(st.error()));
  if (machineIsComputer) return computerSetupRuntime(ctx, std::move(d));

  if (binary().empty()) {
    std::string bundle;
    Result<std::string> installed = installBundledRuntime(&bundle);
    if (!installed.ok()) {
      // The bundle's path is filled in even when unpacking fails, which tells a broken bundle from
      // none.
      if (!bundle.empty()) d["runtimeBundle"] = bundle;
      return failed(installed.error().message(), kRuntimeSetupNotInBuild);
    }
    // The client must be adopted before the first run() below.
    d["binary"] = adoptBinary(*installed);
  } else if (Status st = updateBundledRuntime(ctx, d); !st) {
    return failed(st.error().message(), kRuntimeSetupNotInBuild);
  }

  CommandResult version = run(ctx, {"--version"});
  if (version.ExitCode != 0) return failed(combinedOutput(version), kRuntimeSetupNotInBuild);
  d["version"] = TrimSpace(version.Stdout);

  // A machine that answers already needs only the clean-up, unless it is
  // an outdated one nobody here uses yet, which is rebuilt below.
  if (run(ctx, {"info", "--format", "json"}).ExitCode == 0 && !outdatedMachineLeftRunning()) {
    if (Status st = cleanupStaleSessions(ctx, d); !st) return failed(st.error().message(), kRuntimeSetupUnfinished);
    // Set only after the clean-up went through. From then on outdatedMachineLeftRunning() keeps
    // this object from rebuilding the running machine.
    machineUsed = true;
    return SuccessfulSetup(kManagedProvider, std::string(kRuntimeReadyMessage), d);
  }

  d["machine"] = std::string(kManagedMachineName);
  CommandResult inspected = run(ctx, {"machine", "inspect", std::string(kManagedMachineName)});
  bool exists = inspected.ExitCode == 0;
  bool rebuilt = false;
  if (exists) {
    if (std::string reason = machineImageOutdated(home); !reason.empty()) {
      d["machineRebuild"] = reason;
      // The disk is fetched while the old machine still exists. Were it removed first, an offline
      // computer would end up with no machine; this way the outdated one is started and the
      // rebuild waits.
      Result<std::string> disk = machineImage(ctx);
      if (!disk.ok()) {
        Logf("runtime: the machine's rebuild waits for its disk: {}", disk.error().message());
        d["machineRebuildDeferred"] = disk.error().message();
      } else {
        // Checked before the removal for the same reason: a host that cannot create a machine
        // keeps the one it has. initMachine checks again.
        if (std::optional<RuntimeSetupResult> blocked = unmetHostPrerequisite(ctx, d)) return *blocked;
        d["machineRebuildCleanup"] = removeMachine();
        rebuilt = true;
        exists = false;
      }
    }
  }
  // True for a machine that was missing and for one just removed for a rebuild.
  const bool created = !exists;
  if (created) {
    if (std::optional<RuntimeSetupResult> notCreated = initMachine(ctx, d)) return *notCreated;
  } else {
    // Comes before the start because it changes a stopped machine only. A created machine has the
    // setting from its init arguments.
    importNativeCAIntoStoppedMachine(ctx, inspected.Stdout, d);
  }

  machineStartOutcome start = startMachine(ctx);
  const std::string startOutput = combinedOutput(start.result);
  // The start of a machine that is still coming up can fail with "already running"; that is as
  // good as a start.
  const bool started = start.result.ExitCode == 0 || containsFolded(startOutput, "already running");
  if (!started) {
    d["stage"] = std::string(kStageMachineStart);
    // Only a start that used up its own limit costs the machine. A plain error, or a caller that
    // gave up, leaves it for the next setup.
    if (start.timedOut) {
      d["timeout"] = FormatDuration(startTimeout());
      d["machineStart"] = boundedManagedDiagnostic(startOutput);
      d["machineCleanup"] = removeMachine();
      return failed("managed runtime machine start timed out", kRuntimeSetupUnfinished);
    }
    return failed(startOutput, kRuntimeSetupUnfinished);
  }
  d["machineStart"] = startOutput;
  // Skipped for a machine that was running already.
  if (start.result.ExitCode == 0) refreshMachineProxyEnvironment(ctx, d);

  // The cached disk goes only once the new machine has started, and a failure to delete it is just
  // a note.
  if (created) {
    if (Status st = removeMachineImageCache(home); !st) d["machineImageCleanup"] = st.error().message();
  }

  CommandResult info = run(ctx, {"info", "--format", "json"});
  if (info.ExitCode != 0) {
    d["stage"] = std::string(kStageRuntimeInfo);
    // The machine did start, so an engine that does not answer yet is reported as starting, not as
    // failed.
    return StartingSetup(kManagedProvider, combinedOutput(info), d);
  }
  if (Status st = cleanupStaleSessions(ctx, d); !st) return failed(st.error().message(), kRuntimeSetupUnfinished);
  machineUsed = true;
  RuntimeSetupResult ready = SuccessfulSetup(kManagedProvider, std::string(kRuntimeReadyMessage), d);
  // Only a rebuild loses the images the apps had downloaded into the old machine.
  if (rebuilt) ready.Advice = std::string(kMachineRebuiltAdvice);
  return ready;
}

// True only when this object has not used the machine, no session is live and the image is
// outdated. The first two protect running sessions, which a rebuild would end.
bool ManagedMachine::outdatedMachineLeftRunning() {
  if (machineUsed) return false;
  if (!liveSessionIDs().empty()) return false;
  return !machineImageOutdated(home).empty();
}

std::optional<RuntimeSetupResult> ManagedMachine::unmetHostPrerequisite(const Context& ctx,
                                                                              Diagnostics& d) {
  hostPrerequisiteStatus status = prerequisites->Check(ctx);
  // An empty requirement means that nothing is missing, and leaves no entry in the diagnostics.
  if (status.Requirement.empty()) return std::nullopt;
  d["stage"] = std::string(kStageMachinePrerequisites);
  d["requirement"] = status.Requirement;
  return BlockedSetup(kManagedProvider, status.Requirement, status.Detail, d);
}

// Creates the machine; an empty optional means it exists now. The host, free-space and identity
// checks come before the disk so that none of them fails after a long download.
std::optional<RuntimeSetupResult> ManagedMachine::initMachine(const Context& ctx, Diagnostics& d) {
  auto failed = [&](std::string_view stage, std::string message, std::string_view userMessage) {
    d["stage"] = std::string(stage);
    return FailedSetup(kManagedProvider, std::move(message), std::string(userMessage), d);
  };
  if (std::optional<RuntimeSetupResult> blocked = unmetHostPrerequisite(ctx, d)) return blocked;

  DiskSpaceVerdict space = checkDiskSpace(freeDiskSpace, home.Root, kMachineDiskNeedBytes, kMachineDiskPurpose, d);
  if (space.Short) return failed(kStageDiskSpace, space.Message, space.UserMessage);

  if (Status st = ensureManagedMachineIdentity(home); !st) {
    return failed(kStageMachinePrerequisites, st.error().message(), kRuntimeSetupUnfinished);
  }

  Result<std::string> disk = machineImage(ctx);
  if (!disk.ok()) {
    // Trying again helps against a failed download but not against a build without a verified
    // disk, so the two get different texts.
    return failed(kStageMachineImage, disk.error().message(),
                  Is(disk.error(), errNoVerifiedMachineDisk()) ? kNoVerifiedMachineDisk : kMachineDiskDownloadFailed);
  }
  // An empty path is a success too; then neither this entry nor the release record is written.
  if (!disk->empty()) d["machineImage"] = *disk;

  const managedMachineSizing sizing = resolveManagedMachineSizing(resources);
  d["machineSizing"] = fmt::format("cpus={} memoryMB={} diskGB={}", sizing.CPUs, sizing.MemoryMB, sizing.DiskGB);

  auto [limited, cancel] = WithTimeout(ctx, initTimeout());
  ScopedCancel guard(cancel);
  CommandResult init = run(limited, managedMachineInitArgs(*disk, sizing));
  const bool timedOut = limitRanOut(ctx, limited);
  const std::string output = combinedOutput(init);
  // Looked at before timedOut, so an init that finished just as its limit ran out still counts.
  if (init.ExitCode == 0) {
    d["machineInit"] = output;
    // A new machine has a new host key, which a pin of the old one would not match.
    if (Status st = dropMachineHostKeyPin(home); !st) {
      Logf("runtime: forget the old machine's host key: {}", st.error().message());
    }
    if (!disk->empty()) {
      // machineImageOutdated() judges the machine by this record in later setups.
      if (Status st = recordMachineImage(home); !st) d["machineImageRecord"] = st.error().message();
    }
    return std::nullopt;
  }
  // Set here because the blocked result below does not go through `failed`.
  d["stage"] = std::string(kStageMachineInit);
  if (timedOut) {
    d["timeout"] = FormatDuration(initTimeout());
    return failed(kStageMachineInit, "managed runtime machine initialization timed out", kRuntimeSetupUnfinished);
  }
  // The output of init can name a lack that the host check let pass.
  if (RuntimeRequirement requirement = hostRequirementFromMachineInitFailure(output); !requirement.empty()) {
    d["requirement"] = requirement;
    return BlockedSetup(kManagedProvider, requirement, output, d);
  }
  return failed(kStageMachineInit, output, kRuntimeSetupUnfinished);
}

machineStartOutcome ManagedMachine::startMachine(const Context& ctx) {
  auto [limited, cancel] = WithTimeout(ctx, startTimeout());
  ScopedCancel guard(cancel);
  machineStartOutcome out;
  out.result = run(limited, {"machine", "start", std::string(kManagedMachineName)});
  out.timedOut = limitRanOut(ctx, limited);
  return out;
}

std::string ManagedMachine::removeMachine() {
  // Runs on its own context, so a caller that leaves does not cut a removal short.
  auto [limited, cancel] = WithTimeout(Background(), kMachineRemoveTimeout);
  ScopedCancel guard(cancel);
  CommandResult r = run(limited, {"machine", "rm", "-f", std::string(kManagedMachineName)});
  if (Status st = dropMachineHostKeyPin(home); !st) {
    Logf("runtime: forget the removed machine's host key: {}", st.error().message());
  }
  return combinedOutput(r);
}

// ---- Clean-up of earlier runs ----

Status ManagedMachine::cleanupStaleSessions(const Context& ctx, Diagnostics& d) {
  // One snapshot decides for containers and networks alike.
  const std::set<std::string> live = liveSessionIDs();
  // Keeps containers and networks that do not carry the label out of both lists.
  const std::string filter = "label=" + std::string(kManagedRuntimeLabel);

  CommandResult listed = run(ctx, {"ps", "-a", "--filter", filter, "--format", "{{.Names}}"});
  if (listed.ExitCode != 0) {
    d["cleanupList"] = combinedOutput(listed);
    return Errorf("failed to inspect managed runtime sessions: {}", combinedOutput(listed));
  }
  std::vector<std::string> removed;
  for (const std::string& name : staleRemovalOrder(Fields(listed.Stdout))) {
    // Compared by session id, so a live session "a" keeps both "a" and "a-gate".
    if (live.count(staleSessionID(name)) != 0) continue;
    CommandResult r = run(ctx, {"rm", "-f", name});
    // The first container that cannot be removed ends the clean-up and fails the setup.
    if (r.ExitCode != 0) {
      d["cleanupRemove"] = combinedOutput(r);
      d["cleanupSession"] = name;
      return Errorf("failed to remove stale managed runtime session {}: {}", name, combinedOutput(r));
    }
    removed.push_back(name);
  }
  if (!removed.empty()) d["staleSessionsRemoved"] = JoinStrings(removed, ",");

  CommandResult networks = run(ctx, {"network", "ls", "--filter", filter, "--format", "{{.Name}}"});
  if (networks.ExitCode != 0) {
    d["cleanupNetworkList"] = combinedOutput(networks);
    // Trouble with networks leaves a note and never fails the setup.
    return OK();
  }
  // Networks come after the containers, so no removed session's container is still attached.
  for (const std::string& name : Fields(networks.Stdout)) {
    if (live.count(staleSessionID(name)) != 0) continue;
    CommandResult r = run(ctx, {"network", "rm", "-f", name});
    // A network that is gone already is what was wanted, so it leaves no note.
    if (r.ExitCode != 0 && !networkAlreadyGone(r.Stdout, r.Stderr, r.ExitCode)) {
      d["cleanupNetworkRemove"] = combinedOutput(r);
    }
  }
  return OK();
}

}  // namespace tavrel::runtime
