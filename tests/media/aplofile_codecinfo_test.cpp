// The video and audio codec information records.
#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

#include "aplofile_test_support.h"
#include "ffmpeg_test_support.h"
#include "media/aplofile.h"
#include "support/test_support.h"

using namespace vusk_test;

namespace {

// Checks the bytes that codec records are written as, then reads those bytes back and compares the
// fields. A record goes through write_record to bare bytes, and read_record can put a stream
// header before such bytes, since the stream version and the record's own version together decide
// how a codec number is read. Old layouts are built by hand field by field, read, and written
// again, so a change in either direction shows up. The remaining tests cover pixel format numbers,
// extradata limits, square pixels, JSON and the sharing of hardware frame contexts.
class CodecInfoTest : public quarlo_test::LogCaptureTest {};

template <class Record>
Bytes write_record(Record& rec, uint16_t streamVersion = 0xFFFF) {
    // The version is set on the writer directly and no header record is written, so the result
    // starts with the record's own 6-byte head and offsets into it stay fixed.
    APMemoryWriter w;
    w.version = streamVersion;
    rec.Write(&w);
    return written(w);
}

// The only record of a stream, read after an optional header.
template <class Record>
std::unique_ptr<Record> read_record(Bytes const& record, int streamVersion = -1) {
    // A negative version means no header, which leaves the reader at the version it starts with.
    // With 4, for example, the reader meets a version-4 header first and then the record.
    Bytes stream = streamVersion < 0 ? record : concat({header_record(static_cast<uint16_t>(streamVersion)), record});
    auto all = read_all(stream);
    if (all.empty()) return nullptr;
    // With a header in front the list holds two objects, so the record is taken from the back.
    // Ownership is released only once the cast has succeeded; on a wrong type the list still frees
    // the object and the caller gets null.
    auto* rec = dynamic_cast<Record*>(all.back().get());
    if (rec != nullptr) all.back().release();
    return std::unique_ptr<Record>(rec);
}

TEST_F(CodecInfoTest, VideoRecordBytes) {
    APVideoCodecInfo vi;
    EXPECT_EQ(vi.version, 4);
    vi.mediaIndex = 1;
    vi.codecID = AV_CODEC_ID_H264;
    vi.codec4CC = 0x61766331;  // "avc1"
    vi.pixelFormat = AV_PIX_FMT_NV12;
    vi.pixelARNum = 1;
    vi.pixelARDen = 1;
    vi.width = 1920;
    vi.height = 1080;
    // The bytes run from 1 to 40, all different, so a shifted or reordered copy cannot compare
    // equal.
    Bytes extra(40);
    for (size_t i = 0; i < extra.size(); ++i) extra[i] = static_cast<uint8_t>(i + 1);
    vi.extradata.assign(extra.data(), extra.size());

    Bytes expected;
    // The length excludes the 6-byte head: 22 bytes of fixed fields (1+1+4+4 and six 2-byte
    // fields, the last being the extradata length) plus 40 of extradata make 62.
    put_record_head(expected, 3, 62);
    put(expected, 4, 1);
    put(expected, 1, 1);
    put(expected, 28, 4);  // the engine's own number of H264
    put(expected, 0x61766331, 4);
    put(expected, 23, 2);  // NV12
    put(expected, 1, 2);
    put(expected, 1, 2);
    put(expected, 1920, 2);
    put(expected, 1080, 2);
    put(expected, 40, 2);
    expected.insert(expected.end(), extra.begin(), extra.end());
    Bytes b = write_record(vi);
    EXPECT_EQ(b, expected);

    auto back = read_record<APVideoCodecInfo>(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 4);
    EXPECT_EQ(back->mediaIndex, 1);
    EXPECT_EQ(back->codecID, AV_CODEC_ID_H264);
    EXPECT_EQ(back->codec4CC, 0x61766331u);
    EXPECT_EQ(back->get_pix_fmt(), AV_PIX_FMT_NV12);
    EXPECT_EQ(back->width, 1920);
    EXPECT_EQ(back->height, 1080);
    EXPECT_EQ(Bytes(back->extradata.bytes(), back->extradata.bytes() + back->extradata.size()), extra);
    // Extradata is read without the padding that frame payloads get.
    EXPECT_EQ(back->extradata.data_->alloc, 40u);
}

TEST_F(CodecInfoTest, AudioRecordBytes) {
    APAudioCodecInfo ai;
    EXPECT_EQ(ai.version, 5);
    Bytes b = write_record(ai);
    // The 28 bytes are three single bytes, two 4-byte codec fields, 2 for the sample format, 1 for
    // channels, three 4-byte numbers and the 2-byte extradata length.
    ASSERT_EQ(b.size(), 6u + 28);
    // The head is a 2-byte type followed by a 4-byte little-endian length, so index 2 is the
    // length's low byte.
    EXPECT_EQ(b[2], 28);

    ai.mediaIndex = 2;
    ai.mediaSubIndex = 1;
    ai.codecID = AV_CODEC_ID_EAC3;
    ai.codec4CC = 0x65633320;  // "ec3 "
    ai.sampleFormat = AV_SAMPLE_FMT_FLTP;
    ai.channels = 6;
    ai.sampleRate = 48000;
    ai.bitrate = 384000;
    ai.block_align = 1536;
    Bytes expected;
    put_record_head(expected, 4, 28);
    put(expected, 5, 1);
    put(expected, 2, 1);
    put(expected, 1, 1);
    put(expected, 344, 4);  // the engine's own number of EAC3
    put(expected, 0x65633320, 4);
    put(expected, AV_SAMPLE_FMT_FLTP, 2);
    put(expected, 6, 1);
    put(expected, 48000, 4);
    put(expected, 384000, 4);
    put(expected, 1536, 4);
    put(expected, 0, 2);
    EXPECT_EQ(write_record(ai), expected);

    auto back = read_record<APAudioCodecInfo>(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->codecID, AV_CODEC_ID_EAC3);
    EXPECT_EQ(back->mediaSubIndex, 1);
    EXPECT_EQ(back->sampleRate, 48000u);
    EXPECT_EQ(back->block_align, 1536u);
    // A zero extradata length leaves no buffer at all instead of an empty one.
    EXPECT_FALSE(back->extradata.data_);
    EXPECT_EQ(write_record(*back), expected);
}

// Old record versions keep their layout and numbering when written again.
TEST_F(CodecInfoTest, OldAudioVersionsRoundTrip) {
    // The fixed size grows with the fields: codec4CC and bitrate add 8 bytes in version 2 (15 to
    // 23), block_align adds 4 in version 3, and mediaSubIndex adds 1 in version 4.
    struct Case {
        uint8_t version;
        uint32_t fixed;
    } const cases[] = {{0, 15}, {1, 15}, {2, 23}, {3, 27}, {4, 28}};
    for (auto const& c : cases) {
        Bytes rec;
        // The 2 added here are the extradata bytes at the end of the record.
        put_record_head(rec, 4, c.fixed + 2);
        put(rec, c.version, 1);
        put(rec, 7, 1);
        if (c.version >= 4) put(rec, 3, 1);
        put(rec, 0x15002, 4);  // AAC in FFmpeg 2.8.1's numbering
        if (c.version >= 2) put(rec, 0x6D703461, 4);
        put(rec, AV_SAMPLE_FMT_S16, 2);
        put(rec, 2, 1);
        put(rec, 44100, 4);
        if (c.version >= 2) put(rec, 128000, 4);
        if (c.version >= 3) put(rec, 4, 4);
        put(rec, 2, 2);
        put(rec, 0x1210, 2);

        auto back = read_record<APAudioCodecInfo>(rec, 4);
        ASSERT_TRUE(back) << int(c.version);
        // The record keeps the version it was read with. Raising it on reading would make the
        // later write choose another layout and another codec number.
        EXPECT_EQ(back->version, c.version);
        EXPECT_EQ(back->codecID, AV_CODEC_ID_AAC);
        // A field that the record's version lacks reads as 0 and is left out again on writing.
        EXPECT_EQ(back->mediaSubIndex, c.version >= 4 ? 3 : 0);
        EXPECT_EQ(back->block_align, c.version >= 3 ? 4u : 0u);
        EXPECT_EQ(back->bitrate, c.version >= 2 ? 128000u : 0u);
        EXPECT_EQ(write_record(*back, 4), rec) << int(c.version);
    }
}

TEST_F(CodecInfoTest, OldVideoVersionsRoundTrip) {
    for (uint8_t version : {0, 1, 2, 3}) {
        Bytes rec;
        // Versions 0 and 1 have no codec4CC, hence 18 fixed bytes instead of 22; the 1 is the
        // single extradata byte.
        put_record_head(rec, 3, (version >= 2 ? 22 : 18) + 1);
        put(rec, version, 1);
        put(rec, 5, 1);
        put(rec, 0x48323635, 4);  // HEVC in FFmpeg 2.8.1's numbering
        if (version >= 2) put(rec, 0x68766331, 4);
        put(rec, 0, 2);  // YUV420P
        put(rec, 4, 2);
        put(rec, 3, 2);
        put(rec, 1440, 2);
        put(rec, 1080, 2);
        put(rec, 1, 2);
        put(rec, 0x42, 1);

        auto back = read_record<APVideoCodecInfo>(rec, 3);
        ASSERT_TRUE(back) << int(version);
        EXPECT_EQ(back->version, version);
        EXPECT_EQ(back->codecID, AV_CODEC_ID_HEVC);
        EXPECT_EQ(back->codec4CC, version >= 2 ? 0x68766331u : 0u);
        EXPECT_EQ(back->pixelARNum, 4);
        EXPECT_EQ(back->pixelARDen, 3);
        EXPECT_EQ(back->width, 1440);
        EXPECT_EQ(back->height, 1080);
        ASSERT_EQ(back->extradata.size(), 1u);
        EXPECT_EQ(back->extradata[0], 0x42);
        EXPECT_EQ(write_record(*back, 3), rec) << int(version);
    }
}

TEST_F(CodecInfoTest, CodecNumberingFollowsRecordAndStreamVersion) {
    // A version-3 video record in a version-4 stream holds FFmpeg 2.8.1's H264.
    Bytes v3;
    // With no extradata the length is just the 22 fixed bytes. The five zero shorts below are
    // pixel format, aspect ratio, width and height, and the last one is the extradata length.
    put_record_head(v3, 3, 22);
    put(v3, 3, 1);
    put(v3, 0, 1);
    put(v3, 28, 4);
    put(v3, 0, 4);
    for (int i = 0; i < 5; ++i) put(v3, 0, 2);
    put(v3, 0, 2);
    auto h264 = read_record<APVideoCodecInfo>(v3, 4);
    ASSERT_TRUE(h264);
    EXPECT_EQ(h264->codecID, AV_CODEC_ID_H264);
    EXPECT_EQ(write_record(*h264, 4), v3);

    // The same record in a version-2 stream holds the legacy numbering.
    Bytes legacy = v3;
    // Offset 8 is the low byte of the codec number: 6 bytes of head, then version and media index.
    // The other three bytes are 0, so the number becomes 57.
    legacy[8] = 57;
    auto old = read_record<APVideoCodecInfo>(legacy, 2);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->codecID, AV_CODEC_ID_SNOW);
    // ... and cannot be written back into such a stream; nothing is written.
    APMemoryWriter w;
    APHeader h;
    h.version = 2;
    h.Write(&w);
    EXPECT_EQ(error_of([&] { old->Write(&w); }), "Writing old-version slices is not implemented");
    // The 12 bytes are the header alone. The codec number is therefore refused before even the
    // record's head goes out, and the stream stays readable.
    EXPECT_EQ(w.totalBytes, 12u);

