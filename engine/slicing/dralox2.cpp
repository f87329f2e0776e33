#include "slicing/dralox2.h"

#include <json/value.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/exception.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"

std::atomic<int> __sliceDurApprox__{4};

int64_t SamplesPerFullSlice(int64_t rate) {
    // In 64 bits: the product of a 32-bit rate and a 32-bit length cannot
    // overflow, and every result that fits 32 bits is unchanged.
    int64_t const samples = rate * __sliceDurApprox__.load(std::memory_order_relaxed);
    return (samples + 6143) / 6144 * 6144;
}

namespace {

// How far behind the newest message processing runs, and how long the
// history of processed messages is.
constexpr int64_t kDelay = 0xC000;
// Audio this close to a window's bounds is repeated in it as padding.
constexpr int64_t kPadding = 0x6000;

int64_t pts_of(GraphMessage const* m) { return m->GetPts().count(); }
int64_t dur_of(GraphMessage const* m) { return m->GetDur().count(); }

bool is_text_caption(GraphMessage const* m) { return m->IsCaption() && m->ci->subtype != 1; }

bool has_break_flags(GraphMessage const* m) { return m->discont || m->blackout || m->endVusk || m->startVusk; }

// A flagless copy of audio m stamped with marker, for padding.
GraphMessage* padding_copy(GraphMessage const* m, std::shared_ptr<APTimeMarker> const& marker) {
    GraphMessage* c = m->Copy();
    c->ClearFlags();
    c->tm = marker;
    ScopeLock guard(c->lock);
    c->meta.clear();
    return c;
}

// A decoded picture of its own video track: one a made picture may copy.
bool is_own_picture(GraphMessage const* m) {
    return m->frame && m->IsVideo() && !m->IsEncoded() && m->vi->mediaIndex == m->frame->mediaIndex &&
           m->frame->mediaIndex < 64;
}

// A picture the source did not give, copied from picture m, at the start of
// window marker: its own pixels (a stage behind may draw on a picture), no
// flags or metadata of m's, and marked made for the census.
GraphMessage* made_picture(GraphMessage const* m, std::shared_ptr<APTimeMarker> const& marker) {
    APFrame* const f = m->IsHwFrame() ? m->frame->ShallowCopy() : m->frame->Copy();
    f->SetPts(marker->start);
    f->dts = marker->start;
    f->flags = static_cast<uint8_t>(f->flags | AP_FRAME_KEY);
    // It lasts its own picture's time, within the window.
    int64_t const room = marker->end - marker->start;
    if (room > 0 && f->dur > static_cast<uint64_t>(room)) f->dur = static_cast<uint64_t>(room);
    GraphMessage* c = m->CopyWithFrame(f);
    c->ClearFlags();
    c->made = true;
    c->tm = marker;
    ScopeLock guard(c->lock);
    c->meta.clear();
    return c;
}

void release_all(std::deque<GraphMessage*>& q) {
    for (GraphMessage* m : q) m->Decref();
    q.clear();
}

void set_break_duration(GraphMessage* m, int64_t ticks) {
    ScopeLock guard(m->lock);
    m->meta["actualBreakDuration"] = static_cast<Json::Int64>(ticks);
}

}  // namespace

Dralox2::Dralox2() : TrackSync("Dralox") {}

Dralox2::~Dralox2() {
    release_all(delayQ);
    release_all(history);
    release_all(carryOver);
    if (delayed != nullptr) delayed->Decref();
    delayed = nullptr;
    ForgetPictures();
}

void Dralox2::SetInt(char const* key, long long value) {
    if (std::strcmp(key, "slice_dur_approx") == 0) {
        // A window of no length would make every message a window of its own.
        if (value <= 0 || value > INT32_MAX) {
            elog("%s: ignoring slice_dur_approx %lld, not a positive number of seconds", name.c_str(), value);
        } else {
            __sliceDurApprox__.store(static_cast<int>(value), std::memory_order_relaxed);
        }
    } else if (std::strcmp(key, "start_pause") == 0) {
        blackoutStart = 0;
    } else if (std::strcmp(key, "pts_limit_start") == 0) {
        restartPts = value;
    }
    TrackSync::SetInt(key, value);
}

