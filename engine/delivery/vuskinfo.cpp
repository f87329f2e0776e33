// Vusk bookkeeping: slice ranges, acknowledged prefix, break lengths and the
// numbered updates that tell the brokers about them.
#include "delivery/vuskinfo.h"

#include <json/writer.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "delivery/wsbroker.h"
#include "graph/graph.h"
#include "media/aplofile.h"
#include "slicing/dralox2.h"

namespace {

// Keeps the record of a vusk's slices, ranges, breaks and meta that the brokers are told about.
// ProcessSlice takes what it needs from a slice's meta, passes the slice to SliceRanges and files
// a numbered set of flags with record(), which wakes the intel thread. That thread asks the
// provider for a broker, and GenerateMsg turns the flags of all pending updates plus the current
// state into one document for it. Acknowledgements then remove pending updates, metas, breaks and
// slices until IsComplete holds. VuskIntel's state is guarded by lock_, taken before the locks of
// SliceRanges and of the message.
int vuskinfo_meta_int(Json::Value const& v) { return v.isConvertibleTo(Json::intValue) ? v.asInt() : 0; }

std::string vuskinfo_text(Json::Value const& v) {
    if (v.isString()) return v.asString();
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// The int keys become member names, since JSON objects have text keys. An empty map, or one whose
// values were all skipped, gives a null value and not an empty object; GenerateMsg relies on that
// to leave the member out.
template <class V>
Json::Value vuskinfo_object(std::map<int, V> const& map, bool skipNull) {
    Json::Value out;
    for (auto const& [key, value] : map) {
        Json::Value const v(value);
        if (skipNull && v.isNull()) continue;
        out[std::to_string(key)] = v;
    }
    return out;
}

// Reads and removes a meta member under the message's lock; null when absent.
Json::Value vuskinfo_take(GraphMessage* m, char const* key) {
    ScopeLock g(m->lock);
    if (!m->meta.isObject() || !m->meta.isMember(key)) return Json::Value();
    Json::Value out = m->meta[key];
    m->meta.removeMember(key);
    return out;
}

bool vuskinfo_has(GraphMessage* m, char const* key) {
    ScopeLock g(m->lock);
    return m->meta.isObject() && m->meta.isMember(key);
}

Json::Value vuskinfo_get(GraphMessage* m, char const* key) {
    ScopeLock g(m->lock);
    return m->meta.isObject() && m->meta.isMember(key) ? m->meta[key] : Json::Value();
}

}  // namespace

// Numbers outside the int range stick at its ends, so 3e9 becomes 2147483647 and does not wrap.
// Fractions are cut toward zero, which is why a caller that wants rounding adds 0.5 first.
// Anything not numeric gives 0.
int break_length_int(Json::Value const& v) {
    if (!v.isNumeric()) return 0;
    double const lo = std::numeric_limits<int>::min();
    double const hi = std::numeric_limits<int>::max();
    if (v.isDouble()) return static_cast<int>(std::clamp(v.asDouble(), lo, hi));
    if (v.isUInt64() && !v.isInt64()) return std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp<Json::Int64>(v.asInt64(), std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max()));
}

SliceRanges::SliceRanges() = default;

SliceRanges::~SliceRanges() {
    // push() holds a reference to the newest slice so that it can compare the next one with it;
    // the last such reference is released here.
    if (lastSlice_ != nullptr) lastSlice_->Decref();
}

// A range is s samples per full slice, l the zero-based index of its last full slice, and t the
// samples of the one slice that follows those. An l of -1 means that the range holds just that
// final slice.
void SliceRanges::close(int32_t s, int32_t l, int32_t t) { closed_.push_back({s, l, t}); }

// Files the time at which a new range starts, in units of 1/90000 s, under the slice before it. At
// 48000 Hz a start 96000 samples past the offset gives 180000. Multiplying before dividing keeps
// the fraction of a second. The caller has already made sure that m->ai is set.
void SliceRanges::set_restart_time(int slice, GraphMessage const* m) {
    if (!m->tm || m->ai->sampleRate == 0) return;
    adPtsRestartTimes_[slice - 1] =
        (m->tm->start - m->tm->offset) * 90000 / static_cast<int64_t>(m->ai->sampleRate);
}

