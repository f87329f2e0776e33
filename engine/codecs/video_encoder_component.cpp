/*
 * Encodes raw pictures for one ray on a ring of worker threads, one window at a time each. On the
 * component thread, Consume sets up the workers and the ray at the first picture, and dispatch
 * splits the stream into windows and queues the pictures to the current worker. A worker feeds its
 * encoder and keeps a message copy in pending until output_frames pairs it with an encoded frame.
 * Windows leave in order through turns_ and a baton, the done lock, handed from worker to worker.
 * Queued pictures are counted, and whoever takes one off must call make_room.
 */
#include "codecs/video_encoder_component.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "codecs/decoders.h"
#include "codecs/jpeg_thumb.h"
#include "codecs/venc.h"
#include "core/base64.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "graph/graphmessage.h"
#include "media/frame_convert.h"
#include "media/slicehelper.h"
#include "net/profile.h"
#include "slicing/dralox2.h"

// Divides the source rate by the nearest whole number, since pictures can only be left out evenly
// that way. From 60 to 30 the divisor is 2 and the answer 30; from 50 to 30 it is also 2, giving
// 25; from 30 to 25 it is 1, so the source rate stays at 30.
int quarlo::fps_reduce(double source, double target) {
    int const d = static_cast<int>(source / target + 0.5);
    return static_cast<int>((d < 2 ? source : source / d) + 0.5);
}

struct VideoEncoderComponent::Worker {
    Worker(VideoEncoderComponent* owner, int index) : owner(owner), index(index) {}

    VideoEncoderComponent* owner;
    int index;
    Queue queue{-1};  // GraphMessage*; null ends a window, or the thread when idle
    std::unique_ptr<Thread> thread;
    // Worker 0 starts with it free and the others with it taken; end_window acquires its own and
    // then releases the next worker's.
    Lock done;   // the output baton
    // Acquired before a window's first picture is queued and released by end_window, so a worker
    // never has two windows assigned at once.
    Lock ready;  // free for a new window
    // Working state of the thread.
    std::string prefix;
    Queue out{-1};  // the encoder's APFrame*
    std::shared_ptr<VEnc> enc;
    // Ordered by time, so the first entry is the earliest picture still without a frame. The
    // copies hold no picture, and the raw one can go once the encoder is done with it.
    std::map<quarlo::Time, GraphMessage*> pending;
    // Flags and metadata of pictures the encoder left out while no picture
    // was pending; they travel with the next picture.
    GraphMessage* held = nullptr;
    int64_t startUs = 0;
    int received = 0;
    bool broken = false;  // the window failed; its messages are dropped
    // The encoder went on past the last window's end (keeps_encoder): the
    // next picture starts a window in it.
    bool windowEnded = false;
    std::shared_ptr<APTimeMarker> windowTm;  // the window being encoded
    // The brightness of each window before it whose frames have not all left.
    std::deque<std::pair<std::shared_ptr<APTimeMarker>, int>> endedLuma;
};

namespace {

char const* const kEncoderReducedReason = "reduced to the ray's frame rate";

// Queued where a window ends and the next one follows in the same worker;
// null ends the last window (a flush, the end).
char windowFollowsTag;
void* const kWindowFollows = &windowFollowsTag;

char ray_letter(int rayIndex) { return static_cast<char>('a' + std::max(rayIndex, 0)); }

std::vector<APFrame*> take_frames(Queue& q) {
    std::vector<APFrame*> out;
    while (q.Count() > 0) out.push_back(static_cast<APFrame*>(q.Get(-1)));
    return out;
}

// output_frames leaves null for each frame it has handed on, and deleting null does nothing, so
// this can follow a full, partial or failed output.
void release_frames(std::vector<APFrame*>& frames) {
    for (APFrame* f : frames) delete f;
    frames.clear();
}

int64_t byte_total(std::vector<APFrame*> const& frames) {
    int64_t n = 0;
    for (APFrame const* f : frames) n += static_cast<int64_t>(f->data.size());
    return n;
}

// The worker also calls this before it opens a window, as a check: a message without a frame or
// sample rate throws here before window_params divides by the rate.
quarlo::Time frame_time(GraphMessage const* m) {
    if (!m->ai || !m->frame || m->ai->sampleRate == 0) {
        QZ_ASSERT(false);
        throw std::runtime_error("Invalid call to GraphMessage::GetPts");
    }
    return quarlo::Time(m->frame->pts, m->ai->sampleRate);
}

void merge_into(GraphMessage* to, GraphMessage* from) {
    to->CopyFlags(from);
    Json::Value const meta = from->GetMeta();
    ScopeLock g(to->lock);
    UpdateJSONDict(to->meta, meta);
}

// The messages of a window's pictures still waiting for their frames, released.
void release_pending(VideoEncoderComponent::Worker& w) {
    for (auto& [t, m] : w.pending) m->Decref();
    w.pending.clear();
    if (w.held != nullptr) w.held->Decref();
    w.held = nullptr;
}

// The bytes a raw picture holds: its decoded frame's planes, or 4:2:0 at
// the codec's size; 0 when neither is known.
size_t picture_bytes(GraphMessage const& m) {
    // Alignment 1 counts the planes without padding: a 1920x1080 picture in 4:2:0 with 8 bits
    // gives 3110400 bytes, the same as the last fallback. A format the library cannot size gives a
    // negative number and falls through to the next guess.
    if (m.frame && m.frame->avfrm) {
        AVFrame const& f = *m.frame->avfrm;
        int const n = av_image_get_buffer_size(static_cast<AVPixelFormat>(f.format), f.width, f.height, 1);
        if (n > 0) return static_cast<size_t>(n);
    }
    if (m.frame && !m.frame->data.empty()) return m.frame->data.size();
    if (m.vi) return static_cast<size_t>(m.vi->width) * m.vi->height * 3 / 2;
    return 0;
}

}  // namespace

