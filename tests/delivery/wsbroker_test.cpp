// The WebSocket broker's event channel over a scripted connection: the
// encrypted envelope (read back with openssl), the lazy signed connection,
// the size limit, the dispatch of received events, "slice_done" handling and
// the refusal of frames that are too large, do not decrypt or do not parse.
#include <json/writer.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/monoclock.h"
#include "delivery/delivery_tools.h"
#include "delivery/encrypt.h"
#include "delivery/vuskinfo.h"
#include "delivery/ws_script.h"
#include "delivery/wsbroker.h"
#include "support/cms_mock_server.h"

namespace {

// Checks both directions of the event channel on the test's own thread. Outgoing events are
// written as JSON, encrypted and kept by the WSScript, where openssl or the engine's DecryptData
// reads them back. Incoming ones are encrypted by openssl and passed to the channel through
// receive, which returns after the handlers have run, so results can be compared right away. A
// WSBrokerRig joins bookkeeping, script, recording handler and broker. The script needs a
// connection before it can deliver anything, so tests send a query before they receive.
std::string const kWSBrokerId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
std::string const kWSBrokerSlicingKey = "3a91c7e05b2d84f6a1c3e9d7052b8f4e";
// Has to be the same 16 bytes that quarlo::broker_iv() returns, because openssl uses this one to
// read what the engine encrypted with the other.
std::string const kWSBrokerIvHex = "7175617a6c6f627230306b6976763031";

// The key depends on the broker's id as well as the slicing key, so another id gives the key of
// another broker. The 32 hex digits kept are the 16 bytes of the key.
std::string wsbroker_key_hex(std::string const& id = kWSBrokerId) {
    return deliverytest::xor_hex(id, kWSBrokerSlicingKey).substr(0, 32);
}

// openssl's reading of one frame; "" when it does not decrypt.
std::string wsbroker_openssl_decrypt(std::string const& frame, std::string const& keyHex = wsbroker_key_hex()) {
    deliverytest::ScratchFolder dir;
    deliverytest::write_bytes(dir.file("in"), frame);
    // An empty result stands for failure, so a frame whose text really is empty could not be told
    // apart from one that does not decrypt.
    if (!deliverytest::openssl_cbc(false, keyHex, kWSBrokerIvHex, dir.file("in"), dir.file("out"))) return "";
    return deliverytest::read_bytes(dir.file("out"));
}

// A frame as a broker sends it, encrypted by openssl.
std::string wsbroker_openssl_frame(std::string const& text, std::string const& keyHex = wsbroker_key_hex()) {
    deliverytest::ScratchFolder dir;
    deliverytest::write_bytes(dir.file("in"), text);
    if (!deliverytest::openssl_cbc(true, keyHex, kWSBrokerIvHex, dir.file("in"), dir.file("out"))) return "";
    return deliverytest::read_bytes(dir.file("out"));
}

// The engine's own reading of a frame, for the frames whose bytes an earlier
// case already proved against openssl.
Json::Value wsbroker_event(std::string frame, std::string const& keyHex = wsbroker_key_hex()) {
    unsigned char key[16];
    // Each byte comes from two hex digits: byte 0 from digits 0 and 1, byte 15 from digits 30 and
    // 31.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(std::stoul(keyHex.substr(i * 2, 2), nullptr, 16));
    auto const iv = quarlo::broker_iv();
    uint64_t const n = DecryptData(reinterpret_cast<unsigned char*>(frame.data()), frame.size(), key, iv.data());
    // A failed decryption gives a null value, whose fields then compare unequal to the expected
    // ones.
    if (n == UINT64_MAX) return Json::Value();
    return cmstest::parse_json_text(frame.substr(0, n));
}

// Writes each callback down as one line of text, such as done:[0,9], so that a single comparison
// checks which handlers ran, in which order and with what arguments.
struct WSBrokerRecorder : BrokerWebSocketHandler {
    std::vector<std::string> calls;
    static std::string text(Json::Value const& v) {
        Json::StreamWriterBuilder w;
        // An empty indentation makes jsoncpp write everything on one line without spaces, which
        // the expected texts rely on.
        w["indentation"] = "";
        return Json::writeString(w, v);
    }
    void OnVuskUpdateAck(int version, Json::Value const& acks) override {
        calls.push_back("ack:" + std::to_string(version) + ":" + text(acks));
    }
    void OnSliceDone(Json::Value const& slices) override { calls.push_back("done:" + text(slices)); }
    void OnUploadURIReceived(char const* uri) override { calls.push_back(std::string("uri:") + uri); }
    void OnCommandsReceived(Json::Value commands) override { calls.push_back("commands:" + text(commands)); }
    void OnScheduleReceived(Json::Value schedule) override { calls.push_back("schedule:" + text(schedule)); }
    void OnVuskCompleteAck() override { calls.push_back("complete"); }
};

// The broker is given plain pointers to `intel` and `handler`. Members are destroyed in reverse
// order, so `broker`, declared last, lets go of its reference while both still exist.
struct WSBrokerRig {
    VuskIntel intel;
    std::shared_ptr<deliverytest::WSScript> script = std::make_shared<deliverytest::WSScript>();
    WSBrokerRecorder handler;
    quarlo::AutoRefPtr<WSBroker> broker;
    explicit WSBrokerRig(std::string const& id = kWSBrokerId) {
        intel.set_vusk_id("0000000000000000000000000000v001");
        // Reappears in the connection's path as the part after the vusk id.
        intel.set_alt_track(2);
        broker = WSBroker::Create(id, "127.0.0.1", 8080, "zone-a", kWSBrokerSlicingKey, &intel, &handler,
                                  script->connector());
    }
};

// The message comes with the reference from its creation, which callers adopt by passing false to
// AutoRefPtr. That is why a count of 1 later means that the test alone holds it.
GraphMessage* wsbroker_slice() { return new GraphMessage(); }

}  // namespace

