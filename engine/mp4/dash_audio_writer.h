// One audio track of one slice of an in-memory transcode as a DASH/CMAF init
// segment and media segment: AAC (ADTS headers dropped), AC-3 or E-AC-3,
// clear or with whole-sample 'cenc', stored in the request's audio slots.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "core/aesctr.h"
#include "core/buffer.h"
#include "graph/tracksync.h"

class APAudioCodecInfo;
class Atom;
class GraphMessage;
struct SENCEntry;
struct TranscodeCommand;

namespace quarlo::iso14496 {
class AC3SpecificBox;
class EC3SpecificBox;
}  // namespace quarlo::iso14496

class DashAudioWriter : public TrackSync {
public:
    // keyHex, keyIdHex: the first key of each hex text (null: none; a
    // protected slice then raises Error). altTrack -1 is the primary track
    // (slot 0), otherwise slot altTrack + 1. ray is not used for the output.
    // Raises Error for a track outside the 32 slots or a key text too short.
    DashAudioWriter(TranscodeCommand* command, int ray, char const* keyHex, char const* keyIdHex, int altTrack,
                    char const* name);
    ~DashAudioWriter() override;

    // The codec this writer takes (an AVCodecID): AAC (the default) takes
    // AAC frames; AC-3 or E-AC-3 takes both AC-3 and E-AC-3 frames.
    void select_codec(int codecId);
    // Takes the graph's "sampleRate" and resets the slice.
    void SyncInit() override;
    // Frames of its codec inside the slice become samples; every message is
    // passed on. Raises Error (and releases the message) for a frame that is
    // cut short or not of its codec's framing.
    void SyncedGraphMessageReady(GraphMessage* m) override;
    // Builds and stores both segments, then resets. Raises Error
    // "malformed slice" when no frame was accepted.
    void SyncCleanup() override;

    void BuildHeaders();
    // Serialises the init and media boxes and the 'mdat' header.
    void SerializeHeaderAtoms();
    // Joins the segments: init parts; media header parts then sample data.
    void SerializeDataAtom();
    // 'dac3' from the first accepted frame.
    std::shared_ptr<quarlo::iso14496::AC3SpecificBox> make_ac3_specific_box();
    // 'dec3' from the first accepted frame and the slice's byte rate. Raises
    // Error when an independent substream has no description.
    std::shared_ptr<quarlo::iso14496::EC3SpecificBox> make_ec3_specific_box();

    // The request's slot for this track (0 primary, altTrack + 1 otherwise).
    int Slot() const { return altTrack + 1; }
    bool Protected() const;

    TranscodeCommand* command;
    int altTrack;
    int codec;
    std::vector<uint8_t> firstFrame;  // the first accepted frame as received
    uint64_t frameBytes = 0;          // bytes of every accepted frame as received
    uint64_t durationTicks = 0;  // sum of the frames' durations, at the codec info's rate
    std::set<uint32_t> distinctSizes;
    std::set<uint32_t> distinctDurations;
    AesCTR cipher;
    unsigned char key[16] = {};
    unsigned char keyId[16] = {};
    bool haveKey = false;
    unsigned char iv[16] = {};
    std::shared_ptr<Buffer> media;
    std::shared_ptr<Buffer> init;
    std::shared_ptr<BufferList> headerParts;
    std::shared_ptr<BufferList> sampleData;
    std::shared_ptr<BufferList> initParts;
    std::shared_ptr<APAudioCodecInfo> codecInfo;
    uint32_t sliceNumber = 0;
    int64_t baseTime = 0;
    uint32_t sampleRate = 0;
    uint32_t effectiveRate = 0;
    bool adtsChecked = false;
    uint64_t mediaDataSize = 0;
    std::deque<Atom*> mediaAtoms;
    std::deque<Atom*> initAtoms;
    std::deque<unsigned int> durations;
    std::deque<unsigned int> sizes;
    uint64_t sampleCount = 0;
    std::deque<SENCEntry*> subsamples;
    int64_t trackId = -1;

private:
    // The stream byte of this track's 'cenc' IVs: 0x80 + slot for AAC, 0xA0 +
    // slot for the Dolby slots, 0xC0 + slot for the six-channel Dolby slots,
    // so that no two tracks of a request share an IV under one key.
    uint8_t IVStream() const;
    bool SixChannelDolby() const;
    void Accept(GraphMessage* m);
    void ReleaseAtoms();
    void Reset();
    void Store();

    // Kept empty: the sample tables of a fragmented file list nothing.
    std::deque<uint32_t> emptySizes_;
    std::deque<uint64_t> emptyOffsets_;
};
