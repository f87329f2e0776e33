// The upload stage: one delivery per vusk, retired deliveries finished on a
// cleanup thread in the order they ended, the final check-in at job end.
#include "delivery/deliverswitcher.h"

#include <json/reader.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/exception.h"
#include "core/utils.h"
#include "delivery/legitbrokerdeliver.h"
#include "net/quarloapi.h"
#include "net/services_api.h"

namespace quarlo {

DeliverFactory default_deliver_factory() { return &make_broker_delivery; }

}  // namespace quarlo

DeliverSwitcher::DeliverSwitcher(std::shared_ptr<QuarloAPI> const& client, quarlo::DeliverFactory factory)
    : QuarloComponent("Upload (s1)"),
      factory_(factory ? std::move(factory) : quarlo::default_deliver_factory()),
      cleanupQ_(ULONG_MAX),
      client_(client) {
    // This first delivery exists before any slice has come: it has no capture time (-1) and no
    // recent ids. Consume uses it for the first vusk when a start is pending.
    current_ = factory_(client_, -1, "");
    QZ_THROW_IF(!current_);
    // Stands for "no vusk is running", so that current() need not return null. It is recognised by
    // comparing pointers, so this one object must stay the same for the switcher's life.
    placeholder_ = std::make_shared<BumBrokerDeliver>("bum");
    status_ = Json::Value(Json::objectValue);
    status_["version"] = PkgVersion();
    status_["software"] = PkgSoftware();
}

DeliverSwitcher::~DeliverSwitcher() { StopCleanupThread(); }

// Returns a reference of the caller's own, so a delivery stays alive while it is used even if
// another thread switches to the next one.
std::shared_ptr<BrokerDeliver> DeliverSwitcher::current() const {
    std::lock_guard<std::mutex> g(current_lock_);
    return current_;
}

void DeliverSwitcher::set_current(std::shared_ptr<BrokerDeliver> const& d) {
    std::lock_guard<std::mutex> g(current_lock_);
    if (d == placeholder_) {
        // ending_ remembers the last real delivery, whose final figures may still be kept. Setting
        // the placeholder again must not replace it.
        if (current_ != placeholder_) ending_ = current_;
    } else {
        // A new vusk begins: the figures of the one before must no longer be answered.
        ending_.reset();
        finalInts_.clear();
        finalDoubles_.clear();
    }
    current_ = d;
}

namespace {
// The upload figures a host polls, also after the last vusk or the job ended
// ("secondsUploaded" counts the whole job: seconds_uploaded).
char const* const kFinalFigureKeys[] = {"uploadPercent", "encodingDone", "avg_ul_kbps", "uploading"};
}  // namespace

void DeliverSwitcher::keep_final_figures(std::shared_ptr<BrokerDeliver> const& d) {
    if (!d || d == placeholder_) return;
    // Asked without the lock: a delivery may ask the graph, and the graph
    // asks this switcher.
    std::map<std::string, long long> ints;
    std::map<std::string, double> doubles;
    // Each key is asked for both as an integer and as a double, and only what the delivery answers
    // is kept, so a later query finds the figure under the type it asks for.
    for (char const* key : kFinalFigureKeys) {
        long long i = 0;
        if (d->QueryInt(key, i)) ints[key] = i;
        double x = 0;
        if (d->QueryDouble(key, x)) doubles[key] = x;
    }
    std::lock_guard<std::mutex> g(current_lock_);
    // A delivery that ended before a later one (or before a new vusk began)
    // no longer speaks for the job.
    if (ending_.lock() != d) return;
    finalInts_ = std::move(ints);
    finalDoubles_ = std::move(doubles);
}

template <class T>
bool DeliverSwitcher::kept_figure(std::map<std::string, T> const& figures, char const* key, T& out) const {
    std::lock_guard<std::mutex> g(current_lock_);
    // The kept figures count only while no vusk runs. With a real delivery in charge, a figure it
    // does not know stays unknown instead of coming from an earlier vusk.
    if (current_ != placeholder_) return false;
    auto const it = figures.find(key);
    if (it == figures.end()) return false;
    out = it->second;
    return true;
}

