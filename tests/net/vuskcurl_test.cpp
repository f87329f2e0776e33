/*
 * Exercises the VuskCurl HTTP client against local servers: a test starts a server, aims a handle
 * at it, and compares the returned status, response(), the debug text and the captured log with
 * the expected outcome. The status is the HTTP code, or -1 when the request failed. A recurring
 * question is how long a setting lives: headers, download targets and discarding serve one
 * request, while limits and handlers stay, and a failed request costs the handle its cookies and
 * its relaxed certificate check. The order of calls on one handle therefore matters in these
 * tests. The DNS cache, the environment and the registry of handles are shared beyond a single
 * handle.
 */
#include "net/vuskcurl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/monoclock.h"
#include "core/utils.h"
#include "http_mock_server.h"
#include "media/sysinfo.h"
#include "net/flood_peer.h"
#include "net/vuskcurl_private.h"
#include "support/null_curl.h"
#include "support/test_support.h"

namespace {

using nettest::MockServer;
using nettest::TempDir;
using nettest::closed_port;
using nettest::read_file;
using nettest::write_file;
using quarlo_test::error_text;

bool curl_contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

class VuskCurlTest : public quarlo_test::LogCaptureTest {
protected:
    // gtest runs this once, before the first test of the suite, so the library is set up before a
    // handle is made.
    static void SetUpTestSuite() { LibVuskInit(nullptr); }

    // gtest builds a new fixture object for each test, so this member is constructed before a test
    // body and destroyed after it. The proxy test changes http_proxy and no_proxy and does not
    // unset them itself.
    nettest::ProxyEnvironment proxies_;
};

}  // namespace

TEST_F(VuskCurlTest, RequestsSendTheirMethodAndBody) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    VuskCurl curl("VuskCurlTest");
    curl->set_logip(true);

    ASSERT_EQ(curl->Get(mock.url("/echo/get").c_str(), 5000), 200);
    // The echo reply is the method, the request target, the received headers, an empty line and
    // then the body. The checks on the start and end of response() rely on that layout.
    EXPECT_TRUE(quarlo::starts_with(curl->response(), "GET\n/echo/get\n")) << curl->response();
    EXPECT_TRUE(logged("Connected to IP address: 127.0.0.1"));
    EXPECT_FALSE(logged("Connection info:"));  // nothing more is logged for a success

    // The server waits 3000 ms but the request may take 300 ms, so it ends without an HTTP status.
    // That is why the log text begins with "0." seconds, and 28 is libcurl's code for a time-out.
    EXPECT_EQ(curl->Get(mock.url("/sleep/3000").c_str(), 300), -1);
    EXPECT_TRUE(logged("Operation Timeout after 0."));
    EXPECT_TRUE(logged("Connection error 28 ("));

    // The explicit length matters: built from the literal alone, the string would end at the NUL
    // after two bytes and the test would no longer cover it.
    std::string const body("po\0st", 5);  // bytes go as they are, NULs included
    ASSERT_EQ(curl->Post(mock.url("/echo/post").c_str(), body.data(), body.size(), 5000), 200);
    EXPECT_TRUE(quarlo::starts_with(curl->response(), "POST\n/echo/post\n"));
    std::string const& echoed = curl->response();
    // Takes the last body.size() + 2 bytes, here 7, so the separating empty line is checked too
    // and a longer body than the one sent would not match.
    EXPECT_EQ(echoed.substr(echoed.size() - body.size() - 2), "\n\n" + body);

    ASSERT_EQ(curl->Put(mock.url("/echo/put").c_str(), "data", 4, nullptr, 5000, -1), 200);
    EXPECT_TRUE(quarlo::starts_with(curl->response(), "PUT\n/echo/put\n"));
    EXPECT_TRUE(quarlo::ends_with(curl->response(), "\n\ndata"));

    write_file(dir.file("body.bin"), "file body");
    // With no data and length 0, the path supplies the body. The last argument is 5 here instead
    // of -1, and still all nine bytes of the file arrive.
    ASSERT_EQ(curl->Put(mock.url("/echo/putfile").c_str(), nullptr, 0, dir.file("body.bin").c_str(), 5000, 5), 200);
    EXPECT_TRUE(quarlo::ends_with(curl->response(), "\n\nfile body"));

    ASSERT_EQ(curl->Delete(mock.url("/echo/delete").c_str()), 200);
    EXPECT_TRUE(quarlo::starts_with(curl->response(), "DELETE\n/echo/delete\n"));
    // The method of a DELETE or an upload does not stick to the handle.
    ASSERT_EQ(curl->Get(mock.url("/echo/after").c_str(), 0), 200);
    EXPECT_TRUE(quarlo::starts_with(curl->response(), "GET\n/echo/after\n"));
    // Nothing follows the empty line, so no body of the earlier uploads went out with this GET.
    EXPECT_TRUE(quarlo::ends_with(curl->response(), "\n\n"));

    // Bodies into a file, and "file://" URLs.
    curl->DownloadTo(dir.file("download.txt").c_str());
    // /bytes/N answers with N digits counting 0 to 9 over and over, so 12 bytes end in "01". They
    // land in the file and response() stays empty.
    ASSERT_EQ(curl->Get(mock.url("/bytes/12").c_str(), 5000), 200);
    EXPECT_EQ(read_file(dir.file("download.txt")), "012345678901");
    EXPECT_EQ(curl->response(), "");
    // A file has no HTTP status, so a successful read is reported as 200 and a missing file as -1.
    // The body is back in response(), as the download path served the previous request.
    EXPECT_EQ(curl->Get(("file://" + dir.file("body.bin")).c_str(), 0), 200);
    EXPECT_EQ(curl->response(), "file body");
    EXPECT_EQ(curl->Get(("file://" + dir.file("missing")).c_str(), 0), -1);

    // An upload or download file that cannot be opened is reported as an error with its own text,
    // not as a -1 status like a failed transfer.
    EXPECT_EQ(error_text([&] { curl->Put(mock.url("/echo").c_str(), nullptr, 0, dir.file("missing").c_str(), 0, -1); }),
              "Unable to open specified file");
    curl->DownloadTo(dir.file("no/such/folder/file").c_str());
    EXPECT_EQ(error_text([&] { curl->Get(mock.url("/echo").c_str(), 0); }), "Unable to open download file");
    EXPECT_EQ(curl->Get(mock.url("/echo/next").c_str(), 0), 200);  // the path was for that request only
    EXPECT_TRUE(quarlo::starts_with(curl->response(), "GET\n/echo/next\n"));
}