// Adds one slice to the ranges, in slice order. The steps build on each other: a gap before the
// slice closes the open range first, then the slice's length extends, ends or opens a range, then
// its discontinuity ends it, and the boundary and ad start steps use the outcome.
void SliceRanges::push(int slice, Graph*, GraphMessage* m) {
    ScopeLock g(lock_);
    // Taken before this slice can close anything, so a slice that ends its range is still filed
    // under that range's index.
    int const R = static_cast<int>(closed_.size());
    // Becomes true as well when the slice's length ends the range further down; it decides which
    // slice an ad start belongs to.
    bool ended = m->discont != 0;
    if (!m->ai) {
        QZ_ASSERT(m->ai);
        return;
    }
    if (fullSliceSamples_ == 0) fullSliceSamples_ = static_cast<int>(SamplesPerFullSlice(m->ai->sampleRate));
    Json::Value const adStartValue = vuskinfo_get(m, "ad_start");
    log("SliceRanges::push(%s) -- slice %i, range %i, discont: %i, ad_start: %i", to_str(m).c_str(), slice, R,
        m->discont, adStartValue.isNull() ? -1 : vuskinfo_meta_int(adStartValue));
    // With no range open this slice begins one. Slice 0 has no predecessor to file the restart
    // time under.
    if (openSamples_ == 0 && slice > 0) set_restart_time(slice, m);

    GraphMessage* last = nullptr;
    {
        ScopeLock l(lastSliceLock_);
        last = lastSlice_;
        // The new slice is referenced before the old one is released below, so pushing the same
        // message twice cannot free it in between.
        m->Incref();
        lastSlice_ = m;
    }
    if (last != nullptr) {
        // The previous slice's window ends before this one starts, so samples are missing between
        // them, even if neither slice carries a discontinuity.
        if (last->tm && m->tm && quarlo::window_end(*last->tm) < m->tm->start) {
            if (openSamples_ != 0) {
                // The last full slice is moved into the tail position, because a closed range ends
                // with a tail: three slices of 1000 samples have whole_ at 2 and close as
                // 1000,1,1000.
                close(openSamples_, whole_ - 1, openSamples_);
                openSamples_ = 0;
                whole_ = 0;
                // An ad start already known for the previous slice is kept; 0 just marks a break
                // that has none.
                if (adStarts_[slice - 1].isNull()) adStarts_[slice - 1] = 0;
                set_restart_time(slice, m);
                log("SliceRanges::push -- found a gap, ending current range, adding ad_start[%i] = %i, slice %i will "
                    "start a new range",
                    slice - 1, vuskinfo_meta_int(adStarts_[slice - 1]), slice);
            } else if (adStarts_.count(slice - 1) != 0) {
                log("SliceRanges::push -- found a gap between slices %i, %i; ad_start(%i) already exists", slice - 1,
                    slice, vuskinfo_meta_int(adStarts_[slice - 1]));
            } else {
                // The range ended already (a short slice before the gap):
                // the gap is announced all the same, or the slices would
                // hold a hole that no break explains.
                adStarts_[slice - 1] = 0;
                log("SliceRanges::push -- found a gap between slices %i, %i after the range ended, adding "
                    "ad_start[%i] = 0",
                    slice - 1, slice, slice - 1);
            }
        }
        last->Decref();
    }

    int const D = m->sliceDuration;
    if (openSamples_ != 0) {
        // whole_ is the index of the last full slice and not a count: the slice that opens the
        // range leaves it at 0 and the second makes it 1.
        if (D == openSamples_) {
            ++whole_;
        } else {
            // A slice of another length, shorter or longer, becomes the tail. Two slices of 1000
            // samples followed by one of 400 close as 1000,1,400.
            close(openSamples_, whole_, D);
            openSamples_ = 0;
            whole_ = 0;
            ended = true;
            log("SliceRanges::push -- short slice detected, appending to and ending current range, next slice will "
                "start a new range");
        }
    } else {
        QZ_ASSERT(!whole_);
        // A range can be opened just by a slice of exactly the full length, as worked out from the
        // first slice's sample rate. Another length makes a closed range of its own, so 400
        // samples give 400,-1,400.
        if (D == fullSliceSamples_) {
            openSamples_ = D;
        } else {
            close(D, -1, D);
            ended = true;
            log("SliceRanges::push -- 1st slice in range is short, appending to and ending current range, next slice "
                "will start a new range");
        }
    }
    // A slice whose length already closed the range left openSamples_ at 0, so its discontinuity
    // does not close a second one.
    if (m->discont && openSamples_ != 0) {
        close(openSamples_, whole_ - 1, openSamples_);
        openSamples_ = 0;
        whole_ = 0;
        log("SliceRanges::push -- explicit discont, appending to and ending current range, next slice will start a "
            "new range");
    }

    if (vuskinfo_has(m, "boundary_type") && vuskinfo_has(m, "boundary_segment")) {
        optionalRanges_[R] = vuskinfo_take(m, "boundary_type");
        // Dropped so that it does not end up in the leftover meta. VuskIntel::ProcessSlice tests
        // both boundary members for the expected break length, so it must do that before it calls
        // push().
        vuskinfo_take(m, "boundary_segment");
        boundaryStartSlice_ = slice;
        boundaryStartRange_ = R;
        log("SliceRanges::push -- boundary interval type: %s, discont: %i", vuskinfo_text(optionalRanges_[R]).c_str(),
            m->discont);
    } else if (boundaryStartSlice_ != INT32_MAX) {
        // While a boundary interval is open, each range that a later slice falls into gets the
        // type of the range the interval started in.
        optionalRanges_[R] = optionalRanges_[boundaryStartRange_];
        log("SliceRanges::push -- boundary interval type: %s, start range %i, current range %i",
            vuskinfo_text(optionalRanges_[R]).c_str(), boundaryStartRange_, R);
    }
    // The discontinuity of the slice that opened the interval marks its start and must not close
    // it again. INT32_MAX in both fields means that no interval is open.
    if (m->discont && boundaryStartSlice_ != INT32_MAX && boundaryStartSlice_ != slice) {
        boundaryStartSlice_ = INT32_MAX;
        boundaryStartRange_ = INT32_MAX;
        log("SliceRanges::push -- closing boundary interval, slice index %i, current range %i", slice, R);
    }

    bool const endVusk = m->endVusk != 0;
    if (vuskinfo_has(m, "ad_start")) {
        waitingForAdStart_ = ended && !endVusk;
        // A break is known by the last slice before it. If slice 7 ends its range, its ad start is
        // filed under 7; if slice 8 begins after the break and brings the ad start, it is filed
        // under 7 too.
        int const key = ended ? slice : slice - 1;
        adStarts_[key] = vuskinfo_take(m, "ad_start");
        log("SliceRanges::push -- ad_start: %i, slice index %i, range index %i", vuskinfo_meta_int(adStarts_[key]), key,
            R);
    } else if (waitingForAdStart_) {
        waitingForAdStart_ = ended && !endVusk;
        // The slice before ended its range, and this one brought no ad start either: the break is
        // announced with 0, unless a value was filed for it already.
        if (adStarts_[slice - 1].isNull()) adStarts_[slice - 1] = 0;
        log("SliceRanges::push -- discont: adding ad_start = %d, slice index %i, range index %i",
            vuskinfo_meta_int(adStarts_[slice - 1]), slice - 1, R);
    } else if (ended && !endVusk) {
        // The ad start may still arrive with the next slice, so the 0 is not written yet. After
        // the vusk's last slice there is no next one, hence the endVusk test.
        log("SliceRanges::push -- discont...waiting: adding ad_start = 0, slice index %i, range index %i", slice, R);
        waitingForAdStart_ = true;
    }
    if (vuskinfo_has(m, "ad_meta")) {
        adMeta_[slice] = vuskinfo_take(m, "ad_meta");
        log("SliceRanges::push -- ad_meta, slice index %i, current range %i", slice, R);
    }
}

