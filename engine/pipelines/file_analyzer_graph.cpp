/*
 * Assembles two processing chains over one media source: a measuring pass with no video decoder,
 * and a trial chain that decodes, slices and encodes. Each BuildGraph collects its stages in a
 * local chain in the order messages pass through them, attaches the chain to the graph and then
 * sets the file name. Each destructor calls Wait, and Abort when that returns false, before the
 * members go away.
 */
#include "pipelines/file_analyzer_graph.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <memory>
#include <string>

#include "captions/caption_scan.h"
#include "captions/cc_export.h"
#include "codecs/aenc_component.h"
#include "codecs/analyzer.h"
#include "codecs/audio_decoder_component.h"
#include "codecs/audio_mixer.h"
#include "codecs/dolby_decoder.h"
#include "codecs/resampler.h"
#include "codecs/video_decoder_component.h"
#include "codecs/video_encoder_component.h"
#include "graph/tracksync.h"
#include "pipelines/graph_chain.h"
#include "slicing/dralox2.h"
#include "slicing/sswriter.h"
#include "slicing/trimmer.h"
#include "video/rotate.h"

// A null src becomes an empty string, since std::string must not be built from a null pointer.
FileAnalyzerGraph::FileAnalyzerGraph(char const* src, std::map<int, quarlo::AMix> const& m)
    : Graph("FileAnalyzerGraph"), source(src != nullptr ? src : ""), mixes(m) {}

FileAnalyzerGraph::~FileAnalyzerGraph() {
    // The components still use the members of this graph while they run.
    if (!Wait(-1)) Abort();
}

void FileAnalyzerGraph::BuildGraph() {
    name_ = "FileAnalyzerGraph";
    quarlo::GraphChain chain;
    // The stages belong to the local chain until attach, so an Error thrown here leaves the graph
    // empty.
    chain.add(quarlo::MakeFileJobSource(source), 10);
    chain.add(std::make_unique<DolbyDecoderComponent>(true, "DolbyDecoder"), 5);
    chain.add(std::make_unique<AudioDecoderComponent>(false, "AudioDecoder"), 10);
    chain.add(std::make_unique<TrimmerComponent>(), 10);
    chain.add(std::make_unique<Resampler>(), 10);
    // Keys 1 and 3 add "amix_1", then "amix_3"; an empty map adds no mixer.
    for (auto const& [track, mix] : mixes) {
        chain.add(std::make_unique<AudioMixer>(track, mix, ("amix_" + std::to_string(track)).c_str()), 10);
    }
    chain.add(std::make_unique<Analyzer>(), 10);
    chain.add(std::make_unique<CaptionScan>(), 10);
    chain.attach(*this);
    SetStr("filename", source.c_str());
}

TestGraph::TestGraph(char const* src) : Graph("TestGraph"), source(src != nullptr ? src : "") {}

TestGraph::~TestGraph() {
    // Has to happen in this destructor: source is destroyed before the Graph base's destructor
    // runs.
    if (!Wait(-1)) Abort();
}

void TestGraph::BuildGraph() {
    quarlo::GraphChain chain;
    chain.add(quarlo::MakeFileJobSource(source), 10);
    chain.add(std::make_unique<AudioDecoderComponent>(false, "AudioDecoder"), 10);
    chain.add(std::make_unique<TrackSync>("Sync"), 1);
    chain.add(std::make_unique<CCExport>(), 1);
    chain.add(std::make_unique<VideoDecoderComponent>(true, "VideoDecoder"), 10);
    chain.add(std::make_unique<Rotate>(), 10);
    chain.add(std::make_unique<TrimmerComponent>(), 10);
    chain.add(std::make_unique<Dralox2>(), 10);
    chain.add(std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_OPUS, -1, true, "AudioEncoder"), 10);
    chain.add(std::make_unique<VideoEncoderComponent>(-1, -1, false, "VideoEncoder"), 10);
    chain.add(std::make_unique<SSWriter>(), 10);
    chain.attach(*this);
    // Comes after attach, because the graph has no components to receive the name before it.
    SetStr("filename", source.c_str());
}
