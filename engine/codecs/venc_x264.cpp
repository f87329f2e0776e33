#include "codecs/venc_x264.h"

#include <utility>

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <x264.h>
}

#include "codecs/venc_cache.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "media/slicehelper.h"

namespace {

constexpr int kOpenAttempts = 100;
constexpr size_t kMaxStatsPath = 500;
constexpr float kWindowRateTolerance = 0.1f;

// x264 takes 8-bit 4:2:0 pictures either planar or with interleaved chroma;
// every other format is converted to planar 4:2:0 by the filter chain.
AVPixelFormat x264_input_format(AVPixelFormat fmt) {
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_NV12) return fmt;
    return AV_PIX_FMT_YUV420P;
}

// Two-pass statistics live in the temporary folder of the process.
std::string make_stats_path(int kbps) {
    char const* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0') tmp = "/tmp";
    char path[kMaxStatsPath + 1];
    std::snprintf(path, sizeof path, "%s/vuskslice%d.%d.%p.%ld.%lld", tmp, kbps, static_cast<int>(getpid()),
                  reinterpret_cast<void*>(pthread_self()), random(), static_cast<long long>(Now()));
    return path;
}

// FFmpeg numbers chroma locations from 1 (left); H.264 from 0.
int h264_chroma_loc(AVChromaLocation loc) {
    return loc > AVCHROMA_LOC_UNSPECIFIED && loc < AVCHROMA_LOC_NB ? static_cast<int>(loc) - 1 : 0;
}

}  // namespace

VEncX264::VEncX264(VEncParams const& params, int index, Queue* queue)
    : VEnc(params, index, queue), param_(std::make_unique<x264_param_t>()),
      picture_(std::make_unique<x264_picture_t>()) {
    std::memset(param_.get(), 0, sizeof(x264_param_t));
    x264_picture_init(picture_.get());
    pix_fmt_ = x264_input_format(pix_fmt_);
    if (params_.preset != nullptr && std::strcmp(params_.preset, "hp") == 0) params_.preset = "veryfast";
    last_pass_ = passes() == 1;
    stats_path_ = make_stats_path(params_.kbps);
    if (params_.hw_frames_ctx) {
        auto const* frames = reinterpret_cast<AVHWFramesContext const*>(params_.hw_frames_ctx.get()->data);
        pix_fmt_ = frames->sw_format;
    }
}

VEncX264::~VEncX264() {
    set_sum_luma(false);
    close_encoder();
    if (passes() > 1) {
        std::remove(stats_path_.c_str());
        std::remove((stats_path_ + ".mbtree").c_str());
    }
    kept_.clear();
}

int VEncX264::passes() const { return params_.passes > 2 ? 2 : params_.passes; }

void VEncX264::close_encoder() {
    if (encHandle == nullptr) return;
    x264_encoder_close(encHandle);
    encHandle = nullptr;
    parameterSets_.clear();
    open_ = false;
}

int VEncX264::CodecId() { return AV_CODEC_ID_H264; }

int VEncX264::Codec4CC() { return ('H' << 24) | ('2' << 16) | ('6' << 8) | '4'; }

int VEncX264::PixelFormat() { return AV_PIX_FMT_YUV420P; }

APVideoCodecInfo* VEncX264::GetOutputCodecInfo() {
    APVideoCodecInfo* vi = VEnc::GetOutputCodecInfo();
    QZ_ASSERT(encHandle);
    if (encHandle == nullptr) return vi;
    vi->extradata.assign(reinterpret_cast<unsigned char const*>(parameterSets_.data()), parameterSets_.size());
    return vi;
}

void VEncX264::read_parameter_sets() {
    parameterSets_.clear();
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encHandle, &nals, &count) < 0) return;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
            parameterSets_.append(reinterpret_cast<char const*>(nals[i].p_payload),
                                  static_cast<size_t>(nals[i].i_payload));
        }
    }
}