TEST(WSBroker, EventsTravelEncryptedOnALazySignedConnection) {
    quarlo_test::LogCapture capture(1);
    WSBrokerRig rig;
    EXPECT_TRUE(rig.script->connections().empty()) << "no connection before the first send";
    Json::Value doc(Json::objectValue);
    doc["vusk_version"] = 3;
    doc["ss_delivered"] = 2;
    // In whole seconds, like the last part of the path. Taken before the first send, because that
    // is when the path is made.
    long long const before = Now() / 1000000;
    rig.broker->channel->SendVuskUpdate(doc);
    rig.broker->channel->SendSliceDoneAck(7);
    rig.broker->channel->SendQuery("upload_uri");
    rig.broker->channel->SendVuskComplete();
    auto const connections = rig.script->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]->hostAndPort, "127.0.0.1:8080");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(connections[0]->path, m,
                                 std::regex("/dralox/ws/vusk/0000000000000000000000000000v001/2/([0-9]+)")))
        << connections[0]->path;
    EXPECT_GE(std::stoll(m[1]), before);
    EXPECT_LE(std::stoll(m[1]), before + 5);
    // The upgrade request's signature of that path, as openssl computes it.
    deliverytest::ScratchFolder dir;
    deliverytest::write_bytes(dir.file("path"), connections[0]->path);
    EXPECT_EQ(quarlo::broker_signature(rig.broker->key, connections[0]->path),
              deliverytest::openssl_digest({"-mac", "HMAC", "-macopt", "hexkey:" + wsbroker_key_hex()}, dir.file("path")));

    auto const sent = rig.script->sent();
    ASSERT_EQ(sent.size(), 4u);
    struct {
        char const* event;
        char const* data;
    } const expected[] = {{"vusk_update", R"({"ss_delivered":2,"vusk_version":3})"},
                          {"slice_done_ack", "7"},
                          {"query", R"("upload_uri")"},
                          {"vusk_complete", R"("ok")"}};
    // The order of the frames is checked along with their content. Data is compared as parsed
    // JSON, so the order of the keys in the text does not matter.
    for (size_t i = 0; i < 4; ++i) {
        std::string const text = wsbroker_openssl_decrypt(sent[i]);
        EXPECT_NE(text.find('\n'), std::string::npos) << "styled JSON: " << text;
        Json::Value const e = cmstest::parse_json_text(text);
        EXPECT_EQ(e["event"].asString(), expected[i].event);
        EXPECT_EQ(e["data"], cmstest::parse_json_text(expected[i].data)) << expected[i].event;
    }
    EXPECT_TRUE(capture.logged("[BWS-SEND]slice_done_ack 7"));

    // The connection went down: the next send opens a new one; a refused
    // connection drops the event without an error, and the send after it
    // tries again.
    rig.script->drop();
    rig.script->refuse_connections(true);
    rig.broker->channel->SendQuery("commands");
    EXPECT_EQ(rig.script->sent().size(), 4u);
    rig.script->refuse_connections(false);
    rig.broker->channel->SendQuery("schedule");
    // The refused attempt counts as well, since the script lists a connection when it is made,
    // before Connect is called: one open, one refused, one new.
    EXPECT_EQ(rig.script->connections().size(), 3u);
    ASSERT_EQ(rig.script->sent().size(), 5u);
    // The fifth frame is the later query, so the "commands" event lost to the refused connection
    // was not kept for sending afterwards.
    EXPECT_EQ(wsbroker_event(rig.script->sent()[4])["data"].asString(), "schedule");
}

