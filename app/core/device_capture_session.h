// The capture session's device side: discovering cameras and microphones,
// building the capture graph, applying the operator's capture settings and
// remembering them for the run, the device-change sequence on the main
// thread's delayed calls, and the audio levels. Every operation runs on the
// main thread; the platform (CaptureBackend) opens devices and runs the graph.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_controller.h"
#include "capture_devices.h"
#include "prefs.h"

namespace camdralox {

class DeviceCaptureSession : public CaptureSession {
public:
    struct Environment {
        CaptureBackend* backend = nullptr;
        CaptureScheduler* scheduler = nullptr;
        std::shared_ptr<UserDefaults> defaults;
        std::function<void(int)> setEngineLogLevel;              // QZSetLogLevel
        std::function<void(std::string const&)> systemLog;       // one line each
        // A chosen device could not be opened: its name and why, for the
        // operator (main thread).
        std::function<void(std::string const& name, std::string const& why)> deviceFailed;
    };

    explicit DeviceCaptureSession(Environment env);
    ~DeviceCaptureSession() override;

    Json::Value captureInfo();
    void refresh();
    // Null applies the stored settings when none were applied yet.
    void updateCaptureSettings(Json::Value const* settings);
    Json::Value savedCapturedSettings() const;
    void setVideoDevice(std::string const& uniqueID);
    void setAudioDevice(std::string const& uniqueID);
    CaptureDevice const* selectedVideoDevice() const;
    CaptureDevice const* selectedAudioDevice() const;
    // The name of a chosen device (camera or microphone of the settings
    // applied) that is not open or stopped delivering; empty when every
    // chosen device captures.
    std::string chosenDeviceNotCapturing() const;
    void configureCaptureFormats();
    void createSession();
    void createAndAddAudioOutput();
    void addAudioOutputDangit();
    void soundCheck();
    void doneChangingDevices();
    void dumpSession();
    std::vector<double> audioLevels() const;

    // CaptureSession (the controller's side). The event side comes with the
    // delivery of samples to the engine.
    bool isRunning() const override { return false; }
    void destroySession() override;
    void beginEvent(QZEvent const&, std::string const&) override {}
    void finishEvent(std::string const&) override {}

    // The receiver of the graph's samples (the event side).
    void setSampleReceiver(std::shared_ptr<SampleReceiver> receiver);

    // State, for the screens and tests.
    Json::Value const& captureSettings() const { return captureSettings_; }
    bool hasSession() const { return session_ != nullptr; }
    bool hasAudioOutput() const;
    size_t audioOutputConnections() const;
    int audioOutputsCreated() const { return audioOutputsCreated_; }
    std::string sessionPreset() const;
    int useRays() const { return useRays_; }
    std::vector<CaptureDevice> const& videoDevices() const { return videoDevices_; }
    std::vector<CaptureDevice> const& audioDevices() const { return audioDevices_; }
    std::vector<InputSetting> const* videoDeviceSettings(std::string const& uniqueID) const;

private:
    struct Connection {
        std::shared_ptr<DeviceInput> input;
        size_t port = 0;
    };
    struct AudioOutput {
        std::vector<Connection> connections;
    };
    struct Session {
        std::string preset;
        std::vector<std::shared_ptr<DeviceInput>> inputs;
        std::shared_ptr<AudioOutput> audioOutput;
        bool videoOutput = false;
        double previewVolume = 0;
        bool running = false;
        int configurationDepth = 0;
    };
    // Begin/commit of the graph's configuration; only the outermost commit
    // applies, on every path out of the scope.
    class Configuration {
    public:
        explicit Configuration(DeviceCaptureSession& s);
        ~Configuration();
        Configuration(Configuration const&) = delete;
        Configuration& operator=(Configuration const&) = delete;

    private:
        DeviceCaptureSession& s_;
    };

    void commit();
    void addInput(std::shared_ptr<DeviceInput> const& input);
    void removeInput(std::shared_ptr<DeviceInput>& input);
    void removeAudioOutput();
    void setPreset(std::string const& preset);
    void scheduleAudioOutput();
    std::shared_ptr<DeviceInput> open(CaptureDevice const& device);
    void log(std::string const& line) const;

    Environment env_;
    Json::Value captureSettings_{Json::objectValue};
    std::unique_ptr<Session> session_;
    std::shared_ptr<DeviceInput> videoDeviceInput_, audioDeviceInput_;
    std::vector<CaptureDevice> videoDevices_, audioDevices_;
    std::vector<std::string> videoDeviceNames_, audioDeviceNames_;
    std::map<std::string, std::vector<InputSetting>> videoDeviceSettings_;
    int useRays_ = -1;
    int audioOutputsCreated_ = 0;
};

}  // namespace camdralox
