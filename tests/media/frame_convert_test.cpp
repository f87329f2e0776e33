// Frame records as library frames and back: wrapping raw bytes, the scaler
// (checked against the ffmpeg tool), thumbnails, row copies, census moves.
#include "media/frame_convert.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
}

#include "ffmpeg_cli_support.h"
#include "ffmpeg_test_support.h"
#include "support/test_support.h"

using quarlo::AvFrm;
using quarlo::AvFrmSpecs;
using vusk_test::Bytes;
using vusk_test::error_text;

namespace {

class FrameConvert : public quarlo_test::LogCaptureTest {};

// A raw record of n bytes that count 0, 1, 2, ...
APFrame raw_record(size_t n, bool key, int64_t pts) {
    APFrame f;
    unsigned char* p = f.data.alloc(n);
    // Byte i holds i * 7 modulo 256, so byte 37 is 3. As 7 is odd, the values repeat only after
    // 256 bytes.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 7);
    f.flags = key ? AP_FRAME_KEY : 0;
    f.pts = pts;
    return f;
}

// A full BT.709 description with square pixels leaves no colour field unset, so the scaler has
// nothing to guess from the picture's size.
std::shared_ptr<AvFrm> bt709_picture(AVPixelFormat fmt, int w, int h, uint32_t seed) {
    auto f = std::make_shared<AvFrm>(vusk_test::make_picture(fmt, w, h, seed));
    f->colorspace = AVCOL_SPC_BT709;
    f->color_primaries = AVCOL_PRI_BT709;
    f->color_trc = AVCOL_TRC_BT709;
    f->color_range = AVCOL_RANGE_MPEG;
    f->sample_aspect_ratio = AVRational{1, 1};
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------
// get_avfrm

TEST_F(FrameConvert, RawBytesAreWrappedInPlace) {
    for (bool key : {true, false}) {
        SCOPED_TRACE(key ? "key" : "not key");
        // 1280x720 YUV420P needs 921600 luma bytes plus two chroma planes of 230400, which makes
        // 1382400.
        APFrame const rec = raw_record(1382400, key, 4800);
        auto const f = quarlo::get_avfrm(rec, AV_PIX_FMT_YUV420P, 1280, 720);
        ASSERT_TRUE(f);
        // The planes point into the record at offsets 0, 921600 and 1152000. Since nothing is
        // copied or referenced, the record must outlive the frame.
        EXPECT_EQ(f->data[0], rec.data.bytes());
        EXPECT_EQ(f->data[1], rec.data.bytes() + 1280 * 720);
        EXPECT_EQ(f->data[2], rec.data.bytes() + 1280 * 720 + 640 * 360);
        EXPECT_EQ(f->linesize[0], 1280);
        EXPECT_EQ(f->linesize[1], 640);
        EXPECT_EQ(f->linesize[2], 640);
        EXPECT_EQ(f->buf[0], nullptr) << "borrowed, not referenced";
        EXPECT_EQ(f->width, 1280);
        EXPECT_EQ(f->height, 720);
        EXPECT_EQ(f->get_pix_fmt(), AV_PIX_FMT_YUV420P);
        EXPECT_EQ(f->pts, 4800);
        EXPECT_EQ(f->key_frame, key ? 1 : 0);
        // For raw bytes the record's key flag is the sole source of the picture type; without it
        // the type stays unset rather than being guessed as P or B.
        EXPECT_EQ(f->pict_type, key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE);
    }
}

TEST_F(FrameConvert, PicturesThatCannotBeLaidOverTheBytesAreRefused) {
    // 382400 bytes short of the picture. Laying planes over it would reach past the end, so the
    // call has to raise an error.
    APFrame const shorter = raw_record(1000000, false, 0);
    std::string message = error_text([&] { quarlo::get_avfrm(shorter, AV_PIX_FMT_YUV420P, 1280, 720); });
    // (The log drops every line naming FFmpeg, so the error's text tells.)
    EXPECT_NE(message.find("VEncFFmpeg: expected buffer size 1382400, received 1000000"), std::string::npos)
        << message;

    APFrame const empty;
    EXPECT_NE(error_text([&] { quarlo::get_avfrm(empty, AV_PIX_FMT_YUV420P, 16, 16); }), "");

    APVideoCodecInfo vi;
    // Not a pixel format FFmpeg knows, so no size can be worked out. The error's text then carries
    // the source file name and a separator before the message.
    vi.pixelFormat = 0xFFFF;
    vi.width = 16;
    vi.height = 16;
    APFrame const rec = raw_record(1000, false, 0);
    message = error_text([&] { quarlo::get_avfrm(rec, vi); });
    EXPECT_NE(message.find("frame_convert.cpp:"), std::string::npos) << message;
    EXPECT_NE(message.find(" - "), std::string::npos) << message;
}

TEST_F(FrameConvert, AttachedPicturesAreSharedAndMarkedFromTheRecord) {
    APFrame rec;
    rec.avfrm = std::make_shared<AvFrm>(vusk_test::make_picture(AV_PIX_FMT_NV12, 32, 16, 1));
    rec.flags = AP_FRAME_KEY;
    rec.pts = 960;
    // The request differs from the 32x16 NV12 picture in width and format but not in height.
    // Mismatches are only logged and the attached picture is still returned.
    auto const f = quarlo::get_avfrm(rec, AV_PIX_FMT_YUV420P, 64, 16);
    EXPECT_EQ(f, rec.avfrm);
    // pts, key flag and picture type are written into the shared picture itself, so every other
    // holder of it sees the change too.
    EXPECT_EQ(rec.avfrm->pts, 960);
    EXPECT_EQ(rec.avfrm->key_frame, 1);
    EXPECT_EQ(rec.avfrm->pict_type, AV_PICTURE_TYPE_I);
    EXPECT_TRUE(logged("QZ_ASSERT(avframe.width == w) failed"));
    EXPECT_FALSE(logged("QZ_ASSERT(avframe.height == h) failed"));
    EXPECT_TRUE(logged("QZ_ASSERT(avframe.get_pix_fmt() == pix_fmt) failed"));

    APVideoCodecInfo vi;
    vi.pixelFormat = AV_PIX_FMT_NV12;
    vi.width = 32;
    vi.height = 16;
    AvFrmSpecs const s = quarlo::get_specs(rec, vi);
    EXPECT_EQ(s.format, AV_PIX_FMT_NV12);
    // The attached picture has no colour fields set, so get_specs fills them in: BT.709 and
    // limited range for this 32x16 NV12 picture.
    EXPECT_EQ(s.colorspace, AVCOL_SPC_BT709) << "unset colours are guessed";
    EXPECT_EQ(s.color_range, AVCOL_RANGE_MPEG);
}

TEST_F(FrameConvert, EncoderFormLeavesAttachedPicturesAloneAndReadsItsInputDescription) {
    VEncParams params;
    params.inSpecs.format = AV_PIX_FMT_YUV422P;
    params.inSpecs.width = 8;
    params.inSpecs.height = 4;

    APFrame attached;
    attached.avfrm = std::make_shared<AvFrm>(vusk_test::make_picture(AV_PIX_FMT_YUV420P, 32, 16, 1));
    // Picture and record disagree on purpose, 5 against 6 and key flag off against on, to show
    // which side wins.
    attached.avfrm->pts = 5;
    attached.avfrm->key_frame = 0;
    attached.flags = AP_FRAME_KEY;
    attached.pts = 6;
    auto const a = quarlo::get_avfrm(attached, params);
    EXPECT_EQ(a, attached.avfrm);
    // In contrast to the overload taking a format and size, this one does not write to the
    // attached picture. The differing pts is logged and both values stay.
    EXPECT_EQ(a->pts, 5);
    EXPECT_EQ(a->key_frame, 0);
    EXPECT_TRUE(logged("QZ_ASSERT(frm.pts == frame.pts) failed"));

    // 4:2:2 halves the chroma width only: 32 luma bytes plus two planes of 4*4 give 64, which is
    // 8*4*2.
    APFrame const raw = raw_record(8 * 4 * 2, true, 7);
    auto const r = quarlo::get_avfrm(raw, params);
    EXPECT_EQ(r->get_pix_fmt(), AV_PIX_FMT_YUV422P);
    EXPECT_EQ(r->width, 8);
    EXPECT_EQ(r->linesize[1], 4);
    EXPECT_EQ(r->key_frame, 1);
}

// ---------------------------------------------------------------------------
// copy_rows

TEST(CopyRows, CopiesRowByRowWithinBothRanges) {
    struct Case {
        char const* name;
        size_t src_size, src_stride, dst_size, dst_stride;
        std::vector<int> expected;  // dst after the copy; -1 = untouched
    };
    // With unequal strides each row copies the smaller stride, then both sides advance by their
    // own. In the partial case, 10 source bytes at stride 4 end in a row of two, so a destination
    // of stride 3 gets 0-2, 4-6, then 8 and 9, and its ninth byte stays untouched.
    Case const cases[] = {
        {"equal strides: one block of the shorter range", 10, 4, 6, 4, {0, 1, 2, 3, 4, 5}},
        {"narrower destination", 12, 4, 6, 2, {0, 1, 4, 5, 8, 9}},
        {"wider destination", 6, 2, 12, 4, {0, 1, -1, -1, 2, 3, -1, -1, 4, 5, -1, -1}},
        {"partial last source row", 10, 4, 9, 3, {0, 1, 2, 4, 5, 6, 8, 9, -1}},
        {"empty source", 0, 4, 8, 4, {-1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight extra bytes of 0xEE follow the source range, so reading past its end would bring a
        // value into the destination that no case expects.
        std::vector<uint8_t> src(c.src_size + 8, 0xEE);
        for (size_t i = 0; i < c.src_size; ++i) src[i] = static_cast<uint8_t>(i);
        // The destination starts as 0xFF, a value the sources never hold, so untouched bytes can
        // be told apart. Eight more behind the range catch writes past the end.
        std::vector<uint8_t> dst(c.dst_size + 8, 0xFF);
        quarlo::copy_rows(dst.data(), dst.data() + c.dst_size, c.dst_stride, src.data(), src.data() + c.src_size,
                          c.src_stride);
        for (size_t i = 0; i < c.dst_size; ++i) {
            EXPECT_EQ(dst[i], c.expected[i] < 0 ? 0xFF : c.expected[i]) << i;
        }
        for (size_t i = c.dst_size; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xFF) << "past the end at " << i;
    }
}

// ---------------------------------------------------------------------------
// Thumbnails

TEST_F(FrameConvert, ThumbnailsArePackedWithoutPadding) {
    auto const hd = bt709_picture(AV_PIX_FMT_YUV420P, 1920, 1080, 3);
    // Width and height go in as the box to fit and come back as the size produced. The source has
    // the same shape as the box, so they stay at 1280x720.
    int w = 1280;
    int h = 720;
    APData const yuv = quarlo::make_uncompressed_thumbnail(hd, w, h, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    // ASSERT, because the memcmp below reads this many bytes from the result.
    ASSERT_EQ(yuv.size(), 1382400u);
    // The reference comes from scaling the same picture directly and packing it, so the thumbnail
    // must add nothing but the removal of padding.
    VideoScaler const scaler(1920, 1080, AV_PIX_FMT_YUV420P, 1280, 720, AV_PIX_FMT_YUV420P);
    Bytes const expected = vusk_test::packed_bytes(*scaler.Scale(hd));
    EXPECT_EQ(std::memcmp(yuv.bytes(), expected.data(), expected.size()), 0);

    // A portrait picture into a landscape box: fitted by height.
    auto const portrait = bt709_picture(AV_PIX_FMT_YUV420P, 100, 202, 4);
    w = 1280;
    h = 720;
    APData const rgb = quarlo::make_uncompressed_thumbnail(portrait, w, h, AV_PIX_FMT_RGB24);
    // 100x202 already fits into 1280x720 and is not enlarged. At three bytes a pixel the RGB24
    // result has 100*202*3 = 60600 bytes.
    EXPECT_EQ(h, 202);
    EXPECT_EQ(w % 2, 0);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(rgb.size(), static_cast<size_t>(w) * h * 3);

    for (AVPixelFormat refused : {AV_PIX_FMT_RGBA, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_VAAPI}) {
        SCOPED_TRACE(refused);
        w = 1280;
        h = 720;
        EXPECT_TRUE(quarlo::make_uncompressed_thumbnail(hd, w, h, refused).empty());
        // On refusal the caller's box must stay as it was, so the same variables can be used for
        // another attempt.
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);
    }
    // Known formats that do not pack as three planes or three bytes.
    for (AVPixelFormat unpacked : {AV_PIX_FMT_NV12, AV_PIX_FMT_RGB0, AV_PIX_FMT_UYVY422}) {
        SCOPED_TRACE(unpacked);
        // For these formats only the empty result is checked, not what becomes of the width and
        // height.
        w = 640;
        h = 360;
        EXPECT_TRUE(quarlo::make_uncompressed_thumbnail(hd, w, h, unpacked).empty());
    }
}

// ---------------------------------------------------------------------------
// VideoScaler

TEST_F(FrameConvert, ScalerMatchesFfmpegOnRawRecordsAndKeepsTheRecordFields) {
    constexpr int kW = 64, kH = 48, kFrames = 4;
    vusk_test::ScratchDir dir;
    VideoScaler const scaler(kW, kH, AV_PIX_FMT_UYVY422, 40, 30, AV_PIX_FMT_YUV420P);
    quarlo::Population::Ref const origin(*quarlo::swframes(), "Decoder", false);
    Bytes input;
    Bytes ours;
    for (int i = 0; i < kFrames; ++i) {
        APFrame rec;
        // UYVY422 takes two bytes a pixel, so each 64x48 record holds 6144 bytes.
        size_t const n = static_cast<size_t>(kW) * kH * 2;
        vusk_test::fill_noise(rec.data.alloc(n), n, static_cast<uint32_t>(i + 1));
        // The same bytes are collected for ffmpeg, so both scalers work on identical input.
        input.insert(input.end(), rec.data.bytes(), rec.data.bytes() + n);
        rec.mediaIndex = 3;
        // In the chain's time base of 1/48000, steps of 1920 are 40 ms, or 25 pictures a second.
        rec.pts = 1920 * i;
        rec.flags = (i == 0 ? AP_FRAME_KEY : 0) | AP_FRAME_INTERLACED;
        // props and the census location have to pass from the source record to the scaled one; the
        // index in tspts shows that each output belongs to its own input.
        rec.props["tspts"] = i;
        rec.popref_ = std::make_shared<quarlo::Population::Ref>(*quarlo::swframes(), "Decoder", false);
        // Scale returns a new record owned by the caller; rec is still the caller's own.
        std::unique_ptr<APFrame> const out(scaler.Scale(&rec));
        ASSERT_TRUE(out->avfrm);
        EXPECT_EQ(out->avfrm->get_pix_fmt(), AV_PIX_FMT_YUV420P);
        EXPECT_EQ(out->mediaIndex, 3);
        EXPECT_EQ(out->pts, 1920 * i);
        EXPECT_EQ(out->dts, 1920 * i);
        // Flags are rebuilt from the picture: the raw picture says nothing of
        // interlacing.
        EXPECT_EQ(out->flags, i == 0 ? AP_FRAME_KEY : 0);
        EXPECT_EQ(out->props["tspts"].asInt(), i);
        EXPECT_TRUE(out->popref_->population_.is(quarlo::swframes()));
        EXPECT_EQ(out->popref_->location(), "Decoder");
        Bytes const b = vusk_test::packed_bytes(*out->avfrm);
        ours.insert(ours.end(), b.begin(), b.end());
    }
    // Read from the scaler's own filter chain, so the command below can repeat its scale, setsar
    // and format steps. A change in the chain must be made in both places.
    std::string const desc = scaler.chain.filters_desc();
    EXPECT_EQ(desc,
              "buffer=width=64:height=48:pix_fmt=uyvy422:time_base=1/48000,scale=40:30,setsar=1,"
              "format=pix_fmts=yuv420p,buffersink");
    vusk_test::write_file(dir.path("in.raw"), input);
    ASSERT_TRUE(vusk_test::run_ffmpeg("-f rawvideo -pix_fmt uyvy422 -s 64x48 -i " + dir.path("in.raw") +
                                      " -vf \"scale=40:30,setsar=1,format=pix_fmts=yuv420p\" -f rawvideo " +
                                      dir.path("out.raw")));
    // -1 means equal in length and content. Four 40x30 YUV420P pictures make 7200 bytes on each
    // side.
    EXPECT_EQ(vusk_test::first_difference(ours, vusk_test::read_file(dir.path("out.raw"))), -1);
}

TEST_F(FrameConvert, ScalerBuildsFromAnAvFrameAndCountsTheRecord) {
    VideoScaler const scaler(32, 32, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P);
    AvFrm f = *bt709_picture(AV_PIX_FMT_YUV420P, 32, 32, 1);
    f.key_frame = 0;
    f.pict_type = AV_PICTURE_TYPE_I;
    f.interlaced_frame = 1;
    f.pts = 123;
    Json::Value meta;
    meta["a"] = 1;
    // The media index keeps its low eight bits: 0x104 is 260, and 260 - 256 gives 4.
    std::unique_ptr<APFrame> const out(scaler.Scale(&f, 0x104, nullptr, &meta));
    ASSERT_TRUE(out->avfrm);
    EXPECT_EQ(out->avfrm->width, 16);
    EXPECT_EQ(out->mediaIndex, 4);
    EXPECT_EQ(out->flags, AP_FRAME_KEY | AP_FRAME_INTERLACED);
    EXPECT_EQ(out->pts, 123);
    EXPECT_EQ(out->props, meta);
    // With no source record to take a census entry from, the scaler counts the new one under its
    // own name.
    EXPECT_EQ(out->popref_->location(), "VideoScaler::Scale");
    EXPECT_TRUE(out->popref_->population_.is(quarlo::swframes()));

    // A missing picture gives a null result and a log entry rather than an error.
    EXPECT_EQ(scaler.Scale(std::shared_ptr<AvFrm>()), nullptr);
    EXPECT_TRUE(logged("QZ_ASSERT(false) failed"));
}

// ---------------------------------------------------------------------------
// WrapFrame and census moves

TEST_F(FrameConvert, WrapFrameMarksKeyFramesAndJoinsTheSoftwareCensus) {
    struct Case {
        int key_frame;
        AVPictureType pict_type;
        int interlaced;
        uint8_t flags;
    };
    Case const cases[] = {{1, AV_PICTURE_TYPE_P, 0, AP_FRAME_KEY},
                          {-1, AV_PICTURE_TYPE_I, 0, AP_FRAME_KEY},
                          {0, AV_PICTURE_TYPE_I, 0, 0},
                          {-1, AV_PICTURE_TYPE_P, 1, AP_FRAME_INTERLACED}};
    for (auto const& c : cases) {
        auto f = bt709_picture(AV_PIX_FMT_YUV420P, 16, 16, 2);
        f->key_frame = c.key_frame;
        f->pict_type = c.pict_type;
        f->interlaced_frame = c.interlaced;
        f->pts = 48000;
        std::unique_ptr<APFrame> const rec(WrapFrame(f, 0x1FF, "Wrapper", false));
        EXPECT_EQ(rec->flags, c.flags) << c.key_frame << " " << c.pict_type;
        // The record shares the given picture instead of copying it.
        EXPECT_EQ(rec->avfrm, f);
        // 0x1FF is cut to its low eight bits.
        EXPECT_EQ(rec->mediaIndex, 0xFF);
        EXPECT_EQ(rec->pts, 48000);
        EXPECT_EQ(rec->dts, 48000);
        EXPECT_TRUE(rec->popref_->population_.is(quarlo::swframes()));
        EXPECT_EQ(rec->popref_->location(), "Wrapper");
    }
}

TEST_F(FrameConvert, SoftwareRecordsStayWhereTheyAreAndFailedUploadsChangeNothing) {
    std::unique_ptr<APFrame> const rec(WrapFrame(bt709_picture(AV_PIX_FMT_YUV420P, 16, 16, 2), 0, "Here", false));
    // Holding the census entry allows comparing its identity later: an unchanged pointer means
    // that the record was not counted anew.
    auto const census = rec->popref_;
    EXPECT_EQ(quarlo::hw_download(*rec, false), 0);
    EXPECT_EQ(rec->popref_, census);
    EXPECT_FALSE(logged("QZ_ASSERT"));

    // A software picture counted in the wrong census is reported.
    rec->popref_ = std::make_shared<quarlo::Population::Ref>(*quarlo::hwframes(), "There", false);
    // The wrong census is only logged; with no surface to fetch, the download still succeeds.
    EXPECT_EQ(quarlo::hw_download(*rec, false), 0);
    EXPECT_TRUE(logged("frame.popref_ && frame.popref_->population_.is(quarlo::swframes())"));
    rec->popref_ = census;

    AVFrame const* picture = rec->avfrm.get();
    // Without a frames context the upload fails. The record must then keep both its picture and
    // its place in the software census, because it may move only once the surface exists.
    EXPECT_EQ(quarlo::hw_upload(*rec, nullptr, false), AVERROR(ENOSYS));
    EXPECT_TRUE(logged("QZ_ASSERT(!err) failed"));
    EXPECT_EQ(rec->popref_, census);
    EXPECT_EQ(rec->avfrm.get(), picture);
    EXPECT_EQ(rec->avfrm->hw_frames_ctx, nullptr);

    // A record without an attached picture has nothing to move, so both directions succeed, even
    // an upload with a null context.
    APFrame none;
    EXPECT_EQ(quarlo::hw_download(none, false), 0);
    EXPECT_EQ(quarlo::hw_upload(none, nullptr, false), 0);
}
