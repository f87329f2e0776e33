/*
 * Turns the H.264 frames and timed metadata of one slice into a fragmented-MP4 init segment and
 * media segment, encrypted unless the request asks for clear output. SyncInit resets the slice's
 * state; messages then go through SyncedGraphMessageReady, which queues samples and event boxes
 * and passes the messages on; SyncCleanup builds and serialises the boxes and stores both segments
 * in the request. Sizes, durations, composition offsets, subsample entries and sample data are
 * parallel lists in arrival order, read together when the fragment header is built. SPS and PPS
 * serve both the decoder configuration and the parsing of slice headers.
 */
#include "mp4/fmp4_h264_writer.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "core/mem.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "media/b64decode.h"
#include "mp4/atom.h"
#include "mp4/encryption_helper.h"
#include "mp4/movie_atoms.h"
#include "mp4/sample_atoms.h"
#include "net/profile.h"
#include "streams/adtsout.h"

namespace {

constexpr char kFmp4H264MetadataScheme[] = "com.quarlo.asset.metadata";
constexpr char kFmp4H264NielsenScheme[] = "www.nielsen.com:id3:v1";
constexpr char kFmp4H264AmfScheme[] = "com.quarlo.asset.amf";

// Writes v as four bytes of 7 bits each, high bits first, which leaves room for 28 bits. 300 is 2
// * 128 + 44 and becomes 00 00 02 2C.
void fmp4_h264_syncsafe(unsigned char* out, uint64_t v) {
    if (v >= (1u << 28)) throw new Error("Unable to write an ID3 tag: %llu bytes do not fit a syncsafe size", (unsigned long long)v);
    out[0] = uint8_t((v >> 21) & 0x7F);
    out[1] = uint8_t((v >> 14) & 0x7F);
    out[2] = uint8_t((v >> 7) & 0x7F);
    out[3] = uint8_t(v & 0x7F);
}

// Serialises one box into a buffer of its measured size.
std::shared_ptr<Buffer> fmp4_h264_box_bytes(Atom const* atom) {
    auto b = std::make_shared<Buffer>(static_cast<size_t>(atom->Size()));
    Bits bits(b);
    atom->Serialize(&bits);
    return b;
}

// start + t on the 90 kHz clock; times come from the slice, so one beyond
// the clock's range is an error.
int64_t fmp4_h264_to_90k(int64_t start, int64_t t, GraphMessage const* m, uint32_t fallback) {
    // The message's own audio rate wins over fallback. With neither known the time becomes 0
    // instead of dividing by a zero rate.
    uint32_t rate = (m->ai && m->ai->sampleRate > 0) ? m->ai->sampleRate : fallback;
    if (rate == 0) return 0;
    return ADTSOut::To90k(start, t, rate, "Fmp4H264Writer");
}

}  // namespace

Fmp4H264Writer::Fmp4H264Writer(TranscodeCommand* command, int ray, char const* keyHex, char const* keyIdHex,
                               QuarloComponent* owner, uint32_t scheme)
    : m_command(command), m_ray(ray), m_owner(owner), m_scheme(scheme) {
    m_encryption = std::make_shared<EncryptionHelper>(scheme);
    m_profile = std::make_unique<Profile>(command->profile, 0, true);
    // Key and key ID go through the same map position of the ray, so they stay a pair. For a clear
    // request neither text is read.
    if (!command->dashClear) {
        m_encryption->GetEncryptionKey(m_key, *m_profile, ray, keyHex);
        m_encryption->GetEncryptionKey(m_keyId, *m_profile, ray, keyIdHex);
    }
}

Fmp4H264Writer::~Fmp4H264Writer() {
    ReleaseAtoms();
    // Entries still queued belong to the writer. Those already handed to a 'senc' box have left
    // the queue in PopulateTrackFragmentAtom, so they are not deleted here.
    for (auto* e : m_subsamples) delete e;
}

bool Fmp4H264Writer::Protected() const { return m_command->dashClear == 0; }

void Fmp4H264Writer::ReleaseAtoms() {
    for (auto* a : m_mediaAtoms) delete a;
    for (auto* a : m_initAtoms) delete a;
    m_mediaAtoms.clear();
    m_initAtoms.clear();
}

void Fmp4H264Writer::UseKeyIndex(int index, char const* keyHex, char const* keyIdHex) {
    // Both values are loaded into locals first: if the second text is too short, the Error leaves
    // the old key and key ID in place as a matching pair.
    unsigned char key[16], kid[16];
    EncryptionHelper::LoadKeyAt(key, index, keyHex);
    EncryptionHelper::LoadKeyAt(kid, index, keyIdHex);
    memcpy(m_key, key, 16);
    memcpy(m_keyId, kid, 16);
}