    // No codec: -1 passes unchanged in the newer numberings.
    for (uint8_t version : {3, 4}) {
        Bytes none = v3;
        none[6] = version;
        // Bytes 8 to 11 hold the whole codec number, so four times 0xFF reads as -1.
        for (int i = 8; i < 12; ++i) none[i] = 0xFF;
        auto rec = read_record<APVideoCodecInfo>(none, 4);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->codecID, -1);
        EXPECT_EQ(write_record(*rec, 4), none);
    }

    // An identifier that the numbering does not know is a runtime error.
    Bytes unknown = v3;
    // Version 4 selects the engine's own numbering, in which 3 names no codec.
    unknown[6] = 4;
    unknown[8] = 3;
    SetLogLevel(4);
    // This is thrown as an object, unlike the Error pointers that a truncated stream raises, so a
    // handler for Error* alone does not catch it.
    EXPECT_THROW(read_record<APVideoCodecInfo>(unknown, 4), std::runtime_error);
}

// The stored pixel format is the numbering of libavutil 56, translated by name.
TEST_F(CodecInfoTest, PixelFormatsKeepTheirStoredNumbers) {
    struct Case {
        AVPixelFormat format;
        uint16_t stored;
    } const cases[] = {
        {AV_PIX_FMT_YUV420P, 0},     {AV_PIX_FMT_NV12, 23},      {AV_PIX_FMT_BGR555LE, 43},
        {AV_PIX_FMT_VAAPI, 46},      {AV_PIX_FMT_YUV420P16LE, 47}, {AV_PIX_FMT_DXVA2_VLD, 53},
        {AV_PIX_FMT_CUDA, 119},      {AV_PIX_FMT_P010LE, 161},   {AV_PIX_FMT_YUV420P10LE, 64},
        {AV_PIX_FMT_X2RGB10BE, 197},
    };
    for (auto const& c : cases) {
        APVideoCodecInfo vi;
        // In memory the field holds the linked library's own enum value. The fixed number exists
        // only in the written bytes, which keeps streams independent of the FFmpeg in use.
        vi.pixelFormat = static_cast<uint16_t>(c.format);
        Bytes b = write_record(vi);
        // The format follows the head (6), version and index (2) and the two codec fields (8), so
        // it sits at offset 16. P010LE, stored as 161, gives the bytes 0xA1 and 0x00.
        EXPECT_EQ(b[16] | b[17] << 8, c.stored) << av_get_pix_fmt_name(c.format);
        auto back = read_record<APVideoCodecInfo>(b);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->get_pix_fmt(), c.format) << av_get_pix_fmt_name(c.format);
    }

    APVideoCodecInfo none;
    // The field is 16 bits wide and unsigned, so AV_PIX_FMT_NONE, which is -1, is held as 0xFFFF.
    none.pixelFormat = 0xFFFF;
    EXPECT_EQ(none.get_pix_fmt(), AV_PIX_FMT_NONE);
    Bytes b = write_record(none);
    EXPECT_EQ(b[16] | b[17] << 8, 0xFFFF);

    // Stored numbers that name no format of this library read as none, and a
    // format that has no stored number is written as none.
    for (uint16_t stored : {44, 45, 198, 4000}) {
        Bytes odd = b;
        // Only the two format bytes of the record written above are replaced; 4000 is 0x0FA0 and
        // becomes 0xA0, 0x0F.
        odd[16] = static_cast<uint8_t>(stored);
        odd[17] = static_cast<uint8_t>(stored >> 8);
        auto back = read_record<APVideoCodecInfo>(odd);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->get_pix_fmt(), AV_PIX_FMT_NONE) << stored;
    }
    APVideoCodecInfo newer;
    newer.pixelFormat = AV_PIX_FMT_P210LE;
    Bytes nb = write_record(newer);
    EXPECT_EQ(nb[16] | nb[17] << 8, 0xFFFF);
}

