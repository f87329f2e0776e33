// The controller's engine calls through the library's C interface.
#pragma once

#include <mutex>

#include "app_controller.h"

struct _QuarloHandle;

namespace camdralox {

class QuarloEngine : public EngineClient {
public:
    ~QuarloEngine() override;
    int open(std::string const& user, std::string const& apiKey) override;
    void close() override;
    bool loggedIn() const override;
    bool events(Json::Value& reply) override;
    // The login's handle (null while logged out), for the event side.
    _QuarloHandle* handle() const;

private:
    mutable std::mutex mutex_;
    _QuarloHandle* upHandle_ = nullptr;
};

}  // namespace camdralox
