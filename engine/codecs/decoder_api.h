// The decoders offered to host programs: H.264 to raw pictures and AAC to PCM.
// Every byte block handed out belongs to the caller afterwards and is freed
// with QuarloFree.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// An H.264 decoder whose pictures leave as planar 4:2:0 (I420) at the given
// size; pts and dts count 1/timescale s. Null when it cannot be made.
void* NewVideoDecoder(long long timescale, int width, int height);
// Decodes one access unit (the bytes are only read during the call); null
// data drains the decoder. 0, or -1 when the stream is too damaged to go on.
int VideoDecoderDecode(void* decoder, uint8_t const* data, int size, long long pts, long long dts);
// The oldest decoded picture: *out receives its planes one after another,
// rows without padding (I420: Y, then U, then V), and the result is their
// byte count. 0 with *out untouched when no picture is waiting.
long VideoDecoderGetFrame(void* decoder, uint8_t** out);
// The same, also writing the picture's pts.
long VideoDecoderGetFrameAndPTS(void* decoder, uint8_t** out, long long* pts);
// Waits for the pictures under way, then frees the decoder and the pictures
// not taken.
void DeleteVideoDecoder(void* decoder);

// An AAC decoder for that sample rate and channel count. Null when it cannot
// be made.
void* NewAudioDecoder(int sampleRate, int channels);
// Decodes one AAC frame: *out and *outSize receive the PCM in the decoder's
// sample format (planar formats as whole planes one after another), or null
// and 0 when nothing was decoded. 0, or -1 for a frame it cannot decode.
int DecodeAudio(void* decoder, uint8_t const* data, int size, uint8_t** out, size_t* outSize);
void DeleteAudioDecoder(void* decoder);
}
