// The capture session's event side: starting the live event on the service,
// the engine job fed from the two capture threads, ad breaks, the figures of
// the broadcast screen and finishing the event. No toolkit and no engine
// here: the engine's C calls are the EventEngine's, the main thread, the
// operation queue and the screens the EventHost's.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "prefs.h"

struct _QuarloJob;

namespace camdralox {

// The engine calls of one event, in the C interface's terms. Which thread
// makes each, and which may block:
// - main thread: eventStart and eventEnd (the service's exchange, up to
//   4 s), newJob and the setters (no wait), the figures (no wait), and
//   closeJob once waitForUpload has returned;
// - operation queue: upload (builds and starts the live graph, with the
//   service's "begin"), startAd and stopAd, getError and getErrorMessage,
//   cancelJob (while another thread waits for the job);
// - a thread of the finish's own: endOfData and waitForUpload (until every
//   slice is acknowledged: seconds to minutes, or until cancelJob);
// - capture reader threads: the track declarations (the first creates the
//   job's live graph), getJobState and sendFrame (never waits: a full queue
//   drops the frame with 8), allocate and release.
// The engine job is not safe for calls at the same time: EventSession
// serialises them under its receive lock.
class EventEngine {
public:
    using Job = _QuarloJob*;
    virtual ~EventEngine() = default;
    // The camera-event calls with the login's handle. They throw (any
    // std::exception) when the engine raised or no login is held.
    virtual void eventStart(std::string const& draloxId, std::string const& eventId, Json::Value& reply) = 0;
    virtual void eventEnd(std::string const& eventId, Json::Value& reply) = 0;
    // Null when the job cannot be made.
    virtual Job newJob() = 0;
    virtual void setJobType(Job job, int type) = 0;
    virtual void setMaxRays(Job job, int rays) = 0;
    virtual void setDescription(Job job, std::string const& text) = 0;
    virtual void setContainer(Job job, int type, std::string const& id) = 0;
    virtual void setDraloxID(Job job, std::string const& id) = 0;
    virtual void addPermMetadata(Job job, std::string const& key, std::string const& value) = 0;
    virtual int addAudioTrackInfo(Job job, int sampleRate, int channels, int layout) = 0;
    virtual int setVideoInfo(Job job, int width, int height, int pixelFormat, int aspectNum, int aspectDen) = 0;
    virtual int getJobState(Job job) = 0;
    virtual int upload(Job job) = 0;
    virtual int sendFrame(Job job, int track, uint8_t* data, int length, bool copy, int64_t pts) = 0;
    // QZMalloc: throws (std::bad_alloc or another std::exception) when
    // memory is exhausted, never returns null. QZFree.
    virtual uint8_t* allocate(size_t size) = 0;
    virtual void release(void* block) = 0;
    virtual int startAd(Job job, int seconds) = 0;
    virtual int stopAd(Job job) = 0;
    virtual int64_t secondsUploaded(Job job) = 0;
    virtual int64_t secondsWritten(Job job) = 0;
    virtual int queueUtilization(Job job) = 0;
    virtual int endOfData(Job job) = 0;
    virtual int waitForUpload(Job job) = 0;
    virtual int getError(Job job) = 0;
    virtual std::string getErrorMessage(Job job) = 0;
    virtual void closeJob(Job job) = 0;
    // QZCancelJob: aborts the job's graph and waits for it to end, which
    // also ends an endOfData or waitForUpload under way on another thread.
    virtual void cancelJob(Job job) = 0;
    // Operation queue, after waitForUpload: the job's status document as
    // JSON text (QZGetStatus); empty when there is none.
    virtual std::string jobStatus(Job job) {
        (void)job;
        return {};
    }
};

// What the engine's own census of a job says it lost after taking it in:
// the status document's "census" "pictures_missing" (0 when absent or not a
// count) and its "shortfall" text (empty when absent).
struct JobCensus {
    int64_t picturesMissing = 0;
    std::string shortfall;
};
JobCensus job_census(std::string const& statusJson);

// What the event side asks of the program: the queues, the controller's
// messages and screens, the system log and the display-sleep inhibitor.
// Any thread may call; none blocks (the screens are reached on the main
// thread by the host). eventBegan, eventFinished and captureDeviceStopped
// come on the main thread.
class EventHost {
public:
    virtual ~EventHost() = default;
    // The operation queue (not serial) and the main queue.
    virtual void runOnTasks(std::function<void()> work) = 0;
    virtual void runOnMain(std::function<void()> work) = 0;
    virtual void showBusyMessage(std::string const& text) = 0;
    virtual void hideBusyMessage() = 0;
    virtual void showErrorMsg(std::string const& text) = 0;
    virtual void displayViewForStep(int step) = 0;
    virtual void eventBegan() = 0;
    // The end of finishing: an empty error shows "Event Finished"; otherwise
    // the error is shown in its place. incomplete (empty when nothing was
    // lost) says what the event lacks, e.g. a device that stopped.
    virtual void eventFinished(std::string const& error, std::string const& incomplete) = 0;
    // A capture device of the running event stopped delivering (main queue).
    virtual void captureDeviceStopped(std::string const& name) = 0;
    // The finish has waited a while for the broker: the busy message offers
    // to stop waiting (EventSession::stopWaiting) from now until it is
    // hidden (any thread).
    virtual void offerStopWaiting() {}
    virtual void systemLog(std::string const& line) = 0;
    // Keeps the display awake while broadcasting; release(id) with the id
    // inhibit returned (-1: nothing held).
    virtual long inhibitDisplaySleep(std::string const& reason) = 0;
    virtual void releaseDisplaySleep(long id) = 0;
};

// A rational time base of sample times, e.g. 1/1000000 for microseconds.
struct TimeBase {
    int num = 1, den = 1000000;
};

// One block of interleaved signed 16-bit little-endian PCM.
struct EventAudioSample {
    uint8_t const* data = nullptr;
    size_t bytes = 0;
    double sampleRate = 0;
    int channels = 0;
    int64_t pts = 0;
    TimeBase timeBase;
};

// One packed 4:2:2 picture, byte order Cb Y0 Cr Y1 (UYVY422); stride is the
// distance between rows in bytes (0: 2 x width).
struct EventVideoSample {
    uint8_t const* data = nullptr;
    int width = 0, height = 0, stride = 0;
    int aspectNum = 0, aspectDen = 0;  // 0: square pixels
    int64_t pts = 0;
    TimeBase timeBase;
};

inline constexpr char kCorrelatorKey[] = "correlator";
inline constexpr char kMetaCorrelator[] = "__qzp_correlator";
inline constexpr char kMetaEventID[] = "__qzp_event_id";
inline constexpr char kMetaEventTitle[] = "__qzp_event_title";
inline constexpr char kEventTitleSuffix[] = " - [camdralox]";
inline constexpr char kStartBusyText[] = "Please wait while capture starts...";
inline constexpr char kFinishBusyText[] = "Please wait while capture completes...";
inline constexpr char kEventStartErrorText[] = "Error connecting to the live event service";
inline constexpr char kDisplaySleepReason[] = "Capturing Video";
inline constexpr int kUyvyPixelFormat = 15;  // FFmpeg's AV_PIX_FMT_UYVY422
// A device's sound blocks are placed by their sample count: a block whose
// own time lies within kAudioJitterSeconds of where the previous one ended
// follows it exactly (sound servers stamp their blocks with a jitter of a
// few milliseconds). A larger difference is a gap or an overlap when it
// passes kAudioStraySeconds, or when the next block confirms it (beyond the
// jitter again, the same way): on a busy machine the stamps also stray by
// tens of milliseconds for a block and come back.
inline constexpr double kAudioJitterSeconds = 0.02;
inline constexpr double kAudioStraySeconds = 0.2;
// Silence fills a gap in blocks of at most one second; a gap longer than
// kMaxSilenceFillSeconds is logged and left unfilled (the next sample keeps
// its own timestamp), so a long stall never floods the engine's queue.
inline constexpr int kMaxSilenceFillSeconds = 60;

// How long the finish waits for the broker. After the last frames are
// handed over, the job gets deliveryMs to deliver what it holds; then it is
// stopped and the event ends not completed, naming what was not delivered.
// From stopWaitingOfferMs on, the operator may stop the wait earlier.
inline constexpr int64_t kFinishDeliveryMs = 3 * 60 * 1000;
inline constexpr int64_t kStopWaitingOfferMs = 10 * 1000;
struct FinishLimits {
    int64_t deliveryMs = kFinishDeliveryMs;
    int64_t stopWaitingOfferMs = kStopWaitingOfferMs;
};

// The event side. beginEvent, finishEvent, refuseStart, the ad calls and
// the figures come on the main thread; the samples on the capture reader
// threads (one audio and one video thread at a time), a device's stop on its
// reader thread. Blocking work goes to the host's operation queue; the
// destructor waits for such work still running.
class EventSession {
public:
    using Job = EventEngine::Job;