VideoEncoderComponent::VideoEncoderComponent(int workers, int rayIndex, bool dr, char const* name)
    : QuarloComponent(name),
      dr_(dr),
      // A component built for one ray encodes that ray's profile entry (its
      // bit rate, encoder, x264 settings and GOP), whatever "ray" says later.
      profileRayIndex_(rayIndex >= 0 ? rayIndex : -1),
      rayIndex_(rayIndex),
      workerCount_(workers) {}

VideoEncoderComponent::~VideoEncoderComponent() {
    Cleanup();
    QZ_ASSERT(workers_.empty() && "!workerThreads");
}

void VideoEncoderComponent::SetStr(char const* key, char const* value) {
    std::string const k = key;
    if (k == "profileStr" && profileStr_.empty() && value != nullptr) profileStr_ = value;
    if (k == "poster_file" && value != nullptr) posterFile_ = value;
}

void VideoEncoderComponent::SetInt(char const* key, long long value) {
    std::string const k = key;
    if (k == "ray" && profileRayIndex_ == -1) profileRayIndex_ = static_cast<int>(value);
    if (k == "encoder_workers") workerCount_ = static_cast<int>(std::clamp<long long>(value, 1, 7));
    if (k == "encoder_threads") encoderThreads_ = static_cast<int>(std::clamp<long long>(value, 1, 7));
    if (k == "poster_ms") posterMs_ = value;
    if (k == "poster_width") posterWidth_ = static_cast<int>(value);
    if (k == "poster_height") posterHeight_ = static_cast<int>(value);
    // The profile's own bit rate is the ceiling: with 3000 in the profile, 5000 sets 3000 and 2000
    // sets 2000. The new rate counts from the next time encoder_params runs; before the ray is
    // chosen the call has no effect.
    if (k == "video_kbps") {
        ScopeLock g(rayLock_);
        if (ray_ != nullptr) ray_->vKbps = static_cast<int>(std::min<long long>(value, profileKbps_));
    }
}

bool VideoEncoderComponent::QueryInt(char const* key, long long& out) {
    std::string const k = key;
    if (k == "video_kbps") {
        ScopeLock g(rayLock_);
        if (ray_ == nullptr) return false;
        out = ray_->vKbps;
        return true;
    }
    if (k == "original_video_kbps" && profile_ && profileRayIndex_ >= 0) {
        out = profileKbps_;
        return true;
    }
    return false;
}

bool VideoEncoderComponent::QueryDouble(char const* key, double& out) {
    if (std::string(key) != "output_fps_estimator_.estimate_fps()") return false;
    ScopeLock g(outLock_);
    out = output_fps_estimator_.estimate_fps();
    return true;
}

bool VideoEncoderComponent::is_raw_video(GraphMessage const* m) const { return m->IsVideo() && m->vi->codecID == 0; }

// ---- Component thread -----------------------------------------------------------

void VideoEncoderComponent::init_worker_threads() {
    if (profileStr_.empty()) {
        QZ_ASSERT(!profileStr_.empty());
        return;
    }
    int const cores = CountCores();
    // Two special worker counts ask for a size fitted to the cores. The thread count is replaced
    // only while it is 1, so a higher encoder_threads setting holds.
    if (workerCount_ == -1) {
        quarlo::EncoderWorkerSizing const sizing = quarlo::automatic_encoder_workers(cores);
        workerCount_ = sizing.workers;
        if (encoderThreads_ == 1) encoderThreads_ = sizing.threads;
    } else if (workerCount_ == quarlo::kOneWindowAtATime) {
        quarlo::EncoderWorkerSizing const sizing = quarlo::one_window_encoder_workers(cores);
        workerCount_ = sizing.workers;
        if (encoderThreads_ == 1) encoderThreads_ = sizing.threads;
    }
    if (dr_) {
        Profile p(profileStr_.c_str(), 48000, true);
        workerCount_ = p.dr_ray->vPasses == 1 ? 1 : 2;
        encoderThreads_ = std::max(std::min(cores, 8), 4);
    }
    log("using %d encoder workers", workerCount_);
    for (int i = 0; i < workerCount_; ++i) {
        auto w = std::make_unique<Worker>(this, i);
        if (i > 0) w->done.Acquire();
        w->thread = std::make_unique<Thread>(&worker_main, w.get());
        w->thread->SetName(("VideoEncoderComponent::workerThreads[" + std::to_string(i) + "]").c_str());
        workers_.push_back(std::move(w));
    }
    // Started only when the list is complete, because the workers index workers_ and read its size
    // without a lock.
    for (auto& w : workers_) w->thread->Start();
}

void VideoEncoderComponent::choose_ray(GraphMessage const* m) {
    QZ_THROW_IF(profileStr_.empty());
    int const rate = m->ai && m->ai->sampleRate != 0 ? static_cast<int>(m->ai->sampleRate) : 48000;
    auto profile = std::make_shared<Profile>(profileStr_.c_str(), rate, true);
    // No ray given: the pictures arrive at the top ray's size (the profile's
    // last ray), so that is the ray to encode.
    if (profileRayIndex_ == -1) profileRayIndex_ = std::max(profile->ray_count - 1, 0);
    ProfileRay* ray = nullptr;
    if (dr_) {
        ray = profile->dr_ray;
    } else if (profileRayIndex_ < profile->ray_count) {
        ray = profile->rays[profileRayIndex_];
    }
    if (ray == nullptr) QZ_FAIL("No ray %d in the profile", profileRayIndex_);
    APVideoCodecInfo const& vi = *m->vi;
    int const num = vi.pixelARNum != 0 && vi.pixelARDen != 0 ? vi.pixelARNum : 1;
    int const den = vi.pixelARNum != 0 && vi.pixelARDen != 0 ? vi.pixelARDen : 1;
    // Landscape is judged by the displayed shape: 1440x1080 with 4:3 pixels compares 5760 with
    // 3240. A portrait or square picture has its sides swapped so that the ray is sized as if it
    // were landscape; encoder_params makes the same test and swaps the result back.
    if (static_cast<int64_t>(vi.width) * num > static_cast<int64_t>(vi.height) * den) {
        ray->CalcEncodedSize(vi.width, vi.height, num, den);
    } else {
        ray->CalcEncodedSize(vi.height, vi.width, num, den);
    }
    if (ray->IsNvencRequired()) QZ_FAIL("NVENC is not available");
    {
        ScopeLock g(rayLock_);
        profile_ = profile;
        ray_ = ray;
        profileKbps_ = ray->vKbps;
    }
    char text[64];
    snprintf(text, sizeof text, "VideoEncoder%dx%d", ray->encW, ray->encH);
    rename(text);
}

