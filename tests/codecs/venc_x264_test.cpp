// The x264 encoder family: windows encoded in one and two passes, proved with
// ffprobe and ffmpeg's trace_headers; settings, errors, format changes, luma.
#include <gtest/gtest.h>

#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "codecs/venc.h"
#include "codecs/venc_x264.h"
#include "codecs_test_support.h"
#include "core/exception.h"
#include "support/test_support.h"

namespace {

using codecs_test::Bytes;
using codecs_test::ScratchDir;

// The whole suite encodes this one small size, so a window takes little time to encode and the raw
// layout is the same in each test. Both sides are even, as 4:2:0 needs.
constexpr int kX264W = 160;
constexpr int kX264H = 96;
// A planar 4:2:0 picture has a full luma plane and two chroma planes of a quarter each, so 160 x
// 96 x 3 / 2 gives 23040 bytes. It is also the stride from one picture to the next in the source
// block.
constexpr size_t kX264FrameSize = kX264W * kX264H * 3 / 2;
constexpr int kFrames = 24;

// The pictures are made on the first call and kept for the whole run, so the tests share one block
// and must not write to it. It holds kFrames pictures: a longer window has to wrap its index with
// i % kFrames or make a source of its own.
Bytes const& x264_source() {
    static Bytes const seq = codecs_test::testsrc_frames(kX264W, kX264H, kFrames);
    return seq;
}

// The base the tests start from: 30 fps is not set here, but the tests count on it, as 1600-tick
// durations and a "30/1" stream rate show. Each test gets its own copy and changes just the fields
// it is about.
VEncParams small_params() {
    VEncParams p = codecs_test::sized_params(kX264W, kX264H, AV_PIX_FMT_YUV420P, 300);
    p.codecName = "x264";
    p.preset = "veryfast";
    p.passes = 1;
    return p;
}

// Times are in ticks of 1/48000 s. Each one is rounded from the index and not summed from a
// rounded step, so fractional rates don't drift: at 30000/1001 fps a picture lasts 1601.6 ticks
// and the times run 0, 1602, 3203, 4805.
int64_t pts_of(int i, double fps) { return std::llround(i * 48000.0 / fps); }

// Feeds the first n source pictures and ends the window.
std::vector<std::unique_ptr<APFrame>> encode_window(VEncX264& enc, Queue& q, int n) {
    // The pictures are spaced at the encoder's own target rate, so none should be dropped or
    // repeated and n pictures in should give n frames out.
    for (int i = 0; i < n; ++i) enc.Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, i, pts_of(i, enc.params().fps)));
    // A null picture marks the end of the window: the encoder flushes what it holds, and in
    // two-pass mode runs its second pass. Draining before this call would miss the held frames.
    enc.Encode(nullptr);
    return codecs_test::drain(q);
}

std::vector<std::unique_ptr<APFrame>> encode_window(VEncParams const& p, int n) {
    // The queue is declared before the encoder that keeps a pointer to it, so it is destroyed
    // after it. The returned frames are owned by the caller and outlive both.
    Queue q(1000);
    VEncX264 enc(p, 3, &q);
    return encode_window(enc, q, n);
}