namespace {

// x264's list of names as "a, b, c".
std::string x264_names(char const* const* names) {
    std::string out;
    for (char const* const* n = names; *n != nullptr; ++n) out += (out.empty() ? "" : ", ") + std::string(*n);
    return out;
}

}  // namespace

int VEncX264::setup_pass(int pass) {
    close_encoder();
    int const width = params_.outSpecs.width;
    int const height = params_.outSpecs.height;
    // 4:2:0 halves both sides: x264 refuses anything else, whatever the try.
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        throw new Error("x264 cannot encode a %dx%d picture: 4:2:0 needs an even width and height", width, height);
    }
    x264_param_t& p = *param_;
    if (x264_param_default_preset(&p, params_.preset, nullptr) < 0) {
        throw new Error("The encoding profile's ray has \"preset\": \"%s\", which x264 does not know (it knows %s)",
                        params_.preset, x264_names(x264_preset_names).c_str());
    }
    int const n = passes();
    last_pass_ = pass + 1 >= n;

    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = params_.kbps;
    p.rc.i_vbv_max_bitrate = static_cast<int>(params_.kbps * params_.overshoot);
    p.rc.i_vbv_buffer_size = params_.kbps;
    p.rc.f_vbv_buffer_init = 0.9f;
    // Every window has a fresh encoder. One-pass ABR steers against a buffer
    // of 2 x tolerance seconds of bits (grown with the square root of the
    // time done): at x264's default of 1, half of a 4-second window, so the
    // window ended 4 to 15 % short of its bits, the smaller rays most. A
    // tenth spends the window's budget (at a slightly better PSNR).
    if (n <= 1) p.rc.f_rate_tolerance = kWindowRateTolerance;
    p.i_nal_hrd = X264_NAL_HRD_NONE;
    p.rc.i_qp_min = 5;
    p.i_frame_reference = 2;
    double const fps = codec_fps_ > 0 ? codec_fps_ : params_.fps;
    if (params_.gop != 0) p.i_keyint_max = static_cast<int>(fps * params_.gop + 2.0);
    p.analyse.i_noise_reduction = 250;
    p.i_threads = threads;
    p.b_aud = 1;
    p.b_annexb = 1;
    p.b_stitchable = 1;
    p.b_vfr_input = n > 1 ? 1 : 0;
    // 59.94 is 60000/1001 exactly, not the 59999/1001 of 1001 x 59.94 cut
    // to a whole number.
    quarlo::FrameRate const rate = quarlo::codec_frame_rate(fps);
    p.i_fps_num = static_cast<uint32_t>(rate.num);
    p.i_fps_den = static_cast<uint32_t>(rate.den);
    p.i_timebase_num = 1;
    p.i_timebase_den = static_cast<uint32_t>(params_.timeBase);
    p.i_frame_total = pass == 1 ? frames_submitted_ : 0;
    p.i_csp = X264_CSP_I420;
    p.i_width = params_.outSpecs.width;
    p.i_height = params_.outSpecs.height;

    quarlo::AvFrmSpecs colour = params_.inSpecs;
    colour.override_with(params_.outSpecs);
    colour.format = pix_fmt_;
    p.vui.b_fullrange = colour.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    p.vui.i_colorprim = colour.color_primaries;
    p.vui.i_transfer = colour.color_trc;
    p.vui.i_colmatrix = colour.colorspace;
    p.vui.i_chroma_loc = h264_chroma_loc(colour.chroma_location);

    p.i_log_level = X264_LOG_WARNING;
    p.pf_log = x264Log;
    p.p_log_private = nullptr;
    if (n >= 2) {
        p.rc.b_stat_read = last_pass_ ? 1 : 0;
        p.rc.b_stat_write = last_pass_ ? 0 : 1;
        p.rc.psz_stat_in = stats_path_.data();
        p.rc.psz_stat_out = stats_path_.data();
        x264_param_apply_fastfirstpass(&p);
    }
    if (x264_param_apply_profile(&p, params_.profile) < 0) {
        bool known = false;
        for (char const* const* n = x264_profile_names; *n != nullptr; ++n) {
            known = known || strcasecmp(*n, params_.profile) == 0;
        }
        if (!known) {
            throw new Error("The encoding profile's ray has \"profile\": \"%s\", which x264 does not know (it knows %s)",
                            params_.profile, x264_names(x264_profile_names).c_str());
        }
        throw new Error("x264 cannot encode this ray with its \"profile\": \"%s\"", params_.profile);
    }
    // After the profile, so that these replace what the profile chose.
    p.i_bframe = params_.maxBFrames;
    p.i_level_idc = -1;

    // Only a second pass may be refused for its bit rate, which each retry
    // raises; the same settings would fail the same way again.
    int const attempts = pass == 1 ? kOpenAttempts : 1;
    for (int attempt = 0; attempt < attempts && encHandle == nullptr; ++attempt) {
        encHandle = x264_encoder_open(&p);
        if (encHandle == nullptr && pass == 1) {
            p.rc.i_bitrate += 5;
            p.rc.i_vbv_max_bitrate = static_cast<int>(p.rc.i_bitrate * params_.overshoot);
            p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
            elog("x264 doesn't like the provided bitrate, will try increasing it to %d", p.rc.i_bitrate);
        }
    }
    if (encHandle == nullptr) {
        elog("x264_encoder_open failed!");
        QZ_THROW_IF(!encHandle);
    }
    x264_picture_init(picture_.get());
    x264_encoder_parameters(encHandle, &p);
    read_parameter_sets();
    level_ = p.i_level_idc;
    open_ = true;
    frames_submitted_ = 0;
    durations_.clear();
    return 0;
}

