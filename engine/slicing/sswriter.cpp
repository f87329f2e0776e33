#include "slicing/sswriter.h"

#include <json/value.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/timecode.h"
#include "core/utils.h"
#include "media/aplofile.h"
#include "slicing/dralox2.h"

namespace {

constexpr int32_t kTXXX = 0x54585858;
constexpr int32_t kPRIV = 0x50524956;
// Audio spans closer than this count as one; a gap wider is a loss.
constexpr long long kGapTolerance = 800;

uint64_t bit_of(unsigned index) { return index < 64 ? 1ULL << index : 0; }

bool is_dolby(APFrame const& f) { return (f.flags & AP_FRAME_DOLBY) != 0; }

bool is_cea608(GraphMessage const* m) { return m->IsCaption() && m->ci->subtype == 1; }

std::string styled(Json::Value const& v) { return v.toStyledString(); }

// "%Y-%m-%dT%H:%M:%S.mmm" of a UTC time in milliseconds.
std::string utc_text(int64_t ms) {
    std::time_t const secs = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&secs, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::string(text) + qz_strfmt(".%03lld", static_cast<long long>(ms % 1000));
}

}  // namespace

// ================================================================ SSWriterSlice

SSWriterSlice::SSWriterSlice(GraphMessage const* m) : msg(new GraphMessage()) {
    QZ_ASSERT(m->tm);
    msg->tm = m->tm;
    msg->ai = m->ai;
}

SSWriterSlice::~SSWriterSlice() {
    for (GraphMessage* f : frames) f->Decref();
    if (msg != nullptr) msg->Decref();
}

GraphMessage* SSWriterSlice::release_message() {
    GraphMessage* m = msg;
    msg = nullptr;
    return m;
}

// ================================================================ SSWriter

SSWriter::SSWriter() : QuarloComponent("Mux") {}

SSWriter::~SSWriter() {
    current.reset();
    pending.clear();
    if (latencyFile != nullptr) fclose(latencyFile);
}

void SSWriter::SetInt(char const* key, long long value) {
    if (std::strcmp(key, "cms_audio_only") == 0) {
        if (value != 0) audioOnly = true;
    } else if (std::strcmp(key, "addWallclockTag") == 0) {
        if (value != 0) wallclockTag = true;
    } else if (std::strcmp(key, "addCaptured") == 0) {
        if (value != 0) capturedTag = true;
    } else if (std::strcmp(key, "filterDataChannelsMask") == 0) {
        captionParser.dataChannelMask = static_cast<uint32_t>(value);
    } else if (std::strcmp(key, "DropMalformedSlices") == 0) {
        dropMalformed = value != 0;
    } else if (std::strcmp(key, "benchmark_latency") == 0) {
        ScopeLock guard(latencyLock);
        if (latencyEnd >= 0) return;
        latencyFile = fopen("timing_log.csv", "w");
        if (latencyFile == nullptr) {
            elog("%s: unable to open timing_log.csv for writing", name.c_str());
            return;
        }
        latencyEnd = Now() + value * 1000000;
        latencyHeaderWritten = false;
    }
}

void SSWriter::SetJSON(char const* key, Json::Value const& value) {
    if (std::strcmp(key, "timed_meta") != 0) return;
    try {
        if (!value.isObject() || !value.isMember("ts")) throw std::runtime_error("no ts");
        int64_t const ts = value["ts"].asInt64();
        TimedMeta item;
        item.type = value.get("type", kTXXX).asInt();
        item.flags = static_cast<uint8_t>(value.get("flags", 0).asInt());
        item.key = value.get("key", "").asString();
        item.value = value.get("value", "").asString();
        ScopeLock guard(timedMetaLock);
        timedMeta[ts] = item;
    } catch (std::exception const&) {
        elog("Unable to set timed meta from: %s", styled(value).c_str());
    }
}

