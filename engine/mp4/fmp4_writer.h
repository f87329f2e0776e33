// The graph component that writes one ray's fragmented-MP4 segments for one
// slice of an in-memory transcode: it picks the H.264 or HEVC segment
// builder by the ray's codec, feeds it the synchronised messages of the
// graph's tracks and lets it store the segments in the request at the end.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>

#include "graph/tracksync.h"

class Fmp4H264Writer;
struct TranscodeCommand;

class Fmp4Writer : public TrackSync {
public:
    // keyHex, keyIdHex: the request's key texts (not copied). scheme 'cenc'
    // or 'cbcs'; H.264 rays are always written in 'cenc'.
    Fmp4Writer(TranscodeCommand* command, int ray, char const* keyHex, char const* keyIdHex, uint32_t scheme,
               char const* name);
    ~Fmp4Writer() override;

    // "sei_inserter_found_captions" and "input_bitstream_is_avcc" (value 1);
    // no other key is taken.
    void SetInt(char const* key, long long value) override;
    // "sps_pps_nals": the first value is kept and handed to the builder.
    void SetJSON(char const* key, Json::Value const& value) override;
    void SyncedGraphMessageReady(GraphMessage* m) override;
    // Parses the request's profile and creates the builder for the ray's codec.
    void SyncInit() override;
    // The builder finishes and stores the segments.
    void SyncCleanup() override;

    TranscodeCommand* command;
    int ray;
    char const* keyHex;
    char const* keyIdHex;
    std::shared_ptr<Fmp4H264Writer> writer;
    uint32_t scheme;
    bool captionsFound = false;
    bool captionsApplied = false;
    bool avccInput = false;
    bool avccApplied = false;
    Json::Value spsPpsInfo;
    bool spsPpsApplied = false;
    int rayCount = 0;

private:
    void CreateWriter(bool hevc);
};
