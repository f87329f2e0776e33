/*
 * Keeps one login handle of the C library and serialises access to it with mutex_. open() fills
 * the handle, events() needs it, and close() or the destructor gives it back; a null handle means
 * logged out.
 */
#include "quarlo_engine.h"

#include "app_log.h"
#include "core/exception.h"
#include "vusk-dralox.h"

namespace camdralox {

QuarloEngine::~QuarloEngine() { close(); }

int QuarloEngine::open(std::string const& user, std::string const& apiKey) {
    std::lock_guard<std::mutex> g(mutex_);
    // A second login closes the earlier handle first, so even a failed attempt ends the old login.
    if (upHandle_ != nullptr) {
        QZClose(upHandle_);
        upHandle_ = nullptr;
    }
    return QZOpenWithHash(user.c_str(), apiKey.c_str(), 2, kClientName, &upHandle_, nullptr);
}

void QuarloEngine::close() {
    std::lock_guard<std::mutex> g(mutex_);
    if (upHandle_ != nullptr) QZClose(upHandle_);
    upHandle_ = nullptr;
}

bool QuarloEngine::loggedIn() const {
    std::lock_guard<std::mutex> g(mutex_);
    return upHandle_ != nullptr;
}

bool QuarloEngine::events(Json::Value& reply) {
    std::lock_guard<std::mutex> g(mutex_);
    if (upHandle_ == nullptr) return false;
    // The camera-event calls raise to the host: a failed refresh, not a crash.
    try {
        QZGetCameraDraloxEvents(upHandle_, reply);
        return true;
    } catch (Error* e) {
        elog("the event list could not be read: %s", e->what());
        // This exception is thrown as a pointer, so the catcher has to free it.
        delete e;
    } catch (std::exception const& e) {
        elog("the event list could not be read: %s", e.what());
    }
    return false;
}

// The lock covers just the reading of the pointer: the next open() or close() ends the handle's
// use.
_QuarloHandle* QuarloEngine::handle() const {
    std::lock_guard<std::mutex> g(mutex_);
    return upHandle_;
}

}  // namespace camdralox
