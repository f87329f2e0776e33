#include "codecs/venc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixelutils.h>
}

#include "codecs/venc_x264.h"
#include "codecs/venc_x265.h"
#include "core/exception.h"
#include "media/frame_convert.h"
#include "media/slicehelper.h"

quarlo::FrameRate quarlo::codec_frame_rate(double fps) {
    FrameRate const exact = exact_frame_rate(fps);
    if (exact.exact() || !(fps > 0) || fps * 1000.0 > INT_MAX) return exact;
    return {static_cast<int>(std::llround(fps * 1000.0)), 1000};
}

// ---------------------------------------------------------------------------
// VEncFactory

std::shared_ptr<VEnc> VEncFactory::create(VEncParams const& params) {
    if (params.codecName != nullptr && std::strcmp(params.codecName, "x264") == 0) {
        return std::make_shared<VEncX264>(params, index_, queue_);
    }
    if (params.codecName != nullptr &&
        (std::strcmp(params.codecName, "x265") == 0 || std::strcmp(params.codecName, "libx265") == 0)) {
        return std::make_shared<VEncX265>(params, index_, queue_);
    }
    QZ_RUNTIME_FAIL("factory does not support %s", params.codecName != nullptr ? params.codecName : "(null)");
}

bool VEncFactory::refurbish(std::shared_ptr<VEnc> const& enc, VEncParams const& params) {
    if (!enc) return false;
    return enc->Resume(params, index_, queue_);
}

// ---------------------------------------------------------------------------
// VEnc

VEnc::VEnc(VEncParams const& params, int index, Queue* queue)
    : pix_fmt_(params.inSpecs.format), params_(params), index_(index), queue_(queue), reducer_(30, 30) {
    Resume(params, index, queue);
}

VEnc::~VEnc() { set_sum_luma(false); }

bool VEnc::Resume(VEncParams const& params, int index, Queue* queue) {
    index_ = index;
    queue_ = queue;
    if (&params != &params_) params_ = params;
    // Every later division by the rate (ticks per frame, x264's rate) needs it.
    if (!(params_.fps > 0)) QZ_FAIL("VEnc: the frame rate %g is not above 0", params_.fps);
    reducer_.reset(params_.fps, static_cast<unsigned long>(std::ceil(params_.fps)));
    ticks_per_frame_ = static_cast<int64_t>(std::floor(params_.timeBase / params_.fps));
    return false;
}

double VEnc::picture_rate(APFrame const& first, APFrame const* second) const {
    // The step to the second picture where there is one, else the first's
    // own duration.
    int64_t const ticks = second != nullptr && second->pts > first.pts
                              ? second->pts - first.pts
                              : static_cast<int64_t>(std::min<uint64_t>(first.dur, INT64_MAX));
    if (ticks <= 0 || params_.timeBase <= 0) return params_.fps;
    double rate = static_cast<double>(params_.timeBase) / static_cast<double>(ticks);
    // A picture a tick short or long of its rate (29.97 in a 48 kHz clock)
    // is no slower source.
    if (!(rate < params_.fps * 0.99)) return params_.fps;
    // The clock rounds each step to a tick: of a whole rate and the NTSC rate
    // that slows one by 1000/1001 (23.976 is 24000/1001, not 24), the one
    // whose step is nearer the one seen, within a tick, is the rate the
    // pictures come at.
    double const clock = static_cast<double>(params_.timeBase);
    auto const off_by = [&](double r) { return r > 0 ? std::fabs(clock / r - static_cast<double>(ticks)) : 2.0; };
    double const whole = std::round(rate);
    double const ntsc = std::round(rate * 1.001) * 1000.0 / 1001.0;
    double const nearer = off_by(whole) <= off_by(ntsc) ? whole : ntsc;
    rate = off_by(nearer) <= 1.0 ? nearer : std::round(rate * 100.0) / 100.0;
    if (!(rate > 0)) return params_.fps;
    dlog("VEnc: pictures at %.2f fps for a %.2f fps ray, encoding at theirs", rate, params_.fps);
    return rate;
}

bool VEnc::next_window(VEncParams const&) { return false; }

APVideoCodecInfo* VEnc::GetOutputCodecInfo() {
    auto* vi = new APVideoCodecInfo();
    vi->mediaIndex = static_cast<uint8_t>(index_ & 0xFF);
    vi->codecID = CodecId();
    vi->codec4CC = static_cast<uint32_t>(Codec4CC());
    vi->pixelFormat = static_cast<uint16_t>(PixelFormat());
    vi->width = static_cast<uint16_t>(params_.outSpecs.width);
    vi->height = static_cast<uint16_t>(params_.outSpecs.height);
    vi->pixelARNum = 1;
    vi->pixelARDen = 1;
    return vi;
}

