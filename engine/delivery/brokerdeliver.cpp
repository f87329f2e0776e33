// Base of the slice deliveries: the fields carried from vusk to vusk.
#include "delivery/brokerdeliver.h"

#include <json/writer.h>

#include <algorithm>
#include <climits>

#include "control/dralox_upgrade.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "core/secrets.h"
#include "core/utils.h"
#include "delivery/broker.h"
#include "delivery/uploadshared.h"
#include "delivery/vuskinfo.h"
#include "graph/graph.h"
#include "net/profile.h"
#include "net/quarloapi.h"

namespace {

// Gives the member only when v is an object and the member is a string; a missing member, a number
// or null gives the fallback. isObject comes first because JsonCpp's isMember may only be asked of
// an object or null, and a reply can hold anything.
std::string brokerdeliver_str(Json::Value const& v, char const* key, std::string const& fallback = "") {
    return v.isObject() && v.isMember(key) && v[key].isString() ? v[key].asString() : fallback;
}

}  // namespace

BrokerDeliver::BrokerDeliver(char const* name) : QuarloComponent(name) {}

BrokerDeliver::~BrokerDeliver() = default;

// Like the other getters, hands out a copy made under fields_, so the caller can go on using it
// while another thread sets a new value. fields_ is not recursive: code that already holds it must
// use the members directly, not these accessors.
Json::Value BrokerDeliver::params() const {
    std::lock_guard<std::mutex> g(fields_);
    return params_;
}
void BrokerDeliver::set_params(Json::Value const& v) {
    std::lock_guard<std::mutex> g(fields_);
    params_ = v;
}
std::string BrokerDeliver::description() const {
    std::lock_guard<std::mutex> g(fields_);
    return description_;
}
void BrokerDeliver::set_description(std::string const& v) {
    std::lock_guard<std::mutex> g(fields_);
    description_ = v;
}
std::string BrokerDeliver::profile_id() const {
    std::lock_guard<std::mutex> g(fields_);
    return profile_id_;
}
void BrokerDeliver::set_profile_id(std::string const& v) {
    std::lock_guard<std::mutex> g(fields_);
    profile_id_ = v;
}
std::string BrokerDeliver::failover_id() const {
    std::lock_guard<std::mutex> g(fields_);
    return failover_id_;
}
void BrokerDeliver::set_failover_id(std::string const& v) {
    std::lock_guard<std::mutex> g(fields_);
    failover_id_ = v;
}
long long BrokerDeliver::start_timestamp() const {
    std::lock_guard<std::mutex> g(fields_);
    return start_timestamp_;
}
// A value other than -1 also changes how BeginVusk behaves: it then retries without an attempt
// limit and sends the time along with the start request.
void BrokerDeliver::set_start_timestamp(long long ms) {
    std::lock_guard<std::mutex> g(fields_);
    start_timestamp_ = ms;
}
bool BrokerDeliver::use_mtr() const {
    std::lock_guard<std::mutex> g(fields_);
    return use_mtr_;
}
void BrokerDeliver::set_use_mtr(bool on) {
    std::lock_guard<std::mutex> g(fields_);
    use_mtr_ = on;
}
Json::Value BrokerDeliver::vusk_info() const {
    std::lock_guard<std::mutex> g(fields_);
    return vusk_info_;
}
void BrokerDeliver::set_vusk_info(Json::Value const& v) {
    std::lock_guard<std::mutex> g(fields_);
    vusk_info_ = v;
}

namespace quarlo {

// The loop stops as soon as ms reaches maxMs, so the doubling cannot overflow however many
// failures there were. With firstMs 1000 and maxMs 30000, failures 1, 2 and 5 give 1000, 2000 and
// 16000; the sixth reaches 32000 and is cut to 30000. A firstMs above maxMs is returned undoubled,
// and a negative one counts as 0.
int vusk_start_retry_ms(int failures, int firstMs, int maxMs) {
    long long ms = std::max(firstMs, 0);
    for (int i = 1; i < failures && ms < maxMs; ++i) ms *= 2;
    return static_cast<int>(std::min<long long>(ms, std::max(maxMs, firstMs)));
}

}  // namespace quarlo

