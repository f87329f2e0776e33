// Status document, check-in thread and NIC sampling thread.
#include "control/status.h"

#include <json/reader.h>
#include <json/value.h>

#include <string.h>

#include <chrono>
#include <memory>
#include <utility>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "graph/graphmessage.h"
#include "media/sysinfo.h"
#include "net/quarloapi.h"
#include "net/services_api.h"

namespace {

bool status_has_prefix(char const* key, char const* prefix, std::string& rest) {
    size_t const n = strlen(prefix);
    if (strncmp(key, prefix, n) != 0) return false;
    rest = key + n;
    return true;
}

}  // namespace

StatusComponent::StatusComponent(std::shared_ptr<QuarloAPI> api) : StatusComponent(std::move(api), Options()) {}

StatusComponent::StatusComponent(std::shared_ptr<QuarloAPI> api, Options options)
    : QuarloComponent("Status"),
      api_(std::move(api)),
      options_(std::move(options)),
      nic_stats_(options_.nic_provider ? options_.nic_provider
                                       : std::make_shared<NetworkInterfaceInfoProviderLinux>(),
                 std::make_shared<NetworkInterfaceInfoHistorySimple>(6)) {}

StatusComponent::~StatusComponent() { Cleanup(); }

void StatusComponent::fill_machine(Json::Value& sys_info) {
    quarlo::SysInfo info;
    Json::Value cpu(Json::objectValue);
    cpu["cores"] = CountCores();
    double loads[3] = {0, 0, 0};
    info.get_load_avg(loads);
    Json::Value avg(Json::arrayValue);
    for (double l : loads) avg.append(l);
    cpu["loadavg"] = avg;
    cpu["process_cpu_usage"] = info.get_process_cpu_usage();
    sys_info["cpu"] = cpu;
    uint64_t virt = 0;
    uint64_t resident = 0;
    if (info.get_process_mem_usage(virt, resident)) {
        sys_info["mem"]["vm_kb"] = Json::UInt64(virt);
        sys_info["mem"]["rm_kb"] = Json::UInt64(resident);
    }
}

Json::Value StatusComponent::nic_json() {
    NetworkInterfaceStatsMap stats;
    {
        std::lock_guard<std::mutex> g(nic_mutex_);
        stats = nic_stats_.GetStats();
    }
    return NetworkInterfaceStatsJsonConverter().Convert(stats);
}

void StatusComponent::Init() {
    Json::Value sys_info(Json::objectValue);
    sys_info["os"] = quarlo::get_os_version();
    fill_machine(sys_info);
    {
        std::lock_guard<std::mutex> g(nic_mutex_);
        nic_stats_.PerformSampling();
    }
    sys_info["nic"] = nic_json();
    sys_info["nvidia"] = NvidiaInfoJsonConverter().Convert(NvidiaInfoProviderStub().GetInfo());
    bool has_id = false;
    {
        std::lock_guard<std::mutex> g(status_mutex_);
        status_["state"] = -1;
        status_["version"] = PkgVersion();
        status_["software"] = PkgSoftware();
        // The broker delivery starts before this component and may have
        // chosen its first broker already: that choice stays.
        if (!status_.isMember("brokerid")) status_["brokerid"] = "none";
        if (!status_.isMember("brokerzone")) status_["brokerzone"] = "none";
        status_["sys_info"] = sys_info;
        has_id = status_.isMember("dralox_id");
    }
    // The health manager is in place before either thread can read it.
    std::string const failover_id = graph != nullptr ? graph->QueryStr("failover_id", "") : std::string();
    if (!failover_id.empty() && graph->QueryInt("state", 0) == 0) {
        std::lock_guard<std::mutex> g(status_mutex_);
        if (!health_) health_ = std::make_shared<HealthManager>(failover_config_, options_.health_clock);
    }
    {
        std::lock_guard<std::mutex> g(stop_mutex_);
        stopping_ = false;
    }
    if (nic_thread_ == nullptr) {
        nic_thread_ = new Thread(&StatusComponent::NicMain, this);
        nic_thread_->SetName("StatusComponent::nicInfoThread");
        nic_thread_->Start();
    }
    if (checkin_thread_ == nullptr && api_ && has_id) {
        checkin_thread_ = new Thread(&StatusComponent::CheckInMain, this);
        checkin_thread_->SetName("StatusComponent::checkinThread");
        checkin_thread_->Start();
    }
}

