// A host's side of compressed input: media made once per process by the
// ffmpeg tool, read back with libavformat into the packets and stream
// descriptions that a host hands to the compressed-input calls.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "core/utils.h"
#include "support/scratch_dir.h"

namespace encodedtest {

struct Stream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    int codecId = 0;
    int width = 0;
    int height = 0;
    int format = -1;  // pixel or sample format
    int sampleRate = 0;
    int channels = 0;
    std::vector<uint8_t> extradata;
    AVRational timeBase{1, 1};
};

struct Packet {
    int stream = 0;
    int64_t pts = 0;  // in the stream's time base
    std::vector<uint8_t> data;
};

struct Media {
    std::vector<Stream> streams;
    std::vector<Packet> packets;
    int find(AVMediaType type) const {
        for (size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].type == type) return static_cast<int>(i);
        }
        return -1;
    }
    std::vector<Packet> of(int stream) const {
        std::vector<Packet> out;
        for (auto const& p : packets) {
            if (p.stream == stream) out.push_back(p);
        }
        return out;
    }
};

// Every packet and stream of the file at path (empty when it cannot be read).
inline Media read_media(std::string const& path) {
    Media media;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return media;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            AVCodecParameters const* par = ctx->streams[i]->codecpar;
            Stream s;
            s.type = par->codec_type;
            s.codecId = par->codec_id;
            s.width = par->width;
            s.height = par->height;
            s.format = par->format;
            s.sampleRate = par->sample_rate;
            s.channels = par->ch_layout.nb_channels;
            s.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            s.timeBase = ctx->streams[i]->time_base;
            media.streams.push_back(s);
        }
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ctx, pkt) >= 0) {
            media.packets.push_back(Packet{pkt->stream_index, pkt->pts, std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return media;
}

// The files of the compressed-input tests, made by one ffmpeg start per
// process: "av.mp4" (H.264 160x90 with B-frames at 30 fps, stereo AAC at
// 48 kHz, 12 s), "still.mp4" (H.264 without B-frames, 1 s) and "eight.flac"
// (eight channels in frames of 65535 samples, 2 s). "" when ffmpeg failed.
inline std::string const& media_dir() {
    static quarlo_test::ScratchDir const dir("vusk_api_encoded");
    static std::string const path = [] {
        int const status = runCommand(
            {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=160x90:rate=30:duration=12", "-f", "lavfi", "-i",
             "sine=sample_rate=48000:duration=12", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset",
             "veryfast", "-bf", "2", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
             dir.path("av.mp4"), "-map", "0:v", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
             "-pix_fmt", "yuv420p", dir.path("still.mp4"), "-map", "1:a", "-t", "2", "-ac", "8", "-c:a", "flac",
             "-frame_size", "65535", dir.path("eight.flac")});
        return status == 0 ? dir.path("") : std::string();
    }();
    return path;
}

}  // namespace encodedtest
