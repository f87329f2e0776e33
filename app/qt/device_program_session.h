// The program's capture session with a real device side: the device lists,
// the operator's choice and the preview come from DeviceCaptureSession; the
// event calls go to the event side it is given.
#pragma once

#include "device_capture_session.h"
#include "stand_ins.h"

namespace camdralox {

class DeviceProgramSession : public ProgramCaptureSession {
public:
    DeviceProgramSession(DeviceCaptureSession& device, ProgramCaptureSession& eventSide)
        : device_(device), event_(eventSide) {}

    Json::Value captureInfo() override { return device_.captureInfo(); }
    void updateCaptureSettings(Json::Value const& settings) override { device_.updateCaptureSettings(&settings); }
    Json::Value status() override { return event_.status(); }
    void beginAd(int64_t seconds) override { event_.beginAd(seconds); }
    void endAd() override { event_.endAd(); }

    bool isRunning() const override { return event_.isRunning(); }
    void destroySession() override {
        event_.destroySession();
        device_.destroySession();
    }
    void beginEvent(QZEvent const& event, std::string const& draloxId) override { event_.beginEvent(event, draloxId); }
    void finishEvent(std::string const& eventId) override { event_.finishEvent(eventId); }

private:
    DeviceCaptureSession& device_;
    ProgramCaptureSession& event_;
};

}  // namespace camdralox
