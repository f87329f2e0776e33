/*
 * Runs quarlo::ServicesApi against a local scripted mock server and checks what a caller gets
 * back. Most tests script a reply under a method name, make the call, then compare the returned
 * JSON, the request the mock recorded or the captured log lines. Replies that cannot be used must
 * come back as null, quickly and with short log lines. Other tests cover the clock correction
 * taken from a reply, the base URL chosen from environment variables, and the build identity
 * texts.
 */
#include "net/services_api.h"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "core/monoclock.h"
#include "core/utils.h"
#include "media/sysinfo.h"
#include "support/cms_mock_server.h"
#include "net/flood_peer.h"
#include "http_mock_server.h"
#include "json_text.h"

namespace {

using nettest::parse_json;
class ServicesApiTest : public quarlo_test::LogCaptureTest {
protected:
    static void SetUpTestSuite() { LibVuskInit(nullptr); }
};

}  // namespace

TEST_F(ServicesApiTest, RequestBecomesAFormBodyAtBasePlusMethod) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    quarlo::ServicesApi api(cms.base_url());
    ASSERT_TRUE(cms.script("dralox/camcapinfo/", parse_json(R"({"error":0,"x":[1]})")));
    Json::Value request = parse_json(R"({"empty":"","none":null,"n":{"x":1},"s":"a b&c/~","i":-5,"t":true,"f":false,
                                    "d":0.5,"big":1234567.0,"a":[1,"2"]})");
    Json::Value reply;
    api.call("dralox/camcapinfo/", request, reply, 4000);
    EXPECT_EQ(reply, parse_json(R"({"error":0,"x":[1]})"));
    Json::Value const r = cms.requests()[0];
    EXPECT_EQ(r["path"].asString(), "dralox/camcapinfo/");
    // Keys come out sorted and the null member is left out. Booleans become 1 and 0, while arrays
    // and objects become compact JSON with a closing line break, hence the %0A. Doubles keep six
    // significant digits: 1234567.0 is written 1.23457e+06, and its plus sign must be escaped as
    // %2B because a form decoder reads a bare plus as a space.
    EXPECT_EQ(r["body"].asString(),
              "a=%5B1%2C%222%22%5D%0A&big=1.23457e%2B06&d=0.5&f=0&i=-5&n=%7B%22x%22%3A1%7D%0A&s=a%20b%26c%2F~&t=1");

    // A null request gives an empty body; a request that is not an object is refused.
    api.call("clocksync", Json::Value(), reply, 4000);
    EXPECT_EQ(cms.requests()[1]["body"].asString(), "");
    // The refusal reaches the caller as a raised error, not as a null reply.
    EXPECT_EQ(quarlo_test::error_text([&] { api.call("clocksync", Json::Value(3), reply, 4000); }),
              "Query parameters must be a JSON object");
}

