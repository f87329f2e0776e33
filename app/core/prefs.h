// The application's stored preferences: the user-defaults keys (each key's
// text equals its name), the login parameter keys and the user-defaults store
// the controller and the capture session write to.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace camdralox {

inline constexpr char kPrefsRememberMe[] = "kPrefsRememberMe";
inline constexpr char kPrefsUsername[] = "kPrefsUsername";
inline constexpr char kPrefsDraloxId[] = "kPrefsDraloxId";
inline constexpr char kPrefsPassword[] = "kPrefsPassword";
inline constexpr char kPrefsQualityLevel[] = "kPrefsQualityLevel";
inline constexpr char kPrefsVideoSetting[] = "kPrefsVideoSetting";
inline constexpr char kPrefsVideoDevice[] = "kPrefsVideoDevice";
inline constexpr char kPrefsAudioDevice[] = "kPrefsAudioDevice";
inline constexpr char kPrefsContainerID[] = "kPrefsContainerID";

// Keys of the login parameter dictionary.
inline constexpr char kUsernameKey[] = "username";
inline constexpr char kPasswordKey[] = "password";
inline constexpr char kDraloxIdKey[] = "draloxId";
inline constexpr char kRememberMeKey[] = "rememberMe";

// The secret store's service name and the account of its one item.
inline constexpr char kAppName[] = "QuarloCameraDralox";
inline constexpr char kKeychainAccount[] = "Saved In App Preferences";

// The login parameters as the login screen builds them.
struct LoginParameters {
    std::string username;
    std::string password;
    std::string draloxId;
    bool rememberMe = false;
};

// The application's user-defaults store. Implementations are safe to call
// from any thread.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    virtual std::optional<Json::Value> value(std::string const& key) const = 0;
    virtual void set(std::string const& key, Json::Value const& value) = 0;
    virtual void remove(std::string const& key) = 0;
    virtual std::vector<std::string> keys() const = 0;
    // Writes the store out; false when that failed (logged).
    virtual bool synchronize() = 0;

    std::string string(std::string const& key) const {
        auto v = value(key);
        return v && v->isString() ? v->asString() : std::string();
    }
    bool boolean(std::string const& key) const {
        auto v = value(key);
        return v && (v->isBool() || v->isNumeric()) && v->asBool();
    }
};

}  // namespace camdralox
