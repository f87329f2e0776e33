// Frame input of the live graph: each host frame becomes one message for the
// head queue, put without waiting; a full queue or a slice backlog drops the
// frame, and after drops the tracks resynchronise on the next audio frame.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "control/web.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/memdebug.h"
#include "core/monoclock.h"
#include "graph/quarlo_timecode_extrapolator.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "media/frame_convert.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_framerate_estimator.h"
#include "media/quarlo_framerate_history.h"
#include "pipelines/frame_buffer_graph.h"
#include "slicing/timedbreakinfo.h"

namespace {

// Eight hours: used when the environment names no limit or names one outside the accepted range.
constexpr long long kLiveVuskDefaultSeconds = 28800;
constexpr size_t kBlackoutIdMax = 999;

// The host hands its block over: it is the engine's to free, also when it
// carries no usable bytes.
void live_input_adopt(APData& data, void* block, int length) {
    // A block without usable bytes is freed here and the data stays as it was. Past this point a
    // null block is passed on with size 0, so a negative length can't turn into a huge size_t.
    if (block != nullptr && length <= 0) {
        QuarloFree(block);
        return;
    }
    data.take_custody(block, block != nullptr ? static_cast<size_t>(length) : 0);
}

// Ownership of both extras moves to the frame. The alternate frame must be a heap APFrame, since
// dolby_alt deletes it through that type. Callers run this before their checks, so that a raise
// further on releases the extras along with the frame.
void live_input_adopt_extras(APFrame& f, void* dolbyMetadata, int dolbyLength, void* alternateFrame) {
    live_input_adopt(f.ddmd, dolbyMetadata, dolbyLength);
    if (alternateFrame != nullptr) f.dolby_alt.reset(static_cast<APFrame*>(alternateFrame));
}

AVRational live_input_sar(int num, int den) {
    // FFmpeg writes an unknown aspect ratio as 0:1. Reading it as square keeps an undeclared ratio
    // and an explicit 1:1 from looking like a change of format.
    if (num == 0 || den == 0) return AVRational{1, 1};
    return AVRational{num, den};
}

// The record keeps a media index in one byte: a larger or negative index
// would name another track once cut to it.
void live_input_check_index(int mediaIndex) {
    // Without this test the cast to uint8_t would turn index 256 into track 0 and -1 into track
    // 255.
    if (mediaIndex < 0 || mediaIndex > 0xFF) QZ_FAIL("track %d is not declared", mediaIndex);
}

char const* live_input_format_name(int format) {
    // FFmpeg returns null for a format number it does not know, and the result goes straight into
    // a %s.
    char const* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name != nullptr ? name : "unknown";
}

// Two references to one hardware context are separate AVBufferRef objects, so the shared data
// pointer is compared and not the references. Two nulls count as equal, one null as different.
bool live_input_same_hw(AVBufferRef const* a, AVBufferRef const* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->data == b->data;
}

}  // namespace

// Text that is absent, not a number, or outside 30 to 57599 gives the default: "29" and "abc"
// (read as 0) both yield 28800, while "30" is taken. A number too large for 64 bits saturates in
// strtoll and falls out of range too. Trailing text is ignored, so "45x" means 45.
long long FrameBufferGraph::ParseMaxLiveVuskSeconds(char const* text) {
    if (text == nullptr) return kLiveVuskDefaultSeconds;
    long long const value = std::strtoll(text, nullptr, 10);
    if (value < 30 || value > 57599) return kLiveVuskDefaultSeconds;
    return value;
}

long long FrameBufferGraph::MaxLiveVuskSeconds() {
    // The variable is read once, on the first call, and the result holds for the life of the
    // process; changing the environment later has no effect. The log line appears only when the
    // limit differs from the default.
    static long long const limit = [] {
        long long const v = ParseMaxLiveVuskSeconds(std::getenv("DRALOX_VUSK_MAX_SECONDS"));
        if (v != kLiveVuskDefaultSeconds) log("setting Max Vusk Duration to %lld seconds", v);
        return v;
    }();
    return limit;
}

