// The program's capture session made of the real sides: the device lists,
// the operator's choice and the preview from DeviceCaptureSession; the event,
// its figures and the ad calls from the event side, which starts once the
// program is attached as its host.
#pragma once

#include <memory>

#include "camera_capture_session.h"
#include "device_capture_session.h"
#include "program_capture_session.h"

namespace camdralox {

class DeviceProgramSession : public ProgramCaptureSession {
public:
    DeviceProgramSession(DeviceCaptureSession& device, EventEngine& engine, std::shared_ptr<UserDefaults> defaults)
        : device_(device), engine_(engine), defaults_(std::move(defaults)) {}
    ~DeviceProgramSession() override {
        // The capture threads stop delivering before the event side goes.
        device_.setSampleReceiver(nullptr);
    }

    // The event side's host (the program); before this no event starts.
    void attach(EventHost& host) {
        event_ = std::make_unique<EventSession>(engine_, host, defaults_);
        camera_ = std::make_unique<CameraCaptureSession>(device_, *event_);
    }
    EventSession* eventSide() { return event_.get(); }
    // Stops the samples and the capture graph and ends the event side
    // (releasing the display and closing a job still open) while its host
    // lives; before the program goes.
    void stop() {
        device_.setSampleReceiver(nullptr);
        device_.destroySession();
        camera_.reset();
        event_.reset();
    }

    Json::Value captureInfo() override { return device_.captureInfo(); }
    void updateCaptureSettings(Json::Value const& settings) override { device_.updateCaptureSettings(&settings); }
    Json::Value status() override {
        Json::Value v(Json::objectValue);
        if (!event_) return v;
        v["secondsCaptured"] = event_->secondsCaptured();
        v["uploaded"] = event_->secondsUploaded();
        v["written"] = event_->secondsWritten();
        v["utilization"] = event_->draloxUtilization();
        v["dropped"] = static_cast<Json::Int64>(event_->framesDropped());
        return v;
    }
    void beginAd(int64_t seconds) override {
        if (event_) event_->beginAd(static_cast<float>(seconds));
    }
    void endAd() override {
        if (event_) event_->endAd();
    }
    std::vector<double> audioLevels() override { return device_.audioLevels(); }
    void stopWaiting() override {
        if (event_) event_->stopWaiting();
    }

    bool isRunning() const override { return camera_ && camera_->isRunning(); }
    void destroySession() override { device_.destroySession(); }
    void beginEvent(QZEvent const& event, std::string const& draloxId) override {
        if (camera_) camera_->beginEvent(event, draloxId);
    }
    void finishEvent(std::string const& eventId) override {
        if (camera_) camera_->finishEvent(eventId);
    }

private:
    DeviceCaptureSession& device_;
    EventEngine& engine_;
    std::shared_ptr<UserDefaults> defaults_;
    std::unique_ptr<EventSession> event_;
    std::unique_ptr<CameraCaptureSession> camera_;
};

}  // namespace camdralox
