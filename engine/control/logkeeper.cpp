// Log keeping: date prefixes, repeat folding, pruning by age and count,
// extracts written to private files and sent to storage.
#include "control/logkeeper.h"

#include <json/json.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/quarloxplat.h"
#include "net/ftpupload.h"
#include "net/storage.h"

namespace {

// Opens (making it 0700 when missing) one folder below dir without following
// a symbolic link; -1 on failure.
int logkeeper_open_below(int dir, std::string const& name) {
    // O_NOFOLLOW stops symbolic links but not "..", which would climb out of dir.
    if (name == "..") return -1;
    int fd = openat(dir, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && mkdirat(dir, name.c_str(), 0700) == 0) {
        // Opened again with the same flags, so a link put in place of the new folder is not
        // followed either.
        fd = openat(dir, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

// The folder at path, each of its components opened without following a
// symbolic link; -1 on failure.
int logkeeper_open_folder(std::string const& path) {
    // An empty path would otherwise fall through to the current folder.
    if (path.empty()) return -1;
    int fd = open(path[0] == '/' ? "/" : ".", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    size_t pos = 0;
    while (fd >= 0 && pos < path.size()) {
        size_t const slash = path.find('/', pos);
        // Takes one component at a time; empty ones and "." are skipped, so "/a//b/" opens only a
        // and then b.
        std::string const part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        if (part.empty() || part == ".") continue;
        // The next folder is opened relative to the current one, which can be closed only
        // afterwards. A failure makes fd -1 and ends the loop.
        int const next = logkeeper_open_below(fd, part);
        close(fd);
        fd = next;
    }
    return fd;
}

// Copies the file at from into file name of folder dir (0600), only into a
// plain file of its own: never through a symbolic link or a hard link to a
// file elsewhere, never into a FIFO; a partial file is removed.
bool logkeeper_copy_into(int dir, std::string const& name, std::string const& from) {
    int const in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int const out = quarlo::open_plain_file(dir, name.c_str(), true);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        ssize_t const n = read(in, buffer, sizeof buffer);
        // Zero is the end of the file and counts as success; a negative result is a read error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A short write counts as failure, so the copy is either complete or removed.
        ok = write(out, buffer, static_cast<size_t>(n)) == n;
    }
    close(in);
    if (out >= 0) {
        // close comes first in the expression so that it runs even after a failed copy; its own
        // error counts as well. If the target could not be opened, nothing is unlinked, which
        // leaves a file already there alone.
        ok = close(out) == 0 && ok;
        if (!ok) unlinkat(dir, name.c_str(), 0);
    }
    return ok;
}

}  // namespace

// The clock counts microseconds, as AddDateToLine and the age test in Clean expect.
LogKeeper::LogKeeper(std::function<int64_t()> clock) : clock_(clock ? std::move(clock) : [] { return Now(); }) {}

// Matches parts of words in any letter case, so "Tokens left: 3" counts too; Push then drops the
// whole line instead of masking it.
bool LogKeeper::HoldsSecret(char const* text) {
    static char const* const kLogKeeperSecretWords[] = {"signature", "token",      "secret",     "password",
                                                        "passwd",    "apikey",     "api_key",    "access_key",
                                                        "slicingkey", "authorization", "x-amz-credential"};
    for (char const* word : kLogKeeperSecretWords) {
        if (strcasestr(text, word) != nullptr) return true;
    }
    return false;
}

// Builds a prefix in local time with six digits of microseconds. Its width must stay constant,
// because AddMsg skips kPrefixLength characters to compare the texts alone.
std::string LogKeeper::AddDateToLine(char const* text, int64_t now) {
    time_t const seconds = static_cast<time_t>(now / 1000000);
    struct tm tm_local{};
    localtime_r(&seconds, &tm_local);
    char date[32];
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm_local);
    char line[1023];
    snprintf(line, sizeof(line), "%s.%06d: %s\n", date, static_cast<int>(now % 1000000), text);
    return line;
}

void LogKeeper::Push(char const* text) {
    if (text == nullptr || HoldsSecret(text)) return;
    int64_t const now = clock_();
    Line line{AddDateToLine(text, now), now};
    // Only the append is locked. Folding is left to AddMsg, which keeps logging threads from
    // waiting for it.
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    incoming_.push_back(std::move(line));
}

// Moves the waiting lines into lines_ and folds repeats. incoming_mutex_ covers only the swap, not
// lines_, so this method, Clean and the extracts must not overlap.
void LogKeeper::AddMsg() {
    std::vector<Line> batch;
    {
        std::lock_guard<std::mutex> lock(incoming_mutex_);
        batch.swap(incoming_);
    }
    for (Line& line : batch) {
        if (!lines_.empty() && lines_.back().text.compare(kPrefixLength, std::string::npos, line.text,
                                                          kPrefixLength, std::string::npos) == 0) {
            // The count stays pending, even across calls, until a different text arrives: A, A, A,
            // B is stored as A, "Last message repeated 2 times", B.
            repeats_++;
            continue;
        }
        if (repeats_ > 0) {
            std::string const note = "Last message repeated " + std::to_string(repeats_) + " times";
            // The note takes the time of the line that ended the run, not of the last repeat.
            lines_.push_back(Line{AddDateToLine(note.c_str(), line.time), line.time});
            repeats_ = 0;
        }
        lines_.push_back(std::move(line));
    }
}

// Removes from the front, the oldest end, until the first line is young enough and the count is
// within kMaxLines.
void LogKeeper::Clean() {
    int64_t const now = clock_();
    while (!lines_.empty() && (lines_.front().time < now - kMaxAge || lines_.size() > kMaxLines)) lines_.pop_front();
}

// Returns the path of the extract, or an empty string on failure with the file and folder removed.
// On success the caller has to remove both, as SendExtract does.
std::string LogKeeper::WriteExtract(int64_t start, int64_t end) const {
    // A private folder of our own, so nobody can plant or read the file.
    char const* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vusk-logs-XXXXXX";
    // mkdtemp and mkstemp write the final name into their argument, hence the writable, terminated
    // copies.
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr) {
        elog("[Command] Unable to make a folder for the log extract: %s", strerror(errno));
        return "";
    }
    std::string path = std::string(dir.data()) + "/extract-XXXXXX";
    std::vector<char> file(path.begin(), path.end());
    file.push_back('\0');
    int const fd = mkstemp(file.data());
    FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) close(fd);
        rmdir(dir.data());
        elog("[Command] Unable to write the log extract: %s", strerror(errno));
        return "";
    }
    bool ok = true;
    for (Line const& line : lines_) {
        // Both bounds are inclusive and a negative one is open: start -1 with end 500 takes
        // everything up to 500.
        if ((start >= 0 && line.time < start) || (end >= 0 && line.time > end)) continue;
        ok = ok && fwrite(line.text.data(), 1, line.text.size(), fp) == line.text.size();
    }
    // Buffered data may reach the disk only at fclose, so its result decides too; it is called
    // first so that the file is closed even after a failed write.
    ok = fclose(fp) == 0 && ok;
    if (!ok) {
        unlink(file.data());
        rmdir(dir.data());
        return "";
    }
    return file.data();
}

