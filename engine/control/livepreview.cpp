// Live preview: the component thread only checks, rate-limits and queues;
// one worker scales, encodes and sends, so that a slow viewer or encoder
// costs the live graph at most a skipped preview frame.
#include "control/livepreview.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "control/webrequest.h"
#include "core/exception.h"
#include "media/aplofile.h"
#include "media/ff_error.h"
#include "media/frame_convert.h"
#include "media/slicehelper.h"

namespace {

// A whole number from a request parameter: a JSON number or a decimal text.
bool livepreview_param(Json::Value const& params, char const* key, long long* out) {
    // False means the key is absent, so Reconfigure keeps the current setting; a present but
    // unusable value still returns true.
    if (!params.isObject() || !params.isMember(key)) return false;
    Json::Value const& v = params[key];
    if (v.isIntegral()) {
        *out = v.asInt64();
        return true;
    }
    if (v.isString()) {
        std::string const s = v.asString();
        char* end = nullptr;
        errno = 0;
        long long const n = std::strtoll(s.c_str(), &end, 10);
        // The whole text must be a number: "15" passes, "15x" stops before its end, and an empty
        // text needs its own test because strtoll ends on the terminator there too.
        if (!s.empty() && *end == 0 && errno == 0) {
            *out = n;
            return true;
        }
    }
    *out = LLONG_MIN;  // present but no number: refused by the range checks
    return true;
}

bool livepreview_fps_ok(long long v) { return v >= 1 && v <= 60; }
// Even sizes are needed because the encoder takes YUV 4:2:0, whose colour planes have half the
// width and height.
bool livepreview_size_ok(long long v) { return v >= 16 && v <= 1920 && v % 2 == 0; }
bool livepreview_bitrate_ok(long long v) { return v >= 1000 && v <= 100000000; }

}  // namespace

LivePreview::LivePreview()
    : WebRequestHandler("livepreview"), viewers_(std::make_unique<WebSocketServer>()), server_(viewers_.get()) {
    requiresAuth = true;
}

LivePreview::~LivePreview() {
    // The worker uses the encoder and the server, so it must have ended before either is
    // destroyed.
    StopWorker();
    // Closing viewers calls OnFrame on this object, which must still be whole.
    viewers_.reset();
    ReleaseEncoder();
}

int LivePreview::Viewers() const { return server_->Connected(); }

void LivePreview::SetInt(char const* key, long long value) {
    std::string const k = key != nullptr ? key : "";
    // The viewer limit is atomic and not part of the encoder set-up, so it is changed without
    // lock_ and clamped instead of refused.
    if (k == "livepreview_max_viewers") {
        maxViewers_ = static_cast<int>(std::clamp<long long>(value, 0, 100000));
        return;
    }
    ScopeLock g(lock_);
    // An existing scaler_ means the encoder is already open with the old values; from then on only
    // Reconfigure changes them.
    if (scaler_) return;
    bool ok = true;
    if (k == "livepreview_fps") {
        ok = livepreview_fps_ok(value);
        if (ok) settings_.fps = static_cast<int>(value);
    } else if (k == "livepreview_width") {
        ok = livepreview_size_ok(value);
        if (ok) settings_.width = static_cast<int>(value);
    } else if (k == "livepreview_height") {
        ok = livepreview_size_ok(value);
        if (ok) settings_.height = static_cast<int>(value);
    } else if (k == "livepreview_bitrate") {
        ok = livepreview_bitrate_ok(value);
        if (ok) settings_.bitrate = static_cast<int>(value);
    }
    if (!ok) elog("Live preview: %s %lld is out of range and ignored", key, value);
}

