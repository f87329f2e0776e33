// The control interface on its running server, driven with curl: raw 400
// replies, parameter decoding, dispatch to handlers, unknown paths and the
// sample-rate wait, JSONP and allowed origins, signatures on the
// authenticated and TLS ports (signed with the openssl command line), the
// loopback-only plain port, a busy port, and the service's certificate.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <json/reader.h>
#include <json/value.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "control/web.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "graph/graph.h"
#include "mg_test_support.h"
#include "net/local_services.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "support/cms_mock_server.h"

namespace {

// The signature clock of every rig stands still at this second, so the timestamps signed further
// down lie an exact number of seconds away from it, however slowly the test runs.
constexpr long long kWebMtNow = 1700000000;

// A handler that answers with what it was given, only to signed requests on
// the authenticated ports.
class WebMtEcho : public WebRequestHandler {
public:
    WebMtEcho() : WebRequestHandler("echo") { requiresAuth = true; }
    int HandleRequest(WebRequest& r) override {
        r.result["error"] = 0;
        r.result["params"] = r.params;
        r.result["port"] = r.port;
        r.result["remote"] = r.remoteAddress;
        // Echoed so that a test can see the header lines meant for handlers that write their own
        // reply; they are an empty string when the request's origin is not allowed.
        r.result["cors"] = r.corsHeader;
        return 200;
    }
};

// A handler that takes the connection over, as a WebSocket does.
class WebMtTaker : public WebRequestHandler {
public:
    WebMtTaker() : WebRequestHandler("take") {}
    int HandleRequest(WebRequest& r) override {
        // Runs on the server's side while the test waits in a loop on this value, so storing it is
        // also the signal that the request has arrived.
        socket.store(mg_getsocket(r.connection));
        return kWebRequestHandedOver;
    }
    // -1 means no request has come yet; a socket number is 0 or more.
    std::atomic<int> socket{-1};
};

// Answers "sampleRate" once it is set (from any thread) and keeps the
// settings the interface publishes.
class WebMtAnswers : public QuarloComponent {
public:
    WebMtAnswers() : QuarloComponent("answers") {}
    bool QueryInt(char const* key, long long& out) override {
        // Read once, so the value tested and the value handed out are the same even if another
        // thread sets the rate in between. For another key, or while the rate is negative, out
        // stays untouched.
        long long const rate = sampleRate.load();
        if (std::string(key) != "sampleRate" || rate < 0) return false;
        out = rate;
        return true;
    }
    void SetStr(char const* key, char const* value) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // The first assignment by key turns the null Json::Value into an object. A null pointer is
        // stored as an empty string.
        settings_[key] = value != nullptr ? value : "";
    }
    void SetJSON(char const* key, Json::Value const& value) override {
        std::lock_guard<std::mutex> hold(mutex_);
        settings_[key] = value;
    }
    // Returns a copy, so the caller can go on using it after the lock is released. A key that was
    // not published gives a null value.
    Json::Value setting(char const* key) {
        std::lock_guard<std::mutex> hold(mutex_);
        return settings_.get(key, Json::Value());
    }
    std::atomic<long long> sampleRate{-1};

private:
    std::mutex mutex_;
    Json::Value settings_;
};

struct WebMtReply {
    std::string head;
    std::string body;
    // Stays 0 when curl printed no HTTP status line, for example because the connection was
    // refused. The loopback test relies on that.
    int status = 0;
    Json::Value json() const {
        Json::Value v;
        // The parse result is not checked here; a body that is not JSON shows up in the field
        // comparisons of the caller.
        Json::Reader().parse(body, v);
        return v;
    }
};

// Splits curl's output at the first blank line: "HTTP/1.1 404 Not found\r\nA: b\r\n\r\n{}" gives a
// head ending in "A: b", the body "{}" and the status 404. The last header line loses its line
// end, so a search for a header together with "\r\n" matches only if another header follows.
// Without a blank line everything is head and the body is empty.
WebMtReply web_mt_reply(mgtest::Run const& r) {
    WebMtReply reply;
    size_t const split = r.out.find("\r\n\r\n");
    reply.head = r.out.substr(0, split);
    reply.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    // atoi stops at the space after the number. With no space at all, npos + 1 wraps to 0 and atoi
    // of "HTTP/" gives 0.
    if (reply.head.rfind("HTTP/", 0) == 0) reply.status = std::atoi(reply.head.c_str() + reply.head.find(' ') + 1);
    return reply;
}

