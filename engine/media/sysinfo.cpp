/*
 * Gathers memory, load, processor, system-name and address figures for status texts, and sets up
 * libcurl and FFmpeg for the process. The SysInfo getters read a /proc or os-release text whole,
 * hand it to a parser in detail, and format the result into a buffer of the object, so a returned
 * pointer lives no longer than the object. GetMem and GetCPU reuse their last text until the
 * refresh interval has passed, and a failed reading leaves the time stamp alone so that the next
 * call tries again. The library set-up is separate from this: it is guarded by one process-wide
 * mutex and may run again after a cleanup.
 */
#include "media/sysinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/sha1.h"
#include "core/threadbase.h"
#include "core/utils.h"

namespace {

constexpr int64_t kRefreshInterval = 5000000;  // microseconds

// Guards both variables below; hold it for any access to either.
std::mutex g_init_mutex;
bool initCalled = false;
// Counts completed set-ups and is not reset by LibVuskCleanup, so init, cleanup, init leaves 2
// here.
int g_start_count = 0;

}  // namespace

namespace quarlo {

namespace detail {

// The whole of a small text file; /proc files report no size, so read to the end.
bool read_small_file(char const* path, std::string& out) {
    // False means only that the file could not be opened; an empty file gives true and an empty
    // text.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Value of "Key:   1234 kB" in a /proc/<pid>/status text.
bool kib_field(std::string const& text, char const* key, uint64_t& value) {
    std::istringstream lines(text);
    std::string line;
    size_t key_len = std::strlen(key);
    while (std::getline(lines, line)) {
        // The colon right after the key is what makes the match exact: without it a key would also
        // match a longer name that begins with it. The size test comes first so that line[key_len]
        // is never read past the end.
        if (line.compare(0, key_len, key) != 0 || line.size() <= key_len || line[key_len] != ':') continue;
        std::istringstream fields(line.substr(key_len + 1));
        unsigned long long kib = 0;
        // A matching line without a number ends the search; later lines are not tried.
        if (!(fields >> kib)) return false;
        value = kib;
        return true;
    }
    return false;
}

// One os-release value: quotes removed and backslash escapes resolved.
std::string os_release_value(std::string const& raw) {
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // Outside quotes either mark opens a quoted run; inside one only the same mark closes it,
        // so "it's" in double quotes keeps its apostrophe.
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
            value += raw[++i];
        } else {
            value += c;
        }
    }
    return value;
}

bool parse_proc_status(std::string const& text, uint64_t& virt_kib, uint64_t& resident_kib) {
    // Both figures go into locals first, so the caller's values stay untouched when either field
    // is missing.
    uint64_t virt = 0;
    uint64_t resident = 0;
    if (!kib_field(text, "VmSize", virt) || !kib_field(text, "VmRSS", resident)) return false;
    virt_kib = virt;
    resident_kib = resident;
    return true;
}

bool parse_proc_stat(std::string const& text, uint64_t& idle, uint64_t& total) {
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice";
    // guest time is already counted in user and nice.
    std::istringstream in(text);
    std::string label;
    // Only the summary line for the whole host is accepted; a per-core label such as "cpu0" fails
    // the comparison.
    if (!(in >> label) || label != "cpu") return false;
    unsigned long long ticks[8] = {};
    int fields = 0;
    while (fields < 8 && in >> ticks[fields]) ++fields;
    // Idle is the fourth counter, so fewer than four give no usable result. With "cpu 100 0 50 800
    // 50" total becomes 1000 and idle 850, the fifth counter being added to idle.
    if (fields < 4) return false;
    total = 0;
    for (int i = 0; i < fields; ++i) total += ticks[i];
    idle = ticks[3] + (fields > 4 ? ticks[4] : 0);  // waiting for I/O is idle time
    return true;
}

std::string parse_os_release(std::string const& text) {
    std::string name;
    std::string version;
    std::string pretty;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        // A line that holds '=' is not empty, which is why line[0] may be read after the first
        // test.
        if (eq == std::string::npos || line[0] == '#') continue;
        std::string key = line.substr(0, eq);
        std::string value = os_release_value(line.substr(eq + 1));
        if (key == "NAME") name = value;
        else if (key == "VERSION_ID") version = value;
        else if (key == "PRETTY_NAME") pretty = value;
    }
    std::string result = name;
    if (!name.empty() && !version.empty()) result += " " + version;
    // Without VERSION_ID the name alone says little, so PRETTY_NAME replaces it when present. NAME
    // "Ubuntu" with VERSION_ID "22.04" gives "Ubuntu 22.04" and ignores PRETTY_NAME.
    if (version.empty() && !pretty.empty()) result = pretty;
    return strip(result);
}