TEST(WSBroker, EventsPaddingPastTheLimitAreRefused) {
    WSBrokerRig rig;
    // Padding adds 1 to 16 bytes to reach whole blocks of 16. Here 255999 + 1 = 256000, which is
    // just the limit and still goes out.
    rig.broker->channel->SendWS(std::string(255999, 'x'));
    ASSERT_EQ(rig.script->sent().size(), 1u);
    EXPECT_EQ(rig.script->sent()[0].size(), 256000u);
    // One more byte of text is already a whole number of blocks, so a full block of padding
    // follows: 256000 + 16 = 256016. The limit therefore applies to the encrypted size, and the
    // error leaves nothing sent.
    EXPECT_EQ(quarlo_test::error_text([&] { rig.broker->channel->SendWS(std::string(256000, 'x')); }),
              "[BWS-SEND]SendWS, req buffer of 256016 is too big, max supported buf size is 256000");
    EXPECT_EQ(rig.script->sent().size(), 1u);
}

TEST(WSBroker, ReceivedEventsReachTheHandlers) {
    quarlo_test::LogCapture capture(1);
    WSBrokerRig rig;
    rig.broker->channel->SendQuery("upload_uri");  // opens the connection
    // Missing parts of an acknowledgement arrive as version 0 and null. An unknown event, a name
    // in different case and a message without an event reach no handler.
    struct {
        char const* text;
        char const* call;  // "" when no handler is called
    } const cases[] = {
        {R"({"event":"upload_uri","data":"/dralox/upload/v1/-1"})", "uri:/dralox/upload/v1/-1"},
        {R"({"event":"vusk_update_ack","data":{"version":5,"break_acks":[[1,2]]}})", "ack:5:[[1,2]]"},
        {R"({"event":"vusk_update_ack","data":{}})", "ack:0:null"},
        {R"({"event":"vusk_complete_ack"})", "complete"},
        {R"({"event":"commands","data":[{"id":"c1"}]})", R"(commands:[{"id":"c1"}])"},
        {R"({"event":"schedule","data":{"breaks":[1]}})", R"(schedule:{"breaks":[1]})"},
        {R"({"event":"slices","data":[1]})", ""},
        {R"({"event":"Upload_uri","data":"/x"})", ""},
        {R"({"data":1})", ""},
        {"{\"event\":\"upload_uri\",\"data\":\"/z\"}\n\n\0", "uri:/z"},  // brokers may end with a zero byte
    };
    for (auto const& c : cases) {
        rig.handler.calls.clear();
        std::string text = c.text;
        // The text was copied from a C string, which ends at the first zero byte, so the one
        // written in the last case is lost and is put back here. No other case ends in a newline.
        if (text.back() == '\n') text.push_back('\0');
        rig.script->receive(wsbroker_openssl_frame(text));
        std::vector<std::string> const expected = *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{};
        EXPECT_EQ(rig.handler.calls, expected) << c.text;
    }
    EXPECT_TRUE(capture.logged("[BWS-RECEIVE]upload_uri /dralox/upload/v1/-1"));
    // Events without a handler are passed over quietly and do not count as unreadable. The
    // connection survives them too, as the single connection below shows.
    EXPECT_FALSE(capture.logged("Could not")) << "well-formed events only";
    EXPECT_EQ(rig.script->connections().size(), 1u);
}