TEST_F(CodecInfoTest, ExtradataBeyondItsLengthFieldIsRefused) {
    APVideoCodecInfo vi;
    // The length field has 16 bits, so 65535 is the largest size that fits; 65536 would be stored
    // as 0.
    vi.extradata.alloc(65535);
    EXPECT_EQ(write_record(vi).size(), 6u + 22 + 65535);
    vi.extradata.alloc(65536);
    APMemoryWriter w;
    EXPECT_TRUE(raises([&] { vi.Write(&w); }));
    APAudioCodecInfo ai;
    ai.extradata.alloc(70000);
    EXPECT_TRUE(raises([&] { ai.Write(&w); }));
    // Both refusals share this writer, and neither left a byte in it: the size is checked before
    // the record's head is written.
    EXPECT_EQ(w.totalBytes, 0u);
}

TEST_F(CodecInfoTest, MakeSquarePixels) {
    struct Case {
        // The new width is width * num / den, made even: 720 * 16 / 15 = 768 and 704 * 10 / 11 =
        // 640, while 721 at 1:1 becomes 722. The height stays as it is.
        uint16_t width, num, den, widened;
    } const cases[] = {
        {720, 16, 15, 768}, {1440, 4, 3, 1920}, {721, 1, 1, 722}, {1280, 1, 1, 1280}, {720, 8, 9, 640}, {704, 10, 11, 640},
    };
    for (auto const& c : cases) {
        APVideoCodecInfo vi;
        vi.width = c.width;
        vi.height = 576;
        vi.pixelARNum = c.num;
        vi.pixelARDen = c.den;
        vi.MakeSquarePixels();
        EXPECT_EQ(vi.width, c.widened) << c.width << " " << c.num << ":" << c.den;
        EXPECT_EQ(vi.height, 576);
        EXPECT_EQ(vi.pixelARNum, 1);
        EXPECT_EQ(vi.pixelARDen, 1);
    }
    APVideoCodecInfo unknown;
    unknown.width = 720;
    // The denominator is left at its default of 0, so the call logs the failed assertion and
    // returns without dividing or touching the width.
    unknown.pixelARNum = 16;
    unknown.MakeSquarePixels();
    EXPECT_TRUE(logged("QZ_ASSERT(pixelARNum && pixelARDen) failed"));
    EXPECT_EQ(unknown.width, 720);
}

