/*
 * Builds argument lists for the container engine; nothing is run and no value is checked. Each
 * value is copied into a list element of its own, so the list can outlive the views it was made
 * from and needs no shell quoting.
 */
#include "runtime/engine_commands.h"

namespace tavrel::runtime {

namespace {

// A string_view does not turn into a std::string by itself, so the braced lists need this explicit
// copy.
std::string s(std::string_view v) { return std::string(v); }

}  // namespace

Args containerStatusArgs(std::string_view container) {
  return {"container", "inspect", "--format", "{{.State.Status}}", s(container)};
}

Args removeContainerArgs(std::string_view container) { return {"rm", "-f", s(container)}; }

Args removeNetworkArgs(std::string_view network) { return {"network", "rm", "-f", s(network)}; }

Args startContainerArgs(std::string_view container) { return {"start", s(container)}; }

Args execPythonArgs(std::string_view container, std::string_view script) {
  return {"exec", s(container), "python3", "-c", s(script)};
}

Args imageInspectArgs(std::string_view reference) { return {"image", "inspect", s(reference)}; }

Args pullArgs(std::string_view reference, std::string_view platform, bool tlsVerify) {
  Args args = {"pull"};
  // An empty platform leaves the choice to the engine. The options come before the reference,
  // which stays the last argument.
  if (!platform.empty()) {
    args.push_back("--platform");
    args.push_back(s(platform));
  }
  if (!tlsVerify) args.push_back("--tls-verify=false");
  args.push_back(s(reference));
  return args;
}

Args loadArchiveArgs(std::string_view archive) { return {"load", "-i", s(archive)}; }

Args tagArgs(std::string_view loaded, std::string_view image) {
  return {"tag", s(loaded), s(image)};
}

Args imageRemoveArgs(std::string_view reference) { return {"image", "rm", s(reference)}; }

Args infoArgs() { return {"info", "--format", "json"}; }

Args machineListArgs() { return {"machine", "list"}; }

Args systemConnectionListArgs() { return {"system", "connection", "list", "--format", "json"}; }

}  // namespace tavrel::runtime
