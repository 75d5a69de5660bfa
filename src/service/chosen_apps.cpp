// The apps the user chose, kept in "chosen-apps.json" beside the settings
// file, and the two lists the page draws from them: the kept apps (chosen,
// or already downloaded) and the waiting apps (chosen, not downloaded yet).
#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "recordfile/recordfile.h"
#include "releasecatalog/package_state.h"
#include "service/service_state.h"

namespace tavrel::service {

namespace {

// A file with any other number is refused by readChosenApps, and the next change then starts from
// no list, so raising this drops the lists already saved.
constexpr int64_t kChosenAppsSchemaVersion = 1;

using AppList = std::optional<std::vector<std::string>>;

// No list and an empty list count as the same, so going from one to the other is not written.
// Order and repeats do count.
bool sameList(const AppList& a, const AppList& b) {
  static const std::vector<std::string> none;
  return a.value_or(none) == b.value_or(none);
}

// A record alone is not enough: without an active package the app counts as not downloaded.
bool hasActivePackage(const releasecatalog::PackageStateStore& store, const std::string& capsuleID) {
  std::optional<releasecatalog::PackageState> record = store.State(capsuleID);
  return record && record->Active;
}

}  // namespace

std::string Service::State::chosenAppsPath() const { return path::Join(settings_.Dir(), "chosen-apps.json"); }

// A missing file means nothing was chosen yet and gives no list; any other read trouble, bad JSON
// or another schema version is an error.
Result<AppList> Service::State::readChosenApps() const {
  const std::string file = chosenAppsPath();
  Result<std::string> bytes = recordfile::Read(file);
  if (!bytes) {
    if (IsErrno(bytes.error(), ENOENT)) return AppList();
    return bytes.error();
  }
  int64_t schemaVersion = 0;
  AppList apps;
  // The lambda gives the macro somewhere to return to, so every decoding error gets the file name
  // added in one place.
  Status decoded = [&]() -> Status {
    TAVREL_ASSIGN_OR_RETURN(Json j, ParseJson(*bytes));
    if (!j.is_object()) return Error("not a JSON object");
    JsonFields f(j);
    f("schemaVersion", schemaVersion)("apps", apps);
    return f.status();
  }();
  if (!decoded) return Wrapf(decoded.error(), "decode {}", file);
  if (schemaVersion != kChosenAppsSchemaVersion) {
    return Errorf("{} has schemaVersion {}, not {}", file, schemaVersion, kChosenAppsSchemaVersion);
  }
  return apps;
}

// Holds the lock from the read to the write, so two changes at once cannot lose each other's
// result. The callback runs under that lock and must not call anything that takes it again.
Status Service::State::changeChosenApps(const ChosenAppsChange& change) {
  std::lock_guard lock(chosenAppsMu_);
  AppList current;
  if (Result<AppList> read = readChosenApps(); read) {
    current = std::move(*read);
  } else {
    Logf("the chosen apps could not be read and start again: {}", read.error().message());
  }
  AppList next = change(current);
  // After a failed read current is none, so a change that also gives none, such as forgetting an
  // app, leaves the unreadable file as it is.
  if (sameList(next, current)) return OK();

  Json doc = Json::object();
  doc["schemaVersion"] = kChosenAppsSchemaVersion;
  // No list is written as null, which keeps it apart from an empty array in the file.
  doc["apps"] = next ? Json(*next) : Json(nullptr);
  const std::string text = DumpJson(doc, 2) + "\n";
  if (Status st = MakeDirs(settings_.Dir(), 0700); !st) return Wrap(st.error(), "record the chosen apps");
  if (Status st = recordfile::Write(chosenAppsPath(), text, 0600); !st) {
    return Wrap(st.error(), "record the chosen apps");
  }
  return OK();
}

// Replaces the chosen apps (order and repeats kept; none stays none).
Status Service::ChooseApps(const AppList& capsuleIDs) {
  // Every id is checked before anything is recorded, so one unknown id leaves the old choice
  // untouched.
  const catalog::Catalog inUse = catalogSnapshot();
  for (const std::string& id : capsuleIDs.value_or(std::vector<std::string>{})) {
    if (auto found = inUse.Require(id); !found) return Wrap(found.error(), "choose apps");
  }
  return s_->changeChosenApps([&capsuleIDs](AppList) { return capsuleIDs; });
}

Status Service::ChooseApp(const std::string& capsuleID) {
  if (auto found = catalogSnapshot().Require(capsuleID); !found) return Wrap(found.error(), "choose an app");
  // A new app goes to the end; one already chosen returns the list unchanged, and nothing is
  // written.
  return s_->changeChosenApps([&capsuleID](AppList current) {
    std::vector<std::string> apps = current.value_or(std::vector<std::string>{});
    if (std::find(apps.begin(), apps.end(), capsuleID) == apps.end()) {
      apps.push_back(capsuleID);
      return AppList(std::move(apps));
    }
    return current;
  });
}

// Does not ask the catalog, so an app that has left it can still be forgotten. Every repeat goes:
// a, b, a without a leaves b.
Status Service::State::forgetChosenApp(const std::string& capsuleID) {
  return changeChosenApps([&capsuleID](AppList current) {
    if (!current) return current;
    std::erase(*current, capsuleID);
    return current;
  });
}

namespace {

// The chosen apps for the lists, read under the lock; trouble counts as
// nothing chosen.
std::vector<std::string> chosenForLists(std::mutex& mu, const std::function<Result<AppList>()>& read) {
  Result<AppList> chosen = AppList();
  {
    // Only the file read needs the lock; the lists are worked out after it is released.
    std::lock_guard lock(mu);
    chosen = read();
  }
  if (!chosen) {
    Logf("the chosen apps could not be read: {}", chosen.error().message());
    return {};
  }
  return chosen->value_or(std::vector<std::string>{});
}

}  // namespace

// Walks the catalog, so the result has the catalog's order, and a chosen id the catalog lacks is
// left out.
std::vector<std::string> Service::KeptApps() const {
  const std::vector<std::string> chosen = chosenForLists(s_->chosenAppsMu_, [this] { return s_->readChosenApps(); });
  const releasecatalog::PackageStateStore store = releasecatalog::NewPackageStateStore("");
  std::vector<std::string> out;
  for (const catalog::Capsule& capsule : catalogSnapshot().Capsules) {
    const bool isChosen = std::find(chosen.begin(), chosen.end(), capsule.ID) != chosen.end();
    if (isChosen || hasActivePackage(store, capsule.ID)) out.push_back(capsule.ID);
  }
  return out;
}

// Walks the chosen list instead, keeping its order and repeats, and does not check the ids against
// the catalog.
std::vector<std::string> Service::WaitingApps() const {
  const std::vector<std::string> chosen = chosenForLists(s_->chosenAppsMu_, [this] { return s_->readChosenApps(); });
  const releasecatalog::PackageStateStore store = releasecatalog::NewPackageStateStore("");
  std::vector<std::string> out;
  for (const std::string& id : chosen) {
    if (!hasActivePackage(store, id)) out.push_back(id);
  }
  return out;
}

}  // namespace tavrel::service