TEST_F(VuskCurlTest, DownloadBufferTakesAtMostItsCapacity) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    VuskCurl curl("VuskCurlTest");
    unsigned char buffer[32];
    // The filler makes a write past the given capacity visible: the byte after the tenth must
    // still be 'x' below.
    std::memset(buffer, 'x', sizeof buffer);

    curl->DownloadTo(buffer, 10);
    // Twenty bytes meet a capacity of 10: the request fails, yet the first ten bytes stay in the
    // buffer and DownloadSize() counts them.
    EXPECT_EQ(curl->Get(mock.url("/bytes/20").c_str(), 5000), -1);
    EXPECT_EQ(curl->DownloadSize(), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 11), "0123456789x");

    // A body that fills the buffer to the last byte is still a success; it takes one byte more to
    // fail.
    curl->DownloadTo(buffer, 20);
    EXPECT_EQ(curl->Get(mock.url("/bytes/20").c_str(), 5000), 200);
    EXPECT_EQ(curl->DownloadSize(), 20);
    EXPECT_EQ(curl->response(), "");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 20), "01234567890123456789");

    EXPECT_EQ(curl->Get(mock.url("/bytes/5").c_str(), 5000), 200);  // the buffer was for one request
    EXPECT_EQ(curl->response(), "01234");
    EXPECT_EQ(curl->DownloadSize(), 0);
}

