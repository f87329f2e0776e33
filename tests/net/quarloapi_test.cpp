/*
 * Exercises the QuarloAPI client: the signed login, the renewal of an expired session, and the
 * path, members and timeout of its operations. Some tests run on a scripted transport that hands
 * out canned replies in call order and records the calls; others go through ServicesApi to a mock
 * service and read back what arrived there. A login with an API key makes two calls, clocksync and
 * then the login, so scripts for it begin with a null for the first. The helpers unpack and
 * re-sign the login text on their own, so that the client's encoding is not checked against
 * itself.
 */
#include "net/quarloapi.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "core/base64.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/sha1.h"
#include "core/utils.h"
#include "media/sysinfo.h"
#include "net/local_services.h"
#include "http_mock_server.h"
#include "support/cms_mock_server.h"
#include "json_text.h"

namespace {

using nettest::parse_json;

using quarlo::mock::MockApi;
using quarlo_test::error_text;

// Compared in full, double space included. The same text is raised for a missing login reply, for
// a reply that is not an object and for a refused TLS peer.
constexpr char kNoConnection[] =
    "Unable to connect to server.  Please check your internet connectivity, firewall, and proxy settings.";

// The raw zlib stream inside a "msg" text.
std::string unbase64_text(std::string const& b64) {
    // The decoded bytes may contain zeros, so the copy goes by the returned length n and not by a
    // terminator. The buffer belongs to the caller and goes back through QuarloFree.
    int n = 0;
    unsigned char* raw = unbase64(b64.c_str(), static_cast<int>(b64.size()), &n);
    std::string out(reinterpret_cast<char*>(raw), static_cast<size_t>(n));
    QuarloFree(raw);
    return out;
}

// The size variable goes into uncompress as the capacity and comes out as the length. A text above
// 64 KiB does not fit and fails the expectation; the empty result then lets the calling test run
// on to its own comparisons.
std::string inflate_text(std::string const& stream) {
    std::vector<unsigned char> out(64 * 1024);
    uLongf size = out.size();
    int const rc = uncompress(out.data(), &size, reinterpret_cast<Bytef const*>(stream.data()), stream.size());
    EXPECT_EQ(rc, Z_OK);
    return rc == Z_OK ? std::string(reinterpret_cast<char*>(out.data()), size) : "";
}

// HMAC-SHA256 of text keyed with key, from the openssl tool.
std::string openssl_hmac(std::string const& text, std::string const& key) {
    // printf %s adds no newline, which would otherwise become part of the signed text and change
    // the digest.
    std::string out;
    // Base64 text and a plain key: nothing a shell would read specially.
    int const rc = runCommand("printf %s '" + text + "' | openssl dgst -sha256 -hmac '" + key + "'", &out);
    EXPECT_EQ(rc, 0);
    // The tool prints a label before the digest, and its wording differs between openssl releases;
    // taking what follows the last "= " avoids depending on it. trim drops the line end.
    size_t const eq = out.rfind("= ");
    return eq == std::string::npos ? "" : quarlo::trim(out.substr(eq + 2));
}

// Keeps order and repeats, so that a comparison also catches a call sent twice or too early.
std::vector<std::string> methods(Json::Value const& calls) {
    std::vector<std::string> out;
    for (auto const& c : calls) out.push_back(c["method"].asString());
    return out;
}

// A scripted transport and a client on it.
struct Scripted {
    explicit Scripted(Json::Value const& responses) : mock(std::make_shared<MockApi>(Json::Value(), responses)) {}
    // Must stay declared before api: members are initialised in declaration order, and api's
    // initialiser uses mock. Holding it here also lets a test read the recorded calls after the
    // client is gone.
    std::shared_ptr<MockApi> mock;
    std::shared_ptr<QuarloAPI> api = QuarloAPI::create(mock);
};

// The array holds one reply per call, in call order; a null entry stands for a call that got no
// answer.
Json::Value replies(char const* json_array) { return parse_json(json_array); }

class QuarloApiTest : public quarlo_test::LogCaptureTest {
protected:
    // Runs once before the first test of the suite, not before each one.
    static void SetUpTestSuite() { LibVuskInit(nullptr); }
};

}  // namespace

