// The offline tools: a poster from a media file, a local media file cut into
// slice containers in a folder, and one slice container rebuilt from its
// source files and WebVTT texts. Each builds one graph, runs it on the
// caller's thread to its end and reports 0 (no graph error) or 1.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "graph/graph.h"

struct PosterCommand;
class APAudioCodecInfo;
class APFrame;
class APTimeMarker;
class APVideoCodecInfo;

// Writes each slice message's whole container to a file: "outDir"/%08X.ss
// (or %08X.ss in the working folder without "outDir"), numbered from 0 per
// graph, or always the one name "ss_filename" when that is set. Names never
// come from the media. A file that cannot be written is removed and fails
// the graph ("Unable to open: %s", "Failed to write: %s").
class LocalFileSliceOut : public QuarloComponent {
public:
    explicit LocalFileSliceOut(char const* name = "Mux");
    void SetStr(char const* key, char const* value) override;
    void Consume(GraphMessage* m) override;

private:
    std::string outDir_;
    std::string fileName_;
    int counter_ = 0;
};

// Cuts each audio frame that starts with an ADTS header to the frame length
// the header gives (0 empties it); passes every message on.
class ADTSTruncatorComponent : public QuarloComponent {
public:
    explicit ADTSTruncatorComponent(char const* name = "Logger");
    void Consume(GraphMessage* m) override;
};

// Gives a rebuilt slice whose sources carry no video the video track its ray
// summary describes ("hevc", "w", "h"): at the end, when no video codec info
// came, one message with that description on media index 1 and an empty
// frame at the first audio frame's pts.
class InjectVideoCodecInfo : public QuarloComponent {
public:
    InjectVideoCodecInfo(Json::Value raySummary, char const* name = "InjectVideoCodecInfo");
    void Consume(GraphMessage* m) override;
    void Cleanup() override;

private:
    Json::Value summary_;
    std::shared_ptr<APTimeMarker> tm_;
    std::shared_ptr<APVideoCodecInfo> vi_;
    std::shared_ptr<APAudioCodecInfo> ai_;
    std::shared_ptr<APFrame> audio_;
};

class PosterGraph : public Graph {
public:
    explicit PosterGraph(PosterCommand* command);
    ~PosterGraph() override;
    void BuildGraph() override;

private:
    PosterCommand* command_;
};

class LocalFileGraph : public Graph {
public:
    LocalFileGraph();
    ~LocalFileGraph() override;
    void BuildGraph() override;
};

class LocalFileGraph2 : public Graph {
public:
    LocalFileGraph2();
    ~LocalFileGraph2() override;
    void BuildGraph() override;
};

// The sources open in the constructor (an unreadable one raises Error); the
// subtitle documents are queued before the graph runs.
class ReassembleSliceGraph : public quarlo::GenericGraph {
public:
    ReassembleSliceGraph(Json::Value sourceInfo, char const* ssFilename, int slice);
    ~ReassembleSliceGraph() override;

private:
    Queue* sourceQ_ = nullptr;  // shared by every demuxer; owned by the graph's components
};

namespace quarlo {

// The settings LocalFileSlice gives its graph: trims count 4-second slices
// and are set only when above 0; null texts are not sent.
void ApplyLocalFileSliceSettings(Graph& g, char const* filename, char const* profile, char const* outDir,
                                 int trimStart, int trimDuration, char const* ttmlFile);
void ApplyLocalFileSlice2Settings(Graph& g, char const* filename, char const* profile, char const* outDir,
                                  int ptsLimitStart, int ptsLimitEnd);

// The tools themselves (the exported calls add the process set-up and the
// log level): 0 when the graph ran without error, else 1 with a log line.
// The poster also fails for a size not above 0 and when no picture was made.
int RunPosterTool(PosterCommand* command);
int RunLocalFileSlice(char const* filename, char const* profile, char const* outDir, int trimStart,
                      int trimDuration, char const* ttmlFile);
int RunLocalFileSlice2(char const* filename, char const* profile, char const* outDir, int ptsLimitStart,
                       int ptsLimitEnd);
int RunReassembleSlice(char const* sourceInfo, char const* ssFilename, int slice);

}  // namespace quarlo