bool VEncX264::next_window(VEncParams const& params) {
    if (passes() > 1 || encHandle == nullptr || first_ || window_start_) return false;
    // The same encoder settings, the same colours told in its stream.
    VEncParams same = params;
    same.secondsPerSlice = params_.secondsPerSlice;
    if (VEncCache::key(same) != VEncCache::key(params_) ||
        quarlo::color_specs_to_str(params.inSpecs) != quarlo::color_specs_to_str(params_.inSpecs)) {
        return false;
    }
    restart_luma();
    window_start_ = true;
    return true;
}

void VEncX264::Encode(std::shared_ptr<APFrame> const& frame) {
    if (window_start_ && frame && !first_) {
        first_ = frame;
        return;
    }
    if (window_start_ && first_) {
        std::shared_ptr<APFrame> const held = std::exchange(first_, nullptr);
        double const rate = picture_rate(*held, frame.get());
        if (rate != codec_fps_) {
            // The pictures come at another rate: what x264 holds leaves, and
            // the window starts in an encoder told the new one.
            encode_frame(nullptr);
            codec_fps_ = rate;
            QZ_THROW_IF(setup_pass(0));
        }
        idr_next_ = true;
        encode_frame_one_pass_helper(held);
    }
    window_start_ = false;
    // The encoder opens at the window's second picture: the step between the
    // first two is the rate the pictures come at, which the rate control
    // spends the ray's bits over and the stream says (a source slower than
    // the ray, 25 pictures a second for a 30 fps ray, still gets its bits).
    if (encHandle == nullptr && frame && !first_) {
        first_ = frame;
        return;
    }
    if (encHandle == nullptr && first_) {
        std::shared_ptr<APFrame> const held = std::exchange(first_, nullptr);
        codec_fps_ = picture_rate(*held, frame.get());
        QZ_THROW_IF(setup_pass(0));
        encode_frame_one_pass_helper(held);
    }
    if (encHandle == nullptr && !frame) {
        log("No video in slice");
        return;
    }
    if (passes() == 1 || frame) {
        encode_frame_one_pass_helper(frame);
        return;
    }
    // End of a window of several passes: the first pass ends, then the kept
    // frames, already filtered, are encoded again for output.
    if (encHandle != nullptr) encode_frame_one_pass_helper(nullptr);
    if (kept_.empty()) return;
    QZ_THROW_IF(setup_pass(1));
    while (!kept_.empty()) {
        std::shared_ptr<APFrame> const next = kept_.front();
        kept_.pop_front();
        encode_frame(next);
    }
    finish_encoding_pass();
}

