// The end of one ray's branch in the in-memory transcode: the slice's video,
// audio, ID3 and AMF messages become one MPEG-TS segment stored in the
// transcode request (clear, or SAMPLE-AES for the FairPlay variant).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "graph/tracksync.h"

class APAudioCodecInfo;
class FairPlayEncryptor;
class GraphMessage;
class TSWriter;
struct TranscodeCommand;

class TSOut : public TrackSync {
public:
    // Takes the ray's key index from the profile's FairPlay (or HLS) key map
    // and copies that key. Raises std::out_of_range for a ray outside the
    // key map or the request's ray slots, std::runtime_error for a profile
    // that does not parse.
    TSOut(TranscodeCommand* command, int ray, bool fairplay, char const* name);
    ~TSOut() override;

    // "assetID": the request's asset identifier.
    bool QueryStr(char const* key, std::string& out) const override;
    // "amfEnabled" turns AMF messages on; every key also reaches TrackSync.
    void SetInt(char const* key, long long value) override;
    // Writes each message of the slice that is in range; passes every
    // message on. Errors of the writer or the encryptor propagate.
    void SyncedGraphMessageReady(GraphMessage* m) override;
    // Stores the segment in the request's slot for the ray (a slot already
    // filled is released first) and, for the clear variant, publishes the
    // ray's summary as "profile_ray_summary".
    void SyncCleanup() override;

    // H.264 level_idc from the first SPS behind a 4-byte start code; -1
    // when the frame has none.
    static int GetH264Level(unsigned char const* data, size_t size);

    std::shared_ptr<TSWriter> m_writer;
    TranscodeCommand* m_command;
    int m_ray;
    int m_level = -1;
    std::shared_ptr<APAudioCodecInfo> m_audioInfo;
    int m_width = 0;
    int m_height = 0;
    int m_amfEnabled = 0;
    bool m_hasVideo = false;
    bool m_fairplay;
    std::shared_ptr<FairPlayEncryptor> m_encryptor;
    unsigned char m_key[16] = {};

private:
    // A writer for the slice; ray -1 at cleanup when nothing was in range.
    void MakeWriter(int sampleRate, int channels, int objectType, int writerRay, bool alwaysVideo);
    // Writes m when it is in range; m becomes the message to pass on (the
    // encrypted copy in the FairPlay variant).
    void Write(GraphMessage*& m);
    long long ToTs(GraphMessage const* m, int64_t t) const;
};
