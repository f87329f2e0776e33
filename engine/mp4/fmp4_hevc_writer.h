// One slice of one HEVC ray as a fragmented-MP4 (CMAF) init segment and
// media segment: the H.264 writer's timing, event messages and boxes with
// HEVC NAL units, an 'hvcC' built from the stream's VPS, SPS and PPS, and
// common encryption in scheme 'cenc' or 'cbcs'. 'cbcs' segments go to the
// request's cbcs slots and publish the ray's summary to the graph.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "mp4/fmp4_h264_writer.h"
#include "mp4/sample_atoms.h"

namespace h265 {
struct VPS;
struct SPS;
struct PPS;
}  // namespace h265

namespace Json {
class Value;
}

class Fmp4HevcWriter : public Fmp4H264Writer {
public:
    // As the H.264 writer; scheme is 'cenc' or 'cbcs' (which takes the ray's
    // key from the FairPlay key map and the request's IV as constant IV).
    Fmp4HevcWriter(TranscodeCommand* command, int ray, char const* keyHex, char const* keyIdHex,
                   QuarloComponent* owner, uint32_t scheme);
    ~Fmp4HevcWriter() override;

    void SyncInit() override;
    // Finishes and stores both segments; under 'cbcs' then publishes
    // "profile_ray_summary" to the owner's graph.
    void SyncCleanup() override;
    void StartSegment() override;
    void Cleanup(bool write) override;
    // Walks one length-prefixed HEVC access unit: parameter sets are
    // collected, slice segment data after its header is encrypted in place.
    // Raises Error for NAL types that are not slices, parameter sets, SEI or
    // delimiters, for truncated units and for slice headers that do not parse.
    void HandleNaluData(std::shared_ptr<Buffer> const& sample) override;
    void GenerateFTypeAtom() override;
    // 'hvc1' with 'hvcC', or 'encv' around it when protected.
    Atom* GenerateSampleDescription() override;
    // 'cbcs': the cbcs slots; otherwise the DASH slots.
    void WriteOutput(int ray, std::shared_ptr<Buffer> const& init, std::shared_ptr<Buffer> const& media) override;

    // The "profile_ray_summary" value of this ray (w, h, level and the
    // profile_tier_level fields of the first SPS; rate and channels given).
    Json::Value RaySummary(int sampleRate, int channels, bool graphHasVideo) const;

    std::shared_ptr<Buffer> m_vps;
    std::map<unsigned int, std::shared_ptr<h265::VPS>> m_vpsMap;
    std::map<unsigned int, std::shared_ptr<h265::SPS>> m_hevcSpsMap;
    std::map<unsigned int, std::shared_ptr<h265::PPS>> m_hevcPpsMap;

    // The configuration values of the first SPS and PPS (arrays and their
    // count are filled when the sample entry is built).
    HEVCDecoderConfigurationRecord m_config;
    bool m_spsCaptured = false;
    bool m_ppsCaptured = false;

protected:
    // Out-of-band sets are taken by their own NAL type (VPS, SPS or PPS),
    // whichever list they came in.
    void CollectParameterSet(bool sps, unsigned char const* nal, size_t size) override;
    void CollectVPSData(unsigned char const* nal, size_t size);
    void CollectHevcSPSData(unsigned char const* nal, size_t size);
    void CollectHevcPPSData(unsigned char const* nal, size_t size);
    // The clear byte count of a slice segment NAL (its prefix counted): the
    // prefix and the header's bytes. Raises Error when the header does not parse.
    int CollectHevcSliceHdrData(unsigned char const* nal, size_t size);
    void ResetParameterSets();
};
