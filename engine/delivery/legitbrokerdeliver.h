// The HTTP broker delivery of one vusk: begins the vusk with the service,
// numbers every slice, keeps the one-slot upload queue that holds back the
// live chain, uploads on five threads to a pool of brokers and polls the
// current broker until it acknowledges the end of the job.
#pragma once

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/quarlo_queue.h"
#include "core/threadbase.h"
#include "delivery/broker.h"
#include "delivery/brokerdeliver.h"
#include "delivery/uploadshared.h"
#include "delivery/vuskinfo.h"

class QuarloAPI;

class LegitBrokerDeliver : public BrokerDeliver {
public:
    // The waits of the delivery in milliseconds. Tests shorten them before
    // Init; the defaults are the protocol's.
    struct Timing {
        int startRetryMs = 1000;       // between failed vusk starts, failed broker lists, poster attempts
        int startRetryMaxMs = 30000;  // the longest pause between vusk starts tried without limit
        int statusCycleMs = 2000;      // between status calls, and after a failed one
        int waitForBrokerMs = 1000;    // an uploader without broker or upload URI
        int uploaderPauseMs = 500;     // stale URI, busy broker, starvation guard
        int uploadQueueWaitMs = 500;   // an uploader waiting for a slice
        int uploadFailurePauseMs = 2000;
        int uploadUriValidMs = 5000;
        int startTimeoutMs = 8000;     // the "dralox/begin" call
        int mtrPauseMs = 3000;         // the route monitor sleeps 20 of these between runs
        // An upload attempt during which no byte moves for this long (times
        // the thread's attempts at the slice) is aborted and retried; bytes
        // still draining from the connection on a slow link are moving.
        int uploadStallMs = 5000;
        // Once the broker has taken the whole slice, the wait for its reply
        // (times the attempts) before the attempt is given up.
        int uploadReplyMs = 10000;
        // The time-out of an upload attempt, file and live job (times the
        // thread's attempts at the slice).
        int uploadTimeoutMs = 120000;
        int liveUploadTimeoutMs = 16000;
    };

    LegitBrokerDeliver(std::shared_ptr<QuarloAPI> const& client, long long startTimestamp,
                       std::string const& recentVuskIds);
    ~LegitBrokerDeliver() override;

    // Begins the vusk unless "start_pause" came first; raises Error
    // "Unable to start vusk, giving up" when the service refuses it.
    void Init() override;
    void Consume(GraphMessage* m) override;
    // Handles "breakDuration" and releases the caller's reference.
    void Control(GraphMessage* m) override;
    // Restarts the uploaders; a slice in hand is sent first, unless the job
    // is cancelled or fails meanwhile (then it is lost).
    void Flush() override;
    // Waits until a broker acknowledged the end of the job; a job that is
    // cancelled or fails (before or during the wait) ends the uploaders and
    // the status thread at once instead, logging the slices it loses.
    void Cleanup() override;

    bool QueryInt(char const* key, long long& out) override;
    bool QueryStr(char const* key, std::string& out) const override;
    bool QueryJSON(char const* key, Json::Value& out) override;
    void SetInt(char const* key, long long value) override;
    void SetStr(char const* key, char const* value) override;
    void SetDouble(char const* key, double value) override;
    void SetJSON(char const* key, Json::Value const& value) override;

    bool BacklogPossible() override;
    void InitializeParams(GraphMessage* m, Json::Value previousVuskId) override;
    void InitializeStatus(Json::Value status) override;

    // The current broker, choosing one (and asking the service for brokers)
    // when needed; empty when none. uploadUri and expiryMs receive the
    // current upload URI and its expiry (0 with a fresh broker).
    quarlo::AutoRefPtr<Broker> EnsureBroker(std::string& uploadUri, long long& expiryMs);
    void TrackBrokerAccessDeliver(bool ok, quarlo::AutoRefPtr<Broker> const& broker);
    void TrackBrokerAccessStatus(bool ok, quarlo::AutoRefPtr<Broker> const& broker);

    // Whether the host may be handed to the route tracer: a DNS name or an IP
    // address literal.
    static bool TraceableHost(std::string const& host);
    // The argument vector of one route report for host.
    static std::vector<std::string> MtrCommand(std::string const& host);

    Timing timing;
    VuskIntel intel;

    // Class-wide upload counters, shared by every HTTP delivery.
    static int UploadsInProgress();
    static double AverageUploadRate();

private:
    template <class D, class B>
    friend quarlo::UploaderTurn quarlo::begin_upload_turn(D& d, B* b, std::string const& uri, long long expiry,
                                                          quarlo::AutoRefPtr<GraphMessage>& inHand);
    template <class D>
    friend auto quarlo::choose_pooled_broker(D& d) -> decltype(d.currentBroker_);

