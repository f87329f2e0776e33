// The video and audio codec information records.
#include <json/value.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "media/aplofile.h"
#include "media/quarlo_codecid.h"

namespace {

// ---- Codec field ----------------------------------------------------------------
//
// Records from the record version `threshold` on store the engine's own codec
// numbering; older records store FFmpeg 2.8.1's, or in streams older than 3 the
// legacy numbering, which is only read.

int32_t codec_to_stored(int32_t id, int recordVersion, int threshold, uint16_t streamVersion) {
    if (recordVersion < threshold && streamVersion < 3) QZ_FAIL("Writing old-version slices is not implemented");
    if (id == -1) return -1;
    if (recordVersion >= threshold) return static_cast<int32_t>(avcodec_to_quarlo(static_cast<AVCodecID>(id)));
    return static_cast<int32_t>(avcodec_to_ffmpeg281(static_cast<AVCodecID>(id)));
}

int32_t codec_from_stored(int32_t stored, int recordVersion, int threshold, uint16_t streamVersion) {
    if (recordVersion < threshold && streamVersion < 3) return OldCodecIDToNew(stored);
    if (stored == -1) return -1;
    if (recordVersion >= threshold) return quarlo_to_avcodec(static_cast<quarlo::CodecId>(stored));
    return ffmpeg281_to_avcodec(static_cast<ffmpeg281::AVCodecID>(stored));
}

// ---- Pixel format field ---------------------------------------------------------
//
// The stored pixel format is numbered as the library the format was first
// written with numbered it (libavutil 56). libavutil 57 dropped the two
// formats VAAPI_MOCO and VAAPI_IDCT in front of VAAPI (formerly VAAPI_VLD), so
// every later format moved down by two; formats added after X2RGB10BE have no
// stored number. 0xFFFF stands for none in both.

constexpr uint16_t kStoredNone = 0xFFFF;
constexpr int kStoredVaapiMoco = 44;
constexpr int kStoredVaapiIdct = 45;
constexpr int kStoredShift = 2;  // formats after VAAPI
constexpr int kStoredLast = AV_PIX_FMT_X2RGB10BE + kStoredShift;

static_assert(AV_PIX_FMT_VAAPI == kStoredVaapiMoco, "the linked libavutil numbers VAAPI as 57 does");

uint16_t pixfmt_to_stored(uint16_t memory) {
    if (memory == kStoredNone) return kStoredNone;
    int v = memory;
    if (v < AV_PIX_FMT_VAAPI) return memory;
    if (v <= AV_PIX_FMT_X2RGB10BE) return static_cast<uint16_t>(v + kStoredShift);
    elog("Pixel format %d (%s) cannot be stored; stored as none", v,
         av_get_pix_fmt_name(static_cast<AVPixelFormat>(v)) ? av_get_pix_fmt_name(static_cast<AVPixelFormat>(v)) : "?");
    return kStoredNone;
}

uint16_t pixfmt_from_stored(uint16_t stored) {
    if (stored == kStoredNone) return kStoredNone;
    int v = stored;
    if (v < kStoredVaapiMoco) return stored;
    if (v > kStoredVaapiIdct && v <= kStoredLast) return static_cast<uint16_t>(v - kStoredShift);
    // VAAPI_MOCO, VAAPI_IDCT and numbers beyond the table name no format of
    // the linked library.
    elog("Stored pixel format %d is unknown; read as none", v);
    return kStoredNone;
}

void check_extradata(APData const& extradata) {
    // The stored length field holds 16 bits while the record length counts
    // every byte: longer extradata would corrupt the stream.
    QZ_THROW_IF(extradata.size() > 0xFFFF);
}

void write_extradata(APWriter* w, APData const& extradata) {
    w->W16(static_cast<uint16_t>(extradata.size()));
    if (!extradata.empty()) w->WN(extradata.bytes(), static_cast<int>(extradata.size()));
}

void read_extradata(APReader* r, APData& extradata) {
    uint16_t n = r->R16();
    if (n > 0) extradata.data_ = r->RN(n, 0);
    else extradata.data_.reset();
}

constexpr int kVideoThreshold = 4;
constexpr int kAudioThreshold = 5;

}  // namespace

// ---- APVideoCodecInfo -----------------------------------------------------------

APVideoCodecInfo::APVideoCodecInfo() : APBase(AP_TYPE_VIDEO_CODEC_INFO) {}

APVideoCodecInfo::APVideoCodecInfo(APVideoCodecInfo const& other) : APBase(other) {
    *this = other;
}

APVideoCodecInfo& APVideoCodecInfo::operator=(APVideoCodecInfo const& other) {
    if (this == &other) return *this;
    APBase::operator=(other);
    version = other.version;
    mediaIndex = other.mediaIndex;
    codecID = other.codecID;
    codec4CC = other.codec4CC;
    bitsPerCodedSample = other.bitsPerCodedSample;
    pixelFormat = other.pixelFormat;
    pixelARNum = other.pixelARNum;
    pixelARDen = other.pixelARDen;
    width = other.width;
    height = other.height;
    extradata = other.extradata;
    AVBufferRef* ref = other.hw_frames_ctx ? av_buffer_ref(other.hw_frames_ctx) : nullptr;
    av_buffer_unref(&hw_frames_ctx);
    hw_frames_ctx = ref;
    return *this;
}

APVideoCodecInfo::~APVideoCodecInfo() { av_buffer_unref(&hw_frames_ctx); }

