// The Dolby-add chain: an HLS presentation's AAC audio decoded, encoded to
// E-AC-3 twice (six-channel and two-channel), cut into slices aligned with
// the presentation's and handed to the slice handler, which encrypts and
// uploads both renditions of each slice.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "graph/graph.h"

class DolbyAddGraph : public Graph {
public:
    // settings: the service's reply at the job's start ("keypack", the
    // storage keys under "push", "alt_storages", "old_ranges"). flag and
    // value are kept for the job; the chain does not use them.
    DolbyAddGraph(char const* source, Json::Value const& settings, bool flag, int value);
    ~DolbyAddGraph() override;

    // A source that is not an HLS playlist URL prints "ERROR: invalid
    // source" and adds nothing.
    void BuildGraph() override;

    std::string const& source() const { return source_; }

protected:
    // The chain's first component: the HLS source reading source_.
    virtual std::unique_ptr<QuarloComponent> MakeSource(std::string const& keypack);

private:
    std::string source_;
    Json::Value settings_;
    bool flag_;
    int value_;
};
