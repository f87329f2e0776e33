/*
 * Does four one-shot jobs on files: making a poster picture, slicing a file in two different ways,
 * and rebuilding one slice from several sources. A job builds a graph, hands it its settings once
 * the components are in place, runs it to its end and returns 0, or 1 after logging what went
 * wrong. Media flows through the components in the order they were added; in the slicing and
 * rebuilding graphs the slice writer comes next to last and a file sink last. Failures come back
 * two ways, as errors the graph collected while running and as exceptions, and both end in the
 * same return value.
 */
#include "pipelines/local_slice_tools.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <json/reader.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "captions/caption_scan.h"
#include "captions/ttml_converter.h"
#include "codecs/aenc_component.h"
#include "codecs/audio_decoder_component.h"
#include "codecs/dolby_decoder.h"
#include "codecs/video_decoder_component.h"
#include "codecs/video_encoder_component.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/utils.h"
#include "graph/avfiltergraph.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "graph/tracksync.h"
#include "media/aplofile.h"
#include "pipelines/ffdemux.h"
#include "pipelines/graph_chain.h"
#include "pipelines/vtt_slice_parser.h"
#include "slicing/dralox2.h"
#include "slicing/recreateslice.h"
#include "slicing/sswriter.h"
#include "slicing/trimmer.h"
#include "streams/adtsout.h"
#include "video/poster.h"
#include "video/rotate.h"

namespace {

// Trims of the local slicing tool count slices of this many milliseconds.
constexpr long long kLocalSliceMs = 4000;
// A rebuilt slice's video track is announced on this index.
constexpr int kLocalVideoIndex = 1;

// Callers read the graph's errors, and whatever its components found, only after this returns.
void local_tool_run(Graph& g) {
    g.Run();
    g.Wait(0);
}

// Whether the file's video carries CEA-608/708 captions, found as the file
// job's analysis finds them: its packets read once, nothing decoded. The
// demuxer extracts them only when told (a caption track that never gets a
// caption would hold the rest back), as the file job tells its own.
bool local_file_has_captions(char const* filename) {
    quarlo::GenericGraph g("CaptionScan");
    g.AddComponent(new FFDemux("Demux"), 10);
    auto* scan = new CaptionScan();
    g.AddComponent(scan, 10);
    g.SetStr("filename", filename);
    local_tool_run(g);
    // A scan that failed, gave no answer or counted zero means no captions. The scan's own errors
    // are dropped here, and the slicing run then reads the same file again and reports its own.
    long long found = 0;
    return !g.has_errors() && scan->QueryInt("foundCaptions", found) && found != 0;
}

}  // namespace

// ---------------------------------------------------------------- LocalFileSliceOut

LocalFileSliceOut::LocalFileSliceOut(char const* name) : QuarloComponent(name) {}

// Takes the keys the tools set on their graphs; other keys and null values change nothing. An
// empty "ss_filename" switches back to numbered names.
void LocalFileSliceOut::SetStr(char const* key, char const* value) {
    if (key == nullptr || value == nullptr) return;
    if (std::strcmp(key, "outDir") == 0) {
        outDir_ = value;
    } else if (std::strcmp(key, "ss_filename") == 0) {
        fileName_ = value;
    }
}

