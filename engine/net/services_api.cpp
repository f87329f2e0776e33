/*
 * Sends service calls as HTTP posts and turns the answers into JSON objects, or null when there is
 * no usable one. call() wraps a request in a ServicesApiCall, hands it to the worker thread and
 * waits; the task posts the body through the transport's handle, fills the caller's reply and
 * keeps a failure text, which call() then stores for the calling thread. The address is a base URL
 * followed by the method name; unless one is given, the base is chosen once from the environment.
 */
#include "net/services_api.h"

#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/secrets.h"
#include "media/slicehelper.h"
#include "net/json_reply.h"

namespace quarlo {

namespace {

constexpr char kPrimarySite[] = "https://services.dralox.net/services/";
constexpr char kSecondSite[] = "https://services.morvane.dralox.net/services/";
// Developer mode talks to a service on this machine (the stand-in service
// listens on port 8000 of the loopback); the second site has its own
// loopback address so the two stay apart.
constexpr char kPrimaryDevSite[] = "http://127.0.0.1:8000/services/";
constexpr char kSecondDevSite[] = "http://127.0.0.2:8000/services/";

std::string env_text(char const* name) {
    char const* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string build_site_url() {
    std::string const site = env_text("QUARLO_SITE");
    std::string const zone = env_text("QUARLO_ZONE");
    bool const dev = env_text("QUARLO_DEV") == "1";
    // Any other site text, including none, selects the primary site.
    bool const second = site == "morvane";
    std::string url = dev ? (second ? kSecondDevSite : kPrimaryDevSite) : (second ? kSecondSite : kPrimarySite);
    if (!zone.empty() && !dev) {
        // The host of both service URLs begins with an eight-character label.
        size_t const host = url.find("://") + 3;
        url = url.substr(0, host) + "services-" + zone + url.substr(host + 8);
        printf("using zone overridden URL: %s\n", url.c_str());
        fflush(stdout);
    }
    return url;
}

// The whole number a reply member holds, when it holds one that fits.
bool reply_number(Json::Value const& v, long long* out) {
    if (v.isInt64()) {
        *out = v.asInt64();
        return true;
    }
    // The bound lies below 2^63, about 9.22e18, so the cast cannot overflow. A fraction is cut
    // towards zero, 12.9 giving 12; on false, out is left untouched.
    if (v.isDouble() && std::isfinite(v.asDouble()) && std::fabs(v.asDouble()) < 9.0e18) {
        *out = static_cast<long long>(v.asDouble());
        return true;
    }
    return false;
}

}  // namespace

std::string const& get_site_url() {
    static std::string const url = build_site_url();
    return url;
}

void dump(char const* label, Json::Value const& value) {
    dlog("\n%s: %s\n", label != nullptr ? label : "", quarlo::LoggableJson(value).c_str());
}

ServicesApi::ServicesApi() : ServicesApi(get_site_url()) {}

ServicesApi::ServicesApi(std::string url)
    : worker(std::make_shared<Worker>(0, 1, "services_api")), curl("quarlo::ServicesApi"), base_url(std::move(url)) {
    worker->set_queue_size_limit(1);
    curl->set_response_limit(kReplyLimit);
}

ServicesApi::~ServicesApi() {
    worker->wait_until_finished();
    worker.reset();  // stops and joins the thread before the handle goes
}

namespace {
// Per thread, so callers do not overwrite each other's text. The worker cannot set it for them,
// which is why call() copies it from the task.
thread_local std::string service_failure;
}  // namespace

std::string const& last_service_failure() { return service_failure; }

void forget_service_failure() { service_failure.clear(); }

// The task holds a reference to the caller's reply, so this must not return before the worker has
// finished. The shared pointer keeps the task alive for failure() afterwards.
void ServicesApi::call(char const* method, Json::Value const& request, Json::Value& reply, int timeout_ms) {
    auto task = std::make_shared<ServicesApiCall>(curl, method, request, reply, timeout_ms, base_url.c_str(),
                                                  busy_pause_ms);
    worker->add(task);
    worker->wait_until_finished();
    service_failure = task->failure();
}

}  // namespace quarlo

// Members are initialised in the order of their declaration, so url can use method, in which a
// null name has already become empty. Keep method declared before url.
ServicesApiCall::ServicesApiCall(VuskCurl& c, char const* m, Json::Value const& request, Json::Value& r, int timeout,
                                 char const* base, int busyPause)
    : curl(c),
      method(m != nullptr ? m : ""),
      body(quarlo::json_to_query_str(request)),
      reply(r),
      timeout_ms(timeout),
      url((base != nullptr ? std::string(base) : quarlo::get_site_url()) + method),
      busy_pause_ms(busyPause) {}

void ServicesApiCall::execute(quarlo::Worker const&) {
    long long const start_us = Now();
    int const status = curl->Post(url.c_str(), body.data(), body.size(), timeout_ms);
    // Cleared first, so a failed call cannot leave an earlier answer in the caller's value.
    reply = Json::Value();
    why.clear();
    if (status > 0 && (status < 200 || status > 299)) why = "The service answered HTTP " + std::to_string(status);
    if (status >= 200 && status <= 299) {
        std::string const& text = curl->response();
        Json::Value parsed;
        std::string refused;
        // Service replies are objects; anything else is no usable answer,
        // nor is one whose tree would be out of all proportion to its size.
        if (!quarlo::parse_reply_json(text, parsed, &refused, true)) {
            elog("Service reply to %s (%zu bytes) refused: %.200s", method.c_str(), text.size(), refused.c_str());
        } else if (parsed.isObject()) {
            reply = std::move(parsed);
        }
        if (reply.isNull()) why = "The service's reply to " + method + " is not a JSON object";
    } else if (status == 429) {
        elog("Services 429 response");
        Sleep(busy_pause_ms);
    }
    long long call_end = 0;
    long long call_dur = 0;
    if (reply.isObject() && reply.isMember("call_end") && quarlo::reply_number(reply["call_end"], &call_end)) {
        // A missing or unusable duration counts as 0; without a usable call_end the clock check is
        // skipped altogether.
        if (!quarlo::reply_number(reply.get("call_dur", 0), &call_dur)) call_dur = 0;
        CheckClockAccuracy(start_us / 1000, call_end, call_dur);
    }
}
