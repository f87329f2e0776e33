// The HTTP broker delivery: vusk start, numbering, the upload queue, the
// broker pool and its five uploaders, the status thread and the route monitor.
#include "delivery/legitbrokerdeliver.h"

#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "control/dralox_upgrade.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "delivery/uploadshared.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "graph/graph.h"
#include "media/aplofile.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "slicing/dralox2.h"

namespace {

// Uploads the slices of one vusk to brokers over HTTP and follows them until a broker reports them
// done. Consume numbers each slice and queues it; the uploader threads take slices from the
// queues, send them to the current broker and keep them in its uploadedSlices. The status thread
// polls that broker and those on the go-away list, acknowledges finished slices, requeues unknown
// ones and ends once a broker confirms the end of the job. Numbering, the broker choice and the
// upload address are shared under brokerLock_, the status document under statusLock_. Init, or a
// later "resume", must start the vusk before slices can go up, and Cleanup waits for the confirmed
// end.
quarlo::UploadCounters& legit_counters() {
    static quarlo::UploadCounters* c = new quarlo::UploadCounters();
    return *c;
}

std::string legit_styled(Json::Value const& v) { return v.toStyledString(); }

// Yields the fallback when v is no object, the key is missing or its value is not a string, so a
// number sent in place of a text reads as absent instead of raising a JSON error.
std::string legit_str(Json::Value const& v, char const* key, std::string const& fallback = "") {
    return v.isObject() && v.isMember(key) && v[key].isString() ? v[key].asString() : fallback;
}

void legit_join_list(std::string& text, int n) {
    if (!text.empty()) text += ",";
    text += std::to_string(n);
}

}  // namespace

LegitBrokerDeliver::LegitBrokerDeliver(std::shared_ptr<QuarloAPI> const& client, long long startTimestamp,
                                       std::string const& recentVuskIds)
    : BrokerDeliver("Upload"), recentVuskIds_(recentVuskIds), client_(client) {
    set_start_timestamp(startTimestamp);
    status_ = Json::Value(Json::objectValue);
    status_["version"] = PkgVersion();
    status_["software"] = PkgSoftware();
}

// The threads run member functions on this object, so each one is joined before the pool and the
// queues are emptied. running_ goes first because the uploader and route monitor loops test it;
// the uploaders are stopped only if they were ever started.
LegitBrokerDeliver::~LegitBrokerDeliver() {
    running_ = false;
    if (started_) StopUploaders();
    if (monitor_) {
        monitor_->Join(0);
        monitor_.reset();
    }
    // A status thread still running (a failed Cleanup) must not outlive us;
    // it would wait for an acknowledgement that may never come.
    if (statusThread_) {
        jobContinuing_ = false;
        end_.Set();
        statusThread_->Join(0);
    }
    brokerPool_.clear();
    goAwayList_.clear();
    while (retryQ_.Count() > 0) retryQ_.Get(-1);
    while (uploadQ_.Count() > 0) uploadQ_.Get(-1);
}

int LegitBrokerDeliver::UploadsInProgress() { return legit_counters().InProgress(); }

double LegitBrokerDeliver::AverageUploadRate() { return legit_counters().Average(); }

// Takes over e: the graph receives it when there is one, otherwise it is deleted here, so callers
// must not touch it afterwards. end_ is set first, which lets the threads that watch it stop while
// the graph shuts down.
void LegitBrokerDeliver::Fail(Error* e) {
    end_.Set();
    elog("%s", e->what());
    if (graph != nullptr) {
        graph->add_error(e);
        graph->Shutdown();
    } else {
        delete e;
    }
}

// Without a client the result is a null JSON value, the same thing RouteMonitor tests for when it
// reports a failed call.
Json::Value LegitBrokerDeliver::CallService(char const* method, Json::Value const& params, int timeoutMs) {
    if (!client_) return Json::Value();
    QZAPICall call(method, client_);
    call.AddParams(params);
    return call.Call(timeoutMs);
}

void LegitBrokerDeliver::Init() {
    // The census counts a window out once a broker acknowledged it; until
    // then it is in flight, and lost with its span where the job ends first.
    if (graph != nullptr) graph->census_.out_when_taken();
    if (use_mtr()) {
        log("[MTR]Starting up MTR Thread");
        monitor_ = std::make_unique<Thread>(&LegitBrokerDeliver::MonitorMain, this);
        monitor_->SetName("legitbrokerdeliver_mtr");
        monitor_->Start();
    }
    // With "start_pause" set before Init, nothing is started here: no vusk, no status thread and
    // no uploaders until SetInt receives "resume".
    if (!startPaused_) InitialVuskStart();
}

// Turns one broker entry of the vusk start reply into a Broker. An entry that raises an Error is
// logged and gives an empty reference, which the caller skips, so one bad entry does not cost the
// job the other brokers. A missing port becomes 80.
quarlo::AutoRefPtr<Broker> LegitBrokerDeliver::MakeBroker(Json::Value const& entry, std::string const& slicingKey) {
    try {
        quarlo::AutoRefPtr<Broker> b =
            Broker::Create(legit_str(entry, "id"), legit_str(entry, "hostname"), legit_str(entry, "broker_path"),
                           static_cast<int>(quarlo::json_member_int(entry, "port", 80)), legit_str(entry, "zone"),
                           slicingKey);
        // Its status calls end with the job; only this delivery's threads use the broker.
        b->callCurl->set_abort_check([this] { return quarlo::job_over(end_, graph); });
        // A broker offered again during an outage fails quietly too.
        if (statusFailuresInRow_ > 0) b->callCurl->set_failure_trace(false);
        return b;
    } catch (Error* e) {
        elog("Broker %s left out: %s", legit_str(entry, "id").c_str(), e->what());
        delete e;
    }
    return quarlo::AutoRefPtr<Broker>();
}

// A limit that is missing, negative or not an integer leaves the value in force unchanged.
void LegitBrokerDeliver::UpdateFailureThresholds(Json::Value const& reply) {
    if (reply["max_failures"].isUInt()) maxFailures_ = reply["max_failures"].asUInt();
    if (reply["max_active_slices"].isUInt()) maxActiveSlices_ = reply["max_active_slices"].asUInt();
}

