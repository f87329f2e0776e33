/*
 * Runs a callback on a worker thread after a delay in milliseconds, once or repeatedly. The first
 * start with a callback creates the worker, and a later one replaces the pending timer in place.
 * The worker waits on condition_ while no callback is set, otherwise sleeps towards the due time,
 * and calls back with mutex_ released. Cancelling the timer joins the worker and deletes its
 * state, so the next start creates a new thread.
 */
#include "core/quarlo_timer.h"

#include "core/monoclock.h"
#include "core/quarlo_queue.h"
#include "core/threadbase.h"

namespace quarlo {

class Timer::Private {
public:
    // Started in the body, when the members declared after thread_ are initialized and the worker
    // can use them.
    Private() : thread_(&Private::worker, this) { thread_.Start(); }

    ~Private() {
        {
            unique_lock<Lock> guard(mutex_);
            // Set before cancel() notifies; otherwise the worker could wake, find no callback and
            // wait again without seeing quit_.
            quit_ = true;
        }
        cancel();
        thread_.Join(0);
    }

    void start(long long ms, void (*callback)(void*), void* data, bool single_shot) {
        if (callback == nullptr) return;
        unique_lock<Lock> guard(mutex_);
        start_ms_ = Now() / 1000;
        interval_ms_ = ms;
        callback_ = callback;
        data_ = data;
        single_shot_ = single_shot;
        condition_.notify_all();
    }

    void cancel() {
        unique_lock<Lock> guard(mutex_);
        callback_ = nullptr;
        data_ = nullptr;
        interval_ms_ = 0;
        single_shot_ = true;
        condition_.notify_all();
    }

    void (*active(void** data) const)(void*) {
        unique_lock<Lock> guard(mutex_);
        if (data != nullptr) *data = callback_ != nullptr ? data_ : nullptr;
        return callback_;
    }

private:
    static void* worker(void* self) {
        static_cast<Private*>(self)->thread_loop();
        return nullptr;
    }

    void thread_loop() {
        unique_lock<Lock> guard(mutex_);
        for (;;) {
            if (quit_) return;
            if (callback_ == nullptr) {
                condition_.wait(guard, 0);
                continue;
            }
            long long now = Now() / 1000;
            long long elapsed = now - start_ms_;
            long long remaining = interval_ms_ - elapsed;
            // With 40 ms left the sleeps are about 16, 16 and 8; zero or less means the timer is
            // due.
            long long step = remaining >= 17 ? 16 : remaining;
            if (step > 0) {
                // Short steps, so that a new start or a cancel takes effect soon.
                guard.release_for_wait();
                Sleep(static_cast<int>(step));
                guard.reacquire_after_wait();
                continue;
            }
            void (*callback)(void*) = callback_;
            void* data = data_;
            // Cleared before the call, so that a start made from inside the callback is not wiped
            // out afterwards.
            if (single_shot_) {
                callback_ = nullptr;
                data_ = nullptr;
                interval_ms_ = 0;
            } else {
                // Stay on the grid of the first start, also after an overrun.
                start_ms_ = now - (interval_ms_ > 0 ? elapsed % interval_ms_ : 0);
            }
            guard.release_for_wait();
            callback(data);
            guard.reacquire_after_wait();
        }
    }

    Thread thread_;
    mutable Lock mutex_;
    condition_variable condition_;
    bool quit_ = false;
    long long start_ms_ = 0;
    long long interval_ms_ = 0;
    void (*callback_)(void*) = nullptr;
    void* data_ = nullptr;
    bool single_shot_ = true;
};

Timer::~Timer() { cancel(); }

void Timer::start(long long ms, void (*callback)(void*), void* data, bool singleShot) {
    if (callback == nullptr) return;
    if (d_ == nullptr) d_ = new Private();
    d_->start(ms, callback, data, singleShot);
}

void (*Timer::active(void** data) const)(void*) {
    if (d_ == nullptr) {
        if (data != nullptr) *data = nullptr;
        return nullptr;
    }
    return d_->active(data);
}

void Timer::cancel() {
    if (d_ == nullptr) return;
    d_->cancel();
    delete d_;
    d_ = nullptr;
}

}  // namespace quarlo
