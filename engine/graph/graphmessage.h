// Reference-counted messages passed between graph components, the smart
// pointers that hold them, their ordering and the queue that carries them.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/quarlo_time.h"
#include "core/threadbase.h"

class APFrame;
class APAudioCodecInfo;
class APVideoCodecInfo;
class APCaptionInfo;
class APTimedMetadataInfo;
class APTimeMarker;
class APMemoryWriter;

// An intrusively counted object: created with one reference, deleted by the
// Decref that releases the last one.
class IRefCounted {
public:
    virtual ~IRefCounted() = default;
    virtual int Refcount() const = 0;
    // True when this call deleted the object.
    virtual bool Decref() = 0;
    virtual void Incref() = 0;
};

// The envelope of everything that travels through a graph: at most one
// frame, the stream descriptions that give it meaning, control flags, slice
// data, free-form metadata and per-component timing marks. Times are counts
// of ai's sample clock.
class GraphMessage : public IRefCounted {
public:
    GraphMessage();

    int Refcount() const override;
    bool Decref() override;
    void Incref() override;

    // A new message (one reference, the caller's) owning f as its frame, with
    // this message's descriptions, slice data, flags (not control or beacon),
    // timing data and meta.
    GraphMessage* CopyWithFrame(APFrame* f) const;
    // With a deep copy of the frame.
    GraphMessage* Copy() const;
    // With a new frame record that shares the frame's bytes.
    GraphMessage* ShallowCopy() const;

    // flush and the four flag bytes become true where o has them; nothing is cleared.
    void CopyFlags(GraphMessage const* o);
    // Clears flush and the four flag bytes.
    void ClearFlags();

    Json::Value GetTimingData() const;
    void SetTimingData(char const* key, long long value);
    void SetTimingData(Json::Value const& v);
    // meta, read under the message's lock.
    Json::Value GetMeta() const;

    // The frame belongs to the track of that description (same media index).
    bool IsAudio() const;
    bool IsVideo() const;
    bool IsCaption() const;
    bool IsTimedMetadata() const;
    bool IsDolbyOnly() const;
    // A video or audio message whose description names a codec.
    bool IsEncoded() const;
    bool IsHwFrame() const;
    char const* GetFlavorStr() const;

    // Times at ai's sample rate; std::runtime_error without ai or the data.
    quarlo::Time GetPts() const;
    quarlo::Time GetDts() const;
    quarlo::Time GetDur() const;
    std::pair<quarlo::Time, quarlo::Time> GetSliceWindow() const;

    Json::Value ToJson() const;

    mutable Lock lock;        // guards timingData and meta
    Json::Value timingData;   // thread name -> wall-clock microseconds
    Json::Value meta;
    std::atomic<int32_t> refcount{1};
    bool halting = false;
    bool flush = false;
    bool control = false;
    bool beacon = false;
    std::shared_ptr<APFrame> frame;
    std::shared_ptr<APAudioCodecInfo> ai;
    std::shared_ptr<APVideoCodecInfo> vi;
    std::shared_ptr<APCaptionInfo> ci;
    std::shared_ptr<APTimedMetadataInfo> tmi;
    std::shared_ptr<APTimeMarker> tm;
    std::shared_ptr<APMemoryWriter> slice;
    int32_t sliceNum = -1;
    int32_t sliceDuration = 0;
    // A written slice: the census's number of it (MediaCensus::add_out),
    // which its taker confirms; -1 for any other message.
    long long censusSlice = -1;
    // The break and boundary flags: one 32-bit word, discont lowest.
    uint8_t discont = 0;
    uint8_t blackout = 0;
    uint8_t endVusk = 0;
    uint8_t startVusk = 0;
    int32_t totalSliceNum = 0;
    // A picture no source gave: one made to stand where the source has none
    // for a whole window. The census counts it made, never read or written.
    bool made = false;

    GraphMessage(GraphMessage const&) = delete;
    GraphMessage& operator=(GraphMessage const&) = delete;

protected:
    // Messages are deleted only by the Decref that releases the last reference.
    ~GraphMessage() override;
};

GraphMessage* ShutdownMessage();
GraphMessage* FlushMessage();
// The caller fills meta.
GraphMessage* ControlMessage();
// meta["beacon_name"] = name.
GraphMessage* BeaconMessage(char const* name);

