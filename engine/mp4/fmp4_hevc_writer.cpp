/*
 * Reads HEVC NAL units for the H.264 writer it extends: it collects parameter sets, encrypts slice
 * data in place and builds the 'hvcC' sample entry. HandleNaluData (in-band sets) and
 * CollectParameterSet (out-of-band sets) feed the same collectors, which keep the first raw VPS,
 * SPS and PPS for the init segment and the parsed SPS and PPS by id for slice headers. A set must
 * therefore be collected before a protected slice that refers to it. m_config carries values from
 * the first SPS and PPS to GenerateSampleDescription and RaySummary.
 */
#include "mp4/fmp4_hevc_writer.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "graph/graph.h"
#include "media/h264.h"
#include "mp4/encryption_helper.h"
#include "mp4/movie_atoms.h"
#include "mp4/sample_atoms.h"
#include "net/profile.h"
#include "streams/h265.h"

namespace {

// Bytes of an escaped NAL unit that hold its first n unescaped bytes (the
// rule of h264_remove_emulation: a 3 after two zero bytes is dropped).
size_t fmp4_hevc_escaped_length(unsigned char const* nal, size_t size, size_t n) {
    // raw counts bytes as stored, kept counts those that survive unescaping. For 00 00 03 01 and n
    // = 3 the 03 is passed without being kept, so the result is 4. An escape byte directly after
    // the nth kept byte is not counted, and a NAL with fewer than n unescaped bytes gives size.
    size_t raw = 0, kept = 0;
    while (kept < n && raw < size) {
        if (!(raw >= 2 && nal[raw] == 0x03 && nal[raw - 1] == 0 && nal[raw - 2] == 0)) ++kept;
        ++raw;
    }
    return raw;
}

// The unescaped bytes of a parameter set, positioned after its 2-byte NAL header.
std::shared_ptr<Buffer> fmp4_hevc_rbsp(unsigned char const* nal, size_t size, char const* what) {
    // Two header bytes and at least one byte of payload are required. Both users of the result run
    // h265::NAL::Parse on it before they read anything else.
    if (size < 3) throw new Error("Unable to read the HEVC %s: %zu bytes", what, size);
    return h264_remove_emulation(nal, static_cast<int>(size));
}

// Runs parse and turns either kind of failure into one Error that names the parameter set. Error
// is thrown as a pointer, so the std::exception handler cannot catch it and it needs its own; the
// unique_ptr frees the old one once its text is in the new message.
template <typename F>
void fmp4_hevc_parse(char const* what, F&& parse) {
    try {
        parse();
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        throw new Error("Unable to read the HEVC %s: %s", what, e->what());
    } catch (std::exception const& e) {
        throw new Error("Unable to read the HEVC %s: %s", what, e.what());
    }
}

// A parameter set of type T read from its NAL unit (header, then the set).
template <typename T>
std::shared_ptr<T> fmp4_hevc_parameter_set(unsigned char const* nal, size_t size, char const* what) {
    auto rbsp = fmp4_hevc_rbsp(nal, size, what);
    Bits reader(rbsp);
    h265::NAL header;
    auto set = std::make_shared<T>();
    // Header and set share one reader, so the header must be parsed first to leave the position at
    // the set's first bit.
    fmp4_hevc_parse(what, [&] {
        header.Parse(&reader);
        set->Parse(&reader);
    });
    return set;
}

}  // namespace

Fmp4HevcWriter::Fmp4HevcWriter(TranscodeCommand* command, int ray, char const* keyHex, char const* keyIdHex,
                               QuarloComponent* owner, uint32_t scheme)
    : Fmp4H264Writer(command, ray, keyHex, keyIdHex, owner, scheme) {}

Fmp4HevcWriter::~Fmp4HevcWriter() = default;

// Makes the next VPS, SPS and PPS count as the first again. The maps and m_config stay, so slices
// can still resolve ids from earlier sets, but GenerateSampleDescription raises until a new VPS
// arrives.
void Fmp4HevcWriter::ResetParameterSets() {
    m_vps.reset();
    m_spsCaptured = m_ppsCaptured = false;
}

