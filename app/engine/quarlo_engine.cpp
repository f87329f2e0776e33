#include "quarlo_engine.h"

#include "app_log.h"
#include "core/exception.h"
#include "vusk-dralox.h"

namespace camdralox {

QuarloEngine::Lease::~Lease() {
    if (engine_ == nullptr || handle_ == nullptr) return;
    std::lock_guard<std::mutex> g(engine_->mutex_);
    if (--engine_->users_ == 0) engine_->idle_.notify_all();
}

QuarloEngine::~QuarloEngine() { close(); }

QuarloEngine::Lease QuarloEngine::lease() const {
    std::lock_guard<std::mutex> g(mutex_);
    if (handle_ != nullptr) ++users_;
    return Lease(this, handle_);
}

void QuarloEngine::closeHeld() {
    _QuarloHandle* handle = nullptr;
    {
        // New calls find no login from here; the ones in flight end first.
        std::unique_lock<std::mutex> g(mutex_);
        handle = handle_;
        handle_ = nullptr;
        idle_.wait(g, [this] { return users_ == 0; });
    }
    if (handle != nullptr) QZClose(handle);
}

int QuarloEngine::open(std::string const& user, std::string const& apiKey) {
    std::lock_guard<std::mutex> login(loginLock_);
    closeHeld();
    _QuarloHandle* handle = nullptr;
    int const code = QZOpenWithHash(user.c_str(), apiKey.c_str(), 2, kClientName, &handle, nullptr);
    std::lock_guard<std::mutex> g(mutex_);
    handle_ = handle;
    return code;
}

void QuarloEngine::close() {
    std::lock_guard<std::mutex> login(loginLock_);
    closeHeld();
}

bool QuarloEngine::loggedIn() const {
    std::lock_guard<std::mutex> g(mutex_);
    return handle_ != nullptr;
}

bool QuarloEngine::events(Json::Value& reply, std::string& failure) {
    Lease const login = lease();
    if (!login) {
        failure = "not logged in to the service";
        return false;
    }
    // The camera-event calls raise to the host: a failed refresh, not a crash.
    try {
        QZGetCameraDraloxEvents(login.get(), reply);
        return true;
    } catch (Error* e) {
        failure = e->what();
        delete e;
    } catch (std::exception const& e) {
        failure = e.what();
    }
    elog("the event list could not be read: %s", failure.c_str());
    return false;
}

}  // namespace camdralox
