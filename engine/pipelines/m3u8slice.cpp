// HLS slices: download with retries, the local slice cache, key attributes
// and the process-wide key cache, and the reader the TS converter reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstring>
#include <stdexcept>

#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/sha256.h"
#include "pipelines/m3u8demux.h"

std::map<std::string, std::string> SliceInfo::keys;
std::mutex SliceInfo::keysLock;
std::atomic<int> SliceInfo::retryPauseDefaultMs{5000};
std::atomic<int> SliceInfo::attemptTimeoutDefaultMs{16000};

namespace {

std::mutex slice_cache_lock;
std::string slice_dev_folder = "/tmp/m3u8draloxcache/";
std::string slice_folder = "/mnt/m3u8draloxcache/";
std::atomic<unsigned> slice_temp_counter{0};
std::atomic<long long> slice_cache_limit{SliceInfo::kDefaultCacheLimit};
// Bytes this process cached since it last kept the folder within its limit;
// the first write of the process looks at the folder at once.
std::atomic<long long> slice_cached_since_prune{LLONG_MAX / 2};

// A cache file's name: the 64 hex digits of a digest, or a temporary file
// of one (digest ".part." ...).
bool slice_cache_name(std::string const& name, bool& temporary) {
    if (name.size() < 64) return false;
    for (size_t i = 0; i < 64; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) return false;
    }
    temporary = name.size() > 64;
    return !temporary || name.compare(64, 6, ".part.") == 0;
}

constexpr size_t kSliceLongestPath = 1023;