// The loop is left by the return of a good reply or by QZ_FAIL in the handler. Everything that
// goes wrong within an attempt is thrown as an Error, so a missing client, a timeout and a refusal
// share one path for logging, pausing and giving up. Params, meta, description and profile are
// read afresh for each attempt, so a setting changed during an outage goes out with the next one.
Json::Value BrokerDeliver::BeginVusk(std::shared_ptr<QuarloAPI> const& client, VuskIntel& intel,
                                     Json::Value const& extra, int timeoutMs, int retryMs, int retryMaxMs) {
    long long const startTs = start_timestamp();
    // -1 stands for no limit, which is why the later tests ask for budget > 0.
    int const budget = startTs == -1 ? 10 : -1;
    bool lastAttempt = false;
    // A failed attempt is no fault of the engine: each is logged without a
    // backtrace, and an outage only twice, when it begins and when it ends.
    bool outageLogged = false;
    // Without a graph nothing can report the job as over, so only a good reply, the budget or
    // reply error -1 ends the attempts.
    auto const jobOver = [this] { return graph != nullptr && graph->has_errors(); };
    for (int attempt = 1;; ++attempt) {
        // Set before the try, so that the tenth attempt is still made and its failure goes
        // straight to giving up, without another pause.
        if (budget > 0 && attempt >= budget) lastAttempt = true;
        try {
            Json::Value const params = this->params();
            Json::Value meta;
            {
                // The lock is held for the copy only; held across the network call, it would block
                // every accessor for as long as the service takes to answer.
                std::lock_guard<std::mutex> g(fields_);
                meta = vusk_meta_;
            }
            log("Starting new asset...");
            log("params %s", quarlo::LoggableJson(params).c_str());
            log("meta %s", quarlo::LoggableJson(meta).c_str());
            std::string const desc = description();
            intel.SetCurrentVuskDesc(desc);
            Json::Value add = extra.isObject() ? extra : Json::Value(Json::objectValue);
            std::string const profile = profile_id();
            if (!profile.empty()) {
                dlog("Reusing profile: %s", profile.c_str());
                add["profile"] = profile;
            }
            if (startTs != -1) {
                dlog("startTimestamp: %lld", startTs);
                // Whole seconds and the remaining milliseconds travel separately: 12345 is sent as
                // 12 and 345.
                add["start_timestamp"] = static_cast<Json::Int64>(startTs / 1000);
                add["start_timestamp_ms"] = static_cast<Json::Int64>(startTs % 1000);
            }
            if (graph != nullptr) {
                add["sample_rate"] = static_cast<Json::Int64>(graph->QueryInt("sampleRate", 0));
                add["subtitle_track_mask"] = static_cast<Json::UInt64>(graph->tracks_.getSubtitleTrackMask());
                add["width"] = static_cast<Json::Int64>(graph->QueryInt("width", 0));
                add["height"] = static_cast<Json::Int64>(graph->QueryInt("height", 0));
                long long const overlay = graph->QueryInt("debugOverlayShowRay", 0);
                if (overlay != 0) add["debugOverlay"] = static_cast<Json::Int64>(overlay);
            }
            add["slice_samples_per_frame"] = 6144;
            add["use_brokers"] = 1;
            // Checked inside the try so that a missing client counts as a failed attempt and
            // follows the same retry rules.
            if (!client) throw new Error("Vusk start failed, timeout or server error");
            QZAPICall* call = client->DraloxBegin(desc.c_str());
            call->AddParams(add);
            if (params.isObject()) call->AddParams(params);
            if (meta.isObject()) call->AddParams(meta);
            // The slice's own description takes the place of the general one set above. On a
            // non-const value the lookup adds a null "desc" when there is none, which touches this
            // local copy and not vusk_meta_.
            if (meta.isObject() && meta["desc"].isString()) intel.SetCurrentVuskDesc(meta["desc"].asString());
            Json::Value const reply = call->Call(timeoutMs);
            if (!reply.isObject()) throw new Error("Vusk start failed, timeout or server error");
            // The fallback 1 makes a reply without a numeric "error" count as a failure.
            long long const error = quarlo::json_member_int(reply, "error", 1);
            // No return here: error is not 0, so the throw below still follows, and lastAttempt
            // makes the handler give up. A failed upgrade is only logged, so it does not replace
            // that outcome.
            if (error == -1) {
                lastAttempt = true;
                try {
                    // A cancel ends the download as it ends the attempts.
                    UpgradeDralox(brokerdeliver_str(reply, "url").c_str(), jobOver);
                } catch (Error* e) {
                    elog("Upgrade failed: %s", e->what());
                    delete e;
                }
            }
            if (error != 0) throw new Error("Vusk start failed: %s", brokerdeliver_str(reply, "msg").c_str());
            if (!reply["vuskID"].isString() || reply["vuskID"].asString().empty()) {
                throw new Error("Vusk start failed: the reply names no vuskID");
            }
            if (attempt > 1) {
                log("Vusk start succeeded after %d attempts", attempt);
                if (graph != nullptr) graph->SetInt("ustatus_vusk_start_attempts", 0);
            }
            return reply;
        } catch (Error* e) {
            // Errors are thrown as pointers and the catcher deletes them, so the text is copied
            // out first for the log lines further down.
            std::string const why = e->what();
            delete e;
            dlog("Vusk start attempt %d failed: %s", attempt, why.c_str());
            // Without a budget the attempts go on until the job is cancelled
            // or fails: this runs on the graph's thread.
            if (lastAttempt || jobOver()) {
                elog("Unable to start vusk after %d attempt%s: %s", attempt, attempt == 1 ? "" : "s", why.c_str());
                QZ_FAIL("Unable to start vusk, giving up");
            }
            if (!outageLogged) {
                outageLogged = true;
                if (budget > 0) {
                    elog("%s; trying again, %d attempts in all", why.c_str(), budget);
                } else {
                    elog("%s; trying again until the service takes the vusk", why.c_str());
                }
            }
            if (budget > 0) log("will retry");
            // With a budget the attempts keep their pace; without one a long
            // outage is asked ever less often, up to retryMaxMs apart.
            int const pause = budget > 0 ? retryMs : quarlo::vusk_start_retry_ms(attempt, retryMs, retryMaxMs);
            // The host's status shows the start being tried again and the
            // windows that wait for it meanwhile.
            if (graph != nullptr) graph->SetInt("ustatus_vusk_start_attempts", attempt);
            // Waited in short steps so that a cancel is not held up.
            long long const until = MonotonicTime() + pause * 1000LL;
            // The clock counts microseconds, Sleep milliseconds. The + 1 keeps a remainder below
            // one millisecond from becoming Sleep(0) and a busy loop. A pause of 500 ms is slept
            // as about 200, 200 and 101 ms, with jobOver asked before each step.
            for (long long left = pause * 1000LL; left > 0 && !jobOver(); left = until - MonotonicTime()) {
                if (graph != nullptr) graph->SetInt("ustatus_waiting", quarlo::waiting_slices(inQ));
                Sleep(static_cast<int>(std::min<long long>(left / 1000 + 1, 200)));
            }
        }
    }
}

