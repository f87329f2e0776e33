// What the HTTP and the WebSocket broker deliveries share around their five
// uploader threads: the upload counters, the threads themselves, the slot
// claim with its starvation guard, and the return of a left broker's slices.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/quarlo_queue.h"
#include "core/threadbase.h"
#include "graph/graphmessage.h"

class Graph;

namespace quarlo {

// Set once a delivery's job is cancelled or has failed: every retry, pause
// and wait of its uploaders and status thread ends, so that nothing keeps
// trying a broker for a job that is over.
class JobEnd {
public:
    void Set();
    bool IsSet() const { return set_.load(); }
    // Sleeps ms, less once set; false when set.
    bool Pause(int ms);
    // The same, also ending early once due() holds; due is looked at when
    // the pause starts and at each Notify.
    bool Pause(int ms, std::function<bool()> const& due);
    // Has every pause look at its due() again (pauses without one go on).
    void Notify();

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// Whether a delivery's job is over: end is set, or graph (may be null)
// recorded an error (the job was cancelled or failed). The abort check of
// the delivery's HTTP handles, so that a call under way ends with the job.
bool job_over(JobEnd const& end, Graph const* graph);

// Waits for the status thread, which ends once the broker acknowledged the
// end of the job. False as soon as the job ends otherwise first: graph (may
// be null) recorded an error (the job was cancelled or failed) or end is set.
bool await_acknowledged_end(Thread& status, Graph const* graph, JobEnd const& end);

// The slices above the acknowledged range (rangeComplete) up to lastSlice
// that no broker acknowledged, and the `waiting` slices made but not yet
// numbered (they get the numbers after lastSlice), as ranges ("4-5,7-20"),
// for the text of a job that ended without them; empty when none.
template <class IsAcknowledged>
std::string unacknowledged_slices(int rangeComplete, int lastSlice, IsAcknowledged const& acknowledged,
                                  int waiting = 0) {
    std::string text;
    int const end = lastSlice + std::max(waiting, 0);
    for (int n = std::max(rangeComplete + 1, 0); n <= end; ++n) {
        if (n <= lastSlice && acknowledged(n)) continue;
        int last = n;
        while (last < end && (last + 1 > lastSlice || !acknowledged(last + 1))) ++last;
        if (!text.empty()) text += ",";
        text += std::to_string(n) + (last > n ? "-" + std::to_string(last) : "");
        n = last;
    }
    return text;
}

// The slices waiting in a delivery's input queue (may be null), not yet numbered.
int waiting_slices(Queue const* input);

// The watch on a file job's delivery: a job run by a host program must end
// even when no broker ever takes or acknowledges its slices (a broker dead
// for good, an end of job never acknowledged). A live job has an operator
// and no such limit.
class ProgressWatch {
public:
    // The limit a file job's delivery starts with.
    static constexpr long long kDefaultLimitSeconds = 300;