void DeliverSwitcher::retire(std::shared_ptr<BrokerDeliver> const& d) {
    {
        // The lock spans the switch and the entry in retired_, so seconds_uploaded finds the
        // delivery either as current or as retired, never as both or neither. The lock order is
        // uploaded_lock_ first, then current_lock_, here as in seconds_uploaded.
        std::lock_guard<std::mutex> g(uploaded_lock_);
        set_current(placeholder_);
        if (d && d != placeholder_) retired_.push_back(d);
    }
    if (cleanupThread_) {
        cleanupQ_.push(d, 0);
    } else {
        // Without the cleanup thread (as in Flush, which stops it) the delivery is finished on the
        // caller's thread, and its failure goes to the caller. It is counted first, or it would
        // stay in retired_.
        try {
            d->Cleanup();
        } catch (...) {
            count_retired(d);
            throw;
        }
        keep_final_figures(d);
        count_retired(d);
    }
}

void DeliverSwitcher::count_retired(std::shared_ptr<BrokerDeliver> const& d) {
    std::lock_guard<std::mutex> g(uploaded_lock_);
    auto const it = std::find(retired_.begin(), retired_.end(), d);
    // The placeholder is never put in retired_, so it ends here and adds nothing.
    if (it == retired_.end()) return;
    long long us = 0;
    if (uploaded_microseconds(d, us)) {
        usUploadedBefore_ += us;
        secondsUploadedKnown_ = true;
    }
    // Erased under the same lock that added its figure to the total: a poll sees the amount once,
    // in one place or the other.
    retired_.erase(it);
}

// Prefers the exact figure; a delivery that knows whole seconds only, say 7, counts as 7000000.
// False means that it knows neither.
bool DeliverSwitcher::uploaded_microseconds(std::shared_ptr<BrokerDeliver> const& d, long long& us) {
    if (d->QueryInt("microsecondsUploaded", us)) return true;
    long long seconds = 0;
    if (!d->QueryInt("secondsUploaded", seconds)) return false;
    us = seconds * 1000000;
    return true;
}

bool DeliverSwitcher::seconds_uploaded(long long& out) {
    // Each delivery counts its own vusk only: the job's figure is their
    // sum, so that it never starts again at a rollover. Their exact media
    // is summed and the total rounded once (a second begun counts whole).
    std::lock_guard<std::mutex> g(uploaded_lock_);
    bool known = secondsUploadedKnown_;
    long long total = usUploadedBefore_;
    long long us = 0;
    for (auto const& d : retired_) {
        if (uploaded_microseconds(d, us)) {
            total += us;
            known = true;
        }
    }
    auto const d = current();
    if (d != placeholder_ && uploaded_microseconds(d, us)) {
        total += us;
        known = true;
    }
    // Two vusks of 4200000 and 3100000 microseconds make 7300000, reported as 8 seconds; rounding
    // each one first would have given 5 + 4 = 9. When no delivery knows a figure, out is left
    // alone.
    if (known) out = (total + 999999) / 1000000;
    return known;
}

Json::Value DeliverSwitcher::status_copy() const {
    std::lock_guard<std::mutex> g(status_lock_);
    return status_;
}

std::string DeliverSwitcher::recent_vusk_ids() const {
    ScopeLock g(lock_);
    return recentVuskIdsText_;
}

void* DeliverSwitcher::CleanupThreadMain(void* arg) {
    auto* self = static_cast<DeliverSwitcher*>(arg);
    for (;;) {
        std::shared_ptr<BrokerDeliver> d;
        if (!self->cleanupQ_.wait(d, 0)) continue;
        // A null entry is the stop signal that StopCleanupThread pushes.
        if (!d) break;
        // A delivery that cannot finish must not take the process down with
        // it: its failure is the graph's.
        try {
            d->Cleanup();
        } catch (Error* e) {
            elog("Delivery cleanup failed: %s", e->what());
            if (self->graph != nullptr) {
                // The graph takes the error over, so it is deleted here only when there is no
                // graph.
                self->graph->add_error(e);
            } else {
                delete e;
            }
        } catch (std::exception const& x) {
            elog("Delivery cleanup failed: %s", x.what());
            if (self->graph != nullptr) self->graph->add_error(new Error("Delivery cleanup failed: %s", x.what()));
        }
        // Also done after a failed Cleanup, so that the figures can still be polled and the
        // delivery leaves retired_.
        self->keep_final_figures(d);
        self->count_retired(d);
        d.reset();
    }
    return nullptr;
}

