/*
 * Opens one input with libavformat, decodes it on a thread of its own and hands converted pictures
 * and sound to callbacks. open() must succeed before start(); run() then sends packets of the
 * chosen streams to their decoders, and the frames go through deliverPicture() or deliverSound(),
 * which fill a reused buffer and take their times from one SharedClockPlacement. stop() raises a
 * flag that also breaks off blocking FFmpeg calls, joins the thread and closes the source, so
 * another start() needs another open(). The converters keep their FFmpeg contexts from frame to
 * frame and replace them when the input format changes.
 */
#include "capture_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace camdralox {

namespace {

std::string av_error_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof text);
    return text;
}

// Without this registration av_find_input_format() would not know the libavdevice inputs such as
// v4l2. call_once lets several readers open at the same time on different threads.
void register_devices_once() {
    static std::once_flag once;
    std::call_once(once, [] { avdevice_register_all(); });
}

// Packs a layout into one number so that a change can be seen by a plain comparison. The mask
// counts for native order alone, because the union holds something else for custom orders. Native
// stereo (order 1, 2 channels, mask 0x3) gives 0x0102000000000003.
uint64_t layout_hash(AVChannelLayout const& l) {
    return (static_cast<uint64_t>(l.order) << 56) ^ (static_cast<uint64_t>(l.nb_channels) << 48) ^
           (l.order == AV_CHANNEL_ORDER_NATIVE ? l.u.mask : 0);
}

