// One ray's summary for an in-memory transcode: every "profile_ray_summary"
// object published for the ray is merged into one JSON dictionary, whose
// compact text lands in the request record when the graph ends.
#pragma once

#include <json/value.h>

#include "captions/transcode_command.h"
#include "graph/graph.h"

class RaySummaryComponent : public QuarloComponent {
public:
    // ray_index: 0 to 31 (anything else raises Error). A summary already in
    // the record's slot is released.
    RaySummaryComponent(char const* name, TranscodeCommand& cmd, int ray_index);
    ~RaySummaryComponent() override;

    // Writes the summary text ("null" when nothing came) into the record.
    void Cleanup() override;
    // "profile_ray_summary" {"ray_index": i, "ray_summary": {...}}: merged
    // when i is this ray. Callable from any thread.
    void SetJSON(char const* key, Json::Value const& value) override;

private:
    void release_slot();

    Lock summaryLock_;
    Json::Value summary_;  // guarded by summaryLock_
    TranscodeCommand& cmd_;
    int ray_index_;
};