// Writes each slice to a file and passes the message on; messages without a slice go straight
// through and use up no number. The message is held by reference until Put takes it over, so
// leaving through QZ_FAIL does not strand it.
void LocalFileSliceOut::Consume(GraphMessage* m) {
    quarlo::AutoRef<GraphMessage> held;
    held.adopt(m);
    if (!m->slice) {
        Put(held.release());
        return;
    }
    // The number is eight upper-case hex digits: a counter_ of 26 gives 0000001A.ss, or
    // out/0000001A.ss when outDir_ is "out".
    std::string name = outDir_.empty() ? qz_strfmt("%08X.ss", static_cast<unsigned>(counter_))
                                       : qz_strfmt("%s/%08X.ss", outDir_.c_str(), static_cast<unsigned>(counter_));
    ++counter_;
    // A fixed name replaces the whole path, outDir_ included. Every slice then opens the same file
    // with "wb", so with several slices the last one written is what remains.
    if (!fileName_.empty()) name = fileName_;

    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) QZ_FAIL("Unable to open: %s", name.c_str());
    uint32_t const size = m->slice->totalBytes;
    // AllData hands over a buffer that has to be released here with QuarloFree. An empty slice
    // asks for none and still leaves a file of 0 bytes.
    unsigned char* all = size > 0 ? m->slice->AllData() : nullptr;
    bool ok = size == 0 || std::fwrite(all, 1, size, f) == size;
    QuarloFree(all);
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, because buffered bytes may reach the disk only now and a full disk can show up here
    // first.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        // No partial slice is left behind under the slice's name; a name that
        // is not a plain file (a device the host named) is left alone.
        struct stat st {};
        if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(name.c_str());
        QZ_FAIL("Failed to write: %s", name.c_str());
    }
    // Passed on only after the file is complete and closed, so whatever follows in the chain can
    // rely on it being there.
    Put(held.release());
}

// ---------------------------------------------------------------- ADTSTruncatorComponent

ADTSTruncatorComponent::ADTSTruncatorComponent(char const* name) : QuarloComponent(name) {}

// Cuts an audio payload down to the frame length its ADTS header states, dropping bytes that trail
// the frame: with a stated length of 371, a payload of 400 bytes keeps its first 371. Video,
// payloads under 7 bytes and audio that does not parse as ADTS pass unchanged.
void ADTSTruncatorComponent::Consume(GraphMessage* m) {
    // The fixed header needs 7 bytes; a shorter payload is no ADTS frame.
    if (m->IsAudio() && m->frame->data.size() >= 7) {
        ADTSInfo info;
        if (ParseADTS(m->frame->data.bytes(), m->frame->data.size(), &info)) {
            size_t const z = info.frameLength;
            // A stated length of 0 empties the payload, but the message itself still goes on.
            if (z == 0) {
                m->frame->data.shrink(0);
            } else if (z <= m->frame->data.size()) {
                m->frame->data.shrink(z);
            } else {
                auto const& data_ = m->frame->data.data_;
                QZ_ASSERT(data_ && z <= data_->size);
            }
        }
    }
    Put(m);
}

// ---------------------------------------------------------------- InjectVideoCodecInfo

InjectVideoCodecInfo::InjectVideoCodecInfo(Json::Value raySummary, char const* name)
    : QuarloComponent(name), summary_(std::move(raySummary)) {}

// Passes everything through and keeps the first time, video and audio information seen, plus the
// audio frame that came with the latter, for Cleanup to build on. The copies are made before Put,
// since the message is given away there.
void InjectVideoCodecInfo::Consume(GraphMessage* m) {
    if (!tm_ && m->tm) tm_ = m->tm;
    if (!vi_ && m->vi) vi_ = m->vi;
    if (!ai_ && m->IsAudio()) {
        ai_ = m->ai;
        audio_ = m->frame;
    }
    Put(m);
}

