// Service transports that answer without any network: the failover transport
// that lets a live job run while the service cannot be reached, and a test
// double that gives fixed or scripted replies and records every call.
#pragma once

#include <json/value.h>

#include <memory>

#include "net/services_api.h"

namespace quarlo {

// Answers login, check-in, SSL set-up and vusk start with fixed successful
// replies; any other method gets a null reply and an error line. Calls run on
// the caller's thread, one at a time.
class DRModeApi : public ServicesApiInterface {
public:
    // params: the "dr" member of the login's extra arguments.
    explicit DRModeApi(Json::Value const& params);
    ~DRModeApi() override;
    Json::Value const& params() const;
    // The request and the time-out are ignored.
    void call(char const* method, Json::Value const& request, Json::Value& reply, int timeout_ms) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

namespace mock {

// With null responses, the failover transport's fixed replies plus a broker
// list for "dralox/getbrokers" (host "127.0.0.1", port 2001, zone "mock");
// otherwise the elements of the responses array in turn, then null. Every
// answered call is recorded as {"method", "params", "response", "timeout"}.
class MockApi : public ServicesApiInterface {
public:
    MockApi(Json::Value const& params, Json::Value const& responses);
    ~MockApi() override;
    Json::Value const& params() const;
    // A copy of the recorded calls: null before the first one, then an array.
    Json::Value get_calls() const;
    void call(char const* method, Json::Value const& request, Json::Value& reply, int timeout_ms) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace mock
}  // namespace quarlo
