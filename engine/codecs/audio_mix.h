// Integer channel mixing of interleaved 16-bit PCM through a matrix of levels
// in thousandths, and the short routing text that builds such a matrix.
// Exported for host programs; the audio mixer component uses DownMix.
#pragma once

#include <cstdint>

// Mix matrix: one row per input channel, one column per output channel,
// row after row; element i * columns + k is the level of input i into output
// k (1000 passes the sample unchanged, negative levels invert). Each output
// sample is the sum of products / 1000 (toward zero), clamped to +-32767.
extern "C" {

// Parses "<layout>|<name>=<in>[@level][&...],..." (layouts "mono", "stereo",
// "5.1"), stores the layout's channel count (1, 2 or 6) through channels and
// returns a matrix of 16 input rows (plus one spare element) from malloc,
// which the caller frees with free(). Raises Error for a text it cannot read
// and for an input channel outside 0..15; nothing is allocated then.
int64_t* GetCustomLayout(char const* text, int* channels);
// frames of in_channels interleaved input to interleaved stereo. in_channels
// of 0 or less writes silence.
void DownMix(int16_t const* in, int16_t* out, int in_channels, int frames, int64_t const* matrix);
// The same to 5.1, columns L, R, C, LFE, LR, RR.
void DownMix51(int16_t const* in, int16_t* out, int in_channels, int frames, int64_t const* matrix);
// The same to out_channels interleaved channels.
void DownMixToChannels(int16_t const* in, int16_t* out, int in_channels, int frames, int64_t const* matrix,
                       int out_channels);
// Keeps the upper 16 bits of each of the size / 4 samples (size in bytes).
void ConvertS32ToS16(int32_t const* in, int16_t* out, int size);
}

// One plane per input channel (plane i weighted by matrix row i, every plane
// advancing each frame) to interleaved stereo.
void PlanarMix(int16_t const* const* planes, int16_t* out, int in_channels, int frames, int64_t const* matrix);
