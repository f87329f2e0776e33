// Collects the sequence and picture parameter sets of a length-prefixed H.264
// stream and answers "sps_pps_nals" with them in Base64.
#pragma once

#include <json/value.h>

#include <memory>
#include <vector>

#include "core/buffer.h"
#include "core/threadbase.h"
#include "graph/graph.h"

class GraphMessage;

// Pass-through component; stops looking once it holds an SPS and a PPS.
class SpsPpsExtracter : public QuarloComponent {
public:
    explicit SpsPpsExtracter(char const* name);
    ~SpsPpsExtracter() override;

    void Consume(GraphMessage* m) override;
    // "sps_pps_nals": {"sps_data": [...], "pps_data": [...]}, null before the
    // first H.264 frame; any other key answers false. Safe from any thread.
    bool QueryJSON(char const* key, Json::Value& value) override;

    // Appends the SPS (type 7) and PPS (type 8) units of a 4-byte
    // length-prefixed block; the appended buffers borrow the block's bytes.
    static void GetSpsPps(std::shared_ptr<Buffer> const& block, std::vector<std::shared_ptr<Buffer>>& sps,
                          std::vector<std::shared_ptr<Buffer>>& pps);

private:
    std::vector<std::shared_ptr<Buffer>> sps_;  // owned copies, in the order found
    std::vector<std::shared_ptr<Buffer>> pps_;
    Lock jsonLock_;
    Json::Value json_;
};