void VideoEncoderComponent::attach_poster(GraphMessage* m) {
    int const rate = m->ai && m->ai->sampleRate != 0 ? static_cast<int>(m->ai->sampleRate) : 48000;
    // Two sources share this method. While the poster time lies ahead, or none is set, a given
    // file goes out once with the first picture; the first picture at or after the time becomes a
    // poster itself. With 2000 ms at 48000 ticks a second that is a pts of 96000 or later.
    bool const before = posterMs_ < 0 || m->frame->pts < posterMs_ * rate / 1000;
    if (before && !posterFile_.empty()) {
        size_t const dot = posterFile_.rfind('.');
        size_t const slash = posterFile_.rfind('/');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
            QZ_FAIL("No file extension for poster file");
        }
        std::ifstream in(posterFile_, std::ios::binary);
        if (!in) QZ_FAIL("Poster file does not exist");
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) QZ_FAIL("Poster file is empty");
        {
            ScopeLock g(m->lock);
            m->meta["poster"] = quarlo::b64encode(bytes.data(), bytes.size());
            m->meta["poster_ext"] = posterFile_.substr(dot);
        }
        posterFile_.clear();
    } else if (posterMs_ >= 0 && !before) {
        posterMs_ = -1;
        int const w = m->vi->width;
        int const h = m->vi->height;
        if (posterWidth_ > 5 * w || posterHeight_ > 5 * h) {
            QZ_FAIL("Poster too big %d > %dw or %d > %dh (Limit 5x width or height)", posterWidth_, 5 * w,
                    posterHeight_, 5 * h);
        }
        if (posterWidth_ <= 0 || posterHeight_ <= 0) QZ_FAIL("Poster size %dx%d is not usable", posterWidth_, posterHeight_);
        std::shared_ptr<quarlo::AvFrm> const pic = quarlo::get_avfrm(*m->frame, *m->vi);
        std::vector<unsigned char> out(static_cast<size_t>(posterWidth_) * posterHeight_ * 3);
        int bw = posterWidth_;
        int bh = posterHeight_;
        long const n = ScaleAVFrameThumb(pic.get(), &bw, &bh, out.data());
        // The writer stops at the end of its buffer: a poster that does not fit is refused.
        if (n <= 0) QZ_FAIL("Poster of %dx%d does not fit its buffer", posterWidth_, posterHeight_);
        ScopeLock g(m->lock);
        m->meta["poster"] = quarlo::b64encode(out.data(), static_cast<unsigned long>(n));
    }
}

// Carrying on needs the next window to land in the same worker, hence one worker, and an encoder
// that need not finish to give output, hence fewer than two passes. Both the component thread,
// when it picks the end mark, and the worker, when it acts on it, ask this.
bool VideoEncoderComponent::keeps_encoder() const {
    return keepsEncoder && !dr_ && workers_.size() == 1 && ray_ != nullptr && ray_->vPasses < 2;
}

void VideoEncoderComponent::open_window() {
    // The end mark has to go in before the wait below: with one worker the next worker is the same
    // one, and it frees ready only after it has met the mark.
    if (current_ >= 0) workers_[current_]->queue.Put(keeps_encoder() ? kWindowFollows : nullptr, 0);
    int const next = current_ >= 0 ? (current_ + 1) % workerCount_ : 0;
    workers_[next]->ready.Acquire();
    {
        // The turn is entered before any picture of the window is queued, so that windows are
        // output in the order they were opened.
        ScopeLock g(turnLock_);
        turns_.push_back(next);
    }
    current_ = next;
}

// Windows start in one of two ways: where the message's marker changes or, without markers, where
// a discontinuity or the elapsed time asks for a key picture. A stream is expected to keep to one
// of them.
void VideoEncoderComponent::dispatch(GraphMessage* m) {
    if (m->tm) {
        // The slicer may still move the end of the marker's window: the same
        // marker is the same window, and another one is read with care.
        bool const other = lastMarker_ != m->tm &&
                           (!lastMarker_ || lastMarker_->start != m->tm->start ||
                            quarlo::window_end(*lastMarker_) != quarlo::window_end(*m->tm) ||
                            lastMarker_->sliceNumber != m->tm->sliceNumber);
        if (other) {
            QZ_ASSERT(!sliceStartSet_ && "slice_start_.invalid()");
            open_window();
            lastMarker_ = m->tm;
        }
    } else {
        quarlo::Time const t = frame_time(m);
        if (!sliceStartSet_) {
            slice_start_ = t;
            sliceStartSet_ = true;
            current_ = (current_ + 1) % workerCount_;
            // Taken for every first window, so that the worker's release at
            // its end leaves the count at one.
            workers_[current_]->ready.Acquire();
            ScopeLock g(turnLock_);
            turns_.push_back(current_);
        } else {
            m->frame->flags &= static_cast<uint8_t>(~AP_FRAME_KEY);
            bool key = m->discont != 0;
            if (!key) {
                double const fps = ray_->fps > 0 ? ray_->frame_rate() : 30.0;
                double const since = static_cast<double>((t - slice_start_).get(1000000)) / 1e6;
                int const limit = ray_->gop != 0 ? ray_->gop : __sliceDurApprox__.load();
                // The picture's own duration is added, so a window closes before a picture that
                // would end past the limit. At 25 pictures a second and a limit of 2, a picture
                // 1.92 s in reaches 1.96 and stays; one at 2.0 s reaches 2.04 and becomes the next
                // key picture.
                key = 1.0 / fps + since > limit;
            }
            if (key) {
                m->frame->flags |= AP_FRAME_KEY;
                slice_start_ = t;
                // With one worker and one pass the stream is one window; a key
                // frame after a flush starts the next one, or nothing would be
                // encoded again.
                if (workerCount_ > 1 || ray_->vPasses >= 2 || current_ < 0) open_window();
            }
        }
    }
    if (current_ < 0) {
        log("No worker selected");
        m->Decref();
        return;
    }
    if (pictureLimit_ == 0) {
        double seconds = ray_->gop != 0 ? ray_->gop : __sliceDurApprox__.load();
        if (m->tm && m->ai && m->ai->sampleRate != 0 && quarlo::window_end(*m->tm) > m->tm->start) {
            seconds = static_cast<double>(quarlo::window_end(*m->tm) - m->tm->start) / m->ai->sampleRate;
        }
        pictureLimit_ = quarlo::queued_picture_limit(workerCount_, seconds, ray_->fps > 0 ? ray_->frame_rate() : 30.0,
                                                     picture_bytes(*m));
        log("at most %d pictures wait for the encoder workers", pictureLimit_);
    }
    wait_for_room();
    workers_[current_]->queue.Put(m, 0);
}