// Begins the vusk with the service, fills the pool from its reply and only then starts the
// threads. That order lets brokerPool_ be filled without brokerLock_: no uploader or status thread
// exists yet, and the route monitor, which may already run, reads only currentBroker_.
void LegitBrokerDeliver::InitialVuskStart() {
    Json::Value extra(Json::objectValue);
    if (graph != nullptr) {
        std::string const failover = graph->QueryStr("failover_id", "");
        if (!failover.empty()) extra["failover_id"] = failover;
    }
    Json::Value const reply =
        BeginVusk(client_, intel, extra, timing.startTimeoutMs, timing.startRetryMs, timing.startRetryMaxMs);
    ApplyVuskStart(reply, intel);
    std::string const vuskId = reply["vuskID"].asString();
    UpdateFailureThresholds(reply);
    std::string const slicingKey = legit_str(reply, "slicingKey");
    if (reply["brokers"].isArray()) {
        for (auto const& entry : reply["brokers"]) {
            quarlo::AutoRefPtr<Broker> b = MakeBroker(entry, slicingKey);
            if (!b) continue;
            brokerPool_.push_back(b);
            dlog("added broker %s", b->id.c_str());
        }
    }
    // A resumed vusk goes on with its old numbering. With startSlice 12 and range_complete 11 in
    // the reply, the next slice made is number 12 and everything up to 11 counts as acknowledged;
    // without a startSlice the numbering stays as it was.
    if (reply.isMember("resuming") && !reply["resuming"].isNull()) {
        log("Asset resumed: %s", vuskId.c_str());
        ScopeLock g(brokerLock_);
        numbers_.next = static_cast<int>(quarlo::json_member_int(reply, "startSlice", numbers_.next));
        intel.set_range_complete(static_cast<int>(quarlo::json_member_int(reply, "range_complete", -1)));
    }
    if (graph != nullptr && reply["low_latency"].isBool() && reply["low_latency"].asBool()) {
        graph->SetInt("lowLatency", 1);
    }
    // Settled before the threads start because they read it: a live job uses its own upload
    // timeout, fills the status document on each poll and is exempt from the progress check. A
    // missing job_type counts as "vod".
    live_ = legit_str(params(), "job_type", "vod") == "live";
    StartThreads();
}

void LegitBrokerDeliver::StartThreads() {
    statusThread_ = std::make_unique<Thread>(&LegitBrokerDeliver::StatusMain, this);
    statusThread_->SetName("legitbrokerdeliver_status");
    statusThread_->Start();
    StartUploaders();
    // Flush, Cleanup and the destructor look at this flag to learn whether there are uploaders to
    // stop. It stays false for a delivery that was paused and never resumed, and then Flush and
    // Cleanup return at once.
    started_ = true;
}

void LegitBrokerDeliver::StartUploaders() {
    uploaders_.Start("LegitBrokerDeliver::uploaderThreads[%i]", &LegitBrokerDeliver::UploaderMain, this);
}

void LegitBrokerDeliver::StopUploaders() { uploaders_.Stop(uploadQ_); }

void LegitBrokerDeliver::InitializeStatus(Json::Value s) {
    ScopeLock g(statusLock_);
    UpdateJSONDict(status_, s);
}

void LegitBrokerDeliver::InitializeParams(GraphMessage* m, Json::Value previousVuskId) {
    InitializeParamsFrom(m, previousVuskId, intel);
}

// The slice is numbered and entered in the vusk's records under one lock, so that the status
// thread does not build a request between the two. The number is only read here, not advanced.
// Afterwards the message has two users: own goes to the upload queue and m goes downstream through
// Put.
void LegitBrokerDeliver::Consume(GraphMessage* m) {
    QZ_ASSERT(m->tm);
    quarlo::AutoRefPtr<GraphMessage> own(m, true);
    int slice;
    {
        ScopeLock g(brokerLock_);
        slice = numbers_.next;
        intel.ProcessSlice(own, slice, graph);
    }
    UploadPoster(m, client_, timing.startRetryMs);
    quarlo::queue_slice_for_upload("LegitBrokerDeliver", slice, own, brokerLock_, numbers_, uploadQ_, end_, graph);
    Put(m);
}

// Handles messages that carry no slice. A break length belongs to the slice numbered last, hence
// next - 1: when the next number is 8, the length is recorded for slice 7.
void LegitBrokerDeliver::Control(GraphMessage* m) {
    Json::Value const meta = m->GetMeta();
    if (meta.isObject() && meta["breakDuration"].isNumeric()) {
        ScopeLock g(brokerLock_);
        intel.breakDurations.UpdateBreak(numbers_.next - 1, break_length_int(meta["breakDuration"]));
    }
    // A discontinuity that comes without a slice (the slice that carried it
    // was dropped) ends the boundary interval at the last slice given.
    if (m->discont) intel.sliceRanges.end_boundary_interval();
    m->Decref();
}

// Stops the uploaders and starts a new set, leaving the status thread, the pool and the numbering
// as they are. Before the vusk has started there is nothing to flush.
void LegitBrokerDeliver::Flush() {
    if (!started_) return;
    StopUploaders();
    StartUploaders();
}

// Clearing jobContinuing_ makes the end of the job possible, and waking the status thread lets it
// send that end without waiting out its cycle. If the wait for the acknowledgement fails, end_ is
// set so that the Join below can return.
void LegitBrokerDeliver::Cleanup() {
    if (!started_) return;
    jobContinuing_ = false;
    WakeStatus();
    if (statusThread_) {
        if (!quarlo::await_acknowledged_end(*statusThread_, graph, end_)) end_.Set();
        statusThread_->Join(0);
        statusThread_.reset();
        // end_ is set here either by the failed wait above or by a failure elsewhere, such as
        // Fail. After a confirmed end it is not set, and the uploaders stay until the destructor
        // stops them.
        if (end_.IsSet()) Abandon();
    }
}

// Gives the job up. The uploaders are stopped before the losses are worked out, so no upload can
// be accepted while the list of unacknowledged slices is being made and the records are closed.
void LegitBrokerDeliver::Abandon() {
    running_ = false;
    end_.Set();
    uploaders_.Stop(uploadQ_);
    int last;
    {
        ScopeLock g(brokerLock_);
        // Copied under the lock and used after it, so that the lock is not held while the list is
        // built and logged.
        last = numbers_.last;
    }
    std::string const lost = quarlo::unacknowledged_slices(intel.range_complete(), last,
                                                            [this](int n) { return intel.Acknowledged(n); });
    if (!lost.empty()) elog("Job ended before a broker acknowledged slices %s: they are lost", lost.c_str());
    intel.LoseUnacknowledged(quarlo::MediaCensus::kNotTaken);
}