    EventSession(EventEngine& engine, EventHost& host, std::shared_ptr<UserDefaults> defaults);
    ~EventSession();
    EventSession(EventSession const&) = delete;
    EventSession& operator=(EventSession const&) = delete;

    // Main thread.
    void beginEvent(std::string const& eventId, float initialDuration, std::string const& title,
                    std::string const& draloxId);
    void finishEvent(std::string const& eventId);
    // An event that cannot begin (a chosen device does not capture): the
    // operator is told why and is back on the setup screen; nothing starts.
    void refuseStart(std::string const& why);
    void beginAd(float seconds);
    void endAd();
    void setUseRays(int rays) { useRays_ = rays; }
    // The finish's bound (the next finish on); any thread.
    void setFinishLimits(FinishLimits limits);
    FinishLimits finishLimits() const;
    // The operator gives up waiting for the broker: a finish that still
    // waits stops the job at once and ends not completed (any thread).
    void stopWaiting();

    // The capture threads: one audio and one video thread at a time each.
    void onAudioSample(EventAudioSample const& sample);
    void onVideoSample(EventVideoSample const& sample);
    // A device that fed the event stopped on its own (any thread): the
    // operator is told at once, and when it was the sound's device every
    // later picture's time is filled with silence up to it, so the job's
    // windows keep their audio; the finish reports the loss.
    void onCaptureDeviceStopped(std::string const& name, bool video, bool audio);

