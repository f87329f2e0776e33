/*
 * Checks the host and process readings (memory, CPU, OS version, IPv4 addresses) and a few library
 * helpers in two ways. Live tests compare a real SysInfo with what /proc, nproc and pthread
 * report, allowing some slack because the values move between two reads. Scripted tests replace
 * the clock and the raw readings through a subclass, so that the five-second caching can be tested
 * to the microsecond without sleeping. The parsers are fed fixed texts directly, which pins down
 * cases the running host may not show.
 */
#include "media/sysinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/monoclock.h"
#include "core/threadbase.h"

namespace {

// Reads to the end of the stream, because files under /proc report a size of zero. A path that
// cannot be opened gives an empty string.
std::string read_file(char const* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "Key:  N kB" of /proc/self/status, read independently of the code under test.
unsigned long long status_kib(char const* key) {
    std::istringstream lines(read_file("/proc/self/status"));
    std::string line;
    while (std::getline(lines, line)) {
        // Including the colon keeps a key from matching a longer field name. stoull skips the
        // blanks after it and stops before " kB".
        if (line.rfind(std::string(key) + ":", 0) == 0) return std::stoull(line.substr(std::strlen(key) + 1));
    }
    // A missing field reads as 0, which the comparisons in the memory test would then show as a
    // mismatch.
    return 0;
}

// Runs the command through the shell and collects its standard output, final newline included. If
// the pipe cannot be opened the result is empty, and the stoi in the caller throws.
std::string command_output(char const* command) {
    std::string out;
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    pclose(pipe);
    return out;
}

TEST(SysInfoMemTest, TextAgreesWithProcStatusAndHoldsForFiveSeconds) {
    quarlo::SysInfo info;
    std::string first = info.GetMem();
    unsigned long long virt_mib = status_kib("VmSize") / 1024;
    unsigned long long real_mib = status_kib("VmRSS") / 1024;

    unsigned long long virt = 0, max_virt = 0, real = 0, max_real = 0;
    int end = 0;
    // %n stores how many characters were consumed and does not count as a conversion, so a full
    // match returns 4. Comparing that position with the length then rules out trailing text.
    ASSERT_EQ(std::sscanf(first.c_str(), "Virt: %lluMB (%lluMB) Real: %lluMB (%lluMB)%n", &virt, &max_virt, &real,
                          &max_real, &end),
              4)
        << first;
    EXPECT_EQ(static_cast<size_t>(end), first.size()) << first;
    // sscanf accepts loose spacing and leading zeros, so the text is rebuilt from the parsed
    // numbers and compared exactly.
    EXPECT_EQ(first, "Virt: " + std::to_string(virt) + "MB (" + std::to_string(max_virt) + "MB) Real: " +
                         std::to_string(real) + "MB (" + std::to_string(max_real) + "MB)");
    // A first refresh shows the present sizes as the largest ones too.
    EXPECT_EQ(virt, max_virt);
    EXPECT_EQ(real, max_real);
    // The status file is read after GetMem, and the process may have grown a little in between,
    // hence the 4 MiB of tolerance.
    EXPECT_NEAR(static_cast<double>(virt), static_cast<double>(virt_mib), 4.0);
    EXPECT_NEAR(static_cast<double>(real), static_cast<double>(real_mib), 4.0);

    // Growing by 64 MiB within the interval leaves the text as it was. The
    // pages are mapped and made resident in one call: filling a heap block of
    // that size costs about a second under AddressSanitizer.
    size_t const grow_bytes = 64 << 20;
    unsigned long long const rss_before = status_kib("VmRSS");
    void* const grow = mmap(nullptr, grow_bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    ASSERT_NE(grow, MAP_FAILED);
    // VmRSS is in KiB, so 60 << 10 is 60 MiB: 4 MiB less than was mapped, as slack for other pages
    // leaving memory meanwhile. Without this check, an unchanged text could simply mean that
    // nothing had grown.
    EXPECT_GE(status_kib("VmRSS"), rss_before + (60 << 10)) << "the pages are resident";
    EXPECT_EQ(first, info.GetMem());
    munmap(grow, grow_bytes);
}

// Readings and a clock set by the test.
class ScriptedSysInfo : public quarlo::SysInfo {
public:
    int64_t clock = 1700000000000000;  // any time of the engine clock
    bool mem_ok = true;
    uint64_t virt_kib = 0, resident_kib = 0;
    double loads[3] = {0, 0, 0};
    double share = 0;
    int mem_reads = 0;

    // The call is counted before the failure is reported, so failed attempts show up in mem_reads
    // too. On failure the outputs stay untouched.
    bool get_process_mem_usage(uint64_t& virt, uint64_t& resident) override {
        ++mem_reads;
        if (!mem_ok) return false;
        virt = virt_kib;
        resident = resident_kib;
        return true;
    }
    double get_process_cpu_usage() override { return share; }

protected:
    int64_t now() override { return clock; }
    // Returns the number of samples filled in, as getloadavg does.
    int read_load_avg(double* samples) override {
        for (int i = 0; i < 3; ++i) samples[i] = loads[i];
        return 3;
    }
};

constexpr int64_t kSecond = 1000000;

// Moves the scripted clock to one microsecond before the five-second limit and then onto it, so a
// refresh is due at exactly 5,000,000 microseconds. The present and largest sizes are tracked
// separately for each kind: virtual falls to 1024 while its maximum stays 2048, and resident rises
// to 768 and takes its maximum along.
TEST(SysInfoMemTest, RefreshesAfterFiveSecondsAndKeepsTheLargestSizes) {
    ScriptedSysInfo info;
    info.virt_kib = 2048 * 1024;
    info.resident_kib = 512 * 1024;
    EXPECT_STREQ(info.GetMem(), "Virt: 2048MB (2048MB) Real: 512MB (512MB)");

    info.virt_kib = 1024 * 1024;
    info.resident_kib = 768 * 1024 + 1023;  // MiB rounded down
    info.clock += 5 * kSecond - 1;
    EXPECT_STREQ(info.GetMem(), "Virt: 2048MB (2048MB) Real: 512MB (512MB)");
    info.clock += 1;
    EXPECT_STREQ(info.GetMem(), "Virt: 1024MB (2048MB) Real: 768MB (768MB)");

    // A reading that fails keeps the text and asks again at the next call.
    info.clock += 5 * kSecond;
    info.mem_ok = false;
    info.resident_kib = 100 * 1024;
    // The clock stands still from here to the second GetMem, so the two extra reads prove that a
    // failed reading does not start a new five-second wait.
    int reads = info.mem_reads;
    EXPECT_STREQ(info.GetMem(), "Virt: 1024MB (2048MB) Real: 768MB (768MB)");
    info.mem_ok = true;
    EXPECT_STREQ(info.GetMem(), "Virt: 1024MB (2048MB) Real: 100MB (768MB)");
    EXPECT_EQ(info.mem_reads, reads + 2);
    // and the new refresh starts the next five seconds.
    info.virt_kib = 4096 * 1024;
    info.clock += 5 * kSecond - 1;
    EXPECT_STREQ(info.GetMem(), "Virt: 1024MB (2048MB) Real: 100MB (768MB)");
    info.clock += 1;
    EXPECT_STREQ(info.GetMem(), "Virt: 4096MB (4096MB) Real: 100MB (768MB)");
}

// The loads are exact binary fractions, so the printed digits are predictable: 0.125 is a true tie
// and rounds to the even digit, giving 0.12.
TEST(SysInfoCpuTest, TextRefreshesAfterFiveSeconds) {
    ScriptedSysInfo info;
    std::string const cores = std::to_string(CountCores());
    info.loads[0] = 1.5;
    info.loads[1] = 0.25;
    info.loads[2] = 0.125;
    info.share = 12.5;
    EXPECT_EQ(info.GetCPU(), cores + " cores - 1.50/0.25/0.12 - 12.50%");

    info.loads[0] = 3;
    info.share = 99;
    info.clock += 5 * kSecond - 1;
    EXPECT_EQ(info.GetCPU(), cores + " cores - 1.50/0.25/0.12 - 12.50%");
    double loads[3];
    // False means that nothing was refreshed, yet the array is still filled with the cached loads:
    // 1.5, not the new 3. This call must not restart the interval either, or the refresh one
    // microsecond later would not come.
    EXPECT_FALSE(info.get_load_avg(loads));
    EXPECT_EQ(loads[0], 1.5);
    info.clock += 1;
    EXPECT_EQ(info.GetCPU(), cores + " cores - 3.00/0.25/0.12 - 99.00%");
}

TEST(SysInfoMemTest, ProcessSizesComeFromTheStatusFields) {
    struct Case {
        char const* text;
        bool ok;
        uint64_t virt, resident;
    };
    // VmPeak and VmHWM stand before the wanted fields and must be passed over. Both VmSize and
    // VmRSS are required: with one missing, or with only the longer name VmSizeX, the parse fails
    // and both outputs keep their initial 0.
    Case const cases[] = {
        {"Name:\ttest\nVmPeak:\t 3000000 kB\nVmSize:\t 2097152 kB\nVmHWM:\t  600000 kB\nVmRSS:\t  524288 kB\n", true,
         2097152, 524288},
        {"VmSize:\t 100 kB\n", false, 0, 0},
        {"VmSizeX:\t 100 kB\nVmRSS:\t 5 kB\n", false, 0, 0},
        {"", false, 0, 0},
    };
    for (auto const& c : cases) {
        uint64_t virt = 0, resident = 0;
        EXPECT_EQ(quarlo::detail::parse_proc_status(c.text, virt, resident), c.ok) << c.text;
        EXPECT_EQ(virt, c.virt);
        EXPECT_EQ(resident, c.resident);
    }
    quarlo::SysInfo info;
    uint64_t virt = 0, resident = 0;
    ASSERT_TRUE(info.get_process_mem_usage(virt, resident));
    EXPECT_GT(virt, resident);
}

TEST(SysInfoCpuTest, TextShowsCoresLoadsAndShareAndHoldsForFiveSeconds) {
    std::string before = read_file("/proc/loadavg");
    quarlo::SysInfo info;
    std::string first = info.GetCPU();
    std::string after = read_file("/proc/loadavg");

    int cores = 0, end = 0;
    double share = -1;
    char loads[3][16] = {};
    // Each load is kept as text, so that its decimals can be counted later. The width of 15 leaves
    // room for the terminator in a 16-byte array.
    ASSERT_EQ(std::sscanf(first.c_str(), "%d cores - %15[0-9.]/%15[0-9.]/%15[0-9.] - %lf%%%n", &cores, loads[0],
                          loads[1], loads[2], &share, &end),
              5)
        << first;
    EXPECT_EQ(static_cast<size_t>(end), first.size()) << first;
    // The processors this process may run on, as nproc counts them (its
    // affinity mask: a process pinned by taskset counts its own).
    EXPECT_EQ(cores, std::stoi(command_output("nproc")));
    // Two decimals everywhere, as /proc/loadavg shows them.
    // The kernel's averages move between two reads (and on some hosts flicker
    // by a hundredth back and forth), so compare numerically with the reads
    // on either side instead of as text.
    double b[3] = {}, a[3] = {};
    ASSERT_EQ(std::sscanf(before.c_str(), "%lf %lf %lf", &b[0], &b[1], &b[2]), 3) << before;
    ASSERT_EQ(std::sscanf(after.c_str(), "%lf %lf %lf", &a[0], &a[1], &a[2]), 3) << after;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(std::strchr(loads[i], '.'), nullptr) << first;
        // The tail from the point on is three characters long, such as ".25", when there are two
        // decimals.
        EXPECT_EQ(std::strlen(std::strchr(loads[i], '.')), 3u) << first;
        double v = std::stod(loads[i]);
        EXPECT_LE(v, std::max(b[i], a[i]) + 0.1) << first << " | " << before << " | " << after;
        EXPECT_GE(v, std::min(b[i], a[i]) - 0.1) << first << " | " << before << " | " << after;
    }
    char share_text[32];
    // Printing the parsed share again with two decimals and finding it in the text shows that it
    // was written in that form.
    std::snprintf(share_text, sizeof share_text, " - %.2f%%", share);
    EXPECT_NE(first.find(share_text), std::string::npos) << first;
    EXPECT_GE(share, 0.0);
    EXPECT_LE(share, 100.0);

    EXPECT_EQ(first, info.GetCPU());
}

TEST(SysInfoCpuTest, LoadAveragesRefreshAtMostEveryFiveSeconds) {
    quarlo::SysInfo info;
    double loads[3] = {-1, -1, -1};
    ASSERT_TRUE(info.get_load_avg(loads));
    double again[3] = {-1, -1, -1};
    EXPECT_FALSE(info.get_load_avg(again));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(again[i], loads[i]);
}

TEST(SysInfoCpuTest, BusyShareComesFromTheHostTickCounters) {
    struct Case {
        char const* text;
        bool ok;
        uint64_t idle, total;
    };
    // Idle time is idle plus iowait, 400 + 50 = 450. The total adds the first eight columns, 620,
    // and leaves out guest and guest_nice, which the kernel already counts in user and nice. At
    // least four columns are needed, and the per-processor line cpu0 does not stand in for the cpu
    // line.
    Case const cases[] = {
        // user nice system idle iowait irq softirq steal guest guest_nice
        {"cpu  100 20 30 400 50 6 4 10 70 3\ncpu0 1 2 3 4\n", true, 450, 620},
        {"cpu  1 2 3 4\n", true, 4, 10},
        {"cpu  1 2 3\n", false, 0, 0},
        {"cpu0 1 2 3 4 5\n", false, 0, 0},
    };
    for (auto const& c : cases) {
        uint64_t idle = 0, total = 0;
        EXPECT_EQ(quarlo::detail::parse_proc_stat(c.text, idle, total), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(idle, c.idle) << c.text;
            EXPECT_EQ(total, c.total) << c.text;
        }
    }

    struct Share {
        uint64_t idle, total, prev_idle, prev_total;
        double share;
    };
    // The share is the part of the new ticks that was not idle: from 500/1000 to 550/1100, 50 of
    // 100 ticks were idle, which gives 50. With no new ticks there is nothing to divide by, and
    // the expected result is 100.
    Share const shares[] = {
        {500, 1000, 500, 1000, 100.0},  // no tick in between
        {550, 1100, 500, 1000, 50.0},
        {600, 1100, 500, 1000, 0.0},
        {250, 1000, 0, 0, 75.0},        // first call: since the host started
    };
    for (auto const& s : shares) {
        EXPECT_DOUBLE_EQ(quarlo::detail::busy_share(s.idle, s.total, s.prev_idle, s.prev_total), s.share);
    }

    quarlo::SysInfo info;
    double share = info.get_process_cpu_usage();
    EXPECT_GE(share, 0.0);
    EXPECT_LE(share, 100.0);
}

TEST(SysInfoOsTest, VersionComesFromOsRelease) {
    struct Case {
        char const* text;
        char const* version;
    };
    // NAME with VERSION_ID wins over PRETTY_NAME, which serves when there is no version; NAME
    // alone comes next, and without either the result is empty. Values may be in double quotes,
    // single quotes or none, and backslash escapes are resolved.
    Case const cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12"},
        {"NAME='Fedora Linux'\nVERSION_ID=39\n", "Fedora Linux 39"},
        {"# comment\nNAME=\"Say \\\"hi\\\"\"\nVERSION_ID=1.0\n", "Say \"hi\" 1.0"},
        {"PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nNAME=\"Debian GNU/Linux\"\n", "Debian GNU/Linux trixie/sid"},
        {"NAME=Linux\n", "Linux"},
        {"ID=debian\n", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(quarlo::detail::parse_os_release(c.text), c.version) << c.text;

    std::string here = quarlo::get_os_version();
    EXPECT_FALSE(here.empty());
    EXPECT_NE(here, "Linux unknown");
    quarlo::SysInfo info;
    EXPECT_EQ(here, info.GetOSVersion());
}

TEST(SysInfoIpTest, InterfacesMapToTheirIPv4Addresses) {
    quarlo::SysInfo info;
    Json::Value ips = info.GetIPs();
    ASSERT_TRUE(ips.isObject());
    EXPECT_EQ(ips["lo"].asString(), "127.0.0.1");
    for (auto const& name : ips.getMemberNames()) {
        in_addr addr{};
        EXPECT_EQ(inet_pton(AF_INET, ips[name].asCString(), &addr), 1) << name << " " << ips[name].asString();
    }

    struct Case {
        uint32_t address;
        char const* text;
    };
    // The address is taken as a number with its highest byte first: 0xC0A80A01 splits into C0, A8,
    // 0A and 01, or 192.168.10.1. The longest text has 15 characters, so 16 bytes hold it with its
    // terminator.
    Case const cases[] = {{0x7f000001u, "127.0.0.1"}, {0xC0A80A01u, "192.168.10.1"}, {0, "0.0.0.0"},
                          {0xFFFFFFFFu, "255.255.255.255"}};
    for (auto const& c : cases) {
        char buf[16];
        EXPECT_EQ(str_from_ipaddr(c.address, buf), buf);
        EXPECT_STREQ(buf, c.text);
    }
}

// Drives the callback by operation number: 0 creates the lock, 1 takes it, 2 releases it and 3
// deletes it. Asking the lock itself between the steps shows that each one took effect.
TEST(LibraryUtilitiesTest, LockCallbackManagesALockThroughItsHandle) {
    void* handle = nullptr;
    EXPECT_EQ(FFMPEGLockCallback(&handle, 0), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FFMPEGLockCallback(&handle, 1), 0);
    EXPECT_FALSE(static_cast<Lock*>(handle)->Acquire(-1));  // held
    EXPECT_EQ(FFMPEGLockCallback(&handle, 2), 0);
    EXPECT_TRUE(static_cast<Lock*>(handle)->Acquire(-1));  // free again
    static_cast<Lock*>(handle)->Release();
    // An unknown operation reports success and must leave the lock alone, since the next call
    // still deletes it.
    EXPECT_EQ(FFMPEGLockCallback(&handle, 7), 0);
    EXPECT_EQ(FFMPEGLockCallback(&handle, 3), 0);  // the sanitizer checks the delete

    void* none = nullptr;
    // With no lock behind the handle, the other operations succeed without doing anything and do
    // not create one.
    for (int op : {1, 2, 3}) EXPECT_EQ(FFMPEGLockCallback(&none, op), 0);
    EXPECT_EQ(none, nullptr);
}

TEST(LibraryUtilitiesTest, DefaultStackSizeIsPrintedAndReturned) {
    pthread_attr_t attr;
    size_t expected = 0;
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &expected);
    pthread_attr_destroy(&attr);

    // Capturing has to start before the call, because the function prints the size as well as
    // returning it.
    testing::internal::CaptureStdout();
    uint64_t size = GetDefaultStackSize();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_GT(size, 0u);
    EXPECT_EQ(size, expected);
    EXPECT_EQ(printed, "The stack size is " + std::to_string(expected) + ".\n");
}

TEST(LibraryUtilitiesTest, PasswordHashCopiesLikeStrncpyWithinTheBuffer) {
    std::string const digest = "A9993E364706816ABA3E25717850C26C9CD0D89D";  // SHA-1 of "abc"
    struct Case {
        int size;
        int copied;
        bool nul;
    };
    // The full result is 40 digits and a terminator, 41 bytes. A size of 40 or less cuts it
    // without a terminator, and zero or a negative size copies nothing.
    Case const cases[] = {{100, 41, true}, {42, 41, true}, {41, 41, true}, {40, 40, false},
                          {10, 10, false}, {0, 0, false},  {-5, 0, false}};
    for (auto const& c : cases) {
        char buf[128];
        std::memset(buf, '#', sizeof buf);
        // Starting 8 bytes in leaves marker bytes on both sides. With size 42 the last byte must
        // still be a marker, so the rest of the buffer is not filled with zeros as strncpy would
        // do.
        int n = GetPasswordHash("abc", buf + 8, c.size);
        EXPECT_EQ(n, c.copied) << c.size;
        int digits = c.copied > 40 ? 40 : c.copied;
        EXPECT_EQ(std::string(buf + 8, digits), digest.substr(0, digits)) << c.size;
        if (c.nul) {
            EXPECT_EQ(buf[8 + 40], '\0') << c.size;
        }
        // Nothing beyond what was copied, and nothing before the buffer, is touched.
        EXPECT_EQ(buf[8 + c.copied], '#') << c.size;
        EXPECT_EQ(buf[7], '#') << c.size;
    }
}

}  // namespace