// Each path ends in Put(m), so the message travels on whether or not the preview used it. When the
// lock cannot be had, the preview simply misses this message.
void LivePreview::Consume(GraphMessage* m) {
    if (!lock_.Acquire(-1)) {
        Put(m);
        return;
    }
    if (!stopped_ && !failed_) {
        APAudioCodecInfo const* ai = m->ai.get();
        if (m->IsVideo()) {
            // The audio rate is required even for video, because frame times are compared in audio
            // samples: at 48000 Hz and 15 fps the interval is 3200, so after a frame at 6400 the
            // next one taken is at 9600 or later. An interval of 0 means no set-up yet and lets
            // the first frame through.
            bool const accepted = ai != nullptr && ai->sampleRate > 0 && m->vi->codecID == 0 &&
                                  ai->channels <= kMaxChannels &&
                                  (frameInterval_ == 0 || m->frame->pts >= lastPts_ + frameInterval_);
            // Set-up does not wait for a viewer: AcceptViewer turns viewers away until scaler_
            // exists, so waiting for one here would keep the preview off forever.
            if (accepted && (scaler_ || SetUp(m))) {
                lastPts_ = m->frame->pts;
                if (Viewers() > 0) {
                    auto* h = new FrameHolder{quarlo::AutoRefPtr<GraphMessage>(m, true), -1};
                    Json::Value const meta = m->GetMeta();
                    if (meta.isObject() && meta["timecode"].isIntegral()) h->timecode = meta["timecode"].asInt64();
                    // A holder the queue does not take still belongs to this method; deleting it
                    // drops the reference to the message.
                    if (!queue_.Put(h, -1)) delete h;
                }
            }
        } else if (m->IsAudio() && ai->codecID == 0 && ai->sampleFormat == AV_SAMPLE_FMT_S16 && ai->channels > 0 &&
                   ai->channels <= kMaxChannels && scaler_ && Viewers() > 0) {
            auto* h = new FrameHolder{quarlo::AutoRefPtr<GraphMessage>(m, true), -1};
            if (!queue_.Put(h, -1)) delete h;
        }
    }
    // Released before Put, so that the work done further down the graph does not run under the
    // preview's lock.
    lock_.Release();
    Put(m);
}

// Called by Consume with lock_ held. Each failure sets failed_, which stops further attempts on
// later frames until Reconfigure clears it.
bool LivePreview::SetUp(GraphMessage const* m) {
    APVideoCodecInfo const& vi = *m->vi;
    int width = 0;
    int height = 0;
    ScaleDimensions(vi.width, vi.height, settings_.width, settings_.height, vi.pixelARNum, vi.pixelARDen, &width,
                    &height);
    QZ_EXPECT(width % 2 == 0 && height % 2 == 0);
    // The fitted picture can be smaller than the configured size, so the minimum is checked again
    // here.
    if (width < 16 || height < 16) {
        elog("Live preview: a %dx%d picture is too small to preview; the preview is off", vi.width, vi.height);
        failed_ = true;
        return false;
    }
    encoder_ = avcodec_find_encoder(AV_CODEC_ID_MPEG1VIDEO);
    if (encoder_ == nullptr) {
        elog("No video encoder found for live preview; the preview is off");
        failed_ = true;
        return false;
    }
    context_ = avcodec_alloc_context3(encoder_);
    context_->bit_rate = settings_.bitrate;
    context_->width = width;
    context_->height = height;
    // One tick is one preview frame, matching EncodeVideo, which turns sample times into frame
    // numbers.
    context_->time_base = AVRational{1, settings_.fps};
    context_->framerate = AVRational{settings_.fps, 1};
    context_->ticks_per_frame = 1;
    // Without B-frames the encoder need not hold a picture back to wait for a later one.
    context_->max_b_frames = 0;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    // Rates such as 15 per second are outside MPEG-1's own table; browsers'
    // decoders take them.
    context_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    int const rc = avcodec_open2(context_, encoder_, nullptr);
    if (rc < 0) {
        elog("Unable to open codec for live preview. Try adjusting livepreview_bitrate and width/height settings "
             "(%s); the preview is off",
             quarlo::av_error_text(rc).c_str());
        ReleaseEncoder();
        failed_ = true;
        return false;
    }
    AVPixelFormat const source = vi.pixelFormat == 0xFFFF ? AV_PIX_FMT_NONE : vi.sw_pix_fmt();
    // scaler_ also serves as the "set up" flag for the other methods, so it is created only after
    // the last step that can fail.
    scaler_ = std::make_shared<VideoScaler>(vi.width, vi.height, source, width, height, AV_PIX_FMT_YUV420P);
    // Ten bytes sent once to each new viewer: two zeros, "jsmp", then width and height with the
    // high byte first. A width of 320 becomes 1, 64.
    streamHeader_ = {0, 0, 'j', 's', 'm', 'p', static_cast<unsigned char>(width >> 8),
                     static_cast<unsigned char>(width & 0xff), static_cast<unsigned char>(height >> 8),
                     static_cast<unsigned char>(height & 0xff)};
    levelBlock_.fill(0);
    levelSums_.fill(0);
    sampleCount_ = 0;
    currentTimecode_ = 0;
    // At least 1, because EncodeVideo divides by it.
    frameInterval_ = static_cast<int32_t>(std::max<uint32_t>(1, m->ai->sampleRate / settings_.fps));
    // Started last: the worker reads the scaler, encoder, interval and meters without taking
    // lock_, so they must be complete by now.
    worker_ = std::make_unique<Thread>(&LivePreview::WorkerMain, this);
    worker_->SetName("LivePreview::worker");
    worker_->Start();
    log("Live preview of %dx%d at %d fps and %d bit/s", width, height, settings_.fps, settings_.bitrate);
    return true;
}