// For an interval that no later discontinuity closed. Does nothing when none is open.
void SliceRanges::end_boundary_interval() {
    ScopeLock g(lock_);
    if (boundaryStartSlice_ == INT32_MAX) return;
    log("SliceRanges::end_boundary_interval -- closing boundary interval after the last slice, range %i",
        static_cast<int>(closed_.size()));
    boundaryStartSlice_ = INT32_MAX;
    boundaryStartRange_ = INT32_MAX;
}

// Gives the ranges as samples,last,tail joined by "|". Two slices of 1000 samples, one of 400 and
// then three of 1000 still open read "1000,1,400|1000,2,0"; the final 0 says that the range has no
// tail yet.
std::string SliceRanges::get_ranges() const {
    ScopeLock g(lock_);
    std::string out;
    for (auto const& r : closed_) {
        if (!out.empty()) out += "|";
        out += std::to_string(r.samples) + "," + std::to_string(r.last) + "," + std::to_string(r.tail);
    }
    if (openSamples_ != 0) {
        if (!out.empty()) out += "|";
        out += std::to_string(openSamples_) + "," + std::to_string(whole_) + ",0";
    }
    return out;
}

Json::Value SliceRanges::get_optional_ranges() const {
    ScopeLock g(lock_);
    return vuskinfo_object(optionalRanges_, true);
}
Json::Value SliceRanges::get_ad_starts() const {
    ScopeLock g(lock_);
    return vuskinfo_object(adStarts_, false);
}
Json::Value SliceRanges::get_ad_pts_restart_times() const {
    ScopeLock g(lock_);
    std::map<int, Json::Value> times;
    for (auto const& [k, v] : adPtsRestartTimes_) times[k] = static_cast<Json::Int64>(v);
    return vuskinfo_object(times, false);
}
Json::Value SliceRanges::get_ad_meta() const {
    ScopeLock g(lock_);
    return vuskinfo_object(adMeta_, false);
}