// The replies to several requests made one after the other by one curl
// process; each transfer's arguments come after -i --max-time 5.
std::vector<WebMtReply> web_mt_curl(std::vector<std::vector<std::string>> transfers) {
    // The -i puts the response head into the output, which web_mt_reply needs to find a status.
    // The transfers were taken by value, so the caller's lists stay as they are.
    for (auto& t : transfers) t.insert(t.begin(), {"-i", "--max-time", "5"});
    std::vector<WebMtReply> replies;
    for (auto const& r : mgtest::curl_each(transfers)) replies.push_back(web_mt_reply(r));
    return replies;
}

// A graph holding the interface, an echo handler and a component that
// answers the graph's questions.
struct WebMtRig {
    quarlo::GenericGraph graph{"web test"};
    // These three are plain pointers that the graph takes over in the constructor; from then on
    // the rig must not delete them.
    WebComponent* web = new WebComponent(nullptr, nullptr);
    WebMtEcho* echo = new WebMtEcho();
    WebMtAnswers* answers = new WebMtAnswers();
    int plain = mgtest::free_port();
    std::string base;

    explicit WebMtRig(std::shared_ptr<QuarloAPI> const& api = nullptr) {
        if (api != nullptr) {
            // The default component is not in the graph yet, so this is the one moment at which
            // the rig itself has to free it.
            delete web;
            web = new WebComponent(api, nullptr);
        }
        graph.AddComponent(web);
        graph.AddComponent(echo);
        graph.AddComponent(answers);
        // The constructor only makes settings. Each test calls SyncInit itself, after adding its
        // own settings, since the server starts there with what is set by then.
        web->SetStr("api_port", std::to_string(plain).c_str());
        // The name is the one the handler gave its base class, and the tests reach it at "/" plus
        // that name.
        web->SetStr("web_register", "echo");
        // The clock counts microseconds, while kWebMtNow and the signed timestamps are in seconds.
        web->SetSignatureClock([] { return static_cast<int64_t>(kWebMtNow) * 1000000; });
        base = "http://127.0.0.1:" + std::to_string(plain);
    }
    // As at the end of a graph run: serving stops before the graph and its
    // components go.
    ~WebMtRig() { web->SyncCleanup(); }
};

// The folder carries the process id, so test processes running side by side do not overwrite each
// other's files. Within one process the same name gives the same file again.
std::string web_mt_temp(std::string const& name) {
    std::string const dir = ::testing::TempDir() + "/web_mt_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

// The standard base64 of the SHA-1 of each text, the digests computed by one
// openssl process (over one file per text).
std::vector<std::string> web_mt_signatures(std::vector<std::string> const& texts) {
    // With -r the tool prints one line per file, the hex digest and then the path, in the order of
    // the arguments. That order is what ties signature i to text i.
    std::vector<std::string> args = {"openssl", "dgst", "-sha1", "-r"};
    for (size_t i = 0; i < texts.size(); ++i) {
        args.push_back(web_mt_temp("sig" + std::to_string(i)));
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // openssl runs. No newline is added, as it would change the digest.
        std::ofstream(args.back(), std::ios::binary) << texts[i];
    }
    mgtest::Run const r = mgtest::run_args(args);
    EXPECT_EQ(r.status, 0) << r.out;
    static char const kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string> sigs;
    std::istringstream lines(r.out);
    // Reads two words a line, digest and path. The path must therefore hold no space, or its rest
    // would be taken for the next digest.
    for (std::string hex; lines >> hex;) {
        std::string name;
        lines >> name;  // "*path" after the digest
        std::string bytes;
        // Two hex digits make one byte, so the 40 digits of a SHA-1 become 20 bytes; "a9" becomes
        // 169.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        std::string sig;
        // Each three bytes become four characters of six bits. The bytes "Ma" give v = 0x4D6100,
        // whose groups 19, 22 and 4 are "TWE", and the absent third byte becomes "=". A digest of
        // 20 bytes is six full groups and one of two bytes: 28 characters ending in a single "=".
        for (size_t i = 0; i < bytes.size(); i += 3) {
            // The cast to an unsigned byte comes first, because a char of 0x80 or more may be
            // negative and would fill the higher bits with ones.
            uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
            if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
            sig += kAlphabet[(v >> 18) & 63];
            sig += kAlphabet[(v >> 12) & 63];
            sig += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
            sig += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
        }
        sigs.push_back(sig);
    }
    return sigs;
}

// An RSA certificate and its key in one PEM file, made by the openssl tool once.
std::string const& web_mt_cert() { return mgtest::test_certificates().rsa; }

}  // namespace

