// The support report (GetDiagnosticInfo in its four modes), its helpers and
// the hardware encoder probe: figures checked against this machine's own
// files and tools, fixture folders for unreadable or strange system files,
// and the login test against the local stand-in of the service.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "api/quarlo_diagnostics.h"
#include "api/quarlo_login.h"
#include "codecs/venc_cache.h"
#include "core/utils.h"
#include "media/sysinfo.h"
#include "net/services_api.h"
#include "support/cms_mock_server.h"
#include "support/scratch_dir.h"

namespace {

using namespace quarlo::capi;

// What one report call printed, and its result.
struct DiagnosticsOutput {
    int result = 0;
    std::string out;
    std::string err;
};

DiagnosticsOutput diagnostics_run(char const* mode, char const* user = "", char const* key = "", int auth = 2) {
    DiagnosticsOutput o;
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    o.result = GetDiagnosticInfo(mode, user, key, auth);
    o.err = ::testing::internal::GetCapturedStderr();
    o.out = ::testing::internal::GetCapturedStdout();
    return o;
}

std::string diagnostics_file_text(std::string const& path) {
    std::string text;
    quarlo::detail::read_small_file(path.c_str(), text);
    return text;
}

void diagnostics_write(std::string const& path, std::string const& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The figures of a printed "system" report; false when its lines are not
// the six expected ones.
bool diagnostics_parse_system(std::string const& text, SystemFigures& f) {
    static std::regex const form(
        "Operating System: (.*)\nCPU Cores: ([0-9]+)\nCPU Speed: (-?[0-9]+\\.[0-9][0-9]) GHz\n"
        "Current CPU Load: (-?[0-9]+\\.[0-9][0-9])\nPhysical Memory: (-?[0-9]+) bytes\n"
        "Available Physical Memory: (-?[0-9]+) bytes\n");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    f.os = m[1];
    f.cores = static_cast<unsigned>(std::stoul(m[2]));
    f.ghz = std::stod(m[3]);
    f.load = std::stod(m[4]);
    f.memory = std::stoll(m[5]);
    f.available = std::stoll(m[6]);
    return true;
}

// The fixture folder of a test: system files under it, and a load pause
// that puts the second /proc/stat sample in place.
class SystemReportFixtureTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        previous_root_ = set_system_files_root(dir_.path("root"));
        previous_pause_ = set_load_sample_pause(&SystemReportFixtureTest::second_sample);
        second_stat_.clear();
    }
    void TearDown() override {
        set_system_files_root(previous_root_);
        set_load_sample_pause(previous_pause_);
        LogCaptureTest::TearDown();
    }
    std::string file(char const* path) const { return dir_.path("root") + path; }
    // The /proc/stat text in place for the second sample ("" leaves the first).
    static void second_sample() {
        if (!second_stat_.empty()) diagnostics_write(stat_path_, second_stat_);
    }
    void set_stat(std::string const& first, std::string const& second) {
        stat_path_ = file("/proc/stat");
        diagnostics_write(stat_path_, first);
        second_stat_ = second;
    }
    SystemFigures report() {
        DiagnosticsOutput const o = diagnostics_run("system");
        SystemFigures f;
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(diagnostics_parse_system(o.out, f)) << o.out;
        return f;
    }

    quarlo_test::ScratchDir dir_{"vusk_diagnostics"};
    std::string previous_root_;
    LoadSamplePause previous_pause_ = nullptr;
    static std::string stat_path_;
    static std::string second_stat_;
};
std::string SystemReportFixtureTest::stat_path_;
std::string SystemReportFixtureTest::second_stat_;