bool Dralox2::QueryInt(char const* key, long long& out) {
    if (std::strcmp(key, "vuskStart") != 0) return false;
    ScopeLock guard(lock);
    if (!currentWindow) return false;
    out = currentWindow->offset;
    return true;
}

void Dralox2::Consume(GraphMessage* m) {
    // Without this the old clock's messages of one track would stay in front
    // of the new clock's until the new clock caught up with the old one.
    if (m->frame && m->ai && m->frame->mediaIndex < 64 && (get_all_tracks_mask() & (1ULL << m->frame->mediaIndex)) != 0) {
        int const stream = m->frame->mediaIndex * 4 + (m->IsDolbyOnly() ? 1 + (m->frame->mediaSubIndex == 2) : 0);
        int64_t const t = get_time(m);
        auto const it = newestHeld.find(stream);
        if (it != newestHeld.end() && t < it->second - kDelay) {
            dlog("%s: track time went back from %lld to %lld, releasing what is held", name.c_str(),
                 static_cast<long long>(it->second), static_cast<long long>(t));
            // Only the old clock's newest counts as a jump's reference for the others.
            newestHeld.clear();
            FlushHold(true);
        }
        newestHeld[stream] = t;
    }
    TrackSync::Consume(m);
}

void Dralox2::SyncedGraphMessageReady(GraphMessage* m) {
    // Queued first, so that the queue releases it even when it has no time.
    delayQ.push_back(m);
    int64_t const newest = pts_of(m);
    // Audio is the clock of the windows and arrives in order: audio further
    // back than the delay is a source that restarted its clock, not a late
    // message (a jump forward is caught when the window closes).
    if (m->IsAudio() && !m->IsDolbyOnly()) {
        if (audioInEnd != INT64_MIN && newest < audioInEnd - kDelay) JumpBack(newest);
        audioInEnd = newest + dur_of(m);
    }
    while (!delayQ.empty() && pts_of(delayQ.front()) <= newest - kDelay) ProcessFront();
    while (!history.empty() && pts_of(history.front()) <= newestProcessed - kDelay) {
        history.front()->Decref();
        history.pop_front();
    }
}

void Dralox2::ProcessFront() {
    GraphMessage* f = delayQ.front();
    // The history keeps copies of the audio for padding: once passed on, a
    // message belongs to the components behind this one, which may convert
    // its frame meanwhile. Copied before processing passes it on, kept only
    // after: a window never pads with the message that starts it.
    quarlo::AutoRef<GraphMessage> copy;
    if (f->IsAudio()) copy.adopt(f->Copy());
    int64_t const pts = pts_of(f);
    // The message stays queued while it is processed (a window's close pads
    // from the queue), with a reference of its own.
    f->Incref();
    ProcessMessage(f);
    delayQ.pop_front();
    f->Decref();
    newestProcessed = pts;
    if (copy.get() != nullptr) history.push_back(copy.release());
}

