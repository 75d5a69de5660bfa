/*
 * Works out the machine's size from environment variables, a passed choice and defaults, and turns
 * it into the argument list that creates the machine. Two further steps adjust a machine that
 * already exists, one by a command run inside it, the other by a command that changes its settings
 * while it is stopped. Both write a one-line outcome under their own diagnostics key and return
 * nothing, so their result reaches the caller only as text. The judging is kept in free functions
 * that take finished output or a callback, while the ManagedMachine methods supply the real
 * command runs.
 */
#include "runtime/machine_steps.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace tavrel::runtime {

namespace {

constexpr int64_t kDefaultMachineCPUs = 2;
constexpr int64_t kDefaultMachineMemoryMB = 4096;
constexpr int64_t kMinimumMachineMemoryMB = 2048;
constexpr int64_t kDefaultMachineDiskGB = 100;
constexpr int64_t kMinimumMachineDiskGB = 8;
constexpr auto kProxyRefreshTimeout = std::chrono::seconds(90);

// The variable's value as a decimal whole number (an optional sign, then
// digits only), or nullopt.
std::optional<int64_t> wholeNumberVariable(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  std::string text = TrimSpace(raw);
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off by hand: "+3"
  // gives 3.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // The ptr check refuses text after the digits: "4096MB" stops at the M and "1e3" at the e. A
  // number too large for int64_t sets ec, and so counts as no value as well.
  if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A variable below `least` is ignored, not raised to it: memory of 1024 with a choice of 6144
// gives 6144, not 2048. The choice itself is compared with 0 only.
int64_t sizeFrom(std::string_view variable, int64_t least, int64_t chosen, int64_t fallback) {
  if (std::optional<int64_t> v = wholeNumberVariable(variable); v && *v >= least) return *v;
  return chosen > 0 ? chosen : fallback;
}

}  // namespace

int64_t managedMachineCPUs() { return sizeFrom(kMachineCPUsVariable, 1, 0, kDefaultMachineCPUs); }

int64_t managedMachineMemoryMB(int64_t chosenMB) {
  return sizeFrom(kMachineMemoryVariable, kMinimumMachineMemoryMB, chosenMB, kDefaultMachineMemoryMB);
}

int64_t managedMachineDiskSizeGB(int64_t chosenGB) {
  return sizeFrom(kMachineDiskVariable, kMinimumMachineDiskGB, chosenGB, kDefaultMachineDiskGB);
}

managedMachineSizing resolveManagedMachineSizing(const RuntimeResourceChoice& choice) {
  return {managedMachineCPUs(), managedMachineMemoryMB(choice.MemoryMB), managedMachineDiskSizeGB(choice.DiskGB)};
}

std::vector<std::string> managedMachineInitArgs(const std::string& diskPath, const managedMachineSizing& sizing) {
  std::vector<std::string> args = {"machine",
                                   "init",
                                   "--cpus",
                                   std::to_string(sizing.CPUs),
                                   "--memory",
                                   std::to_string(sizing.MemoryMB),
                                   "--disk-size",
                                   std::to_string(sizing.DiskGB),
                                   "--update-connection",
                                   "--import-native-ca"};
  if (!diskPath.empty()) {
    args.push_back("--image");
    args.push_back(diskPath);
  }
  // The name is the positional argument of "machine init" and follows all options, whether or not
  // an image was added.
  args.emplace_back(kManagedMachineName);
  return args;
}

// The && keeps the names from being read when the restart fails. sed prints the part before the
// equals sign only, so proxy values, which can hold passwords, stay out of the diagnostics and the
// log; xargs joins the sorted lines into one.
const std::string_view kMachineProxyRefreshCommand =
    "sudo systemctl restart \"user@$(id -u).service\" && systemctl --user show-environment | "
    "sed -n 's/^\\([A-Za-z_]*_[Pp][Rr][Oo][Xx][Yy]\\)=.*/\\1/p' | sort -u | xargs";

std::string machineProxyRefreshOutcome(const MachineCommandResult& r) {
  if (!r.ok()) return "failed: " + boundedManagedDiagnostic(r.error.message());
  std::string names = TrimSpace(r.Stdout);
  return names.empty() ? "restarted; no proxy variables" : "restarted; proxy variables " + names;
}

void ManagedMachine::refreshMachineProxyEnvironment(const Context& ctx, Diagnostics& diagnostics) {
  auto [limited, cancel] = WithTimeout(ctx, kProxyRefreshTimeout);
  ScopedCancel guard(cancel);
  const std::string outcome =
      machineProxyRefreshOutcome(runInMachine(limited, std::string(kMachineProxyRefreshCommand)));
  diagnostics["machineProxyRefresh"] = outcome;
  Logf("runtime: the machine's user services after this start: {}", outcome);
}

// Each check guards the access after it: parsed, then an array, then exactly one element, then an
// object with a readable State. `run` is called at most once, and only after all of them pass and
// the state is stopped.
std::string nativeCAImportOutcome(std::string_view inspectOutput, const std::function<CommandResult()>& run) {
  Result<Json> doc = ParseJson(TrimSpace(inspectOutput));
  // This text remains when the output decodes well but does not hold exactly one machine, so "[]"
  // is reported with "(<nil>)".
  std::string decodeError = "<nil>";
  std::string state;
  bool readable = false;
  if (!doc.ok()) {
    decodeError = doc.error().message();
  } else if (!doc->is_array()) {
    decodeError = internal::TypeError(*doc, "array", "").message();
  } else if (doc->size() == 1) {
    const Json& machine = (*doc)[0];
    if (!machine.is_object()) {
      decodeError = internal::TypeError(machine, "object", "").message();
    } else if (Status s = JsonFields(machine)("State", state).status(); !s.ok()) {
      decodeError = s.error().message();
    } else {
      readable = true;
    }
  }
  if (!readable) return "skipped: unreadable machine inspect output (" + decodeError + ")";
  // Only the comparison ignores case; the message keeps the state's own spelling.
  if (ToLowerASCII(state) != "stopped") return "skipped: machine state is " + state;
  CommandResult r = run();
  return r.ExitCode == 0 ? "on" : "failed: " + combinedOutput(r);
}

void ManagedMachine::importNativeCAIntoStoppedMachine(const Context& ctx, std::string_view inspectOutput,
                                                            Diagnostics& diagnostics) {
  // The lambda captures by reference, which holds because it is called before
  // nativeCAImportOutcome returns.
  diagnostics["machineImportNativeCA"] = nativeCAImportOutcome(inspectOutput, [&] {
    return run(ctx, {"machine", "set", "--import-native-ca", std::string(kManagedMachineName)});
  });
}

}  // namespace tavrel::runtime
