/*
 * Turns a capsule's image reference into a map of layer sizes by asking the registry for the
 * image's manifest. layerSizesThrough drives the work: it rewrites the reference for the gateway,
 * splits it, looks up that registry's credentials and hands it all to readRegistryManifest. That
 * asks once without credentials and, if a challenge comes back, once more with what the challenge
 * calls for, getting a token from readRegistryToken for the bearer scheme. Every request goes
 * through readRegistryAnswer, whose callers tell a refusal from a body by whether the challenge
 * text is filled.
 */
#include "images/registry_manifests.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdlib>

#include "base/crypto.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "images/image_refs.h"
#include "runtime/managed_machine.h"

namespace tavrel::images {

namespace {

// 4 << 20 = 4194304 bytes. A longer body is cut there, not refused, so a manifest cut in the
// middle of its JSON fails later, when it is decoded.
constexpr int64_t kManifestAnswerLimit = 4 << 20;
// Shared by all requests of one reading, the token request included, as it is set once on their
// common context.
constexpr auto kLayerSizesBudget = std::chrono::seconds(15);
constexpr const char* kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json, "
    "application/json";

// Takes any number of brackets off both ends; a text of brackets alone ends empty, as the second
// loop stops at b.
std::string trimBrackets(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '[' || s[b] == ']')) ++b;
  while (e > b && (s[e - 1] == '[' || s[e - 1] == ']')) --e;
  return std::string(s.substr(b, e - b));
}

// getenv gives null for an unset variable, and a std::string must not be built from null.
std::string envValue(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : "";
}

// The token service's answer.
struct tokenAnswer {
  // Token services use either name; readRegistryToken prefers this one and takes accessToken only
  // when it is empty.
  std::string token;
  std::string accessToken;
};
TAVREL_JSON_READER(tokenAnswer, f("token", r.token)("access_token", r.accessToken))

}  // namespace

// A value of the wrong type, such as a text for the size, makes the decoding of the whole manifest
// fail.
TAVREL_JSON_READER(imageBlob, f("digest", r.digest)("size", r.size))

TAVREL_JSON_READER(imageManifest, f("layers", r.layers))

std::string imageRegistryHost(std::string_view image) {
  // part and host below are views into this string, so it has to live until the result is copied
  // out.
  const std::string trimmed = TrimSpace(image);
  const size_t slash = trimmed.find('/');
  if (slash == std::string::npos || slash == 0) return "";
  const std::string_view part = std::string_view(trimmed).substr(0, slash);
  // A first part without dot or colon is a namespace, not a host: "brannoc/tv-gimp:v1" gives
  // "brannoc" and so no registry.
  if (part.find('.') == std::string_view::npos && part.find(':') == std::string_view::npos &&
      part != "localhost") {
    return "";
  }
  const size_t colon = part.find(':');
  std::string_view host = part.substr(0, colon);
  // An IPv6 literal holds colons itself: in "[::1]:5000" the cut at the first colon leaves only
  // "[", so the host is taken again from between the brackets, "::1".
  if (part.starts_with('[') && colon != std::string_view::npos) {
    const size_t end = part.find(']');
    if (end != std::string_view::npos) host = part.substr(1, end - 1);
  }
  return ToLowerASCII(trimBrackets(host));
}

bool shouldDisableTLSVerifyForPull(std::string_view image) {
  const std::string setting = ToLowerASCII(TrimSpace(envValue("TAVREL_CAPSULE_PULL_TLS_VERIFY")));
  if (setting == "0" || setting == "no" || setting == "false") return true;
  if (setting == "1" || setting == "yes" || setting == "true") return false;
  // Reached when the setting is unset or not recognised, such as "off". The host comes without
  // port and in lower case, so it can be compared directly.
  const std::string host = imageRegistryHost(image);
  return url::IsLoopbackHost(host) || host == kPodmanHostAlias;
}

std::string rewriteToGateway(std::string_view reference, const std::optional<RegistryAccess>& access) {
  if (!access || access->SourcePrefix.empty() || !reference.starts_with(access->SourcePrefix)) {
    return std::string(reference);
  }
  const std::string_view rest = reference.substr(access->SourcePrefix.size());
  // The prefix must end at a separator: with the prefix "registry.test/apps", the reference
  // "registry.test/appsuite/x:v1" leaves "uite/x:v1" and stays as it is. A reference equal to the
  // prefix stays too.
  if (rest.empty() || (rest[0] != '/' && rest[0] != ':' && rest[0] != '@')) return std::string(reference);
  return access->GatewayPrefix + std::string(rest);
}