bool SSWriter::QueryInt(char const* key, long long& out) {
    if (std::strcmp(key, "secondsWritten") == 0) {
        out = static_cast<long long>(__sliceDurApprox__.load()) * slicesWritten.load(std::memory_order_relaxed);
        return true;
    }
    if (std::strcmp(key, "cc_chans_seen") == 0) {
        out = channelsSeen.load(std::memory_order_relaxed);
        return true;
    }
    std::pair<char const*, std::atomic<int64_t> const*> const dropped[] = {
        {"droppedWindows", &droppedWindows}, {"droppedTicks", &droppedTicks}, {"droppedFrom", &droppedFrom}};
    for (auto const& [name, value] : dropped) {
        if (std::strcmp(key, name) != 0) continue;
        out = value->load(std::memory_order_acquire);
        return true;
    }
    return false;
}

void SSWriter::LogLatency(GraphMessage const* m) {
    ScopeLock guard(latencyLock);
    if (latencyEnd < 0) return;
    Json::Value const timing = m->GetTimingData();
    if (!timing.isObject() || !timing.isMember("_00_DolbyConditioner")) {
        QZ_FAIL("Graph message is missing timing data");
    }
    std::vector<std::string> const names = timing.getMemberNames();
    if (!latencyHeaderWritten) {
        std::string head = "type,captured,";
        for (auto const& n : names) head += n + ",";
        fprintf(latencyFile, "%s\n", head.c_str());
        latencyHeaderWritten = true;
    }
    Json::Value const meta = m->GetMeta();
    long long prev = meta.isObject() && meta["captured"].isInt64() ? meta["captured"].asInt64() : 0;
    std::string line = quarlo::media_id(m) + ",";
    for (auto const& n : names) {
        long long const t = timing[n].isInt64() ? timing[n].asInt64() : 0;
        line += std::to_string(t - prev) + ",";
        prev = t;
    }
    fprintf(latencyFile, "%s\n", line.c_str());
    if (latencyEnd < Now()) {
        latencyEnd = -1;
        fclose(latencyFile);
        latencyFile = nullptr;
    }
}

void SSWriter::Consume(GraphMessage* m) {
    quarlo::AutoRef<GraphMessage> held;
    held.adopt(m);
    LogLatency(m);
    if (!m->frame) {
        // Nothing to write: not a message of any window.
        Put(held.release());
        return;
    }

    if (!current) {
        current = std::make_shared<SSWriterSlice>(m);
        current->order = slicesMade++;
    }
    if (m->tm == current->msg->tm) {
        AddFrame(*current, held.release());
        return;
    }
    auto found = pending.find(m->tm.get());
    if (found == pending.end()) {
        QZ_ASSERT(!(m->IsVideo() && (m->frame->flags & AP_FRAME_KEY) == 0));
        auto made = std::make_shared<SSWriterSlice>(m);
        made->order = slicesMade++;
        // An earlier window of the same vusk whose first message came after
        // a later one's (pictures wait for their encoder, sound does not:
        // a window that holds pictures alone comes after the next window's
        // first sound) goes first.
        APTimeMarker const& was = *current->msg->tm;
        if (m->tm->offset == was.offset && m->tm->sliceNumber < was.sliceNumber && m->tm->start < was.start) {
            std::swap(made->order, current->order);
            pending[current->msg->tm.get()] = current;
            current = made;
            AddFrame(*current, held.release());
            return;
        }
        found = pending.emplace(m->tm.get(), made).first;
    }
    auto& slice = found->second;
    // The slice takes the message's reference; this one lasts the step.
    m->Incref();
    AddFrame(*slice, m);
    if (m->IsVideo() || audioOnly) FinishCurrentSlice(true);
}