void DeliverSwitcher::StartCleanupThread() {
    cleanupThread_ = std::make_unique<Thread>(&DeliverSwitcher::CleanupThreadMain, this);
    cleanupThread_->SetName("deliverswitcher_cleanup");
    cleanupThread_->Start();
}

void DeliverSwitcher::StopCleanupThread() {
    if (!cleanupThread_) return;
    // The stop signal goes in behind the deliveries already waiting, so those are finished before
    // the thread ends. After the join, retire works on the caller's thread until
    // StartCleanupThread is called again.
    cleanupQ_.push(nullptr, 0);
    cleanupThread_->Join(0);
    cleanupThread_.reset();
}

void DeliverSwitcher::Init() {
    StartCleanupThread();
    // The delivery made in the constructor does not pass through StartVusk, so it gets its graph
    // and queues here, before its own Init.
    auto d = current();
    d->set_use_mtr(useMTR_);
    d->graph = graph;
    d->inQ = inQ;
    d->outQ = outQ;
    d->Init();
    if (graph != nullptr) graph->SetStr("ustatus_method", "broker");
}

void DeliverSwitcher::Consume(GraphMessage* m) {
    // Our own reference keeps m readable after the delivery has taken over
    // the caller's and forwarded it.
    m->Incref();
    bool handedOver = false;
    auto consume = [&](std::shared_ptr<BrokerDeliver> const& d) {
        handedOver = true;
        d->Consume(m);
    };
    try {
        bool const endVusk = m->endVusk != 0;
        // State 1 means that the next slice begins a vusk.
        if (state_ == 1) {
            // A pending start belongs to the delivery made at construction;
            // when an ended vusk left the placeholder in charge, the slice
            // starts a new vusk instead of failing the graph.
            bool const pending = startPending_.exchange(false);
            // The exchange uses the pending start up, so it serves one vusk only. StartVusk is
            // skipped when the constructed delivery is still in charge, because it refuses to run
            // beside a present one.
            if (!pending || placeholder_current()) StartVusk(m);
            auto d = current();
            if (d == placeholder_) QZ_FAIL("No deliver ready");
            consume(d);
            // A slice that both begins and ends a vusk leaves state_ at 1, ready for the next
            // start.
            if (endVusk) {
                EndVusk();
            } else {
                state_ = 0;
            }
        } else if (m->startVusk) {
            // A rollover: the running vusk must end first, since StartVusk fails while a delivery
            // is present. EndVusk also saves the params and ids that the new one takes over.
            EndVusk();
            StartVusk(m);
            consume(current());
        } else if (endVusk) {
            // The last slice still belongs to the ending vusk, so it is handed over before EndVusk
            // puts the placeholder in charge.
            consume(current());
            EndVusk();
            state_ = 1;
        } else {
            consume(current());
        }
    } catch (...) {
        // The caller's reference is released here only if no delivery was given the message.
        // handedOver is set before the call, so a delivery that throws still counts as the owner.
        // Our own reference is released in either case.
        if (!handedOver) m->Decref();
        m->Decref();
        throw;
    }
    int const depth = inQ != nullptr ? inQ->Count() : 0;
    if (depth == 0 || depth > 3 || current()->BacklogPossible()) log("Upload queue depth: %d", depth);
    m->Decref();
}

void DeliverSwitcher::Control(GraphMessage* m) {
    auto d = current();
    if (d != placeholder_) {
        // The delivery gets a reference of its own; the caller's goes on with Put.
        m->Incref();
        d->Control(m);
    }
    Put(m);
}

