// MPEG-2 caption extraction: A/53 user data in picture payloads becomes
// caption frames with the ST 334-2 header, and captions and video leave in
// presentation order behind a 30-picture holdback.
#include <filesystem>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "ffdemux_test_support.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp2captions_fuzz.h"
#include "pipelines/ffdemux.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One line of what the demuxer emitted: 'c' or 'v' and the pts.
struct Mp2Out {
    char kind;
    long long pts;
    bool operator==(Mp2Out const& o) const { return kind == o.kind && pts == o.pts; }
};

std::ostream& operator<<(std::ostream& os, Mp2Out const& o) { return os << o.kind << o.pts; }

std::vector<Mp2Out> mp2_emitted(ffdemux_test::DemuxRun& run) {
    run.collect();
    std::vector<Mp2Out> out;
    for (GraphMessage* m : run.media) out.push_back({m->ci ? 'c' : 'v', m->frame->pts});
    run.release();
    return out;
}

}  // namespace

// The demuxer, set up as Init leaves it with caption scanning on.
class Mp2CaptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FFDemux& d = *run.demux;
        mp2_captions_fuzz::prepare(d);
    }
    // A video message of that pts holding payload.
    GraphMessage* video(long long pts, Bytes const& payload, bool key = false) {
        return mp2_captions_fuzz::video(*run.demux, pts, payload.data(), payload.size(), key);
    }
    ffdemux_test::DemuxRun run;
};

TEST_F(Mp2CaptionsTest, EachUserDataBlockBecomesOneCaptionFrame) {
    using mp2_captions_fuzz::user_data;
    Bytes payload = {0, 0, 1, 0, 0x12, 0x34};  // picture start
    Bytes const a = user_data({{0xFC, 0x94, 0x2C}, {0xFD, 0x80, 0x80}});
    Bytes const b = user_data({{0xFC, 0xC1, 0xC2}, {0xFC, 0x43, 0xC4}, {0xFA, 0, 0}});
    payload.insert(payload.end(), a.begin(), a.end());
    payload.insert(payload.end(), b.begin(), b.end());
    payload.insert(payload.end(), {0, 0, 1, 1, 0x55});  // first slice
    run.demux->ParseMP2Captions(video(3003, payload));
    run.demux->FlushMP2Captions();
    run.collect();
    ASSERT_EQ(run.media.size(), 3u);
    Bytes const header = {0x96, 0x69, 0, 0, 0, 0, 0, 0x72, 0};
    struct Expect {
        size_t size;
        Bytes triplets;
    };
    Expect const expected[] = {{15, {0xFC, 0x94, 0x2C, 0xFD, 0x80, 0x80}},
                               {18, {0xFC, 0xC1, 0xC2, 0xFC, 0x43, 0xC4, 0xFA, 0, 0}}};
    for (size_t i = 0; i < 2; ++i) {
        GraphMessage const* m = run.media[i];
        ASSERT_TRUE(m->ci) << i;
        EXPECT_EQ(m->ci, run.demux->mp2CaptionInfo);
        EXPECT_EQ(m->ai, run.demux->currentAudio);
        EXPECT_EQ(m->frame->mediaIndex, run.demux->mp2CaptionInfo->mediaIndex);
        EXPECT_EQ(m->frame->pts, 3003);
        EXPECT_EQ(m->frame->dts, 3003);
        Bytes const got(m->frame->data.bytes(), m->frame->data.bytes() + m->frame->data.size());
        Bytes want = header;
        want[2] = static_cast<unsigned char>(expected[i].size);
        want[8] = static_cast<unsigned char>(expected[i].triplets.size() / 3);
        want.insert(want.end(), expected[i].triplets.begin(), expected[i].triplets.end());
        EXPECT_EQ(got, want) << "caption " << i;
        EXPECT_EQ(got.size(), expected[i].size);
    }
    EXPECT_FALSE(run.media[2]->ci);
    EXPECT_EQ(run.media[2]->frame->data.size(), payload.size());
}