// The NAL unit types of a stream in order, as ffmpeg's trace_headers reads
// them (the parameter sets the demuxer reads first included).
std::vector<int> nal_types(std::string const& path) {
    // trace_headers writes its report to stderr, hence the 2>&1. The stream is copied, not
    // decoded, so the listed units are the ones in the file.
    std::string const text = codecs_test::run_output("ffmpeg -hide_banner -nostdin -i '" + path +
                                                     "' -c:v copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<int> types;
    size_t pos = 0;
    while ((pos = text.find("nal_unit_type", pos)) != std::string::npos) {
        // The traced line gives the field's name, its bits and then "= value", so the number
        // starts two characters after the equals sign is found. atoi stops at the first character
        // that is not a digit.
        size_t const eq = text.find("= ", pos);
        types.push_back(std::atoi(text.c_str() + eq + 2));
        // Going on from the equals sign keeps the search moving forward, so the same line is not
        // counted twice.
        pos = eq;
    }
    return types;
}

// Returns one letter per decoded picture, such as I, P or B, in the order ffprobe prints them. Its
// size is therefore the count of pictures a decoder gets out of the stream.
std::vector<std::string> frame_types(std::string const& path) {
    std::string const text = codecs_test::run_output(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" + path + "'");
    std::vector<std::string> types;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t const end = text.find('\n', pos);
        // When the last line has no newline, end is npos and the length is huge, which substr cuts
        // to the rest of the text.
        std::string line = text.substr(pos, end - pos);
        while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
        // ffprobe can leave trailing separators or blank lines in its CSV output. Counting a blank
        // line as a picture would break the tests that compare this list's size with the number of
        // frames.
        if (!line.empty()) types.push_back(line);
        // Without this break, npos + 1 would wrap to 0 and the scan would start again from the
        // first line.
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return types;
}

// Adds a scratch folder to the log capture, because ffprobe and ffmpeg read their input from a
// file and not from memory.
class VEncX264Test : public quarlo_test::LogCaptureTest {
protected:
    // Joins the frames' bytes with nothing between them. That is a playable file because the
    // encoder's output is an Annex B stream, in which start codes mark off the units.
    std::string write_stream(std::vector<std::unique_ptr<APFrame>> const& frames, char const* name) {
        std::string const path = dir_.path(name);
        vusk_test::write_file(path, codecs_test::concat(frames));
        return path;
    }
    ScratchDir dir_;
};

// ---------------------------------------------------------------- one pass

TEST_F(VEncX264Test, OnePassWindowIsAPlayableStreamStartingWithAnIdr) {
    VEncParams p = small_params();
    // The group length is in seconds, not pictures. The settings text below shows how it becomes
    // x264's keyint: 2 s at 30 fps is 60 pictures, plus 2, giving 62.
    p.gop = 2;
    Queue q(1000);
    VEncX264 enc(p, 3, &q);
    auto const frames = encode_window(enc, q, kFrames);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    EXPECT_TRUE(frames[0]->flags & AP_FRAME_KEY);
    for (auto const& f : frames) {
        EXPECT_EQ(f->mediaIndex, 3);
        // One picture at 30 fps is 48000 / 30 = 1600 ticks.
        EXPECT_EQ(f->dur, 1600u);
    }
    std::string const path = write_stream(frames, "one.h264");

    auto const probed = codecs_test::probe_stream_and_pictures(path);
    auto const& stream = probed.stream;
    // A missing stream has to stop the test here, since the at() calls below would throw on an
    // absent key and hide the cause.
    ASSERT_EQ(stream.count("codec_name"), 1u) << "ffprobe read no stream";
    EXPECT_EQ(stream.at("codec_name"), "h264");
    EXPECT_EQ(stream.at("width"), std::to_string(kX264W));
    EXPECT_EQ(stream.at("height"), std::to_string(kX264H));
    EXPECT_EQ(stream.at("r_frame_rate"), "30/1");
    auto const& pict = probed.pict_types;
    ASSERT_EQ(pict.size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(pict[0], "I");

    // Every access unit opens with a delimiter; the first picture is IDR.
    auto const nals = nal_types(path);
    // Type 9 is the access unit delimiter. One for each picture means that the count also fails if
    // a picture were split over two access units.
    EXPECT_EQ(std::count(nals.begin(), nals.end(), 9), kFrames);
    // The search starts at the first delimiter to skip the parameter sets that the demuxer reads
    // ahead of the pictures. The first access unit is then the range up to the next delimiter.
    auto const first_aud = std::find(nals.begin(), nals.end(), 9);
    ASSERT_NE(first_aud, nals.end());
    auto const next_aud = std::find(first_aud + 1, nals.end(), 9);
    EXPECT_NE(std::find(first_aud, next_aud, 5), next_aud) << "no IDR slice in the first access unit";

    // The spaces on both sides make the match exact: without the last one, keyint=62 would also
    // match keyint=620.
    EXPECT_NE(codecs_test::x264_settings(codecs_test::concat(frames)).find(" keyint=62 "), std::string::npos);
    EXPECT_GT(enc.level(), 0);

    // The stream description carries x264's parameter sets.
    std::unique_ptr<APVideoCodecInfo> const vi(enc.GetOutputCodecInfo());
    EXPECT_EQ(vi->codecID, 27);
    // The bytes 48 32 36 34 are the letters H264 in ASCII, with the first letter in the highest
    // byte.
    EXPECT_EQ(vi->codec4CC, 0x48323634u);
    EXPECT_EQ(vi->pixelFormat, 0);
    EXPECT_EQ(vi->mediaIndex, 3);
    EXPECT_EQ(vi->width, kX264W);
    EXPECT_EQ(vi->height, kX264H);
    EXPECT_EQ(vi->pixelARNum, 1);
    ASSERT_GT(vi->extradata.size(), 8u);
    unsigned char const* x = vi->extradata.bytes();
    // The three bytes OR to zero just when each of them is zero. With the 1 that follows, this is
    // the four-byte Annex B start code 00 00 00 01.
    EXPECT_EQ(x[0] | x[1] | x[2], 0);
    EXPECT_EQ(x[3], 1);
    // The low five bits of the byte after the start code are the NAL unit type, and 7 is a
    // sequence parameter set: the description must open with it.
    EXPECT_EQ(x[4] & 0x1F, 7);
}

// The video encoder component reads the stream description as soon as the
// first pictures come out, while x264's frame threads still hold later ones
// (the failover ray encodes with several): every picture still comes out,
// and the description carries the parameter sets the stream has.
TEST_F(VEncX264Test, TheDescriptionReadMidWindowLosesNoPictureOfAThreadedEncoder) {
    constexpr int kThreadedFrames = 40;
    // The shared source has 24 pictures, too few here, so this test makes 40 of its own at the
    // same size.
    Bytes const& source = codecs_test::testsrc_frames(kX264W, kX264H, kThreadedFrames);
    VEncParams p = small_params();
    p.gop = 2;
    p.maxBFrames = 3;
    Queue q(1000);
    VEncX264 enc(p, 0, &q);
    // The thread count has to be set before the first Encode call, as x264 takes it when the
    // encoder is opened.
    enc.threads = 4;
    std::unique_ptr<APVideoCodecInfo> vi;
    for (int i = 0; i < kThreadedFrames; ++i) {
        enc.Encode(codecs_test::raw_frame(source, kX264FrameSize, i, pts_of(i, p.fps)));
        // The description is read once, at the first moment the queue holds a frame. At that point
        // B-frame reordering and the frame threads still keep later pictures inside x264, which is
        // the state the test needs.
        if (!vi && q.Count() > 0) vi.reset(enc.GetOutputCodecInfo());
    }
    ASSERT_TRUE(vi) << "no picture came out before the end of the window";
    enc.Encode(nullptr);
    auto const frames = codecs_test::drain(q);
    // Reading the description must not flush or reopen the encoder: either would show up here as a
    // count other than 40.
    EXPECT_EQ(frames.size(), static_cast<size_t>(kThreadedFrames));
    Bytes const stream = codecs_test::concat(frames);
    ASSERT_GT(vi->extradata.size(), 8u);
    // Parameter sets contain zero bytes, so the string is built with an explicit length. Built
    // from a bare pointer, it would end at the first byte of the start code.
    std::string const sets(reinterpret_cast<char const*>(vi->extradata.bytes()), vi->extradata.size());
    // The sets must appear in the stream as one unbroken run of bytes, so a description with the
    // right units but other contents fails.
    EXPECT_NE(std::string(stream.begin(), stream.end()).find(sets), std::string::npos);
}

// One row of the settings table: the first fields go into the encoder's parameters, the rest say
// what ffprobe and x264's own settings text must then show.
struct SettingsCase {
    char const* name;
    double fps;
    int gop;
    char const* profile;
    int bframes;
    char const* preset;
    char const* r_frame_rate;
    char const* ffprobe_profile;  // null: not checked
    bool b_frames;                // ffprobe's has_b_frames > 0
    char const* in_settings;      // must be in x264's settings text
    char const* not_in_settings;  // must not be
};

// Checks each setting from outside, in the finished stream, so a value that is stored but never
// handed to x264 fails. Each case encodes a full window with a new encoder.
TEST_F(VEncX264Test, SettingsReachTheStream) {
    SettingsCase const cases[] = {
        // NTSC rates are the fractions they name, as written or as a ray's
        // fraction (not 1001 x 29.97 cut to 29999).
        {"ntsc rate", 29.97, 0, nullptr, 0, "veryfast", "30000/1001", nullptr, false, " bitrate=300 ", nullptr},
        {"59.94 as its fraction", 60000.0 / 1001, 0, nullptr, 0, "veryfast", "60000/1001", nullptr, false,
         " bitrate=300 ", nullptr},
        {"baseline with B-frames", 30, 0, "baseline", 3, "veryfast", "30/1", "Main", true, " bframes=3 ", nullptr},
        {"no gop keeps the preset's keyint", 30, 0, nullptr, 0, "veryfast", "30/1", nullptr, false, " keyint=250 ",
         " keyint=62 "},
        {"gop 1 at 30 fps", 30, 1, nullptr, 0, "veryfast", "30/1", nullptr, false, " keyint=32 ", nullptr},
        {"main profile", 30, 0, "main", 0, "medium", "30/1", "Main", false, " cabac=1 ", " 8x8dct=1 "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from fresh parameters, so nothing set by an earlier row carries over.
        VEncParams p = small_params();
        p.fps = c.fps;
        p.gop = c.gop;
        p.profile = c.profile;
        p.maxBFrames = c.bframes;
        p.preset = c.preset;
        auto const frames = encode_window(p, kFrames);
        ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
        std::string const path = write_stream(frames, "case.h264");
        auto const stream = codecs_test::probe_stream(path);
        EXPECT_EQ(stream.at("r_frame_rate"), c.r_frame_rate);
        if (c.ffprobe_profile != nullptr) {
            EXPECT_EQ(stream.at("profile"), c.ffprobe_profile);
        }
        // has_b_frames is the decoder's reorder depth, a number and not a flag, so it is compared
        // with zero. The Baseline profile has no B-frames, so the row that asks for both expects a
        // Main stream that has them.
        EXPECT_EQ(std::atoi(stream.at("has_b_frames").c_str()) > 0, c.b_frames);
        std::string const settings = codecs_test::x264_settings(codecs_test::concat(frames));
        EXPECT_NE(settings.find(c.in_settings), std::string::npos) << settings;
        if (c.not_in_settings != nullptr) {
            EXPECT_EQ(settings.find(c.not_in_settings), std::string::npos) << settings;
        }
    }
}

// Pictures slower than the ray (a 25 fps source under a 30 fps ray) are
// encoded at the rate they come at: the stream says it, and the window gets
// the ray's bit rate, not the share of it that a frame count at the ray's
// rate would give.
TEST_F(VEncX264Test, PicturesSlowerThanTheRayGetItsBitRateAtTheirOwnRate) {
    // The ray's rate is the target given to the encoder, and the source rate is how far apart the
    // pictures really are. The last row, with both at 30, is the control.
    struct Case {
        char const* name;
        double ray, source;
        char const* r_frame_rate;
    } const cases[] = {
        {"25 fps under a 30 fps ray", 30, 25, "25/1"},
        {"23.976 fps under a 30 fps ray", 30, 24000.0 / 1001, "24000/1001"},
        {"25 fps under a 60 fps ray", 60, 25, "25/1"},
        {"29.97 fps under a 60 fps ray", 60, 30000.0 / 1001, "30000/1001"},
        {"30 fps under a 30 fps ray", 30, 30, "30/1"},
    };
    // Three rounds of the source make 72 pictures, long enough for rate control to settle within
    // the 5% allowed below.
    constexpr int kPictures = 3 * kFrames;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VEncParams p = small_params();
        p.fps = c.ray;
        Queue q(1000);
        VEncX264 enc(p, 0, &q);
        for (int i = 0; i < kPictures; ++i) {
            auto frame = codecs_test::raw_frame(x264_source(), kX264FrameSize, i % kFrames, pts_of(i, c.source));
            // The duration is the gap between two rounded times, so durations add up to the
            // timestamps exactly. At 30000/1001 fps they go 1602, 1601, 1602; at 25 fps each is
            // 1920.
            frame->dur = static_cast<uint64_t>(pts_of(i + 1, c.source) - pts_of(i, c.source));
            enc.Encode(frame);
        }
        enc.Encode(nullptr);
        auto const frames = codecs_test::drain(q);
        ASSERT_EQ(frames.size(), static_cast<size_t>(kPictures));
        size_t bytes = 0;
        for (auto const& f : frames) bytes += f->data.size();
        // The rate is measured over the time the pictures really cover. At 25 fps, 72 pictures
        // last 2.88 s, so 300 kbps is 108000 bytes. Budgeting them as 30 fps pictures would allow
        // 2.4 s worth, 90000 bytes, which reads as 250 kbps here and fails.
        double const kbps = static_cast<double>(bytes) * 8 / (kPictures / c.source) / 1000;
        EXPECT_NEAR(kbps, p.kbps, p.kbps * 0.05);
        EXPECT_EQ(codecs_test::probe_stream(write_stream(frames, "slow.h264")).at("r_frame_rate"), c.r_frame_rate);
    }
}

// x264 has no preset called hp, so the name must be mapped before it gets there. The settings text
// lists the resulting options, so equal texts mean equal encodes.
TEST_F(VEncX264Test, HpPresetEncodesAsVeryfast) {
    VEncParams p = small_params();
    p.preset = "veryfast";
    std::string const veryfast = codecs_test::x264_settings(codecs_test::concat(encode_window(p, 4)));
    p.preset = "hp";
    std::string const hp = codecs_test::x264_settings(codecs_test::concat(encode_window(p, 4)));
    // Two empty texts would compare equal, so the text must first be shown to exist.
    ASSERT_FALSE(hp.empty());
    EXPECT_EQ(hp, veryfast);
    p.preset = "slow";
    // A preset known to differ must give another text; otherwise the comparison above would prove
    // nothing.
    EXPECT_NE(codecs_test::x264_settings(codecs_test::concat(encode_window(p, 4))), veryfast);
}

TEST_F(VEncX264Test, TheParameterTableReachesX264) {
    VEncParams p = small_params();
    p.kbps = 800;
    p.overshoot = 1.5;
    p.outSpecs.color_range = AVCOL_RANGE_JPEG;
    p.outSpecs.color_primaries = AVCOL_PRI_BT709;
    p.outSpecs.chroma_location = AVCHROMA_LOC_TOPLEFT;
    Queue q(1000);
    VEncX264 enc(p, 0, &q);
    enc.threads = 2;
    // Opens the encoder directly, with no pictures, so that the parameters can be read back as
    // x264 was given them. An empty text means that nothing was thrown.
    ASSERT_EQ(quarlo_test::error_text([&] { enc.setup_pass(0); }), "");
    x264_param_t const& x = enc.param();
    EXPECT_EQ(x.rc.i_rc_method, X264_RC_ABR);
    EXPECT_EQ(x.rc.i_bitrate, 800);
    // The peak rate is the bit rate times the overshoot: 800 x 1.5 = 1200. The buffer on the next
    // line follows the plain bit rate, one second's worth.
    EXPECT_EQ(x.rc.i_vbv_max_bitrate, 1200);
    EXPECT_EQ(x.rc.i_vbv_buffer_size, 800);
    EXPECT_EQ(x.rc.i_qp_min, 5);
    EXPECT_EQ(x.i_frame_reference, 2);
    EXPECT_EQ(x.analyse.i_noise_reduction, 250);
    EXPECT_EQ(x.i_threads, 2);
    EXPECT_TRUE(x.b_aud && x.b_annexb && x.b_stitchable);
    // With constant-rate input x264 derives its time base from the rate.
    EXPECT_FALSE(x.b_vfr_input);
    EXPECT_EQ(x.i_fps_num, 30u);
    EXPECT_EQ(x.i_timebase_den, 30u);
    EXPECT_EQ(x.vui.b_fullrange, 1);
    // For BT.709 libavutil and H.264 use the same number. The chroma location differs: libavutil
    // counts from 1 for left, H.264 from 0, so top-left goes from 3 to 2.
    EXPECT_EQ(x.vui.i_colorprim, 1);
    EXPECT_EQ(x.vui.i_chroma_loc, 2);  // H.264's top-left
    EXPECT_TRUE(enc.is_open());
    // With one pass configured, pass 0 is already the one that outputs.
    EXPECT_TRUE(enc.last_pass());
}

// ---------------------------------------------------------------- two passes

TEST_F(VEncX264Test, TwoPassWindowOutputsOnlyAtItsEnd) {
    ScratchDir tmp;
    char const* old = std::getenv("TMPDIR");
    // The old value is copied at once, since the pointer from getenv may no longer be valid after
    // setenv.
    std::string const saved = old != nullptr ? old : "";
    std::string const folder = tmp.path("");
    // TMPDIR is set before the encoder is made, so that its statistics land in a folder this test
    // can look into. The trailing separator is cut off here but kept in folder for the prefix
    // check at the end.
    setenv("TMPDIR", folder.substr(0, folder.size() - 1).c_str(), 1);

    VEncParams p = small_params();
    p.passes = 2;
    std::string stats;
    {
        Queue q(1000);
        VEncX264 enc(p, 0, &q);
        stats = enc.stats_path();
        for (int i = 0; i < kFrames; ++i) {
            enc.Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, i, pts_of(i, 30)));
            // The first pass just gathers statistics. The check runs after each picture, so a
            // failure names the frame at which output began.
            ASSERT_EQ(q.Count(), 0) << "output during the first pass at frame " << i;
        }
        EXPECT_FALSE(enc.last_pass());
        // This one call ends the first pass and runs the whole second one, so the kept pictures
        // are encoded again inside it and the queue is full when it returns.
        enc.Encode(nullptr);
        EXPECT_TRUE(enc.last_pass());
        // The second pass is told how many pictures the first one saw, which x264 uses to plan its
        // bits over the window.
        EXPECT_EQ(enc.param().i_frame_total, kFrames);
        EXPECT_TRUE(enc.param().rc.b_stat_read);
        // In two passes x264 works from the pictures' own times in 1/48000 s, unlike the one-pass
        // case, where its time base is the frame rate.
        EXPECT_TRUE(enc.param().b_vfr_input);
        EXPECT_EQ(enc.param().i_timebase_den, 48000u);
        EXPECT_TRUE(std::filesystem::exists(stats));
        auto const frames = codecs_test::drain(q);
        ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
        EXPECT_TRUE(frames[0]->flags & AP_FRAME_KEY);
        EXPECT_NE(codecs_test::x264_settings(codecs_test::concat(frames)).find(" rc=2pass "), std::string::npos);
        std::string const path = write_stream(frames, "two.h264");
        EXPECT_EQ(frame_types(path).size(), static_cast<size_t>(kFrames));
    }
    if (old != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    // rfind with position 0 can match just at the start, so this is a starts-with test.
    EXPECT_EQ(stats.rfind(folder + "vuskslice300.", 0), 0u) << stats;
    EXPECT_FALSE(std::filesystem::exists(stats));
    // x264 keeps macroblock-tree data in a second file beside the statistics, which has to be
    // removed too.
    EXPECT_FALSE(std::filesystem::exists(stats + ".mbtree"));
}

// Five passes are cut to two. The six pictures must come out once, and not once for each pass
// asked for.
TEST_F(VEncX264Test, PassesAboveTwoRunTwoAndTheSecondOutputs) {
    VEncParams p = small_params();
    p.passes = 5;
    Queue q(1000);
    VEncX264 enc(p, 0, &q);
    for (int i = 0; i < 6; ++i) enc.Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, i, pts_of(i, 30)));
    EXPECT_EQ(q.Count(), 0);
    enc.Encode(nullptr);
    EXPECT_EQ(codecs_test::drain(q).size(), 6u);
}

