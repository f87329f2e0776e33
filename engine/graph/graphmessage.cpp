/*
 * Implements the messages that travel between graph components: their counting, copying,
 * classifying, ordering, description and queueing. A message starts with one reference owned by
 * its maker; a queue takes its own on Put and passes it to the pointer returned by Get, and the
 * last Decref deletes the object. The kind of a message is not stored but worked out from the
 * frame's media index and the attached descriptions, and the ordering and log text build on that.
 * The message's lock covers timingData and meta; other fields are accessed without it.
 */
#include "graph/graphmessage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "core/exception.h"
#include "core/timecode.h"
#include "core/utils.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "media/quarlo_ffmpeg_utils.h"

// ---------------------------------------------------------------- counting

namespace quarlo {

// The static is built on the first call, and the language makes that first call safe between
// threads.
Lock& __graph__reflock() {
    static Lock lock;
    return lock;
}

}  // namespace quarlo

GraphMessage::GraphMessage() = default;
GraphMessage::~GraphMessage() = default;

// A snapshot: other holders may change the count before the caller looks at it.
int GraphMessage::Refcount() const { return refcount.load(std::memory_order_relaxed); }

// Relaxed order is enough, since the caller must already hold a reference that keeps the message
// alive.
void GraphMessage::Incref() { refcount.fetch_add(1, std::memory_order_relaxed); }

