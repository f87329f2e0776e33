// One slice of one H.264 ray as a fragmented-MP4 (CMAF) init segment and
// media segment, clear or with common encryption. Not a component: the
// fragmented-MP4 writer component (or the I-frame index writer) drives it and
// it passes every message on through its owner.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/buffer.h"
#include "media/h264.h"
#include "mp4/atom.h"

namespace Json {
class Value;
}

class Atom;
class ContainerAtom;
class EncryptionHelper;
class GraphMessage;
class Profile;
class QuarloComponent;
class SAIOAtom;
class SAIZAtom;
class SENCAtom;
class TRUNAtom;
struct SENCEntry;
struct TranscodeCommand;

class Fmp4H264Writer {
public:
    // Parses the request's profile and loads the ray's key and key id from
    // the hex texts. Raises Error for a ray outside the key map or a key
    // text too short for it, std::runtime_error for a profile that does not
    // parse. owner answers the set-up queries and receives every message;
    // it may be null (messages are then released).
    Fmp4H264Writer(TranscodeCommand* command, int ray, char const* keyHex, char const* keyIdHex,
                   QuarloComponent* owner, uint32_t scheme);
    virtual ~Fmp4H264Writer();
    Fmp4H264Writer(Fmp4H264Writer const&) = delete;
    Fmp4H264Writer& operator=(Fmp4H264Writer const&) = delete;

    // Resets the segment: times, tables, parameter sets, the first IV.
    virtual void SyncInit();
    // Video frames become samples, timed metadata event messages; the first
    // audio frame's duration rounds the last sample. Every message is passed on.
    virtual void SyncedGraphMessageReady(GraphMessage* m);
    // FinishSegment, then Cleanup(true).
    virtual void SyncCleanup();
    // Captions in the video: 'ccea' joins the segment's brands.
    virtual void SetCCPresent(bool present);
    // Frames carry 4-byte length prefixes instead of start codes.
    virtual void SetAVCCInput(bool avcc);
    // "sps_data" and "pps_data": arrays of Base64 parameter sets (NAL header
    // first). One that does not parse is logged and skipped.
    virtual void SetSpsPpsInfo(Json::Value const& info);
    virtual void StartSegment();
    // Adds one video sample. Raises Error for data whose NAL units do not
    // parse or that cannot be protected.
    virtual void ProcessVideoFrame(GraphMessage* m);
    // Builds both segments. Raises Error without an SPS and a PPS.
    virtual void FinishSegment();
    // (init segment, media segment) after FinishSegment.
    virtual std::pair<std::shared_ptr<Buffer>, std::shared_ptr<Buffer>> GetBufferData();
    // Releases the segment state; with write, first stores both segments.
    virtual void Cleanup(bool write);
    // Walks one length-prefixed access unit: collects parameter sets,
    // encrypts slice data in place and records the subsample map.
    virtual void HandleNaluData(std::shared_ptr<Buffer> const& sample);
    virtual void GenerateFTypeAtom();
    // The sample entry for 'stsd': 'avc1', or 'encv' when protected.
    virtual Atom* GenerateSampleDescription();
    virtual void PopulateTrackFragmentAtom(ContainerAtom* traf, ContainerAtom* moof, SAIZAtom*& saiz, SAIOAtom*& saio,
                                           SENCAtom*& senc, TRUNAtom*& trun);
    virtual void Put(GraphMessage* m);
    // Copies both segments into the request's DASH slots of ray (a filled
    // slot is released first). Raises Error for a ray outside the 32 slots.
    virtual void WriteOutput(int ray, std::shared_ptr<Buffer> const& init, std::shared_ptr<Buffer> const& media);

    void AddSampleDuration(uint32_t duration) { m_durations.push_back(duration); }
    // Key and key id at position index of the two hex texts.
    void UseKeyIndex(int index, char const* keyHex, char const* keyIdHex);
    // A QuarloMalloc copy of bytes into slot (what it held is released with
    // QuarloFree) and its length. Raises Error without bytes or past 2 GB.
    static void StoreCopy(uint8_t*& slot, int32_t& length, std::shared_ptr<Buffer> const& bytes);
    // Slice number << 16 plus the event counter, which then advances.
    uint32_t generate_emsg_id();

    // One ID3v2.4 tag with one frame. frameId 0: payload is Base64 of a
    // whole tag, returned decoded. 'PRIV' with a description: owner, then
    // the Base64-decoded payload. 'TXXX': description and payload texts.
    // Others: the payload text. The buffer's pts and dts are (time, 90000).
    static std::shared_ptr<Buffer> WriteID3(std::string const& payload, int64_t time, uint32_t frameId,
                                            char const* description);