TEST_F(VEncX264Test, ZeroPassesBehaveAsOne) {
    VEncParams p = small_params();
    p.passes = 0;
    EXPECT_EQ(encode_window(p, 6).size(), 6u);
}

// ---------------------------------------------------------------- window edges

// One encoder going on from window to window (a file's windows): each window
// starts with an IDR picture and its frames come out together, before any
// of the next window's, so that each window's bytes play alone; frames x264
// still held at a window's end come out with the next window's pictures,
// none lost. Pictures at another rate start the encoder again at theirs.
TEST_F(VEncX264Test, AnEncoderGoingOnStartsEachWindowWithAnIdrAndLosesNoPicture) {
    // The windows use one growing time line. With steps of 1600, 1600, 1600 and 1920 ticks they
    // cover 0 to 38400, 38400 to 76800, 76800 to 81600 and 81600 to 127680.
    VEncParams p = small_params();
    p.maxBFrames = 2;
    Queue q(1000);
    VEncX264 enc(p, 0, &q);
    enc.threads = 2;
    struct Window {
        int pictures;
        double fps;
        char const* r_frame_rate;
    } const windows[] = {{kFrames, 30, "30/1"}, {kFrames, 30, "30/1"}, {3, 30, "30/1"}, {kFrames, 25, "25/1"}};
    int64_t t = 0;
    std::vector<std::pair<int64_t, int64_t>> spans;  // each window's first and end time
    for (size_t k = 0; k < std::size(windows); ++k) {
        if (k > 0) {
            VEncParams next = p;
            next.secondsPerSlice = 1 + static_cast<double>(k);  // the length may differ
            // next_window comes before the new window's first picture and takes the place of the
            // null picture that would otherwise end the window. Its true result means that the
            // same encoder goes on.
            ASSERT_TRUE(enc.next_window(next)) << k;
        }
        int64_t const step = pts_of(1, windows[k].fps);
        // At 30 and 25 fps the step is a whole number of ticks, so adding it up loses nothing.
        spans.emplace_back(t, t + windows[k].pictures * step);
        for (int i = 0; i < windows[k].pictures; ++i, t += step) {
            auto frame = codecs_test::raw_frame(x264_source(), kX264FrameSize, i % kFrames, t);
            frame->dur = static_cast<uint64_t>(step);
            enc.Encode(frame);
        }
    }
    // The one null picture of the test: it flushes what x264 still holds, so the frames of all
    // four windows are drained together below.
    enc.Encode(nullptr);
    auto const frames = codecs_test::drain(q);
    size_t at = 0;
    for (size_t k = 0; k < std::size(windows); ++k) {
        SCOPED_TRACE("window " + std::to_string(k));
        std::vector<std::unique_ptr<APFrame>> own;
        // Frames are taken as long as their time lies in this window's span, end excluded. A frame
        // of another window in between stops the loop early, so mixing as well as loss shows up as
        // a wrong count.
        while (at < frames.size() && frames[at]->pts >= spans[k].first && frames[at]->pts < spans[k].second) {
            own.push_back(std::make_unique<APFrame>(*frames[at++]));
        }
        ASSERT_EQ(own.size(), static_cast<size_t>(windows[k].pictures)) << "frames of windows interleave or are lost";
        EXPECT_TRUE(own[0]->flags & AP_FRAME_KEY);
        std::string const path = write_stream(own, ("window" + std::to_string(k) + ".h264").c_str());
        auto const probed = codecs_test::probe_stream_and_pictures(path);
        ASSERT_EQ(probed.pict_types.size(), own.size());
        EXPECT_EQ(probed.pict_types[0], "I");
        EXPECT_EQ(probed.stream.at("r_frame_rate"), windows[k].r_frame_rate);
        auto const nals = nal_types(path);
        auto const first_aud = std::find(nals.begin(), nals.end(), 9);
        ASSERT_NE(first_aud, nals.end());
        auto const next_aud = std::find(first_aud + 1, nals.end(), 9);
        EXPECT_NE(std::find(first_aud, next_aud, 5), next_aud) << "no IDR slice in the window's first access unit";
    }
    // Each output frame must have been claimed by a window; a frame timed outside the spans would
    // be left over here.
    EXPECT_EQ(at, frames.size());
}

