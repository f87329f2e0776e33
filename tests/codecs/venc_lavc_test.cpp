// The base for libavcodec encoders, shown through a test-only subclass that
// opens the prepared context with avcodec_open2.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "codecs/venc_lavc.h"
#include "codecs_test_support.h"
#include "media/ff_error.h"
#include "support/test_support.h"

namespace {

using codecs_test::Bytes;

// Both sides are multiples of 16. A 4:2:0 picture takes 160 * 96 = 15360 bytes of luma and half as
// much again for the two chroma planes, 23040 in all.
constexpr int kLavcW = 160;
constexpr int kLavcH = 96;
constexpr size_t kLavcFrameSize = kLavcW * kLavcH * 3 / 2;

class TestFFmpegEnc : public VEncFFmpeg {
public:
    // refuse: formats whose opening fails; all: every format fails.
    TestFFmpegEnc(VEncParams const& p, Queue* q, char const* name, std::set<AVPixelFormat> refuse = {},
                  bool all = false)
        : VEncFFmpeg(p, 2, q), refuse_(std::move(refuse)), all_(all) {
        // Called from this constructor's body, where the open_codec override below is already in
        // force and refuse_, all_ and tried are initialised; from the base's constructor the
        // override wouldn't be reached. A null name leaves the encoder without a context.
        if (name != nullptr) OpenCodec(name, params_);
    }
    // The same value whichever codec is opened, so it can be recognised in the output info even of
    // an H.264 encoder.
    int Codec4CC() override { return 0x6D703476; }

    std::vector<AVPixelFormat> tried;

protected:
    void open_codec(AVCodecContext* ctx, AVCodec const* codec, VEncParams const&) override {
        // Noted before the refusal, so the list holds failed attempts too, in order. Throwing is
        // how a failed opening is reported to the base, which then goes on to another format or
        // passes the error on.
        tried.push_back(ctx->pix_fmt);
        if (all_ || refuse_.count(ctx->pix_fmt) != 0) throw std::runtime_error("refused");
        int const err = avcodec_open2(ctx, codec, nullptr);
        if (err < 0) throw std::runtime_error(quarlo::av_error_text(err));
    }

private:
    std::set<AVPixelFormat> refuse_;
    bool all_;
};

VEncParams params(AVPixelFormat in) {
    VEncParams p = codecs_test::sized_params(kLavcW, kLavcH, in, 400);
    // In seconds, not frames: at 29.97 fps it becomes a gop_size of 30.
    p.gop = 1;
    return p;
}

Bytes const& source() {
    // Made on first use and then shared by the tests, which only read it.
    static Bytes const seq = codecs_test::testsrc_frames(kLavcW, kLavcH, 12);
    return seq;
}

using VEncFFmpegTest = quarlo_test::LogCaptureTest;

TEST_F(VEncFFmpegTest, ContextIsPreparedFromTheSettings) {
    VEncParams p = params(AV_PIX_FMT_YUV420P);
    p.maxBFrames = 2;
    p.overshoot = 1.5;
    p.fps = 29.97;
    p.outSpecs.color_range = AVCOL_RANGE_JPEG;
    TestFFmpegEnc enc(p, nullptr, "mpeg4");
    AVCodecContext const* c = enc.context();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bit_rate, 400000);
    EXPECT_EQ(c->rc_max_rate, 600000);
    EXPECT_EQ(c->rc_buffer_size, 400000);
    EXPECT_EQ(c->rc_initial_buffer_occupancy, 360000);
    EXPECT_EQ(c->time_base.num, 1);
    EXPECT_EQ(c->time_base.den, 48000);
    EXPECT_EQ(c->ticks_per_frame, 1602);
    EXPECT_EQ(c->framerate.num, 30000);
    EXPECT_EQ(c->framerate.den, 1001);
    EXPECT_EQ(c->gop_size, 30);  // one second
    EXPECT_EQ(c->max_b_frames, 2);
    EXPECT_EQ(c->color_range, AVCOL_RANGE_JPEG);
    EXPECT_EQ(enc.CodecId(), AV_CODEC_ID_MPEG4);

    // The default window of 4.09 seconds holds 4.09 * 29.97 = 122.6 frames, which gives 123.
    p.gop = 0;  // the window length decides
    TestFFmpegEnc window(p, nullptr, "mpeg4");
    EXPECT_EQ(window.context()->gop_size, 123);
}

TEST_F(VEncFFmpegTest, AFormatTheCodecLacksFallsBackToItsFirst) {
    TestFFmpegEnc enc(params(AV_PIX_FMT_YUV422P), nullptr, "mpeg4");
    // One attempt only: a format the codec doesn't list is replaced before opening, not tried and
    // refused.
    ASSERT_EQ(enc.tried.size(), 1u);
    EXPECT_EQ(enc.tried[0], AV_PIX_FMT_YUV420P);
    EXPECT_EQ(enc.PixelFormat(), AV_PIX_FMT_YUV420P);
}

