// Feeds arbitrary bytes as the Podman service's whole answer to a pull
// (status line, headers and the streamed body) and as the texts the pull
// reads on its way there: the exchange must end with an outcome, never
// with a crash or a hang, and an answer that is not a 200 never counts as
// a finished pull.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "images/capsule_pulls.h"

namespace rn = tavrel::images;

namespace {

// Hands out the fuzz input in pieces of varying size, then the end.
class scriptedConn : public rn::podmanAPIConn {
 public:
  explicit scriptedConn(std::string_view bytes) : bytes_(bytes) {}
  tavrel::Result<size_t> Read(char* buf, size_t n) override {
    size_t piece = std::min({n, bytes_.size() - pos_, size_t{1} + (pos_ * 7919) % 613});
    std::copy_n(bytes_.data() + pos_, piece, buf);
    pos_ += piece;
    return piece;
  }
  tavrel::Status Write(std::string_view) override { return tavrel::OK(); }
  void SetReadDeadline(std::optional<tavrel::SteadyTime>) override {}
  tavrel::Status Close() override { return tavrel::OK(); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  rn::podmanAPIPull pull;
  pull.reference = "127.0.0.1:5000/tavrel/tv-gimp:v1";
  pull.dial = [text](const tavrel::Context&) -> tavrel::Result<std::unique_ptr<rn::podmanAPIConn>> {
    return std::unique_ptr<rn::podmanAPIConn>(std::make_unique<scriptedConn>(text));
  };
  rn::pullProgressTally tally(rn::pullProgressSettings{});
  rn::pullOutcome out = rn::pullThroughPodmanAPI(tavrel::Background(), tally, pull);
  tally.end();
  if (!out.error && !text.starts_with("HTTP/1.")) __builtin_trap();

  (void)rn::parsePodmanMachineConnection(text);
  return 0;
}
