// Per-vusk bookkeeping for the brokers: which slices form ranges of equal
// length, where ad breaks start and how long they last, which ranges are
// optional, the acknowledged prefix of slices, and the vusk's meta, all kept
// as numbered updates with flag bits.
#pragma once

#include <json/value.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/quarlo_queue.h"
#include "core/threadbase.h"
#include "graph/graphmessage.h"

class Error;
class Graph;
namespace quarlo {
class MediaCensus;
}
class WSBroker;

// Whoever chooses the broker that a vusk's bookkeeping is sent to.
class BrokerProvider {
public:
    virtual ~BrokerProvider() = default;
    // The broker to talk to (empty when none), its upload URI and the URI's
    // expiry in wall-clock milliseconds.
    virtual quarlo::AutoRefPtr<WSBroker> EnsureBroker(std::string& uploadURI, long long& uriExpiry) = 0;
    // A failure that ended the intel thread; the provider owns e.
    virtual void IntelThreadFailed(Error* e);
};

class SliceRanges {
public:
    // (S, L, T): L + 1 slices of S samples, then one of T samples when T != 0.
    struct Range {
        int32_t samples;
        int32_t last;
        int32_t tail;
    };

    SliceRanges();
    ~SliceRanges();
    SliceRanges(SliceRanges const&) = delete;
    SliceRanges& operator=(SliceRanges const&) = delete;

    // Records one slice; the slice's "boundary_type", "boundary_segment",
    // "ad_start" and "ad_meta" meta members are taken off it.
    void push(int slice, Graph* unused, GraphMessage* m);

    // The last slice recorded ends an open boundary interval, as its
    // discontinuity would (a control message says so when the slice that
    // carried it never came).
    void end_boundary_interval();

    std::string get_ranges() const;
    // Objects keyed by the decimal slice or range number; null when empty.
    Json::Value get_optional_ranges() const;
    Json::Value get_ad_starts() const;
    Json::Value get_ad_pts_restart_times() const;
    Json::Value get_ad_meta() const;

private:
    void close(int32_t s, int32_t l, int32_t t);
    void set_restart_time(int slice, GraphMessage const* m);

    mutable Lock lock_;
    std::deque<Range> closed_;
    int fullSliceSamples_ = 0;
    int openSamples_ = 0;
    int whole_ = 0;
    bool waitingForAdStart_ = false;
    int boundaryStartSlice_ = INT32_MAX;
    int boundaryStartRange_ = INT32_MAX;
    std::map<int, Json::Value> optionalRanges_;
    std::map<int, Json::Value> adStarts_;
    std::map<int, int64_t> adPtsRestartTimes_;
    std::map<int, Json::Value> adMeta_;
    Lock lastSliceLock_;
    GraphMessage* lastSlice_ = nullptr;  // one reference held
};

// The highest slice number below which every slice was acknowledged.
class RangeComplete {
public:
    // True when the acknowledged prefix grew.
    bool AddSlice(int n);
    int GetRangeComplete() const { return rangeComplete_; }
    bool Has(int n) const { return n <= rangeComplete_ || pending_.count(n) != 0; }
    void SetRangeComplete(int n) { rangeComplete_ = n; }

private:
    int rangeComplete_ = -1;
    std::set<int> pending_;
};

// A break length as the bookkeeping keeps it: a number held at the ends of
// the int range when it lies beyond them (a break longer than 12.4 hours in
// 48 kHz ticks), 0 when it is no number.
int break_length_int(Json::Value const& v);

// Break lengths awaiting the broker's acknowledgement.
class BreakDurations {
public:
    void UpdateBreak(int index, int duration);
    // acks: [[index, duration], ...]; matching entries are removed.
    void AckDurations(Json::Value const& acks);
    // [[index, duration], ...] in index order; an empty array when none.
    Json::Value GetBreakDurations() const;
    bool HasBreaks() const { return map_.size() > 0; }
    // Does not replace an existing entry.
    void insert(int index, long long duration) { map_.insert(index, duration); }

private:
    ThreadSafeMap<int, long long> map_;
};