void Fmp4HevcWriter::SyncInit() {
    Fmp4H264Writer::SyncInit();
    ResetParameterSets();
}

void Fmp4HevcWriter::StartSegment() {
    Fmp4H264Writer::StartSegment();
    ResetParameterSets();
}

void Fmp4HevcWriter::Cleanup(bool write) {
    // The base goes first because with write it still has segments to store. m_config is left
    // alone here: SyncCleanup reads it for the summary after this has run.
    Fmp4H264Writer::Cleanup(write);
    m_vps.reset();
    m_vpsMap.clear();
    m_hevcSpsMap.clear();
    m_hevcPpsMap.clear();
}

void Fmp4HevcWriter::SyncCleanup() {
    log("\n[Fmp4HevcWriter] ::SyncCleanup\n");
    Fmp4H264Writer::SyncCleanup();
    if (m_scheme == FourCC("cbcs") && m_owner && m_owner->graph) {
        Graph* g = m_owner->graph;
        // The audio values come from the graph, with 48000 Hz and 2 channels when it holds none.
        int rate = static_cast<int>(g->QueryInt("sampleRate", 48000));
        int channels = static_cast<int>(g->QueryInt("channels", 2));
        g->SetJSON("profile_ray_summary", RaySummary(rate, channels, g->tracks_.getNumVideoTracks() > 0));
    }
    log("[Fmp4HevcWriter] Done! \n");
}

Json::Value Fmp4HevcWriter::RaySummary(int sampleRate, int channels, bool graphHasVideo) const {
    Json::Value s(Json::objectValue);
    s["w"] = Json::UInt(m_width);
    s["h"] = Json::UInt(m_height);
    // A ray the profile does not hold has no frame rate, name or bit rate.
    int fps = 0, vKbps = 0;
    std::string name;
    try {
        // The request's profile is parsed again for the given sample rate. If that fails, the
        // error is logged and the summary still goes out with zero rates and an empty name.
        Profile profile(m_command->profile, sampleRate, true);
        if (m_ray >= 0 && m_ray < profile.ray_count) {
            ProfileRay const& r = *profile.rays[m_ray];
            fps = r.fps;
            vKbps = r.vKbps;
            name = r.profile ? r.profile : "";
        }
    } catch (std::exception const& e) {
        elog("[Fmp4HevcWriter] profile of ray %d: %s", m_ray, e.what());
    }
    s["fps"] = fps;
    s["profile"] = name;
    // The level as coded in the stream, which is 30 times the level number: 4.1 appears as 123.
    s["level"] = int(m_config.general_level_idc);
    s["srate"] = sampleRate;
    s["channels"] = channels;
    // Needs both a video track in the graph and a video bit rate in the profile, so a ray outside
    // the profile reports 0 even when the graph has video.
    s["hasVideo"] = graphHasVideo && vKbps > 0 ? 1 : 0;
    s["hevc"] = 1;
    Json::Value h(Json::objectValue);
    HEVCDecoderConfigurationRecord const& c = m_config;
    h["general_profile_space"] = int(c.general_profile_space);
    h["general_profile_idc"] = int(c.general_profile_idc);
    h["general_profile_compatibility_flags"] = Json::UInt(c.general_profile_compatibility_flags);
    h["general_tier_flag"] = int(c.general_tier_flag);
    h["general_level_idc"] = int(c.general_level_idc);
    Json::Value constraints(Json::arrayValue);
    for (uint8_t b : c.general_constraint_indicator_flags) constraints.append(int(b));
    h["constraint_flags"] = constraints;
    s["hevc_data"] = h;
    Json::Value out(Json::objectValue);
    out["ray_index"] = m_ray;
    out["ray_summary"] = s;
    return out;
}

// The list a set came from is ignored. The type is the six bits after the top bit of the first
// byte: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
void Fmp4HevcWriter::CollectParameterSet(bool, unsigned char const* nal, size_t size) {
    if (size < 2) throw new Error("Unable to read an HEVC parameter set of %zu bytes", size);
    switch ((nal[0] >> 1) & 0x3F) {
    case 32:
        CollectVPSData(nal, size);
        break;
    case 33:
        CollectHevcSPSData(nal, size);
        break;
    case 34:
        CollectHevcPPSData(nal, size);
        break;
    default:
        throw new Error("NAL type %d is not an HEVC parameter set", (nal[0] >> 1) & 0x3F);
    }
}