void LivePreview::StopWorker() {
    if (worker_ == nullptr) return;
    // The null item ends the loop in Work. The worker never takes lock_, so callers may hold it
    // while they wait in Join.
    queue_.Put(nullptr, 0);
    worker_->Join(0);
    worker_.reset();
    // Holders the worker never took.
    while (queue_.Count() > 0) delete static_cast<FrameHolder*>(queue_.Get(-1));
}

void LivePreview::ReleaseEncoder() {
    if (context_ != nullptr) avcodec_free_context(&context_);
    encoder_ = nullptr;
}

// Stays stopped until Reconfigure clears stopped_. Viewers are closed because they got the picture
// size only once, on joining, and must reconnect to learn a new one.
void LivePreview::StopLivePreview() {
    ScopeLock g(lock_);
    stopped_ = true;
    server_->CloseAll("Live preview resetting...");
    StopWorker();
    scaler_.reset();
    ReleaseEncoder();
    // Cleared only after the worker has ended, since EncodeVideo divides by it. Resetting both
    // values lets the next stream start at any time stamp.
    frameInterval_ = 0;
    lastPts_ = INT64_MIN;
}

// Unlike StopLivePreview, this leaves stopped_ and the viewers alone, so a later accepted frame
// can set the preview up again.
void LivePreview::Cleanup() {
    ScopeLock g(lock_);
    StopWorker();
    scaler_.reset();
    ReleaseEncoder();
}

void* LivePreview::WorkerMain(void* self) {
    static_cast<LivePreview*>(self)->Work();
    return nullptr;
}

void LivePreview::Work() {
    // A null item ends the loop; StopWorker queues it.
    while (auto* h = static_cast<FrameHolder*>(queue_.Get(0))) {
        // A preview failure costs this frame only, never the process.
        try {
            currentTimecode_ = h->timecode;
            GraphMessage const* m = h->message.get();
            if (m->IsVideo()) {
                EncodeVideo(*h);
            } else {
                MeterAudio(m);
            }
        } catch (Error* e) {
            elog("LivePreview: frame skipped: %s", e->what());
            // Errors are thrown as pointers, so the handler has to delete them. The holder is
            // deleted after the try block, which covers a skipped frame too.
            delete e;
        }
        delete h;
    }
}

// Adds up absolute sample values per channel; SendPicture divides them by sampleCount_ to get a
// mean. Consume has already limited the channels to 1 to 15, which keeps the division and the
// array index valid.
void LivePreview::MeterAudio(GraphMessage const* m) {
    int const channels = m->ai->channels;
    int const rate = static_cast<int>(m->ai->sampleRate);
    if (rate <= 0) return;
    // The sums restart once they cover more than 500 ms, at 48000 Hz from 24048 samples on. The
    // test runs before adding, so pictures sent in between show the mean of the running window.
    if (sampleCount_ * 1000 / rate > 500) {
        for (int c = 0; c < channels; ++c) levelSums_[c] = 0;
        sampleCount_ = 0;
    }
    auto const* s = reinterpret_cast<int16_t const*>(m->frame->data.bytes());
    // Samples are interleaved 16-bit values, so 4096 bytes of stereo hold 1024 samples per
    // channel.
    size_t const frames = m->frame->data.size() / (sizeof(int16_t) * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) levelSums_[c] += std::abs(static_cast<int>(s[i * channels + c]));
    }
    sampleCount_ += static_cast<int64_t>(frames);
}