void Dralox2::JumpBack(int64_t to) {
    int64_t const from = audioInEnd;
    log("%s: timestamps jumped back from %lld to %lld, forcing discontinuity", name.c_str(),
        static_cast<long long>(from), static_cast<long long>(to));
    // Other tracks' messages of the new clock may have come first; they stay
    // queued for the new window.
    int64_t const split = to + (from - to) / 2;
    std::deque<GraphMessage*> newClock;
    std::deque<GraphMessage*> oldClock;
    for (GraphMessage* q : delayQ) (pts_of(q) < split ? newClock : oldClock).push_back(q);
    delayQ.swap(oldClock);
    try {
        while (!delayQ.empty()) ProcessFront();
    } catch (...) {
        // Queued, so that the destructor releases them.
        delayQ.insert(delayQ.end(), newClock.begin(), newClock.end());
        throw;
    }
    // Neither padding nor carried captions of the old clock belong to the new one.
    release_all(history);
    release_all(carryOver);
    noPaddingBefore = INT64_MIN;
    bool const wasOpen = windowOpen;
    // Where the old clock ends: the new clock goes on from there.
    int64_t resume = from;
    if (windowOpen) {
        if (delayed != nullptr) {
            // The window ends with the old clock's last message.
            int64_t const w0 = currentWindow->start;
            int64_t const w1 = quarlo::window_end(*currentWindow);
            int64_t const lastEnd = pts_of(delayed) + std::max<int64_t>(dur_of(delayed), 1);
            ScopeLock guard(lock);
            quarlo::move_window_end(*currentWindow, std::clamp(lastEnd, w0 + 1, w1));
        }
        resume = quarlo::window_end(*currentWindow);
        // Closed while the queue is empty: nothing of the new clock pads it.
        CloseWindow();
    }
    delayQ.swap(newClock);
    int64_t start = to;
    for (GraphMessage* q : delayQ) start = std::min(start, pts_of(q));
    // Times since the vusk and the blackout started go on across the jump.
    int64_t const shift = start - resume;
    ScopeLock guard(lock);
    if (vuskStart != -1) {
        vuskStart += shift;
        if (vuskStart == -1) --vuskStart;
    }
    if (blackoutStart != -1) {
        // The blackout's start stays a time of the new clock (above 0 when
        // it was: 0 stands for a paused start); the part before the jump is
        // carried.
        int64_t const restarted = blackoutStart > 0 ? std::max<int64_t>(start, 1) : 0;
        blackoutCarry += resume - blackoutStart + restarted - start;
        blackoutStart = restarted;
    }
    if (currentWindow) {
        currentWindow->start = start;
        quarlo::move_window_end(*currentWindow, start);
        currentWindow->offset = vuskStart;
    }
    // Within a blackout the discontinuity would end it: it stays a gap.
    if (wasOpen) delayQ.front()->discont = 1;
}

void Dralox2::Control(GraphMessage* m) {
    if (m->endVusk) {
        TrackSync::Cleanup();
        vuskStart = 0;
        windowOpen = false;
        // A restart is a stream of its own: its times are no jump.
        audioInEnd = INT64_MIN;
        noPaddingBefore = INT64_MIN;
        newestHeld.clear();
        // Cleanup has passed it on.
        delayed = nullptr;
        ForgetPictures();
    } else if (m->startVusk) {
        restartPending = true;
    }
    Put(m);
}