bool GraphMessage::Decref() {
    // Release order so that every holder's use of the message happens before
    // the deletion by the last one.
    int32_t old = refcount.fetch_sub(1, std::memory_order_acq_rel);
    // old is the count before the subtraction: 2 leaves one holder, 1 means this was the last.
    // After a true result the caller must not touch the message again.
    if (old <= 1) {
        delete this;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- factories

GraphMessage* ShutdownMessage() {
    // The caller owns the single reference. With no frame attached, every kind test is false and
    // media_id gives "message".
    auto* m = new GraphMessage();
    m->halting = true;
    return m;
}

GraphMessage* FlushMessage() {
    auto* m = new GraphMessage();
    m->flush = true;
    return m;
}

GraphMessage* ControlMessage() {
    auto* m = new GraphMessage();
    m->control = true;
    return m;
}

GraphMessage* BeaconMessage(char const* name) {
    auto* m = new GraphMessage();
    m->beacon = true;
    ScopeLock guard(m->lock);
    // A null name is stored as an empty string, because a Json::Value cannot be made from a null
    // character pointer.
    m->meta["beacon_name"] = name != nullptr ? name : "";
    return m;
}

// ---------------------------------------------------------------- copies and flags

GraphMessage* GraphMessage::CopyWithFrame(APFrame* f) const {
    // Takes ownership of f, which may be null. The descriptions, tm and slice are shared rather
    // than cloned, so a window end moved through one message shows in all its copies.
    auto* m = new GraphMessage();
    m->frame.reset(f);
    m->halting = halting;
    m->flush = flush;
    m->ai = ai;
    m->vi = vi;
    m->ci = ci;
    m->tmi = tmi;
    m->tm = tm;
    m->slice = slice;
    m->sliceNum = sliceNum;
    m->sliceDuration = sliceDuration;
    m->censusSlice = censusSlice;
    m->discont = discont;
    m->blackout = blackout;
    m->endVusk = endVusk;
    m->startVusk = startVusk;
    m->totalSliceNum = totalSliceNum;
    m->made = made;
    // This locks the source message; the new one is still unknown to other threads and needs no
    // lock. The JSON values are copied in full, so later changes to either message stay separate.
    ScopeLock guard(lock);
    m->timingData = timingData;
    m->meta = meta;
    return m;
}

GraphMessage* GraphMessage::Copy() const { return CopyWithFrame(frame ? frame->Copy() : nullptr); }

// The copy's frame record is its own, but the bytes are shared: a write into them would show in
// both messages.
GraphMessage* GraphMessage::ShallowCopy() const {
    GraphMessage* m = CopyWithFrame(nullptr);
    if (frame) m->frame.reset(frame->ShallowCopy());
    return m;
}

// The logical or also normalises the flag bytes to 0 or 1. halting, control and beacon are not
// carried over.
void GraphMessage::CopyFlags(GraphMessage const* o) {
    if (o == nullptr) return;
    flush = flush || o->flush;
    discont = discont || o->discont;
    blackout = blackout || o->blackout;
    endVusk = endVusk || o->endVusk;
    startVusk = startVusk || o->startVusk;
}

// halting, control, beacon and made keep their values.
void GraphMessage::ClearFlags() {
    flush = false;
    discont = blackout = endVusk = startVusk = 0;
}

// Returns a copy, which the caller can read without holding the lock.
Json::Value GraphMessage::GetTimingData() const {
    ScopeLock guard(lock);
    return timingData;
}

void GraphMessage::SetTimingData(char const* key, long long value) {
    ScopeLock guard(lock);
    // The cast selects one Json::Value constructor; a plain long long can be ambiguous where Int64
    // is another type. The first key turns the initially null value into an object.
    timingData[key] = static_cast<Json::Int64>(value);
}

void GraphMessage::SetTimingData(Json::Value const& v) {
    ScopeLock guard(lock);
    timingData = v;
}

Json::Value GraphMessage::GetMeta() const {
    ScopeLock guard(lock);
    return meta;
}

// ---------------------------------------------------------------- kinds

bool GraphMessage::IsAudio() const { return ai && frame && frame->mediaIndex == ai->mediaIndex; }
// A message can carry several descriptions, such as ai for the clock of a video frame, so the
// frame's index decides. With ai on index 1, vi on 0 and a frame on 0, this is video. Without a
// frame no kind matches.
bool GraphMessage::IsVideo() const { return vi && frame && frame->mediaIndex == vi->mediaIndex; }
bool GraphMessage::IsCaption() const { return ci && frame && frame->mediaIndex == ci->mediaIndex; }
bool GraphMessage::IsTimedMetadata() const { return tmi && frame && frame->mediaIndex == tmi->mediaIndex; }
bool GraphMessage::IsDolbyOnly() const { return frame && (frame->flags & AP_FRAME_DOLBY) != 0; }

// Codec 0 is FFmpeg's AV_CODEC_ID_NONE and counts as raw. Captions and timed metadata are never
// reported as encoded.
bool GraphMessage::IsEncoded() const {
    if (IsVideo()) return vi->codecID != 0;
    if (IsAudio()) return ai->codecID != 0;
    return false;
}

bool GraphMessage::IsHwFrame() const { return frame && frame->avfrm && frame->avfrm->hw_frames_ctx != nullptr; }

char const* GraphMessage::GetFlavorStr() const {
    if (IsVideo()) return "video";
    if (IsAudio()) return "audio";
    if (IsCaption()) return "caption";
    if (IsTimedMetadata()) return "timed meta";
    return "other";
}

// ---------------------------------------------------------------- times

quarlo::Time GraphMessage::GetPts() const {
    // A video frame needs ai too, because its times are counted on the audio clock: pts 96000 at
    // 48000 Hz is 2 seconds. The throw covers the case where the assertion does not stop the
    // program.
    if (!ai || !frame) {
        QZ_ASSERT(false);
        throw std::runtime_error("Invalid call to GraphMessage::GetPts");
    }
    return quarlo::Time(frame->pts, ai->sampleRate);
}

quarlo::Time GraphMessage::GetDts() const {
    if (!ai || !frame) {
        QZ_ASSERT(false);
        throw std::runtime_error("Invalid call to GraphMessage::GetDts");
    }
    return quarlo::Time(frame->dts, ai->sampleRate);
}

quarlo::Time GraphMessage::GetDur() const {
    if (!ai || !frame) {
        QZ_ASSERT(false);
        throw std::runtime_error("Invalid call to GraphMessage::GetDur");
    }
    return quarlo::Time(static_cast<long long>(frame->dur), ai->sampleRate);
}

std::pair<quarlo::Time, quarlo::Time> GraphMessage::GetSliceWindow() const {
    // Needs tm but no frame. The end may still be moving, so it is read through window_end, and
    // two calls can return different ends.
    if (!ai || !tm) {
        QZ_ASSERT(false);
        throw std::runtime_error("Invalid call to GraphMessage::GetSliceWindow");
    }
    return {quarlo::Time(tm->start, ai->sampleRate), quarlo::Time(quarlo::window_end(*tm), ai->sampleRate)};
}

// ---------------------------------------------------------------- descriptions

Json::Value GraphMessage::ToJson() const {
    // Absent parts appear as the string "None", not as JSON null, and the flag bytes as booleans.
    Json::Value v(Json::objectValue);
    v["refcount"] = Refcount();
    v["halting"] = halting;
    v["flush"] = flush;
    v["control"] = control;
    v["beacon"] = beacon;
    v["frame"] = frame ? frame->ToJson() : Json::Value("None");
    v["ai"] = ai ? ai->ToJson() : Json::Value("None");
    v["vi"] = vi ? vi->ToJson() : Json::Value("None");
    v["meta"] = GetMeta();
    v["sliceNum"] = sliceNum;
    v["sliceDuration"] = sliceDuration;
    v["discont"] = discont != 0;
    v["blackout"] = blackout != 0;
    v["endVusk"] = endVusk != 0;
    v["startVusk"] = startVusk != 0;
    v["totalSliceNum"] = totalSliceNum;
    return v;
}

namespace quarlo {

// A video frame with index 0 and sub-index 0 gives "v:0:0". The slice test comes before the plain
// frame test, so a slice carrying a frame of no known track is still named "slice".
std::string media_id(GraphMessage const* m) {
    if (m == nullptr) return "";
    std::string id;
    if (m->IsVideo()) {
        id = "v";
    } else if (m->IsAudio()) {
        id = "a";
    } else if (m->IsCaption()) {
        id = "c";
    } else if (m->IsTimedMetadata()) {
        id = "t";
    } else if (m->slice) {
        id = "slice";
    } else if (m->frame) {
        id = "o";
    } else {
        id = "message";
    }
    if (m->frame) {
        id += ":" + std::to_string(static_cast<unsigned>(m->frame->mediaIndex)) + ":" +
              std::to_string(static_cast<int>(m->frame->mediaSubIndex));
    }
    return id;
}

bool less<GraphMessage*>::operator()(GraphMessage const* a, GraphMessage const* b) const {
    // Window starts decide only if both messages have a marker and the starts differ. Otherwise
    // the times are fetched, which throws for a message without ai or a frame. Neither pointer may
    // be null.
    if (a->tm && b->tm && a->tm->start != b->tm->start) return a->tm->start < b->tm->start;
    Time ta = a->IsEncoded() ? a->GetDts() : a->GetPts();
    Time tb = b->IsEncoded() ? b->GetDts() : b->GetPts();
    if (ta < tb) return true;
    if (tb < ta) return false;
    // The ids compare as text: at equal times "a:1:0" sorts before "v:0:0", and "a:10:0" before
    // "a:2:0".
    int order = media_id(a).compare(media_id(b));
    if (order != 0) return order < 0;
    return a < b;
}

AutoRefPtr<GraphMessage> decref(GraphMessage*& m) {
    if (m == nullptr) return AutoRefPtr<GraphMessage>();
    // The copy must be finished before Decref, which may delete m. It already has one reference,
    // so the returned pointer adopts it without adding another.
    GraphMessage* copy = m->CopyWithFrame(nullptr);
    if (m->frame) copy->frame.reset(m->frame->ShallowCopy());
    m->Decref();
    m = nullptr;
    return AutoRefPtr<GraphMessage>(copy, false);
}

}  // namespace quarlo

namespace {

// One tick is 1/rate seconds, so 72000 at 48000 is 1.5 seconds.
std::string hms_at(long long value, long long rate) { return quarlo::hhmmss_ms(value, AVRational{1, static_cast<int>(rate)}); }

// FFmpeg's name lookups return null for an unknown format, and null must not be appended to a
// string.
char const* name_or_none(char const* name) { return name != nullptr ? name : "none"; }

}  // namespace

std::string to_str(GraphMessage const* m, APFrame const& f) {
    std::string text;
    // The kind is judged by m's own frame, not by f, so an alternate Dolby frame passed in below
    // is described as the same kind. m must not be null.
    bool const video = m->IsVideo();
    bool const audio = m->IsAudio();
    bool const caption = m->IsCaption();
    bool const encoded = m->IsEncoded();
    long long const rate = m->ai ? static_cast<long long>(m->ai->sampleRate) : 48000;

    if ((video || audio) && encoded) {
        auto codec = static_cast<AVCodecID>(audio ? m->ai->codecID : m->vi->codecID);
        text += std::string("encoded(") + avcodec_get_name(codec) + "), ";
        if (video) text += "dts(" + std::to_string(f.dts) + "): " + hms_at(f.dts, rate) + ", ";
    }
    text += "pts(" + std::to_string(f.pts) + "): " + hms_at(f.pts, rate);

    if (f.dur != 0) {
        if (caption) {
            // The end at the audio clock; 48 kHz when the message has none.
            long long end = f.pts + static_cast<long long>(f.dur);
            text += ", end " + quarlo::to_hhmmss_ms(end, rate, ":", ".");
        } else {
            text += ", dur " + std::to_string(f.dur * 1000 / 48000) + " ms";
        }
    }

    {
        // The inner block frees the lock before the dolby_alt call below, which enters this
        // function again and takes it anew. meta starts out null, hence the isObject test.
        ScopeLock guard(m->lock);
        if (m->meta.isObject() && m->meta.isMember("timecode")) {
            text += ", timecode " + quarlo::tc_to_string(m->meta["timecode"].asInt64(), 2, ";");
        }
    }

    if (audio) {
        text += ", " + std::to_string(static_cast<int>(m->ai->channels)) + "ch";
        QZ_ASSERT(m->ai->mediaIndex == f.mediaIndex);
        QZ_ASSERT(m->ai->mediaSubIndex == f.mediaSubIndex);
        if (!encoded) text += std::string(", ") + name_or_none(av_get_sample_fmt_name(static_cast<AVSampleFormat>(m->ai->sampleFormat)));
        if ((f.flags & AP_FRAME_DOLBY) != 0) text += ", dolby";
        // Describes the alternate frame in full; the recursion ends at a frame without one.
        if (f.dolby_alt) text += ", dolby_alt " + to_str(m, *f.dolby_alt);
    }

    if (f.data.empty() && !f.avfrm) return text;
    if (!f.data.empty()) {
        text += ", size " + std::to_string(f.data.size());
        if (caption && m->ci->subtype != 1) {
            // The bytes need not end in a zero, so the length is passed along. Line breaks are
            // escaped to keep the log entry on one line.
            std::string payload(reinterpret_cast<char const*>(f.data.bytes()), f.data.size());
            text += ", " + quarlo::crlf_escape(payload);
        }
    }

    if (video) {
        // A decoded picture describes itself; otherwise the size and pixel format come from the
        // stream description.
        if (f.avfrm) {
            text += ", " + quarlo::to_str(*f.avfrm);
            AVPixelFormat vi_pix_fmt = m->vi->get_pix_fmt();
            QZ_ASSERT(f.avfrm->get_pix_fmt() == vi_pix_fmt);
        } else {
            text += ", vi(" + std::to_string(m->vi->width) + "x" + std::to_string(m->vi->height) + "@" +
                    name_or_none(av_get_pix_fmt_name(m->vi->get_pix_fmt())) + ")";
        }
        if ((f.flags & AP_FRAME_KEY) != 0) text += ", keyframe";
        if ((f.flags & AP_FRAME_INTERLACED) != 0) text += ", interlaced";
    }
    return text;
}

std::string to_str(GraphMessage const* m) {
    if (m == nullptr) return "";
    std::string text;
    // -1 is the default and means the message has no slice number.
    if (m->sliceNum != -1) text += "slice " + std::to_string(m->sliceNum) + ", ";
    text += quarlo::media_id(m);
    if (m->frame) text += ", " + to_str(m, *m->frame);
    if (m->halting) text += ", shutdown";
    if (m->flush) text += ", flush";
    if (m->control) text += ", control";
    if (m->beacon) text += ", beacon";
    if (m->discont) text += ", discont";
    if (m->blackout) text += ", blackout";
    if (m->endVusk) text += ", endVusk";
    if (m->startVusk) text += ", startVusk";
    // GetSliceWindow throws without ai, so both are tested. The brackets mark a half-open window:
    // the start belongs to it, the end does not.
    if (m->tm && m->ai) {
        auto window = m->GetSliceWindow();
        text += ", tm = [" + quarlo::to_hhmmss_ms(window.first.count(), window.first.base(), ":", ".") + ", " +
                quarlo::to_hhmmss_ms(window.second.count(), window.second.base(), ":", ".") + ")";
    }
    return text;
}

// ---------------------------------------------------------------- queue

GraphMessageQueue::GraphMessageQueue(int capacity) : queue_(capacity) {}

// Gives back the reference held by each message still queued. No other thread may be using the
// queue by now.
GraphMessageQueue::~GraphMessageQueue() {
    while (queue_.Count() > 0) {
        auto* m = static_cast<GraphMessage*>(queue_.Get(0));
        if (m != nullptr) m->Decref();
    }
}

bool GraphMessageQueue::Put(quarlo::AutoRefPtr<GraphMessage> const& p, long ms) {
    // The queue's reference is taken under p's lock, as a copy of p would:
    // between reading the pointer and counting the reference another thread
    // could reset p and free the message.
    GraphMessage* m = quarlo::AutoRefPtr<GraphMessage>(p).release();
    if (queue_.Put(m, ms)) return true;
    // Not queued: the reference taken for the queue goes back.
    if (m != nullptr) m->Decref();
    return false;
}

quarlo::AutoRefPtr<GraphMessage> GraphMessageQueue::Get(long ms) {
    // Passing false adopts the reference taken in Put, so the count stays the same. The cast is
    // valid because Put stores exactly GraphMessage pointers.
    return quarlo::AutoRefPtr<GraphMessage>(static_cast<GraphMessage*>(queue_.Get(ms)), false);
}

int64_t quarlo::window_end(APTimeMarker const& tm) {
    // Markers are made on the heap as changeable objects; the cast only lets
    // the atomic view read it.
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(tm.end)).load(std::memory_order_relaxed);
}

// Changes the end alone. While other threads may use the marker, they must read its end through
// window_end, as atomic and plain accesses must not be mixed.
void quarlo::move_window_end(APTimeMarker& tm, int64_t end) {
    std::atomic_ref<int64_t>(tm.end).store(end, std::memory_order_relaxed);
}
