// The WebSocket broker delivery: vusk start, numbering, the upload queue,
// the broker events, the broker pool and its five uploaders, and the status
// thread with the end-of-job handshake.
#include "delivery/legitwsbrokerdeliver.h"

#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "delivery/uploadshared.h"
#include "graph/graph.h"
#include "media/aplofile.h"
#include "net/quarloapi.h"
#include "slicing/dralox2.h"

namespace {

// The counters are made on first use and not deleted, so an upload thread still counting while the
// process exits does not touch a destroyed object. One set serves all deliveries of this class.
quarlo::UploadCounters& ws_counters() {
    static quarlo::UploadCounters* c = new quarlo::UploadCounters();
    return *c;
}

// Falls back when the value is not an object, the key is missing or the member is not a string, so
// a null reply or a numeric member gives the fallback instead of a JsonCpp exception. The object
// check must come first, because a member lookup on a number or text raises.
std::string ws_str(Json::Value const& v, char const* key, std::string const& fallback = "") {
    return v.isObject() && v.isMember(key) && v[key].isString() ? v[key].asString() : fallback;
}

}  // namespace

// Starts no thread and makes no service call. Both happen in InitialVuskStart, reached from Init
// or from the "resume" setting.
LegitWSBrokerDeliver::LegitWSBrokerDeliver(std::shared_ptr<QuarloAPI> const& client, long long startTimestamp,
                                           std::string const& recentVuskIds)
    : BrokerDeliver("Upload"), recentVuskIds_(recentVuskIds), client_(client) {
    set_start_timestamp(startTimestamp);
}

LegitWSBrokerDeliver::~LegitWSBrokerDeliver() {
    // Destroyed without its Cleanup (the graph failed to run): nothing waits
    // for an acknowledgement that may never come.
    end_.Set();
    Cleanup();
    running_ = false;
    // After an acknowledged end Cleanup joins just the status thread and leaves the uploaders
    // running. They are stopped here, before the brokers they use are released below.
    if (started_) StopUploaders();
    // A status thread that failed or never saw the acknowledgement leaves
    // the intel thread behind.
    if (intelRunning_.exchange(false)) intel.StopIntelThread();
    // The channels go before the rest of the delivery: their receive
    // threads call this delivery's event handlers.
    {
        ScopeLock g(brokerLock_);
        currentBroker_.reset();
    }
    brokerPool_.clear();
    goAwayList_.clear();
    while (retryQ_.Count() > 0) retryQ_.Get(-1);
    while (uploadQ_.Count() > 0) uploadQ_.Get(-1);
}

int LegitWSBrokerDeliver::UploadsInProgress() { return ws_counters().InProgress(); }

double LegitWSBrokerDeliver::AverageUploadRate() { return ws_counters().Average(); }

// Callable from the uploader, status and intel threads, because it joins none of them: it marks
// the job as ended and leaves the joining to Cleanup. The end is set before the wake so that the
// status thread's wait condition already sees it. The error goes to the graph, or is deleted here
// when there is none.
void LegitWSBrokerDeliver::Fail(Error* e) {
    end_.Set();
    WakeStatus();
    elog("%s", e->what());
    if (graph != nullptr) {
        graph->add_error(e);
        graph->Shutdown();
    } else {
        delete e;
    }
}

void LegitWSBrokerDeliver::IntelThreadFailed(Error* e) { Fail(e); }

void LegitWSBrokerDeliver::WakeStatus() {
    // Passing through the lock orders the change just made before the
    // status thread's check of it, so the wake cannot fall between its check
    // and its wait.
    { std::lock_guard<std::mutex> g(statusWaitMutex_); }
    statusWait_.notify_all();
}

Json::Value LegitWSBrokerDeliver::CallService(char const* method, Json::Value const& params, int timeoutMs) {
    if (!client_) return Json::Value();
    QZAPICall call(method, client_);
    call.AddParams(params);
    return call.Call(timeoutMs);
}

// ---- vusk start -------------------------------------------------------------------