void Dralox2::ProcessMessage(GraphMessage* m) {
    QZ_ASSERT(!(m->IsAudio() && m->IsDolbyOnly() && has_break_flags(m)));

    if (restartPending) {
        if (!m->IsAudio() || m->IsDolbyOnly()) {
            quarlo::census_left_out(graph, m, "came before the start of the stream's slices");
            m->Decref();
            return;
        }
        dlog("%s: (re)starting vusk: %s", name.c_str(), to_str(m).c_str());
        restartPts = vuskStart = lastPts = pts_of(m);
        QZ_ASSERT(!currentWindow);
        WindowInit(*m->ai);
        restartPending = false;
    }

    // Throws for a message without audio description or frame, before
    // anything depends on it.
    int64_t pts = pts_of(m);
    int64_t const dur = dur_of(m);
    if (m->IsAudio() && !m->IsDolbyOnly() && dur > 0) lastAudioDur = std::max(lastAudioDur, dur);

    if (!currentWindow) WindowInit(*m->ai);
    std::shared_ptr<APTimeMarker> w = currentWindow;

    if (pts < w->start) {
        if (is_text_caption(m) && w->start < pts + dur && pts < w->end) {
            // The part before the window is cut off; the cue still ends
            // where it did.
            int64_t const shift = w->start - pts;
            m->frame->pts = w->start;
            m->frame->dts += shift;
            m->frame->dur -= shift;
            pts = w->start;
        } else {
            log("dropping late message: %s", to_str(m).c_str());
            quarlo::census_left_out(graph, m, "came too late for their slice window");
            m->Decref();
            return;
        }
    }

    // Cuts and vusk bookkeeping.
    bool endFlag = false;
    bool flush = false;
    bool const firstOfVusk = vuskStart == w->start;
    {
        ScopeLock guard(lock);
        if (m->endVusk) {
            if (!m->startVusk && firstOfVusk) {
                endFlag = true;
            } else if (m->blackout) {
            } else if (m->startVusk) {
                flush = firstOfVusk || blackoutStart > 0;
            }
            quarlo::move_window_end(*w, pts);
            vuskStart = -1;
        } else if (m->discont) {
            // Media lost before this message (damaged input, frames dropped
            // for a full queue) leaves a gap: the window ends on its last
            // whole frames, so that it holds no hole, and the next one starts
            // after the gap. Cut at this message, the window would hold the
            // hole and the slice writer would drop it whole.
            int64_t cut = pts;
            if (windowOpen && contentEnd > w->start && contentEnd < pts) {
                cut = std::min(contentEnd, w->end);
                cutAtGap = true;
                noPaddingBefore = pts;
                log("%s: a gap in the media from %lld to %lld: the window ends on its last frames", name.c_str(),
                    static_cast<long long>(contentEnd), static_cast<long long>(pts));
            }
            quarlo::move_window_end(*w, cut);
        }
        if (m->startVusk) {
            quarlo::move_window_end(*w, pts);
            vuskStart = pts;
            sliceCounter = 0;
        }
    }

    // Blackout.
    bool emitFlush = false;
    if (m->blackout && blackoutStart == -1) {
        blackoutStart = pts;
        blackoutCarry = 0;
        emitFlush = true;
    } else if (m->discont) {
        if (m->blackout) {
            emitFlush = m->endVusk != 0;
            endFlag = endFlag || m->endVusk;
        } else if (blackoutStart != -1) {
            set_break_duration(m, pts - blackoutStart + blackoutCarry);
            blackoutStart = -1;
            blackoutCarry = 0;
            // The end of a blackout is no discontinuity of its own.
            if (!m->endVusk) m->discont = 0;
        }
    }
    if (has_break_flags(m)) {
        log("discont: %d blackout: %d endVusk: %d startVusk: %d", m->discont, m->blackout, m->endVusk, m->startVusk);
        // The cut falls inside an audio frame at most once per side.
        if (graph != nullptr && lastAudioDur > 0 && m->ai && m->ai->sampleRate != 0) {
            graph->census_.allow_cut(quarlo::MediaCensus::audio_units(lastAudioDur, m->ai->sampleRate));
        }
    }

    bool const suppressed = blackoutStart != -1 || vuskStart == -1;

    // The last message before the cut carries the cut.
    if ((m->discont || m->endVusk) && delayed != nullptr && !flush) {
        if (m->discont) delayed->discont = 1;
        if (m->endVusk) delayed->endVusk = 1;
        if (suppressed) {
            Json::Value const meta = m->GetMeta();
            ScopeLock guard(delayed->lock);
            UpdateJSONDict(delayed->meta, meta);
        }
        m->discont = m->endVusk = m->startVusk = 0;
    } else if (flush && delayed != nullptr) {
        // The flush below ends the vusk; the message that ends the slice
        // says so too. It is marked now because the close passes it on.
        delayed->endVusk = 1;
        delayed->discont = 1;
    }

    if (windowOpen && pts >= w->end) {
        // The audio clock ran on into the next window when the newest audio
        // processed reaches the end of this one.
        bool const clockRanOn = !history.empty() && pts_of(history.back()) + dur_of(history.back()) >= w->end;
        // Pictures that reach the window's end (audio over, video going on)
        // leave nothing between this window and the next one either.
        bool const filled = contentEnd >= w->end;
        bool restart = true;
        if (nonPadding == 0 && delayed == nullptr) {
            // Nothing was stamped with this window yet (the first window,
            // cut before its first message): closing it would pass on a
            // slice of padding alone. It starts again at this message.
            windowOpen = false;
        } else {
            bool const afterGap = cutAtGap;
            CloseWindow();
            w = currentWindow;
            // A window that ended off the first message after it (after a
            // cut between the audio blocks) is followed without a gap: the
            // next one begins where it ended, when that still takes in this
            // message. A gap stays only where the clock stopped or jumped,
            // or where media was lost.
            restart = afterGap || !(clockRanOn || filled) || pts >= w->end + samplesPerSlice;
        }
        if (pts > w->end + samplesPerSlice) {
            log("empty slice(s), forcing discontinuity instead");
            if (!m->discont) m->discont = 1;
            restart = true;
        }
        if (restart) {
            ScopeLock guard(lock);
            w->end = pts;
        }
    }

    if (flush) {
        log("flushing dralox");
        if (delayed != nullptr) {
            delayed->endVusk = 1;
            delayed->discont = 1;
            PassDelayed();
        }
        GraphMessage* f = FlushMessage();
        f->endVusk = 1;
        Json::Value const meta = m->GetMeta();
        if (meta.isObject() && meta.isMember("actualBreakDuration")) {
            f->meta["actualBreakDuration"] = meta["actualBreakDuration"];
        }
        Put(f);
        m->discont = m->endVusk = m->startVusk = 0;
    }

    if (!windowOpen && !suppressed) StartWindow(w->end);

    lastPts = pts;

    if (windowOpen && !suppressed && pts < w->end) {
        if (is_text_caption(m) && pts + dur > w->end) carryOver.push_back(m->Copy());
        if ((m->IsAudio() && !m->IsDolbyOnly()) || m->IsVideo()) {
            contentEnd = std::max(contentEnd, pts + std::max<int64_t>(dur, 1));
        }
        ++nonPadding;
        m->tm = currentWindow;
        if (is_own_picture(m)) {
            int const index = m->frame->mediaIndex;
            picturesInWindow |= 1ULL << index;
            // Kept as it is now: once passed on, the picture belongs to the
            // stages behind.
            GraphMessage*& kept = lastPicture[index];
            if (kept != nullptr) kept->Decref();
            kept = m->ShallowCopy();
        }
        DelayPut(m);
    } else {
        PassDelayed();
        // Between windows: a break, a blackout or the time before slicing starts.
        quarlo::census_left_out(graph, m, "fell in a break or outside the slice windows");
        m->Decref();
    }

    if (emitFlush) {
        PassDelayed();
        GraphMessage* f = FlushMessage();
        f->endVusk = endFlag ? 1 : 0;
        set_break_duration(f, lastPts - blackoutStart + blackoutCarry);
        Put(f);
    }
}

