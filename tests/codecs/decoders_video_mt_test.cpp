// The FFmpeg video decoder and its C interface, proved against the ffmpeg
// tool; pictures are post-processed on the decoder's own worker thread.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/md5.h>
}

#include "codecs/decoder_api.h"
#include "codecs/decoders.h"
#include "codecs_test_support.h"
#include "core/mem.h"
#include "decoders_test_support.h"
#include "support/test_support.h"

namespace {

using decoders_test::Bytes;
using quarlo_test::error_text;

// Gives the packet equal pts and dts; QueuedDecoder::feed overwrites the dts afterwards when the
// two must differ.
APFrame frame_of(Bytes const& b, int64_t pts) {
    APFrame f;
    f.data.assign(b.data(), b.size());
    f.pts = f.dts = pts;
    return f;
}

// ---- Video --------------------------------------------------------------------

struct DecodedPicture {
    Bytes bytes;
    long long pts;
};

// Empties the decoder's finished pictures through the C interface until it returns 0 or less. The
// return value is the picture's size in bytes, and each buffer belongs to the caller, so it is
// copied and then freed.
std::vector<DecodedPicture> take_all(void* dec) {
    std::vector<DecodedPicture> out;
    uint8_t* p = nullptr;
    long long pts = 0;
    long n = 0;
    while ((n = VideoDecoderGetFrameAndPTS(dec, &p, &pts)) > 0) {
        out.push_back({Bytes(p, p + n), pts});
        QuarloFree(p);
    }
    return out;
}

std::string md5_hex(Bytes const& b) {
    uint8_t sum[16];
    av_md5_sum(sum, b.data(), static_cast<int>(b.size()));
    // Holds 32 hex digits and the terminator. Each snprintf writes two digits and a terminator,
    // which the next one overwrites.
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

using VideoDecoderTest = quarlo_test::LogCaptureTest;

TEST_F(VideoDecoderTest, PicturesEqualFfmpegRawvideoAndFramemd5) {
    std::string const path = decoders_test::small_h264();
    auto const units = decoders_test::access_units(vusk_test::read_file(path));
    ASSERT_EQ(units.size(), 12u);

    void* dec = NewVideoDecoder(48000, 160, 96);
    ASSERT_NE(dec, nullptr);
    for (size_t i = 0; i < units.size(); ++i) {
        // One picture at 30 fps lasts 48000 / 30 = 1600 units of the decoder's clock.
        long long const pts = static_cast<long long>(i) * 1600;
        ASSERT_EQ(VideoDecoderDecode(dec, units[i].data(), static_cast<int>(units[i].size()), pts, pts), 0);
    }
    // A null packet drains the decoder. Without it, pictures still held inside would be missing
    // from the twelve expected.
    ASSERT_EQ(VideoDecoderDecode(dec, nullptr, 0, 0, 0), 0);
    // The pictures have to be fetched before the decoder is deleted.
    auto const pics = take_all(dec);
    DeleteVideoDecoder(dec);
    ASSERT_EQ(pics.size(), 12u);

    vusk_test::ScratchDir dir;
    // One run of the tool writes its pictures and prints their MD5s.
    std::string const md5s = codecs_test::run_output("ffmpeg -nostdin -v error -y -i " + path +
                                                     " -map 0 -pix_fmt yuv420p -f rawvideo " + dir.path("ref.yuv") +
                                                     " -map 0 -pix_fmt yuv420p -f framemd5 -");
    Bytes const ref = vusk_test::read_file(dir.path("ref.yuv"));
    // In yuv420p the two chroma planes together add half the size of the luma plane: 160 * 96 * 3
    // / 2 = 23040 bytes.
    size_t const picture = 160 * 96 * 3 / 2;
    ASSERT_EQ(ref.size(), picture * 12);
    for (size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(pics[i].pts, static_cast<long long>(i) * 1600);
        ASSERT_EQ(pics[i].bytes.size(), picture) << i;
        EXPECT_TRUE(std::equal(pics[i].bytes.begin(), pics[i].bytes.end(), ref.begin() + static_cast<ptrdiff_t>(i * picture)))
            << "picture " << i;
        // The sum may match any line of ffmpeg's list; the comparison with the raw video above is
        // what ties the picture to its position.
        EXPECT_NE(md5s.find(md5_hex(pics[i].bytes)), std::string::npos) << "picture " << i;
    }
}

// A software H.264 decoder of the small stream into a queue.
struct QueuedDecoder {
    // The output description starts as a copy of the input's and differs only in size, so a test
    // can ask for scaling by passing another width and height.
    explicit QueuedDecoder(bool ignoreErrors, int out_w = 160, int out_h = 96) {
        auto in = std::make_shared<APVideoCodecInfo>();
        in->codecID = AV_CODEC_ID_H264;
        in->width = 160;
        in->height = 96;
        in->pixelARNum = in->pixelARDen = 1;
        auto out = std::make_shared<APVideoCodecInfo>(*in);
        out->width = static_cast<uint16_t>(out_w);
        out->height = static_cast<uint16_t>(out_h);
        dec = std::make_unique<VideoDecoder>(48000, in, out, false, true, &queue, QuarloDeinterlaceUnset,
                                             QuarloFieldOrderAuto, ignoreErrors);
    }
    // The decoder goes first, so that nothing can add to the queue while it is emptied. Frames
    // that a test never fetched are then freed here, as the queue holds them as plain pointers.
    ~QueuedDecoder() {
        dec.reset();
        for (auto& f : codecs_test::drain(queue)) f.reset();
    }
    void feed(Bytes const& unit, int64_t pts, int64_t dts) {
        APFrame f = frame_of(unit, pts);
        // Must follow frame_of, which has set the dts to the pts.
        f.dts = dts;
        dec->Decode(&f, 0);
    }
    // Drains the decoder with a null packet and then takes every picture from the queue, including
    // those finished during earlier feed calls.
    std::vector<std::unique_ptr<APFrame>> finish() {
        dec->Decode(nullptr, 0);
        return codecs_test::drain(queue);
    }

    // Declared before the decoder, which keeps a pointer to it: members are built in this order
    // and destroyed in reverse, so the queue outlives its user.
    Queue queue{-1};
    std::unique_ptr<VideoDecoder> dec;
};

// The stream is read and cut into units on the first call only; later calls share the same vector,
// so tests must copy a unit before altering it.
std::vector<Bytes> const& small_units() {
    static std::vector<Bytes> const units =
        decoders_test::access_units(vusk_test::read_file(decoders_test::small_h264()));
    return units;
}

TEST_F(VideoDecoderTest, SuspiciousPacketTimesAreSuppressed) {
    QueuedDecoder d(false);
    auto const& units = small_units();
    for (size_t i = 0; i < units.size(); ++i) {
        int64_t const dts = static_cast<int64_t>(i) * 1600;
        // Unit 3 has dts 3 * 1600 = 4800 and a pts three seconds later, 4800 + 144000 = 148800.
        // These are the two numbers in the expected log line.
        d.feed(units[i], i == 3 ? dts + 3 * 48000 : dts, dts);
    }
    auto const out = d.finish();
    EXPECT_TRUE(logged("suppressing suspicious packet pts 0:00:03.100 [148800], dts 0:00:00.100 [4800]"));
    ASSERT_EQ(out.size(), 12u);
    // Picture 3 must still come out at 4800, although its packet's times were thrown away.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]->pts, static_cast<int64_t>(i) * 1600) << i;
}

// A picture at the time of the one before is shown by players too: it
// follows that one half a step later. One before it keeps its time (what
// comes after decides what to do with it), whether errors are ignored or not.
TEST_F(VideoDecoderTest, AnEqualTimeFollowsHalfAStepLaterAnEarlierOneKeepsItsTime) {
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        clear();
        QueuedDecoder d(ignore);
        auto const& units = small_units();
        ASSERT_GT(units.size(), 8u);
        for (size_t i = 0; i < units.size(); ++i) {
            int64_t pts = static_cast<int64_t>(i) * 1600;
            // Unit 5 repeats the time of unit 4, which is 6400. Unit 8 gets 9600, earlier than the
            // 11200 of unit 7 before it.
            if (i == 5) pts = 4 * 1600;
            if (i == 8) pts = 6 * 1600;
            d.feed(units[i], pts, pts);
        }
        auto const out = d.finish();
        EXPECT_FALSE(logged("skipping"));
        ASSERT_EQ(out.size(), units.size());
        // Half of the 1600 step is added to the repeated time: 6400 + 800 = 7200.
        EXPECT_EQ(out[5]->pts, 4 * 1600 + 800);
        EXPECT_EQ(out[8]->pts, 6 * 1600);
    }
}

TEST_F(VideoDecoderTest, TooManyErrorsInARowAndAGoodPictureResetsTheCount) {
    QueuedDecoder d(false);
    APFrame bad;
    bad.pts = 42;
    // 151 errors in a row are only logged; the next call is the one that raises the error.
    for (int i = 0; i < 151; ++i) d.dec->DecodeErrorHelper(&bad);
    EXPECT_TRUE(logged("Error decoding frame, skipping. pts: 42"));
    EXPECT_EQ(error_text([&] { d.dec->DecodeErrorHelper(&bad); }), "Too many video errors.  The file is likely corrupt.");

    QueuedDecoder e(false);
    // Brings the count to the same edge as above, so that the single error after the good pictures
    // would raise if the count had not gone back to 0.
    for (int i = 0; i < 151; ++i) e.dec->DecodeErrorHelper(nullptr);
    for (size_t i = 0; i < small_units().size(); ++i) e.feed(small_units()[i], static_cast<int64_t>(i), static_cast<int64_t>(i));
    EXPECT_EQ(e.dec->error_count(), 0);
    // An empty text means that nothing was thrown.
    EXPECT_EQ(error_text([&] { e.dec->DecodeErrorHelper(nullptr); }), "");

    QueuedDecoder ignoring(true);
    // 160 errors go past the limit that raised above, yet with errors ignored no call may throw.
    for (int i = 0; i < 160; ++i) ignoring.dec->DecodeErrorHelper(nullptr);
    EXPECT_TRUE(logged("Unable to decode frame, skipping"));
}

TEST_F(VideoDecoderTest, TargetSizeAndOutputDescriptionFollowTheSettings) {
    QueuedDecoder d(false, 80, 48);
    auto const& units = small_units();
    // The first six units are one complete group of pictures, since the stream is encoded with a
    // key frame every 6. The unit fed after the drain is therefore a key frame, from which the
    // decoder can start again.
    for (size_t i = 0; i < 6; ++i) d.feed(units[i], static_cast<int64_t>(i) * 1600, static_cast<int64_t>(i) * 1600);
    // A drained decoder opens again at the next key frame, with the new size.
    d.dec->Decode(nullptr, 0);
    d.dec->change_target_specs("preserve", 64, 32);
    for (size_t i = 6; i < units.size(); ++i) {
        d.feed(units[i], static_cast<int64_t>(i) * 1600, static_cast<int64_t>(i) * 1600);
    }
    auto const out = d.finish();
    auto const info = d.dec->out_info();
    ASSERT_EQ(out.size(), 12u);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(out[i]->avfrm) << i;
        // Pictures 0 to 5 were finished by the drain before the change and keep the width 80; the
        // later ones have 64.
        EXPECT_EQ(out[i]->avfrm->width, i < 6 ? 80 : 64) << i;
        EXPECT_EQ(out[i]->avfrm->format, AV_PIX_FMT_YUV420P) << i;
        EXPECT_EQ(out[i]->flags & AP_FRAME_KEY, 0) << "encoders choose their own key frames";
    }
    // The output description has to follow the new target too, not just the pictures.
    EXPECT_EQ(info->width, 64);
    EXPECT_EQ(info->height, 32);
}

