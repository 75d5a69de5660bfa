#include "platform/opener.h"

#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/url.h"

namespace tavrel::platform {

Status CheckWebAddress(std::string_view address) {
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return Error("a web address has no spaces or control characters");
  }
  auto u = url::Parse(address);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https") return Errorf("only http and https addresses open, not {:?}", u->scheme);
  if (!u->hasAuthority || u->hostname.empty()) return Error("a web address names a host");
  if (u->hasUserInfo) return Error("a web address to open carries no user name or password");
  return OK();
}

namespace {

class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(std::string program) : program_(std::move(program)) {}

  Status OpenURL(const std::string& address) override {
    TAVREL_TRY(CheckWebAddress(address));
    StartThread([program = program_, address] {
      Command c;
      c.program = program;
      c.args = {address};
      RunOutput out = RunCommand(Background(), c);
      if (out.error) {
        std::string reason = TrimSpace(out.stdErr);
        if (reason.empty()) reason = out.error.message();
        Logf("Tavrel could not open a web address in the browser: {}", reason);
      }
    }).detach();
    return OK();
  }

 private:
  const std::string program_;
};

}  // namespace

std::shared_ptr<Opener> NewSystemOpener(std::string program) {
  return std::make_shared<SystemOpener>(std::move(program));
}

}  // namespace tavrel::platform
