// The upload stage of the live graph: hands every finished slice to the
// delivery of its vusk, retires the delivery of an ended vusk to a cleanup
// thread, starts a fresh one for the next vusk and makes the final check-in.
#pragma once

#include <json/value.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/quarlo_queue.h"
#include "delivery/brokerdeliver.h"

class QuarloAPI;

namespace quarlo {
// Makes the delivery of one vusk: client, capture time of the vusk's first
// slice in milliseconds (-1 when unknown), the ids of the job's recent vusks
// joined by ",". Never returns null (raises Error instead).
using DeliverFactory = std::function<std::shared_ptr<BrokerDeliver>(std::shared_ptr<QuarloAPI> const& client,
                                                                   long long startTimestamp,
                                                                   std::string const& recentVuskIds)>;
// The engine's own choice: the HTTP broker delivery when the login said
// use_brokers = 1, the WebSocket one otherwise.
DeliverFactory default_deliver_factory();
}  // namespace quarlo

class DeliverSwitcher : public QuarloComponent {
public:
    // Makes the first delivery at once (through factory, or the engine's
    // default when it is empty). client may be null: there is then no final
    // check-in.
    explicit DeliverSwitcher(std::shared_ptr<QuarloAPI> const& client, quarlo::DeliverFactory factory = {});
    ~DeliverSwitcher() override;

    void Init() override;
    void Consume(GraphMessage* m) override;
    void Control(GraphMessage* m) override;
    void Flush() override;
    // Waits for every retired delivery's Cleanup, then checks in with state
    // -1 when an ended vusk carried a "dralox_id" (after the graph setting
    // "final_checkin" has ended the regular check-ins).
    void Cleanup() override;

    bool QueryInt(char const* key, long long& out) override;
    bool QueryStr(char const* key, std::string& out) const override;
    bool QueryDouble(char const* key, double& out) override;
    bool QueryJSON(char const* key, Json::Value& out) override;
    // "profileStr" that is not JSON raises Error.
    void SetInt(char const* key, long long value) override;
    void SetStr(char const* key, char const* value) override;
    void SetDouble(char const* key, double value) override;
    void SetJSON(char const* key, Json::Value const& value) override;

    // The delivery in charge now (the placeholder between vusks).
    std::shared_ptr<BrokerDeliver> current() const;
    bool placeholder_current() const { return current() == placeholder_; }
    int state() const { return state_; }
    std::string recent_vusk_ids() const;

private:
    void StartVusk(GraphMessage* m);
    void EndVusk();
    void StartCleanupThread();
    void StopCleanupThread();
    static void* CleanupThreadMain(void* self);
    void set_current(std::shared_ptr<BrokerDeliver> const& d);
    // Called once d has finished its Cleanup: keeps the upload figures the
    // host polls when d is the delivery that ended last.
    void keep_final_figures(std::shared_ptr<BrokerDeliver> const& d);
    // The kept figure for key while the placeholder stands in.
    template <class T>
    bool kept_figure(std::map<std::string, T> const& figures, char const* key, T& out) const;
    // Makes the placeholder current and hands d to the cleanup thread; d's
    // uploaded seconds go on counting for the job while it finishes.
    void retire(std::shared_ptr<BrokerDeliver> const& d);
    // Called once d has finished its Cleanup: its final uploaded seconds
    // join those of the job's earlier vusks.
    void count_retired(std::shared_ptr<BrokerDeliver> const& d);
    // The job's "secondsUploaded": every vusk's, the current one's too.
    bool seconds_uploaded(long long& out);
    // What d's brokers took in microseconds ("microsecondsUploaded", or its
    // whole seconds where it has no finer figure).
    static bool uploaded_microseconds(std::shared_ptr<BrokerDeliver> const& d, long long& us);
    Json::Value status_copy() const;

    quarlo::DeliverFactory factory_;
    std::shared_ptr<BrokerDeliver> current_;  // guarded by current_lock_
    // The delivery that ended last, only to recognise it (never kept alive),
    // and the figures it ended with; cleared when a new vusk's delivery
    // takes over. All guarded by current_lock_.
    std::weak_ptr<BrokerDeliver> ending_;
    std::map<std::string, long long> finalInts_;
    std::map<std::string, double> finalDoubles_;
    mutable std::mutex current_lock_;
    // The uploaded seconds of the vusks whose deliveries have finished, and
    // the retired deliveries still finishing (held here only until their
    // Cleanup returns, on the cleanup thread). Whether any delivery has
    // answered the figure yet. Guarded by uploaded_lock_, which is taken
    // before current_lock_ and held while a delivery moves from current to
    // retired and to finished, so that no vusk is counted twice or missed.
    long long usUploadedBefore_ = 0;  // microseconds, of the deliveries counted
    bool secondsUploadedKnown_ = false;
    std::vector<std::shared_ptr<BrokerDeliver>> retired_;
    std::mutex uploaded_lock_;
    quarlo::queue<std::shared_ptr<BrokerDeliver>> cleanupQ_;
    std::unique_ptr<Thread> cleanupThread_;
    std::shared_ptr<QuarloAPI> client_;
    std::atomic<int> state_{0};  // 0: a vusk is (or may be) active, 1: the last one ended
    Json::Value carriedParams_;
    std::string carriedDescription_;
    std::string carriedFailoverId_;
    std::string profileId_;   // guarded by status_lock_
    std::atomic<bool> startPending_{false};
    Json::Value status_;      // guarded by status_lock_
    mutable std::mutex status_lock_;
    Json::Value previousVuskId_;
    std::atomic<bool> rolloverExternalId_{false};
    std::string lastExternalId_;
    std::shared_ptr<BrokerDeliver> placeholder_;
    std::deque<std::string> recentVuskIds_;
    mutable Lock lock_;  // recent vusk ids and their text
    std::string recentVuskIdsText_;
    long long lastStartTimestamp_ = -1;
    std::atomic<bool> useMTR_{false};
};