TEST_F(ServicesApiTest, UnusableAnswersGiveNull) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    quarlo::ServicesApi api(cms.base_url());
    struct Case {
        char const* name;
        char const* scripted;
        char const* reply;
    };
    // Any JSON that is not an object counts as no answer, even with status 200. The last two rows
    // carry clock members that cannot be used as times; the rest of the reply must still come
    // back, with those members unchanged.
    Case const cases[] = {
        {"status 500 with a JSON body", R"({"status":500,"body":{"error":0}})", "null"},
        {"status 404", R"({"status":404,"body":"no"})", "null"},
        {"status 200, not JSON", R"({"status":200,"body":"<html>"})", "null"},
        {"status 200, empty", R"({"status":200,"body":""})", "null"},
        {"status 200, a JSON array", R"({"status":200,"body":"[1,2]"})", "null"},
        {"status 200, a JSON number", R"({"status":200,"body":"7"})", "null"},
        {"comments are allowed", R"({"status":200,"body":"// note\n{\"error\":0}"})", R"({"error":0})"},
        {"status 201", R"({"status":201,"body":{"error":0}})", R"({"error":0})"},
        {"clock members of the wrong type", R"({"call_end":"soon","call_dur":[1],"error":0})",
         R"({"call_end":"soon","call_dur":[1],"error":0})"},
        {"clock member out of range", R"({"call_end":1e300,"error":0})", R"({"call_end":1e300,"error":0})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cms.script("m", parse_json(c.scripted)));
        Json::Value reply(Json::objectValue);
        // A leftover member shows whether the call replaces the caller's value: if it merged into
        // the old one, or left it alone on failure, the comparison below would fail.
        reply["stale"] = 1;
        int64_t const start = MonotonicTime();
        api.call("m", Json::Value(), reply, 4000);
        EXPECT_EQ(reply, parse_json(c.reply));
        EXPECT_LT(MonotonicTime() - start, 2000000);  // no pause but for 429
    }
    EXPECT_FALSE(logged("Services 429 response"));

    // Nothing listening.
    quarlo::ServicesApi closed("http://127.0.0.1:" + std::to_string(nettest::closed_port()) + "/services/");
    // Starts as a number, so a null afterwards can only have been set by the call.
    Json::Value reply(1);
    closed.call("clocksync", Json::Value(), reply, 2000);
    EXPECT_TRUE(reply.isNull());
}

// Replies the service never sends must still end the call at once with no
// answer and a short log: nesting past the JSON reader's depth limit (which
// the reader reports by raising) and random text.
TEST_F(ServicesApiTest, HostileAnswersGiveNull) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    quarlo::ServicesApi api(cms.base_url());
    // None of these three bodies is ever closed, so they are both too deep and cut short.
    std::vector<std::string> bodies = {std::string(5000, '['), "{\"a\":" + std::string(2000, '[') + "1",
                                       "{\"error\":0,\"x\":" + std::string(1500, '{')};
    // The fixed seed makes a failing body reproducible. Plain remainders are used below because
    // the engine's sequence is set by the C++ standard, while the library's distributions may
    // differ between implementations.
    std::mt19937 random(20261215);
    for (int i = 0; i < 16; ++i) {
        // Text only (the stand-in sends it as UTF-8), biased to JSON's own characters.
        static char const kJsonish[] = "{}[]\":,0123456789.eE+-truefalsn \t\r\n/\\*";
        std::string body;
        size_t const n = random() % 600;
        for (size_t k = 0; k < n; ++k) {
            unsigned const pick = random() % 4;
            // Three picks in four take a character from kJsonish, whose terminating zero is
            // excluded by the - 1. The fourth gives a code from 1 to 126, so a body never holds a
            // zero byte or anything outside ASCII.
            body += pick < 3 ? kJsonish[random() % (sizeof kJsonish - 1)] : static_cast<char>(1 + random() % 126);
        }
        bodies.push_back(body);
    }
    for (std::string const& body : bodies) {
        SCOPED_TRACE(body.substr(0, 40));
        Json::Value scripted(Json::objectValue);
        scripted["status"] = 200;
        scripted["body"] = body;
        ASSERT_TRUE(cms.script("m", scripted));
        Json::Value reply(Json::objectValue);
        reply["stale"] = 1;
        int64_t const start = MonotonicTime();
        api.call("m", Json::Value(), reply, 4000);
        // Random text may happen to be a valid object, so both outcomes pass; an array or a scalar
        // must never get through.
        EXPECT_TRUE(reply.isNull() || reply.isObject());
        EXPECT_FALSE(reply.isMember("stale"));
        EXPECT_LT(MonotonicTime() - start, 2000000);
    }
    // The first body alone is 5000 bytes, so a log line that quoted it whole would break this
    // limit.
    for (std::string const& line : lines()) EXPECT_LT(line.size(), 4096u);
}

