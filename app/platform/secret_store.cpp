/*
 * Keeps passwords by service name in one of two stores behind the same interface: the keyring
 * through libsecret, or a JSON file. make_secret_store() picks one at its call. In both, a
 * failure's text goes into the store's SecretStatusTexts, the code it gets is handed back as the
 * status, and message() turns that code into the text again; 0 means no failure. The file store
 * holds no items between calls: each operation loads the file under the mutex, and a change writes
 * all items back before the mutex is released.
 */
#include "secret_store.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
// The item count below reads object paths only (no item proxies).
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#undef SECRET_API_SUBJECT_TO_CHANGE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app_log.h"
#include "json_user_defaults.h"

namespace camdralox {

// Codes count up from 1, which leaves 0 for success. A text added twice gets two codes, so a code
// given out earlier keeps its meaning.
int SecretStatusTexts::add(std::string text) {
    std::lock_guard<std::mutex> g(mutex_);
    int const status = next_++;
    texts_[status] = std::move(text);
    return status;
}

std::string SecretStatusTexts::text(int status) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = texts_.find(status);
    return it != texts_.end() ? it->second : "unknown error " + std::to_string(status);
}

namespace {

SecretSchema const* camdralox_secret_schema() {
    // Static because the pointer to it is handed out. With SECRET_SCHEMA_NONE the schema's name
    // takes part in matching, so items stored under another name would not be found. The entry
    // with the null name ends the attribute list.
    static SecretSchema const schema = {"org.quarlo.CameraDralox.Password",
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Takes over the error and frees it; the caller must not use it afterwards. Null is allowed and
// gives the general text.
std::string secret_error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

bool LibsecretStore::reachable(std::string* reason) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        if (reason) *reason = "no session bus";
        return false;
    }
    GError* error = nullptr;
    // Opening a session as well shows that the service can exchange secrets, not just that a proxy
    // for it can be made.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        // Fetched even when the caller wants no reason, since this also frees the error.
        std::string const text = secret_error_text(error);
        if (reason) *reason = text;
        return false;
    }
    g_object_unref(service);
    return true;
}

SecretStore::Lookup LibsecretStore::lookup(std::string const& service, std::string& password, int& status) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(camdralox_secret_schema(), nullptr, &error, "service",
                                               service.c_str(), nullptr);
    status = 0;
    // Looked at before found, because a null password stands both for a failure and for no such
    // item.
    if (error != nullptr) {
        status = texts_.add(secret_error_text(error));
        return kFailed;
    }
    if (found == nullptr) return kNotFound;
    password = found;
    secret_password_free(found);
    return kFound;
}

int LibsecretStore::store(std::string const& service, std::string const& account, std::string const& password,
                          bool exists) {
    GError* error = nullptr;
    // Storing replaces only an item whose service and account both match. Going from account a to
    // account b would otherwise leave two items, and a lookup by service alone could return
    // either.
    if (exists) {
        // One item per service: an item of another account goes first.
        secret_password_clear_sync(camdralox_secret_schema(), nullptr, &error, "service", service.c_str(), nullptr);
        // Only the error counts here: the call's own result is also false when there was nothing
        // to clear.
        if (error != nullptr) return texts_.add(secret_error_text(error));
    }
    // The service serves twice, as the label a keyring program shows and as the attribute to
    // search by. The null at the end closes the attribute list.
    gboolean const ok = secret_password_store_sync(camdralox_secret_schema(), SECRET_COLLECTION_DEFAULT,
                                                   service.c_str(), password.c_str(), nullptr, &error, "service",
                                                   service.c_str(), "account", account.c_str(), nullptr);
    if (!ok || error != nullptr) return texts_.add(secret_error_text(error));
    return 0;
}

// Clears by service alone, whatever the account. A service without an item gives 0 as well.
int LibsecretStore::remove(std::string const& service) {
    GError* error = nullptr;
    secret_password_clear_sync(camdralox_secret_schema(), nullptr, &error, "service", service.c_str(), nullptr);
    if (error != nullptr) return texts_.add(secret_error_text(error));
    return 0;
}

