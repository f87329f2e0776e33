// What the HTTP and the WebSocket broker deliveries share around their five
// uploader threads: the upload counters, the threads themselves, the slot
// claim with its starvation guard, and the return of a left broker's slices.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/exception.h"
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

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// Waits for the status thread, which ends once the broker acknowledged the
// end of the job. False as soon as the job ends otherwise first: graph (may
// be null) recorded an error (the job was cancelled or failed) or end is set.
bool await_acknowledged_end(Thread& status, Graph const* graph, JobEnd const& end);

// The slices above the acknowledged range (rangeComplete) up to lastSlice
// that no broker acknowledged ("4,5,7"), for the log of a job that ended
// without them; empty when none.
template <class IsAcknowledged>
std::string unacknowledged_slices(int rangeComplete, int lastSlice, IsAcknowledged const& acknowledged) {
    std::string text;
    for (int n = std::max(rangeComplete + 1, 0); n <= lastSlice; ++n) {
        if (acknowledged(n)) continue;
        if (!text.empty()) text += ",";
        text += std::to_string(n);
    }
    return text;
}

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

// The one message that tells an uploader to stop.
GraphMessage* uploader_shutdown_message();

// The five uploader threads of a delivery.
class UploaderThreads {
public:
    // nameFormat takes the thread's index ("...uploaderThreads[%i]").
    void Start(char const* nameFormat, void* (*main)(void*), void* self);
    // While running, each thread ends on the shutdown message it takes from
    // queue once it holds no slice; otherwise they end on their own (after a
    // cancel: at their next turn, whatever they hold).
    void Stop(GraphMessageQueue& queue, bool running);

private:
    std::unique_ptr<Thread> threads_[5];
};

// The slice bytes an uploader sends (a copy of the slice writer's data).
std::vector<unsigned char> slice_upload_bytes(GraphMessage* m);
// The slice's timing data with "sliceUploadStarted" set when missing.
Json::Value slice_upload_timing(GraphMessage* m);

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
// maxActive between them. Then the starvation guard: a slice 11 or more
// after the oldest one still in flight waits.
template <class B>
UploadClaim claim_upload(B* b, quarlo::AutoRefPtr<GraphMessage> const& inHand, Lock& brokerLock, uint32_t maxActive) {
    GraphMessage* m = inHand.get();
    {
        ScopeLock g(brokerLock);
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
            return UploadClaim::kStarved;
        }
    }
    return UploadClaim::kClaimed;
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
