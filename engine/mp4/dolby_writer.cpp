/*
 * Takes AC-3 and E-AC-3 frames out of a message graph and turns a slice of them into packed audio,
 * a JSON summary and, with FairPlay on, an encrypted E-AC-3 stream, stored in slots of the
 * transcode command. DolbyEncoderRouter doubles routed frames; DolbyWriter consumes those of its
 * own rendition and passes other messages on. Handle appends the frame bytes to buffers that open
 * with a tag made from the first frame's time, and can also feed an embedded DASH writer.
 * SyncCleanup stores the buffers, finishes the DASH output and resets the slice state. Init has to
 * come first, as it prepares the DASH writer.
 */
#include "mp4/dolby_writer.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <cstdio>
#include <cstring>
#include <map>

#include "captions/transcode_command.h"
#include "core/buffer.h"
#include "core/exception.h"
#include "core/mem.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "streams/adtsout.h"
#include "streams/fpencryptor.h"
#include "streams/quarlo_eac3.h"

namespace {

constexpr uint8_t kDolbyFlagDolby = 4;
// Marks a frame that the router sends on twice, once with this flag cleared and once with it set.
constexpr uint8_t kDolbyFlagRouted = 8;
constexpr char kDolbyAudioDescriptionOwner[] = "com.apple.streaming.audioDescription";

// Writes v as four bytes of seven bits each, high bits first, so that no byte has its top bit set.
// For example 300 is 2 * 128 + 44 and becomes 0, 0, 2, 44.
void dolby_put_syncsafe(uint8_t* out, size_t v) {
    if (v >= (size_t(1) << 28)) throw new Error("Unable to write an ID3 tag: %zu bytes do not fit a syncsafe size", v);
    out[0] = uint8_t((v >> 21) & 0x7F);
    out[1] = uint8_t((v >> 14) & 0x7F);
    out[2] = uint8_t((v >> 7) & 0x7F);
    out[3] = uint8_t(v & 0x7F);
}

// A QuarloMalloc copy of n bytes into slot (a filled slot is logged and
// released first) and its length.
void dolby_store(uint8_t*& slot, int32_t& length, void const* p, size_t n, char const* filled) {
    if (n > 0x7FFFFFFF) throw new Error("Unable to store a Dolby output of %zu bytes: slots hold at most 2 GB", n);
    if (slot || length) ::quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", filled);
    auto* copy = static_cast<uint8_t*>(QuarloMalloc(n + 1));
    if (n) memcpy(copy, p, n);
    copy[n] = 0;  // texts stay readable as C strings; the length leaves it out
    // Freed only after the copy is complete, so p may point into the old block. With n = 0 the
    // slot still gets a one-byte block and is not null.
    QuarloFree(slot);
    slot = copy;
    length = static_cast<int32_t>(n);
}

// A char* slot cannot bind to the uint8_t*& parameter, so a local pointer goes through dolby_store
// and is written back. If the store throws, the slot keeps its old value.
void dolby_store_text(char*& slot, int32_t& length, std::string const& text, char const* filled) {
    uint8_t* p = reinterpret_cast<uint8_t*>(slot);
    dolby_store(p, length, text.data(), text.size(), filled);
    slot = reinterpret_cast<char*>(p);
}

bool dolby_codec(int id) { return id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3; }

}  // namespace

void DolbyEncoderRouter::SyncedGraphMessageReady(GraphMessage* m) {
    if (m != nullptr && m->IsAudio() && (m->frame->flags & kDolbyFlagRouted)) {
        GraphMessage* copy = m->Copy();
        // Relies on Copy giving the copy a frame of its own; with a shared frame, m would lose the
        // flag too.
        copy->frame->flags &= static_cast<uint8_t>(~kDolbyFlagRouted);
        Put(copy);
    }
    Put(m);
}

DolbyWriter::DolbyWriter(TranscodeCommand* command, bool secondRendition, int altTrack, char const* name)
    : TrackSync(name),
      command(command),
      altTrack(altTrack),
      secondRendition(secondRendition),
      dash(command, 0, command ? command->dashKeys : nullptr, command ? command->dashKeyIds : nullptr, altTrack,
           "DashAudioWriter") {
    memcpy(fpKey, command->FPkeys[0], sizeof fpKey);
}

DolbyWriter::~DolbyWriter() = default;

bool DolbyWriter::FairPlay() const { return command->FPenabled != 0; }

void DolbyWriter::Init() {
    TrackSync::Init();
    dash.select_codec(AV_CODEC_ID_AC3);
    dash.graph = graph;
    dash.Init();
    ResetSlice();
}

// Leaves the encryptor and the DASH writer alone; both outlive the slice.
void DolbyWriter::ResetSlice() {
    packedAudio.clear();
    havePacked = false;
    fpadts.clear();
    haveFpadts = false;
    firstInfo.reset();
    lastInfo.reset();
}