// A reply that would make a JSON tree out of all proportion to its size
// (tiny values by the hundred thousand), or that is larger than any service
// reply, is refused at once with a short log and without the memory such a
// tree would take; a large honest reply is still read.
TEST_F(ServicesApiTest, RepliesAreReadWithinAMemoryBound) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    quarlo::ServicesApi api(cms.base_url());
    auto zeros = [](size_t bytes) {
        // The opening is 17 bytes and each round adds two, so zeros(1000000) stops at 999999 and
        // returns 1000001 bytes holding 499992 array elements.
        std::string z = "{\"error\":0,\"x\":[0";
        while (z.size() < bytes - 2) z += ",0";
        return z + "]}";
    };
    std::string honest = R"({"error":0,"ranges":[)";
    for (int i = 0; i < 5000; ++i) {
        honest += (i > 0 ? "," : "") + std::string(R"({"start":"slice-)") + std::to_string(i) +
                  R"(","note":"an honest entry with some text"})";
    }
    honest += "]}";
    struct Case {
        char const* name;
        std::string body;
        bool read;
    } const cases[] = {
        {"an honest reply of 300 kB", honest, true},
        {"a million bytes of zeros", zeros(1000000), false},
        {"7.5 MB of zeros", zeros(7500000), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value scripted(Json::objectValue);
        scripted["status"] = 200;
        scripted["body"] = c.body;
        ASSERT_TRUE(cms.script("m", scripted));
        // Taken once the body has been built and scripted, so the test's own copies do not count
        // as growth during the call.
        long long const before = nettest::resident_bytes();
        long long peak = 0;
        int64_t const start = MonotonicTime();
        Json::Value reply;
        {
            nettest::ResidentSampler sampler;
            api.call("m", Json::Value(), reply, 20000);
            peak = sampler.peak();
        }
        // Far below the 20 s the call is allowed, so a refusal that merely waited for the timeout
        // would fail here.
        EXPECT_LT(MonotonicTime() - start, 5000000);
        EXPECT_EQ(reply.isObject(), c.read);
        // A tree of the million bytes' half a million values would take over 50 MB.
        if (!c.read) {
            EXPECT_LT(peak - before, 30LL << 20);
        }
    }
    // The two refusals have different causes. The body of 1000001 bytes is under the 1048576 limit
    // and is turned down for its number of values; the one of 7.5 MB is stopped by its size. The
    // patterns end early to leave the last digits open.
    EXPECT_TRUE(logged("Service reply to m (100000"));
    EXPECT_TRUE(logged("bytes) refused: about 49999"));
    EXPECT_TRUE(logged("Response body exceeds 1048576 bytes"));
    for (std::string const& line : lines()) EXPECT_LT(line.size(), 4096u);
}

TEST_F(ServicesApiTest, ServiceClockIsFollowed) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    quarlo::ServicesApi api(cms.base_url());
    Json::Value clock(Json::objectValue);
    clock["error"] = 0;
    // Now() counts microseconds and call_end milliseconds, hence the division; 60000 ms is the
    // minute.
    clock["call_end"] = Json::Int64(Now() / 1000 + 60000);  // the service is a minute ahead
    clock["call_dur"] = 0;
    ASSERT_TRUE(cms.script("clocksync", clock));
    long long const saved = quarlo::logstate::clock_adjust();
    int64_t const before = Now();
    Json::Value reply;
    api.call("clocksync", Json::Value(), reply, 4000);
    int64_t const moved = Now() - before;
    // The adjustment is shared by the whole process, so it is put back before the checks and later
    // tests see the real time.
    quarlo::logstate::set_clock_adjust(saved);
    // The expected jump is 60000000 microseconds; five seconds either way leave room for the time
    // the call itself takes.
    EXPECT_GT(moved, 55000000);
    EXPECT_LT(moved, 65000000);
}

