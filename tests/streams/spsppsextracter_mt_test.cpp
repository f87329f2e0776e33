// The "sps_pps_nals" answer may be asked for from another thread while the
// component's own thread rebuilds it.
#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "streams/spsppsextracter.h"

namespace {

class Sink : public SpsPpsExtracter {
public:
    Sink() : SpsPpsExtracter("sink") {}
    // Drops the reference to a message passed on, as no later component is there to release it.
    void Put(GraphMessage* m) override { m->Decref(); }
};

TEST(SpsPpsExtracterMtTest, QueriesWhileConsuming) {
    Sink c;
    std::atomic<bool> done{false};
    std::thread asker([&] {
        while (!done) {
            Json::Value v;
            // A failed assertion here returns from the lambda only, so the main thread still
            // reaches its join.
            ASSERT_TRUE(c.QueryJSON("sps_pps_nals", v));
            // Null is accepted, as a query can come before the first frame; any other answer must
            // hold both keys.
            if (!v.isNull()) {
                ASSERT_TRUE(v.isMember("sps_data") && v.isMember("pps_data"));
            }
        }
    });
    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->codecID = AV_CODEC_ID_H264;
    // A 4-byte length of 4, then the unit: 0x67 & 0x1F = 7, an SPS.
    std::vector<uint8_t> sps = {0, 0, 0, 4, 0x67, 0x4D, 0x40, 0x0A};
    for (int i = 0; i < 200; ++i) {  // no PPS: every frame rebuilds the answer
        auto* m = new GraphMessage();
        m->frame = std::make_shared<APFrame>();
        m->frame->data = APData(sps.data(), sps.size());
        m->vi = vi;
        c.Consume(m);
    }
    done = true;
    asker.join();
    Json::Value v;
    ASSERT_TRUE(c.QueryJSON("sps_pps_nals", v));
    // The same SPS sent 200 times must leave one entry.
    EXPECT_EQ(v["sps_data"].size(), 1u);
}

}  // namespace
