/*
 * Merges the revocations a verified catalog declares into a JSON ledger in the cache folder, and
 * tells whether a capsule's digest is in that ledger. Applying a catalog loads and checks the
 * ledger, refuses a catalog generated before the last one applied, adds or replaces entries by
 * digest and then writes the whole ledger back. Lookup goes through the same load and checks, so a
 * damaged ledger is an error for both, while a missing one counts as empty. Digests are trimmed
 * and lower-cased on the way in and at lookup, because the map compares keys as plain text.
 */
#include "releasecatalog/revocations.h"

#include <cerrno>

#include "base/fs.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/text.h"
#include "recordfile/recordfile.h"
#include "releasecatalog/strict_json.h"

namespace tavrel::releasecatalog {

namespace {

constexpr std::string_view kDecodeRevocations = "decode release catalog revocations";
constexpr std::string_view kAMD64 = "linux/amd64";

// Gives the normal form only; whether the text is a digest at all is for validDigest to say.
std::string cleanDigest(std::string_view digest) { return ToLowerASCII(TrimSpace(digest)); }
std::string reasonText(const std::optional<std::string>& reason) { return reason ? TrimSpace(*reason) : ""; }

bool isTimestamp(std::string_view text) { return ParseRFC3339(text).ok(); }

// The checks of a decoded ledger, in order; the first failure is returned.
Status checkState(const revocationState& s) {
  // Entries that are absent or null must be refused here, because the callers of loadRevocations
  // dereference Entries without testing it.
  if (s.Schema != kRevocationsSchema || s.SchemaVersion != 1 || !s.Entries) {
    return Error("release catalog revocation state is invalid");
  }
  // Stays at its default only when the ledger has no entries, so the loop below never compares
  // with an unset time.
  Time latest;
  if (!s.LatestGeneratedAt.empty()) {
    Result<Time> t = ParseRFC3339(s.LatestGeneratedAt);
    if (!t.ok()) return Error("release catalog revocation state timestamp is invalid");
    latest = *t;
  } else if (!s.Entries->empty()) {
    return Error("release catalog revocation state is missing its latest timestamp");
  }
  for (const auto& [key, e] : *s.Entries) {
    // A lookup hands out whatever stands under the key, so the key and the digest inside the entry
    // have to agree.
    if (!validDigest(key) || key != e.Digest || TrimSpace(e.CapsuleID).empty() || TrimSpace(e.CatalogID).empty() ||
        TrimSpace(e.KeyID).empty()) {
      return Error("release catalog revocation entry is invalid");
    }
    Result<Time> generated = ParseRFC3339(e.GeneratedAt);
    // An entry may be as new as the latest time but not newer, since applying a catalog moves that
    // time to the catalog's own. With a latest time of 09:00:00Z, an entry of 09:00:01Z is
    // refused.
    if (!generated.ok() || !isTimestamp(e.RecordedAt) || *generated > latest) {
      return Error("release catalog revocation entry timestamps are invalid");
    }
  }
  return OK();
}

bool notFound(const Error& err) { return IsErrno(err, ENOENT); }

}  // namespace

TAVREL_JSON_STRICT_RECORD(AppliedRevocation,
    f("capsuleId", r.CapsuleID, JsonAlways)("digest", r.Digest, JsonAlways)("image", r.Image)
     ("reason", r.Reason)
     (JsonAlways)("catalogId", r.CatalogID)("generatedAt", r.GeneratedAt)("keyId", r.KeyID)
     ("recordedAt", r.RecordedAt))

Status FromJson(const Json& j, revocationState& out) {
  JsonFields f(j);
  f("schema", out.Schema)("schemaVersion", out.SchemaVersion)("latestGeneratedAt", out.LatestGeneratedAt)("entries",
                                                                                                          out.Entries);
  // Strict() turns a key other than these four into an error.
  return f.Strict().status();
}

Json ToJson(const revocationState& v) {
  Json j = Json::object();
  j["schema"] = v.Schema;
  j["schemaVersion"] = v.SchemaVersion;
  j["latestGeneratedAt"] = v.LatestGeneratedAt;
  // Absent entries are written as an empty object, because checkState would refuse a null when the
  // ledger is read back.
  j["entries"] = v.Entries ? ToJsonValue(*v.Entries) : Json::object();
  return j;
}

std::string digestFromImage(std::string_view image) {
  std::string ref = TrimSpace(image);
  size_t at = ref.rfind('@');
  if (at == std::string::npos) return "";
  std::string digest = cleanDigest(std::string_view(ref).substr(at + 1));
  // A pin of another form, such as "@md5:abc", counts as no digest.
  return validDigest(digest) ? digest : "";
}

std::vector<revokedImage> revokedImages(const VerifiedDocument& doc) {
  std::vector<revokedImage> out;
  if (!doc.V2) {
    for (const Capsule& c : doc.Capsules) {
      if (c.Revocation.Status != "revoked") continue;
      // The pinned reference is preferred; the plain reference stands in when there is none.
      out.push_back({c.ID, cleanDigest(c.Image.Digest),
                     c.Image.RepoDigest.empty() ? c.Image.Reference : c.Image.RepoDigest,
                     reasonText(c.Revocation.Reason)});
    }
    return out;
  }
  for (const CapsuleV2& c : doc.V2->Capsules) {
    const bool capsuleRevoked = c.Revocation.Status == "revoked";
    // A capsule revoked for amd64 and arm64 yields three items: the amd64 manifest, the index,
    // then the arm64 manifest.
    for (const PlatformEntry& p : c.Platforms) {
      // A revoked capsule revokes all its platforms, even one whose own status says otherwise.
      if (p.Revocation.Status != "revoked" && !capsuleRevoked) continue;
      std::string reason = reasonText(p.Revocation.Reason);
      // The platform's own reason wins; one that is blank after trimming counts as none.
      if (reason.empty()) reason = reasonText(c.Revocation.Reason);
      out.push_back({c.ID, cleanDigest(p.Manifest.Digest), p.Manifest.RepoDigest, reason});
      // A revoked amd64 manifest takes the multi-platform index with it.
      if (catalog::SamePlatform(p.Name(), kAMD64)) {
        out.push_back({c.ID, cleanDigest(c.Image.Index.Digest), c.Image.Index.RepoDigest, reason});
      }
    }
  }
  // These items carry no image reference, so Image stays empty. An index digest, when given,
  // becomes an item of its own with the same reason.
  for (const RevokedManifest& m : doc.V2->RevokedManifests.value_or(std::vector<RevokedManifest>{})) {
    const std::string reason = TrimSpace(m.Reason);
    out.push_back({m.CapsuleID, cleanDigest(m.Digest), "", reason});
    if (!TrimSpace(m.IndexDigest).empty()) out.push_back({m.CapsuleID, cleanDigest(m.IndexDigest), "", reason});
  }
  return out;
}

std::string Cache::revocationPath() const { return JoinPath(dir_, kRevocationsFile); }

Result<revocationState> Cache::loadRevocations() const {
  TAVREL_TRY(CheckCacheDirs(dir_));
  // Read errors go back as they are, because both callers look for ENOENT in them.
  TAVREL_ASSIGN_OR_RETURN(std::string bytes, recordfile::Read(revocationPath()));
  TAVREL_ASSIGN_OR_RETURN(Json parsed, parseStrict(bytes, kDecodeRevocations));
  revocationState state;
  Status s = DecodeValue(parsed, state, "");
  if (!s.ok()) return Wrap(s.error(), kDecodeRevocations);
  TAVREL_TRY(checkState(state));
  return state;
}

Status Cache::ApplyRevocations(const Time& recordedAt, const VerifiedDocument& doc) const {
  if (TrimSpace(dir_).empty()) return Error("release catalog cache directory is empty");
  Result<Time> generated = ParseRFC3339(doc.GeneratedAt);
  if (!generated.ok()) return Wrap(generated.error(), "parse release catalog revocation timestamp");

  revocationState state;
  Result<revocationState> loaded = loadRevocations();
  if (loaded.ok()) {
    state = std::move(loaded).value();
  } else if (notFound(loaded.error())) {
    // First use starts from an empty ledger that checkState would accept. Any other load error is
    // returned below, so a damaged ledger is not overwritten by a fresh one.
    state.Schema = std::string(kRevocationsSchema);
    state.SchemaVersion = 1;
    state.Entries.emplace();
  } else {
    return loaded.error();
  }

  // Instants are compared, not their text, so 09:00:00.000Z equals 09:00:00Z. An equal time
  // passes, which lets the same catalog be applied again.
  if (!state.LatestGeneratedAt.empty()) {
    Result<Time> latest = ParseRFC3339(state.LatestGeneratedAt);
    if (!latest.ok()) return Error("release catalog revocation state timestamp is invalid");
    if (*generated < *latest) return Error("release catalog is older than the applied revocation state");
  }

  const std::string recorded = FormatRFC3339(recordedAt);
  // An entry already under the digest is replaced whole, so its catalog, key id and times come
  // from the last catalog that named it. When one catalog declares a digest twice, the later item
  // stays.
  for (revokedImage& item : revokedImages(doc)) {
    AppliedRevocation entry{item.CapsuleID, item.Digest,     std::move(item.Image), std::move(item.Reason),
                            doc.CatalogID,  doc.GeneratedAt, doc.Signature.KeyID,   recorded};
    (*state.Entries)[entry.Digest] = std::move(entry);
  }
  // This moves on even when the catalog revokes nothing, so that the age check covers such
  // catalogs too.
  state.LatestGeneratedAt = doc.GeneratedAt;

  // Nothing has been written up to here, so a refused catalog leaves the folder as it was.
  Status made = MakeCacheDirs(dir_);
  if (!made.ok()) return Wrap(made.error(), "create release catalog revocation directory");
  Status written = recordfile::Write(revocationPath(), DumpJson(ToJson(state), 2) + "\n", 0600);
  if (!written.ok()) return Wrap(written.error(), "store release catalog revocations");
  return OK();
}

Result<std::optional<AppliedRevocation>> Cache::RevocationFor(const catalog::Capsule& capsule) const {
  using Found = std::optional<AppliedRevocation>;
  // The ledger is loaded before the capsule is looked at, so a damaged one is reported even for a
  // capsule without a digest.
  Result<revocationState> state = loadRevocations();
  if (!state.ok()) {
    if (notFound(state.error())) return Found();
    return state.error();
  }
  std::string digest = cleanDigest(capsule.Digest);
  // The image is consulted only when the digest is blank. A digest that the ledger does not hold
  // is not tried again with the image's.
  if (digest.empty()) digest = digestFromImage(capsule.Image);
  if (digest.empty()) return Found();
  auto it = state->Entries->find(digest);
  if (it == state->Entries->end()) return Found();
  return Found(it->second);
}

}  // namespace tavrel::releasecatalog
