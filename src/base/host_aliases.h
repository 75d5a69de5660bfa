// The names under which the container engines let a container reach the
// computer that runs them.
#pragma once

#include <string_view>

namespace tavrel {

inline constexpr std::string_view kPodmanHostAlias = "host.containers.internal";
inline constexpr std::string_view kDockerHostAlias = "host.docker.internal";

}  // namespace tavrel
