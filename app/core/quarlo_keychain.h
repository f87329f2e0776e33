// The one stored password (the account's API key). Class operations over a
// secret store that the platform layer provides; the password never goes to
// a log line, a sheet or the preferences.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace camdralox {

// A store of secrets keyed by service (and account). Statuses: 0 success,
// anything else a failure described by message(). Safe from any thread.
class SecretStore {
public:
    enum Lookup { kFound, kNotFound, kFailed };
    virtual ~SecretStore() = default;
    // The first item of the service, any account.
    virtual Lookup lookup(std::string const& service, std::string& password, int& status) = 0;
    // Adds an item (exists false) or replaces the data of the found one.
    virtual int store(std::string const& service, std::string const& account, std::string const& password,
                      bool exists) = 0;
    virtual int remove(std::string const& service) = 0;
    virtual std::string message(int status) const = 0;
};

class QuarloKeychain {
public:
    // Shows a modal "Keychain Error" alert with its message (on the main
    // thread: the platform layer sees to it).
    using AlertSink = std::function<void(std::string const& title, std::string const& message)>;

    // The store every operation uses and where alerts go; null store: every
    // lookup fails quietly and every change fails with an alert.
    static void setStore(std::shared_ptr<SecretStore> store);
    static std::shared_ptr<SecretStore> store();
    static void setAlertSink(AlertSink sink);

    static std::optional<std::string> GetPassword(std::string const& service);
    static bool SavePassword(std::string const& service, std::string const& password);
    static bool RemovePassword(std::string const& service);
    static std::string GetErrorMessage(int status);
};

}  // namespace camdralox