// The base URL is fixed once per process, so each case runs in a child
// process (a death test) with its own environment. Nothing in this test
// program builds the URL in the parent, so each child builds it anew.
TEST_F(ServicesApiTest, SiteUrlFromTheEnvironment) {
    using ::testing::HasSubstr;
    using ::testing::Not;
    // Puts the flag back on every way out of the test, since it applies to the whole program.
    struct RestoreStyle {
        std::string style = GTEST_FLAG_GET(death_test_style);
        ~RestoreStyle() { GTEST_FLAG_SET(death_test_style, style); }
    } const restore;
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        // A null pointer here, or in dev or zone, means the variable is removed from the child's
        // environment.
        char const* site;
        char const* dev;
        char const* zone;
        char const* url;
        bool printed;
    };
    // QUARLO_DEV counts only when it is exactly "1", and then it wins over the zone: "1" with
    // "eu2" still gives the local address. With "0" and "eu2" the zone is added to the host name,
    // giving services-eu2. The site name is case-sensitive, so "Morvane" falls back to the default
    // host.
    Case const cases[] = {
        {nullptr, nullptr, nullptr, "https://services.dralox.net/services/", false},
        {"morvane", "", "", "https://services.morvane.dralox.net/services/", false},
        {"Morvane", nullptr, nullptr, "https://services.dralox.net/services/", false},
        {nullptr, "1", nullptr, "http://127.0.0.1:8000/services/", false},
        {"morvane", "1", nullptr, "http://127.0.0.2:8000/services/", false},
        {nullptr, "1", "eu2", "http://127.0.0.1:8000/services/", false},
        {nullptr, "true", nullptr, "https://services.dralox.net/services/", false},
        {nullptr, "01", nullptr, "https://services.dralox.net/services/", false},
        {nullptr, "1 ", nullptr, "https://services.dralox.net/services/", false},
        {nullptr, nullptr, "", "https://services.dralox.net/services/", false},
        {nullptr, "0", "eu2", "https://services-eu2.dralox.net/services/", true},
        {"morvane", nullptr, "ap1", "https://services-ap1.morvane.dralox.net/services/", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.site ? c.site : "-") + "/" + (c.dev ? c.dev : "-") + "/" + (c.zone ? c.zone : "-"));
        // Runs only in the forked child, so its changes to the environment and descriptors never
        // reach the parent or the next case.
        auto child = [&c] {
            for (auto [name, value] : {std::pair{"QUARLO_SITE", c.site}, std::pair{"QUARLO_DEV", c.dev},
                                       std::pair{"QUARLO_ZONE", c.zone}}) {
                if (value != nullptr) {
                    setenv(name, value, 1);
                } else {
                    unsetenv(name);
                }
            }
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the zone line goes to standard output
            std::string const first = quarlo::get_site_url();
            setenv("QUARLO_SITE", "morvane", 1);  // later changes have no effect
            setenv("QUARLO_DEV", "1", 1);
            // Prints the URL from before and after the environment changed; the parent expects the
            // same text twice.
            fprintf(stderr, "URL=%s|%s\n", first.c_str(), quarlo::get_site_url().c_str());
            // _exit does not flush stdio buffers, so text still waiting in standard output would
            // be lost without this.
            fflush(nullptr);
            _exit(0);
        };
        std::string const url = c.url;
        std::string const expected = "URL=" + url + "|" + url + "\n";
        if (c.printed) {
            // The two lines must be adjacent, with the zone notice directly before the URL line. A
            // death test matches standard error only.
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
                        HasSubstr("using zone overridden URL: " + url + "\n" + expected));
        } else {
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), AllOf(HasSubstr(expected), Not(HasSubstr("using zone"))));
        }
    }
}

TEST_F(ServicesApiTest, BuildIdentityAndDump) {
    EXPECT_EQ(std::string(PkgSoftware()), "dralox_linux_64" + std::string(30, ' '));
    EXPECT_EQ(std::string(PkgVersion()), "20010700" + std::string(21, ' '));
    std::string const hash = PkgGitHash();
    ASSERT_EQ(hash.size(), 42u);
    // The first character that is not a lowercase hex digit must be at index 40, so exactly 40
    // digits come before the suffix.
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), 40u);
    EXPECT_EQ(hash.substr(40), "_M");
    EXPECT_EQ(PkgSoftware(), PkgSoftware());  // static texts

    // Only the inner line breaks are escaped: the tab stays a real tab, and the entry ends in two
    // real line breaks.
    quarlo::dump("reply", parse_json(R"({"a":1})"));
    // One log line: the breaks inside the text are written as "\n".
    EXPECT_TRUE(logged("\\nreply: {\\n\t\"a\" : 1\\n}\n\n")) << ::testing::PrintToString(lines());
}