// The upload count is shared by all deliveries of this class in the process, so several vusks
// together can pass the limit: three uploads here and two in another delivery make five, which
// already reads as a backlog.
bool LegitBrokerDeliver::BacklogPossible() { return UploadsInProgress() > 4 || fallingBehind_; }

// ---- settings and queries ---------------------------------------------------

void LegitBrokerDeliver::SetInt(char const* key, long long value) {
    std::string const k = key;
    // SetParam has the first say: a key it accepts skips the other branches, and only "cms_backup"
    // has a further effect. The remaining keys are handled by name, and one that matches nothing
    // is ignored.
    if (SetParam(k, static_cast<Json::Int64>(value))) {
        if (k == "cms_backup") backup_ = value != 0;
    } else if (k.rfind("uses_encoder_", 0) == 0) {
        // 13 is the length of "uses_encoder_", so "uses_encoder_abc" sets the encoder "abc".
        intel.set_encoder(k.substr(13), value);
    } else if (k == "slice_dur_approx") {
        SetParam("cms_slice_dur_approx", static_cast<Json::Int64>(value));
    } else if (k == "start_pause") {
        startPaused_ = true;
    } else if (k == "resume") {
        // exchange reads and clears the flag in one step, so a repeated "resume", even from
        // another thread, cannot start the vusk twice. The vusk start runs on the caller's thread.
        if (startPaused_.exchange(false)) InitialVuskStart();
    } else if (k == "trigger_broker") {
        ScopeLock g(brokerLock_);
        // Forces a change of broker: the next EnsureBroker sees 500 failures and, with a limit of
        // 500 or less, drops this broker and requeues its slices. An upload accepted in between
        // sets the count back to 0.
        if (auto* b = currentBroker_.get()) b->deliveryFailures = 500;
    } else if (k == "delivery_progress_timeout") {
        progress_.SetLimitSeconds(value);
    }
}

void LegitBrokerDeliver::SetStr(char const* key, char const* value) {
    if (value == nullptr) return;
    std::string const k = key;
    if (SetParam(k, value)) {
    } else if (k == "slice_dur_approx") {
        SetParam("cms_slice_dur_approx", value);
    } else if (k == "desc" || k == "description") {
        set_description(value);
    } else if (k == "failover_id") {
        set_failover_id(value);
    }
}

void LegitBrokerDeliver::SetDouble(char const* key, double value) {
    SetParam(key, value);
}

void LegitBrokerDeliver::SetJSON(char const* key, Json::Value const& value) {
    std::string const k = key;
    if (SetParam(k, value)) {
    } else if (k.rfind("status_", 0) == 0) {
        ScopeLock g(statusLock_);
        // The first seven characters, "status_", are cut off: "status_abc" sets the field "abc" of
        // the status document.
        status_[k.substr(7)] = value;
    } else if (k == "resume_initial_meta") {
        MergeParamsMeta(value, intel);
    } else if (k == "public_ip") {
        ScopeLock g(statusLock_);
        status_["connect_info"]["public_ip"] = value;
    }
}

bool LegitBrokerDeliver::QueryStr(char const* key, std::string& out) const {
    std::string const k = key;
    if (k == "vuskID" || k == "external_id") {
        std::string const v = k == "vuskID" ? intel.vusk_id() : intel.external_id();
        if (v.empty()) return false;
        out = v;
        return true;
    }
    if (k == "desc" || k == "description") {
        out = intel.GetCurrentVuskDesc();
        return true;
    }
    if (k == "brokerid" || k == "brokerzone") {
        // Both the pointer and the broker's fields are read under the lock, because EnsureBroker
        // may replace the current broker on another thread at any moment.
        ScopeLock g(brokerLock_);
        Broker* b = currentBroker_.get();
        out = b == nullptr ? "none" : (k == "brokerid" ? b->id : b->zone);
        return true;
    }
    if (k == "failover_id") {
        out = failover_id();
        return true;
    }
    return false;
}

bool LegitBrokerDeliver::QueryInt(char const* key, long long& out) {
    std::string const k = key;
    if (k == "uploadPercent" || k == "encodingPercent") {
        double const duration = graph != nullptr ? graph->QueryDouble("duration", 0.0) : 0.0;
        if (duration <= 0) {
            out = 0;
            return true;
        }
        // An estimate from the number of finished slices and their approximate length, rounded to
        // the nearest percent. Ten slices of length 4 in a duration of 120 give 33.3 + 0.5, so 33.
        // Since the length is approximate the result can pass 100, and it is capped there.
        double const pct = doneCount_.load() * static_cast<double>(__sliceDurApprox__.load()) / duration * 100 + 0.5;
        out = pct > 100 ? 100 : (pct <= 0 ? 0 : static_cast<long long>(pct));
        return true;
    }
    if (k == "encodingDone") {
        out = statusEnded_ ? 1 : 0;
        return true;
    }
    if (k == "secondsUploaded") {
        out = intel.seconds_complete();
        return true;
    }
    if (k == "microsecondsUploaded") {
        out = intel.microseconds_complete();
        return true;
    }
    if (k == "avg_ul_kbps") {
        out = static_cast<long long>(AverageUploadRate() + 0.5);
        return true;
    }
    if (k == "uploading") {
        // Adds the slices being sent, those queued for an uploader and the messages still waiting
        // at this component's input. The first figure covers all deliveries of this class in the
        // process, not just this one.
        out = UploadsInProgress() + uploadQ_.Count() + (inQ != nullptr ? inQ->Count() : 0);
        return true;
    }
    if (k == "start_timestamp") {
        out = start_timestamp();
        return true;
    }
    if (k == "broker_paused") {
        out = startPaused_ ? 1 : 0;
        return true;
    }
    return false;
}