void Dralox2::WindowInit(APAudioCodecInfo const& ai) {
    {
        ScopeLock guard(lock);
        if (samplesPerSlice == 0) samplesPerSlice = SamplesPerFullSlice(ai.sampleRate);
        currentWindow = std::make_shared<APTimeMarker>();
        currentWindow->sliceNumber = sliceCounter++;
    }
    StartWindow(restartPts);
    // Started paused: no window until a discontinuity ends the pause.
    if (blackoutStart == 0) windowOpen = false;
}

void Dralox2::StartWindow(int64_t start) {
    dlog("Starting slice at %lld ms", static_cast<long long>(start / 48));
    {
        ScopeLock guard(lock);
        currentWindow->start = start;
        currentWindow->end = start + samplesPerSlice;
        currentWindow->offset = vuskStart;
        currentWindow->blackoutSlice = false;
    }
    nonPadding = 0;
    picturesInWindow = 0;
    contentEnd = INT64_MIN;
    cutAtGap = false;
    int64_t const from = start - kPadding;
    for (GraphMessage* h : history) {
        if (!h->IsAudio()) continue;
        int64_t const pts = pts_of(h);
        if (pts < noPaddingBefore) continue;
        if (pts >= from || pts + dur_of(h) >= from) DelayPut(padding_copy(h, currentWindow));
    }
    for (GraphMessage* c : carryOver) {
        ++nonPadding;
        c->ClearFlags();
        c->tm = currentWindow;
        DelayPut(c);
    }
    carryOver.clear();
    windowOpen = true;
}

void Dralox2::CloseWindow() {
    size_t held = 0;
    for (auto const& [key, queue] : hold) held += queue.size();
    dlog("finished slice. %d non-padding frames. HoldQ size: %lu inQ size: %d delayQ size: %lu history size: %lu",
         nonPadding, static_cast<unsigned long>(held), inQ != nullptr ? inQ->Count() : 0,
         static_cast<unsigned long>(delayQ.size()), static_cast<unsigned long>(history.size()));
    std::shared_ptr<APTimeMarker> const closing = currentWindow;
    FillPictures(closing);
    std::shared_ptr<APTimeMarker> next(closing->Copy());
    // Audio after a gap does not pad the window that ends before it.
    int64_t const until = cutAtGap ? INT64_MIN : closing->end + kPadding;
    cutAtGap = false;
    for (GraphMessage* d : delayQ) {
        if (d->IsAudio() && pts_of(d) < until) DelayPut(padding_copy(d, closing));
    }
    windowOpen = false;
    QZ_ASSERT(closing->end - closing->start <= samplesPerSlice);
    {
        ScopeLock guard(lock);
        currentWindow = next;
        next->sliceNumber = sliceCounter++;
    }
    PassDelayed();
}