// Counts one and a half threads per core and splits them: 8 cores give 12 threads, so 2 workers of
// 6; 16 give 24, so 3 of 8; 32 give 48, so 4 of 8, the upper limit of both.
quarlo::EncoderWorkerSizing quarlo::automatic_encoder_workers(int cores) {
    int const threads = std::max(cores, 1) * 3 / 2;
    int const workers = std::clamp(threads / 8, 2, 4);
    return {workers, std::clamp(threads / workers, 1, 8)};
}

quarlo::EncoderWorkerSizing quarlo::one_window_encoder_workers(int cores) { return {1, std::clamp(cores, 1, 8)}; }

// The limit is a quarter of a window for each worker beyond the first, counting at least two: 4
// workers and 2 s at 30 give 3 * 60 / 4 = 45 pictures. Large pictures lower it to what fits in
// kQueuedPictureBytes, but never below kMinQueuedPictures, which is also the answer for one
// worker.
int quarlo::queued_picture_limit(int workers, double window_seconds, double fps, size_t picture_bytes) {
    int const window = static_cast<int>(std::ceil(std::max(window_seconds, 0.0) * std::max(fps, 1.0)));
    if (workers <= 1) return kMinQueuedPictures;
    int limit = std::max(workers - 1, 2) * window / 4;
    if (picture_bytes > 0) {
        limit = std::min<int>(limit, static_cast<int>(std::min<size_t>(kQueuedPictureBytes / picture_bytes, INT_MAX)));
    }
    return std::max(kMinQueuedPictures, limit);
}

// Blocks the component thread until a worker gives room back. The test and the increment happen
// under one mutex, so the count cannot pass the limit.
void VideoEncoderComponent::wait_for_room() {
    std::unique_lock<std::mutex> g(roomMutex_);
    roomFreed_.wait(g, [this] { return queuedPictures_ < pictureLimit_; });
    ++queuedPictures_;
}

void VideoEncoderComponent::make_room(int pictures) {
    if (pictures <= 0) return;
    {
        std::lock_guard<std::mutex> g(roomMutex_);
        queuedPictures_ -= pictures;
    }
    roomFreed_.notify_one();
}

// Runs after the worker's thread is joined, so nobody else reads the queue. End marks were never
// counted by wait_for_room and are skipped; only messages give room back.
void VideoEncoderComponent::release_queued(Worker& w) {
    int pictures = 0;
    while (w.queue.Count() > 0) {
        void* const item = w.queue.Get(-1);
        if (item == nullptr || item == kWindowFollows) continue;
        auto* left = static_cast<GraphMessage*>(item);
        left->Decref();
        ++pictures;
    }
    make_room(pictures);
}

void VideoEncoderComponent::Consume(GraphMessage* m) {
    if (!is_raw_video(m)) {
        Put(m);
        return;
    }
    try {
        if (workers_.empty()) init_worker_threads();
        if (ray_ == nullptr) choose_ray(m);
        attach_poster(m);
    } catch (...) {
        m->Decref();
        throw;
    }
    if (workers_.empty()) {
        m->Decref();
        return;
    }
    dispatch(m);
}

void VideoEncoderComponent::Control(GraphMessage* m) {
    Json::Value const meta = m->GetMeta();
    if (meta.isMember("dr_mode")) {
        bool const off = meta["dr_mode"].asString() == "off";
        // Cleans up when the mode turns away from this component: a dr component on "off", any
        // other on a mode that is not "off".
        if (off == dr_) Cleanup();
    }
    Put(m);
}

void VideoEncoderComponent::Flush() {
    if (current_ < 0) return;
    dlog("Flushing worker %d", current_);
    Worker& w = *workers_[current_];
    // The first null ends the window; the second finds the worker idle and ends its thread, so the
    // join returns only when the window's output has left.
    w.queue.Put(nullptr, 0);
    w.queue.Put(nullptr, 0);
    w.thread->Join(0);
    release_queued(w);
    w.thread = std::make_unique<Thread>(&worker_main, &w);
    w.thread->SetName(("VideoEncoderComponent::workerThreads[" + std::to_string(w.index) + "]").c_str());
    w.thread->Start();
    // The finished window left the baton with the next worker in the ring, but with current_ at -1
    // the next window goes to worker 0, so the baton is moved there. With 3 workers and worker 1
    // flushed, it goes from worker 2 to worker 0.
    workers_[(current_ + 1) % workerCount_]->done.Acquire();
    workers_[0]->done.Release();
    current_ = -1;
    lastMarker_.reset();
}

void VideoEncoderComponent::stop_workers() {
    // All workers get their end marks before the first join, because one that waits for its turn
    // can finish only after the workers with earlier windows have finished.
    for (auto& w : workers_) {
        w->queue.Put(nullptr, 0);
        w->queue.Put(nullptr, 0);
    }
    for (auto& w : workers_) w->thread->Join(0);
    for (auto& w : workers_) release_queued(*w);
    workers_.clear();
}