// Only the same settings go on in the same encoder; another bit rate, size,
// pass count or colour, or an encoder not yet open, ends the window as before.
TEST_F(VEncX264Test, AnEncoderGoesOnOnlyWithItsOwnSettings) {
    struct Case {
        char const* name;
        // The lambdas capture nothing, so they convert to plain function pointers and the table
        // needs no std::function.
        void (*change)(VEncParams&);
    } const cases[] = {
        {"another bit rate", [](VEncParams& p) { p.kbps += 100; }},
        {"another size", [](VEncParams& p) { p.outSpecs.width += 16; }},
        {"two passes", [](VEncParams& p) { p.passes = 2; }},
        {"other colours", [](VEncParams& p) { p.inSpecs.colorspace = AVCOL_SPC_BT470BG; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VEncParams p = small_params();
        Queue q(1000);
        VEncX264 enc(p, 0, &q);
        // There is nothing to go on with until pictures have opened the encoder, so even its own
        // settings are refused.
        EXPECT_FALSE(enc.next_window(p)) << "an encoder not open";
        for (int i = 0; i < 4; ++i) enc.Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, i, pts_of(i, 30)));
        VEncParams other = p;
        c.change(other);
        EXPECT_FALSE(enc.next_window(other));
        // Accepting the right settings straight after a refusal shows that a refused call leaves
        // the encoder as it was.
        EXPECT_TRUE(enc.next_window(p));
        // The call before has just begun a window. Beginning another with no picture in between
        // would make an empty one.
        EXPECT_FALSE(enc.next_window(p)) << "a window that has no picture yet";
    }
    VEncParams two = small_params();
    two.passes = 2;
    Queue q(1000);
    VEncX264 enc(two, 0, &q);
    for (int i = 0; i < 4; ++i) enc.Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, i, pts_of(i, 30)));
    EXPECT_FALSE(enc.next_window(two)) << "a second pass re-encodes its own window";
}

