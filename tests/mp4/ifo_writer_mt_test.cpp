// I-frame writers of one request finishing at the same time on parallel ray
// graphs: the request's I-frame count ends at the largest entry count.
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "captions/transcode_command.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/ifo_writer.h"
#include "streams/ts_test_support.h"
#include "support/component_harness.h"

namespace {

TEST(IFOWriterThreadsTest, ParallelWritersRaiseTheCountToTheLargest) {
    auto const& media = tstest::media();
    if (!media.ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    TranscodeCommand cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.ifoInterval = 1;
    auto marker = std::make_shared<APTimeMarker>();
    marker->start = 0;
    marker->end = 3 * 48000;  // spots at 0, 1.024 and 2.048 s
    auto frame = tstest::join_units({media.sps, media.pps, media.aus[0][0]}, false);
    // One ray has key frames (only one ray's entries fit the request); the
    // other writers finish with none, at the same moment.
    std::vector<std::unique_ptr<IFOWriter>> writers;
    std::vector<std::unique_ptr<harnesstest::ComponentHarness>> harnesses;
    for (int r = 0; r < 4; ++r) {
        writers.push_back(std::make_unique<IFOWriter>(&cmd, r, false, "ray_ifo"));
        harnesses.push_back(std::make_unique<harnesstest::ComponentHarness>(writers.back().get()));
    }
    for (int s = 0; s < 3; ++s) {
        auto* m = new GraphMessage();
        m->vi = std::make_shared<APVideoCodecInfo>();
        m->vi->codecID = AV_CODEC_ID_H264;
        m->tm = marker;
        auto f = std::make_shared<APFrame>();
        f->pts = f->dts = int64_t(s) * 48000;
        f->flags = 1;
        f->data.assign(frame.data(), frame.size());
        m->frame = f;
        writers[0]->Consume(m);
    }
    std::vector<std::thread> threads;
    for (auto& w : writers) threads.emplace_back([&w] { w->Cleanup(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(cmd.numIFOs, 3);
    EXPECT_NE(cmd.ifos[2], nullptr);
    harnesses.clear();
    cleanup(cmd);
}

}  // namespace
