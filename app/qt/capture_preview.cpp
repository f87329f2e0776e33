#include "capture_preview.h"

#include <QCoreApplication>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture_reader.h"

namespace camdralox {

// What the reader threads hand over: the newest picture, converted for
// painting on the thread that delivered it.
struct CapturePreview::Store {
    std::mutex mutex;
    QImage image;
    bool updateQueued = false;
    QPointer<CapturePreview> view;  // read on the main thread only
    PreviewConverter converter;     // under mutex
    std::vector<uint8_t> pixels;
};

CapturePreview::CapturePreview(QWidget* parent) : QWidget(parent), store_(std::make_shared<Store>()) {
    store_->view = this;
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
}

CapturePreview::~CapturePreview() = default;

std::function<void(VideoSample const&)> CapturePreview::sink() {
    std::shared_ptr<Store> store = store_;
    return [store](VideoSample const& s) {
        std::lock_guard<std::mutex> g(store->mutex);
        if (!store->converter.convert(s.data, s.width, s.height, store->pixels)) return;
        // The picture goes into the image the store already holds, of the
        // same size (a painting that still shares it keeps its own copy:
        // scanLine() detaches a shared image). A new image of a 1280x720
        // camera at every picture cost more than converting it.
        if (store->image.width() != s.width || store->image.height() != s.height) {
            store->image = QImage(s.width, s.height, QImage::Format_RGB32);
        }
        if (store->image.isNull()) return;
        size_t const row = static_cast<size_t>(s.width) * 4;
        for (int y = 0; y < s.height; ++y) {
            std::memcpy(store->image.scanLine(y), store->pixels.data() + static_cast<size_t>(y) * row, row);
        }
        if (store->updateQueued) return;
        store->updateQueued = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [store] {
                {
                    std::lock_guard<std::mutex> g2(store->mutex);
                    store->updateQueued = false;
                }
                if (store->view) store->view->update();
            },
            Qt::QueuedConnection);
    };
}

void CapturePreview::clear() {
    {
        std::lock_guard<std::mutex> g(store_->mutex);
        store_->image = QImage();
    }
    update();
}

QImage CapturePreview::picture() const {
    std::lock_guard<std::mutex> g(store_->mutex);
    return store_->image;
}

void CapturePreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    QImage image = picture();
    if (image.isNull() || width() <= 0 || height() <= 0) return;
    // The whole picture in its own shape, centred.
    double const scale = std::min(double(width()) / image.width(), double(height()) / image.height());
    int const w = static_cast<int>(std::lround(image.width() * scale));
    int const h = static_cast<int>(std::lround(image.height() * scale));
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect((width() - w) / 2, (height() - h) / 2, w, h), image);
}

void QtCaptureScheduler::performAfterDelay(std::string const& name, double seconds, std::function<void()> work) {
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    calls_.schedule(name, static_cast<int>(std::lround(seconds * 1000)), std::move(work));
}

void QtCaptureScheduler::cancelAll() {
    for (auto const& name : names_) calls_.cancel(name);
}

}  // namespace camdralox