// Expects the reply BeginVusk returned, whose vuskID is known to be a non-empty string. The
// profile is checked before anything is stored, so a refused one leaves the vusk info, the graph's
// settings and the vusk meta as they were.
void BrokerDeliver::ApplyVuskStart(Json::Value const& reply, VuskIntel& intel) {
    std::string profile;
    if (graph != nullptr && reply.isMember("profile")) {
        profile = reply["profile"].isString() ? reply["profile"].asString() : reply["profile"].toStyledString();
        // A profile no ray can be made of (a bit rate below 0, a frame rate
        // that is neither whole nor NTSC) fails the job here with what is
        // wrong in it, as the transcode refuses it, rather than as whichever
        // component happens to read it first.
        try {
            Profile const checked(profile.c_str(), 48000, true);
        } catch (std::exception const& e) {
            throw new Error(std::string(e.what()));
        }
    }
    std::string const vuskId = reply["vuskID"].asString();
    log("Started vusk %s", vuskId.c_str());
    intel.set_vusk_id(vuskId);
    intel.set_alt_track(static_cast<int>(quarlo::json_member_int(reply, "altTrack", -1)));
    set_vusk_info(reply);
    if (graph != nullptr) {
        graph->SetStr("NewVuskID", vuskId.c_str());
        if (reply["pts_adjust"].isNumeric()) {
            long long const adjust = quarlo::json_member_int(reply, "pts_adjust", 0);
            // The graph gets the opposite sign: 9000 becomes -9000. LLONG_MIN has no positive
            // counterpart and negating it is undefined, so the nearest value, LLONG_MAX, is used.
            graph->SetInt("pts_adjust", adjust == LLONG_MIN ? LLONG_MAX : -adjust);
        }
        if (reply.isMember("old_ranges")) graph->SetJSON("old_ranges", reply["old_ranges"]);
        if (reply.isMember("publicIP")) graph->SetJSON("public_ip", reply["publicIP"]);
    }
    if (reply["created_sec"].isNumeric()) {
        long long ms = 0;
        // json_member_int clamps huge numbers to the ends of the 64-bit range, so the
        // multiplication can overflow; the builtins report that instead of wrapping. 1700 seconds
        // and 250 ms give 1700250. On overflow the earlier start timestamp stays.
        if (__builtin_mul_overflow(quarlo::json_member_int(reply, "created_sec", 0), 1000LL, &ms) ||
            __builtin_add_overflow(ms, quarlo::json_member_int(reply, "created_ms", 0), &ms)) {
            elog("Ignoring the vusk's creation time: it is past any clock");
        } else {
            set_start_timestamp(ms);
        }
    }
    {
        std::lock_guard<std::mutex> g(fields_);
        // Cleared only once a start has succeeded, so every retry sends the same meta and the next
        // vusk does not inherit it.
        vusk_meta_ = Json::Value();
    }
    if (graph != nullptr && reply.isMember("profile")) graph->SetStr("profileStr", profile.c_str());
}

