// Reading an image's manifest straight from its container registry (the
// OCI distribution protocol with the registry's token service), for the
// sizes of the layers a pull really downloads, and the two rules every part
// of a pull shares about registries: which registry host an image names and
// when TLS verification is switched off.
//
// A manifest is read with the credentials and the registry redirection the
// pull itself uses: an image under the registry access's source prefix is
// read from the gateway that replaces it. Nothing is kept between calls:
// each layerSizes call makes at most three requests (the anonymous manifest
// request, the token request for bearer challenges, and the manifest
// request with the token or with basic authentication).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/host_aliases.h"
#include "base/http_client.h"
#include "base/json.h"
#include "catalog/catalog.h"
#include "runtime/results.h"

namespace tavrel::runtime {
class ManagedMachine;
}  // namespace tavrel::runtime

namespace tavrel::images {

using namespace tavrel::runtime;


// The user name and password for one registry.
struct registryCredentials {
  std::string username;
  std::string password;
  bool operator==(const registryCredentials&) const = default;
};
// Keyed by registry: the host, with its port when the image names one,
// exactly as the image names it. A registry missing from the map has empty
// credentials.
using registryCredentialMap = std::map<std::string, registryCredentials>;

// The part of a registry manifest that is read.
struct imageBlob {
  std::string digest;
  int64_t size = 0;
};
struct imageManifest {
  std::vector<imageBlob> layers;
};
Status FromJson(const Json& j, imageBlob& out);
Status FromJson(const Json& j, imageManifest& out);

// Layer digest to size in bytes.
using layerSizeMap = std::map<std::string, int64_t>;

// The registry host an image names, lower-cased, without port or the
// brackets of an IPv6 literal; empty when the image's first path part is
// no registry (it holds neither "." nor ":" and is not "localhost").
std::string imageRegistryHost(std::string_view image);

// TAVREL_CAPSULE_PULL_TLS_VERIFY "0", "no" or "false" (trimmed, any case)
// switches verification off for every registry, "1", "yes" or "true" keeps
// it for every registry; otherwise it is off only for registries on this
// computer (localhost, the host alias, ::1, 127.*). When off, the manifest
// is read over plain HTTP as well.
bool shouldDisableTLSVerifyForPull(std::string_view image);

// The reference read from the gateway when it lies under the access's
// source prefix (followed by "/", ":" or "@"); otherwise unchanged.
std::string rewriteToGateway(std::string_view reference, const std::optional<RegistryAccess>& access);

// An image reference split for the distribution protocol.
struct registryImage {
  std::string registry;
  std::string repository;
  std::string reference;  // the digest when there is one, else the tag
  bool plainHTTP = false;
};
// Errors: "the image %q names no registry", "the image %q names no version".
Result<registryImage> parseRegistryImage(std::string_view reference, bool plainHTTP);

// What is done to each outgoing registry request before it is sent; an
// empty function leaves it as it is.
using registryRequestEditor = std::function<void(HttpRequest&)>;
// Basic authentication; empty when both texts are empty.
registryRequestEditor basicAuthEditing(const std::string& user, const std::string& password);
// "Authorization: Bearer <token>".
registryRequestEditor bearerEditing(const std::string& token);

// One GET's outcome: the body of a 200 answer, or the challenge of a 401.
struct registryAnswer {
  std::string body;
  std::string challenge;  // non-empty for a 401 answer
};

// One GET of `address` with the manifest media types in "Accept". 401 with
// a WWW-Authenticate header gives its first value as the challenge; 200
// gives the body (cut at 4 MiB); any other answer is an error.
Result<registryAnswer> readRegistryAnswer(const Context& ctx, const registryRequestEditor& editing,
                                          const std::string& address);

// A token from the token service that a "Bearer" challenge names. Its
// realm must be https unless plain HTTP is allowed.
Result<std::string> readRegistryToken(const Context& ctx, std::string_view challenge, bool plainHTTP,
                                      const registryRequestEditor& editing);

// The manifest's bytes: anonymously first, then after the registry's
// challenge with a token or with basic authentication.
Result<std::string> readRegistryManifest(const Context& ctx, const std::string& registry,
                                         const std::string& repository, const std::string& reference,
                                         bool plainHTTP, const std::string& user, const std::string& password);

// The layer sizes of the capsule's pinned image, read within 15 seconds,
// from the gateway when `access` redirects the image.
Result<layerSizeMap> layerSizesThrough(const Context& ctx, const std::optional<RegistryAccess>& access,
                                       const registryCredentialMap& credentials, const catalog::Capsule& capsule);
// The same with the managed runner's registry access in force.
Result<layerSizeMap> layerSizes(const Context& ctx, const ManagedMachine& runner,
                                const registryCredentialMap& credentials, const catalog::Capsule& capsule);

}  // namespace tavrel::images