TEST(ReplaceSubstringTest, ReplacesLeftToRightWithoutRescanning) {
    struct Case {
        char const* text;
        char const* from;
        char const* to;
        char const* expected;
    };
    Case const cases[] = {
        {"a b", " ", "", "ab"},          {"xx", "x", "xx", "xxxx"},
        {" 87.5%idle", "%idle", "", " 87.5"}, {"aaa", "aa", "b", "ba"},
        {"abc", "", "z", "abc"},         {"", "a", "b", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(quarlo::ReplaceSubstring(c.text, c.from, c.to), c.expected) << c.text << " / " << c.from;
    }
}

TEST(ExecTest, ReturnsAllOutputOfAFixedCommand) {
    EXPECT_EQ(quarlo::Exec("printf 'one\\ntwo\\n'"), "one\ntwo\n");
    // Longer than one read piece, without a line break.
    EXPECT_EQ(quarlo::Exec("head -c 1000 /dev/zero | tr '\\0' a"), std::string(1000, 'a'));
    EXPECT_EQ(quarlo::Exec("true"), "");
}

TEST(GetDiagnosticInfoTest, VersionAndUnknownModes) {
    DiagnosticsOutput o = diagnostics_run("version");
    EXPECT_EQ(o.result, 0);
    // The texts without the blanks that pad them for the service.
    EXPECT_EQ(o.out, quarlo::trim(PkgVersion()) + "\n" + PkgGitHash() + "\n");
    EXPECT_EQ(o.out.find(" "), std::string::npos) << o.out;

    for (char const* mode : {"bogus", "System", ""}) {
        o = diagnostics_run(mode);
        EXPECT_EQ(o.result, -1) << mode;
        EXPECT_EQ(o.out, std::string("\nERROR: unrecognized parameter ") + mode + "\n");
    }
    o = diagnostics_run(nullptr);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "\nERROR: unrecognized parameter (null)\n");
}

// Names resolved from the hosts file only: nothing leaves the machine (a
// name with a blank fails inside the resolver, before any query).
TEST(GetDiagnosticInfoTest, DnsListsTheAddressesOrSaysItFailed) {
    std::string const previous = set_diagnostic_dns_host("localhost");
    DiagnosticsOutput o = diagnostics_run("dns");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out.rfind("IP addresses for localhost:\n", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("\n  IPv4: 127.0.0.1\n"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.size() > 18 && o.out.compare(o.out.size() - 18, 18, "DNS is functional\n") == 0) << o.out;

    set_diagnostic_dns_host("bad name");
    o = diagnostics_run("dns");
    set_diagnostic_dns_host(previous);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "DNS is NOT functional\n");
    EXPECT_EQ(o.err.rfind("getaddrinfo: ", 0), 0u) << o.err;
}

TEST(GetDiagnosticInfoTest, CmsNeedsUserAndKeyAndLogsInToTheService) {
    cmstest::CmsMock cms(cmstest::kReusedPeer, {"u:s3cret-KEY"});
    ASSERT_TRUE(cms.ready());
    std::string const previous = set_service_base_url(cms.base_url());
    struct Case {
        char const* user;
        char const* key;
        int result;
        char const* line;
    };
    Case const cases[] = {
        {"", "s3cret-KEY", -1, "cms requires a username and apikey\n"},
        {"u", "", -1, "cms requires a username and apikey\n"},
        {nullptr, nullptr, -1, "cms requires a username and apikey\n"},
        {"u", "s3cret-KEY", 0, "Successfully connected to the Quarlo CMS\n"},
        {"u", "wrong-KEY", 1, "Couldn't connect to the Quarlo CMS\n"},
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(cms.clear_requests());
        DiagnosticsOutput const o = diagnostics_run("cms", c.user, c.key);
        EXPECT_EQ(o.result, c.result) << o.out << o.err;
        EXPECT_EQ(o.out, c.line);
        for (char const* secret : {"s3cret", "wrong-KEY"}) {
            EXPECT_EQ((o.out + o.err).find(secret), std::string::npos) << o.out << o.err;
        }
        std::vector<std::string> const paths = cms.paths();
        if (c.result == -1) {
            EXPECT_TRUE(paths.empty()) << ::testing::PrintToString(paths);
        } else {
            ASSERT_EQ(paths.size(), 2u) << ::testing::PrintToString(paths);
            EXPECT_EQ(cms.requests()[1]["login"]["app_name"].asString(), "dralox");
        }
    }
    // Any other authentication type is refused by the login itself.
    ASSERT_TRUE(cms.clear_requests());
    EXPECT_NE(diagnostics_run("cms", "u", "s3cret-KEY", 1).result, 0);
    set_service_base_url(previous);
}