int LibsecretStore::countItems(std::string const& service) {
    GError* error = nullptr;
    // No session is asked for, because counting reads no secret.
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (secretService == nullptr) {
        if (error != nullptr) g_error_free(error);
        return -1;
    }
    GHashTable* attributes = secret_attributes_build(camdralox_secret_schema(), "service", service.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    gboolean const ok = secret_service_search_for_dbus_paths_sync(secretService, camdralox_secret_schema(), attributes,
                                                                  nullptr, &unlocked, &locked, &error);
    g_hash_table_unref(attributes);
    g_object_unref(secretService);
    int n = -1;
    // Locked items count too and stay locked: two unlocked and one locked give 3. When the search
    // fails, n stays -1, which keeps failure apart from 0 items.
    if (ok) n = static_cast<int>((unlocked ? g_strv_length(unlocked) : 0) + (locked ? g_strv_length(locked) : 0));
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (error != nullptr) g_error_free(error);
    return n;
}

FileSecretStore::FileSecretStore(std::string path) : path_(std::move(path)) {}

std::string FileSecretStore::defaultPath() {
    return xdg_folder("XDG_DATA_HOME", ".local/share") + "/CameraDralox/secrets/secrets.json";
}

// Fills items with service to (account, password). A missing file is an empty store and not a
// failure, so the first store() can create it.
bool FileSecretStore::load(std::map<std::string, std::pair<std::string, std::string>>& items, int& status) {
    items.clear();
    Json::Value root;
    std::string reason;
    switch (read_json_object(path_, true, root, reason)) {
    case JsonRead::Missing:
        return true;
    case JsonRead::Ok:
        break;
    case JsonRead::Refused:
        status = texts_.add("the secret file is not a private file of this user");
        return false;
    case JsonRead::NotAnObject:
        status = texts_.add("the secret file is damaged");
        return false;
    default:
        status = texts_.add("cannot open the secret file: " + reason);
        return false;
    }
    for (auto const& service : root.getMemberNames()) {
        Json::Value const& item = root[service];
        // The const reference makes a missing member read as null instead of being added, so an
        // entry without a text password is passed over and the others still load.
        if (!item.isObject() || !item["password"].isString()) continue;
        // An account that is no text counts as none (asString would throw).
        Json::Value const& account = item["account"];
        items[service] = {account.isString() ? account.asString() : std::string(), item["password"].asString()};
    }
    return true;
}

// Writes the whole map, so it must hold what load() gave plus the change. Callers hold mutex_ from
// the load on, or two changes at once could lose one.
int FileSecretStore::save(std::map<std::string, std::pair<std::string, std::string>> const& items) {
    std::string reason;
    size_t const slash = path_.rfind('/');
    // A path without a folder part, or directly under the root, is refused, as no private folder
    // of its own could hold it.
    if (slash == std::string::npos || slash == 0 || !make_private_folder(path_.substr(0, slash), reason)) {
        return texts_.add("cannot make the secret folder: " + reason);
    }
    // make_private_folder leaves the mode of an existing folder alone, so one with 0755 is
    // narrowed here before the secrets are written.
    chmod(path_.substr(0, slash).c_str(), 0700);
    // An object even without items: after the last one is removed the file holds {}, which load()
    // accepts.
    Json::Value root(Json::objectValue);
    for (auto const& [service, item] : items) {
        root[service]["account"] = item.first;
        root[service]["password"] = item.second;
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    if (!write_file_atomically(path_, Json::writeString(w, root), reason)) {
        return texts_.add("cannot write the secret file: " + reason);
    }
    return 0;
}

// Reads the file anew, so a change made by another process is seen at the next lookup.
SecretStore::Lookup FileSecretStore::lookup(std::string const& service, std::string& password, int& status) {
    std::lock_guard<std::mutex> g(mutex_);
    std::map<std::string, std::pair<std::string, std::string>> items;
    status = 0;
    if (!load(items, status)) return kFailed;
    auto it = items.find(service);
    if (it == items.end()) return kNotFound;
    password = it->second.second;
    return kFound;
}

int FileSecretStore::store(std::string const& service, std::string const& account, std::string const& password,
                           bool exists) {
    std::lock_guard<std::mutex> g(mutex_);
    std::map<std::string, std::pair<std::string, std::string>> items;
    int status = 0;
    if (!load(items, status)) return status;  // a damaged file is kept, not overwritten
    // Adds an empty entry for a new service; its empty account then makes the next line take the
    // given one.
    auto& item = items[service];
    // An existing item keeps its account: with a stored and b given, exists true changes only the
    // password, exists false puts b in place of a.
    if (!exists || item.first.empty()) item.first = account;
    item.second = password;
    return save(items);
}

int FileSecretStore::remove(std::string const& service) {
    std::lock_guard<std::mutex> g(mutex_);
    std::map<std::string, std::pair<std::string, std::string>> items;
    int status = 0;
    if (!load(items, status)) return status;
    // Nothing to take out is success, and the file is not rewritten.
    if (items.erase(service) == 0) return 0;
    return save(items);
}

std::shared_ptr<SecretStore> make_secret_store() {
    char const* file = std::getenv("CAMDRALOX_SECRET_FILE");
    // Only an absolute path counts; an empty or relative value falls through to the keyring. The
    // keyring is not even tried when this file is named.
    if (file != nullptr && file[0] == '/') return std::make_shared<FileSecretStore>(file);
    std::string reason;
    if (LibsecretStore::reachable(&reason)) return std::make_shared<LibsecretStore>();
    std::string const path = FileSecretStore::defaultPath();
    elog("no Secret Service is reachable (%s); the password is kept unencrypted in %s (mode 0600)",
         reason.c_str(), path.c_str());
    return std::make_shared<FileSecretStore>(path);
}

}  // namespace camdralox
