// The WebSocket broker delivery of one vusk: begins the vusk with the
// service, numbers every slice, keeps the one-slot upload queue that holds
// back the live chain and uploads on five threads; the upload address, the
// slice acknowledgements, schedules and commands arrive as broker events,
// the bookkeeping goes out as vusk updates, and the job ends with the
// "vusk_complete" handshake.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/quarlo_queue.h"
#include "core/threadbase.h"
#include "delivery/brokerdeliver.h"
#include "delivery/uploadshared.h"
#include "delivery/vuskinfo.h"
#include "delivery/wsbroker.h"

class QuarloAPI;

class LegitWSBrokerDeliver : public BrokerDeliver, public BrokerWebSocketHandler, public BrokerProvider {
public:
    // The waits of the delivery in milliseconds. Tests shorten them before
    // Init; the defaults are the protocol's.
    struct Timing {
        int startRetryMs = 1000;      // between failed vusk starts, broker lists, poster attempts
        int startRetryMaxMs = 30000;  // the longest pause between vusk starts tried without limit
        int statusCycleMs = 4000;     // between status passes
        int noBrokerMs = 2000;        // the status and intel threads without a broker
        int waitForBrokerMs = 1000;   // an uploader without broker or upload URI
        int uploaderPauseMs = 500;    // stale URI, busy broker, starvation guard
        int uploadQueueWaitMs = 500;  // an uploader waiting for a slice
        int uploadFailurePauseMs = 2000;
        int uploadUriValidMs = 5000;
        int startTimeoutMs = 8000;  // the "dralox/begin" call
        // The status pass after one whose queries could not reach the
        // broker comes this soon, so that a dead broker is left in seconds.
        int unreachableRetryMs = 1000;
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

    LegitWSBrokerDeliver(std::shared_ptr<QuarloAPI> const& client, long long startTimestamp,
                         std::string const& recentVuskIds);
    ~LegitWSBrokerDeliver() override;

    // Begins the vusk unless "start_pause" came first; raises Error
    // "Unable to start vusk, giving up" when the service refuses it.
    void Init() override;
    void Consume(GraphMessage* m) override;
    // Handles "breakDuration" and releases the caller's reference.
    void Control(GraphMessage* m) override;
    // Restarts the uploaders; a slice in hand is sent first, unless the job
    // is cancelled or fails meanwhile (then it is lost).
    void Flush() override;
    // Waits until the broker acknowledged "vusk_complete"; a job that is
    // cancelled or fails (before or during the wait) ends the uploaders, the
    // status and update threads at once instead, logging the slices it loses.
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

    // Broker events, on a broker channel's receive thread.
    void OnVuskUpdateAck(int version, Json::Value const& breakAcks) override;
    void OnUploadURIReceived(char const* uri) override;
    void OnCommandsReceived(Json::Value commands) override;
    void OnScheduleReceived(Json::Value schedule) override;
    void OnVuskCompleteAck() override;

    // The current broker, choosing one (and asking the service for brokers)
    // when needed; empty when none. uploadURI and uriExpiry receive the
    // current upload URI and its expiry (empty and 0 with a fresh broker).
    quarlo::AutoRefPtr<WSBroker> EnsureBroker(std::string& uploadURI, long long& uriExpiry) override;
    void IntelThreadFailed(Error* e) override;
    void TrackBrokerAccessDeliver(bool ok, quarlo::AutoRefPtr<WSBroker> const& broker);
    void TrackBrokerAccessStatus(bool ok, quarlo::AutoRefPtr<WSBroker> const& broker);
    void UpdateFailureThresholds(Json::Value const& reply);

    Timing timing;
    // How the broker channels connect; empty: the engine's WebSocket client.
    BrokerWSConnector connector;
    VuskIntel intel;

    // Class-wide upload counters, shared by every WebSocket delivery.
    static int UploadsInProgress();
    static double AverageUploadRate();

private:
    template <class D, class B>
    friend quarlo::UploaderTurn quarlo::begin_upload_turn(D& d, B* b, std::string const& uri, long long expiry,
                                                          quarlo::AutoRefPtr<GraphMessage>& inHand);
    template <class D>
    friend auto quarlo::choose_pooled_broker(D& d) -> decltype(d.currentBroker_);

    void InitialVuskStart();
    void StartUploaders();
    void StopUploaders();
    void UploaderThread();
    void StatusThread();
    quarlo::AutoRefPtr<WSBroker> MakeBroker(Json::Value const& entry, std::string const& slicingKey);
    void Fail(Error* e);  // records a thread's failure with the graph and stops the job
    void Abandon();       // after a cancel or failure: threads stopped, lost slices logged
    void WakeStatus();    // ends the status thread's pause early
    // A file job's delivery without progress for the watch's limit fails
    // the job, naming the slices no broker acknowledged.
    bool CheckProgress();
    Json::Value CallService(char const* method, Json::Value const& params, int timeoutMs);
    static void* UploaderMain(void* self);
    static void* StatusMain(void* self);

    std::unique_ptr<Thread> statusThread_;
    quarlo::UploaderThreads uploaders_;
    GraphMessageQueue uploadQ_{1};
    GraphMessageQueue retryQ_{-1};
    std::atomic<bool> jobContinuing_{true};
    std::atomic<bool> completeAcknowledged_{false};
    std::atomic<bool> running_{true};
    std::atomic<bool> statusEnded_{false};
    quarlo::JobEnd end_;               // cancelled or failed: every retry and pause ends
    std::atomic<bool> intelRunning_{false};
    // Wakes the status thread early when the job ends or fails.
    std::mutex statusWaitMutex_;
    std::condition_variable statusWait_;
    ThreadSafeDeque<quarlo::AutoRefPtr<WSBroker>> brokerPool_;
    ThreadSafeDeque<quarlo::AutoRefPtr<WSBroker>> goAwayList_;
    std::atomic<uint32_t> maxFailures_{5};
    std::atomic<uint32_t> maxActiveSlices_{16};
    std::string lastFailedBrokerId_;  // broker lock
    std::atomic<bool> live_{false};
    std::atomic<bool> startPaused_{false};
    std::atomic<bool> started_{false};
    std::string recentVuskIds_;
    std::atomic<bool> backup_{false};
    std::atomic<bool> fallingBehind_{false};
    std::shared_ptr<QuarloAPI> client_;
    quarlo::SliceNumbering numbers_;  // broker lock
    mutable Lock brokerLock_;
    quarlo::AutoRefPtr<WSBroker> currentBroker_;
    // The upload URI and its expiry have a lock of their own: the receive
    // thread that writes them must not wait for the broker lock, under which
    // a broker (and so that very thread) may be ended.
    mutable std::mutex uriLock_;
    std::string uploadUri_;
    long long uploadUriExpiry_ = 0;
    quarlo::SlicesInHand inHand_;
    std::atomic<long long> uploadsAccepted_{0};
    quarlo::DeliveryRate deliveryRate_;  // of the uploads this delivery's broker accepted
    quarlo::ProgressWatch progress_;  // the status thread's
};

namespace quarlo {
// The WebSocket broker delivery, as the delivery factory makes it.
std::shared_ptr<BrokerDeliver> make_ws_broker_delivery(std::shared_ptr<QuarloAPI> const& client,
                                                       long long startTimestamp, std::string const& recentVuskIds);
}  // namespace quarlo
