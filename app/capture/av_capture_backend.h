// The capture platform on libavdevice: cameras of V4L2, microphones of
// PulseAudio and ALSA, and synthetic devices that always exist (a test
// pattern camera with a tone, a tone microphone, and on request a source
// that presents itself as a Blackmagic card). Each input of the running
// graph reads on a thread of its own (capture_reader.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_devices.h"
#include "capture_reader.h"

namespace camdralox {

inline constexpr char kTestPatternCameraID[] = "synthetic:test-pattern-camera";
inline constexpr char kTestToneMicrophoneID[] = "synthetic:test-tone-microphone";
inline constexpr char kBlackmagicTestSourceID[] = "synthetic:blackmagic-test-source";
// Set to 1 to list the "Blackmagic Test Source".
inline constexpr char kBlackmagicTestSourceEnv[] = "CAMDRALOX_BLACKMAGIC_TEST_SOURCE";

struct AvCaptureOptions {
    // Synthetic devices deliver at wall-clock pace, like a camera.
    bool paceSynthetic = true;
    // Lists the "Blackmagic Test Source"; by default from the environment.
    std::optional<bool> blackmagicTestSource;
    // The captured sound on the computer's output when a PulseAudio server
    // exists.
    bool monitor = true;
    // Devices beyond those discovered, with their sources (a display under
    // Xvfb, a source of odd formats); listed under their first media type.
    std::vector<std::pair<CaptureDevice, CaptureSource>> extraDevices;
    // One line each; the application's log when unset.
    std::function<void(std::string const&)> log;
};

// The picture size a preset asks of a device (its formats' sizes: High the
// largest, Medium the largest at most 640 wide, Low the smallest, "WxH"
// itself); none when the device has no sizes.
std::optional<std::pair<int, int>> preset_picture_size(CaptureDevice const& device, std::string const& preset);
// The presets a device with these sizes supports.
std::vector<std::string> presets_for_sizes(std::vector<std::pair<int, int>> const& sizes);
// The sources a device is read from with the chosen preset or format.
CaptureSource capture_source_for(CaptureDevice const& device, std::string const& preset,
                                 DeviceFormat const* activeFormat, double minFrameDuration, bool pace);
// True when a PulseAudio server can be reached without starting one.
bool pulse_server_present();
// The ALSA capture devices worth offering, from (name, description) as ALSA
// lists them: hardware devices only, once each, in the "plughw" form that
// converts rates and formats, named by the first line of their
// description. Plugins (rate converters, JACK, OSS, mixing, "default",
// PulseAudio's own) are left out: they cannot be opened here, or a sound
// server's sources are listed as such.
std::vector<std::pair<std::string, std::string>> alsa_hardware_sources(
    std::vector<std::pair<std::string, std::string>> const& listed);

class AvDeviceInput;

class AvCaptureBackend : public CaptureBackend {
public:
    explicit AvCaptureBackend(AvCaptureOptions options = {});
    ~AvCaptureBackend() override;

    std::vector<CaptureDevice> devices(MediaType type) override;
    std::shared_ptr<DeviceInput> makeInput(CaptureDevice const& device, std::string& error) override;
    void apply(CaptureGraphState const& state) override;
    void setSampleReceiver(std::shared_ptr<SampleReceiver> receiver) override;
    // The preview: the newest picture of the video input (reader thread).
    void setPreviewSink(std::function<void(VideoSample const&)> sink);

    struct Shared;

private:
    void log(std::string const& line) const;

    AvCaptureOptions options_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::shared_ptr<AvDeviceInput>> running_;
    bool pulseReported_ = false;
};

}  // namespace camdralox
