/*
 * Opens a lock file in the preferences' folder and asks for an exclusive flock on it, so the open
 * descriptor carries the lock. On success the descriptor moves into the returned object, whose
 * destructor closes it and so lets the lock go. The text in the file serves only the message of a
 * second copy: the holder writes its process id there, and a copy that finds the lock taken reads
 * it.
 */
#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json_user_defaults.h"

namespace camdralox {

std::string InstanceLock::defaultFolder() {
    std::string const prefs = JsonUserDefaults::defaultPath();
    // /home/u/.config/CameraDralox/preferences.json gives /home/u/.config/CameraDralox.
    return prefs.substr(0, prefs.rfind('/'));
}

std::unique_ptr<InstanceLock> InstanceLock::take(std::string const& folder, Result& result, std::string& detail) {
    detail.clear();
    std::string reason;
    if (!make_private_folder(folder, reason)) {
        result = Result::Unavailable;
        detail = reason;
        return nullptr;
    }
    std::string const path = folder + "/instance.lock";
    // Not inherited by what the program starts, never through a link.
    int const fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        result = Result::Unavailable;
        detail = path + ": " + std::strerror(errno);
        return nullptr;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept before pread and close can change errno.
        int const error = errno;
        if (error == EWOULDBLOCK) {
            // The holder wrote its process id there.
            char text[32] = {};
            ssize_t const n = pread(fd, text, sizeof text - 1, 0);
            std::string holder = n > 0 ? std::string(text, size_t(n)) : std::string();
            // Drops the newline after the id. With nothing but blanks the search gives npos, npos
            // + 1 is 0, and the whole text goes.
            holder.erase(holder.find_last_not_of(" \n") + 1);
            if (holder.find_first_not_of("0123456789") != std::string::npos) holder.clear();
            result = Result::Held;
            detail = holder;
        } else {
            result = Result::Unavailable;
            detail = path + ": " + std::strerror(error);
        }
        close(fd);
        return nullptr;
    }
    std::string const pid = std::to_string(getpid()) + "\n";
    // Emptied first, or a shorter id would keep the tail of a longer old one. This runs under the
    // lock, so a losing copy cannot wipe the holder's id.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        // The lock holds all the same; only the second copy's message lacks the id.
    }
    result = Result::Taken;
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { close(fd_); }

}  // namespace camdralox
