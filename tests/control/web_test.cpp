// The control interface's decoders and request signatures: query and body
// decoding, the signature checked against the openssl command line, and the
// time window and replay store of Authenticate with an injected clock.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/web.h"
#include "graph/graph.h"
#include "mg_test_support.h"
#include "web_request_fuzz.h"

namespace {

Json::Value web_test_json(char const* text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

}  // namespace

TEST(WebQueryString, DecodesPairsNumbersAndEscapes) {
    struct Case {
        char const* query;
        char const* params;  // JSON
    };
    Case const cases[] = {
        {"a=5&b=x", R"({"a":5.0,"b":"x"})"},
        {"a=", R"({"a":0.0})"},
        {"a&b=1", R"({"b":1.0})"},
        {"a=1&a=2", R"({"a":2.0})"},
        {"t=a+b%41%4a", R"({"t":"a bAJ"})"},
        {"t=%26x=%3D", R"({"t":"&x=="})"},  // escaped separators are data
        {"t=100%", R"({"t":"100%"})"},      // "%" at the end
        {"t=%4", R"({"t":"%4"})"},
        {"t=%zz1", R"({"t":"%zz1"})"},
        {"sig=i6WH/u+w=", R"({"sig":"i6WH/u w="})"},  // a second "=" belongs to the value
        {"n=-2.5e1", R"({"n":-25.0})"},
        {"n=nan&m=1e999&k=5x", R"({"n":"nan","m":"1e999","k":"5x"})"},  // only finite numbers count
        {"", "null"},
        {"&&=", R"({"":0.0})"},
    };
    for (auto const& c : cases) {
        Json::Value params;
        ParseQueryString(c.query, strlen(c.query), params);
        EXPECT_EQ(params, web_test_json(c.params)) << c.query << " gave " << params.toStyledString();
    }
    // A NUL byte in a value is kept and stops it from reading as a number.
    Json::Value params;
    ParseQueryString("v=5%00", 6, params);
    EXPECT_EQ(params["v"].asString(), std::string("5\0", 2));
}

TEST(WebRequestBody, DecodesJsonOrQueryAndRefusesTheRest) {
    struct Case {
        std::string body;
        char const* query;
        char const* error;   // null: decoded
        char const* params;  // JSON, when decoded
    };
    std::vector<Case> const cases = {
        {"", nullptr, nullptr, "null"},
        {R"({"a":1,"b":"y"})", "b=x&c=2", nullptr, R"({"a":1,"b":"x","c":2.0})"},  // the query wins
        {"a=5&b=x", nullptr, nullptr, R"({"a":5.0,"b":"x"})"},
        {"a=5", "a=6", nullptr, R"({"a":5.0})"},  // a query-text body comes last
        {"null", nullptr, nullptr, "null"},
        {"[1,2]", nullptr, "Unable to decode body as JSON", nullptr},
        {"[1,2]", "a=1", "Unable to decode body as JSON", nullptr},  // never mixed into an array
        {"\"text\"", "a=1", "Unable to decode body as JSON", nullptr},
        {"17", nullptr, "Unable to decode body as JSON", nullptr},
        {std::string(kWebMaxBody, ' '), nullptr, "Message body too large", nullptr},
    };
    for (auto const& c : cases) {
        Json::Value params(Json::objectValue);
        params["stale"] = 1;
        WebBodyResult const r = DecodeWebRequestBody(c.body.data(), c.body.size(), c.query, params);
        std::string const label = c.body.substr(0, 40) + " ? " + (c.query != nullptr ? c.query : "");
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok) << label;
            EXPECT_EQ(params, web_test_json(c.params)) << label << " gave " << params.toStyledString();
        } else {
            EXPECT_FALSE(r.ok) << label;
            EXPECT_STREQ(r.error, c.error) << label;
            EXPECT_TRUE(params.isNull()) << label;  // nothing half-decoded is left
        }
    }
    // Nesting deeper than the JSON reader goes is no JSON: it is read as a query text.
    {
        std::string const deep = std::string(2000, '[') + "=1";
        Json::Value params;
        ASSERT_TRUE(DecodeWebRequestBody(deep.data(), deep.size(), nullptr, params).ok);
        EXPECT_EQ(params[std::string(2000, '[')], 1.0);
    }
    // The largest body taken is one byte below the limit.
    std::string const body = "{\"p\":\"" + std::string(kWebMaxBody - 9, 'x') + "\"}";
    ASSERT_EQ(body.size(), kWebMaxBody - 1);
    Json::Value params;
    EXPECT_TRUE(DecodeWebRequestBody(body.data(), body.size(), nullptr, params).ok);
    EXPECT_EQ(params["p"].asString().size(), kWebMaxBody - 9);
}

