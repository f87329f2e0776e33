#include "event_session.h"

#include <json/reader.h>
#include <json/writer.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "app_common.h"
#include "broadcast_status.h"
#include "service_reply.h"

namespace camdralox {

int64_t event_ticks(int64_t pts, TimeBase timeBase, int rate) {
    // pts x num x rate / den, rounded half away from zero, in 64 bits without
    // an intermediate overflow.
    return av_rescale_rnd(pts, int64_t(timeBase.num) * rate, timeBase.den, AV_ROUND_NEAR_INF);
}

namespace {

std::string event_session_format(char const* format, ...) __attribute__((format(printf, 1, 2)));
std::string event_session_format(char const* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A limit in milliseconds as the operator reads it: whole minutes, else
// seconds.
std::string event_session_duration_text(int64_t ms) {
    if (ms >= 60000 && ms % 60000 == 0) {
        int64_t const minutes = ms / 60000;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    int64_t const seconds = std::max<int64_t>((ms + 500) / 1000, 1);
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The reply's "correlator" as text: a text as it is, anything else in its
// compact JSON form.
std::string event_session_correlator_text(Json::Value const& v) {
    if (v.isString()) return v.asString();
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

}  // namespace

EventSession::EventSession(EventEngine& engine, EventHost& host, std::shared_ptr<UserDefaults> defaults)
    : engine_(engine), host_(host), defaults_(std::move(defaults)) {}

EventSession::~EventSession() {
    {
        std::unique_lock<std::shared_mutex> g(life_->lock);
        life_->alive = false;
    }
    // No finish runs now: its waiting thread is idle.
    {
        std::lock_guard<std::mutex> g(finishLock_);
        waiterQuit_ = true;
    }
    finishCv_.notify_all();
    if (waiter_.joinable()) waiter_.join();
    releaseDisplaySleep();
    closeJob();
}

std::function<void()> EventSession::whileAlive(std::function<void()> work) {
    return [life = life_, work = std::move(work)] {
        std::shared_lock<std::shared_mutex> g(life->lock);
        if (life->alive) work();
    };
}

void EventSession::log(std::string const& line) { host_.systemLog(line); }

int64_t EventSession::firstPTS() const {
    std::lock_guard<std::mutex> g(receiveLock_);
    return firstPTS_;
}

void EventSession::releaseDisplaySleep() {
    if (assertionID_ != -1) host_.releaseDisplaySleep(assertionID_);
    assertionID_ = -1;
}

void EventSession::closeJob() {
    Job job;
    {
        // No capture callback or ad call holds the job once it is cleared
        // under the lock.
        std::lock_guard<std::mutex> g(receiveLock_);
        job = job_.exchange(nullptr);
    }
    if (job != nullptr) engine_.closeJob(job);
}

void EventSession::beginEvent(std::string const& eventId, float initialDuration, std::string const& title,
                              std::string const& draloxId) {
    if (job_.load() != nullptr) {
        log("beginEvent: an event is already running");
        return;
    }
    releaseDisplaySleep();
    assertionID_ = host_.inhibitDisplaySleep(kDisplaySleepReason);
    {
        std::lock_guard<std::mutex> ul(uploadLock_);
        uploadCalled_ = false;
        shutDownTaken_ = false;
    }
    {
        std::lock_guard<std::mutex> g(receiveLock_);
        audioTrackNum_ = videoTrackNum_ = -1;
        firstPTS_ = -1;
        jobIsRunning_ = false;
        startingJob_ = false;
        finishing_ = false;
        lastPTS_ = 0;
        initialDuration_ = initialDuration;
        captured_ = 0;
        losses_.clear();
        audioStray_ = 0;
        audioDropped_ = 0;
        videoDropped_ = 0;
        census_ = JobCensus();
        audioRefusal_ = 0;
        videoRefusal_ = 0;
        audioLost_ = false;
        lostAudioFilled_ = 0;
    }

    Json::Value reply;
    bool answered = true;
    try {
        engine_.eventStart(draloxId, eventId, reply);
    } catch (std::exception const& e) {
        // A call that raised counts as a reply without "correlator".
        log(std::string("camdralox/start failed: ") + e.what());
        reply = Json::Value();
        answered = false;
    }
    // Only a start the service refused in so many words started nothing
    // there; one that went unanswered (its time-out passed while the
    // service took it) or gave no usable answer may have.
    bool const refused = answered && reply.isObject() && !service_reply_failure(reply).empty();
    Job job = nullptr;
    if (reply.isObject() && reply.isMember(kCorrelatorKey)) {
        job = engine_.newJob();
        if (job == nullptr) log("beginEvent: the engine could not make a job");
    } else {
        log("Correlator not found in camdralox/start response");
    }
    if (job == nullptr) {
        std::string message = kEventStartErrorText;
        if (!refused) message = join_sentences(message, withdrawStart(eventId));
        host_.showErrorMsg(message);
        releaseDisplaySleep();
        host_.displayViewForStep(2);
        return;
    }
    engine_.setJobType(job, 1);
    engine_.setMaxRays(job, useRays_);
    engine_.setDescription(job, "");
    engine_.setContainer(job, 2, eventId);
    engine_.setDraloxID(job, draloxId);
    engine_.addPermMetadata(job, kMetaCorrelator, event_session_correlator_text(reply[kCorrelatorKey]));
    engine_.addPermMetadata(job, kMetaEventID, eventId);
    engine_.addPermMetadata(job, kMetaEventTitle, title + kEventTitleSuffix);
    if (defaults_) {
        defaults_->set(kPrefsContainerID, eventId);
        defaults_->synchronize();
    }
    host_.showBusyMessage(kStartBusyText);
    // From here the capture threads pass their samples on.
    job_ = job;
}

std::string EventSession::endOnService(std::string const& eventId) {
    Json::Value reply;
    try {
        engine_.eventEnd(eventId, reply);
        return service_reply_failure(reply);
    } catch (std::exception const& e) {
        return e.what();
    }
}

std::string EventSession::withdrawStart(std::string const& eventId) {
    std::string const failure = endOnService(eventId);
    if (failure.empty()) {
        log("camdralox/end sent for a start without a usable answer");
        return {};
    }
    log("camdralox/end after a start without a usable answer failed: " + failure);
    return "The live event service may have started the event, and it could not be ended: " + failure +
           ". Check the event in the web console before you start it again.";
}

void EventSession::refuseStart(std::string const& why) {
    log("Event not started: " + why);
    host_.showErrorMsg(why);
    host_.displayViewForStep(2);
}

bool EventSession::checkCanProcessSamples() {
    Job job = job_.load();
    if (job == nullptr || audioTrackNum_ == -1 || videoTrackNum_ == -1) return false;
    if (jobIsRunning_.load()) return true;
    // Finishing owns the job from its start: no upload begins on it.
    if (finishing_.load()) return false;
    // Tested and set under receiveLock_, which both capture threads hold
    // here: the upload is scheduled once per job.
    if (startingJob_.load()) return false;
    if (engine_.getJobState(job) != 0) return false;
    startingJob_ = true;
    host_.runOnTasks(whileAlive([this, job] { startUpload(job); }));
    return false;
}

void EventSession::startUpload(Job job) {
    std::unique_lock<std::mutex> ul(uploadLock_);
    // The shutdown ran first (or the job is no longer this session's): the
    // job is being closed and gets no upload.
    if (shutDownTaken_ || job_.load() != job) return;
    uploadCalled_ = true;
    log("Starting up job");
    int rc = engine_.upload(job);
    if (rc != 0) {
        std::string message = engine_.getErrorMessage(job);
        if (message.empty()) message = event_session_format("The live upload could not start (error %d)", rc);
        log("QZUpload failed: " + message);
        ul.unlock();
        host_.runOnMain(whileAlive([this, message] {
            // Finishing, once begun, owns the job and reports the failure.
            if (finishing_.load()) return;
            host_.hideBusyMessage();
            host_.showErrorMsg(message);
            releaseDisplaySleep();
            closeJob();
            host_.displayViewForStep(2);
        }));
        return;
    }
    {
        // Tested and set under the lock finishing takes to clear it: a
        // finish that begins meanwhile never finds the job running afterwards.
        std::lock_guard<std::mutex> g(receiveLock_);
        if (finishing_.load()) return;
        jobIsRunning_ = true;
    }
    log("Job is now running");
    host_.runOnMain(whileAlive([this] {
        // A finish that began since keeps its own busy message up.
        if (finishing_.load()) return;
        host_.hideBusyMessage();
        host_.eventBegan();
    }));
}

void EventSession::sendBlock(Job job, int track, uint8_t* block, size_t bytes, int64_t rel, char const* what) {
    int rc = engine_.sendFrame(job, track, block, int(bytes), false, rel);
    // The engine owns a handed-over block on every result but 4.
    if (rc == 4) engine_.release(block);
    noteRefusal(track, rc, what);
}

void EventSession::noteRefusal(int track, int rc, char const* what) {
    if (rc == 0) {
        (track == audioTrackNum_ ? audioRefusal_ : videoRefusal_).store(0);
        return;
    }
    // 8: dropped for want of room; counted, the operator is told.
    bool const audio = track == audioTrackNum_;
    if (rc == 8) ++(audio ? audioDropped_ : videoDropped_);
    // A failed job refuses every sample that follows: the log says so once
    // for each run of one answer on a track, not thirty times a second.
    std::atomic<int>& last = audio ? audioRefusal_ : videoRefusal_;
    if (last.exchange(rc) == rc) return;
    log(event_session_format("%s: ERROR %d", what, rc));
}

void EventSession::sendSilence(Job job, int64_t gap) {
    int rate = sampleRate_.load();
    if (gap > int64_t(kMaxSilenceFillSeconds) * rate) {
        log(event_session_format("Audio gap of %lld samples is over %d s: not filled", (long long)gap,
                                 kMaxSilenceFillSeconds));
        return;
    }
    size_t const frameBytes = size_t(channels_) * 2;
    for (int64_t left = gap; left > 0;) {
        int64_t n = std::min<int64_t>(left, rate);
        size_t bytes = size_t(n) * frameBytes;
        uint8_t* block = engine_.allocate(bytes);
        memset(block, 0, bytes);
        sendBlock(job, audioTrackNum_, block, bytes, expectedNextPTS_ - firstPTS_, "onAudioSample");
        // Counted as sent at once: when a later block cannot be had, the
        // next sample fills only what is still missing.
        expectedNextPTS_ += n;
        left -= n;
    }
}

void EventSession::onAudioSample(EventAudioSample const& s) {
    if (job_.load() == nullptr) return;
    std::lock_guard<std::mutex> g(receiveLock_);
    Job job = job_.load();
    // Finishing owns the job from its start: no call of this thread meets
    // its end of the input.
    if (job == nullptr || finishing_.load()) return;
    try {
        if (audioTrackNum_ == -1) {
            int rate = s.sampleRate >= 1 && s.sampleRate < INT_MAX ? int(s.sampleRate) : 0;
            if (rate <= 0 || s.channels <= 0 || s.channels > 64) {
                log(event_session_format("onAudioSample: unusable audio format (%g Hz, %d channels)", s.sampleRate,
                                         s.channels));
                return;
            }
            sampleRate_ = rate;
            channels_ = s.channels;
            audioTrackNum_ = engine_.addAudioTrackInfo(job, rate, channels_, channels_ == 1 ? 2 : 3);
        }
        if (!checkCanProcessSamples()) return;
        size_t const frameBytes = size_t(channels_) * 2;
        if (s.data == nullptr || s.bytes < frameBytes || s.bytes > size_t(INT_MAX)) return;

        int64_t t = event_ticks(s.pts, s.timeBase, sampleRate_.load());
        uint8_t const* data = s.data;
        size_t bytes = s.bytes - s.bytes % frameBytes;
        // A time whose ticks, end or distance from the clock's start do not
        // fit in 64 bits (a device clock gone wild) cannot be placed.
        int64_t end = 0, gap = 0, rel = 0;
        if (t == INT64_MIN || __builtin_add_overflow(t, int64_t(bytes / frameBytes), &end) ||
            (firstPTS_ != -1 && (__builtin_sub_overflow(t, expectedNextPTS_, &gap) ||
                                 __builtin_sub_overflow(t, firstPTS_, &rel)))) {
            log("onAudioSample: timestamp off the audio clock, sample dropped");
            return;
        }
        // Within the jitter a block follows the one before to the tick; so
        // does a first step off that line, until the next block confirms it
        // (a sound server's stamps also stray further for a block or two
        // on a busy machine, and come back).
        if (firstPTS_ != -1) {
            int const direction = gap > 0 ? 1 : gap < 0 ? -1 : 0;
            int64_t const size = std::llabs(gap);
            bool const jitter = size <= int64_t(kAudioJitterSeconds * sampleRate_.load());
            bool const plain = size > int64_t(kAudioStraySeconds * sampleRate_.load());
            if (direction != 0 && !plain && (jitter || audioStray_ != direction)) {
                audioStray_ = jitter ? 0 : direction;
                t = expectedNextPTS_;
                gap = 0;
            } else {
                audioStray_ = 0;
            }
        }
        if (firstPTS_ == -1) {
            firstPTS_ = t;
            expectedNextPTS_ = t;
        } else if (gap != 0) {
            log(event_session_format("Audio gap: %lld samples missing", (long long)gap));
            if (gap > 0) {
                sendSilence(job, gap);
            } else {
                // An overlap: the ticks already sent are cut off the front,
                // so timestamps stay increasing (the engine would start a
                // new asset at a timestamp that goes back).
                uint64_t const behind = 0 - uint64_t(gap);
                if (behind >= bytes / frameBytes) return;
                size_t const overlap = size_t(behind) * frameBytes;
                data += overlap;
                bytes -= overlap;
                t = expectedNextPTS_;
            }
        }
        rel = t - firstPTS_;
        if (!inAd_.load() && rel > lastPTS_) captured_ += rel - lastPTS_;
        uint8_t* block = engine_.allocate(bytes);
        memcpy(block, data, bytes);
        sendBlock(job, audioTrackNum_, block, bytes, rel, "onAudioSample");
        lastPTS_ = std::max(lastPTS_, rel);
        expectedNextPTS_ = t + int64_t(bytes / frameBytes);
    } catch (std::exception const& e) {
        // Exhausted memory drops this sample; the next one fills its place
        // with silence at the right tick (the gap is known, not a stray).
        audioStray_ = 1;
        log(std::string("onAudioSample: sample dropped: ") + e.what());
    }
}

void EventSession::sendVideo(Job job, EventVideoSample const& s, int64_t rel) {
    size_t const packed = size_t(s.width) * 2;
    size_t const stride = s.stride > 0 ? size_t(s.stride) : packed;
    size_t const bytes = packed * size_t(s.height);
    if (stride < packed || bytes > size_t(INT_MAX)) {
        log("onVideoSample: picture layout not usable, frame dropped");
        return;
    }
    if (stride == packed) {
        int rc = engine_.sendFrame(job, videoTrackNum_, const_cast<uint8_t*>(s.data), int(bytes), true, rel);
        noteRefusal(videoTrackNum_, rc, "onVideoSample");
        return;
    }
    // Rows with padding are packed first: the engine reads rows of exactly
    // 2 x width bytes.
    uint8_t* block = engine_.allocate(bytes);
    for (int y = 0; y < s.height; ++y) memcpy(block + size_t(y) * packed, s.data + size_t(y) * stride, packed);
    sendBlock(job, videoTrackNum_, block, bytes, rel, "onVideoSample");
}

void EventSession::onVideoSample(EventVideoSample const& s) {
    if (job_.load() == nullptr) return;
    std::lock_guard<std::mutex> g(receiveLock_);
    Job job = job_.load();
    if (job == nullptr || finishing_.load()) return;
    if (s.data == nullptr || s.width <= 0 || s.height <= 0) {
        log("ERROR: neither image buffer nor block buffer had video data");
        return;
    }
    try {
        if (videoTrackNum_ == -1) {
            bool aspect = s.aspectNum > 0 && s.aspectDen > 0;
            videoTrackNum_ = engine_.setVideoInfo(job, s.width, s.height, kUyvyPixelFormat, aspect ? s.aspectNum : 1,
                                                  aspect ? s.aspectDen : 1);
        }
        if (!checkCanProcessSamples()) return;
        int64_t const ticks = event_ticks(s.pts, s.timeBase, sampleRate_.load());
        // Video waits for audio: its timestamps count audio ticks. Once the
        // sound's device is gone, the first picture starts the clock.
        if (firstPTS_ == -1) {
            if (!audioLost_ || ticks == INT64_MIN) return;
            firstPTS_ = ticks;
            expectedNextPTS_ = ticks;
        }
        int64_t rel = 0;
        if (ticks == INT64_MIN || __builtin_sub_overflow(ticks, firstPTS_, &rel)) {
            log("onVideoSample: timestamp off the audio clock, frame dropped");
            return;
        }
        // A picture taken before the event's first sound (the camera runs
        // for the preview before the event begins, and its first pictures
        // of the event may come before the sound's) is not part of the
        // event. Sent, the engine refused its time below zero with 8, and
        // each event ended "could not keep up" for the pictures before it
        // began, the indicator red at its first check.
        if (rel < 0) return;
        // The sound's device is gone: silence up to this picture keeps the
        // audio clock, and with it the job's windows, going.
        if (audioLost_ && ticks > expectedNextPTS_) fillLostAudio(job, ticks);
        sendVideo(job, s, rel);
    } catch (std::exception const& e) {
        log(std::string("onVideoSample: frame dropped: ") + e.what());
    }
}

void EventSession::fillLostAudio(Job job, int64_t upTo) {
    int64_t const missing = upTo - expectedNextPTS_;
    if (missing > int64_t(kMaxSilenceFillSeconds) * sampleRate_.load()) {
        // A picture far ahead of the sound (a clock jump): the job sees
        // one gap rather than minutes of silence at once.
        log(event_session_format("Audio gap of %lld samples is over %d s: not filled", (long long)missing,
                                 kMaxSilenceFillSeconds));
        expectedNextPTS_ = upTo;
        return;
    }
    int64_t const from = expectedNextPTS_;
    sendSilence(job, missing);
    lostAudioFilled_ += expectedNextPTS_ - from;
    int64_t const rel = expectedNextPTS_ - firstPTS_;
    if (!inAd_.load() && rel > lastPTS_) captured_ += rel - lastPTS_;
    lastPTS_ = std::max(lastPTS_, rel);
}

void EventSession::onCaptureDeviceStopped(std::string const& name, bool video, bool audio) {
    if (!video && !audio) return;
    {
        std::lock_guard<std::mutex> g(receiveLock_);
        if (job_.load() == nullptr || finishing_.load()) return;
        int const rate = sampleRate_.load();
        double const at = double(initialDuration_) + (rate > 0 ? double(captured_.load()) / rate : 0.0);
        losses_.push_back({name, video, audio, at});
        if (audio) audioLost_ = true;
    }
    log("Capture device " + name + " stopped during the event" +
        (audio ? ": its sound is replaced by silence" : ": no picture follows"));
    host_.runOnMain(whileAlive([this, name] { host_.captureDeviceStopped(name); }));
}

JobCensus job_census(std::string const& statusJson) {
    JobCensus out;
    if (statusJson.empty()) return out;
    Json::Value status;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
    if (!reader->parse(statusJson.data(), statusJson.data() + statusJson.size(), &status, &errors) ||
        !status.isObject()) {
        return out;
    }
    Json::Value const& census = status["census"];
    if (!census.isObject()) return out;
    Json::Value const& missing = census["pictures_missing"];
    if (missing.isIntegral() && missing.asLargestInt() > 0) out.picturesMissing = int64_t(missing.asLargestInt());
    if (census["shortfall"].isString()) out.shortfall = census["shortfall"].asString();
    return out;
}

std::string EventSession::incompleteText(std::string const& error) {
    std::string text;
    int const rate = sampleRate_.load();
    // The pictures this side could not hand over, and those the job took
    // and then lost. A loss the job gives a reason for is said once, in its
    // own words; only one it says nothing of counts with this side's.
    int64_t const sound = audioDropped_.load();
    bool const jobSaysWhy = !census_.shortfall.empty();
    int64_t const pictures = videoDropped_.load() + (jobSaysWhy ? 0 : census_.picturesMissing);
    auto const counted = [](int64_t n, char const* one, char const* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (sound > 0 && pictures > 0) {
        text = "The computer could not keep up: " + counted(sound, "sound block", "sound blocks") + " and " +
               counted(pictures, "picture", "pictures") + " were dropped.";
    } else if (sound + pictures > 0) {
        int64_t const n = sound > 0 ? sound : pictures;
        text = "The computer could not keep up: " +
               (sound > 0 ? counted(n, "sound block", "sound blocks") : counted(n, "picture", "pictures")) +
               (n == 1 ? " was dropped." : " were dropped.");
    }
    if (jobSaysWhy && error.find(census_.shortfall) == std::string::npos) {
        text = join_sentences(text, "The job reports: " + census_.shortfall + ".");
    }
    for (auto const& loss : losses_) {
        if (!text.empty()) text += " ";
        std::string const at = event_clock_text(int64_t(loss.at));
        char const* kind = loss.video && loss.audio ? "capture device" : loss.video ? "camera" : "microphone";
        text += std::string("The ") + kind + " \"" + loss.name + "\" stopped at " + at + " of the event";
        if (loss.video && loss.audio) {
            text += ": no picture or sound was captured after that.";
        } else if (loss.video) {
            text += ": no picture was captured after that.";
        } else {
            text += event_session_format("; %lld s of silence stand in for its sound.",
                                         (long long)(rate > 0 ? (lostAudioFilled_ + rate / 2) / rate : 0));
        }
    }
    return text;
}

void EventSession::enqueueAd(std::function<void(Job)> op) {
    std::lock_guard<std::mutex> g(adLock_);
    adQueue_.push_back(std::move(op));
    if (adRunning_) return;
    adRunning_ = true;
    host_.runOnTasks(whileAlive([this] { runAdQueue(); }));
}

void EventSession::runAdQueue() {
    for (;;) {
        std::function<void(Job)> op;
        {
            std::lock_guard<std::mutex> g(adLock_);
            if (adQueue_.empty()) {
                adRunning_ = false;
                return;
            }
            op = std::move(adQueue_.front());
            adQueue_.pop_front();
        }
        // Never inside a frame call of the same job, never once its finish
        // has begun (its end of input and the wait run without this lock),
        // never after its close: the operation then only keeps its flag.
        std::lock_guard<std::mutex> g(receiveLock_);
        op(finishing_.load() ? nullptr : job_.load());
    }
}

void EventSession::beginAd(float seconds) {
    if (job_.load() == nullptr || !jobIsRunning_.load()) return;
    int whole = seconds >= 0 ? (seconds < float(INT_MAX) ? int(seconds) : INT_MAX) : 0;
    enqueueAd([this, whole](Job job) {
        if (job == nullptr) return;
        inAd_ = true;
        int rc = engine_.startAd(job, whole);
        if (rc != 0) log(event_session_format("QZStartAd: ERROR %d", rc));
    });
}

void EventSession::endAd() {
    if (job_.load() == nullptr || !jobIsRunning_.load()) return;
    enqueueAd([this](Job job) {
        if (job != nullptr) {
            int rc = engine_.stopAd(job);
            if (rc != 0) log(event_session_format("QZStopAd: ERROR %d", rc));
        }
        inAd_ = false;
    });
}

float EventSession::secondsCaptured() const {
    if (job_.load() == nullptr) return 0;
    int rate = sampleRate_.load();
    return float(double(initialDuration_) + (rate > 0 ? double(captured_.load()) / rate : 0.0));
}

float EventSession::secondsUploaded() const {
    Job job = job_.load();
    return job == nullptr ? 0 : float(int(engine_.secondsUploaded(job)) + double(initialDuration_));
}

float EventSession::secondsWritten() const {
    Job job = job_.load();
    return job == nullptr ? 0 : float(int(engine_.secondsWritten(job)) + double(initialDuration_));
}

int EventSession::draloxUtilization() const {
    Job job = job_.load();
    return job == nullptr ? 0 : engine_.queueUtilization(job);
}

void EventSession::setFinishLimits(FinishLimits limits) {
    std::lock_guard<std::mutex> g(finishLock_);
    finishLimits_ = limits;
}

FinishLimits EventSession::finishLimits() const {
    std::lock_guard<std::mutex> g(finishLock_);
    return finishLimits_;
}

void EventSession::stopWaiting() {
    {
        std::lock_guard<std::mutex> g(finishLock_);
        stopRequested_ = true;
    }
    finishCv_.notify_all();
}

std::string EventSession::undeliveredText(bool operatorStopped) {
    FinishLimits const limits = finishLimits();
    std::string text = operatorStopped ? "The wait for the broker was stopped"
                                       : "The broker did not take the rest of the event within " +
                                             event_session_duration_text(limits.deliveryMs) +
                                             ", so the upload was stopped";
    // The job's own figures, while it still has its graph: what its slices
    // hold, and how much of that the broker has acknowledged.
    int64_t const written = int64_t(secondsWritten());
    int64_t const uploaded = int64_t(secondsUploaded());
    if (written > uploaded) {
        text += ": the part of the event from " + event_clock_text(uploaded) + " to " + event_clock_text(written) +
                " was not delivered.";
    } else {
        text += ": the broker did not confirm the end of the event.";
    }
    return text;
}

int EventSession::awaitJobEnd(Job job, std::string& undelivered) {
    FinishLimits limits;
    {
        std::lock_guard<std::mutex> g(finishLock_);
        limits = finishLimits_;
        jobEnded_ = false;
        jobEndResult_ = 0;
    }
    auto endJob = [this, job] {
        int rc = engine_.endOfData(job);
        if (rc == 0) rc = engine_.waitForUpload(job);
        {
            std::lock_guard<std::mutex> g(finishLock_);
            jobEnded_ = true;
            jobEndResult_ = rc;
        }
        finishCv_.notify_all();
    };
    // The calls that wait for the broker run on the session's waiting
    // thread, so that this one keeps the bound and can stop the job.
    bool waiting = false;
    {
        std::lock_guard<std::mutex> g(finishLock_);
        try {
            if (!waiter_.joinable()) waiter_ = std::thread([this] { runWaiter(); });
            waiterWork_ = std::move(endJob);
            waiting = true;
        } catch (std::system_error const& e) {
            log(std::string("The finish waits without its bound: no thread for the wait (") + e.what() + ")");
        }
    }
    if (waiting) {
        finishCv_.notify_all();
    } else {
        endJob();
    }
    auto const start = std::chrono::steady_clock::now();
    auto const deadline = start + std::chrono::milliseconds(limits.deliveryMs);
    auto const offerAt = start + std::chrono::milliseconds(limits.stopWaitingOfferMs);
    bool offered = false, byOperator = false;
    std::unique_lock<std::mutex> g(finishLock_);
    for (;;) {
        if (jobEnded_) break;
        if (stopRequested_) {
            byOperator = true;
            break;
        }
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (!offered && now >= offerAt) {
            offered = true;
            g.unlock();
            host_.offerStopWaiting();
            g.lock();
            continue;
        }
        finishCv_.wait_until(g, offered ? deadline : std::min(deadline, offerAt));
    }
    int rc = jobEndResult_;
    if (!jobEnded_) {
        g.unlock();
        undelivered = undeliveredText(byOperator);
        log("Event upload stopped: " + undelivered);
        // The cancel ends the wait under way: the graph stops, whatever the
        // broker does.
        engine_.cancelJob(job);
        g.lock();
        finishCv_.wait(g, [this] { return jobEnded_; });
        rc = -1;
    }
    return rc;
}

void EventSession::runWaiter() {
    std::unique_lock<std::mutex> g(finishLock_);
    for (;;) {
        finishCv_.wait(g, [this] { return waiterQuit_ || waiterWork_ != nullptr; });
        if (waiterQuit_) return;
        std::function<void()> work = std::move(waiterWork_);
        waiterWork_ = nullptr;
        g.unlock();
        work();
        g.lock();
    }
}

void EventSession::finishEvent(std::string const& eventId) {
    releaseDisplaySleep();
    host_.showBusyMessage(kFinishBusyText);
    {
        std::lock_guard<std::mutex> g(receiveLock_);
        finishing_ = true;
        jobIsRunning_ = false;
    }
    {
        std::lock_guard<std::mutex> g(finishLock_);
        stopRequested_ = false;
    }
    // The service must hear that the event ended; when it does not, the
    // operator is told with the rest of the finish, which goes on.
    std::string endFailure = endOnService(eventId);
    if (!endFailure.empty()) {
        log("camdralox/end failed: " + endFailure);
        endFailure = "The live event service did not confirm the end of the event: " + endFailure;
    }
    Job job = job_.load();
    host_.runOnTasks(whileAlive([this, job, endFailure] {
        log("Shutting down job");
        std::string error;
        if (job != nullptr) {
            bool started;
            {
                // Waits for a QZUpload still running; one that comes later
                // finds the job taken and does not start it.
                std::lock_guard<std::mutex> ul(uploadLock_);
                shutDownTaken_ = true;
                started = uploadCalled_;
            }
            if (started) {
                std::string undelivered;
                int const rc = awaitJobEnd(job, undelivered);
                if (rc < 0) {
                    // Stopped: the job's own account is of the stop.
                    error = undelivered;
                } else {
                    {
                        std::lock_guard<std::mutex> g(receiveLock_);
                        census_ = job_census(engine_.jobStatus(job));
                    }
                    int jobError = engine_.getError(job);
                    if (rc != 0 || jobError != 0) {
                        error = engine_.getErrorMessage(job);
                        if (error.empty() || error == "Unknown error")
                            error = event_session_format("The upload did not complete (error %d)",
                                                         rc ? rc : jobError);
                        log("Event upload failed: " + error);
                    }
                }
            }
        }
        error = join_sentences(error, endFailure);
        std::string incomplete;
        {
            std::lock_guard<std::mutex> g(receiveLock_);
            incomplete = incompleteText(error);
        }
        if (!incomplete.empty()) log("Event incomplete: " + incomplete);
        host_.runOnMain(whileAlive([this, error, incomplete] {
            host_.hideBusyMessage();
            closeJob();
            host_.runOnMain(whileAlive([this, error, incomplete] { host_.eventFinished(error, incomplete); }));
        }));
    }));
}

}  // namespace camdralox