// Order of emission: a key picture first flushes the held captions in pts
// order; nothing leaves before 31 pictures are held; at the end the captions
// go first, then the pictures in their order.
TEST_F(Mp2CaptionsTest, HoldbackOrder) {
    auto cc = [](unsigned char x) { return mp2_captions_fuzz::user_data({{0xFC, x, x}}); };
    FFDemux& d = *run.demux;

    // Decode order 0, 300, 100, 200: captions held and sorted by the key picture.
    d.ParseMP2Captions(video(0, cc(1), true));
    d.ParseMP2Captions(video(300, cc(2)));
    d.ParseMP2Captions(video(100, cc(3)));
    d.ParseMP2Captions(video(200, cc(4)));
    EXPECT_TRUE(mp2_emitted(run).empty());
    d.ParseMP2Captions(video(400, cc(5), true));
    EXPECT_EQ(mp2_emitted(run), (std::vector<Mp2Out>{{'c', 0}, {'c', 100}, {'c', 200}, {'c', 300}}));
    d.FlushMP2Captions();
    EXPECT_EQ(mp2_emitted(run), (std::vector<Mp2Out>{{'c', 400}, {'v', 0}, {'v', 300}, {'v', 100}, {'v', 200}, {'v', 400}}));

    // Ten pictures: nothing until the end, then captions, then video.
    for (int i = 0; i < 10; ++i) d.ParseMP2Captions(video(1000 + 10 * (9 - i), cc(static_cast<unsigned char>(i))));
    EXPECT_TRUE(mp2_emitted(run).empty());
    d.FlushMP2Captions();
    std::vector<Mp2Out> ten;
    for (int i = 0; i < 10; ++i) ten.push_back({'c', 1000 + 10 * i});
    for (int i = 0; i < 10; ++i) ten.push_back({'v', 1000 + 10 * (9 - i)});
    EXPECT_EQ(mp2_emitted(run), ten);

    // The 31st picture releases the oldest one: alone while every held
    // caption is later, after a caption that is not later than it.
    d.ParseMP2Captions(video(5000, {}));
    for (int i = 1; i < 30; ++i) d.ParseMP2Captions(video(5000 + i, cc(7)));
    EXPECT_TRUE(mp2_emitted(run).empty());
    d.ParseMP2Captions(video(5030, {}));
    EXPECT_EQ(mp2_emitted(run), (std::vector<Mp2Out>{{'v', 5000}}));
    d.ParseMP2Captions(video(4000, {}));
    EXPECT_EQ(mp2_emitted(run), (std::vector<Mp2Out>{{'c', 5001}, {'v', 5001}}));
    d.FlushMP2Captions();
    std::vector<Mp2Out> const rest = mp2_emitted(run);
    ASSERT_EQ(rest.size(), 28u + 30u);
    EXPECT_EQ(rest.front(), (Mp2Out{'c', 5002}));
    EXPECT_EQ(rest.back(), (Mp2Out{'v', 4000}));
}

// Damaged or partial user data ends the scan without a caption.
TEST_F(Mp2CaptionsTest, IncompleteBlocksGiveNoCaption) {
    Bytes good = mp2_captions_fuzz::user_data({{0xFC, 1, 2}});
    Bytes noProcess = good;
    noProcess[9] &= static_cast<unsigned char>(~0x40);
    Bytes noMarker = good;
    noMarker[14] = 0x00;
    Bytes cut(good.begin(), good.end() - 4);  // up to the last triplet
    for (Bytes const& b : {noProcess, noMarker, cut}) {
        run.demux->ParseMP2Captions(video(0, b));
        run.demux->FlushMP2Captions();
        EXPECT_EQ(mp2_emitted(run), (std::vector<Mp2Out>{{'v', 0}}));
    }
}

// Messages without a frame or audio description cannot be ordered.
TEST(Mp2CaptionsOrder, PtsLtComparesTimesAtEachRate) {
    auto make = [](long long pts, unsigned rate) {
        auto* m = new GraphMessage();
        m->frame = std::make_shared<APFrame>();
        m->frame->pts = pts;
        if (rate != 0) {
            m->ai = std::make_shared<APAudioCodecInfo>();
            m->ai->sampleRate = rate;
        }
        return m;
    };
    GraphMessage* a = make(48000, 48000);  // 1 s
    GraphMessage* b = make(44101, 44100);  // just over 1 s
    GraphMessage* none = make(0, 0);
    EXPECT_TRUE(pts_lt(a, b));
    EXPECT_FALSE(pts_lt(b, a));
    EXPECT_FALSE(pts_lt(a, a));
    {
        quarlo_test::LogCapture quiet(4);
        EXPECT_THROW(pts_lt(a, none), std::runtime_error);
    }
    for (GraphMessage* m : {a, b, none}) m->Decref();
}

// The fuzz target's seed corpus, replayed in every build.
TEST(Mp2CaptionsFuzzCorpus, SeedsRunClean) {
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/pipelines/mp2captions_fuzz";
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        vusk_test::Bytes const bytes = vusk_test::read_file(entry.path().string());
        EXPECT_EQ(mp2_captions_fuzz::run_one(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0);
}

// Random picture payloads, some with A/53 user-data markers planted in them,
// end at once with well-formed caption frames and a quiet log.
TEST(Mp2CaptionsFuzzCorpus, RandomPayloadsRunClean) {
    std::mt19937 rng(334);
    quarlo_test::LogCapture capture(1);
    for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> bytes(rng() % 4000);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        if (round % 2 == 1) {
            Bytes const marker = mp2_captions_fuzz::user_data({{0xFC, 0x94, 0x2C}});
            for (size_t at = rng() % 64; at + marker.size() <= bytes.size(); at += 1 + rng() % 512) {
                std::copy(marker.begin(), marker.end() - 3, bytes.begin() + static_cast<long>(at));
            }
        }
        EXPECT_EQ(mp2_captions_fuzz::run_one(bytes.data(), bytes.size()), 0);
    }
    EXPECT_LT(quarlo_test::LogCapture::lines().size(), 200u);
}