// The pointer is borrowed from tracks_declared_. It must not be kept across a frame that changes
// the track's format, because SendAPFrameWithDolbyMetadata then replaces the entry.
APBase const* FrameBufferGraph::declared_record(int mediaIndex, std::string& why) const {
    if (mediaIndex >= 0 && mediaIndex < static_cast<int>(tracks_declared_.size())) {
        return tracks_declared_[static_cast<size_t>(mediaIndex)].get();
    }
    why = qz_strfmt("track %d is not declared", mediaIndex);
    return nullptr;
}

// An equal time passes: after 4800 on a video or audio track, 4800 is taken and 4799 refused. A
// track's first frame has nothing to be compared with. The check changes no state, so asking twice
// gives the same answer.
FrameBufferGraph::FrameCheck FrameBufferGraph::check_time(int mediaIndex, APBase const* record, int64_t pts,
                                                          std::string& why) const {
    if (pts < 0 || pts > kMaxPts) {
        why = qz_strfmt("timestamp %lld is outside 0 to %lld, the times the live input takes",
                        static_cast<long long>(pts), static_cast<long long>(kMaxPts));
        return FrameCheck::BadTime;
    }
    // Audio and pictures run forward on each track; caption data may
    // repeat an earlier time.
    bool const ordered = dynamic_cast<APVideoCodecInfo const*>(record) != nullptr ||
                         dynamic_cast<APAudioCodecInfo const*>(record) != nullptr;
    auto const last = lastPts_.find(mediaIndex);
    if (ordered && last != lastPts_.end() && pts < last->second) {
        why = qz_strfmt("timestamp %lld of track %d is before %lld, the last one taken on it",
                        static_cast<long long>(pts), mediaIndex, static_cast<long long>(last->second));
        return FrameCheck::BadTime;
    }
    return FrameCheck::Ok;
}

// Judges raw bytes against the track's declaration and puts the reason for a refusal in why.
// Captions have no size rule and get the time check alone.
FrameBufferGraph::FrameCheck FrameBufferGraph::CheckFrame(int mediaIndex, uint8_t const* data, int length, int64_t pts,
                                                          std::string& why) const {
    APBase const* const record = declared_record(mediaIndex, why);
    if (record == nullptr) return FrameCheck::BadFrame;
    if (auto const* vi = dynamic_cast<APVideoCodecInfo const*>(record)) {
        // A shorter payload would be read past its end by every stage.
        int const needed = av_image_get_buffer_size(vi->get_pix_fmt(), vi->width, vi->height, 1);
        if (data == nullptr || length < needed) {
            why = qz_strfmt("a picture of %d bytes for track %d, whose %dx%d %s pictures take %d",
                            data != nullptr ? length : 0, mediaIndex, vi->width, vi->height,
                            live_input_format_name(vi->pixelFormat), needed);
            return FrameCheck::BadFrame;
        }
    } else if (auto const* ai = dynamic_cast<APAudioCodecInfo const*>(record)) {
        // Two bytes for each channel's sample. Stereo gives 4, so 4096 bytes pass and 4098 are
        // refused because they end in the middle of a sample.
        int const sampleBytes = 2 * ai->channels;
        if (data == nullptr || length <= 0 || length % sampleBytes != 0) {
            why = qz_strfmt(
                "audio of %d bytes for track %d, whose %d-channel 16-bit samples come in multiples of %d bytes",
                data != nullptr ? length : 0, mediaIndex, ai->channels, sampleBytes);
            return FrameCheck::BadFrame;
        }
    }
    return check_time(mediaIndex, record, pts, why);
}