    // The figures of the broadcast screen (main thread).
    bool isRunning() const { return jobIsRunning_.load(); }
    float secondsCaptured() const;
    float secondsUploaded() const;
    float secondsWritten() const;
    int draloxUtilization() const;
    bool inAd() const { return inAd_.load(); }
    // Frames the engine dropped because it could not take them in time
    // (its queue full or its slices backlogged), since the event began.
    int64_t framesDropped() const { return audioDropped_.load() + videoDropped_.load(); }

    // State, for tests.
    bool hasJob() const { return job_.load() != nullptr; }
    int64_t captured() const { return captured_.load(); }
    int64_t firstPTS() const;

private:
    bool checkCanProcessSamples();  // receiveLock_ held
    void startUpload(Job job);
    void runAdQueue();
    void enqueueAd(std::function<void(Job)> op);
    void sendSilence(Job job, int64_t gap);
    void fillLostAudio(Job job, int64_t upTo);
    // What the event lacks; the job's own account of a loss is left out
    // where error says it already. receiveLock_ held.
    std::string incompleteText(std::string const& error);
    // The engine's end of the job within the finish's bound: its result, or
    // -1 when the job was stopped, with what was not delivered in undelivered.
    int awaitJobEnd(Job job, std::string& undelivered);
    // Why the job was stopped and what it had not delivered, for the
    // operator; asked before the stop, while the job has its figures.
    std::string undeliveredText(bool operatorStopped);
    // camdralox/end for the event: empty when the service confirmed it, else
    // what went wrong.
    std::string endOnService(std::string const& eventId);
    // The service hears the end of an event whose start it may have taken
    // without a usable answer; what the operator must know when it did not.
    std::string withdrawStart(std::string const& eventId);
    void sendAudioBlock(Job job, uint8_t const* data, size_t bytes, int64_t rel);
    void sendVideo(Job job, EventVideoSample const& sample, int64_t rel);
    void sendBlock(Job job, int track, uint8_t* block, size_t bytes, int64_t rel, char const* what);
    void noteRefusal(int track, int rc, char const* what);
    void releaseDisplaySleep();
    void closeJob();
    void log(std::string const& line);
    // Work for the host's queues that runs only while this session lives;
    // the destructor waits for such work still running.
    std::function<void()> whileAlive(std::function<void()> work);