    void InitialVuskStart();
    quarlo::AutoRefPtr<Broker> MakeBroker(Json::Value const& entry, std::string const& slicingKey);
    void UpdateFailureThresholds(Json::Value const& reply);
    void StartThreads();
    void StartUploaders();
    void StopUploaders();
    void UploaderThread();
    void BrokerStatus();
    bool CheckBrokerStatus(quarlo::AutoRefPtr<Broker> const& broker, std::set<int>& doneSet, bool& jobDone,
                           int& encodingCount, std::string& doneText, std::string& missingText,
                           std::string& encodingText);
    void AddFailoverParamsToMsg(long long state, quarlo::AutoRefPtr<Broker> const& broker,
                                std::vector<int> const& slices, Json::Value& request);
    void RouteMonitor();
    void Fail(Error* e);  // records a thread's failure with the graph and stops the job
    void Abandon();       // after a cancel or failure: uploaders stopped, lost slices logged
    // A file job's delivery without progress for the watch's limit fails
    // the job, naming the slices no broker acknowledged.
    bool CheckProgress();
    // Cleanup has run, every slice up to the last is confirmed and no break
    // duration awaits its acknowledgement: the status call may end the job.
    bool EndOfJobDue();
    bool EndOfJobDueLocked();  // under the broker lock
    void WakeStatus();  // ends the status thread's pause (statusDue_)
    Json::Value CallService(char const* method, Json::Value const& params, int timeoutMs);
    static void* UploaderMain(void* self);
    static void* StatusMain(void* self);
    static void* MonitorMain(void* self);

    Json::Value status_;
    mutable Lock statusLock_;
    std::unique_ptr<Thread> statusThread_;
    quarlo::UploaderThreads uploaders_;
    std::unique_ptr<Thread> monitor_;
    GraphMessageQueue uploadQ_{1};
    GraphMessageQueue retryQ_{-1};
    std::atomic<bool> jobContinuing_{true};
    // After Cleanup: a slice went up, or the job's input ended. The status
    // thread's pause ends then, so the end of a file job waits for no cycle.
    std::atomic<bool> statusDue_{false};
    std::atomic<bool> running_{true};
    std::atomic<bool> statusEnded_{false};
    quarlo::JobEnd end_;               // cancelled or failed: every retry and pause ends
    ThreadSafeDeque<quarlo::AutoRefPtr<Broker>> brokerPool_;
    ThreadSafeDeque<quarlo::AutoRefPtr<Broker>> goAwayList_;
    std::atomic<uint32_t> maxFailures_{5};
    std::atomic<uint32_t> maxActiveSlices_{16};
    std::string lastFailedBrokerId_;  // broker lock
    std::atomic<bool> live_{false};
    std::atomic<bool> startPaused_{false};
    std::atomic<bool> started_{false};
    std::atomic<int> doneCount_{0};
    std::string recentVuskIds_;
    std::atomic<bool> backup_{false};
    std::atomic<bool> fallingBehind_{false};
    std::shared_ptr<QuarloAPI> client_;
    quarlo::SliceNumbering numbers_;  // broker lock
    mutable Lock brokerLock_;
    quarlo::AutoRefPtr<Broker> currentBroker_;
    std::string uploadUri_;           // broker lock
    long long uploadUriExpiry_ = 0;   // broker lock
    quarlo::SlicesInHand inHand_;
    std::atomic<long long> uploadsAccepted_{0};
    quarlo::DeliveryRate deliveryRate_;  // of the uploads this delivery's broker accepted
    // The status thread's: the slices the brokers encode with their states
    // in this cycle ("4 new,5 assigned,"), and how often that changed.
    std::string encodingStates_;
    long long brokerSteps_ = 0;
    quarlo::ProgressWatch progress_;  // the status thread's
    // The status calls failed in a row (an outage while above 0) and since
    // when, in the monotonic clock's microseconds; the status thread's.
    std::atomic<int> statusFailuresInRow_{0};
    long long statusOutageStart_ = 0;
};

namespace quarlo {
// The factory the delivery switcher uses by default: this delivery when the
// login said use_brokers = 1, the WebSocket broker delivery otherwise.
std::shared_ptr<BrokerDeliver> make_broker_delivery(std::shared_ptr<QuarloAPI> const& client, long long startTimestamp,
                                                    std::string const& recentVuskIds);
}  // namespace quarlo
