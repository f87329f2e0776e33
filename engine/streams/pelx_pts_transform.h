// Guards the branch that feeds the outside streaming service's RTMP ingest:
// passes messages only while "dr_mode" is "pelx", empties the queues behind
// it and waits for a beacon to reach "pelx_rtmp_output" whenever the branch
// (re)starts, and shifts presentation times so they start at the first
// video key frame.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/quarlo_queue.h"
#include "core/quarlo_time.h"
#include "graph/graph.h"

class APTimeMarker;

namespace quarlo {

class PelxPtsTransform : public QuarloComponent {
public:
    PelxPtsTransform();

    // May wait for the beacon's acknowledgement; gives up when the graph has
    // errors or its halting message is next in line.
    void Consume(GraphMessage* m) override;
    // "dr_mode", "rtmp_output_failed" and the beacon acknowledgements.
    void SetStr(char const* key, char const* value) override;

    // How long one wait for the acknowledgement lasts before the graph's
    // state is checked, and after how long the beacon is pushed again.
    void set_beacon_timing(int checkMs, int resendMs);

    static constexpr char const* kBeaconPrefix = "pelx_pts_transform_beacon_";

private:
    // False when the wait was given up (the message is then released).
    bool purge_cycle(quarlo::unique_lock<Lock>& held);
    bool should_stop_waiting() const;

    // Guarded by lock.
    uint64_t beaconCounter_ = 0;
    std::string pendingBeacon_;
    bool acknowledged_ = false;
    quarlo::condition_variable acked_;
    std::string drMode_;
    bool purge_ = true;

    // The component's thread only.
    quarlo::Optional<quarlo::Time> origin_;
    std::map<std::shared_ptr<APTimeMarker>, std::shared_ptr<APTimeMarker>> markers_;
    int checkMs_ = 200;
    int resendMs_ = 2000;
};

}  // namespace quarlo
