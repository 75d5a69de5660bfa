/*
 * Keeps secrets by target name behind one interface with two backings: the desktop's Secret
 * Service through libsecret, and a JSON file. DefaultCredentialStore asks the session bus once,
 * when it is called, and the store it returns stays with that choice. The file store loads the
 * whole document for each call and writes it back whole after a change, under a mutex that orders
 * the calls on one store object. Both backings report a missing target with the same error, so
 * callers need not know which one they hold. The Windows functions only build and read values and
 * call no system service.
 */
#include "platform/credential_store.h"

#include <errno.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"

namespace tavrel::platform {

const Error& ErrCredentialNotFound() {
  static const Error e("credential not found");
  return e;
}

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
// Bounds each question to the bus; the two that SecretServiceAvailable may ask wait at most 4
// seconds together.
constexpr gint kBusCallTimeoutMs = 2000;

// The schema is static because libsecret takes it by pointer. Without the flag that ignores schema
// names, the name is part of every match, so changing it would hide the items already stored. The
// entry with a null name ends the attribute list.
const SecretSchema* credentialSchema() {
  static const SecretSchema schema = {
      "com.brannoc.tavrel.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes over err: the message is copied before the error is freed. A null err, or one without a
// message, gives "unknown error".
Error takeGError(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return Error(text);
}

class SecretServiceStore : public CredentialStore {
 public:
  Result<std::string> Read(const std::string& target) override {
    GError* err = nullptr;
    // Looks up by target alone, so the caller need not know the user name. The last nullptr ends
    // the attribute list.
    gchar* secret = secret_password_lookup_sync(credentialSchema(), nullptr, &err, "target", target.c_str(), nullptr);
    if (err != nullptr) return takeGError(err);
    // Null without an error means that no item matched.
    if (secret == nullptr) return ErrCredentialNotFound();
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  Status Write(const std::string& target, const std::string& user, const std::string& secret) override {
    // One item per target, whatever user name an older item carried.
    GError* err = nullptr;
    // libsecret replaces an item only when all its attributes match, so storing ("t", "new") over
    // ("t", "old") would leave two items under one target. Nothing to clear is no failure here, so
    // the returned flag is ignored.
    secret_password_clear_sync(credentialSchema(), nullptr, &err, "target", target.c_str(), nullptr);
    if (err != nullptr) return takeGError(err);
    std::string label = "Tavrel: " + target;
    gboolean ok = secret_password_store_sync(credentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &err, "target", target.c_str(), "user",
                                             user.c_str(), nullptr);
    if (err != nullptr) return takeGError(err);
    if (!ok) return Error("the Secret Service did not store the secret");
    return OK();
  }

  Status Delete(const std::string& target) override {
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(credentialSchema(), nullptr, &err, "target", target.c_str(), nullptr);
    if (err != nullptr) return takeGError(err);
    if (!removed) return ErrCredentialNotFound();
    return OK();
  }

  std::string Kind() const override { return "secret service"; }
};

class FileStore : public CredentialStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  Result<std::string> Read(const std::string& target) override {
    std::lock_guard<std::mutex> lock(mu_);
    TAVREL_ASSIGN_OR_RETURN(Json doc, load());
    // load() has made sure that an object stands here.
    const Json& creds = doc["credentials"];
    auto it = creds.find(target);
    // An entry of the wrong shape counts as absent: both 5 and {"user": "u"} under the target give
    // "not found".
    if (it == creds.end() || !it->is_object() || !it->contains("secret") || !(*it)["secret"].is_string()) {
      return ErrCredentialNotFound();
    }
    return (*it)["secret"].get<std::string>();
  }

  Status Write(const std::string& target, const std::string& user, const std::string& secret) override {
    std::lock_guard<std::mutex> lock(mu_);
    TAVREL_ASSIGN_OR_RETURN(Json doc, load());
    doc["credentials"][target] = Json{{"user", user}, {"secret", secret}};
    return save(doc);
  }

  Status Delete(const std::string& target) override {
    std::lock_guard<std::mutex> lock(mu_);
    TAVREL_ASSIGN_OR_RETURN(Json doc, load());
    Json& creds = doc["credentials"];
    // Returns before save, so a miss neither rewrites nor creates the file.
    if (creds.find(target) == creds.end()) return ErrCredentialNotFound();
    creds.erase(target);
    return save(doc);
  }

  std::string Kind() const override { return "file"; }

 private:
  // Callers hold mu_. A missing file is an empty store, but any other read failure or a document
  // that isn't an object is an error; Write and Delete then stop before save and leave the file as
  // it is.
  Result<Json> load() const {
    Json empty = Json{{"credentials", Json::object()}};
    // 1 << 20 is 1048576 bytes, the limit for the whole file and not for one secret.
    Result<std::string> text = ReadFileLimited(path_, 1 << 20);
    if (!text) {
      if (IsErrno(text.error(), ENOENT)) return empty;
      return text.error();
    }
    Result<Json> doc = ParseJson(*text);
    if (!doc || !doc->is_object()) return Errorf("the credential file {} is unreadable", path_);
    // Mended in memory only; it reaches the disk with the next save. Other members at the top
    // level are kept.
    if (!doc->contains("credentials") || !(*doc)["credentials"].is_object()) (*doc)["credentials"] = Json::object();
    return *doc;
  }

  Status save(const Json& doc) const {
    TAVREL_TRY(MakeDirs(DirName(path_), 0700));
    return WriteFileAtomic(path_, DumpJson(doc, 2) + "\n", 0600);
  }

  std::string path_;
  std::mutex mu_;
};

// Serves two bus methods: NameHasOwner takes the name and replies with one boolean,
// ListActivatableNames takes nothing and replies with a list to search. Any failure, a timeout
// included, counts as "no".
bool busHasName(GDBusConnection* bus, const char* method, const char* name) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      g_strcmp0(method, "NameHasOwner") == 0 ? g_variant_new("(s)", name) : nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &err);
  if (reply == nullptr) {
    if (err != nullptr) g_error_free(err);
    return false;
  }
  bool found = false;
  if (g_strcmp0(method, "NameHasOwner") == 0) {
    // "(b)" writes a gboolean, which is an int; a C++ bool here would be overrun.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned;
  } else {
    GVariantIter* iter = nullptr;
    const gchar* n = nullptr;
    g_variant_get(reply, "(as)", &iter);
    // "&s" lends a pointer into the reply, so n is not freed and the reply must outlive the loop.
    while (g_variant_iter_next(iter, "&s", &n)) {
      if (g_strcmp0(n, name) == 0) found = true;
    }
    g_variant_iter_free(iter);
  }
  g_variant_unref(reply);
  return found;
}

}  // namespace

