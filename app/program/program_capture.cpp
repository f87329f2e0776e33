/*
 * Builds the capture chain and ties it to the program: platform backend, device session over it,
 * and a program session over both the device and event sides. attach() must come before launch,
 * since it supplies the host, the preview and the device watcher. stop() cuts those ties again and
 * also runs from the destructor.
 */
#include "program_capture.h"

#include "app_delegate.h"
#include "vusk-dralox.h"

namespace camdralox {

ProgramCapture::ProgramCapture(QuarloEngine& engine, std::shared_ptr<UserDefaults> defaults, AvCaptureOptions options,
                               std::unique_ptr<QuarloEventEngine> eventEngine)
    : backend_(std::move(options)), eventEngine_(std::move(eventEngine)) {
    // The lambda keeps a reference to engine, so engine must outlive this object.
    if (!eventEngine_) eventEngine_ = std::make_unique<QuarloEventEngine>([&engine] { return engine.lease(); });
    DeviceCaptureSession::Environment env;
    env.backend = &backend_;
    env.scheduler = &scheduler_;
    env.defaults = defaults;
    env.setEngineLogLevel = [](int level) { QZSetLogLevel(level); };
    // The operator chose a device that cannot be opened: they are told.
    env.deviceFailed = [this](std::string const& name, std::string const& why) {
        if (app_ != nullptr) {
            app_->showErrorMsg("Capture device \"" + name + "\" cannot be opened: " + why +
                               ". Choose another device.");
        }
    };
    device_ = std::make_unique<DeviceCaptureSession>(env);
    session_ = std::make_unique<DeviceProgramSession>(*device_, *eventEngine_, std::move(defaults));
}

ProgramCapture::~ProgramCapture() {
    stop();
    // session_ was built on references to *device_ and *eventEngine_, so it goes before them.
    session_.reset();
    device_.reset();
}

void ProgramCapture::attach(AppDelegate& app) {
    app_ = &app;
    session_->attach(app);
    auto* preview = new CapturePreview;  // the window keeps it
    backend_.setPreviewSink(preview->sink());
    preview_ = preview;
    app.setCapturePreview(preview);
    watcher_ = std::make_unique<DeviceWatcher>(DeviceWatcher::Options{}, [&app] { app.captureDevicesChanged(); });
}

void ProgramCapture::stop() {
    // No change or failure reaches the program once it stops.
    watcher_.reset();
    // From here deviceFailed finds a null app_ and shows nothing.
    app_ = nullptr;
    if (session_) session_->stop();
}

}  // namespace camdralox