void VideoEncoderComponent::Cleanup() {
    if (workers_.empty()) return;
    stop_workers();
    current_ = -1;
    lastMarker_.reset();
    sliceStartSet_ = false;
    lastOutDtsSet_ = false;
    ScopeLock g(turnLock_);
    turns_.clear();
}

// ---- Workers ------------------------------------------------------------------

bool VideoEncoderComponent::is_turn(int index) {
    ScopeLock g(turnLock_);
    return turns_.empty() || turns_.front() == index;
}

void VideoEncoderComponent::leave_turn(int index) {
    ScopeLock g(turnLock_);
    if (!turns_.empty() && turns_.front() == index) turns_.pop_front();
}

void* VideoEncoderComponent::worker_main(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    w->owner->worker_loop(*w);
    return nullptr;
}

VEncParams VideoEncoderComponent::encoder_params(double multiplier, double seconds, APVideoCodecInfo const& vi,
                                                 int timeBase, double fps, APFrame const& frame) {
    ScopeLock g(rayLock_);
    VEncParams p;
    p.kbps = std::max(1, static_cast<int>(std::ceil(ray_->vKbps * multiplier)));
    p.overshoot = ray_->overshoot;
    p.maxBFrames = ray_->max_bframes;
    p.gop = ray_->gop;
    p.profile = ray_->profile;
    p.preset = ray_->preset;
    p.passes = ray_->vPasses;
    p.fps = fps;
    p.timeBase = timeBase;
    p.secondsPerSlice = seconds;
    p.inSpecs = quarlo::get_specs(frame, vi);
    if (vi.hw_frames_ctx != nullptr) p.hw_frames_ctx = quarlo::AvBufferRef(av_buffer_ref(vi.hw_frames_ctx));
    p.outSpecs = p.inSpecs;
    p.outSpecs.format = AV_PIX_FMT_NONE;
    p.outSpecs.width = ray_->encW;
    p.outSpecs.height = ray_->encH;
    if (ray_->specs) p.outSpecs.override_with(*ray_->specs);
    int const num = vi.pixelARNum != 0 && vi.pixelARDen != 0 ? vi.pixelARNum : 1;
    int const den = vi.pixelARNum != 0 && vi.pixelARDen != 0 ? vi.pixelARDen : 1;
    if (static_cast<int64_t>(vi.width) * num <= static_cast<int64_t>(vi.height) * den) {
        std::swap(p.outSpecs.width, p.outSpecs.height);
    }
    return p;
}

VEncParams VideoEncoderComponent::window_params(GraphMessage const* m) {
    int const rate = static_cast<int>(m->ai->sampleRate);
    double seconds = 0;
    int64_t const end = m->tm ? quarlo::window_end(*m->tm) : 0;
    if (m->tm && end > m->tm->start) {
        seconds = static_cast<double>(end - m->tm->start) / rate;
    } else {
        ScopeLock g(rayLock_);
        seconds = ray_->gop != 0 ? ray_->gop : __sliceDurApprox__.load();
    }
    double const fps = ray_->fps > 0 ? ray_->frame_rate() : 30.0;
    return encoder_params(1.0, seconds, *m->vi, rate, fps, *m->frame);
}

std::shared_ptr<VEnc> VideoEncoderComponent::create_encoder(Worker& w, VEncParams p, APVideoCodecInfo const& vi) {
    ScopeLock g(rayLock_);
    VEncFactory factory(vi.mediaIndex, &w.out);
    std::shared_ptr<VEnc> enc;
    // The ray's encoders are tried in their order and the first one the factory creates is used;
    // each failure is only logged. Error arrives as a pointer, so its handler has to delete it.
    for (std::string const& encoder : ray_->encoders) {
        if (encoder.size() >= 6 && encoder.compare(encoder.size() - 6, 6, "_nvenc") == 0) continue;
        p.codecName = encoder.c_str();
        try {
            enc = factory.create(p);
        } catch (Error* e) {
            log("Failed to instantiate %s: '%s'", encoder.c_str(), e->what());
            delete e;
        } catch (std::exception const& e) {
            log("Failed to instantiate %s: '%s'", encoder.c_str(), e.what());
        }
        if (enc) break;
    }
    if (!enc) QZ_FAIL("Failed to instantiate any encoder(s): (%s)", ray_->EncoderStr().c_str());
    // The encoder may leave out pictures only when nothing before it has already reduced them; the
    // worker loop learns of it through skipped_last.
    enc->reduces = !picturesReduced;
    if (rayIndex_ < 0 || ray_->threads <= 0) {
        enc->threads = encoderThreads_;
    } else {
        enc->threads = ray_->threads;
        log("Using profile threads ray %d threads %d", rayIndex_, ray_->threads);
    }
    if (graph != nullptr) graph->SetInt(("uses_encoder_" + std::string(p.codecName)).c_str(), 1);
    dlog("USING %s FOR %d", p.codecName, ray_->encH);
    enc->set_sum_luma(true);
    return enc;
}

void VideoEncoderComponent::start_window(Worker& w, GraphMessage* m) {
    m->frame->flags = AP_FRAME_KEY;
    w.startUs = MonotonicTime();
    dlog("starting first pass for %sworker %d", w.prefix.c_str(), w.index);
    w.enc = create_encoder(w, window_params(m), *m->vi);
    w.received = 0;
    w.windowEnded = false;
    w.windowTm = m->tm;
}

