#include "pipelines/graph_chain.h"

#include <cstdio>

#include "core/exception.h"
#include "media/slicehelper.h"
#include "pipelines/ffdemux.h"

namespace quarlo {

void GraphChain::attach(Graph& g) {
    for (auto& s : stages_) g.AddComponent(s.component.release(), s.capacity);
    stages_.clear();
}

std::unique_ptr<QuarloComponent> MakeFileJobSource(std::string const& source) {
    if (IsM3u8URL(source)) QZ_FAIL("No HLS source component to read %s", source.c_str());
    if (source.ends_with(".umf")) QZ_FAIL("No multi-file source component to read %s", source.c_str());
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