// Puts the writer at the start of a slice; it has to run before the first frame, because it
// creates the buffer lists and the first IV. It needs m_encryption, which Cleanup drops. The track
// number and the SPS and PPS maps are not reset here.
void Fmp4H264Writer::SyncInit() {
    m_sliceStart = m_sliceEnd = -1;
    m_eventCounter = 0;
    m_width = m_height = m_timescale = 0;
    // Width and height from the graph are a fallback which the first SPS replaces when its size is
    // usable. The timescale has no other source: if it stays 0, BuildHeaders raises an Error.
    if (m_owner && m_owner->graph) {
        try {
            double duration = m_owner->graph->QueryDouble("duration", 0.0);
            (void)duration;
            m_width = static_cast<uint32_t>(m_owner->graph->QueryInt("width", 0));
            m_height = static_cast<uint32_t>(m_owner->graph->QueryInt("height", 0));
            m_timescale = static_cast<uint32_t>(m_owner->graph->QueryInt("sampleRate", 0));
        } catch (std::exception const& e) {
            elog("[Fmp4H264Writer] ERROR: failed to Query for INIT Values, %s", e.what());
        }
    }
    m_sampleCount = m_mediaDataSize = 0;
    m_durations.clear();
    m_compositionOffsets.clear();
    m_sizes.clear();
    for (auto* e : m_subsamples) delete e;
    m_subsamples.clear();
    ReleaseAtoms();
    m_sps.reset();
    m_pps.reset();
    m_first = true;
    m_lastDelta = 0;
    m_lastFrameDur = 0;
    m_headerParts = std::make_shared<BufferList>();
    m_sampleData = std::make_shared<BufferList>();
    m_initParts = std::make_shared<BufferList>();
    m_encryption->GetFirstIV(m_iv, m_command, IVStream());
}

// The qualified call runs this class's reset even when a derived class has a SyncInit of its own.
void Fmp4H264Writer::StartSegment() { Fmp4H264Writer::SyncInit(); }

void Fmp4H264Writer::SetCCPresent(bool present) { m_captionsPresent = present; }

void Fmp4H264Writer::SetAVCCInput(bool avcc) { m_avccInput = avcc; }

// Takes parameter sets that arrive outside the frames, as base64 NAL units without a length
// prefix. SPS go first, then PPS. An entry that cannot be parsed is logged and skipped, so one bad
// set does not stop the others; Error is thrown by pointer and has to be deleted here.
void Fmp4H264Writer::SetSpsPpsInfo(Json::Value const& info) {
    for (int pass = 0; pass < 2; ++pass) {
        char const* key = pass == 0 ? "sps_data" : "pps_data";
        if (!info.isObject() || !info[key].isArray()) continue;
        for (auto const& item : info[key]) {
            if (!item.isString()) continue;
            std::string text = item.asString();
            APData nal = quarlo::b64decode(text.data(), text.size());
            try {
                CollectParameterSet(pass == 0, nal.bytes(), nal.size());
            } catch (Error* e) {
                elog(pass == 0 ? "CollectSPSData exception: %s, slice %d " : "CollectPPSData exception: %s, slice %d ",
                     e->what(), static_cast<int>(m_command->sliceNumber));
                delete e;
            } catch (std::exception const& e) {
                elog(pass == 0 ? "CollectSPSData exception: %s, slice %d " : "CollectPPSData exception: %s, slice %d ",
                     e.what(), static_cast<int>(m_command->sliceNumber));
            }
        }
    }
}

void Fmp4H264Writer::CollectParameterSet(bool sps, unsigned char const* nal, size_t size) {
    if (sps)
        CollectSPSData(nal, size);
    else
        CollectPPSData(nal, size);
}

// Parses an SPS from a copy without emulation prevention bytes, but stores the original bytes,
// since the decoder configuration carries the NAL unit as it was sent. The first SPS of the slice
// fixes the profile, level and picture size; later ones just join the map. Four bytes are the
// least that hold the NAL header, profile, flags and level.
void Fmp4H264Writer::CollectSPSData(unsigned char const* nal, size_t size) {
    if (size < 4) throw new Error("SPS of %zu bytes", size);
    auto rbsp = h264_remove_emulation(nal, static_cast<int>(size));
    Bits reader(rbsp);
    NAL header;
    header.Parse(&reader);
    auto sps = std::make_shared<SPS>();
    sps->Parse(&reader);
    if (!m_sps) {
        m_sps = std::make_shared<Buffer>(size);
        memcpy(m_sps->data, nal, size);
        m_avcProfile = sps->profile_idc;
        // The byte after profile_idc: constraint_set0..5 flags and the reserved bits.
        m_profileCompatibility = rbsp->data[2];
        m_avcLevel = sps->level_idc;
        // Crop offsets count in units that depend on chroma format and field coding. For 4:2:0
        // progressive video cropY is 2: 68 rows of macroblocks give 1088 lines, and a bottom
        // offset of 4 removes 8, leaving 1080. With frame_mbs_only_flag 0, 34 map units also give
        // 1088, cropY is 4, and an offset of 2 leads to the same 1080.
        uint32_t cropX = 1, cropY = 2 - sps->frame_mbs_only_flag;
        uint32_t chroma = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
        if (chroma == 1) cropX = 2, cropY *= 2;
        if (chroma == 2) cropX = 2;
        int64_t w = 16 * (int64_t(sps->pic_width_in_mbs_minus1) + 1) -
                    int64_t(cropX) * (sps->frame_crop_left_offset + sps->frame_crop_right_offset);
        int64_t h = 16 * (int64_t(sps->pic_height_in_map_units_minus1) + 1) * (2 - sps->frame_mbs_only_flag) -
                    int64_t(cropY) * (sps->frame_crop_top_offset + sps->frame_crop_bottom_offset);
        // The sample entry stores width and height in 16 bits. A result outside that range is
        // ignored and the graph's values stay.
        if (w > 0 && w < 65536 && h > 0 && h < 65536) {
            m_width = static_cast<uint32_t>(w);
            m_height = static_cast<uint32_t>(h);
        }
    }
    // Slice headers find their SPS through this map, so a repeated id replaces the earlier set for
    // the slices that follow.
    m_spsMap[sps->seq_parameter_set_id] = sps;
}