TEST_F(VEncX264Test, EmptyWindowLogsAndOutputsNothing) {
    for (int passes : {1, 2}) {
        // The log is cleared for each pass count, or the message of the first round would satisfy
        // the second.
        clear();
        VEncParams p = small_params();
        p.passes = passes;
        Queue q(10);
        VEncX264 enc(p, 0, &q);
        enc.Encode(nullptr);
        EXPECT_TRUE(logged("No video in slice"));
        EXPECT_EQ(q.Count(), 0);
        // With no pictures x264 is never opened, in either mode.
        EXPECT_FALSE(enc.is_open());
    }
}

// The stream has one size for its whole length, so pictures that change format or size mid-window
// must be converted to the configured output. The filter chain is drained before it is rebuilt, or
// pictures still in it would be lost.
TEST_F(VEncX264Test, FormatChangeMidWindowDrainsAndRebuildsTheChain) {
    Queue q(1000);
    VEncX264 enc(small_params(), 0, &q);
    for (int i = 0; i < 4; ++i) enc.Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, i, pts_of(i, 30)));
    // Then pictures of another format and size arrive attached to the records.
    for (int i = 4; i < 8; ++i) {
        auto f = std::make_shared<APFrame>();
        f->pts = f->dts = pts_of(i, 30);
        // These records carry a decoded picture in avfrm in place of raw bytes. The picture brings
        // its own format and size, and that is how the encoder learns of the change.
        f->avfrm = std::make_shared<quarlo::AvFrm>(vusk_test::make_picture(AV_PIX_FMT_YUV422P, 320, 180, 7 + i));
        f->avfrm->pts = f->pts;
        enc.Encode(f);
    }
    enc.Encode(nullptr);
    auto const frames = codecs_test::drain(q);
    EXPECT_EQ(frames.size(), 8u);
    int built = 0;
    for (auto const& line : lines()) built += line.find("VEnc filters: ") != std::string::npos ? 1 : 0;
    // One chain for the 160x96 4:2:0 pictures and one for the 320x180 4:2:2 ones. More would mean
    // a rebuild for each picture.
    EXPECT_EQ(built, 2);
    std::string const path = write_stream(frames, "change.h264");
    auto const probed = codecs_test::probe_stream_and_pictures(path);
    ASSERT_EQ(probed.stream.count("width"), 1u) << "ffprobe read no stream";
    EXPECT_EQ(probed.stream.at("width"), std::to_string(kX264W));
    EXPECT_EQ(probed.pict_types.size(), 8u);
}