void LegitWSBrokerDeliver::Init() {
    // The census counts a window out once a broker acknowledged it; until
    // then it is in flight, and lost with its span where the job ends first.
    if (graph != nullptr) graph->census_.out_when_taken();
    // With "start_pause" set beforehand nothing starts here and started_ stays false, so Flush and
    // Cleanup return at once until "resume" runs the start.
    if (!startPaused_) InitialVuskStart();
}

// A broker that cannot be created gives an empty pointer and a log line instead of an exception,
// so one bad entry in the service's list does not fail the vusk. An entry without a port gets 80.
quarlo::AutoRefPtr<WSBroker> LegitWSBrokerDeliver::MakeBroker(Json::Value const& entry, std::string const& slicingKey) {
    try {
        quarlo::AutoRefPtr<WSBroker> b =
            WSBroker::Create(ws_str(entry, "id"), ws_str(entry, "hostname"),
                             static_cast<int>(quarlo::json_member_int(entry, "port", 80)), ws_str(entry, "zone"),
                             slicingKey, &intel, this, connector);
        // The numbering pointer and the abort check below both refer to this delivery, so a broker
        // must not go on using them after it. The destructor drops the current broker, the pool
        // and the go-away list for that reason.
        b->numbering = &numbers_;
        // A cancelled or failed job does not wait out a broker that hangs
        // the event channel's handshake.
        b->channel->SetAbortCheck([this] { return quarlo::job_over(end_, graph); });
        return b;
    } catch (Error* e) {
        elog("Broker %s left out: %s", ws_str(entry, "id").c_str(), e->what());
        delete e;
    }
    return quarlo::AutoRefPtr<WSBroker>();
}

// A value that is missing, negative or not a number leaves the threshold as it was. EnsureBroker
// compares with >=, so a max_failures of 3 drops a broker at its third failure in a row.
void LegitWSBrokerDeliver::UpdateFailureThresholds(Json::Value const& reply) {
    if (reply["max_failures"].isUInt()) maxFailures_ = reply["max_failures"].asUInt();
    if (reply["max_active_slices"].isUInt()) maxActiveSlices_ = reply["max_active_slices"].asUInt();
}

// The order matters: parameters, thresholds, pool, numbering and live_ are set before the threads
// that read them start. started_ comes last, and an exception from the start request leaves no
// thread running.
void LegitWSBrokerDeliver::InitialVuskStart() {
    Json::Value const reply = BeginVusk(client_, intel, Json::Value(Json::objectValue), timing.startTimeoutMs,
                                        timing.startRetryMs, timing.startRetryMaxMs);
    ApplyVuskStart(reply, intel);
    UpdateFailureThresholds(reply);
    std::string const slicingKey = ws_str(reply, "slicingKey");
    if (reply["brokers"].isArray()) {
        for (auto const& entry : reply["brokers"]) {
            quarlo::AutoRefPtr<WSBroker> b = MakeBroker(entry, slicingKey);
            if (!b) continue;
            brokerPool_.push_back(b);
            dlog("added broker %s", b->id.c_str());
        }
    }
    if (reply.isMember("resuming") && !reply["resuming"].isNull()) {
        log("Asset resumed: %s", reply["vuskID"].asCString());
        ScopeLock g(brokerLock_);
        // Numbering goes on where the service says, or stays as it is without a startSlice. With
        // startSlice 12 and range_complete 11 the next slice consumed is number 12 and those up to
        // 11 count as acknowledged; a missing range_complete becomes -1, meaning none.
        numbers_.next = static_cast<int>(quarlo::json_member_int(reply, "startSlice", numbers_.next));
        intel.set_range_complete(static_cast<int>(quarlo::json_member_int(reply, "range_complete", -1)));
    }
    // Read once, before the threads start: live selects the live upload time-out and switches off
    // the progress check. A missing job_type counts as "vod".
    live_ = ws_str(params(), "job_type", "vod") == "live";
    intel.noBrokerRetryMs = timing.noBrokerMs;
    statusThread_ = std::make_unique<Thread>(&LegitWSBrokerDeliver::StatusMain, this);
    statusThread_->SetName("LegitWSBrokerDeliver::statusThread");
    statusThread_->Start();
    StartUploaders();
    intel.StartIntelThread(this);
    intelRunning_ = true;
    started_ = true;
}

