// The window manager's request to close a window (X11's WM_DELETE_WINDOW).
// Qt drops that request while a window-modal sheet blocks the window, so an
// operator's or a session manager's close would be lost there; this filter
// sees it first and hands it to the window's own close.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QPointer>
#include <QWidget>

namespace camdralox {

// True when the native event asks the X11 window `window` to close. Always
// false off X11 or without the atoms.
bool is_window_close_request(QByteArray const& eventType, void* message, unsigned long window);

// Installed on the application for one top-level window: its close
// requests become QWidget::close (the close event decides), whatever sheet
// is shown.
class WindowCloseFilter : public QAbstractNativeEventFilter {
public:
    explicit WindowCloseFilter(QWidget* window) : window_(window) {}
    bool nativeEventFilter(QByteArray const& eventType, void* message, long* result) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace camdralox