bool LegitBrokerDeliver::QueryJSON(char const* key, Json::Value& out) {
    std::string const k = key;
    if (k == "vuskInfo") {
        Json::Value const info = vusk_info();
        if (info.isNull()) return false;
        out = info;
        return true;
    }
    if (k == "status") {
        ScopeLock g(statusLock_);
        out = status_;
        return true;
    }
    return false;
}

// ---- broker pool and uploaders --------------------------------------------------

void LegitBrokerDeliver::TrackBrokerAccessDeliver(bool ok, quarlo::AutoRefPtr<Broker> const& broker) {
    // Counts failures in a row, not in total: one accepted upload sets the count back to 0.
    // Uploads and status calls are counted apart, so a broker that answers status calls but
    // refuses slices still reaches the limit.
    ScopeLock g(brokerLock_);
    if (Broker* b = broker.get()) b->deliveryFailures = ok ? 0 : b->deliveryFailures + 1;
}

void LegitBrokerDeliver::TrackBrokerAccessStatus(bool ok, quarlo::AutoRefPtr<Broker> const& broker) {
    ScopeLock g(brokerLock_);
    if (Broker* b = broker.get()) b->statusFailures = ok ? 0 : b->statusFailures + 1;
}

// Decides which broker serves next and is called by the uploaders and the status thread alike. It
// first retires a current broker that asked to go away, then drops those that failed too often,
// and chooses from the pool only if no current broker is left. All of it happens under
// brokerLock_, so two threads cannot make different choices.
quarlo::AutoRefPtr<Broker> LegitBrokerDeliver::EnsureBroker(std::string& uploadUri, long long& expiryMs) {
    ScopeLock g(brokerLock_);
    Broker* current = currentBroker_.get();
    // A broker that wants to go away takes no new slices but stays on the go-away list, where the
    // status thread polls it until its slices are finished. The whole pool is dropped with it, so
    // that no replacement comes from the same old offer.
    if (current != nullptr && current->goAway) {
        if (!goAwayList_.contains(currentBroker_)) {
            log("moving broker to go-away list: %s ", current->id.c_str());
            goAwayList_.push_back(currentBroker_);
        }
        currentBroker_.reset();
        uploadUri_.clear();
        uploadUriExpiry_ = 0;
        brokerPool_.clear();
        current = nullptr;
    }
    if (current != nullptr &&
        (current->deliveryFailures >= maxFailures_ || current->statusFailures >= maxFailures_)) {
        log("Clearing current broker %s - too many consecutive communication failures", current->id.c_str());
        // Uploads under way to this broker see the flag in their abort check and break off, while
        // the slices it had accepted go back for sending elsewhere. The flag has to be set before
        // the reference is given up.
        current->dropped = true;
        quarlo::requeue_broker_slices(currentBroker_.get(), retryQ_, inHand_, false);
        lastFailedBrokerId_ = current->id;
        currentBroker_.reset();
        uploadUri_.clear();
        uploadUriExpiry_ = 0;
        current = nullptr;
    }
    // Walks over a copy of the list, because the loop removes brokers from the list itself.
    for (auto const& b : goAwayList_.to_vector()) {
        if (b->statusFailures >= maxFailures_ || b->deliveryFailures >= maxFailures_) {
            log("Removing go-away broker %s - too many consecutive communication failures. Slices will be resent.",
                b->id.c_str());
            b->dropped = true;
            quarlo::requeue_broker_slices(b.get(), retryQ_, inHand_, true);
            goAwayList_.erase_all(b);
        }
    }
    if (current != nullptr) {
        // The address and its expiry are handed out together with the broker while the lock is
        // held, so an uploader cannot pair one broker with the address of another.
        uploadUri = uploadUri_;
        expiryMs = uploadUriExpiry_;
        return currentBroker_;
    }
    expiryMs = 0;
    uploadUri_.clear();
    uploadUriExpiry_ = 0;
    return quarlo::choose_pooled_broker(*this);
}

// Entry point of an uploader thread. No exception may leave a thread function, so both kinds end
// in Fail, which stops the whole job and not just this uploader.
void* LegitBrokerDeliver::UploaderMain(void* self) {
    auto* d = static_cast<LegitBrokerDeliver*>(self);
    try {
        d->UploaderThread();
    } catch (Error* e) {
        d->Fail(e);
    } catch (std::exception const& x) {
        d->Fail(new Error("Uploader failed: %s", x.what()));
    }
    return nullptr;
}

