/*
 * Builds the image texts and the platform other code needs from one catalog entry, with the
 * diagnostics resting on the same reference.
 */
#include "images/image_refs.h"

#include "base/text.h"

namespace tavrel::images {

std::string capsuleImageRef(const catalog::Capsule& capsule) {
  std::string image = TrimSpace(capsule.Image);
  std::string digest = TrimSpace(capsule.Digest);
  if (!image.empty() && image.find('@') == std::string::npos && !digest.empty()) {
    return image + "@" + digest;
  }
  return image;
}

std::map<std::string, std::string> capsuleCommandDiagnostics(const catalog::Capsule& capsule) {
  std::map<std::string, std::string> d = {{"image", capsule.Image}};
  std::string ref = capsuleImageRef(capsule);
  // Compared with the untrimmed catalog text, so padding alone is enough: " app:v1 " without a
  // digest still adds "imageRef" as "app:v1".
  if (!ref.empty() && ref != capsule.Image) d["imageRef"] = ref;
  return d;
}

std::string capsuleRunPlatform(const catalog::Capsule& capsule) {
  for (const auto& entry : capsule.Architecture) {
    std::string p = TrimSpace(entry);
    if (!p.empty()) return p;
  }
  return std::string(kDefaultRunPlatform);
}

}  // namespace tavrel::images
