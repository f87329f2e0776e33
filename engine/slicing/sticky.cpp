#include "slicing/sticky.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/exception.h"

namespace quarlo {

char const* const kStickyFolder = "/tmp/livedralox";

}  // namespace quarlo

namespace {

std::atomic<bool> sticky_boundary_on{false};

// The host that reads the markers runs as the same user as the engine it
// drives, so the folder is private to that user.
constexpr mode_t kStickyFolderMode = 0700;

// Checks the id and makes sure the folder exists; returns the marker's file name.
std::string sticky_checked_name(std::string const& id, char const* suffix) {
    if (id == "__unset__") QZ_FAIL("'draloxID' must be set before start_blackout* methods");
    struct stat st {};
    if (lstat(quarlo::kStickyFolder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (mkdir(quarlo::kStickyFolder, kStickyFolderMode) != 0) {
            log("failed to make live dralox sticky blackout dir: (%s), blackout stickiness will not work.",
                quarlo::kStickyFolder);
        }
    }
    return quarlo::sticky_marker_name(id) + suffix;
}

// The folder, opened without following a link planted in its place; -1 when
// it cannot be opened.
class StickyFolder {
public:
    StickyFolder() : fd_(open(quarlo::kStickyFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~StickyFolder() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    StickyFolder(StickyFolder const&) = delete;
    StickyFolder& operator=(StickyFolder const&) = delete;

private:
    int fd_;
};

std::string sticky_path(std::string const& name) { return std::string(quarlo::kStickyFolder) + "/" + name; }

// Opens a marker inside the folder; a link in its place is not followed, and
// anything but a regular file (a FIFO would block the open, a device would
// be truncated) is refused. O_TRUNC empties the file once it is known to be one.
int sticky_open(StickyFolder const& folder, std::string const& name, int flags) {
    if (folder.fd() < 0) return -1;
    int const fd = openat(folder.fd(), name.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log("sticky marker %s is not a regular file, left alone", sticky_path(name).c_str());
        close(fd);
        return -1;
    }
    if ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sticky_remove(StickyFolder const& folder, std::string const& name) {
    if (folder.fd() >= 0) unlinkat(folder.fd(), name.c_str(), 0);
}

// A regular file (not a link) of that name exists in the folder.
bool sticky_exists(StickyFolder const& folder, std::string const& name) {
    struct stat st {};
    return folder.fd() >= 0 && fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

}  // namespace

namespace quarlo {

std::string sticky_marker_name(std::string const& id) {
    std::string out;
    out.reserve(id.size());
    for (char c : id) {
        switch (c) {
            case '*': out += "_star_"; break;
            case '/': out += "_slash_"; break;
            case '.': out += "_period_"; break;
            case '~': out += "_tilde_"; break;
            case '\\': out += "_backslash_"; break;
            case '<': out += "_lessthan_"; break;
            case '>': out += "_greaterthan_"; break;
            case ' ': out += "_"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string stickyFilePath(std::string const& id) { return sticky_path(sticky_checked_name(id, "_blackout2")); }

std::string stickyBoundaryFilePath(std::string const& id) {
    return sticky_path(sticky_checked_name(id, "_boundary"));
}

}  // namespace quarlo

void QZSetBlackoutSticky(bool on, std::string id) {
    std::string const name = sticky_checked_name(id, "_blackout2");
    StickyFolder folder;
    if (!on) {
        sticky_remove(folder, name);
        return;
    }
    int const fd = sticky_open(folder, name, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        elog("WARNING: Failed to touch blackout sticky file [%s]. Check Permissions.", sticky_path(name).c_str());
        return;
    }
    close(fd);
}

bool QZBlackoutSticky(std::string id) {
    std::string const name = sticky_checked_name(id, "_blackout2");
    std::string const legacy = name.substr(0, name.size() - 1);
    StickyFolder folder;
    struct stat st {};
    if (folder.fd() >= 0 && fstatat(folder.fd(), legacy.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        sticky_remove(folder, legacy);
        return false;
    }
    return sticky_exists(folder, name);
}

void QZSetBoundaryStickiness(bool on) { sticky_boundary_on = on; }

bool QZBoundarySticky(std::string id, std::string& type) {
    if (!sticky_boundary_on) return false;
    std::string const name = sticky_checked_name(id, "_boundary");
    StickyFolder folder;
    int const fd = sticky_open(folder, name, O_RDONLY);
    if (fd < 0) return true;
    char text[1024];
    size_t got = 0;
    while (got < sizeof text - 1) {
        ssize_t const n = read(fd, text + got, sizeof text - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text[got] = '\0';
    type = text;  // up to the first NUL
    return true;
}

void QZSetStickyBoundary(std::string id, std::string type) {
    std::string ignored;
    bool const sticky = QZBoundarySticky(id, ignored);
    std::string const name = sticky_checked_name(id, "_boundary");
    StickyFolder folder;
    if (!sticky || type.empty()) {
        sticky_remove(folder, name);
        return;
    }
    int const fd = sticky_open(folder, name, O_WRONLY | O_CREAT | O_TRUNC);
    bool written = fd >= 0;
    for (size_t done = 0; written && done < type.size();) {
        ssize_t const n = write(fd, type.data() + done, type.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    if (!written) {
        elog("WARNING: Failed to touch boundary sticky file [%s]. Check Permissions.", sticky_path(name).c_str());
    }
}
