// One capture input read through libavdevice on a thread of its own: the
// device (or a lavfi source standing in for one) is opened, its packets
// decoded, pictures converted to packed UYVY 4:2:2 with rows of exactly
// 2 x width bytes and sound resampled to interleaved 16-bit 48000 Hz stereo.
// The reader measures each audio block's channel power for the level meter.
// Every reader places its samples' times on one clock, the monotonic clock,
// so that the pictures of one device and the sound of another meet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_devices.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct SwsContext;
struct SwrContext;

namespace camdralox {

// Where a reader reads from: an input format of libavdevice or libavformat
// ("v4l2", "pulse", "alsa", "lavfi", "x11grab"; empty: probe), its address
// and its options.
struct CaptureSource {
    std::string format;
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
    // A generator (the synthetic devices): its times count what it made, so
    // on a machine too busy to make it at the clock's pace they fall behind
    // the clock, where a camera's or a sound card's times keep to it.
    bool generated = false;
};

// Places one device's times on the clock all readers share (microseconds of
// the monotonic clock): its first sample at the moment it arrives, later
// ones with the device's own spacing, so a reader that was held up and
// catches up keeps every sample's true time. A generator that falls behind
// the clock is brought back to it: when even the promptest sample over a
// second of arrivals came more than a quarter second after its place, the
// device's times move on by that much. What it did not make in that time
// is a gap (pictures missing, sound filled with silence by the event), not
// a drift that grows until its pictures fall before an event's start.
class SharedClockPlacement {
public:
    explicit SharedClockPlacement(bool generated = false) : generated_(generated) {}
    // deviceTime and now in microseconds; INT64_MIN or INT64_MAX where the
    // sum leaves 64 bits.
    int64_t place(int64_t deviceTime, int64_t now);

private:
    bool generated_;
    int64_t shift_ = INT64_MIN;
    int64_t windowStart_ = 0;
    int64_t windowLeast_ = INT64_MAX;
};

// Pictures of any pixel format and size to packed UYVY 4:2:2 of the same
// size, rows of exactly 2 x width bytes.
class UyvyConverter {
public:
    UyvyConverter() = default;
    ~UyvyConverter();
    UyvyConverter(UyvyConverter const&) = delete;
    UyvyConverter& operator=(UyvyConverter const&) = delete;
    // False (and out untouched) for a picture that cannot be converted.
    bool convert(AVFrame const* frame, std::vector<uint8_t>& out);

private:
    SwsContext* sws_ = nullptr;
};

// Sound of any layout, rate and sample format to interleaved s16, 48000 Hz,
// stereo.
class StereoResampler {
public:
    StereoResampler() = default;
    ~StereoResampler();
    StereoResampler(StereoResampler const&) = delete;
    StereoResampler& operator=(StereoResampler const&) = delete;
    // The frames converted into out (interleaved); -1 when it cannot.
    // startTick: the time of out's first frame in ticks of 1/48000 s, from
    // the frame's time in timeBase units (timeBaseNum / timeBaseDen) less
    // what the resampler still holds; a frame without a time follows the one
    // before. Consecutive blocks so follow each other to the tick.
    int convert(AVFrame const* frame, int timeBaseNum, int timeBaseDen, std::vector<int16_t>& out,
                int64_t& startTick);

private:
    SwrContext* swr_ = nullptr;
    int inRate_ = 0, inFormat_ = -1;
    uint64_t inLayoutHash_ = 0;
};

class CaptureReader {
public:
    struct Sinks {
        std::function<void(VideoSample const&)> video;
        std::function<void(AudioSample const&)> audio;
        // Called once when reading ends on its own (the device went, an
        // error, the end of a source); not when stop() ends it.
        std::function<void(std::string const& why)> ended;
    };

    CaptureReader(CaptureSource source, std::string name);
    ~CaptureReader();
    CaptureReader(CaptureReader const&) = delete;
    CaptureReader& operator=(CaptureReader const&) = delete;

    // Opens the source and its decoders; false with the reason in error
    // (an unknown format, a device that is absent or refuses, no picture
    // and no sound, a picture of odd width).
    bool open(std::string& error);
    // Reads on the reader thread until stop() or the end.
    void start(Sinks sinks);
    // Ends the thread and closes the source. Safe to call again.
    void stop();

    bool hasVideo() const { return videoStream_ >= 0; }
    bool hasAudio() const { return audioStream_ >= 0; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::string const& name() const { return name_; }
    std::string description() const;
    // Channel power of the newest audio block in dBFS (empty before one).
    std::vector<double> powerDb() const;

    // One decoded picture through the reader's conversion to the video
    // sink, as the thread does it.
    bool deliverPicture(AVFrame const* frame, Sinks const& sinks);

private:
    void run();
    void close();
    bool deliverSound(AVFrame const* frame);
    // A time of the device in microseconds on the clock all readers share.
    int64_t onSharedClock(int64_t deviceTime);
    static int interrupt(void* self);

    CaptureSource source_;
    std::string name_;
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* video_ = nullptr;
    AVCodecContext* audio_ = nullptr;
    int videoStream_ = -1, audioStream_ = -1;
    int width_ = 0, height_ = 0;
    std::string pixelFormat_;
    UyvyConverter uyvy_;
    StereoResampler stereo_;
    std::vector<uint8_t> picture_;
    // Microseconds at which the picture after the last one delivered starts.
    int64_t nextPicturePts_ = 0;
    SharedClockPlacement clock_;
    std::vector<int16_t> sound_;
    Sinks sinks_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex powerMutex_;
    std::vector<double> power_;
};

}  // namespace camdralox

namespace camdralox {

// A UYVY 4:2:2 sample to 32-bit pixels in the byte order B, G, R, A (the
// layout of QImage::Format_RGB32 on little-endian machines), for painting.
class PreviewConverter {
public:
    PreviewConverter() = default;
    ~PreviewConverter();
    PreviewConverter(PreviewConverter const&) = delete;
    PreviewConverter& operator=(PreviewConverter const&) = delete;
    bool convert(uint8_t const* uyvy, int width, int height, std::vector<uint8_t>& bgra);

private:
    SwsContext* sws_ = nullptr;
};

}  // namespace camdralox
