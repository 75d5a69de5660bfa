// Feeds arbitrary request targets to the rules the gate judges every
// request by: the platform-route test and the path it canonicalises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gate/gate.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string unescaped = gate::lenientUnescape(in);
  if (unescaped.size() > in.size()) std::abort();
  std::string canonical = gate::canonicalPath(in);
  // Always rooted, clean and folded: a prefix test on it cannot be dodged.
  if (canonical.empty() || canonical[0] != '/') std::abort();
  if (canonical.size() > 1 && canonical.back() == '/') std::abort();
  if (canonical.find("//") != std::string::npos) std::abort();
  if (gate::canonicalPath(canonical).size() > canonical.size()) std::abort();
  (void)gate::requestTargetPath(in);

  HttpServerRequest req(nullptr, Background());
  req.method = "GET";
  req.target = in;
  size_t q = in.find('?');
  req.path = in.substr(0, q);
  if (q != std::string::npos) req.query = in.substr(q + 1);
  const bool blocked = gate::isPlatformRequest(req);
  // Whatever the path's disguise, a path that means /platform... is caught.
  if (gate::canonicalPath(req.path).rfind("/platform", 0) == 0 && !blocked) std::abort();
  return 0;
}
