// The Dolby (AC-3 and E-AC-3) renditions of one slice of an in-memory
// transcode: HLS packed audio behind an ID3 timestamp tag, its SAMPLE-AES
// variant for E-AC-3, DASH segments and a JSON summary; and the router that
// hands each flagged frame to both Dolby renditions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graph/tracksync.h"
#include "mp4/dash_audio_writer.h"

class APAudioCodecInfo;
class FPEC3Encryptor;
class GraphMessage;
struct TranscodeCommand;

// Passes a frame flagged with bit 3 twice: first a copy without the flag,
// then the frame itself. Everything else passes unchanged.
class DolbyEncoderRouter : public TrackSync {
public:
    DolbyEncoderRouter() : TrackSync("DolbyEncoderRouter") {}
    void SyncedGraphMessageReady(GraphMessage* m) override;
};

class DolbyWriter : public TrackSync {
public:
    // secondRendition: takes the Dolby sub-index 2 frames (else sub-index 1)
    // and fills the request's "6" slots. altTrack -1 is the primary audio
    // (slot 0), otherwise slot altTrack + 1. Raises Error for a track
    // outside the 32 slots.
    DolbyWriter(TranscodeCommand* command, bool secondRendition, int altTrack, char const* name);
    ~DolbyWriter() override;

    // The component's set-up and the embedded DASH writer's (set to AC-3,
    // sharing this graph).
    void Init() override;
    // Takes the Dolby frames of its rendition inside the slice (they are not
    // passed on; frames of the slice's end or later are dropped); every other
    // message is passed on. Raises Error when a frame cannot be written.
    void SyncedGraphMessageReady(GraphMessage* m) override;
    // Stores packed audio, SAMPLE-AES packed audio, summaries and the DASH
    // segments; nothing when no frame was taken.
    void SyncCleanup() override;

    // Appends to tag the ID3 "PRIV" frame describing the E-AC-3 stream of
    // frame for SAMPLE-AES players ('zec3' and its setup data). Raises Error
    // for a frame without a syncframe.
    static void AddEc3AudioSetup(std::vector<uint8_t>& tag, uint8_t const* frame, size_t size);

    std::vector<uint8_t> packedAudio;  // grows as frames arrive
    bool havePacked = false;
    std::vector<uint8_t> fpadts;  // the SAMPLE-AES packed audio
    bool haveFpadts = false;
    TranscodeCommand* command;
    std::shared_ptr<APAudioCodecInfo> firstInfo;
    std::shared_ptr<APAudioCodecInfo> lastInfo;
    int altTrack;
    bool secondRendition;
    std::shared_ptr<FPEC3Encryptor> encryptor;
    unsigned char fpKey[16] = {};
    DashAudioWriter dash;

private:
    bool FairPlay() const;
    void Handle(GraphMessage* m);
    void StoreOutputs();
    void ResetSlice();
};
