/*
 * Posts through an HTTP handle to a local mock server and checks what the handle keeps between
 * posts, what it hands out and how it treats bad input. Body and length come back through out
 * parameters; the return value is the HTTP status, -1 for a server that cannot be reached and 0
 * for refused arguments. The order of the posts in the first test matters, because later ones rely
 * on the state that earlier ones left in the handle.
 */
#include "net/httpapi.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http_mock_server.h"
#include "media/sysinfo.h"
#include "net/vuskcurl_private.h"
#include "support/test_support.h"

namespace {

using nettest::MockServer;

bool http_contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

using nettest::closed_port;

class HTTPPostTest : public quarlo_test::LogCaptureTest {
protected:
    static void SetUpTestSuite() { LibVuskInit(nullptr); }
    nettest::ProxyEnvironment proxies_;
};

// The handle is an untyped void pointer, which unique_ptr cannot delete by itself; with this, a
// test that stops at an ASSERT still closes it.
struct HttpHandleCloser {
    void operator()(void* h) const { CloseHTTPHandle(h); }
};

}  // namespace

TEST_F(HTTPPostTest, PostsAndHandsOutTheBodyAndTheHeaders) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    std::unique_ptr<void, HttpHandleCloser> h(NewHTTPHandle());
    ASSERT_NE(h, nullptr);
    char const* response = nullptr;
    // Starts at a value other than 0, so the 0 below must have been written by the failed post.
    int length = -5;

    // Unreachable: -1 and no body.
    std::string const gone = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    EXPECT_EQ(HTTPPost(h.get(), gone.c_str(), "a", 1, &response, &length, 2000, 1000), -1);
    EXPECT_EQ(length, 0);
    ASSERT_NE(response, nullptr);

    // A cookie, then a 404 with its body: the next post starts afresh.
    ASSERT_EQ(HTTPPost(h.get(), mock.url("/setcookie").c_str(), "", 0, &response, &length, 5000, 0), 200);
    HTTPAddHeader(h.get(), "X-Once", "1");
    // The explicit length keeps the zero byte in the middle; built from the literal alone, the
    // string would end after "bo".
    std::string const body("bo\0dy", 5);
    ASSERT_EQ(HTTPPost(h.get(), mock.url("/echo/a").c_str(), body.data(), 5, &response, &length, 5000, 0), 200);
    std::string const echoed(response, static_cast<size_t>(length));
    EXPECT_TRUE(http_contains(echoed, "Cookie: session=s3cret"));
    EXPECT_TRUE(http_contains(echoed, "X-Once: 1"));
    EXPECT_EQ(echoed.substr(echoed.size() - 5), body);
    EXPECT_TRUE(http_contains(HTTPHeadersOut(h.get()), "X-Once: 1"));
    EXPECT_TRUE(http_contains(HTTPHeadersIn(h.get()), "200 OK"));

    EXPECT_EQ(HTTPPost(h.get(), mock.url("/status/404").c_str(), "", 0, &response, &length, 5000, 0), 404);
    EXPECT_EQ(std::string(response, static_cast<size_t>(length)), "status 404");
    ASSERT_EQ(HTTPPost(h.get(), mock.url("/echo/b").c_str(), "", 0, &response, &length, 5000, 0), 200);
    EXPECT_FALSE(http_contains(response, "Cookie"));
    EXPECT_FALSE(http_contains(response, "X-Once"));  // the header went with one post only

    // The debug log masks credentials.
    HTTPAddHeader(h.get(), "Authorization", "Bearer secret-token-1");
    ASSERT_EQ(HTTPPost(h.get(), mock.url("/echo/c").c_str(), "", 0, &response, &length, 5000, 0), 200);
    HTTPDebugLog(h.get());
    // These lines must be there, or the search for the token below would pass on an empty log.
    EXPECT_TRUE(logged("Out: "));
    EXPECT_TRUE(logged("Total time "));
    for (auto const& line : lines()) EXPECT_FALSE(http_contains(line, "secret-token-1")) << line;
}

TEST_F(HTTPPostTest, BadInputAndTheDnsSetting) {
    // Marker values: a refused call must leave both outputs alone, unlike the unreachable server
    // above, which sets the length to 0.
    char const* response = "untouched";
    int length = 7;
    EXPECT_EQ(HTTPPost(nullptr, "http://127.0.0.1/", "", 0, &response, &length, 0, 0), 0);
    std::unique_ptr<void, HttpHandleCloser> h(NewHTTPHandle());
    EXPECT_EQ(HTTPPost(h.get(), "http://127.0.0.1/", nullptr, 3, &response, &length, 0, 0), 0);
    EXPECT_EQ(HTTPPost(h.get(), nullptr, "", 0, &response, &length, 0, 0), 0);
    EXPECT_STREQ(response, "untouched");
    EXPECT_EQ(length, 7);
    HTTPAddHeader(h.get(), "X-Bad", "a\r\nInjected: 1");  // refused, nothing pending
    CloseHTTPHandle(nullptr);
    HTTPDebugLog(nullptr);
    EXPECT_STREQ(HTTPHeadersOut(nullptr), "");

    // The timeout is not tied to a handle, so it is put back for later tests in the same process.
    long long const saved = VuskCurlPrivate::dns_timeout();
    SetDNSTimeout(-1);
    EXPECT_EQ(VuskCurlPrivate::dns_timeout(), -1);
    SetDNSTimeout(static_cast<long>(saved));
}