TEST(WSBroker, SliceDoneReleasesTheSliceAcknowledgesAndAnswers) {
    quarlo_test::LogCapture capture(1);
    WSBrokerRig rig;
    quarlo::AutoRefPtr<GraphMessage> s0(wsbroker_slice(), false), s1(wsbroker_slice(), false);
    rig.broker->uploadedSlices.insert(0, s0);
    rig.broker->uploadedSlices.insert(1, s1);
    rig.broker->channel->SendQuery("upload_uri");
    // The query has already sent one frame, so later counts are taken relative to this.
    size_t const before = rig.script->sent().size();
    // The delivery's handler is called first, then the broker's own.
    rig.script->receive(wsbroker_openssl_frame(R"({"event":"slice_done","data":[0,9]})"));
    EXPECT_EQ(rig.handler.calls, std::vector<std::string>{"done:[0,9]"});
    EXPECT_EQ(rig.broker->uploadedSlices.size(), 1u);
    EXPECT_EQ(s0->Refcount(), 1) << "the broker let go of slice 0";
    // Slices 1 to 8 are not done, so the report for slice 9 cannot take the unbroken prefix past
    // 0.
    EXPECT_EQ(rig.intel.range_complete(), 0);
    EXPECT_TRUE(capture.logged("[OnSliceDone]Slice 9 is missing from the active slices for broker " + kWSBrokerId + " "));
    auto sent = rig.script->sent();
    ASSERT_EQ(sent.size(), before + 2) << "slice 9 is acknowledged too";
    EXPECT_EQ(wsbroker_event(sent[before])["data"].asInt(), 0);
    EXPECT_EQ(wsbroker_event(sent[before + 1])["data"].asInt(), 9);
    EXPECT_EQ(wsbroker_event(sent[before + 1])["event"].asString(), "slice_done_ack");

    // An empty list is valid and leads to no answer.
    rig.script->receive(wsbroker_openssl_frame(R"({"event":"slice_done","data":[]})"));
    EXPECT_EQ(rig.script->sent().size(), before + 2);

    // Reported done while its upload's reply was still on the way: it does
    // not wait in the uploaded slices for a second report.
    quarlo::AutoRefPtr<GraphMessage> s5(wsbroker_slice(), false), s6(wsbroker_slice(), false);
    // Both slices are entered as uploads still waiting for their reply. Just slice 5 is reported
    // done before that reply, which makes the two calls of SliceUploaded end differently.
    rig.broker->preUploadSlices.insert(5, s5);
    rig.broker->preUploadSlices.insert(6, s6);
    rig.script->receive(wsbroker_openssl_frame(R"({"event":"slice_done","data":[5]})"));
    {
        // SliceUploaded is called with the broker's lock held. The block ends straight after the
        // two calls, so that the lock is free again for what follows.
        ScopeLock g(rig.broker->lock);
        rig.broker->SliceUploaded(5, s5);
        rig.broker->SliceUploaded(6, s6);
    }
    EXPECT_EQ(rig.broker->preUploadSlices.size(), 0u);
    EXPECT_EQ(rig.broker->uploadedSlices.size(), 2u) << "slice 1 and slice 6";
    // Neither of the broker's lists holds slice 5 any longer.
    EXPECT_EQ(s5->Refcount(), 1);
    sent = rig.script->sent();
    // The one new frame is the answer to the report itself; the late upload replies add none.
    ASSERT_EQ(sent.size(), before + 3);
    EXPECT_EQ(wsbroker_event(sent[before + 2])["data"].asInt(), 5);

    // An acknowledgement sent from the receive side never reconnects: with
    // the connection down it is dropped.
    rig.script->drop();
    // The script still passes frames to the newest connection's channel after a drop, which makes
    // this case possible. Slice 1 is released although its acknowledgement cannot be sent, and
    // slice 6 remains.
    rig.script->receive(wsbroker_openssl_frame(R"({"event":"slice_done","data":[1]})"));
    EXPECT_EQ(rig.broker->uploadedSlices.size(), 1u);
    EXPECT_EQ(rig.script->connections().size(), 1u);
    EXPECT_EQ(rig.script->sent().size(), before + 3);
}

