/*
 * Keeps the preferences as a map in memory that is filled once from the file in the constructor
 * and written back as a whole by synchronize(). Changes only mark the map dirty, so they reach the
 * disk at the next synchronize() and not before. One mutex guards the map and both flags, also
 * during the write. The free functions do the file work (private folders, checked reading,
 * replacing a file by rename) and report failure through a reason text.
 */
#include "json_user_defaults.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app_log.h"

namespace camdralox {

bool make_private_folder(std::string const& folder, std::string& reason) {
    if (folder.empty()) {
        reason = "no folder";
        return false;
    }
    // Starts after the leading slash, so no empty name is made. For /home/u/.config the parts are
    // /home, /home/u and, once find gives npos, the whole path.
    size_t pos = 1;
    while (true) {
        pos = folder.find('/', pos);
        std::string const part = folder.substr(0, pos);
        // EEXIST is also the answer when a plain file has that name; the check after the loop
        // catches this for the last part.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = part + ": " + std::strerror(errno);
            return false;
        }
        if (pos == std::string::npos) break;
        ++pos;
    }
    struct stat st {};
    // lstat looks at the last part itself, so a link to a folder is refused even when its target
    // belongs to the user. The owners of the parents are not checked.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        reason = folder + ": not a folder of this user";
        return false;
    }
    return true;
}

bool write_file_atomically(std::string const& path, std::string const& text, std::string& reason) {
    std::string tmp = path + ".XXXXXX";
    // mkstemp puts the real name into tmp, which the rename and unlink below need. Being in the
    // same folder keeps the rename within one file system.
    int const fd = mkstemp(tmp.data());  // O_EXCL, mode 0600
    if (fd < 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    // write may take only part of the text, so each round goes on from done. An empty text skips
    // the loop and gives an empty file.
    while (done < text.size()) {
        ssize_t const n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    int const savedErrno = errno;
    // Flushed before the rename, so the final name does not come to point at contents that are not
    // on the disk yet.
    ok = ok && fsync(fd) == 0;
    // close stands first in the condition so that it runs after a failure too.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    reason = path + ": " + std::strerror(ok ? errno : savedErrno);
    unlink(tmp.c_str());
    return false;
}

std::string xdg_folder(char const* variable, char const* fallback) {
    char const* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
    char const* home = std::getenv("HOME");
    // Without HOME the result starts at the root, as in /.config.
    return std::string(home != nullptr ? home : "") + "/" + fallback;
}

JsonRead read_json_object(std::string const& path, bool mustBePrivate, Json::Value& out, std::string& reason) {
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A link at path makes open fail with another error than ENOENT, so it counts as
        // Unreadable and not as Missing.
        if (errno == ENOENT) return JsonRead::Missing;
        reason = std::strerror(errno);
        return JsonRead::Unreadable;
    }
    struct stat st {};
    // fstat asks about the opened file, so what is checked is what gets read even if the name is
    // replaced meanwhile. The mask 077 covers group and others: 0640 leaves 040 and is refused,
    // 0600 leaves 0.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (mustBePrivate && (st.st_uid != geteuid() || (st.st_mode & 077) != 0))) {
        close(fd);
        reason = "not a private file of this user";
        return JsonRead::Refused;
    }
    // No further block is added once 16 MiB are held, which bounds the memory a huge file can
    // take.
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (16u << 20)) text.append(buf, static_cast<size_t>(n));
    close(fd);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &out, &reason);
    } catch (Json::Exception const&) {
        // The reader raises instead of answering false for nesting deeper
        // than it goes: that file is as damaged as one that does not parse.
    }
    // An array or a bare number parses but has no keys to look up, so it is turned down like a
    // damaged file.
    if (!parsed || !out.isObject()) {
        reason = "no JSON object";
        return JsonRead::NotAnObject;
    }
    return JsonRead::Ok;
}

std::string JsonUserDefaults::defaultPath() { return xdg_folder("XDG_CONFIG_HOME", ".config") + "/CameraDralox/preferences.json"; }

JsonUserDefaults::JsonUserDefaults(std::string path) : path_(std::move(path)) {
    Json::Value root;
    std::string reason;
    // The preferences need not be private, hence false; a file readable by others is still loaded.
    switch (read_json_object(path_, false, root, reason)) {
    case JsonRead::Missing:
        return;
    case JsonRead::Ok:
        for (auto const& key : root.getMemberNames()) values_[key] = root[key];
        return;
    case JsonRead::NotAnObject:
        broken_ = true;
        elog("the preferences %s are no JSON object; they are kept as %s.broken and the defaults used",
             path_.c_str(), path_.c_str());
        return;
    default:
        broken_ = true;
        elog("cannot read the preferences %s (%s); starting without them", path_.c_str(),
             reason.c_str());
        return;
    }
}

std::optional<Json::Value> JsonUserDefaults::value(std::string const& key) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void JsonUserDefaults::set(std::string const& key, Json::Value const& value) {
    std::lock_guard<std::mutex> g(mutex_);
    values_[key] = value;
    dirty_ = true;
}

void JsonUserDefaults::remove(std::string const& key) {
    std::lock_guard<std::mutex> g(mutex_);
    // Removing a key that is not there leaves the file as it is.
    if (values_.erase(key) > 0) dirty_ = true;
}

std::vector<std::string> JsonUserDefaults::keys() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out;
    for (auto const& [k, v] : values_) out.push_back(k);
    return out;
}

// A failed write leaves dirty_ set, so the next call tries again.
bool JsonUserDefaults::synchronize() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!dirty_) return true;
    std::string reason;
    size_t const slash = path_.rfind('/');
    // A bare file name, or a file directly under the root, has no folder to make.
    if (slash != std::string::npos && slash > 0 && !make_private_folder(path_.substr(0, slash), reason)) {
        elog("cannot write the preferences: %s", reason.c_str());
        return false;
    }
    if (broken_) {
        // Keep what could not be read; a later write must not destroy it.
        std::string const aside = path_ + ".broken";
        // ENOENT means the file has gone since it was read, so nothing is left to keep.
        if (rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
            elog("cannot set the unreadable preferences aside (%s); not writing them",
                 std::strerror(errno));
            return false;
        }
        // Cleared only after the rename; otherwise the next write would move the good new file
        // aside.
        broken_ = false;
    }
    // Made an object from the start, so an empty map is written as {} and not as null, which the
    // next start would take for a broken file.
    Json::Value root(Json::objectValue);
    for (auto const& [k, v] : values_) root[k] = v;
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    if (!write_file_atomically(path_, Json::writeString(w, root) + "\n", reason)) {
        elog("cannot write the preferences: %s", reason.c_str());
        return false;
    }
    dirty_ = false;
    return true;
}

}  // namespace camdralox
