// Opens web addresses in the computer's browser.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::platform {

// An http or https address with a host, no user name or password, and no
// white space or control characters: the only addresses handed to the
// browser.
Status CheckWebAddress(std::string_view address);

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the address to the browser without waiting for it; an address
  // that CheckWebAddress refuses is refused here.
  virtual Status OpenURL(const std::string& address) = 0;
};

// The desktop's browser through `program` (xdg-open), given the address as
// its one argument and run on a task of its own; its failure is logged.
std::shared_ptr<Opener> NewSystemOpener(std::string program = "xdg-open");

}  // namespace tavrel::platform
