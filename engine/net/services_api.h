// The transport of every call to the content-management service: one worker
// thread per transport that runs one call at a time, the wire form of a call,
// the service's base URL and the build-identity texts the engine exports.
#pragma once

#include <memory>
#include <string>

#include "core/quarlo_worker.h"
#include "net/vuskcurl.h"

namespace Json {
class Value;
}

namespace quarlo {

// Performs service calls. A null reply means no usable answer (no
// connection, time-out, HTTP status outside 200..299, a body that is not a
// JSON object, or that is over 1 MiB or would make a JSON tree out of
// proportion to its size); no transport raises for such a failure.
class ServicesApiInterface {
public:
    virtual ~ServicesApiInterface() = default;
    // Writes the answer of one service method into reply; blocks until done.
    virtual void call(char const* method, Json::Value const& request, Json::Value& reply, int timeout_ms) = 0;
};

// The HTTP transport: every call runs on the worker thread "services_api",
// one at a time, through one HTTP handle that keeps the login cookies.
class ServicesApi : public ServicesApiInterface {
public:
    // Talks to the service at get_site_url().
    ServicesApi();
    // Talks to base_url (which ends with "/"), for tests and local peers.
    explicit ServicesApi(std::string base_url);
    // Waits for the call under way, then ends the worker thread.
    ~ServicesApi() override;

    // Blocks while another call of this transport is queued or running, then
    // until its own call has finished. A reply with status 429 holds the
    // worker, and so every later call, for 5000 ms.
    void call(char const* method, Json::Value const& request, Json::Value& reply, int timeout_ms) override;

    // How long a 429 reply holds the worker (tests shorten it before the first call).
    static constexpr int kBusyPauseMs = 5000;
    // The longest reply taken: service replies are a few kilobytes.
    static constexpr long long kReplyLimit = 1 << 20;
    int busy_pause_ms = kBusyPauseMs;

    ServicesApi(ServicesApi const&) = delete;
    ServicesApi& operator=(ServicesApi const&) = delete;

private:
    std::shared_ptr<Worker> worker;
    VuskCurl curl;
    std::string base_url;
};

// The process-wide base URL of the service, chosen from QUARLO_SITE,
// QUARLO_DEV and QUARLO_ZONE at the first use and never changed afterwards.
std::string const& get_site_url();

// Writes "\n<label>: <value as indented JSON>\n" at debug level.
void dump(char const* label, Json::Value const& value);

// Why the calling thread's last call through a ServicesApi gave no usable
// answer, in words for a person ("The service answered HTTP 500"); empty
// when it answered, when it got no answer at all (no connection, time-out),
// or after forget_service_failure().
std::string const& last_service_failure();
void forget_service_failure();

}  // namespace quarlo

// One service call as a worker task: the request is encoded as a form body
// when the call is made, and execute() posts it and writes the caller's reply.
class ServicesApiCall : public quarlo::Worker::Task {
public:
    // base_url null means get_site_url(). Raises Error for a request that is
    // neither null nor a JSON object.
    ServicesApiCall(VuskCurl& curl, char const* method, Json::Value const& request, Json::Value& reply,
                    int timeout_ms, char const* base_url = nullptr,
                    int busy_pause_ms = quarlo::ServicesApi::kBusyPauseMs);
    void execute(quarlo::Worker const& worker) override;

    std::string const& body_text() const { return body; }
    // After execute(): why the answer was not usable (see last_service_failure).
    std::string const& failure() const { return why; }

private:
    VuskCurl& curl;
    std::string method;
    std::string body;
    Json::Value& reply;
    int timeout_ms;
    std::string url;
    int busy_pause_ms;  // the hold after a 429 reply
    std::string why;
};

extern "C" {
// Build identity, static texts with their trailing blanks.
char const* PkgSoftware();
char const* PkgVersion();
char const* PkgGitHash();
}
