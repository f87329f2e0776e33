// A recording stand-in of the engine's event calls and a host with queues,
// for the event side of the capture session. The engine checks block
// ownership (every adopted block freed once, no call on a closed job) and is
// safe to call from several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "event_session.h"

namespace apptest {

// Records what an event session does to its engine and its host, so that a test can compare the
// traces afterwards. The engine writes job and service calls to `calls` and broken rules to
// `failures`, and answers from public fields that the test sets. EventQueueHost keeps queued
// closures until drain() runs them, while EventThreadHost starts a thread for each task and leaves
// the main queue to pumpUntil(). Recorded state is guarded by a mutex in each object, and the
// snapshot methods copy under it, so a test can look while other threads still run.
struct EventFrame {
    int track = 0;
    std::vector<uint8_t> bytes;
    bool copy = false;
    int64_t pts = 0;
};

class RecordingEventEngine : public camdralox::EventEngine {
public:
    using Job = camdralox::EventEngine::Job;

    // What the stand-in answers.
    Json::Value startReply = [] {
        Json::Value v;
        v["correlator"] = "corr-1";
        return v;
    }();
    // An empty object, not the JSON null that a default-constructed Value would be.
    Json::Value endReply = Json::Value(Json::objectValue);
    bool throwOnStart = false, throwOnEnd = false, nullJob = false;
    // The two defaults differ, so kept frames can be told apart by track when the caller passes on
    // the index it was given.
    int audioTrackResult = 0, videoTrackResult = 1;
    int uploadResult = 0, waitResult = 0, jobError = 0, sendResult = 0;
    std::string errorMessage;
    size_t allocLimit = SIZE_MAX;  // allocate throws above this size
    int failAfter = -1;            // allocate throws once after that many more
    int64_t uploaded = 0, written = 0;
    int utilization = 0;
    bool keepFrames = true;
    // waitForUpload waits until cancelJob (set before the finish).
    bool holdWait = false;
    // newJob does not reset this: once cancelJob has set it, later waits return 0 at once.
    bool cancelled = false;

    // Blocks still held are freed here, so a test that wants to know of them must ask heldBlocks()
    // while the engine exists.
    ~RecordingEventEngine() override {
        std::lock_guard<std::mutex> g(mutex_);
        for (void* b : blocks_) free(b);
    }