void VideoEncoderComponent::go_on_window(Worker& w, GraphMessage* m) {
    w.windowEnded = false;
    VEncParams p = window_params(m);
    // create_encoder may have settled on a later name in the ray's list, so the running encoder's
    // name is filled in before next_window sees the parameters; window_params does not set it.
    p.codecName = w.enc->params().codecName;
    if (w.enc->next_window(p)) {
        m->frame->flags = AP_FRAME_KEY;
        w.startUs = MonotonicTime();
        w.received = 0;
        w.windowTm = m->tm;
        return;
    }
    // New settings (a bit rate, colours, a pixel format): the encoder ends
    // as a window's own does, and the window gets a new one.
    log("new encoder settings for %sworker %d: the window gets a new encoder", w.prefix.c_str(), w.index);
    // The old encoder must be drained, sent and destroyed before start_window, because the new one
    // uses the same out queue and its pictures the same pending map.
    w.enc->Encode(nullptr);
    std::vector<APFrame*> frames = take_frames(w.out);
    if (!frames.empty()) {
        if (!outInfo_) outInfo_.reset(w.enc->GetOutputCodecInfo());
        output_frames(w, frames, w.enc->WindowLumaPercent(), true);
    }
    release_frames(frames);
    release_pending(w);
    w.enc.reset();
    start_window(w, m);
}

void VideoEncoderComponent::abandon_window(Worker& w) {
    w.broken = true;
    w.windowEnded = false;
    w.endedLuma.clear();
    // The encoder goes before its queue is emptied, so that it can add no frame afterwards.
    w.enc.reset();
    std::vector<APFrame*> frames = take_frames(w.out);
    release_frames(frames);
    release_pending(w);
}

void VideoEncoderComponent::fail_window(Worker& w, Error* e) {
    log("[%s]Caught encoder worker error: %s", name.c_str(), e->what());
    abandon_window(w);
    bool first = false;
    {
        // Several workers can fail at about the same time; the lock and the flag let just one of
        // them shut the graph down, while each error is still added. Without a graph the error is
        // freed here.
        ScopeLock g(failLock_);
        first = !failed_;
        failed_ = true;
    }
    if (graph != nullptr) {
        graph->add_error(e);
        if (first) graph->Shutdown();
    } else {
        delete e;
    }
}

void VideoEncoderComponent::worker_loop(Worker& w) {
    w.prefix = rayIndex_ >= 0 ? std::string("ray_") + ray_letter(rayIndex_) + " " : std::string();
    for (;;) {
        void* const item = w.queue.Get(0);
        if (item == kWindowFollows) {
            end_window(w, true);
            continue;
        }
        auto* m = static_cast<GraphMessage*>(item);
        // A null has two meanings: with an encoder or a broken window it ends the window,
        // otherwise it ends the thread.
        if (m == nullptr) {
            if (!w.enc && !w.broken) {
                release_pending(w);
                return;
            }
            end_window(w, false);
            continue;
        }
        if (!w.broken && graph != nullptr && graph->aborting()) abandon_window(w);
        // Messages of a broken window are still taken off the queue and counted out, or the
        // component thread could wait for room for ever.
        if (w.broken) {
            m->Decref();
            make_room(1);
            continue;
        }
        try {
            if (!w.enc || w.windowEnded) {
                if (!m->ai || !m->frame || m->ai->sampleRate == 0) frame_time(m);
            }
            if (!w.enc) {
                start_window(w, m);
            } else if (w.windowEnded) {
                go_on_window(w, m);
            } else {
                // dispatch may have set the key flag on a picture that opened no new window;
                // inside a window the flags are cleared so that the encoder is not told of it.
                m->frame->flags = 0;
            }
            quarlo::Time const t = frame_time(m);
            QZOfferUncompressedFrame(m->frame->data.bytes(), m->frame->data.size());
            w.enc->Encode(m->frame);
            GraphMessage* copy = m->CopyWithFrame(nullptr);
            if (w.enc->skipped_last()) {
                // The encoder reduced a source faster than the ray (one no
                // reducer met before): nothing of the picture is encoded, so
                // it waits for no frame. Its flags and metadata travel with
                // the picture before it or, when that has left, the next one.
                if (!dr_ && rayIndex_ < 0) quarlo::census_left_out(graph, m, kEncoderReducedReason);
                GraphMessage* into = !w.pending.empty() ? w.pending.rbegin()->second : w.held;
                if (into != nullptr) {
                    merge_into(into, copy);
                    copy->Decref();
                } else {
                    w.held = copy;
                }
            } else {
                if (w.held != nullptr) {
                    merge_into(copy, w.held);
                    w.held->Decref();
                    w.held = nullptr;
                }
                auto const placed = w.pending.emplace(t, copy);
                if (!placed.second) {
                    // Two messages at one time: the second's flags and metadata travel with the first.
                    merge_into(placed.first->second, copy);
                    copy->Decref();
                }
            }
            m->Decref();
            // Released and forgotten, so that the handlers below neither release the message nor
            // give back its room a second time.
            m = nullptr;
            make_room(1);
            ++w.received;
            // In one pass the frames can leave while the window is still being encoded, but only
            // for the worker whose window is first in turn; the others keep theirs in out until
            // end_window.
            if (ray_->vPasses == 1 && is_turn(w.index)) {
                std::vector<APFrame*> frames = take_frames(w.out);
                if (!frames.empty()) {
                    if (!outInfo_) outInfo_.reset(w.enc->GetOutputCodecInfo());
                    output_frames(w, frames, w.enc->LumaPercent(), false);
                }
            }
        } catch (Error* e) {
            if (m != nullptr) {
                m->Decref();
                make_room(1);
            }
            fail_window(w, e);
        } catch (std::exception const& x) {
            if (m != nullptr) {
                m->Decref();
                make_room(1);
            }
            fail_window(w, new Error("Unknown component error: %s", x.what()));
        }
    }
}