// The counterpart of CheckFrame for pictures that arrive as an AVFrame. Size and format must match
// the declaration exactly; a different aspect ratio or hardware context is let through here and
// handled when the message is built.
FrameBufferGraph::FrameCheck FrameBufferGraph::CheckPicture(int mediaIndex, AVFrame const* picture, int64_t pts,
                                                            std::string& why) const {
    APBase const* const record = declared_record(mediaIndex, why);
    if (record == nullptr) return FrameCheck::BadFrame;
    auto const* vi = dynamic_cast<APVideoCodecInfo const*>(record);
    if (vi == nullptr) {
        why = qz_strfmt("track %d is no video track: only its pictures come as FFmpeg frames", mediaIndex);
        return FrameCheck::BadFrame;
    }
    if (picture == nullptr) {
        why = qz_strfmt("no picture given for track %d", mediaIndex);
        return FrameCheck::BadFrame;
    }
    // The stages read every picture by the track's declaration.
    if (picture->width != vi->width || picture->height != vi->height || picture->format != vi->pixelFormat) {
        why = qz_strfmt("a %dx%d %s picture for track %d, declared %dx%d %s", picture->width, picture->height,
                        live_input_format_name(picture->format), mediaIndex, vi->width, vi->height,
                        live_input_format_name(vi->pixelFormat));
        return FrameCheck::BadFrame;
    }
    // A hardware picture may be recognised by its frames context instead of by plane pointers, so
    // a missing first plane is an error only without that context.
    if (picture->data[0] == nullptr && picture->hw_frames_ctx == nullptr) {
        why = qz_strfmt("a picture without planes for track %d", mediaIndex);
        return FrameCheck::BadFrame;
    }
    return check_time(mediaIndex, record, pts, why);
}

// The plain form, with no Dolby metadata and no alternate frame. With copy false the block changes
// hands here as well, even if the frame is then refused.
bool FrameBufferGraph::SendFrame(int mediaIndex, uint8_t* data, int length, uint8_t flags, bool copy, int64_t pts,
                                 Json::Value& meta) {
    return SendFrameWithDolbyMetadata(mediaIndex, data, length, flags, nullptr, 0, nullptr, copy, pts, meta);
}

