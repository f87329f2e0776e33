// The live job's status document and its check-in with the content-management
// service: built from the status settings other components send through the
// graph, graph questions, machine and network figures and the input-health
// machine; checked in every few seconds, and the schedule and commands of
// each reply handed back to the graph.
#pragma once

#include <json/value.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "control/health.h"
#include "control/nicinfo.h"
#include "core/threadbase.h"
#include "graph/graph.h"

class QuarloAPI;

class StatusComponent : public QuarloComponent {
public:
    struct Options {
        int checkin_ms = 3000;
        int nic_ms = 10000;
        int64_t ips_refresh_us = 60000000;
        // The interface counters (the Linux /proc reader by default).
        std::shared_ptr<INetworkInterfaceInfoProvider> nic_provider;
        // Wall clock in whole seconds for the health machine (engine clock by default).
        std::function<int64_t()> health_clock;
    };

    explicit StatusComponent(std::shared_ptr<QuarloAPI> api);
    StatusComponent(std::shared_ptr<QuarloAPI> api, Options options);
    ~StatusComponent() override;

    void Init() override;
    void Consume(GraphMessage* m) override;
    void Cleanup() override;
    bool QueryInt(char const* key, long long& out) override;
    bool QueryJSON(char const* key, Json::Value& out) override;
    // "final_checkin" ends both threads at once, as Cleanup does (a
    // check-in in flight finishes first).
    void SetInt(char const* key, long long value) override;
    void SetStr(char const* key, char const* value) override;
    void SetJSON(char const* key, Json::Value const& value) override;

    // One check-in: sends the document, passes the reply's "schedule" and
    // "commands" to the graph.
    void DoACheckIn();

private:
    static void* CheckInMain(void* self);
    static void* NicMain(void* self);
    void CheckIn();
    void NicInfoSampling();
    // Waits up to ms for the stop request; true when it came.
    bool WaitStop(int ms);
    void process_state_manager(std::string const& name, Json::Value const& value);
    void fill_machine(Json::Value& sys_info);
    Json::Value nic_json();

    std::shared_ptr<QuarloAPI> api_;
    Options options_;
    std::mutex status_mutex_;  // the document, both metas, the health manager's machines
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;  // guarded by stop_mutex_
    std::mutex nic_mutex_;   // the statistics provider
    Thread* checkin_thread_ = nullptr;
    Thread* nic_thread_ = nullptr;
    Json::Value status_;
    Json::Value permanent_meta_;
    Json::Value resume_meta_;
    NetworkInterfaceStatsProvider nic_stats_;
    std::shared_ptr<HealthManager> health_;
    Json::Value failover_config_;
};