Result<registryImage> parseRegistryImage(std::string_view reference, bool plainHTTP) {
  const size_t slash = reference.find('/');
  if (slash == std::string_view::npos || imageRegistryHost(reference).empty()) {
    return Errorf("the image {} names no registry", Quote(reference));
  }
  registryImage out;
  // Keeps the port and the letter case, unlike imageRegistryHost, because it goes into the
  // request's address and is the key into the credentials map.
  out.registry = std::string(reference.substr(0, slash));
  std::string_view name = reference.substr(slash + 1);
  std::string_view digest;
  // The digest is cut off first because it holds a colon itself: "a/b:v2@sha256:abc" leaves
  // "a/b:v2", whose only colon is then the tag's.
  if (const size_t at = name.find('@'); at != std::string_view::npos) {
    digest = name.substr(at + 1);
    name = name.substr(0, at);
  }
  std::string_view tag;
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    tag = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (name.empty() || (digest.empty() && tag.empty())) {
    return Errorf("the image {} names no version", Quote(reference));
  }
  out.repository = std::string(name);
  out.reference = std::string(!digest.empty() ? digest : tag);
  out.plainHTTP = plainHTTP;
  return out;
}

registryRequestEditor basicAuthEditing(const std::string& user, const std::string& password) {
  if (user.empty() && password.empty()) return {};
  // The closure owns the finished header value, so it may outlive user and password.
  return [value = "Basic " + Base64Encode(user + ":" + password)](HttpRequest& req) {
    req.headers.Set("Authorization", value);
  };
}

registryRequestEditor bearerEditing(const std::string& token) {
  return [value = "Bearer " + token](HttpRequest& req) { req.headers.Set("Authorization", value); };
}

Result<registryAnswer> readRegistryAnswer(const Context& ctx, const registryRequestEditor& editing,
                                          const std::string& address) {
  HttpRequest req;
  req.url = address;
  req.headers.Set("Accept", kManifestAccept);
  if (editing) editing(req);
  // Like the process-wide default client: redirects followed (credentials
  // are not carried to another host), proxies from the environment, and
  // no time limit but the context's.
  req.follow_redirects = true;
  req.max_body_bytes = kManifestAnswerLimit;
  req.allow_truncated_body = true;
  // Separates a failure while the body is read, which gets the address as context, from one before
  // any answer came, whose error is passed on unchanged.
  bool headRead = false;
  req.on_head = [&headRead](const HttpResponse&) {
    headRead = true;
    return OK();
  };
  Result<HttpResponse> got = HttpDo(ctx, req);
  if (!got.ok()) return headRead ? Wrapf(got.error(), "read the answer of {}", address) : got.error();
  const HttpResponse& res = *got;
  // A 401 is an outcome rather than an error here, as the caller decides whether to sign in or to
  // give up.
  if (res.status == 401) {
    std::vector<std::string> challenges = res.headers.Values("WWW-Authenticate");
    if (challenges.empty()) return Errorf("{} asks for credentials without saying how", address);
    return registryAnswer{.body = "", .challenge = challenges.front()};
  }
  if (res.status != 200) return Errorf("{} answered with status {}", address, res.status);
  return registryAnswer{.body = res.body, .challenge = ""};
}

