// Sources whose clock restarts (transport streams joined end to end): the
// demuxer joins their clocks into one timeline on which every track goes on
// together, the audio without a gap or an overlap, and no packet is lost.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ffdemux_test_support.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "pipelines/ffdemux.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kTimelineMissing = FFDemuxTimeline::kMissing;

struct TimelineIn {
    int stream;
    int64_t pts;
    int64_t dts = kTimelineMissing;
    int64_t dur = 0;
};

// The pts of every packet as it leaves (stream 1 is the clock unless the
// case says otherwise), with a restart at a step back of more than 100 and
// a hold of 1000.
std::vector<int64_t> timeline_run(std::vector<TimelineIn> const& in, int clock, int* restarts = nullptr) {
    FFDemuxTimeline timeline(clock, 100, 1000);
    std::vector<int64_t> out;
    FFDemuxTimeline::Packet p;
    for (TimelineIn const& i : in) {
        timeline.push({i.stream, i.pts, i.dts, i.dur, nullptr});
        while (timeline.pop(p)) out.push_back(p.pts);
    }
    timeline.finish();
    while (timeline.pop(p)) out.push_back(p.pts);
    if (restarts != nullptr) *restarts = timeline.restarts();
    return out;
}

}  // namespace

// Which shift each packet takes: the clock's own end when it restarts
// first or joins a restart others began, the end of everything before when
// it never comes or there is none; steps back within the limit, reordered
// pictures and packets without time change nothing.
TEST(FFDemuxTimeline, RestartedClocksJoinIntoOneTimeline) {
    struct Case {
        char const* what;
        int clock;
        std::vector<TimelineIn> in;
        std::vector<int64_t> out;
        int restarts;
    };
    std::vector<Case> const cases = {
        {"the clock restarts first",
         1,
         {{1, 1000, kTimelineMissing, 10},
          {0, 1000, kTimelineMissing, 20},
          {1, 1010, kTimelineMissing, 10},
          {0, 1020, kTimelineMissing, 20},
          {1, 200, kTimelineMissing, 10},
          {0, 205, kTimelineMissing, 20},
          {1, 210, kTimelineMissing, 10},
          {0, 225, kTimelineMissing, 20}},
         {1000, 1000, 1010, 1020, 1020, 1025, 1030, 1045},
         1},
        {"video restarts first and waits for the clock",
         1,
         {{1, 1000, kTimelineMissing, 10},
          {0, 1000, kTimelineMissing, 20},
          {1, 1010, kTimelineMissing, 10},
          {0, 1020, kTimelineMissing, 20},
          {0, 200, kTimelineMissing, 20},
          {1, 1020, kTimelineMissing, 10},
          {1, 195, kTimelineMissing, 10},
          {0, 220, kTimelineMissing, 20},
          {1, 205, kTimelineMissing, 10}},
         {1000, 1000, 1010, 1020, 1035, 1020, 1030, 1055, 1040},
         1},
        {"a clock that never restarts is waited for one hold span",
         1,
         {{1, 1000, kTimelineMissing, 10},
          {0, 1000, kTimelineMissing, 20},
          {1, 1010, kTimelineMissing, 10},
          {0, 1020, kTimelineMissing, 20},
          {0, 200, kTimelineMissing, 20},
          {0, 1201, kTimelineMissing, 20}},
         {1000, 1000, 1010, 1020, 1040, 2041},
         1},
        {"the end of the input decides what waits",
         1,
         {{1, 1000, kTimelineMissing, 10}, {0, 1000, kTimelineMissing, 20}, {0, 200, kTimelineMissing, 20}},
         {1000, 1000, 1020},
         1},
        {"without a clock stream the first to restart decides",
         -1,
         {{0, 1000, kTimelineMissing, 20}, {0, 1020, kTimelineMissing, 20}, {0, 100, kTimelineMissing, 20}},
         {1000, 1020, 1040},
         1},
        {"a packet without duration lasts its stream's last step",
         -1,
         {{0, 1000}, {0, 1030}, {0, 100}},
         {1000, 1030, 1060},
         1},
        {"restarts add up",
         1,
         {{1, 0, kTimelineMissing, 10},
          {1, 10, kTimelineMissing, 10},
          {1, -500, kTimelineMissing, 10},
          {1, -490, kTimelineMissing, 10},
          {1, -1000, kTimelineMissing, 10}},
         {0, 10, 20, 30, 40},
         2},
        {"a step back within the limit is no restart",
         1,
         {{1, 1000, kTimelineMissing, 10}, {1, 900, kTimelineMissing, 10}},
         {1000, 900},
         0},
        {"a step back in decode times of more than a fifth of the limit is a restart both tracks cross",
         1,
         {{1, 1000, 1000, 10},
          {0, 1000, 1000, 20},
          {1, 1010, 1010, 10},
          {0, 1020, 1020, 20},
          {1, 980, 980, 10},
          {0, 990, 990, 20}},
         {1000, 1000, 1010, 1020, 1020, 1030},
         1},
        {"a smaller step back in decode times keeps its times",
         1,
         {{1, 1000, 1000, 10}, {1, 1010, 1010, 10}, {1, 1005, 1005, 10}},
         {1000, 1010, 1005},
         0},
        {"a stream that gets decode times only from its third packet has not gone back",
         -1,
         {{0, 1021, kTimelineMissing, 33}, {0, 1154, kTimelineMissing, 33}, {0, 1088, 1021, 33}, {0, 1054, 1054, 33}},
         {1021, 1154, 1088, 1054},
         0},
        {"reordered pictures go by their decode times",
         1,
         {{0, 1300, 1000, 20}, {0, 1040, 1020, 20}, {0, 1060, 1040, 20}},
         {1300, 1040, 1060},
         0},
        {"a packet without time keeps it and restarts nothing",
         1,
         {{1, 1000, kTimelineMissing, 10}, {1, kTimelineMissing}, {1, 1010, kTimelineMissing, 10}},
         {1000, kTimelineMissing, 1010},
         0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        int restarts = -1;
        EXPECT_EQ(timeline_run(c.in, c.clock, &restarts), c.out);
        EXPECT_EQ(restarts, c.restarts);
    }
}

// Where the clock may leap, a step forward of more than the leap restarts it
// too and both tracks go on from where they were; captions and subtitles
// may stay silent as long as they like.
TEST(FFDemuxTimeline, AClockThatLeapsAheadIsJoinedOnWithoutAHole) {
    FFDemuxTimeline timeline(1, 100, 1000, 500);
    std::vector<int64_t> out;
    FFDemuxTimeline::Packet p;
    struct In {
        int stream;
        int64_t pts;
        bool sparse;
    } const in[] = {{1, 1000, false}, {0, 1000, false}, {2, 1000, true}, {1, 1010, false}, {0, 1020, false},
                    {2, 5000, true},  {0, 9040, false}, {1, 9010, false}, {1, 9020, false}, {0, 9060, false}};
    for (In const& i : in) {
        timeline.push({i.stream, i.pts, i.pts, i.stream == 1 ? 10 : 20, nullptr, i.sparse});
        while (timeline.pop(p)) out.push_back(p.pts);
    }
    timeline.finish();
    while (timeline.pop(p)) out.push_back(p.pts);
    EXPECT_EQ(out, (std::vector<int64_t>{1000, 1000, 1000, 1010, 1020, 5000, 1050, 1020, 1030, 1070}));
    EXPECT_EQ(timeline.restarts(), 1);
    EXPECT_EQ(timeline.closed(), 9010 - 1020);

    FFDemuxTimeline steady(1, 100, 1000);
    steady.push({1, 1000, 1000, 10, nullptr});
    steady.push({1, 9000, 9000, 10, nullptr});
    EXPECT_EQ(steady.restarts(), 0);
}

// Decode times keep their distance to the pts; what is still queued when
// the caller stops is handed back whole.
TEST(FFDemuxTimeline, DecodeTimesMoveWithTheirPacketAndNothingQueuedIsLost) {
    FFDemuxTimeline timeline(1, 100, 1000);
    int payloads[3] = {};
    timeline.push({1, 1000, 990, 10, &payloads[0]});
    timeline.push({0, 1000, 980, 20, &payloads[1]});
    timeline.push({0, 200, 180, 20, &payloads[2]});  // waits for the clock
    FFDemuxTimeline::Packet p;
    ASSERT_TRUE(timeline.pop(p));
    EXPECT_EQ(p.payload, &payloads[0]);
    ASSERT_TRUE(timeline.pop(p));
    EXPECT_FALSE(timeline.pop(p));
    std::vector<FFDemuxTimeline::Packet> const left = timeline.take_all();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].payload, &payloads[2]);
    EXPECT_FALSE(timeline.pop(p));

    FFDemuxTimeline decided(1, 100, 1000);
    decided.push({1, 1000, 990, 10, nullptr});
    decided.push({1, 200, 190, 10, nullptr});
    decided.pop(p);
    ASSERT_TRUE(decided.pop(p));
    EXPECT_EQ(p.pts, 1010);
    EXPECT_EQ(p.dts, 1000);
}

