/*
 * Feeds proxy settings to ProxyDetector through environment variables and compares what
 * GetProxyForURL answers for a URL. One test walks a table, with a new environment and a new
 * detector per row; the other keeps a single detector while the environment changes under it.
 * Since the environment belongs to the whole process, the fixture and the clear() before each row
 * keep one case's variables from deciding the next.
 */
#include "net/proxydetector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_mock_server.h"

namespace {

// Each test starts without proxy settings; the earlier ones come back afterwards.
class ProxyDetectorTest : public ::testing::Test {
protected:
    static void clear() { nettest::ProxyEnvironment::clear(); }

private:
    // gtest builds a new fixture object for each test, so this member's constructor and destructor
    // bracket the test body.
    nettest::ProxyEnvironment proxies_;
};

// Maps a null answer to a text, because building a std::string from a null pointer is undefined; a
// row can then state "no proxy" like any other answer.
std::string answer(ProxyDetector& d, char const* url) {
    char const* p = d.GetProxyForURL(url);
    return p != nullptr ? p : "(none)";
}

}  // namespace

TEST_F(ProxyDetectorTest, AnswersTheSettingForTheUrlsScheme) {
    struct Case {
        std::map<std::string, std::string> env;
        char const* url;
        char const* expected;
    } const cases[] = {
        {{}, "https://example.com/x", "(none)"},
        {{{"HTTPS_PROXY", "https://p:8443"}}, "https://example.com/x", "https://p:8443"},
        {{{"HTTPS_PROXY", "https://p"}}, "https://example.com/x", "https://p"},
        {{{"HTTPS_PROXY", "https://p:8443"}}, "http://example.com/x", "(none)"},
        {{{"https_proxy", "p:3128"}}, "https://example.com/", "http://p:3128"},  // no scheme: an http proxy
        {{{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}}, "https://e.com/", "http://low:1"},
        {{{"http_proxy", "http://h:1"}}, "http://example.com/", "http://h:1"},
        {{{"HTTP_PROXY", "http://h:2"}}, "HTTP://example.com/", "http://h:2"},
        {{{"all_proxy", "http://a:3"}}, "https://example.com/", "http://a:3"},
        {{{"ALL_PROXY", "http://a:4"}}, "http://example.com/", "http://a:4"},
        {{{"http_proxy", "http://h:1"}, {"all_proxy", "http://a:3"}}, "http://example.com/", "http://h:1"},
        {{{"all_proxy", "socks5://s:1080"}}, "https://example.com/", "(none)"},  // only HTTP(S) proxies
        {{{"https_proxy", "socks5h://s:1080"}, {"all_proxy", "http://a:5"}}, "https://e.com/", "http://a:5"},
        {{{"https_proxy", "   "}}, "https://example.com/", "(none)"},
        // bypass list
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "https://example.com/", "(none)"},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "https://a.Example.com/", "(none)"},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "https://notexample.com/", "http://p:1"},
        {{{"https_proxy", "http://p:1"}, {"NO_PROXY", " .other.org , example.net:8080"}},
         "https://x.other.org/",
         "(none)"},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "other.org,example.net:8080"}},
         "https://example.net:9/",
         "(none)"},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https://anything.example/", "(none)"},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1,::1"}}, "http://[::1]:8080/", "(none)"},
        // URLs that get no proxy whatever the settings say
        {{{"all_proxy", "http://a:3"}}, "example.com", "(none)"},
        {{{"all_proxy", "http://a:3"}}, "file:///tmp/x", "(none)"},
        {{{"all_proxy", "http://a:3"}}, "ftp://example.com/x", "(none)"},
        {{{"all_proxy", "http://a:3"}}, "http://exa mple.com//x", "(none)"},
        {{{"all_proxy", "http://a:3"}}, "", "(none)"},
    };
    for (auto const& c : cases) {
        clear();
        std::string what = c.url;
        for (auto const& [name, value] : c.env) {
            setenv(name.c_str(), value.c_str(), 1);
            what += " " + name + "=" + value;
        }
        // Made after the variables are set, so this table does not depend on when a detector reads
        // them; the next test does.
        ProxyDetector d;
        EXPECT_EQ(answer(d, c.url), c.expected) << what;
    }
    ProxyDetector d;
    // The last row's all_proxy is still set here, so null comes from the null URL and not from a
    // lack of settings.
    EXPECT_EQ(d.GetProxyForURL(nullptr), nullptr);
}

TEST_F(ProxyDetectorTest, EveryLookUpReadsTheSettingsAnew) {
    ProxyDetector d;
    setenv("https_proxy", "http://first:1", 1);
    setenv("http_proxy", "http://plain:2", 1);
    EXPECT_EQ(answer(d, "https://example.com/"), "http://first:1");
    EXPECT_EQ(answer(d, "http://example.com/"), "http://plain:2");  // different URLs, different proxies
    setenv("https_proxy", "http://second:1", 1);
    EXPECT_EQ(answer(d, "https://example.com/"), "http://second:1");
    // http_proxy stays set, so the last answer also shows that an https URL does not fall back to
    // it.
    unsetenv("https_proxy");
    EXPECT_EQ(answer(d, "https://example.com/"), "(none)");
}