    // The limit in seconds ("delivery_progress_timeout"); 0: none.
    void SetLimitSeconds(long long seconds) { limitMs_ = std::max(seconds, 0LL) * 1000; }
    long long LimitMs() const { return limitMs_; }
    // Called by one thread now and then. progress: a number that grows with
    // every delivery step (a slice accepted or acknowledged, the end
    // acknowledged); outstanding: something waits to be delivered or
    // acknowledged. True once outstanding work has seen no progress for
    // longer than the limit.
    bool Overdue(long long progress, bool outstanding);

private:
    std::atomic<long long> limitMs_{kDefaultLimitSeconds * 1000};
    long long progress_ = -1;
    long long since_ = 0;
};

// The failure of a file job whose delivery made no progress for the watch's
// limit: names the slices no broker acknowledged ("4,5,7"), or the end of
// the job when all of them were.
Error* no_delivery_progress(long long limitMs, std::string const& unacknowledged);

// Uploads in progress and the average upload rate (kbit/s, weighted 2/11
// per upload) of one kind of delivery, shared by all of its objects.
class UploadCounters {
public:
    void Begin();
    // One upload ended; a successful one of bytes that started at startedUs
    // (the engine's wall clock) updates the average rate.
    void End(bool ok, size_t bytes, long long startedUs);
    int InProgress() const;
    double Average() const;

private:
    mutable Lock lock_;
    int inProgress_ = 0;
    double averageRate_ = 0;
};

// The rate (bytes per second) at which one delivery's last accepted upload
// went through, from its start to the broker's reply; 0 until one was. What
// a hop that takes a slice at once and carries it on slowly hides from the
// sending side: the uploaders wait for a reply as long as their slice needs
// at this rate (see VuskCurl's expected rate), so that a slow but moving
// link gets each slice once.
class DeliveryRate {
public:
    void Accepted(size_t bytes, long long startedUs);
    double BytesPerSecond() const { return rate_.load(); }

private:
    std::atomic<double> rate_{0};
};

// The one message that tells an uploader to stop.
GraphMessage* uploader_shutdown_message();

// The five uploader threads of a delivery.
class UploaderThreads {
public:
    // nameFormat takes the thread's index ("...uploaderThreads[%i]").
    void Start(char const* nameFormat, void* (*main)(void*), void* self);
    // While the delivery runs, each thread ends on the shutdown message it
    // takes from queue once it holds no slice; once it stopped (after a
    // cancel) at its next turn, whatever it holds. Either way each is offered
    // a shutdown message, so that none waits out the queue's time-out.
    void Stop(GraphMessageQueue& queue);

private:
    std::unique_ptr<Thread> threads_[5];
};

// The numbering both broker deliveries give the slices they take, under the
// delivery's broker lock.
struct SliceNumbering {
    // The number the next slice gets (also read without the lock, by the
    // WebSocket brokers).
    std::atomic<int> next{0};
    std::atomic<int> last{-1};  // the last number given (also read without the lock)
};

// Hands slice m (its reference in own) to the uploaders, as both broker
// deliveries' Consume do once their broker bookkeeping has seen it: logs it
// as `who` with the number shown, drops the meta the brokers do not take,
// settles the vusk flags, numbers it, stamps "slice_start" and puts it into
// the upload queue. Once the job has ended or failed nobody takes from that
// queue: the slice is then logged as lost instead of holding the graph's
// thread forever. own is released.
void queue_slice_for_upload(char const* who, int shownSlice, AutoRefPtr<GraphMessage>& own, Lock& brokerLock,
                            SliceNumbering& numbers, GraphMessageQueue& uploadQ, JobEnd const& end,
                            Graph const* graph);

// The slice bytes an uploader sends (a copy of the slice writer's data).
std::vector<unsigned char> slice_upload_bytes(GraphMessage* m);
// The slice's timing data with "sliceUploadStarted" set when missing.
Json::Value slice_upload_timing(GraphMessage* m);
// The time-out of an upload attempt: the base times the attempts at the
// slice, which only a success resets; the longest an int holds once the
// product passes it.
int upload_attempt_timeout_ms(int baseMs, int attempts);

// The slices an uploader holds: they are not queued again when their broker
// is left, since that uploader sends them on.
class SlicesInHand {
public:
    void Add(int n) {
        std::lock_guard<std::mutex> g(mutex_);
        set_.insert(n);
    }
    void Remove(int n) {
        std::lock_guard<std::mutex> g(mutex_);
        set_.erase(n);
    }
    bool Holds(int n) const {
        std::lock_guard<std::mutex> g(mutex_);
        return set_.count(n) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::set<int> set_;
};

enum class UploadClaim { kClaimed, kBusy, kStarved };

// Under brokerLock, claims a place among the broker's slices for the held
// slice: slices in flight count with the unacknowledged ones, and the check
// and the claim happen together, so that five uploaders never pass
// maxActive between them. A broker that has asked to be left takes no new
// slice: the uploader may have chosen it just before that reply came. Then
// the starvation guard: a slice 11 or more after the oldest one still in
// flight waits.
template <class B>
UploadClaim claim_upload(B* b, quarlo::AutoRefPtr<GraphMessage> const& inHand, Lock& brokerLock, uint32_t maxActive) {
    GraphMessage* m = inHand.get();
    {
        ScopeLock g(brokerLock);
        if (b->goAway) return UploadClaim::kBusy;
        quarlo::AutoRefPtr<GraphMessage> mine;
        size_t const inFlight = b->preUploadSlices.size() - (b->preUploadSlices.get(m->sliceNum, mine) ? 1 : 0);
        if (b->uploadedSlices.size() + inFlight >= maxActive) return UploadClaim::kBusy;
        b->preUploadSlices.always_insert(m->sliceNum, inHand);
    }
    std::vector<int> pending;
    b->preUploadSlices.keys(pending);
    if (!pending.empty()) {
        int const oldest = *std::min_element(pending.begin(), pending.end());
        if (m->sliceNum - oldest >= 11) {
            elog("Uploader thread delaying upload of slice %d. Possible upload thread starvation. Oldest "
                 "un-uploaded slice is %d (>10 away)",
                 m->sliceNum, oldest);
            // Not going up here now: its next turn may be at another broker,
            // and a place left here would have it sent again once this
            // broker is left.
            b->preUploadSlices.erase(m->sliceNum);
            return UploadClaim::kStarved;
        }
    }
    return UploadClaim::kClaimed;
}

enum class UploaderTurn { kUpload, kNext, kShutdown };

// The start of one uploader turn of delivery d (either broker delivery, of
// which it uses the queues, the slices in hand, the broker lock, max active
// slices, falling behind, the job end and the pauses) with broker b and the
// upload URI and expiry it came with: waits out a missing broker or URI and
// a stale URI, takes a slice when none is in hand, and claims the upload.
// kUpload: inHand may go up now; kNext: the turn's pause is taken, try
// again; kShutdown: the thread ends.
template <class D, class B>
UploaderTurn begin_upload_turn(D& d, B* b, std::string const& uri, long long expiry,
                               quarlo::AutoRefPtr<GraphMessage>& inHand) {
    if (b == nullptr || uri.empty()) {
        d.fallingBehind_ = true;
        dlog("Waiting for broker");
        d.end_.Pause(d.timing.waitForBrokerMs);
        return UploaderTurn::kNext;
    }
    if (Now() / 1000 > expiry) {
        d.fallingBehind_ = true;
        d.end_.Pause(d.timing.uploaderPauseMs);
        return UploaderTurn::kNext;
    }
    if (!inHand) {
        inHand = d.retryQ_.Get(-1);
        if (!inHand) inHand = d.uploadQ_.Get(d.timing.uploadQueueWaitMs);
        if (inHand.get() == uploader_shutdown_message()) return UploaderTurn::kShutdown;
        if (!inHand) return UploaderTurn::kNext;
        d.inHand_.Add(inHand->sliceNum);
    }
    if (claim_upload(b, inHand, d.brokerLock_, d.maxActiveSlices_) != UploadClaim::kClaimed) {
        d.fallingBehind_ = true;
        d.end_.Pause(d.timing.uploaderPauseMs);
        return UploaderTurn::kNext;
    }
    d.fallingBehind_ = false;
    return UploaderTurn::kUpload;
}

// The end of the broker choice of delivery d (either broker delivery), under
// its broker lock with no broker current: while the pool is empty, asks the
// service for brokers (at most three attempts), leaving out the broker that
// failed last and those that asked to be left when others are offered; then
// makes the pool's first broker current. Empty when there is none.
template <class D>
auto choose_pooled_broker(D& d) -> decltype(d.currentBroker_) {
    for (int attempt = 1; attempt <= 3 && d.brokerPool_.size() == 0; ++attempt) {
        log("Requesting more brokers");
        Json::Value params(Json::objectValue);
        Json::Value const info = d.vusk_info();
        params["vusk_id"] = info["vuskID"];
        if (d.backup_) params["backup"] = "1";
        Json::Value const reply = d.CallService("dralox/getbrokers", params, 4000);
        bool const ok = reply.isObject() && reply["error"].isNumeric() && reply["error"].asInt64() == 0 &&
                        reply["brokers"].isArray();
        if (!ok) {
            elog(attempt < 3 ? "unable to get brokers, will retry" : "uanble to get brokers, giving up for now");
            if (!d.end_.Pause(d.timing.startRetryMs)) break;
            continue;
        }
        d.UpdateFailureThresholds(reply);
        Json::Value const& brokers = reply["brokers"];
        std::string const slicingKey = info["slicingKey"].isString() ? info["slicingKey"].asString() : "";
        for (auto const& entry : brokers) {
            std::string const id = entry.isObject() && entry["id"].isString() ? entry["id"].asString() : "";
            if (id == d.lastFailedBrokerId_ && brokers.size() >= 2) {
                d.lastFailedBrokerId_.clear();
                log("Broker %s has too many recent communication failures, not adding to list of brokers", id.c_str());
                continue;
            }
            bool goneAway = false;
            for (auto const& b : d.goAwayList_.to_vector()) goneAway = goneAway || b->id == id;
            if (goneAway && brokers.size() >= 2) {
                log("Broker %s has told us to go away in the recent past, not adding to list of brokers", id.c_str());
                continue;
            }
            auto b = d.MakeBroker(entry, slicingKey);
            if (!b) continue;
            d.brokerPool_.push_back(b);
            dlog("Added broker %s", id.c_str());
        }
    }
    if (d.brokerPool_.size() == 0) {
        log("WARNING: no available broker!");
        return {};
    }
    d.currentBroker_ = d.brokerPool_.pop_front();
    log("Using broker: %s", d.currentBroker_->id.c_str());
    if (d.graph != nullptr) {
        d.graph->SetStr("ustatus_brokerid", d.currentBroker_->id.c_str());
        d.graph->SetStr("ustatus_brokerzone", d.currentBroker_->zone.c_str());
    }
    return d.currentBroker_;
}

// Puts a left broker's slices into the retry queue (not those an uploader
// holds), its uploaded ones first or its pre-upload ones first.
template <class B>
void requeue_broker_slices(B* b, GraphMessageQueue& retryQ, SlicesInHand const& inHand, bool uploadedFirst) {
    auto requeue = [&](ThreadSafeMap<int, quarlo::AutoRefPtr<GraphMessage>>& map, char const* which) {
        for (auto const& [n, m] : map.map()) {
            if (inHand.Holds(n)) continue;
            log("Adding slice %d from %s broker %s to retry queue", n, which, b->id.c_str());
            retryQ.Put(m, 0);
        }
    };
    if (uploadedFirst) {
        requeue(b->uploadedSlices, "uploaded");
        requeue(b->preUploadSlices, "preupload");
    } else {
        requeue(b->preUploadSlices, "preupload");
        requeue(b->uploadedSlices, "uploaded");
    }
}

}  // namespace quarlo
