// What the capture session knows of capture devices, their inputs and the
// platform that opens them, without a toolkit or a media library: the device
// records, input settings and their labels, the session presets, the audio
// level arithmetic and the samples handed to the event side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace camdralox {

enum class MediaType { Video, Muxed, Audio };
char const* media_type_name(MediaType type);

// One frame-rate range of a device format, in frames per second. The range's
// minimum frame duration is 1 / maxFrameRate.
struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    bool operator==(FrameRateRange const&) const = default;
};

// One device format: its name ("<label part> - <detail>"), picture size and
// pixel format as the device names them, and its frame-rate ranges in order.
struct DeviceFormat {
    std::string name;
    int width = 0, height = 0;
    std::string pixelFormat;
    std::vector<FrameRateRange> frameRateRanges;
    bool operator==(DeviceFormat const&) const = default;
};

struct CaptureDevice {
    std::string uniqueID;       // stable while the device is attached
    std::string localizedName;  // display name
    std::string modelID;
    std::vector<MediaType> mediaTypes;
    std::vector<DeviceFormat> formats;
    std::vector<std::string> presets;  // session presets the device supports

    bool hasMediaType(MediaType type) const;
    bool supportsPreset(std::string const& preset) const;
};

// The session presets, tried in this order for a camera without input
// settings.
inline constexpr char const* kCapturePresets[] = {"High",    "Medium",  "Low",     "1280x720",
                                                  "960x540", "640x480", "352x288", "320x240"};
inline constexpr char kPresetHigh[] = "High";
inline constexpr char kPresetMedium[] = "Medium";

// One input setting of a Blackmagic device: label, format and one range.
struct InputSetting {
    std::string label;
    DeviceFormat format;
    FrameRateRange range;
};

// The label of an input setting: the format name before the first " - " and
// the range's minimum rate ("25fps", "29.97fps", "23.98fps").
std::string input_setting_label(std::string const& formatName, double minFrameRate);
// A device's input settings: one per format and frame-rate range, in order.
std::vector<InputSetting> input_settings_of(CaptureDevice const& device);
// True when the display name marks a Blackmagic device (any case).
bool is_blackmagic_name(std::string const& localizedName);

// Audio levels. The mean power of each channel of an interleaved 16-bit
// block in dBFS, 0 dB being a full-scale sine (minus infinity for silence).
std::vector<double> channel_power_db(int16_t const* samples, int frames, int channels);
// The linear amplitude of a power level: 10^(dB x 0.05), 0.0 for minus
// infinity.
double level_from_power_db(double db);

// The samples the event side receives. Video: packed UYVY 4:2:2, 8 bits,
// byte order Cb Y0 Cr Y1, rows of exactly 2 x width bytes. Audio: interleaved
// signed 16-bit little-endian PCM, 48000 Hz, 2 channels. Times are in
// microseconds of one clock that all devices share; buffers live only during
// the call.
struct VideoSample {
    uint8_t const* data = nullptr;
    int width = 0, height = 0;
    int64_t pts = 0;
};
struct AudioSample {
    int16_t const* data = nullptr;
    int frames = 0;
    int64_t pts = 0;
};
inline constexpr int kCaptureSampleRate = 48000;
inline constexpr int kCaptureChannels = 2;

// The receiver of captured samples. Each input delivers on its own reader
// thread, so calls for one input never overlap while calls for two inputs
// may run at the same time.
class SampleReceiver {
public:
    virtual ~SampleReceiver() = default;
    virtual void onVideoSample(std::string const& deviceID, VideoSample const& sample) = 0;
    virtual void onAudioSample(std::string const& deviceID, AudioSample const& sample) = 0;
    // A device stopped delivering on its own (unplugged, its sound server
    // gone, a read error), on its reader thread, once. video / audio: it was
    // delivering pictures / sound to the graph's outputs.
    virtual void onDeviceStopped(std::string const& deviceID, std::string const& name, bool video, bool audio,
                                 std::string const& why) {
        (void)deviceID, (void)name, (void)video, (void)audio, (void)why;
    }
};

// Threads: CaptureBackend, DeviceInput (but averagePowerLevels, any thread)
// and CaptureScheduler are used on the main thread only; makeInput and apply
// open and close devices (a few ms to a second for a slow device), the rest
// never blocks. A SampleReceiver is called on the readers' threads.

// One port of a device input: its media type and whether its format is
// known yet (a media subtype other than zero).
struct InputPort {
    MediaType mediaType = MediaType::Video;
    uint32_t formatSubtype = 0;
    bool enabled = true;
    std::string description;
};

// An opened device (the platform's device input). Format changes made
// between lockForConfiguration and unlockForConfiguration take effect at the
// unlock.
class DeviceInput {
public:
    virtual ~DeviceInput() = default;
    virtual CaptureDevice const& device() const = 0;
    virtual std::vector<InputPort> ports() const = 0;
    virtual std::string description() const = 0;
    virtual bool lockForConfiguration() = 0;
    virtual void unlockForConfiguration() = 0;
    virtual void setActiveFormat(DeviceFormat const& format) = 0;
    virtual void setActiveVideoMinFrameDuration(double seconds) = 0;
    // The average power of each channel of the newest audio block, in dBFS;
    // empty when the input has not delivered audio.
    virtual std::vector<double> averagePowerLevels() const = 0;
    // The device stopped delivering on its own since it was opened; choosing
    // it again opens it anew.
    virtual bool hasStopped() const { return false; }
};

// The capture graph as one commit leaves it, for the platform to run.
struct CaptureGraphState {
    bool running = false;
    std::string preset;
    struct Input {
        std::shared_ptr<DeviceInput> input;
        bool video = false;  // its video reaches the video output and preview
        bool audio = false;  // its audio reaches the audio output (connected)
    };
    std::vector<Input> inputs;
    double monitorVolume = 0;  // 0 without an audio preview output
};

// The platform under the capture session: device lists, opening devices and
// running the committed graph.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // The devices of one media type, in a stable order.
    virtual std::vector<CaptureDevice> devices(MediaType type) = 0;
    // Opens a device; null when it cannot be opened, with the reason in
    // error (also logged by the backend).
    virtual std::shared_ptr<DeviceInput> makeInput(CaptureDevice const& device, std::string& error) = 0;
    // Runs the graph as committed; an empty state stops everything.
    virtual void apply(CaptureGraphState const& state) = 0;
    // The receiver of samples from now on (null: none). Any thread but a
    // receiver's callback: once it returns, the old receiver is not called
    // again and no call of it is still running.
    virtual void setSampleReceiver(std::shared_ptr<SampleReceiver> receiver) = 0;
};

// Delayed calls by name on the main thread. Scheduling a name again replaces
// its pending call; cancelling removes calls not yet run.
class CaptureScheduler {
public:
    virtual ~CaptureScheduler() = default;
    virtual void performAfterDelay(std::string const& name, double seconds, std::function<void()> work) = 0;
    virtual void cancel(std::string const& name) = 0;
    virtual void cancelAll() = 0;
};

}  // namespace camdralox
