// The broker protocol: key derivation and signature vectors against openssl,
// slice uploads and status calls against the Node fake broker, and the
// canned endpoints of the mock broker.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/monoclock.h"
#include "delivery/boxcurl.h"
#include "delivery/broker.h"
#include "delivery/delivery_tools.h"
#include "delivery/encrypt.h"
#include "delivery/mockbroker.h"
#include "delivery/uploadshared.h"
#include "support/fake_broker.h"

namespace {

// Drives the broker client at three depths: plain functions checked against fixed vectors, real
// calls to a fake broker on the loopback address, and requests caught in the process by an
// injected box. The protocol id and slicing key give one derived key that signs paths and encrypts
// control calls, while slices use a separate key from the vusk info. Tests on the fake broker
// script a reply first, then call, then read the recorded request. The go-away flag, back-off time
// and claimed slices live on the broker object and carry over between calls, so later steps depend
// on earlier ones.
std::string const kProtocolId = "00112233445566778899aabbccddeeff";
// As long as the id, 32 hexadecimal digits or 16 bytes, because KeyBin refuses two texts of
// different lengths.
std::string const kProtocolSlicingKey = "3a91c7e05b2d84f6a1c3e9d7052b8f4e";

// Keeps the headers of the last request of a handle.
class ProtocolHeaderBox : public quarlo::BoxInterface {
public:
    // Runs in place of the network for the handle names it is injected under. It overwrites the
    // headers on each call, and answers 200 with an empty JSON object so that the caller sees a
    // complete reply.
    int respond(std::string& reply, std::string const&, quarlo::CurlParams const& params, std::string const&,
                std::string const&, std::string const&, std::string const&) override {
        headers = params.headers;
        reply = "{}";
        return 200;
    }
    std::vector<std::pair<std::string, std::string>> headers;
};

// The arguments are the broker's id, host name, host with port, port, a label and the slicing key.
// The id comes from the fake, so the derived key changes with it, while the slicing key is fixed
// here.
quarlo::AutoRefPtr<Broker> protocol_broker(brokertest::FakeBroker const& fake) {
    return Broker::Create(fake.id(), "127.0.0.1", fake.host_port(), fake.port(), "test", "3a91c7e05b2d84f6a1c3e9d7052b8f4e");
}

// With an empty text the "encrypt" member is left out altogether, which is how the tests ask for a
// clear upload. Any other text is passed on as it is, even one too short to be a key.
Json::Value protocol_vusk_info(std::string const& encrypt) {
    Json::Value info(Json::objectValue);
    info["vuskID"] = std::string(32, 'c');
    if (!encrypt.empty()) info["encrypt"] = encrypt;
    return info;
}

}  // namespace

// The key is the byte-wise XOR of the two decoded texts: 00 ^ 3a = 3a, 11 ^ 91 = 80, 22 ^ c7 = e5,
// and so on to ff ^ 4e = b1, which gives the 16 bytes of the vector.
TEST(KeyBin, DerivesTheVectorAndRefusesBadTexts) {
    KeyBin const key(kProtocolId, kProtocolSlicingKey);
    ASSERT_EQ(key.length, 16);
    EXPECT_EQ(deliverytest::hex_of(std::string(reinterpret_cast<char const*>(key.bytes), 16)),
              "3a80e5d31f78e281295a436cc9f661b1");
    // Each row breaks a single rule, so that no other check can be what refuses it: the 130-digit
    // texts, for example, are equally long, even in length and hexadecimal.
    struct Case {
        char const* name;
        std::string a, b;
    } const cases[] = {
        {"different lengths", "00", "0011"},
        {"longer than 128", std::string(130, '0'), std::string(130, '1')},
        {"odd length", "001", "112"},
        {"not hexadecimal", "zz", "00"},
    };
    for (auto const& c : cases) {
        bool raised = false;
        try {
            KeyBin k(c.a, c.b);
        } catch (Error* e) {
            raised = true;
            // Errors are thrown as pointers, so whoever catches one owns it and has to delete it.
            delete e;
        }
        EXPECT_TRUE(raised) << c.name;
    }
}

