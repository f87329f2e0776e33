// The window system's own stamps of its input events (X11: the server's
// milliseconds), handed to an InputClock as they are handled, so that a
// click can be dated to when it was made rather than when the window got to
// it.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>

#include <cstdint>
#include <functional>

namespace camdralox {

// The stamp of a native input event: true for an X11 key, button, pointer
// motion or crossing event (core or XInput 2), with press set for a key or a
// button. False for any other event, and off X11.
bool native_input_stamp(QByteArray const& eventType, void* message, uint32_t& stamp, bool& press);

// Installed on the application: every native input event's stamp goes to
// seen(stamp, press) on the main thread; the events themselves go on.
class NativeInputStamps : public QAbstractNativeEventFilter {
public:
    explicit NativeInputStamps(std::function<void(uint32_t, bool)> seen) : seen_(std::move(seen)) {}
    bool nativeEventFilter(QByteArray const& eventType, void* message, long* result) override;

private:
    std::function<void(uint32_t, bool)> seen_;
};

}  // namespace camdralox