// When no message carried video information, sends one last message that announces a video track
// with an empty frame, so that the slice writer learns of the track. It relies on what Consume
// gathered, and does nothing if the sources brought video information themselves.
void InjectVideoCodecInfo::Cleanup() {
    if (vi_) return;
    // ReassembleSliceGraph notes this index as a video track when it is built; the two places have
    // to agree on kLocalVideoIndex.
    if (graph != nullptr) QZ_ASSERT(graph->tracks_.verify(kLocalVideoIndex, MediaIndexProvider::E_VIDEO_TRACK));
    // Clamps to what 16 bits hold, as a plain cast would wrap: 70000 becomes 65535 rather than
    // 4464, and -5 becomes 0. A missing or non-integer value gives 0. The object test comes first
    // because JsonCpp does not allow lookup by name on other kinds of value.
    auto dimension = [this](char const* key) {
        long long const v = summary_.isObject() && summary_[key].isIntegral() ? summary_[key].asLargestInt() : 0;
        return static_cast<uint16_t>(v < 0 ? 0 : (v > 0xFFFF ? 0xFFFF : v));
    };
    // Anything but a non-zero integer under "hevc", including a missing key, means H.264.
    bool const hevc = summary_.isObject() && summary_["hevc"].isIntegral() && summary_["hevc"].asLargestInt() != 0;
    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->mediaIndex = kLocalVideoIndex;
    vi->codecID = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    vi->width = dimension("w");
    vi->height = dimension("h");
    vi->pixelARNum = 1;
    vi->pixelARDen = 1;

    auto* m = new GraphMessage();
    m->tm = tm_;
    m->vi = vi;
    m->ai = ai_;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = kLocalVideoIndex;
    // The first audio frame's time puts the announcement on the slice's own timeline; without
    // audio it is 0.
    m->frame->pts = audio_ ? audio_->pts : 0;
    m->frame->dts = m->frame->pts;
    Put(m);
}

// FFmpeg headers that number these codecs differently stop the build here, instead of quietly
// changing the number that goes into vi->codecID.
static_assert(AV_CODEC_ID_H264 == 27 && AV_CODEC_ID_HEVC == 173, "stored codec numbers");

// ---------------------------------------------------------------- graphs

PosterGraph::PosterGraph(PosterCommand* command) : Graph("Graph"), command_(command) {}
// An exception between building and the end of the run gets here without the tool having waited,
// so the graph is brought to an end here; Abort is called only when Wait(-1) returns false.
PosterGraph::~PosterGraph() {
    if (!Wait(-1)) Abort();
}

// The poster component works on the caller's command, where RunPosterTool looks for the picture
// afterwards, so the command has to outlive the graph.
void PosterGraph::BuildGraph() {
    quarlo::GraphChain chain;
    chain.add(std::make_unique<FFDemux>("Demux"), 10);
    chain.add(std::make_unique<VideoDecoderComponent>(true, "VideoDecoder"), 10);
    chain.add(std::make_unique<PosterComponent>(command_), 10);
    chain.attach(*this);
}

LocalFileGraph::LocalFileGraph() : Graph("Graph") {}
LocalFileGraph::~LocalFileGraph() {
    if (!Wait(-1)) Abort();
}

// The order added is the order of processing. Filtering, rotation and trimming sit between the
// video decoder and the encoders, so they work on decoded pictures; the slice writer needs encoded
// tracks and comes after both encoders.
void LocalFileGraph::BuildGraph() {
    quarlo::GraphChain chain;
    chain.add(std::make_unique<FFDemux>("Demux"), 10);
    chain.add(std::make_unique<DolbyDecoderComponent>(false, "DolbyDecoder"), 5);
    chain.add(std::make_unique<AudioDecoderComponent>(true, "AudioValidator"), 10);
    chain.add(std::make_unique<TrackSync>("Sync"), 1);
    chain.add(std::make_unique<TTMLConverter>(), 10);
    chain.add(std::make_unique<VideoDecoderComponent>(true, "VideoDecoder"), 10);
    chain.add(std::make_unique<AVFilterGraphComponent>("AVFilterGraphComponent"), 10);
    chain.add(std::make_unique<Rotate>(), 10);
    chain.add(std::make_unique<TrimmerComponent>(), 10);
    chain.add(std::make_unique<AudioEncoderComponent>(AV_CODEC_ID_EAC3, -1, true, "AudioEncoder"), 10);
    chain.add(std::make_unique<Dralox2>(), 10);
    chain.add(std::make_unique<VideoEncoderComponent>(-1, -1, false, "VideoEncoder"), 10);
    chain.add(std::make_unique<SSWriter>(), 10);
    chain.add(std::make_unique<LocalFileSliceOut>("Mux"), 1);
    chain.attach(*this);
}