TEST(Broker, QzAuthIsTheHmacSha1OfThePathAsOpensslComputesIt) {
    deliverytest::ScratchFolder dir;
    auto box = std::make_shared<ProtocolHeaderBox>();
    quarlo::inject_box(box, {"BrokerProtocolTest"});
    auto broker = Broker::Create(kProtocolId, "h", "h:80", 80, "z", kProtocolSlicingKey);
    std::string const path = "/dralox/ws/vusk/" + std::string(32, '0') + "/-1/1700000000";
    VuskCurl curl("BrokerProtocolTest");
    broker->QzAuth(path.c_str(), curl);
    // QzAuth only adds the header to the handle; the request is what carries it to the box, where
    // it can be read.
    curl->Get("http://h/", 0);
    // Taken out before the first ASSERT, since a failing ASSERT leaves the test at once and the
    // box would stay in place for later users of this handle name.
    quarlo::inject_box(nullptr, {"BrokerProtocolTest"});
    ASSERT_EQ(box->headers.size(), 1u);
    EXPECT_EQ(box->headers[0].first, "QzAuth");
    EXPECT_EQ(box->headers[0].second, "539f3124990938da4467f72641ad6b919d8741c8");
    deliverytest::write_bytes(dir.file("path"), path);
    // The hexkey is the XOR result from the KeyBin test, so openssl confirms both the derivation
    // and the signature. The file holds exactly the path's bytes; a trailing newline would change
    // the digest.
    EXPECT_EQ(deliverytest::openssl_digest({"-mac", "HMAC", "-macopt", "hexkey:3a80e5d31f78e281295a436cc9f661b1"},
                                           dir.file("path")),
              box->headers[0].second);
}

TEST(Broker, UploadsSignedEncryptedSlicesTheFakeBrokerAccepts) {
    brokertest::FakeBrokerOptions options;
    options.reuse = true;
    options.encrypt = "k3y-for-slices-16+";
    brokertest::FakeBroker fake(options);
    ASSERT_TRUE(fake.ready());
    auto broker = protocol_broker(fake);
    VuskCurl curl("LegitBrokerDeliver::UploaderThread");
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    Json::Value meta(Json::objectValue);
    meta["slice_start"] = static_cast<Json::UInt64>(1700000123);
    Json::Value timing(Json::objectValue);
    timing["Upload (s1)"] = static_cast<Json::Int64>(1700000000000000LL);
    timing["sliceUploadStarted"] = static_cast<Json::Int64>(1700000000000001LL);
    // 65539 does not fit in 16 bits: its low 16 bits are 65539 - 65536 = 3. A number below 65536
    // could not tell an IV made from the low bits from one made from the whole number.
    int const slice = 65537 + 2;
    std::string const uri = "/dralox/upload/" + std::string(32, 'c') + "/-1";
    // Now() counts microseconds, hence the division to whole seconds. Read before the upload, it
    // is a lower bound for the seconds the broker records.
    long long const before = Now() / 1000000;
    ASSERT_TRUE(broker->Upload(uri, reinterpret_cast<unsigned char*>(data.data()), 1000, slice,
                               protocol_vusk_info(options.encrypt), curl, 5000, meta, timing));
    // Encryption must work on a copy: the same buffer goes up again below, that time in clear, and
    // would otherwise carry ciphertext.
    EXPECT_EQ(data[5], static_cast<char>(5 * 13)) << "the caller's bytes stay clear";
    Json::Value const rec = fake.record_list("uploads")[0];
    // 1000 is already a multiple of 8 (125 * 8), and the padding still adds a whole block of 8
    // bytes, which makes 1008.
    EXPECT_EQ(rec["size"].asInt(), 1008);
    EXPECT_EQ(rec["slice"].asInt(), slice);
    EXPECT_EQ(rec["upload_uri"].asString(), uri);
    EXPECT_GE(rec["seconds"].asInt64(), before);
    EXPECT_TRUE(rec["auth_ok"].asBool());
    EXPECT_TRUE(rec["sha1_ok"].asBool());
    EXPECT_TRUE(rec["decrypt_ok"].asBool()) << "IV from the slice number's low 16 bits";
    EXPECT_EQ(rec["plain_size"].asInt(), 1000);
    EXPECT_EQ(rec["content_type"].asString(), "application/octet-stream");
    EXPECT_EQ(rec["slice_start"].asString(), "1700000123");
    std::string const timingText = rec["timing_info"].asString();
    EXPECT_EQ(timingText.find('\n'), std::string::npos);
    EXPECT_EQ(cmstest::parse_json_text(timingText), timing);

    // Clear when the vusk has no slice key.
    fake.configure(cmstest::parse_json_text(R"({"encrypt":""})"));
    // Without a slice key nothing is padded either, so the recorded size is 1000 again and not
    // 1008.
    ASSERT_TRUE(broker->Upload(uri, reinterpret_cast<unsigned char*>(data.data()), 1000, 3, protocol_vusk_info(""),
                               curl, 5000, meta, timing));
    EXPECT_EQ(fake.record_list("uploads")[1]["size"].asInt(), 1000);
}

