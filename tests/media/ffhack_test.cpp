/*
 * Checks the thin C++ owners around FFmpeg's frames, packets, buffer references and bit-stream
 * filters, plus the raw picture dump. The ownership tests count references on the underlying
 * buffer and compare data pointers, so a lost, extra or needlessly copied reference shows as a
 * wrong number. Picture tests go through one route: build a patterned picture, run the operation,
 * then compare the bytes packed without padding and the descriptive fields. Failure paths also
 * read the captured log, so those fixtures build on the log capture fixture and run its set-up
 * before their own. The hardware tests need no GPU, since they stop before a surface is handed
 * out.
 */
#include "media/ffhack.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavcodec/codec_par.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "ffmpeg_test_support.h"
#include "support/test_support.h"

namespace {

using quarlo::AvBufferRef;
using quarlo::AvFrm;
using quarlo::AvPkt;
using vusk_test::fill_pattern;
using quarlo_test::LogCaptureTest;

// The picture bytes packed without padding, as a raw video file holds them.
std::vector<uint8_t> packed(AVFrame const& f) {
    auto const fmt = static_cast<AVPixelFormat>(f.format);
    // Alignment 1 means rows follow each other without gaps. A 35x21 YUV420P picture takes 35*21 +
    // 2*18*11 = 1131 bytes, because odd chroma sizes round up.
    int const size = av_image_get_buffer_size(fmt, f.width, f.height, 1);
    EXPECT_GT(size, 0);
    std::vector<uint8_t> out(static_cast<size_t>(size));
    av_image_copy_to_buffer(out.data(), size, f.data, f.linesize, fmt, f.width, f.height, 1);
    return out;
}

// The frame gets a buffer with 64-byte line alignment, so narrow pictures carry padding that
// packed() has to drop. The properties differ from the defaults of an empty frame, so one that
// gets lost in a copy is noticed. Other tests compare against the pts of 4242 literally; change
// both together.
AvFrm make_picture(AVPixelFormat fmt, int w, int h, int seed) {
    AvFrm f;
    EXPECT_GT(f.alloc_video_buffers(fmt, w, h, 64), 0);
    fill_pattern(f, seed);
    f.pts = 4242;
    f.key_frame = 1;
    f.pict_type = AV_PICTURE_TYPE_I;
    f.sample_aspect_ratio = AVRational{16, 15};
    f.colorspace = AVCOL_SPC_BT2020_NCL;
    f.color_range = AVCOL_RANGE_MPEG;
    f.color_primaries = AVCOL_PRI_BT2020;
    f.color_trc = AVCOL_TRC_ARIB_STD_B67;
    f.chroma_location = AVCHROMA_LOC_TOPLEFT;
    return f;
}

// Compares the description only, not pixels or buffers. The aspect ratio goes through av_cmp_q,
// which compares values, so 16/15 and 32/30 would count as equal. EXPECT rather than ASSERT
// reports every differing field in one run.
void expect_same_properties(AVFrame const& a, AVFrame const& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.pts, b.pts);
    EXPECT_EQ(a.key_frame, b.key_frame);
    EXPECT_EQ(a.pict_type, b.pict_type);
    EXPECT_EQ(av_cmp_q(a.sample_aspect_ratio, b.sample_aspect_ratio), 0);
    EXPECT_EQ(a.colorspace, b.colorspace);
    EXPECT_EQ(a.color_range, b.color_range);
    EXPECT_EQ(a.color_primaries, b.color_primaries);
    EXPECT_EQ(a.color_trc, b.color_trc);
    EXPECT_EQ(a.chroma_location, b.chroma_location);
}

// ---------------------------------------------------------------------------
// Frames

