#include "pipelines/graph_chain.h"

#include <cstdio>

#include "core/exception.h"
#include "media/slicehelper.h"
#include "pipelines/ffdemux.h"
#include "pipelines/m3u8demux.h"
#include "pipelines/multifile.h"

namespace quarlo {

void GraphChain::attach(Graph& g) {
    for (auto& s : stages_) g.AddComponent(s.component.release(), s.capacity);
    stages_.clear();
}

std::unique_ptr<QuarloComponent> MakeFileJobSource(std::string const& source) {
    // A playlist fails the job when a slice cannot be downloaded.
    if (IsM3u8URL(source)) return std::make_unique<M3u8Demux>(source.c_str(), "", true);
    if (source.ends_with(".umf")) return std::make_unique<MultiFileDemux>(source.c_str());
    auto demux = std::make_unique<FFDemux>("Demux");
    // Opening now reports an unreadable source before any chain exists; the
    // graph-wide setting later finds the file already open.
    demux->SetStr("filename", source.c_str());
    return demux;
}

bool AcceptHlsSource(std::string const& source) {
    if (IsM3u8URL(source)) return true;
    std::printf("ERROR: invalid source\n");
    std::fflush(stdout);
    return false;
}

std::string SettingsKeypack(Json::Value const& settings) {
    if (!settings.isObject()) return "";
    Json::Value const& k = settings["keypack"];
    return k.isString() ? k.asString() : "";
}

}  // namespace quarlo