void DolbyWriter::SyncedGraphMessageReady(GraphMessage* m) {
    if (m == nullptr) return;
    // Either flag is enough, but the sub-index must match: 2 for the second rendition, 1
    // otherwise. A Dolby frame of the other rendition is therefore passed on.
    bool handled = m->IsAudio() && (m->frame->flags & (kDolbyFlagDolby | kDolbyFlagRouted)) && dolby_codec(m->ai->codecID) &&
                   m->ai->mediaSubIndex == (secondRendition ? 2 : 1);
    if (!handled) {
        Put(m);
        return;
    }
    // Handled frames end here.
    quarlo::AutoRef<GraphMessage> owned;
    owned.adopt(m);
    if (!m->tm) return;
    int64_t pts = m->frame->pts;
    // pts counts from the window start, so with a window from 96000 to 192000 a pts of 95999 is
    // kept and 96000 is dropped.
    if (pts < 0 || pts >= quarlo::window_end(*m->tm) - m->tm->start) return;
    Handle(m);
}

void DolbyWriter::Handle(GraphMessage* m) {
    // Without a content key a protected DASH rendition cannot be made; the
    // HLS outputs do not need one.
    if (command->dashClear || command->dashKeys) {
        m->Incref();  // the DASH writer releases it when it passes it on
        dash.SyncedGraphMessageReady(m);
    }
    APFrame const& f = *m->frame;
    // Kept from the first frame because the summary written at cleanup describes that one.
    if (!firstInfo) firstInfo = m->ai;
    uint32_t rate = m->ai->sampleRate;
    if (rate == 0) throw new Error("DolbyWriter %s: a Dolby frame without a sample rate", name.c_str());
    int64_t time90k = ADTSOut::To90k(m->tm->start, f.pts, rate, ("DolbyWriter " + name).c_str());
    if (!havePacked) {
        packedAudio = ADTSOut::MakeTag(time90k, false, 0);
        havePacked = true;
    }
    if (m->ai->codecID == AV_CODEC_ID_EAC3) {
        // The setup is taken from the slice's first E-AC-3 frame only; later frames add just their
        // encrypted bytes.
        if (FairPlay() && !haveFpadts) {
            std::vector<uint8_t> tag = ADTSOut::MakeTag(time90k, false, 0);
            AddEc3AudioSetup(tag, f.data.bytes(), f.data.size());
            // The declared size counts the two frames written; one zero byte
            // follows them, before the first syncframe.
            dolby_put_syncsafe(tag.data() + 6, tag.size() - 10);
            tag.push_back(0);
            fpadts = std::move(tag);
            haveFpadts = true;
        }
        if (!encryptor) encryptor = std::make_shared<FPEC3Encryptor>(fpKey, command->FPiv);
        if (FairPlay() && !f.data.empty()) {
            // Encryption works in place, so it gets a copy: the clear bytes of the same frame are
            // still needed for packedAudio below.
            std::vector<uint8_t> bytes(f.data.bytes(), f.data.bytes() + f.data.size());
            encryptor->Encrypt(bytes.data(), static_cast<unsigned>(bytes.size()));
            fpadts.insert(fpadts.end(), bytes.begin(), bytes.end());
        }
        lastInfo = m->ai;
    }
    if (!f.data.empty()) packedAudio.insert(packedAudio.end(), f.data.bytes(), f.data.bytes() + f.data.size());
    lastInfo = m->ai;
}