// Three clips joined end to end: every packet of the file comes out once,
// each track's decode times never go back, and the audio runs on without a
// gap or an overlap from the first clip's start to the last clip's end.
TEST(FFDemuxTimeline, JoinedTransportStreamsBecomeOneTimeline) {
    std::string const& path = ffdemux_test::restart_joined_ts();
    ffdemux_test::Probed const& probed = ffdemux_test::probe_file(path);
    int const video = probed.nth("video");
    int const audio = probed.nth("audio");
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    quarlo_test::LogCapture log(2);
    ffdemux_test::DemuxRun run;
    ASSERT_EQ(run.open(path), "");
    ASSERT_EQ(run.run(), "");
    std::map<int, int> const counts = probed.counts();
    int const videoIndex = run.demux->streamMap.at(video);
    int const audioIndex = run.demux->streamMap.at(audio);
    std::vector<GraphMessage*> const pictures = run.of_index(videoIndex);
    std::vector<GraphMessage*> const sound = run.of_index(audioIndex);
    EXPECT_EQ(static_cast<int>(pictures.size()), counts.at(video));
    EXPECT_EQ(static_cast<int>(sound.size()), counts.at(audio));
    for (auto const* track : {&pictures, &sound}) {
        for (size_t i = 1; i < track->size(); ++i) {
            ASSERT_GE((*track)[i]->frame->dts, (*track)[i - 1]->frame->dts) << "packet " << i;
        }
    }
    ASSERT_FALSE(sound.empty());
    for (size_t i = 1; i < sound.size(); ++i) {
        APFrame const& before = *sound[i - 1]->frame;
        ASSERT_EQ(sound[i]->frame->pts, before.pts + static_cast<int64_t>(before.dur)) << "audio packet " << i;
    }
    // Each clip's audio, as ffprobe reads the clip alone, three times over.
    ffdemux_test::Probed const& one = ffdemux_test::probe_file(ffdemux_test::restart_clip_ts());
    int64_t const clipAudio = static_cast<int64_t>(one.of(one.nth("audio")).size()) * 1024;
    EXPECT_EQ(sound.back()->frame->pts + static_cast<int64_t>(sound.back()->frame->dur) - sound.front()->frame->pts,
              3 * clipAudio);
    // The pictures move with their clip's sound: from the first clip's
    // first picture to the end of the last clip's last, two clips of sound
    // and one clip of pictures (2 s at 30 fps).
    int64_t first = INT64_MAX;
    int64_t last = INT64_MIN;
    for (GraphMessage const* m : pictures) {
        first = std::min(first, m->frame->pts);
        last = std::max(last, m->frame->pts);
    }
    EXPECT_EQ(last + 1600 - first, 2 * clipAudio + 96000);
    EXPECT_TRUE(log.logged("the source restarted its clock"));
}