void LegitWSBrokerDeliver::InitializeStatus(Json::Value) {}

void LegitWSBrokerDeliver::InitializeParams(GraphMessage* m, Json::Value previousVuskId) {
    InitializeParamsFrom(m, previousVuskId, intel);
}

// ---- slices and control messages ----------------------------------------------

void LegitWSBrokerDeliver::Consume(GraphMessage* m) {
    QZ_ASSERT(m->tm);
    quarlo::AutoRefPtr<GraphMessage> own(m, true);
    int slice;
    {
        // The number is read here but not advanced; queue_slice_for_upload receives it together
        // with the numbering. Two calls at the same time could read the same number, so Consume
        // relies on being called by one thread at a time.
        ScopeLock g(brokerLock_);
        slice = numbers_.next;
    }
    // The intel learns of the slice before it is queued, because once it is in the queue an
    // uploader may send it and a broker may acknowledge it at any moment.
    intel.ProcessSlice(own, slice, graph);
    UploadPoster(m, client_, timing.startRetryMs);
    quarlo::queue_slice_for_upload("LegitWSBrokerDeliver", slice, own, brokerLock_, numbers_, uploadQ_, end_, graph);
    Put(m);
}

void LegitWSBrokerDeliver::Control(GraphMessage* m) {
    Json::Value const meta = m->GetMeta();
    if (meta.isObject() && meta["breakDuration"].isNumeric()) {
        ScopeLock g(brokerLock_);
        // The break belongs to the slice numbered last, not to the one to come: with next at 8 it
        // is recorded for slice 7.
        intel.breakDurations.UpdateBreak(numbers_.next - 1, break_length_int(meta["breakDuration"]));
    }
    // A discontinuity that comes without a slice (the slice that carried it
    // was dropped) ends the boundary interval at the last slice given.
    if (m->discont) intel.sliceRanges.end_boundary_interval();
    m->Decref();
}

void LegitWSBrokerDeliver::Flush() {
    // Before the start there are no uploaders to restart. The status and intel threads keep
    // running through a flush, so acknowledgements are still handled.
    if (!started_) return;
    StopUploaders();
    StartUploaders();
}

void LegitWSBrokerDeliver::Cleanup() {
    // Clearing jobContinuing_ before the wake ends the status thread's pause, and its next pass
    // begins the end-of-job handshake. A second call finds no status thread and does nothing more,
    // which the destructor relies on.
    if (!started_) return;
    jobContinuing_ = false;
    WakeStatus();
    if (statusThread_) {
        // On a false result the end is set and the status thread woken, so that the join does not
        // wait out a whole status cycle. The check after the join also catches a failure that a
        // thread recorded itself through Fail.
        if (!quarlo::await_acknowledged_end(*statusThread_, graph, end_)) {
            end_.Set();
            WakeStatus();
        }
        statusThread_->Join(0);
        statusThread_.reset();
        if (end_.IsSet()) Abandon();
    }
}

// Cleanup calls this after joining the status thread. The uploaders are stopped before the losses
// are worked out, so no upload can finish in between. With slices complete up to 4, the last one 7
// and 6 acknowledged on its own, 5 and 7 are lost. The exchange on intelRunning_ lets just one of
// the places that stop the intel thread do so.
void LegitWSBrokerDeliver::Abandon() {
    running_ = false;
    end_.Set();
    uploaders_.Stop(uploadQ_);
    if (intelRunning_.exchange(false)) intel.StopIntelThread();
    std::string const lost = quarlo::unacknowledged_slices(intel.range_complete(), numbers_.last,
                                                            [this](int n) { return intel.Acknowledged(n); });
    if (!lost.empty()) elog("Job ended before a broker acknowledged slices %s: they are lost", lost.c_str());
    intel.LoseUnacknowledged(quarlo::MediaCensus::kNotTaken);
}