void LegitBrokerDeliver::UploaderThread() {
    VuskCurl curl("LegitBrokerDeliver::UploaderThread");
    // The broker of the attempt under way (this thread's own): one left for
    // its failures ends the attempt, so that the slice goes on elsewhere
    // instead of waiting out a stall there.
    Broker* uploadingTo = nullptr;
    // The lambda reads uploadingTo by reference at every check. It is a plain pointer, valid only
    // while the broker reference of the same turn lives, and is therefore cleared as soon as
    // Upload returns or throws.
    curl->set_abort_check([this, &uploadingTo] {
        return quarlo::job_over(end_, graph) || (uploadingTo != nullptr && uploadingTo->dropped);
    });
    std::string uri;
    long long expiry = 0;
    // Declared outside the loop because a slice whose upload failed stays in hand for the next
    // turn, perhaps with another broker. It is released only after a broker has accepted it, and
    // attempts counts the tries for that one slice.
    quarlo::AutoRefPtr<GraphMessage> inHand;
    int attempts = 0;
    // A cancelled or failed job ends the uploaders also before its Cleanup:
    // a flush under way waits for them.
    while (running_ && !quarlo::job_over(end_, graph)) {
        quarlo::AutoRefPtr<Broker> broker = EnsureBroker(uri, expiry);
        Broker* b = broker.get();
        quarlo::UploaderTurn const turn = quarlo::begin_upload_turn(*this, b, uri, expiry, inHand);
        if (turn == quarlo::UploaderTurn::kShutdown) break;
        if (turn == quarlo::UploaderTurn::kNext) continue;
        GraphMessage* m = inHand.get();
        legit_counters().Begin();
        std::vector<unsigned char> bytes = quarlo::slice_upload_bytes(m);
        int const baseTimeout = live_ ? timing.liveUploadTimeoutMs : timing.uploadTimeoutMs;
        long long const started = Now();
        Json::Value const info = vusk_info();
        dlog("Going to upload slice %d to asset %s discont: %d endVusk: %d size: %d", m->sliceNum,
             legit_str(info, "vuskID").c_str(), m->discont, m->endVusk, static_cast<int>(bytes.size()));
        ++attempts;
        // Each further try gets more patience, so that a slow line can succeed in the end: the
        // third attempt may stall for three times uploadStallMs, and its wait for a reply grows in
        // the same way.
        curl->set_stall_timeout(static_cast<long long>(timing.uploadStallMs) * attempts);
        curl->set_reply_timeout(static_cast<long long>(timing.uploadReplyMs) * attempts);
        curl->set_expected_rate(deliveryRate_.BytesPerSecond());
        uploadingTo = b;
        bool ok = false;
        try {
            ok = b->Upload(uri, bytes.data(), static_cast<int>(bytes.size()), m->sliceNum, info, curl,
                           quarlo::upload_attempt_timeout_ms(baseTimeout, attempts), m->GetMeta(), quarlo::slice_upload_timing(m));
        } catch (...) {
            // The exception goes on to UploaderMain and ends the job, but the Begin above still
            // needs its End: the counters outlive this delivery, and the upload would otherwise
            // count as in progress for good.
            uploadingTo = nullptr;
            legit_counters().End(false, 0, 0);
            throw;
        }
        uploadingTo = nullptr;
        legit_counters().End(ok, bytes.size(), started);
        if (ok) {
            deliveryRate_.Accepted(bytes.size(), started);
            // The slice enters uploadedSlices before it leaves preUploadSlices. In the other order
            // it would be in neither for a moment, and the status thread could take a go-away
            // broker for finished and remove it from its list.
            b->uploadedSlices.insert(m->sliceNum, inHand);
            b->preUploadSlices.erase(m->sliceNum);
            intel.SliceDelivered(m->sliceNum + 1);
            TrackBrokerAccessDeliver(true, broker);
            ++uploadsAccepted_;
            inHand_.Remove(m->sliceNum);
            inHand.reset();
            attempts = 0;
            // Once the job is ending, each accepted slice triggers a status call, so that its
            // acknowledgement is fetched without waiting for the next cycle.
            if (!jobContinuing_) WakeStatus();
        } else {
            elog("Failure uploading slice, will retry");
            // Its next attempt claims a place again, maybe at another broker:
            // left here, the slice would be sent again once this broker is
            // left for its failures.
            b->preUploadSlices.erase(m->sliceNum);
            TrackBrokerAccessDeliver(false, broker);
            end_.Pause(timing.uploadFailurePauseMs);
        }
    }
    dlog("uploader thread exiting");
}

// ---- status polling -------------------------------------------------------------

void* LegitBrokerDeliver::StatusMain(void* self) {
    auto* d = static_cast<LegitBrokerDeliver*>(self);
    try {
        d->BrokerStatus();
    } catch (Error* e) {
        d->Fail(e);
    } catch (std::exception const& x) {
        d->Fail(new Error("Broker status failed: %s", x.what()));
    }
    // Set on every way out, after a failure too, and answered as "encodingDone". It says that
    // polling is over, not that every slice was acknowledged.
    d->statusEnded_ = true;
    return nullptr;
}

void LegitBrokerDeliver::BrokerStatus() {
    // These outlive a single cycle: the finished slices seen so far, and whether the end of the
    // job has been announced. jobDone never goes back to false, so the announcement is repeated in
    // every request until a broker acknowledges it.
    std::set<int> doneSet;
    bool jobDone = false;
    std::string lastEncodingStates;
    for (;;) {
        if (end_.IsSet() || !CheckProgress()) {
            dlog("broker status thread exiting");
            return;
        }
        // Cleared before the calls, not after them: a wake that arrives while a broker is being
        // asked then remains set, and the pause at the end of the cycle is cut short.
        statusDue_ = false;
        int encodingCount = 0;
        std::string doneText, missingText, encodingText;
        std::string uri;
        long long expiry = 0;
        quarlo::AutoRefPtr<Broker> broker = EnsureBroker(uri, expiry);
        // With neither a current nor a departing broker there is nobody to ask, so the cycle ends
        // here and the next one tries EnsureBroker again. Brokers on the go-away list are still
        // polled when there is no current one.
        if (!broker && goAwayList_.size() == 0) {
            log("No broker available, will ask for more soon");
            end_.Pause(timing.statusCycleMs);
            continue;
        }
        // CheckBrokerStatus returns false only for an acknowledged end of the job. A failed call
        // returns true, and the thread goes on polling.
        if (broker &&
            !CheckBrokerStatus(broker, doneSet, jobDone, encodingCount, doneText, missingText, encodingText)) {
            dlog("broker status thread exiting");
            return;
        }
        for (auto const& b : goAwayList_.to_vector()) {
            if (!CheckBrokerStatus(b, doneSet, jobDone, encodingCount, doneText, missingText, encodingText)) {
                dlog("broker status thread exiting");
                return;
            }
            // A departing broker leaves the list once nothing sent to it is unfinished and no
            // upload to it is under way.
            if (b->uploadedSlices.size() == 0 && b->preUploadSlices.size() == 0) goAwayList_.erase_all(b);
        }
        // Slices still going up, or failing to, are missing too: a broker
        // that stalls every upload must not read as one missing nothing.
        std::set<int> inFlight;
        std::vector<quarlo::AutoRefPtr<Broker>> watched = goAwayList_.to_vector();
        if (broker) watched.push_back(broker);
        for (auto const& b : watched) {
            std::vector<int> pending;
            b->preUploadSlices.keys(pending);
            inFlight.insert(pending.begin(), pending.end());
        }
        for (int n : inFlight) {
            // Commas around both texts make the search match whole numbers: 5 is found in ",5,15,"
            // but not in ",15,25,".
            if (("," + missingText + ",").find("," + std::to_string(n) + ",") == std::string::npos) {
                legit_join_list(missingText, n);
            }
        }
        log("Slices encoding (%d): %s; missing: %s; done: %s", encodingCount,
            encodingText.empty() ? "none" : encodingText.c_str(), missingText.empty() ? "none" : missingText.c_str(),
            doneText.empty() ? "none" : doneText.c_str());
        // A failed call has paused already: a dead broker is left after its
        // failures at one pause each, not two.
        bool const failed = broker && broker->statusFailures > 0;
        // Slices moving through the broker's encoders are progress too: a
        // broker that is slow to finish them is not a dead one.
        if (!failed && encodingStates_ != lastEncodingStates) {
            lastEncodingStates = encodingStates_;
            ++brokerSteps_;
        }
        encodingStates_.clear();
        bool removed = false;
        while (doneSet.erase(intel.range_complete() + 1) != 0) removed = true;
        // The reply confirmed the last slice of an ended job: the end of the
        // job goes out at once, not a whole cycle later (a file job would
        // wait that long for nothing).
        bool const endDue = !jobDone && EndOfJobDue();
        if (!removed && !failed && !endDue) end_.Pause(timing.statusCycleMs, [this] { return statusDue_.load(); });
    }
}