void DeliverSwitcher::StartVusk(GraphMessage* m) {
    if (current() != placeholder_) QZ_FAIL("deliver already present");
    // Stays -1 unless the message carries a usable capture time.
    long long captured = -1;
    {
        ScopeLock g(m->lock);
        // A whole number that no signed 64-bit count holds cannot be read:
        // the vusk starts without a capture time, as for one that is text.
        if (m->meta.isObject() && m->meta.isMember("captured") && m->meta["captured"].isInt64()) {
            captured = m->meta["captured"].asInt64();
        }
    }
    auto d = factory_(client_, captured, recent_vusk_ids());
    QZ_THROW_IF(!d);
    // The id is copied under status_lock_ and handed over afterwards, so the lock is not held
    // while the delivery runs.
    std::string const profile = [this] {
        std::lock_guard<std::mutex> g(status_lock_);
        return profileId_;
    }();
    if (!profile.empty()) d->set_profile_id(profile);
    d->set_use_mtr(useMTR_);
    Json::Value const status = status_copy();
    d->InitializeStatus(status);
    d->outQ = outQ;
    d->graph = graph;
    d->set_params(carriedParams_);
    bool preserve = false;
    {
        ScopeLock g(m->lock);
        if (m->meta.isObject()) {
            // "_preserve_meta" is a mark for this switcher, taken out so that it is not passed on.
            // When present, the new vusk is still told the id of the previous one; otherwise that
            // id is dropped below.
            preserve = m->meta.isMember("_preserve_meta");
            if (preserve) m->meta.removeMember("_preserve_meta");
            // An external_id that the message brings itself wins over the carried one.
            if (rolloverExternalId_ && !m->meta.isMember("external_id")) m->meta["external_id"] = lastExternalId_;
        } else if (m->meta.isNull() && rolloverExternalId_) {
            m->meta["external_id"] = lastExternalId_;
        }
    }
    if (!preserve) previousVuskId_ = Json::Value();
    // Cleared once used, so the id is carried into one following vusk at most, unless that vusk
    // reports it again when it ends.
    lastExternalId_.clear();
    d->InitializeParams(m, previousVuskId_);
    d->set_description(carriedDescription_);
    d->set_failover_id(carriedFailoverId_);
    d->inQ = inQ;
    if (status.isMember("signal")) d->SetJSON("status_signal", status["signal"]);
    // Made current before its Init, so that a query arriving during Init already reaches the new
    // delivery. This also drops the kept figures of the last vusk.
    set_current(d);
    d->Init();
}

