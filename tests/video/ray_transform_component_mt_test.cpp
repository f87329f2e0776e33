// The per-ray scaling tree: which scaler serves which ray, pictures of the
// right size on every ray queue (checked with ffprobe, and by PSNR against a
// one-step ffmpeg scale), colour groups, other messages on every queue, a
// rebuild on a change of resolution, and a failing scaling step taking the
// graph down.
#include "video/ray_transform_component.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "video/ray_test_support.h"

using quarlo::AvFrmSpecs;
using vusk_ray_test::picture_message;
using vusk_ray_test::ray;
using vusk_ray_test::Reader;
using vusk_ray_test::Seen;

namespace {

using Size = RayTransform::Size;

std::vector<std::pair<int, int>> sizes_of(std::vector<Size> const& v) {
    std::vector<std::pair<int, int>> out;
    for (auto const& s : v) out.emplace_back(s.w_, s.h_);
    return out;
}

std::vector<std::pair<int, int>> child_keys(RayTransform::Scaler const& s) {
    std::vector<std::pair<int, int>> out;
    for (auto const& c : s.children()) out.emplace_back(c.first.w_, c.first.h_);
    return out;
}

// A running graph: the ray transform at the head and one reader per ray.
struct RayGraph {
    explicit RayGraph(std::vector<ProfileRay> const& rays, int capacity = 4) : g("rays") {
        rt = new RayTransformComponent("ray_transform");
        g.AddComponent(rt, capacity);
        for (auto const& r : rays) rt->add_ray(r);
        auto* join = new Queue(-1);
        readers.resize(rays.size());
        for (int i = static_cast<int>(rays.size()) - 1; i >= 0; --i) {
            readers[static_cast<size_t>(i)] = new Reader(("ray" + std::to_string(i)).c_str());
            g.AddComponent(readers[static_cast<size_t>(i)], -1, rt->QueueNum(i), join);
        }
    }
    void feed(GraphMessage* m) { g.head()->inQ->Put(m, 0); }
    bool finish() {
        g.Shutdown();
        return g.Wait(20000);
    }
    quarlo::GenericGraph g;
    RayTransformComponent* rt = nullptr;
    std::vector<Reader*> readers;
};

class RayTransformTest : public quarlo_test::LogCaptureTest {
protected:
    RayTransformTest() : LogCaptureTest(2) {}
};

}  // namespace

// Source 1920x1080, rays a 480x270, b 640x360, c 960x540, d 1280x720: d and
// c are scaled from the source, b from d's picture and a from c's.
TEST_F(RayTransformTest, ExampleLadderBuildsTheSharedTree) {
    RayGraph rg({ray(480, 270), ray(640, 360), ray(960, 540), ray(1280, 720)});
    rg.g.Run();
    AvFrmSpecs const src = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 1920, 1080);
    for (int i = 0; i < 3; ++i) rg.feed(picture_message(src, 1000 * i, static_cast<uint32_t>(i + 1)));
    ASSERT_TRUE(rg.finish());
    EXPECT_FALSE(rg.g.has_errors());

    RayTransform const& t = rg.rt->transform();
    ASSERT_EQ(1u, t.root_scalers().size());
    RayTransform::Scaler const& root = *t.root_scalers().begin()->second;
    EXPECT_EQ((std::list<int>{3, 2}), root.rays());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1280, 720}, {960, 540}}), sizes_of(root.work_sizes()));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{960, 540}, {1280, 720}}), child_keys(root));
    RayTransform::Scaler const& from540 = *root.children().at(Size(960, 540));
    RayTransform::Scaler const& from720 = *root.children().at(Size(1280, 720));
    EXPECT_EQ((std::list<int>{0}), from540.rays());
    EXPECT_EQ((std::list<int>{1}), from720.rays());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{480, 270}}), sizes_of(from540.work_sizes()));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{640, 360}}), sizes_of(from720.work_sizes()));

    int const want[][2] = {{480, 270}, {640, 360}, {960, 540}, {1280, 720}};
    for (size_t r = 0; r < 4; ++r) {
        SCOPED_TRACE("ray " + std::to_string(r));
        std::vector<Seen> const seen = rg.readers[r]->seen();
        ASSERT_EQ(4u, seen.size());
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(seen[static_cast<size_t>(i)].video);
            EXPECT_EQ(1000 * i, seen[static_cast<size_t>(i)].pts);
            EXPECT_EQ(want[r][0], seen[static_cast<size_t>(i)].width);
            EXPECT_EQ(want[r][1], seen[static_cast<size_t>(i)].height);
            EXPECT_EQ(want[r][0], seen[static_cast<size_t>(i)].vi_width);
            EXPECT_EQ(want[r][1], seen[static_cast<size_t>(i)].vi_height);
        }
        // Cleanup drained the tree: nothing after the halting message.
        EXPECT_TRUE(seen.back().halting);
    }
}