// Returns a context the caller must free, or null with the reason in error. A failure after the
// allocation frees the context here, so nothing is left for the caller to release.
AVCodecContext* open_decoder(AVStream const* stream, std::string& error) {
    AVCodec const* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        error = std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id);
        return nullptr;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) {
        error = "out of memory";
        return nullptr;
    }
    int err = avcodec_parameters_to_context(ctx, stream->codecpar);
    if (err >= 0) {
        // Set before avcodec_open2() so that the decoder knows the unit of the packet times from
        // the start.
        ctx->pkt_timebase = stream->time_base;
        err = avcodec_open2(ctx, codec, nullptr);
    }
    if (err < 0) {
        error = "cannot open the " + std::string(codec->name) + " decoder: " + av_error_text(err);
        avcodec_free_context(&ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

UyvyConverter::~UyvyConverter() { sws_freeContext(sws_); }

bool UyvyConverter::convert(AVFrame const* frame, std::vector<uint8_t>& out) {
    int const w = frame->width, h = frame->height;
    // Two neighbouring pixels share one pair of colour samples in UYVY, so an odd width has no
    // whole last group. A negative format is AV_PIX_FMT_NONE. Both are refused before out is
    // resized.
    if (w <= 0 || h <= 0 || (w & 1) != 0 || frame->format < 0) return false;
    // The call hands back the same context while size and format stay the same; otherwise it frees
    // the old one and makes another. The result must therefore replace sws_ even when it is null.
    sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_UYVY422,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    // Two bytes per pixel without row padding: 1920x1080 needs 1920 x 2 x 1080 = 4147200 bytes.
    // The cast comes first so that the product is computed in size_t.
    out.resize(static_cast<size_t>(w) * 2 * h);
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int const stride[4] = {w * 2, 0, 0, 0};
    return sws_scale(sws_, frame->data, frame->linesize, 0, h, dst, stride) == h;
}

StereoResampler::~StereoResampler() { swr_free(&swr_); }

int StereoResampler::convert(AVFrame const* frame, int timeBaseNum, int timeBaseDen, std::vector<int16_t>& out,
                             int64_t& startTick) {
    if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) return -1;
    uint64_t const hash = layout_hash(frame->ch_layout);
    // The context is built for one rate, sample format and layout. A change of any of them starts
    // a new one, and the samples the old one still held are dropped with it.
    if (!swr_ || frame->sample_rate != inRate_ || frame->format != inFormat_ || hash != inLayoutHash_) {
        swr_free(&swr_);
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (swr_alloc_set_opts2(&swr_, &stereo, AV_SAMPLE_FMT_S16, kCaptureSampleRate, const_cast<AVChannelLayout*>(&frame->ch_layout),
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0) {
            swr_free(&swr_);
            return -1;
        }
        // A mono microphone plays at its own level on both channels.
        if (frame->ch_layout.nb_channels == 1) {
            double const both[2] = {1.0, 1.0};
            // Must come before swr_init(), which fixes the mixing. The matrix has one row per
            // output channel and one column per input channel, hence the stride of 1. Left to
            // itself the library would lower the level when it spreads mono over two channels.
            swr_set_matrix(swr_, both, 1);
        }
        if (swr_init(swr_) < 0) {
            swr_free(&swr_);
            return -1;
        }
        // Recorded after swr_init() succeeded. On a failure swr_ is null, so the next frame tries
        // again whatever these fields hold.
        inRate_ = frame->sample_rate;
        inFormat_ = frame->format;
        inLayoutHash_ = hash;
    }
    // The resampler's clock counts in 1/(input rate x output rate) s; it
    // places the output at the input's time less what it holds back.
    int64_t in = INT64_MIN;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE && timeBaseNum > 0 && timeBaseDen > 0) {
        in = av_rescale_rnd(frame->best_effort_timestamp, int64_t(timeBaseNum) * kCaptureSampleRate * inRate_,
                            timeBaseDen, AV_ROUND_NEAR_INF);
    }
    // Asked before swr_convert(), because the delay it subtracts must be that of the samples held
    // before this frame goes in. INT64_MIN as input asks for the time that follows the previous
    // output; the same value as a result means there is no time yet, and the block starts at tick
    // 0.
    int64_t const next = swr_next_pts(swr_, in);
    startTick = next == INT64_MIN ? 0 : av_rescale_rnd(next, 1, inRate_, AV_ROUND_NEAR_INF);
    // An upper bound that includes samples held from earlier frames. The buffer is sized for it
    // and cut down to the real count after the conversion.
    int const room = swr_get_out_samples(swr_, frame->nb_samples);
    if (room < 0) return -1;
    out.resize(static_cast<size_t>(room) * kCaptureChannels);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
    int const got = swr_convert(swr_, &dst, room, const_cast<uint8_t const**>(frame->extended_data), frame->nb_samples);
    if (got < 0) return -1;
    out.resize(static_cast<size_t>(got) * kCaptureChannels);
    return got;
}

// clock_ reads source_.generated, not the parameter that was moved from. This depends on source_
// being declared before clock_ in the class.
CaptureReader::CaptureReader(CaptureSource source, std::string name)
    : source_(std::move(source)), name_(std::move(name)), clock_(source_.generated) {}

CaptureReader::~CaptureReader() { stop(); }

// libavformat calls this while it waits; a nonzero result makes the blocking call give up. That is
// how stop() gets the thread out of av_read_frame() on a silent device.
int CaptureReader::interrupt(void* self) { return static_cast<CaptureReader*>(self)->stop_.load() ? 1 : 0; }

// Must not be called while the reader thread runs, because close() frees the contexts that thread
// uses. The failures after the input was opened go through close(), so a failed open() leaves no
// stream selected and start() does nothing.
bool CaptureReader::open(std::string& error) {
    register_devices_once();
    close();
    // A previous stop() leaves the flag set, and interrupt() would then abort the opening at once.
    stop_ = false;
    AVInputFormat const* format = nullptr;
    if (!source_.format.empty()) {
        format = av_find_input_format(source_.format.c_str());
        if (!format) {
            error = "input format " + source_.format + " is not available";
            return false;
        }
    }
    AVDictionary* options = nullptr;
    for (auto const& [k, v] : source_.options) av_dict_set(&options, k.c_str(), v.c_str(), 0);
    fmt_ = avformat_alloc_context();
    fmt_->interrupt_callback.callback = &CaptureReader::interrupt;
    fmt_->interrupt_callback.opaque = this;
    int err = avformat_open_input(&fmt_, source_.url.c_str(), format, &options);
    av_dict_free(&options);
    if (err < 0) {
        error = "cannot open: " + av_error_text(err);
        fmt_ = nullptr;  // freed by avformat_open_input
        return false;
    }
    // Devices announce their streams in the header; a probe that reads
    // packets would only delay the first frame. Other sources are probed.
    if (fmt_->nb_streams == 0 || source_.format.empty()) {
        fmt_->probesize = 1 << 20;
        err = avformat_find_stream_info(fmt_, nullptr);
        if (err < 0) {
            error = "cannot read the streams: " + av_error_text(err);
            close();
            return false;
        }
    }
    videoStream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    audioStream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // The search returns various negative error codes. They become -1, which no packet's
    // stream_index equals, so run() can compare without a further test.
    if (videoStream_ < 0) videoStream_ = -1;
    if (audioStream_ < 0) audioStream_ = -1;
    if (videoStream_ < 0 && audioStream_ < 0) {
        error = "no picture and no sound";
        close();
        return false;
    }
    if (videoStream_ >= 0) {
        AVCodecParameters const* par = fmt_->streams[videoStream_]->codecpar;
        width_ = par->width;
        height_ = par->height;
        if (width_ <= 0 || height_ <= 0 || (width_ & 1) != 0) {
            char text[96];
            std::snprintf(text, sizeof text, "a picture of %dx%d cannot be packed 4:2:2", width_, height_);
            error = text;
            close();
            return false;
        }
        video_ = open_decoder(fmt_->streams[videoStream_], error);
        if (!video_) {
            close();
            return false;
        }
        // A compressed stream may carry no pixel format in its parameters; the name is then null
        // and the codec's name, such as mjpeg, is shown instead.
        char const* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
        pixelFormat_ = pix ? pix : avcodec_get_name(par->codec_id);
    }
    if (audioStream_ >= 0) {
        AVCodecParameters const* par = fmt_->streams[audioStream_]->codecpar;
        if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) {
            error = "sound without a rate or channels";
            close();
            return false;
        }
        audio_ = open_decoder(fmt_->streams[audioStream_], error);
        if (!audio_) {
            close();
            return false;
        }
    }
    return true;
}