TEST_F(QuarloApiTest, ApiKeyLoginSendsTheExactSignedMessage) {
    auto mock = std::make_shared<MockApi>(Json::Value(), Json::Value());
    auto api = QuarloAPI::create(mock);
    // The client stamps the login itself, so its time cannot be known beforehand. It is bounded by
    // two readings in whole seconds, then taken from the message to build the exact expected text.
    long long const before = Now() / 1000000;
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "a"));
    long long const after = Now() / 1000000;
    EXPECT_EQ(api->UseBrokers(), 1);
    EXPECT_EQ(api->AuthToken(), "7c51cefbdbe563751710459b17c56b8808940d3e");

    // "clocksync" has no fixed answer, so only the login is recorded.
    Json::Value const calls = mock->get_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"].asString(), "dralox/draloxlogin");
    EXPECT_EQ(calls[0]["timeout"].asInt(), 30000);
    Json::Value const& envelope = calls[0]["params"];
    // A fatal check, since the lines below rely on both members. It also shows that nothing from
    // the login, such as the user name, travels beside the signed message.
    ASSERT_EQ(envelope.getMemberNames(), (std::vector<std::string>{"msg", "sig"}));
    std::string const msg = envelope["msg"].asString();
    std::string const stream = unbase64_text(msg);
    ASSERT_GE(stream.size(), 2u);
    // uncompress would accept a stream made at another compression level, so the two zlib header
    // bytes are pinned separately.
    EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0xDA);
    std::string const text = inflate_text(stream);
    long long const t = parse_json(text)["_timestamp"].asInt64();
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // Compared byte for byte, because the signature covers this exact text: members in sorted
    // order, no spaces between them, a line end after the brace. The two package fields are padded
    // with blanks, "dralox_linux_64" from 15 to 45 characters and "20010700" from 8 to 29.
    std::string const expected = "{\"_timestamp\":" + std::to_string(t) +
                                 ",\"_username\":\"u\",\"app_name\":\"a\",\"authType\":\"apikey\","
                                 "\"libvusk_software\":\"dralox_linux_64" +
                                 std::string(30, ' ') + "\",\"libvusk_version\":\"20010700" + std::string(21, ' ') +
                                 "\",\"passwordHash\":\"k\",\"username\":\"u\"}\n";
    EXPECT_EQ(text, expected);
    // The signature is taken over the base64 text as sent, not over the JSON inside it.
    EXPECT_EQ(envelope["sig"].asString(), openssl_hmac(msg, "k"));
}

// Here the time is an argument, so the whole text can be written down in advance. No key is passed
// separately: the signature matches one keyed with the passwordHash member, and the blank in that
// key shows that it is used unchanged.
TEST_F(QuarloApiTest, EnvelopeAtAFixedClockAndItsFailures) {
    Json::Value params(Json::objectValue);
    params["passwordHash"] = "s3cret key";
    params["username"] = "u";
    params["nested"]["b"] = 1;
    Json::Value const envelope = ConvertToApiAuthentication(params, 1700000000);
    std::string const msg = envelope["msg"].asString();
    EXPECT_EQ(inflate_text(unbase64_text(msg)),
              "{\"_timestamp\":1700000000,\"nested\":{\"b\":1},\"passwordHash\":\"s3cret key\",\"username\":\"u\"}\n");
    EXPECT_EQ(envelope["sig"].asString(), openssl_hmac(msg, "s3cret key"));
    // Some base64 encoders wrap their output into lines; a wrapped message would change both the
    // form field and the signed bytes.
    EXPECT_EQ(msg.find('\n'), std::string::npos);

    // A text that does not shrink cannot be sent; params must be an object.
    EXPECT_EQ(error_text([] { QuarloFree(ZlibCompressAndEncode("x")); }), "zlib compress failed");
    // The header and checksum of a zlib stream alone take six bytes, so neither one character nor
    // an empty text can shrink.
    EXPECT_EQ(error_text([] { QuarloFree(ZlibCompressAndEncode("")); }), "zlib compress failed");
    EXPECT_EQ(error_text([] { ConvertToApiAuthentication(Json::Value(5)); }),
              "Login parameters must be a JSON object");
}