int VEnc::LumaPercent() {
    ScopeLock guard(luma_lock_);
    if (luma_count_ == 0) return 0;
    double const x = std::clamp(static_cast<double>(luma_sum_) / static_cast<double>(luma_count_), 16.0, 235.0);
    return static_cast<int>((x - 16.0) * 100.0 / 219.0 + 0.5);
}

int VEnc::WindowLumaPercent() {
    // The picture being metered counts: a short window may have no other.
    if (luma_thread_) luma_thread_->wait_until_finished();
    return LumaPercent();
}

void VEnc::restart_luma() {
    // A picture still being metered belongs to the sums before.
    if (luma_thread_) luma_thread_->wait_until_finished();
    ScopeLock guard(luma_lock_);
    luma_sum_ = 0;
    luma_count_ = 0;
}

void VEnc::set_sum_luma(bool on) {
    sum_luma_ = on;
    if (on) {
        if (!luma_thread_) {
            luma_thread_ = std::make_shared<quarlo::Worker>(0, 1, "sum_luma");
            luma_thread_->set_queue_size_limit(1);
        }
        return;
    }
    if (luma_thread_) {
        luma_thread_->wait_until_finished();
        luma_thread_.reset();
    }
}

void VEnc::FrameReady(APFrame* frame) {
    if (frame == nullptr) return;
    if (queue_ == nullptr) {
        delete frame;
        return;
    }
    if (!queue_->Put(frame, 0)) {
        QZ_ASSERT(false);
        delete frame;
    }
}

namespace {

// The sum of a plane of 8-bit samples. Its blocks of 16x16 are summed by
// FFmpeg's sum of absolute differences against a black block (one vector
// instruction per row of a block, instead of one addition per sample); the
// columns right of the last block and the rows below it here.
uint64_t sum_8bit_plane(uint8_t const* data, ptrdiff_t linesize, int width, int height) {
    static av_pixelutils_sad_fn const sad = av_pixelutils_get_sad_fn(4, 4, 0, nullptr);
    alignas(16) static uint8_t const black[16] = {};
    int const blocksWide = sad != nullptr ? width & ~15 : 0;
    int const blocksHigh = sad != nullptr ? height & ~15 : 0;
    uint64_t sum = 0;
    for (int y = 0; y < blocksHigh; y += 16) {
        uint8_t const* row = data + static_cast<ptrdiff_t>(y) * linesize;
        // A block of 255s is 65,280: the sum fits its int.
        for (int x = 0; x < blocksWide; x += 16) sum += static_cast<unsigned>(sad(row + x, linesize, black, 0));
    }
    for (int y = 0; y < height; ++y) {
        uint8_t const* row = data + static_cast<ptrdiff_t>(y) * linesize;
        // A row of 255s fits 32 bits up to 16 million samples wide.
        uint32_t rowSum = 0;
        for (int x = y < blocksHigh ? blocksWide : 0; x < width; ++x) rowSum += row[x];
        sum += rowSum;
    }
    return sum;
}

// The sum of an 8-bit luma plane's samples, rows of whole bytes: the plane
// itself when the picture has one (the encoders' own formats), read where
// it lies instead of scaled first. Its mean is what the half-size picture
// measured (a scaler keeps the mean), without the scaler's pass over the
// whole picture; false for other layouts.
bool sum_luma_plane(AVFrame const& frame, uint64_t& sum, uint64_t& count) {
    AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (desc == nullptr || frame.data[0] == nullptr || frame.width <= 0 || frame.height <= 0) return false;
    uint64_t const flags = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                           AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_BE;
    if ((desc->flags & flags) != 0 || desc->nb_components < 3 || desc->comp[0].plane != 0 ||
        desc->comp[0].depth != 8 || desc->comp[0].step != 1 || desc->comp[0].offset != 0 || desc->comp[0].shift != 0) {
        return false;
    }
    sum += sum_8bit_plane(frame.data[0], frame.linesize[0], frame.width, frame.height);
    count = static_cast<uint64_t>(frame.width) * static_cast<uint64_t>(frame.height);
    return true;
}

}  // namespace

