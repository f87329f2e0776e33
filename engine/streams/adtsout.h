// AAC in ADTS framing: the fixed-header reader used by the MP4 writers, and
// the packed-audio output that turns one slice of AAC into an HLS segment
// (an ID3 timestamp tag, then the ADTS frames), clear or SAMPLE-AES.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graph/tracksync.h"

class APAudioCodecInfo;
class FairPlayEncryptor;
class GraphMessage;
struct TranscodeCommand;

struct ADTSInfo {
    uint8_t id = 0;  // 0 MPEG-4, 1 MPEG-2
    uint8_t profile = 0;  // audio object type (profile field + 1)
    uint8_t samplingIndex = 0;
    uint32_t sampleRate = 0;
    uint8_t channelConfig = 0;
    uint32_t frameLength = 0;  // whole frame, header included
};

// The MPEG-4 sampling frequencies by index; 0 for indexes 13 to 15.
extern uint32_t const adts_rates[16];

// Fills info from the fixed header at data: false (info untouched) without
// the ADTS sync word; raises Error when fewer than 6 bytes hold it. Index 15
// leaves info->sampleRate as it was.
bool ParseADTS(unsigned char const* data, unsigned long len, ADTSInfo* info);

// The packed-audio output of a ray, an alternate audio track or the primary
// AAC track, stored into the transcode request at the end of the slice.
class ADTSOut : public TrackSync {
public:
    // Copies the first key of the request. Raises std::out_of_range for a
    // ray or alternate track outside the request's slots.
    ADTSOut(TranscodeCommand* cmd, int rayNum, bool fairplay, int altTrack, bool primaryAac, char const* name);
    ~ADTSOut() override;

    // Appends each in-range AAC frame of the slice (encrypted in the
    // FairPlay variant); passes every message on.
    void SyncedGraphMessageReady(GraphMessage* m) override;
    // Stores the segment and the summary in the request's slots.
    void SyncCleanup() override;

    // The ID3 tag that opens the segment (73 bytes, 135 for FairPlay).
    static std::vector<unsigned char> MakeTag(int64_t time90k, bool fairplay, int channels);
    // start + pts (ticks of rate) on the 90 kHz clock. Slice times come from
    // outside: one beyond the clock's range raises Error naming who.
    static int64_t To90k(int64_t start, int64_t pts, uint32_t rate, char const* who);

    std::vector<unsigned char> segment;  // grows as frames arrive
    bool hasSegment = false;
    TranscodeCommand* cmd;
    int rayNum;
    std::shared_ptr<APAudioCodecInfo> audioInfo;
    std::shared_ptr<APAudioCodecInfo> lastAudioInfo;
    int altTrack;
    bool fairplay;
    std::shared_ptr<FairPlayEncryptor> encryptor;
    bool primaryAac;
    unsigned char key[16] = {};

private:
    void Write(GraphMessage*& m);
};
