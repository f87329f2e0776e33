// The record of one in-memory transcode or repackage request, shared by the
// host and every output component of the request's graph. The record itself
// is the C interface's (include/vusk-dralox.h): hosts build and read it
// across the C boundary, so its layout (order, widths, offsets, 13,928 bytes
// on 64-bit little-endian) must not change; the checks below hold it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vusk-dralox.h"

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
// Zeroes what the outputs left behind besides their buffers: every output
// length, the output counts (rays, alternate tracks, DASH audio, I-frame
// entries), the thumbnail's size, the WebVTT mask and the caption channels.
void clear_output_sizes(TranscodeCommand& r);