bool LogKeeper::SendExtract(std::string const& name, int64_t start, int64_t end,
                            std::function<bool(std::string const&)> const& send) const {
    // Checked before anything is written, since the name becomes a file or object name at the
    // destination.
    if (!quarlo::is_plain_name(name)) {
        elog("[Command] Refusing log file name [%s]: one path component expected", name.c_str());
        return false;
    }
    std::string const path = WriteExtract(start, end);
    if (path.empty()) return false;
    // send must report failure by returning false; an exception would skip the removal below.
    // UploadS3 therefore turns a thrown Error into false.
    bool const ok = send(path);
    unlink(path.c_str());
    // The folder can be removed only once the file in it is gone.
    rmdir(path.substr(0, path.find_last_of('/')).c_str());
    return ok;
}

bool LogKeeper::UploadS3(Json::Value storage_info, std::string const& name, int64_t start, int64_t end,
                         std::function<bool()> const& abort) const {
    return SendExtract(name, start, end, [&](std::string const& path) {
        try {
            // A null storage counts as a failed upload. The abort check is set before Upload so
            // that it applies to the whole transfer.
            std::unique_ptr<Storage> storage(Storage::FromStorageInfo("push", storage_info));
            if (storage != nullptr && abort) storage->SetAbortCheck(abort);
            return storage != nullptr && storage->Upload(path.c_str(), name.c_str(), 0);
        } catch (Error* e) {
            elog("[Command] Log upload failed: %s", e->what());
            delete e;
            return false;
        }
    });
}

bool LogKeeper::Upload(std::string const& name, int64_t start, int64_t end, quarlo::FtpFolder const& folder,
                       std::function<bool()> const& abort) const {
    return SendExtract(name, start, end, [&](std::string const& path) {
        int const rc = quarlo::ftp_upload_file(path.c_str(), name.c_str(), folder, abort);
        if (rc != 0) elog("[Command] Log upload by FTP failed (%d)", rc);
        return rc == 0;
    });
}

bool LogKeeper::UploadLocal(std::string const& folder, std::string const& vusk_id, std::string const& name,
                            int64_t start, int64_t end) const {
    // The identifier becomes a folder name, so it must be one path component; SendExtract checks
    // the file name itself.
    if (!quarlo::is_plain_name(vusk_id)) {
        elog("[Command] Refusing vusk identifier [%s]: one path component expected", vusk_id.c_str());
        return false;
    }
    return SendExtract(name, start, end, [&](std::string const& path) {
        int const base = logkeeper_open_folder(folder);
        // A failed base leaves dir at -1, which skips the copy and still reaches the common
        // clean-up below.
        int const dir = base >= 0 ? logkeeper_open_below(base, vusk_id) : -1;
        bool const ok = dir >= 0 && logkeeper_copy_into(dir, name, path);
        if (!ok) elog("[Command] Unable to store the log extract in %s/%s/%s: %s", folder.c_str(), vusk_id.c_str(),
                      name.c_str(), strerror(errno));
        if (dir >= 0) close(dir);
        if (base >= 0) close(base);
        return ok;
    });
}
