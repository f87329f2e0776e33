/*
 * Puts together the export's components and attaches them to the graph in one step. BuildGraph
 * does the work from the inputs the constructor stored, and the destructor waits for the run, or
 * aborts it, before those members go.
 */
#include "pipelines/export_graph.h"

#include <utility>

#include "captions/cc_export.h"
#include "delivery/cms_deliver_basic.h"
#include "graph/tracksync.h"
#include "mp4/mp4_writer.h"
#include "pipelines/graph_chain.h"
#include "pipelines/m3u8demux.h"

// The graph shares ownership of api, so the object outlives the caller's own pointer.
ExportGraph::ExportGraph(std::shared_ptr<QuarloAPI> const& api, char const* source, Json::Value settings,
                         bool noUpload, int editOffsetMs)
    : Graph("Graph"),
      api_(api),
      source_(source != nullptr ? source : ""),
      settings_(std::move(settings)),
      noUpload_(noUpload),
      editOffsetMs_(editOffsetMs) {}

ExportGraph::~ExportGraph() {
    // The components use this graph's members while they run.
    if (!Wait(-1)) Abort();
}

std::unique_ptr<QuarloComponent> ExportGraph::MakeSource(std::string const& keypack) {
    return std::make_unique<M3u8Demux>(source_.c_str(), keypack.c_str(), false);
}

void ExportGraph::BuildGraph() {
    if (!quarlo::AcceptHlsSource(source_)) return;
    std::string const keypack = quarlo::SettingsKeypack(settings_);

    // Assembled apart from the graph: a constructor that raises leaves it empty.
    quarlo::GraphChain chain;
    chain.add(MakeSource(keypack), 10);
    chain.add(std::make_unique<TrackSync>("Sync"), 1);
    chain.add(std::make_unique<CCExport>(), 1);
    chain.add(std::make_unique<MP4Writer>(editOffsetMs_), 10);
    // Delivery comes last, after the components that produce the files; with noUpload_ set the
    // chain ends at the MP4 writer.
    if (!noUpload_) chain.add(std::make_unique<CMSDeliverBasic>(api_, settings_), 1);
    chain.attach(*this);
}