bool FrameBufferGraph::SendFrameWithDolbyMetadata(int mediaIndex, uint8_t* data, int length, uint8_t flags,
                                                  void* dolbyMetadata, int dolbyLength, void* alternateFrame,
                                                  bool copy, int64_t pts, Json::Value& meta) {
    // Every block handed over is owned by the frame before anything can
    // fail, so a refused frame frees it.
    auto f = std::make_shared<APFrame>();
    if (copy) {
        // In copy mode the host keeps its block. A null pointer or a length of zero or less copies
        // nothing, and the check further on decides whether an empty frame is acceptable for the
        // track.
        f->data.assign(data, data != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
    } else {
        live_input_adopt(f->data, data, length);
    }
    live_input_adopt_extras(*f, dolbyMetadata, dolbyLength, alternateFrame);
    live_input_check_index(mediaIndex);
    f->mediaIndex = static_cast<uint8_t>(mediaIndex);
    f->flags = flags;
    f->dts = f->pts = pts;
    // Only frames of the video track are counted in the frame population; the count reference
    // lives in the frame and goes with it.
    if (mediaIndex >= 0 && mediaIndex == GetVideoInfo(nullptr, nullptr, nullptr, nullptr, nullptr)) {
        f->popref_ = std::make_shared<quarlo::Population::Ref>(*quarlo::swframes(), "framebuffergraph", false);
    }
    return SendAPFrameWithDolbyMetadata(std::move(f), meta);
}

bool FrameBufferGraph::SendAVFrameWithDolbyMetadata(int mediaIndex, void const* frame, uint8_t flags,
                                                    void* dolbyMetadata, int dolbyLength, void* alternateFrame,
                                                    int64_t pts, Json::Value& meta) {
    auto f = std::make_shared<APFrame>();
    live_input_adopt_extras(*f, dolbyMetadata, dolbyLength, alternateFrame);
    // Raised after the extras are adopted, so they are freed even when the picture is missing.
    if (frame == nullptr) throw new Error("No picture given for track %d", mediaIndex);
    live_input_check_index(mediaIndex);
    f->avfrm = std::make_shared<quarlo::AvFrm>(*static_cast<AVFrame const*>(frame));
    f->mediaIndex = static_cast<uint8_t>(mediaIndex);
    f->flags = flags;
    f->SetPts(pts);
    f->dts = pts;
    if (mediaIndex >= 0 && mediaIndex == GetVideoInfo(nullptr, nullptr, nullptr, nullptr, nullptr)) {
        // Pictures in hardware memory are counted apart from those in ordinary memory.
        quarlo::Population* census = f->avfrm->hw_frames_ctx != nullptr ? quarlo::hwframes() : quarlo::swframes();
        f->popref_ = std::make_shared<quarlo::Population::Ref>(*census, "framebuffergraph", false);
    }
    return SendAPFrameWithDolbyMetadata(std::move(f), meta);
}

// Starts a new asset at pts by adding a rollover break and restarting the duration measure. The
// caller does this before the frame is queued, so the break is already known when the frame moves
// down the chain.
void FrameBufferGraph::rollover(int64_t pts) {
    if (!rolloverLogged_) {
        log("Hit max asset duration.  Forcing new asset");
        rolloverLogged_ = true;
    }
    Json::Value meta(Json::objectValue);
    meta["_if_not_blackout"] = 1;
    meta["_preserve_meta"] = 1;
    // The remembered blackout id goes along with the break, so a blackout that spans the limit
    // stays tied to its id in the new asset.
    if (!blackoutId_.empty()) meta["meta"]["_internal_blackout_id"] = blackoutId_;
    if (breaks_ != nullptr) {
        int const state = breaks_->State();
        if (state == BS_SLICING || state == BS_AD_BREAK) {
            std::string const desc = QueryStr("desc", "");
            if (!desc.empty()) meta["desc"] = desc;
        }
        breaks_->AddTimedBreak(pts, BT_ROLLOVER, -1, meta);
    }
    // Moved even when there is no break component; otherwise each following clock frame would be
    // past the limit and force another rollover.
    vuskStart_ = pts;
}

// Called for each frame but throttled: it stays silent until 100 drops have gathered or more than
// half a second has passed since the last one. A burst of 40 drops thus gives one line after the
// pause, and a long run one line per hundred. With ending true, whatever is left is logged at
// once.
void FrameBufferGraph::report_drops(bool ending) {
    if (unreported_ == 0) return;
    if (!ending && unreported_ <= 99 && MonotonicTime() - lastDropUsec_ <= 500000) return;
    std::string queues;
    for (QuarloComponent const* c = head(); c != nullptr; c = c->next) {
        std::string name = c->current_name();
        // Shortens the name in the log, so "VideoEncoder" becomes "VideoProc". A count of -1 marks
        // a component without an input queue.
        if (name.ends_with("Encoder")) name.replace(name.size() - 7, 7, "Proc");
        queues += std::to_string(c->inQ != nullptr ? c->inQ->Count() : -1) + ":" + name + ",";
    }
    log("Dropped %lld frames, input queues: %s", static_cast<long long>(unreported_), queues.c_str());
    unreported_ = 0;
}

// Tells whether a frame may carry a rollover. With a placeholder clock the pictures of the video
// track stand in for audio; otherwise it must be a frame of the clock's own track without the
// Dolby flag.
bool FrameBufferGraph::IsClockFrame(int mediaIndex, uint8_t flags) const {
    if (placeholderClock_) return mediaIndex == GetVideoInfo(nullptr, nullptr, nullptr, nullptr, nullptr);
    return clock_ && mediaIndex == clock_->mediaIndex && (flags & AP_FRAME_DOLBY) == 0;
}

bool FrameBufferGraph::audio_only() const {
    return std::all_of(tracks_declared_.begin(), tracks_declared_.end(), [](auto const& t) {
        return dynamic_cast<APAudioCodecInfo const*>(t.get()) != nullptr;
    });
}

// Consumes the caller's reference, so m must not be touched afterwards; that is why its text is
// logged before Decref. It returns false so that callers can return its result directly.
bool FrameBufferGraph::drop(GraphMessage* m, char const* what, std::string why) {
    dropWhy_ = std::move(why);
    lastDropUsec_ = MonotonicTime();
    dlog("%s %s", what, to_str(m).c_str());
    m->Decref();
    ++dropped_;
    ++unreported_;
    return false;
}

// Checks first, then updates graph state, builds the message, and last decides between queueing
// and dropping. A refused frame raises before anything changes. A dropped one returns false, yet
// its time, blackout id and rollover have already taken effect.
bool FrameBufferGraph::SendAPFrameWithDolbyMetadata(std::shared_ptr<APFrame> frame, Json::Value& meta) {
    if (!frame) throw new Error("No frame given");
    Queue* const head = head_queue();
    if (head == nullptr) throw new Error("The live graph is not built: no frame can be queued");
    int const index = frame->mediaIndex;
    int64_t const pts = frame->pts;
    std::string why;
    // The presence of avfrm selects the check. The byte count is capped at INT_MAX because
    // CheckFrame takes an int, and a plain cast could go negative.
    FrameCheck const verdict =
        frame->avfrm ? CheckPicture(index, frame->avfrm.get(), pts, why)
                     : CheckFrame(index, frame->data.bytes(),
                                  static_cast<int>(std::min<size_t>(frame->data.size(), INT_MAX)), pts, why);
    if (verdict != FrameCheck::Ok) throw new Error("%s", why.c_str());

    // Caption tracks are announced before the first frame, with an empty
    // frame each at pts 0.
    if (captionsPending_) {
        // Reached only after the verdict, so a refused first frame leaves the announcement pending
        // for the next good one.
        for (auto const& t : tracks_declared_) {
            auto ci = std::dynamic_pointer_cast<APCaptionInfo>(t);
            if (!ci) continue;
            auto* m = new GraphMessage();
            m->ci = ci;
            m->ai = clock_;
            m->frame = std::make_shared<APFrame>();
            m->frame->mediaIndex = ci->mediaIndex;
            head->Put(m, 0);
        }
        captionsPending_ = false;
    }

    // The blackout id is sticky: a non-empty id is kept, cut to 999 characters, until "ended"
    // clears it. The "ended" marker is also removed from the caller's meta, so it does not travel
    // on with this frame. An empty id changes nothing.
    if (meta.isObject() && meta.isMember("meta") && meta["meta"].isObject()) {
        Json::Value& inner = meta["meta"];
        Json::Value const id = inner.get("_internal_blackout_id", Json::Value());
        if (id.isString() && id.asString() == "ended") {
            blackoutId_.clear();
            inner.removeMember("_internal_blackout_id");
        } else if (id.isString() && !id.asString().empty()) {
            blackoutId_ = id.asString().substr(0, kBlackoutIdMax);
        }
    }

    // The highest time over all tracks; a track that runs behind the others does not pull it back.
    lastCapturePts_ = std::max<int64_t>(lastCapturePts_, pts);

    // The rate is the divisor in the limit test below, and it is also the unit of the times there.
    if (!clock_ || clock_->sampleRate == 0) {
        QZ_ASSERT(false);
        throw std::runtime_error("Invalid call to GraphMessage::GetPts");
    }
    // The host's times may lie anywhere in 64 bits: a span too wide to hold
    // is past any limit when it runs forward.
    int64_t const start = vuskStart_;
    int64_t span = 0;
    // At 48000 ticks a second and the default limit, the span must reach 48000 * 28800 =
    // 1382400000 ticks. One tick less divides down to 28799 and is still within the limit.
    bool const pastLimit = __builtin_sub_overflow(pts, start, &span)
                               ? pts > start
                               : span / static_cast<int64_t>(clock_->sampleRate) >= MaxLiveVuskSeconds();
    // The new vusk's slices are cut on the audio clock from its first
    // frame: begun on a picture between two audio blocks, every window
    // would end between blocks and the next one begin late, leaving a gap
    // before each slice. So the limit takes effect on the clock's next
    // audio block, a fraction of a block later.
    bool const limitReached = pastLimit && IsClockFrame(index, frame->flags);
    if (limitReached) rollover(pts);
    // Set even if the frame is dropped below, so the order check compares with the last frame
    // offered, not the last one queued.
    lastPts_[index] = pts;

    // Holds the message while failures or early returns are still possible. Each way out below
    // either releases it to the queue or to drop(), or lets this reference go.
    quarlo::AutoRef<GraphMessage> held;
    auto* m = new GraphMessage();
    held.adopt(m);
    m->frame = frame;
    {
        ScopeLock guard(m->lock);
        m->meta = meta;
    }
    // Pictures and captions keep the clock's record, which gives their times a rate; an audio
    // frame replaces it with its own track's record.
    m->ai = clock_;

    if (index < 0 || index >= static_cast<int>(tracks_declared_.size())) QZ_FAIL("track %d is not declared", index);
    std::shared_ptr<APBase> const& declared = tracks_declared_[index];
    if (auto vi = std::dynamic_pointer_cast<APVideoCodecInfo>(declared)) {
        m->vi = vi;
        // Raw bytes become an AVFrame, so that past this point pictures have one form. The picture
        // is made writable before frame->data is emptied, since it must not depend on bytes that
        // are about to go.
        if (!frame->avfrm) {
            auto picture = quarlo::get_avfrm(*frame, *vi);
            if (picture->make_writable() < 0) QZ_FAIL("Could not copy the picture of track %d", index);
            frame->avfrm = picture;
            frame->data = APData();
        }
        quarlo::AvFrm& pic = *frame->avfrm;
        // The graph's specs are the base, the picture's own values override them, and what is
        // still missing is guessed and written back into the picture.
        quarlo::AvFrmSpecs specs = specs_;
        specs.override_with(quarlo::AvFrmSpecs(pic));
        specs.guess_missing_specs();
        quarlo::add_missing_specs(pic, specs);
        AVRational const picSar = live_input_sar(pic.sample_aspect_ratio.num, pic.sample_aspect_ratio.den);
        AVRational const recSar = live_input_sar(vi->pixelARNum, vi->pixelARDen);
        bool const same = pic.format == vi->pixelFormat && pic.width == vi->width && pic.height == vi->height &&
                          av_cmp_q(picSar, recSar) == 0 && live_input_same_hw(pic.hw_frames_ctx, vi->hw_frames_ctx);
        if (!same) {
            // The change goes into a copy because messages already queued share the old record and
            // must keep describing their own pictures.
            auto changed = std::make_shared<APVideoCodecInfo>(*vi);
            changed->pixelFormat = static_cast<uint16_t>(pic.format);
            changed->width = static_cast<uint16_t>(pic.width);
            changed->height = static_cast<uint16_t>(pic.height);
            changed->pixelARNum = static_cast<uint16_t>(pic.sample_aspect_ratio.num);
            changed->pixelARDen = static_cast<uint16_t>(pic.sample_aspect_ratio.den);
            // Gives up the reference held by the copy before taking one on the picture's context;
            // overwriting the pointer would leak it.
            av_buffer_unref(&changed->hw_frames_ctx);
            if (pic.hw_frames_ctx != nullptr) changed->hw_frames_ctx = av_buffer_ref(pic.hw_frames_ctx);
            // The next picture is compared with the new record, so a lasting change makes one new
            // record and not one per frame.
            tracks_declared_[index] = changed;
            m->vi = changed;
            dlog("graph video src specs: %s", quarlo::to_str(pic).c_str());
        }
    } else if (auto ai = std::dynamic_pointer_cast<APAudioCodecInfo>(declared)) {
        m->ai = ai;
        // Samples per channel: 4096 bytes of stereo are 4096 / 4 = 1024.
        frame->dur = ai->channels != 0 ? frame->data.size() / (2u * ai->channels) : 0;
    } else if (auto ci = std::dynamic_pointer_cast<APCaptionInfo>(declared)) {
        m->ci = ci;
    } else {
        QZ_FAIL("Track %d has a record of an unknown kind", index);
    }

    // A picture's message also has an audio record, the borrowed clock; comparing the indexes
    // tells the frame's own audio from it.
    bool const audio = m->ai && m->ai->mediaIndex == frame->mediaIndex;
    quarlo::Time const time(pts, m->ai->sampleRate);
    if (m->vi) {
        // Runs before the drop decision, so pictures dropped later still feed the estimate and a
        // run of drops does not look like a lower frame rate. A zero estimate is kept out of the
        // history.
        estimator_->push(time.get(48000));
        double const estimate = estimator_->estimate_fps();
        if (estimate != 0) history_->push(estimate);
        extrapolator_->extrapolate(m, pts, history_->most_frequent());
    }

    report_drops();

    // A drop ends on the next audio block, which every track then
    // resynchronises on (on the next picture when the clock has no frames).
    bool const resyncs = placeholderClock_ ? IsClockFrame(index, frame->flags)
                                           : audio && (frame->flags & AP_FRAME_DOLBY) == 0;
    // State 0 is normal flow, 1 is dropping until a resync frame, 2 is waiting for the other
    // tracks to reach it. Say a picture finds the queue full: state 1. Further pictures are
    // dropped until audio at 96000 is queued: state 2. A picture at 95000 is still dropped, and
    // one at 96500 is queued and returns to 0. The local copy keeps the state on entry.
    int const state = dropState_;
    if (state == 1) {
        if (!resyncs) {
            return drop(held.release(), "dropped (for sync)",
                        placeholderClock_ ? "frames were dropped before it; the tracks go on together at the next picture"
                                          : "frames were dropped before it; the tracks go on together at the next "
                                            "audio block of the clock");
        }
        // Marks the first frame after the gap, so the components behind can tell that the stream
        // does not continue directly.
        m->discont = 1;
        dlog("discont %s", to_str(m).c_str());
    } else if (state == 2 && !audio && pts < resyncPts_) {
        return drop(held.release(), "dropped (for sync)",
                    qz_strfmt("frames were dropped before it; the tracks go on together from timestamp %lld",
                              static_cast<long long>(resyncPts_)));
    }

    {
        ScopeLock guard(m->lock);
        m->meta["_dropped_usec"] = static_cast<Json::Int64>(framedrops_.calc_duration().get(1000000));
    }

    // Counted before the queue hands it on: a component may take it at once.
    long long const counted = quarlo::census_units(this, m);
    quarlo::CensusAudio const sound = quarlo::census_audio(this, m);
    quarlo::MediaCensus::At const at = quarlo::census_at(m);
    quarlo::Time const soundStart = sound.samples > 0 ? quarlo::census_audio_start(m) : quarlo::Time(0, 0);
    // During a slice backlog the queue is not even tried, so frames are dropped although there may
    // be room.
    if (!backlog_ && head->Put(m, -1)) {
        // The queue owns the message now, and another thread may already have consumed it. The
        // code below therefore uses only values taken before the Put.
        held.release();
        // Accepted: from here on a picture reaches a slice or the census says
        // why not.
        if (sound.samples > 0) {
            census_.add_audio_in(index, sound.samples, sound.rate, soundStart);
        } else if (counted > 0) {
            census_.add_in(index, counted, at);
        }
        // The resync frame got through. Its time becomes the threshold below which other tracks'
        // frames are dropped, and the span stays open until one of them passes it.
        if (resyncs && state == 1 && !audio_only() && !placeholderClock_) {
            resyncPts_ = pts;
            dropState_ = 2;
        } else if (resyncs && state == 1) {
            // No other track waits for this point: the drop ends here, or
            // the next drop would stretch this span over the time between.
            SetTime("dropped_frames_until", time);
            dropState_ = 0;
        } else if (!audio && state == 2) {
            SetTime("dropped_frames_until", time);
            dropState_ = 0;
        }
        // Arms the rollover log line again once a frame has been accepted.
        rolloverLogged_ = false;
        return true;
    }

    // From state 0 this opens a new span of drops; from 1 or 2 it extends the one already open.
    SetTime(state == 0 ? "dropped_frames_start" : "dropped_frames_still", time);
    drop(held.release(), "dropped",
         backlog_ ? std::string("slice upload has fallen behind (a backlog of slices); frames are dropped until it "
                                "catches up")
                  : qz_strfmt("the live graph's input queue is full (%d frames wait): the chain does not keep up "
                              "with the input",
                              head->Count()));
    dlog("Frame dropped!");
    // Also when coming from state 2: a drop during the wait cancels that resync point, and a new
    // one must be found.
    dropState_ = 1;
    return false;
}

// Call after the last frame. Remaining drops are logged first, past the usual throttle, while the
// chain and its queue counts can still be listed.
void FrameBufferGraph::EndOfData() {
    // No frame call follows to report the last drops.
    report_drops(true);
    // The graph's own shutdown sends the end once and stops waiting for room
    // in the head queue when the graph has ended: nothing reads it then.
    Shutdown();
}
