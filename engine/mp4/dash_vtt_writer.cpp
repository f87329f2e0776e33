/*
 * Lays the subtitle cues of one slice on a gapless timeline per media index and stores an init
 * segment and a media segment for each of the request's subtitle slots. The outer writer learns
 * the slice window from the first usable timing message and routes each cue to the TrackWriter of
 * its index. There cueAtoms keeps the boxes in time order and cueTimes their start and duration,
 * and neighbours with equal times become one sample. SyncCleanup runs the stages in a fixed order,
 * since grouping gives the sample sizes, the sizes give the header offsets, and the payload total
 * gives the 'mdat' header.
 */
#include "mp4/dash_vtt_writer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "captions/transcode_command.h"
#include "captions/vtt_text.h"
#include "core/exception.h"
#include "core/mem.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "mp4/atom.h"
#include "mp4/movie_atoms.h"
#include "mp4/sample_atoms.h"

namespace {

// Subtitle slots of a request: one per media index.
constexpr int kDashVttSlots = 64;

// Cue times beyond this many ticks (about 1500 years at 48 kHz) are held
// here, so that sums and products of them cannot overflow.
constexpr int64_t kDashVttTimeLimit = int64_t(1) << 52;

// Two held values add up to at most 2^53, far inside 64 bits.
int64_t dash_vtt_clamp(int64_t t) { return std::clamp(t, -kDashVttTimeLimit, kDashVttTimeLimit); }

// Serialises one box into a zero-filled buffer of its measured size.
std::shared_ptr<Buffer> dash_vtt_box_bytes(Atom const* atom) {
    auto b = std::make_shared<Buffer>(static_cast<size_t>(atom->Size()));
    if (b->size) memset(b->data, 0, b->size);
    Bits bits(b);
    atom->Serialize(&bits);
    return b;
}

// Hands merged's bytes to a request slot. A slot that is already filled is
// reported and its bytes released before the new ones take it.
void dash_vtt_store(BufferList const& parts, uint8_t*& slot, int32_t& length, char const* filledText) {
    auto merged = parts.Merge();
    // The slot's length is a signed 32-bit number. The test comes before the slot is touched, so a
    // segment that is too large leaves the earlier contents in place.
    if (merged->size > 0x7FFFFFFF)
        throw new Error("Unable to store a WebVTT segment of %llu bytes", (unsigned long long)merged->size);
    if (slot || length) {
        ::quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", filledText);
        QuarloFree(slot);
        slot = nullptr;
    }
    length = static_cast<int32_t>(merged->size);
    slot = merged->data;
    // The slot now points at the buffer's own bytes, so the buffer has to give them up; otherwise
    // they would be released together with merged at the end of this function.
    merged->yield_custody();
}

// The keyword may stand anywhere in the line, so both "align:start" and "line:80% align:end" count
// as settings.
bool dash_vtt_has_setting_keyword(std::string const& line) {
    for (char const* k : {"region:", "vertical:", "line:", "position:", "size:", "align:"}) {
        if (line.find(k) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- TrackWriter

DashVTTWriter::TrackWriter::TrackWriter(TranscodeCommand* command, int mediaIndex, int trackNumber,
                                        long long windowStart, long long windowEnd, long long timescale)
    : command(command),
      windowStart(windowStart),
      windowEnd(windowEnd),
      timescale(timescale),
      mediaIndex(mediaIndex),
      trackNumber(trackNumber) {
    // Uses windowStart and timescale, so both have to be final when the writer is created; a
    // window learned later does not reach it.
    MakeVTTSampleEntry();
}

// The sample groups only borrow their boxes from cueAtoms, so each box is deleted once, through
// that list.
DashVTTWriter::TrackWriter::~TrackWriter() {
    FreeSamples();
    for (Atom* a : cueAtoms) delete a;
    for (Atom* a : segmentAtoms) delete a;
    for (Atom* a : initAtoms) delete a;
    // After BuildHeaders the entry hangs in the stsd box and goes with initAtoms; deleting it here
    // as well would free it twice.
    if (!sampleEntryOwned) delete sampleEntry;
}

void DashVTTWriter::TrackWriter::FreeSamples() {
    for (auto* group : samples) delete group;
    samples.clear();
}

// Every box that enters cueAtoms has to be recorded, because later lookups use operator[], which
// would quietly supply a default entry for an unknown box.
void DashVTTWriter::TrackWriter::Record(Atom* cue, int64_t start, int64_t duration) {
    cueTimes[cue] = CueWrappingInfo{start, duration};
}

void DashVTTWriter::TrackWriter::MakeVTTSampleEntry() {
    long long value = 0;
    // Converts the window start to the 90 kHz MPEG clock: 96000 ticks at 48000 Hz are 2 s, so
    // 180000. The product is formed in 128 bits so it cannot overflow, and without a timescale the
    // value stays 0.
    if (timescale > 0) value = static_cast<long long>(__int128(KnownWindowStart()) * 90000 / timescale);
    char map[64];
    snprintf(map, sizeof map, "%lld", value);
    auto* config = new WebVTTConfigurationAtom(std::string("WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:") + map);
    sampleEntry = new WVTTSampleEntryAtom(config);
    sampleEntry->data_reference_index = 0;
}

// Each field has the larger units taken out: 3723004 ms is 1 hour, 62 - 60 = 2 minutes, 3723 -
// 3720 = 3 seconds and 4 ms, so "01:02:03.004". Hours simply grow past two digits. ms must not be
// negative, or the fields would carry signs.
std::string DashVTTWriter::TrackWriter::MakeTimestamp(int64_t ms) {
    int64_t hours = ms / 3600000;
    int64_t minutes = ms / 60000 - hours * 60;
    int64_t seconds = ms / 1000 - (ms / 60000) * 60;
    char text[64];
    snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, hours, minutes, seconds,
             ms % 1000);
    return text;
}

// Splits a cue's bytes into settings and text after dropping a leading "-->". The first line
// counts as settings only if a line feed ends it and it holds a settings keyword:
// "-->align:start\nHello" gives "align:start" and "Hello", while "-->Hello\nWorld" is all text.
// Null bytes give two empty strings.
void DashVTTWriter::TrackWriter::ExtractFieldsFromCue(unsigned char const* bytes, size_t length,
                                                      std::string& settings, std::string& payload) {
    std::string text = bytes ? std::string(reinterpret_cast<char const*>(bytes), length) : std::string();
    if (text.compare(0, 3, "-->") == 0) text.erase(0, 3);
    settings.clear();
    size_t feed = text.find('\n');
    if (feed != std::string::npos && dash_vtt_has_setting_keyword(text.substr(0, feed))) {
        settings = text.substr(0, feed);
        payload = text.substr(feed + 1);
        return;
    }
    payload = text;
}

VTTCueAtom* DashVTTWriter::TrackWriter::MakeCueAtom(GraphMessage* m, int64_t start, int64_t duration,
                                                     std::string const& id) {
    std::string settings, payload;
    APData const* data = m->frame ? &m->frame->data : nullptr;
    ExtractFieldsFromCue(data ? data->bytes() : nullptr, data ? data->size() : 0, settings, payload);
    // Players write the samples back out as a WebVTT file, where a blank line
    // or a stray "-->" in the text would end the cue or start another.
    payload = quarlo::vtt_cue_text(payload);
    // The unique_ptr frees a half-built cue if a later step throws. Once released, the box belongs
    // to the caller, which puts it into cueAtoms.
    auto cue = std::make_unique<VTTCueAtom>();
    // Each call takes a new source id, while the copying overload below keeps the old one. Pieces
    // of one cue that share an id can be recognised by a player as the same cue.
    cue->source_id = new CueSourceIDAtom(static_cast<uint32_t>(nextSourceID++));
    if (!id.empty()) cue->cue_id = new CueIDAtom(id);
    // start counts ticks from the window's start: 72000 at 48000 Hz becomes 1500 ms, written
    // "00:00:01.500".
    int64_t ms = timescale > 0 ? static_cast<int64_t>(__int128(start) * 1000 / timescale) : 0;
    cue->cue_time = new CueTimeAtom(MakeTimestamp(ms));
    if (!settings.empty()) cue->settings = new CueSettingsAtom(settings);
    cue->payload = new CuePayloadAtom(reinterpret_cast<unsigned char const*>(payload.data()),
                                      static_cast<unsigned int>(payload.size()));
    Record(cue.get(), start, duration);
    return cue.release();
}

// Continues an existing box over another stretch of time, with the same source id, settings and
// text but its own start. The text went through vtt_cue_text when the first piece was made and is
// copied as it stands.
Atom* DashVTTWriter::TrackWriter::MakeCueAtom(Atom* from, int64_t start, int64_t duration) {
    auto* source = dynamic_cast<VTTCueAtom*>(from);
    // A box that is not a cue stands for silence, and silence is continued as silence.
    if (!source) return MakeEmptyCueAtom(start, duration);
    auto cue = std::make_unique<VTTCueAtom>();
    if (source->source_id) cue->source_id = new CueSourceIDAtom(source->source_id->source_ID);
    if (source->cue_id) cue->cue_id = new CueIDAtom(*source->cue_id);
    int64_t ms = timescale > 0 ? static_cast<int64_t>(__int128(start) * 1000 / timescale) : 0;
    cue->cue_time = new CueTimeAtom(MakeTimestamp(ms));
    if (source->settings && !source->settings->text.empty()) cue->settings = new CueSettingsAtom(source->settings->text);
    if (source->payload && !source->payload->text.empty()) {
        std::string const& text = source->payload->text;
        cue->payload = new CuePayloadAtom(reinterpret_cast<unsigned char const*>(text.data()),
                                          static_cast<unsigned int>(text.size()));
    }
    Record(cue.get(), start, duration);
    return cue.release();
}

// Fills time in which nothing is shown, since a gap in the samples would pull every later one
// forward.
Atom* DashVTTWriter::TrackWriter::MakeEmptyCueAtom(int64_t start, int64_t duration) {
    auto* cue = new VTTEmptyCueAtom();
    Record(cue, start, duration);
    return cue;
}

void DashVTTWriter::TrackWriter::ProcessVTTCue(GraphMessage* m) {
    int64_t pts = dash_vtt_clamp(m->frame->pts);
    int64_t dur = static_cast<int64_t>(std::min<uint64_t>(m->frame->dur, uint64_t(kDashVttTimeLimit)));
    // e is the duration left once the part before the window is cut away, not an end time. A cue
    // at -500 lasting 2000 keeps 1500 and starts at 0; one lasting 300 comes to -200 and is
    // dropped.
    int64_t e = dur + std::min<int64_t>(pts, 0);
    if (e <= 0) return;
    int64_t a = std::max<int64_t>(pts, 0);
    if (!cueAtoms.empty()) {
        QuantizeVTTCues(m, a, e);
        return;
    }
    // Pieces cover [start, start + duration): each starts where the one
    // before it ends, so the samples' durations add up to the window.
    if (pts > 0) cueAtoms.push_back(MakeEmptyCueAtom(0, a));
    cueAtoms.push_back(MakeCueAtom(m, a, e, ""));
}

// Places a cue starting at a and lasting e against the last sample. Where the two overlap, time is
// cut at their borders so that cues shown together end up in samples with identical times. Only
// the last sample is ever cut; anything before it stays as laid out.
void DashVTTWriter::TrackWriter::QuantizeVTTCues(GraphMessage* m, int64_t a, int64_t e) {
    Atom* last = cueAtoms.back();
    CueWrappingInfo& L = cueTimes[last];
    // Copied out because set_duration below changes the recorded duration, while the branches
    // still need the original end.
    int64_t const Ls = L.start, Ld = L.duration, Le = Ls + Ld;
    // The last sample: every box at the end of the list that shares L's
    // span. They are cut and continued together, or the boxes left uncut
    // would open a sample of their own and push the later ones out of time.
    std::vector<Atom*> lastSample;
    for (auto it = cueAtoms.rbegin(); it != cueAtoms.rend(); ++it) {
        CueWrappingInfo const& t = cueTimes[*it];
        if (t.start != Ls || t.duration != Ld) break;
        lastSample.insert(lastSample.begin(), *it);
    }
    auto set_duration = [&](int64_t duration) {
        for (Atom* box : lastSample) cueTimes[box].duration = duration;
    };
    // f is the new cue's end, to be compared with Le, the end of the last sample.
    int64_t const f = a + e;
    if (f <= Ls) {
        // The cue lies wholly in time already laid out: placing it would
        // need earlier boxes changed, and its pieces would run backwards.
        log("DashVTTWriter::TrackWriter[%d] - dropping a cue at %lld ending before the cue at %lld\n", trackNumber,
            (long long)a, (long long)Ls);
        return;
    }
    // Silence bridges the gap up to the new cue. A cue that starts after Le can only go on to the
    // S >= Le branch, so lastSample is not cut after this.
    if (Le < a) cueAtoms.push_back(MakeEmptyCueAtom(Le, a - Le));
    int64_t const S = std::max(a, Ls);
    // S and E describe the part still to be placed. A cue from 100 to 400 against a last sample
    // starting at 200 loses its first 100 ticks: S = 200 and E = 400 - 200 = 200.
    int64_t const E = a >= Ls ? e : f - Ls;
    auto add_new = [&](int64_t start, int64_t duration) { cueAtoms.push_back(MakeCueAtom(m, start, duration, "")); };
    auto add_copy = [&](int64_t start, int64_t duration) {
        // Copies the whole group, so cues that were already shown together stay together in the
        // new stretch.
        for (Atom* box : lastSample) cueAtoms.push_back(MakeCueAtom(box, start, duration));
    };
    if (Ls < a) {
        if (S >= Le) {
            add_new(S, E);
            return;
        }
        // The last sample now ends where the new cue starts. With a last sample from 0 to 1000 and
        // a cue from 400 to 600, it shrinks to 0-400, both are shown over 400-600, and the old one
        // alone returns for 600-1000.
        set_duration(S - Ls);
        if (f < Le) {
            add_copy(S, E);
            add_new(S, E);
            add_copy(f, Le - f);
        } else if (f == Le) {
            add_copy(S, E);
            add_new(S, E);
        } else {
            // The new cue outlasts the last sample. For 0 to 1000 against 400 to 1400, both cover
            // 400-1000 and the new one goes on alone over 1000-1400, which is E - (Le - S) = 1000
            // - 600 = 400 ticks.
            add_copy(S, Le - S);
            add_new(S, Le - S);
            add_new(Le, E - (Le - S));
        }
        return;
    }
    if (f < Le) {
        // Both start together and the new cue ends first. A cue of 300 ticks on a sample from 0 to
        // 1000 cuts that sample to 300, joins it there, and the old boxes continue for the other
        // 700.
        set_duration(E);
        add_new(S, E);
        add_copy(f, Le - f);
    } else if (f == Le) {
        // With equal spans the cue simply joins the last sample and nothing is cut.
        add_new(S, E);
    } else {
        // The new cue joins the whole last sample and then runs on alone: 1500 ticks against a
        // sample of 1000 give pieces of 1000 and 500.
        add_new(Ls, Ld);
        add_new(Le, E - Ld);
    }
}

void DashVTTWriter::TrackWriter::FillWindowWithEmptyCue() {
    // With no window learned, both bounds are -1 and the empty cue has length 0, so the writer
    // still has one sample to write.
    cueAtoms.push_back(MakeEmptyCueAtom(0, std::max<int64_t>(windowEnd - windowStart, 0)));
}

void DashVTTWriter::TrackWriter::TrimCuesToSliceWindow() {
    if (windowStart < 0 || windowEnd < 0 || windowEnd < windowStart) {
        log("DashVTTWriter::TrackWriter[%d]::TrimCuesToSliceWindow - invalid slice window detected. skipping cue "
            "trimming step\n",
            trackNumber);
        return;
    }
    int64_t const span = windowEnd - windowStart;
    for (auto it = cueAtoms.begin(); it != cueAtoms.end();) {
        CueWrappingInfo& t = cueTimes[*it];
        if (t.start < 0) {
            t.duration += t.start;
            t.start = 0;
        } else if (t.start + t.duration > span) {
            // With a span of 96000, a cue at 90000 lasting 10000 is cut to 6000. For a cue
            // starting past the span the result is negative, and the next test removes it.
            t.duration = span - t.start;
        }
        // The test for a start above 0 keeps a box at time 0 even when the window has no length,
        // so trimming does not leave the list empty in that case.
        if (t.start > 0 && t.start >= span) {
            // Wholly past the window: its duration would be negative.
            cueTimes.erase(*it);
            delete *it;
            it = cueAtoms.erase(it);
            continue;
        }
        ++it;
    }
}

// Only neighbours are compared, which is enough because QuantizeVTTCues adds boxes with the same
// span next to each other. Boxes at 0-400, 400-600, 400-600 and 600-1000 become three samples
// holding one, two and one boxes.
void DashVTTWriter::TrackWriter::CueAtomsToSamples() {
    FreeSamples();
    CueWrappingInfo previous;
    for (Atom* cue : cueAtoms) {
        CueWrappingInfo const& t = cueTimes[cue];
        if (samples.empty() || t.start != previous.start || t.duration != previous.duration)
            samples.push_back(new std::deque<Atom*>());
        samples.back()->push_back(cue);
        previous = t;
    }
}

// Closes the stretch after the last cue, so that the fragment lasts as long as the slice: cues
// ending at 60000 in a span of 96000 are followed by 36000 ticks of silence.
void DashVTTWriter::TrackWriter::FillToWindowEnd() {
    if (windowStart < 0 || windowEnd < windowStart || cueAtoms.empty()) return;
    int64_t end = 0;
    for (Atom* cue : cueAtoms) {
        CueWrappingInfo const& t = cueTimes[cue];
        end = std::max(end, t.start + t.duration);
    }
    int64_t const span = windowEnd - windowStart;
    if (end < span) cueAtoms.push_back(MakeEmptyCueAtom(end, span - end));
}

// Trimming comes first so that the end FillToWindowEnd finds is already cut to the window, and
// grouping comes last so that the added silence becomes a sample too.
void DashVTTWriter::TrackWriter::PrepareVTTAtoms() {
    TrimCuesToSliceWindow();
    FillToWindowEnd();
    CueAtomsToSamples();
    sampleDurations.clear();
    sampleSizes.clear();
    sampleCompositionOffsets.clear();
    for (auto const* group : samples) {
        uint64_t size = 0;
        // The boxes of a sample are written back to back, so its size is their sum.
        // SerializeVTTAtoms walks cueAtoms in the same order, which keeps these sizes true.
        for (Atom const* cue : *group) size += cue->Size();
        if (size > 0xFFFFFFFFu) throw new Error("Unable to write a WebVTT sample of %llu bytes", (unsigned long long)size);
        // All boxes in a group share one duration, so any of them can speak for the sample.
        sampleDurations.push_back(static_cast<uint32_t>(cueTimes[group->back()].duration));
        sampleSizes.push_back(static_cast<uint32_t>(size));
        sampleCompositionOffsets.push_back(0);
    }
}

// Needs the lists filled by PrepareVTTAtoms: trun is built from them and the data offset is
// computed from their sum.
void DashVTTWriter::TrackWriter::BuildHeaders() {
    uint32_t const track = static_cast<uint32_t>(trackNumber);

    auto* ftyp = new FTYPAtom(FourCC("iso5"), 512, 0, 0, 0, 0);
    initAtoms.push_back(ftyp);
    for (uint32_t brand : {FourCC("avc1"), FourCC("iso5"), FourCC("dsms"), FourCC("msix"), FourCC("dash"), FourCC("cmfc")})
        ftyp->AddBrand(brand);
    auto* moov = new MOOVAtom();
    initAtoms.push_back(moov);
    moov->children.push_back(new MVHDAtom(1000, 0xFFFFFFFF, 0xFFFFFFFF));
    auto* mvex = new ContainerAtom(FourCC("mvex"));
    moov->children.push_back(mvex);
    auto* trex = new TREXAtom();
    trex->track_ID = track;
    trex->default_sample_description_index = 1;
    mvex->children.push_back(trex);
    auto* trak = new ContainerAtom(FourCC("trak"));
    moov->children.push_back(trak);
    trak->children.push_back(new TKHDAtom(track, 7, 0, 0, 0, 0, -1));
    auto* mdia = new ContainerAtom(FourCC("mdia"));
    trak->children.push_back(mdia);
    auto* mdhd = new MDHDAtom(0, static_cast<uint32_t>(timescale));
    memcpy(mdhd->language, "und", 3);
    mdia->children.push_back(mdhd);
    mdia->children.push_back(new HDLRAtom(FourCC("text"), "wvtt"));
    auto* minf = new ContainerAtom(FourCC("minf"));
    mdia->children.push_back(minf);
    minf->children.push_back(new STHDAtom());
    auto* dinf = new ContainerAtom(FourCC("dinf"));
    minf->children.push_back(dinf);
    // The sample entry refers to data reference 1: the segments themselves.
    auto* dref = new DREFAtom();
    dref->children.push_back(new URLAtom());
    dinf->children.push_back(dref);
    auto* stbl = new ContainerAtom(FourCC("stbl"));
    minf->children.push_back(stbl);
    auto* stsd = new STSDAtom();
    stbl->children.push_back(stsd);
    // The flag moves ownership to the stsd box, so the destructor no longer deletes the entry, and
    // it keeps the entry from being attached twice.
    if (!sampleEntryOwned) {
        stsd->children.push_back(sampleEntry);
        sampleEntryOwned = true;
    }
    // The samples live in the fragments, so the tables of the init segment list none.
    stbl->children.push_back(new STSZAtom(&emptySizeList));
    stbl->children.push_back(new STSSAtom(&emptySizeList));
    stbl->children.push_back(new STSCAtom());
    stbl->children.push_back(new STTSAtom());
    stbl->children.push_back(new STCOAtom(&emptyOffsetList));

    auto* styp = new STYPAtom();
    styp->AddBrand(FourCC("cmfc"));
    segmentAtoms.push_back(styp);
    auto* moof = new ContainerAtom(FourCC("moof"));
    segmentAtoms.push_back(moof);
    // Fragment numbers start at 1, so slice 0 becomes fragment 1.
    moof->children.push_back(new MFHDAtom(command->sliceNumber + 1));
    auto* traf = new ContainerAtom(FourCC("traf"));
    moof->children.push_back(traf);
    auto* tfhd = new TFHDAtom(track);
    tfhd->SetDefaultSampleFlags(0x01010000);
    tfhd->SetDefaultBaseIsMoof();
    traf->children.push_back(tfhd);
    // A start past 32 bits takes the 64-bit form rather than wrapping.
    traf->children.push_back(new TFDTAtom(static_cast<uint64_t>(KnownWindowStart())));
    auto* trun = new TRUNAtom(sampleSizes.size(), &sampleSizes, &sampleDurations, &sampleCompositionOffsets);
    traf->children.push_back(trun);
    trun->setOffset(0);
    trun->setFirstSampleFlags(0x02000000);
    trun->setTrustSampleDurations(true);
    uint64_t payload = 0;
    for (uint32_t size : sampleSizes) payload += size;
    // The distance from the start of moof to the first cue byte, past the 'mdat' header. The
    // payload summed here must equal payloadTotal, because the header written later in
    // SerializeDataAtom has to be the one measured now.
    uint64_t offset = moof->Size() + MDATAtom(payload).Size();
    if (offset > 0xFFFFFFFFu) throw new Error("Unable to write a WebVTT fragment header of %llu bytes", (unsigned long long)offset);
    trun->setOffset(static_cast<uint32_t>(offset));
}

void DashVTTWriter::TrackWriter::SerializeHeaderAtoms() {
    for (Atom const* a : initAtoms) initBuffers.Append(dash_vtt_box_bytes(a));
    for (Atom const* a : segmentAtoms) segmentBuffers.Append(dash_vtt_box_bytes(a));
}

// The cues go into a list of their own because their total is needed for the 'mdat' header, which
// stands before them in the segment.
void DashVTTWriter::TrackWriter::SerializeVTTAtoms() {
    payloadTotal = 0;
    for (Atom const* cue : cueAtoms) {
        auto bytes = dash_vtt_box_bytes(cue);
        payloadTotal += bytes->size;
        cueBuffers.Append(bytes);
    }
}

// Runs after SerializeHeaderAtoms and SerializeVTTAtoms: the header has to follow moof in
// segmentBuffers, and its size comes from payloadTotal.
void DashVTTWriter::TrackWriter::SerializeDataAtom() {
    MDATAtom mdat(payloadTotal);
    segmentBuffers.Append(dash_vtt_box_bytes(&mdat));
}

void DashVTTWriter::TrackWriter::WriteInitialization() {
    // Checked before the slot arrays are indexed, as an index outside them would write beyond the
    // request's slots.
    if (mediaIndex < 0 || mediaIndex >= kDashVttSlots)
        throw new Error("Unable to store the WebVTT init segment of media index %d: there are %d slots", mediaIndex, kDashVttSlots);
    dash_vtt_store(initBuffers, command->dashVttInit[mediaIndex], command->dashVttInitLens[mediaIndex],
                   "!(cmd->dashVttInit[media_idx] || cmd->dashVttInitLens[media_idx])");
    initBuffers = BufferList();
}

void DashVTTWriter::TrackWriter::WriteSegment() {
    if (mediaIndex < 0 || mediaIndex >= kDashVttSlots)
        throw new Error("Unable to store the WebVTT segment of media index %d: there are %d slots", mediaIndex, kDashVttSlots);
    // Joins styp, moof and the 'mdat' header with the cue boxes behind them, the layout that
    // trun's offset describes.
    BufferList all;
    for (auto const& b : segmentBuffers.buffers) all.Append(b);
    for (auto const& b : cueBuffers.buffers) all.Append(b);
    dash_vtt_store(all, command->dashVtt[mediaIndex], command->dashVttLens[mediaIndex],
                   "!(cmd->dashVtt[media_idx] || cmd->dashVttLens[media_idx])");
    segmentBuffers = BufferList();
    cueBuffers = BufferList();
}

// ---------------------------------------------------------------- DashVTTWriter

DashVTTWriter::DashVTTWriter(TranscodeCommand* command) : TrackSync("DashVTTWriter"), command(command) {}

DashVTTWriter::~DashVTTWriter() { DestroyWriters(); }

// writersInOrder is the list the writers are deleted through; the map holds the same pointers for
// lookup, so both are emptied together.
void DashVTTWriter::DestroyWriters() {
    for (TrackWriter* w : writersInOrder) delete w;
    writersInOrder.clear();
    writersByIndex.clear();
}

// The new writer takes copies of the window and timescale as they stand at this moment.
DashVTTWriter::TrackWriter* DashVTTWriter::CreateWriter(int mediaIndex) {
    auto writer = std::make_unique<TrackWriter>(command, mediaIndex, quarlo::media_index_to_mp4_track_index(mediaIndex),
                                                windowStart, windowEnd, timescale);
    writersInOrder.push_back(writer.get());
    writersByIndex[mediaIndex] = writer.get();
    return writer.release();
}

void DashVTTWriter::SyncInit() {
    TrackSync::SyncInit();
    // A negative start marks the window as not yet known, so the next usable timing message sets
    // it.
    windowStart = windowEnd = -1;
}

// Each message is let go once, by Put on the normal ways out or by Decref when an error is passed
// up. A cue that is skipped here is still handed on to the rest of the graph.
void DashVTTWriter::SyncedGraphMessageReady(GraphMessage* m) {
    try {
        bool const cue = m->ci && m->frame && m->frame->mediaIndex == m->ci->mediaIndex && m->ci->subtype != 1;
        bool take = cue;
        if (cue && m->frame->mediaIndex >= kDashVttSlots) {
            log("DashVTTWriter - skipping a cue of media index %d: there are %d subtitle slots\n",
                int(m->frame->mediaIndex), kDashVttSlots);
            take = false;
        } else if (cue && dash_vtt_clamp(m->frame->pts) +
                              int64_t(std::min<uint64_t>(m->frame->dur, uint64_t(kDashVttTimeLimit))) < 0) {
            // The cue ends before the window starts.
            ::quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", "false");
            // Applies to a cue such as one at -900 lasting 800, which ends at -100. One ending
            // exactly at 0 is not caught here but dropped in ProcessVTTCue.
            Put(m);
            return;
        }
        if (m->ai && m->ai->sampleRate == 0) {
            // Times on a clock without a rate can be neither placed nor converted.
            log("DashVTTWriter - skipping a %s message with sample rate 0\n", cue ? "cue" : "timing");
            take = false;
        } else if (windowStart < 0 && m->tm && m->ai && m->tm->start >= 0) {
            // Reached only while the window is unknown, so the first message that has timing, a
            // rate and a start of 0 or more fixes it for the slice.
            int64_t end = quarlo::window_end(*m->tm);
            if (end >= m->tm->start) {
                // Set before the cue in the same message is routed, because CreateWriter hands
                // these values to a new writer for good.
                windowStart = m->tm->start;
                windowEnd = end;
                timescale = m->ai->sampleRate;
            }
        }
        if (take) {
            int const index = m->frame->mediaIndex;
            auto it = writersByIndex.find(index);
            TrackWriter* writer = it != writersByIndex.end() ? it->second : CreateWriter(index);
            writer->ProcessVTTCue(m);
        }
    } catch (...) {
        m->Decref();
        throw;
    }
    Put(m);
}

// This and the methods below each run one stage over all writers. Nothing is stored before
// WriteInitialization, so an error in an earlier stage leaves every slot of the request as it was.
void DashVTTWriter::PrepareVTTAtoms() {
    for (TrackWriter* w : writersInOrder) w->PrepareVTTAtoms();
}

void DashVTTWriter::BuildHeaders() {
    for (TrackWriter* w : writersInOrder) w->BuildHeaders();
}

void DashVTTWriter::SerializeHeaderAtoms() {
    for (TrackWriter* w : writersInOrder) w->SerializeHeaderAtoms();
}

void DashVTTWriter::SerializeVTTAtoms() {
    for (TrackWriter* w : writersInOrder) w->SerializeVTTAtoms();
}

void DashVTTWriter::SerializeDataAtom() {
    for (TrackWriter* w : writersInOrder) w->SerializeDataAtom();
}

void DashVTTWriter::WriteInitialization() {
    for (TrackWriter* w : writersInOrder) w->WriteInitialization();
}

void DashVTTWriter::WriteSegments() {
    for (TrackWriter* w : writersInOrder) w->WriteSegment();
}

void DashVTTWriter::SyncCleanup() {
    try {
        // Media indexes without a cue get a writer too, so every subtitle slot receives an init
        // segment and a media segment that lasts for the window.
        for (int index = 0; index < kDashVttSlots; ++index) {
            if (writersByIndex.count(index)) continue;
            CreateWriter(index);
        }
        // An index whose cues were all dropped shows nothing for the window,
        // like one that had none.
        for (TrackWriter* w : writersInOrder)
            if (w->cueAtoms.empty()) w->FillWindowWithEmptyCue();
        // The stages must keep this order: sizes before headers, headers and cues before the
        // 'mdat' header, and all of it before storing.
        PrepareVTTAtoms();
        BuildHeaders();
        SerializeHeaderAtoms();
        SerializeVTTAtoms();
        SerializeDataAtom();
        WriteInitialization();
        WriteSegments();
    } catch (...) {
        // The writers serve one slice only, so they are dropped after a failure just as after
        // success, and the next slice starts with none.
        DestroyWriters();
        throw;
    }
    DestroyWriters();
}
