// The controller's capture session: the device side (DeviceCaptureSession)
// and the event side (EventSession) as one object, with the platform's
// samples handed to the event side.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app_controller.h"
#include "capture_devices.h"
#include "device_capture_session.h"
#include "event_session.h"

namespace camdralox {

// The quality level the capture settings start from when none was applied.
inline constexpr int kDefaultUseRays = 5;

// Turns the platform's samples (microsecond times, 48 kHz stereo, packed
// UYVY rows) into the event side's.
class EventSampleReceiver : public SampleReceiver {
public:
    explicit EventSampleReceiver(EventSession& session) : session_(session) {}
    void onVideoSample(std::string const& deviceID, VideoSample const& sample) override;
    void onAudioSample(std::string const& deviceID, AudioSample const& sample) override;
    // Tells the event side when the stopped device fed it: its pictures, or
    // the sound it passes on.
    void onDeviceStopped(std::string const& deviceID, std::string const& name, bool video, bool audio,
                         std::string const& why) override;
    // The one device whose audio is passed on (empty: any); the sound of a
    // camera with its own audio is not mixed into the microphone's.
    void setAudioDevice(std::string const& uniqueID);

private:
    EventSession& session_;
    std::mutex audioDeviceLock_;
    std::string audioDevice_;
};

class CameraCaptureSession : public CaptureSession {
public:
    CameraCaptureSession(DeviceCaptureSession& device, EventSession& event);
    bool isRunning() const override { return event_.isRunning(); }
    void destroySession() override { device_.destroySession(); }
    void beginEvent(QZEvent const& event, std::string const& draloxId) override;
    void finishEvent(std::string const& eventId) override { event_.finishEvent(eventId); }
    EventSession& eventSide() { return event_; }
    std::shared_ptr<EventSampleReceiver> receiver() const { return receiver_; }

private:
    DeviceCaptureSession& device_;
    EventSession& event_;
    std::shared_ptr<EventSampleReceiver> receiver_;
};

}  // namespace camdralox