void VEnc::calc_luma(quarlo::AvFrm const& frame) {
    quarlo::AvFrmSpecs const target = quarlo::change_specs(quarlo::AvFrmSpecs(frame), AV_PIX_FMT_YUV420P, 2, 2);
    AVRational const time_base{1, params_.timeBase};
    luma_chain_.setup(frame, time_base, target, quarlo::VideoFilterChain::scale, nullptr);
    quarlo::AvFrm input(frame);
    luma_chain_.push(&input);

    uint64_t sum = 0;
    uint64_t count = 0;
    quarlo::AvFrm out;
    AVRational out_base{0, 1};
    while (luma_chain_.pull(&out, out_base)) {
        sum += sum_8bit_plane(out.data[0], out.linesize[0], out.width, out.height);
        count += static_cast<uint64_t>(out.width) * static_cast<uint64_t>(out.height);
    }
    ScopeLock guard(luma_lock_);
    luma_sum_ += sum;
    luma_count_ += count;
}

void CalcLuma::execute(quarlo::Worker const&) {
    // Metering must never end the process: a picture it cannot measure is
    // left out of the average.
    try {
        enc_->calc_luma(frame_);
    } catch (Error* e) {
        elog("VEnc: luma measurement failed: %s", e->what());
        delete e;
    }
}

// ---------------------------------------------------------------------------
// Frame intake

void VEnc::encode_frame_one_pass_helper(std::shared_ptr<APFrame> const& frame) {
    if (!frame) {
        finish_encoding_pass();
        return;
    }
    quarlo::Time const pts(frame->pts, params_.timeBase);
    skipped_last_ = reduces && reducer_.maybe_skip_frame(pts, nullptr, nullptr, nullptr);
    if (skipped_last_) return;

    std::shared_ptr<quarlo::AvFrm> const picture = quarlo::get_avfrm(*frame, params_);
    AVRational const time_base{1, params_.timeBase};

    // Frames of the old kind leave the chain before it is rebuilt.
    if (chain_.has_graph() && !chain_.same_traits(*picture, target_specs_, nullptr)) {
        chain_.push(nullptr);
        encode_filtered_frames();
    }
    if (picture->format != cur_specs_.format) {
        cur_specs_ = quarlo::guess_specs(quarlo::AvFrmSpecs(*picture));
        target_specs_.clear();
    }
    if (target_specs_.format != pix_fmt_) {
        target_specs_ = cur_specs_;
        target_specs_.override_with(params_.outSpecs);
        target_specs_.format = pix_fmt_;
    }
    if (chain_.setup(*picture, time_base, target_specs_, quarlo::VideoFilterChain::scale, nullptr)) {
        dlog("VEnc filters: %s", chain_.filters_desc().c_str());
    }
    quarlo::AvFrm input(*picture);
    // The picture's duration travels through the filters with it.
    input.pkt_duration = static_cast<int64_t>(std::min<uint64_t>(frame->dur, INT64_MAX));
    chain_.push(&input);
    encode_filtered_frames();
}

void VEnc::encode_filtered_frames() {
    AVRational const src_time_base{1, params_.timeBase};
    QZ_ASSERT(src_time_base.num && src_time_base.den);
    for (;;) {
        auto frame = std::make_shared<quarlo::AvFrm>();
        AVRational time_base{0, 1};
        if (!chain_.pull(frame.get(), time_base)) break;
        if (frame->pts != AV_NOPTS_VALUE && time_base.den != 0 && src_time_base.den != 0) {
            frame->pts = av_rescale_q(frame->pts, time_base, src_time_base);
            if (frame->pkt_duration > 0) {
                frame->pkt_duration = av_rescale_q(frame->pkt_duration, time_base, src_time_base);
            }
        }
        uint64_t planeSum = 0;
        uint64_t planeCount = 0;
        if (sum_luma_ && luma_thread_ && sum_luma_plane(*frame, planeSum, planeCount)) {
            // A luma plane is summed here, every picture: it costs less than
            // handing the picture over (and its buffer is read only while
            // this thread holds it).
            ScopeLock guard(luma_lock_);
            luma_sum_ += planeSum;
            luma_count_ += planeCount;
        } else if (sum_luma_ && luma_thread_) {
            // Other layouts are scaled on the metering thread while it is
            // free, but the first picture since the sums were emptied always
            // is (waiting for the one in progress), so that no window is
            // left unmetered.
            bool unmetered = false;
            {
                ScopeLock guard(luma_lock_);
                unmetered = luma_count_ == 0;
            }
            if (unmetered && luma_thread_->is_busy()) luma_thread_->wait_until_finished();
            if (!luma_thread_->is_busy()) luma_thread_->add(std::make_shared<CalcLuma>(this, *frame));
        }
        std::shared_ptr<APFrame> const wrapped(WrapFrame(frame, index_, "VEnc", false));
        if (frame->pkt_duration > 0) wrapped->dur = static_cast<uint64_t>(frame->pkt_duration);
        encode_frame(wrapped);
    }
}

void VEnc::finish_encoding_pass() {
    chain_.push(nullptr);
    encode_filtered_frames();
    encode_frame(nullptr);
}
