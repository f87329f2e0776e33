// FFmpeg's view of a media file, read in the test's own process the way
// ffprobe reads it.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace ffview {

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

inline std::string seconds_text(int64_t ts, AVRational tb) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(ts) * av_q2d(tb));
    return text;
}

// A time base or rate as ffprobe prints it ("1/90000").
inline std::string ratio_text(AVRational r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

// ffprobe's codec_name of a stream.
inline std::string codec_name(AVCodecParameters const* par) {
    AVCodecDescriptor const* d = avcodec_descriptor_get(par->codec_id);
    return d != nullptr ? d->name : "unknown";
}

// ffprobe's profile of a stream: its name, else its number, else "unknown".
inline std::string profile_text(AVCodecParameters const* par) {
    if (char const* name = avcodec_profile_name(par->codec_id, par->profile)) return name;
    return par->profile != FF_PROFILE_UNKNOWN ? std::to_string(par->profile) : "unknown";
}

// A file opened and its streams found the way ffprobe opens one
// (formatOptions as its own options for the input, format as its -f); null
// when FFmpeg cannot.
inline std::unique_ptr<AVFormatContext, InputClose> open_as_ffprobe(
    std::string const& path, std::vector<std::pair<std::string, std::string>> const& formatOptions = {},
    char const* format = nullptr) {
    AVInputFormat const* demuxer = nullptr;
    if (format != nullptr && (demuxer = av_find_input_format(format)) == nullptr) return nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "1", 0);  // as ffprobe opens a file
    for (auto const& [key, value] : formatOptions) av_dict_set(&options, key.c_str(), value.c_str(), 0);
    AVFormatContext* opened = nullptr;
    int const status = avformat_open_input(&opened, path.c_str(), demuxer, &options);
    av_dict_free(&options);
    if (status < 0) return nullptr;
    std::unique_ptr<AVFormatContext, InputClose> input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
    return input;
}

