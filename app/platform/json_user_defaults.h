// The application's user defaults as one JSON object in a file, by default
// $XDG_CONFIG_HOME/CameraDralox/preferences.json (~/.config when unset).
// Keys equal the kPrefs names. synchronize() writes the whole file anew
// (a temporary file in the same folder, flushed, then renamed over the old
// one), so a crash leaves the old or the new file, never half of one.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "prefs.h"

namespace camdralox {

class JsonUserDefaults : public UserDefaults {
public:
    // Reads the file when it exists. A file that is no JSON object is set
    // aside as "<file>.broken" (logged) at the first write, never overwritten.
    explicit JsonUserDefaults(std::string path = defaultPath());

    static std::string defaultPath();
    std::string const& path() const { return path_; }

    std::optional<Json::Value> value(std::string const& key) const override;
    void set(std::string const& key, Json::Value const& value) override;
    void remove(std::string const& key) override;
    std::vector<std::string> keys() const override;
    bool synchronize() override;

private:
    std::string path_;
    mutable std::mutex mutex_;
    std::map<std::string, Json::Value> values_;
    bool dirty_ = false;
    bool broken_ = false;
};

// Writes text to path through a temporary file in the same folder (mode
// 0600, flushed) renamed over it; false with a reason when that failed.
bool write_file_atomically(std::string const& path, std::string const& text, std::string& reason);
// The folder an XDG variable names when it holds an absolute path, else
// $HOME/fallback.
std::string xdg_folder(char const* variable, char const* fallback);

// Reads a JSON object from path without following a link there. Missing:
// the file does not exist. With mustBePrivate, a file that is not a regular
// file of this user with mode 0600 or tighter is Refused.
enum class JsonRead { Ok, Missing, Refused, Unreadable, NotAnObject };
JsonRead read_json_object(std::string const& path, bool mustBePrivate, Json::Value& out, std::string& reason);

// Makes folder (and its parents) with mode 0700 where missing; false when it
// cannot, or when it is not a folder of this user.
bool make_private_folder(std::string const& folder, std::string& reason);

}  // namespace camdralox