TEST_F(VuskCurlTest, Redirects301) {
    MockServer mock;
    MockServer secure(true);
    ASSERT_TRUE(mock.ready());
    ASSERT_TRUE(secure.ready());
    std::string const full = mock.url("/echo/full");
    // A row gives a start URL and the outcome. A followed 301 ends in the target's own status,
    // while one that is not followed comes back as 301 itself: too many hops, a file: target, or a
    // step from https down to http.
    struct Case {
        std::string url;
        bool post;
        int status;
        std::string target;  // the request line target the mock echoed, when 200
    } const cases[] = {
        {mock.url("/r301?to=/echo/path&keep=no"), false, 200, "/echo/path"},  // the old query is dropped
        {mock.url("/r301?to=" + full), false, 200, "/echo/full"},
        {mock.url("/r301?to=/echo/posted"), true, 200, "/echo/posted"},
        {mock.url("/chain/5"), false, 200, ""},  // five hops
        {mock.url("/chain/6"), false, 301, ""},  // the sixth 301 is returned
        {mock.url("/r301none"), false, 301, ""},
        {mock.url("/r301?to=file:///etc/hostname"), false, 301, ""},
        {secure.url("/r301?to=" + mock.url("/echo/downgrade")), false, 301, ""},
    };
    for (auto const& c : cases) {
        // A new handle for each row keeps cookies, connections and failures of one case out of the
        // next.
        VuskCurl curl("VuskCurlTest");
        // The secure server's certificate is self-signed. Without this the last row would fail
        // with -1 before its 301 was ever seen.
        curl->IgnoreSslErrors(true);
        int const status = c.post ? curl->Post(c.url.c_str(), "payload", 7, 5000) : curl->Get(c.url.c_str(), 5000);
        EXPECT_EQ(status, c.status) << c.url;
        if (!c.target.empty()) {
            // A POST stays a POST across the 301, and its payload is sent again; many clients turn
            // it into a GET at this point.
            std::string const method = c.post ? "POST\n" : "GET\n";
            std::string const head = method + c.target + "\n";
            EXPECT_TRUE(quarlo::starts_with(curl->response(), head.c_str())) << c.url << "\n" << curl->response();
        }
        if (c.post) {
            EXPECT_TRUE(quarlo::ends_with(curl->response(), "\n\npayload")) << curl->response();
        }
    }

    // Redirects that libcurl follows itself send the body again: it rewinds
    // memory and file bodies alike.
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("put.txt"), "from a file");
    for (bool from_file : {false, true}) {
        VuskCurl curl("VuskCurlTest");
        // A 307 obliges the client to repeat both method and body. A body source left at its end
        // after the first request would reach /echo/again empty.
        curl->FollowLocationRedirect(true);
        std::string const url = mock.url("/r307?to=/echo/again");
        int const status = from_file ? curl->Put(url.c_str(), nullptr, 0, dir.file("put.txt").c_str(), 5000, -1)
                                     : curl->Put(url.c_str(), "from memory", 11, nullptr, 5000, -1);
        EXPECT_EQ(status, 200) << from_file;
        EXPECT_TRUE(quarlo::starts_with(curl->response(), "PUT\n/echo/again\n")) << curl->response();
        EXPECT_TRUE(quarlo::ends_with(curl->response(), from_file ? "\n\nfrom a file" : "\n\nfrom memory"));
    }

    // The sixth request of a long chain was the one for /chain/1.
    VuskCurl curl("VuskCurlTest");
    // Each hop lowers the number by one, so the requests are for 6, 5, 4, 3, 2 and 1: the first
    // one plus five hops. The 301 that answers /chain/1 is handed to the caller.
    EXPECT_EQ(curl->Get(mock.url("/chain/6").c_str(), 5000), 301);
    EXPECT_TRUE(curl_contains(curl->debug_out(), "GET /chain/1 ")) << curl->debug_out();
    // The hops are counted per request: the same handle has just used up five and can still follow
    // three more to the end.
    EXPECT_EQ(curl->Get(mock.url("/chain/3").c_str(), 5000), 200);
    EXPECT_EQ(curl->response(), "end");
}

TEST_F(VuskCurlTest, AFailedRequestRenewsTheHandle) {
    MockServer mock;
    MockServer secure(true);
    ASSERT_TRUE(mock.ready());
    ASSERT_TRUE(secure.ready());
    std::string const unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    // Two kinds of failure are tried: a server that answers with an error status, and a port where
    // no connection comes about, which gives -1.
    for (std::string const& failing : {mock.url("/status/404"), unreachable}) {
        VuskCurl curl("VuskCurlTest");
        ASSERT_EQ(curl->Get(mock.url("/setcookie").c_str(), 5000), 200);
        ASSERT_EQ(curl->Get(mock.url("/echo").c_str(), 5000), 200);
        // Proves that the handle had stored the cookie and sends it back. Without this the missing
        // cookie after the failure would prove nothing.
        EXPECT_TRUE(curl_contains(curl->response(), "Cookie: session=s3cret")) << curl->response();

        EXPECT_EQ(curl->Get(failing.c_str(), 5000), failing == unreachable ? -1 : 404);
        ASSERT_EQ(curl->Get(mock.url("/echo").c_str(), 5000), 200);
        EXPECT_FALSE(curl_contains(curl->response(), "Cookie:")) << failing;
    }

    VuskCurl curl("VuskCurlTest");
    EXPECT_EQ(curl->Get(secure.url("/echo").c_str(), 5000), -1);  // self-signed: refused
    curl->IgnoreSslErrors(true);
    EXPECT_EQ(curl->Get(secure.url("/echo").c_str(), 5000), 200);
    // The relaxed certificate check outlasts a successful request, unlike added headers. It goes
    // with the 404 below, so a caller who needs it must set it again after a failure.
    EXPECT_EQ(curl->Get(secure.url("/echo").c_str(), 5000), 200);
    EXPECT_EQ(curl->Get(mock.url("/status/404").c_str(), 5000), 404);
    EXPECT_EQ(curl->Get(secure.url("/echo").c_str(), 5000), -1);  // verification is on again
}