LocalFileGraph2::LocalFileGraph2() : Graph("Graph") {}
LocalFileGraph2::~LocalFileGraph2() {
    if (!Wait(-1)) Abort();
}

// Makes the slice from one pts window set on the truncator, without the track synchronisation,
// trimmer, Dralox2 and audio encoder of LocalFileGraph. As no encoder renews the audio, ADTS
// payloads are cut to their frame length just before the slice writer; that component runs under
// the name "Logger".
void LocalFileGraph2::BuildGraph() {
    quarlo::GraphChain chain;
    chain.add(std::make_unique<FFDemux>("Demux"), 10);
    chain.add(std::make_unique<AudioDecoderComponent>(true, "AudioValidator"), 10);
    chain.add(std::make_unique<TTMLConverter>(), 10);
    chain.add(std::make_unique<VideoDecoderComponent>(true, "VideoDecoder"), 10);
    chain.add(std::make_unique<TruncatorComponent>(), 10);
    chain.add(std::make_unique<Rotate>(), 10);
    chain.add(std::make_unique<VideoEncoderComponent>(-1, -1, false, "VideoEncoder"), 10);
    chain.add(std::make_unique<ADTSTruncatorComponent>("Logger"), 10);
    chain.add(std::make_unique<SSWriter>(), 10);
    chain.add(std::make_unique<LocalFileSliceOut>("Mux"), 1);
    chain.attach(*this);
}

// Sets up the whole graph in the constructor, so no BuildGraph call is needed before running it.
// All demuxers and subtitle documents feed one queue, which RecreateSlice reads. sourceInfo must
// be a JSON object, and "sources" a non-empty array whose entries each have a string "filename".
ReassembleSliceGraph::ReassembleSliceGraph(Json::Value sourceInfo, char const* ssFilename, int slice)
    : quarlo::GenericGraph("ReassembleSlice") {
    FFDemux* primary = nullptr;
    Json::Value const& sources = sourceInfo["sources"];
    if (!sources.isArray() || sources.empty()) QZ_FAIL("ReassembleSlice: no \"sources\"");
    for (Json::Value const& source : sources) {
        if (!source.isObject() || !source["filename"].isString()) QZ_FAIL("ReassembleSlice: a source without \"filename\"");
        std::string const file = source["filename"].asString();
        auto* demux = new FFDemux(file.c_str());
        // The first demuxer is added while sourceQ_ is still null, and the queue AddComponent
        // returns is kept; later demuxers are given that queue and so write into the same one.
        Queue* out = AddComponent(demux, -1, new Queue(-1), sourceQ_);
        if (sourceQ_ == nullptr) sourceQ_ = out;
        // Has to come before the code below, which already reads the demuxer's input and start
        // time.
        demux->SetStr("filename", file.c_str());
        if (primary == nullptr) {
            primary = demux;
            QZ_ASSERT(primary->input);
            tracks_.note(kLocalVideoIndex, MediaIndexProvider::E_VIDEO_TRACK);
            demux->SetReservedVideoTrackMediaIndex(kLocalVideoIndex);
        } else if (demux->GetTimeOffset().base() == 0 && primary->input != nullptr) {
            // Every source shares the first one's timeline.
            demux->SetTimeOffset(primary->GetStartTime());
        }
    }

    Json::Value const& subtitles = sourceInfo["subtitles"];
    if (subtitles.isObject()) {
        // Each member name is the media index of a subtitle track, and its value the list of that
        // track's VTT documents: the name "3" notes track 3. Their cues go into the shared queue
        // here, before the graph runs. A name outside the index range is logged and skipped, and
        // the other tracks still go in.
        for (auto const& key : subtitles.getMemberNames()) {
            long long const index = quarlo::to_scalar<long long>(key.c_str());
            if (index < 0 || index >= MediaIndexProvider::kMaxIndices) {
                elog("ReassembleSlice: subtitle track %s has no media index", key.c_str());
                continue;
            }
            tracks_.note(static_cast<int>(index), MediaIndexProvider::E_SUBTITLE_TRACK);
            for (Json::Value const& doc : subtitles[key]) {
                bool const ok = doc.isString() && parse_vtt(doc.asString(), static_cast<int>(index), *sourceQ_);
                QZ_ASSERT(ok);
                if (!ok) break;
            }
        }
    }

    // Reads the shared queue explicitly; the components added after it name no queue and continue
    // from the one before them.
    AddComponent(new RecreateSlice(slice, "RecreateSlice"), 10, sourceQ_);
    Json::Value const& summary = sourceInfo["ray_summary"];
    // A summary that does not mention "hasVideo" counts as having video; only a stated 0 leaves
    // the announcement out. Without a summary object there is nothing to announce from, so none is
    // added.
    if (summary.isObject() && summary.get("hasVideo", 1).asLargestInt() != 0) {
        AddComponent(new InjectVideoCodecInfo(summary, "InjectVideoCodecInfo"), 10);
    }
    AddComponent(new SSWriter(), 10);
    AddComponent(new LocalFileSliceOut("LocalFileSliceOut"), 1);
    // Without a name the sink falls back to its numbered one.
    if (ssFilename != nullptr) SetStr("ss_filename", ssFilename);
}