// Each figure agrees with what the test reads itself: nproc, os-release,
// the processor frequency, /proc/meminfo and a /proc/stat window around
// the call.
TEST(GetDiagnosticInfoTest, SystemDescribesThisMachine) {
    std::string nproc, nproc_all;
    ASSERT_EQ(runCommand(std::vector<std::string>{"nproc"}, &nproc), 0);
    ASSERT_EQ(runCommand(std::vector<std::string>{"nproc", "--all"}, &nproc_all), 0);
    uint64_t idle0 = 0, total0 = 0, idle1 = 0, total1 = 0;
    ASSERT_TRUE(quarlo::detail::parse_proc_stat(diagnostics_file_text("/proc/stat"), idle0, total0));
    DiagnosticsOutput const o = diagnostics_run("system");
    ASSERT_TRUE(quarlo::detail::parse_proc_stat(diagnostics_file_text("/proc/stat"), idle1, total1));
    std::string const meminfo = diagnostics_file_text("/proc/meminfo");
    EXPECT_EQ(o.result, 0);
    SystemFigures f;
    ASSERT_TRUE(diagnostics_parse_system(o.out, f)) << o.out;

    std::string const os_release = diagnostics_file_text("/etc/os-release");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(os_release, m, std::regex("PRETTY_NAME=\"([^\"]*)\"")));
    EXPECT_EQ(f.os, m[1].str());
    // Online processors: at least those this process may use, at most the
    // installed ones (equal on a build machine without CPU pinning).
    EXPECT_GE(f.cores, std::stoul(nproc));
    EXPECT_LE(f.cores, std::stoul(nproc_all));

    double ghz = 0;
    std::string const cpuinfo = diagnostics_file_text("/proc/cpuinfo");
    std::string const max_freq = diagnostics_file_text("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (!max_freq.empty()) {
        ghz = std::stod(max_freq) / 1e6;
    } else if (std::regex_search(cpuinfo, m, std::regex("cpu MHz\\s*: ([0-9.]+)"))) {
        ghz = std::stod(m[1]) / 1000;
    }
    EXPECT_NEAR(f.ghz, ghz, ghz * 0.05 + 0.006);

    ASSERT_TRUE(std::regex_search(meminfo, m, std::regex("MemTotal:\\s*([0-9]+) kB")));
    int64_t const total_bytes = std::stoll(m[1]) * 1024;
    EXPECT_EQ(f.memory, total_bytes);
    ASSERT_TRUE(std::regex_search(meminfo, m, std::regex("MemAvailable:\\s*([0-9]+) kB")));
    EXPECT_NEAR(static_cast<double>(f.available), std::stod(m[1]) * 1024, total_bytes * 0.05);

    // The call's quarter second lies inside the test's window; their shares
    // differ only by what happened just before and after it (under half a
    // point at a load of 8 on eight cores; the bound allows for a test
    // thread kept off a busy two-core machine for a while).
    double const window = quarlo::detail::busy_share(idle1, total1, idle0, total0);
    EXPECT_GE(f.load, 0.0);
    EXPECT_LE(f.load, 100.0);
    EXPECT_NEAR(f.load, window, 10.0) << "test window " << window;
}

TEST_F(SystemReportFixtureTest, FiguresComeFromTheSystemFiles) {
    diagnostics_write(file("/etc/os-release"), "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Fixture \\\"OS\\\" 7\"\n");
    diagnostics_write(file("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"), "3200000\n");
    diagnostics_write(file("/proc/cpuinfo"), "processor\t: 0\ncpu MHz\t\t: 1000.000\n");
    diagnostics_write(file("/proc/meminfo"),
                      "MemTotal:       16384000 kB\nMemFree:          100 kB\nMemAvailable:    8192000 kB\n");
    // 400 ticks pass, 300 of them idle or waiting: 25 % busy.
    set_stat("cpu  100 0 100 1000 0 0 0 0 0 0\ncpu0 1 1 1 1\n", "cpu  150 0 150 1250 50 0 0 0 0 0\n");
    SystemFigures const f = report();
    EXPECT_EQ(f.os, "Fixture \"OS\" 7");
    EXPECT_DOUBLE_EQ(f.ghz, 3.2);
    EXPECT_DOUBLE_EQ(f.load, 25.0);
    EXPECT_EQ(f.memory, 16384000LL * 1024);
    EXPECT_EQ(f.available, 8192000LL * 1024);

    // Without cpufreq the first "cpu MHz" of cpuinfo.
    std::filesystem::remove_all(file("/sys"));
    diagnostics_write(file("/proc/cpuinfo"), "processor\t: 0\ncpu MHz\t\t: 2599.998\n\nprocessor\t: 1\ncpu MHz\t\t: 900\n");
    set_stat("cpu  0 0 0 100\n", "cpu  100 0 0 100\n");
    SystemFigures const g = report();
    EXPECT_DOUBLE_EQ(g.ghz, 2.6);  // the first processor's, as printed
    EXPECT_DOUBLE_EQ(g.load, 100.0);
}

