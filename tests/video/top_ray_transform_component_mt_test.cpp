// The top-ray transform: pass-through before a profile, 1080p pictures
// leaving at the top ray's size in arrival order on 8 workers, the
// discontinuity flag on a change of colour (not of pixel format), a new
// profile in mid-stream, pictures equal to ffmpeg's run of the same chain
// (framemd5), and a failing conversion taking the graph down.
#include "video/top_ray_transform_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/utils.h"
#include "support/test_support.h"
#include "video/ray_test_support.h"

using quarlo::AvFrmSpecs;
using vusk_ray_test::picture_message;
using vusk_ray_test::Reader;
using vusk_ray_test::Seen;

namespace {

// The top ray is the last one in the list, here 1280x720, so output at 640x360 would mean that the
// wrong ray was picked.
char const* const kProfile720 = R"({"rays":[{"preset":"fast","maxW":640,"maxH":360},{"preset":"fast","maxW":1280,"maxH":720,"csp":"sdr"}]})";
char const* const kProfile360 = R"({"rays":[{"preset":"fast","maxW":640,"maxH":360,"csp":"sdr"}]})";

// A graph of two components, the transform followed by a reader that records what arrives. Tests
// feed the head, call finish, and only then look at the reader, so that pictures still with the
// workers have come through. The raw pointers give the tests access to the components; the rig
// does not delete them.
struct TopGraph {
    explicit TopGraph(unsigned workers = 8) : g("top") {
        top = new TopRayTransformComponent("top_ray_transform", workers);
        reader = new Reader("reader");
        g.AddComponent(top, 10);
        g.AddComponent(reader, 10);
    }
    void feed(GraphMessage* m) { g.head()->inQ->Put(m, 0); }
    bool finish() {
        g.Shutdown();
        return g.Wait(20000);
    }
    quarlo::GenericGraph g;
    TopRayTransformComponent* top = nullptr;
    Reader* reader = nullptr;
};

class TopRayTransformTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(TopRayTransformTest, PassesPicturesUnchangedBeforeAProfile) {
    TopGraph tg(3);
    tg.g.Run();
    GraphMessage* first = picture_message(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 320, 180), 0);
    // The address is noted before feeding, since the message is given away. Finding it again at
    // the reader shows that the pixels were passed on without a copy.
    uint8_t const* const pixels = first->frame->avfrm->data[0];
    tg.feed(first);
    tg.feed(graphtest::frame_message(5));
    tg.feed(picture_message(vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 64, 36), 10));
    ASSERT_TRUE(tg.finish());
    EXPECT_FALSE(tg.g.has_errors());
    std::vector<Seen> const seen = tg.reader->seen();
    // Three messages were fed; the fourth is the one that ends the stream.
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ(pixels, seen[0].picture->data[0]);
    EXPECT_EQ(320, seen[0].width);
    EXPECT_EQ(5, seen[1].pts);
    EXPECT_EQ(64, seen[2].width);
    EXPECT_EQ(AV_PIX_FMT_YUV420P10LE, seen[2].format);
}

// 1080p to a 1280x720 top ray on 8 workers (whatever the machine has), one
// more picture than workers: every picture at the top ray's size, in
// arrival order.
TEST_F(TopRayTransformTest, ConvertsInArrivalOrderOnEightWorkers) {
    TopGraph tg(8);
    EXPECT_EQ(8u, tg.top->transform().worker_count());
    tg.g.SetStr("profileStr", kProfile720);
    tg.g.Run();
    AvFrmSpecs const src = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 1920, 1080);
    // Each picture gets its own seed and timestamp. With nine pictures for eight workers, at least
    // one worker has to convert a second one.
    for (int i = 0; i < 9; ++i) tg.feed(picture_message(src, 100 * i, static_cast<uint32_t>(i)));
    ASSERT_TRUE(tg.finish());
    EXPECT_FALSE(tg.g.has_errors());
    std::vector<Seen> const pics = tg.reader->pictures();
    ASSERT_EQ(9u, pics.size());
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(100 * i, pics[static_cast<size_t>(i)].pts);
        EXPECT_EQ(1280, pics[static_cast<size_t>(i)].width);
        EXPECT_EQ(720, pics[static_cast<size_t>(i)].height);
        // The description sent with the picture must follow the new size too, not just the frame.
        EXPECT_EQ(1280, pics[static_cast<size_t>(i)].vi_width);
        EXPECT_EQ(AV_PIX_FMT_YUV420P, pics[static_cast<size_t>(i)].format);
    }
    // The end of the stream must not overtake pictures that are still being converted.
    EXPECT_TRUE(tg.reader->seen().back().halting);
}

