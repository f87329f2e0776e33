// The capture session as the program's screens drive it
// (ProgramCaptureSession), and a stand-in of it for a program without
// capture devices and for tests: the device lists it is given, the last
// settings, the ad breaks asked for.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "app_controller.h"

namespace camdralox {

// What the program's screens ask of the capture session besides the
// controller's calls; main thread, and only captureInfo may take a while
// (it lists the devices: a sound server's sources, each V4L2 camera's
// formats).
class ProgramCaptureSession : public CaptureSession {
public:
    // The device lists (main thread; may take a while).
    virtual Json::Value captureInfo() = 0;
    // The setup screen's choice.
    virtual void updateCaptureSettings(Json::Value const& settings) = 0;
    // The broadcast screen's figures: "secondsCaptured", "uploaded",
    // "written", "utilization", "dropped".
    virtual Json::Value status() = 0;
    virtual void beginAd(int64_t seconds) = 0;
    virtual void endAd() = 0;
    // The level of each audio channel, linear (0.0 silence, 1.0 full
    // scale); empty without audio (main thread).
    virtual std::vector<double> audioLevels() = 0;
    // The operator gives up the finish's wait for the broker (main thread).
    virtual void stopWaiting() = 0;
};

class StandInCaptureSession : public ProgramCaptureSession {
public:
    bool isRunning() const override { return running_.load(); }
    void destroySession() override { ++destroyed_; }
    void beginEvent(QZEvent const&, std::string const&) override { running_ = true; }
    void finishEvent(std::string const&) override { running_ = false; }
    void setRunning(bool running) { running_ = running; }
    int destroyed() const { return destroyed_.load(); }

    // From any thread.
    Json::Value captureInfo() override {
        std::lock_guard<std::mutex> g(mutex_);
        return info_;
    }
    void setCaptureInfo(Json::Value info) {
        std::lock_guard<std::mutex> g(mutex_);
        info_ = std::move(info);
    }
    void updateCaptureSettings(Json::Value const& settings) override { settings_.push_back(settings); }
    std::vector<Json::Value> const& settings() const { return settings_; }
    // The broadcast screen's status dictionary: the seconds captured so far.
    Json::Value status() override {
        Json::Value v(Json::objectValue);
        v["secondsCaptured"] = static_cast<Json::Int64>(secondsCaptured);
        return v;
    }
    void beginAd(int64_t seconds) override { adBreaks.push_back(seconds); }
    void endAd() override { ++adBreaksEnded; }
    std::vector<double> audioLevels() override {
        std::lock_guard<std::mutex> g(mutex_);
        return levels_;
    }
    void stopWaiting() override { ++stopWaitingAsked; }
    void setAudioLevels(std::vector<double> levels) {
        std::lock_guard<std::mutex> g(mutex_);
        levels_ = std::move(levels);
    }

    int64_t secondsCaptured = 0;
    std::vector<int64_t> adBreaks;
    int adBreaksEnded = 0;
    int stopWaitingAsked = 0;

private:
    mutable std::mutex mutex_;
    Json::Value info_{Json::objectValue};
    std::vector<Json::Value> settings_;
    std::vector<double> levels_;
    std::atomic<bool> running_{false};
    std::atomic<int> destroyed_{0};
};

}  // namespace camdralox