// Runs the login against a service that checks the signature itself, then expires the session and
// looks at how the client recovers. The checks index the request list, so the order of the calls
// in this test matters.
TEST_F(QuarloApiTest, LoginAgainstTheServiceMock) {
    cmstest::CmsMock cms(cmstest::kReusedPeer, {"u:k3y-S3CRET"});
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k3y-S3CRET", "a"));
    EXPECT_EQ(api->AuthToken().size(), 40u);
    // This value came with the login reply; without one the client reports -1, as the table of
    // login replies shows.
    EXPECT_EQ(api->SliceDur(), 4);
    Json::Value requests = cms.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"].asString(), "clocksync");
    EXPECT_EQ(requests[0]["body"].asString(), "");
    EXPECT_EQ(requests[1]["path"].asString(), "dralox/draloxlogin");
    EXPECT_TRUE(requests[1]["sig_ok"].asBool());
    std::string const body = requests[1]["body"].asString();
    EXPECT_TRUE(quarlo::starts_with(body, "msg=")) << body;
    EXPECT_NE(body.find("&sig="), std::string::npos) << body;
    EXPECT_EQ(requests[1]["login"]["app_name"].asString(), "a");

    // The session cookie rides on later calls; an expired session is
    // renewed once and the call repeated.
    Json::Value params(Json::objectValue);
    params["draloxID"] = "d1";
    EXPECT_EQ(api->APICall("dralox/checkin", params, 4000)["error"].asInt(), 0);
    ASSERT_TRUE(cms.expire_sessions());
    Json::Value const reply = api->APICall("dralox/checkin", params, 4000);
    EXPECT_EQ(reply["error"].asInt(), 0) << reply;
    // The first checkin succeeds and the second is refused. The refused one is followed by a new
    // clocksync and login and then by the same checkin again, which makes seven requests for one
    // login and two APICall calls.
    EXPECT_EQ(cms.paths(), (std::vector<std::string>{"clocksync", "dralox/draloxlogin", "dralox/checkin",
                                                     "dralox/checkin", "clocksync", "dralox/draloxlogin",
                                                     "dralox/checkin"}));
    // Fetched again because the earlier copy holds just the first two requests. In the new list
    // entry 5 is the second login and entry 6 the repeated checkin.
    requests = cms.requests();
    EXPECT_TRUE(requests[5]["sig_ok"].asBool());
    EXPECT_EQ(requests[6]["form"]["draloxID"].asString(), "d1");
    EXPECT_TRUE(logged("session timeout, attempting to re-authenticate"));
    EXPECT_TRUE(logged("re-sending API request after reauth"));

    // A wrong key is refused and reported, without raising.
    auto other = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    EXPECT_FALSE(other->AuthenticateWithApiKey("u", "wrong-key", "a"));
    EXPECT_TRUE(logged("AuthError: {\"error\":3,\"msg\":\"Login failed\"}"));

    // Neither the key nor the signature reached the log, at any level.
    for (auto const& line : lines()) {
        EXPECT_EQ(line.find("k3y-S3CRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong-key"), std::string::npos) << line;
        EXPECT_EQ(line.find(requests[1]["form"]["sig"].asString()), std::string::npos) << line;
    }
}