// One server answers two curl runs, the first before the graph knows its sample rate and the
// second after. The second batch is checked by position: replies 0 to 4 have checks of their own,
// and reply 5 + i belongs to cases[i].
TEST(WebComponentServer, DecodesDispatchesAndAnswersOnThePlainPort) {
    WebMtRig rig;
    rig.web->SyncInit();
    Json::Value const info = rig.answers->setting("status_connect_info");
    EXPECT_EQ(info["port"].asString(), std::to_string(rig.plain));
    EXPECT_TRUE(info["ips"].isObject());

    // Until the graph knows its sample rate only handlers answer.
    std::vector<WebMtReply> early = web_mt_curl({{rig.base + "/pod_start"}, {rig.base + "/echo"}});
    WebMtReply r = early[0];
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_EQ(r.json()["msg"].asString(), "sampleRate");
    EXPECT_EQ(r.json()["error"].asInt(), 1);
    EXPECT_EQ(early[1].status, 200);
    // Set while the server is already running, which is why WebMtAnswers keeps the rate in an
    // atomic.
    rig.answers->sampleRate = 48000;

    std::string const big = web_mt_temp("big.txt");
    // Exactly kWebMaxBody bytes, which is already too many: the limit itself is refused.
    std::ofstream(big) << std::string(kWebMaxBody, 'a');
    // Nesting past the JSON reader's limit is answered, not fatal.
    std::string const deep = web_mt_temp("deep.txt");
    std::ofstream(deep) << std::string(5000, '[');
    std::string const largest = web_mt_temp("largest.json");
    // The text around the x's is 6 characters before and 2 after, so the body is kWebMaxBody - 9 +
    // 8 = kWebMaxBody - 1 bytes, the longest that is accepted.
    std::ofstream(largest) << "{\"p\":\"" << std::string(kWebMaxBody - 9, 'x') << "\"}";

    struct Case {
        std::vector<std::string> args;  // after curl's options, before the URL
        char const* query;
        char const* params;
    };
    // Numbers from a query or form arrive as reals, and jsoncpp's comparison also compares types,
    // so the expected text must say 5.0 and not 5. A "%" without two hex digits stays as it is, a
    // query value replaces the same key of a JSON body (a is 2.0, not 1), and a request without
    // parameters gives null rather than an empty object.
    Case const cases[] = {
        {{}, "?a=5&b=x", R"({"a":5.0,"b":"x"})"},
        {{}, "?t=5%", R"({"t":"5%"})"},
        {{"--data-binary", "a=5&b=x"}, "", R"({"a":5.0,"b":"x"})"},
        {{"--data-binary", "{\"a\":1,\"m\":{\"k\":true}}"}, "?a=2", R"({"a":2.0,"m":{"k":true}})"},
        {{}, "", "null"},
        {{}, "?callback=cb", R"({"callback":"cb"})"},  // JSONP is off by default
    };
    // The checks below use these positions. A transfer added here moves the cases, so the 5 in
    // replies[5 + i] has to move with it.
    std::vector<std::vector<std::string>> transfers = {
        {rig.base + "/nowhere"},
        {"--data-binary", "[1,2]", rig.base + "/echo?a=1"},
        {"--data-binary", "@" + big, rig.base + "/echo"},
        {"--data-binary", "@" + deep, rig.base + "/echo"},
        {"--data-binary", "@" + largest, rig.base + "/echo"},
    };
    for (auto const& c : cases) {
        transfers.push_back(c.args);
        transfers.back().push_back(rig.base + "/echo" + c.query);
    }
    std::vector<WebMtReply> const replies = web_mt_curl(transfers);
    ASSERT_EQ(replies.size(), transfers.size());

    r = replies[0];
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.1 404 Not found");
    EXPECT_NE(r.head.find("Content-type: application/json"), std::string::npos);
    EXPECT_EQ(r.json()["error"].asInt(), 2);
    EXPECT_EQ(r.json()["msg"].asString(), "Unknown end point");
    EXPECT_EQ(r.head.find("Access-Control-Allow-Origin"), std::string::npos);  // no origin allowed by default

    // The body is valid JSON but an array, not an object with named parameters. It is refused
    // although the query alone would have been usable.
    r = replies[1];
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.1 400 ServerError");
    EXPECT_NE(r.head.find("Content-length: 29"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, "Unable to decode body as JSON");

    r = replies[2];
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.head.find("Content-length: 22"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, "Message body too large");

    EXPECT_EQ(replies[3].status, 200);  // deep nesting

    r = replies[4];
    EXPECT_EQ(r.status, 200);
    // The full length shows that the body reached the handler without being cut.
    EXPECT_EQ(r.json()["params"]["p"].asString().size(), kWebMaxBody - 9);

    for (size_t i = 0; i < std::size(cases); ++i) {
        Case const& c = cases[i];
        r = replies[5 + i];
        EXPECT_EQ(r.status, 200) << c.query;
        Json::Value want;
        Json::Reader().parse(c.params, want);
        EXPECT_EQ(r.json()["params"], want) << (c.args.empty() ? "" : c.args[1]) << c.query << " gave " << r.body;
        EXPECT_EQ(r.json()["remote"].asString(), "127.0.0.1");
    }
}

// Both features are off by default, so they are set before SyncInit. The second origin follows a
// comma and a space, and reply 4 shows that it is recognised all the same.
TEST(WebComponentServer, JsonpAndAllowedOriginsWhenEnabled) {
    WebMtRig rig;
    rig.web->SetInt("api_jsonp", 1);
    rig.web->SetStr("api_allow_origins", "https://ops.example, https://other.example");
    rig.answers->sampleRate = 48000;
    rig.web->SyncInit();

    std::vector<WebMtReply> const replies =
        web_mt_curl({{rig.base + "/echo?callback=cb"},
                     {rig.base + "/echo?callback=alert(1)//"},
                     {"-H", "Origin: https://ops.example", rig.base + "/nowhere?callback=a.b"},
                     {"-H", "Origin: https://evil.example", rig.base + "/nowhere"},
                     {"-H", "Origin: https://other.example", rig.base + "/echo"},
                     {"-H", "Origin: https://evil.example", rig.base + "/echo"}});
    ASSERT_EQ(replies.size(), 6u);
    WebMtReply r = replies[0];
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-type: application/json"), std::string::npos);
    // The wrapper is "cb(" in front and ");\n" behind, 3 + 3 characters. A shorter body would make
    // the substr arithmetic below wrap around.
    ASSERT_GT(r.body.size(), 6u);
    EXPECT_EQ(r.body.substr(0, 3), "cb(");
    EXPECT_EQ(r.body.substr(r.body.size() - 3), ");\n");
    Json::Value inner;
    EXPECT_TRUE(Json::Reader().parse(r.body.substr(3, r.body.size() - 6), inner));
    EXPECT_EQ(inner["params"]["callback"].asString(), "cb");
    // The announced length counts the wrapper too, not just the JSON inside it.
    EXPECT_NE(r.head.find("Content-length: " + std::to_string(r.body.size())), std::string::npos);

    // A callback that is not a script name is not echoed into the reply.
    r = replies[1];
    EXPECT_EQ(r.body.substr(0, 1), "{");

    r = replies[2];
    EXPECT_NE(r.head.find("Access-Control-Allow-Origin: https://ops.example\r\n"), std::string::npos) << r.head;
    // The request went to an unknown path, so error replies are wrapped and get the origin header
    // as well. A dotted name counts as a script name.
    EXPECT_EQ(r.body.substr(0, 4), "a.b(");
    r = replies[3];
    EXPECT_EQ(r.head.find("Access-Control-Allow-Origin"), std::string::npos) << r.head;
    // Handlers that write their own reply (the previews) get the same lines.
    EXPECT_EQ(replies[4].json()["cors"].asString(), "Access-Control-Allow-Origin: https://other.example\r\nVary: Origin\r\n");
    EXPECT_EQ(replies[5].json()["cors"].asString(), "");
}

TEST(WebComponentServer, SignaturesOnTheAuthenticatedAndTlsPorts) {
    WebMtRig rig;
    int const auth = mgtest::free_port();
    int const tls = mgtest::free_port();
    // These two settings take "address:port", while api_port above is a bare port. The published
    // connection info holds just the port part.
    rig.web->SetStr("authenticated_api_port", ("127.0.0.1:" + std::to_string(auth)).c_str());
    rig.web->SetStr("ssl_port", ("127.0.0.1:" + std::to_string(tls)).c_str());
    rig.web->SetStr("ssl_cert", web_mt_cert().c_str());
    rig.web->SetStr("api_auth_token", "tok");
    rig.answers->sampleRate = 48000;
    rig.web->SyncInit();
    Json::Value const info = rig.answers->setting("status_connect_info");
    EXPECT_EQ(info["auth_port"].asString(), std::to_string(auth));
    EXPECT_EQ(info["ssl_port"].asString(), std::to_string(tls));

    std::string const authBase = "http://127.0.0.1:" + std::to_string(auth);
    std::string const tlsBase = "https://127.0.0.1:" + std::to_string(tls);
    // The client side of a signature: the SHA-1 by the openssl tool.
    struct Signed {
        // The signed text is path, timestamp, cnonce and token joined by colons; the first entry
        // below signs "/echo:1699999989:1:tok".
        std::string path;
        long long ts;
        int cnonce;
        bool urlSafe;
    };
    // The cases pick these by index. Entry 0 is 11 seconds old and too late, while entry 3 at 10
    // seconds still passes. Entry 1 has the same timestamp and cnonce as entry 2 but is signed for
    // /state; it is refused first and entry 2 must pass afterwards, so a refused request may not
    // block a later valid one.
    std::vector<Signed> const signs = {
        {"/echo", kWebMtNow - 11, 1, false}, {"/state", kWebMtNow, 1, false}, {"/echo", kWebMtNow, 1, false},
        {"/echo", kWebMtNow - 10, 2, true},  {"/state", kWebMtNow, 3, true},
    };
    std::vector<std::string> const sigs = web_mt_signatures([&] {
        std::vector<std::string> texts;
        for (auto const& s : signs) {
            texts.push_back(s.path + ":" + std::to_string(s.ts) + ":" + std::to_string(s.cnonce) + ":tok");
        }
        return texts;
    }());
    ASSERT_EQ(sigs.size(), signs.size());
    // With -G curl moves the data into the query string, and --data-urlencode escapes it; a bare
    // "+" in a query would otherwise be read as a space. The target comes last, so it can bring
    // its own options such as -k before the URL.
    auto signedArgs = [&](size_t k, std::vector<std::string> const& target) {
        std::string sig = sigs[k];
        if (signs[k].urlSafe) {
            // The URL-safe form writes "-" for "+", "_" for "/" and "," for "=". The signature of
            // a SHA-1 always ends in one "=", so at least the comma is exercised whatever the
            // digest is.
            for (char& ch : sig) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch == '=' ? ',' : ch;
        }
        std::vector<std::string> args = {"-G", "--data-urlencode", "sig=" + sig, "--data-urlencode",
                                         "timestamp=" + std::to_string(signs[k].ts), "--data-urlencode",
                                         "cnonce=" + std::to_string(signs[k].cnonce)};
        args.insert(args.end(), target.begin(), target.end());
        return args;
    };
    struct Case {
        char const* label;
        std::vector<std::string> args;
        int status;
        int error;  // of a 403
    };
    // The order matters: "replayed" sends the very arguments of "signed" and gets error 14 only
    // because those were accepted just before. The 404 for /testpage shows that the request got
    // past the signature check, which would have answered 403.
    Case const cases[] = {
        {"plain port, no signature", {rig.base + "/echo"}, 200, 0},
        {"missing", {authBase + "/echo"}, 403, 11},
        {"missing on a route", {authBase + "/state"}, 403, 11},
        {"testpage needs none", {authBase + "/testpage"}, 404, 0},
        {"11 s off", signedArgs(0, {authBase + "/echo"}), 403, 12},
        {"signed for another path", signedArgs(1, {authBase + "/echo"}), 403, 13},
        {"signed", signedArgs(2, {authBase + "/echo"}), 200, 0},
        {"replayed", signedArgs(2, {authBase + "/echo"}), 403, 14},
        {"url-safe", signedArgs(3, {authBase + "/echo"}), 200, 0},
        {"tls, missing", {"-k", tlsBase + "/state"}, 403, 11},
        {"tls, signed route", signedArgs(4, {"-k", tlsBase + "/state"}), 200, 0},
    };
    std::vector<std::vector<std::string>> transfers;
    for (auto const& c : cases) transfers.push_back(c.args);
    std::vector<WebMtReply> const replies = web_mt_curl(transfers);
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        Case const& c = cases[i];
        WebMtReply const& r = replies[i];
        EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.head << r.body;
        // Only refusals carry one of the signature error codes; for the other statuses the error
        // column is not compared.
        if (c.status == 403) {
            EXPECT_EQ(r.json()["error"].asInt(), c.error) << c.label;
            EXPECT_TRUE(r.json()["msg"].isString()) << c.label;
        }
    }
}