// Gives for example "<cam (v4l2) video 640x480 yuyv422>". A closed reader shows its name and
// format alone, since close() resets both stream numbers.
std::string CaptureReader::description() const {
    std::string text = "<" + name_ + " (" + (source_.format.empty() ? "file" : source_.format) + ")";
    if (hasVideo()) text += " video " + std::to_string(width_) + "x" + std::to_string(height_) + " " + pixelFormat_;
    if (hasAudio() && audio_) {
        text += " audio " + std::to_string(audio_->sample_rate) + " Hz " + std::to_string(audio_->ch_layout.nb_channels) +
                " ch";
    }
    return text + ">";
}

// Also runs on a reader that is already closed: the FFmpeg calls accept null contexts and fmt_ is
// tested. The clock starts afresh because a reopened device may count from another start.
void CaptureReader::close() {
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    if (fmt_) avformat_close_input(&fmt_);
    videoStream_ = audioStream_ = -1;
    nextPicturePts_ = 0;
    clock_ = SharedClockPlacement(source_.generated);
}

void CaptureReader::start(Sinks sinks) {
    // A thread that ended on its own stays joinable until stop(), so start() does nothing after
    // the end of a source until stop() and open() have run. The sinks are stored before the thread
    // exists and can be read there without a lock.
    if (thread_.joinable() || !fmt_) return;
    sinks_ = std::move(sinks);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

// The order matters: the flag lets a blocked read return, the join waits for the last callback,
// and then the contexts can be freed. It must not be called from a sink, which runs on the very
// thread being joined.
void CaptureReader::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close();
}

std::vector<double> CaptureReader::powerDb() const {
    std::lock_guard<std::mutex> g(powerMutex_);
    return power_;
}