TEST_F(VEncX264Test, InputAboveTheTargetRateIsReduced) {
    Queue q(1000);
    VEncX264 enc(small_params(), 0, &q);
    // The 20 pictures are 800 ticks apart and a 30 fps slot is 1600, so the last, at 15200, lies
    // at 9.5 slots. Picture 0 and the ten odd ones from 1 to 19 make the 11 expected below.
    for (int i = 0; i < 20; ++i) enc.Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, i, pts_of(i, 60)));
    enc.Encode(nullptr);
    // One picture per slot of the 30 fps grid from the first picture to the
    // last: 0, then every odd one.
    EXPECT_EQ(codecs_test::drain(q).size(), 11u);
}

// Planar 4:2:0 and NV12 go to x264 as they are. The others, 4:2:2, packed, 10-bit and unknown, are
// turned into 8-bit planar 4:2:0.
TEST_F(VEncX264Test, EncoderPixelFormats) {
    struct Case {
        AVPixelFormat in;
        AVPixelFormat expected;
    } const cases[] = {
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_NV12, AV_PIX_FMT_NV12},
        {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_UYVY422, AV_PIX_FMT_YUV420P},
        {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P},
    };
    for (auto const& c : cases) {
        VEncParams p = small_params();
        p.inSpecs.format = c.in;
        VEncX264 enc(p, 0, nullptr);
        EXPECT_EQ(enc.encoder_pix_fmt(), c.expected) << c.in;
        // The reported format stays 0 even when x264 itself is fed NV12.
        EXPECT_EQ(enc.PixelFormat(), 0);
    }
}