TEST(WSBroker, RefusedFramesAreDroppedAndTheConnectionReplaced) {
    quarlo_test::LogCapture capture(1);
    std::string const secret = R"({"event":"commands","data":"secret-7f3a"})";
    std::string const otherKey = wsbroker_key_hex("ffeeddccbbaa99887766554433221100");
    // The cases fail at different stages. The oversize text is 41 + 256000 bytes, padded to
    // 256048, hence the log fragment that stops at 2560. Ten bytes are no multiple of the 16-byte
    // block. The 100000 brackets encrypt to 100016 bytes, below the size limit, so they do reach
    // the parser. The parse messages give the size of the decrypted text: 15 for the array, where
    // its frame has 16.
    struct {
        char const* name;
        std::string frame;
        char const* log;
    } const cases[] = {
        {"oversize", wsbroker_openssl_frame(secret + std::string(256000, ' ')), "Dropping a broker event of 2560"},
        {"other broker's key", wsbroker_openssl_frame(secret, otherKey), "Could not decrypt broker message"},
        {"not whole blocks", "0123456789", "Could not decrypt broker message (10 bytes)"},
        {"broken JSON", wsbroker_openssl_frame("{\"event\":\"commands\",\"data\":\"secret-7f3a\""),
         "Could not parse broker message"},
        {"not an object", wsbroker_openssl_frame("[\"secret-7f3a\"]"), "Could not parse broker message (15 bytes)"},
        {"nested too deep", wsbroker_openssl_frame(std::string(100000, '[')),
         "Could not parse broker message (100000 bytes)"},
    };
    for (auto const& c : cases) {
        // A new rig for each case, so that the counts of connections and frames below start from
        // zero.
        WSBrokerRig rig;
        // The capture outlives the single case, and an earlier case's message could otherwise
        // satisfy the check below.
        capture.clear();
        rig.broker->channel->SendQuery("upload_uri");
        rig.script->receive(c.frame);
        EXPECT_TRUE(rig.handler.calls.empty()) << c.name;
        EXPECT_TRUE(capture.logged(c.log)) << c.name;
        EXPECT_FALSE(capture.logged("secret-7f3a")) << c.name << ": no decrypted text in the log";
        rig.broker->channel->SendQuery("commands");
        // A refused frame costs the channel its connection, but not its ability to send: the
        // second query opens another one, and both queries are among the sent frames.
        EXPECT_EQ(rig.script->connections().size(), 2u) << c.name << ": the next send reconnects";
        EXPECT_EQ(rig.script->sent().size(), 2u) << c.name;
    }
    // The same event from the right broker is read.
    WSBrokerRig rig;
    rig.broker->channel->SendQuery("upload_uri");
    rig.script->receive(wsbroker_openssl_frame(secret));
    // The counterpart to the refusals: the same text under the right key gets through, so it was
    // not the content that had it dropped.
    EXPECT_EQ(rig.handler.calls, std::vector<std::string>{R"(commands:"secret-7f3a")"});
}
