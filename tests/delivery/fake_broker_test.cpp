// The Node fake broker checked against the openssl tool: it decrypts slices
// that openssl encrypted, takes only a QzAuth that openssl computed, and
// speaks the encrypted status call. And the in-process transfer layer.
#include <string>

#include "delivery/boxcurl.h"
#include "delivery/delivery_tools.h"
#include "net/vuskcurl.h"
#include "support/fake_broker.h"

namespace {

using deliverytest::ScratchFolder;

std::string const kFakeBrokerSliceKey = "0123456789abcdefXYZ";  // only the first 16 characters count

struct FakeBrokerPut {
    int status;
    std::string reply;
};

// Uses a new handle each time, so no header carries over between calls, and hands back status and
// body unchecked so that a refused put can be examined too.
FakeBrokerPut fake_broker_put(brokertest::FakeBroker const& b, std::string const& path, std::string const& body,
                              std::string const& auth) {
    VuskCurl curl("FakeBrokerTest");
    curl->AddHeader("QzAuth", auth.c_str());
    curl->AddHeader("Content-Type", "application/octet-stream");
    int const status = curl->Put(("http://" + b.host_port() + path).c_str(), body.data(), body.size(), nullptr, 5000, -1);
    return {status, curl->response()};
}

}  // namespace

TEST(FakeBroker, AcceptsOpensslSignedEncryptedSlicesAndRefusesAWrongSignature) {
    ScratchFolder dir;
    brokertest::FakeBrokerOptions options;
    options.reuse = true;
    options.encrypt = kFakeBrokerSliceKey;
    options.out_dir = dir.file("out");
    brokertest::FakeBroker broker(options);
    ASSERT_TRUE(broker.ready());

    std::string plain(1000, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + 3);
    deliverytest::write_bytes(dir.file("plain"), plain);
    // 65543 is 0x10007, whose low 16 bits are 7; that is the IV given to openssl below. An IV
    // built from the whole number would end in 010007, and the first decrypted block would come
    // out wrong.
    int const slice = 65536 + 7;  // only the low 16 bits enter the IV
    ASSERT_TRUE(deliverytest::openssl_cbc(true, deliverytest::hex_of(kFakeBrokerSliceKey.substr(0, 16)),
                                          "00000000000000000000000000000007", dir.file("plain"), dir.file("enc")));
    std::string const body = deliverytest::read_bytes(dir.file("enc"));
    // 62 whole blocks hold 992 bytes; the other 8 and 8 of padding fill the 63rd.
    ASSERT_EQ(body.size(), 1008u);
    // Taken over the encrypted bytes, as they are what travels; plain_sha1 further down is
    // compared with the digest of the clear text.
    std::string const digest = deliverytest::openssl_digest({}, dir.file("enc"));
    std::string const path =
        "/dralox/upload/" + std::string(32, 'a') + "/-1/" + std::to_string(slice) + "/" + digest + "/1700000000";
    deliverytest::write_bytes(dir.file("path"), path);
    std::string const key = deliverytest::xor_hex(options.id, options.slicing_key);
    // The signature covers the path, which carries the slice number and the body's digest, under a
    // key made by XOR of the broker id and the slicing key. The path signed must be the very
    // string sent.
    std::string const auth = deliverytest::openssl_digest({"-mac", "HMAC", "-macopt", "hexkey:" + key}, dir.file("path"));
    ASSERT_EQ(auth.size(), 40u);

    FakeBrokerPut const good = fake_broker_put(broker, path, body, auth);
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(cmstest::parse_json_text(good.reply)["error"].asInt(), 0) << good.reply;
    std::string wrong = auth;
    // Swaps the first digit for one that surely differs, keeping a well-formed signature of 40
    // digits.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    FakeBrokerPut const bad = fake_broker_put(broker, path, body, wrong);
    EXPECT_EQ(bad.status, 403);

    Json::Value const uploads = broker.record_list("uploads");
    // Refused puts are recorded as well, in order of arrival, so entry 0 is the good one and entry
    // 1 the bad.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(uploads[0]["auth_ok"].asBool());
    EXPECT_TRUE(uploads[0]["sha1_ok"].asBool());
    EXPECT_TRUE(uploads[0]["decrypt_ok"].asBool());
    EXPECT_EQ(uploads[0]["slice"].asInt(), slice);
    EXPECT_EQ(uploads[0]["plain_sha1"].asString(), deliverytest::openssl_digest({}, dir.file("plain")));
    EXPECT_FALSE(uploads[1]["auth_ok"].asBool());
    EXPECT_FALSE(uploads[1]["accepted"].asBool());
    // The stored file holds the decrypted bytes and is named by the full slice number, 65543.bin,
    // not by its low 16 bits.
    EXPECT_EQ(deliverytest::read_bytes(dir.file("out/" + std::string(32, 'a') + "/" + std::to_string(slice) + ".bin")),
              plain);
}