TEST_F(RayTransformTest, TreeShapesAtTheEdges) {
    // Works and children are named by the ray whose size they have.
    struct Case {
        char const* name;
        int src_w, src_h;
        std::vector<ProfileRay> rays;
        std::list<int> root_rays;
        std::vector<int> root_works;
        std::vector<int> children;
    } const cases[] = {
        // Half as tall as the source: served by the root; one row more: not.
        {"1080 to 540", 1920, 1080, {ray(1280, 720), ray(960, 540)}, {0, 1}, {0, 1}, {}},
        {"1081 to 540", 1920, 1081, {ray(1280, 720), ray(960, 540)}, {0}, {0}, {0}},
        // The tallest ray comes from the root whatever the ratio.
        {"tallest from root", 1920, 1080, {ray(640, 360)}, {0}, {0}, {}},
        // Two rays of one size share one work (under the 720 child).
        {"shared size", 1920, 1080, {ray(640, 360), ray(1280, 720), ray(640, 360)}, {1}, {1}, {1}},
        // A ray of the source's own size has no work; a ray far below hangs
        // under a child keyed by the source size.
        {"source size", 640, 360, {ray(640, 360), ray(160, 90)}, {0}, {}, {0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        QuarloComponent owner("owner");
        RayTransform t(owner);
        for (auto const& r : c.rays) t.add_ray(r, nullptr);
        quarlo::AvFrm const picture =
            vusk_clut_test::noise_picture(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, c.src_w, c.src_h), 1);
        ASSERT_TRUE(t.init(picture));
        EXPECT_FALSE(t.init(picture));
        auto size_of = [&t](int i) {
            return std::make_pair(t.ray_specs()[static_cast<size_t>(i)].width, t.ray_specs()[static_cast<size_t>(i)].height);
        };
        auto sizes = [&size_of](std::vector<int> const& rays) {
            std::vector<std::pair<int, int>> out;
            for (int i : rays) out.push_back(size_of(i));
            return out;
        };
        RayTransform::Scaler const& root = *t.root_scalers().begin()->second;
        EXPECT_EQ(c.root_rays, root.rays());
        EXPECT_EQ(sizes(c.root_works), sizes_of(root.work_sizes()));
        EXPECT_EQ(sizes(c.children), child_keys(root));
        if (std::string(c.name) == "shared size") {
            RayTransform::Scaler const& child = *root.children().begin()->second;
            EXPECT_EQ((std::list<int>{0, 2}), child.rays());
            EXPECT_EQ(1u, child.work_sizes().size());
        }
        if (std::string(c.name) == "source size") {
            RayTransform::Scaler const& child = *root.children().begin()->second;
            EXPECT_EQ((std::list<int>{1}), child.rays());
            EXPECT_EQ(sizes({1}), sizes_of(child.work_sizes()));
        }
    }
}

// Separate colour groups; audio and flush messages on every queue; a change
// of resolution rebuilds the tree and republishes the summaries.
TEST_F(RayTransformTest, GroupsOtherMessagesAndResolutionChange) {
    RayGraph rg({ray(640, 360, "sdr"), ray(640, 360, "hlg"), ray(1280, 720, "sdr")});
    rg.g.Run();
    AvFrmSpecs const big = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 1280, 720);
    AvFrmSpecs const small = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 640, 360);
    rg.feed(picture_message(big, 0));
    rg.feed(graphtest::frame_message(10));
    rg.feed(FlushMessage());
    rg.feed(picture_message(big, 20));
    rg.feed(picture_message(small, 40));
    ASSERT_TRUE(rg.finish());
    EXPECT_FALSE(rg.g.has_errors());

    EXPECT_EQ(2u, rg.rt->transform().groups().size());
    for (size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE("ray " + std::to_string(r));
        std::vector<Seen> const seen = rg.readers[r]->seen();
        // Pictures stay in order among themselves; audio and flush arrive too.
        std::vector<int64_t> pts;
        int audio = 0;
        int flushes = 0;
        for (auto const& s : seen) {
            if (s.video) pts.push_back(s.pts);
            if (!s.video && s.pts == 10) ++audio;
            if (!s.video && !s.halting && s.pts < 0) ++flushes;
        }
        EXPECT_EQ((std::vector<int64_t>{0, 20, 40}), pts);
        EXPECT_EQ(1, audio);
        EXPECT_EQ(1, flushes);
        EXPECT_TRUE(seen.back().halting);
    }
    std::vector<Seen> const hlg = rg.readers[1]->pictures();
    ASSERT_EQ(3u, hlg.size());
    EXPECT_EQ(AV_PIX_FMT_YUV420P10LE, hlg[0].format);
    EXPECT_EQ(AVCOL_TRC_ARIB_STD_B67, hlg[0].trc);
    // After the change to 640x360 the top ray is 640x360 and ray 0 too.
    std::vector<Seen> const top = rg.readers[2]->pictures();
    EXPECT_EQ(1280, top[1].width);
    EXPECT_EQ(640, top[2].width);
    EXPECT_EQ(360, top[2].vi_height);
    EXPECT_EQ(640, rg.readers[0]->pictures()[2].width);

    // Summaries: rays 0..2 and the source (index 3), once per build.
    std::vector<Json::Value> const& sums = rg.readers[0]->summaries;
    ASSERT_EQ(8u, sums.size());
    EXPECT_EQ(0, sums[0]["ray_index"].asInt());
    EXPECT_EQ("sdr", sums[0]["ray_summary"]["csp"].asString());
    EXPECT_EQ("hlg", sums[1]["ray_summary"]["csp"].asString());
    EXPECT_EQ(3, sums[3]["ray_index"].asInt());
    EXPECT_EQ(3, sums[7]["ray_index"].asInt());
}