void Fmp4HevcWriter::CollectVPSData(unsigned char const* nal, size_t size) {
    auto rbsp = fmp4_hevc_rbsp(nal, size, "VPS");
    Bits reader(rbsp);
    h265::NAL header;
    fmp4_hevc_parse("VPS", [&] { header.Parse(&reader); });
    // A non-null m_vps doubles as the capture flag. The NAL is kept as received, header and escape
    // bytes included, because 'hvcC' carries whole NAL units.
    if (!m_vps) {
        m_vps = std::make_shared<Buffer>(size);
        memcpy(m_vps->data, nal, size);
    }
    // Only the header is read: slice headers never refer to the VPS.
    m_vpsMap[0] = std::make_shared<h265::VPS>();
}

void Fmp4HevcWriter::CollectHevcSPSData(unsigned char const* nal, size_t size) {
    auto sps = fmp4_hevc_parameter_set<h265::SPS>(nal, size, "SPS");
    if (!sps->profile_tier_level) throw new Error("Unable to read the HEVC SPS: no profile_tier_level");
    // Only the first SPS of a segment sets the configuration and picture size; later ones just
    // join the map. The flag is set last, so an SPS refused for its size leaves the next one to be
    // captured instead.
    if (!m_spsCaptured) {
        h265::ProfileTierLevel const& ptl = *sps->profile_tier_level;
        HEVCDecoderConfigurationRecord& c = m_config;
        c.general_profile_space = uint8_t(ptl.general_profile_space);
        c.general_tier_flag = uint8_t(ptl.general_tier_flag);
        c.general_profile_idc = uint8_t(ptl.general_profile_idc);
        // Flag 0 in the top bit.
        c.general_profile_compatibility_flags = 0;
        for (int i = 0; i < 32; ++i) c.general_profile_compatibility_flags |= uint32_t(ptl.general_profile_compatibility_flag[i] & 1) << (31 - i);
        memcpy(c.general_constraint_indicator_flags, ptl.general_constraint_indicator_flags, 6);
        c.general_level_idc = uint8_t(ptl.general_level_idc);
        c.min_spatial_segmentation_idc = 0;
        if (sps->vui_parameters_present_flag && sps->vui_parameters && sps->vui_parameters->bitstream_restriction_flag)
            c.min_spatial_segmentation_idc = uint16_t(sps->vui_parameters->min_spatial_segmentation_idc);
        c.chromaFormat = uint8_t(sps->chroma_format_idc);
        c.bitDepthLumaMinus8 = uint8_t(sps->bit_depth_luma_minus8);
        c.bitDepthChromaMinus8 = uint8_t(sps->bit_depth_chroma_minus8);
        c.avgFrameRate = 0;
        c.constantFrameRate = 0;
        c.numTemporalLayers = 1;
        c.temporalIdNested = 1;
        // Length prefixes are 4 bytes, matching the 4 that the clear byte counts include for each
        // NAL.
        c.lengthSizeMinusOne = 3;

        unsigned short sarW = 0, sarH = 0;
        h265::GetSarValues(sps.get(), sarW, sarH);
        int64_t w = sps->pic_width_in_luma_samples, h = sps->pic_height_in_luma_samples;
        // Window offsets are in chroma units, so they are scaled by the subsampling factors. A
        // 4:2:0 picture 1088 lines high with a bottom offset of 4 becomes 1088 - 2 * 4 = 1080.
        if (sps->conformance_window_flag) {
            w -= int64_t(sps->derived.SubWidthC) * (int64_t(sps->conf_win_left_offset) + sps->conf_win_right_offset);
            h -= int64_t(sps->derived.SubHeightC) * (int64_t(sps->conf_win_top_offset) + sps->conf_win_bottom_offset);
        }
        if (sarW > sarH && sarH > 0) w *= sarW / sarH;
        if (sarH > sarW && sarW > 0) h *= sarH / sarW;
        // The sample entry takes 16-bit dimensions, and GenerateSampleDescription narrows to them
        // without a check. The signed 64-bit arithmetic lets a window larger than the picture show
        // up as a negative size here instead of wrapping.
        if (w <= 0 || w > 0xFFFF || h <= 0 || h > 0xFFFF)
            throw new Error("Unable to use the HEVC SPS: picture of %lldx%lld", (long long)w, (long long)h);
        m_width = static_cast<uint32_t>(w);
        m_height = static_cast<uint32_t>(h);
        m_sps = std::make_shared<Buffer>(size);
        memcpy(m_sps->data, nal, size);
        m_spsCaptured = true;
    }
    // A set with a known id replaces the old one, so slices that follow are read against the
    // newest.
    m_hevcSpsMap[sps->sps_seq_parameter_set_id] = sps;
}