// Returns true when the acknowledged prefix grew. Slices that arrive ahead of it wait in pending_:
// with the prefix at 3 and 5 waiting, adding 4 moves it to 5. A slice the prefix already covers is
// ignored.
bool RangeComplete::AddSlice(int n) {
    if (n <= rangeComplete_) return false;
    pending_.insert(n);
    if (n != rangeComplete_ + 1) return false;
    while (pending_.erase(rangeComplete_ + 1) != 0) ++rangeComplete_;
    return true;
}

// Replaces the length of a break; the old one, -1 when there was none, is just for the log line.
void BreakDurations::UpdateBreak(int index, int duration) {
    long long old = -1;
    if (map_.get(index, old)) {
        map_.erase(index);
    } else {
        old = -1;
    }
    map_.insert(index, duration);
    dlog("Updated break dur: %d, %lld, %lld", index, old, static_cast<long long>(duration));
}

// Removes the breaks a broker confirmed, given as [index, duration] pairs. Malformed pairs and
// indexes not in the map at the start are skipped.
void BreakDurations::AckDurations(Json::Value const& acks) {
    if (!acks.isArray()) return;
    std::map<int, long long> const copy = map_.map();
    for (auto const& pair : acks) {
        if (!pair.isArray() || pair.size() < 2 || !pair[0].isConvertibleTo(Json::intValue) ||
            !pair[1].isConvertibleTo(Json::intValue)) {
            continue;
        }
        int const index = pair[0].asInt();
        int const duration = pair[1].asInt();
        if (copy.count(index) == 0) continue;
        long long stored = 0;
        // The copy can still list a break that is gone from the map, for instance when one
        // acknowledgement names the same index twice.
        if (!map_.get(index, stored)) {
            elog("Unable to find break: %d", index);
            continue;
        }
        map_.erase(index);
        // The length has changed since the broker was told: with 500000 stored, an acknowledgement
        // of 480000 does not settle the break, and the newer length stays to be sent.
        if (stored != duration) {
            log("Reinserted break dur: %d, %lld, %d", index, stored, duration);
            map_.insert(index, stored);
        }
    }
}

