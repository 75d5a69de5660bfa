// The container engine's command lines that the runners use (Podman, or
// Docker for the development runners). Each builder gives the arguments
// after the program name; callers judge a command by its exit code and
// report combinedOutput of its result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::runtime {

using Args = std::vector<std::string>;

// container inspect --format {{.State.Status}} <container>: exit 0 means
// the container exists, in whatever state.
Args containerStatusArgs(std::string_view container);
// rm -f <container>
Args removeContainerArgs(std::string_view container);
// network rm -f <network>
Args removeNetworkArgs(std::string_view network);
// start <container>
Args startContainerArgs(std::string_view container);
// exec <container> python3 -c <script>
Args execPythonArgs(std::string_view container, std::string_view script);
// image inspect <reference>
Args imageInspectArgs(std::string_view reference);
// pull [--platform <p>] [--tls-verify=false] <reference>
Args pullArgs(std::string_view reference, std::string_view platform, bool tlsVerify);
// load -i <archive>
Args loadArchiveArgs(std::string_view archive);
// tag <loaded> <image>
Args tagArgs(std::string_view loaded, std::string_view image);
// image rm <reference>
Args imageRemoveArgs(std::string_view reference);
// info --format json: exit 0 means the engine answers.
Args infoArgs();
// machine list (Podman on the host)
Args machineListArgs();
// system connection list --format json
Args systemConnectionListArgs();

}  // namespace tavrel::runtime