// The upload count spans all deliveries of this class in the process, so five uploads under way
// anywhere among them report a backlog here too.
bool LegitWSBrokerDeliver::BacklogPossible() { return UploadsInProgress() > 4 || fallingBehind_; }

// ---- broker events ------------------------------------------------------------------

void LegitWSBrokerDeliver::OnUploadURIReceived(char const* uri) {
    std::lock_guard<std::mutex> g(uriLock_);
    uploadUri_ = uri != nullptr ? uri : "";
    // Now() counts microseconds and the expiry milliseconds: at 10,000,000 with a validity of 5000
    // the URI expires at 15,000. An empty or null URI gets expiry 0. EnsureBroker takes uriLock_
    // while holding the broker lock, so the broker lock must not be requested while uriLock_ is
    // held.
    uploadUriExpiry_ = uploadUri_.empty() ? 0 : Now() / 1000 + timing.uploadUriValidMs;
}

void LegitWSBrokerDeliver::OnCommandsReceived(Json::Value commands) {
    fprintf(stderr, "New Commands: %s\n", commands.toStyledString().c_str());
    if (graph != nullptr) graph->SetJSON("commands", commands);
}

void LegitWSBrokerDeliver::OnScheduleReceived(Json::Value schedule) {
    fprintf(stderr, "New Schedule: %s\n", schedule.toStyledString().c_str());
    if (graph != nullptr) graph->SetJSON("schedule", schedule);
}

void LegitWSBrokerDeliver::OnVuskUpdateAck(int version, Json::Value const& breakAcks) {
    intel.breakDurations.AckDurations(breakAcks);
    // An acknowledgement covers only what a sent document carried: an update
    // recorded after that document stays pending.
    intel.AckVuskUpdate(std::min(version, intel.sent_through()));
}

void LegitWSBrokerDeliver::OnVuskCompleteAck() {
    // Set before the wake, so the waiting status thread finds it. The flag alone does not end that
    // thread: it leaves its loop on it once Cleanup has also cleared jobContinuing_.
    completeAcknowledged_ = true;
    WakeStatus();
}

// ---- settings and queries ---------------------------------------------------

void LegitWSBrokerDeliver::SetInt(char const* key, long long value) {
    std::string const k = key;
    // SetParam gets the first say: a key it accepts is stored there and the branches below are
    // skipped, apart from cms_backup, which is also mirrored in backup_.
    if (SetParam(k, static_cast<Json::Int64>(value))) {
        if (k == "cms_backup") backup_ = value != 0;
    } else if (k.rfind("uses_encoder_", 0) == 0) {
        // The prefix is 13 characters long, so the rest of the key names the encoder.
        intel.set_encoder(k.substr(13), value);
    } else if (k == "slice_dur_approx") {
        SetParam("cms_slice_dur_approx", static_cast<Json::Int64>(value));
    } else if (k == "start_pause") {
        startPaused_ = true;
    } else if (k == "resume") {
        // The exchange makes the start happen once: a second "resume", or one without a pause
        // before it, does nothing.
        if (startPaused_.exchange(false)) InitialVuskStart();
    } else if (k == "trigger_broker") {
        ScopeLock g(brokerLock_);
        // Pushes the failure count past any threshold up to 500, so the next EnsureBroker call
        // drops this broker through its usual path and requeues its slices. An upload that
        // succeeds before then sets the count back to 0.
        if (auto* b = currentBroker_.get()) b->deliveryFailures = 500;
    } else if (k == "delivery_progress_timeout") {
        progress_.SetLimitSeconds(value);
    }
}

void LegitWSBrokerDeliver::SetStr(char const* key, char const* value) {
    if (value == nullptr) return;
    std::string const k = key;
    if (SetParam(k, value)) return;
    if (k == "slice_dur_approx") {
        SetParam("cms_slice_dur_approx", value);
    } else if (k == "desc" || k == "description") {
        set_description(value);
    }
}

void LegitWSBrokerDeliver::SetDouble(char const* key, double value) { SetParam(key, value); }

