// Upload counters, uploader threads and slice copies shared by the broker
// deliveries.
#include "delivery/uploadshared.h"

#include <chrono>
#include <climits>

#include "core/mem.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "media/aplofile.h"

namespace quarlo {

void JobEnd::Set() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        set_ = true;
    }
    wake_.notify_all();
}

bool JobEnd::Pause(int ms) {
    return Pause(ms, [] { return false; });
}

bool JobEnd::Pause(int ms, std::function<bool()> const& due) {
    std::unique_lock<std::mutex> g(mutex_);
    wake_.wait_for(g, std::chrono::milliseconds(std::max(ms, 0)), [&] { return set_.load() || due(); });
    return !set_;
}

void JobEnd::Notify() {
    // Taking the lock orders this after a pause that has just looked at its
    // due() and is about to wait.
    { std::lock_guard<std::mutex> g(mutex_); }
    wake_.notify_all();
}

bool job_over(JobEnd const& end, Graph const* graph) {
    return end.IsSet() || (graph != nullptr && graph->has_errors());
}

bool await_acknowledged_end(Thread& status, Graph const* graph, JobEnd const& end) {
    // The graph has no signal for a cancel but its error list (an abort adds
    // one before it halts the chain), so it is looked at between short joins.
    for (;;) {
        if (status.Join(50)) return true;
        if (end.IsSet() || (graph != nullptr && graph->has_errors())) return false;
    }
}

bool ProgressWatch::Overdue(long long progress, bool outstanding) {
    long long const now = MonotonicTime();
    if (!outstanding || progress != progress_ || since_ == 0) {
        progress_ = progress;
        since_ = now;
        return false;
    }
    long long const limit = limitMs_;
    return limit > 0 && now - since_ > limit * 1000;
}

int waiting_slices(Queue const* input) {
    if (input == nullptr) return 0;
    return input->CountIf([](void const* item) {
        auto const* m = static_cast<GraphMessage const*>(item);
        return m != nullptr && !m->halting && m->slice != nullptr;
    });
}

Error* no_delivery_progress(long long limitMs, std::string const& unacknowledged) {
    if (unacknowledged.empty()) {
        return new Error("Delivery made no progress for %lld s: no broker acknowledged the end of the job",
                         limitMs / 1000);
    }
    return new Error("Delivery made no progress for %lld s: slices %s were not acknowledged by a broker",
                     limitMs / 1000, unacknowledged.c_str());
}

void UploadCounters::Begin() {
    ScopeLock g(lock_);
    ++inProgress_;
}

void UploadCounters::End(bool ok, size_t bytes, long long startedUs) {
    double const weight = 2.0 / 11.0;
    ScopeLock g(lock_);
    --inProgress_;
    if (!ok) return;
    double const seconds = std::max((Now() - startedUs) / 1000000.0, 0.0001);
    double const rate = bytes * 8.0 / 1024.0 / seconds;
    averageRate_ = (1 - weight) * averageRate_ + weight * rate;
}

void DeliveryRate::Accepted(size_t bytes, long long startedUs) {
    double const seconds = std::max((Now() - startedUs) / 1000000.0, 0.0001);
    rate_ = static_cast<double>(bytes) / seconds;
}

int UploadCounters::InProgress() const {
    ScopeLock g(lock_);
    return inProgress_;
}

double UploadCounters::Average() const {
    ScopeLock g(lock_);
    return averageRate_;
}

GraphMessage* uploader_shutdown_message() {
    static GraphMessage* m = new GraphMessage();
    return m;
}

void UploaderThreads::Start(char const* nameFormat, void* (*main)(void*), void* self) {
    for (int i = 0; i < 5; ++i) {
        threads_[i] = std::make_unique<Thread>(main, self);
        threads_[i]->SetName(qz_strfmt(nameFormat, i).c_str());
        threads_[i]->Start();
    }
}

void UploaderThreads::Stop(GraphMessageQueue& queue) {
    // Every thread gets a stop message, stopped delivery or not: one waiting
    // for a slice would otherwise wait out the queue's time-out before it
    // sees that the delivery stopped. The queue holds one message, so each
    // is offered until a thread took the one before or none is left. Threads
    // of a cancelled job have mostly ended already: none is waited for then
    // (offering each of five a message into a full queue took 0.4 s of every
    // cancel).
    auto anyAlive = [this] {
        for (auto const& t : threads_) {
            if (t && t->IsAlive()) return true;
        }
        return false;
    };
    for (int i = 0; i < 5; ++i) {
        if (!threads_[i]) continue;
        quarlo::AutoRefPtr<GraphMessage> const stop(uploader_shutdown_message(), true);
        bool offered = false;
        while (!offered && anyAlive()) offered = queue.Put(stop, 20);
        if (!offered) break;
    }
    for (auto& t : threads_) {
        if (t) t->Join(0);
        t.reset();
    }
}

void queue_slice_for_upload(char const* who, int shownSlice, AutoRefPtr<GraphMessage>& own, Lock& brokerLock,
                            SliceNumbering& numbers, GraphMessageQueue& uploadQ, JobEnd const& end,
                            Graph const* graph) {
    GraphMessage* m = own.get();
    int adStart = -1;
    {
        ScopeLock g(m->lock);
        if (m->meta.isObject()) {
            m->meta.removeMember("captured");
            if (m->meta.isMember("ad_start") && m->meta["ad_start"].isConvertibleTo(Json::intValue)) {
                adStart = m->meta["ad_start"].asInt();
            }
        }
    }
    log("%s::Consume: sliceIndex: %3i, discont: %2i, slice duration: %6i, ad_start: %2i, endVusk: %2i, startVusk: %2i",
        who, shownSlice, m->discont, m->sliceDuration, adStart, m->endVusk, m->startVusk);
    if (m->discont && m->startVusk && m->endVusk) m->discont = 0;
    if (m->startVusk && m->endVusk) m->endVusk = 0;
    {
        ScopeLock g(brokerLock);
        m->sliceNum = numbers.next;
        numbers.last = m->sliceNum;
        ++numbers.next;
    }
    {
        ScopeLock g(m->lock);
        m->meta["slice_start"] = static_cast<Json::Int64>(Now() / 1000000);
    }
    // Once the job is over the slice is dropped at once: a cancelled live
    // job may still hold many finished slices, and each must not wait for
    // room first.
    for (;;) {
        if (job_over(end, graph)) {
            elog("Job ended before slice %d could be uploaded: it is lost", m->sliceNum);
            break;
        }
        if (uploadQ.Put(own, 100)) break;
    }
    own.reset();
}

std::vector<unsigned char> slice_upload_bytes(GraphMessage* m) {
    std::vector<unsigned char> bytes;
    if (m->slice && m->slice->totalBytes > 0) {
        unsigned char* all = m->slice->AllData();
        bytes.assign(all, all + m->slice->totalBytes);
        QuarloFree(all);
    }
    return bytes;
}

Json::Value slice_upload_timing(GraphMessage* m) {
    Json::Value timing = m->GetTimingData();
    if (!timing.isObject() || !timing.isMember("sliceUploadStarted")) {
        timing["sliceUploadStarted"] = static_cast<Json::Int64>(Now());
    }
    return timing;
}

int upload_attempt_timeout_ms(int baseMs, int attempts) {
    return static_cast<int>(std::min<long long>(static_cast<long long>(baseMs) * attempts, INT_MAX));
}

}  // namespace quarlo