TEST_F(VuskCurlTest, FailureLogMasksCredentialsButDebugTextStaysRaw) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    VuskCurl curl("VuskCurlTest");
    // Fetches a cookie first, so that the failing request carries one and the log has to mask it
    // beside the two added headers.
    ASSERT_EQ(curl->Get(mock.url("/setcookie").c_str(), 5000), 200);

    curl->AddHeader("Authorization", "Bearer topsecret");
    curl->AddHeader("QzAuth", "signed-value");
    ASSERT_EQ(curl->Get(mock.url("/status/404").c_str(), 5000), 404);
    // debug_out() holds the request headers as they were sent. Code that passes this text on has
    // to mask it itself, as the masking applies to the log.
    EXPECT_TRUE(curl_contains(curl->debug_out(), "Authorization: Bearer topsecret"));
    EXPECT_TRUE(curl_contains(curl->debug_out(), "Cookie: session=s3cret"));
    EXPECT_TRUE(logged("Connection info:"));
    EXPECT_TRUE(logged("Cookie: ***"));
    EXPECT_TRUE(logged("Authorization: ***"));
    EXPECT_TRUE(logged("QzAuth: ***"));
    EXPECT_TRUE(logged("status 404"));  // the body
    EXPECT_TRUE(logged("Total time "));
    // Looks through all captured lines, because finding a masked header does not rule out that the
    // value also appears in another line.
    for (auto const& line : lines()) {
        EXPECT_FALSE(curl_contains(line, "topsecret") || curl_contains(line, "s3cret") || curl_contains(line, "signed-value")) << line;
    }
}

TEST_F(VuskCurlTest, HeadersBelongToOneRequest) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    VuskCurl curl("VuskCurlTest");

    curl->AddHeader("X-One", "1");
    ASSERT_EQ(curl->Get(mock.url("/echo").c_str(), 5000), 200);
    EXPECT_TRUE(curl_contains(curl->response(), "X-One: 1"));
    // The same request without a new AddHeader call: a header left on the handle would show up in
    // this echo.
    ASSERT_EQ(curl->Get(mock.url("/echo").c_str(), 5000), 200);
    EXPECT_FALSE(curl_contains(curl->response(), "X-One"));

    // A large upload makes libcurl ask for "Expect: 100-continue" unless told not to.
    std::string const big(2 << 20, 'b');
    ASSERT_EQ(curl->Put(mock.url("/echo").c_str(), big.data(), big.size(), nullptr, 10000, -1), 200);
    EXPECT_TRUE(curl_contains(curl->debug_out(), "Expect: 100-continue")) << curl->debug_out();
    // A null value keeps libcurl from sending the header at all, instead of sending it empty. A
    // null name is an error, as checked below.
    curl->AddHeader("Expect", nullptr);
    ASSERT_EQ(curl->Put(mock.url("/echo").c_str(), big.data(), big.size(), nullptr, 10000, -1), 200);
    EXPECT_FALSE(curl_contains(curl->debug_out(), "Expect")) << curl->debug_out();
    // The body is one letter repeated, so its first 100 bytes equal its last 100 and can be
    // compared with the end of the reply.
    EXPECT_TRUE(quarlo::ends_with(curl->response(), big.substr(0, 100).c_str()));

    // A line break in the value would begin a second header line on the wire, so the call is
    // refused. The next request shows that no part of it was kept.
    EXPECT_NE(error_text([&] { curl->AddHeader("X-Two", "1\r\nX-Injected: 1"); }), "");
    EXPECT_NE(error_text([&] { curl->AddHeader(nullptr, "1"); }), "");
    ASSERT_EQ(curl->Get(mock.url("/echo").c_str(), 5000), 200);
    EXPECT_FALSE(curl_contains(curl->response(), "X-Injected"));

    // Every received header line goes to the handler, which owns it.
    std::vector<std::string> seen;
    // The lambda captures nothing, so its state comes in through ctx. The line must be copied
    // before delete[] releases it, which push_back does by building a string.
    curl->set_header_handler([](char* line, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(line);
        delete[] line;
    });
    // The context is a bare pointer, so the vector has to live as long as requests that call the
    // handler.
    curl->set_header_handler_ctx(&seen);
    ASSERT_EQ(curl->Get(mock.url("/setcookie").c_str(), 5000), 200);
    // Lines arrive with their closing CR LF, which a handler that compares or splits them has to
    // allow for.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Set-Cookie: session=s3cret; Path=/\r\n"), seen.end());
    EXPECT_TRUE(curl_contains(curl->debug_in(), "Set-Cookie: session=s3cret"));
}

