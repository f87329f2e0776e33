// The support report (GetDiagnosticInfo) and the hardware encoder probe
// (TestNvenc). The machine description comes from the system's own files and
// calls, never from a shell.
#include "api/quarlo_diagnostics.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "codecs/venc_cache.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "media/sysinfo.h"
#include "media/vencparams.h"
#include "net/services_api.h"
#include "vusk-dralox.h"

namespace quarlo {

// Reads the command's output in pieces and joins them, newlines kept. The exit status is not
// looked at, so a command that fails gives whatever it printed, possibly an empty text; "ERROR"
// comes only from the catch below.
std::string Exec(char const* command) {
    std::string result;
    try {
        OpenPipe pipe(command, "r");
        // fgets takes at most 127 characters and a terminator, so a line of 300 arrives as 127,
        // 127 and 46 and is whole again in result.
        char piece[128];
        while (std::fgets(piece, sizeof piece, pipe.get()) != nullptr) result += piece;
    } catch (Error* e) {
        // Errors are thrown as pointers; whoever catches one has to delete it.
        std::unique_ptr<Error> owned(e);
        return "ERROR";
    }
    return result;
}

std::string ReplaceSubstring(std::string text, std::string const& from, std::string const& to) {
    // find with an empty text matches at every position, so the loop below would never end.
    if (from.empty()) return text;
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Stepping over the inserted text keeps a replacement that contains from from being
        // matched again: "aa" with "a" to "ab" becomes "aba" with at 2, then "abab" with at 4, and
        // ends.
        at += to.size();
    }
    return text;
}

}  // namespace quarlo

namespace quarlo::capi {

namespace {

// The service's public web site, resolved by the "dns" mode.
constexpr char kPublicWebHost[] = "www.dralox.net";

// Guards the three settings below. It is not recursive, so no function may call system_file_path,
// directly or through read_system_file, while holding it.
std::mutex g_diagnostics_mutex;
std::string g_files_root;  // guarded by g_diagnostics_mutex
std::string g_dns_host;    // guarded by g_diagnostics_mutex
// Also guarded by g_diagnostics_mutex; null stands for default_load_pause.
LoadSamplePause g_load_pause = nullptr;

void default_load_pause() { Sleep(250); }

// Returns a copy made under the lock, so the file itself is read with the lock released. The paths
// given here start with a slash, so the root is put in front as it is.
std::string system_file_path(char const* path) {
    std::lock_guard<std::mutex> guard(g_diagnostics_mutex);
    return g_files_root + path;
}

// The text of one system file; logged and false when it cannot be read.
bool read_system_file(char const* path, std::string& text) {
    std::string const full = system_file_path(path);
    if (detail::read_small_file(full.c_str(), text)) return true;
    log("Diagnostics: cannot read %s", full.c_str());
    return false;
}

std::string operating_system() {
    std::string text;
    // The second file is read only when the first cannot be; a readable first file without a
    // PRETTY_NAME line does not lead to the second.
    if (!read_system_file("/etc/os-release", text) && !read_system_file("/usr/lib/os-release", text)) {
        return "Linux unknown";
    }
    std::istringstream lines(text);
    std::string line;
    std::string pretty;
    while (std::getline(lines, line)) {
        // rfind with position 0 tests only the start of the line, so it is a prefix check. The 12
        // below is the length of "PRETTY_NAME=". If several lines match, the last one counts.
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        pretty = detail::os_release_value(line.substr(12));
        strip(pretty);
    }
    return pretty.empty() ? "Linux unknown" : pretty;
}

// The first processor's highest frequency from cpufreq (kHz), else the
// first "cpu MHz" line of cpuinfo; 0 when neither is known.
double processor_ghz() {
    std::string text;
    if (read_system_file("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", text)) {
        double const khz = std::atof(text.c_str());
        // From kHz to GHz: 3600000 gives 3.6. Text that is no number reads as 0 and falls through
        // to cpuinfo.
        if (khz > 0) return khz / 1e6;
    }
    if (!read_system_file("/proc/cpuinfo", text)) return 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("cpu MHz", 0) != 0) continue;
        size_t const colon = line.find(':');
        if (colon == std::string::npos) return 0;
        double const mhz = std::atof(line.c_str() + colon + 1);
        // From MHz to GHz: 2400 gives 2.4. The first matching line decides, even when its value is
        // unusable.
        return mhz > 0 ? mhz / 1000 : 0;
    }
    return 0;
}

bool stat_sample(uint64_t& idle, uint64_t& total) {
    std::string text;
    if (!read_system_file("/proc/stat", text)) return false;
    if (detail::parse_proc_stat(text, idle, total)) return true;
    log("Diagnostics: no processor counters in /proc/stat");
    return false;
}