TEST(AvFrm, EmptyFrameIsNoKeyFrameWithUnsetDescription) {
    AvFrm f;
    EXPECT_EQ(f.width, 0);
    EXPECT_EQ(f.height, 0);
    EXPECT_EQ(f.format, AV_PIX_FMT_NONE);
    EXPECT_EQ(f.key_frame, 0);
    EXPECT_EQ(f.pict_type, AV_PICTURE_TYPE_NONE);
    EXPECT_EQ(f.sample_aspect_ratio.num, 0);
    // 0/1 is FFmpeg's way to say the aspect ratio is unknown; the denominator stays nonzero so the
    // ratio can still be used in arithmetic.
    EXPECT_EQ(f.sample_aspect_ratio.den, 1);
    EXPECT_EQ(f.color_range, AVCOL_RANGE_UNSPECIFIED);
    EXPECT_EQ(f.color_primaries, AVCOL_PRI_UNSPECIFIED);
    EXPECT_EQ(f.color_trc, AVCOL_TRC_UNSPECIFIED);
    EXPECT_EQ(f.colorspace, AVCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(f.chroma_location, AVCHROMA_LOC_UNSPECIFIED);
    EXPECT_EQ(f.pts, AV_NOPTS_VALUE);
    EXPECT_EQ(f.data[0], nullptr);
    EXPECT_EQ(f.buf[0], nullptr);
    // extended_data has to point at this very object's data array, not at that of some other
    // frame.
    EXPECT_EQ(f.extended_data, f.data);
}

TEST(AvFrm, CopiesAndAssignmentsShareReferenceCountedBuffers) {
    AvFrm f = make_picture(AV_PIX_FMT_YUV420P, 64, 36, 1);
    auto const pixels = packed(f);
    {
        AvFrm copy(f);
        AvFrm assigned;
        assigned = f;
        // A plain library frame takes its own reference and is freed before the checks, so
        // from_raw can pass only if it holds a reference independent of raw.
        AVFrame* raw = av_frame_alloc();
        av_frame_ref(raw, &f);
        AvFrm from_raw(*raw);
        av_frame_free(&raw);

        for (AvFrm const* other : {&copy, &assigned, &from_raw}) {
            EXPECT_EQ(other->data[0], f.data[0]);
            // Every holder has its own AVBufferRef, so the shared AVBuffer behind them is what
            // gets compared.
            EXPECT_EQ(other->buf[0]->buffer, f.buf[0]->buffer);
            expect_same_properties(*other, f);
        }
        // Four holders: f, copy, assigned and from_raw. A fifth would mean that the freed raw
        // frame, or a temporary, left a reference behind.
        EXPECT_EQ(av_buffer_get_ref_count(f.buf[0]), 4);

        // Reassigning drops the old reference.
        assigned = AvFrm();
        EXPECT_EQ(assigned.data[0], nullptr);
        EXPECT_EQ(av_buffer_get_ref_count(f.buf[0]), 3);
    }
    // Leaving the scope destroyed the three copies, so f is the sole owner again and its pixels
    // must not have changed.
    EXPECT_EQ(av_buffer_get_ref_count(f.buf[0]), 1);
    EXPECT_EQ(packed(f), pixels);
}

TEST(AvFrm, SelfAssignmentLeavesFrameUnchanged) {
    AvFrm f = make_picture(AV_PIX_FMT_NV12, 32, 16, 2);
    uint8_t* const data = f.data[0];
    AvFrm& alias = f;
    // An assignment that released the target before reading the source would lose the picture
    // here, since both are the same object.
    f = alias;
    // The cast offers the same object as a plain AVFrame, so the self-check must also work when
    // the source arrives by its base type.
    f = static_cast<AVFrame const&>(alias);
    EXPECT_EQ(f.data[0], data);
    // A count of 1 shows that self-assignment neither dropped the buffer nor took an extra
    // reference.
    EXPECT_EQ(av_buffer_get_ref_count(f.buf[0]), 1);
    EXPECT_EQ(f.pts, 4242);

    AvPkt p;
    ASSERT_EQ(av_new_packet(&p, 10), 0);
    uint8_t* const payload = p.data;
    AvPkt& palias = p;
    // Packets follow the same rule as frames, again once by wrapper type and once by base type.
    p = palias;
    p = static_cast<AVPacket const&>(palias);
    EXPECT_EQ(p.data, payload);
    EXPECT_EQ(p.size, 10);
    EXPECT_EQ(av_buffer_get_ref_count(p.buf), 1);
}

TEST(AvFrm, CopyWithoutDataKeepsShapeAndProperties) {
    // Only the description is set; there are no planes to share or duplicate. Copying must carry
    // the fields over without allocating a 1920x1080 picture.
    AvFrm video;
    video.width = 1920;
    video.height = 1080;
    video.format = AV_PIX_FMT_P010LE;
    video.pts = 99;
    video.color_trc = AVCOL_TRC_SMPTE2084;
    av_dict_set(&video.metadata, "lavfi.key", "value", 0);
    AvFrm vcopy(video);
    EXPECT_EQ(vcopy.data[0], nullptr);
    EXPECT_EQ(vcopy.buf[0], nullptr);
    EXPECT_EQ(vcopy.width, 1920);
    EXPECT_EQ(vcopy.height, 1080);
    EXPECT_EQ(vcopy.format, AV_PIX_FMT_P010LE);
    EXPECT_EQ(vcopy.pts, 99);
    EXPECT_EQ(vcopy.color_trc, AVCOL_TRC_SMPTE2084);
    AVDictionaryEntry const* e = av_dict_get(vcopy.metadata, "lavfi.key", nullptr, 0);
    // ASSERT, because the next check dereferences the entry.
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "value");

    AvFrm audio;
    audio.format = AV_SAMPLE_FMT_FLTP;
    audio.nb_samples = 1024;
    av_channel_layout_default(&audio.ch_layout, 6);
    AvFrm acopy;
    // The audio half goes through assignment where the video half used the copy constructor, so
    // both ways are covered for frames without data.
    acopy = audio;
    EXPECT_EQ(acopy.nb_samples, 1024);
    EXPECT_EQ(acopy.format, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(av_channel_layout_compare(&acopy.ch_layout, &audio.ch_layout), 0);
}

TEST(AvFrm, CopyOfForeignDataOwnsItsOwnCopy) {
    int const w = 35, h = 21;
    std::vector<uint8_t> bytes(static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1)));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
    AvFrm foreign;
    // av_image_fill_arrays only points the planes into bytes and leaves buf empty, so the frame
    // does not own its memory. A copy cannot add a reference here and has to duplicate the pixels.
    ASSERT_GT(av_image_fill_arrays(foreign.data, foreign.linesize, bytes.data(), AV_PIX_FMT_YUV420P, w, h, 1), 0);
    foreign.width = w;
    foreign.height = h;
    foreign.format = AV_PIX_FMT_YUV420P;
    foreign.pts = 7;

    AvFrm copy(foreign);
    ASSERT_NE(copy.buf[0], nullptr);
    EXPECT_NE(copy.data[0], bytes.data());
    EXPECT_EQ(copy.pts, 7);
    EXPECT_EQ(packed(copy), bytes);
    std::vector<uint8_t> const before = bytes;
    // Overwriting the source shows that the copy no longer depends on it. Assigning the same size
    // keeps the vector's storage, so the pointers in foreign stay valid.
    bytes.assign(bytes.size(), 0);
    EXPECT_EQ(packed(copy), before);
}