void LegitBrokerDeliver::AddFailoverParamsToMsg(long long state, quarlo::AutoRefPtr<Broker> const& broker,
                                                std::vector<int> const& slices, Json::Value& request) {
    std::string id;
    // The failover fields are added only when the graph's state is 0 and a failover id is set.
    if (!QueryStr("failover_id", id) || id.empty() || state != 0) return;
    request["healthy"] = graph != nullptr && graph->QueryInt("failover_healthy", 0) != 0;
    request["failover_id"] = id;
    if (slices.empty()) {
        request["failover_time"] = static_cast<Json::Int64>(Now() / 1000);
    } else {
        quarlo::AutoRefPtr<GraphMessage> last;
        // slices was sorted by the caller, so its last entry is the highest number. slice_start is
        // turned into milliseconds by the factor 1000, so 12 becomes 12000. If the slice has left
        // the broker's list since, the time becomes 0.
        broker->uploadedSlices.get(slices.back(), last);
        Json::Value const meta = last ? last->GetMeta() : Json::Value();
        request["failover_time"] = static_cast<Json::Int64>(quarlo::json_member_int(meta, "slice_start", 0) * 1000);
    }
}

// One status exchange with one broker: builds the request under brokerLock_, sends it without the
// lock, so that uploaders are not held up by a slow reply, then applies the answer. The texts and
// the count are added to, not reset, because one cycle asks several brokers. The result is false
// only when the end of the job was acknowledged.
bool LegitBrokerDeliver::CheckBrokerStatus(quarlo::AutoRefPtr<Broker> const& broker, std::set<int>& doneSet,
                                           bool& jobDone, int& encodingCount, std::string& doneText,
                                           std::string& missingText, std::string& encodingText) {
    Broker* b = broker.get();
    auto const graphInt = [this](char const* key, long long fallback) {
        return graph != nullptr ? graph->QueryInt(key, fallback) : fallback;
    };
    long long const state = graphInt("state", -1);
    long long const duration = graphInt("duration", -1);
    long long const dropped = graphInt("dropped", -1);
    long long const droppedSinceLast = graphInt("dropped_since_last", -1);
    long long const droppedUsec = graphInt("dropped_frames_usec", 0);
    int version = -1;
    Json::Value request;
    std::vector<int> slices;
    {
        ScopeLock g(brokerLock_);
        request = intel.GetMeta(version);
        // Uses the variant without locking, since the lock is already held here. The end is fixed
        // in the same locked section that fills the request, so the request carries
        // job_done_errors together with the matching range_complete.
        if (!jobDone && EndOfJobDueLocked()) jobDone = true;
        Json::Value const info = vusk_info();
        request["alt_track"] = static_cast<Json::Int64>(quarlo::json_member_int(info, "altTrack", -1));
        b->uploadedSlices.keys(slices);
        std::sort(slices.begin(), slices.end());
        Json::Value sliceArray(Json::arrayValue);
        for (int n : slices) sliceArray.append(n);
        request["slices"] = sliceArray;
        // Tells the broker which of its "done" reports have arrived. The list is emptied only
        // after an answered call, so after a failure the same numbers are sent again.
        request["done_acks"] = b->doneAcks;
        request["range_complete"] = intel.range_complete();
        request["ss_delivered"] = intel.delivered();
        request["old_vusk_ids"] = recentVuskIds_;
        request["encoders"] = intel.encoders();
        request["_dropped_usec"] = static_cast<Json::Int64>(intel.dropped_usec());
        request["external_id"] = intel.external_id();
        request["desc"] = intel.GetCurrentVuskDesc();
        request["ranges"] = intel.sliceRanges.get_ranges();
        if (live_) {
            // brokerLock_ is held already, so the order here is brokerLock_ before statusLock_.
            // Code that needs both must take them in the same order, or two threads could block
            // each other.
            ScopeLock s(statusLock_);
            status_["state"] = static_cast<Json::Int64>(state);
            status_["method"] = "broker";
            status_["brokerid"] = b->id;
            status_["brokerzone"] = b->zone;
            status_["delivered"] = intel.delivered();
            status_["duration"] = static_cast<Json::Int64>(duration);
            status_["dropped"] = static_cast<Json::Int64>(dropped);
            status_["dropped_since_last"] = static_cast<Json::Int64>(droppedSinceLast);
            if (droppedUsec != 0) status_["dropped_frames_usec"] = static_cast<Json::Int64>(droppedUsec);
            status_["version"] = PkgVersion();
            status_["software"] = PkgSoftware();
            status_["dralox_id"] = params()["dralox_id"];
            status_["slices"] = sliceArray;
            int const waiting = inQ != nullptr ? inQ->Count() : 0;
            status_["waiting"] = waiting;
            // In a live job the part under "_status" moves to the status document and is taken out
            // of the request.
            if (request.isMember("_status")) {
                UpdateJSONDict(status_, request["_status"]);
                request.removeMember("_status");
            }
            if (graph != nullptr) {
                graph->SetInt("ustatus_delivered", intel.delivered());
                graph->SetInt("ustatus_dropped", dropped);
                graph->SetInt("ustatus_dropped_since_last", droppedSinceLast);
                if (droppedUsec != 0) graph->SetInt("ustatus_dropped_frames_usec", droppedUsec);
                graph->SetInt("ustatus_duration", duration);
                graph->SetJSON("ustatus_slices", sliceArray);
                graph->SetInt("ustatus_waiting", waiting);
            }
        }
        AddFailoverParamsToMsg(state, broker, slices, request);
        struct {
            char const* key;
            Json::Value value;
        } const extras[] = {{"ad_starts", intel.sliceRanges.get_ad_starts()},
                            {"ad_ptses", intel.sliceRanges.get_ad_pts_restart_times()},
                            {"optional_ranges", intel.sliceRanges.get_optional_ranges()},
                            {"ad_meta", intel.sliceRanges.get_ad_meta()}};
        for (auto const& e : extras) {
            // Only non-empty objects are sent, so a job without ad breaks has none of these fields
            // in its requests.
            if (e.value.isObject() && !e.value.empty()) request[e.key] = e.value;
        }
        if (intel.breakDurations.HasBreaks()) request["break_durations"] = intel.breakDurations.GetBreakDurations();
        if (jobDone) request["job_done_errors"] = 0;
    }
    Json::Value const reply = b->Call("/getstatus", intel.vusk_id(), request);
    // A reply without an "error" field counts as failed, because the default is 1; only an
    // explicit 0 is a success. Nothing from a failed reply is applied.
    if (!reply.isObject() || quarlo::json_member_int(reply, "error", 1) != 0) {
        // An outage is logged when it starts and when it ends: a broker
        // down for long would otherwise log the same failure every cycle.
        if (statusFailuresInRow_++ == 0) {
            statusOutageStart_ = MonotonicTime();
            elog("Failed to send status to broker %s: %s; further failures are counted, and logged when a status "
                 "call is answered again",
                 b->id.c_str(), legit_styled(reply).c_str());
        }
        b->callCurl->set_failure_trace(false);
        TrackBrokerAccessStatus(false, broker);
        end_.Pause(timing.statusCycleMs);
        return true;
    }
    if (statusFailuresInRow_ > 0) {
        log("Broker %s answered a status call after %d failed in a row over %.0f s", b->id.c_str(),
            statusFailuresInRow_.load(), (MonotonicTime() - statusOutageStart_) / 1e6);
        statusFailuresInRow_ = 0;
    }
    b->callCurl->set_failure_trace(true);
    // version stays -1 when GetMeta sets none. Otherwise the broker has now seen that version of
    // the vusk's data, which is acknowledged only after the call has succeeded.
    if (version >= 0) {
        ScopeLock g(brokerLock_);
        intel.AckVuskUpdate(version);
    }
    TrackBrokerAccessStatus(true, broker);
    // The broker's acknowledgement counts only if this request announced the end. Returning here
    // skips the rest of the reply and ends the status thread, which Cleanup is waiting for.
    if (jobDone && quarlo::json_member_int(reply, "job_done_ack", 0) != 0) return false;
    {
        ScopeLock g(brokerLock_);
        intel.breakDurations.AckDurations(reply["break_duration_acks"]);
        b->doneAcks = Json::Value(Json::arrayValue);
    }
    if (reply["slices"].isArray()) {
        for (auto const& entry : reply["slices"]) {
            // Entries without a usable number are skipped one by one, so a malformed one does not
            // spoil the others.
            if (!entry.isObject() || !entry["slice_num"].isConvertibleTo(Json::intValue)) continue;
            int const n = entry["slice_num"].asInt();
            std::string const sliceState = legit_str(entry, "state");
            if (sliceState == "done") {
                dlog("Broker says slice %d is now done", n);
                {
                    ScopeLock g(brokerLock_);
                    b->doneAcks.append(n);
                }
                if (b->uploadedSlices.erase(n) == 0) {
                    dlog("slice %d is missing from the active slices for broker %s ", n, b->id.c_str());
                }
                if (n >= numbers_.next) {
                    // No broker can have a slice before it was numbered:
                    // counted, it would stand for that slice once made, and
                    // the job could end without it ever going up.
                    elog("Broker %s says slice %d is done, but no such slice was made yet: not counted", b->id.c_str(), n);
                } else {
                    doneSet.insert(n);
                    intel.AckSlice(n);
                    ++doneCount_;
                }
                legit_join_list(doneText, n);
            } else if (sliceState == "unknown") {
                dlog("WARNING: broker says slice %d is missing, will re-send", n);
                quarlo::AutoRefPtr<GraphMessage> m;
                // Only a slice still on this broker's list is sent again. One that is gone from it
                // has been finished or requeued already, and a second copy would be uploaded for
                // nothing.
                if (b->uploadedSlices.get(n, m)) {
                    b->uploadedSlices.erase(n);
                    retryQ_.Put(m, 0);
                } else {
                    dlog("slice %d is missing from the active slices for broker %s ", n, b->id.c_str());
                }
                legit_join_list(missingText, n);
            } else {
                // Any other state means that the broker has the slice but is not finished with it.
                // The state text is collected as well, because BrokerStatus compares it with that
                // of the previous cycle to see progress.
                legit_join_list(encodingText, n);
                encodingStates_ += std::to_string(n) + " " + sliceState + ",";
                ++encodingCount;
                if (sliceState == "new") {
                    dlog("Broker %s has slice %d", b->id.c_str(), n);
                } else if (sliceState == "assigned") {
                    dlog("Encoder has slice %d (broker=%s)", n, b->id.c_str());
                } else {
                    dlog("Unknown slice response: %s", legit_styled(entry).c_str());
                }
            }
        }
    }
    {
        ScopeLock g(brokerLock_);
        std::string const uri = legit_str(reply, "upload_uri");
        if (uri != uploadUri_) {
            uploadUri_ = uri;
            dlog("Set upload URL to %s", uri.c_str());
        }
        // Now() counts in microseconds, so dividing by 1000 gives milliseconds, the unit of
        // uploadUriValidMs. Every answered call that brings an address moves the expiry forward,
        // even when the address is the same.
        if (!uploadUri_.empty()) uploadUriExpiry_ = Now() / 1000 + timing.uploadUriValidMs;
    }
    if (graph != nullptr) {
        // Passes on what the service sends through the broker; a reply without these fields leaves
        // the graph's values untouched.
        if (reply.isMember("schedule")) graph->SetJSON("schedule", reply["schedule"]);
        if (reply.isMember("commands")) graph->SetJSON("commands", reply["commands"]);
    }
    return true;
}