TEST_F(RayTransformTest, QueuesAndBadIndexes) {
    RayGraph rg({ray(640, 360), ray(320, 180)});
    EXPECT_EQ(2, rg.rt->NumQueues());
    EXPECT_EQ(rg.rt->outQ, rg.rt->QueueNum(0));
    EXPECT_NE(rg.rt->outQ, rg.rt->QueueNum(1));
    EXPECT_THROW(rg.rt->QueueNum(2), std::out_of_range);
    EXPECT_THROW(rg.rt->QueueNum(-1), std::out_of_range);
    RayTransformComponent loose("loose");
    EXPECT_NE("", vusk_test::error_text([&] { loose.add_ray(ray(640, 360)); }));
}

// A scaling step that fails on its thread: the error is recorded by the
// graph, which goes down; no worker hangs.
TEST_F(RayTransformTest, FailingScalingStepTakesTheGraphDown) {
    RayGraph rg({ray(1280, 720), ray(640, 360)});
    rg.g.Run();
    GraphMessage* m = picture_message(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 1280, 720), 0);
    // A sample aspect the filter graph's source refuses.
    m->frame->avfrm->sample_aspect_ratio = AVRational{-1, 1};
    rg.feed(m);
    rg.feed(picture_message(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 1280, 720), 20));
    // The failure surfaces at a later picture or, if the second picture came
    // first, when the stream ends: end it so the test does not race the worker.
    EXPECT_TRUE(rg.finish());
    ASSERT_TRUE(rg.g.has_errors());
    std::string const error = rg.g.get_errors().front()->what();
    EXPECT_NE(std::string::npos, error.find("RayTransform")) << error;
}

