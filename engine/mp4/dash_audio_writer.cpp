/*
 * Turns the audio frames of one slice into an init segment and a media segment and leaves both in
 * the request's slots. Each message that fits goes through Accept, which checks the framing, drops
 * any ADTS header, encrypts the payload if the slice is protected and adds it to the running
 * totals and lists. SyncCleanup then runs BuildHeaders, SerializeHeaderAtoms, SerializeDataAtom
 * and Store in that order, as each reads members the one before it filled. Reset returns the
 * shared members to their empty state between slices, and a null codecInfo marks a slice with no
 * frame yet.
 */
#include "mp4/dash_audio_writer.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "mp4/atom.h"
#include "mp4/encryption_helper.h"
#include "mp4/fmp4_h264_writer.h"
#include "mp4/iso14496.h"
#include "mp4/movie_atoms.h"
#include "mp4/sample_atoms.h"
#include "streams/adtsout.h"
#include "streams/quarlo_eac3.h"

namespace {

// The buffer is measured before the box is written, so every field that affects the box's length
// must be final by the time this is called.
std::shared_ptr<Buffer> dash_audio_box_bytes(Atom const* atom) {
    auto b = std::make_shared<Buffer>(static_cast<size_t>(atom->Size()));
    Bits bits(b);
    atom->Serialize(&bits);
    return b;
}

// Bytes of the ADTS header that opens a whole AAC frame (9 with a CRC).
size_t dash_audio_adts_header(unsigned char const* p, size_t n) {
    // The mask 0xF6 tests the rest of the sync word and the two layer bits, but leaves out the
    // MPEG version bit and the CRC bit, so 0xF0, 0xF1, 0xF8 and 0xF9 all pass. The length test
    // comes first because bytes 3 to 5 are read below.
    if (n < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0)
        throw new Error("Unable to write an AAC sample: the frame of %zu bytes has no ADTS header", n);
    size_t header = (p[1] & 1) ? 7 : 9;
    // The 13-bit length is spread over three bytes: low bits of p[3] equal to 1 give 2048, p[4] =
    // 0x20 gives 256 and p[5] = 0x5F gives 2, together 2306.
    size_t length = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
    // The declared length includes the header and must equal n, so two joined frames or trailing
    // bytes are refused. The second test stops a 7 or 8 byte frame with the CRC form, for which n
    // - header would wrap around in Accept. A frame of just a header passes and becomes an empty
    // sample.
    if (length != n || n < header)
        throw new Error("Unable to write an AAC sample: the ADTS header declares %zu bytes, the frame holds %zu", length, n);
    return header;
}

// Bytes of the AC-3 or E-AC-3 syncframe at p (its first 6 bytes present).
size_t dash_audio_syncframe_bytes(unsigned char const* p) {
    // The top five bits of byte 5 are the bitstream id, and values above 10 mean E-AC-3. Its
    // 11-bit size counts 16-bit words less one: p[2] = 0x02 and p[3] = 0xFF give 767, so 768 words
    // or 1536 bytes.
    if ((p[5] >> 3) > 10) return ((size_t(p[2] & 7) << 8 | p[3]) + 1) * 2;  // E-AC-3: frmsiz
    static unsigned const kKbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
    unsigned fscod = p[4] >> 6, code = p[4] & 0x3F;
    // Sampling code 3 is reserved, and code 37 is the last that fits the table (37 >> 1 = 18). The
    // 0 tells the caller that no size can be given.
    if (fscod == 3 || code > 37) return 0;
    // Two neighbouring codes share a bit rate and differ only at 44.1 kHz, where the odd one has
    // an extra word. Codes 28 and 29 both mean 384 kbit/s: 768 words at 48 kHz, 1152 at 32 kHz,
    // but 835 and 836 at 44.1 kHz.
    unsigned kbps = kKbps[code >> 1];
    // 16-bit words per syncframe at 48, 44.1 and 32 kHz (A/52 table 5.18).
    unsigned words = fscod == 0 ? kbps * 2 : fscod == 1 ? kbps * 320 / 147 + (code & 1) : kbps * 3;
    return size_t(words) * 2;
}

// Every syncframe of a Dolby frame must be whole: a cut one would be stored
// as a sample no decoder can read.
void dash_audio_check_syncframes(unsigned char const* p, size_t n) {
    // The loop below would let an empty frame through without a single check.
    if (n == 0) throw new Error("Unable to write a Dolby sample: the frame is empty");
    // A frame may hold several syncframes back to back. Each step moves by the declared length,
    // and since a length beyond the remaining bytes raises Error, the loop can only end with pos
    // exactly at n.
    for (size_t pos = 0; pos < n;) {
        size_t left = n - pos;
        // Six bytes are needed because dash_audio_syncframe_bytes reads up to p[5].
        if (left < 6 || p[pos] != 0x0B || p[pos + 1] != 0x77)
            throw new Error("Unable to write a Dolby sample: no syncframe at byte %zu of %zu", pos, n);
        size_t length = dash_audio_syncframe_bytes(p + pos);
        // A zero length must not reach the addition below, or pos would stand still and the loop
        // would never end.
        if (length == 0) throw new Error("Unable to write a Dolby sample: the syncframe at byte %zu has no valid size", pos);
        if (length > left)
            throw new Error("Unable to write a Dolby sample: the syncframe at byte %zu declares %zu bytes, %zu remain", pos,
                            length, left);
        pos += length;
    }
}

// Builds the protection record that goes into an encrypted sample entry: the format the entry had
// in the clear, the 'cenc' scheme and the key id. The IV size of 8 given to TENCAtom has to agree
// with the saiz and senc boxes made in BuildHeaders.
std::shared_ptr<ContainerAtom> dash_audio_sinf(char const* format, unsigned char const* kid) {
    auto sinf = std::make_shared<ContainerAtom>(FourCC("sinf"));
    sinf->children.push_back(new FRMAAtom(format));
    sinf->children.push_back(new SCHMAtom("cenc", 0x00010000, 0));
    auto* schi = new ContainerAtom(FourCC("schi"));
    sinf->children.push_back(schi);
    schi->children.push_back(new TENCAtom(kid, 8, 1));
    return sinf;
}

// The file and line reported are those of this helper, so the text is what tells the cases in
// Store apart.
void dash_audio_soft_assert(char const* text) { ::quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", text); }

}  // namespace

DashAudioWriter::DashAudioWriter(TranscodeCommand* command, int, char const* keyHex, char const* keyIdHex,
                                 int altTrack, char const* name)
    : TrackSync(name), command(command), altTrack(altTrack), codec(AV_CODEC_ID_AAC) {
    // Reset, called at the end of this constructor, already reads command->sliceNumber, so a null
    // request has to be refused first.
    if (command == nullptr) throw new Error("DashAudioWriter %s: no transcode request", name);
    // These bounds keep Slot() between 0 and 31 (altTrack 30 gives 31). The slot arrays indexed in
    // Store and the low five bits used by IVStream both depend on that.
    if (altTrack < -1 || altTrack > 30)
        throw new Error("DashAudioWriter %s: alternate track %d is outside the request's 32 audio slots", name, altTrack);
    if (keyHex != nullptr) {
        EncryptionHelper::LoadKeyAt(key, 0, keyHex);
        haveKey = true;
    }
    if (keyIdHex != nullptr) EncryptionHelper::LoadKeyAt(keyId, 0, keyIdHex);
    Reset();
}

DashAudioWriter::~DashAudioWriter() {
    ReleaseAtoms();
    // IV entries are still owned here if BuildHeaders never moved them into a senc box.
    for (auto* e : subsamples) delete e;
}

// The codec decides which messages are taken, how frames are checked, the IV stream and the slot
// arrays, so it has to be chosen before the slice's first frame and left alone until SyncCleanup
// is done.
void DashAudioWriter::select_codec(int codecId) {
    if (codecId != AV_CODEC_ID_AAC && codecId != AV_CODEC_ID_AC3 && codecId != AV_CODEC_ID_EAC3)
        throw new Error("DashAudioWriter %s: codec %d is not AAC, AC-3 or E-AC-3", name.c_str(), codecId);
    codec = codecId;
}

bool DashAudioWriter::Protected() const { return command->dashClear == 0; }

// Gives false until the first accepted frame has set codecInfo. Accept therefore fills codecInfo
// before it asks for an IV, and Store has to run before Reset.
bool DashAudioWriter::SixChannelDolby() const { return codec != AV_CODEC_ID_AAC && codecInfo && codecInfo->channels == 6; }

// The bases are 32 apart and the slot is at most 31, so the OR never touches a bit of the base:
// slot 3 gives 0x83, 0xA3 or 0xC3.
uint8_t DashAudioWriter::IVStream() const {
    uint8_t base = codec == AV_CODEC_ID_AAC ? 0x80 : SixChannelDolby() ? 0xC0 : 0xA0;
    return static_cast<uint8_t>(base | Slot());
}

// Clearing the lists after the deletes lets Reset and later the destructor both call this without
// deleting a box twice.
void DashAudioWriter::ReleaseAtoms() {
    for (auto* a : mediaAtoms) delete a;
    for (auto* a : initAtoms) delete a;
    mediaAtoms.clear();
    initAtoms.clear();
}

// Leaves the codec, the keys and both sample rates as they are. A rate that Accept corrected from
// an ADTS header therefore stays in effectiveRate for the next slice, unless SyncInit gets a
// usable answer from the graph.
void DashAudioWriter::Reset() {
    durationTicks = 0;
    sampleCount = 0;
    mediaDataSize = 0;
    frameBytes = 0;
    adtsChecked = false;
    codecInfo.reset();
    firstFrame.clear();
    distinctSizes.clear();
    distinctDurations.clear();
    durations.clear();
    sizes.clear();
    for (auto* e : subsamples) delete e;
    subsamples.clear();
    ReleaseAtoms();
    media.reset();
    init.reset();
    headerParts = std::make_shared<BufferList>();
    sampleData = std::make_shared<BufferList>();
    initParts = std::make_shared<BufferList>();
    sliceNumber = command->sliceNumber;
    baseTime = 0;
    trackId = -1;
    memset(iv, 0, sizeof iv);
}

void DashAudioWriter::SyncInit() {
    if (graph != nullptr) {
        try {
            // A zero, negative or more than 32-bit answer is ignored and the earlier rates stay.
            long long rate = graph->QueryInt("sampleRate");
            if (rate > 0 && rate <= 0xFFFFFFFFLL) sampleRate = effectiveRate = static_cast<uint32_t>(rate);
        } catch (std::exception const& e) {
            // A failed query does not end the slice, because BuildHeaders takes the codec info's
            // rate first and needs the graph's only when that is 0.
            elog("[DashAudioWriter] ERROR: failed to Query for INIT Values, %s", e.what());
        }
    }
    Reset();
}

// Takes over the caller's hold on m: each non-null message ends in either Put or Decref, not both.
// Messages of other kinds or outside the slice go straight to Put.
void DashAudioWriter::SyncedGraphMessageReady(GraphMessage* m) {
    if (m == nullptr) return;
    bool mine = m->IsAudio() &&
                (codec == AV_CODEC_ID_AAC ? m->ai->codecID == AV_CODEC_ID_AAC
                                          : (m->ai->codecID == AV_CODEC_ID_AC3 || m->ai->codecID == AV_CODEC_ID_EAC3));
    if (mine && m->tm) {
        int64_t pts = m->frame->pts;
        // pts counts from the start of the slice, so it is compared with the window's length. For
        // a window from 96000 to 192000, 0 to 95999 are taken and 96000 is left to the next slice.
        if (pts >= 0 && pts < quarlo::window_end(*m->tm) - m->tm->start) {
            try {
                Accept(m);
            } catch (...) {
                // The slice fails; the message is not passed on.
                m->Decref();
                throw;
            }
        }
    }
    Put(m);
}

// The checks on framing, size, duration and key all come before the first change to a member, so a
// frame they refuse leaves the totals and lists as they were.
void DashAudioWriter::Accept(GraphMessage* m) {
    APFrame const& f = *m->frame;
    unsigned char const* p = f.data.bytes();
    size_t n = f.data.size();
    size_t header = 0;
    if (codec == AV_CODEC_ID_AAC)
        header = dash_audio_adts_header(p, n);
    else
        dash_audio_check_syncframes(p, n);
    size_t size = n - header;
    // Sizes and durations are kept as 32-bit values for the trun and tfhd boxes, and a larger one
    // would be cut silently by the casts below.
    if (size > 0xFFFFFFFFu || f.dur > 0xFFFFFFFFu)
        throw new Error("Unable to write an audio sample of %zu bytes lasting %llu ticks", size, (unsigned long long)f.dur);
    // A missing key is no error until a frame arrives for a protected slice; a clear slice needs
    // none.
    if (Protected() && !haveKey)
        throw new Error("DashAudioWriter %s: the slice is to be protected but no content key was given", name.c_str());

    if (!codecInfo) {
        // The fragment starts at its first frame, which can begin after the
        // slice does; starting at the slice would overlap the previous one.
        baseTime = std::max<int64_t>(m->tm->start + f.pts, 0);
        // A copy is kept because the message itself is passed on by Put while BuildHeaders needs
        // these values at the end of the slice.
        codecInfo = std::make_shared<APAudioCodecInfo>(*m->ai);
        trackId = quarlo::media_index_to_mp4_track_index(m->ai->mediaIndex);
        firstFrame.assign(p, p + n);
    }
    unsigned char sampleIV[16] = {};
    // sampleCount is still this sample's index here, so each sample of the slice has its own
    // number. This has to follow the codecInfo block, since IVStream looks at the channel count
    // for Dolby.
    if (Protected()) EncryptionHelper::SetSampleIV(sampleIV, sliceNumber, IVStream(), sampleCount);

    auto duration = static_cast<uint32_t>(f.dur);
    durations.push_back(duration);
    distinctDurations.insert(duration);
    // Only the first frame is looked at. The ADTS rate can differ from the reported one, as with
    // HE-AAC, where the header carries the core rate. It changes only the decoder description in
    // esds; times go on counting at the track's rate.
    if (codec == AV_CODEC_ID_AAC && !adtsChecked) {
        ADTSInfo info;
        if (ParseADTS(p, n, &info) && info.sampleRate != 0 && info.sampleRate != effectiveRate) {
            dlog("[DashAudioWriter] *** SAMPLE RATE from ADTS Differs From Reported Value  %u vs %u ***\n", effectiveRate,
                 info.sampleRate);
            effectiveRate = info.sampleRate;
        }
        adtsChecked = true;
    }
    mediaDataSize += size;
    sizes.push_back(static_cast<unsigned int>(size));
    distinctSizes.insert(static_cast<uint32_t>(size));
    // Counts ADTS headers too, unlike mediaDataSize, which sizes the 'mdat' box. For Dolby the two
    // are equal, and make_ec3_specific_box takes its bit rate from this one.
    frameBytes += n;
    durationTicks += f.dur;

    // The payload is copied because encryption works in place and the message's own bytes travel
    // on through the graph.
    auto sample = std::make_shared<Buffer>(size);
    if (size) memcpy(sample->data, p + header, size);
    if (Protected()) {
        auto* entry = new SENCEntry;
        // Only the first 8 of the 16 bytes are stored. In 'cenc' with 8-byte IVs the other half is
        // the block counter, which a reader starts at zero.
        memcpy(entry->iv, sampleIV, 8);
        subsamples.push_back(entry);
        // Starting the cipher afresh for each sample lets a reader decrypt any sample from its own
        // IV alone. The whole payload is encrypted, so the entry needs no list of clear and
        // encrypted ranges.
        cipher.Initialize(key, sampleIV);
        if (size) cipher.Encrypt(sample->data, static_cast<int>(size));
        memcpy(iv, sampleIV, sizeof iv);
    }
    sampleData->Append(sample);
    ++sampleCount;
}

// Reads firstFrame, which is kept as received, because the sample buffers may already be
// encrypted.
std::shared_ptr<quarlo::iso14496::AC3SpecificBox> DashAudioWriter::make_ac3_specific_box() {
    quarlo::ac3::StreamDataEntry entry;
    quarlo::ac3::parse_bitstream(APData(firstFrame.data(), firstFrame.size()), entry);
    auto dac3 = std::make_shared<quarlo::iso14496::AC3SpecificBox>();
    dac3->fscod.value = entry.fscod;
    dac3->bsid.value = entry.bsid;
    dac3->bsmod.value = entry.bsmod;
    dac3->acmod.value = entry.acmod;
    dac3->lfeon.value = entry.lfeon;
    // Two size codes stand for one bit rate, so the low bit is dropped: 28 and 29 both become 14.
    dac3->bit_rate_code.value = entry.frmsizecod >> 1;
    return dac3;
}

std::shared_ptr<quarlo::iso14496::EC3SpecificBox> DashAudioWriter::make_ec3_specific_box() {
    unsigned char highest = 0;
    std::vector<quarlo::eac3::StreamDataEntry> entries;
    std::map<int, quarlo::eac3::StreamDataEntry const*> independent;
    quarlo::eac3::parse_bitstream(APData(firstFrame.data(), firstFrame.size()), highest, entries, independent);
    QZ_ASSERT(independent.size() == size_t(highest) + 1);
    auto dec3 = std::make_shared<quarlo::iso14496::EC3SpecificBox>();
    uint32_t rate = codecInfo->sampleRate ? codecInfo->sampleRate : sampleRate;
    uint64_t kbps = 0;
    // Without a duration or a rate the data rate stays 0 instead of dividing by zero.
    if (durationTicks > 0 && rate > 0) {
        // ceil(8 * bytes / seconds / 1000), seconds = ticks / rate
        unsigned __int128 num = (unsigned __int128)frameBytes * 8 * rate;
        unsigned __int128 den = (unsigned __int128)durationTicks * 1000;
        // For example, 38400 bytes over 76800 ticks at 48000 Hz last 1.6 s and give exactly 192;
        // one byte more rounds up to 193. The cap of 8191 is the most that the 13-bit field holds,
        // and the 128-bit products cannot overflow.
        kbps = static_cast<uint64_t>(std::min<unsigned __int128>((num + den - 1) / den, 8191));
    }
    dec3->data_rate.value = kbps;
    // The field holds the number of independent substreams less one, so a stream with a single
    // substream stores 0.
    dec3->num_ind_sub.value = highest;
    // The ids have to run from 0 to highest without a gap, since a substream's place in the list
    // is its id.
    for (int id = 0; id <= highest; ++id) {
        auto it = independent.find(id);
        if (it == independent.end())
            throw new Error("Unable to describe the E-AC-3 stream: independent substream %d of %d has no description", id,
                            int(highest) + 1);
        auto const& e = *it->second;
        quarlo::iso14496::EC3IndependentSubstream sub;
        sub.fscod.value = e.fscod;
        sub.bsid.value = e.bsid;
        sub.asvc.value = e.asvc;
        sub.bsmod.value = e.bsmod;
        sub.acmod.value = e.acmod;
        sub.lfeon.value = e.lfeon;
        sub.num_dep_sub.value = e.num_dep_sub;
        sub.chan_loc.value = e.chan_loc;
        dec3->ind_sub_.push_back(sub);
    }
    return dec3;
}

// Runs once per slice, after the last frame: it reads the finished totals and empties subsamples.
// The trees it builds stay in initAtoms and mediaAtoms until Reset.
void DashAudioWriter::BuildHeaders() {
    uint32_t trackRate = codecInfo->sampleRate ? codecInfo->sampleRate : sampleRate;
    // The rate becomes the track's timescale, and a timescale of 0 would leave every time in the
    // file without meaning.
    if (trackRate == 0)
        throw new Error("Unable to write the DASH audio of slot %d, slice %u: no sample rate", Slot(), sliceNumber);
    auto const track = static_cast<uint32_t>(trackId);

    initAtoms.push_back(new FTYPAtom(FourCC("iso2"), 512, FourCC("isom"), FourCC("iso2"), FourCC("mp41"), FourCC("cmaf")));
    auto* moov = new MOOVAtom();
    initAtoms.push_back(moov);

    mediaAtoms.push_back(new STYPAtom());
    auto* moof = new ContainerAtom(FourCC("moof"));
    mediaAtoms.push_back(moof);
    auto* mfhd = new MFHDAtom(sliceNumber + 1);
    moof->children.push_back(mfhd);
    auto* traf = new ContainerAtom(FourCC("traf"));
    moof->children.push_back(traf);
    auto* tfhd = new TFHDAtom(track);
    tfhd->SetDefaultBaseIsMoof();
    // A value shared by all samples is written once here, and trun then gets no list for it; with
    // two or more values the list goes into trun and no default is set. At least one frame was
    // accepted, so neither set is empty.
    if (distinctSizes.size() == 1) tfhd->SetDefaultSampleSize(*distinctSizes.begin());
    if (distinctDurations.size() == 1) tfhd->SetDefaultSampleDur(*distinctDurations.begin());
    traf->children.push_back(tfhd);
    auto* tfdt = new TFDTAtom(static_cast<uint64_t>(baseTime));
    traf->children.push_back(tfdt);
    auto* trun = new TRUNAtom(sampleCount, distinctSizes.size() > 1 ? &sizes : nullptr,
                              distinctDurations.size() > 1 ? &durations : nullptr, nullptr);
    traf->children.push_back(trun);
    // Every sample keeps its own duration (the first one too).
    trun->setTrustSampleDurations(true);
    trun->setOffset(0);
    if (Protected()) {
        auto* saiz = new SAIZAtom(0);
        // Each sample's record is just its 8-byte IV, so one default size serves them all.
        saiz->default_sample_info_size = 8;
        saiz->sample_count = static_cast<uint32_t>(sampleCount);
        traf->children.push_back(saiz);
        auto* saio = new SAIOAtom(0);
        traf->children.push_back(saio);
        auto* senc = new SENCAtom(0);
        senc->iv_size = 8;
        traf->children.push_back(senc);
        // The entries are popped without being deleted because senc holds them from here on; left
        // in subsamples, they would be deleted a second time by Reset.
        while (!subsamples.empty()) {
            senc->AddEntry(subsamples.front());
            subsamples.pop_front();
        }
        // The first IV: behind moof's and traf's headers, the boxes before
        // senc and senc's own header and sample count.
        uint64_t at = 8 + mfhd->Size() + 8 + tfhd->Size() + tfdt->Size() + trun->Size() + saiz->Size() + saio->Size() + 16;
        // The 16 covers senc's 8-byte box header, 4 bytes of version and flags and 4 of sample
        // count. The sum follows the order in which the boxes were added, so a box put in ahead of
        // senc has to be counted here as well.
        saio->offset = static_cast<uint32_t>(at);
    }
    // The distance from the start of moof to the first sample byte: with a moof of 500 bytes and
    // an 8-byte 'mdat' header it is 508. trun was given an offset of 0 beforehand, and its size
    // must not change when the real value replaces it.
    uint64_t offset = moof->Size() + MDATAtom(mediaDataSize).Size();
    if (offset > 0xFFFFFFFFu) throw new Error("Unable to write a fragment header of %llu bytes", (unsigned long long)offset);
    trun->setOffset(static_cast<unsigned int>(offset));

    moov->children.push_back(new MVHDAtom(1000, 0xFFFFFFFF, 0xFFFFFFFF));
    auto* mvex = new ContainerAtom(FourCC("mvex"));
    moov->children.push_back(mvex);
    auto* trex = new TREXAtom();
    trex->track_ID = track;
    // tfhd names no sample description, so this default has to point at the single entry of stsd,
    // which counts from 1.
    trex->default_sample_description_index = 1;
    mvex->children.push_back(trex);
    auto* trak = new ContainerAtom(FourCC("trak"));
    moov->children.push_back(trak);
    trak->children.push_back(new TKHDAtom(track, 7, 0xFFFFFFFF, 0, 0, 0x0100));
    auto* mdia = new ContainerAtom(FourCC("mdia"));
    trak->children.push_back(mdia);
    // Durations and tfdt count ticks of the track's rate.
    auto* mdhd = new MDHDAtom(0, trackRate);
    memcpy(mdhd->language, "und", 3);
    mdia->children.push_back(mdhd);
    mdia->children.push_back(new HDLRAtom(FourCC("soun"), "SoundHandler"));
    auto* minf = new ContainerAtom(FourCC("minf"));
    mdia->children.push_back(minf);
    minf->children.push_back(new SMHDAtom());
    auto* dinf = new ContainerAtom(FourCC("dinf"));
    minf->children.push_back(dinf);
    auto* dref = new DREFAtom();
    dinf->children.push_back(dref);
    dref->children.push_back(new URLAtom());
    auto* stbl = new ContainerAtom(FourCC("stbl"));
    minf->children.push_back(stbl);
    auto* stsd = new STSDAtom();
    stbl->children.push_back(stsd);
    stbl->children.push_back(new STSZAtom(&emptySizes_));
    stbl->children.push_back(new STSCAtom());
    stbl->children.push_back(new STTSAtom());
    stbl->children.push_back(new STCOAtom(&emptyOffsets_));

    if (codec == AV_CODEC_ID_AAC) {
        std::shared_ptr<ESDSAtom> esds;
        try {
            // The decoder is described with the rate from the ADTS header where that differs, not
            // with the track's timescale.
            esds = std::make_shared<ESDSAtom>(effectiveRate, 2, 0);
        } catch (std::exception const& e) {
            throw new Error("Unable to describe AAC at %u Hz: %s", effectiveRate, e.what());
        }
        APData const& asc = codecInfo->extradata;
        // Without extradata, esds keeps what its constructor made from the rate.
        if (!asc.empty()) esds->set_extradata(std::make_shared<Buffer>(asc.bytes(), asc.size()));
        uint32_t entryRate = sampleRate ? sampleRate : trackRate;
        // A protected entry is written as 'enca', and the real format name moves into its sinf
        // record.
        if (Protected())
            stsd->children.push_back(new ENCAAtom(2, 16, entryRate, esds, dash_audio_sinf("mp4a", keyId)));
        else
            stsd->children.push_back(new AudioSampleAtom(2, 16, entryRate, esds));
    } else if (codecInfo->codecID == AV_CODEC_ID_EAC3) {
        // The choice goes by the first frame's codec and not by the selected one, as a Dolby
        // writer accepts both kinds.
        auto dec3 = make_ec3_specific_box();
        if (Protected())
            stsd->children.push_back(new ENCAAtom(2, 16, trackRate, dec3, dash_audio_sinf("ec-3", keyId)));
        else
            stsd->children.push_back(new quarlo::iso14496::EC3SampleEntry(trackRate, dec3));
    } else {
        auto dac3 = make_ac3_specific_box();
        if (Protected())
            stsd->children.push_back(new ENCAAtom(2, 16, trackRate, dac3, dash_audio_sinf("ac-3", keyId)));
        else
            stsd->children.push_back(new quarlo::iso14496::AC3SampleEntry(trackRate, dac3));
    }
}

void DashAudioWriter::SerializeHeaderAtoms() {
    for (auto* a : initAtoms) initParts->Append(dash_audio_box_bytes(a));
    for (auto* a : mediaAtoms) headerParts->Append(dash_audio_box_bytes(a));
    // The 'mdat' header is appended last because the sample bytes have to follow it directly.
    MDATAtom mdat(mediaDataSize);
    headerParts->Append(dash_audio_box_bytes(&mdat));
}

void DashAudioWriter::SerializeDataAtom() {
    init = initParts->Merge();
    BufferList whole;
    // Header parts first, then the samples in the order they were accepted: the trun offset and
    // size list assume exactly this layout.
    for (auto const& b : headerParts->buffers) whole.Append(b);
    for (auto const& b : sampleData->buffers) whole.Append(b);
    media = whole.Merge();
}

void DashAudioWriter::Store() {
    TranscodeCommand& c = *command;
    bool aac = codec == AV_CODEC_ID_AAC;
    bool six = SixChannelDolby();
    // Six-channel Dolby has arrays of its own, so a stereo and a six-channel track with the same
    // altTrack do not meet in one slot.
    uint8_t** medias = aac ? c.dashAudioMedia : six ? c.dashDolby6Media : c.dashDolbyMedia;
    int32_t* mediaLens = aac ? c.dashAudioMediaLens : six ? c.dashDolby6MediaLens : c.dashDolbyMediaLens;
    uint8_t** inits = aac ? c.dashAudioInit : six ? c.dashDolby6Init : c.dashDolbyInit;
    int32_t* initLens = aac ? c.dashAudioInitLens : six ? c.dashDolby6InitLens : c.dashDolbyInitLens;
    int slot = Slot();
    if (medias[slot] || mediaLens[slot])
        dash_audio_soft_assert(slot == 0 ? "!(frag_data[0] || frag_size[0])"
                                         : "!(frag_data[altTrack + 1] || frag_size[altTrack + 1])");
    if (inits[slot] || initLens[slot])
        dash_audio_soft_assert(slot == 0 ? "!(init_data[0] || init_size[0])"
                                         : "!(init_data[altTrack + 1] || init_size[altTrack + 1])");
    Fmp4H264Writer::StoreCopy(medias[slot], mediaLens[slot], media);
    Fmp4H264Writer::StoreCopy(inits[slot], initLens[slot], init);
}

void DashAudioWriter::SyncCleanup() {
    // No codecInfo means that no frame was accepted, so there is neither a format to describe nor
    // a sample to store.
    if (!codecInfo) {
        Reset();
        throw new Error("malformed slice");
    }
    try {
        // Store comes last, so a failure while building or serialising leaves the request's slots
        // untouched. Reset runs on every way out, which leaves the writer ready for another slice.
        BuildHeaders();
        SerializeHeaderAtoms();
        SerializeDataAtom();
        Store();
    } catch (...) {
        Reset();
        throw;
    }
    Reset();
}