// Missing, unreadable or strange files give each figure its unknown value,
// the report keeps its six lines and the log names the file.
TEST_F(SystemReportFixtureTest, UnreadableOrStrangeFilesGiveUnknownFigures) {
    SystemFigures f = report();
    EXPECT_EQ(f.os, "Linux unknown");
    EXPECT_EQ(f.cores, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(f.ghz, 0.0);
    EXPECT_EQ(f.load, -1.0);
    EXPECT_EQ(f.memory, -1);
    EXPECT_EQ(f.available, -1);
    EXPECT_TRUE(logged("cannot read " + file("/proc/meminfo")));

    // Folders where files should be: opened, but nothing can be read.
    for (char const* path : {"/etc/os-release", "/proc/cpuinfo", "/proc/stat", "/proc/meminfo"}) {
        std::filesystem::create_directories(file(path));
    }
    f = report();
    EXPECT_EQ(f.os, "Linux unknown");
    EXPECT_EQ(f.load, -1.0);
    EXPECT_EQ(f.memory, -1);
    for (char const* path : {"/etc/os-release", "/proc/cpuinfo", "/proc/stat", "/proc/meminfo"}) {
        std::filesystem::remove_all(file(path));
    }

    // Texts without the wanted fields, a counter that went backwards, a
    // memory line without a number.
    diagnostics_write(file("/etc/os-release"), "NAME=Debian\nPRETTY_NAME=\n");
    diagnostics_write(file("/proc/cpuinfo"), "processor\t: 0\ncpu MHz\t\t: unknown\n");
    diagnostics_write(file("/proc/meminfo"), "MemTotal: lots\nMemAvailable:\n");
    set_stat("cpu  500 0 0 500\n", "cpu  100 0 0 100\n");
    f = report();
    EXPECT_EQ(f.os, "Linux unknown");
    EXPECT_EQ(f.ghz, 0.0);
    EXPECT_EQ(f.load, -1.0);
    EXPECT_EQ(f.memory, -1);
    EXPECT_EQ(f.available, -1);
    // The same counters twice: no time passed, so no load.
    set_stat("cpu  1 2 3 4\n", "");
    EXPECT_EQ(report().load, -1.0);
}

// Random bytes in every file end fast with six well-formed lines and a
// bounded log.
TEST_F(SystemReportFixtureTest, RandomBytesInTheSystemFiles) {
    std::mt19937 random(97);
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(random());
        return s;
    };
    for (int round = 0; round < 20; ++round) {
        for (char const* path : {"/etc/os-release", "/proc/cpuinfo", "/proc/meminfo",
                                 "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"}) {
            diagnostics_write(file(path), bytes(random() % 4096));
        }
        set_stat(bytes(random() % 512), bytes(random() % 512));
        clear();
        SystemFigures const f = report();
        EXPECT_LE(lines().size(), 8u);
        EXPECT_LT(f.os.size(), 4096u);
        EXPECT_EQ(f.os.find('\n'), std::string::npos);
    }
}

TEST(TestNvencTest, ReportsNoEncodersWhereNvencIsMissing) {
    VEncCache& cache = get_nvenc_cache();
    unsigned const capacity = cache.get_capacity();
    ::testing::internal::CaptureStderr();
    TestNvenc();
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Exception hit\nSupports 0 Encoders\n"), std::string::npos) << err;
    EXPECT_EQ(cache.get_capacity(), 16u);
    EXPECT_EQ(cache.busy_count(), 0u);
    cache.set_capacity(capacity);
}

}  // namespace