TEST(WebComponentServer, PlainPortListensOnLoopbackUnlessOpened) {
    std::string address;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr && address.empty(); i = i->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test has to come before
            // the family is read.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) != 0) {
                continue;
            }
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
            address = text;
        }
        // The address was copied into a string above, since nothing in the list may be used after
        // this.
        freeifaddrs(list);
    }
    if (address.empty()) VUSK_MISSING_PEER() << "no address besides loopback";
    // Each round has its own rig, whose destructor stops the server before the next round starts.
    for (bool const opened : {false, true}) {
        WebMtRig rig;
        if (opened) {
            // A port free on every address: one taken on another address (the
            // local end of some connection) would refuse the wildcard bind.
            rig.plain = mgtest::free_port(INADDR_ANY);
            // The rig's constructor built the base URL and api_port from its first port, so both
            // must follow the new one.
            rig.base = "http://127.0.0.1:" + std::to_string(rig.plain);
            rig.web->SetStr("api_port", std::to_string(rig.plain).c_str());
            rig.web->SetStr("api_plain_address", "0.0.0.0");
        }
        rig.answers->sampleRate = 48000;
        rig.web->SyncInit();
        std::vector<WebMtReply> const r =
            web_mt_curl({{"http://" + address + ":" + std::to_string(rig.plain) + "/echo"}, {rig.base + "/echo"}});
        ASSERT_EQ(r.size(), 2u);
        // A refused connection leaves curl without a status line, hence status 0. The request to
        // the loopback address must succeed in both rounds.
        EXPECT_EQ(r[0].status, opened ? 200 : 0) << address << (opened ? " opened" : " default");
        EXPECT_EQ(r[1].status, 200);
    }
}