// One-line descriptions for the debug log.
std::string to_str(GraphMessage const* m);
std::string to_str(GraphMessage const* m, APFrame const& f);

namespace quarlo {

// Kept for counted objects that serialise on one process-wide lock. Message
// counts themselves are atomic and do not take it.
Lock& __graph__reflock();

// Holds one counted pointer.
template <class T>
class AutoRef {
public:
    AutoRef() = default;
    AutoRef(AutoRef const& o) { *this = o; }
    ~AutoRef() {
        if (p_ != nullptr) p_->Decref();
    }
    AutoRef& operator=(AutoRef const& o) {
        if (o.p_ == p_) return *this;
        if (p_ != nullptr) p_->Decref();
        p_ = o.p_;
        if (p_ != nullptr) p_->Incref();
        return *this;
    }
    // Adopts p's reference (none is taken).
    void adopt(T* p) {
        if (p_ != nullptr) p_->Decref();
        p_ = p;
    }
    // Gives up the reference to the caller.
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

// A counted pointer that may be copied from while another thread changes it.
template <class T>
class AutoRefPtr {
public:
    AutoRefPtr() = default;
    // With addRef false, adopts the caller's reference to p.
    AutoRefPtr(T* p, bool addRef) {
        if (addRef && p != nullptr) p->Incref();
        ref_.adopt(p);
    }
    AutoRefPtr(AutoRefPtr const& o) {
        ScopeLock guard(o.lock_);
        ref_ = o.ref_;
    }
    AutoRefPtr& operator=(AutoRefPtr const& o) {
        if (&o == this) return *this;
        AutoRef<T> copy;
        {
            ScopeLock guard(o.lock_);
            copy = o.ref_;
        }
        ScopeLock guard(lock_);
        ref_ = copy;
        return *this;
    }
    ~AutoRefPtr() = default;

    T* get() const {
        ScopeLock guard(lock_);
        return ref_.get();
    }
    // Hands the reference to the caller and empties this pointer.
    T* release() {
        ScopeLock guard(lock_);
        return ref_.release();
    }
    void reset() {
        ScopeLock guard(lock_);
        ref_.adopt(nullptr);
    }
    T* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

private:
    mutable Lock lock_;
    AutoRef<T> ref_;
};

// A copy of m with a frame record of its own that shares m's bytes; the
// caller's reference to m is released and m set to null. Empty for a null m.
AutoRefPtr<GraphMessage> decref(GraphMessage*& m);

// Short identifier: kind letter (v, a, c, t; else slice, o or message) and,
// with a frame, ":mediaIndex:mediaSubIndex". Empty for null.
std::string media_id(GraphMessage const* m);

template <class T>
struct less;

// Orders by slice window, then time (dts when encoded, else pts), then
// media_id, then address: two distinct messages never compare equal.
template <>
struct less<GraphMessage*> {
    bool operator()(GraphMessage const* a, GraphMessage const* b) const;
};

// The end of a slice window moves while messages that carry its marker are
// under way: the slicer ends a window early at a cut or at the end of the
// stream, while components behind it already read the marker. The slicer
// moves it, and components that may meet the marker before the window is
// complete read it, through these (no torn or unordered access).
int64_t window_end(APTimeMarker const& tm);
void move_window_end(APTimeMarker& tm, int64_t end);

}  // namespace quarlo

// A queue of counted message pointers; every queued pointer holds a
// reference of its own.
class GraphMessageQueue {
public:
    explicit GraphMessageQueue(int capacity);
    virtual ~GraphMessageQueue();
    // Queues p by the wait convention; false (and no reference kept) when
    // there was no room in time.
    virtual bool Put(quarlo::AutoRefPtr<GraphMessage> const& p, long ms);
    // The oldest message, or an empty pointer on time-out.
    virtual quarlo::AutoRefPtr<GraphMessage> Get(long ms);

    int Count() const { return queue_.Count(); }

    GraphMessageQueue(GraphMessageQueue const&) = delete;
    GraphMessageQueue& operator=(GraphMessageQueue const&) = delete;

private:
    Queue queue_;
};