void SSWriter::AddFrame(SSWriterSlice& s, GraphMessage* m) {
    quarlo::AutoRef<GraphMessage> held;
    held.adopt(m);
    QZ_THROW_IF(m && m->IsVideo() && !m->IsEncoded());
    APFrame const& f = *m->frame;
    bool const dolby = is_dolby(f);

    {
        ScopeLock guard(m->lock);
        if (m->meta.isObject()) {
            Json::Value const& captured = m->meta.get("captured", Json::Value());
            if (s.captured == 0 && captured.isInt64() && m->tm && f.pts >= m->tm->start) {
                s.captured = captured.asInt64();
            }
            Json::Value const& dropped = m->meta.get("_dropped_usec", Json::Value());
            if (dropped.isInt64()) s.dropped = dropped.asInt64();
        }
    }

    if (!firstAudio && m->ai) firstAudio = m->ai;
    if (!firstVideo && m->vi) firstVideo = m->vi;

    std::string const id = quarlo::media_id(m);
    if (m->IsVideo() || (m->IsAudio() && !dolby)) {
        s.timeline.push(id, f.pts, static_cast<long long>(f.dur), kGapTolerance);
        s.timelineIds.insert(id);
    }

    uint64_t const bit = bit_of(f.mediaIndex);
    if (!dolby) {
        s.seen |= bit;
    } else if (f.mediaSubIndex == 1) {
        s.seenSub1 |= bit;
    } else if (f.mediaSubIndex == 2) {
        s.seenSub2 |= bit;
    } else {
        s.seenOther |= bit;
    }

    if (!dolby) {
        if ((s.headers & bit) == 0) {
            std::shared_ptr<APBase> info;
            if (m->IsVideo()) {
                info = m->vi;
            } else if (m->IsAudio()) {
                info = m->ai;
            } else if (m->IsCaption()) {
                info = m->ci;
            } else if (m->IsTimedMetadata()) {
                // As the reader emits them: a slice read back is written again.
                info = m->tmi;
            }
            if (info) {
                s.headers |= bit;
                headerRecords[id] = info;
            }
        }
    } else if (f.mediaSubIndex == 1 || f.mediaSubIndex == 2) {
        uint64_t& mask = f.mediaSubIndex == 1 ? s.headersSub1 : s.headersSub2;
        if ((mask & bit) == 0 && m->ai) {
            mask |= bit;
            headerRecords[id] = m->ai;
        }
    }

    highestMediaIndex = std::max(highestMediaIndex, static_cast<int>(f.mediaIndex));
    s.frames.push_back(held.release());

    Json::Value meta;
    {
        ScopeLock guard(m->lock);
        if (m->meta.isObject()) m->meta.removeMember("timecode");
        meta = m->meta;
    }
    {
        ScopeLock guard(s.msg->lock);
        try {
            if (!meta.isNull()) UpdateJSONDict(s.msg->meta, meta);
            s.msg->meta["_dropped_usec"] = static_cast<Json::Int64>(s.dropped);
        } catch (std::exception const&) {
            elog("Metadata update error from %s to %s", styled(meta).c_str(), styled(s.msg->meta).c_str());
        }
    }

    // The audio in the window is summed when the slice is finished: the
    // slicer may still move the end of this window (a cut, the end of the
    // stream) while its messages are under way, and only the whole window's
    // messages come after the last move.

    if (m->discont) s.msg->discont = 1;
    if (m->endVusk) s.msg->endVusk = 1;
    if (m->startVusk) s.msg->startVusk = 1;
}

void SSWriter::SendTimedMeta(int64_t ts, char const* key, std::string const& value) {
    Json::Value item(Json::objectValue);
    item["ts"] = static_cast<Json::Int64>(ts);
    item["type"] = kTXXX;
    item["key"] = key;
    item["value"] = value;
    if (graph != nullptr) {
        graph->SetJSON("timed_meta", item);
    } else {
        SetJSON("timed_meta", item);
    }
}

bool SSWriter::FramesRefusedWithin(quarlo::Time const& from, quarlo::Time const& to) const {
    if (graph == nullptr) return false;
    for (quarlo::Timespan const& span : graph->framedrops_.spans()) {
        if (span.start <= to && span.end >= from) return true;
    }
    return false;
}