TEST(Broker, UploadRepliesSetGoAwayFailOrStop) {
    brokertest::FakeBroker fake({.reuse = true});
    ASSERT_TRUE(fake.ready());
    auto broker = protocol_broker(fake);
    VuskCurl curl("LegitBrokerDeliver::UploaderThread");
    // Error 1 is a plain failure that returns false, while error 2 raises. A go-away does not fail
    // the slice that brought it: the upload still returns true and only the broker's flag changes.
    struct Case {
        char const* name;
        char const* reply;  // scripted upload reply
        bool ok;
        bool goAway;
        bool raises;
    } const cases[] = {
        {"accepted", R"({"merge":{}})", true, false, false},
        {"go away", R"({"reply":{"goaway":1,"error":0}})", true, true, false},
        {"full", R"({"reply":{"error":1,"msg":"full"}})", false, false, false},
        {"not JSON", R"({"raw":"x","reply":"no"})", false, false, false},
        {"server error", R"({"http":500})", false, false, false},
        {"non-recoverable", R"({"reply":{"error":2}})", false, false, true},
        // Numbers past the 64-bit range are numbers all the same: an error
        // that large is an error, a go-away that large is not 1.
        {"error past the range", R"({"reply":{"error":1e300}})", false, false, false},
        {"go-away past the range", R"({"reply":{"error":0,"goaway":-1e300}})", true, false, false},
        // Deeper than the JSON reader goes: no reply to read, as for text that is no JSON.
        {"nested too deep", nullptr, false, false, false},
    };
    std::string data = "slice";
    for (auto const& c : cases) {
        // One broker serves all the rows and nothing else here clears its flag, so without this
        // the "go away" row would show through in the rows after it.
        broker->goAway = false;
        Json::Value replies(Json::arrayValue);
        if (c.reply != nullptr) {
            replies.append(cmstest::parse_json_text(c.reply));
        } else {
            replies.append(Json::Value(Json::objectValue))["reply"] = std::string(100000, '[');  // sent as it is
        }
        ASSERT_TRUE(fake.script("upload", replies));
        bool ok = false, raised = false;
        try {
            // When Upload raises, this assignment never happens and ok keeps its false, which is
            // why the non-recoverable row expects ok to be false.
            ok = broker->Upload("/dralox/upload/v/-1", reinterpret_cast<unsigned char*>(data.data()), 5, 1,
                                protocol_vusk_info(""), curl, 5000, Json::Value(), Json::Value());
        } catch (Error* e) {
            raised = std::string(e->what()).find("non-recoverable") != std::string::npos;
            delete e;
        }
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(broker->goAway.load(), c.goAway) << c.name;
        EXPECT_EQ(raised, c.raises) << c.name;
    }
    // A slice key shorter than the cipher's 16 bytes fails the upload.
    EXPECT_FALSE(broker->Upload("/dralox/upload/v/-1", reinterpret_cast<unsigned char*>(data.data()), 5, 1,
                                protocol_vusk_info("short"), curl, 5000, Json::Value(), Json::Value()));
}