TEST_F(CodecInfoTest, Json) {
    APVideoCodecInfo vi;
    vi.codecID = AV_CODEC_ID_HEVC;
    vi.pixelFormat = 0xFFFF;
    vi.pixelARNum = 4;
    Json::Value v = vi.ToJson();
    // The denominator is still 0 here, and the ratio is reported as 0 instead of being divided.
    EXPECT_EQ(v["pixelAR"].asDouble(), 0.0);
    EXPECT_EQ(v["pixelFormat"].asInt(), 65535);
    EXPECT_EQ(v["codecID"].asUInt(), static_cast<unsigned>(AV_CODEC_ID_HEVC));
    vi.pixelARDen = 3;
    EXPECT_DOUBLE_EQ(vi.ToJson()["pixelAR"].asDouble(), 4.0 / 3.0);
    for (char const* key : {"mediaIndex", "width", "height"}) EXPECT_TRUE(v.isMember(key)) << key;

    APAudioCodecInfo ai;
    ai.sampleRate = 48000;
    Json::Value a = ai.ToJson();
    // The seven members are sampleRate and the six keys checked below, so a field added to the
    // JSON has to be added here too.
    EXPECT_EQ(a.size(), 7u);
    EXPECT_EQ(a["sampleRate"].asUInt(), 48000u);
    for (char const* key : {"mediaIndex", "codecID", "sampleFormat", "channels", "bitrate", "block_align"}) {
        EXPECT_TRUE(a.isMember(key)) << key;
    }
}