void DeliverSwitcher::EndVusk() {
    log("DeliverSwitcher::EndVusk(), this: 0x%.16llx",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    auto d = current();
    // Everything the next vusk inherits is read before retire, which puts the placeholder in
    // charge and may hand the delivery to the cleanup thread.
    carriedParams_ = d->params();
    carriedDescription_ = d->description();
    carriedFailoverId_ = d->failover_id();
    lastStartTimestamp_ = d->start_timestamp();
    std::string external;
    // When the delivery has no external_id, the one remembered before is left as it is.
    if (d->QueryStr("external_id", external)) lastExternalId_ = external;
    if (d != placeholder_) {
        Json::Value const info = d->vusk_info();
        previousVuskId_ = info.isObject() && info.isMember("vuskID") ? info["vuskID"] : Json::Value();
    } else {
        previousVuskId_ = Json::Value();
    }
    retire(d);
}

void DeliverSwitcher::Flush() {
    // Waits for the deliveries already retired. With the thread gone, EndVusk below finishes the
    // current one before it returns, so a flush leaves no cleanup running behind it.
    StopCleanupThread();
    GraphMessage const* m = lastMessage;
    // The last message ended a vusk whose delivery is still in charge: end it here and let the
    // next slice start a new one.
    if (m != nullptr && m->endVusk && !placeholder_current()) {
        EndVusk();
        state_ = 1;
    } else {
        current()->Flush();
    }
    StartCleanupThread();
}

void DeliverSwitcher::Cleanup() {
    // The order matters: the current delivery is queued first, so that stopping the thread also
    // waits for it and its work is over before the final check-in.
    retire(current());
    StopCleanupThread();
    if (carriedParams_.isObject() && carriedParams_.isMember("dralox_id") && client_) {
        // The service must hear the final check-in last: the regular
        // check-ins end (and one in flight finishes) before it is sent.
        if (graph != nullptr) graph->SetInt("final_checkin", 1);
        QZAPICall call("dralox/checkin", client_);
        Json::Value params(Json::objectValue);
        params["draloxID"] = carriedParams_["dralox_id"];
        params["status"]["state"] = -1;
        call.AddParams(params);
        call.Call(4000);
    }
}

bool DeliverSwitcher::QueryInt(char const* key, long long& out) {
    if (std::strcmp(key, "secondsUploaded") == 0) return seconds_uploaded(out);
    auto d = current();
    if (d->QueryInt(key, out)) return true;
    // A running delivery answers for itself; the kept figures come next, and a start time falls
    // back to that of the last vusk that ended.
    if (kept_figure(finalInts_, key, out)) return true;
    if (std::string(key) == "start_timestamp") {
        out = lastStartTimestamp_;
        return true;
    }
    return false;
}

bool DeliverSwitcher::QueryStr(char const* key, std::string& out) const {
    if (std::string(key) == "encode_method") {
        out = "broker";
        return true;
    }
    return current()->QueryStr(key, out);
}

bool DeliverSwitcher::QueryDouble(char const* key, double& out) {
    return current()->QueryDouble(key, out) || kept_figure(finalDoubles_, key, out);
}

bool DeliverSwitcher::QueryJSON(char const* key, Json::Value& out) {
    auto d = current();
    if (d->QueryJSON(key, out)) {
        // An object answered by the delivery gets the switcher's dralox_id when it lacks one; an
        // id it already has is not replaced.
        if (out.isObject() && !out.isMember("dralox_id")) {
            Json::Value const status = status_copy();
            if (status.isMember("dralox_id")) out["dralox_id"] = status["dralox_id"];
        }
        return true;
    }
    if (std::string(key) == "status") {
        out = status_copy();
        return true;
    }
    return false;
}

void DeliverSwitcher::SetInt(char const* key, long long value) {
    std::string const k = key;
    if (k == "start_pause") {
        // Only the first request sets state_; a repeat while one is pending changes nothing. The
        // value is not looked at here, but is passed on to the delivery below.
        if (!startPending_.exchange(true)) state_ = 1;
    } else if (k == "useMTR") {
        useMTR_ = value != 0;
    } else if (k == "rollover_external_id") {
        rolloverExternalId_ = value != 0;
    }
    current()->SetInt(key, value);
}

void DeliverSwitcher::SetStr(char const* key, char const* value) {
    std::string const k = key;
    if (k == "NewVuskID") {
        if (value == nullptr) return;
        ScopeLock g(lock_);
        // Keeps the newest five ids: after a, b, c, d, e and f the text is "b,c,d,e,f". It is
        // built here once, so recent_vusk_ids only has to copy it when a vusk starts.
        recentVuskIds_.emplace_back(value);
        while (recentVuskIds_.size() > 5) recentVuskIds_.pop_front();
        std::string text;
        for (auto const& id : recentVuskIds_) text += (text.empty() ? "" : ",") + id;
        recentVuskIdsText_ = text;
        return;
    }
    if (k == "profileStr") {
        std::lock_guard<std::mutex> g(status_lock_);
        // The first id found stays for the whole job, and later profiles are not even parsed. A
        // profile without a usable id leaves it empty, so the next one is tried.
        if (!profileId_.empty()) return;
        QZ_THROW_IF(value == nullptr);
        Json::Value root;
        if (!quarlo::parse_json_text(value, root)) {
            ::quarlo::detail::throw_assertion(__FILE__, __LINE__, "!reader.parse(value, root)");
        }
        // A numeric id is accepted too: 42 is stored as "42".
        if (root.isObject() && root.isMember("id") && root["id"].isConvertibleTo(Json::stringValue)) {
            profileId_ = root["id"].asString();
        }
        return;
    }
    if (k == "cms_dralox_id" && value != nullptr) {
        std::lock_guard<std::mutex> g(status_lock_);
        status_["dralox_id"] = value;
    }
    current()->SetStr(key, value);
}

void DeliverSwitcher::SetDouble(char const* key, double value) { current()->SetDouble(key, value); }

void DeliverSwitcher::SetJSON(char const* key, Json::Value const& value) {
    std::string const k = key;
    if (k.rfind("status_", 0) == 0) {
        std::lock_guard<std::mutex> g(status_lock_);
        // The name after the seven characters of "status_" is the key, so "status_signal" is
        // stored as "signal". StartVusk hands status_ to each delivery it makes, so a value set
        // during one vusk also reaches the later ones.
        status_[k.substr(7)] = value;
    }
    current()->SetJSON(key, value);
}
