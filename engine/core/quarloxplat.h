// Files and folders: C files by UTF-8 path, folders, a depth-first tree walk,
// path texts and the running executable's location.
#pragma once

#include <cstdio>
#include <string>

namespace quarlo {

// Paths are UTF-8 on this platform, so these pass straight to the C library.
FILE* fopen_utf8(char const* path, char const* mode);  // null for a null or empty path
int fseek64(FILE* file, long long offset, int whence);
long long ftell64(FILE const* file);
int rename_utf8(char const* from, char const* to);
int remove_utf8(char const* path);
int rmdir_utf8(char const* path);  // removes an empty folder, or a file
int mkdir_utf8(char const* path);  // owner-only permissions (0700)
// Creates and opens a unique file from a template ending in XXXXXX (rewritten
// in place); the descriptor, or -1.
int mkstemp(char* pathTemplate);
// Opens name (relative to the folder descriptor dir, or AT_FDCWD; a path
// works too) only when it is a plain file: never through a symbolic link,
// and never a FIFO, device or folder (the open itself does not wait). To
// write, a missing file is created (with mode, less the umask) and an
// existing one emptied, but one with another name elsewhere (a hard link) is
// refused. The descriptor, blocking and close-on-exec, or -1 with errno set.
int open_plain_file(int dir, char const* name, bool write, unsigned mode = 0600);

// Iterates the items of one folder, "." and ".." included, in the order of
// the directory stream. The first item is current after construction.
class OpenFolder {
public:
    // Throws std::runtime_error when the folder cannot be opened or read.
    explicit OpenFolder(std::string const& path);
    ~OpenFolder();
    OpenFolder(OpenFolder const&) = delete;
    OpenFolder& operator=(OpenFolder const&) = delete;

    // Moves to the next item; false at the end, on a read error or when closed.
    bool parseNextItem();
    // A symbolic link is not a folder.
    bool itemIsFolder() const;
    std::string itemName() const;
    std::string itemPath() const;  // folder path, "/", item name
    std::string folderPath() const;

private:
    struct Private;
    Private* d_;
};

// a without its trailing separators, one separator, b without its leading
// separators; the separator is always inserted.
std::string joinPaths(std::string const& a, std::string const& b, char separator = '/');
// Splits at the last separator or slash; false (and file = path) when there is none.
bool parseFilePath(std::string const& path, std::string& folder, std::string& file, char separator = '/');
bool getCurrentExecutablePath(std::string& path);
bool getCurrentExecutableFolder(std::string& folder);

// Visits a tree depth first, every folder's contents before the folder
// itself (the order in which a tree can be deleted). Symbolic links are
// reported as files and not followed. Throws std::runtime_error when a folder
// cannot be read.
void fileTreeWalk(std::string const& root, void (*visit)(std::string const& path, bool isFolder));

}  // namespace quarlo