// The flag is set before the notification, because the sleeping thread checks statusDue_ when it
// wakes and would go back to sleep if it were still false.
void LegitBrokerDeliver::WakeStatus() {
    statusDue_ = true;
    end_.Notify();
}

bool LegitBrokerDeliver::EndOfJobDue() {
    ScopeLock g(brokerLock_);
    return EndOfJobDueLocked();
}

// The caller must hold brokerLock_. Three things are needed: no more slices will come, every slice
// up to the last one is acknowledged, and no break duration still waits for its acknowledgement.
// With last 9 and range_complete 8, slice 9 is still open and the job goes on.
bool LegitBrokerDeliver::EndOfJobDueLocked() {
    return !jobContinuing_ && intel.range_complete() >= numbers_.last && !intel.breakDurations.HasBreaks();
}

// Stops a file job that no longer gets anywhere. Accepted uploads, encoder steps and acknowledged
// slices are added into one figure, so movement in any of them shows as progress. On a timeout the
// error names the slices that are still open, and false makes the status thread leave.
bool LegitBrokerDeliver::CheckProgress() {
    if (live_) return true;
    int const last = numbers_.last;
    int const complete = intel.range_complete();
    // Until a broker acknowledges the end of the job, this thread runs.
    bool const outstanding = last > complete || !jobContinuing_;
    if (!progress_.Overdue(uploadsAccepted_ + brokerSteps_ + complete, outstanding)) return true;
    // The windows made but still waiting for this delivery count too: they were never delivered either.
    Fail(quarlo::no_delivery_progress(
        progress_.LimitMs(),
        quarlo::unacknowledged_slices(complete, last, [this](int n) { return intel.Acknowledged(n); },
                                      quarlo::waiting_slices(inQ))));
    return false;
}