void Fmp4H264Writer::CollectPPSData(unsigned char const* nal, size_t size) {
    if (size < 2) throw new Error("PPS of %zu bytes", size);
    auto rbsp = h264_remove_emulation(nal, static_cast<int>(size));
    Bits reader(rbsp);
    NAL header;
    header.Parse(&reader);
    auto pps = std::make_shared<PPS>();
    pps->Parse(&reader);
    // As with the SPS, the first PPS goes into the decoder configuration in its original bytes,
    // while the map below takes each one that parses.
    if (!m_pps) {
        m_pps = std::make_shared<Buffer>(size);
        memcpy(m_pps->data, nal, size);
    }
    m_ppsMap[pps->pic_parameter_set_id] = pps;
}

// Returns how many bytes of the NAL unit stay clear, counting its 4-byte length prefix. The slice
// header must remain readable, so encryption may start only after it. A result of size + 4 means
// that nothing is encrypted; this is also the answer when the header cannot be parsed, for
// instance because its SPS or PPS has not been collected.
int Fmp4H264Writer::CollectSliceHdrData(unsigned char const* nal, size_t size, int type) {
    int whole = static_cast<int>(size) + 4;
    uint64_t bitsRead = 0;
    try {
        Bits reader(const_cast<unsigned char*>(nal), size);
        NAL header;
        header.Parse(&reader);
        slice_header sh;
        sh.Parse(header, m_ppsMap, m_spsMap, &reader);
        bitsRead = reader.pos;
    } catch (Error* e) {
        log("ray %i, slice_header::Parse exception: %s, leaving entire NAL (type %i) clear", m_ray, e->what(), type);
        delete e;
        return whole;
    } catch (std::exception const& e) {
        log("ray %i, slice_header::Parse exception: %s, leaving entire NAL (type %i) clear", m_ray, e.what(), type);
        return whole;
    } catch (...) {
        log("ray %i, slice_header::Parse unexpected exception, leaving entire NAL (type %i) clear", m_ray, type);
        return whole;
    }
    if (!Protected()) return whole;
    // Rounds the bits read up to whole bytes. With size 1000 and 45 bits read, 7955 bits remain,
    // which is 994 whole bytes, so the header takes 6. Clear is then 4 + 6 + 1 = 11, and the
    // caller encrypts the other 993 of 1004 bytes.
    int64_t headerBytes = int64_t(size) - (8 * int64_t(size) - int64_t(bitsRead)) / 8;
    int64_t clear = 4 + headerBytes + 1;
    if (whole - clear <= 0) return whole;
    return static_cast<int>(clear);
}

// Clear counts are 16 bits wide, so a longer run is split into pairs without encrypted bytes, and
// the last pair carries crypt. A clear run of 70000 becomes 65535/0 and then 4465/crypt. The sums
// stay the same, and a fully clear NAL unit ends in a pair with crypt 0.
void Fmp4H264Writer::AddSubsample(SENCEntry* entry, uint64_t clear, uint32_t crypt) {
    while (clear > 0xFFFF) {
        entry->bytesClearData.push_back(0xFFFF);
        entry->bytesCryptData.push_back(0);
        clear -= 0xFFFF;
    }
    entry->bytesClearData.push_back(static_cast<uint16_t>(clear));
    entry->bytesCryptData.push_back(crypt);
}

// Steps through the length-prefixed NAL units of one sample and lets unit decide the split of
// each. unit gets the bytes after the prefix and starts from "all clear"; it may move bytes from
// clear to crypt but has to keep their sum at size + 4. headerBytes is the shortest NAL unit
// accepted, so a zero length is refused. For protected content the sample gains one subsample
// entry.
void Fmp4H264Writer::WalkNalUnits(std::shared_ptr<Buffer> const& sample, size_t headerBytes,
                                  std::function<void(unsigned char*, uint64_t, bool, uint64_t&, uint32_t&)> const& unit) {
    bool protect = Protected();
    std::unique_ptr<SENCEntry> entry;
    // The entry records the IV before it moves on to the next sample, and the cipher is started
    // once per sample, not per NAL unit. The unique_ptr frees the entry if a NAL unit below raises
    // an Error.
    if (protect) {
        entry = std::make_unique<SENCEntry>();
        memcpy(entry->iv, m_iv, 8);
        m_encryption->Initialize(m_key, m_iv);
    }
    unsigned char* p = sample->data;
    uint64_t left = sample->size;
    while (left > 0) {
        if (left < 4) throw new Error("Truncated NAL length: %llu bytes left in a sample of %llu", (unsigned long long)left, (unsigned long long)sample->size);
        uint64_t size = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
        // left - 4 cannot wrap, as the check above made sure of 4 bytes. Comparing this way also
        // avoids adding to a length taken from the data.
        if (size < headerBytes || size > left - 4)
            throw new Error("Truncated NAL: length %llu with %llu bytes left", (unsigned long long)size, (unsigned long long)(left - 4));
        uint64_t clear = size + 4;
        uint32_t crypt = 0;
        unit(p + 4, size, protect, clear, crypt);
        if (clear + crypt != size + 4)
            throw new Error("Used:   %d Clear %d Crypt %d Actual: %d Clear %d Crypt %d", int(size + 4) * 8,
                            int(clear) * 8, int(crypt) * 8, int(clear + crypt) * 8, int(clear) * 8, int(crypt) * 8);
        if (protect) AddSubsample(entry.get(), clear, crypt);
        p += 4 + size;
        left -= 4 + size;
    }
    if (protect) {
        // Prepares the IV of the next sample. m_sampleCount does not yet include the current one,
        // since ProcessVideoFrame raises it after this call, hence the + 1: after sample 0 the IV
        // is that of sample 1. A 'cbcs' IV is constant and must not change.
        if (m_scheme != FourCC("cbcs")) EncryptionHelper::SetSampleIV(m_iv, m_command->sliceNumber, IVStream(), m_sampleCount + 1);
        m_subsamples.push_back(entry.release());
    }
}

