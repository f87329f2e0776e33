// The controller's engine calls through the library's C interface. A call
// of the service (the event list, up to its 4 s time-out) holds the login
// for its length, never a lock another thread waits on: loggedIn() answers
// at once from any thread, and only a logout waits for the calls in flight.
#pragma once

#include <condition_variable>
#include <mutex>

#include "app_controller.h"

struct _QuarloHandle;

namespace camdralox {

class QuarloEngine : public EngineClient {
public:
    // The login handle, kept open while the lease lives (a logout waits for
    // it); null while logged out.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : engine_(other.engine_), handle_(other.handle_) { other.engine_ = nullptr; }
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        // A handle that its owner keeps open (no engine of this program's).
        static Lease of(_QuarloHandle* handle) { return Lease(nullptr, handle); }
        _QuarloHandle* get() const { return handle_; }
        explicit operator bool() const { return handle_ != nullptr; }

    private:
        friend class QuarloEngine;
        Lease(QuarloEngine const* engine, _QuarloHandle* handle) : engine_(engine), handle_(handle) {}
        QuarloEngine const* engine_;
        _QuarloHandle* handle_;
    };

    ~QuarloEngine() override;
    // Operation queue: the login's network call; a login held before is
    // closed first.
    int open(std::string const& user, std::string const& apiKey) override;
    // Waits for the calls in flight, then QZClose.
    void close() override;
    // Any thread, without waiting.
    bool loggedIn() const override;
    bool events(Json::Value& reply, std::string& failure) override;
    // The login for a call of the event side (any thread, without waiting).
    Lease lease() const;

private:
    void closeHeld();  // loginLock_ held

    std::mutex loginLock_;  // one login or logout at a time
    mutable std::mutex mutex_;  // handle_ and users_; never held across a call
    mutable std::condition_variable idle_;
    _QuarloHandle* handle_ = nullptr;
    mutable int users_ = 0;
};

}  // namespace camdralox
