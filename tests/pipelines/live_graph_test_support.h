// Service clients for live graph tests: a login that asks for the HTTP
// brokers, and the failover transport.
#pragma once

#include <json/value.h>

#include <memory>

#include "net/local_services.h"
#include "net/quarloapi.h"
#include "net/services_api.h"

namespace live_graph_test {

// A service whose login says use_brokers = 1 and nothing else.
class LoginOnly : public quarlo::ServicesApiInterface {
public:
    void call(char const*, Json::Value const&, Json::Value& reply, int) override {
        reply = Json::Value(Json::objectValue);
        reply["error"] = 0;
        reply["use_brokers"] = 1;
    }
};

inline std::shared_ptr<QuarloAPI> client() {
    auto api = QuarloAPI::create(std::make_shared<LoginOnly>());
    api->AuthenticateWithHash("u", "h", "app");
    return api;
}

inline std::shared_ptr<QuarloAPI> failover_client() {
    return QuarloAPI::create(std::make_shared<quarlo::DRModeApi>(Json::Value(Json::objectValue)));
}

}  // namespace live_graph_test