Json::Value BreakDurations::GetBreakDurations() const {
    Json::Value out(Json::arrayValue);
    for (auto const& [index, duration] : map_.map()) {
        Json::Value pair(Json::arrayValue);
        pair.append(index);
        pair.append(static_cast<Json::Int64>(duration));
        out.append(pair);
    }
    return out;
}

// Takes over the error: IntelMain hands the pointer on and does not free it.
void BrokerProvider::IntelThreadFailed(Error* e) {
    elog("%s", e->what());
    delete e;
}

VuskIntel::VuskIntel() = default;

VuskIntel::~VuskIntel() {
    QZ_ASSERT(!intelThread_);
    if (intelThread_) {
        running_ = false;
        semaphore_.Inc(1);
        intelThread_->Join(0);
    }
}

// The caller holds lock_. The update stays pending until AckVuskUpdate removes it, with or without
// a thread to wake.
void VuskIntel::record(long long flags) {
    pendingUpdates_[updateNumber_++] = flags;
    if (intelThread_) semaphore_.Inc(1);
}

void VuskIntel::StartIntelThread(BrokerProvider* provider) {
    dlog("Starting Vusk Meta Thread");
    ScopeLock g(lock_);
    if (intelThread_) QZ_FAIL("Intel thread already started");
    // The provider and running_ must be set before the thread starts, since its loop reads both.
    provider_ = provider;
    running_ = true;
    intelThread_ = std::make_unique<Thread>(&VuskIntel::IntelMain, this);
    intelThread_->SetName("VuskIntel::intelThread");
    intelThread_->Start();
}

void VuskIntel::StopIntelThread() {
    dlog("Stopping Vusk Meta Thread");
    std::unique_ptr<Thread> t;
    {
        ScopeLock g(lock_);
        if (!intelThread_) QZ_FAIL("Intel thread not running");
        running_ = false;
        semaphore_.Inc(1);
        // The thread is taken out under the lock but joined after it is released: it may be in
        // GenerateMsg waiting for lock_, and joining with the lock held would never end.
        t = std::move(intelThread_);
    }
    t->Join(0);
    dlog("Stopped Vusk Meta Thread");
}

int VuskIntel::sent_through() const { return sentThrough_; }

// Errors are thrown as pointers here, so they need a catch of their own beside std::exception.
// Both are caught because an exception that leaves a thread's main function would end the process.
void* VuskIntel::IntelMain(void* self) {
    auto* intel = static_cast<VuskIntel*>(self);
    try {
        intel->IntelThread();
    } catch (Error* e) {
        intel->provider_->IntelThreadFailed(e);
    } catch (std::exception const& x) {
        intel->provider_->IntelThreadFailed(new Error("Vusk update thread failed: %s", x.what()));
    }
    return nullptr;
}

void VuskIntel::IntelThread() {
    std::string uploadUri;
    long long expiry = 0;
    while (running_) {
        semaphore_.Dec(0);
        // A burst of updates makes one document.
        while (semaphore_.Dec(1)) {
        }
        // The broker is asked for each document, so that the updates follow
        // the delivery to its next broker when the first one is left.
        quarlo::AutoRefPtr<WSBroker> broker;
        while (running_) {
            broker = provider_->EnsureBroker(uploadUri, expiry);
            if (broker && !uploadUri.empty()) break;
            log("WebSocket: No broker available, will ask for more soon");
            // Stopping wakes the pause (an update does too: the document
            // that follows carries it anyway).
            semaphore_.Dec(std::max(noBrokerRetryMs, 1));
            // A broker that came without an upload URI is used after one pause, as the update goes
            // over its channel and does not need the URI.
            if (broker) break;
        }
        // Stopped while looking for a broker: the pending updates are left unsent.
        if (!running_) break;
        Json::Value const doc = GenerateMsg();
        // Noted before the send: the acknowledgement may arrive at once.
        sentThrough_ = std::max(sentThrough_.load(), doc["vusk_version"].asInt() - 1);
        broker->channel->SendVuskUpdate(doc);
    }
}