// What ffprobe -of json shows of a file with "-show_entries
// format=start_time,format_name:stream=index,codec_type,codec_name,width,
// height,nb_read_frames,nb_read_packets,start_time,sample_rate,channels,
// (and of each program the indices of its streams)
// time_base:packet=stream_index,pts_time,duration_time,pos,data:frame=stream_index,
// best_effort_timestamp_time,nb_samples,pkt_duration_time" (with -count_frames when decode is set, and
// packets and their first bytes of the first audio stream alone when
// firstAudio is; formatOptions as ffprobe's own options for the input, such
// as decryption_key), made by FFmpeg's own libraries the way ffprobe reads a
// file: a start of ffprobe costs far more CPU than reading these small
// files (most of it the dynamic linker binding its 200 libraries).
// Times are printed as ffprobe prints them ("%f"); a field ffprobe gives as
// N/A (a duration of 0 among them) is left out, as ffprobe's JSON leaves it
// out.
inline Json::Value read(std::string const& path, bool decode, bool firstAudio = false,
                        std::vector<std::pair<std::string, std::string>> const& formatOptions = {}) {
    Json::Value root(Json::objectValue);
    auto const input = open_as_ffprobe(path, formatOptions);
    if (!input) return root;
    unsigned const n = input->nb_streams;
    int selected = -1;  // the only stream shown, or all
    if (firstAudio) {
        for (unsigned i = 0; i < n && selected < 0; ++i) {
            if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) selected = static_cast<int>(i);
        }
        if (selected < 0) return root;
    }
    std::vector<std::unique_ptr<AVCodecContext, CodecFree>> decoders(n);
    std::vector<long long> decoded(n, 0);
    std::vector<long long> packets(n, 0);
    for (unsigned i = 0; i < n && decode; ++i) {
        AVStream const* st = input->streams[i];
        AVCodec const* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (codec == nullptr) continue;
        std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
        if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return root;
        ctx->pkt_timebase = st->time_base;
        if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return root;
        decoders[i] = std::move(ctx);
    }
    Json::Value& list = root[firstAudio ? "packets" : "packets_and_frames"];
    list = Json::Value(Json::arrayValue);
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    // One step of ffprobe's decoding of a packet (an empty one drains the
    // decoder): a frame received is shown; false once there is no more.
    auto const step = [&](bool& fresh) {
        int const index = pkt->stream_index;
        AVCodecContext* ctx = decoders[static_cast<size_t>(index)].get();
        AVMediaType const type = input->streams[index]->codecpar->codec_type;
        if (ctx == nullptr || (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)) return false;
        int ret = 0;
        if (fresh) {
            ret = avcodec_send_packet(ctx, pkt.get());
            if (ret == AVERROR(EAGAIN)) {
                ret = 0;
            } else if (ret >= 0 || ret == AVERROR_EOF) {
                ret = 0;
                fresh = false;
            }
        }
        if (ret >= 0) ret = avcodec_receive_frame(ctx, frame.get());
        if (ret < 0) return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? fresh : false;
        ++decoded[static_cast<size_t>(index)];
        AVStream const* st = input->streams[index];
        Json::Value f(Json::objectValue);
        f["type"] = "frame";
        f["stream_index"] = index;
        if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
            f["best_effort_timestamp_time"] = seconds_text(frame->best_effort_timestamp, st->time_base);
        }
        if (frame->pkt_duration > 0) {
            f["pkt_duration_time"] = seconds_text(frame->pkt_duration, st->time_base);
        }
        if (type == AVMEDIA_TYPE_AUDIO) f["nb_samples"] = frame->nb_samples;
        list.append(f);
        av_frame_unref(frame.get());
        return true;
    };
    while (av_read_frame(input.get(), pkt.get()) >= 0) {
        // A stream that appears while the file is read (a segment of a
        // playlist that holds more than the first did) is not shown, as
        // ffprobe selects its streams when it opens the file.
        if (static_cast<unsigned>(pkt->stream_index) >= n) {
            av_packet_unref(pkt.get());
            continue;
        }
        AVStream const* st = input->streams[pkt->stream_index];
        ++packets[static_cast<size_t>(pkt->stream_index)];
        if (selected < 0 || pkt->stream_index == selected) {
            Json::Value p(Json::objectValue);
            if (!firstAudio) p["type"] = "packet";
            p["stream_index"] = pkt->stream_index;
            if (pkt->pts != AV_NOPTS_VALUE) p["pts_time"] = seconds_text(pkt->pts, st->time_base);
            if (pkt->duration > 0) p["duration_time"] = seconds_text(pkt->duration, st->time_base);
            if (firstAudio) {
                if (pkt->pos >= 0) p["pos"] = std::to_string(pkt->pos);
                // The first line of ffprobe's hex dump: "00000000: fff1 5040 ...".
                char line[64] = "00000000:";
                for (int b = 0; b < std::min(pkt->size, 4); ++b) {
                    std::snprintf(line + std::strlen(line), sizeof line - std::strlen(line), b % 2 == 0 ? " %02x" : "%02x",
                                  pkt->data[b]);
                }
                p["data"] = line;
            }
            list.append(p);
            for (bool fresh = true; decode && step(fresh);) {
            }
        }
        av_packet_unref(pkt.get());
    }
    for (unsigned i = 0; i < n && decode; ++i) {
        pkt->stream_index = static_cast<int>(i);
        for (bool fresh = true; step(fresh);) {
        }
        if (decoders[i]) avcodec_flush_buffers(decoders[i].get());
    }
    if (firstAudio) return root;
    root["format"]["format_name"] = input->iformat->name;
    if (input->start_time != AV_NOPTS_VALUE) root["format"]["start_time"] = seconds_text(input->start_time, AV_TIME_BASE_Q);
    root["streams"] = Json::Value(Json::arrayValue);
    for (unsigned i = 0; i < n; ++i) {
        AVStream const* st = input->streams[i];
        AVCodecParameters const* par = st->codecpar;
        Json::Value s(Json::objectValue);
        s["index"] = static_cast<int>(i);
        s["codec_name"] = codec_name(par);
        char const* type = av_get_media_type_string(par->codec_type);
        s["codec_type"] = type != nullptr ? type : "unknown";
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            s["width"] = par->width;
            s["height"] = par->height;
        }
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            s["sample_rate"] = std::to_string(par->sample_rate);
            s["channels"] = par->ch_layout.nb_channels;
        }
        s["time_base"] = ratio_text(st->time_base);
        if (st->start_time != AV_NOPTS_VALUE) s["start_time"] = seconds_text(st->start_time, st->time_base);
        if (decoders[i]) s["nb_read_frames"] = std::to_string(decoded[i]);  // N/A without a decoder
        s["nb_read_packets"] = std::to_string(packets[i]);
        root["streams"].append(s);
    }
    // Each program's streams, by index, in its own order.
    root["programs"] = Json::Value(Json::arrayValue);
    for (unsigned p = 0; p < input->nb_programs; ++p) {
        Json::Value& streams = root["programs"].append(Json::Value(Json::objectValue))["streams"];
        streams = Json::Value(Json::arrayValue);
        for (unsigned k = 0; k < input->programs[p]->nb_stream_indexes; ++k) {
            streams.append(static_cast<int>(input->programs[p]->stream_index[k]));
        }
    }
    return root;
}

// What "ffprobe -v error -show_entries packet=pts -of csv=p=1" prints of a
// file (p=0 without sectionName): a line per packet of every stream in the
// order FFmpeg reads them, "packet," before the pts with p=1, N/A for a
// packet without one. A file FFmpeg cannot open, or stops reading before its
// end, gives a line saying so where ffprobe would have printed its error.
inline std::string packet_pts_csv(std::string const& path, bool sectionName = true) {
    auto const input = open_as_ffprobe(path);
    if (!input) return "error: FFmpeg cannot read " + path + "\n";
    std::string out;
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    int ret = 0;
    while ((ret = av_read_frame(input.get(), pkt.get())) >= 0) {
        if (sectionName) out += "packet,";
        out += pkt->pts != AV_NOPTS_VALUE ? std::to_string(pkt->pts) : std::string("N/A");
        out += "\n";
        av_packet_unref(pkt.get());
    }
    if (ret != AVERROR_EOF) out += "error: reading " + path + " stopped before its end\n";
    return out;
}

}  // namespace ffview