void APVideoCodecInfo::Write(APWriter* w) {
    check_extradata(extradata);
    // Translated first, so that a refused record leaves nothing half-written.
    int32_t codec = codec_to_stored(codecID, version, kVideoThreshold, w->version);
    uint32_t n = static_cast<uint32_t>(extradata.size());
    w->W16(AP_TYPE_VIDEO_CODEC_INFO);
    w->W32((version >= 2 ? 22 : 18) + n);
    w->W8(version);
    w->W8(mediaIndex);
    w->W32(static_cast<uint32_t>(codec));
    if (version >= 2) w->W32(codec4CC);
    w->W16(pixfmt_to_stored(pixelFormat));
    w->W16(pixelARNum);
    w->W16(pixelARDen);
    w->W16(width);
    w->W16(height);
    write_extradata(w, extradata);
}

void APVideoCodecInfo::Read(APReader* r) {
    version = r->R8();
    mediaIndex = r->R8();
    int32_t codec = static_cast<int32_t>(r->R32());
    if (version >= 2) codec4CC = r->R32();
    pixelFormat = pixfmt_from_stored(r->R16());
    pixelARNum = r->R16();
    pixelARDen = r->R16();
    width = r->R16();
    height = r->R16();
    read_extradata(r, extradata);
    codecID = codec_from_stored(codec, version, kVideoThreshold, r->version);
}

Json::Value APVideoCodecInfo::ToJson() const {
    Json::Value v(Json::objectValue);
    v["mediaIndex"] = mediaIndex;
    v["codecID"] = static_cast<Json::UInt>(codecID);
    v["pixelFormat"] = pixelFormat;
    v["pixelAR"] = pixelARDen == 0 ? 0.0 : static_cast<double>(pixelARNum) / pixelARDen;
    v["width"] = width;
    v["height"] = height;
    return v;
}

void APVideoCodecInfo::MakeSquarePixels() {
    if (!(pixelARNum && pixelARDen)) {
        QZ_ASSERT(pixelARNum && pixelARDen);
        // An unknown ratio gives no width to widen to: the picture stays.
        return;
    }
    if (pixelARNum == pixelARDen && width % 2 == 0) return;
    uint32_t widened = static_cast<uint32_t>(width) * pixelARNum / pixelARDen;
    width = static_cast<uint16_t>((widened + 1) & ~1u);
    pixelARNum = 1;
    pixelARDen = 1;
}

AVPixelFormat APVideoCodecInfo::get_pix_fmt() const {
    return pixelFormat == 0xFFFF ? AV_PIX_FMT_NONE : static_cast<AVPixelFormat>(pixelFormat);
}

AVPixelFormat APVideoCodecInfo::sw_pix_fmt() const {
    AVPixelFormat format = get_pix_fmt();
    if (hw_frames_ctx == nullptr) return format;
    AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(format);
    if (desc == nullptr || !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return format;
    if (hw_frames_ctx->data == nullptr) {
        // A reference without a frames context behind it.
        ::quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", "hw_frames_ctx");
        return format;
    }
    return reinterpret_cast<AVHWFramesContext const*>(hw_frames_ctx->data)->sw_format;
}

// ---- APAudioCodecInfo -----------------------------------------------------------

APAudioCodecInfo::APAudioCodecInfo() : APBase(AP_TYPE_AUDIO_CODEC_INFO) {}

void APAudioCodecInfo::Write(APWriter* w) {
    check_extradata(extradata);
    int32_t codec = codec_to_stored(codecID, version, kAudioThreshold, w->version);
    uint32_t fixed = version >= 4 ? 28 : version == 3 ? 27 : version == 2 ? 23 : 15;
    w->W16(AP_TYPE_AUDIO_CODEC_INFO);
    w->W32(static_cast<uint32_t>(extradata.size()) + fixed);
    w->W8(version);
    w->W8(mediaIndex);
    if (version >= 4) w->W8(mediaSubIndex);
    w->W32(static_cast<uint32_t>(codec));
    if (version >= 2) w->W32(codec4CC);
    w->W16(sampleFormat);
    w->W8(channels);
    w->W32(sampleRate);
    if (version >= 2) {
        w->W32(bitrate);
        if (version >= 3) w->W32(block_align);
    }
    write_extradata(w, extradata);
}

void APAudioCodecInfo::Read(APReader* r) {
    version = r->R8();
    mediaIndex = r->R8();
    if (version >= 4) mediaSubIndex = r->R8();
    int32_t codec = static_cast<int32_t>(r->R32());
    if (version >= 2) codec4CC = r->R32();
    sampleFormat = r->R16();
    channels = r->R8();
    sampleRate = r->R32();
    if (version >= 2) {
        bitrate = r->R32();
        if (version >= 3) block_align = r->R32();
    }
    read_extradata(r, extradata);
    codecID = codec_from_stored(codec, version, kAudioThreshold, r->version);
}

Json::Value APAudioCodecInfo::ToJson() const {
    Json::Value v(Json::objectValue);
    v["mediaIndex"] = mediaIndex;
    v["codecID"] = static_cast<Json::UInt>(codecID);
    v["sampleFormat"] = sampleFormat;
    v["channels"] = channels;
    v["sampleRate"] = static_cast<Json::UInt>(sampleRate);
    v["bitrate"] = static_cast<Json::UInt>(bitrate);
    v["block_align"] = static_cast<Json::UInt>(block_align);
    return v;
}