void VuskIntel::ProcessSlice(quarlo::AutoRefPtr<GraphMessage> mp, int slice, Graph* graph) {
    GraphMessage* m = mp.get();
    if (m == nullptr) return;
    ScopeLock g(lock_);
    long long F = 0;
    // The members used here are mostly taken out of the meta, so that what remains at the end is
    // the leftover meta.
    Json::Value const dropped = vuskinfo_take(m, "_dropped_usec");
    // A 64-bit figure: the dropped time of a job passes 2^31 microseconds.
    if (!dropped.isNull() && (dropped.isInt64() || dropped.isConvertibleTo(Json::intValue))) {
        long long const d = dropped.isNumeric() ? dropped.asInt64() : 0;
        if (d != droppedUsec_) {
            droppedUsec_ = d;
            F = kDropped;
        }
    }
    if (vuskinfo_has(m, "boundary_type") && vuskinfo_has(m, "boundary_segment") &&
        vuskinfo_has(m, "expected_duration")) {
        Json::Value const x = vuskinfo_take(m, "expected_duration");
        long long const rate = graph != nullptr ? graph->QueryInt("sampleRate", 48000) : 48000;
        double const seconds = x.isNumeric() ? x.asDouble() : 0.0;
        // Turns seconds into samples, rounded: 30.5 s at 48000 Hz is 1464000. The length is filed
        // under the slice before the boundary.
        breakDurations.insert(slice - 1, break_length_int(seconds * static_cast<double>(rate) + 0.5));
        F |= kBreakDurations;
    }
    Json::Value const breakDuration = vuskinfo_take(m, "breakDuration");
    if (breakDuration.isNumeric()) {
        // A break is known by the last slice before it. A slice that ends at
        // the cut carries the discontinuity; one that comes without it
        // begins at the cut (the break ended on its own message), and the
        // break is its predecessor's, as is its ad start.
        int const key = m->discont == 0 && slice > 0 ? slice - 1 : slice;
        breakDurations.insert(key, break_length_int(breakDuration));
        F |= kBreakDurations;
    }
    if (slice >= 0 && vuskinfo_has(m, "actualBreakDuration")) {
        Json::Value const actual = vuskinfo_take(m, "actualBreakDuration");
        if (actual.isNumeric()) {
            breakDurations.insert(slice - 1, break_length_int(actual));
            F |= kBreakDurations;
        }
    }
    // Slices already summed by microseconds_complete() are not entered again, or their length
    // would count twice. The first slice's sample rate serves for all of them.
    if (m->ai && m->ai->sampleRate > 0 && slice > summedThrough_) {
        if (sampleRate_ == 0) sampleRate_ = m->ai->sampleRate;
        sliceTicks_[slice] = m->sliceDuration;
    }
    if (graph != nullptr && m->censusSlice >= 0) {
        // Points into the graph, so the graph must live as long as AckSlice or LoseUnacknowledged
        // may still report slices to it.
        census_ = &graph->census_;
        censusSlices_[slice] = m->censusSlice;
    }
    QZ_ASSERT(m->tm);
    sliceRanges.push(slice, nullptr, m);
    QZ_ASSERT(m->tm);
    Json::Value const meta = vuskinfo_get(m, "meta");
    if (vuskinfo_has(m, "meta")) {
        // Filed under the number that record() gives this update at the end. lock_ is held
        // throughout, so no other update can take that number, and one acknowledgement covers
        // both.
        pendingMeta_[updateNumber_] = meta;
        F |= kMeta | kRanges;
    } else {
        F |= kRanges;
    }
    Json::Value const external = vuskinfo_get(m, "external_id");
    if (external.isString() && external.asString() != externalId_) {
        log("New external ID %s\n", external.asCString());
        externalId_ = external.asString();
        F |= kExternalId;
    }
    Json::Value const desc = vuskinfo_get(m, "desc");
    if (desc.isString()) {
        currentDesc_ = desc.asString();
        F |= kDesc;
    }
    Json::Value rest;
    {
        ScopeLock mg(m->lock);
        rest = m->meta;
    }
    if (rest.isObject()) {
        if (!leftoverMeta_.isObject()) leftoverMeta_ = Json::Value(Json::objectValue);
        UpdateJSONDict(leftoverMeta_, rest);
    }
    dlog("LEFTOVER Meta: %s\n", leftoverMeta_.toStyledString().c_str());
    record(F);
}