    struct Life {
        std::shared_mutex lock;  // shared by running work, exclusive to end it
        bool alive = true;
    };
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    EventEngine& engine_;
    EventHost& host_;
    std::shared_ptr<UserDefaults> defaults_;

    std::atomic<Job> job_{nullptr};
    std::atomic<bool> startingJob_{false};
    std::atomic<bool> jobIsRunning_{false};
    std::atomic<bool> inAd_{false};
    std::atomic<bool> finishing_{false};
    std::atomic<int> sampleRate_{0};
    int channels_ = 0;
    int audioTrackNum_ = -1, videoTrackNum_ = -1;
    int64_t firstPTS_ = -1;
    int64_t expectedNextPTS_ = 0;
    int64_t lastPTS_ = 0;
    // The direction (1 later, -1 earlier) in which the last block's own time
    // strayed beyond the jitter and was not followed yet; 0 for none.
    int audioStray_ = 0;
    std::atomic<int64_t> captured_{0};
    float initialDuration_ = 0;
    int useRays_ = 5;
    long assertionID_ = -1;
    // Devices of the running event that stopped, with the event clock's
    // seconds at that moment; the silence that stood in for lost sound
    // (receiveLock_).
    struct DeviceLoss {
        std::string name;
        bool video = false, audio = false;
        double at = 0;
    };
    std::vector<DeviceLoss> losses_;
    std::atomic<int64_t> audioDropped_{0}, videoDropped_{0};
    // The engine's census of the job, read when it has ended (receiveLock_).
    JobCensus census_;
    // The last answer logged for each track's samples (0: none since one was taken).
    std::atomic<int> audioRefusal_{0}, videoRefusal_{0};
    bool audioLost_ = false;
    int64_t lostAudioFilled_ = 0;

    // Serialises every engine call the capture threads make (declarations,
    // the gate's state question, frame calls) and the ad calls, and guards
    // job_ against closing and jobIsRunning_ and finishing_ against a finish
    // that begins while the upload starts. None of those calls is made once
    // finishing_ is set under it, so the finish ends the job's input and
    // waits for it without it.
    mutable std::mutex receiveLock_;
    // Held by the upload operation while QZUpload runs, so that finishing
    // never ends the input of a job that is still starting.
    std::mutex uploadLock_;
    // Under uploadLock_: QZUpload was called for this job; the shutdown
    // operation has taken over the job (an upload that comes later must not
    // start, since the operation queue runs its work in any order).
    bool uploadCalled_ = false;
    bool shutDownTaken_ = false;
    // The thread that makes the calls that wait for the broker (made at the
    // first finish that needs it, kept for the session's life) and its work.
    void runWaiter();
    // The finish's wait for the job's end: the waiting thread's work and
    // result and the operator's request to stop (finishLock_).
    mutable std::mutex finishLock_;
    std::condition_variable finishCv_;
    std::thread waiter_;
    std::function<void()> waiterWork_;
    bool waiterQuit_ = false;
    FinishLimits finishLimits_;
    bool jobEnded_ = false;
    int jobEndResult_ = 0;
    bool stopRequested_ = false;
    // The serial queue of ad calls: run one at a time, in call order.
    std::mutex adLock_;
    std::deque<std::function<void(Job)>> adQueue_;
    bool adRunning_ = false;
};

// The absolute tick of a time in ticks of 1/rate s, rounded half away from
// zero; INT64_MIN when it does not fit in 64 bits or the time base is unusable.
int64_t event_ticks(int64_t pts, TimeBase timeBase, int rate);

}  // namespace camdralox