// A body longer than the handle's limit (endless, or announced too long)
// ends the request at the limit with a clear report and memory stays flat;
// a body the caller does not read is dropped as it arrives, however long.
TEST_F(VuskCurlTest, ResponseBodiesStopAtTheirLimit) {
    EXPECT_EQ(quarlo::CurlInterface::kDefaultResponseLimit, 8LL << 20);
    constexpr long long kLimit = 4LL << 20;
    // Has to lie above the largest limit in use (8 MiB) with room for the transfer's own buffers,
    // and below the 64 and 160 MiB bodies, so that storing one of those whole would break the
    // check.
    constexpr long long kFlat = 48LL << 20;  // far below the bytes the peers send
    struct Case {
        char const* name;
        long long limit;  // 0: the default
        long long body;   // < 0: endless
        bool announce;
        bool discard;
        int status;
    };
    // The limit is inclusive: a body of exactly 4 MiB passes. The 160 MiB body passes as well,
    // since discarded bytes do not count against the limit.
    Case const cases[] = {
        {"endless body", kLimit, -1, false, false, -1},
        {"endless body, default limit", 0, -1, false, false, -1},
        {"announced longer than the limit", kLimit, 64LL << 20, true, false, -1},
        {"exactly the limit", kLimit, kLimit, false, false, 200},
        {"long body discarded", kLimit, 160LL << 20, false, true, 200},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The first and third rows expect the same message, with 4194304 bytes. A line left from
        // an earlier row could satisfy the check of a later one.
        clear();
        nettest::FloodPeer peer(c.body, c.announce);
        ASSERT_TRUE(peer.ready());
        VuskCurl curl("VuskCurlTest");
        curl->set_response_limit(c.limit);
        if (c.discard) curl->DiscardResponse();
        // Measured after the peer and the handle exist, so the difference below is the growth
        // during the request.
        long long const before = nettest::resident_bytes();
        int status = 0;
        long long peak = 0;
        {
            // The sampler lives just for this block: it must exist before the request starts, and
            // its peak has to be read before it is destroyed.
            nettest::ResidentSampler sampler;
            status = curl->Get((peer.base_url() + "/flood").c_str(), 20000);
            peak = sampler.peak();
        }
        EXPECT_EQ(status, c.status);
        EXPECT_LT(peak - before, kFlat) << "resident memory grew from " << before << " to " << peak;
        long long const limit = c.limit > 0 ? c.limit : quarlo::CurlInterface::kDefaultResponseLimit;
        if (c.status < 0) {
            EXPECT_TRUE(curl_contains(curl->debug_out(), "Response too large\n")) << curl->debug_out();
            EXPECT_TRUE(logged("Response body exceeds " + std::to_string(limit) + " bytes"));
            // The part received before the limit is dropped, unlike a download buffer, which keeps
            // the bytes that fitted.
            EXPECT_EQ(curl->response(), "");
        } else if (c.discard) {
            // The peer got rid of its whole body, so discarding reads the reply to its end and
            // does not cut the connection.
            EXPECT_EQ(peer.sent(), c.body);
            EXPECT_EQ(curl->response(), "");
        } else {
            EXPECT_EQ(static_cast<long long>(curl->response().size()), c.body);
        }
    }
    // Discarding was for one request; the limit stays.
    nettest::FloodPeer small(1000);
    ASSERT_TRUE(small.ready());
    VuskCurl curl("VuskCurlTest");
    // One byte less than the peer's body. The discarded request /a passes, /b fails by that single
    // byte, and /c passes once the limit equals the body's 1000 bytes.
    curl->set_response_limit(999);
    curl->DiscardResponse();
    EXPECT_EQ(curl->Get((small.base_url() + "/a").c_str(), 20000), 200);
    EXPECT_EQ(curl->response(), "");
    EXPECT_EQ(curl->Get((small.base_url() + "/b").c_str(), 20000), -1);
    curl->set_response_limit(1000);
    EXPECT_EQ(curl->Get((small.base_url() + "/c").c_str(), 20000), 200);
    EXPECT_EQ(curl->response(), std::string(1000, 'f'));
}

TEST_F(VuskCurlTest, SlowUploadsAbortBelowTheThreshold) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    std::string const body(4 << 20, 'u');  // the mock reads it in about 0.3 s

    VuskCurl slow("VuskCurlTest");
    slow->set_low_threshold(1000000000);  // no upload here is that fast
    // Has to run out while the upload is still under way; a body that the server had read sooner
    // would end with 200 and not test the rule.
    slow->set_low_timeout(100);
    EXPECT_EQ(slow->Put(mock.url("/trickle").c_str(), body.data(), body.size(), nullptr, 10000, -1), -1);
    // The reason for an abort is the last line of the debug text, hence the check of its end.
    EXPECT_TRUE(quarlo::ends_with(slow->debug_out(), "Low bitrate timeout\n")) << slow->debug_out();
    EXPECT_TRUE(logged("Bitrate has been below threshold"));

    VuskCurl off("VuskCurlTest");
    // A threshold of 0 switches the rule off, so the same slow upload now completes although the
    // low time-out is as short as before.
    off->set_low_threshold(0);
    off->set_low_timeout(100);
    off->TrackPerformance(false);  // the count never goes below 0
    off->TrackPerformance(false);
    // Counted from 0 and held there, two calls with false and one with true give 1. Without that
    // floor they would give -1, and tracking would stay off.
    off->TrackPerformance(true);
    EXPECT_EQ(off->Put(mock.url("/trickle").c_str(), body.data(), body.size(), nullptr, 10000, -1), 200);
    EXPECT_EQ(off->response(), "read " + std::to_string(body.size()));
    double total = 0, sent = 0;
    // The progress can still be read after the request has ended; both values are then the full
    // 4194304 bytes.
    off->GetUploadProgress(&total, &sent);
    EXPECT_EQ(total, static_cast<double>(body.size()));
    EXPECT_EQ(sent, static_cast<double>(body.size()));
}