TEST_F(TopRayTransformTest, ColourChangeSetsTheDiscontinuityFlag) {
    TopGraph tg(4);
    tg.g.SetStr("profileStr", kProfile360);
    tg.g.Run();
    AvFrmSpecs const sdr = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 640, 360);
    AvFrmSpecs sdr422 = sdr;
    // Copied from sdr with only the pixel format changed, so a flag on this picture could not come
    // from its colour.
    sdr422.format = AV_PIX_FMT_YUV422P;
    AvFrmSpecs const hlg = vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 640, 360);
    tg.feed(picture_message(sdr, 0));
    tg.feed(picture_message(sdr, 1));
    tg.feed(picture_message(hlg, 2));   // colour change
    tg.feed(picture_message(hlg, 3));
    tg.feed(picture_message(sdr, 4));   // back: a change again
    tg.feed(picture_message(sdr422, 5));  // pixel format only
    ASSERT_TRUE(tg.finish());
    EXPECT_FALSE(tg.g.has_errors());
    std::vector<Seen> const pics = tg.reader->pictures();
    ASSERT_EQ(6u, pics.size());
    // The flag marks a picture whose colour differs from that of the one before: HLG after SDR at
    // 2 and SDR after HLG at 4. The first picture has nothing before it and stays unflagged.
    bool const want[] = {false, false, true, false, true, false};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(want[i], pics[i].discont) << i;
        // HLG input leaves as BT.709 as well, so the flag has to come from comparing the inputs;
        // the outputs all look alike here.
        EXPECT_EQ(AVCOL_TRC_BT709, pics[i].trc) << i;
        EXPECT_EQ(AV_PIX_FMT_YUV420P, pics[i].format) << i;
        EXPECT_EQ(static_cast<int64_t>(i), pics[i].pts);
    }
}

// Pictures already handed to the workers leave with the old target; the
// setter's thread waits for them.
TEST_F(TopRayTransformTest, NewProfileLetsPendingPicturesFinish) {
    QuarloComponent owner("owner");
    // The transform runs without a graph, so the test supplies the output queue. The inner block
    // makes sure t is gone before the queue is deleted.
    owner.outQ = new Queue(-1);
    {
        TopRayTransform t(owner, 4);
        Profile const p720(kProfile720, 48000, true);
        Profile const p360(kProfile360, 48000, true);
        t.set_top_ray(*p720.rays[p720.ray_count - 1]);
        AvFrmSpecs const src = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 1920, 1080);
        for (int i = 0; i < 4; ++i) t.push(picture_message(src, i));
        t.set_top_ray(*p360.rays[0]);
        // All four pictures are in the queue as soon as set_top_ray returns, which shows that it
        // waited for the workers. Nothing else in the test waits before this count.
        EXPECT_EQ(4, owner.outQ->Count());
        t.push(picture_message(src, 4));
        // The fifth picture may still be with a worker here; cleanup has to bring it out before
        // the widths are read.
        t.cleanup();
    }
    std::vector<int> widths;
    while (owner.outQ->Count() > 0) {
        auto* m = static_cast<GraphMessage*>(owner.outQ->Get(-1));
        widths.push_back(m->frame->avfrm->width);
        m->Decref();
    }
    delete owner.outQ;
    owner.outQ = nullptr;
    EXPECT_EQ((std::vector<int>{1280, 1280, 1280, 1280, 640}), widths);
}