void LegitWSBrokerDeliver::SetJSON(char const* key, Json::Value const& value) {
    std::string const k = key;
    if (SetParam(k, value)) return;
    if (k == "resume_initial_meta") MergeParamsMeta(value, intel);
}

bool LegitWSBrokerDeliver::QueryStr(char const* key, std::string& out) const {
    std::string const k = key;
    if (k == "vuskID" || k == "external_id") {
        std::string const v = k == "vuskID" ? intel.vusk_id() : intel.external_id();
        // An id not known yet returns false and leaves out untouched, whereas a missing broker
        // below is answered with "none" and true.
        if (v.empty()) return false;
        out = v;
        return true;
    }
    if (k == "desc" || k == "description") {
        out = intel.GetCurrentVuskDesc();
        return true;
    }
    if (k == "brokerid" || k == "brokerzone") {
        ScopeLock g(brokerLock_);
        WSBroker* b = currentBroker_.get();
        out = b == nullptr ? "none" : (k == "brokerid" ? b->id : b->zone);
        return true;
    }
    return false;
}

bool LegitWSBrokerDeliver::QueryInt(char const* key, long long& out) {
    std::string const k = key;
    if (k == "uploadPercent" || k == "encodingPercent") {
        out = 0;
        return true;
    }
    if (k == "encodingDone") {
        // Becomes 1 when the status thread has ended, after a failure as well, so it does not by
        // itself mean that the job succeeded.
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
        // Adding 0.5 rounds to the nearest whole number: 812.6 gives 813, 812.4 gives 812.
        out = static_cast<long long>(AverageUploadRate() + 0.5);
        return true;
    }
    if (k == "uploading") {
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

bool LegitWSBrokerDeliver::QueryJSON(char const* key, Json::Value& out) {
    if (std::string(key) != "vuskInfo") return false;
    Json::Value const info = vusk_info();
    if (info.isNull()) return false;
    out = info;
    return true;
}

// ---- broker pool ------------------------------------------------------------------

void LegitWSBrokerDeliver::TrackBrokerAccessDeliver(bool ok, quarlo::AutoRefPtr<WSBroker> const& broker) {
    ScopeLock g(brokerLock_);
    // Counts failures in a row: two failures, a success and another failure leave 1. Delivery and
    // status are counted apart, so a good status call does not hide failing uploads.
    if (WSBroker* b = broker.get()) b->deliveryFailures = ok ? 0 : b->deliveryFailures + 1;
}

void LegitWSBrokerDeliver::TrackBrokerAccessStatus(bool ok, quarlo::AutoRefPtr<WSBroker> const& broker) {
    ScopeLock g(brokerLock_);
    if (WSBroker* b = broker.get()) b->statusFailures = ok ? 0 : b->statusFailures + 1;
}

// Uploaders and the status thread call this on each turn, and broker changes are made here under
// one lock, so that a single thread carries out each switch. The URI is handed out together with
// its broker, so a caller does not pair it with another one.
quarlo::AutoRefPtr<WSBroker> LegitWSBrokerDeliver::EnsureBroker(std::string& uploadURI, long long& uriExpiry) {
    ScopeLock g(brokerLock_);
    auto const clearUri = [this] {
        std::lock_guard<std::mutex> u(uriLock_);
        uploadUri_.clear();
        uploadUriExpiry_ = 0;
    };
    WSBroker* current = currentBroker_.get();
    // A broker that is going away gets no new uploads but keeps the slices it already took, so
    // they are not requeued here. The status thread removes it from the list once it holds none.
    // The pool is emptied too, so the next choice does not fall on a broker listed earlier.
    if (current != nullptr && current->goAway) {
        if (!goAwayList_.contains(currentBroker_)) {
            log("moving broker to go-away list: %s ", current->id.c_str());
            goAwayList_.push_back(currentBroker_);
        }
        currentBroker_.reset();
        clearUri();
        brokerPool_.clear();
        current = nullptr;
    }
    if (current != nullptr &&
        (current->deliveryFailures >= maxFailures_ || current->statusFailures >= maxFailures_)) {
        log("Clearing current broker %s - too many consecutive communication failures", current->id.c_str());
        // The uploaders' abort check reads this flag, so an attempt still running to this broker
        // ends early and its slice can go elsewhere. The id is saved before the reset because
        // current is valid just as long as currentBroker_ holds the broker.
        current->dropped = true;
        quarlo::requeue_broker_slices(currentBroker_.get(), retryQ_, inHand_, false);
        lastFailedBrokerId_ = current->id;
        currentBroker_.reset();
        clearUri();
        current = nullptr;
    }
    for (auto const& b : goAwayList_.to_vector()) {
        if (b->deliveryFailures >= maxFailures_ || b->statusFailures >= maxFailures_) {
            log("Removing go-away broker %s - too many consecutive communication failures. Slices will be resent.",
                b->id.c_str());
            b->dropped = true;
            quarlo::requeue_broker_slices(b.get(), retryQ_, inHand_, true);
            goAwayList_.erase_all(b);
        }
    }
    if (current != nullptr) {
        std::lock_guard<std::mutex> u(uriLock_);
        uploadURI = uploadUri_;
        uriExpiry = uploadUriExpiry_;
        return currentBroker_;
    }
    uploadURI.clear();
    uriExpiry = 0;
    // A URI left from an earlier broker must not be used with the one chosen next. The expiry of 0
    // tells the uploaders that none has arrived yet.
    clearUri();
    return quarlo::choose_pooled_broker(*this);
}

// ---- uploaders --------------------------------------------------------------------

void LegitWSBrokerDeliver::StartUploaders() {
    uploaders_.Start("LegitWSBrokerDeliver::uploaderThreads[%i]", &LegitWSBrokerDeliver::UploaderMain, this);
}

void LegitWSBrokerDeliver::StopUploaders() { uploaders_.Stop(uploadQ_); }

void* LegitWSBrokerDeliver::UploaderMain(void* self) {
    auto* d = static_cast<LegitWSBrokerDeliver*>(self);
    // An exception leaving a thread's main function would end the process. Error is thrown as a
    // pointer and needs its own handler; other exceptions are wrapped so that Fail can own them.
    try {
        d->UploaderThread();
    } catch (Error* e) {
        d->Fail(e);
    } catch (std::exception const& x) {
        d->Fail(new Error("Uploader failed: %s", x.what()));
    }
    return nullptr;
}

void LegitWSBrokerDeliver::UploaderThread() {
    VuskCurl curl("LegitWSBrokerDeliver::UploaderThread");
    // The broker of the attempt under way (this thread's own): one left for
    // its failures ends the attempt, so that the slice goes on elsewhere
    // instead of waiting out a stall there.
    WSBroker* uploadingTo = nullptr;
    curl->set_abort_check([this, &uploadingTo] {
        return quarlo::job_over(end_, graph) || (uploadingTo != nullptr && uploadingTo->dropped);
    });
    std::string uri;
    long long expiry = 0;
    // Lives outside the loop so that a slice survives a failed attempt and is tried again, perhaps
    // with another broker. attempts counts the tries at this slice and returns to 0 once it is
    // accepted.
    quarlo::AutoRefPtr<GraphMessage> inHand;
    int attempts = 0;
    // A cancelled or failed job ends the uploaders also before its Cleanup:
    // a flush under way waits for them.
    while (running_ && !quarlo::job_over(end_, graph)) {
        quarlo::AutoRefPtr<WSBroker> broker = EnsureBroker(uri, expiry);
        WSBroker* b = broker.get();
        quarlo::UploaderTurn const turn = quarlo::begin_upload_turn(*this, b, uri, expiry, inHand);
        if (turn == quarlo::UploaderTurn::kShutdown) break;
        if (turn == quarlo::UploaderTurn::kNext) continue;
        GraphMessage* m = inHand.get();
        // Each Begin needs exactly one End, and the success, failure and exception paths each make
        // one. A missing End would keep the upload count high and BacklogPossible true for longer
        // than it should be.
        ws_counters().Begin();
        std::vector<unsigned char> bytes = quarlo::slice_upload_bytes(m);
        int const baseTimeout = live_ ? timing.liveUploadTimeoutMs : timing.uploadTimeoutMs;
        long long const started = Now();
        Json::Value const info = vusk_info();
        dlog("Going to upload slice %d to asset %s discont: %d endVusk: %d size: %d", m->sliceNum,
             ws_str(info, "vuskID").c_str(), m->discont, m->endVusk, static_cast<int>(bytes.size()));
        if (m->discont) dlog("  Discont meta: %s", m->GetMeta().toStyledString().c_str());
        // The limits grow with each try, so a slow link gets more time: a stall limit of 5000
        // becomes 15,000 on the third attempt.
        ++attempts;
        curl->set_stall_timeout(static_cast<long long>(timing.uploadStallMs) * attempts);
        curl->set_reply_timeout(static_cast<long long>(timing.uploadReplyMs) * attempts);
        curl->set_expected_rate(deliveryRate_.BytesPerSecond());
        // Set just for the length of the upload. The raw pointer is valid while broker holds its
        // reference, and the next turn replaces that.
        uploadingTo = b;
        bool ok = false;
        try {
            ok = b->Upload(uri, bytes.data(), static_cast<int>(bytes.size()), m->sliceNum, info, curl, quarlo::upload_attempt_timeout_ms(baseTimeout, attempts), m->GetMeta(), quarlo::slice_upload_timing(m));
        } catch (...) {
            uploadingTo = nullptr;
            ws_counters().End(false, 0, 0);
            throw;
        }
        uploadingTo = nullptr;
        if (ok) {
            // Under the broker's own lock, so that its "slice_done" never
            // sees the slice between the two maps.
            ScopeLock bl(b->lock);
            ws_counters().End(true, bytes.size(), started);
            deliveryRate_.Accepted(bytes.size(), started);
            b->SliceUploaded(m->sliceNum, inHand);
            intel.SliceDelivered(m->sliceNum + 1);
            if (graph != nullptr) graph->SetInt("ustatus_delivered", intel.delivered());
            TrackBrokerAccessDeliver(true, broker);
            ++uploadsAccepted_;
            inHand_.Remove(m->sliceNum);
            // m points into inHand and must not be used after this line.
            inHand.reset();
            attempts = 0;
        } else {
            ws_counters().End(false, 0, 0);
            elog("Failure uploading slice, will retry");
            TrackBrokerAccessDeliver(false, broker);
            end_.Pause(timing.uploadFailurePauseMs);
        }
    }
    dlog("uploader thread exiting");
}

// ---- status thread and the end of the job ---------------------------------------

void* LegitWSBrokerDeliver::StatusMain(void* self) {
    auto* d = static_cast<LegitWSBrokerDeliver*>(self);
    try {
        d->StatusThread();
    } catch (Error* e) {
        d->Fail(e);
    } catch (std::exception const& x) {
        d->Fail(new Error("Broker status failed: %s", x.what()));
    }
    d->statusEnded_ = true;
    return nullptr;
}

void LegitWSBrokerDeliver::StatusThread() {
    bool firstWait = true;
    // The pause between passes; the first returns at once. Ends early when
    // the job ends, fails or the broker acknowledges the end.
    auto const wait = [&] {
        if (firstWait) {
            firstWait = false;
            return;
        }
        std::unique_lock<std::mutex> g(statusWaitMutex_);
        // The wait ends when jobContinuing_ changes, not when it is false. After Cleanup the value
        // stays false, so later passes still pause a full cycle instead of spinning until the
        // acknowledgement comes.
        bool const continuing = jobContinuing_;
        statusWait_.wait_for(g, std::chrono::milliseconds(timing.statusCycleMs), [&] {
            return end_.IsSet() || completeAcknowledged_ || jobContinuing_ != continuing;
        });
    };
    while (!end_.IsSet()) {
        if (!CheckProgress()) break;
        std::string uri;
        long long expiry = 0;
        quarlo::AutoRefPtr<WSBroker> broker = EnsureBroker(uri, expiry);
        for (auto const& b : goAwayList_.to_vector()) {
            if (b->uploadedSlices.size() == 0 && b->preUploadSlices.size() == 0) goAwayList_.erase_all(b);
        }
        if (!broker) {
            log("[Broker-Status]No broker available, will ask for more soon");
            // Going back to the top runs CheckProgress again, so a file job without any broker
            // still meets its progress limit.
            end_.Pause(timing.noBrokerMs);
            continue;
        }
        std::vector<int> slices;
        broker->uploadedSlices.keys(slices);
        Json::Value sliceArray(Json::arrayValue);
        for (int n : slices) sliceArray.append(n);
        if (graph != nullptr) {
            graph->SetJSON("ustatus_slices", sliceArray);
            graph->SetInt("ustatus_waiting", inQ != nullptr ? inQ->Count() : 0);
            // The status document's "duration" is kept current here as the
            // HTTP delivery's status calls keep it.
            graph->SetInt("ustatus_duration", graph->QueryInt("duration", -1));
        }
        // A broker that cannot be reached counts against itself as a failed
        // status call: the uploaders wait for its upload address and never
        // fail, so without this a dead broker would be kept for good.
        bool reached = true;
        // The replies do not come back here: the upload URI, commands and schedule reach the
        // delivery through its On... handlers. Queries that could be sent therefore count as a
        // successful status call, before any answer.
        for (char const* query : {"upload_uri", "commands", "schedule", "slices"}) {
            if (!broker->channel->SendQuery(query)) {
                reached = false;
                break;
            }
        }
        TrackBrokerAccessStatus(reached, broker);
        if (!reached) {
            end_.Pause(timing.unreachableRetryMs);
            continue;
        }
        if (!jobContinuing_) {
            if (completeAcknowledged_) {
                dlog("[Broker-Status]Stopping, and complete. Exiting.");
                if (intelRunning_.exchange(false)) intel.StopIntelThread();
                broker->channel->Disconnect();
                break;
            }
            // A vusk that never had a slice has nothing to wait for.
            int const last = numbers_.last;
            // With last at 9, completion is announced once slice 9 is complete. It is sent again
            // on each pass until OnVuskCompleteAck sets the flag, and the pass after that leaves
            // the loop above.
            if (last < 0 || intel.IsComplete(last)) {
                dlog("[Broker-Status]Stopping, and complete. Sending update.");
                broker->channel->SendVuskComplete();
            } else {
                dlog("[Broker-Status]Stopping, but incomplete. Sending update.");
                intel.SendUpdate(0);
            }
        }
        wait();
    }
    dlog("[Broker-Status]broker update thread exiting");
}

bool LegitWSBrokerDeliver::CheckProgress() {
    if (live_) return true;
    int const last = numbers_.last;
    int const complete = intel.range_complete();
    // Something is outstanding while slices lack confirmation, such as last 9 with 7 complete, and
    // after Cleanup until the end itself is acknowledged, even with all slices confirmed.
    bool const outstanding = last > complete || (!jobContinuing_ && !completeAcknowledged_);
    // The sum matters only by changing: 10 uploads and a range complete to 7 give 17, and one more
    // accepted upload gives 18, which counts as progress.
    long long const progress = uploadsAccepted_ + complete + (completeAcknowledged_ ? 1 : 0);
    if (!progress_.Overdue(progress, outstanding)) return true;
    // The windows made but still waiting for this delivery count too: they were never delivered either.
    Fail(quarlo::no_delivery_progress(
        progress_.LimitMs(),
        quarlo::unacknowledged_slices(complete, last, [this](int n) { return intel.Acknowledged(n); },
                                      quarlo::waiting_slices(inQ))));
    return false;
}

namespace quarlo {

std::shared_ptr<BrokerDeliver> make_ws_broker_delivery(std::shared_ptr<QuarloAPI> const& client,
                                                       long long startTimestamp, std::string const& recentVuskIds) {
    return std::make_shared<LegitWSBrokerDeliver>(client, startTimestamp, recentVuskIds);
}

}  // namespace quarlo
