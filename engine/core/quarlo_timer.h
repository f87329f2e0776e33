// A one-thread timer that calls a function once or periodically.
#pragma once

namespace quarlo {

class Timer {
public:
    Timer() = default;
    ~Timer();

    // Sets the timer, creating its thread on first use; a null callback does nothing.
    void start(long long ms, void (*callback)(void*), void* data, bool singleShot);
    void single_shot(long long ms, void (*callback)(void*), void* data) { start(ms, callback, data, true); }
    // The callback while the timer is set, else null; stores the user data through data.
    void (*active(void** data) const)(void*);
    // Clears the timer and ends its thread. Not from the timer's own callback.
    void cancel();

    Timer(Timer const&) = delete;
    Timer& operator=(Timer const&) = delete;

    class Private;

private:
    Private* d_ = nullptr;
};

}  // namespace quarlo