    void eventStart(std::string const& draloxId, std::string const& eventId, Json::Value& reply) override {
        record("eventStart " + draloxId + " " + eventId);
        // Thrown after the call is recorded and before the reply is written: the attempt shows in
        // `calls` and the caller's reply stays as it was.
        if (throwOnStart) throw std::runtime_error("the service did not answer");
        reply = startReply;
    }
    void eventEnd(std::string const& eventId, Json::Value& reply) override {
        record("eventEnd " + eventId);
        if (throwOnEnd) throw std::runtime_error("the service did not answer");
        reply = endReply;
    }
    Job newJob() override {
        // record() takes mutex_ itself and the mutex is not recursive, so it has to return before
        // the lock below.
        record("newJob");
        if (nullJob) return nullptr;
        std::lock_guard<std::mutex> g(mutex_);
        ++jobsMade;
        live_ = true;
        return job();
    }
    void setJobType(Job j, int type) override { record("setJobType " + std::to_string(type), j); }
    void setMaxRays(Job j, int rays) override { record("setMaxRays " + std::to_string(rays), j); }
    void setDescription(Job j, std::string const& text) override { record("setDescription '" + text + "'", j); }
    void setContainer(Job j, int type, std::string const& id) override {
        record("setContainer " + std::to_string(type) + " " + id, j);
    }
    void setDraloxID(Job j, std::string const& id) override { record("setDraloxID " + id, j); }
    void addPermMetadata(Job j, std::string const& key, std::string const& value) override {
        record("addPermMetadata " + key + "=" + value, j);
    }
    int addAudioTrackInfo(Job j, int rate, int channels, int layout) override {
        record("addAudioTrackInfo " + std::to_string(rate) + " " + std::to_string(channels) + " " +
                   std::to_string(layout),
               j);
        return audioTrackResult;
    }
    int setVideoInfo(Job j, int w, int h, int fmt, int an, int ad) override {
        record("setVideoInfo " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(fmt) + " " +
                   std::to_string(an) + ":" + std::to_string(ad),
               j);
        return videoTrackResult;
    }
    // Checked but not written to `calls`, as with the other plain queries, so the number of polls
    // does not disturb a comparison of the call sequence.
    int getJobState(Job j) override {
        check(j);
        return 0;
    }
    int upload(Job j) override {
        record("upload", j);
        return uploadResult;
    }
    int sendFrame(Job j, int track, uint8_t* data, int length, bool copy, int64_t pts) override {
        check(j);
        std::lock_guard<std::mutex> g(mutex_);
        // Counts each attempt, refused ones too, whereas `frames` gets only accepted ones.
        ++sends;
        // The bytes are copied out before the block may be freed below.
        if (sendResult == 0 && keepFrames) frames.push_back({track, std::vector<uint8_t>(data, data + length), copy, pts});
        if (!copy) {
            if (blocks_.count(data) == 0) failures.push_back("a copy-0 frame not from allocate");
            // Result 4 leaves the block with the caller, who still has to release it or send it
            // again. With any other result, errors included, the engine has adopted the block and
            // frees it here without counting it in `released`; a release() by the caller after
            // that is a failure.
            if (sendResult != 4) {
                blocks_.erase(data);
                free(data);
            }
        }
        return sendResult;
    }
    uint8_t* allocate(size_t size) override {
        // Refused sizes leave before the countdown, so they do not use up failAfter.
        if (size > allocLimit) throw std::bad_alloc();
        std::lock_guard<std::mutex> g(mutex_);
        // With failAfter = 2 the counter goes to 1, then 0, then -1: two calls succeed and the
        // third throws. The next call makes it -2, so allocation works again. The default -1 goes
        // straight to -2 and so does not trigger.
        if (--failAfter == -1) throw std::bad_alloc();
        ++allocations;
        maxAllocation = std::max(maxAllocation, size);
        // malloc(0) may return null; asking for one byte gives an empty block an address of its
        // own to be tracked by.
        void* b = malloc(size == 0 ? 1 : size);
        blocks_.insert(b);
        return static_cast<uint8_t*>(b);
    }
    void release(void* block) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (blocks_.erase(block) == 0) failures.push_back("release of a block not held");
        free(block);
        ++released;
    }
    int startAd(Job j, int seconds) override {
        record("startAd " + std::to_string(seconds), j);
        return 0;
    }
    int stopAd(Job j) override {
        record("stopAd", j);
        return 0;
    }
    int64_t secondsUploaded(Job j) override {
        check(j);
        return uploaded;
    }
    int64_t secondsWritten(Job j) override {
        check(j);
        return written;
    }
    int queueUtilization(Job j) override {
        check(j);
        return utilization;
    }
    int endOfData(Job j) override {
        record("endOfData", j);
        return 0;
    }
    int waitForUpload(Job j) override {
        record("waitForUpload", j);
        // A broker that never acknowledges: the wait lasts until the job is
        // cancelled.
        std::unique_lock<std::mutex> g(mutex_);
        // The condition is tested before sleeping, so a cancel that came earlier is not missed.
        // The wait gives up mutex_ while it sleeps, which lets cancelJob and other calls in.
        cancelled_.wait(g, [this] { return !holdWait || cancelled; });
        // A cancel wins over the scripted answer: with waitResult = 5 a cancelled wait still
        // returns 0.
        return cancelled ? 0 : waitResult;
    }
    int getError(Job j) override {
        check(j);
        return jobError;
    }
    std::string getErrorMessage(Job j) override {
        check(j);
        return errorMessage;
    }
    std::string jobStatus(Job j) override {
        check(j);
        return status;
    }
    void closeJob(Job j) override {
        // Recorded while the job still counts as open; clearing live_ first would report the close
        // itself as a failure. A second close is reported.
        record("closeJob", j);
        std::lock_guard<std::mutex> g(mutex_);
        live_ = false;
    }
    void cancelJob(Job j) override {
        record("cancelJob", j);
        {
            // Changing the flag under the mutex keeps the wake-up from falling between the
            // waiter's test and its sleep. The job stays open, so closeJob is still due
            // afterwards.
            std::lock_guard<std::mutex> g(mutex_);
            cancelled = true;
        }
        cancelled_.notify_all();
    }

    std::vector<std::string> callsSnapshot() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls;
    }
    std::vector<EventFrame> framesSnapshot() {
        std::lock_guard<std::mutex> g(mutex_);
        return frames;
    }
    size_t heldBlocks() {
        std::lock_guard<std::mutex> g(mutex_);
        return blocks_.size();
    }
    // A token that is compared and not dereferenced. Each job gets the same value, so live_ alone
    // tells an open job from a closed one.
    static Job job() { return reinterpret_cast<Job>(0x1000); }

    std::mutex mutex_;
    // `failures` has no snapshot method: read it under mutex_ or once the other threads are done.
    std::vector<std::string> calls, failures;
    std::vector<EventFrame> frames;
    std::string status;  // the job's status document at its end
    int jobsMade = 0, sends = 0, allocations = 0, released = 0;
    size_t maxAllocation = 0;

private:
    // Locks mutex_, so call it without holding that. A breach is noted and the call then goes on.
    void check(Job j) {
        std::lock_guard<std::mutex> g(mutex_);
        if (j != job() || !live_) failures.push_back("a call on a job that is not open");
    }
    void record(std::string const& call, Job j = nullptr) {
        // A null job stands for a call that belongs to no job, such as eventStart, and skips the
        // check.
        if (j != nullptr) check(j);
        std::lock_guard<std::mutex> g(mutex_);
        calls.push_back(call);
    }
    // Blocks handed out by allocate and neither adopted by sendFrame nor released yet.
    std::set<void*> blocks_;
    bool live_ = false;
    std::condition_variable cancelled_;
};