// The params are stored before the merge because MergeParamsMeta reads params_ itself. A null
// previousVuskId removes the "copy_meta_from" left by an earlier vusk. Without a message the merge
// gets a null meta and changes nothing.
void BrokerDeliver::InitializeParamsFrom(GraphMessage* m, Json::Value const& previousVuskId, VuskIntel& intel) {
    Json::Value p = params();
    if (!previousVuskId.isNull()) {
        p["copy_meta_from"] = previousVuskId;
    } else if (p.isObject()) {
        p.removeMember("copy_meta_from");
    }
    set_params(p);
    MergeParamsMeta(m != nullptr ? m->GetMeta() : Json::Value(), intel);
}

void BrokerDeliver::MergeParamsMeta(Json::Value const& meta, VuskIntel& intel) {
    if (!meta.isObject()) return;
    std::lock_guard<std::mutex> g(fields_);
    // The params' "meta" is merged first and the slice's second, and only when the slice brings a
    // "meta" member at all. Both levels are made objects beforehand, since vusk_meta_ is null
    // after each start.
    if (meta.isMember("meta")) {
        if (!vusk_meta_.isObject()) vusk_meta_ = Json::Value(Json::objectValue);
        if (!vusk_meta_["meta"].isObject()) vusk_meta_["meta"] = Json::Value(Json::objectValue);
        if (params_.isObject() && params_["meta"].isObject()) UpdateJSONDict(vusk_meta_["meta"], params_["meta"]);
        if (meta["meta"].isObject()) UpdateJSONDict(vusk_meta_["meta"], meta["meta"]);
    }
    // A missing description compares as an empty string, so an empty one is not stored where none
    // was set.
    if (meta["desc"].isString() && meta["desc"].asString() != brokerdeliver_str(vusk_meta_, "desc")) {
        vusk_meta_["desc"] = meta["desc"];
    }
    if (meta["external_id"].isString() &&
        meta["external_id"].asString() != brokerdeliver_str(vusk_meta_, "external_id")) {
        vusk_meta_["external_id"] = meta["external_id"];
        // Called with fields_ held, so it must not come back into this class's accessors: the
        // mutex is not recursive.
        intel.SetExternalID(meta["external_id"].asCString());
    }
}

// Needs a message. The poster is taken out of the meta under the message's lock, which is then
// released for the upload. It is gone from the slice even when all attempts fail; such failures
// are logged and not raised.
void BrokerDeliver::UploadPoster(GraphMessage* m, std::shared_ptr<QuarloAPI> const& client, int retryMs) {
    Json::Value poster, ext;
    {
        ScopeLock g(m->lock);
        if (m->meta.isObject()) {
            poster = m->meta["poster"];
            m->meta.removeMember("poster");
            ext = m->meta["poster_ext"];
        }
    }
    if (!poster.isNull()) {
        log("Uploading poster image");
        Json::Value params(Json::objectValue);
        params["ext"] = ext.isString() ? ext.asString() : std::string(".jpg");
        // Read from the start reply, so ApplyVuskStart has to run first; before it the id would be
        // null.
        params["vusk_id"] = vusk_info()["vuskID"];
        params["data"] = poster;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) elog("retrying poster upload");
            Json::Value reply;
            if (client) {
                QZAPICall call("dralox/poster", client);
                call.AddParams(params);
                reply = call.Call(4000);
            }
            if (reply.isObject() && quarlo::json_member_int(reply, "error", 1) == 0) {
                log("Poster URL: %s", brokerdeliver_str(reply, "posterUrl").c_str());
                break;
            }
            elog("Error uploading poster image: %s",
                 reply.isObject() ? brokerdeliver_str(reply, "msg", "unknown").c_str() : "unknown");
            Sleep(retryMs);
        }
    }
    ScopeLock g(m->lock);
    // Also removes the null member that the lookup of "poster_ext" above adds when the slice had
    // none.
    if (m->meta.isObject()) m->meta.removeMember("poster_ext");
}

bool BrokerDeliver::SetParam(std::string const& key, Json::Value const& value) {
    // rfind with position 0 matches only at the very start of the key. "cms_title" sets
    // params["title"]; "title" or "x_cms_title" returns false and changes nothing.
    if (key.rfind("cms_", 0) != 0) return false;
    std::lock_guard<std::mutex> g(fields_);
    params_[key.substr(4)] = value;
    return true;
}