ReassembleSliceGraph::~ReassembleSliceGraph() {
    if (!Wait(-1)) Abort();
}

namespace quarlo {

// Null strings and trims of 0 or less are not set at all, which leaves the components at their
// defaults.
void ApplyLocalFileSliceSettings(Graph& g, char const* filename, char const* profile, char const* outDir,
                                 int trimStart, int trimDuration, char const* ttmlFile) {
    if (filename != nullptr) g.SetStr("filename", filename);
    if (profile != nullptr) g.SetStr("profileStr", profile);
    if (outDir != nullptr) g.SetStr("outDir", outDir);
    // Slices become milliseconds: a trimStart of 3 is 12000. kLocalSliceMs is a long long, so the
    // product is 64 bits wide and a count of 600000, which makes 2400000000, does not overflow an
    // int.
    if (trimStart > 0) g.SetInt("trimStart", trimStart * kLocalSliceMs);
    if (trimDuration > 0) g.SetInt("trimDur", trimDuration * kLocalSliceMs);
    // Kept for hosts that pass it; the converter reads its files from "ttml_files".
    if (ttmlFile != nullptr) g.SetStr("ttml_file", ttmlFile);
}

// Unlike the trims above, the limits are passed on as they are, not counted in slices.
void ApplyLocalFileSlice2Settings(Graph& g, char const* filename, char const* profile, char const* outDir,
                                  int ptsLimitStart, int ptsLimitEnd) {
    if (filename != nullptr) g.SetStr("filename", filename);
    if (profile != nullptr) g.SetStr("profileStr", profile);
    if (outDir != nullptr) g.SetStr("outDir", outDir);
    if (ptsLimitStart > 0) g.SetInt("pts_limit_start", ptsLimitStart);
    if (ptsLimitEnd > 0) g.SetInt("pts_limit_end", ptsLimitEnd);
}

namespace {

// Runs a built graph to its end: 1 when it holds errors (each logged).
int local_tool_finish(Graph& g, char const* tool) {
    local_tool_run(g);
    if (!g.has_errors()) return 0;
    for (auto const& e : g.get_errors()) elog("%s failed: %s", tool, e->what());
    return 1;
}

// Runs f and turns anything it throws into a logged line and a result of 1, so no exception from f
// reaches the host. Error is thrown as a pointer, which the handler owns and must delete, and
// which the std::exception handler would not catch. A graph local to f is already destroyed when
// the message is logged.
template <class F>
int local_tool_guard(char const* tool, F&& f) {
    try {
        return f();
    } catch (Error* e) {
        elog("%s error: %s", tool, e->what());
        delete e;
    } catch (std::exception const& x) {
        elog("%s exception: %s", tool, x.what());
    } catch (...) {
        elog("%s unexpected exception", tool);
    }
    return 1;
}

}  // namespace

// Returns 0 only when the command holds a picture. The input and the size are checked before a
// graph is built.
int RunPosterTool(PosterCommand* command) {
    return local_tool_guard("GetPoster", [&] {
        if (command == nullptr || command->input == nullptr) QZ_FAIL("GetPoster: no command or no input");
        if (command->width <= 0 || command->height <= 0) {
            QZ_FAIL("GetPoster: a %dx%d poster cannot be made; width and height must be above 0", command->width,
                    command->height);
        }
        PosterGraph g(command);
        g.BuildGraph();
        g.SetStr("filename", command->input);
        if (local_tool_finish(g, "GetPoster") != 0) return 1;
        // The graph ends without a picture when the file has none at or
        // before the poster time, or it could not be made at that size.
        if (command->output == nullptr || command->outputLen <= 0) {
            elog("GetPoster failed: no picture was made of %s", command->input);
            return 1;
        }
        return 0;
    });
}

int RunLocalFileSlice(char const* filename, char const* profile, char const* outDir, int trimStart,
                      int trimDuration, char const* ttmlFile) {
    return local_tool_guard("LocalFileSlice", [&] {
        // The scan is a separate pass over the file, finished before the slicing graph exists,
        // because the demuxer has to be told about captions before it runs. Without a filename it
        // is skipped.
        bool const captions = filename != nullptr && local_file_has_captions(filename);
        LocalFileGraph g;
        g.BuildGraph();
        ApplyLocalFileSliceSettings(g, filename, profile, outDir, trimStart, trimDuration, ttmlFile);
        if (captions) g.SetInt("mp2captions", 1);
        return local_tool_finish(g, "LocalFileSlice");
    });
}

int RunLocalFileSlice2(char const* filename, char const* profile, char const* outDir, int ptsLimitStart,
                       int ptsLimitEnd) {
    return local_tool_guard("LocalFileSlice2", [&] {
        // The truncator's marker is the slice's window: without both limits
        // it stays unset and no slice can be sized from it.
        if (ptsLimitStart <= 0 || ptsLimitEnd <= 0) {
            QZ_FAIL("LocalFileSlice2 needs pts limits above 0 (start %d, end %d)", ptsLimitStart, ptsLimitEnd);
        }
        // Nor can it from limits that leave no time between them: the marker
        // would end at or before its start.
        if (ptsLimitEnd <= ptsLimitStart) {
            QZ_FAIL("LocalFileSlice2 needs a pts limit end after its start (start %d, end %d)", ptsLimitStart,
                    ptsLimitEnd);
        }
        // Reached only with usable limits, so a refused call, such as start 5000 and end 5000,
        // does not read the file at all.
        bool const captions = filename != nullptr && local_file_has_captions(filename);
        LocalFileGraph2 g;
        g.BuildGraph();
        ApplyLocalFileSlice2Settings(g, filename, profile, outDir, ptsLimitStart, ptsLimitEnd);
        if (captions) g.SetInt("mp2captions", 1);
        return local_tool_finish(g, "LocalFileSlice2");
    });
}

// Returns 1 for text that is not a JSON object, since the graph's constructor looks members up by
// name. A null sourceInfo is treated as empty text, which gives both the parser and the log a
// valid string.
int RunReassembleSlice(char const* sourceInfo, char const* ssFilename, int slice) {
    Json::Value info;
    char const* text = sourceInfo != nullptr ? sourceInfo : "";
    if (!quarlo::parse_json_text(text, info) || !info.isObject()) {
        elog("Failed to parse source info: %s", text);
        return 1;
    }
    return local_tool_guard("ReassembleSliceGraph", [&] {
        // The constructor fails by throwing when sources are missing, so it has to run inside the
        // guard.
        ReassembleSliceGraph g(info, ssFilename, slice);
        return local_tool_finish(g, "ReassembleSlice");
    });
}

}  // namespace quarlo
