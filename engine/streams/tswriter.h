// One HLS MPEG-TS segment written in memory from a slice's H.264 access
// units, AAC frames, ID3 tags and AMF messages (all times in 90 kHz units):
// each sample is made ready for transport, then muxed when the segment ends.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "captions/caption_sei.h"
#include "core/buffer.h"
#include "streams/pes.h"

class TSWriter {
public:
    static constexpr int kVideoPid = 258;
    static constexpr int kAudioPid = 257;
    static constexpr int kMetadataPid = 259;
    static constexpr int kAmfPid = 260;

    // segment: the continuity base; lowRate not 0 turns continuity padding off.
    TSWriter(int segment, int lowRate, int ray);
    // Logs and discards caption triplets that never found a frame.
    ~TSWriter();
    TSWriter(TSWriter const&) = delete;
    TSWriter& operator=(TSWriter const&) = delete;

    // Keeps the parameter sets (NAL units without start code) and adds the
    // video stream.
    void AddVideo(std::shared_ptr<Buffer> const& sps, std::shared_ptr<Buffer> const& pps);
    // The same from an AVC decoder configuration record (first SPS and PPS);
    // raises Error when the record is shorter than it says.
    void AddVideo(std::shared_ptr<Buffer> const& avcC);
    // The parameter sets and framing of an AVC decoder configuration record
    // for the video stream already added; they go in before every IDR
    // picture that lacks them. Raises Error like AddVideo.
    void UseVideoConfig(std::shared_ptr<Buffer> const& avcC);
    // sampleRate must be one ADTS can name (Error otherwise).
    void AddAudio(int sampleRate, int channels, int objectType, bool encrypted);
    void AddMetadata();
    void AddAMF();
    // Arms parameter-set insertion before the first IDR picture; true when
    // both parameter sets are known.
    bool StartSegment();

    // One H.264 access unit, Annex B or 4-byte length prefixes. Raises Error
    // for a frame shorter than 5 bytes or whose length prefixes do not cover
    // it exactly, and when no video stream was added.
    void WriteVideoFrame(unsigned char const* data, int size, long long pts, long long dts);
    void WriteVideoFrame(unsigned char const* data, int size, long long pts, long long dts,
                         std::shared_ptr<Buffer>& captions);
    // frame carries its own PTS and DTS; the writer releases captions.
    void WriteVideoFrame(std::shared_ptr<Buffer> const& frame, std::shared_ptr<Buffer>& captions);
    // Passes the held access unit on with its duration and holds frame.
    void BufferFrame(std::shared_ptr<Buffer> const& frame);
    // One AAC frame, raw or already in ADTS; raises Error when no audio
    // stream was added or the block is shorter than 2 bytes.
    void WriteAudioBlock(unsigned char const* data, int size, long long pts);
    void WriteAudioBlock(std::shared_ptr<Buffer> const& block);
    // One AMF message given as Base64 text.
    void WriteAMF(char const* base64, long long time);
    // One ID3 tag: frameId 0 takes data as a whole Base64 tag, "PRIV" with an
    // owner in text takes data as Base64 private data, any other id takes
    // data as a value text ("TXXX" with text as its description).
    void WriteMetadata(char const* data, long long time, unsigned int frameId, char const* text);
    // The finished segment; omitTables leaves the PAT and PMT out.
    std::shared_ptr<Buffer> FinishSegment(bool omitTables);

    TSMuxer m_muxer;
    PESPacketizer* m_video = nullptr;
    PESPacketizer* m_audio = nullptr;
    PESPacketizer* m_metadata = nullptr;
    PESPacketizer* m_amf = nullptr;
    std::shared_ptr<Buffer> m_sps;
    std::shared_ptr<Buffer> m_pps;
    std::shared_ptr<Buffer> m_held;
    int64_t m_lastDuration = 0;
    int32_t m_sampleRate = 0;
    int32_t m_channels = 0;
    int32_t m_objectType = 2;
    int64_t m_audioFrameDuration = 0;
    bool m_insertParamSets = false;
    // Set by UseVideoConfig: insertion stays armed for every IDR picture.
    bool m_paramSetsEachIdr = false;
    quarlo::cc_data_list m_cc;
    int32_t m_segment;
    int32_t m_ray;
    // Framing named by the stream description: 1 length prefixes (an avcC
    // record), -1 Annex B, 0 unknown (decided per frame).
    int m_lengthPrefixed = 0;

private:
    void WriteTag(std::shared_ptr<Buffer> const& tag, long long time);
};