// The stall rule looks at bytes moving either way, not at a rate: a slow
// body that keeps moving passes, a peer that holds its reply is left.
TEST_F(VuskCurlTest, StalledRequestsAbortWhileSlowOnesGoOn) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    std::string const body(2 << 20, 's');
    VuskCurl curl("VuskCurlTest");
    curl->set_stall_timeout(400);
    long long const t0 = MonotonicTime();
    EXPECT_EQ(curl->Put(mock.url("/sleep/20000").c_str(), body.data(), body.size(), nullptr, 60000, -1), -1);
    // The clock counts microseconds, so this is 15 s. The reply would come after 20 s and the
    // time-out after 60 s, which leaves the stall rule as the cause of the -1.
    EXPECT_LT(MonotonicTime() - t0, 15000000) << "left long before the reply or the time-out";
    EXPECT_TRUE(quarlo::ends_with(curl->debug_out(), "Stall timeout\n")) << curl->debug_out();
    EXPECT_TRUE(logged("No transfer progress for"));
    // The same handle, a trickling body and a prompt reply: nothing stalls.
    // The pauses are 20 ms; a busy machine can hold the peer or this
    // process off the processor for longer than 400 ms between two of them.
    curl->set_stall_timeout(3000);
    EXPECT_EQ(curl->Put(mock.url("/trickle").c_str(), body.data(), body.size(), nullptr, 60000, -1), 200);
    EXPECT_EQ(curl->Put(mock.url("/sleep/50").c_str(), body.data(), body.size(), nullptr, 60000, -1), 200);
    curl->set_stall_timeout(0);
    // Zero must not mean a stall at once: 700 ms of silence would already break the 400 ms setting
    // used at the top.
    EXPECT_EQ(curl->Get(mock.url("/sleep/700").c_str(), 60000), 200) << "0 turns the rule off";
}

TEST_F(VuskCurlTest, LastGoodAddressServesWhenResolutionFails) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    std::string const hostport = "stale-dns.invalid:" + std::to_string(mock.port());
    // Puts a name into (or takes it out of) the DNS cache every handle
    // shares, through a plain libcurl handle attached to the same cache.
    auto resolve = [&](std::string const& entry) {
        // CURLOPT_RESOLVE takes "host:port:address" to add an entry and "-host:port" to remove
        // one. It is applied when a transfer runs, so the handle has to perform a request, here to
        // the mock's own address.
        CURL* raw = curl_easy_init();
        curl_slist* list = curl_slist_append(nullptr, entry.c_str());
        curl_easy_setopt(raw, CURLOPT_SHARE, VuskCurlPrivate::shared_data());
        curl_easy_setopt(raw, CURLOPT_RESOLVE, list);
        curl_easy_setopt(raw, CURLOPT_URL, mock.url("/echo").c_str());
        // Without a write function libcurl would print the echoed body to standard output.
        curl_easy_setopt(
            raw, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        CURLcode const res = curl_easy_perform(raw);
        // The handle refers to the list without copying it, so the list is freed after the handle.
        curl_easy_cleanup(raw);
        curl_slist_free_all(list);
        return res;
    };
    VuskCurl curl("VuskCurlTest");
    ASSERT_NE(VuskCurlPrivate::shared_data(), nullptr);
    // Names under .invalid are reserved never to resolve, so this cache entry is the one source of
    // an address. The 404 that follows still makes it the last good address, because the host was
    // reached.
    ASSERT_EQ(resolve(hostport + ":127.0.0.1"), CURLE_OK);
    // A failed status also drops the connection, so the next request resolves anew.
    ASSERT_EQ(curl->Get(("http://" + hostport + "/status/404").c_str(), 5000), 404);

    // Takes the entry out again, so the next lookup fails and the handle has to use the address it
    // remembered.
    ASSERT_EQ(resolve("-" + hostport), CURLE_OK);
    ASSERT_EQ(curl->Get(("http://" + hostport + "/echo/second").c_str(), 5000), 200);
    EXPECT_TRUE(quarlo::starts_with(curl->response(), "GET\n/echo/second\n"));
    // The fallback changes where the connection goes, not what is asked: the Host header still
    // carries the name.
    EXPECT_TRUE(curl_contains(curl->response(), "Host: " + hostport));
    EXPECT_TRUE(logged("Unable to resolve stale-dns.invalid, using its last good address 127.0.0.1"));

    // A name that never resolved has nothing to fall back on.
    std::string const never = "http://never-resolved.invalid:" + std::to_string(mock.port()) + "/echo";
    EXPECT_EQ(curl->Get(never.c_str(), 5000), -1);
}