TEST_F(VEncX264Test, PackedInputIsConvertedForX264) {
    VEncParams p = small_params();
    // Raw records hold bytes without a description, so the layout has to be announced in inSpecs.
    // Without it the packed 4:2:2 bytes would be read as 4:2:0.
    p.inSpecs.format = AV_PIX_FMT_UYVY422;
    Queue q(100);
    VEncX264 enc(p, 0, &q);
    for (int i = 0; i < 3; ++i) {
        quarlo::AvFrm const pic = vusk_test::make_picture(AV_PIX_FMT_UYVY422, kX264W, kX264H, 3 + i);
        auto f = std::make_shared<APFrame>();
        Bytes const bytes = vusk_test::packed_bytes(pic);
        f->data.assign(bytes.data(), bytes.size());
        f->pts = f->dts = pts_of(i, 30);
        enc.Encode(f);
    }
    enc.Encode(nullptr);
    EXPECT_EQ(codecs_test::drain(q).size(), 3u);
}

TEST_F(VEncX264Test, EncodedFramesWithoutQueueAreDropped) {
    VEncX264 enc(small_params(), 0, nullptr);
    for (int i = 0; i < 3; ++i) enc.Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, i, pts_of(i, 30)));
    enc.Encode(nullptr);  // AddressSanitizer reports the frames if they leak
    // The pictures are still encoded when there is no queue; it is their output that has nowhere
    // to go and must be freed.
    EXPECT_EQ(enc.frames_submitted(), 3);
}

TEST_F(VEncX264Test, ARawBlockSmallerThanThePictureIsNotEncoded) {
    Queue q(100);
    VEncX264 enc(small_params(), 0, &q);
    // encode_frame is called directly here, past Encode, so the pass has to be set up by hand
    // first.
    ASSERT_EQ(quarlo_test::error_text([&] { enc.setup_pass(0); }), "");
    auto f = std::make_shared<APFrame>();
    // Half of 23040 bytes: reading a full picture from this block would run past its end, so it
    // must be skipped with a log line.
    f->data.alloc(kX264FrameSize / 2);
    enc.encode_frame(f);
    // A null record is accepted too and, like the short one, submits nothing.
    enc.encode_frame(nullptr);
    EXPECT_EQ(enc.frames_submitted(), 0);
    EXPECT_EQ(q.Count(), 0);
    EXPECT_TRUE(logged("smaller than a 160x96 picture"));
}

// ---------------------------------------------------------------- errors

// A preset or profile x264 refuses is named with its field, in the words
// a host reads, not as an assertion; nothing is encoded.
TEST_F(VEncX264Test, RefusedSettingsGiveClearErrors) {
    // Each case is checked twice: by opening the pass directly, and by way of Encode as a host
    // would do it. Both must give the same message.
    struct Case {
        char const* name;
        char const* preset;
        char const* profile;
        int passes;
        char const* error;
    } const cases[] = {
        {"unknown preset", "turbo", nullptr, 1,
         "The encoding profile's ray has \"preset\": \"turbo\", which x264 does not know (it knows ultrafast, "
         "superfast, veryfast, faster, fast, medium, slow, slower, veryslow, placebo)"},
        {"unknown profile", "veryfast", "ultra", 1,
         "The encoding profile's ray has \"profile\": \"ultra\", which x264 does not know (it knows baseline, main, "
         "high, high10, high422, high444)"},
        {"unknown profile, two passes", "veryfast", "ultra", 2, "\"profile\": \"ultra\", which x264 does not know"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VEncParams p = small_params();
        p.preset = c.preset;
        p.profile = c.profile;
        p.passes = c.passes;
        Queue q(10);
        VEncX264 enc(p, 0, &q);
        std::string text = quarlo_test::error_text([&] { enc.setup_pass(0); });
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // The encoder opens at the window's second picture or its end.
        text = quarlo_test::error_text([&] {
            enc.Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, 0, 0));
            enc.Encode(nullptr);
        });
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_EQ(text.find("assertion failed"), std::string::npos) << text;
        // A source file name would mean that the text came from an internal check and not from the
        // message written for the host.
        EXPECT_EQ(text.find(".cpp"), std::string::npos) << text;
        EXPECT_EQ(q.Count(), 0);
    }
}