// Builds the document from the flags of all updates not yet acknowledged and removes none of them.
// A lost document needs no resend of its own: the next one carries the same members with their
// current values.
Json::Value VuskIntel::GenerateMsg() {
    ScopeLock g(lock_);
    Json::Value d;
    long long F = 0;
    for (auto const& [n, flags] : pendingUpdates_) F |= flags;
    if (F & kRangeComplete) d["range_complete"] = rangeComplete_.GetRangeComplete();
    if ((F & kBreakDurations) && breakDurations.HasBreaks()) d["break_durations"] = breakDurations.GetBreakDurations();
    if (F & kDelivered) d["ss_delivered"] = delivered_;
    if (F & kEncoders) d["encoders"] = encoders_;
    if (F & kDropped) d["_dropped_usec"] = static_cast<Json::Int64>(droppedUsec_);
    if (F & kRanges) {
        d["ranges"] = sliceRanges.get_ranges();
        struct {
            char const* key;
            Json::Value value;
        } const extras[] = {{"ad_starts", sliceRanges.get_ad_starts()},
                            {"ad_ptses", sliceRanges.get_ad_pts_restart_times()},
                            {"optional_ranges", sliceRanges.get_optional_ranges()},
                            {"ad_meta", sliceRanges.get_ad_meta()}};
        for (auto const& e : extras) {
            if (e.value.isObject() && !e.value.empty()) d[e.key] = e.value;
        }
    }
    if (F & kExternalId) d["external_id"] = externalId_;
    if ((F & kMeta) && !pendingMeta_.empty()) {
        Json::Value merged;
        // Merged in the order of their update numbers, oldest first.
        for (auto const& [n, meta] : pendingMeta_) UpdateJSONDict(merged, meta);
        d["meta"] = merged;
    }
    if (F & kDesc) d["desc"] = currentDesc_;
    d["vusk_version"] = updateNumber_;
    return d;
}

// Slices can be delivered out of order, so just the highest number is kept; an update is recorded
// even when it did not change.
void VuskIntel::SliceDelivered(int n) {
    ScopeLock g(lock_);
    if (n > delivered_) delivered_ = n;
    record(kDelivered);
}

void VuskIntel::AckSlice(int n) {
    ScopeLock g(lock_);
    // An acknowledgement ahead of the prefix changes nothing that brokers are told, so it records
    // no update.
    if (rangeComplete_.AddSlice(n)) record(kRangeComplete);
    auto const found = censusSlices_.find(n);
    if (found == censusSlices_.end()) return;
    if (census_ != nullptr) census_->slice_taken(found->second);
    // Removed once reported, so a repeated acknowledgement does not count the slice again and
    // LoseUnacknowledged does not report it lost.
    censusSlices_.erase(found);
}

void VuskIntel::LoseUnacknowledged(std::string const& why) {
    ScopeLock g(lock_);
    for (auto const& [n, censusSlice] : censusSlices_) {
        if (census_ == nullptr) break;
        // The prefix can also be moved by set_range_complete(), which reports nothing to the
        // census, so slices it covers may still be listed here.
        if (rangeComplete_.Has(n)) {
            census_->slice_taken(censusSlice);
        } else {
            census_->slice_lost(censusSlice, why);
        }
    }
    censusSlices_.clear();
}

bool VuskIntel::Acknowledged(int n) const {
    ScopeLock g(lock_);
    return rangeComplete_.Has(n);
}

// Drops the updates and metas numbered up to and including version; later ones stay pending.
void VuskIntel::AckVuskUpdate(int version) {
    ScopeLock g(lock_);
    pendingMeta_.erase(pendingMeta_.begin(), pendingMeta_.upper_bound(version));
    pendingUpdates_.erase(pendingUpdates_.begin(), pendingUpdates_.upper_bound(version));
}