TEST(WebSignature, MatchesTheOpensslCommandLine) {
    WebSignature const s = MakeWebSignature("/pod_start", 1700000000, 42, "secret");
    EXPECT_EQ(s.standard, "i6WHFr9i/ukRfWi+tNE4pTf0JLw=");
    EXPECT_EQ(s.urlSafe, "i6WHFr9i_ukRfWi-tNE4pTf0JLw,");
    mgtest::Run const r = mgtest::run("printf '%s' '/pod_start:1700000000:42:secret' | openssl dgst -sha1 -binary | base64");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, s.standard + "\n");
    // The signed text is cut at 1023 characters, as clients cut it.
    std::string const longPath = "/" + std::string(1100, 'p');
    EXPECT_EQ(MakeWebSignature(longPath, 1, 2, "secret").standard, MakeWebSignature(longPath, 1, 2, "other").standard);
}

TEST(WebAuthenticate, WindowSignatureAndReplayStore) {
    WebComponent web(nullptr, nullptr);
    web.SetStr("api_auth_token", "secret");
    long long nowSeconds = 1700000000;
    web.SetSignatureClock([&nowSeconds] { return static_cast<int64_t>(nowSeconds) * 1000000 + 999999; });

    struct Step {
        char const* label;
        long long now;
        char const* params;  // JSON; "SIG" / "URLSIG" are replaced by the right signature
        int error;           // 0: passes
    };
    Step const steps[] = {
        {"nothing", 1700000000, "null", 11},
        {"no sig", 1700000000, R"({"timestamp":1700000000,"cnonce":42})", 11},
        {"cnonce text", 1700000000, R"({"timestamp":1700000000,"cnonce":"42","sig":"SIG"})", 11},
        {"timestamp text", 1700000000, R"({"timestamp":"1700000000","cnonce":42,"sig":"SIG"})", 11},
        {"cnonce beyond 32 bits", 1700000000, R"({"timestamp":1700000000,"cnonce":4294967338,"sig":"SIG"})", 11},
        {"11 s late", 1700000011, R"({"timestamp":1700000000,"cnonce":42,"sig":"SIG"})", 12},
        {"11 s early", 1699999989, R"({"timestamp":1700000000,"cnonce":42,"sig":"SIG"})", 12},
        {"wrong sig", 1700000000, R"({"timestamp":1700000000,"cnonce":42,"sig":"i6WHFr9i/ukRfWi+tNE4pTf0JLx="})", 13},
        {"signed for another cnonce", 1700000000, R"({"timestamp":1700000000,"cnonce":43,"sig":"i6WHFr9i/ukRfWi+tNE4pTf0JLw="})", 13},
        {"10 s late passes", 1700000010, R"({"timestamp":1700000000,"cnonce":42,"sig":"SIG"})", 0},
        {"replay", 1700000010, R"({"timestamp":1700000000,"cnonce":42,"sig":"SIG"})", 14},
        {"replay in the other alphabet", 1700000010, R"({"timestamp":1700000000,"cnonce":42,"sig":"URLSIG"})", 14},
        {"new cnonce", 1700000010, R"({"timestamp":1700000000,"cnonce":7,"sig":"URLSIG"})", 0},
        {"url-safe first, standard replay", 1700000010, R"({"timestamp":1700000000,"cnonce":7,"sig":"SIG"})", 14},
        // A client 10 s ahead must not push a still-valid signature out of the store.
        {"ahead", 1700000010, R"({"timestamp":1700000020,"cnonce":1,"sig":"SIG"})", 0},
        {"replay after ahead", 1700000010, R"({"timestamp":1700000000,"cnonce":42,"sig":"SIG"})", 14},
    };
    auto run = [&](Step const& s, WebComponent& component, std::string const& token) {
        nowSeconds = s.now;
        WebRequest r;
        r.path = "/pod_start";
        r.params = web_test_json(s.params);
        r.result["error"] = 1;
        if (r.params.isObject() && r.params["sig"].isString() && r.params["timestamp"].isNumeric() &&
            r.params["cnonce"].isInt()) {
            WebSignature const sig =
                MakeWebSignature(r.path, r.params["timestamp"].asInt64(), r.params["cnonce"].asInt(), token);
            if (r.params["sig"].asString() == "SIG") r.params["sig"] = sig.standard;
            if (r.params["sig"].asString() == "URLSIG") r.params["sig"] = sig.urlSafe;
        }
        bool const passed = component.Authenticate(r);
        EXPECT_EQ(passed, s.error == 0) << s.label;
        EXPECT_EQ(r.result["error"].asInt(), s.error == 0 ? 1 : s.error) << s.label;
        if (s.error != 0) {
            EXPECT_TRUE(r.result["msg"].isString()) << s.label;
        }
    };
    for (auto const& s : steps) run(s, web, "secret");
    // Without a token nobody can sign, not even with the empty token.
    WebComponent open(nullptr, nullptr);
    open.SetSignatureClock([&nowSeconds] { return static_cast<int64_t>(nowSeconds) * 1000000; });
    run({"no token", 1700000000, R"({"timestamp":1700000000,"cnonce":42,"sig":"SIG"})", 13}, open, "");

    // A path so long that the token would be cut from the signed text: such
    // a signature proves nothing (anybody can make it), so it is refused.
    for (size_t length : {950u, 990u, 1010u, 1100u}) {
        WebRequest r;
        r.path = "/livepreview/" + std::string(length, 'x');
        r.params = web_test_json(R"({"timestamp":1700000000,"cnonce":42})");
        std::string const text = r.path + ":1700000000:42:secret";
        bool const whole = text.size() <= 1023;
        r.params["sig"] = MakeWebSignature(r.path, 1700000000, 42, whole ? "secret" : "guessed").standard;
        r.result["error"] = 1;
        nowSeconds = 1700000000;
        EXPECT_EQ(web.Authenticate(r), whole) << length;
        EXPECT_EQ(r.result["error"].asInt(), whole ? 1 : 13) << length;
    }
}