double busy_share(uint64_t idle, uint64_t total, uint64_t prev_idle, uint64_t prev_total) {
    // No elapsed ticks would mean a division by zero. Otherwise, going from idle 400 of 500 to
    // idle 850 of 1000 is 450 idle ticks out of 500, so 10 percent busy.
    if (total == prev_total) return 100.0;
    return (1.0 - static_cast<double>(idle - prev_idle) / static_cast<double>(total - prev_total)) * 100.0;
}

int library_start_count() {
    std::lock_guard<std::mutex> guard(g_init_mutex);
    return g_start_count;
}

}  // namespace detail

bool SysInfo::get_process_mem_usage(uint64_t& virt_kib, uint64_t& resident_kib) {
    std::string text;
    if (!detail::read_small_file("/proc/self/status", text)) return false;
    return detail::parse_proc_status(text, virt_kib, resident_kib);
}

int64_t SysInfo::now() { return Now(); }

int SysInfo::read_load_avg(double* samples) { return getloadavg(samples, 3); }

char const* SysInfo::GetMem() {
    int64_t now = this->now();
    if (now - mem_time_ < kRefreshInterval) return mem_text_;
    uint64_t virt = 0;
    uint64_t resident = 0;
    if (!get_process_mem_usage(virt, resident)) return mem_text_;
    // The bracketed peaks are the highest values seen at refreshes of this object; a spike between
    // two refreshes does not show.
    if (virt > max_virt_) max_virt_ = virt;
    if (resident > max_resident_) max_resident_ = resident;
    std::snprintf(mem_text_, 998, "Virt: %lluMB (%lluMB) Real: %lluMB (%lluMB)",
                  static_cast<unsigned long long>(virt / 1024), static_cast<unsigned long long>(max_virt_ / 1024),
                  static_cast<unsigned long long>(resident / 1024),
                  static_cast<unsigned long long>(max_resident_ / 1024));
    mem_time_ = now;
    return mem_text_;
}

bool SysInfo::get_load_avg(double* loads) {
    int64_t now = this->now();
    if (now - load_time_ >= kRefreshInterval) {
        double samples[3] = {0, 0, 0};
        // getloadavg may deliver fewer than three samples, or -1 on failure. One is enough here,
        // and the missing ones are stored as 0.
        if (read_load_avg(samples) >= 1) {
            for (int i = 0; i < 3; ++i) loads_[i] = samples[i];
            load_time_ = now;
            for (int i = 0; i < 3; ++i) loads[i] = loads_[i];
            return true;
        }
    }
    // The caller gets the last stored loads even when nothing was refreshed; the return value
    // alone tells the two cases apart.
    for (int i = 0; i < 3; ++i) loads[i] = loads_[i];
    return false;
}

double SysInfo::get_process_cpu_usage() {
    std::string text;
    uint64_t idle = 0;
    uint64_t total = 0;
    if (!detail::read_small_file("/proc/stat", text) || !detail::parse_proc_stat(text, idle, total)) return -1;
    // The previous counters start at 0, so the first result is the average since the host booted.
    // Each successful call moves the starting point, which means every caller on the same object
    // shortens the span the next one measures.
    double share = detail::busy_share(idle, total, prev_idle_, prev_total_);
    prev_idle_ = idle;
    prev_total_ = total;
    return share;
}

char const* SysInfo::GetCPU() {
    int cores = CountCores();
    double loads[3];
    // The processor counters are read only after a load refresh, so that the share spans the time
    // between refreshes and not between calls. Since load_time_ is shared, a direct get_load_avg
    // call that refreshes also postpones the next new text here.
    if (get_load_avg(loads)) {
        double share = get_process_cpu_usage();
        std::snprintf(cpu_text_, 998, "%d cores - %.2f/%.2f/%.2f - %.2f%%", cores, loads[0], loads[1], loads[2],
                      share);
    }
    return cpu_text_;
}

std::string get_os_version() {
    std::string text;
    // The second path is tried only when the first cannot be opened, not when the first yields no
    // name.
    if (detail::read_small_file("/etc/os-release", text) || detail::read_small_file("/usr/lib/os-release", text)) {
        std::string version = detail::parse_os_release(text);
        if (!version.empty()) return version;
    }
    return "Linux unknown";
}