// The host: work for the operation queue and the main queue is kept until a
// test runs it; everything the session shows is recorded.
class EventQueueHost : public camdralox::EventHost {
public:
    void runOnTasks(std::function<void()> work) override {
        std::lock_guard<std::mutex> g(mutex_);
        tasks.push_back(std::move(work));
    }
    void runOnMain(std::function<void()> work) override {
        std::lock_guard<std::mutex> g(mutex_);
        main.push_back(std::move(work));
    }
    void showBusyMessage(std::string const& text) override { note("busy " + text); }
    void hideBusyMessage() override { note("hideBusy"); }
    void showErrorMsg(std::string const& text) override { note("error " + text); }
    void displayViewForStep(int step) override { note("step " + std::to_string(step)); }
    void eventBegan() override { note("eventBegan"); }
    void eventFinished(std::string const& error, std::string const& incomplete) override {
        // The incomplete note goes first so that the "finished" note comes last; tests wait for a
        // last note that begins with "finished".
        if (!incomplete.empty()) note("incomplete " + incomplete);
        note(error.empty() ? "finished" : "finished " + error);
    }
    void captureDeviceStopped(std::string const& name) override { note("deviceStopped " + name); }
    void systemLog(std::string const& line) override {
        std::lock_guard<std::mutex> g(mutex_);
        logLines.push_back(line);
    }
    long inhibitDisplaySleep(std::string const& reason) override {
        note("inhibit " + reason);
        // Ids count from 1, so the first release is noted as "uninhibit 1".
        return ++inhibitId;
    }
    void releaseDisplaySleep(long id) override { note("uninhibit " + std::to_string(id)); }
    void offerStopWaiting() override { note("offerStopWaiting"); }

    // Runs queued work (and the work it queues) until both queues are empty.
    void drain() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> g(mutex_);
                // Tasks go first: main-queue work runs only when no task is waiting, and any task
                // it queues runs before the next main item.
                if (!tasks.empty()) {
                    work = std::move(tasks.front());
                    tasks.pop_front();
                } else if (!main.empty()) {
                    work = std::move(main.front());
                    main.pop_front();
                } else {
                    return;
                }
            }
            // Run without the lock, because the work may queue more or leave notes, and both lock
            // mutex_.
            work();
        }
    }
    std::vector<std::string> notesSnapshot() {
        std::lock_guard<std::mutex> g(mutex_);
        return notes;
    }
    bool logged(std::string const& part) { return timesLogged(part) > 0; }
    size_t timesLogged(std::string const& part) {
        std::lock_guard<std::mutex> g(mutex_);
        return std::count_if(logLines.begin(), logLines.end(),
                             [&](std::string const& l) { return l.find(part) != std::string::npos; });
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks, main;
    std::vector<std::string> notes, logLines;
    std::atomic<long> inhibitId{0};

private:
    void note(std::string const& n) {
        std::lock_guard<std::mutex> g(mutex_);
        notes.push_back(n);
    }
};

// The operation queue as concurrent threads (not serial, like the
// program's), the main queue as work the test thread runs.
class EventThreadHost : public apptest::EventQueueHost {
public:
    // The threads' work may use this host, so it has to end before the members go; destroying a
    // thread that is still joinable would also terminate the program.
    ~EventThreadHost() override { joinTasks(); }
    void runOnTasks(std::function<void()> work) override {
        std::lock_guard<std::mutex> g(threadsLock_);
        // The thread starts at once and the inherited `tasks` queue stays empty.
        threads_.emplace_back(std::move(work));
    }
    // Runs main-queue work until done() holds or the deadline passes.
    bool pumpUntil(std::function<bool()> const& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // done() is called without the lock, so it may use the snapshot methods. It is tested
        // again after each piece of work and before the deadline, so a condition already met gives
        // true even with a zero limit. The deadline does not interrupt work that is running.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (!main.empty()) {
                    work = std::move(main.front());
                    main.pop_front();
                }
            }
            if (work)
                work();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void joinTasks() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard<std::mutex> g(threadsLock_);
                // Taken out under the lock but joined without it, since a running task may call
                // runOnTasks, which needs that lock. If task A starts task B, the first pass joins
                // A, the second joins B and the third finds nothing. No main-queue work runs
                // meanwhile, so a task must not be waiting for any.
                threads.swap(threads_);
            }
            if (threads.empty()) return;
            for (auto& t : threads) t.join();
        }
    }
    bool noted(std::string const& note) {
        auto notes = notesSnapshot();
        // Compares whole notes, unlike logged(), which looks for a part: "finished" does not match
        // "finished refused".
        return std::find(notes.begin(), notes.end(), note) != notes.end();
    }

private:
    std::mutex threadsLock_;
    std::vector<std::thread> threads_;
};

}  // namespace apptest