char const* SSWriter::DropMalformed(SSWriterSlice& s, int64_t start, int64_t stop) {
    char const* const malformed = "were in a slice window that had to be dropped";
    long long const number = s.msg->tm->sliceNumber;

    quarlo::Timeline::Span video(LLONG_MAX, LLONG_MIN);
    for (auto const& id : s.timelineIds) {
        if (id.rfind("v:", 0) == 0) {
            video = s.timeline.extent(id);
            break;
        }
    }
    bool const haveVideo = video.start <= video.end;
    for (auto const& id : s.timelineIds) {
        if (id.rfind("a:", 0) != 0) continue;
        auto const* spans = s.timeline.spans(id);
        bool late = haveVideo && spans != nullptr && !spans->empty() && spans->front().start > video.start + kGapTolerance;
        if (s.timeline.gaps(id, kGapTolerance) || late) {
            log("sswriter dropping slice(%lld) due to audio track gap(s): %s", number,
                s.timeline.to_str(kGapTolerance).c_str());
            return malformed;
        }
    }

    uint64_t const expected =
        graph != nullptr ? quarlo::output_audio_tracks_media_index_mask(graph->tracks_, graph->trackChanges_) : 0;
    if ((expected & ~s.headers) != 0) {
        log("sswriter dropping slice(%lld) due to missing audio tracks, expected %llu vs %llu", number,
            static_cast<unsigned long long>(expected), static_cast<unsigned long long>(s.headers));
        return malformed;
    }
    for (unsigned i = 0; i < 64; ++i) {
        if ((expected & bit_of(i)) == 0) continue;
        bool found = false;
        for (GraphMessage const* m : s.frames) {
            APFrame const& f = *m->frame;
            if (!m->IsAudio() || f.mediaIndex != i) continue;
            if (f.pts + static_cast<int64_t>(f.dur) >= start && f.pts <= stop) {
                found = true;
                break;
            }
        }
        if (!found) {
            log("sswriter dropping slice(%lld) due to missing audio within slice window", number);
            return malformed;
        }
    }
    // Under load the input refuses frames; a window whose pictures were all
    // refused would go out with sound alone, unlike every other slice of a
    // job with pictures. It goes instead: the gap before the next window
    // grows by it and is announced like any other. (A picture made to stand
    // where the source has none is no picture of the input's: lost input
    // is no gap in the source to fill.)
    bool const pictures = std::any_of(s.frames.begin(), s.frames.end(), [](GraphMessage const* m) {
        return m->IsVideo() && !m->made && m->frame && !m->frame->data.empty();
    });
    if (firstVideo && !audioOnly && !pictures) {
        auto const window = s.msg->GetSliceWindow();
        if (FramesRefusedWithin(window.first, window.second)) {
            log("sswriter dropping slice(%lld): the input refused every picture of its window", number);
            return "were in a slice window whose pictures the input refused";
        }
    }
    return nullptr;
}

void SSWriter::CarryDroppedMeta(SSWriterSlice& s, bool endsVusk) {
    // The media of a dropped slice goes, the break or cut it announced
    // stays. The delivery credits a break duration that comes in a control
    // message to the last slice it was given, which is now the one before
    // the break. The other marks ("ad_start", "ad_meta", boundaries, ...)
    // travel with the next slice: the delivery sees it begin after a gap,
    // which ends the range as the dropped slice's discontinuity would have,
    // and keys an ad start on a slice that begins a range to the one before.
    Json::Value meta;
    {
        ScopeLock guard(s.msg->lock);
        meta = s.msg->meta;
    }
    if (!meta.isObject()) return;
    // Its discontinuity ends the slice before it for the delivery's
    // boundary intervals, as it would have on the slice itself; the end of
    // a vusk (below) ends everything anyway.
    bool const discont = s.msg->discont != 0 && !endsVusk;
    if (meta.isMember("breakDuration") || discont) {
        GraphMessage* c = ControlMessage();
        if (meta.isMember("breakDuration")) c->meta["breakDuration"] = meta["breakDuration"];
        c->discont = discont ? 1 : 0;
        Put(c);
        meta.removeMember("breakDuration");
    }
    if (endsVusk) {
        // Nothing of an ended vusk belongs to the next one.
        carriedMeta = Json::Value();
        return;
    }
    // The next slice has its own capture time and dropped media.
    meta.removeMember("captured");
    meta.removeMember("_dropped_usec");
    UpdateJSONDict(carriedMeta, meta);
}

int64_t SSWriter::PicturesInWindow(SSWriterSlice const& s, int64_t start, int64_t stop) const {
    int64_t end = start;
    for (GraphMessage const* m : s.frames) {
        if (!m->IsVideo() || !m->frame || m->frame->data.empty()) continue;
        APFrame const& f = *m->frame;
        end = std::max(end, std::min(stop, f.pts + static_cast<int64_t>(f.dur)));
    }
    return end - start;
}