// Holds the worker until its window is first in turn, then follows one of two ways: the encoder
// goes on into the next window, or it is drained and destroyed. Both pass on the turn, ready and
// the baton, the second also after a failure.
void VideoEncoderComponent::end_window(Worker& w, bool more) {
    while (!is_turn(w.index)) Sleep(16);
    std::vector<APFrame*> frames;
    int luma = 0;
    if (more && !w.broken && w.enc && keeps_encoder()) {
        // The encoder goes on into the next window: what it has ready leaves
        // now, the rest as the next window's pictures push it out.
        log("window done for %sworker %d, encoding took %.3fs for %d frames; the encoder goes on", w.prefix.c_str(),
            w.index, static_cast<double>(MonotonicTime() - w.startUs) / 1e6, w.received);
        // The brightness has to be read before the next window's pictures go in. It is kept with
        // the marker because frames of this window still inside the encoder come out later, among
        // those of the next one.
        int const ended = w.enc->WindowLumaPercent();
        w.endedLuma.emplace_back(w.windowTm, ended);
        w.windowEnded = true;
        frames = take_frames(w.out);
        w.done.Acquire();
        if (!frames.empty()) {
            if (!outInfo_) outInfo_.reset(w.enc->GetOutputCodecInfo());
            output_frames(w, frames, ended, false);
        }
        release_frames(frames);
        leave_turn(w.index);
        w.ready.Release();
        workers_[(w.index + 1) % workers_.size()]->done.Release();
        return;
    }
    if (!w.broken && w.enc) {
        try {
            bool const single = ray_->vPasses < 2;
            dlog(single ? "flushing encoder for %sworker %d" : "starting second pass for %sworker %d",
                 w.prefix.c_str(), w.index);
            int64_t const endUs = MonotonicTime();
            w.enc->Encode(nullptr);
            int64_t const doneUs = MonotonicTime();
            log("%s pass done for %sworker %d, %s took %.3fs, %s took %.3fs, total %.3fs for %d frames",
                single ? "single" : "second", w.prefix.c_str(), w.index, single ? "encoding" : "first pass",
                static_cast<double>(endUs - w.startUs) / 1e6, single ? "flushing" : "second pass",
                static_cast<double>(doneUs - endUs) / 1e6, static_cast<double>(doneUs - w.startUs) / 1e6,
                w.received);
            frames = take_frames(w.out);
            int64_t bytes = byte_total(frames);
            if (!outInfo_) outInfo_.reset(w.enc->GetOutputCodecInfo());
            // The encoder has to be gone before a retry, which builds another one on the same out
            // queue; its brightness and codec info are read first.
            luma = w.enc->WindowLumaPercent();
            w.enc.reset();

            double multiplier = 1.0;
            // Another encode is tried at most twice, and only with enough to measure: at least 16
            // frames, the first of them a key frame so that the frames can be decoded alone.
            for (int retry = 0; retry < 2 && ray_->vPasses >= 2 && !frames.empty() && !w.pending.empty() &&
                                (frames.front()->flags & AP_FRAME_KEY) != 0 && frames.size() >= 16;
                 ++retry) {
                int64_t const n = static_cast<int64_t>(frames.size());
                int64_t const span = frames.back()->pts - frames.front()->pts;
                int64_t const duration = span + span / n;
                int64_t const rate = w.pending.begin()->second->ai ? w.pending.begin()->second->ai->sampleRate : 48000;
                // Dividing by 128 turns bytes into units of 1024 bits: 750000 bytes over 96000
                // ticks at 48000 are 750000 * 48000 / (96000 * 128) = 2929. With no duration the
                // window counts as one second.
                int64_t const kbps = duration > 0 ? bytes * rate / (duration * 128) : bytes / 128;
                int target = 0;
                {
                    ScopeLock g(rayLock_);
                    target = ray_->vKbps;
                }
                if (kbps <= 2 * static_cast<int64_t>(target)) break;
                log("%seffective kbps: %d (based on size %lld and dur %lld), target: %d, retrying", w.prefix.c_str(),
                    static_cast<int>(kbps), static_cast<long long>(bytes), static_cast<long long>(duration), target);
                // Only more than twice the target leads here. At a target of 1000 and 4000
                // measured, the multiplier becomes 0.5, so the next try is told 500; a second
                // retry multiplies onto that.
                multiplier *= 2.0 * target / static_cast<double>(kbps);
                bytes = decode_and_reencode(w, frames, static_cast<int>(rate), multiplier);
                log("%sretry done", w.prefix.c_str());
            }
        } catch (Error* e) {
            release_frames(frames);
            fail_window(w, e);
        } catch (std::exception const& x) {
            release_frames(frames);
            fail_window(w, new Error("Unknown component error: %s", x.what()));
        }
    }
    // The baton passes on even after a failure, so that later windows and
    // the shutdown are never held up.
    w.done.Acquire();
    if (!w.broken) {
        double const out_fps = output_frames(w, frames, luma, true);
        dlog("output done for %sworker %d, output fps: %2.2f", w.prefix.c_str(), w.index, out_fps);
    }
    release_frames(frames);
    release_pending(w);
    leave_turn(w.index);
    w.ready.Release();
    workers_[(w.index + 1) % workers_.size()]->done.Release();
    // The component thread may give this worker a new window as soon as ready is released, but the
    // pictures wait in the queue until this method returns, so the state can still be reset here.
    w.enc.reset();
    w.broken = false;
    w.windowEnded = false;
}

