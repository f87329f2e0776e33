// The remote configuration that the service keeps for a dralox id, handed to
// the host as "name: value" texts.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "api/quarlo_login.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "net/quarloapi.h"

namespace quarlo::capi {

namespace {

// Fetches the configuration stored for an id and returns it as a null-terminated array of "name:
// value" strings, sorted by name. QZGetRemoteConfig checks the handle and the id, then runs
// fetch_config until one attempt succeeds or ten have failed, pausing through a replaceable sleep
// function. Each attempt builds its own array and drops it on any error, so the host gets a
// complete array or null.
constexpr int kAttempts = 10;
constexpr int kRetryPauseMs = 1000;
// If all ten attempts run into this timeout, the call blocks for about 10 * (4000 + 1000) ms, or
// 50 seconds.
constexpr int kCallTimeoutMs = 4000;
// Room for 999 characters and the terminating zero; snprintf cuts a longer entry.
constexpr size_t kEntrySize = 1000;

void engine_sleep(int ms) { Sleep(ms); }

// Atomic, so the function can be exchanged while another thread is retrying.
std::atomic<SleepFunction> g_sleep{&engine_sleep};

// The reply's "error" read as an integer: absent or null is 0, a text or a
// container is an error.
bool reply_ok(Json::Value const& reply) {
    // Lookup on a const value returns null for an absent member and inserts nothing.
    Json::Value const& error = reply["error"];
    if (error.isNull()) return true;
    if (error.isBool()) return !error.asBool();
    if (error.isNumeric()) return error.asDouble() == 0.0;
    return false;
}

// The array under construction: entries are QuarloMalloc blocks, the array
// itself comes from the C heap. Released unless handed over.
struct EntryArray {
    char** entries = nullptr;
    size_t count = 0;
    ~EntryArray() {
        if (entries == nullptr) return;
        for (size_t i = 0; i < count; ++i) QuarloFree(entries[i]);
        std::free(entries);
    }
    // Clearing entries makes the destructor return early, so ownership passes to the caller.
    char** release() { return std::exchange(entries, nullptr); }
};

char** fetch_config(_QuarloJob* job, char const* dralox_id) {
    QZAPICall call("dralox/config", job->handle->api);
    call.params["dralox_id"] = dralox_id;
    Json::Value const& misc = job->misc_params;
    if (misc.isObject() && misc["failover_id"].isString()) call.params["failover_id"] = misc["failover_id"];

    Json::Value const reply = call.Call(kCallTimeoutMs);
    // isObject comes first because the lookups after it need an object.
    if (!reply.isObject() || !reply_ok(reply) || !reply.isMember("config") || !reply["config"].isObject()) {
        QZ_FAIL("Failed to get remote dralox config");
    }
    Json::Value const& config = reply["config"];
    std::vector<std::string> names = config.getMemberNames();
    std::sort(names.begin(), names.end());

    // The values may hold stream keys: only the names reach the log.
    Json::Value listed(Json::arrayValue);
    for (auto const& name : names) listed.append(name);
    log("Retrieved Remote Configuration: %s", listed.toStyledString().c_str());

    EntryArray out;
    // One pointer more than there are names: calloc zeroes it, and that null marks the end for the
    // host.
    out.entries = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
    if (out.entries == nullptr) QZ_FAIL("Out of memory");
    for (auto const& name : names) {
        Json::Value const& value = config[name];
        char entry[kEntrySize];
        if (value.isString()) {
            // The integer test that follows also looks at the stored type, because isInt accepts a
            // real such as 5.0.
            std::snprintf(entry, sizeof entry, "%s: %s", name.c_str(), value.asCString());
        } else if ((value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt()) {
            std::snprintf(entry, sizeof entry, "%s: %d", name.c_str(), value.asInt());
        } else if (value.isBool()) {
            std::snprintf(entry, sizeof entry, "%s: %s", name.c_str(), value.asBool() ? "true" : "false");
        } else {
            // Reals, nulls, containers and integers beyond int fail the whole attempt; the entries
            // made so far are released by out.
            QZ_FAIL("Unknown json type for %s", name.c_str());
        }
        out.entries[out.count] = cstrdup(entry);
        // Raised only once the slot is filled, so the destructor frees finished entries only.
        ++out.count;
    }
    return out.release();
}

}  // namespace

SleepFunction set_remote_config_sleep(SleepFunction sleep) {
    // Null restores the engine's sleep; the previous function is returned so the caller can put it
    // back.
    return g_sleep.exchange(sleep != nullptr ? sleep : &engine_sleep);
}

}  // namespace quarlo::capi

extern "C" char** QZGetRemoteConfig(_QuarloJob* job, char const* draloxId) {
    try {
        log("Retrieving remote configuration");
        if (job == nullptr || job->handle == nullptr) {
            log("Handle must be open before calling remote config.");
            return nullptr;
        }
        if (draloxId == nullptr) {
            log("draloxID must be set before calling remote config.");
            return nullptr;
        }
        for (int attempt = 1; attempt <= quarlo::capi::kAttempts; ++attempt) {
            try {
                return quarlo::capi::fetch_config(job, draloxId);
            } catch (Error* e) {
                delete e;
            } catch (...) {
            }
            if (attempt < quarlo::capi::kAttempts) log("will retry");
            quarlo::capi::g_sleep.load()(quarlo::capi::kRetryPauseMs);
        }
        QZ_FAIL("Unable to retrieve remote config, giving up");
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return nullptr;
}