TEST_F(VuskCurlTest, RequestsGoThroughTheProxyOfTheEnvironment) {
    MockServer proxy;
    ASSERT_TRUE(proxy.ready());
    setenv("http_proxy", proxy.url("").c_str(), 1);
    VuskCurl curl("VuskCurlTest");
    ASSERT_EQ(curl->Get("http://made-up.invalid/some/path?q=1", 5000), 200);
    // A client sends the full URL as the request target when it talks to a proxy. A direct request
    // could not have succeeded, as the name has no address.
    EXPECT_TRUE(quarlo::starts_with(curl->response(), "GET\nhttp://made-up.invalid/some/path?q=1\n"))
        << curl->response();

    // Set while the handle already exists and after a successful request, so the environment is
    // consulted again for later requests.
    setenv("no_proxy", "made-up.invalid", 1);
    EXPECT_EQ(curl->Get("http://made-up.invalid/some/path", 5000), -1);  // direct: the name does not resolve
}

TEST_F(VuskCurlTest, RegistryHandsOutClonesByName) {
    // Member functions of a local class may use a static variable of the enclosing function but
    // not an automatic one. It is reset below because it keeps its value if the test is repeated
    // in one process.
    static int clones = 0;
    class Counting : public quarlo_test::NullCurl {
    public:
        Counting() : NullCurl(299) {}
        CurlInterface* clone() const override {
            ++clones;
            return new Counting();
        }
    };

    clones = 0;
    auto& registry = quarlo::CurlInjector::singleton();
    registry.inject("VuskCurlTest.fake", std::make_shared<Counting>());
    VuskCurl a("VuskCurlTest.fake");
    VuskCurl b("VuskCurlTest.fake");
    // One clone per handle: the registered object serves as the pattern and is not handed out, so
    // two handles of one name share no state.
    EXPECT_EQ(clones, 2);
    EXPECT_NE(a.impl, b.impl);
    EXPECT_EQ(a->Get("http://example.invalid/", 0), 299);
    EXPECT_EQ(a.name, "VuskCurlTest.fake");

    VuskCurl plain("VuskCurlTest.other");
    EXPECT_NE(dynamic_cast<VuskCurlPrivate*>(plain.impl.get()), nullptr);
    // A null entry removes the name again. The registry is a singleton and outlives the test, so
    // the fake would otherwise stay registered.
    registry.inject("VuskCurlTest.fake", nullptr);
    EXPECT_NE(dynamic_cast<VuskCurlPrivate*>(VuskCurl("VuskCurlTest.fake").impl.get()), nullptr);
}

TEST_F(VuskCurlTest, BuiltInCertificatesAreWrittenToAPrivateFile) {
    VuskCurl curl("VuskCurlTest");
    std::string const path = VuskCurlPrivate::ca_path();
    ASSERT_TRUE(quarlo::starts_with(path, "/tmp/ca-bundle.")) << path;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask strips the file type bits, leaving read and write for the owner and nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string const pem = read_file(path);
    EXPECT_EQ(pem, read_file("/etc/ssl/certs/ca-certificates.crt"));  // the bundle it was built from

    // openssl reads every certificate of it.
    std::string listing;
    // The path goes in as $0 of the script and not as part of its text, so the shell does not
    // interpret characters in it.
    ASSERT_TRUE(quarlo::run_command(
        {"sh", "-c", "openssl crl2pkcs7 -nocrl -certfile \"$0\" | openssl pkcs7 -print_certs -noout", path}, &listing));
    size_t pem_certs = 0, listed = 0;
    for (size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = pem.find("BEGIN CERTIFICATE", at + 1)) {
        ++pem_certs;
    }
    for (size_t at = listing.find("subject="); at != std::string::npos; at = listing.find("subject=", at + 1)) ++listed;
    // Guards the comparison below, which would also hold if both counts were 0.
    EXPECT_GT(pem_certs, 100u);
    EXPECT_EQ(listed, pem_certs);
}