int64_t VideoEncoderComponent::decode_and_reencode(Worker& w, std::vector<APFrame*>& frames, int rate,
                                                   double multiplier) {
    QZ_THROW_IF(w.out.Count() != 0);
    int64_t const n = static_cast<int64_t>(frames.size());
    // The last frame's own duration is added: 60 frames 1600 ticks apart span 94400, which becomes
    // 96000 and gives 30 pictures a second at a rate of 48000. A single frame has no span and
    // counts as 30.
    int64_t span = frames.back()->pts - frames.front()->pts;
    if (n > 1) span += span / (n - 1);
    double const fps = span < 1 ? 30.0 : static_cast<double>(n) * rate / static_cast<double>(span);

    Queue decoded_q(-1);
    std::vector<std::shared_ptr<APFrame>> decoded;
    {
        // The decoder lives in this block so that it is closed before the queue is read; each
        // encoded frame is deleted once it has been fed in.
        VideoDecoder dec(rate, outInfo_, outInfo_, false, true, &decoded_q, QuarloDeinterlaceUnset,
                         QuarloFieldOrderAuto, false);
        for (APFrame* f : frames) {
            dec.Decode(f, 0);
            delete f;
        }
        frames.clear();
        dec.Decode(nullptr, 0);
    }
    while (decoded_q.Count() > 0) {
        std::shared_ptr<APFrame> f(static_cast<APFrame*>(decoded_q.Get(-1)));
        f->flags = 0;
        decoded.push_back(f);
    }
    // output_frames pairs frames and pending messages by count, and the messages have not changed,
    // so the re-encoded window needs as many pictures as before.
    QZ_ASSERT(static_cast<int64_t>(decoded.size()) == n && "decoded_frames.size() == numFrames");
    if (decoded.empty()) return 0;
    decoded.front()->flags = AP_FRAME_KEY;

    std::shared_ptr<VEnc> enc = create_encoder(
        w,
        encoder_params(multiplier, static_cast<double>(span) / rate, *outInfo_, rate, static_cast<int>(fps + 0.5),
                       *decoded.front()),
        *outInfo_);
    for (auto const& f : decoded) enc->Encode(f);
    enc->Encode(nullptr);
    enc.reset();
    frames = take_frames(w.out);
    return byte_total(frames);
}

// Sends the frames on in their order, each in the earliest pending message, and takes ownership of
// them. final_call says that the encoder will give no more for these messages, so those left over
// are merged and released instead of kept.
double VideoEncoderComponent::output_frames(Worker& w, std::vector<APFrame*>& frames, int luma, bool final_call) {
    // One picture of the ray's rate (30 without one), exact for an NTSC
    // rate: 1001/30000 s.
    quarlo::Time const d =
        ray_->fps > 0 ? quarlo::Time(ray_->frame_rate_den(), ray_->frame_rate_num()) : quarlo::Time(1, 30);
    int consumed = 0;
    bool first = true;
    std::shared_ptr<APTimeMarker> lumaWindow;
    char const letter = ray_letter(rayIndex_);
    for (size_t i = 0; i < frames.size(); ++i) {
        APFrame* f = frames[i];
        frames[i] = nullptr;
        if (w.pending.empty()) {
            elog("[VIDEO %c] dropping encoded video frame, bt: %s", letter, quarlo::get_stacktrace_str(" ").c_str());
            QZ_ASSERT(false);
            delete f;
            continue;
        }
        // Every picture the encoder took gives one frame and every frame
        // one picture: the earliest one pending is this frame's.
        auto it = w.pending.begin();
        // Frames come in decode order and messages in time order, so with reordered pictures the
        // message may come from a neighbour of the frame's picture; only the count has to match.
        GraphMessage* m = it->second;
        w.pending.erase(it);
        int64_t const rate = m->ai && m->ai->sampleRate != 0 ? m->ai->sampleRate : 48000;
        quarlo::Time t(f->dts, rate);
        {
            ScopeLock g(outLock_);
            output_fps_estimator_.push(t.get(48000));
        }
        if (lastOutDtsSet_ && t <= lastOutDts_) {
            quarlo::Time const old = t;
            // Decode times have to rise from frame to frame. With 48000 ticks, 30 pictures a
            // second and the last one at 96000, a frame at 95000 moves to 97600; if its pts were
            // 97000, that would be too late, and it moves to just after 96000 instead.
            t = lastOutDts_ + d;
            f->dts = t.get(rate);
            if (f->pts < f->dts) {
                t = lastOutDts_ + quarlo::Time(1, lastOutDts_.base());
                f->dts = t.get(rate);
            }
            QZ_EXPECT(f->dts <= f->pts);
            quarlo::Time const dt = t - old;
            log("[VIDEO %c] dt: %s, moving dts %s -> %s, pts %s (prev dts %s, dt_sec %f)", letter,
                quarlo::hms_text(dt.get(rate), rate).c_str(), quarlo::hms_text(old.get(rate), rate).c_str(),
                quarlo::hms_text(f->dts, rate).c_str(), quarlo::hms_text(f->pts, rate).c_str(),
                quarlo::hms_text(lastOutDts_.get(rate), rate).c_str(), static_cast<double>(dt.get(1000000)) / 1e6);
        }
        lastOutDts_ = t;
        lastOutDtsSet_ = true;
        ++consumed;
        bool const last_frame = i + 1 == frames.size();
        // Pictures still pending after the window's last frame got none.
        while (final_call && last_frame && !w.pending.empty()) {
            auto next = w.pending.begin();
            GraphMessage* drop = next->second;
            std::string const when = next->first.sec_msec();
            w.pending.erase(next);
            dlog("[VIDEO %c] video encoder dropping msg: PTS: %s, messagesConsumed: %i", letter, when.c_str(),
                 consumed);
            merge_into(m, drop);
            if (!dr_) quarlo::census_lost(graph, drop, "were dropped by the video encoder");
            drop->Decref();
            ++consumed;
        }
        m->vi = outInfo_;
        m->frame = std::shared_ptr<APFrame>(f);
        // The brightness goes out with the first frame of a call and again where the marker
        // changes. A window listed in endedLuma keeps its own value; the others get the one passed
        // in.
        if (first || m->tm != lumaWindow) {
            first = false;
            lumaWindow = m->tm;
            int value = luma;
            for (auto const& [tm, ended] : w.endedLuma) {
                if (tm == m->tm) value = ended;
            }
            {
                ScopeLock g(m->lock);
                m->meta["_status"]["luma"] = value;
            }
            if (graph != nullptr) graph->SetInt("ustatus_luma", value);
        }
        if (outQ != nullptr) {
            outQ->Put(m, 0);
        } else {
            m->Decref();
        }
    }
    frames.clear();
    if (final_call) {
        release_pending(w);
    }
    // Windows whose messages have all left need their brightness no more.
    while (!w.endedLuma.empty() && (w.pending.empty() || w.pending.begin()->second->tm != w.endedLuma.front().first)) {
        w.endedLuma.pop_front();
    }
    ScopeLock g(outLock_);
    return output_fps_estimator_.estimate_fps();
}