class VuskIntel {
public:
    enum : long long {
        kRangeComplete = 0x01,
        kBreakDurations = 0x02,
        kDelivered = 0x04,
        kEncoders = 0x08,
        kDropped = 0x10,
        kRanges = 0x20,
        kExternalId = 0x40,
        kMeta = 0x80,
        kDesc = 0x100,
    };

    VuskIntel();
    ~VuskIntel();
    VuskIntel(VuskIntel const&) = delete;
    VuskIntel& operator=(VuskIntel const&) = delete;

    // Takes the per-slice meta off a slice before upload. The graph (may be
    // null) gives the "sampleRate" of break lengths.
    void ProcessSlice(quarlo::AutoRefPtr<GraphMessage> m, int slice, Graph* graph);
    // The update document of every unacknowledged update.
    Json::Value GenerateMsg();
    void SliceDelivered(int n);
    // A broker acknowledged slice n: the census counts what it holds out.
    void AckSlice(int n);
    // The delivery gave up this vusk's slices that no broker acknowledged:
    // the census counts what they hold lost (why), with its span.
    void LoseUnacknowledged(std::string const& why);
    // Whether slice n was acknowledged (AckSlice, or within the range complete).
    bool Acknowledged(int n) const;
    void AckVuskUpdate(int version);
    // {"meta": all pending meta merged} (null member when none); version is
    // the next update number.
    Json::Value GetMeta(int& version);
    void SendUpdate(int flags);
    bool IsComplete(int lastSlice);
    void SetExternalID(char const* id);
    std::string GetCurrentVuskDesc() const;
    void SetCurrentVuskDesc(std::string const& desc);

    // The thread that sends the update documents to the provider's broker
    // as they are recorded. Starting a second one or stopping a missing one
    // raises Error.
    void StartIntelThread(BrokerProvider* provider);
    void StopIntelThread();
    // The intel thread's pause while no broker (or no upload URI) is there.
    int noBrokerRetryMs = 2000;
    // The highest update number that a document sent by the intel thread
    // carried (-1 before the first): an acknowledgement cannot cover more.
    int sent_through() const;

    // Accessors of the plain fields, under the lock.
    std::string vusk_id() const;
    void set_vusk_id(std::string const& id);
    int alt_track() const;
    void set_alt_track(int t);
    int range_complete() const;
    void set_range_complete(int n);
    // Seconds of media in the slices of this run up to the range complete:
    // each slice counts its own length (the last may be short), and a second
    // begun counts whole, so that anything acknowledged is at least 1.
    long long seconds_complete() const;
    // The same media in whole microseconds, rounded down: a job sums these
    // over its vusks and rounds the total once.
    long long microseconds_complete() const;
    int delivered() const;
    Json::Value encoders() const;
    void set_encoder(std::string const& name, long long value);
    long long dropped_usec() const;
    std::string external_id() const;

    SliceRanges sliceRanges;
    BreakDurations breakDurations;

private:
    void record(long long flags);  // under the lock
    void IntelThread();
    static void* IntelMain(void* self);

    BrokerProvider* provider_ = nullptr;
    std::unique_ptr<Thread> intelThread_;
    Semaphore semaphore_{0, 2147483647};
    std::atomic<bool> running_{true};
    std::atomic<int> sentThrough_{-1};

    mutable Lock lock_;
    std::map<int, Json::Value> pendingMeta_;
    std::string currentDesc_;
    std::string vuskId_;
    int altTrack_ = -1;
    RangeComplete rangeComplete_;
    // Each slice's length in ticks of the audio clock, by slice number, until
    // the range complete passes it and it is summed.
    mutable std::map<int, int64_t> sliceTicks_;
    mutable int64_t ticksComplete_ = 0;  // of the slices summed
    mutable int summedThrough_ = -1;
    int64_t sampleRate_ = 0;  // of the audio clock, from the first slice
    int delivered_ = 0;
    Json::Value encoders_;
    long long droppedUsec_ = 0;
    std::string externalId_;
    Json::Value leftoverMeta_;
    int updateNumber_ = 0;
    std::map<int, long long> pendingUpdates_;
    // The census of the graph whose slices these are, and the census's
    // number of each slice (the writer's own count, unique across vusks) by
    // this vusk's slice number, until a broker acknowledged it.
    quarlo::MediaCensus* census_ = nullptr;
    std::map<int, long long> censusSlices_;
};