void* StatusComponent::CheckInMain(void* self) {
    static_cast<StatusComponent*>(self)->CheckIn();
    return nullptr;
}

void* StatusComponent::NicMain(void* self) {
    static_cast<StatusComponent*>(self)->NicInfoSampling();
    return nullptr;
}

bool StatusComponent::WaitStop(int ms) {
    std::unique_lock<std::mutex> g(stop_mutex_);
    return stop_cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void StatusComponent::CheckIn() {
    int64_t refreshed = MonotonicTime();
    while (!WaitStop(options_.checkin_ms)) {
        if (MonotonicTime() - refreshed > options_.ips_refresh_us) {
            refreshed = MonotonicTime();
            Json::Value const ips = quarlo::SysInfo().GetIPs();
            std::lock_guard<std::mutex> g(status_mutex_);
            status_["connect_info"]["ips"] = ips;
        }
        try {
            DoACheckIn();
        } catch (Error* e) {
            // A failed check-in is simply repeated at the next turn.
            elog("[Status] Check-in failed: %s", e->what());
            delete e;
        } catch (std::exception const& e) {
            elog("[Status] Check-in failed: %s", e.what());
        }
    }
}

void StatusComponent::NicInfoSampling() {
    while (!WaitStop(options_.nic_ms)) {
        std::lock_guard<std::mutex> g(nic_mutex_);
        nic_stats_.PerformSampling();
    }
}

void StatusComponent::DoACheckIn() {
    std::unique_ptr<QZAPICall> call(api_->APICall("dralox/checkin"));
    Json::Value copy;
    {
        std::lock_guard<std::mutex> g(status_mutex_);
        copy = status_;
        copy["failover_healthy"] = health_ ? Json::Value(health_->IsHealthy()) : Json::Value(1);
    }
    call->params["draloxID"] = copy.get("dralox_id", "").asString();
    if (graph != nullptr) {
        copy["state"] = static_cast<Json::Int>(graph->QueryInt("state", -1));
        copy["duration"] = Json::Int64(graph->QueryInt("duration", -1));
        copy["dropped"] = Json::Int64(graph->QueryInt("dropped", -1));
        copy["uploading"] = Json::Int64(graph->QueryInt("uploading", 0));
        copy["dropped_since_last"] = Json::Int64(graph->QueryInt("dropped_since_last", -1));
        copy["dropped_frames_usec"] = Json::Int64(graph->framedrops_.calc_duration().get(1000000));
    }
    Json::Value& sys_info = copy["sys_info"];
    fill_machine(sys_info);
    sys_info["nic"] = nic_json();
    {
        std::lock_guard<std::mutex> g(status_mutex_);
        for (char const* key : {"state", "duration", "dropped", "dropped_since_last", "dropped_frames_usec",
                                "sys_info", "failover_healthy"}) {
            if (copy.isMember(key)) status_[key] = copy[key];
        }
    }
    call->params["status"] = copy;
    Json::Value const reply = call->Call(4000);
    if (!reply.isObject()) return;
    if (graph == nullptr) return;
    if (reply.isMember("schedule")) graph->SetJSON("schedule", reply["schedule"]);
    if (reply.isMember("commands")) graph->SetJSON("commands", reply["commands"]);
}

void StatusComponent::Consume(GraphMessage* m) {
    if (m->endVusk || m->startVusk) {
        std::lock_guard<std::mutex> g(status_mutex_);
        if (m->endVusk) resume_meta_ = Json::Value();
        status_.removeMember("meta");
        if (!permanent_meta_.isNull()) UpdateJSONDict(status_["meta"], permanent_meta_);
        if (!resume_meta_.isNull()) UpdateJSONDict(status_["meta"], resume_meta_);
    }
    Json::Value meta;
    {
        ScopeLock g(m->lock);
        if (m->meta.isObject() && m->meta.isMember("meta")) meta = m->meta["meta"];
    }
    if (!meta.isNull()) {
        std::lock_guard<std::mutex> g(status_mutex_);
        UpdateJSONDict(status_["meta"], meta);
    }
    Put(m);
}

void StatusComponent::Cleanup() {
    {
        std::lock_guard<std::mutex> g(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    for (Thread** t : {&checkin_thread_, &nic_thread_}) {
        if (*t == nullptr) continue;
        (*t)->Join(-1);
        delete *t;
        *t = nullptr;
    }
}

bool StatusComponent::QueryInt(char const* key, long long& out) {
    if (strcmp(key, "failover_healthy") != 0) return false;
    std::lock_guard<std::mutex> g(status_mutex_);
    Json::Value const& h = status_["failover_healthy"];
    out = h.isBool() && !h.asBool() ? 0 : 1;
    return true;
}

bool StatusComponent::QueryJSON(char const* key, Json::Value& out) {
    if (strcmp(key, "status") != 0 && strcmp(key, "unified_status") != 0) return false;
    std::lock_guard<std::mutex> g(status_mutex_);
    out = status_;
    return true;
}

void StatusComponent::process_state_manager(std::string const& name, Json::Value const& value) {
    // Called under the status lock.
    if (!health_) return;
    if (name != "signal") {
        dlog("[Status] unknown state %s", name.c_str());
        return;
    }
    std::shared_ptr<StateManager> input = (*health_)["Input"];
    if (!input) {
        elog("[Status] Unknown state manager Input");
        return;
    }
    int64_t const now = options_.health_clock ? options_.health_clock() : Now() / 1000000;
    input->Process(value, now);
}

void StatusComponent::SetStr(char const* key, char const* value) {
    if (key == nullptr) return;
    std::string const text = value != nullptr ? value : "";
    std::string rest;
    std::lock_guard<std::mutex> g(status_mutex_);
    if (status_has_prefix(key, "status_", rest)) {
        status_[rest] = text;
    } else if (strcmp(key, "ustatus_quarlo_dns") == 0) {
        status_["connect_info"]["quarlo_dns"] = text;
    } else if (status_has_prefix(key, "ustatus_", rest)) {
        status_[rest] = text;
    } else if (strcmp(key, "cms_dralox_id") == 0) {
        status_["dralox_id"] = text;
    } else if (strcmp(key, "NewVuskID") == 0) {
        status_["lastVuskID"] = text;
    } else if (strcmp(key, "profileStr") == 0 && !status_.isMember("current_profile")) {
        Json::Value root;
        if (!quarlo::parse_json_text(text, root)) {
            // Other components get the same setting after us: refuse it here, raise nothing.
            elog("[Status] profileStr is not JSON; current_profile unchanged");
            return;
        }
        if (root.isObject() && root.isMember("id")) status_["current_profile"] = root["id"];
    }
}

void StatusComponent::SetInt(char const* key, long long value) {
    if (key == nullptr) return;
    // The upload stage is about to send the job's final check-in: no
    // regular one may follow it.
    if (strcmp(key, "final_checkin") == 0) {
        Cleanup();
        return;
    }
    std::string rest;
    std::lock_guard<std::mutex> g(status_mutex_);
    if (status_has_prefix(key, "status_", rest)) {
        status_[rest] = Json::Int64(value);
    } else if (status_has_prefix(key, "ustatus_", rest)) {
        status_[rest] = Json::Int64(value);
        process_state_manager(rest, Json::Value(Json::Int64(value)));
    }
}

void StatusComponent::SetJSON(char const* key, Json::Value const& value) {
    if (key == nullptr) return;
    std::string rest;
    std::lock_guard<std::mutex> g(status_mutex_);
    if (status_has_prefix(key, "status_", rest)) {
        status_[rest] = value;
        process_state_manager(rest, value);
    } else if (status_has_prefix(key, "ustatus_", rest)) {
        status_[rest] = value;
    } else if (strcmp(key, "public_ip") == 0) {
        status_["connect_info"]["public_ip"] = value;
    } else if (strcmp(key, "permanent_meta") == 0) {
        if (!value.isNull()) {
            status_["meta"] = value;
            permanent_meta_ = value;
        }
    } else if (strcmp(key, "resume_initial_meta") == 0) {
        if (!value.isNull()) resume_meta_ = value.isObject() ? value.get("meta", Json::Value()) : Json::Value();
    } else if (strncmp(key, "failover", 8) == 0) {
        failover_config_ = value;
    }
}