// A transport stream whose clock passes its 2^33 wrap 3 s in: libavformat
// carries its times on, and every one comes out exact in ticks, so the audio
// follows on frame after frame without a tick lost (in floating point some
// came out a tick short past the wrap, and every audio frame was moved and
// logged).
TEST(FFDemuxTimeline, TimesPastThe33BitWrapStayExact) {
    std::string const& path = ffdemux_test::wrap_ts();
    ffdemux_test::Probed const& probed = ffdemux_test::probe_file(path);
    quarlo_test::LogCapture log(2);
    ffdemux_test::DemuxRun run;
    ASSERT_EQ(run.open(path), "");
    ASSERT_EQ(run.run(), "");
    std::vector<GraphMessage*> const sound = run.of_index(run.demux->streamMap.at(probed.nth("audio")));
    std::vector<GraphMessage*> const pictures = run.of_index(run.demux->streamMap.at(probed.nth("video")));
    EXPECT_EQ(static_cast<int>(sound.size()), probed.counts().at(probed.nth("audio")));
    EXPECT_EQ(static_cast<int>(pictures.size()), probed.counts().at(probed.nth("video")));
    ASSERT_GT(sound.size(), 200u);
    for (size_t i = 1; i < sound.size(); ++i) {
        ASSERT_EQ(sound[i]->frame->pts, sound[i - 1]->frame->pts + 1024) << "audio packet " << i;
    }
    for (size_t i = 1; i < pictures.size(); ++i) {
        ASSERT_GT(pictures[i]->frame->dts, pictures[i - 1]->frame->dts) << "picture " << i;
    }
    EXPECT_FALSE(log.logged("restarted its clock"));
}
