// Small engine-wide routines: the clock correction against the service's
// clock, fitting pictures into encoding boxes, frame-rate snapping, quick
// tests on media data, the audio-gain argument validator and the raw-frame
// diagnostic dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Corrects the engine's wall clock (Now) from a service reply: startMs is
// Now() / 1000 when the call began, callEndMs the service's clock at the end
// of the call and callDurMs the time it spent on the call. Offsets of 5000 ms
// or less are left alone. A reply that would put the clock before 2000 or
// after 2099, or a call that lasted more than a day, is logged and refused.
void CheckClockAccuracy(long long startMs, long long callEndMs, long long callDurMs);

// Fits the display shape of a w x h picture (sample aspect sarNum:sarDen, 0
// reads as 1) into a maxW x maxH box without enlarging the limiting side; both
// results are even. Returns the display aspect ratio.
double ScaleDimensions(int w, int h, int maxW, int maxH, int sarNum, int sarDen, int* outW, int* outH);

// The same fit made by widening the picture to square pixels first; the width
// ends on a multiple of 4 and the height is even.
void ScaleDimensionsNoOptimization(int w, int h, int maxW, int maxH, int sarNum, int sarDen, int* outW, int* outH);

// True when an Annex B H.264 sample holds an IDR slice (NAL unit type 5).
bool IsIDRFrame(unsigned char* data, size_t len);

// True for an http, https or file URL whose first ".m3u8" ends the text or is
// followed by a query.
bool IsM3u8URL(std::string const& url);

// The standard frame rate (24, 25, 29.97, 30, 50, 59.94, 60, 15, 12, 6 or 4)
// that the interval ts - prevTs at timescale ticks per second matches, or 0.
double FindFPS(long long ts, long long prevTs, long long timescale);

namespace quarlo {

// A frame rate as the fraction of frames per second it names.
struct FrameRate {
    int num = 0;
    int den = 0;
    bool exact() const { return num > 0 && den > 0; }
    double value() const { return exact() ? static_cast<double>(num) / den : 0.0; }
};

// The rate fps names: a whole rate N as N/1; an NTSC rate, N x 1000/1001
// for a whole N (23.976, 29.97, 59.94, 119.88, written to within 0.005),
// as (N x 1000)/1001; any other rate, or one not above 0, names none (0/0).
FrameRate exact_frame_rate(double fps);

// Logs the average stays of the frame censuses and its own lifetime when it
// goes out of scope.
class DraloxLifetime {
public:
    explicit DraloxLifetime(char const* name);
    ~DraloxLifetime();

    DraloxLifetime(DraloxLifetime const&) = delete;
    DraloxLifetime& operator=(DraloxLifetime const&) = delete;

private:
    std::string name_;
    int64_t start_;
};

// Accepts a single number, or a bracketed list of 1 to 31 comma-separated
// elements, each a number or a bracketed list of one or two numbers. Keeps no
// state between calls, so validations may run on several threads at once.
class AudioGainValidator {
public:
    static constexpr size_t MAX_AUDIO_GAIN_ARG_LEN = 4096;

    static bool validate(char const* text);
    // Both advance *cursor over what they accept.
    static bool channelGainValidationMachine(char const** cursor);
    static bool subChannelGainValidationMachine(char const** cursor);

private:
    static bool channel_machine(char const** cursor, int state, uint64_t count);
    static bool sub_channel_machine(char const** cursor, int state, uint64_t count);
};

enum JsonSchemaId {
    kAudioGainSchema = 0,
};

// The JSON Schema text of a schema identifier, or null (logged) when unknown.
char const* get_json_schema(JsonSchemaId id);
// Validates an audio-gain argument; the schema text is not consulted.
bool validate_json_schema(char const* schema, char const* text);

// Folder that receives the raw-frame dumps: private to this process (mode
// 0700) and created by the first dump; empty until then or when it could not
// be created.
std::string raw_frame_dump_dir();

}  // namespace quarlo

// Raw-frame diagnostics: arms the dumps of the next two SDI frames and the
// next two uncompressed frames offered to the encoder.
void QZGrabSomeSDIFrames();
// Dumps an SDI frame and its converted form as "sdi_frame_%d.yuv" and
// "sdi_frame_converted_%d.yuv" while armed.
void QZOfferSDIFrame(unsigned char* raw, size_t rawLen, unsigned char* converted, size_t convertedLen);
// Dumps a frame on its way to the encoder as "sdi_frame_to_encoder%d.yuv"
// while armed.
void QZOfferUncompressedFrame(unsigned char* data, size_t len);