// Appends a PRIV frame holding the audio setup to tag, but leaves the tag's own size field to the
// caller.
void DolbyWriter::AddEc3AudioSetup(std::vector<uint8_t>& tag, uint8_t const* frame, size_t size) {
    unsigned char highest = 0;
    std::vector<quarlo::eac3::StreamDataEntry> entries;
    std::map<int, quarlo::eac3::StreamDataEntry const*> independent;
    quarlo::eac3::parse_bitstream(APData(frame, size), highest, entries, independent);
    if (entries.empty()) throw new Error("Unable to describe E-AC-3 for SAMPLE-AES: the frame holds no syncframe");
    auto const& first = entries.front();
    unsigned r = 0, b = 0;
    static unsigned const kRates[3] = {48, 44, 32};
    static unsigned const kBlocks[4] = {16, 32, 48, 96};
    if (first.fscod <= 2) {
        r = kRates[first.fscod];
    } else {
        log("DolbyWriter::AddEc3AudioSetup out of spec value  %d for fscod found. resulting AudioSetup will be corrupt",
            first.fscod);
    }
    // An out-of-range code leaves r or b at 0, which makes the data rate 0 and avoids a division
    // by zero. In range, frmsiz 767 with fscod 0 and numblkscod 3 gives 768 * 48 / 96 = 384.
    if (first.numblkscod <= 3) {
        b = kBlocks[first.numblkscod];
    } else {
        log("DolbyWriter::AddEc3AudioSetup out of spec value  %d for numblkscod found. resulting AudioSetup will be "
            "corrupt",
            first.numblkscod);
    }
    // kbit/s, as in the 'dec3' box whose payload this setup is.
    unsigned dataRate = b ? ((first.frmsiz + 1u) * r / b) & 0x1FFF : 0;

    // The highest id is written in 3 bits, so there are at most eight substreams of up to 32 bits
    // each; with the 16 leading bits that is 34 bytes.
    uint8_t setup[64] = {};
    Bits w(setup, sizeof setup);
    w.Write(dataRate, 13);
    w.Write(highest, 3);
    // Ids must run from 0 to highest without a gap, since the entries carry no id and are told
    // apart by position.
    for (int id = 0; id <= highest; ++id) {
        auto it = independent.find(id);
        if (it == independent.end())
            throw new Error("Unable to describe E-AC-3 for SAMPLE-AES: independent substream %d has no description", id);
        auto const& e = *it->second;
        w.Write(e.fscod, 2);
        w.Write(e.bsid, 5);
        w.Write(0, 1);
        w.Write(e.asvc, 1);
        w.Write(e.bsmod, 3);
        w.Write(e.acmod, 3);
        w.Write(e.lfeon, 1);
        w.Write(0, 3);
        w.Write(e.num_dep_sub, 4);
        if (e.num_dep_sub > 0)
            w.Write(e.chan_loc, 9);
        else
            w.Write(0, 1);
    }
    // Rounds up to whole bytes. One substream without dependents takes 16 + 24 = 40 bits, or 5
    // bytes; with dependents the 9-bit chan_loc replaces a single bit and makes it 6.
    size_t setupLength = (w.pos + 7) / 8;

    size_t at = tag.size();
    tag.insert(tag.end(), {'P', 'R', 'I', 'V', 0, 0, 0, 0, 0, 0});
    // The 45 is the owner string with its terminating zero (37 bytes) plus the 8 bytes before the
    // setup; a 5-byte setup gives 50. The frame's own 10-byte header is not counted.
    dolby_put_syncsafe(tag.data() + at + 4, setupLength + 45);
    tag.insert(tag.end(), kDolbyAudioDescriptionOwner, kDolbyAudioDescriptionOwner + sizeof kDolbyAudioDescriptionOwner);
    tag.insert(tag.end(), {'z', 'e', 'c', '3', 0, 0, 1, static_cast<uint8_t>(setupLength)});
    tag.insert(tag.end(), setup, setup + setupLength);
}

void DolbyWriter::StoreOutputs() {
    TranscodeCommand& c = *command;
    // Shifts the track by one, so altTrack -1 uses slot 0 and altTrack 0 uses slot 1.
    int slot = altTrack + 1;
    bool two = secondRendition;
    // Both sizes are checked before either is stored, so an oversized buffer leaves the slots
    // untouched.
    if (packedAudio.size() > 0x7FFFFFFF || fpadts.size() > 0x7FFFFFFF)
        throw new Error("DolbyWriter %s: the slice's packed audio exceeds 2 GB", name.c_str());
    dolby_store(two ? c.dolby6[slot] : c.dolby[slot], two ? c.dolby6Lens[slot] : c.dolbyLens[slot], packedAudio.data(),
                packedAudio.size(), "!(dolbyAudio[idx] || dolbyAudioLens[idx])");
    if (haveFpadts)
        dolby_store(two ? c.FPdolby6[slot] : c.FPdolby[slot], two ? c.FPdolby6Lens[slot] : c.FPdolbyLens[slot],
                    fpadts.data(), fpadts.size(), "!(FPdolbyAudio[idx] || FPdolbyAudioLens[idx])");
}

void DolbyWriter::SyncCleanup() {
    // Resets on every way out, early returns and exceptions included, so that no bytes leak into
    // the next slice.
    struct Reset {
        DolbyWriter& w;
        ~Reset() { w.ResetSlice(); }
    } reset{*this};
    if (!havePacked) {
        // With neither packed audio nor stream info, nothing is stored and the DASH cleanup is not
        // run.
        if (!lastInfo) return;
        firstInfo = lastInfo;
        havePacked = true;
        if (FairPlay()) {
            QZ_ASSERT(!haveFpadts);
            haveFpadts = true;
        }
    }
    StoreOutputs();
    if (!firstInfo || !dolby_codec(firstInfo->codecID)) return;
    // Large enough that snprintf does not truncate, even with the longest int values.
    char text[192];
    snprintf(text, sizeof text,
             R"({"w":0,"h":0,"fps":0,"profile":"none","level":0,"srate":%d,"channels":%d,"dolby":"%s","original":%d})",
             static_cast<int>(firstInfo->sampleRate), static_cast<int>(firstInfo->channels),
             firstInfo->codecID == AV_CODEC_ID_EAC3 ? "ec3" : "ac3", altTrack);
    TranscodeCommand& c = *command;
    int slot = altTrack + 1;
    bool two = secondRendition;
    dolby_store_text(two ? c.dolby6Summaries[slot] : c.dolbySummaries[slot],
                     two ? c.dolby6SummaryLens[slot] : c.dolbySummaryLens[slot], text, "!(dolbySummaries[idx])");
    if (FairPlay())
        dolby_store_text(two ? c.FPdolby6Summaries[slot] : c.FPdolbySummaries[slot],
                         two ? c.FPdolby6SummaryLens[slot] : c.FPdolbySummaryLens[slot], text,
                         "!(FPdolbySummaries[idx])");
    if (dash.codecInfo) dash.SyncCleanup();
}