TEST_F(QuarloApiTest, LoginGoesOnlyOverVerifiedTls) {
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string const key = dir.file("key.pem");
    std::string const cert = dir.file("cert.pem");
    ASSERT_TRUE(quarlo::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                                     "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
    cmstest::CmsMock cms({"u:k"}, cert, key);
    ASSERT_TRUE(cms.ready());
    // Without this check a mock that fell back to plain HTTP would leave the certificate untested.
    ASSERT_TRUE(quarlo::starts_with(cms.base_url(), "https://"));
    // A peer whose certificate no trusted authority signed never sees the login.
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    EXPECT_EQ(error_text([&] { api->AuthenticateWithApiKey("u", "k", "a"); }), kNoConnection);
    // The raised text is the same as for other connection failures, so the log line is what tells
    // this cause apart.
    EXPECT_TRUE(logged("Connection error 60 ")) << ::testing::PrintToString(lines());
}

TEST_F(QuarloApiTest, VuskStartDefaultsOnTheWire) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "a"));
    Json::Value more(Json::objectValue);
    more["vuskID"] = "v9";
    Json::Value const reply = api->DraloxBegin("my show")->AddParams(more)->Call(8000);
    EXPECT_EQ(reply["error"].asInt(), 0);
    // Entries 0 and 1 are the clocksync and login requests, so the start call is entry 2. Form
    // values arrive as text, which is why the numbers below are compared as strings.
    Json::Value const form = cms.requests()[2]["form"];
    // Members whose value is an empty text are not sent.
    EXPECT_EQ(form.getMemberNames(),
              (std::vector<std::string>{"desc", "encrypt", "gain", "job_type", "libvusk_software", "libvusk_version",
                                        "profile_hd", "profile_rays", "sample_rate", "vuskID", "zevi_version"}));
    EXPECT_EQ(form["desc"].asString(), "my show");
    EXPECT_EQ(form["gain"].asString(), "0");
    EXPECT_EQ(form["job_type"].asString(), "vod");
    EXPECT_EQ(form["libvusk_software"].asString(), PkgSoftware());
    EXPECT_EQ(form["vuskID"].asString(), "v9");
    EXPECT_EQ(form["zevi_version"].asString(), "4");
}