TEST_F(VuskCurlTest, QueryTexts) {
    Json::Value v(Json::objectValue);
    v["b"] = 2;
    v["a"] = "x y";
    v["c"] = "";
    v["d"] = true;
    v["e"].append(1);
    // Keys come out sorted, not in the order of insertion. The empty "c" is left out, true becomes
    // 1, and the array is written as JSON text whose closing newline turns into %0A.
    EXPECT_EQ(quarlo::json_to_query_str(v), "a=x%20y&b=2&d=1&e=%5B1%5D%0A");
    EXPECT_EQ(quarlo::json_to_query_str(Json::Value(Json::objectValue)), "");

    Json::Value more(Json::objectValue);
    more["r"] = 0.1;
    more["big"] = 1234567.0;
    more["f"] = false;
    more["n"] = Json::Value();
    more["o"]["k"] = 1;
    more[""] = "no name";
    more["u"] = Json::Value::UInt64(18446744073709551615ULL);
    more["neg"] = -5;
    // Doubles get six significant digits, so 1234567.0 becomes 1.23457e+06 with its plus sign
    // escaped. The null member and the one with an empty name are left out, while false is kept as
    // 0.
    EXPECT_EQ(quarlo::json_to_query_str(more),
              "big=1.23457e%2B06&f=0&neg=-5&o=%7B%22k%22%3A1%7D%0A&r=0.1&u=18446744073709551615");
    EXPECT_NE(error_text([] { quarlo::json_to_query_str(Json::Value(Json::arrayValue)); }), "");

    // Letters, digits and - . _ ~ pass unchanged. Other bytes are escaped one at a time, so the
    // two-byte character becomes %C3%BC, and a space becomes %20, not a plus sign.
    EXPECT_EQ(quarlo::url_encode("a-b.c_d~e f/\xc3\xbc&="), "a-b.c_d~e%20f%2F%C3%BC%26%3D");
    EXPECT_EQ(quarlo::url_encode(""), "");
    try {
        quarlo::url_encode(nullptr);
        ADD_FAILURE() << "no error for a null text";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "curl_easy_escape failed");
    }
}

TEST_F(VuskCurlTest, BadArgumentsFailClearly) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    VuskCurl curl("VuskCurlTest");
    EXPECT_EQ(curl->Get(nullptr, 0), -1);
    EXPECT_EQ(curl->Get("not a url at all", 1000), -1);
    EXPECT_EQ(curl->Get("gopher+bad://x", 1000), -1);
    EXPECT_EQ(curl->Delete(nullptr), -1);
    // Null data is an error when a length is given, but a valid empty body when the length is 0,
    // as the POST further down shows.
    EXPECT_EQ(error_text([&] { curl->Post(mock.url("/echo").c_str(), nullptr, 5, 0); }),
              "No data for a POST of 5 bytes");
    EXPECT_EQ(error_text([&] { curl->Put(mock.url("/echo").c_str(), nullptr, 5, nullptr, 0, -1); }),
              "No data for a PUT of 5 bytes");
    EXPECT_EQ(curl->Post(mock.url("/echo/empty").c_str(), nullptr, 0, 5000), 200);
    EXPECT_TRUE(quarlo::starts_with(curl->response(), "POST\n/echo/empty\n"));
    // The cast picks the buffer overload of DownloadTo, and the later one picks the path overload.
    // A null target leaves the body in response(), even with a capacity of 10.
    curl->DownloadTo(static_cast<unsigned char*>(nullptr), 10);
    EXPECT_EQ(curl->Get(mock.url("/bytes/3").c_str(), 5000), 200);
    EXPECT_EQ(curl->response(), "012");
    curl->DownloadTo(static_cast<char const*>(nullptr));
    EXPECT_EQ(curl->Get(mock.url("/bytes/3").c_str(), 5000), 200);
    EXPECT_EQ(curl->response(), "012");
}

// The progress handler sees an upload's body go out: the same total each
// time, counts that only grow, values on the way, and the whole body last.
TEST_F(VuskCurlTest, UploadProgressHandlerFollowsTheBody) {
    MockServer mock;
    ASSERT_TRUE(mock.ready());
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // 6291456 bytes, large enough for reports before the end; a tiny body could go out in one step
    // and leave the midway check without a value.
    long long const size = 6 << 20;
    std::string const body(static_cast<size_t>(size), 'u');
    write_file(dir.file("upload.bin"), body);
    VuskCurl curl("VuskCurlTest");
    std::vector<std::pair<long long, long long>> seen;
    // Set once for both uploads: unlike a header, the handler stays on the handle after a request.
    curl->set_upload_progress_handler([&seen](long long sent, long long total) { seen.emplace_back(sent, total); });
    for (bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "file" : "memory");
        seen.clear();
        int const status = fromFile ? curl->Put(mock.url("/status/200").c_str(), nullptr, 0,
                                                dir.file("upload.bin").c_str(), 20000, -1)
                                    : curl->Put(mock.url("/status/200").c_str(), body.data(), body.size(), nullptr,
                                                20000, -1);
        ASSERT_EQ(status, 200);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().first, size);
        bool midway = false;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].second, size);
            if (i > 0) {
                // Strictly greater: a progress call from libcurl that brings no new bytes must not
                // lead to a second report of the same count.
                EXPECT_GT(seen[i].first, seen[i - 1].first);
            }
            midway = midway || (seen[i].first > 0 && seen[i].first < size);
        }
        EXPECT_TRUE(midway) << seen.size() << " reports";
    }
    // Removed, it is called no more.
    curl->set_upload_progress_handler({});
    seen.clear();
    ASSERT_EQ(curl->Put(mock.url("/status/200").c_str(), "x", 1, nullptr, 5000, -1), 200);
    EXPECT_TRUE(seen.empty());
}