// 4:2:0 pictures have even sides: other sizes are refused at once with the
// size named, without trying x264 again and again.
TEST_F(VEncX264Test, SizesX264CannotEncodeAreRefusedClearly) {
    struct Case {
        int w, h;
    } const cases[] = {{321, 241}, {320, 241}, {321, 240}, {0, 0}, {-2, 240}};
    for (auto const& c : cases) {
        std::string const size = std::to_string(c.w) + "x" + std::to_string(c.h);
        SCOPED_TRACE(size);
        clear();
        VEncParams p = small_params();
        p.outSpecs.width = c.w;
        p.outSpecs.height = c.h;
        VEncX264 enc(p, 0, nullptr);
        std::string const text = quarlo_test::error_text([&] { enc.setup_pass(0); });
        EXPECT_NE(text.find("x264 cannot encode a " + size + " picture"), std::string::npos) << text;
        EXPECT_EQ(text.find("assertion failed"), std::string::npos) << text;
        // x264's open call logs this line when it fails, so its absence shows that the size was
        // refused before x264 was tried.
        EXPECT_FALSE(logged("x264_encoder_open failed!"));
    }
}

TEST_F(VEncX264Test, ASecondPassX264RefusesRaisesTheBitRateThenFails) {
    VEncParams p = small_params();
    p.passes = 2;
    Queue q(100);
    // Held by pointer so that the encoder can be destroyed before the test clears away the files
    // it used.
    auto enc = std::make_unique<VEncX264>(p, 0, &q);
    // A folder where the statistics should land: the first pass cannot leave
    // them there, so the second pass cannot read them.
    std::string const stats = enc->stats_path();
    // The entry inside keeps the folder from being empty, so a finished statistics file cannot be
    // renamed over it.
    std::filesystem::create_directories(stats + "/blocked");
    for (int i = 0; i < 4; ++i) enc->Encode(codecs_test::raw_frame(x264_source(), kX264FrameSize, i, pts_of(i, 30)));
    std::string text;
    {
        // Leak checks are off just for the call whose opens fail, so leaks in the rest of the test
        // are still reported.
        [[maybe_unused]] codecs_test::LeaksIgnored ignored;  // x264 keeps what its failed opens allocated
        text = quarlo_test::error_text([&] { enc->Encode(nullptr); });
    }
    EXPECT_NE(text.find("!encHandle"), std::string::npos) << text;
    // Retries start 5 above the configured 300 and go on at least to 800. Higher rates cannot help
    // here, since the statistics are what is missing, so the call has to end in an error and not
    // loop on.
    EXPECT_TRUE(logged("x264 doesn't like the provided bitrate, will try increasing it to 305"));
    EXPECT_TRUE(logged("x264 doesn't like the provided bitrate, will try increasing it to 800"));
    EXPECT_TRUE(logged("x264_encoder_open failed!"));
    EXPECT_EQ(q.Count(), 0);
    enc.reset();
    // The error-code overloads don't throw, so a file that was never made does not fail the
    // cleanup.
    std::error_code ec;
    std::filesystem::remove_all(stats, ec);
    std::filesystem::remove(stats + ".temp", ec);
    std::filesystem::remove(stats + ".mbtree.temp", ec);
}

TEST_F(VEncX264Test, FrameRateMustBeAboveZero) {
    VEncParams p = small_params();
    p.fps = 0;
    // The constructor itself must refuse the rate, as 1 / fps has no meaning at zero, so the
    // encoder is built inside the checked call.
    std::string const text = quarlo_test::error_text([&] { VEncX264 enc(p, 0, nullptr); });
    EXPECT_NE(text.find("frame rate"), std::string::npos) << text;
}

TEST(VEncFactoryTest, MakesX264AndRefusesOtherNames) {
    Queue q(10);
    VEncFactory factory(5, &q);
    VEncParams p = small_params();
    std::shared_ptr<VEnc> const enc = factory.create(p);
    ASSERT_NE(std::dynamic_pointer_cast<VEncX264>(enc), nullptr);
    // The index given to the factory is passed on to the encoders it makes.
    EXPECT_EQ(enc->output_index(), 5);
    EXPECT_FALSE(factory.refurbish(enc, p));  // x264 instances serve one window

    for (char const* name : {"h264_nvenc", "libx264", ""}) {
        p.codecName = name;
        try {
            factory.create(p);
            // Reached just when create returned without throwing; the name tells which row was
            // accepted.
            ADD_FAILURE() << name;
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find("ERROR at "), std::string::npos);
            // The name must match exactly: "libx264" is refused although "x264" is known, and the
            // message has to quote the refused name.
            EXPECT_NE(std::string(e.what()).find(std::string("\"factory does not support ") + name + "\""),
                      std::string::npos)
                << e.what();
        }
    }
    // A null name is tested apart from the loop, because it could not be joined into the expected
    // message there.
    p.codecName = nullptr;
    EXPECT_THROW(factory.create(p), std::runtime_error);
}

}  // namespace
