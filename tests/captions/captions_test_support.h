// Helpers of the caption tests: a scratch folder, and the packets that
// FFmpeg's demuxers read from a caption file (times and payload bytes), by
// ffprobe or in this process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/utils.h"
#include "support/ffmpeg_view.h"
#include "support/scratch_dir.h"

namespace captions_test {

struct Scratch : quarlo_test::ScratchDir {
    Scratch() : quarlo_test::ScratchDir("vusk_captions") {}
};

inline std::string read_text(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Packet {
    double pts = 0;
    double duration = 0;
    std::string text;
    std::string side_data;  // the WebVTT cue settings
};

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The packets ffprobe reads from a file with the given demuxer.
inline std::vector<Packet> probe(std::string const& format, std::string const& path) {
    std::string out;
    int rc = runCommand({"ffprobe", "-v", "error", "-f", format, "-show_packets", "-show_data", path}, &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<Packet> packets;
    std::istringstream in(out);
    std::string l;
    bool side = false;
    while (std::getline(in, l)) {
        if (l == "[PACKET]") packets.emplace_back();
        if (l == "[SIDE_DATA]") side = true;
        if (l == "[/SIDE_DATA]") side = false;
        if (packets.empty()) continue;
        Packet& p = packets.back();
        std::string& data = side ? p.side_data : p.text;
        if (quarlo::starts_with(l, "pts_time=")) p.pts = std::atof(l.c_str() + 9);
        if (quarlo::starts_with(l, "duration_time=")) p.duration = std::atof(l.c_str() + 14);
        // "00000000: 4869 210a   Hi!." : hex pairs up to the double blank.
        if (l.size() > 10 && l[8] == ':' && hex_digit(l[0]) >= 0) {
            for (size_t i = 10; i + 1 < l.size() && l[i] != ' ';) {
                data += static_cast<char>(hex_digit(l[i]) * 16 + hex_digit(l[i + 1]));
                i += 2;
                if (i < l.size() && l[i] == ' ' && i + 1 < l.size() && l[i + 1] != ' ') ++i;
            }
        }
    }
    return packets;
}

// The same packets read by FFmpeg's demuxer in this process, as ffprobe opens
// and reads the file (a start of ffprobe costs far more CPU than these small
// files): times as ffprobe prints them ("%f" seconds), the payload, and the
// bytes of the packet's side data. Empty, with a failure, when FFmpeg cannot
// read the file.
inline std::vector<Packet> read_packets(std::string const& format, std::string const& path) {
    std::vector<Packet> packets;
    auto const input = ffview::open_as_ffprobe(path, {}, format.c_str());
    EXPECT_NE(input, nullptr) << "FFmpeg's " << format << " demuxer cannot read " << path;
    if (!input) return packets;
    std::unique_ptr<AVPacket, ffview::PacketFree> pkt(av_packet_alloc());
    int ret = 0;
    while ((ret = av_read_frame(input.get(), pkt.get())) >= 0) {
        AVRational const tb = input->streams[pkt->stream_index]->time_base;
        Packet& p = packets.emplace_back();
        if (pkt->pts != AV_NOPTS_VALUE) p.pts = std::atof(ffview::seconds_text(pkt->pts, tb).c_str());
        if (pkt->duration != 0) p.duration = std::atof(ffview::seconds_text(pkt->duration, tb).c_str());
        p.text.assign(reinterpret_cast<char const*>(pkt->data), static_cast<size_t>(pkt->size));
        for (int i = 0; i < pkt->side_data_elems; ++i) {
            p.side_data.append(reinterpret_cast<char const*>(pkt->side_data[i].data), pkt->side_data[i].size);
        }
        av_packet_unref(pkt.get());
    }
    EXPECT_EQ(ret, AVERROR_EOF) << path;
    return packets;
}

// Without carriage returns and trailing line feeds.
inline std::string without_cr(std::string const& s) {
    std::string out;
    for (char c : s) {
        if (c != '\r') out += c;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace captions_test