// A session is renewed when the reply has the integer 1 as error and exactly "Invalid session" as
// msg; "1", 1.5 or a lower-case i leave the reply to the caller. The repeated call is not examined
// again, so a service that keeps refusing cannot cause an endless loop.
TEST_F(QuarloApiTest, ReloginHappensOnceAndOnlyForTheExactAnswer) {
    struct Case {
        char const* name;
        char const* after_login;  // scripted replies after the login's two
        // Methods expected after the initial login, whose two calls are cut off before the
        // comparison.
        std::vector<std::string> methods;
        // When the renewal fails, the caller gets the login's own reply, such as {"error":7} or
        // null, and not the "Invalid session" reply that led to it.
        char const* reply;
        bool auth_error;
    };
    // One scripted reply is used for each of these: the refusal, null for clocksync, the login's
    // answer, and the answer to the repeated call.
    std::vector<std::string> const relogin = {"dralox/checkin", "clocksync", "dralox/draloxlogin", "dralox/checkin"};
    Case const cases[] = {
        {"repeated once, second reply returned as it is",
         R"([{"error":1,"msg":"Invalid session"},null,{"error":0},{"error":1,"msg":"Invalid session"}])", relogin,
         R"({"error":1,"msg":"Invalid session"})", false},
        {"repeated once, success", R"([{"error":1,"msg":"Invalid session"},null,{"error":0},{"error":0,"x":2}])",
         relogin, R"({"error":0,"x":2})", false},
        {"error as text", R"([{"error":"1","msg":"Invalid session"}])", {"dralox/checkin"},
         R"({"error":"1","msg":"Invalid session"})", false},
        {"error as a fraction", R"([{"error":1.5,"msg":"Invalid session"}])", {"dralox/checkin"},
         R"({"error":1.5,"msg":"Invalid session"})", false},
        {"other letter case", R"([{"error":1,"msg":"invalid session"}])", {"dralox/checkin"},
         R"({"error":1,"msg":"invalid session"})", false},
        {"re-login refused", R"([{"error":1,"msg":"Invalid session"},null,{"error":7}])",
         {"dralox/checkin", "clocksync", "dralox/draloxlogin"}, R"({"error":7})", true},
        {"re-login unanswered", R"([{"error":1,"msg":"Invalid session"},null,null])",
         {"dralox/checkin", "clocksync", "dralox/draloxlogin"}, "null", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the captured log, because the check at the end of the loop would also find an
        // "AuthError: " line from an earlier row.
        clear();
        Json::Value script = replies(R"([null,{"error":0}])");
        for (auto const& r : replies(c.after_login)) script.append(r);
        Scripted s(script);
        ASSERT_TRUE(s.api->AuthenticateWithApiKey("u", "k", "a"));
        Json::Value params(Json::objectValue);
        params["draloxID"] = "d";
        Json::Value const reply = s.api->APICall("dralox/checkin", params, 1234);
        EXPECT_EQ(nettest::compact_json(reply), nettest::compact_json(parse_json(c.reply)));
        Json::Value const calls = s.mock->get_calls();
        std::vector<std::string> got = methods(calls);
        got.erase(got.begin(), got.begin() + 2);  // the login
        EXPECT_EQ(got, c.methods);
        for (auto const& call : calls) {
            // The re-login is signed afresh and waits as long as the failing call.
            if (call["method"] == "dralox/draloxlogin" && &call != &calls[1]) {
                EXPECT_EQ(call["timeout"].asInt(), 1234);
                EXPECT_TRUE(call["params"].isMember("sig"));
            }
            if (call["method"] == "dralox/checkin") {
                EXPECT_EQ(call["params"]["draloxID"].asString(), "d");
            }
        }
        EXPECT_EQ(logged("AuthError: "), c.auth_error);
    }
}

// Members of the reply are taken over one by one: a value of the wrong type, such as "x" for
// use_brokers or [1] for slicedur, is ignored and leaves the default without failing the login.
// Success needs the integer 0 as error; the text "0" counts as a refusal.
TEST_F(QuarloApiTest, LoginRepliesAndTheirOutcome) {
    struct Case {
        char const* name;
        char const* login_reply;
        char const* raises;  // "" when it returns
        bool result;
        // 1 is the default. The legacy row expects 0 although it raises, so the value is stored
        // before the exception leaves the login.
        int use_brokers;
        char const* token;
        int slicedur;
        char const* log = nullptr;  // an error line that must be logged
    };
    Case const cases[] = {
        {"no answer", "null", kNoConnection, false, 1, "", -1},
        {"not an object", "[1]", kNoConnection, false, 1, "", -1},
        {"legacy account", R"({"error":0,"use_brokers":0})", "Legacy no longer supported", false, 0, "", -1},
        {"bare success keeps the defaults", R"({"error":0})", "", true, 1, "", -1},
        {"full success", R"({"error":0,"use_brokers":1,"auth_token":"t","slicedur":6})", "", true, 1, "t", 6},
        {"wrong member types", R"({"error":0,"use_brokers":"x","auth_token":5,"slicedur":[1]})", "", true, 1, "", -1},
        {"password logins disabled", R"({"error":100})", "", false, 1, "", -1,
         "Authentication failed. Password and Password Hash based authentication is disabled. Use an apikey."},
        {"error as text", R"({"error":"0"})", "", false, 1, "", -1, "AuthError: {\"error\":\"0\"}"},
        {"refused", R"({"error":3,"msg":"no"})", "", false, 1, "", -1, "AuthError: {\"error\":3,\"msg\":\"no\"}"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        Json::Value script(Json::arrayValue);
        // Answers the clocksync that precedes the login.
        script.append(Json::Value());
        script.append(parse_json(c.login_reply));
        Scripted s(script);
        // Keeps its false when the login raises, which is what the raising rows expect as their
        // result.
        bool result = false;
        EXPECT_EQ(error_text([&] { result = s.api->AuthenticateWithApiKey("u", "k", "a"); }), c.raises);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(s.api->UseBrokers(), c.use_brokers);
        EXPECT_EQ(s.api->AuthToken(), c.token);
        EXPECT_EQ(s.api->SliceDur(), c.slicedur);
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
        // Checks both ways: the line must be absent on success, on an exception, and for error
        // 100, which logs its own message instead.
        EXPECT_EQ(logged("AuthError: "), c.log != nullptr && quarlo::starts_with(c.log, "AuthError"));
    }
}

TEST_F(QuarloApiTest, ExtraLoginArgumentsAreMergedAndSigned) {
    Scripted s(replies(R"([null,{"error":0}])"));
    // app_name collides with the login's own member on purpose: extra arguments may add members
    // but not replace that one.
    Json::Value extra = parse_json(R"({"dr":{"mode":"off"},"app_name":"overwritten","failover_id":"f1"})");
    ASSERT_TRUE(s.api->AuthenticateWithApiKey("u", "k", "a", &extra));
    // Read from the unpacked message and not from the call's parameters, which shows that the
    // merge happens before signing. Entry 0 is clocksync.
    Json::Value const login =
        parse_json(inflate_text(unbase64_text(s.mock->get_calls()[1]["params"]["msg"].asString())));
    EXPECT_EQ(login["dr"]["mode"].asString(), "off");
    EXPECT_EQ(login["failover_id"].asString(), "f1");
    EXPECT_EQ(login["app_name"].asString(), "a");

    Json::Value bad(5);
    EXPECT_EQ(error_text([&] { s.api->AuthenticateWithApiKey("u", "k", "a", &bad); }),
              "Login arguments must be a JSON object");
}

TEST_F(QuarloApiTest, PasswordLoginIsUnsignedAndReusedForRelogin) {
    // A password login sends no clocksync at first, so one reply covers it. The renewal does send
    // one, hence the null in third place, followed by the second login's reply and the repeated
    // call's.
    Scripted s(replies(R"([{"error":0},{"error":1,"msg":"Invalid session"},null,{"error":0},{"error":0}])"));
    ASSERT_TRUE(s.api->Authenticate("u", "pw", "a"));
    Json::Value params;
    EXPECT_EQ(s.api->APICall("dralox/config", params, 4000)["error"].asInt(), 0);
    Json::Value const calls = s.mock->get_calls();
    EXPECT_EQ(methods(calls), (std::vector<std::string>{"misc/draloxlogin", "dralox/config", "clocksync",
                                                        "misc/draloxlogin", "dralox/config"}));
    // 40 hex digits and the terminating zero.
    char sha[41];
    GetSHA1HexDigest("pw", sha);
    EXPECT_EQ(calls[0]["params"]["passwordHash"].asString(), sha);
    EXPECT_EQ(calls[0]["params"]["authType"].asString(), "hash");
    // With no timestamp and no signature in it, the second login can be compared whole with the
    // first.
    EXPECT_EQ(calls[3]["params"], calls[0]["params"]);
}

// Runs each operation once without logging in and compares the recorded call. Optional arguments
// have a value that means "leave the member out": 0 for truncate, -1 for the sample count and
// altTrack, nullptr for ranges. A breakDuration of 0 is still sent.
TEST_F(QuarloApiTest, OperationsSendTheirPathsAndMembers) {
    struct Case {
        char const* name;
        std::function<Json::Value(QuarloAPI&)> run;
        char const* method;
        char const* params;
        int timeout;
    };
    // The extra member must not reach the wire: the operations that get this object send just its
    // vuskID.
    Json::Value vusk = parse_json(R"({"vuskID":"v1","other":2})");
    Case const cases[] = {
        {"end with error", [&](QuarloAPI& a) { return a.DraloxEnd(vusk, true); }, "dralox/end",
         R"({"error":"1","vuskID":"v1"})", 4000},
        {"end by id", [](QuarloAPI& a) { return a.DraloxEnd(std::string("v2"), false); }, "dralox/end",
         R"({"vuskID":"v2"})", 4000},
        {"replace content", [](QuarloAPI& a) { return a.ReplaceContent("v", "c", "k", 10, 20, 0); },
         "dralox/replacecontent", R"({"channelID":"c","contentID":"k","dur":20,"start":10,"vuskID":"v"})", 4000},
        {"replace and truncate", [](QuarloAPI& a) { return a.ReplaceContent("v", "c", "k", 1, 2, 3); },
         "dralox/replacecontent",
         R"({"channelID":"c","contentID":"k","dur":2,"start":1,"truncate":3,"vuskID":"v"})", 4000},
        {"command result", [](QuarloAPI& a) { return a.ReportResult("d", "c7", true); }, "dralox/commands",
         R"({"draloxID":"d","id":"c7","result":true})", 4000},
        {"event start", [](QuarloAPI& a) { return a.CamDraloxEventStart("e1", "d1"); }, "camdralox/e1/start",
         R"({"dralox_id":"d1"})", 4000},
        {"event end", [](QuarloAPI& a) { return a.CamDraloxEventEnd("e1"); }, "camdralox/e1/end", "null", 4000},
        {"capture options", [](QuarloAPI& a) { return a.GetCameraCaptureOptions(); }, "dralox/camcapinfo/", "null",
         4000},
        {"uploaded", [](QuarloAPI& a) { return a.DeliverUploaded("v", "4,4", "10,20"); }, "dralox/uploaded",
         R"({"bytes_per_ray":"10,20","sliceDurations":"4,4","vuskID":"v"})", 4000},
        {"slice delivered",
         [&](QuarloAPI& a) { return a.DeliverSlice(vusk, 3, -1, true, false, 123, nullptr, -1)->Call(777); },
         "dralox/delivered", R"({"breakDuration":123,"discont":true,"encrypted":0,"sliceNum":3,"vuskID":"v1"})",
         777},
        {"slice delivered, all members",
         [&](QuarloAPI& a) { return a.DeliverSlice(vusk, 4, 6144, false, true, 0, "0-1", 2)->Call(0); },
         "dralox/delivered",
         R"({"altTrack":2,"breakDuration":0,"discont":false,"encrypted":1,"ranges":"0-1","samplesInSlice":6144,"sliceNum":4,"vuskID":"v1"})",
         0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s(replies(R"([{"error":0}])"));
        EXPECT_EQ(c.run(*s.api)["error"].asInt(), 0);
        Json::Value const calls = s.mock->get_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["method"].asString(), c.method);
        // The compact texts keep types apart, so true, 1 and "1" do not pass for one another. The
        // end call sends its error as the text "1", while a slice sends discont as a boolean and
        // encrypted as a number.
        EXPECT_EQ(nettest::compact_json(calls[0]["params"]), nettest::compact_json(parse_json(c.params)));
        // The delivery rows hand their own timeout to Call, where 0 is passed on unchanged; the
        // other operations choose 4000 themselves.
        EXPECT_EQ(calls[0]["timeout"].asInt(), c.timeout);
    }
}

TEST_F(QuarloApiTest, CallObjects) {
    Scripted s(replies(R"([{"error":0}])"));
    // The unique_ptr may own this call because it does not delete itself; with delete_after_call
    // set, the object would be freed twice.
    std::unique_ptr<QZAPICall> call(s.api->APICall("dralox/config"));
    EXPECT_FALSE(call->delete_after_call);
    Json::Value a = parse_json(R"({"x":1,"y":{"z":1}})");
    Json::Value b = parse_json(R"({"y":2})");
    // Later members replace earlier ones whole, without merging nested objects: y goes from
    // {"z":1} to 2. A null argument changes nothing.
    call->AddParams(a)->AddParams(Json::Value())->AddParams(b);
    EXPECT_EQ(nettest::compact_json(call->params), R"({"x":1,"y":2})");
    EXPECT_EQ(error_text([&] { call->AddParams(Json::Value("text")); }), "Call parameters must be a JSON object");
    call->Log();
    EXPECT_TRUE(logged("Calling dralox/config"));

    // Once the client is gone a call answers null and sends nothing; one
    // that deletes itself still does so (the leak checker watches).
    std::weak_ptr<QuarloAPI> const weak = s.api;
    // Drops the one strong reference the test holds. The calls keep weak references and so do not
    // prolong the client's life.
    s.api.reset();
    EXPECT_TRUE(call->Call(4000).isNull());
    // Deliberately held by no pointer, since the object is gone once Call returns.
    EXPECT_TRUE((new QZAPICall("dralox/end", weak, true))->Call(4000).isNull());
    // The scripted reply is still unused, so a null list means that neither call reached the
    // transport.
    EXPECT_TRUE(s.mock->get_calls().isNull());

    EXPECT_EQ(error_text([] { QuarloAPI::create(nullptr); }), "The service client needs a transport");
}

// An inactive account leaves a marker and ends the process with code 12. That
// login runs in a fresh process (a threadsafe death test), so that the exit
// handlers it runs are not this process's; the login that goes on runs in a
// forked child (a fast death test), so that the set-up before it runs once.
TEST_F(QuarloApiTest, InactiveAccountWritesTheMarkerAndExits) {
    constexpr char kMarker[] = "/tmp/qzinactive";
    // A destructor puts the flag back even when a failed ASSERT leaves the body early; otherwise
    // the fast style would carry over to later tests.
    struct RestoreStyle {
        std::string style = GTEST_FLAG_GET(death_test_style);
        ~RestoreStyle() { GTEST_FLAG_SET(death_test_style, style); }
    } const restore;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The marker's name is fixed, so another process running this test at
    // the same time (another build's test run) would remove or plant it under
    // this one's feet: hold a lock for the whole test. The re-executed
    // death-test child runs this body too and must not wait for its parent
    // (it knows it is one once the style is set).
    int const lockFd = ::testing::internal::InDeathTestChild()
                           ? -1
                           : open("/tmp/qzinactive.test-lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock belongs to the open file, so closing the descriptor releases it. O_CLOEXEC keeps
    // the re-executed child from inheriting it. With -1 nothing is locked or closed.
    if (lockFd >= 0) flock(lockFd, LOCK_EX);
    struct ReleaseMarkerLock {
        int fd;
        ~ReleaseMarkerLock() {
            if (fd >= 0) close(fd);
        }
    } const releaseMarkerLock{lockFd};
    // Meant for a death-test child, as each path through it ends the process. The null answers
    // clocksync and error 2 marks the account inactive. The exit code tells the outcomes apart: 12
    // comes from inside the login, 3 means it returned false, and 1 means it returned true or
    // raised, since ok is still true then.
    auto login = [] {
        Scripted s(replies(R"([null,{"error":2}])"));
        bool ok = true;
        try {
            ok = s.api->AuthenticateWithApiKey("u", "k", "a");
        } catch (Error* e) {
            // Errors are thrown as pointers, so whoever catches one has to delete it.
            delete e;
        }
        // _exit skips exit handlers and static destructors, which in a forked child would be
        // copies of the parent's.
        _exit(ok ? 1 : 3);  // only reached when the marker could not be written
    };
    // A file that cannot be opened gives an empty text, so a missing marker shows up as a failed
    // comparison.
    auto read_text = [](std::string const& path) {
        std::string text;
        if (FILE* f = fopen(path.c_str(), "rb")) {
            quarlo::OpenFile::load(f, text);
            fclose(f);
        }
        return text;
    };

    // Clears a marker left by an interrupted run; if there is none, the failed unlink does no
    // harm.
    unlink(kMarker);
    EXPECT_EXIT(login(), ::testing::ExitedWithCode(12), "");
    EXPECT_EQ(read_text(kMarker), "inactive\n");
    struct stat st {};
    // lstat looks at the name itself, so the mode below would not be that of a link's target. The
    // mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(lstat(kMarker, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(kMarker);

    // A link planted at the marker's name is not followed: the file it
    // points to is untouched and the process goes on.
    GTEST_FLAG_SET(death_test_style, "fast");
    // mkdtemp writes the final name into this array, so it has to be writable, and the lines below
    // use it as the directory's path.
    char dir_template[] = "/tmp/qzinactive-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string const target = std::string(dir_template) + "/target";
    // The file gets its content beforehand, so that truncating, replacing or appending through the
    // link would show.
    if (FILE* f = fopen(target.c_str(), "wb")) {
        fputs("keep", f);
        fclose(f);
    }
    EXPECT_EQ(symlink(target.c_str(), kMarker), 0);
    // Code 3 means the login came back with false: without a marker the process is not ended.
    EXPECT_EXIT(login(), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_text(target), "keep");
    // Removes the link and not its target, which goes with the directory.
    unlink(kMarker);
    NukeDir(dir_template);
}