void Fmp4HevcWriter::CollectHevcPPSData(unsigned char const* nal, size_t size) {
    auto pps = fmp4_hevc_parameter_set<h265::PPS>(nal, size, "PPS");
    if (!m_ppsCaptured) {
        bool tiles = pps->tiles_enabled_flag, sync = pps->entropy_coding_sync_enabled_flag;
        // 1 stands for slices, 2 for tiles, 3 for wavefronts and 0 for a mix or unknown: tiles
        // without entropy sync give 2, both together give 0.
        m_config.parallelismType = !tiles && !sync ? 1 : tiles && !sync ? 2 : !tiles && sync ? 3 : 0;
        m_pps = std::make_shared<Buffer>(size);
        memcpy(m_pps->data, nal, size);
        m_ppsCaptured = true;
    }
    m_hevcPpsMap[pps->pps_pic_parameter_set_id] = pps;
}

int Fmp4HevcWriter::CollectHevcSliceHdrData(unsigned char const* nal, size_t size) {
    // The header parser takes maps of raw pointers. These are views for this call only; the member
    // maps keep ownership.
    std::map<unsigned int, h265::PPS*> ppsMap;
    std::map<unsigned int, h265::SPS*> spsMap;
    for (auto const& p : m_hevcPpsMap) ppsMap[p.first] = p.second.get();
    for (auto const& s : m_hevcSpsMap) spsMap[s.first] = s.second.get();
    // The header is read unescaped; its end is then counted in the NAL's own
    // (escaped) bytes, so an emulation prevention byte inside the header
    // never moves the protected range into it.
    // Headers are short: the unescaped copy covers the NAL's first bytes,
    // and all of it only when the header runs on past them.
    size_t part = std::min<size_t>(size, 4096);
    uint64_t bitsRead = 0;
    for (;;) {
        auto rbsp = h264_remove_emulation(nal, static_cast<int>(part));
        std::string failure;
        try {
            Bits reader(rbsp);
            h265::NAL header;
            header.Parse(&reader);
            h265::SliceSegmentHeader sh;
            sh.Parse(&header, &ppsMap, &spsMap, &reader);
            bitsRead = reader.pos;
            break;
        } catch (Error* e) {
            std::unique_ptr<Error> owned(e);
            failure = e->what();
        } catch (std::exception const& e) {
            failure = e.what();
        }
        // A failure on the first 4096 bytes may only mean that the header was cut off, so it is
        // tried once more on the whole NAL. For a NAL that was already covered in full, the
        // failure is final.
        if (part < size) {
            part = size;
            continue;
        }
        throw new Error("Unable to read the slice segment header of ray %d, slice %u: %s", m_ray, m_command->sliceNumber,
                        failure.c_str());
    }
    // A partly used byte stays clear as a whole. 45 bits round up to 6 bytes; with one escape byte
    // among them that is 7 stored bytes, and the prefix makes 11 clear.
    uint64_t rbspBytes = (bitsRead + 7) / 8;
    uint64_t headerBytes = fmp4_hevc_escaped_length(nal, size, rbspBytes);
    uint64_t clear = 4 + headerBytes;
    // A header that fills the NAL leaves nothing to encrypt; the caller recognises size + 4 and
    // keeps its all-clear counts.
    if (clear >= size + 4) return static_cast<int>(size + 4);
    return static_cast<int>(clear);
}

