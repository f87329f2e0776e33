#include "pipelines/file_analyzer_graph.h"

#include <string>

#include "captions/caption_scan.h"
#include "codecs/analyzer.h"
#include "codecs/audio_decoder_component.h"
#include "codecs/audio_mixer.h"
#include "codecs/dolby_decoder.h"
#include "codecs/resampler.h"
#include "core/exception.h"
#include "media/slicehelper.h"
#include "pipelines/ffdemux.h"
#include "slicing/trimmer.h"

FileAnalyzerGraph::FileAnalyzerGraph(char const* src, std::map<int, quarlo::AMix> const& m)
    : Graph("FileAnalyzerGraph"), source(src != nullptr ? src : ""), mixes(m) {}

FileAnalyzerGraph::~FileAnalyzerGraph() {
    // The components still use the members of this graph while they run.
    if (!Wait(-1)) Abort();
}

void FileAnalyzerGraph::BuildGraph() {
    name_ = "FileAnalyzerGraph";
    bool const fileSource = !IsM3u8URL(source) && !source.ends_with(".umf");
    if (IsM3u8URL(source)) QZ_FAIL("No HLS source component to analyse %s", source.c_str());
    if (!fileSource) QZ_FAIL("No multi-file source component to analyse %s", source.c_str());
    AddComponent(new FFDemux("Demux"), 10);
    AddComponent(new DolbyDecoderComponent(true, "DolbyDecoder"), 5);
    AddComponent(new AudioDecoderComponent(false, "AudioDecoder"), 10);
    AddComponent(new TrimmerComponent(), 10);
    AddComponent(new Resampler(), 10);
    for (auto const& [track, mix] : mixes) {
        AddComponent(new AudioMixer(track, mix, ("amix_" + std::to_string(track)).c_str()), 10);
    }
    AddComponent(new Analyzer(), 10);
    AddComponent(new CaptionScan(), 10);
    SetStr("filename", source.c_str());
}
