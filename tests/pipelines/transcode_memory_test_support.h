// Real slices for the in-memory transcode tests: a media file made by the
// ffmpeg tool, read by the media-file demuxer, cut into windows by the
// slicing component and written by the slice writer, all in one graph; and
// ffprobe's view of the outputs written back to files.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "captions/transcode_command.h"
#include "core/mem.h"
#include "ffdemux_test_support.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "pipelines/graph_chain.h"
#include "slicing/dralox2.h"
#include "slicing/ssreader.h"
#include "slicing/sswriter.h"
#include "support/ffmpeg_view.h"
#include "support/run_program.h"

namespace tmtest {

// Keeps the bytes of every slice that passes.
class SliceKeeper : public QuarloComponent {
public:
    explicit SliceKeeper(std::vector<std::vector<uint8_t>>& out) : QuarloComponent("SliceKeeper"), out_(out) {}
    void Consume(GraphMessage* m) override {
        if (m->slice) {
            unsigned char* p = m->slice->AllData();
            out_.emplace_back(p, p + m->slice->totalBytes);
            QuarloFree(p);
        }
        Put(m);
    }

private:
    std::vector<std::vector<uint8_t>>& out_;
};

// The slices of a media file (whole windows of 4 s).
inline std::vector<std::vector<uint8_t>> slices_of(std::string const& source, int audioTracks = 1) {
    std::vector<std::vector<uint8_t>> out;
    quarlo::GenericGraph g("SliceMaker");
    g.AddComponent(quarlo::MakeFileJobSource(source).release(), 10);
    g.AddComponent(new Dralox2(), 10);
    g.AddComponent(new SSWriter(), 10);
    g.AddComponent(new SliceKeeper(out), 10);
    g.SetStr("filename", source.c_str());
    g.SetInt("audioTracks", (1 << audioTracks) - 1);  // a mask of the tracks to keep
    g.Run();
    EXPECT_TRUE(g.Wait(120000));
    EXPECT_FALSE(g.has_errors());
    return out;
}

// An MPEG-TS 640x360 H.264 clip (Annex B, as the engine's encoder writes it) at 25 fps (or rate) with a key frame about every
// second and one or more stereo AAC tracks; made once per build.
inline std::string clip(int audioTracks = 1, char const* size = "640x360", std::string const& extra = "",
                        char const* rate = "25") {
    std::string args = std::string("-f lavfi -i testsrc2=size=") + size + ":rate=" + rate + ":duration=9 ";
    std::string maps = "-map 0:v";
    for (int a = 0; a < audioTracks; ++a) {
        args += "-f lavfi -i sine=frequency=" + std::to_string(440 + 220 * a) + ":sample_rate=48000:duration=9 ";
        maps += " -map " + std::to_string(a + 1) + ":a";
    }
    args += maps + " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k" + extra;
    return ffdemux_test::media("tm_clip_" + std::to_string(audioTracks) + "_" + size + ".ts", args);
}

// The first complete slice of clip(audioTracks, size), made once per process
// for each pair.
inline std::vector<uint8_t> const& first_slice(int audioTracks = 1, char const* size = "640x360") {
    static std::map<std::string, std::vector<uint8_t>> cache;
    std::string const key = std::to_string(audioTracks) + size;
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto all = slices_of(clip(audioTracks, size), audioTracks);
        EXPECT_FALSE(all.empty());
        it = cache.emplace(key, all.empty() ? std::vector<uint8_t>() : all.front()).first;
    }
    return it->second;
}

// The slices of a 23.976 fps clip (24000/1001), made once per process: a
// window after the first starts between two pictures. Every picture is a
// key frame, so that each slice decodes from its first picture on, as the
// engine's own slices do.
inline std::vector<std::vector<uint8_t>> const& ntsc_slices() {
    static std::vector<std::vector<uint8_t>> const slices = slices_of(clip(1, "320x180", " -g 1", "24000/1001"));
    return slices;
}

// Counts the video frames of a slice.
class FrameCounter : public SSReader {
public:
    using SSReader::SSReader;
    void Put(GraphMessage* m) override {
        if (m->frame && m->vi && m->frame->mediaIndex == m->vi->mediaIndex) ++video;
        m->Decref();
    }
    int video = 0;
};

inline int video_frames(std::vector<uint8_t> const& slice) {
    MediaIndexProvider provider(&log);
    FrameCounter r(provider, slice.data(), slice.size(), "FrameCounter");
    r.Main();
    return r.video;
}

// The first slice of a clip made with extra ffmpeg output options.
inline std::vector<uint8_t> first_slice_of(int audioTracks, char const* size, std::string const& extra) {
    auto all = slices_of(clip(audioTracks, size, extra), audioTracks);
    return all.empty() ? std::vector<uint8_t>() : all.front();
}

// Writes bytes to a file in the build's media folder and returns its path.
inline std::string write_out(std::string const& name, uint8_t const* data, size_t size) {
    std::string const path = ffdemux_test::media_dir().path(name + "-" + std::to_string(getpid()));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    return path;
}

// ffprobe's stream lines "codec,width,height,frames" of a file, one per
// stream, counting the frames decoded ("codec,frames" for a stream without
// a picture size). Read in this process as ffprobe reads it (see
// support/ffmpeg_view.h): a start of ffprobe costs more CPU than these
// small files. Only clear media comes here: FFmpeg's MP4 reader keeps the
// AES context of a 'cbcs' file it decrypted past its close.
inline std::string probe_streams(std::string const& path) {
    Json::Value const view = ffview::read(path, true);
    if (!view.isMember("streams")) return "ffprobe failed: " + path;
    std::string out;
    for (auto const& s : view["streams"]) {
        out += s["codec_name"].asString() + ",";
        if (s.isMember("width")) out += std::to_string(s["width"].asInt()) + "," + std::to_string(s["height"].asInt()) + ",";
        out += (s.isMember("nb_read_frames") ? s["nb_read_frames"].asString() : "N/A") + "\n";
    }
    return out;
}

// A zeroed request over slice with profile.
inline void init_command(TranscodeCommand& cmd, std::vector<uint8_t> const& slice, char const* profile) {
    memset(&cmd, 0, sizeof cmd);
    cmd.input = slice.data();
    cmd.inputLen = static_cast<int32_t>(slice.size());
    cmd.profile = profile;
    snprintf(cmd.assetID, sizeof cmd.assetID, "asset");
    for (int k = 0; k < 16; ++k) memset(cmd.FPkeys[k], k + 1, 16);
}

}  // namespace tmtest