void LivePreview::EncodeVideo(FrameHolder const& h) {
    GraphMessage const* m = h.message.get();
    std::unique_ptr<APFrame> scaled(scaler_->Scale(m->frame.get()));
    if (!scaled || !scaled->avfrm) return;
    AVFrame* picture = scaled->avfrm.get();
    // Sample time becomes a frame number: 96000 / 3200 = 30. Consume spaces frames by at least one
    // interval, so two frames with non-negative times never share a number.
    picture->pts = m->frame->pts / frameInterval_;
    // Lets the encoder choose the picture type instead of inheriting the one from the source
    // frame.
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    AVPacket* packet = av_packet_alloc();
    int sent;
    // EAGAIN from the send means the encoder's output must be drained first; the inner loop does
    // that and the same picture is then offered again. Other send errors are logged and not
    // retried.
    do {
        sent = avcodec_send_frame(context_, picture);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            elog("LivePreview: failed to send frame to encoder: %s", quarlo::av_error_text(sent).c_str());
        }
        int got;
        while ((got = avcodec_receive_packet(context_, packet)) == 0) {
            SendPicture(packet->data, packet->size, m->ai->channels);
            av_packet_unref(packet);
        }
        if (got != AVERROR(EAGAIN) && got != AVERROR_EOF) {
            elog("LivePreview: failed to pull packet from encoder: %s", quarlo::av_error_text(got).c_str());
            // Leaves the outer loop too, so a broken encoder is not offered the same picture
            // endlessly.
            break;
        }
    } while (sent == AVERROR(EAGAIN));
    av_packet_free(&packet);
}

void LivePreview::SendPicture(unsigned char const* data, int size, int channels) {
    levelBlock_[0] = static_cast<unsigned char>(channels);
    // With no audio measured yet, the level bytes keep their previous values.
    if (sampleCount_ > 0) {
        for (int i = 0; i < channels && i < 16; ++i) {
            double const mean = static_cast<double>(levelSums_[i]) / static_cast<double>(sampleCount_);
            // The floor of 0.1 keeps silence away from log10(0); it gives about -110 dB, which
            // ends as level 0.
            double const r = std::max(0.1, mean) / 32767.0;
            double const db = std::ceil(20.0 * std::log10(r) * 10.0) / 10.0;
            // Maps -96 to 0 dB onto 0 to 100. A mean of 3277 is about -20 dB and is sent as 79.
            double const level = std::min(100.0, std::max(0.0, (db + 96.0) / 96.0 * 100.0));
            levelBlock_[1 + i] = static_cast<unsigned char>(level + 0.5);
        }
    }
    // The 34 bytes ahead of the picture are 2 fixed bytes, 8 of timecode and the 24-byte level
    // block.
    std::string frame(34 + static_cast<size_t>(size), '\0');
    frame[0] = 0x00;
    frame[1] = 0x20;
    std::memcpy(&frame[2], &currentTimecode_, 8);  // host order, as the viewer page reads it
    std::memcpy(&frame[10], levelBlock_.data(), levelBlock_.size());
    std::memcpy(&frame[34], data, static_cast<size_t>(size));
    server_->SendAll(WebSocketOpCode::kBinary, frame.data(), static_cast<int64_t>(frame.size()));
}

int LivePreview::HandleRequest(WebRequest& request) {
    // Tested first, because this path also begins with the "/livepreview" prefix accepted below.
    if (request.path == "/livepreview/reconfigure") return Reconfigure(request);
    if (request.path.rfind("/livepreview", 0) == 0 && WebSocketServer::IsWebSocketRequest(request)) {
        return AcceptViewer(request);
    }
    log("Inavlid websocket request for live preview");
    request.result["msg"] = "Invalid WebSocket request";
    return 404;
}