// A frames context without a device behind it is enough to describe pictures.
AVBufferRef* frames_context(AVHWDeviceType type, AVPixelFormat sw_format) {
    AVBufferRef* device = av_hwdevice_ctx_alloc(type);
    if (device == nullptr) return nullptr;
    AVBufferRef* frames = av_hwframe_ctx_alloc(device);
    // The frames context took its own reference to the device, so this one can go; the device
    // lives until the frames context is freed.
    av_buffer_unref(&device);
    if (frames != nullptr) reinterpret_cast<AVHWFramesContext*>(frames->data)->sw_format = sw_format;
    return frames;
}

TEST_F(CodecInfoTest, SoftwareFormatAndSharedContexts) {
    AVBufferRef* frames = frames_context(AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_NV12);
    // FFmpeg returns null for a device type it was built without.
    if (frames == nullptr) VUSK_MISSING_PEER() << "no VAAPI frames context in this FFmpeg";

    APVideoCodecInfo vi;
    vi.pixelFormat = AV_PIX_FMT_VAAPI;
    EXPECT_EQ(vi.sw_pix_fmt(), AV_PIX_FMT_VAAPI);
    // The reference is handed over to vi, and the test does not release it itself. The count of 1
    // at the end is this one.
    vi.hw_frames_ctx = frames;
    EXPECT_EQ(vi.sw_pix_fmt(), AV_PIX_FMT_NV12);
    vi.pixelFormat = AV_PIX_FMT_YUV420P;
    // A software format is returned as it stands, although the frames context still says NV12.
    EXPECT_EQ(vi.sw_pix_fmt(), AV_PIX_FMT_YUV420P);

    vi.extradata.alloc(8);
    {
        std::unique_ptr<APVideoCodecInfo> copy(vi.Copy());
        EXPECT_EQ(av_buffer_get_ref_count(frames), 2);
        // The copy has its own AVBufferRef onto the same underlying buffer, so each record can
        // drop its reference independently.
        EXPECT_EQ(copy->hw_frames_ctx->buffer, frames->buffer);
        EXPECT_NE(copy->hw_frames_ctx, frames);
        // The extradata block is shared, not duplicated.
        EXPECT_EQ(copy->extradata.data_, vi.extradata.data_);
        APVideoCodecInfo assigned;
        assigned = *copy;
        // The three references belong to vi, copy and assigned; assignment takes a reference just
        // as Copy does.
        EXPECT_EQ(av_buffer_get_ref_count(frames), 3);
    }
    EXPECT_EQ(av_buffer_get_ref_count(frames), 1);

    // A reference without a context behind it leaves the hardware format.
    APVideoCodecInfo empty;
    empty.pixelFormat = AV_PIX_FMT_VAAPI;
    // The free callback is empty because there is no data to release.
    empty.hw_frames_ctx = av_buffer_create(nullptr, 0, [](void*, uint8_t*) {}, nullptr, 0);
    ASSERT_NE(empty.hw_frames_ctx, nullptr);
    EXPECT_EQ(empty.sw_pix_fmt(), AV_PIX_FMT_VAAPI);
    EXPECT_TRUE(logged("QZ_ASSERT(hw_frames_ctx) failed"));
}

}  // namespace