TEST(FakeBroker, StatusCallIsEncryptedBothWaysAndReportsHeldSlices) {
    ScratchFolder dir;
    brokertest::FakeBrokerOptions options;
    options.reuse = true;
    brokertest::FakeBroker broker(options);
    ASSERT_TRUE(broker.ready());
    std::string const vusk(32, 'b');
    // One derived key does both jobs here: it signs the upload path and encrypts the status
    // request and reply.
    std::string const key = deliverytest::xor_hex(options.id, options.slicing_key);

    // Slice 4 arrives clear; 5 never does.
    deliverytest::write_bytes(dir.file("slice"), "slice four");
    std::string const digest = deliverytest::openssl_digest({}, dir.file("slice"));
    std::string const path = "/dralox/upload/" + vusk + "/-1/4/" + digest + "/1700000000";
    deliverytest::write_bytes(dir.file("path"), path);
    std::string const auth = deliverytest::openssl_digest({"-mac", "HMAC", "-macopt", "hexkey:" + key}, dir.file("path"));
    ASSERT_EQ(fake_broker_put(broker, path, "slice four", auth).status, 200);

    deliverytest::write_bytes(dir.file("request"), "{\"slices\":[4,5],\"job_done_errors\":0}\n");
    ASSERT_TRUE(deliverytest::openssl_cbc(true, key, options.iv_hex, dir.file("request"), dir.file("request.enc")));
    std::string const body = deliverytest::read_bytes(dir.file("request.enc"));
    VuskCurl curl("FakeBrokerTest");
    ASSERT_EQ(curl->Post(("http://" + broker.host_port() + "/dralox/" + vusk + "/getstatus").c_str(), body.data(),
                         body.size(), 5000),
              200);
    deliverytest::write_bytes(dir.file("reply.enc"), curl->response());
    ASSERT_TRUE(deliverytest::openssl_cbc(false, key, options.iv_hex, dir.file("reply.enc"), dir.file("reply")));
    Json::Value const reply = cmstest::parse_json_text(deliverytest::read_bytes(dir.file("reply")));
    EXPECT_EQ(reply["upload_uri"].asString(), "/dralox/upload/" + vusk + "/-1");
    ASSERT_EQ(reply["slices"].size(), 2u) << reply;
    // States come back in the order asked: 4 was stored, 5 was not sent.
    EXPECT_EQ(reply["slices"][0]["state"].asString(), "done");
    EXPECT_EQ(reply["slices"][1]["state"].asString(), "unknown");
    EXPECT_EQ(reply["job_done_ack"].asInt(), 1);
    EXPECT_EQ(broker.record_list("status")[0]["request"]["slices"][1].asInt(), 5);

    // A scripted 429, then a broken request body.
    ASSERT_TRUE(broker.script("status", cmstest::parse_json_text(R"([{"http":429}])")));
    // The same body got 200 above, so the 429 comes from the script alone. Its single entry is
    // used up here, which lets the next call reach the broker's own check.
    EXPECT_EQ(curl->Post(("http://" + broker.host_port() + "/dralox/" + vusk + "/getstatus").c_str(), body.data(),
                         body.size(), 5000),
              429);
    // Seven bytes are no whole number of AES blocks, so this cannot be decrypted.
    EXPECT_EQ(curl->Post(("http://" + broker.host_port() + "/dralox/" + vusk + "/getstatus").c_str(), "garbage", 7,
                         5000),
              400);
}

namespace {

// Stands in for the network: keeps the last request for the test to inspect and answers by method.
// Each call overwrites both fields, so a test must look before it sends the next request.
class BoxCurlRecorder : public quarlo::BoxInterface {
public:
    int respond(std::string& reply, std::string const& handle, quarlo::CurlParams const& params,
                std::string const& method, std::string const& url, std::string const& body,
                std::string const&) override {
        seen = handle + " " + method + " " + url + " " + body;
        headers = params.headers;
        reply = "answer to " + method;
        return method == "GET" ? 404 : 200;
    }
    std::string seen;
    std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace

TEST(BoxCurl, HandsRequestsOfChosenHandlesToTheResponder) {
    auto box = std::make_shared<BoxCurlRecorder>();
    quarlo::inject_box(box, {"BoxCurlTest"});
    {
        // The handle's name has to be in the injected list to reach the recorder. The handle goes
        // out of scope before the box is withdrawn.
        VuskCurl curl("BoxCurlTest");
        curl->AddHeader("QzAuth", "abc");
        EXPECT_EQ(curl->Post("http://x/y", "body", 4, 100), 200);
        EXPECT_EQ(box->seen, "BoxCurlTest POST http://x/y body");
        ASSERT_EQ(box->headers.size(), 1u);
        EXPECT_EQ(box->headers[0].second, "abc");
        EXPECT_EQ(curl->response(), "answer to POST");
        EXPECT_EQ(curl->Get("http://x/z", 0), 404);
        EXPECT_TRUE(box->headers.empty()) << "headers are for one request";
        ScratchFolder dir;
        // Set before the request whose reply it catches: the PUT's answer lands in the file.
        curl->DownloadTo(dir.file("got").c_str());
        EXPECT_EQ(curl->Put("http://x/p", "data", 4, nullptr, 0, -1), 200);
        EXPECT_EQ(deliverytest::read_bytes(dir.file("got")), "answer to PUT");
        bool raised = false;
        try {
            // A line break in a value would end the header and start another, so AddHeader throws.
            curl->AddHeader("Bad", "a\r\nInjected: 1");
        } catch (Error* e) {
            raised = true;
            delete e;
        }
        EXPECT_TRUE(raised);
    }
    quarlo::inject_box(nullptr, {"BoxCurlTest"});
    // A fresh handle, created after the withdrawal; the cast gives null when its implementation is
    // not a BoxCurl.
    VuskCurl other("BoxCurlTest");
    EXPECT_EQ(dynamic_cast<quarlo::BoxCurl*>(other.impl.get()), nullptr) << "the name is back to the default";
}
