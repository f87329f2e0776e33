// Short texts and figures about the machine for status reports and overlays,
// and the process-wide start of the libraries the engine calls.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace quarlo {

// Each user keeps its own object and calls it from one thread; the returned
// texts stay valid until the next call of the same operation.
class SysInfo {
public:
    virtual ~SysInfo() = default;

    // "Virt: %lluMB (%lluMB) Real: %lluMB (%lluMB)", refreshed at most every 5 s.
    char const* GetMem();
    // "%d cores - %.2f/%.2f/%.2f - %.2f%%", refreshed at most every 5 s; the
    // busy share covers the time between two refreshes.
    char const* GetCPU();
    // Name and version of the operating system, read again at every call.
    char const* GetOSVersion();
    // Interface name -> dotted IPv4 address, loopback included.
    Json::Value GetIPs();

    // Load averages over 1, 5 and 15 minutes; true when they were refreshed.
    bool get_load_avg(double* loads);
    // Busy share of the whole host since the previous call, in percent; -1
    // when the counters cannot be read.
    virtual double get_process_cpu_usage();
    // Virtual and resident size of this process in KiB.
    virtual bool get_process_mem_usage(uint64_t& virt_kib, uint64_t& resident_kib);

protected:
    // The clock of the refresh intervals (Now()) and the load-average
    // reading (getloadavg of three samples): a derived class may put in its
    // own, so that refreshes can be shown without waiting.
    virtual int64_t now();
    virtual int read_load_avg(double* samples);

private:
    int64_t mem_time_ = 0;
    int64_t load_time_ = 0;
    uint64_t max_virt_ = 0;
    uint64_t max_resident_ = 0;
    double loads_[3] = {0, 0, 0};
    char mem_text_[1000] = {};
    char cpu_text_[1000] = {};
    char os_text_[1000] = {};
    // Linux tick counters grow past 32 bits on busy many-core hosts; both are
    // kept at 64 bits so that differences stay right.
    uint64_t prev_idle_ = 0;
    uint64_t prev_total_ = 0;
};

// "NAME VERSION_ID" from os-release, "Linux unknown" when neither is known.
std::string get_os_version();

namespace detail {
// The whole of a small text file (/proc files report no size, so it reads to
// the end); false when it cannot be opened.
bool read_small_file(char const* path, std::string& out);
// Value of "Key:   1234 kB" in a /proc status or meminfo text.
bool kib_field(std::string const& text, char const* key, uint64_t& value);
// One os-release value: quotes removed and backslash escapes resolved.
std::string os_release_value(std::string const& raw);
// Figures parsed from /proc texts, separated from the reads so that they can
// be checked against known inputs.
bool parse_proc_status(std::string const& text, uint64_t& virt_kib, uint64_t& resident_kib);
bool parse_proc_stat(std::string const& text, uint64_t& idle, uint64_t& total);
std::string parse_os_release(std::string const& text);
// Busy percent between two counter readings; 100 when no tick elapsed.
double busy_share(uint64_t idle, uint64_t total, uint64_t prev_idle, uint64_t prev_total);
// How often the process-wide library set-up has run.
int library_start_count();
}  // namespace detail

}  // namespace quarlo

// Dotted text of an IPv4 address given in host byte order; buf holds at
// least 16 bytes. Returns buf, or null when the conversion fails.
char* str_from_ipaddr(uint32_t address, char* buf);

// The FFmpeg part of the library set-up, for tools that call it directly.
void _FFMPEGInit();

namespace quarlo {
// FFmpeg's own log (libavcodec's "Qavg" lines and the like) into the
// engine's log, never straight to the host's standard error; for the entry
// points a host may call without LibVuskInit. Idempotent, any thread.
void route_ffmpeg_log();
}  // namespace quarlo

extern "C" {
// Sets up libcurl and FFmpeg once per process (again after LibVuskCleanup);
// safe to call from several threads. Returns 0.
int LibVuskInit(void* unused);
int LibVuskCleanup();
// Lock manager in the form FFmpeg once called: 0 create, 1 obtain,
// 2 release, 3 destroy. Returns 0.
int FFMPEGLockCallback(void** handle, int operation);
// Default stack size of a new thread in bytes, 0 on failure.
uint64_t GetDefaultStackSize();
// Upper-case hex SHA-1 of the password; copies like strncpy with at most 41
// characters and returns how many were copied.
int GetPasswordHash(char const* password, char* out, int size);
}