TEST(Broker, StatusCallIsCompactJsonEncryptedBothWays) {
    quarlo_test::LogCapture capture(1);
    brokertest::FakeBroker fake({.reuse = true});
    ASSERT_TRUE(fake.ready());
    auto broker = protocol_broker(fake);
    std::string const vusk(32, 'd');
    Json::Value request(Json::objectValue);
    request["slices"].append(4);
    // The value has no space in it on purpose: the check below that the text holds no space would
    // otherwise fail on the data and not on the formatting.
    request["secret_note"] = "never-logged";
    Json::Value const reply = broker->Call("/getstatus", vusk, request);
    ASSERT_TRUE(reply.isObject());
    EXPECT_EQ(reply["upload_uri"].asString(), "/dralox/upload/" + vusk + "/-1");
    EXPECT_EQ(reply["slices"][0]["state"].asString(), "unknown");
    Json::Value const rec = fake.record_list("status")[0];
    EXPECT_EQ(rec["vusk"].asString(), vusk);
    std::string const text = rec["text"].asString();
    // Must stop the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    // The first newline is also the last character, so the JSON is a single line ended by one
    // newline.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    // The test never sets a timestamp; Call adds it to the request before sending.
    EXPECT_TRUE(rec["request"]["timestamp"].isIntegral());

    // Replies that are not JSON, or not ours, give null and keep the text out of the log.
    ASSERT_TRUE(fake.script("status", cmstest::parse_json_text(R"([{"raw":"never logged either"},{"http":500}])")));
    // The two scripted replies are used up in order: this call gets the text that is not JSON, the
    // next one the HTTP 500.
    EXPECT_TRUE(broker->Call("/getstatus", vusk, request).isNull());
    EXPECT_TRUE(broker->Call("/getstatus", vusk, request).isNull());
    EXPECT_FALSE(capture.logged("never-logged"));
    EXPECT_FALSE(capture.logged("never logged"));

    // Nor does a reply nested deeper than the JSON reader goes raise.
    Json::Value deep(Json::arrayValue);
    deep.append(Json::Value(Json::objectValue))["raw"] = std::string(100000, '[');
    ASSERT_TRUE(fake.script("status", deep));
    EXPECT_TRUE(broker->Call("/getstatus", vusk, request).isNull());

    // Clock figures past the 64-bit range leave the reply as it is.
    ASSERT_TRUE(fake.script("status", cmstest::parse_json_text(R"([{"raw":"{\"error\":0,\"call_end\":1e300,\"call_dur\":-1e300}"}])")));
    EXPECT_EQ(broker->Call("/getstatus", vusk, request)["error"].asInt(), 0);
}

TEST(Broker, A429HoldsEveryControlCallOfTheBrokerForFiveSeconds) {
    brokertest::FakeBroker fake({.reuse = true});
    ASSERT_TRUE(fake.ready());
    auto broker = protocol_broker(fake);
    EXPECT_EQ(broker->backOffMs, 5000);
    broker->backOffMs = 1000;  // the same hold, shortened for the test
    ASSERT_TRUE(fake.script("status", cmstest::parse_json_text(R"([{"http":429}])")));
    std::string const vusk(32, 'e');
    // Taken before the first call, so the measured span covers the whole hold: with 1000 ms it
    // must reach 1,000,000 microseconds.
    long long const start = MonotonicTime();
    std::atomic<bool> firstNull{false};
    std::thread first([&] {
        Json::Value r(Json::objectValue);
        firstNull = broker->Call("/getstatus", vusk, r).isNull();
    });
    // The second call starts once the broker has answered the first one.
    while (fake.record_list("status").size() < 1 && MonotonicTime() - start < 4000000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Json::Value r(Json::objectValue);
    Json::Value const second = broker->Call("/getstatus", vusk, r);
    long long const secondEnd = MonotonicTime();
    // Joined before firstNull is read, as the first call may still be under way when the second
    // returns. Destroying a thread that was not joined would end the program.
    first.join();
    EXPECT_TRUE(firstNull);
    EXPECT_TRUE(second.isObject());
    EXPECT_GE(secondEnd - start, broker->backOffMs * 1000LL);
}

TEST(MockBroker, AnswersServiceAndBrokerCallsAndRefusesTheRest) {
    quarlo_test::LogCapture capture(1);
    quarlo::MockBroker mock;
    quarlo::CurlParams params;
    std::string reply;
    std::string const service = "https://service.invalid/services/";
    std::vector<std::string> ids;
    // Seventeen jobs are needed to show that the ids count in hexadecimal: number 16 ends in "10",
    // where a decimal count would end in "16".
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(mock.respond(reply, "quarlo::ServicesApi", params, "POST", service + "dralox/begin", "", ""), 200);
        ids.push_back(cmstest::parse_json_text(reply)["vuskID"].asString());
    }
    EXPECT_EQ(ids[0], std::string(32, '0'));
    EXPECT_EQ(ids[1], std::string(31, '0') + "1");
    EXPECT_EQ(ids[16], std::string(30, '0') + "10");
    Json::Value const begin = cmstest::parse_json_text(reply);
    EXPECT_EQ(begin["slicingKey"].asString(), quarlo::MockBroker::slicing_key());
    // The profile is JSON held as text inside the JSON reply, so it has to be parsed a second
    // time.
    EXPECT_TRUE(cmstest::parse_json_text(begin["profile"].asString()).isObject());
    ASSERT_EQ(mock.respond(reply, "quarlo::ServicesApi", params, "POST", service + "dralox/getbrokers", "", ""), 200);
    Json::Value const brokers = cmstest::parse_json_text(reply)["brokers"];
    ASSERT_EQ(brokers.size(), 1u);

    // The status call through the real client and the mock's own key.
    quarlo::inject_box(std::shared_ptr<quarlo::BoxInterface>(&mock, [](quarlo::BoxInterface*) {}),
                       quarlo::MockBroker::handles());
    auto broker = Broker::Create(brokers[0]["id"].asString(), brokers[0]["hostname"].asString(),
                                 brokers[0]["broker_path"].asString(), brokers[0]["port"].asInt(), "mock",
                                 begin["slicingKey"].asString());
    Json::Value request(Json::objectValue);
    request["slices"].append(4);
    request["slices"].append(5);
    request["ranges"] = "196608,2,0";
    request["job_done_errors"] = 0;
    Json::Value const status = broker->Call("/getstatus", ids[3], request);
    // The mock is a local object and the shared pointer given to inject_box does not own it, so
    // the registration must end before the mock goes out of scope, and before an ASSERT can leave
    // the test.
    quarlo::inject_box(nullptr, quarlo::MockBroker::handles());
    ASSERT_EQ(status["slices"].size(), 2u) << status;
    EXPECT_EQ(status["slices"][1]["slice_num"].asInt(), 5);
    EXPECT_EQ(status["slices"][1]["state"].asString(), "done");
    EXPECT_EQ(status["upload_uri"].asString(), "/dralox/upload/" + ids[3] + "/-1");
    EXPECT_EQ(status["job_done_ack"].asInt(), 1);
    EXPECT_EQ(mock.ranges(ids[3]), "196608,2,0");

    // The reply is its text and a zero byte, padded: whole blocks always.
    std::string body = "{}\n";
    // EncryptData works in place and pads, so the 3 bytes need spare room behind them. The length
    // it returns is then used to cut the buffer to the ciphertext.
    body.resize(32);
    KeyBin const key(quarlo::MockBroker::broker_id(), quarlo::MockBroker::slicing_key());
    auto const iv = quarlo::broker_iv();
    uint64_t const n = EncryptData(reinterpret_cast<unsigned char*>(body.data()), 3, key.bytes, iv.data());
    body.resize(n);
    std::string const base = std::string("http://") + quarlo::MockBroker::host_name() + ":2001/dralox/";
    ASSERT_EQ(mock.respond(reply, "Broker::callCurl", params, "POST", base + ids[0] + "/getstatus", body, ""), 200);
    std::string plain = reply;
    uint64_t const m =
        DecryptData(reinterpret_cast<unsigned char*>(plain.data()), plain.size(), key.bytes, iv.data());
    // DecryptData returns the plain length, or UINT64_MAX when it fails; the index m - 1 below
    // relies on that check.
    ASSERT_NE(m, UINT64_MAX);
    EXPECT_EQ(plain[m - 1], '\0');
    // A plain text that fills its blocks exactly gets one more: m = 20 gives 32 bytes, and m = 32
    // gives 48.
    EXPECT_EQ(reply.size(), (m / 16 + 1) * 16);

    ASSERT_EQ(mock.respond(reply, "LegitBrokerDeliver::UploaderThread", params, "PUT", base + "upload/x/-1/1/a/2", "x",
                           ""),
              200);
    EXPECT_EQ(cmstest::parse_json_text(reply), cmstest::parse_json_text(R"({"goaway":0,"msg":""})"));
    // The same address was answered with 200 above when asked by POST, so it is the method that is
    // refused here.
    EXPECT_EQ(mock.respond(reply, "Broker::callCurl", params, "GET", base + ids[0] + "/getstatus", "", ""), 500);
    EXPECT_EQ(mock.respond(reply, "Other", params, "POST", "http://x/", "", ""), 500);
    EXPECT_TRUE(capture.logged("mock this: Other, POST http://x/"));
}

// Fractions are cut toward zero (-7.9 gives -7) and numbers out of range stop at the nearest
// 64-bit limit. Text, booleans, null and missing members give the fallback; -3 is used because no
// conversion of these values would yield it.
TEST(Broker, ReplyNumbersSaturateInsteadOfRaising) {
    Json::Value const v = cmstest::parse_json_text(
        R"({"a":5,"b":-7.9,"c":1e300,"d":-1e300,"e":18446744073709551615,"f":"5","g":true,"h":null})");
    struct Case {
        char const* key;
        long long want;
    } const cases[] = {{"a", 5},         {"b", -7},        {"c", INT64_MAX}, {"d", INT64_MIN}, {"e", INT64_MAX},
                       {"f", -3},        {"g", -3},        {"h", -3},        {"missing", -3}};
    for (auto const& c : cases) EXPECT_EQ(quarlo::json_member_int(v, c.key, -3), c.want) << c.key;
    // A value that is not an object has no members, and also gives the fallback.
    EXPECT_EQ(quarlo::json_member_int(Json::Value(4), "a", -3), -3);
}

// A place at a broker is claimed under the broker lock: never past the
// slices it may hold, never 11 or more after the oldest one in flight, and
// never at a broker that has asked to be left (an uploader may have chosen
// it just before that reply came).
TEST(Broker, UploadClaimsRespectTheLimitTheStarvationGuardAndGoAway) {
    quarlo_test::LogCapture quiet(3);
    auto slice = [](int n) {
        quarlo::AutoRefPtr<GraphMessage> m(new GraphMessage(), false);
        m->sliceNum = n;
        return m;
    };
    Lock lock;
    auto broker = Broker::Create(kProtocolId, "h", "h:80", 80, "z", kProtocolSlicingKey);
    EXPECT_EQ(quarlo::claim_upload(broker.get(), slice(3), lock, 2), quarlo::UploadClaim::kClaimed);
    // The limit is 3 here so that a place is free: only the distance 14 - 3 = 11 from the oldest
    // slice in flight can refuse it.
    EXPECT_EQ(quarlo::claim_upload(broker.get(), slice(14), lock, 3), quarlo::UploadClaim::kStarved);
    EXPECT_EQ(quarlo::claim_upload(broker.get(), slice(4), lock, 2), quarlo::UploadClaim::kClaimed);
    EXPECT_EQ(quarlo::claim_upload(broker.get(), slice(5), lock, 2), quarlo::UploadClaim::kBusy);
    EXPECT_EQ(broker->preUploadSlices.size(), 2u) << "slices 3 and 4; the refused ones left no place";
    // Frees one of the two places, so that the refusal below can only come from the go-away flag
    // and not from the limit.
    broker->preUploadSlices.erase(3);
    broker->goAway = true;
    EXPECT_EQ(quarlo::claim_upload(broker.get(), slice(5), lock, 2), quarlo::UploadClaim::kBusy);
    EXPECT_EQ(broker->preUploadSlices.size(), 1u);
}