bool SecretServiceAvailable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Decided before GLib is asked, since GLib can look for a session bus by other means when the
  // variable is unset.
  if (address == nullptr || *address == '\0') return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    if (err != nullptr) g_error_free(err);
    return false;
  }
  // The second question is asked only when no service is running yet; a service the bus can start
  // on demand counts as well.
  bool found = busHasName(bus, "NameHasOwner", kSecretsBusName) ||
               busHasName(bus, "ListActivatableNames", kSecretsBusName);
  g_object_unref(bus);
  return found;
}

std::shared_ptr<CredentialStore> NewSecretServiceStore() { return std::make_shared<SecretServiceStore>(); }

std::shared_ptr<CredentialStore> NewFileCredentialStore(std::string path) {
  return std::make_shared<FileStore>(std::move(path));
}

std::shared_ptr<CredentialStore> DefaultCredentialStore(const std::string& dataDir) {
  if (SecretServiceAvailable()) return NewSecretServiceStore();
  return NewFileCredentialStore(JoinPath(dataDir, "credentials.json"));
}

std::string WindowsCredentialTarget(std::string_view service, std::string_view account) {
  std::string out(service);
  out += ':';
  out += account;
  return out;
}

Result<WindowsCredential> WindowsGenericCredential(std::string_view target, std::string_view user,
                                                   std::string_view secret) {
  // Counts bytes, not characters: "é" in UTF-8 takes two. Exactly 2560 bytes pass and 2561 are
  // refused.
  if (secret.size() > kWindowsMaxCredentialBlob) {
    return Errorf("the secret is too big for the credential store: {} bytes, at most {}", secret.size(),
                  kWindowsMaxCredentialBlob);
  }
  WindowsCredential c;
  c.TargetName = std::string(target);
  c.UserName = std::string(user);
  c.CredentialBlob = std::string(secret);
  return c;
}

std::string WindowsCredentialSecret(std::string_view blob) { return std::string(blob); }

}  // namespace tavrel::platform
