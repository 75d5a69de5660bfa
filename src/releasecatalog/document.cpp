// Strict reading of release catalogs.
#include "releasecatalog/document.h"

#include "base/json_record.h"
#include "releasecatalog/strict_json.h"

namespace tavrel::releasecatalog {

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A NUL byte counts as one too: the JSON reader takes it for the end of its
// input, so it must stay outside the value and be refused as trailing data.
bool delimiter(char c) {
  return jsonSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' ||
         c == '\0';
}

// Where the first JSON value of `s` ends, as far as a scan of its brackets
// and strings can tell. A value that never ends runs to the end of `s`; the
// JSON reader then reports what is wrong with it.
size_t firstValueEnd(std::string_view s) {
  size_t n = s.size();
  size_t i = 0;
  while (i < n && jsonSpace(s[i])) ++i;
  if (i == n) return n;
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < n; ++i) {
      char ch = s[i];
      if (inString) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          inString = false;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return n;
  }
  if (c == '"') {
    for (++i; i < n; ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return n;
  }
  // A literal or a number runs to the next delimiter; a stray delimiter is
  // handed to the reader alone so that it names it.
  size_t start = i;
  while (i < n && !delimiter(s[i])) ++i;
  return i == start ? i + 1 : i;
}

// Reads the record's fields with `fill`, then refuses any other key.
template <typename Fill>
Status strictFields(const Json& j, Fill fill) {
  JsonFields f(j);
  fill(f);
  return f.Strict().status();
}

void capsuleReleaseFields(JsonFields& f, CapsuleRelease& c) {
  f("id", c.ID)("appId", c.AppID)("displayName", c.DisplayName)("engine", c.Engine)("channel", c.Channel)(
      "version", c.Version)("releasedAt", c.ReleasedAt)("minimumTavrelRuntimeContractVersion",
                                                         c.MinimumTavrelRuntimeContractVersion)(
      "revocation", c.Revocation)("session", c.Session)("fileRouting", c.FileRouting);
}

// releaseProvenance is kept as text; a present null is kept as "null" so
// that validation can refuse it.
template <typename Doc>
void documentRoot(const Json& j, JsonFields& f, Doc& d) {
  Json provenance;
  f("schemaVersion", d.SchemaVersion)("catalogId", d.CatalogID)("generatedAt", d.GeneratedAt)(
      "signature", d.Signature)("capsules", d.Capsules)("releaseProvenance", provenance);
  if (j.is_object() && f.Has("releaseProvenance")) d.ReleaseProvenance = DumpJson(provenance);
}

}  // namespace

Result<Json> parseStrict(std::string_view bytes) { return parseStrict(bytes, kDecodePrefix); }

Result<Json> parseStrict(std::string_view bytes, std::string_view prefix) {
  size_t end = firstValueEnd(bytes);
  Result<Json> parsed = ParseJson(bytes.substr(0, end));
  if (!parsed.ok()) return Wrap(parsed.error(), prefix);
  for (size_t i = end; i < bytes.size(); ++i) {
    if (!jsonSpace(bytes[i])) return Errorf("{}: trailing data is not allowed", prefix);
  }
  return parsed;
}

Status FromJson(const Json& j, Signature& out) {
  return strictFields(j, [&](JsonFields& f) {
    f("algorithm", out.Algorithm)("keyId", out.KeyID)("canonicalization", out.Canonicalization)("value",
                                                                                               out.Value);
  });
}

Status FromJson(const Json& j, Revocation& out) {
  return strictFields(j, [&](JsonFields& f) {
    f("status", out.Status)("supersededBy", out.SupersededBy)("reason", out.Reason);
  });
}

// The contract is the capsule catalog's record, read here by the strict
// rules rather than the catalog file's lenient ones.
Status FromJson(const Json& j, Session& out) {
  Json contract;
  Status s = strictFields(j, [&](JsonFields& f) {
    f("appStreamContractVersion", out.AppStreamContractVersion)("routePrefix", out.RoutePrefix)("contract",
                                                                                               contract);
  });
  if (!s.ok()) return s;
  if (contract.is_null()) return OK();
  catalog::Contract& c = out.Contract;
  s = strictFields(contract, [&](JsonFields& f) {
    f("startupHealthRoute", c.StartupHealthRoute)("predictionRoute", c.PredictionRoute)(
        "agentHealthRoute", c.AgentHealthRoute)("browserEntryPath", c.BrowserEntryPath)(
        "filesRoute", c.FilesRoute)("projectMount", c.ProjectMount)("containerPort", c.ContainerPort);
  });
  if (!s.ok()) return Wrap(s.error(), "contract");
  return OK();
}