TEST(WebComponentServer, BusyPortFailsTheStart) {
    WebMtRig rig;
    int const s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(rig.plain));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(s, 1), 0);
    std::string message;
    try {
        rig.web->SyncInit();
    } catch (Error* e) {
        // Error is thrown as a pointer, so the catcher owns it: copy the text first, then delete.
        // Without a throw the message stays empty and the comparison below fails.
        message = e->what();
        delete e;
    }
    close(s);
    EXPECT_EQ(message, "Could not bind 127.0.0.1:" + std::to_string(rig.plain));
}

TEST(WebComponentServer, TlsWithTheServiceCertificate) {
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    // The API object is authenticated before the rig gets it, and the reply is scripted before
    // SyncInit, which asks for the certificate.
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));
    std::ifstream in(web_mt_cert());
    Json::Value reply;
    reply["error"] = 0;
    reply["quarlo_dns"] = "enc-1.example";
    reply["dralox_ssl_cert"] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(cms.script("dralox/setupssl", reply));

    WebMtRig rig(api);
    int const tls = mgtest::free_port();
    // There is an ssl_port but no ssl_cert here, so the certificate has to come from the service's
    // reply.
    rig.web->SetStr("ssl_port", ("127.0.0.1:" + std::to_string(tls)).c_str());
    rig.web->SetStr("cms_dralox_id", "enc-1");
    rig.web->SetStr("api_auth_token", "tok");
    rig.answers->sampleRate = 48000;
    rig.web->SyncInit();

    EXPECT_EQ(rig.answers->setting("ustatus_quarlo_dns").asString(), "enc-1.example");
    // The -k lets curl accept a certificate it cannot verify for 127.0.0.1. Any HTTP status then
    // proves that the TLS handshake worked, and 403 with error 11 is the usual answer to a missing
    // signature.
    WebMtReply const r = web_mt_curl({{"-k", "https://127.0.0.1:" + std::to_string(tls) + "/state"}}).at(0);
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_EQ(r.json()["error"].asInt(), 11);
}