// The busy share of all processors between two samples; -1 when they
// cannot be read or no time passed between them.
double processor_load() {
    uint64_t idle0 = 0, total0 = 0, idle1 = 0, total1 = 0;
    if (!stat_sample(idle0, total0)) return -1;
    LoadSamplePause pause = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_diagnostics_mutex);
        // Only the pointer is taken under the lock. The pause and the second sample run without
        // it, since reading /proc/stat locks the same mutex.
        pause = g_load_pause;
    }
    (pause != nullptr ? pause : default_load_pause)();
    if (!stat_sample(idle1, total1)) return -1;
    // The counters are unsigned, so a step backwards has to be ruled out before the subtractions,
    // which would otherwise wrap to huge values. Idle 100 to 160 with total 1000 to 1200 passes,
    // as 60 is within 200; equal totals would leave nothing to divide by.
    if (total1 <= total0 || idle1 < idle0 || idle1 - idle0 > total1 - total0) return -1;
    return detail::busy_share(idle1, total1, idle0, total0);
}

void memory_figures(int64_t& memory, int64_t& available) {
    memory = available = -1;
    std::string text;
    if (!read_system_file("/proc/meminfo", text)) return;
    uint64_t kib = 0;
    // The file counts in units of 1024 bytes: 16384000 becomes 16777216000. Each figure stands
    // alone, so a missing field leaves just that one at -1.
    if (detail::kib_field(text, "MemTotal", kib)) memory = static_cast<int64_t>(kib * 1024);
    if (detail::kib_field(text, "MemAvailable", kib)) available = static_cast<int64_t>(kib * 1024);
}

int report_version() {
    // The service's fields are padded with blanks to fixed widths; a person
    // reading the report gets the texts alone.
    std::printf("%s\n%s\n", quarlo::trim_tail(PkgVersion()).c_str(), quarlo::trim_tail(PkgGitHash()).c_str());
    return 0;
}

int report_dns() {
    std::string host;
    {
        std::lock_guard<std::mutex> guard(g_diagnostics_mutex);
        // Copied under the lock, so a slow name lookup does not hold up the other users of the
        // mutex.
        host = g_dns_host.empty() ? kPublicWebHost : g_dns_host;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type given, an address is not listed again for each type the resolver knows.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int const status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(status));
        std::puts("DNS is NOT functional");
        return -1;
    }
    std::printf("IP addresses for %s:\n", host.c_str());
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        void const* address = nullptr;
        char const* family = nullptr;
        if (a->ai_family == AF_INET) {
            // inet_ntop wants the bare address inside the socket address, and where it lies
            // depends on the family.
            address = &reinterpret_cast<sockaddr_in const*>(a->ai_addr)->sin_addr;
            family = "IPv4";
        } else if (a->ai_family == AF_INET6) {
            address = &reinterpret_cast<sockaddr_in6 const*>(a->ai_addr)->sin6_addr;
            family = "IPv6";
        } else {
            continue;
        }
        if (inet_ntop(a->ai_family, address, text, sizeof text) == nullptr) continue;
        std::printf("  %s: %s\n", family, text);
    }
    freeaddrinfo(found);
    std::puts("DNS is functional");
    return 0;
}

int report_cms(char const* user, char const* api_key, int auth_type) {
    // Checked before any login is tried, so a missing name or key gives -1 without reaching the
    // service.
    if (user == nullptr || *user == '\0' || api_key == nullptr || *api_key == '\0') {
        std::puts("cms requires a username and apikey");
        return -1;
    }
    _QuarloHandle* handle = nullptr;
    char* error = nullptr;
    int const result = QZOpenWithHash(user, api_key, auth_type, "dralox", &handle, &error);
    QZFree(error);  // the report says only whether the login worked
    std::puts(result == 0 ? "Successfully connected to the Quarlo CMS" : "Couldn't connect to the Quarlo CMS");
    // Depends on the handle, not on result, so a handle handed out along with a failure code is
    // closed too.
    if (handle != nullptr) QZClose(handle);
    return result;
}

int report_system() {
    std::fputs(system_report(read_system_figures()).c_str(), stdout);
    return 0;
}

}  // namespace

SystemFigures read_system_figures() {
    SystemFigures f;
    f.os = operating_system();
    long const cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, which would turn into a huge unsigned count; 0 is reported
    // instead.
    f.cores = cores > 0 ? static_cast<unsigned>(cores) : 0;
    f.ghz = processor_ghz();
    // Blocks the caller for the pause between the two samples.
    f.load = processor_load();
    memory_figures(f.memory, f.available);
    return f;
}

