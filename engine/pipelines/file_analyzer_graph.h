// The analysis pass a file job runs over its whole source before slicing it:
// loudness per audio track (also after the job's mixes), timestamps, picture
// size and rate, and whether MPEG-2 captions are present.
#pragma once

#include <map>
#include <string>

#include "codecs/amix.h"
#include "graph/graph.h"

class FileAnalyzerGraph : public Graph {
public:
    // mixes: output track number -> the mix that makes it.
    FileAnalyzerGraph(char const* source, std::map<int, quarlo::AMix> const& mixes);
    ~FileAnalyzerGraph() override;

    // Source, Dolby and audio decoders, trimmer, resampler, one mixer per mix
    // in ascending track number, the analyzer and the caption scan. Raises
    // the source's Error (a file that cannot be opened, a source kind this
    // build cannot read); the graph then stays empty.
    void BuildGraph() override;

    std::string source;
    std::map<int, quarlo::AMix> mixes;
};

// A plain decode, slice and encode chain over the same kinds of source, for
// trying components by hand: nothing in the library makes one.
class TestGraph : public Graph {
public:
    explicit TestGraph(char const* source);
    ~TestGraph() override;

    // Source, audio decoder, sync, caption export, video decoder, rotation,
    // trimmer, slicer, Opus and video encoders and the slice writer. Raises
    // as FileAnalyzerGraph::BuildGraph does.
    void BuildGraph() override;

    std::string source;
};