void Dralox2::FillPictures(std::shared_ptr<APTimeMarker> const& closing) {
    if (nonPadding == 0) return;
    // The picture to stand in for each video track: its last one before the
    // window or, where none came yet (pictures that begin late), its first
    // one after it, still waiting here.
    std::map<int, GraphMessage const*> from;
    for (auto const& [index, kept] : lastPicture) from[index] = kept;
    auto const upcoming = [&](GraphMessage const* q) {
        if (!is_own_picture(q)) return;
        GraphMessage const*& f = from[q->frame->mediaIndex];
        if (f == nullptr || (!lastPicture.count(q->frame->mediaIndex) && pts_of(q) < pts_of(f))) f = q;
    };
    for (GraphMessage const* q : delayQ) upcoming(q);
    for (auto const& [key, queue] : hold) {
        if (!queue.empty()) upcoming(queue.front());
    }
    for (auto const& [index, picture] : from) {
        uint64_t const bit = 1ULL << index;
        if ((picturesInWindow & bit) != 0 || picture == nullptr) {
            madeBefore &= ~bit;
            continue;
        }
        // Logged where a run of such windows begins.
        if ((madeBefore & bit) == 0) {
            log("%s: no picture of track %d from %lld: its windows carry one made of the picture at %lld", name.c_str(),
                index, static_cast<long long>(closing->start), static_cast<long long>(pts_of(picture)));
        }
        madeBefore |= bit;
        DelayPut(made_picture(picture, closing));
        picturesInWindow |= bit;
    }
}

void Dralox2::ForgetPictures() {
    for (auto& [index, kept] : lastPicture) kept->Decref();
    lastPicture.clear();
    madeBefore = 0;
}

void Dralox2::DelayPut(GraphMessage* m) {
    PassDelayed();
    delayed = m;
}

void Dralox2::PassDelayed() {
    if (delayed == nullptr) return;
    GraphMessage* m = delayed;
    delayed = nullptr;
    Put(m);
}

void Dralox2::SyncCleanup() {
    while (!delayQ.empty()) ProcessFront();

    if (windowOpen) {
        std::shared_ptr<APTimeMarker> const w = currentWindow;
        // The window's last audio: the last message, or the newest audio
        // processed into the window when a picture came after it.
        GraphMessage const* audio = delayed != nullptr && delayed->IsAudio() ? delayed : nullptr;
        bool const suppressed = blackoutStart != -1 || vuskStart == -1;
        if (audio == nullptr && delayed != nullptr && !history.empty() && !suppressed) {
            GraphMessage const* h = history.back();
            if (!h->IsDolbyOnly() && pts_of(h) >= w->start && pts_of(h) < w->end) audio = h;
        }
        int64_t audioEnd = INT64_MIN;
        if (audio != nullptr) {
            int64_t const pts = pts_of(audio);
            audioEnd = pts + dur_of(audio);
            if (pts < w->start || audioEnd > w->end) {
                // Audio that runs past the window opens one more window. The
                // copy kept for padding has had its flags applied already.
                GraphMessage* c = audio->Copy();
                if (audio != delayed) c->ClearFlags();
                CloseWindow();
                ProcessMessage(c);
            }
        }
        if (windowOpen) {
            if (delayed != nullptr) {
                int64_t const dur = dur_of(delayed);
                ScopeLock guard(lock);
                // The last window ends with the last message, and holds its
                // last audio whole: nothing the source gave is cut off.
                quarlo::move_window_end(*currentWindow,
                                        std::max(pts_of(delayed) + (dur == 0 ? 1 : dur), audioEnd));
            }
            CloseWindow();
        }
    }

    {
        ScopeLock guard(lock);
        currentWindow.reset();
    }
    PassDelayed();
    release_all(history);
    // Captions carried past the last window have no window to go to.
    release_all(carryOver);
    ForgetPictures();

    if (blackoutStart != -1 && lastMessage != nullptr) set_break_duration(lastMessage, lastPts - blackoutStart + blackoutCarry);
}