// Encrypts the slices (types 1 and 5) in place behind their headers and leaves the other accepted
// types clear. SPS and PPS found in the stream are collected on the way, so a slice later in the
// same sample can already be parsed with them. A type not listed raises an Error and with it ends
// the slice.
void Fmp4H264Writer::HandleNaluData(std::shared_ptr<Buffer> const& sample) {
    WalkNalUnits(sample, 1, [this](unsigned char* nal, uint64_t size, bool protect, uint64_t& clear, uint32_t& crypt) {
        int type = nal[0] & 0x1F;
        switch (type) {
        case 1:
        case 5: {
            // Clear content needs no slice header: the whole NAL stays clear.
            int c = protect ? CollectSliceHdrData(nal, size, type) : int(size + 4);
            if (protect && uint64_t(c) < size + 4) {
                clear = static_cast<uint64_t>(c);
                crypt = static_cast<uint32_t>(size + 4 - clear);
                m_encryption->Encrypt(nal, static_cast<int>(clear), static_cast<int>(crypt));
            }
            break;
        }
        case 6:
        case 9:
        case 12:
            break;
        case 7:
            CollectSPSData(nal, size);
            break;
        case 8:
            CollectPPSData(nal, size);
            break;
        default:
            throw new Error("Unsupported NAL type %d", type);
        }
    });
}

// Adds one picture to the segment: fixes its decode time, converts it to length-prefixed NAL
// units, encrypts it and appends its entry to each list. A duration is known only when the next
// picture arrives, so m_durations stays one shorter than m_sizes until BuildHeaders completes it.
void Fmp4H264Writer::ProcessVideoFrame(GraphMessage* m) {
    APFrame& f = *m->frame;
    // The window comes from the first message that carries one and then stays fixed for the slice.
    if (m_sliceStart == -1 && m->tm) {
        m_sliceStart = m->tm->start;
        m_sliceEnd = quarlo::window_end(*m->tm);
    }
    if (m_trackId == -1 && m->vi) m_trackId = quarlo::media_index_to_mp4_track_index(m->vi->mediaIndex);
    QZ_ASSERT(m->frame->pts >= 0);
    if (!m_first) {
        int64_t delta = f.dts - video_dts_last;
        // Decode times have to rise strictly, or a sample would get a zero or negative duration.
        // With 3000 before and 2990 now, the frame moves to 3001 and its pts to at least 3001. f
        // refers to the message's own frame, so the new times also travel on with the message.
        if (delta <= 0) {
            QZ_EXPECT(delta > 0);
            log("[Fmp4H264Writer] detected non-monotonically increasing DTS, prev %lld, now %lld; bumping DTS to %lld",
                (long long)video_dts_last, (long long)f.dts, (long long)(video_dts_last + 1));
            f.dts = video_dts_last + 1;
            f.pts = std::max(f.pts, f.dts);
            delta = 1;
        }
        // A key frame long after its predecessor follows a gap: the gap is
        // not a sample duration. Without an earlier delta there is no gap.
        if (!(f.flags != 0 && m_lastDelta > 0 && uint64_t(delta) > 4 * m_lastDelta)) m_lastDelta = uint64_t(delta);
    }
    int64_t pts = std::max<int64_t>(f.pts, 0);
    if (m_first) {
        m_firstPts = pts;
        m_firstDts = f.dts;
        m_maxPts = pts;
    }
    m_maxPts = std::max(m_maxPts, pts);
    video_dts_last = f.dts;
    m_lastFrameDur = f.dur;

    std::shared_ptr<Buffer> sample;
    // Encryption works in place, so the frame's bytes are copied first; the message goes on to the
    // owner afterwards and must keep its clear data.
    if (m_avccInput) {
        sample = std::make_shared<Buffer>(f.data.size());
        if (f.data.size()) memcpy(sample->data, f.data.bytes(), f.data.size());
    } else {
        sample = ConvertAnnexBToAVCC(f.data.bytes(), f.data.size(), 0);
    }
    if (!sample || sample->size == 0) throw new Error("Empty video frame at dts %lld", (long long)f.dts);
    if (sample->size > 0xFFFFFFFFu) throw new Error("Video frame of %llu bytes", (unsigned long long)sample->size);
    HandleNaluData(sample);

    // The lists grow only after HandleNaluData has succeeded, so they stay in step with one
    // another.
    m_mediaDataSize += sample->size;
    m_sizes.push_back(static_cast<unsigned int>(sample->size));
    // This is the duration of the previous sample; the first frame therefore adds none.
    if (!m_first) m_durations.push_back(static_cast<unsigned int>(m_lastDelta));
    QZ_ASSERT(m->frame->dts <= m->frame->pts);
    m_compositionOffsets.push_back(static_cast<unsigned int>(f.pts - f.dts));
    m_sampleData->Append(sample);
    ++m_sampleCount;
    m_first = false;
}

// The slice number fills the high 16 bits and a counter the low ones: the third message of slice 5
// gets 0x00050002. Ids within a slice stay distinct for up to 65536 messages. SyncInit restarts
// the counter.
uint32_t Fmp4H264Writer::generate_emsg_id() {
    uint32_t id = (m_command->sliceNumber << 16) | m_eventCounter;
    ++m_eventCounter;
    return id;
}