int LivePreview::AcceptViewer(WebRequest& request) {
    {
        ScopeLock g(lock_);
        if (!scaler_ || stopped_) {
            request.result["msg"] = "Not ready";
            return 404;
        }
    }
    // Held from the count to AddSocket; otherwise two simultaneous joins could both see 9 of 10
    // places taken and both enter. lock_ is taken inside it below, so code holding lock_ must not
    // take this mutex.
    std::lock_guard<std::mutex> g(viewerMutex_);
    int const active = Viewers();
    // A viewer that has taken nothing for a while gives its place to the new
    // one, so that viewers that never read cannot keep every other out.
    if (active >= maxViewers_ && active > 0 && server_->DropStalled(kStalledViewerMs)) {
        log("Dropping a live preview viewer that takes nothing, for a new one");
    } else if (active >= maxViewers_) {
        // A limit of 0 ends here even with no viewers, which refuses everyone.
        log("Rejecting live preview viewer because there are too many active: %d", active);
        request.result["msg"] = "Too many viewers";
        return 503;
    }
    log("New live preview viewer.  There are now %d active preview viewers", active + 1);
    std::string header;
    {
        // SetUp writes the header under lock_, so it is copied under the same lock; AddSocket then
        // runs without it.
        ScopeLock l(lock_);
        header.assign(reinterpret_cast<char const*>(streamHeader_.data()), streamHeader_.size());
    }
    server_->AddSocket(request, this, header);
    return kWebRequestHandedOver;
}

int LivePreview::Reconfigure(WebRequest& request) {
    long long fps = 0, width = 0, height = 0, bitrate = 0, viewers = 0;
    bool const hasFps = livepreview_param(request.params, "fps", &fps);
    bool const hasWidth = livepreview_param(request.params, "width", &width);
    bool const hasHeight = livepreview_param(request.params, "height", &height);
    bool const hasBitrate = livepreview_param(request.params, "bitrate", &bitrate);
    bool const hasViewers = livepreview_param(request.params, "max_viewers", &viewers);
    // All values are checked before anything is stopped or changed, so a refused request leaves
    // the running preview as it was. With several bad values the last one checked is reported.
    char const* refused = nullptr;
    if (hasFps && !livepreview_fps_ok(fps)) refused = "fps must be 1 to 60";
    if (hasWidth && !livepreview_size_ok(width)) refused = "width must be an even number from 16 to 1920";
    if (hasHeight && !livepreview_size_ok(height)) refused = "height must be an even number from 16 to 1920";
    if (hasBitrate && !livepreview_bitrate_ok(bitrate)) refused = "bitrate must be 1000 to 100000000";
    if (hasViewers && (viewers < 0 || viewers > 100000)) refused = "max_viewers must be 0 to 100000";
    if (refused != nullptr) {
        log("Live preview reconfigure refused: %s", refused);
        request.result["error"] = 1;
        request.result["msg"] = refused;
        return 400;
    }
    // Takes and releases lock_ itself. stopped_ stays true in the gap before the lock below, so no
    // frame can set the preview up with old settings.
    StopLivePreview();
    ScopeLock g(lock_);
    if (hasFps) settings_.fps = static_cast<int>(fps);
    if (hasWidth) settings_.width = static_cast<int>(width);
    if (hasHeight) settings_.height = static_cast<int>(height);
    if (hasBitrate) settings_.bitrate = static_cast<int>(bitrate);
    if (hasViewers) maxViewers_ = static_cast<int>(viewers);
    // Clearing both flags lets the next accepted frame run SetUp with the new values; absent
    // parameters keep theirs.
    stopped_ = false;
    failed_ = false;
    Json::Value& config = request.result["config"];
    config["fps"] = settings_.fps;
    config["width"] = settings_.width;
    config["height"] = settings_.height;
    config["bitrate"] = settings_.bitrate;
    config["max_viewers"] = maxViewers_.load();
    request.result["error"] = 0;
    return 200;
}

// Takes no lock_, which matters because StopLivePreview closes the connections while holding it.
void LivePreview::OnFrame(WebSocketOpCode op, char const*, int64_t, WebSocketInterface* source) {
    if (op == WebSocketOpCode::kClose) {
        // The server has already taken the connection out of its count.
        log("Live viewer disconnected.  There are now %d active preview viewers", Viewers());
    } else if (op == WebSocketOpCode::kText && source != nullptr) {
        source->SendFrame(WebSocketOpCode::kText, "livepreview", 11);
    }
}
