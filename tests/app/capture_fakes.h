// Stand-ins for the capture session's platform: a backend with devices set
// by the test, device inputs whose ports and levels the test sets, and the
// main thread's delayed calls on a fake clock.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture_devices.h"

namespace apptest {

// A device as a platform lists it: one media type, the three general
// presets.
inline camdralox::CaptureDevice listed_device(std::string id, std::string name, camdralox::MediaType type) {
    camdralox::CaptureDevice d;
    d.uniqueID = std::move(id);
    d.localizedName = std::move(name);
    // The backend below lists a device by its first media type, so this one turns up in a single
    // list.
    d.mediaTypes = {type};
    d.presets = {"High", "Medium", "Low"};
    return d;
}

// Delayed calls by name on a clock the test advances.
class FakeClockScheduler : public camdralox::CaptureScheduler {
public:
    void performAfterDelay(std::string const& name, double seconds, std::function<void()> work) override {
        // Scheduling a name again replaces its waiting call, so at most one call per name is
        // pending and its delay starts anew.
        cancel(name);
        calls_.push_back({now + seconds, seq_++, name, std::move(work)});
    }
    void cancel(std::string const& name) override {
        calls_.erase(std::remove_if(calls_.begin(), calls_.end(), [&](Call const& c) { return c.name == name; }),
                     calls_.end());
    }
    void cancelAll() override { calls_.clear(); }

    // Runs every call due until now + seconds, in time order.
    void advance(double seconds) {
        // Fixed before the loop, so that calls which schedule further calls cannot push the end
        // further out.
        double end = now + seconds;
        for (;;) {
            // Searched afresh on each turn, because the work just run may have added or cancelled
            // calls. Calls due at the same time run in the order they were scheduled.
            auto it = std::min_element(calls_.begin(), calls_.end(), [](Call const& a, Call const& b) {
                return a.due < b.due || (a.due == b.due && a.seq < b.seq);
            });
            // The small allowance catches due times that rounding has put just past the end, such
            // as after adding 0.1 many times.
            if (it == calls_.end() || it->due > end + 1e-9) break;
            // Taken out of the list before it runs: the work may schedule or cancel calls, which
            // would invalidate the iterator and change the list beneath it.
            Call call = std::move(*it);
            calls_.erase(it);
            // The clock stands at the due time while the work runs, so a call that schedules
            // itself again after 1 second runs at 1, 2 and 3 within advance(3).
            now = call.due;
            ran.push_back({now, call.name});
            call.work();
        }
        now = end;
    }
    bool pending(std::string const& name) const {
        return std::any_of(calls_.begin(), calls_.end(), [&](Call const& c) { return c.name == name; });
    }
    // Counts calls that have run, not waiting ones; cancelled calls never show up here.
    int count(std::string const& name) const {
        return static_cast<int>(std::count_if(ran.begin(), ran.end(), [&](auto const& r) { return r.second == name; }));
    }

    double now = 0;
    // The time and name of each call run, in order, over the scheduler's whole life.
    std::vector<std::pair<double, std::string>> ran;

private:
    struct Call {
        double due;
        // Grows with each scheduled call and settles the order of equal due times.
        long seq;
        std::string name;
        std::function<void()> work;
    };
    std::vector<Call> calls_;
    long seq_ = 0;
};

class FakeDeviceInput : public camdralox::DeviceInput {
public:
    explicit FakeDeviceInput(camdralox::CaptureDevice d) : device_(std::move(d)) {
        using camdralox::MediaType;
        // A muxed device meets both conditions and gets a video and an audio port; a device with
        // only one of the types gets one.
        if (device_.hasMediaType(MediaType::Video) || device_.hasMediaType(MediaType::Muxed)) {
            ports_.push_back({MediaType::Video, 1, true, "video"});
        }
        if (device_.hasMediaType(MediaType::Audio) || device_.hasMediaType(MediaType::Muxed)) {
            ports_.push_back({MediaType::Audio, 1, true, "audio"});
        }
    }
    camdralox::CaptureDevice const& device() const override { return device_; }
    std::vector<camdralox::InputPort> ports() const override { return ports_; }
    std::string description() const override { return "<input " + device_.uniqueID + ">"; }
    // A test sets lockable to false to play a device that refuses its configuration. The setters
    // below only record what they are given and do not check for the lock.
    bool lockForConfiguration() override { return lockable; }
    void unlockForConfiguration() override {}
    void setActiveFormat(camdralox::DeviceFormat const& format) override { activeFormats.push_back(format); }
    void setActiveVideoMinFrameDuration(double seconds) override { minDurations.push_back(seconds); }
    std::vector<double> averagePowerLevels() const override { return powerDb; }

    // Public, so that a test or the backend can change the ports after construction. ports() hands
    // out a copy, so a caller sees a change only when it asks again.
    std::vector<camdralox::InputPort> ports_;
    bool lockable = true;
    std::vector<camdralox::DeviceFormat> activeFormats;
    std::vector<double> minDurations;
    std::vector<double> powerDb;

private:
    camdralox::CaptureDevice device_;
};

class FakeCaptureBackend : public camdralox::CaptureBackend {
public:
    std::vector<camdralox::CaptureDevice> devices(camdralox::MediaType type) override {
        std::vector<camdralox::CaptureDevice> out;
        for (auto const& d : attached) {
            // Only the first media type counts, so a device with several appears in one list, and
            // one without a type in none.
            if (!d.mediaTypes.empty() && d.mediaTypes.front() == type) out.push_back(d);
        }
        return out;
    }
    std::shared_ptr<camdralox::DeviceInput> makeInput(camdralox::CaptureDevice const& d, std::string& error) override {
        // Noted before the refusal check, so the list holds failed attempts as well as successful
        // ones.
        opened.push_back(d.uniqueID);
        if (std::find(refused.begin(), refused.end(), d.uniqueID) != refused.end()) {
            error = "device busy";
            return nullptr;
        }
        auto input = std::make_shared<FakeDeviceInput>(d);
        if (audioFormatUnknown) {
            // The ports are changed before the input is handed out, so the caller never sees an
            // audio port with a known format.
            for (auto& p : input->ports_) {
                if (p.mediaType == camdralox::MediaType::Audio) p.formatSubtype = 0;
            }
        }
        // Shares the input with the test, which can then set levels or read recorded formats.
        // Opening the same id again replaces the entry, so the map holds the latest input.
        inputs[d.uniqueID] = input;
        return input;
    }
    // Keeps every state in order, so a test can look at the steps in between and not only at the
    // last graph.
    void apply(camdralox::CaptureGraphState const& state) override { applied.push_back(state); }
    void setSampleReceiver(std::shared_ptr<camdralox::SampleReceiver> r) override { receiver = std::move(r); }

    std::vector<camdralox::CaptureDevice> attached;  // first media type decides the list
    // Both hold device ids: the test fills refused with those that are to fail as busy, and
    // makeInput fills opened.
    std::vector<std::string> refused, opened;
    bool audioFormatUnknown = false;
    std::map<std::string, std::shared_ptr<FakeDeviceInput>> inputs;
    std::vector<camdralox::CaptureGraphState> applied;
    std::shared_ptr<camdralox::SampleReceiver> receiver;
};

}  // namespace apptest