TEST(AvFrm, MakeWritableGivesOwnBuffersAndKeepsPixels) {
    // Foreign data becomes reference-counted.
    std::vector<uint8_t> bytes(static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_NV12, 16, 8, 1)), 0x5a);
    AvFrm foreign;
    av_image_fill_arrays(foreign.data, foreign.linesize, bytes.data(), AV_PIX_FMT_NV12, 16, 8, 1);
    foreign.width = 16;
    foreign.height = 8;
    foreign.format = AV_PIX_FMT_NV12;
    foreign.pts = 3;
    // No buffer reference exists here, so making the frame writable means moving the pixels into a
    // newly allocated buffer while pts and the other fields stay.
    EXPECT_EQ(foreign.make_writable(), 0);
    ASSERT_NE(foreign.buf[0], nullptr);
    EXPECT_NE(foreign.data[0], bytes.data());
    EXPECT_EQ(foreign.pts, 3);
    EXPECT_EQ(packed(foreign), bytes);
    // A write through the frame must land in the new buffer and leave the vector's first byte at
    // 0x5a.
    foreign.data[0][0] = 1;
    EXPECT_EQ(bytes[0], 0x5a);

    // Shared buffers are copied; the other holder keeps its picture.
    AvFrm a = make_picture(AV_PIX_FMT_YUV420P, 32, 18, 5);
    AvFrm b(a);
    auto const pixels = packed(a);
    // Before this call a and b share one buffer with a count of 2. Afterwards b has its own and a
    // is back at 1.
    EXPECT_EQ(b.make_writable(), 0);
    EXPECT_NE(b.data[0], a.data[0]);
    EXPECT_EQ(av_buffer_get_ref_count(a.buf[0]), 1);
    EXPECT_EQ(packed(b), pixels);
    // Flipping all bits changes the byte whatever it was, so a buffer that was still shared would
    // show up in a.
    b.data[0][0] ^= 0xff;
    EXPECT_EQ(packed(a), pixels);
    expect_same_properties(a, b);
}