// The request line of the log keeps secrets out: the stream key of a media
// URL (the failover output's), URL passwords and secret-named members.
TEST(WebComponentLog, RequestParametersAreLoggedWithoutSecrets) {
    quarlo_test::LogCapture capture(1);
    WebComponent web(nullptr, nullptr);
    WebRequest r;
    r.path = "/dr";
    r.params = web_test_json(R"({"mode":"rtmp","url":"rtmp://ingest.example/live/STREAMKEY1","other":
        ["rtmp://u:PASSWORD2@h/app/STREAMKEY3"],"api_token":"TOKEN4"})");
    try {
        web.HandleRequest(r);  // no graph to answer the sample rate: raises
    } catch (QueryFailed const&) {
    }
    EXPECT_TRUE(capture.logged("Received HTTP request for path '/dr' with parameters: "));
    EXPECT_TRUE(capture.logged("rtmp://ingest.example/live/***"));
    for (char const* secret : {"STREAMKEY1", "PASSWORD2", "STREAMKEY3", "TOKEN4"}) {
        EXPECT_FALSE(capture.logged(secret)) << secret;
    }
}

TEST(WebRequestFuzz, SeedCorpusRunsClean) {
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/control/web_request_fuzz";
    ASSERT_TRUE(std::filesystem::is_directory(corpus));
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(web_request_fuzz::run_one(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0);
}