Result<std::string> readRegistryToken(const Context& ctx, std::string_view challenge, bool plainHTTP,
                                      const registryRequestEditor& editing) {
  // FindAndConsume is not anchored, so the scheme word and the commas between pairs are skipped.
  // Bearer realm="r",service="s" yields realm and service; a repeated name keeps its last value.
  // Static, so the pattern is compiled once.
  static const RE2 param(R"re((\w+)="([^"]*)")re");
  std::map<std::string, std::string> params;
  re2::StringPiece input(challenge.data(), challenge.size());
  std::string name, value;
  while (RE2::FindAndConsume(&input, param, &name, &value)) params[ToLowerASCII(name)] = value;

  const std::string realm = params["realm"];
  Result<url::Url> parsed = url::Parse(realm);
  if (!parsed.ok()) return Wrap(parsed.error(), "read its token service's address");
  url::Url address = *parsed;
  if (address.hostname.empty() || (address.scheme != "https" && !plainHTTP)) {
    return Errorf("its token service's address is not usable: {}", Quote(realm));
  }
  // Starts from the realm's own query, so its other parameters survive; service and scope from the
  // challenge replace those of the same name.
  url::Values query = address.Query();
  for (const char* key : {"service", "scope"}) {
    if (auto it = params.find(key); it != params.end() && !it->second.empty()) query[key] = {it->second};
  }
  address.rawQuery = url::EncodeQuery(query);
  address.hasQuery = !address.rawQuery.empty();

  TAVREL_ASSIGN_OR_RETURN(registryAnswer answer, readRegistryAnswer(ctx, editing, address.String()));
  // A token service that asks for credentials again is not tried a second time.
  if (!answer.challenge.empty()) return Error("its token service refused the credentials");
  tokenAnswer decoded;
  if (Status st = DecodeJson(answer.body, decoded); !st.ok()) return Wrap(st.error(), "read its token");
  std::string token = !decoded.token.empty() ? decoded.token : decoded.accessToken;
  if (token.empty()) return Error("its token service sent no token");
  return token;
}

Result<std::string> readRegistryManifest(const Context& ctx, const std::string& registry,
                                         const std::string& repository, const std::string& reference,
                                         bool plainHTTP, const std::string& user, const std::string& password) {
  const std::string address =
      std::string(plainHTTP ? "http://" : "https://") + registry + "/v2/" + repository + "/manifests/" + reference;
  // Sent without credentials even when the caller has some; a registry that serves the image
  // openly is done after this one request.
  TAVREL_ASSIGN_OR_RETURN(registryAnswer first, readRegistryAnswer(ctx, {}, address));
  if (first.challenge.empty()) return std::move(first.body);

  registryRequestEditor editing;
  // Scheme names ignore case, so "bearer " matches as well. Any other scheme is answered with
  // basic authentication.
  if (first.challenge.size() >= 7 && EqualFold(std::string_view(first.challenge).substr(0, 7), "bearer ")) {
    // In this branch the user name and password go to the token service alone; the registry gets
    // only the token.
    Result<std::string> token = readRegistryToken(ctx, first.challenge, plainHTTP, basicAuthEditing(user, password));
    if (!token.ok()) return Wrapf(token.error(), "sign in to {}", registry);
    editing = bearerEditing(*token);
  } else {
    // With no user and password the editor is empty: the second request repeats the first, and a
    // second 401 ends as refused credentials.
    editing = basicAuthEditing(user, password);
  }
  TAVREL_ASSIGN_OR_RETURN(registryAnswer second, readRegistryAnswer(ctx, editing, address));
  if (!second.challenge.empty()) return Errorf("{} refused the pull's credentials", registry);
  return std::move(second.body);
}

Result<layerSizeMap> layerSizesThrough(const Context& ctx, const std::optional<RegistryAccess>& access,
                                       const registryCredentialMap& credentials, const catalog::Capsule& capsule) {
  auto [limited, cancel] = WithTimeout(ctx, kLayerSizesBudget);
  ScopedCancel guard(cancel);
  // Rewritten before it is split, so that the address and the credentials lookup both go by the
  // gateway's registry.
  const std::string reference = rewriteToGateway(capsuleImageRef(capsule), access);
  // The TLS rule looks at the image as the capsule names it, not at the gateway: a gateway on
  // loopback does not by itself switch to plain HTTP.
  TAVREL_ASSIGN_OR_RETURN(registryImage image,
                          parseRegistryImage(reference, shouldDisableTLSVerifyForPull(capsule.Image)));
  registryCredentials creds;
  if (auto it = credentials.find(image.registry); it != credentials.end()) creds = it->second;
  Result<std::string> bytes = readRegistryManifest(limited, image.registry, image.repository, image.reference,
                                                   image.plainHTTP, creds.username, creds.password);
  if (!bytes.ok()) return Wrap(bytes.error(), "read the image's manifest");
  imageManifest manifest;
  if (Status st = DecodeJson(*bytes, manifest); !st.ok()) return Wrap(st.error(), "read the image's manifest");
  // An image index carries "manifests" in place of "layers" and still decodes, so it is caught
  // here instead of giving an empty map.
  if (manifest.layers.empty()) return Error("the image's manifest lists no layers");
  layerSizeMap sizes;
  // When a digest is listed twice, the later size wins.
  for (const imageBlob& layer : manifest.layers) sizes[layer.digest] = layer.size;
  return sizes;
}

Result<layerSizeMap> layerSizes(const Context& ctx, const ManagedMachine& runner,
                                const registryCredentialMap& credentials, const catalog::Capsule& capsule) {
  return layerSizesThrough(ctx, runner.registryAccess(), credentials, capsule);
}

}  // namespace tavrel::images