int64_t SharedClockPlacement::place(int64_t deviceTime, int64_t now) {
    // Each device counts from a start of its own (a source's start, the
    // time since boot, the wall clock). Every shift is a whole number of
    // 125 us (6 ticks at 48000 Hz), so that sound keeps its exact ticks.
    constexpr int64_t kWindowUs = 1000000, kBehindUs = 250000, kStepUs = 125;
    // INT64_MIN marks a clock that has placed nothing yet. The shift computed here is a multiple
    // of 125, which INT64_MIN is not, so the two cannot be confused.
    if (shift_ == INT64_MIN) {
        int64_t shift = 0;
        if (__builtin_sub_overflow(now, deviceTime, &shift)) shift = 0;
        // Rounds towards zero to whole steps. With now 5000000 and deviceTime 1000100 the
        // difference 3999900 becomes 3999875, and the sample is placed at 4999975, 25 us before
        // its arrival.
        shift_ = shift / kStepUs * kStepUs;
        windowStart_ = now;
    }
    int64_t placed = 0;
    if (__builtin_add_overflow(deviceTime, shift_, &placed)) return deviceTime < 0 ? INT64_MIN : INT64_MAX;
    int64_t delay = 0;
    // For a device that is not a generator the shift stays as the first sample set it, until
    // close() replaces the clock.
    if (!generated_ || __builtin_sub_overflow(now, placed, &delay)) return placed;
    // The sample that closes a window counts in it: after a reader was held
    // up, the first sample it reads closes a window of prompt ones, and the
    // rest of what it catches up on is prompt again.
    windowLeast_ = std::min(windowLeast_, delay);
    if (now - windowStart_ < kWindowUs) return placed;
    // The least delay of the window is used because one late sample may be a mere hold-up, whereas
    // a delay shared by the promptest one is real lag. A least delay of 300060 us gives a step of
    // 300000; exactly 250000 gives none.
    int64_t const step = windowLeast_ > kBehindUs ? windowLeast_ / kStepUs * kStepUs : 0;
    windowStart_ = now;
    windowLeast_ = INT64_MAX;
    int64_t shift = 0, moved = 0;
    // The move is all or nothing: if either sum overflows, shift_ keeps its value and the sample
    // its old place.
    if (step == 0 || __builtin_add_overflow(shift_, step, &shift) || __builtin_add_overflow(placed, step, &moved)) {
        return placed;
    }
    shift_ = shift;
    return moved;
}

int64_t CaptureReader::onSharedClock(int64_t deviceTime) {
    int64_t const now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return clock_.place(deviceTime, now);
}

// The sample points into picture_, which the next picture overwrites, so a sink that needs the
// pixels later must copy them before it returns. Without an open source stream is null, and the
// length and time fall back to the defaults below.
bool CaptureReader::deliverPicture(AVFrame const* frame, Sinks const& sinks) {
    if (!uyvy_.convert(frame, picture_)) return false;
    if (sinks.video) {
        VideoSample s;
        s.data = picture_.data();
        s.width = frame->width;
        s.height = frame->height;
        AVRational const us{1, 1000000};
        AVStream* stream = fmt_ && videoStream_ >= 0 ? fmt_->streams[videoStream_] : nullptr;
        // A picture's length: its packet's, else one frame at the stream's
        // rate, else at 25 per second (the rate FFmpeg assumes for a raw
        // stream that names none).
        int64_t length = 0;
        if (stream && frame->pkt_duration > 0) length = av_rescale_q(frame->pkt_duration, stream->time_base, us);
        if (length <= 0 && stream) {
            AVRational const rate = av_guess_frame_rate(fmt_, stream, const_cast<AVFrame*>(frame));
            // The inverse of the rate is the length of one frame: 30000/1001 gives 33367 us.
            if (rate.num > 0 && rate.den > 0) length = av_rescale_q(1, av_inv_q(rate), us);
        }
        if (length <= 0) length = 40000;
        int64_t pts = frame->best_effort_timestamp;
        // A picture without a time follows the one before, as sound does;
        // the first one starts the clock at 0.
        if (pts != AV_NOPTS_VALUE && stream) {
            pts = av_rescale_q(pts, stream->time_base, us);
        } else {
            pts = nextPicturePts_;
        }
        // Kept in the device's own time, before the shift to the shared clock, so that a later
        // picture without a time is shifted once. The sum stops at INT64_MAX instead of
        // overflowing.
        nextPicturePts_ = pts > INT64_MAX - length ? INT64_MAX : pts + length;
        s.pts = onSharedClock(pts);
        sinks.video(s);
    }
    return true;
}