// Returns the metas not yet acknowledged without removing them, and sets version to the next
// update number, as GenerateMsg does.
Json::Value VuskIntel::GetMeta(int& version) {
    ScopeLock g(lock_);
    Json::Value merged;
    for (auto const& [n, meta] : pendingMeta_) UpdateJSONDict(merged, meta);
    Json::Value out(Json::objectValue);
    out["meta"] = merged;
    version = updateNumber_;
    return out;
}

void VuskIntel::SendUpdate(int flags) {
    ScopeLock g(lock_);
    record(flags);
}

// A negative lastSlice, meaning that no slice was numbered, is never complete. Otherwise the
// slices, updates, metas and break lengths must all have been acknowledged.
bool VuskIntel::IsComplete(int lastSlice) {
    ScopeLock g(lock_);
    return pendingMeta_.empty() && lastSlice >= 0 && pendingUpdates_.empty() &&
           rangeComplete_.GetRangeComplete() >= lastSlice && !breakDurations.HasBreaks();
}

// Files the update without waking the intel thread, so the ID goes out with the next document. A
// null id is stored as empty text.
void VuskIntel::SetExternalID(char const* id) {
    ScopeLock g(lock_);
    externalId_ = id != nullptr ? id : "";
    pendingUpdates_[updateNumber_] |= kExternalId;
    ++updateNumber_;
}

std::string VuskIntel::GetCurrentVuskDesc() const {
    ScopeLock g(lock_);
    return currentDesc_;
}
void VuskIntel::SetCurrentVuskDesc(std::string const& desc) {
    ScopeLock g(lock_);
    currentDesc_ = desc;
}
std::string VuskIntel::vusk_id() const {
    ScopeLock g(lock_);
    return vuskId_;
}
void VuskIntel::set_vusk_id(std::string const& id) {
    ScopeLock g(lock_);
    vuskId_ = id;
}
int VuskIntel::alt_track() const {
    ScopeLock g(lock_);
    return altTrack_;
}
void VuskIntel::set_alt_track(int t) {
    ScopeLock g(lock_);
    altTrack_ = t;
}
int VuskIntel::range_complete() const {
    ScopeLock g(lock_);
    return rangeComplete_.GetRangeComplete();
}
// Records no update, so the new value reaches a broker when some update with kRangeComplete is
// pending.
void VuskIntel::set_range_complete(int n) {
    ScopeLock g(lock_);
    rangeComplete_.SetRangeComplete(n);
}
long long VuskIntel::seconds_complete() const {
    long long const us = microseconds_complete();
    // Rounds up to whole seconds: 1500000 microseconds give 2, and 0 stays 0.
    return (us + 999999) / 1000000;
}
long long VuskIntel::microseconds_complete() const {
    ScopeLock g(lock_);
    int const complete = rangeComplete_.GetRangeComplete();
    // The range complete only grows: what it passed is summed once.
    while (!sliceTicks_.empty() && sliceTicks_.begin()->first <= complete) {
        // Lengths move from the map into the running sum, so each call handles just the slices
        // completed since the last one. A negative length counts as 0.
        ticksComplete_ += std::max<int64_t>(sliceTicks_.begin()->second, 0);
        summedThrough_ = sliceTicks_.begin()->first;
        sliceTicks_.erase(sliceTicks_.begin());
    }
    if (sampleRate_ <= 0) return 0;
    // The product is formed in 128 bits because samples times 1000000 can pass the 64-bit range.
    // 96000 samples at 48000 Hz give 2000000.
    return static_cast<long long>(static_cast<__int128>(ticksComplete_) * 1000000 / sampleRate_);
}
int VuskIntel::delivered() const {
    ScopeLock g(lock_);
    return delivered_;
}
Json::Value VuskIntel::encoders() const {
    ScopeLock g(lock_);
    return encoders_;
}
// Just stores the value; it is sent once an update with kEncoders is pending, which SendUpdate can
// record.
void VuskIntel::set_encoder(std::string const& name, long long value) {
    ScopeLock g(lock_);
    encoders_[name] = static_cast<Json::Int64>(value);
}
long long VuskIntel::dropped_usec() const {
    ScopeLock g(lock_);
    return droppedUsec_;
}
std::string VuskIntel::external_id() const {
    ScopeLock g(lock_);
    return externalId_;
}