// Each ray dumped as raw video has its size, and is close to ffmpeg scaling
// the source in one step (the cascade makes them differ a little).
TEST_F(RayTransformTest, RaysAgainstOneStepFfmpegScale) {
    int const sw = 640, sh = 360;
    vusk_test::ScratchDir dir;
    std::string const src_raw = dir.path("src.raw");
    ASSERT_TRUE(vusk_test::run_ffmpeg("-f lavfi -i \"testsrc2=s=640x360,gblur=sigma=1\" -frames:v 1 -pix_fmt yuv420p -f rawvideo " +
                                      src_raw));
    vusk_test::Bytes const bytes = vusk_test::read_file(src_raw);
    AvFrmSpecs const src = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, sw, sh);
    GraphMessage* m = picture_message(src, 0);
    quarlo::AvFrm& pic = *m->frame->avfrm;
    uint8_t* planes[4] = {};
    int linesizes[4] = {};
    ASSERT_GE(av_image_fill_arrays(planes, linesizes, bytes.data(), AV_PIX_FMT_YUV420P, sw, sh, 1), 0);
    av_image_copy(pic.data, pic.linesize, const_cast<uint8_t const**>(planes), linesizes, AV_PIX_FMT_YUV420P, sw, sh);

    RayGraph rg({ray(160, 90), ray(214, 120), ray(320, 180), ray(426, 240)});
    rg.g.Run();
    rg.feed(m);
    ASSERT_TRUE(rg.finish());
    std::string inputs = vusk_clut_test::raw_input(src_raw, "yuv420p", sw, sh);
    std::string graph;
    std::vector<std::string> sizes;
    for (size_t r = 0; r < 4; ++r) {
        std::vector<Seen> const pics = rg.readers[r]->pictures();
        ASSERT_EQ(1u, pics.size());
        int const w = pics[0].width, h = pics[0].height;
        std::string const size = std::to_string(w) + "x" + std::to_string(h);
        std::string const ours = dir.path("ray" + std::to_string(r) + ".raw");
        vusk_test::write_file(ours, vusk_test::packed_bytes(*pics[0].picture));
        // ffprobe reads the dump as one picture of that size.
        std::string const probe = "ffprobe -v error -f rawvideo -video_size " + size +
                                  " -pixel_format yuv420p -count_frames -show_entries stream=width,height,nb_read_frames "
                                  "-of csv=p=0 " + ours;
        FILE* p = popen(probe.c_str(), "r");
        ASSERT_NE(nullptr, p);
        char line[128] = {};
        ASSERT_NE(nullptr, std::fgets(line, sizeof line, p));
        pclose(p);
        EXPECT_EQ(std::to_string(w) + "," + std::to_string(h) + ",1\n", std::string(line));

        // The reference: ffmpeg scaling the source in one step, compared
        // by psnr; all rays go into one run of the tool.
        inputs += vusk_clut_test::raw_input(ours, "yuv420p", w, h);
        graph += "[0]scale=" + std::to_string(w) + ":" + std::to_string(h) + "[ref" + std::to_string(r) + "];[" +
                 std::to_string(r + 1) + "][ref" + std::to_string(r) + "]psnr@ray" + std::to_string(r) + ";";
        sizes.push_back(size);
    }
    graph.pop_back();
    std::map<std::string, double> const psnr = vusk_clut_test::ffmpeg_psnrs(inputs, graph);
    for (size_t r = 0; r < sizes.size(); ++r) {
        auto const it = psnr.find("ray" + std::to_string(r));
        ASSERT_NE(psnr.end(), it) << "ffmpeg reported no PSNR for ray " << r;
        std::printf("PSNR ray %zu %s against one-step scale: %.2f dB\n", r, sizes[r].c_str(), it->second);
        EXPECT_GT(it->second, 30.0);
    }
}