// Builds an ID3v2.4 tag with a single frame. frameId 0 means that payload is already a complete
// tag in base64, which is decoded and returned as it is. 'PRIV' takes description as its owner
// string and a base64 payload; 'TXXX' takes an optional description and plain text; another id
// becomes a plain text frame. The leading 3 marks the text as UTF-8. time is on the 90 kHz clock
// and becomes the buffer's pts and dts.
std::shared_ptr<Buffer> Fmp4H264Writer::WriteID3(std::string const& payload, int64_t time, uint32_t frameId,
                                                 char const* description) {
    std::vector<unsigned char> body;
    if (frameId == 0) {
        APData tag = quarlo::b64decode(payload.data(), payload.size());
        QZ_THROW_IF(!tag.bytes() || !tag.size());
        auto out = std::make_shared<Buffer>(tag.size());
        memcpy(out->data, tag.bytes(), tag.size());
        out->pts = quarlo::Time(time, 90000);
        out->dts = quarlo::Time(time, 90000);
        return out;
    }
    if (frameId == FourCC("PRIV") && description) {
        APData data = quarlo::b64decode(payload.data(), payload.size());
        body.insert(body.end(), description, description + strlen(description) + 1);
        body.insert(body.end(), data.bytes(), data.bytes() + data.size());
    } else if (frameId == FourCC("TXXX")) {
        body.push_back(3);
        if (description) body.insert(body.end(), description, description + strlen(description));
        body.push_back(0);
        body.insert(body.end(), payload.begin(), payload.end());
        body.push_back(0);
    } else {
        body.push_back(3);
        body.insert(body.end(), payload.begin(), payload.end());
        body.push_back(0);
    }
    // The tag header and the frame header take 10 bytes each. The tag size leaves out its own
    // header, so it is body + 10. For 'TXXX' with payload "abc" and no description the body is 3,
    // 0, a, b, c, 0: 6 bytes, tag size 16, buffer 26.
    auto out = std::make_shared<Buffer>(20 + body.size());
    unsigned char* w = out->data;
    memcpy(w, "ID3\x04\x00\x00", 6);
    fmp4_h264_syncsafe(w + 6, body.size() + 10);
    w[10] = uint8_t(frameId >> 24);
    w[11] = uint8_t(frameId >> 16);
    w[12] = uint8_t(frameId >> 8);
    w[13] = uint8_t(frameId);
    fmp4_h264_syncsafe(w + 14, body.size());
    w[18] = w[19] = 0;
    memcpy(w + 20, body.data(), body.size());
    out->pts = quarlo::Time(time, 90000);
    out->dts = quarlo::Time(time, 90000);
    return out;
}

// Turns a timed metadata frame into an 'emsg' box. The frame's dur does not hold a duration here
// but the four-character type of the payload. 'TAMF' data is decoded from base64 and carried
// without an ID3 tag; other types are wrapped by WriteID3.
void Fmp4H264Writer::AddEventMessage(GraphMessage* m) {
    APFrame const& f = *m->frame;
    uint32_t type = static_cast<uint32_t>(f.dur);
    // The delta is unsigned: a cue timed before the segment is due at its start.
    uint32_t ptd = static_cast<uint32_t>(std::clamp<int64_t>(fmp4_h264_to_90k(0, f.pts, m, m_timescale), 0, 0xFFFFFFFF));
    std::string scheme;
    std::shared_ptr<Buffer> data;
    char const* text = reinterpret_cast<char const*>(f.data.bytes());
    size_t n = f.data.size();
    if (type == FourCC("TAMF")) {
        APData bytes = quarlo::b64decode(text ? text : "", n);
        data = std::make_shared<Buffer>(bytes.size());
        if (bytes.size()) memcpy(data->data, bytes.bytes(), bytes.size());
        scheme = kFmp4H264AmfScheme;
    } else {
        size_t end = text ? strnlen(text, n) : 0;
        std::string first(text ? text : "", end);
        // The tag's time is absolute, counted from the start of the slice, whereas ptd above is
        // relative to the segment.
        int64_t time = fmp4_h264_to_90k(m_sliceStart < 0 ? 0 : m_sliceStart, f.pts, m, m_timescale);
        // The data may hold two strings separated by a zero byte: then the first is the
        // description and the second the payload. For "owner", 0, "QUJD" end is 5 and n is 10, so
        // the payload is the 4 bytes from offset 6. With one string it is the payload. strnlen
        // keeps the search inside the buffer when no zero byte ends the text.
        if (end + 1 < n) {
            size_t rest = strnlen(text + end + 1, n - end - 1);
            data = WriteID3(std::string(text + end + 1, rest), time, type, first.c_str());
        } else {
            data = WriteID3(first, time, type, nullptr);
        }
        scheme = (f.flags & 0x10) ? kFmp4H264NielsenScheme : kFmp4H264MetadataScheme;
    }
    m_mediaAtoms.push_back(new EMSGAtom(scheme, "", data->data, static_cast<int>(data->size), 90000, ptd, 0,
                                        generate_emsg_id()));
}