// Unknown figures are printed as they stand, for example "Current CPU Load: -1.00" or "Physical
// Memory: -1 bytes".
std::string system_report(SystemFigures const& f) {
    return qz_strfmt("Operating System: %s\n", f.os.c_str()) + qz_strfmt("CPU Cores: %u\n", f.cores) +
           qz_strfmt("CPU Speed: %.2f GHz\n", f.ghz) + qz_strfmt("Current CPU Load: %.2f\n", f.load) +
           qz_strfmt("Physical Memory: %lld bytes\n", static_cast<long long>(f.memory)) +
           qz_strfmt("Available Physical Memory: %lld bytes\n", static_cast<long long>(f.available));
}

std::string set_system_files_root(std::string root) {
    std::lock_guard<std::mutex> guard(g_diagnostics_mutex);
    // The swap leaves the previous value in the parameter, which is then returned, so a caller can
    // put it back later.
    std::swap(g_files_root, root);
    return root;
}

LoadSamplePause set_load_sample_pause(LoadSamplePause pause) {
    std::lock_guard<std::mutex> guard(g_diagnostics_mutex);
    std::swap(g_load_pause, pause);
    return pause;
}

std::string set_diagnostic_dns_host(std::string host) {
    std::lock_guard<std::mutex> guard(g_diagnostics_mutex);
    std::swap(g_dns_host, host);
    return host;
}

}  // namespace quarlo::capi

extern "C" {

int GetDiagnosticInfo(char const* mode, char const* user, char const* apiKey, int authType) {
    using namespace quarlo::capi;
    // Stays -1 for an unrecognized mode and for a report ended by an exception; otherwise the
    // report's own result replaces it, which for "cms" is the login's code.
    int result = -1;
    try {
        // A null mode becomes an empty text, which matches no report and ends in the unrecognized
        // branch.
        std::string const m = mode != nullptr ? mode : "";
        if (m == "version") {
            result = report_version();
        } else if (m == "dns") {
            result = report_dns();
        } else if (m == "cms") {
            result = report_cms(user, apiKey, authType);
        } else if (m == "system") {
            result = report_system();
        } else {
            std::printf("\nERROR: unrecognized parameter %s\n", mode != nullptr ? mode : "(null)");
        }
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        elog("GetDiagnosticInfo: %s", e->what() != nullptr ? e->what() : "");
    } catch (std::exception const& e) {
        elog("GetDiagnosticInfo: %s", e.what());
    }
    // Output to a pipe or file is buffered, and the host process lives on after this call; the
    // flush also covers what was printed before an exception.
    std::fflush(stdout);
    return result;
}

// Counts the encoders that can be held at the same time by requesting them with the same settings
// until a request fails or 16 are held. The answer goes to standard error, and 16 means at least
// that many.
void TestNvenc(void) {
    LibVuskInit(nullptr);
    VEncCache& cache = get_nvenc_cache();
    cache.set_capacity(16);

    VEncParams params;
    params.codecName = "h264_nvenc";
    quarlo::AvFrmSpecs specs;
    specs.width = 1920;
    specs.height = 1080;
    specs.format = AV_PIX_FMT_YUV420P;
    // Comes after size and pixel format are set, and before the specs are copied into both sides
    // of params.
    specs.guess_missing_specs();
    params.inSpecs = specs;
    params.outSpecs = specs;
    params.kbps = 6000;
    params.fps = 60.0;
    params.timeBase = 48000;
    params.secondsPerSlice = 4.0;
    params.maxBFrames = 0;
    params.gop = 0;
    params.profile = "main";
    params.preset = "slow";
    params.passes = 2;

    Queue queue(-1);
    // The factory is given the queue's address, so the queue is declared first and destroyed last.
    VEncFactory factory(0, &queue);
    std::vector<std::shared_ptr<VEncCache::Ref>> busy;
    try {
        while (busy.size() < 16) {
            auto encoder = cache.get(params, factory);
            if (!encoder) break;  // the factory made none: a failed request as well
            // Each reference is kept, so earlier encoders stay in use while the next is requested.
            // If the sixth request fails, busy holds 5 and "Supports 5 Encoders" is printed.
            busy.push_back(std::move(encoder));
        }
    } catch (std::exception const&) {
        std::fputs("Exception hit\n", stderr);
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        elog("TestNvenc: %s", e->what() != nullptr ? e->what() : "");
    } catch (...) {
        // A failure of whatever type ends the loop only; the count reached so far is still
        // printed, and nothing is thrown through the C interface from here.
        elog("TestNvenc: an encoder request failed");
    }
    std::fprintf(stderr, "Supports %d Encoders\n", static_cast<int>(busy.size()));
    // Gives the references back while the factory and queue still exist.
    busy.clear();
}

}  // extern "C"
