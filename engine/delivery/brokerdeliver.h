// The base of every slice delivery and the placeholder that stands in
// between vusks. A delivery is a component without a thread of its own: the
// delivery switcher calls it on its component thread and lends it its queues
// and graph.
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "graph/graph.h"

class QuarloAPI;
class VuskIntel;

namespace quarlo {
// The pause in milliseconds after the failures-th failed vusk start in a
// row (from 1): firstMs, doubled after each further failure, at most maxMs.
int vusk_start_retry_ms(int failures, int firstMs, int maxMs);
}  // namespace quarlo

class BrokerDeliver : public QuarloComponent {
public:
    explicit BrokerDeliver(char const* name);
    ~BrokerDeliver() override;

    // True when the delivery is falling behind.
    virtual bool BacklogPossible() = 0;
    // Takes the first slice of the vusk (not its reference) and the id of
    // the vusk that ended just before (null when none).
    virtual void InitializeParams(GraphMessage* m, Json::Value previousVuskId) = 0;
    // Merges the switcher's status object into the delivery's own.
    virtual void InitializeStatus(Json::Value status) = 0;

    // The contract with the switcher: Consume takes over the caller's
    // reference and forwards the message; Control only handles the message
    // and releases the caller's reference (the switcher forwards it).

    // Fields carried from vusk to vusk, read and written under one lock: the
    // switcher works on the component thread, a delivery's vusk start may
    // run on the thread that sets "resume".
    Json::Value params() const;
    void set_params(Json::Value const& v);
    std::string description() const;
    void set_description(std::string const& v);
    std::string profile_id() const;
    void set_profile_id(std::string const& v);
    std::string failover_id() const;
    void set_failover_id(std::string const& v);
    long long start_timestamp() const;
    void set_start_timestamp(long long ms);
    bool use_mtr() const;
    void set_use_mtr(bool on);
    // The service's reply to the vusk start (null before it).
    Json::Value vusk_info() const;
    void set_vusk_info(Json::Value const& v);

protected:
    // ---- shared by the broker deliveries ----
    // Begins the vusk with "dralox/begin" (params, vusk meta and extra as
    // its parameters): ten attempts retryMs apart without a start
    // timestamp; with one, attempts without limit (until the graph records
    // an error: the job was cancelled or failed), retryMs apart at first,
    // then twice as far apart each time up to retryMaxMs. Reply error -1
    // runs the upgrade and ends the attempts. A run of failures is logged
    // when it begins and when it ends. Returns the reply of the successful
    // start; raises Error "Unable to start vusk, giving up".
    Json::Value BeginVusk(std::shared_ptr<QuarloAPI> const& client, VuskIntel& intel, Json::Value const& extra,
                          int timeoutMs, int retryMs, int retryMaxMs);
    // What every delivery takes from the start reply: vusk id and alternate
    // track, the vusk info, "NewVuskID", "pts_adjust", "old_ranges",
    // "public_ip", "profileStr", the start timestamp from "created_sec";
    // clears the vusk meta.
    void ApplyVuskStart(Json::Value const& reply, VuskIntel& intel);
    // The params' "copy_meta_from", then the slice's meta merged into the
    // vusk meta.
    void InitializeParamsFrom(GraphMessage* m, Json::Value const& previousVuskId, VuskIntel& intel);
    // Merges a first slice's meta (or "resume_initial_meta") into the vusk
    // meta: "meta", "desc", "external_id" (also told to the bookkeeping).
    void MergeParamsMeta(Json::Value const& meta, VuskIntel& intel);
    // Uploads the slice's poster to the service, three attempts retryMs
    // apart; "poster" and "poster_ext" leave the slice's meta.
    void UploadPoster(GraphMessage* m, std::shared_ptr<QuarloAPI> const& client, int retryMs);
    // "cms_" + name sets params[name]; false for other keys.
    bool SetParam(std::string const& key, Json::Value const& value);

    mutable std::mutex fields_;
    Json::Value vusk_meta_;  // meta sent with the vusk start
    Json::Value params_;
    std::string description_ = "Unnamed Asset";
    std::string profile_id_;
    std::string failover_id_;
    long long start_timestamp_ = -1;
    bool use_mtr_ = false;
    Json::Value vusk_info_;
};

// The delivery current while no vusk is active: it answers nothing and
// ignores every setting.
class BumBrokerDeliver : public BrokerDeliver {
public:
    explicit BumBrokerDeliver(char const* name = "bum") : BrokerDeliver(name) {}
    bool BacklogPossible() override { return false; }
    void InitializeParams(GraphMessage*, Json::Value) override {}
    void InitializeStatus(Json::Value) override {}
};