char const* SysInfo::GetOSVersion() {
    std::string version = get_os_version();
    // The precision of 999 leaves one byte of the buffer for the terminator.
    std::snprintf(os_text_, sizeof os_text_, "%.999s", version.c_str());
    return os_text_;
}

Json::Value SysInfo::GetIPs() {
    Json::Value result(Json::objectValue);
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists an entry per address and leaves ifa_addr null for interfaces without
        // one, so the null test must precede the family test.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
        auto const* in = reinterpret_cast<struct sockaddr_in const*>(entry->ifa_addr);
        char address[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &in->sin_addr, address, sizeof address) == nullptr) continue;
        // Keyed by interface name: when one interface has several IPv4 addresses, the last one
        // listed stays. The strings are copied, so the list can be freed afterwards.
        result[std::string(entry->ifa_name).substr(0, 49)] = std::string(address).substr(0, 49);
    }
    freeifaddrs(list);
    return result;
}

}  // namespace quarlo

char* str_from_ipaddr(uint32_t address, char* buf) {
    struct in_addr in;
    in.s_addr = htonl(address);
    return inet_ntop(AF_INET, &in, buf, 16) != nullptr ? buf : nullptr;
}

void quarlo::route_ffmpeg_log() {
    static std::once_flag once;
    // Independent of initCalled: LibVuskInit installs the same level and callback, so the two may
    // run in either order.
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_FATAL);
        av_log_set_callback(ffmpegLog);
    });
}

void _FFMPEGInit() {
    // FFmpeg 5 registers codecs, formats and protocols by itself and no longer
    // takes a lock manager; what remains is the log and the network layer.
    av_log_set_level(AV_LOG_FATAL);
    av_log_set_callback(ffmpegLog);
    avformat_network_init();
}

extern "C" {

int LibVuskInit(void*) {
    // Held during the whole set-up, so a second thread returns only once the libraries are ready,
    // not while the first is still inside curl_global_init.
    std::lock_guard<std::mutex> guard(g_init_mutex);
    if (initCalled) return 0;
    curl_global_init(CURL_GLOBAL_ALL);
    _FFMPEGInit();
    ++g_start_count;
    initCalled = true;
    return 0;
}

int LibVuskCleanup() {
    // Nothing is released: libcurl and FFmpeg stay set up, and the next
    // LibVuskInit runs the set-up again.
    std::lock_guard<std::mutex> guard(g_init_mutex);
    initCalled = false;
    return 0;
}

int FFMPEGLockCallback(void** handle, int operation) {
    // The lock lives in the caller's slot: operation 0 allocates it and operation 3 deletes it, so
    // each create needs one destroy. Obtain and release do nothing while the slot is null.
    if (handle == nullptr) return 0;
    switch (operation) {
    case 0:
        *handle = new Lock();
        break;
    case 1:
        if (*handle != nullptr) static_cast<Lock*>(*handle)->Acquire(0);
        break;
    case 2:
        if (*handle != nullptr) static_cast<Lock*>(*handle)->Release();
        break;
    case 3:
        if (*handle != nullptr) delete static_cast<Lock*>(*handle);
        break;
    default:
        break;
    }
    return 0;
}

uint64_t GetDefaultStackSize() {
    // Freshly initialised attributes carry the default stack size, so no thread has to be started
    // to learn it.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        dlog("error in pthread_attr_init");
        return 0;
    }
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) != 0) {
        dlog("error in pthread_attr_getstackstate()");
        pthread_attr_destroy(&attr);
        return 0;
    }
    std::printf("The stack size is %d.\n", static_cast<int>(size));
    if (pthread_attr_destroy(&attr) != 0) {
        dlog("error in pthread_attr_destroy");
        return 0;
    }
    return size;
}

int GetPasswordHash(char const* password, char* out, int size) {
    if (size <= 0) return 0;  // a negative size must never become a huge copy
    char digest[41] = {};
    GetSHA1HexDigest(password, digest);
    // The digest is 40 characters plus a terminator. A size of 41 or more copies all 41 bytes and
    // returns 41, terminator included; a size of 10 copies 10 characters and leaves out the
    // terminator, which the caller must then add.
    int n = size >= 42 ? 41 : size;
    std::strncpy(out, digest, static_cast<size_t>(n));
    return n;
}

}  // extern "C"