TEST(AvFrm, DeepCopyCopiesPixelsSamplesAndProperties) {
    // Odd size with two bytes per sample: luma rows hold 70 bytes, chroma rows 36, and 4:2:2 keeps
    // all 21 chroma rows.
    AvFrm picture = make_picture(AV_PIX_FMT_YUV422P10LE, 35, 21, 9);
    // deep_copy returns a pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<AvFrm> copy(picture.deep_copy());
    ASSERT_NE(copy->buf[0], nullptr);
    // Unlike the copy constructor, deep_copy must not share the buffer even though the source is
    // reference-counted.
    EXPECT_NE(copy->buf[0]->buffer, picture.buf[0]->buffer);
    EXPECT_EQ(packed(*copy), packed(picture));
    expect_same_properties(*copy, picture);

    AvFrm audio;
    audio.format = AV_SAMPLE_FMT_S16;
    audio.nb_samples = 480;
    audio.sample_rate = 48000;
    av_channel_layout_default(&audio.ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(&audio, 0), 0);
    // S16 is interleaved, so everything lies in data[0]: 480 samples * 2 channels * 2 bytes = 1920
    // bytes.
    for (int i = 0; i < 480 * 2 * 2; ++i) audio.data[0][i] = static_cast<uint8_t>(i);
    std::unique_ptr<AvFrm> acopy(audio.deep_copy());
    ASSERT_NE(acopy->data[0], nullptr);
    EXPECT_NE(acopy->data[0], audio.data[0]);
    EXPECT_EQ(acopy->ch_layout.nb_channels, 2);
    EXPECT_EQ(std::memcmp(acopy->data[0], audio.data[0], 480 * 2 * 2), 0);

    // Nothing the library can allocate: a copy of the shape only.
    AvFrm shape;
    // VAAPI marks surfaces in hardware and has no memory layout to allocate, so the result carries
    // format, size and pts but no planes.
    shape.format = AV_PIX_FMT_VAAPI;
    shape.width = 64;
    shape.height = 32;
    shape.pts = 12;
    std::unique_ptr<AvFrm> scopy(shape.deep_copy());
    EXPECT_EQ(scopy->data[0], nullptr);
    EXPECT_EQ(scopy->format, AV_PIX_FMT_VAAPI);
    EXPECT_EQ(scopy->pts, 12);
}

TEST(AvFrm, AllocVideoBuffersLaysOutOnePaddedBuffer) {
    struct Case {
        AVPixelFormat fmt;
        int w, h, align;
    };
    for (Case c : {Case{AV_PIX_FMT_YUV420P, 35, 21, 1}, Case{AV_PIX_FMT_YUV420P, 35, 21, 64},
                   Case{AV_PIX_FMT_NV12, 1920, 1080, 64}, Case{AV_PIX_FMT_RGB24, 7, 3, 64}}) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.fmt)) + " align " + std::to_string(c.align));
        AvFrm f;
        int const size = f.alloc_video_buffers(c.fmt, c.w, c.h, c.align);
        EXPECT_EQ(size, av_image_get_buffer_size(c.fmt, c.w, c.h, c.align));
        ASSERT_NE(f.buf[0], nullptr);
        // The returned size covers the picture alone, while the buffer has 64 bytes more. For 7x3
        // RGB24 at alignment 64, rows of 21 bytes grow to 64, giving a size of 192 and a buffer of
        // 256.
        EXPECT_EQ(f.buf[0]->size, static_cast<size_t>(size) + 64);
        EXPECT_EQ(f.data[0], f.buf[0]->data);
        EXPECT_EQ(f.format, c.fmt);
        EXPECT_EQ(f.width, c.w);
        EXPECT_EQ(f.height, c.h);
        for (int p = 0; p < av_pix_fmt_count_planes(c.fmt); ++p) EXPECT_EQ(f.linesize[p] % c.align, 0);
        // A second allocation replaces the first buffer (no leak under LSan).
        EXPECT_EQ(f.alloc_video_buffers(c.fmt, c.w, c.h, c.align), size);
        // The pattern is written over the full linesize of each row, so a second buffer smaller
        // than its line sizes promise would be overrun and show under a memory checker.
        fill_pattern(f, 1);
    }
    AvFrm bad;
    // A format without a layout must give a negative result and leave the frame without a buffer.
    EXPECT_LT(bad.alloc_video_buffers(AV_PIX_FMT_NONE, 16, 16, 1), 0);
    EXPECT_EQ(bad.buf[0], nullptr);
}

