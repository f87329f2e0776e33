/*
 * Answers service calls in-process, for running without the service and for tests. Both transports
 * go through fixed_reply, which picks the answer by method name and flavour and stamps it with
 * timing and an error of 0; MockApi skips it when a script of responses was given. Each object
 * holds its own lock for the length of a call, so the calls on one object run one after another.
 * The params given at construction are not changed later, which lets params() hand out a reference
 * without the lock.
 */
#include "net/local_services.h"

#include <cstring>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/threadbase.h"

namespace quarlo {

namespace {

constexpr char kPlaceholderToken[] = "7c2e91a4d5b8063f1e9a72c4b0d5e8a1f3c6b297";
constexpr char kZeroId[] = "00000000000000000000000000000000";
constexpr char kEncoderDomain[] = "encoders.dralox.net";
constexpr char kMockSlicingKey[] = "3a91c7e05b2d84f6a1c3e9d7052b8f4e";
constexpr char kMockBrokerId[] = "11111111111111111111111111111111";
constexpr char kMockBrokerHost[] = "127.0.0.1";

enum class Flavour { failover, mock };

// Fills reply with the fixed answer of method; false (reply null, an error
// logged) for a method without one.
bool fixed_reply(Flavour flavour, char const* method, Json::Value const& params, int64_t start_us,
                 Json::Value& reply) {
    reply = Json::Value();
    // A null method becomes empty text and ends in the final branch like any unknown name.
    std::string const m = method != nullptr ? method : "";
    if (m == "dralox/draloxlogin" || m == "misc/draloxlogin") {
        reply["use_brokers"] = 1;
        reply["auth_token"] = kPlaceholderToken;
    } else if (m == "dralox/checkin") {
        reply["commands"] = Json::Value();
        reply["schedule"] = Json::Value();
    } else if (m == "dralox/setupssl") {
        reply["dralox_ssl_cert"] = "";
        reply["quarlo_dns"] = std::string(kZeroId) + "." + kEncoderDomain;
    } else if (m == "dralox/begin") {
        reply["vuskID"] = kZeroId;
        if (flavour == Flavour::failover) {
            reply["profile"] = "{}";
        } else {
            reply["profile"] = params.isObject() ? params.get("profile", Json::Value()) : Json::Value();
            reply["slicingKey"] = kMockSlicingKey;
        }
    } else if (m == "dralox/getbrokers" && flavour == Flavour::mock) {
        reply["max_failures"] = 10;
        reply["max_active_slices"] = 16;
        Json::Value broker(Json::objectValue);
        broker["id"] = kMockBrokerId;
        broker["hostname"] = kMockBrokerHost;
        broker["port"] = 2001;
        broker["zone"] = "mock";
        // The first append turns the missing "brokers" member into an array.
        reply["brokers"].append(broker);
    } else {
        elog("Un-mocked api call %s", m.c_str());
        return false;
    }
    int64_t const now = Now();
    // Now() counts microseconds and the reply gives milliseconds, rounded down: a call of 2500 us
    // gets a call_dur of 2.
    reply["call_end"] = Json::Int64(now / 1000);
    reply["call_dur"] = Json::Int64((now - start_us) / 1000);
    reply["error"] = 0;
    return true;
}

}  // namespace

struct DRModeApi::Private {
    Lock lock;
    Json::Value params;
};

DRModeApi::DRModeApi(Json::Value const& params) : d(new Private) { d->params = params; }
DRModeApi::~DRModeApi() = default;
Json::Value const& DRModeApi::params() const { return d->params; }

void DRModeApi::call(char const* method, Json::Value const&, Json::Value& reply, int) {
    // Read before the lock is taken, so call_dur includes the time spent waiting for another call.
    int64_t const start = Now();
    ScopeLock guard(d->lock);
    fixed_reply(Flavour::failover, method, d->params, start, reply);
}

namespace mock {

struct MockApi::Private {
    mutable Lock lock;
    Json::Value params;
    Json::Value calls;
    Json::ArrayIndex next_response = 0;
    Json::Value responses;
};

MockApi::MockApi(Json::Value const& params, Json::Value const& responses) : d(new Private) {
    d->params = params;
    d->responses = responses;
}
MockApi::~MockApi() = default;
Json::Value const& MockApi::params() const { return d->params; }

Json::Value MockApi::get_calls() const {
    ScopeLock guard(d->lock);
    return d->calls;
}

void MockApi::call(char const* method, Json::Value const& request, Json::Value& reply, int timeout_ms) {
    int64_t const start = Now();
    ScopeLock guard(d->lock);
    if (d->responses.isNull()) {
        // A method without a fixed answer returns here, before it can be recorded; a scripted call
        // is recorded even when its reply is null.
        if (!fixed_reply(Flavour::mock, method, d->params, start, reply)) return;
    } else {
        // A script that is not an array has no elements to hand out.
        bool const scripted = d->responses.isArray() && d->next_response < d->responses.size();
        reply = scripted ? d->responses[d->next_response] : Json::Value();
        // Moves on past the end too: with two responses, the third call gets null and leaves the
        // index at 3.
        ++d->next_response;
    }
    Json::Value record(Json::objectValue);
    record["method"] = method != nullptr ? method : "";
    record["params"] = request;
    record["response"] = reply;
    record["timeout"] = timeout_ms;
    d->calls.append(record);
}

}  // namespace mock
}  // namespace quarlo