void VEncX264::encode_frame(std::shared_ptr<APFrame> const& frame) {
    QZ_ASSERT(encHandle);
    if (encHandle == nullptr) return;
    if (frame && !last_pass_) kept_.push_back(frame);

    x264_picture_t* in = nullptr;
    if (frame && (!frame->data.empty() || frame->avfrm)) {
        x264_picture_t& pic = *picture_;
        x264_picture_init(&pic);
        pic.img.i_csp = X264_CSP_I420;
        pic.img.i_plane = 3;
        pic.i_type = (frame->flags & AP_FRAME_KEY) != 0 || idr_next_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
        idr_next_ = false;
        pic.i_pts = frame->pts;
        // Holds a downloaded copy of a hardware picture while x264 reads it.
        quarlo::AvFrm local;
        if (frame->avfrm) {
            AVFrame const* src = frame->avfrm.get();
            if (src->hw_frames_ctx != nullptr) {
                local = *frame->avfrm;
                local.hwframe_transfer_data();
                src = &local;
            }
            if (src->format == AV_PIX_FMT_NV12) {
                pic.img.i_csp = X264_CSP_NV12;
                pic.img.i_plane = 2;
            } else if (src->format != AV_PIX_FMT_YUV420P) {
                QZ_ASSERT(false);
                return;
            }
            for (int i = 0; i < pic.img.i_plane; ++i) {
                pic.img.plane[i] = src->data[i];
                pic.img.i_stride[i] = src->linesize[i];
            }
        } else {
            uint8_t* planes[4] = {};
            int strides[4] = {};
            int const needed = av_image_fill_arrays(planes, strides, frame->data.bytes(), AV_PIX_FMT_YUV420P,
                                                    params_.outSpecs.width, params_.outSpecs.height, 1);
            // x264 would read past a block smaller than the picture.
            if (needed < 0 || frame->data.size() < static_cast<size_t>(needed)) {
                elog("VEncX264: frame of %zu bytes is smaller than a %dx%d picture", frame->data.size(),
                     params_.outSpecs.width, params_.outSpecs.height);
                QZ_ASSERT(false);
                return;
            }
            for (int i = 0; i < 3; ++i) {
                pic.img.plane[i] = planes[i];
                pic.img.i_stride[i] = strides[i];
            }
        }
        ++frames_submitted_;
        if (last_pass_ && frame->dur > 0) durations_[frame->pts] = frame->dur;
        in = &pic;
    }

    auto encode_once = [this](x264_picture_t* input) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        x264_picture_init(&out);
        int const size = x264_encoder_encode(encHandle, &nals, &count, input, &out);
        if (size < 0) {
            elog("VEncX264: x264_encoder_encode failed (%d)", size);
            return;
        }
        if (size == 0 || !last_pass_) return;
        auto* encoded = new APFrame();
        encoded->mediaIndex = static_cast<uint8_t>(index_ & 0xFF);
        encoded->flags = out.b_keyframe ? AP_FRAME_KEY : 0;
        encoded->dts = out.i_dts;
        encoded->pts = out.i_pts;
        // A picture lasts its own duration (a source slower than the ray:
        // each picture stands for longer), at least one frame of the ray.
        encoded->dur = static_cast<uint64_t>(ticks_per_frame_);
        auto const own = durations_.find(out.i_pts);
        if (own != durations_.end()) {
            encoded->dur = std::max(encoded->dur, own->second);
            durations_.erase(own);
        }
        // x264 returns the NAL units of one picture contiguously.
        encoded->data.assign(nals[0].p_payload, static_cast<size_t>(size));
        FrameReady(encoded);
    };
    encode_once(in);
    if (!frame) {
        while (x264_encoder_delayed_frames(encHandle) > 0) encode_once(nullptr);
    }
}