// The converted pictures are those of ffmpeg running the chain's filters.
TEST_F(TopRayTransformTest, OutputsMatchFfmpegFramemd5OfTheSameChain) {
    int const w = 480, h = 270;
    TopGraph tg(2);
    tg.g.SetStr("profileStr", R"({"rays":[{"preset":"fast","maxW":320,"maxH":180,"csp":"sdr"}]})");
    tg.g.Run();
    AvFrmSpecs const src = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, w, h);
    std::vector<vusk_test::Bytes> inputs;
    for (int i = 0; i < 3; ++i) {
        // The timestamp and the seed both change with i, so swapped pictures would give different
        // hashes. The bytes are copied before feed gives the message away.
        GraphMessage* m = picture_message(src, i, static_cast<uint32_t>(7 + i));
        inputs.push_back(vusk_test::packed_bytes(*m->frame->avfrm));
        tg.feed(m);
    }
    ASSERT_TRUE(tg.finish());
    std::vector<Seen> const pics = tg.reader->pictures();
    ASSERT_EQ(3u, pics.size());

    // The filter chain is read from the captured log, so ffmpeg runs what the component really
    // built. The 12 is the length of the marker "], filters: ", and the last matching line wins.
    std::string chain;
    for (auto const& line : lines()) {
        size_t const at = line.find("], filters: ");
        if (line.find("top_ray_transform[") != std::string::npos && at != std::string::npos) chain = line.substr(at + 12);
    }
    size_t const first = chain.find(',');
    size_t const sink = chain.rfind(",buffersink");
    ASSERT_NE(std::string::npos, first) << chain;
    ASSERT_NE(std::string::npos, sink) << chain;
    // Cuts off the source in front and the sink behind, which ffmpeg supplies itself. For
    // "buffer=x,scale=y,buffersink" first is 8 and sink is 16, which leaves the 7 characters
    // "scale=y".
    std::string const filters = chain.substr(first + 1, sink - first - 1);

    vusk_test::ScratchDir dir;
    // The pictures are joined without separators; ffmpeg splits them by size, 480*270*3/2 = 194400
    // bytes each.
    vusk_test::Bytes all;
    for (auto const& b : inputs) all.insert(all.end(), b.begin(), b.end());
    vusk_test::write_file(dir.path("in.raw"), all);
    ASSERT_TRUE(vusk_test::run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" + std::to_string(h) +
                                      " -i " + dir.path("in.raw") + " -vf \"" + filters +
                                      "\" -f framemd5 " + dir.path("out.md5")));
    vusk_test::Bytes const text = vusk_test::read_file(dir.path("out.md5"));
    std::vector<std::string> hashes;
    std::string line;
    for (uint8_t c : text) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        // Header lines of framemd5 start with '#'. The others describe one picture each, with the
        // hash after the last comma.
        if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
        line.clear();
    }
    ASSERT_EQ(3u, hashes.size());
    for (size_t i = 0; i < 3; ++i) {
        vusk_test::Bytes const ours = vusk_test::packed_bytes(*pics[i].picture);
        std::string md5 = quarlo::md5(ours.data(), ours.size());
        // Spaces are removed from our hash, and leading ones from ffmpeg's field, so only the
        // digits are compared.
        md5.erase(std::remove(md5.begin(), md5.end(), ' '), md5.end());
        EXPECT_EQ(hashes[i].substr(hashes[i].find_first_not_of(' ')), md5) << "picture " << i;
    }
}

// A conversion that fails on a worker: the graph records the error and goes
// down; the workers holding later pictures do not wait for ever.
TEST_F(TopRayTransformTest, FailingConversionTakesTheGraphDown) {
    TopGraph tg(8);
    tg.g.SetStr("profileStr", kProfile360);
    tg.g.Run();
    AvFrmSpecs const src = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 640, 480);
    GraphMessage* bad = picture_message(src, 0);
    bad->frame->avfrm->sample_aspect_ratio = AVRational{-1, 1};  // the filter graph's source refuses it
    tg.feed(bad);
    // Eleven more pictures exceed the eight workers, so some are held or queued behind the failed
    // one, whose turn in the output order never completes normally.
    for (int i = 1; i < 12; ++i) tg.feed(picture_message(src, i));
    // Ending the stream raises a kept failure even if every picture came first.
    EXPECT_TRUE(tg.finish());
    // finish returns true even after a failure, because it only tells that the graph came to a
    // stop; the error is checked separately. This must be an ASSERT, as front() needs a list that
    // is not empty.
    ASSERT_TRUE(tg.g.has_errors());
    std::string const error = tg.g.get_errors().front()->what();
    EXPECT_NE(std::string::npos, error.find("TopRayTransform")) << error;
}

TEST_F(TopRayTransformTest, UnparsableProfileKeepsThePreviousRay) {
    TopGraph tg(2);
    // The error reaches the caller of SetStr directly, before the graph runs, and an unknown key
    // is accepted without one.
    EXPECT_THROW(tg.top->SetStr("profileStr", "{not json"), std::runtime_error);
    tg.top->SetStr("otherKey", "ignored");
    tg.g.Run();
    tg.feed(picture_message(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 320, 180), 0));
    ASSERT_TRUE(tg.finish());
    std::vector<Seen> const pics = tg.reader->pictures();
    ASSERT_EQ(1u, pics.size());
    // No profile was set before the bad one, so the previous state is plain pass-through and the
    // picture keeps its width of 320.
    EXPECT_EQ(320, pics[0].width);
}
