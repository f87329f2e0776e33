/*
 * Assembles a line of components for one job and hands it to the graph in one step. The
 * constructor only stores the inputs; BuildGraph checks the source, reads the keypack, takes the
 * first component from MakeSource and appends the rest in processing order.
 */
#include "pipelines/dolby_add_graph.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "codecs/aenc_component.h"
#include "codecs/audio_decoder_component.h"
#include "codecs/dolby_conditioner.h"
#include "graph/streamtypefilter.h"
#include "pipelines/graph_chain.h"
#include "pipelines/m3u8demux.h"
#include "pipelines/slice_handler.h"
#include "slicing/dralox2.h"
#include "slicing/sswriter.h"
#include "slicing/timedbreak.h"

namespace {

// The library's stored codec numbers are FFmpeg's.
static_assert(AV_CODEC_ID_AAC == 86018 && AV_CODEC_ID_EAC3 == 86056);

}  // namespace

// A null source becomes an empty string, since std::string must not be built from a null pointer.
DolbyAddGraph::DolbyAddGraph(char const* source, Json::Value const& settings, bool flag, int value)
    : Graph("Graph"), source_(source != nullptr ? source : ""), settings_(settings), flag_(flag), value_(value) {
    (void)flag_;
    (void)value_;
}

// The wait belongs in this destructor: source_ and settings_ are destroyed right after its body,
// before Graph's destructor runs.
DolbyAddGraph::~DolbyAddGraph() {
    // The components use this graph's members while they run.
    if (!Wait(-1)) Abort();
}

// BuildGraph calls this rather than the constructor, where a subclass's override would not be
// reached.
std::unique_ptr<QuarloComponent> DolbyAddGraph::MakeSource(std::string const& keypack) {
    return std::make_unique<M3u8Demux>(source_.c_str(), keypack.c_str(), false);
}

void DolbyAddGraph::BuildGraph() {
    if (!quarlo::AcceptHlsSource(source_)) return;
    std::string const keypack = quarlo::SettingsKeypack(settings_);

    // Assembled apart from the graph: a constructor that raises leaves it empty.
    quarlo::GraphChain chain;
    chain.add(MakeSource(keypack), 10);
    chain.add(std::make_unique<StreamTypeFilter>(AV_CODEC_ID_AAC, MediaIndexProvider::E_AUDIO_TRACK, "StreamTypeFilter"),
              1);
    chain.add(std::make_unique<AudioDecoderComponent>(false, "AudioDecoder"), 1);
    chain.add(std::make_unique<DolbyConditioner>("DolbyConditioner"), 1);
    // The two encoders differ only in their third argument; both bear the same name.
    chain.add(std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_EAC3, -1, false, "AudioEncoder"), 1);
    chain.add(std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_EAC3, -1, true, "AudioEncoder"), 1);
    chain.add(std::make_unique<TimedBreak>(nullptr, "Breaks"), 10);
    chain.add(std::make_unique<Dralox2>(), 1);
    chain.add(std::make_unique<SSWriter>(), 1);
    chain.add(std::make_unique<SliceHandler>(settings_), 10);
    chain.attach(*this);
}