TEST_F(VEncFFmpegTest, AFailedOpenTriesTheNextFormat) {
    TestFFmpegEnc enc(params(AV_PIX_FMT_YUV420P), nullptr, "libx264", {AV_PIX_FMT_YUV420P});
    ASSERT_EQ(enc.tried.size(), 2u);
    EXPECT_EQ(enc.tried[0], AV_PIX_FMT_YUV420P);
    // Which format comes second is left open, since it depends on libx264's list in the FFmpeg
    // build. What matters is that both getters below report the one that did open.
    EXPECT_NE(enc.tried[1], AV_PIX_FMT_YUV420P);
    EXPECT_EQ(enc.PixelFormat(), enc.tried[1]);
    EXPECT_EQ(enc.encoder_pix_fmt(), enc.tried[1]);
}

TEST_F(VEncFFmpegTest, WhenNoFormatOpensTheErrorPassesOn) {
    try {
        // The exception leaves the constructor, so no object exists afterwards and the line below
        // runs only if the opening wrongly succeeded.
        TestFFmpegEnc enc(params(AV_PIX_FMT_YUV420P), nullptr, "mpeg4", {}, true);
        ADD_FAILURE() << "opened";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "refused");
    }
}

TEST_F(VEncFFmpegTest, UnknownEncoderName) {
    try {
        TestFFmpegEnc enc(params(AV_PIX_FMT_YUV420P), nullptr, "no_such_encoder");
        ADD_FAILURE() << "opened";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("\"No Video Encoder Found For AVCodecID: no_such_encoder\""),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(VEncFFmpegTest, SendReceiveLoopDeliversEveryFrame) {
    // libx264 with B-frames holds pictures back until the end of the window.
    VEncParams p = params(AV_PIX_FMT_YUV420P);
    p.maxBFrames = 2;
    Queue q(100);
    TestFFmpegEnc enc(p, &q, "libx264");
    // A step of 1600 ticks is one frame at 30 fps in the 48000 time base, the duration expected of
    // each output frame below.
    for (int i = 0; i < 12; ++i) enc.Encode(codecs_test::raw_frame(source(), kLavcFrameSize, i, i * 1600));
    size_t const before_end = static_cast<size_t>(q.Count());
    EXPECT_LT(before_end, 12u);
    // A null frame ends the window and brings out the pictures still held back.
    enc.Encode(nullptr);
    auto const frames = codecs_test::drain(q);
    ASSERT_EQ(frames.size(), 12u);
    EXPECT_TRUE(frames[0]->flags & AP_FRAME_KEY);
    for (auto const& f : frames) {
        EXPECT_EQ(f->mediaIndex, 2);
        EXPECT_EQ(f->dur, 1600u);
        // B-frames are coded after a later picture they refer to, so decoding order differs from
        // display order, but no frame may be due for display before it's decoded.
        EXPECT_LE(f->dts, f->pts);
    }
    codecs_test::ScratchDir dir;
    std::string const path = dir.path("ff.h264");
    vusk_test::write_file(path, codecs_test::concat(frames));
    auto const stream = codecs_test::probe_stream(path);
    EXPECT_EQ(stream.at("codec_name"), "h264");
    EXPECT_EQ(stream.at("width"), std::to_string(kLavcW));

    // The caller owns the returned info, hence the unique_ptr.
    std::unique_ptr<APVideoCodecInfo> const vi(enc.GetOutputCodecInfo());
    EXPECT_EQ(vi->codecID, AV_CODEC_ID_H264);
    EXPECT_EQ(vi->codec4CC, 0x6D703476u);
    EXPECT_EQ(vi->mediaIndex, 2);

    // FFmpeg's libx264 cannot be flushed, so the ended encoder is not re-used.
    ASSERT_FALSE(enc.context()->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH);
    Queue next(10);
    VEncFactory factory(4, &next);
    // The encoder lives on the stack, so the shared_ptr gets a deleter that does nothing; the
    // default one would delete it a second time.
    std::shared_ptr<VEnc> const borrowed(&enc, [](VEnc*) {});
    EXPECT_FALSE(factory.refurbish(borrowed, p));
}

// With nothing encoded yet there's nothing to flush, so the opened encoder can be taken over. It
// then belongs to index 4 and the new queue, and the old queue must stay empty.
TEST_F(VEncFFmpegTest, AnUnusedEncoderCanBeRefurbished) {
    Queue q(10);
    TestFFmpegEnc enc(params(AV_PIX_FMT_YUV420P), &q, "mpeg4");
    Queue next(10);
    VEncFactory factory(4, &next);
    std::shared_ptr<VEnc> const borrowed(&enc, [](VEnc*) {});
    EXPECT_TRUE(factory.refurbish(borrowed, params(AV_PIX_FMT_YUV420P)));
    EXPECT_EQ(enc.output_index(), 4);
    enc.Encode(codecs_test::raw_frame(source(), kLavcFrameSize, 0, 0));
    enc.Encode(nullptr);
    EXPECT_EQ(next.Count(), 1);
    EXPECT_EQ(q.Count(), 0);
    codecs_test::drain(next);
}

TEST_F(VEncFFmpegTest, EmptyWindowWithoutContextLogs) {
    Queue q(10);
    TestFFmpegEnc enc(params(AV_PIX_FMT_YUV420P), &q, nullptr);
    enc.Encode(nullptr);
    EXPECT_TRUE(logged("No video in slice"));
    EXPECT_EQ(q.Count(), 0);
    // Without a context there's no format to report, so the answer is -1, with a log line in place
    // of a crash.
    EXPECT_EQ(enc.PixelFormat(), -1);
    EXPECT_TRUE(logged("this->ctx_"));
}

}  // namespace