// ---------------------------------------------------------------------------
// Hardware paths. No GPU here: a device context that is allocated but never
// opened gives a frames context whose description can be checked, and from
// which no surface can be taken.

class HwFrames : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Allocated only: av_hwdevice_ctx_init is never called, so no device node is opened.
        device_.reset(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_DRM));
        if (!device_) VUSK_MISSING_PEER() << "no DRM hardware device type in this FFmpeg";
        frames_.reset(av_hwframe_ctx_alloc(device_.get()));
        ASSERT_TRUE(frames_);
        // The library keeps the frames context in the data of the buffer reference. Its fields can
        // be written freely here since av_hwframe_ctx_init is not called.
        auto* ctx = reinterpret_cast<AVHWFramesContext*>(frames_.get()->data);
        ctx->format = AV_PIX_FMT_DRM_PRIME;
        ctx->sw_format = AV_PIX_FMT_NV12;
        // Format and size match the 64x32 NV12 pictures the tests build, so an upload gets past
        // the comparison unless a test changes these fields.
        ctx->width = 64;
        ctx->height = 32;
    }
    // Members are destroyed in reverse order, so the frames context goes before the device. It
    // also holds a device reference of its own.
    AvBufferRef device_;
    AvBufferRef frames_;
};

TEST_F(HwFrames, SoftwareFrameIsLeftAloneByDownload) {
    AvFrm f = make_picture(AV_PIX_FMT_NV12, 64, 32, 3);
    uint8_t* const data = f.data[0];
    // Without a hardware context there is nothing to download; the call reports success and keeps
    // the same buffer.
    EXPECT_EQ(f.hwframe_transfer_data(), 0);
    EXPECT_EQ(f.data[0], data);
    EXPECT_EQ(f.hw_frames_ctx, nullptr);
    EXPECT_EQ(f.sw_pix_fmt(), AV_PIX_FMT_NV12);
}