// A body that ends before its Content-Length (the client went away) is no
// request: nothing is dispatched with what came of it. One that would have
// fit the request buffer was waited for without a worker: the connection
// just ends (after the "100 Continue" the client asked for).
TEST(WebComponentServer, BodiesCutShortAreRefused) {
    WebMtRig rig;
    rig.answers->sampleRate = 48000;
    rig.web->SyncInit();
    struct Case {
        char const* label;
        std::string head;
        std::string body;
        std::string reply;  // what the reply starts with
    };
    // 33006 bytes in all. substr(0, 34000) therefore yields the whole string, still short of the
    // announced 40000, and substr(0, 32730) stays 36 bytes below the announced 32766.
    std::string const long_body = "a=1&b=" + std::string(33000, 'x');
    Case const cases[] = {
        {"expecting a continue", "Content-Length: 20\r\nExpect: 100-continue\r\n", "a=1&b=2",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"expecting a continue, longer than the buffer", "Content-Length: 40000\r\nExpect: 100-continue\r\n",
         long_body.substr(0, 34000), "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 ServerError"},
        {"longer than the buffer", "Content-Length: 40000\r\n", long_body.substr(0, 34000), "HTTP/1.1 400 ServerError"},
        {"just below the limit", "Content-Length: 32766\r\n", long_body.substr(0, 32730), "HTTP/1.1 400 ServerError"},
        {"small", "Content-Length: 20\r\n", "a=1&b=2", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        int const s = mgtest::connect_to(rig.plain);
        ASSERT_GE(s, 0);
        // Written to a bare socket because curl would send as many bytes as it announces.
        mgtest::send_all(s, "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
        // Closes only the sending direction: the server sees the body end early, while its reply
        // can still be read.
        shutdown(s, SHUT_WR);
        std::string const reply = mgtest::read_all(s, 10000);
        close(s);
        // An empty expected text is a prefix of everything, so the cases without a 400 are also
        // compared as a whole below.
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply.substr(0, 200);
        if (c.reply.find("400") == std::string::npos) {
            EXPECT_EQ(reply, c.reply);
        }
        // The echo handler's answer would contain this key, so its absence shows that the request
        // was not dispatched.
        EXPECT_EQ(reply.find("\"params\""), std::string::npos) << reply.substr(0, 200);
    }
}

// A certificate reply of the wrong shape only logs, as a failed request
// does: the server starts on its plain port without TLS.
TEST(WebComponentServer, OddCertificateRepliesOnlyLog) {
    // Each reply breaks one field: error as a string, as a number beyond the range of int and as
    // an array, then the DNS name as an object and as an array. jsoncpp throws when such values
    // are converted with asInt or asString.
    char const* const replies[] = {
        R"({"error":"none","quarlo_dns":"d","dralox_ssl_cert":"c"})",
        R"({"error":1e20,"quarlo_dns":"d","dralox_ssl_cert":"c"})",
        R"({"error":[0],"quarlo_dns":"d","dralox_ssl_cert":"c"})",
        R"({"error":0,"quarlo_dns":{"a":1},"dralox_ssl_cert":"c"})",
        R"({"error":0,"quarlo_dns":[1],"dralox_ssl_cert":"c","ssl_transfer_ver":"1"})",
    };
    for (char const* text : replies) {
        SCOPED_TRACE(text);
        Json::Value reply;
        ASSERT_TRUE(Json::Reader().parse(text, reply));
        Json::Value script(Json::arrayValue);
        script.append(reply);
        auto api = QuarloAPI::create(std::make_shared<quarlo::mock::MockApi>(Json::Value(), script));
        WebMtRig rig(api);
        rig.answers->sampleRate = 48000;
        // Thrown Error pointers and standard exceptions, jsoncpp's among them, both end up here as
        // text, so one bad reply does not keep the others from being tried.
        std::string failure;
        try {
            rig.web->SyncInit();
        } catch (Error* e) {
            failure = e->what();
            delete e;
        } catch (std::exception const& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, "");
        EXPECT_EQ(web_mt_curl({{rig.base + "/echo"}}).at(0).status, 200);
    }
}

TEST(WebComponentServer, CaptureSettingsStartCaptures) {
    int const pid = static_cast<int>(getpid());
    // The low 16 bits of the process id pick the group, so concurrent test processes do not record
    // each other's datagrams. Process 4660 (0x1234) uses 239.79.18.52.
    std::string const group = "239.79." + std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
    int const port = mgtest::free_port();
    int const out = socket(AF_INET, SOCK_DGRAM, 0);
    int ttl = 0;  // this machine only
    setsockopt(out, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group.c_str(), &to.sin_addr);
    {
        // Whether the group's datagrams come back to a member here at all.
        int const probe = socket(AF_INET, SOCK_DGRAM, 0);
        ip_mreq m{};
        m.imr_multiaddr = to.sin_addr;
        timeval wait{1, 0};
        // The receive timeout is part of the condition because recv below would wait forever where
        // multicast does not come back.
        bool loops = bind(probe, reinterpret_cast<sockaddr const*>(&to), sizeof(to)) == 0 &&
                     setsockopt(probe, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0 &&
                     setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == 0;
        char buffer[8];
        loops = loops && sendto(out, "probe", 5, 0, reinterpret_cast<sockaddr const*>(&to), sizeof(to)) == 5 &&
                recv(probe, buffer, sizeof(buffer), 0) == 5;
        // The probe did not ask for address reuse, so it has to release the group and port before
        // the capture listens on them.
        close(probe);
        if (!loops) {
            close(out);
            VUSK_MISSING_PEER() << "multicast does not loop back on this machine";
        }
    }
    // Captures are written to "capture.ts" in the working folder: work in a
    // folder of this process and go back afterwards.
    std::string const dir = web_mt_temp("capture");
    std::filesystem::create_directories(dir);
    // Read before the change, as afterwards it would name the capture folder. The working folder
    // belongs to the whole process, so it must be put back.
    std::filesystem::path const back = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    {
        WebComponent web(nullptr, nullptr);
        web.SetInt("capture", 1);  // nothing to write: logged only
        web.SetInt("capture", 0);  // no input address: nothing starts
        EXPECT_FALSE(std::filesystem::exists("capture.ts"));

        web.SetStr("udp_ip", group.c_str());
        web.SetInt("udp_port", port);
        web.SetInt("capture_seconds", 2);
        web.SetInt("capture", 0);
        std::string const datagram(2000, 'G');
        // A file that does not exist yet counts as 0 bytes; file_size itself would report the
        // largest possible number on an error.
        auto recorded = [] {
            std::error_code ec;
            auto const n = std::filesystem::file_size("capture.ts", ec);
            return ec ? 0 : n;
        };
        int64_t const deadline = MonotonicTime() + 3000000;
        // Keeps sending, since datagrams sent before the capture has joined the group are lost. It
        // ends once three are on disk or the deadline passes.
        while (MonotonicTime() < deadline && recorded() < 3 * 2000) {
            sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof(to));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The destructor stops the running capture.
    }
    close(out);
    std::error_code ec;
    // Measured after the component is gone, so the file is no longer growing. The error code form
    // does not throw, which lets the working folder be restored in any case.
    auto const size = std::filesystem::file_size(dir + "/capture.ts", ec);
    std::filesystem::current_path(back);
    std::filesystem::remove_all(dir);
    // Needed besides the size check, because the size reported on an error is the largest number
    // and would pass it.
    EXPECT_FALSE(ec);
    EXPECT_GE(size, 3 * 2000u);
    EXPECT_EQ(size % 2000, 0u);  // each 2000-byte datagram whole
}

TEST(WebComponentServer, HandlerTakesTheConnectionOver) {
    WebMtRig rig;
    auto* taker = new WebMtTaker();
    rig.graph.AddComponent(taker);
    // Made after the taker has joined the graph and before SyncInit, like the rig's own
    // registration of the echo handler.
    rig.web->SetStr("web_register", "take");
    rig.web->SyncInit();
    int const client = mgtest::connect_to(rig.plain);
    ASSERT_GE(client, 0);
    mgtest::send_all(client, "GET /take HTTP/1.1\r\nHost: x\r\n\r\n");
    int64_t const deadline = MonotonicTime() + 3000000;
    // The handler runs on a thread of the server, so the test polls for the socket, with a
    // deadline in case the request never arrives.
    while (taker->socket.load() < 0 && MonotonicTime() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int const taken = taker->socket.load();
    ASSERT_GE(taken, 0);
    // Nothing was answered for the taker, and the connection is its own now.
    mgtest::send_all(taken, "taken");
    // After the handover the server does not close this socket; the test does, and that also ends
    // the stream the client is reading.
    close(taken);
    // Compared as a whole: a status line or error reply written by the server would show up next
    // to "taken".
    EXPECT_EQ(mgtest::read_all(client, 2000), "taken");
    close(client);
}