// Deinterlacing holds a picture back; draining the decoder lets it out.
TEST_F(VideoDecoderTest, DrainingAnInterlacedStreamReturnsEveryPicture) {
    auto const units = decoders_test::access_units(vusk_test::read_file(decoders_test::interlaced_h264()));
    ASSERT_EQ(units.size(), 20u);
    QueuedDecoder d(false);
    for (size_t i = 0; i < units.size(); ++i) d.feed(units[i], static_cast<int64_t>(i) * 1600, static_cast<int64_t>(i) * 1600);
    auto const out = d.finish();
    ASSERT_EQ(out.size(), units.size());
    // Each interlaced frame gives one picture at its own time, 1600 apart, and not one picture per
    // field.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]->pts, static_cast<int64_t>(i) * 1600) << i;
}

TEST_F(VideoDecoderTest, UnknownCodecAndDamagedStreamsGiveClearErrors) {
    auto in = std::make_shared<APVideoCodecInfo>();
    in->codecID = AV_CODEC_ID_FIRST_UNKNOWN;
    EXPECT_EQ(error_text([&] {
                  // Only the constructor is under test, so the queue is null and one description
                  // serves as both input and output.
                  VideoDecoder d(48000, in, in, false, true, nullptr, QuarloDeinterlaceUnset, QuarloFieldOrderAuto,
                                 false);
              }).find("ERR_UNKNOWN_VIDEO_CODEC") != std::string::npos,
              true);

    // Damaged pictures: every byte after the first slice header flipped.
    void* dec = NewVideoDecoder(48000, 160, 96);
    ASSERT_NE(dec, nullptr);
    auto const& units = small_units();
    for (size_t i = 0; i < units.size(); ++i) {
        Bytes u = units[i];
        // Works on a copy, because the units are shared between tests. From the middle of each
        // unit on, every third byte is changed, which leaves the start of the unit as it was.
        for (size_t k = u.size() / 2; k < u.size(); k += 3) u[k] ^= 0x5A;
        int const rc = VideoDecoderDecode(dec, u.data(), static_cast<int>(u.size()), static_cast<long long>(i) * 1600,
                                          static_cast<long long>(i) * 1600);
        // Damaged data is not reported through the return value; the caller still sees 0.
        EXPECT_EQ(rc, 0);
    }
    VideoDecoderDecode(dec, nullptr, 0, 0, 0);
    auto const pics = take_all(dec);
    // How many pictures survive is left open, but each one delivered must have the full 23040
    // bytes.
    for (auto const& p : pics) EXPECT_EQ(p.bytes.size(), 160u * 96 * 3 / 2);
    // A recognisable non-null value shows that an empty decoder returns 0 without writing to the
    // pointer. DecodeAudio differs here: it clears its output.
    uint8_t* untouched = reinterpret_cast<uint8_t*>(&dec);
    EXPECT_EQ(VideoDecoderGetFrame(dec, &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<uint8_t*>(&dec));
    DeleteVideoDecoder(dec);
    // A zero width makes creation fail with a null handle.
    EXPECT_EQ(NewVideoDecoder(48000, 0, 96), nullptr);
}

}  // namespace