TEST_F(HwFrames, HardwareFrameReportsSoftwareFormatAndKeepsOwnContext) {
    AvFrm f;
    f.format = AV_PIX_FMT_DRM_PRIME;
    f.width = 64;
    f.height = 32;
    // The frame takes over a new reference and releases it when it is destroyed; frames_ keeps its
    // own.
    f.hw_frames_ctx = av_buffer_ref(frames_.get());
    // The two queries differ for hardware frames: get_pix_fmt gives the surface format, sw_pix_fmt
    // the pixel layout recorded in the frames context.
    EXPECT_EQ(f.get_pix_fmt(), AV_PIX_FMT_DRM_PRIME);
    EXPECT_EQ(f.sw_pix_fmt(), AV_PIX_FMT_NV12);
    // Another reference to the very same context: nothing to do.
    EXPECT_EQ(f.hwupload(frames_.get()), 0);
    // Here the argument is the frame's own reference, so releasing it before use would leave a
    // dangling pointer.
    EXPECT_EQ(f.hwupload(f.hw_frames_ctx), 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(HwFrames, UploadRejectsMissingOrMismatchingContext) {
    AvFrm f = make_picture(AV_PIX_FMT_NV12, 64, 32, 4);
    auto const pixels = packed(f);
    EXPECT_EQ(f.hwupload(nullptr), AVERROR(ENOSYS));
    EXPECT_TRUE(logged("QZ_ASSERT(hw_frames_ctx) failed"));

    struct Case {
        AVPixelFormat sw_format;
        int w, h;
    };
    auto* ctx = reinterpret_cast<AVHWFramesContext*>(frames_.get()->data);
    // Each case breaks exactly one of the fields that must agree with the 64x32 NV12 frame: the
    // software format, the width, then the height.
    for (Case c : {Case{AV_PIX_FMT_P010LE, 64, 32}, Case{AV_PIX_FMT_NV12, 128, 32}, Case{AV_PIX_FMT_NV12, 64, 16}}) {
        // The log is emptied each round, so the message found below belongs to this case.
        clear();
        ctx->sw_format = c.sw_format;
        ctx->width = c.w;
        ctx->height = c.h;
        EXPECT_EQ(f.hwupload(frames_.get()), AVERROR(ENOSYS));
        EXPECT_TRUE(logged("QZ_ASSERT(false) failed"));
    }
    // After four refusals the frame must still be the same software picture, with no context
    // attached and no pixel changed.
    EXPECT_EQ(f.hw_frames_ctx, nullptr);
    EXPECT_EQ(f.format, AV_PIX_FMT_NV12);
    EXPECT_EQ(packed(f), pixels);
}

TEST_F(HwFrames, UploadWithoutSurfaceFailsAndKeepsSoftwareFrame) {
    AvFrm f = make_picture(AV_PIX_FMT_NV12, 64, 32, 6);
    uint8_t* const data = f.data[0];
    // The description matches, so the upload goes on to ask for a surface, which an uninitialised
    // context cannot give. An error other than ENOSYS tells this apart from a refusal up front.
    int const err = f.hwupload(frames_.get());
    EXPECT_LT(err, 0);
    EXPECT_NE(err, AVERROR(ENOSYS));
    EXPECT_TRUE(logged("QZ_ASSERT(!err) failed"));
    EXPECT_EQ(f.hw_frames_ctx, nullptr);
    // The software picture may be replaced only after a successful transfer, so the old plane
    // pointer must survive the failure.
    EXPECT_EQ(f.data[0], data);
    EXPECT_EQ(f.pts, 4242);
}

TEST(MakeHwFramesCtx, NullDeviceGivesEmptyResult) {
    EXPECT_FALSE(quarlo::make_hwframes_ctx(nullptr, 1920, 1080));
}

// ---------------------------------------------------------------------------
// Packets and buffer references

TEST(AvPkt, EmptyPacketHasLibraryDefaults) {
    AvPkt p;
    EXPECT_EQ(p.pts, AV_NOPTS_VALUE);
    EXPECT_EQ(p.dts, AV_NOPTS_VALUE);
    EXPECT_EQ(p.pos, -1);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.size, 0);
    EXPECT_EQ(p.buf, nullptr);
    EXPECT_EQ(p.side_data_elems, 0);
}

TEST(AvPkt, CopiesSharePayloadAndReleaseOnReassign) {
    AvPkt p;
    ASSERT_EQ(av_new_packet(&p, 100), 0);
    std::memset(p.data, 0x42, 100);
    p.pts = 90000;
    p.flags = AV_PKT_FLAG_KEY;
    // Side data is held apart from the payload buffer, so a copy has to bring it along separately.
    uint8_t* side = av_packet_new_side_data(&p, AV_PKT_DATA_NEW_EXTRADATA, 4);
    ASSERT_NE(side, nullptr);
    {
        AvPkt copy(p);
        AvPkt assigned;
        assigned = p;
        for (AvPkt const* q : {&copy, &assigned}) {
            EXPECT_EQ(q->data, p.data);
            EXPECT_EQ(q->size, 100);
            EXPECT_EQ(q->pts, 90000);
            EXPECT_EQ(q->flags, AV_PKT_FLAG_KEY);
            EXPECT_EQ(q->side_data_elems, 1);
        }
        // p, copy and assigned hold the payload. Assigning an empty packet below drops one of the
        // three.
        EXPECT_EQ(av_buffer_get_ref_count(p.buf), 3);
        assigned = AvPkt();
        EXPECT_EQ(assigned.size, 0);
        EXPECT_EQ(av_buffer_get_ref_count(p.buf), 2);
    }
    EXPECT_EQ(av_buffer_get_ref_count(p.buf), 1);
}

TEST(AvPkt, CopyOfForeignPayloadOwnsItsBytes) {
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i);
    AVPacket* raw = av_packet_alloc();
    // The payload is a stack array without a buffer reference, so the copy has to allocate.
    // Freeing raw leaves the array alone for the same reason.
    raw->data = bytes;
    raw->size = 32;
    raw->dts = 5;
    AvPkt copy(*raw);
    av_packet_free(&raw);
    ASSERT_NE(copy.buf, nullptr);
    EXPECT_NE(copy.data, bytes);
    EXPECT_EQ(copy.size, 32);
    EXPECT_EQ(copy.dts, 5);
    EXPECT_EQ(std::memcmp(copy.data, bytes, 32), 0);
}

