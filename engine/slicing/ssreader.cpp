/*
 * Reads a slice in two stages. The constructors run ReadHeaders, which gathers the track
 * descriptions and the time marker and stops with the first frame kept in pendingFrame. Main then
 * passes frames one at a time through Emit, which rebases their times and attaches the description
 * of their track. Captions of subtype 1 wait in heldCaptions, because RetimeCaptions spaces them
 * by the frame rate that NoteVideo works out from the pictures. Main therefore sends them after
 * the other frames and ends with the shutdown message.
 */
#include "slicing/ssreader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "captions/captionparser.h"
#include "core/exception.h"
#include "media/aplofile.h"
#include "media/slicehelper.h"

namespace {

// The frame-rate estimate's time base (flicks).
constexpr long long kFlicks = 705600000;

// Differences of times read from outside input: wrap instead of overflowing.
int64_t wrap_sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

// Narrows a 128-bit result by stopping at the nearest 64-bit limit, where wrap_sub would wrap
// round.
int64_t clamp64(__int128 v) {
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Sets both times together, so a re-timed caption keeps no dts from its old place.
void set_time(GraphMessage* m, int64_t t) { m->frame->pts = m->frame->dts = t; }

}  // namespace

SSReader::SSReader(MediaIndexProvider& provider, char const* path, char const* name)
    : QuarloComponent(name), path(path != nullptr ? path : "") {
    try {
        reader = std::make_unique<APFileReader>(this->path.c_str());
    } catch (Error* e) {
        // The error arrives as a pointer, so it is deleted here before a new one with the path is
        // raised.
        delete e;
        QZ_FAIL("Unable to open slice file. %s", this->path.c_str());
    }
    ReadHeaders(provider);
}

SSReader::SSReader(MediaIndexProvider& provider, unsigned char const* data, size_t size, char const* name)
    : QuarloComponent(name) {
    // The memory reader is given an unsigned int; without this check a size of 4294967297 would be
    // cast to 1.
    if (size > UINT_MAX) QZ_FAIL("Slice of %zu bytes is too large to read", size);
    reader = std::make_unique<APMemoryReader>(data, static_cast<unsigned int>(size), false);
    ReadHeaders(provider);
}

// Each held message carries one reference owned by its list. Main takes a message off the list
// before passing it on, so what is left here was not sent.
SSReader::~SSReader() {
    for (auto& [id, list] : heldCaptions) {
        for (GraphMessage* m : list) m->Decref();
    }
}

std::unique_ptr<APBase> SSReader::Next() {
    try {
        return std::unique_ptr<APBase>(reader->NextObject());
    } catch (std::runtime_error const& e) {
        // The codec maps refuse numbers they do not know.
        QZ_FAIL("Unable to read slice. %s", e.what());
    }
}

// Reads up to the first frame, or to the end when there is none. Descriptions must come before
// that frame: Main skips later records that are not frames. A repeated header for the same index
// replaces the earlier one, but primaryAudio stays with the first audio header met.
void SSReader::ReadHeaders(MediaIndexProvider& provider) {
    while (std::unique_ptr<APBase> record = Next()) {
        switch (record->type) {
            case AP_TYPE_HEADER:
                haveHeader = true;
                break;
            case AP_TYPE_VIDEO_CODEC_INFO: {
                std::shared_ptr<APVideoCodecInfo> vi(static_cast<APVideoCodecInfo*>(record.release()));
                provider.note(vi->mediaIndex, MediaIndexProvider::E_VIDEO_TRACK);
                trackInfos[vi->mediaIndex] = vi;
                break;
            }
            case AP_TYPE_AUDIO_CODEC_INFO: {
                std::shared_ptr<APAudioCodecInfo> ai(static_cast<APAudioCodecInfo*>(record.release()));
                // Every time of the slice is counted in samples of its audio.
                if (ai->sampleRate == 0) {
                    QZ_FAIL("Unable to read slice. The audio track %d has a sample rate of 0", static_cast<int>(ai->mediaIndex));
                }
                if (!primaryAudio) primaryAudio = ai;
                // The three kinds of audio header can share one media index, so they go into
                // separate maps; in a single map a sub-track would overwrite the track it belongs
                // to. Other sub-indexes are not stored.
                if (ai->mediaSubIndex == 0) {
                    provider.note_subtrack(ai->mediaIndex, MediaIndexProvider::E_AUDIO_TRACK);
                    trackInfos[ai->mediaIndex] = ai;
                } else if (ai->mediaSubIndex == 1) {
                    provider.note_subtrack(ai->mediaIndex, MediaIndexProvider::E_AUDIO_TRACK);
                    multiSubTracks[ai->mediaIndex] = ai;
                } else if (ai->mediaSubIndex == 2) {
                    provider.note_subtrack(ai->mediaIndex, MediaIndexProvider::E_AUDIO_TRACK);
                    twoChannelSubTracks[ai->mediaIndex] = ai;
                }
                break;
            }
            case AP_TYPE_TIME_MARKER:
                marker.reset(static_cast<APTimeMarker*>(record.release()));
                break;
            case AP_TYPE_CAPTION_INFO: {
                std::shared_ptr<APCaptionInfo> ci(static_cast<APCaptionInfo*>(record.release()));
                provider.note(ci->mediaIndex, ci->subtype == 1 ? MediaIndexProvider::E_CAPTION_TRACK
                                                               : MediaIndexProvider::E_SUBTITLE_TRACK);
                trackInfos[ci->mediaIndex] = ci;
                break;
            }
            case AP_TYPE_TIMED_METADATA_INFO: {
                std::shared_ptr<APTimedMetadataInfo> ti(static_cast<APTimedMetadataInfo*>(record.release()));
                trackInfos[ti->mediaIndex] = ti;
                provider.note(ti->mediaIndex, MediaIndexProvider::E_TIMED_METADATA_TRACK);
                break;
            }
            case AP_TYPE_FRAME:
                pendingFrame.reset(static_cast<APFrame*>(record.release()));
                break;
            default:
                break;
        }
        // The breaks above leave only the switch; this one ends the loop once a frame is waiting.
        if (pendingFrame) break;
    }
    if (!primaryAudio) {
        // Every message needs an audio clock: a slice without audio is read
        // at 48 kHz on a track of its own.
        primaryAudio = std::make_shared<APAudioCodecInfo>();
        // This description is not entered in trackInfos, so it serves as a clock and gives no
        // frame a track.
        primaryAudio->mediaIndex = 255;
        primaryAudio->codecID = 0;
        primaryAudio->channels = 1;
        primaryAudio->sampleRate = 48000;
        primaryAudio->sampleFormat = 1;
    }
}

void SSReader::Main() {
    while (pendingFrame) {
        if (GraphMessage* in = Get(-1)) {
            // Halting ends the reading of frames, but the captions held so far and the shutdown
            // message below still go out.
            if (in->halting) {
                in->Decref();
                break;
            }
            Put(in);
        }
        // The move leaves pendingFrame empty, so the outer loop ends when the search below finds
        // no further frame.
        Emit(std::move(pendingFrame));
        while (std::unique_ptr<APBase> record = Next()) {
            if (record->type == AP_TYPE_FRAME) {
                pendingFrame.reset(static_cast<APFrame*>(record.release()));
                break;
            }
        }
    }
    // With 8 such frames, Emit has named 5 and this line reports the other 3.
    if (headerlessFrames > kNamedHeaderlessFrames) {
        log("missing track header for %llu more frames, dropped",
            static_cast<unsigned long long>(headerlessFrames - kNamedHeaderlessFrames));
    }
    // Must follow the last Emit, since each picture can still change frameRate.
    RetimeCaptions();
    for (auto& [id, list] : heldCaptions) {
        while (!list.empty()) {
            GraphMessage* m = list.front();
            // Taken off the list before Put, so that the destructor cannot release a message
            // already handed on.
            list.pop_front();
            Put(m);
        }
    }
    Put(ShutdownMessage());
}

// Estimates the frame rate from the span of the dts values seen so far, divided by the number of
// intervals between pictures. Using the lowest and highest dts makes the result independent of the
// order in which pictures arrive.
void SSReader::NoteVideo(APFrame const& f) {
    ++videoFrames;
    minDts = std::min(minDts, f.dts);
    maxDts = std::max(maxDts, f.dts);
    minPts = std::min(minPts, f.pts);
    maxPts = std::max(maxPts, f.pts);
    // Noted for the first picture before the window only: a hostile slice
    // may hold nothing else.
    if (f.pts < 0 && ++picturesBeforeWindow == 1) QZ_ASSERT(f.pts >= 0);
    // One picture gives no interval, and the division below would be by zero.
    if (videoFrames < 2 || primaryAudio->sampleRate == 0) return;
    double const seconds = (static_cast<double>(maxDts) - static_cast<double>(minDts)) / primaryAudio->sampleRate;
    // For example, 61 pictures with dts from 0 to 96000 at 48000 Hz span 2 s in 60 intervals,
    // which gives 23520000 flicks, a thirtieth of a second.
    double const duration = std::round(static_cast<double>(kFlicks) * seconds / static_cast<double>(videoFrames - 1));
    // Pictures that all share one dts give 0 and leave the previous estimate standing. The upper
    // bound keeps the value well inside the range of the cast below.
    if (!(duration > 0 && duration < 1e15)) return;
    double const fps = FindFPS(static_cast<long long>(duration), 0, kFlicks);
    if (fps > 0) frameRate = fps;
}

void SSReader::Emit(std::unique_ptr<APFrame> frame) {
    quarlo::AutoRef<GraphMessage> m;
    m.adopt(new GraphMessage());
    // The frame object does not move when the message takes it over below, so f stays valid.
    APFrame& f = *frame;
    m.get()->frame.reset(frame.release());
    // Frame times count from the window's start: without one they mean nothing.
    if (!marker) QZ_FAIL("Unable to read slice. It has frames but no time marker");
    // With a marker starting at 96000, a frame at 97024 becomes 1024; one before the window
    // becomes negative.
    f.dts = wrap_sub(f.dts, marker->start);
    f.pts = wrap_sub(f.pts, marker->start);
    // Whoever takes the frame may count to its end.
    int64_t end = 0;
    // The first test must come first: it makes the cast of dur in the second one exact.
    if (f.dur > static_cast<uint64_t>(INT64_MAX) || __builtin_add_overflow(f.pts, static_cast<int64_t>(f.dur), &end)) {
        QZ_FAIL("Unable to read slice. The frame at %lld of track %d with duration %llu runs past the time range",
                static_cast<long long>(f.pts), static_cast<int>(f.mediaIndex), static_cast<unsigned long long>(f.dur));
    }
    // The default clock for all kinds of frame; the audio case below replaces it with the track's
    // own description.
    m.get()->ai = primaryAudio;
    m.get()->tm = marker;

    auto const info = trackInfos.find(f.mediaIndex);
    if (info == trackInfos.end()) {
        // A hostile slice may hold nothing but such frames: the first few
        // are named, the rest counted once the slice is read.
        if (++headerlessFrames <= kNamedHeaderlessFrames) {
            log("missing track header for track: %d", static_cast<int>(f.mediaIndex));
        }
        return;
    }
    switch (info->second->type) {
        case AP_TYPE_VIDEO_CODEC_INFO:
            m.get()->vi = std::static_pointer_cast<APVideoCodecInfo>(info->second);
            NoteVideo(f);
            break;
        case AP_TYPE_AUDIO_CODEC_INFO:
            // A Dolby frame reaches this point only if trackInfos has an audio entry for its media
            // index; a sub-track header alone is not enough, and the frame would be dropped above.
            if ((f.flags & AP_FRAME_DOLBY) == 0) {
                m.get()->ai = std::static_pointer_cast<APAudioCodecInfo>(info->second);
            } else if (f.mediaSubIndex == 0 || f.mediaSubIndex == 1) {
                auto const sub = multiSubTracks.find(f.mediaIndex);
                if (sub == multiSubTracks.end()) QZ_FAIL("missing multi sub track header for track: %d", f.mediaIndex);
                m.get()->ai = sub->second;
                // Sub-index 0 is folded into 1, because SSWriter counts a Dolby frame with any
                // sub-index but 1 or 2 as lost and refuses the slice.
                f.mediaSubIndex = 1;
            } else if (f.mediaSubIndex == 2) {
                auto const sub = twoChannelSubTracks.find(f.mediaIndex);
                if (sub == twoChannelSubTracks.end()) QZ_FAIL("missing 2ch sub track header for track: %d", f.mediaIndex);
                m.get()->ai = sub->second;
            } else {
                QZ_FAIL("Unknown subtrack %d:%d", f.mediaIndex, f.mediaSubIndex);
            }
            break;
        case AP_TYPE_CAPTION_INFO: {
            auto ci = std::static_pointer_cast<APCaptionInfo>(info->second);
            m.get()->ci = ci;
            // The list takes over the reference from m, and the early return keeps the message
            // from also being sent by the Put at the end.
            if (ci->subtype == 1) {
                // Re-timed at the end, once the frame rate is known.
                heldCaptions[quarlo::media_id(m.get())].push_back(m.release());
                return;
            }
            break;
        }
        case AP_TYPE_TIMED_METADATA_INFO:
            m.get()->tmi = std::static_pointer_cast<APTimedMetadataInfo>(info->second);
            break;
        default:
            break;
    }
    Put(m.release());
}

// Splits held messages into single triplets and fits them into the window, in ticks of the primary
// audio. Here n is the window's length, f one video frame and l the latest start that still leaves
// room for a frame. Without a marker or a frame rate the captions keep the times and grouping they
// were read with.
void SSReader::RetimeCaptions() {
    uint32_t const rate = primaryAudio->sampleRate;
    if (!marker || frameRate <= 0 || rate == 0 || heldCaptions.empty()) return;
    // Computed in 128 bits, since the marker's edges can lie further apart than 64 bits can hold.
    __int128 const n = static_cast<__int128>(marker->end) - marker->start;
    // The fraction is cut off: 48000 Hz at 30000/1001 frames per second gives 1601, not 1601.6.
    __int128 const f = static_cast<__int128>(static_cast<double>(rate) / frameRate);
    __int128 const l = std::max<__int128>(n - f, 0);

    for (auto& [id, list] : heldCaptions) {
        // One message per triplet, one video frame apart.
        std::list<GraphMessage*> split;
        while (!list.empty()) {
            quarlo::AutoRef<GraphMessage> held;
            held.adopt(list.front());
            list.pop_front();
            GraphMessage const* m = held.get();
            CaptionParser parser;
            parser.ParseCaptions(m->frame->data.bytes(), m->frame->data.size(), m->frame->pts);
            std::vector<quarlo::cc_data_pkt_t> kept;
            parser.get(kept, -1);
            for (size_t i = 0; i < kept.size(); ++i) {
                // The offset is worked out afresh from i, so the cut-off fraction does not add up:
                // at that rate triplet 3 lies 4804 ticks on, not 3 times 1601, which is 4803.
                int64_t const pts = clamp64(static_cast<__int128>(m->frame->pts) +
                                            static_cast<__int128>(static_cast<double>(rate) * i / frameRate));
                APFrame* cc = quarlo::make_cc_frame(*m->frame, pts, &kept[i].header, 1);
                split.push_back(m->CopyWithFrame(cc));
            }
        }
        // The list was emptied above, so a track with no kept triplets sends nothing.
        if (split.empty()) continue;

        // Back to front: none ends past the window, each a frame before the next.
        __int128 r = n;
        // With n 4800 and f 1600, triplets at 0, 1600, 3200 and 4800 move to -1600, 0, 1600 and
        // 3200. The negative time is left for the next pass to mend.
        for (auto it = split.rbegin(); it != split.rend(); ++it) {
            r = std::min<__int128>((*it)->frame->pts, r - f);
            set_time(*it, clamp64(r));
        }
        // Front to back: none before the window, each a frame after the previous.
        __int128 u = 0;
        // In the same example this pass gives 0, 1600, 3200 and 4800, which puts the last one past
        // the room left in the window.
        for (GraphMessage* m : split) {
            __int128 const v = std::max<__int128>(m->frame->pts, u);
            set_time(m, clamp64(v));
            u = v + f;
        }
        // Still too long: squeezed into [0, n - f].
        __int128 const last = split.back()->frame->pts;
        // The same four are scaled by l / last, 3200 / 4800, to 0, 1066, 2133 and 3200: closer
        // than a frame, but inside the window. Testing last first also avoids a division by zero.
        if (last > 0 && n < last + f) {
            for (GraphMessage* m : split) set_time(m, clamp64(m->frame->pts * l / last));
        }
        list = std::move(split);
    }
}

bool SSReader::QueryInt(char const* key, long long& out) {
    std::string const k = key;
    if (k == "duration") {
        // Returning false leaves out untouched, so callers must check the result before using it.
        if (!marker) return false;
        // A hostile marker may span more than the 64-bit range.
        out = clamp64(static_cast<__int128>(marker->end) - marker->start);
        return true;
    }
    if (k == "sampleRate") {
        out = primaryAudio->sampleRate;
        return true;
    }
    if (k == "channels") {
        out = primaryAudio->channels;
        return true;
    }
    if (k == "width" || k == "height") {
        // The map is ordered by media index, so the video track with the lowest index answers.
        // Without video the loop falls through to the false below.
        for (auto const& [index, info] : trackInfos) {
            if (info->type != AP_TYPE_VIDEO_CODEC_INFO) continue;
            auto const& vi = static_cast<APVideoCodecInfo const&>(*info);
            out = k == "width" ? vi.width : vi.height;
            return true;
        }
    }
    return false;
}

bool SSReader::QueryDouble(char const* key, double& out) {
    if (std::string(key) != "duration" || !marker) return false;
    // Each edge is converted before subtracting, so a huge span cannot overflow and needs no clamp
    // as in QueryInt; edges beyond 2 to the 53rd may lose their lowest digits.
    out = static_cast<double>(marker->end) - static_cast<double>(marker->start);
    return true;
}