bool CaptureReader::deliverSound(AVFrame const* frame) {
    AVRational const tb = fmt_->streams[audioStream_]->time_base;
    int64_t startTick = 0;
    int const got = stereo_.convert(frame, tb.num, tb.den, sound_, startTick);
    if (got < 0) return false;
    // The resampler may keep a short block whole. That is no failure, and the last power reading
    // stays.
    if (got == 0) return true;
    auto power = channel_power_db(sound_.data(), got, kCaptureChannels);
    {
        // The power is computed before the lock is taken, so powerDb() on another thread waits for
        // a move and not for the calculation.
        std::lock_guard<std::mutex> g(powerMutex_);
        power_ = std::move(power);
    }
    if (sinks_.audio) {
        AudioSample s;
        s.data = sound_.data();
        s.frames = got;
        // Rounded to the nearest microsecond: tick 1024 becomes 21333 us, and 21333 x 48000 /
        // 1000000 rounds back to 1024.
        s.pts = onSharedClock(av_rescale_rnd(startTick, 1000000, kCaptureSampleRate, AV_ROUND_NEAR_INF));
        sinks_.audio(s);
    }
    return true;
}

void CaptureReader::run() {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::string why;
    while (!stop_.load()) {
        int err = av_read_frame(fmt_, packet);
        if (err == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (err < 0) {
            // A read broken off by stop() also returns an error. Testing the flag keeps that from
            // being reported as a failure.
            if (!stop_.load()) why = err == AVERROR_EOF ? "end of the source" : "read failed: " + av_error_text(err);
            break;
        }
        AVCodecContext* ctx = packet->stream_index == videoStream_   ? video_
                              : packet->stream_index == audioStream_ ? audio_
                                                                     : nullptr;
        // A packet the decoder refuses is skipped and reading goes on. One packet may yield no
        // frame or several, so frames are taken until the decoder has no more.
        if (ctx && avcodec_send_packet(ctx, packet) >= 0) {
            while (avcodec_receive_frame(ctx, frame) >= 0) {
                bool ok = ctx == video_ ? deliverPicture(frame, sinks_) : deliverSound(frame);
                av_frame_unref(frame);
                // Keeps the first reason. The remaining frames of this packet are still delivered
                // before the loop ends below.
                if (!ok && why.empty()) why = ctx == video_ ? "a picture could not be converted" : "sound could not be converted";
            }
        }
        av_packet_unref(packet);
        if (!why.empty()) break;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    // Runs on the reader thread after the packet and frame are freed, but before the thread can be
    // joined. The callback must therefore leave stop() to another thread.
    if (!why.empty() && sinks_.ended) sinks_.ended(why);
}

}  // namespace camdralox

namespace camdralox {

PreviewConverter::~PreviewConverter() { sws_freeContext(sws_); }

// Rows go from 2 to 4 bytes per pixel, both without padding: 640x480 reads 614400 bytes and writes
// 1228800. The caller must supply the full input, since its length is not passed. Refused input
// leaves bgra as it was.
bool PreviewConverter::convert(uint8_t const* uyvy, int width, int height, std::vector<uint8_t>& bgra) {
    if (!uyvy || width <= 0 || height <= 0 || (width & 1) != 0) return false;
    sws_ = sws_getCachedContext(sws_, width, height, AV_PIX_FMT_UYVY422, width, height, AV_PIX_FMT_BGRA,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    bgra.resize(static_cast<size_t>(width) * 4 * height);
    uint8_t const* src[4] = {uyvy, nullptr, nullptr, nullptr};
    int const srcStride[4] = {width * 2, 0, 0, 0};
    uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
    int const dstStride[4] = {width * 4, 0, 0, 0};
    return sws_scale(sws_, src, srcStride, 0, height, dst, dstStride) == height;
}

}  // namespace camdralox