TEST(AvBufferRef, CopyAddsReferenceMoveTransfersResetReleases) {
    AvBufferRef a(av_buffer_alloc(16));
    ASSERT_TRUE(a);
    AVBuffer* const buffer = a.get()->buffer;
    AvBufferRef b(a);
    EXPECT_EQ(b.get()->buffer, buffer);
    EXPECT_EQ(av_buffer_get_ref_count(a.get()), 2);
    // A move hands the reference over: the source becomes empty and the count stays at 2.
    AvBufferRef c(std::move(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(av_buffer_get_ref_count(a.get()), 2);
    AvBufferRef d;
    d = c;
    EXPECT_EQ(av_buffer_get_ref_count(a.get()), 3);
    // Move assignment releases the reference d already held and takes c's, so the count falls from
    // 3 to 2.
    d = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_EQ(av_buffer_get_ref_count(a.get()), 2);
    d.reset();
    EXPECT_FALSE(d);
    EXPECT_EQ(av_buffer_get_ref_count(a.get()), 1);
}

// ---------------------------------------------------------------------------
// Bit-stream filters

class AvBsf : public LogCaptureTest {};

TEST_F(AvBsf, OpenAndInitRefuseWhatTheyCannotDo) {
    quarlo::AVBSF bsf;
    // An empty or null name is refused without a log line, unlike an unknown name, which is logged
    // further down.
    EXPECT_FALSE(bsf.open(""));
    EXPECT_FALSE(bsf.open(nullptr));
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(bsf.ctx, nullptr);

    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    // init needs a filter that was opened before; without a context it returns false.
    EXPECT_FALSE(bsf.init(*par, AVRational{1, 90000}));

    EXPECT_FALSE(bsf.open("no_such_filter"));
    EXPECT_TRUE(logged("av_bsf_get_by_name failed: no_such_filter"));
    EXPECT_EQ(bsf.ctx, nullptr);

    // A filter that does not take this codec fails to initialise.
    clear();
    quarlo::AVBSF adts;
    ASSERT_TRUE(adts.open("aac_adtstoasc"));
    // aac_adtstoasc accepts AAC only, so opening it works and the H.264 parameters are turned down
    // at initialisation.
    EXPECT_FALSE(adts.init(*par, AVRational{1, 90000}));
    EXPECT_TRUE(logged("av_bsf_init failed: "));
    avcodec_parameters_free(&par);
}

TEST_F(AvBsf, OpenedFilterPassesPackets) {
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = 64;
    par->height = 32;

    quarlo::AVBSF bsf;
    ASSERT_TRUE(bsf.open("null"));
    // Opening again replaces the context without leaking the first one.
    ASSERT_TRUE(bsf.open("null"));
    ASSERT_TRUE(bsf.init(*par, AVRational{1, 90000}));
    // The parameters can go right after init, because the filter context keeps its own copy;
    // par_in is still read below.
    avcodec_parameters_free(&par);
    EXPECT_EQ(bsf.ctx->time_base_in.den, 90000);
    EXPECT_EQ(bsf.ctx->par_in->width, 64);

    AvPkt in;
    ASSERT_EQ(av_new_packet(&in, 8), 0);
    std::memcpy(in.data, "\x00\x00\x00\x01\x09\xf0\x00\x00", 8);
    in.pts = 3000;
    // On success the filter takes over the packet's contents and leaves in blank, so later checks
    // look at out only.
    ASSERT_EQ(av_bsf_send_packet(bsf.ctx, &in), 0);
    AvPkt out;
    ASSERT_EQ(av_bsf_receive_packet(bsf.ctx, &out), 0);
    EXPECT_EQ(out.size, 8);
    EXPECT_EQ(out.pts, 3000);
    EXPECT_EQ(std::memcmp(out.data, "\x00\x00\x00\x01\x09\xf0\x00\x00", 8), 0);
}

// ---------------------------------------------------------------------------
// Raw plane dumps, checked against the raw video files ffmpeg writes.

class Save : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        char tmpl[] = "/tmp/vusk_save_XXXXXX";
        // mkdtemp writes the final name into its argument, which is why the template is a writable
        // array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // dir_ stays empty when the folder could not be made, and nothing may be removed then.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        LogCaptureTest::TearDown();
    }

    static std::vector<uint8_t> read_all(std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_;
};

TEST_F(Save, WritesTheBytesOfARawVideoFile) {
    int const w = 35, h = 21;  // odd: rounded-up chroma and padded rows
    char const* const names[] = {"yuv420p", "nv12",  "p010le", "yuv422p10le", "yuv444p",
                                 "rgb24",   "yuyv422", "gbrp", "yuva420p",    "monob"};
    // One ffmpeg run writes the picture in every format, one output each.
    std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=35x21:rate=1";
    for (char const* name : names) {
        // The output options stand before each file name and apply to that file alone, so every
        // output repeats the mapping, frame limit and format.
        cmd += std::string(" -map 0:v -frames:v 1 -pix_fmt ") + name + " -f rawvideo -y " + dir_ + "/" + name + ".raw";
    }
    int const rc = std::system(cmd.c_str());
    // The shell returns 127 when it cannot find the command; any other failure counts as a real
    // error.
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 127) VUSK_MISSING_PEER() << "ffmpeg not installed";
    ASSERT_EQ(rc, 0);
    for (char const* name : names) {
        SCOPED_TRACE(name);
        AVPixelFormat const fmt = av_get_pix_fmt(name);
        std::vector<uint8_t> const raw = read_all(dir_ + "/" + name + ".raw");
        // Confirms that ffmpeg's file is packed as expected before it serves as reference. For
        // monob, 35 pixels round up to 5 bytes a row, so 105 bytes in all.
        ASSERT_EQ(raw.size(), static_cast<size_t>(av_image_get_buffer_size(fmt, w, h, 1)));

        AvFrm f;
        ASSERT_GT(f.alloc_video_buffers(fmt, w, h, 64), 0);
        fill_pattern(f, 0x33);  // the padding must not reach the file
        uint8_t* src_data[4];
        int src_linesize[4];
        av_image_fill_arrays(src_data, src_linesize, raw.data(), fmt, w, h, 1);
        // Copies only the visible bytes of each row, so the pattern stays in the padding and would
        // be found in the dump if save wrote whole lines.
        av_image_copy(f.data, f.linesize, const_cast<uint8_t const**>(src_data), src_linesize, fmt, w, h);

        quarlo::save(f, (dir_ + "/frame_").c_str());
        // save appends the format name, width, height and extension to the given prefix.
        std::string const out_path = dir_ + "/frame_" + name + ".35.21.bin";
        ASSERT_TRUE(std::filesystem::exists(out_path));
        EXPECT_EQ(read_all(out_path), raw);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(Save, RowsLongerThanTheLineAreCutAtTheLine) {
    AvFrm f;
    // Alignment 1 gives lines of exactly 32 luma and 16 chroma bytes, with no padding to hide a
    // longer row.
    ASSERT_GT(f.alloc_video_buffers(AV_PIX_FMT_YUV420P, 32, 16, 1), 0);
    fill_pattern(f, 1);
    f.width = 40;  // wider than its lines
    quarlo::save(f, (dir_ + "/wide_").c_str());
    EXPECT_TRUE(logged("QZ_ASSERT(out_row_bytes <= src_row_bytes) failed"));
    // Rows are cut to the line size: 32*16 + 2*16*8 = 768 bytes, where a true 40x16 picture would
    // need 960.
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/wide_yuv420p.40.16.bin"), 32u * 16 + 2 * 16 * 8);
}

TEST_F(Save, UnknownFormatWritesNothing) {
    AvFrm f;
    // The format stays at AV_PIX_FMT_NONE, so neither a row size nor a file name can be derived.
    f.width = 16;
    f.height = 16;
    quarlo::save(f, (dir_ + "/none_").c_str());
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