// Sorts messages by media index: frames of the video track become samples, those of the timed
// metadata track become events, and the rest is left untouched. On success the message is handed
// to Put, whatever its kind; on failure its reference is released here, since Put is not reached.
void Fmp4H264Writer::SyncedGraphMessageReady(GraphMessage* m) {
    if (!m) return;
    try {
        if (m->frame) {
            if (m->vi && m->frame->mediaIndex == m->vi->mediaIndex) {
                ProcessVideoFrame(m);
            } else if (m->tmi && m->frame->mediaIndex == m->tmi->mediaIndex) {
                AddEventMessage(m);
            }
        }
    } catch (...) {
        // The slice fails; the message is not passed on.
        m->Decref();
        throw;
    }
    Put(m);
}

// Without an owner nobody downstream takes the message, so its reference is released here.
void Fmp4H264Writer::Put(GraphMessage* m) {
    if (m_owner)
        m_owner->Put(m);
    else
        m->Decref();
}

void Fmp4H264Writer::GenerateFTypeAtom() {
    auto* ftyp = new FTYPAtom(FourCC("iso5"), 512, 0, 0, 0, 0);
    for (auto const* b : {"avc1", "iso5", "dsms", "msix", "dash", "cmaf"})
        ftyp->AddBrand((uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
                       (uint32_t(uint8_t(b[2])) << 8) | uint32_t(uint8_t(b[3])));
    m_initAtoms.push_back(ftyp);
}

Atom* Fmp4H264Writer::GenerateSampleDescription() {
    auto* avcc = new AVCCAtom(m_avcProfile, m_profileCompatibility, m_avcLevel, 4, m_sps, m_pps);
    if (!Protected()) return new AVCSampleEntryAtom(static_cast<uint16_t>(m_width), static_cast<uint16_t>(m_height), avcc);
    // For 'cbcs' m_iv still holds the constant IV that 'tenc' needs. In counter mode it has
    // already moved past the last sample, which does no harm because the entry then ignores it.
    return m_encryption->GenerateSampleDescription("avc1", m_keyId, m_iv, static_cast<uint16_t>(m_width),
                                                   static_cast<uint16_t>(m_height), avcc);
}

// Adds the sample table and, for protected content, the encryption boxes to traf, and returns them
// through the reference parameters, which stay null for clear content. The order of the children,
// 'saiz', 'saio', 'trun', 'senc', is what BuildHeaders counts on for the offset in 'saio'. moof
// must already contain traf and its earlier boxes, because its size is measured at the end.
void Fmp4H264Writer::PopulateTrackFragmentAtom(ContainerAtom* traf, ContainerAtom* moof, SAIZAtom*& saiz,
                                               SAIOAtom*& saio, SENCAtom*& senc, TRUNAtom*& trun) {
    // Every box joins traf as soon as it exists, so that a failure below leaves nothing unowned.
    if (Protected()) {
        saiz = new SAIZAtom(1);
        traf->children.push_back(saiz);
        saio = new SAIOAtom(1);
        traf->children.push_back(saio);
    }
    // The box gets pointers to the writer's lists, so these have to stay unchanged until it has
    // been serialised.
    trun = new TRUNAtom(m_sizes.size(), &m_sizes, &m_durations, &m_compositionOffsets);
    traf->children.push_back(trun);
    trun->setTrustSampleDurations(true);
    trun->setFirstSampleFlags(0x02000000);
    trun->setOffset(0);
    if (Protected()) {
        senc = new SENCAtom(2);
        senc->iv_size = PerSampleIVSize();
        traf->children.push_back(senc);
        saiz->aux_info_type = FourCC("cenc");
        saio->aux_info_type = FourCC("cenc");
        while (!m_subsamples.empty()) {
            SENCEntry* e = m_subsamples.front();
            m_subsamples.pop_front();
            senc->AddEntry(e);
            QZ_THROW_IF(e->bytesClearData.size() != e->bytesCryptData.size());
            QZ_ASSERT(e->bytesClearData.size() > 0);
            // Size of one 'senc' record: the IV, a 2-byte count, and 6 bytes (2 clear, 4
            // encrypted) for each subsample. 'saiz' keeps it in one byte: with an 8-byte IV, 40
            // subsamples give 250 and still fit, 41 give 256 and do not.
            size_t info = PerSampleIVSize() + 2 + 6 * e->bytesClearData.size();
            if (info > 255) throw new Error("Unable to protect a sample of %zu subsamples", e->bytesClearData.size());
            saiz->AddSampleInfoSize(static_cast<unsigned char>(info));
        }
        saiz->sample_count = static_cast<uint32_t>(senc->entries.size());
    }
    // The samples start right after the 'mdat' header, so the offset from the start of moof is the
    // size of moof plus that header. It can be computed only now that the boxes above have their
    // final sizes; the earlier 0 just holds the place.
    MDATAtom mdat(m_mediaDataSize);
    uint64_t offset = moof->Size() + mdat.Size();
    if (offset > 0xFFFFFFFFu) throw new Error("Unable to write a fragment header of %llu bytes", (unsigned long long)offset);
    trun->setOffset(static_cast<unsigned int>(offset));
}

// Builds the box trees of both segments from what the frames left behind. A new tree is put into
// m_initAtoms or m_mediaAtoms before it is filled, so ReleaseAtoms can free it after a failure.
// The media boxes must end with moof, since the data offset assumes that 'mdat' follows it
// directly; 'styp' goes in front of the events already queued.
void Fmp4H264Writer::BuildHeaders() {
    if (!m_sps || !m_pps) throw new Error("Unable to write the init segment of ray %d, slice %u: no SPS/PPS seen", m_ray, m_command->sliceNumber);
    if (m_sizes.empty()) throw new Error("Unable to write the media segment of ray %d, slice %u: no video frame", m_ray, m_command->sliceNumber);
    if (m_timescale == 0) throw new Error("Unable to write the segments of ray %d, slice %u: the graph gave no sample rate", m_ray, m_command->sliceNumber);
    GenerateFTypeAtom();
    auto* moov = new MOOVAtom();
    m_initAtoms.push_back(moov);

    auto* styp = new STYPAtom();
    if (m_captionsPresent) styp->AddBrand(FourCC("ccea"));
    m_mediaAtoms.push_front(styp);

    char name[64];
    // At most 35 characters of the asset id are used, so the name always fits: for ray 0 and slice
    // 18 it ends in "_a_00000012".
    snprintf(name, sizeof name, "%.*s_%c_%08x", 35, m_command->assetID, 'a' + m_ray, m_command->sliceNumber);
    std::string text(name, std::min<size_t>(strlen(name), 49));
    int64_t first90k = m_timescale ? ADTSOut::To90k(0, m_firstPts, m_timescale, "Fmp4H264Writer") : 0;
    auto tag = WriteID3(text, first90k, FourCC("TXXX"), nullptr);
    m_mediaAtoms.push_back(new EMSGAtom(kFmp4H264MetadataScheme, "", tag->data, static_cast<int>(tag->size), 90000,
                                        static_cast<uint32_t>(first90k), 0, generate_emsg_id()));

    // No video message carried its media index, so the index comes from the lowest set bit of the
    // graph's video track mask: a mask of binary 100 gives 2.
    if (m_trackId == -1) {
        QZ_ASSERT(m_owner && m_owner->graph && m_owner->graph->tracks_.getNumVideoTracks() == 1);
        int index = 0;
        if (m_owner && m_owner->graph) {
            unsigned long long mask = m_owner->graph->tracks_.getVideoTrackMask();
            while (mask && !(mask & 1)) mask >>= 1, ++index;
        }
        m_trackId = quarlo::media_index_to_mp4_track_index(index);
    }
    uint32_t trackId = static_cast<uint32_t>(m_trackId);

    auto* moof = new ContainerAtom(FourCC("moof"));
    m_mediaAtoms.push_back(moof);
    // Fragment numbers start at 1, slice numbers at 0.
    auto* mfhd = new MFHDAtom(m_command->sliceNumber + 1);
    moof->children.push_back(mfhd);
    auto* traf = new ContainerAtom(FourCC("traf"));
    moof->children.push_back(traf);
    auto* tfhd = new TFHDAtom(trackId);
    tfhd->SetDefaultSampleFlags(0x01010000);
    tfhd->SetDefaultBaseIsMoof();
    traf->children.push_back(tfhd);
    // The first picture decodes (and shows) at its own time, as in the TS
    // of the same slice: a window rarely starts on a picture (at 23.976 fps
    // the first one comes up to a picture's duration after the start), and
    // starting the samples at the window's start put every picture that
    // much early.
    int64_t const firstDecode = std::max<int64_t>(m_sliceStart, 0) + m_firstDts;
    auto* tfdt = new TFDTAtom(static_cast<uint64_t>(std::max<int64_t>(firstDecode, 0)));
    traf->children.push_back(tfdt);

    // The size test adds the missing last duration once and leaves a complete list alone. For a
    // lone picture at pts 3000 without a duration of its own, in a window from 0 to 180000, the
    // last choice gives 177000.
    if (m_durations.size() + 1 == m_sizes.size()) {
        // The last picture lasts as long as the one before it, until the
        // next picture, which the next window's fragment starts with; a
        // picture alone lasts its own duration, or to the window's end.
        int64_t last = static_cast<int64_t>(std::min<uint64_t>(m_lastDelta, INT64_MAX));
        if (last <= 0) last = static_cast<int64_t>(std::min<uint64_t>(m_lastFrameDur, INT64_MAX));
        if (last <= 0) last = m_sliceEnd - m_sliceStart - m_firstPts;
        m_durations.push_back(static_cast<unsigned int>(std::clamp<int64_t>(last, 0, 0xFFFFFFFF)));
    }

    SAIZAtom* saiz = nullptr;
    SAIOAtom* saio = nullptr;
    SENCAtom* senc = nullptr;
    TRUNAtom* trun = nullptr;
    PopulateTrackFragmentAtom(traf, moof, saiz, saio, senc, trun);

    // From here on the init segment: it describes the track but holds no samples, and 'mvex' with
    // 'trex' announces that they come in fragments.
    auto* mvhd = new MVHDAtom(1000, 0, 0xFFFFFFFF);
    moov->children.push_back(mvhd);
    auto* mvex = new ContainerAtom(FourCC("mvex"));
    auto* trex = new TREXAtom();
    trex->track_ID = trackId;
    trex->default_sample_description_index = 1;
    mvex->children.push_back(trex);
    moov->children.push_back(mvex);
    auto* trak = new ContainerAtom(FourCC("trak"));
    moov->children.push_back(trak);
    trak->children.push_back(new TKHDAtom(trackId, 7, 0xFFFFFFFF, m_width, m_height, 0));
    auto* mdia = new ContainerAtom(FourCC("mdia"));
    trak->children.push_back(mdia);
    auto* mdhd = new MDHDAtom(0, m_timescale);
    memcpy(mdhd->language, "und", 3);
    mdia->children.push_back(mdhd);
    mdia->children.push_back(new HDLRAtom(FourCC("vide"), "VideoHandler"));
    auto* minf = new ContainerAtom(FourCC("minf"));
    mdia->children.push_back(minf);
    minf->children.push_back(new VMHDAtom(1));
    auto* dinf = new ContainerAtom(FourCC("dinf"));
    auto* dref = new DREFAtom();
    dref->children.push_back(new URLAtom());
    dinf->children.push_back(dref);
    minf->children.push_back(dinf);
    auto* stbl = new ContainerAtom(FourCC("stbl"));
    minf->children.push_back(stbl);
    auto* stsd = new STSDAtom();
    stbl->children.push_back(stsd);
    stsd->children.push_back(GenerateSampleDescription());
    // The sample tables stay empty. Some boxes take pointers to empty member lists, which
    // therefore have to outlive them.
    stbl->children.push_back(new STSZAtom(&m_emptyU32));
    stbl->children.push_back(new STSSAtom(&m_emptyU32b));
    stbl->children.push_back(new STSCAtom());
    stbl->children.push_back(new STTSAtom());
    stbl->children.push_back(new STCOAtom(&m_emptyU64));

    if (senc && saio) {
        // Offset of the first sample's record in 'senc', from the start of moof. Each 8 is the
        // header of moof and traf; the 16 covers the 'senc' header (8), its version and flags (4)
        // and its entry count (4). A box added or moved ahead of 'senc' in moof has to be
        // reflected in this sum.
        uint64_t at = 8 + mfhd->Size() + 8 + tfhd->Size() + tfdt->Size() + saiz->Size() + saio->Size() + trun->Size() + 16;
        saio->offset = static_cast<uint32_t>(at);
    }
}

// Serialises the box trees and joins them into m_init and m_media. The 'mdat' box adds just its
// header here; the samples follow from m_sampleData in the order in which 'trun' lists their
// sizes.
void Fmp4H264Writer::FinishSegment() {
    BuildHeaders();
    for (auto* a : m_initAtoms) m_initParts->Append(fmp4_h264_box_bytes(a));
    for (auto* a : m_mediaAtoms) m_headerParts->Append(fmp4_h264_box_bytes(a));
    MDATAtom mdat(m_mediaDataSize);
    m_headerParts->Append(fmp4_h264_box_bytes(&mdat));
    m_init = m_initParts->Merge();
    BufferList media;
    for (auto const& b : m_headerParts->buffers) media.Append(b);
    for (auto const& b : m_sampleData->buffers) media.Append(b);
    m_media = media.Merge();
}

// Both buffers are null until FinishSegment has run and again after Cleanup; a caller that wants
// them fetches them in between.
std::pair<std::shared_ptr<Buffer>, std::shared_ptr<Buffer>> Fmp4H264Writer::GetBufferData() { return {m_init, m_media}; }

// Replaces the bytes in a request slot with a copy and releases the old ones, so storing twice
// does not leak. The slot then owns memory from QuarloMalloc. Lengths are signed 32-bit values,
// hence the limit.
void Fmp4H264Writer::StoreCopy(uint8_t*& slot, int32_t& length, std::shared_ptr<Buffer> const& bytes) {
    if (!bytes) throw new Error("Unable to store a segment: none was built");
    if (bytes->size > 0x7FFFFFFF) throw new Error("Unable to store a segment of %llu bytes", (unsigned long long)bytes->size);
    // At least one byte is requested, so that an empty segment also asks for a real block.
    auto* p = static_cast<uint8_t*>(QuarloMalloc(bytes->size ? bytes->size : 1));
    if (bytes->size) memcpy(p, bytes->data, bytes->size);
    QuarloFree(slot);
    slot = p;
    length = static_cast<int32_t>(bytes->size);
}

// The checks cover both buffers before either is stored, so a missing or oversized media segment
// does not leave a new init segment beside old media.
void Fmp4H264Writer::StoreSegments(int ray, std::shared_ptr<Buffer> const& init, std::shared_ptr<Buffer> const& media,
                                   uint8_t** inits, int32_t* initLens, uint8_t** medias, int32_t* mediaLens) {
    if (ray < 0 || ray >= 32) throw new Error("Unable to store the segments of ray %d: there are 32 ray slots", ray);
    if (!init || !media) throw new Error("Unable to store the segments of ray %d: none were built", ray);
    if (init->size > 0x7FFFFFFF || media->size > 0x7FFFFFFF) throw new Error("Segments of ray %d too large to store", ray);
    StoreCopy(inits[ray], initLens[ray], init);
    StoreCopy(medias[ray], mediaLens[ray], media);
}

void Fmp4H264Writer::WriteOutput(int ray, std::shared_ptr<Buffer> const& init, std::shared_ptr<Buffer> const& media) {
    StoreSegments(ray, init, media, m_command->dashInit, m_command->dashInitLens, m_command->dashMedia,
                  m_command->dashMediaLens);
}

// Ends the writer's work on the slice, storing the segments first when write is set; with false
// they are discarded. The parameter set maps are emptied here, not in SyncInit. The cipher goes as
// well, so neither SyncInit nor a protected frame may follow.
void Fmp4H264Writer::Cleanup(bool write) {
    if (write) WriteOutput(m_ray, m_init, m_media);
    m_headerParts.reset();
    m_sampleData.reset();
    m_initParts.reset();
    m_init.reset();
    m_media.reset();
    ReleaseAtoms();
    m_sps.reset();
    m_pps.reset();
    m_spsMap.clear();
    m_ppsMap.clear();
    m_encryption.reset();
}

// If FinishSegment raises an Error, nothing is stored and the request's slots keep what they had;
// the destructor then frees the boxes.
void Fmp4H264Writer::SyncCleanup() {
    FinishSegment();
    Cleanup(true);
}