void SSWriter::SumAudioInWindow(SSWriterSlice& s, int64_t start, int64_t stop) const {
    s.audioInWindow = 0;
    if (!firstAudio) return;
    for (GraphMessage const* m : s.frames) {
        APFrame const& f = *m->frame;
        if (!m->IsAudio() || is_dolby(f) || f.mediaIndex != firstAudio->mediaIndex || !m->tm) continue;
        int64_t const end = f.pts + static_cast<int64_t>(f.dur);
        if (f.pts < start) {
            if (end - start > 0) s.audioInWindow += end - start;
        } else if (end <= stop) {
            s.audioInWindow += static_cast<int64_t>(f.dur);
        } else if (stop - f.pts > 0) {
            s.audioInWindow += stop - f.pts;
        }
    }
}

// The slice holds this frame: the census counts it delivered, or, when the
// window is dropped (lost names why), lost. Audio counts its time inside the
// window (a frame across the window's edge is written into both slices, and
// plays once), and of that only the samples the source gave where the
// encoder marked them: the silence it filled its frames with is not counted.
void SSWriter::CountOut(GraphMessage const* m, int64_t start, int64_t stop, char const* lost, long long slice) const {
    // A picture made where the source had none is no media of the source's.
    if (quarlo::census_made(graph, m)) {
        if (lost == nullptr) graph->census_.add_made(m->frame->mediaIndex, 1);
        return;
    }
    long long const n = quarlo::census_units(graph, m);
    if (n <= 0) return;
    APFrame const& f = *m->frame;
    if (!m->IsAudio()) {
        if (lost != nullptr) {
            quarlo::census_lost(graph, m, lost);
        } else {
            graph->census_.add_out(f.mediaIndex, n, quarlo::census_at(m), slice);
        }
        return;
    }
    int64_t const from = std::max(f.pts + quarlo::census_skipped(f), start);
    int64_t const to = std::min(f.pts + static_cast<int64_t>(std::min<uint64_t>(f.dur, INT64_MAX / 2)), stop);
    if (to <= from) return;
    long long const rate = m->ai->sampleRate;
    // Each span of samples the source gave where the encoder marked them;
    // the whole part inside the window otherwise.
    std::vector<std::pair<int64_t, int64_t>> spans;
    if (quarlo::census_given_within(f, from, to) < 0) {
        spans.emplace_back(from, to);
    } else {
        for (Json::Value const& span : f.props["given"]) {
            if (!span.isArray() || span.size() != 2 || !span[0].isInt64() || !span[1].isInt64()) continue;
            int64_t const a = std::max(from, span[0].asInt64());
            int64_t const b = std::min(to, span[1].asInt64());
            if (b > a) spans.emplace_back(a, b);
        }
    }
    for (auto const& [a, b] : spans) {
        if (lost != nullptr) {
            graph->census_.add_audio_lost(f.mediaIndex, b - a, rate, lost, quarlo::Time(a, rate), quarlo::Time(b, rate));
        } else {
            graph->census_.add_audio_out(f.mediaIndex, b - a, rate, quarlo::Time(a, rate), slice);
        }
    }
}

void SSWriter::WriteTimedMeta(APWriter& w, int64_t ts, TimedMeta const& item, int64_t offset) {
    APFrame rec;
    rec.mediaIndex = static_cast<uint8_t>(highestMediaIndex + 1);
    rec.mediaSubIndex = 0;
    rec.flags = item.flags;
    rec.dts = rec.pts = ts - offset;
    rec.dur = static_cast<uint64_t>(static_cast<int64_t>(item.type));
    std::string payload;
    if (item.type == kTXXX || item.type == kPRIV) {
        payload = item.key;
        payload.push_back('\0');
    }
    payload += item.value;
    payload.push_back('\0');
    rec.data.assign(payload.data(), payload.size());
    if (item.type == kTXXX) dlog("[TXXX ID3] key[%s] val[%s]", item.key.c_str(), item.value.c_str());
    rec.Write(&w);
}