// ---- route monitor ------------------------------------------------------------------

bool LegitBrokerDeliver::TraceableHost(std::string const& host) {
    // The host becomes an argument of a command, so one starting with "-" would be read as an
    // option. 253 is the longest a DNS name can be.
    if (host.empty() || host.size() > 253 || host[0] == '-') return false;
    // A colon marks an IPv6 address, for which only hex digits, colons and dots pass: "fe80::1" is
    // accepted, "fe80::1%eth0" is not. Other hosts may use letters, digits, hyphens and dots.
    bool ipv6 = host.find(':') != std::string::npos;
    for (char c : host) {
        bool const ok = ipv6 ? (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')
                             : (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> LegitBrokerDeliver::MtrCommand(std::string const& host) {
    // The host is an argument of its own in this list and is not pasted into a command text.
    return {"mtr", "--report", host};
}

// Unlike the uploader and status entry points, this one only logs what goes wrong: the route
// report is a diagnosis, and the upload goes on without it.
void* LegitBrokerDeliver::MonitorMain(void* self) {
    auto* d = static_cast<LegitBrokerDeliver*>(self);
    try {
        d->RouteMonitor();
    } catch (Error* e) {
        elog("[MTR]%s", e->what());
        delete e;
    } catch (std::exception const& x) {
        elog("[MTR]%s", x.what());
    }
    return nullptr;
}

void LegitBrokerDeliver::RouteMonitor() {
    log("[MTR]MTR Thread Started");
    while (running_) {
        quarlo::AutoRefPtr<Broker> broker;
        {
            ScopeLock g(brokerLock_);
            // The counted reference keeps the broker alive through the long trace below, even if
            // EnsureBroker drops it meanwhile, and the lock is released before the trace starts.
            broker = currentBroker_;
        }
        if (broker && !broker->hostAndPort.empty()) {
            long long const start = Now() / 1000;
            // Cuts the port off at the first colon, so "name:80" is traced as "name".
            std::string const host = broker->hostAndPort.substr(0, broker->hostAndPort.find(':'));
            std::string output;
            if (!TraceableHost(host)) {
                elog("[MTR]Refusing to trace host that is not a name or address: %s", host.c_str());
            } else {
                dlog("[MTR]Starting an MTR run");
                // Stays -1 if the command could not be started, so that case goes through the same
                // error branch as a run that returned a failure.
                int status = -1;
                try {
                    status = runCommand(MtrCommand(host), &output);
                } catch (Error* e) {
                    // mtr missing or not startable: reported like a failed run.
                    elog("[MTR]%s", e->what());
                    delete e;
                }
                dlog("[MTR]Returned %d %s", status, output.c_str());
                if (status != 0) {
                    log("[MTR]Had errors");
                    // The report always carries some text: a failed run that printed nothing is
                    // sent with this message instead of an empty field.
                    if (output.empty()) output = "Error: See dralox logs";
                }
                long long const took = Now() / 1000 - start;
                dlog("[MTR]MTR Took %lld\n", took);
                Json::Value report(Json::objectValue);
                report["draloxID"] = params()["dralox_id"];
                report["brokerID"] = broker->id;
                report["started"] = static_cast<Json::Int64>(start);
                report["duration"] = static_cast<Json::Int64>(took);
                report["mtr"] = output;
                Json::Value const reply = CallService("dralox/reportmtr", report, 4000);
                if (reply.isNull()) {
                    elog("[MTR]Failed to report mtr");
                } else if (quarlo::json_member_int(reply, "error", 1) != 0) {
                    elog("[MTR]Failed to report mtr %s", legit_styled(reply).c_str());
                }
            }
        }
        // The wait between two traces is split into up to twenty pauses, with running_ tested
        // before each, so the destructor's Join waits for at most one pause instead of the whole
        // interval.
        for (int i = 0; i < 20 && running_; ++i) end_.Pause(timing.mtrPauseMs);
    }
    log("[MTR]MTR Thread Ended");
}

namespace quarlo {

std::shared_ptr<BrokerDeliver> make_broker_delivery(std::shared_ptr<QuarloAPI> const& client, long long startTimestamp,
                                                    std::string const& recentVuskIds) {
    // Without a client there is no login to ask, so the HTTP delivery is made. Any answer other
    // than 1 leads to the WebSocket delivery, which gets the same three arguments.
    int const kind = client ? client->UseBrokers() : 1;
    if (kind != 1) return make_ws_broker_delivery(client, startTimestamp, recentVuskIds);
    return std::make_shared<LegitBrokerDeliver>(client, startTimestamp, recentVuskIds);
}

}  // namespace quarlo
