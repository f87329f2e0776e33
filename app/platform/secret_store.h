// The secret stores of the platform layer: the session's keyring through
// libsecret (the Secret Service), and, where no Secret Service is reachable,
// a file of mode 0600 in a folder of mode 0700. The file is not encrypted:
// with no keyring its key would lie beside it under the same user.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quarlo_keychain.h"

namespace camdralox {

// Turns failure texts into status codes and back, for the stores below.
class SecretStatusTexts {
public:
    int add(std::string text);
    std::string text(int status) const;

private:
    mutable std::mutex mutex_;
    std::map<int, std::string> texts_;
    int next_ = 1;
};

class LibsecretStore : public SecretStore {
public:
    // True when a Secret Service answers on the session bus.
    static bool reachable(std::string* reason = nullptr);

    Lookup lookup(std::string const& service, std::string& password, int& status) override;
    int store(std::string const& service, std::string const& account, std::string const& password,
              bool exists) override;
    int remove(std::string const& service) override;
    std::string message(int status) const override { return texts_.text(status); }
    // How many items the service has; -1 when the search failed.
    int countItems(std::string const& service);

private:
    SecretStatusTexts texts_;
};

class FileSecretStore : public SecretStore {
public:
    explicit FileSecretStore(std::string path);
    static std::string defaultPath();

    Lookup lookup(std::string const& service, std::string& password, int& status) override;
    int store(std::string const& service, std::string const& account, std::string const& password,
              bool exists) override;
    int remove(std::string const& service) override;
    std::string message(int status) const override { return texts_.text(status); }

private:
    // The file's items, or false with a status when it cannot be read.
    bool load(std::map<std::string, std::pair<std::string, std::string>>& items, int& status);
    int save(std::map<std::string, std::pair<std::string, std::string>> const& items);

    std::string path_;
    std::mutex mutex_;
    SecretStatusTexts texts_;
};

// The application's store: the file named by CAMDRALOX_SECRET_FILE when
// set (tests), else the keyring, else the fallback file (logged once).
std::shared_ptr<SecretStore> make_secret_store();

}  // namespace camdralox