void SSWriter::FinishCurrentSlice(bool endVuskIfLast) {
    if (!current) return;
    SSWriterSlice& s = *current;
    // Throws for a slice without marker or audio description: it has no window.
    auto const window = s.msg->GetSliceWindow();
    APTimeMarker const& tm = *s.msg->tm;
    int64_t const start = tm.start;
    int64_t const stop = tm.end;
    int64_t const offset = tm.offset;

    for (auto const& [id, record] : headerRecords) s.records.push_back(record);
    SumAudioInWindow(s, start, stop);
    int64_t const pictures = PicturesInWindow(s, start, stop);

    // The census counts what this slice holds against it: out once whoever
    // takes the slices (a broker) took it, where the job waits for that.
    long long const censusSlice = censusSlices++;
    s.msg->censusSlice = censusSlice;
    auto w = std::make_shared<APMemoryWriter>();
    s.msg->slice = w;
    w->WriteHeader();
    w->WriteTimeMarker(start - offset, stop - offset);
    for (auto const& record : s.records) record->Write(w.get());

    if (s.seen != s.headers) {
        QZ_FAIL("Tracks do not match %llu seen, %llu headers", static_cast<unsigned long long>(s.seen),
                static_cast<unsigned long long>(s.headers));
    }
    if (s.seenSub1 != s.headersSub1) {
        QZ_FAIL("Tracks do not match (subs) %llu seen, %llu headers", static_cast<unsigned long long>(s.seenSub1),
                static_cast<unsigned long long>(s.headersSub1));
    }
    if (s.seenSub2 != s.headersSub2) {
        QZ_FAIL("Tracks do not match (2ch) %llu seen, %llu headers", static_cast<unsigned long long>(s.seenSub2),
                static_cast<unsigned long long>(s.headersSub2));
    }
    if (s.seenOther != 0) {
        QZ_FAIL("Tracks lost %llu seen 0 expected", static_cast<unsigned long long>(s.seenOther));
    }

    if (wallclockTag) SendTimedMeta(start, "wallclock", utc_text(s.captured != 0 ? s.captured : Now() / 1000));
    if (capturedTag) SendTimedMeta(start + 1, "captured", std::to_string(s.captured));

    char const* const dropWhy = dropMalformed ? DropMalformed(s, start, stop) : nullptr;
    if (dropWhy != nullptr) {
        if (graph != nullptr) graph->framedrops_.dropping_whole_slice({window.first, window.second});
        for (GraphMessage const* m : s.frames) CountOut(m, start, stop, dropWhy);
        // Its media was taken and is lost: the job's end says so.
        if (droppedWindows.load(std::memory_order_relaxed) == 0) droppedFrom.store(start, std::memory_order_relaxed);
        droppedTicks.fetch_add(stop > start ? stop - start : 0, std::memory_order_relaxed);
        droppedWindows.fetch_add(1, std::memory_order_release);
        // Its media goes, the end of its vusk stays: without it the delivery
        // would put the next vusk's slices into this one and never end it.
        // A flush that ends the vusk is what the slicing component sends at
        // a blackout, and what the delivery takes as the vusk's end.
        bool const endsVusk = s.msg->endVusk || (endVuskIfLast && pending.empty());
        CarryDroppedMeta(s, endsVusk);
        StartNextSlice();
        if (endsVusk) {
            GraphMessage* f = FlushMessage();
            f->endVusk = 1;
            Put(f);
        }
        return;
    }

    {
        ScopeLock guard(timedMetaLock);
        // An item is written when a frame after it comes (below), so the
        // track is declared when one of the window's items precedes a frame;
        // items held from earlier windows are dropped, not written.
        int64_t newest = INT64_MIN;
        for (GraphMessage const* m : s.frames) newest = std::max(newest, m->frame->pts);
        auto const first = timedMeta.lower_bound(start);
        if (first != timedMeta.end() && first->first <= stop && first->first < newest) {
            APTimedMetadataInfo info;
            info.subtype = 0;
            info.mediaIndex = static_cast<uint8_t>(highestMediaIndex + 1);
            info.Write(w.get());
        }
        if (firstAudio && (s.headers & bit_of(firstAudio->mediaIndex)) == 0) firstAudio->Write(w.get());

        while (!s.frames.empty()) {
            quarlo::AutoRef<GraphMessage> held;
            held.adopt(s.frames.front());
            s.frames.pop_front();
            GraphMessage* m = held.get();
            APFrame const& f = *m->frame;

            while (!timedMeta.empty() && timedMeta.begin()->first < f.pts) {
                auto const it = timedMeta.begin();
                if (it->first < start) {
                    log("Dropping timed metadata");
                } else if (it->first <= stop) {
                    WriteTimedMeta(*w, it->first, it->second, offset);
                } else {
                    break;
                }
                timedMeta.erase(it);
            }

            if (f.data.empty()) continue;
            CountOut(m, start, stop, nullptr, censusSlice);
            APFrame rec(f);
            if (is_cea608(m)) {
                // Only the triplets of the chosen channels travel on.
                captionParser.ParseCaptions(f.data.bytes(), f.data.size(), -1);
                std::vector<quarlo::cc_data_pkt_t> kept;
                captionParser.get(kept, -1);
                channelsSeen.fetch_or(captionParser.GetCaptionChannels(), std::memory_order_relaxed);
                if (kept.empty()) {
                    rec.data = APData();
                } else if (kept.size() * 3 <= f.data.size()) {
                    rec.data.assign(reinterpret_cast<unsigned char const*>(kept.data()), kept.size() * 3);
                }
            }
            rec.dts = f.dts - offset;
            rec.pts = f.pts - offset;
            rec.Write(w.get());
        }
    }
    w->Close();

    // The media the window holds: its audio, or as far as its pictures
    // reach where the sound starts late or ends early.
    int64_t duration = s.audioInWindow != 0 ? std::max(s.audioInWindow, pictures) : stop - start;
    if (duration == 0) duration = 2048;
    s.msg->sliceDuration = static_cast<int32_t>(duration);
    if (endVuskIfLast && pending.empty()) s.msg->endVusk = 1;
    ++slicesWritten;

    long long droppedUsec = 0;
    {
        ScopeLock guard(s.msg->lock);
        Json::Value const& d = s.msg->meta["_dropped_usec"];
        if (d.isInt64()) droppedUsec = d.asInt64();
    }
    dlog("Wrote slice. discont %d blackout %d endVusk %d startVusk %d dropped %s (%llu usec)", s.msg->discont,
         s.msg->blackout, s.msg->endVusk, s.msg->startVusk,
         quarlo::to_hhmmss_ms(droppedUsec, 1000000, ":", ".").c_str(), static_cast<unsigned long long>(droppedUsec));
    if (!carriedMeta.isNull()) {
        ScopeLock guard(s.msg->lock);
        Json::Value merged = carriedMeta;
        UpdateJSONDict(merged, s.msg->meta);
        s.msg->meta = merged;
        carriedMeta = Json::Value();
    }
    s.msg->SetTimingData("firstFrameCaptured", s.captured * 1000);
    s.msg->SetTimingData("sliceCompleted", Now());
    GraphMessage* out = s.release_message();
    StartNextSlice();
    Put(out);
}

