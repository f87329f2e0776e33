// The record of one in-memory transcode or repackage request, shared by the
// host and every output component of the request's graph. Hosts build and
// read it across the C boundary, so its layout (order, widths, offsets,
// 13,928 bytes on 64-bit little-endian) is an interface and must not change.
#pragma once

#include <cstddef>
#include <cstdint>

// "in": the host fills it, the engine reads it. "out": the engine writes it;
// output buffers come from QuarloMalloc and belong to the record until
// transcode_command_cleanup. Length fields count bytes (texts without NUL).
// Per-ray arrays have 32 entries; alternate-audio arrays 31; primary-plus-
// alternate arrays 32 (entry 0 primary, t + 1 alternate track t); subtitle
// arrays 64, indexed by media index.
struct TranscodeCommand {
    char* outInfo;         // in/out: JSON text; replaced by the engine (host text freed with QuarloFree)
    uint32_t outInfoLen;   // out
    uint32_t reserved0;
    const uint8_t* input;  // in: the slice to transcode
    int32_t inputLen;      // in
    uint32_t reserved1;
    const uint8_t* rayInputs[32];  // in: repackaging, the encoded slice of each ray
    uint32_t rayInputLens[32];     // in
    const char* profile;           // in: encoding profile JSON text
    uint8_t FPkeys[16][16];        // in: AES-128 keys for SAMPLE-AES
    int32_t outputKind;            // in: 2 = packed audio (ADTS) outputs
    int32_t amfEnabled;            // in
    uint32_t reserved2;
    int32_t thumbnailLen;  // out
    uint8_t* thumbnail;    // out: planar 8-bit YUV 4:2:0 without row padding
    int32_t thumbnailWidth;
    int32_t thumbnailHeight;
    int32_t thumbnailPixFmt;
    int32_t numRays;  // out
    int32_t destLens[32];
    uint8_t* dests[32];  // out: per ray, TS (or ADTS) segment
    int32_t FPdestLens[32];
    uint8_t* FPdests[32];  // out: SAMPLE-AES variant
    int32_t dashEnabled;   // in
    int32_t dashClear;     // in
    int32_t dashMediaLens[32];
    uint8_t* dashMedia[32];
    int32_t dashInitLens[32];
    uint8_t* dashInit[32];
    int32_t numDashAudio;  // out
    int32_t dashAudioMediaLens[32];
    uint8_t* dashAudioMedia[32];
    int32_t dashAudioInitLens[32];
    uint8_t* dashAudioInit[32];
    int32_t dashVttInitLens[64];
    uint8_t* dashVttInit[64];
    int32_t dashVttLens[64];
    uint8_t* dashVtt[64];
    const char* dashKeys;    // in: hex, 32 characters per key
    const char* dashKeyIds;  // in
    uint32_t reserved3;
    int32_t cbcsMediaLens[32];
    uint8_t* cbcsMedia[32];
    int32_t cbcsInitLens[32];
    uint8_t* cbcsInit[32];
    int32_t primaryAudioTrack;  // in
    int32_t numAltTracks;       // in
    int32_t altTrackLens[31];
    uint8_t* altTracks[31];
    int32_t FPaltTrackLens[31];
    uint8_t* FPaltTracks[31];
    int32_t altSummaryLens[31];
    char* altSummaries[31];
    int32_t dolbyLens[32];
    uint8_t* dolby[32];
    int32_t dolbySummaryLens[32];
    char* dolbySummaries[32];
    int32_t dolby6Lens[32];
    uint8_t* dolby6[32];
    int32_t dolby6SummaryLens[32];
    char* dolby6Summaries[32];
    int32_t primaryAacTrackLen;
    uint8_t* primaryAacTrack;
    int32_t primaryAacSummaryLen;
    char* primaryAacSummary;
    int32_t FPdolbyLens[32];
    uint8_t* FPdolby[32];
    int32_t FPdolbySummaryLens[32];
    char* FPdolbySummaries[32];
    int32_t FPdolby6Lens[32];
    uint8_t* FPdolby6[32];
    int32_t FPdolby6SummaryLens[32];
    char* FPdolby6Summaries[32];
    int32_t dashDolbyInitLens[32];
    uint8_t* dashDolbyInit[32];
    int32_t dashDolbyMediaLens[32];
    uint8_t* dashDolbyMedia[32];
    int32_t dashDolby6InitLens[32];
    uint8_t* dashDolby6Init[32];
    int32_t dashDolby6MediaLens[32];
    uint8_t* dashDolby6Media[32];
    uint64_t vttMask;  // out: bit i set when vtt[i] was written
    char* vtt[64];     // out: per subtitle media index, a NUL-terminated WebVTT document
    int32_t summaryLens[32];
    char* summaries[32];
    char assetID[36];      // in: NUL-terminated
    uint32_t sliceNumber;  // in
    uint64_t reserved4;
    double audioGains[31];  // in: dB, entry 0 primary, t + 1 alternate track t
    int32_t downmixLayout;  // in
    int32_t FPenabled;      // in
    uint64_t ifoRayMask;    // in
    int32_t ifoInterval;    // in: seconds, 0 = one per slice
    int32_t numIFOs;        // out
    int32_t ifoLens[32];
    uint8_t* ifos[32];
    int32_t FPifoLens[32];
    uint8_t* FPifos[32];
    int32_t FPifoInitLens[32];
    uint8_t* FPifoInit[32];
    int32_t FPifoMediaLens[32];
    uint8_t* FPifoMedia[32];
    uint8_t captionChannels;  // out: CEA-608 channels met (bit 0 CC1 .. bit 3 CC4)
    uint8_t FPiv[16];         // in: AES-128-CBC IV of SAMPLE-AES and first cbcs IV
};

static_assert(sizeof(TranscodeCommand) == 13928, "the record's size is part of the C interface");
static_assert(offsetof(TranscodeCommand, dests) == 848);
static_assert(offsetof(TranscodeCommand, dashVttInit) == 3296);
static_assert(offsetof(TranscodeCommand, cbcsMediaLens) == 4596);
static_assert(offsetof(TranscodeCommand, altTracks) == 5504);
static_assert(offsetof(TranscodeCommand, primaryAacTrack) == 8048);
static_assert(offsetof(TranscodeCommand, vttMask) == 11144);
static_assert(offsetof(TranscodeCommand, vtt) == 11152);
static_assert(offsetof(TranscodeCommand, assetID) == 12048);
static_assert(offsetof(TranscodeCommand, audioGains) == 12096);
static_assert(offsetof(TranscodeCommand, ifos) == 12496);
static_assert(offsetof(TranscodeCommand, FPifoMedia) == 13648);
static_assert(offsetof(TranscodeCommand, captionChannels) == 13904);
static_assert(offsetof(TranscodeCommand, FPiv) == 13905);

// Releases every output buffer of r (QuarloFree) and nulls its pointer;
// lengths, counts and inputs stay as they are.
void cleanup(TranscodeCommand& r);

extern "C" {
// cleanup for hosts; a null record is ignored.
void transcode_command_cleanup(TranscodeCommand* r);
}