void Fmp4HevcWriter::HandleNaluData(std::shared_ptr<Buffer> const& sample) {
    WalkNalUnits(sample, 2, [this](unsigned char* nal, uint64_t size, bool protect, uint64_t& clear, uint32_t& crypt) {
        int type = (nal[0] >> 1) & 0x3F;
        // Slice segments have types 0 to 9 and 16 to 21.
        if (type <= 9 || (type >= 16 && type <= 21)) {
            // Clear content needs no slice header: the whole NAL stays clear.
            if (!protect) return;
            uint64_t c = static_cast<uint64_t>(CollectHevcSliceHdrData(nal, size));
            // Both counts include the 4 prefix bytes, although nal points past them. A NAL of 1000
            // bytes with 11 clear gives crypt = 1000 + 4 - 11 = 993.
            if (c < size + 4) {
                clear = c;
                crypt = static_cast<uint32_t>(size + 4 - c);
                m_encryption->Encrypt(nal, static_cast<int>(clear), static_cast<int>(crypt));
            }
        } else if (type == 32) {
            CollectVPSData(nal, size);
        } else if (type == 33) {
            CollectHevcSPSData(nal, size);
        } else if (type == 34) {
            CollectHevcPPSData(nal, size);
        } else if (type < 35 || type > 40) {
            // 35 to 40 (delimiter, end of sequence and bitstream, filler, SEI) stay clear.
            throw new Error("Unsupported NAL type %d", type);
        }
    });
}

void Fmp4HevcWriter::GenerateFTypeAtom() {
    auto* ftyp = new FTYPAtom(FourCC("iso5"), 512, 0, 0, 0, 0);
    for (uint32_t b : {FourCC("hvc1"), FourCC("iso5"), FourCC("dsms"), FourCC("msix"), FourCC("dash"), FourCC("cmaf")})
        ftyp->AddBrand(b);
    m_initAtoms.push_back(ftyp);
}

Atom* Fmp4HevcWriter::GenerateSampleDescription() {
    if (!m_vps) throw new Error("Unable to write the init segment of ray %d, slice %u: no VPS seen", m_ray, m_command->sliceNumber);
    // Works on a copy, so m_config keeps no arrays and can serve the next segment and the summary.
    auto* record = new HEVCDecoderConfigurationRecord(m_config);
    record->configurationVersion = 1;
    record->arrays.clear();
    std::pair<uint8_t, std::shared_ptr<Buffer>> const sets[] = {{32, m_vps}, {33, m_sps}, {34, m_pps}};
    for (auto const& set : sets) {
        if (!set.second) continue;
        HEVCDecoderConfigurationRecord::NALArray array;
        array.array_completeness = 0;
        array.NAL_unit_type = set.first;
        array.numNalus = 1;
        // The bytes are copied into the record, which then does not depend on the captured buffers
        // that Cleanup and the resets release.
        array.nalus.emplace_back(set.second->data, set.second->data + set.second->size);
        record->arrays.push_back(std::move(array));
    }
    record->numOfArrays = static_cast<uint8_t>(record->arrays.size());
    auto* hvcc = new HVCCAtom(record);
    auto w = static_cast<unsigned short>(m_width), h = static_cast<unsigned short>(m_height);
    if (!Protected()) return new HEVCSampleEntryAtom(w, h, hvcc);
    // The protected entry still needs the format it replaces, 'hvc1', along with the same 'hvcC' a
    // clear entry would hold.
    return m_encryption->GenerateSampleDescription("hvc1", m_keyId, m_iv, w, h, hvcc);
}

void Fmp4HevcWriter::WriteOutput(int ray, std::shared_ptr<Buffer> const& init, std::shared_ptr<Buffer> const& media) {
    if (m_scheme != FourCC("cbcs")) {
        Fmp4H264Writer::WriteOutput(ray, init, media);
        return;
    }
    // The cbcs segments have their own slots because storing releases what a slot held. In shared
    // slots, the 'cenc' and 'cbcs' outputs of one ray would replace each other.
    StoreSegments(ray, init, media, m_command->cbcsInit, m_command->cbcsInitLens, m_command->cbcsMedia,
                  m_command->cbcsMediaLens);
}
