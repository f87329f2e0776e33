// The program's capture, put together: the libavdevice platform, the device
// side on the main thread's timers, the event side on the engine's C
// interface, the session the screens drive, and the preview.
#pragma once

#include <QPointer>

#include <memory>

#include "av_capture_backend.h"
#include "capture_preview.h"
#include "device_watcher.h"
#include "device_program_session.h"
#include "quarlo_engine.h"
#include "quarlo_event_engine.h"

namespace camdralox {

class AppDelegate;

class ProgramCapture {
public:
    // eventEngine: the event side's engine calls; by default through the C
    // interface on the engine's login.
    ProgramCapture(QuarloEngine& engine, std::shared_ptr<UserDefaults> defaults, AvCaptureOptions options = {},
                   std::unique_ptr<QuarloEventEngine> eventEngine = nullptr);
    ~ProgramCapture();
    ProgramCapture(ProgramCapture const&) = delete;
    ProgramCapture& operator=(ProgramCapture const&) = delete;

    // The session to hand to the program.
    DeviceProgramSession& session() { return *session_; }
    // Makes the program the event side's host, gives it the preview and
    // tells it when capture devices come and go; before the program
    // launches.
    void attach(AppDelegate& app);
    // Stops the samples and the capture graph; before the program goes.
    void stop();

    DeviceCaptureSession& device() { return *device_; }
    CapturePreview* preview() { return preview_; }

private:
    AvCaptureBackend backend_;
    QtCaptureScheduler scheduler_;
    std::unique_ptr<DeviceCaptureSession> device_;
    std::unique_ptr<QuarloEventEngine> eventEngine_;
    std::unique_ptr<DeviceProgramSession> session_;
    QPointer<CapturePreview> preview_;
    std::unique_ptr<DeviceWatcher> watcher_;
    AppDelegate* app_ = nullptr;  // once attached
};

}  // namespace camdralox
