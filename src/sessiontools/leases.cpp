/*
 * Stores the leases as one versioned JSON document that is read afresh for each call. The public
 * methods hold mu_ from the read to the end of the write, so two updates through the same object
 * cannot lose each other's change. read() and write() take no lock themselves and rely on the
 * caller holding it.
 */
#include "sessiontools/leases.h"

#include <errno.h>

#include "base/fs.h"
#include "base/json_record.h"
#include "recordfile/recordfile.h"

namespace tavrel::sessiontools {

TAVREL_JSON_RECORD(Lease,
    f("sessionId", r.sessionId, JsonAlways)("leaseToken", r.leaseToken, JsonAlways)
     ("route", r.route)("openedAt", r.openedAt, JsonAlways))

namespace {

struct leaseDocument {
  int64_t schemaVersion = 0;
  std::vector<Lease> leases;
};

Status FromJson(const Json& j, leaseDocument& d) {
  if (!j.is_object()) return Error("the document is not a JSON object");
  JsonFields f(j);
  f("schemaVersion", d.schemaVersion)("leases", d.leases);
  return f.status();
}

}  // namespace

Result<std::vector<Lease>> Leases::read() const {
  Result<std::string> text = recordfile::Read(Path);
  if (!text) {
    // No file yet means no leases, which lets the first Add create it. Other errors are returned,
    // so Add and Remove stop before overwriting a file they couldn't read.
    if (IsErrno(text.error(), ENOENT)) return std::vector<Lease>{};
    return Wrap(text.error(), "read session tools leases");
  }
  leaseDocument doc;
  if (Status s = DecodeJson(*text, doc); !s.ok()) return Wrapf(s.error(), "read session tools leases {}", Path);
  // Only the exact version is accepted; with another one, Add and Remove fail here and leave the
  // file as it was.
  if (doc.schemaVersion != kLeaseSchemaVersion) {
    return Errorf("session tools leases {} have schema version {}, want {}", Path, doc.schemaVersion,
                  kLeaseSchemaVersion);
  }
  return doc.leases;
}

Status Leases::write(const std::vector<Lease>& leases) const {
  std::string text;
  // Exceptions from building or dumping the JSON become an error before the file is touched.
  try {
    Json doc = Json::object();
    doc["schemaVersion"] = kLeaseSchemaVersion;
    doc["leases"] = ToJsonValue(leases);
    text = DumpJson(doc, 2) + "\n";
  } catch (const std::exception& e) {
    return Wrap(Error(e.what()), "encode session tools leases");
  }
  // The folder and file modes admit only the owner, as the document holds lease tokens.
  if (Status s = MakeDirs(DirName(Path), 0700); !s.ok()) {
    return Wrap(s.error(), "create the session tools leases folder");
  }
  if (Status s = recordfile::Write(Path, text, 0600); !s.ok()) return Wrap(s.error(), "write session tools leases");
  return OK();
}

Status Leases::Add(const Lease& lease) {
  std::lock_guard<std::mutex> lock(mu_);
  TAVREL_ASSIGN_OR_RETURN(std::vector<Lease> all, read());
  std::vector<Lease> kept;
  // With A and B stored, adding a new A gives B, A.
  for (auto& l : all) {
    if (l.sessionId != lease.sessionId) kept.push_back(std::move(l));
  }
  kept.push_back(lease);
  return write(kept);
}

Status Leases::Remove(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(mu_);
  TAVREL_ASSIGN_OR_RETURN(std::vector<Lease> all, read());
  std::vector<Lease> kept;
  for (auto& l : all) {
    if (l.sessionId != sessionID) kept.push_back(std::move(l));
  }
  return write(kept);
}

Result<std::pair<Lease, bool>> Leases::Get(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(mu_);
  TAVREL_ASSIGN_OR_RETURN(std::vector<Lease> all, read());
  for (auto& l : all) {
    if (l.sessionId == sessionID) return std::make_pair(std::move(l), true);
  }
  // A missing lease is a success with false, distinct from a failed read.
  return std::make_pair(Lease{}, false);
}

Result<std::vector<Lease>> Leases::All() {
  std::lock_guard<std::mutex> lock(mu_);
  return read();
}

}  // namespace tavrel::sessiontools