bool slice_write_all(int fd, unsigned char const* bytes, size_t length) {
    while (length > 0) {
        ssize_t const n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

long SliceReader::ReadBytes(unsigned char* destination, long count) {
    long const n = std::max(0L, std::min(count, size - position));
    if (n > 0) std::memcpy(destination, data + position, static_cast<size_t>(n));
    position += n;
    return n;
}

long SliceReader::BytesLeft() { return size - position; }

void SliceReader::Point(unsigned char const* bytes, long length) {
    data = bytes;
    size = length;
    position = 0;
}

SliceInfo::SliceInfo(std::string u, std::string k, double d, bool disc, uint64_t pos, uint64_t sequence)
    : url(std::move(u)), keyLine(std::move(k)), duration(d), discontinuity(disc), position(pos) {
    SetIV(0, sequence + pos);
}

SliceInfo::~SliceInfo() {
    QuarloFree(data);
    QuarloFree(key);
}

void SliceInfo::SetKey(unsigned char const* bytes, size_t n) {
    QuarloFree(key);
    key = static_cast<unsigned char*>(QuarloMalloc(16));
    std::memset(key, 0, 16);
    std::memcpy(key, bytes, std::min<size_t>(n, 16));
}

void SliceInfo::SetIV(uint64_t high, uint64_t low) {
    for (int i = 0; i < 8; ++i) {
        IV[7 - i] = static_cast<unsigned char>(high >> (8 * i));
        IV[15 - i] = static_cast<unsigned char>(low >> (8 * i));
    }
}

void SliceInfo::SetCacheFolders(std::string const& devFolder, std::string const& folder) {
    std::lock_guard<std::mutex> hold(slice_cache_lock);
    slice_dev_folder = devFolder.empty() ? "/tmp/m3u8draloxcache/" : devFolder;
    slice_folder = folder.empty() ? "/mnt/m3u8draloxcache/" : folder;
}

std::string SliceInfo::CacheFolder(bool dev) {
    std::string folder;
    {
        std::lock_guard<std::mutex> hold(slice_cache_lock);
        folder = dev ? slice_dev_folder : slice_folder;
    }
    std::string bare = folder;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    struct stat st {};
    // lstat: a link planted in the folder's place is not followed.
    if (::lstat(bare.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        elog("[M3u8Demux] Not caching slices in %s: it belongs to another user or others may write to it",
             bare.c_str());
        return "";
    }
    return bare + "/";
}

std::string SliceInfo::CachePath(bool dev) const {
    // The whole URL, query included, named by its digest: two URLs never
    // share a file (a CDN's token may select the segment), and no URL can
    // name a path outside the folder.
    if (url.empty()) return "";
    char digest[65] = {};
    sha256digest(reinterpret_cast<unsigned char const*>(url.data()), static_cast<unsigned long>(url.size()), digest);
    std::string const folder = CacheFolder(dev);
    if (folder.empty() || folder.size() + 64 > kSliceLongestPath) return "";
    return folder + digest;
}

void SliceInfo::SetCacheLimit(long long bytes) { slice_cache_limit = bytes > 0 ? bytes : kDefaultCacheLimit; }

long long SliceInfo::CacheLimit() { return slice_cache_limit.load(); }

void SliceInfo::PruneCache(std::string const& folder, long long limit) {
    struct Entry {
        struct timespec used;
        long long size;
        std::string path;
    };
    std::vector<Entry> entries;
    long long total = 0;
    time_t const now = ::time(nullptr);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
        bool temporary = false;
        if (!slice_cache_name(e->d_name, temporary)) continue;
        std::string const path = folder + e->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A temporary file an ended writer left (an hour is longer than any
        // write of one slice).
        if (temporary) {
            if (now - st.st_mtime > 3600) ::unlink(path.c_str());
            continue;
        }
        entries.push_back({st.st_mtim, static_cast<long long>(st.st_size), path});
        total += st.st_size;
    }
    ::closedir(dir);
    if (total <= limit) return;
    // The least recently used first (a read marks a file used).
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    size_t removed = 0;
    for (Entry const& e : entries) {
        if (total <= limit) break;
        // Another job may have removed it first: its bytes are gone as well.
        if (::unlink(e.path.c_str()) == 0 || errno == ENOENT) {
            total -= e.size;
            ++removed;
        }
    }
    log("[M3u8Demux] Removed %zu cached slices from %s to keep it within %lld bytes", removed, folder.c_str(), limit);
}

bool SliceInfo::ReadCacheFile(std::string const& path, std::string& bytes) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Used now: the cache keeps what is used and lets go of the rest first.
    ::futimens(fd, nullptr);
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= m3u8::kSliceLimit;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t const n = ::read(fd, &bytes[got], bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == bytes.size();
    }
    ::close(fd);
    return ok;
}

bool SliceInfo::WriteCacheFile(std::string const& path, unsigned char const* bytes, size_t length) {
    // Each writer has its own temporary file, so two jobs writing one slice
    // leave one whole file behind whichever renames last.
    std::string const temp = path + ".part." + std::to_string(::getpid()) + "." + std::to_string(slice_temp_counter++);
    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool const written = slice_write_all(fd, bytes, length);
    bool const closed = ::close(fd) == 0;
    if (written && closed && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

void SliceInfo::StoreInCache(bool dev) {
    if (!downloaded || data == nullptr || length <= 0) return;
    downloaded = false;  // once
    std::string const path = CachePath(dev);
    if (path.empty() || !WriteCacheFile(path, data, static_cast<size_t>(length))) return;
    // The folder is looked at after every sixteenth of the limit written.
    long long const limit = slice_cache_limit.load();
    if (slice_cached_since_prune.fetch_add(length) + length >= limit / 16) {
        slice_cached_since_prune = 0;
        PruneCache(path.substr(0, path.rfind('/') + 1), limit);
    }
}

void SliceInfo::DropFromCache(bool dev) {
    if (!cached) return;
    cached = false;
    std::string const path = CachePath(dev);
    if (!path.empty() && ::unlink(path.c_str()) == 0) log("Removed the cached file of %s: it is no media", url.c_str());
}

void SliceInfo::ReadKeyLine() {
    if (keyLine.empty() || !keyURI.empty()) return;
    std::vector<std::string> attributes;
    {
        std::string part;
        size_t start = 0;
        while (start <= keyLine.size()) {
            size_t end = keyLine.find(',', start);
            if (end == std::string::npos) end = keyLine.size();
            part = keyLine.substr(start, end - start);
            m3u8::trim(part);
            attributes.push_back(part);
            start = end + 1;
        }
    }
    for (std::string const& attr : attributes) {
        if (attr.rfind("METHOD=", 0) == 0) {
            std::string const method = attr.substr(7);
            if (method == "NONE") {
                keyLine.clear();
                return;
            }
            if (method != "AES-128") QZ_FAIL("Unsupported encryption method");
        } else if (attr.rfind("URI=", 0) == 0) {
            std::string uri = attr.substr(4);
            m3u8::trim(uri);
            if (!uri.empty() && uri[0] == '"') {
                uri = uri.size() >= 2 ? uri.substr(1, uri.size() - 2) : "";
                m3u8::trim(uri);
            }
            // A relative key URI is relative to its media playlist.
            keyURI = (uri.empty() || base.empty()) ? uri : m3u8::AbsoluteURL(base, uri);
        } else if (attr.rfind("IV=0x", 0) == 0 || attr.rfind("IV=0X", 0) == 0) {
            if (!m3u8::ParseIV(attr.substr(5), IV)) QZ_FAIL("Unsupported IV: %s", attr.c_str());
        }
    }
}

void SliceInfo::FetchKey(VuskCurl& http) {
    if (keyURI.empty() || key != nullptr) return;
    std::string fetched;
    {
        std::lock_guard<std::mutex> hold(keysLock);
        auto const it = keys.find(keyURI);
        if (it != keys.end()) fetched = it->second;
    }
    if (fetched.empty()) {
        // Fetched without the lock, so a slow key server holds no other job;
        // two jobs may then both fetch one key, and the first entry stays.
        // The slice's own time-out: a key server that never answers would
        // otherwise hold the source for good.
        m3u8::Fetched const got = m3u8::Get(http, keyURI, attemptTimeoutMs, m3u8::kKeyLimit, allowFile);
        if (got.status != 200) {
            elog("[M3u8Demux] The key %s: %s", keyURI.c_str(), got.problem.c_str());
            QZ_FAIL("Unable to get key %s: %s", keyURI.c_str(), got.problem.c_str());
        }
        fetched = http->response();
        if (fetched.size() != 16) {
            elog("[M3u8Demux] The key %s holds %zu bytes, not 16", keyURI.c_str(), fetched.size());
            QZ_FAIL("Unable to get key %s: it holds %zu bytes, not 16", keyURI.c_str(), fetched.size());
        }
        std::lock_guard<std::mutex> hold(keysLock);
        auto& entry = keys[keyURI];
        if (entry.empty()) entry = fetched;
        fetched = entry;
    }
    SetKey(reinterpret_cast<unsigned char const*>(fetched.data()), 16);
}

unsigned char* SliceInfo::Download(VuskCurl& http, bool dev) {
    if (data != nullptr) return data;
    std::string const path = CachePath(dev);
    std::string cached;
    if (!path.empty() && ReadCacheFile(path, cached)) {
        log("using cached file for %s", url.c_str());
        length = static_cast<int>(cached.size());
        data = static_cast<unsigned char*>(QuarloMalloc(cached.size()));
        std::memcpy(data, cached.data(), cached.size());
        this->cached = true;
    } else {
        if (!m3u8::ProtocolAllowed(url, allowFile)) {
            elog("[M3u8Demux] Refusing a slice that is not http or https: %s", url.c_str());
            throw std::runtime_error(url + ": not an http or https address");
        }
        log("Downloading %s", url.c_str());
        m3u8::Fetched got;
        got.problem = "the job ended";
        auto const over = [this] { return stopped && stopped(); };
        int64_t const began = MonotonicTime();
        int tried = 0;
        for (int attempt = 0; attempt < attempts && got.status != 200 && !over(); ++attempt) {
            got = m3u8::Get(http, url, attemptTimeoutMs, m3u8::kSliceLimit, allowFile);
            ++tried;
            if (got.status != 200 && !over()) {
                // Said as it happens: a slice that never comes costs the job
                // every attempt's time-out and pause before it gives up.
                elog("[M3u8Demux] %s: attempt %d of %d failed after %.1f s: %s", url.c_str(), attempt + 1, attempts,
                     static_cast<double>(MonotonicTime() - began) / 1e6, got.problem.c_str());
                log("Error downloading slice, will retry");
                // In short steps, so that an aborted job does not wait it out.
                int64_t const until = MonotonicTime() + static_cast<int64_t>(retryPauseMs) * 1000;
                for (int64_t now = MonotonicTime(); now < until && !over(); now = MonotonicTime()) {
                    Sleep(static_cast<int>(std::min<int64_t>(50, (until - now + 999) / 1000)));
                }
            }
        }
        if (got.status != 200) {
            if (tried > 0 && !over()) {
                elog("[M3u8Demux] Giving up on %s after %d attempts in %.1f s: %s", url.c_str(), tried,
                     static_cast<double>(MonotonicTime() - began) / 1e6, got.problem.c_str());
            }
            throw std::runtime_error(url + ": " + got.problem);
        }
        std::string const& body = http->response();
        length = static_cast<int>(body.size());
        data = static_cast<unsigned char*>(QuarloMalloc(std::max<size_t>(body.size(), 1)));
        std::memcpy(data, body.data(), body.size());
        downloaded = true;
    }
    ReadKeyLine();
    FetchKey(http);
    return data;
}
