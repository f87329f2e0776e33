#include "quarlo_keychain.h"

#include <mutex>
#include <utility>

#include "app_log.h"
#include "prefs.h"

namespace camdralox {
namespace {
struct KeychainState {
    std::mutex mutex;
    std::shared_ptr<SecretStore> store;
    QuarloKeychain::AlertSink alert;
};
KeychainState& keychain_state() {
    static KeychainState s;
    return s;
}
QuarloKeychain::AlertSink keychain_alert() {
    std::lock_guard<std::mutex> g(keychain_state().mutex);
    return keychain_state().alert;
}
void keychain_fail(char const* what, int status) {
    // The message names the operation and the store's reason, never the secret.
    std::string const message = std::string(what) + QuarloKeychain::GetErrorMessage(status);
    elog("%s", message.c_str());
    if (auto alert = keychain_alert()) alert("Keychain Error", message);
}
constexpr int kNoStoreStatus = -1;
}  // namespace

void QuarloKeychain::setStore(std::shared_ptr<SecretStore> store) {
    std::lock_guard<std::mutex> g(keychain_state().mutex);
    keychain_state().store = std::move(store);
}

std::shared_ptr<SecretStore> QuarloKeychain::store() {
    std::lock_guard<std::mutex> g(keychain_state().mutex);
    return keychain_state().store;
}

void QuarloKeychain::setAlertSink(AlertSink sink) {
    std::lock_guard<std::mutex> g(keychain_state().mutex);
    keychain_state().alert = std::move(sink);
}

std::optional<std::string> QuarloKeychain::GetPassword(std::string const& service) {
    auto s = store();
    if (!s) return std::nullopt;
    std::string password;
    int status = 0;
    if (s->lookup(service, password, status) != SecretStore::kFound) return std::nullopt;
    return password;
}

bool QuarloKeychain::SavePassword(std::string const& service, std::string const& password) {
    auto s = store();
    if (!s) {
        keychain_fail("Keychain Error ADDING password: ", kNoStoreStatus);
        return false;
    }
    std::string old;
    int status = 0;
    // A failed lookup is no error: the item is added.
    bool const exists = s->lookup(service, old, status) == SecretStore::kFound;
    status = s->store(service, kKeychainAccount, password, exists);
    if (status == 0) return true;
    keychain_fail(exists ? "Keychain Error UPDATING existing password: " : "Keychain Error ADDING password: ", status);
    return false;
}

bool QuarloKeychain::RemovePassword(std::string const& service) {
    auto s = store();
    if (!s) {
        keychain_fail("Error CLEARING keychain entry: ", kNoStoreStatus);
        return false;
    }
    int const status = s->remove(service);
    if (status == 0) return true;
    keychain_fail("Error CLEARING keychain entry: ", status);
    return false;
}

std::string QuarloKeychain::GetErrorMessage(int status) {
    if (status == kNoStoreStatus) return "no secret store is available";
    auto s = store();
    return s ? s->message(status) : "no secret store is available";
}

}  // namespace camdralox
