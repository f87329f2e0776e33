// Tells when capture devices come and go, so the device lists can be read
// again without a restart: V4L2 cameras and ALSA capture devices through
// inotify on the device folder ("video*", "snd/pcmC*D*c"), PulseAudio
// sources through a subscription on a context of the watcher's own, which
// also reports a server that goes or comes back (it reconnects every 2 s).
// The callback runs on the watcher's threads, once per change; a burst of
// changes (a camera's several nodes) gives several calls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace camdralox {

class DeviceWatcher {
public:
    struct Options {
        // Where device nodes appear (a folder of the test's own in tests).
        std::string deviceDir = "/dev";
        // Watch PulseAudio's sources (when the watcher is built with it).
        bool pulse = true;
        // How long a lost PulseAudio server is waited for between tries.
        int pulseRetryMs = 2000;
        // One line each; the application's log when unset.
        std::function<void(std::string const&)> log;
    };

    // Starts watching; changed() runs on the watcher's threads.
    DeviceWatcher(Options options, std::function<void()> changed);
    // Stops both threads; changed() is not called once it returns.
    ~DeviceWatcher();
    DeviceWatcher(DeviceWatcher const&) = delete;
    DeviceWatcher& operator=(DeviceWatcher const&) = delete;

    // True when the device folder is watched.
    bool watchingNodes() const { return inotify_ >= 0; }
    // True while a PulseAudio server tells the watcher of its sources.
    bool watchingPulse() const { return pulseWatched_.load(); }
    // True when this build watches PulseAudio.
    static bool canWatchPulse();

    // A device node's name in the device folder (or its "snd" folder) that
    // names a capture device.
    static bool isVideoNode(std::string const& name);
    static bool isSoundCaptureNode(std::string const& name);

private:
    void watchNodes();
    void addSoundWatch();
    void log(std::string const& line) const;

    Options options_;
    std::function<void()> changed_;
    int inotify_ = -1;
    int wake_ = -1;  // eventfd that ends the node thread
    int devWatch_ = -1, sndWatch_ = -1;
    std::thread nodes_;
    struct Pulse;
    std::unique_ptr<Pulse> pulse_;
    std::atomic<bool> pulseWatched_{false};
};

}  // namespace camdralox