void SSWriter::StartNextSlice() {
    current.reset();
    if (pending.empty()) return;
    // The slicing component passes its windows on one after the other, so
    // the window whose messages came first is the next one. Their starts
    // need not grow: a source that restarts its clock starts its next
    // window earlier than the last one of the old clock.
    auto next = pending.begin();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->second->order < next->second->order) next = it;
    }
    current = next->second;
    pending.erase(next);
    dlog("writerQ size: %lu", static_cast<unsigned long>(pending.size()));
}

void SSWriter::Control(GraphMessage* m) {
    if (m->discont) {
        quarlo::AutoRef<GraphMessage> held;
        held.adopt(m);
        if (m->endVusk) {
            // The vusk ends here: the slicing component has passed on every
            // window of it, and the last of them holds no video when it
            // began just before the end, so none comes to finish the one
            // before it. All are written now, the last flagged as the end.
            while (current) FinishCurrentSlice(true);
        } else {
            FinishCurrentSlice(false);
        }
        held.release();
    }
    Put(m);
}

void SSWriter::Flush() {
    dlog("Writer Flush");
    while (current) FinishCurrentSlice(false);
}

void SSWriter::Cleanup() {
    while (current) FinishCurrentSlice(true);
    ScopeLock guard(latencyLock);
    if (latencyFile != nullptr) {
        fclose(latencyFile);
        latencyFile = nullptr;
    }
    latencyEnd = -1;
}