Status FromJson(const Json& j, FileRouting& out) {
  return strictFields(j, [&](JsonFields& f) {
    f("createModes", out.CreateModes)("templates", out.Templates)("acceptedFileExtensions",
                                                                 out.AcceptedFileExtensions)(
        "modelHints", out.ModelHints);
  });
}

Status FromJson(const Json& j, Package& out) {
  return strictFields(j, [&](JsonFields& f) {
    f("compressedSizeBytes", out.CompressedSizeBytes)("installSizeBytes", out.InstallSizeBytes);
  });
}

Status FromJson(const Json& j, Image& out) {
  return strictFields(j, [&](JsonFields& f) {
    f("reference", out.Reference)("digest", out.Digest)("repoDigest", out.RepoDigest);
  });
}

Status FromJson(const Json& j, Platform& out) {
  return strictFields(j, [&](JsonFields& f) { f("os", out.OS)("architecture", out.Architecture); });
}

Status FromJson(const Json& j, Capsule& out) {
  return strictFields(j, [&](JsonFields& f) {
    capsuleReleaseFields(f, out);
    f("image", out.Image)("platforms", out.Platforms)("package", out.Package);
  });
}

Status FromJson(const Json& j, ImageIndex& out) {
  return strictFields(j, [&](JsonFields& f) {
    f("mediaType", out.MediaType)("digest", out.Digest)("repoDigest", out.RepoDigest);
  });
}

Status FromJson(const Json& j, ImageV2& out) {
  return strictFields(j, [&](JsonFields& f) { f("reference", out.Reference)("index", out.Index); });
}

Status FromJson(const Json& j, Manifest& out) {
  return strictFields(j, [&](JsonFields& f) {
    f("mediaType", out.MediaType)("digest", out.Digest)("repoDigest", out.RepoDigest);
  });
}

Status FromJson(const Json& j, Tested& out) {
  return strictFields(j, [&](JsonFields& f) { f("level", out.Level)("campaigns", out.Campaigns); });
}

Status FromJson(const Json& j, PlatformRevocation& out) {
  return strictFields(j, [&](JsonFields& f) { f("status", out.Status)("reason", out.Reason); });
}

Status FromJson(const Json& j, PlatformEntry& out) {
  return strictFields(j, [&](JsonFields& f) {
    f("os", out.OS)("architecture", out.Architecture)("variant", out.Variant)("manifest", out.Manifest)(
        "package", out.Package)("tested", out.Tested)("revocation", out.Revocation);
  });
}

Status FromJson(const Json& j, CapsuleV2& out) {
  return strictFields(j, [&](JsonFields& f) {
    capsuleReleaseFields(f, out);
    f("image", out.Image)("platforms", out.Platforms);
  });
}

Status FromJson(const Json& j, RevokedManifest& out) {
  return strictFields(j, [&](JsonFields& f) {
    f("capsuleId", out.CapsuleID)("version", out.Version)("os", out.OS)("architecture", out.Architecture)(
        "variant", out.Variant)("digest", out.Digest)("indexDigest", out.IndexDigest)("reason", out.Reason)(
        "catalogId", out.CatalogID);
  });
}

TAVREL_JSON_READER(RuntimeInstalledFilesPin,
    f("asset", r.Asset)("kind", r.Kind)("sha256", r.Sha256)("sizeBytes", r.SizeBytes))

Status FromJson(const Json& j, Document& out) {
  return strictFields(j, [&](JsonFields& f) { documentRoot(j, f, out); });
}

Status FromJson(const Json& j, DocumentV2& out) {
  return strictFields(j, [&](JsonFields& f) {
    documentRoot(j, f, out);
    f("revokedManifests", out.RevokedManifests);
  });
}

Status DecodeDocument(std::string_view bytes, Document& out) { return decodeStrict(bytes, out); }
Status DecodeDocument(std::string_view bytes, DocumentV2& out) { return decodeStrict(bytes, out); }

}  // namespace tavrel::releasecatalog
