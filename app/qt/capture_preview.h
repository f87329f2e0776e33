// The capture preview: the newest picture of the video input, kept in its
// shape on a black ground inside the view (the preview layer of the setup
// screen's video output view), and the capture session's delayed calls on
// the main thread's timers.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture_devices.h"
#include "qt_platform.h"

namespace camdralox {

class CapturePreview : public QWidget {
public:
    explicit CapturePreview(QWidget* parent = nullptr);
    ~CapturePreview() override;

    // The sink for the platform's preview (AvCaptureBackend::setPreviewSink):
    // callable from any thread, also after the view is gone.
    std::function<void(VideoSample const&)> sink();
    // Drops the picture (the graph went); the view shows black.
    void clear();
    // The picture painted last, for tests.
    QImage picture() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Store;
    std::shared_ptr<Store> store_;
};

// Delayed calls of the capture session on the main thread.
class QtCaptureScheduler : public CaptureScheduler {
public:
    void performAfterDelay(std::string const& name, double seconds, std::function<void()> work) override;
    void cancel(std::string const& name) override { calls_.cancel(name); }
    void cancelAll() override;

private:
    DelayedCalls calls_;
    std::vector<std::string> names_;
};

}  // namespace camdralox
