/*
 * Wraps POSIX file calls and builds folder iteration, a tree walk and path splitting on them.
 * OpenFolder holds one directory stream plus a copy of its current entry, which the item methods
 * read until parseNextItem replaces it. The tree walk is made of such iterators, one per folder,
 * and the executable's folder comes from splitting its own path. Failures show as the C library's
 * return values, as false, or as exceptions from the OpenFolder constructor.
 */
#include "core/quarloxplat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quarlo {

FILE* fopen_utf8(char const* path, char const* mode) {
    if (path == nullptr || *path == '\0') return nullptr;
    return fopen(path, mode);
}

int fseek64(FILE* file, long long offset, int whence) { return fseeko(file, static_cast<off_t>(offset), whence); }

long long ftell64(FILE const* file) { return ftello(const_cast<FILE*>(file)); }

int rename_utf8(char const* from, char const* to) { return rename(from, to); }

int remove_utf8(char const* path) { return remove(path); }

int rmdir_utf8(char const* path) { return remove(path); }

int mkdir_utf8(char const* path) { return mkdir(path, 0700); }

int mkstemp(char* pathTemplate) { return ::mkstemp(pathTemplate); }

// Opens first and then checks the descriptor rather than the name, so the file that was checked is
// the file returned even if the name is changed in between.
int open_plain_file(int dir, char const* name, bool write, unsigned mode) {
    if (name == nullptr || *name == '\0') {
        errno = ENOENT;
        return -1;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end. O_TRUNC is left out on
    // purpose: it would empty a hard-linked file before the link count below could refuse it.
    int const flags = (write ? O_WRONLY | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int const fd = openat(dir, name, flags, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    struct stat st {};
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (write && st.st_nlink != 1) {
        error = EMLINK;
    } else if (write && ftruncate(fd, 0) != 0) {
        // Non-blocking mode served only the open; the other status flags are kept.
        error = errno;
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    if (error == 0) return fd;
    // close may change errno, so the saved error is put back after it.
    close(fd);
    errno = error;
    return -1;
}

struct OpenFolder::Private {
    std::string path;
    DIR* dir = nullptr;
    struct dirent entry {};
    bool hasItem = false;

    // Copies the next directory entry; false at the end or on a read error.
    bool readNext(bool* failed) {
        // readdir returns null both at the end and on an error; only errno tells them apart, and
        // it is left alone at the end, so it has to be cleared first.
        errno = 0;
        struct dirent* e = readdir(dir);
        if (e == nullptr) {
            if (failed != nullptr) *failed = errno != 0;
            hasItem = false;
            return false;
        }
        // Copied because the next readdir on this stream may overwrite the storage it returned.
        entry = *e;
        hasItem = true;
        return true;
    }
};

OpenFolder::OpenFolder(std::string const& path) : d_(new Private) {
    d_->path = path;
    d_->dir = opendir(path.c_str());
    if (d_->dir == nullptr) {
        // The destructor does not run when a constructor throws, so each failing path frees what
        // it has acquired.
        delete d_;
        throw std::runtime_error("opendir failed for \"" + path + "\"");
    }
    bool failed = false;
    if (!d_->readNext(&failed) && failed) {
        closedir(d_->dir);
        delete d_;
        throw std::runtime_error("readdir_r failed for \"" + path + "\"");
    }
}

OpenFolder::~OpenFolder() {
    if (d_->dir != nullptr) closedir(d_->dir);
    delete d_;
}

bool OpenFolder::parseNextItem() {
    if (d_->dir == nullptr) return false;
    return d_->readNext(nullptr);
}

bool OpenFolder::itemIsFolder() const {
    if (d_->dir == nullptr || !d_->hasItem) return false;
    if (d_->entry.d_type != DT_UNKNOWN) return d_->entry.d_type == DT_DIR;
    // Some file systems do not fill in the entry type; ask without following links.
    struct stat st;
    return lstat(itemPath().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string OpenFolder::itemName() const { return d_->hasItem ? std::string(d_->entry.d_name) : std::string(); }

std::string OpenFolder::itemPath() const { return d_->path + "/" + itemName(); }

std::string OpenFolder::folderPath() const { return d_->path; }

// Joining "a//" and "/b" gives "a/b". An a that is empty or all separators leaves just one, so "/"
// and "b" give "/b", and an empty b gives "a/".
std::string joinPaths(std::string const& a, std::string const& b, char separator) {
    size_t end = a.find_last_not_of(separator);
    size_t start = b.find_first_not_of(separator);
    std::string out = end == std::string::npos ? std::string() : a.substr(0, end + 1);
    out += separator;
    if (start != std::string::npos) out.append(b, start, std::string::npos);
    return out;
}

bool parseFilePath(std::string const& path, std::string& folder, std::string& file, char separator) {
    // The separator itself is dropped: "a/b" gives "a" and "b", "/x" gives an empty folder, and
    // "a/" gives an empty file, both with true.
    char const both[] = {separator, '/', '\0'};
    size_t pos = path.find_last_of(both);
    if (pos == std::string::npos) {
        folder.clear();
        file = path;
        return false;
    }
    folder = path.substr(0, pos);
    file = path.substr(pos + 1);
    return true;
}

bool getCurrentExecutablePath(std::string& path) {
    char buf[1024];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;  // error or did not fit
    // readlink adds no terminating null, so the length has to be passed.
    path.assign(buf, static_cast<size_t>(n));
    return true;
}

bool getCurrentExecutableFolder(std::string& folder) {
    std::string path;
    if (!getCurrentExecutablePath(path)) return false;
    std::string file;
    return parseFilePath(path, folder, file, '/');
}

// For a root r holding file a and folder d with file b, the visits are r/d/b, r/d, r/a, r. Each
// folder is listed in full before anything in it is visited, so visit may delete what it is given.
void fileTreeWalk(std::string const& root, void (*visit)(std::string const& path, bool isFolder)) {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    {
        // Only one folder is open at a time: this one closes before its subfolders open.
        OpenFolder folder(root);
        // An entry name is never empty, so an empty one means the stream had no item.
        for (bool item = !folder.itemName().empty(); item; item = folder.parseNextItem()) {
            std::string name = folder.itemName();
            if (folder.itemIsFolder()) {
                // Following "." or ".." would recurse without end.
                if (name != "." && name != "..") folders.push_back(folder.itemPath());
            } else {
                files.push_back(folder.itemPath());
            }
        }
    }
    for (auto const& f : folders) fileTreeWalk(f, visit);
    for (auto const& f : files) visit(f, false);
    visit(root, true);
}

}  // namespace quarlo