    bool Protected() const;

    TranscodeCommand* m_command;
    int m_ray;
    QuarloComponent* m_owner;
    std::shared_ptr<EncryptionHelper> m_encryption;
    std::unique_ptr<Profile> m_profile;
    unsigned char m_key[16] = {};
    unsigned char m_keyId[16] = {};
    unsigned char m_iv[16] = {};
    std::shared_ptr<Buffer> m_media;
    std::shared_ptr<Buffer> m_init;
    std::shared_ptr<BufferList> m_headerParts;
    std::shared_ptr<BufferList> m_sampleData;
    std::shared_ptr<BufferList> m_initParts;
    int64_t m_sliceStart = -1;
    int64_t m_sliceEnd = -1;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_timescale = 0;
    uint64_t m_sampleCount = 0;
    uint64_t m_mediaDataSize = 0;
    std::deque<Atom*> m_mediaAtoms;
    std::deque<Atom*> m_initAtoms;
    std::shared_ptr<Buffer> m_sps;
    std::shared_ptr<Buffer> m_pps;
    std::deque<unsigned int> m_durations;
    std::deque<unsigned int> m_compositionOffsets;
    std::deque<unsigned int> m_sizes;
    int64_t m_firstPts = 0;
    int64_t m_maxPts = 0;
    int64_t m_firstDts = 0;
    int64_t video_dts_last = 0;
    uint64_t m_lastDelta = 0;
    uint64_t m_lastFrameDur = 0;  // the last picture's own duration, 0 when unknown
    std::list<SENCEntry*> m_subsamples;
    int64_t m_trackId = -1;
    uint32_t m_scheme;
    bool m_captionsPresent = false;
    bool m_avccInput = false;
    uint16_t m_eventCounter = 0;
    SPSMap m_spsMap;
    PPSMap m_ppsMap;
    uint8_t m_avcProfile = 0;
    uint8_t m_profileCompatibility = 0;
    uint8_t m_avcLevel = 0;

protected:
    // One parameter set given out of band ("sps_data" when sps, else "pps_data").
    virtual void CollectParameterSet(bool sps, unsigned char const* nal, size_t size);
    // Keeps the first raw set for the sample entry and parses every set into its map.
    void CollectSPSData(unsigned char const* nal, size_t size);
    void CollectPPSData(unsigned char const* nal, size_t size);
    // The clear byte count of a slice NAL (its prefix counted), or size + 4
    // when the header does not parse.
    int CollectSliceHdrData(unsigned char const* nal, size_t size, int type);
    // Walks the length-prefixed NAL units of one sample (each at least
    // headerBytes long, else Error): unit gets each NAL with its (clear,
    // crypt) counts preset to all clear and may protect a range. Opens the
    // sample's subsample record and cipher when the content is protected and
    // advances the IV afterwards.
    void WalkNalUnits(std::shared_ptr<Buffer> const& sample, size_t headerBytes,
                      std::function<void(unsigned char*, uint64_t, bool, uint64_t&, uint32_t&)> const& unit);
    // The per-sample IV size of 'senc': 0 under 'cbcs' (the constant IV of 'tenc'), else 8.
    uint8_t PerSampleIVSize() const { return m_scheme == FourCC("cbcs") ? 0 : 8; }
    // Copies both segments into entry ray of the given slot arrays, releasing
    // what they held. Raises Error for a ray outside the 32 slots.
    static void StoreSegments(int ray, std::shared_ptr<Buffer> const& init, std::shared_ptr<Buffer> const& media,
                              uint8_t** inits, int32_t* initLens, uint8_t** medias, int32_t* mediaLens);
    // Appends (clear, crypt) to the sample's map, long clear runs in 65535-byte pieces.
    static void AddSubsample(SENCEntry* entry, uint64_t clear, uint32_t crypt);
    // The stream byte of this writer's IVs.
    virtual uint8_t IVStream() const { return static_cast<uint8_t>(m_ray); }
    void ReleaseAtoms();
    void AddEventMessage(GraphMessage* m);
    void BuildHeaders();

    std::deque<uint32_t> m_emptyU32;
    std::deque<uint32_t> m_emptyU32b;
    std::deque<uint64_t> m_emptyU64;
    bool m_first = true;
};
