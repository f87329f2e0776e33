// The export chain: an HLS presentation written into one progressive MP4,
// its captions exported beside it, and (unless told not to) both uploaded
// to the customer's storage.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "graph/graph.h"

class QuarloAPI;

class ExportGraph : public Graph {
public:
    // settings: the service's reply at the export's start ("keypack" and
    // the upload target's keys). editOffsetMs: the MP4's edit offset.
    ExportGraph(std::shared_ptr<QuarloAPI> const& api, char const* source, Json::Value settings, bool noUpload,
                int editOffsetMs);
    ~ExportGraph() override;

    // A source that is not an HLS playlist URL prints "ERROR: invalid
    // source" and adds nothing.
    void BuildGraph() override;

    std::string const& source() const { return source_; }

protected:
    // The chain's first component: the HLS source reading source_.
    virtual std::unique_ptr<QuarloComponent> MakeSource(std::string const& keypack);

private:
    std::shared_ptr<QuarloAPI> api_;
    std::string source_;
    Json::Value settings_;
    bool noUpload_;
    int editOffsetMs_;
};
