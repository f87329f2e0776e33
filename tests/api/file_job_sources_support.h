// What a whole file job delivered against what FFmpeg reads of its source
// (read as ffprobe reads it):
// jobs run through the C interface against the service mock and the fake
// broker, their slices read back and checked picture by picture.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/quarlo_file_job.h"
#include "api/quarlo_login.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "net/json_text.h"
#include "pipelines/ffdemux_test_support.h"
#include "pipelines/file_graph.h"
#include "slicing/ssreader.h"
#include "support/fake_broker.h"
#include "support/ffmpeg_view.h"
#include "tools/slice_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace filejobsources {

using namespace quarlo::capi;

// ffprobe's view of a source: its pictures (decoded and counted), the
// span from its start to the end of its last packet, in seconds, and where
// its first picture and its first sound (past the samples it marks to drop)
// start; the times FFmpeg's decoders give the pictures of its first video
// stream, and where the sound they decode of its first audio stream ends.
struct SourcesProbe {
    int pictures = 0;
    double seconds = 0;
    bool audio = false;
    int audioRate = 0;
    int audioChannels = 0;
    std::string audioCodec;  // FFmpeg's name for it
    double audioStart = 0;
    double videoStart = 0;
    std::vector<double> pictureTimes;  // seconds, as decoded
    double audioEnd = 0;               // seconds
    // Where the container cuts the first audio frame (the encoder's delay
    // ends inside it): the seconds of it that are decoded; else 0.
    double audioCut = 0;
    double audioTick = 0;  // the audio stream's unit of time, in seconds
    int audioFrame = 0;                // samples in the first decoded audio frame
    double audioOnset = 0;  // where FFmpeg's decode of it first sounds (see kSourcesOnset), in seconds
};

// Where sound begins: the first sample at least this loud (-40 dBFS; the
// tables' tone is at -18). Quieter is the noise a codec makes where its
// input was silent: an AAC frame of silence, or the samples before the
// sound in a compressed frame the source starts its track inside of
// (Opus's pre-skip), which a track whose frames pass on whole, after
// silence, carries at their time.
constexpr double kSourcesOnset = 0.01;

// The loudest sample of a decoded frame (any of FFmpeg's sample formats
// the decoders give) from sample `from` on, and the first one at least
// kSourcesOnset loud (-1 when none).
struct SourcesLoud {
    bool known = true;
    double peak = 0;
    int onset = -1;
};

inline SourcesLoud sources_loud(AVFrame const& f) {
    SourcesLoud out;
    auto const fmt = av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f.format));
    bool const planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f.format)) != 0;
    int const channels = std::max(1, f.ch_layout.nb_channels);
    for (int i = 0; i < f.nb_samples; ++i) {
        for (int c = 0; c < channels; ++c) {
            int const plane = planar ? c : 0;
            int const at = planar ? i : i * channels + c;
            double v = 0;
            if (fmt == AV_SAMPLE_FMT_FLT) v = reinterpret_cast<float const*>(f.extended_data[plane])[at];
            else if (fmt == AV_SAMPLE_FMT_S16) v = reinterpret_cast<int16_t const*>(f.extended_data[plane])[at] / 32768.0;
            else if (fmt == AV_SAMPLE_FMT_S32) v = reinterpret_cast<int32_t const*>(f.extended_data[plane])[at] / 2147483648.0;
            else if (fmt == AV_SAMPLE_FMT_DBL) v = reinterpret_cast<double const*>(f.extended_data[plane])[at];
            else if (fmt == AV_SAMPLE_FMT_U8) v = (reinterpret_cast<uint8_t const*>(f.extended_data[plane])[at] - 128) / 128.0;
            else {
                out.known = false;
                return out;
            }
            out.peak = std::max(out.peak, std::abs(v));
            if (out.onset < 0 && std::abs(v) >= kSourcesOnset) out.onset = i;
        }
    }
    return out;
}

// Where FFmpeg's own decode of the source's first audio stream first
// sounds (see kSourcesOnset), in seconds; NaN when it never does.
inline double sources_onset(std::string const& path) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return -1;
    double onset = std::nan("");
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        int stream = -1;
        for (unsigned i = 0; i < input->nb_streams && stream < 0; ++i) {
            if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream = static_cast<int>(i);
        }
        AVStream const* st = stream >= 0 ? input->streams[stream] : nullptr;
        AVCodec const* codec = st != nullptr ? avcodec_find_decoder(st->codecpar->codec_id) : nullptr;
        AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        if (ctx != nullptr && pkt != nullptr && frame != nullptr && avcodec_parameters_to_context(ctx, st->codecpar) >= 0) {
            ctx->pkt_timebase = st->time_base;
            if (avcodec_open2(ctx, codec, nullptr) >= 0) {
                // A frame FFmpeg gives no time (the second and later of a
                // transport stream's PES packet) follows on from the one
                // before.
                double next = 0;
                bool timed = false;
                while (std::isnan(onset) && av_read_frame(input, pkt) >= 0) {
                    if (pkt->stream_index == stream && avcodec_send_packet(ctx, pkt) >= 0) {
                        while (std::isnan(onset) && avcodec_receive_frame(ctx, frame) >= 0) {
                            bool const own = frame->best_effort_timestamp != AV_NOPTS_VALUE;
                            double const at =
                                own ? static_cast<double>(frame->best_effort_timestamp) * av_q2d(st->time_base) : next;
                            timed = timed || own;
                            if (frame->sample_rate > 0 && timed) {
                                SourcesLoud const loud = sources_loud(*frame);
                                if (loud.onset >= 0) onset = at + static_cast<double>(loud.onset) / frame->sample_rate;
                                next = at + static_cast<double>(frame->nb_samples) / frame->sample_rate;
                            }
                            av_frame_unref(frame);
                        }
                    }
                    av_packet_unref(pkt);
                }
            }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    avformat_close_input(&input);
    return onset;
}

// Where the AAC sound of a transport stream ends by the times the source
// gives, in seconds; 0 when the sound is not ADTS. A PES packet times its
// first frame; FFmpeg times the frames after it by counting on at the rate
// the stream began with, which is wrong once the rate changed, so each of
// those follows on from the frame before it at the rate its own header
// gives.
inline double sources_adts_end(std::string const& path) {
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    double end = 0;
    double next = 0;
    bool any = false;
    Json::Value const root = ffview::read(path, false, true);
    for (auto const& p : root["packets"]) {
        // The hex dump's first line: "00000000: fff1 5040 213f fc..".
        std::string const data = p.get("data", "").asString();
        size_t const at = data.find(": ");
        unsigned b[4] = {};
        if (at == std::string::npos ||
            std::sscanf(data.c_str() + at + 2, "%2x%2x %2x%2x", &b[0], &b[1], &b[2], &b[3]) != 4 || b[0] != 0xFF ||
            (b[1] & 0xF6) != 0xF0 || ((b[2] >> 2) & 0xF) > 12) {
            return 0;
        }
        double const rate = kRates[(b[2] >> 2) & 0xF];
        double const start = p.isMember("pos") || !any ? std::stod(p.get("pts_time", "0").asString()) : next;
        next = start + 1024 / rate;
        end = std::max(end, next);
        any = true;
    }
    return end;
}

inline SourcesProbe sources_probe(std::string const& path) {
    Json::Value const root = ffview::read(path, true);
    SourcesProbe out;
    int videoStream = -1;
    int audioStream = -1;
    bool aac = false;  // the first audio stream is AAC (ADTS holds nothing else)
    for (auto const& s : root["streams"]) {
        double const start = std::stod(s.get("start_time", "0").asString());
        if (s["codec_type"].asString() == "video") {
            out.pictures += std::stoi(s.get("nb_read_frames", "0").asString());
            out.videoStart = start;
            if (videoStream < 0) videoStream = s["index"].asInt();
        }
        if (s["codec_type"].asString() == "audio" && !out.audio) {
            out.audio = true;
            out.audioRate = std::stoi(s.get("sample_rate", "0").asString());
            out.audioStart = start;
            out.audioChannels = s.get("channels", 0).asInt();
            out.audioCodec = s["codec_name"].asString();
            audioStream = s["index"].asInt();
            aac = s["codec_name"].asString() == "aac";
            int num = 0;
            int den = 0;
            if (std::sscanf(s.get("time_base", "").asCString(), "%d/%d", &num, &den) == 2 && den > 0) {
                out.audioTick = static_cast<double>(num) / den;
            }
        }
    }
    // Shown together, packets and frames come in one list.
    // Where the first picture and sound start is what the decoders give:
    // past what the stream marks to drop (Opus's pre-skip), and where the
    // container's declared start says nothing of a track that starts late.
    int soundFrames = 0;
    double picturesEnd = 0;  // where the last picture shown ends
    int firstSamples = 0;
    double firstSeconds = 0;
    // A picture the decoder gives no time (the last ones of a stream timed
    // by decode times alone) is shown a step after the one before, as the
    // ffmpeg tool shows it.
    for (auto const& f : root["packets_and_frames"]) {
        if (f["type"].asString() != "frame") continue;
        bool const video = f["stream_index"].asInt() == videoStream;
        size_t const n = out.pictureTimes.size();
        if (!f.isMember("best_effort_timestamp_time") && video && n >= 2) {
            double const step = out.pictureTimes[n - 1] - out.pictureTimes[n - 2];
            out.pictureTimes.push_back(out.pictureTimes[n - 1] + step);
            picturesEnd = std::max(picturesEnd, out.pictureTimes.back() + step);
            continue;
        }
        if (!f.isMember("best_effort_timestamp_time")) continue;
        double const t = std::stod(f["best_effort_timestamp_time"].asString());
        if (video) {
            out.videoStart = out.pictureTimes.empty() ? t : std::min(out.videoStart, t);
            out.pictureTimes.push_back(t);
            picturesEnd = std::max(picturesEnd, t + std::stod(f.get("pkt_duration_time", "0").asString()));
        }
        if (f["stream_index"].asInt() == audioStream) {
            if (soundFrames == 0) out.audioStart = t;
            // A frame lasts its packet's duration where the demuxer knows
            // it (the sample rate may change along the stream).
            int const n = f.get("nb_samples", 0).asInt();
            double const d = std::stod(f.get("pkt_duration_time", "0").asString());
            if (out.audioFrame == 0) out.audioFrame = n;
            double const dur = d > 0 ? d : out.audioRate > 0 ? static_cast<double>(n) / out.audioRate : 0;
            out.audioEnd = std::max(out.audioEnd, t + dur);
            if (soundFrames == 0) {
                firstSamples = n;
                firstSeconds = out.audioRate > 0 ? static_cast<double>(n) / out.audioRate : 0;
            } else if (soundFrames == 1 && firstSamples < n) {
                out.audioCut = firstSeconds;
            }
            ++soundFrames;
        }
    }
    if (out.audio) out.audioOnset = sources_onset(path);
    // Sound whose rate changes inside a transport stream ends where its PES
    // packets' times and its frames' own rates put it.
    // (MP4, Matroska and FLV hold AAC without ADTS headers.)
    std::string const format = root["format"].get("format_name", "").asString();
    bool const raw = format.rfind("mov,", 0) == 0 || format.rfind("matroska", 0) == 0 || format == "flv";
    if (out.audio && aac && !raw) {
        if (double const adts = sources_adts_end(path); adts > 0) out.audioEnd = adts;
    }
    double end = 0;
    for (auto const& p : root["packets_and_frames"]) {
        if (p["type"].asString() != "packet" || !p.isMember("pts_time")) continue;
        end = std::max(end, std::stod(p["pts_time"].asString()) + std::stod(p.get("duration_time", "0").asString()));
    }
    // A container that times packets by their decoding alone (AVI) ends
    // where its last picture shown does.
    end = std::max(end, picturesEnd);
    out.seconds = end - std::stod(root["format"].get("start_time", "0").asString());
    return out;
}

struct SourcesCase {
    char const* what;
    std::string path;
    std::string spanOf{};  // the file whose span the slices hold, times repeat
    int repeat = 1;
    int code = 0;
    std::string text{};  // the start of the job's text when it fails
    // For a damaged source whose job fails naming what it lost: the source
    // before the damage. The slices hold every picture ffprobe decodes of
    // the damaged one, the census counts the rest of this one's as missing,
    // and the slices span this one's duration.
    std::string whole{};
    // Ticks of the source's first sound in a compressed audio frame its
    // container cuts inside (an edit list): the frame passes on whole or
    // not at all, so the slices' sound starts at the next one.
    int64_t soundCut = 0;
    // How the job's text names what the damage took from the whole: a
    // transport stream resyncs past it and says where its continuity broke,
    // so its pictures were damaged; an MP4 still indexes every picture, and
    // those are undecodable.
    char const* wholeLoss = " were damaged in the source (";
    // Seconds of sound the census leaves out on purpose (sound lying over
    // the sound before it), within a millisecond; unchecked below 0.
    double soundLeftOut = -1;
    // Seconds the first sound may come before the source's: a track that
    // begins late and passes on whole after silence carries all its first
    // compressed frame gives, where the source's decoder, starting there,
    // drops it.
    double soundEarly = 0;
};

struct SourcesResult {
    int code = -1;
    std::string text;
    std::string asset;
    long long uploaded = -1;
    Json::Value census;  // the status's census at the end
};

// The slices a job delivered: pictures in all of them, and the span from
// the first window's start to the last one's end, in ticks.
struct SourcesSlices {
    int count = 0;
    int pictures = 0;
    int64_t start = 0;
    int64_t end = 0;
    int64_t picturesEnd = INT64_MIN;  // where the last picture ends
    int64_t firstPicture = INT64_MAX;  // where the first picture and sound start
    int64_t firstSound = INT64_MAX;
    int64_t firstOnset = INT64_MAX;  // where the sound first reaches kSourcesOnset
    int64_t soundEnd = INT64_MIN;  // where the last sound that is not silence ends
    int64_t soundFrame = 0;        // ticks of the longest audio frame decoded
    std::vector<int64_t> pictureTimes;  // where each picture starts, in the order read
    // Each slice's window and where its pictures start and end, in ticks.
    struct Window {
        int64_t start = 0;
        int64_t end = 0;
        std::vector<std::pair<int64_t, int64_t>> pictures;
    };
    std::vector<Window> windows;
    // The first slice's sound as it is coded (FFmpeg's codec name).
    std::string soundCodec;
    int soundRate = 0;
    int soundChannels = 0;
};

class SourcesSliceReader : public SSReader {
public:
    using SSReader::SSReader;
    ~SourcesSliceReader() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    std::vector<GraphMessage*> out;
};

inline bool sources_holds_sound(GraphMessage const* m) {
    // Index 255 is the reader's made-up clock for a slice without audio.
    return m->frame && m->IsAudio() && m->ai && m->frame->mediaIndex != 255 && !m->frame->data.empty();
}

// Where a player hears the first sample of a slice's audio and where the
// last one that is not silence ends, in ticks from the window's start:
// FFmpeg's decoder takes the slice's frames and drops what the stream marks
// as its encoder's start-up samples (Opus's pre-skip), as a player does.
// The end is found to the decoded frame that holds it. {INT64_MAX,
// INT64_MIN} when the slice holds no sound.
struct SourcesSound {
    int64_t first = INT64_MAX;
    int64_t end = INT64_MIN;
    int64_t frame = 0;  // ticks of the longest decoded frame
    int64_t onset = INT64_MAX;  // where the first sample at least kSourcesOnset loud is
    std::string codec;  // as the slice codes it
    int rate = 0;
    int channels = 0;
};

inline SourcesSound sources_sound(std::vector<GraphMessage*> const& messages) {
    SourcesSound out;
    auto const first = std::find_if(messages.begin(), messages.end(), sources_holds_sound);
    if (first == messages.end()) return out;
    APAudioCodecInfo const& ai = *(*first)->ai;
    out.rate = static_cast<int>(ai.sampleRate);
    out.channels = ai.channels;
    if (AVCodecDescriptor const* d = avcodec_descriptor_get(static_cast<AVCodecID>(ai.codecID))) out.codec = d->name;
    if (ai.codecID == 0) {  // raw PCM
        out.first = (*first)->frame->pts;
        out.onset = out.first;
        for (auto it = first; it != messages.end(); ++it) {
            if (!sources_holds_sound(*it)) continue;
            out.end = std::max(out.end, (*it)->frame->pts + static_cast<int64_t>((*it)->frame->dur));
        }
        return out;
    }
    AVCodec const* codec = avcodec_find_decoder(static_cast<AVCodecID>(ai.codecID));
    EXPECT_NE(codec, nullptr) << ai.codecID;
    if (codec == nullptr) return out;
    std::unique_ptr<AVCodecContext, ffview::CodecFree> ctx(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, ffview::FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, ffview::PacketFree> pkt(av_packet_alloc());
    if (!ctx || !frame || !pkt) return out;
    int const rate = static_cast<int>(ai.sampleRate);
    ctx->sample_rate = rate;
    ctx->pkt_timebase = AVRational{1, rate};
    av_channel_layout_default(&ctx->ch_layout, std::max<int>(ai.channels, 1));
    if (ai.extradata.size() > 0) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(ai.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (ctx->extradata == nullptr) return out;
        std::copy_n(ai.extradata.bytes(), ai.extradata.size(), ctx->extradata);
        ctx->extradata_size = static_cast<int>(ai.extradata.size());
    }
    EXPECT_GE(avcodec_open2(ctx.get(), codec, nullptr), 0) << codec->name;
    // The first block that is not silence (a source whose sound begins after
    // its pictures is silent before it).
    // (Below -80 dBFS: a silent AAC frame decodes to a whisper of noise.)
    auto const silent = [](AVFrame const& f) {
        auto const fmt = av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f.format));
        bool const planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f.format)) != 0;
        int const planes = planar ? f.ch_layout.nb_channels : 1;
        int const n = f.nb_samples * (planar ? 1 : f.ch_layout.nb_channels);
        for (int p = 0; p < planes; ++p) {
            for (int i = 0; i < n; ++i) {
                double v = 0;
                if (fmt == AV_SAMPLE_FMT_FLT) v = reinterpret_cast<float const*>(f.extended_data[p])[i];
                else if (fmt == AV_SAMPLE_FMT_S16) v = reinterpret_cast<int16_t const*>(f.extended_data[p])[i] / 32768.0;
                else if (fmt == AV_SAMPLE_FMT_S32) v = reinterpret_cast<int32_t const*>(f.extended_data[p])[i] / 2147483648.0;
                else if (fmt == AV_SAMPLE_FMT_DBL) v = reinterpret_cast<double const*>(f.extended_data[p])[i];
                else return false;
                if (std::abs(v) > 1e-4) return false;
            }
        }
        return true;
    };
    bool decoded = false;
    for (auto it = first; it != messages.end(); ++it) {
        if (!sources_holds_sound(*it) || (*it)->frame->mediaIndex != (*first)->frame->mediaIndex) continue;
        APFrame const& f = *(*it)->frame;
        if (av_new_packet(pkt.get(), static_cast<int>(f.data.size())) < 0) return out;
        std::copy_n(f.data.bytes(), f.data.size(), pkt->data);
        pkt->pts = pkt->dts = f.pts;
        pkt->duration = static_cast<int64_t>(f.dur);
        int const sent = avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        EXPECT_GE(sent, 0) << codec->name;
        while (sent >= 0 && avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            decoded = true;
            if (silent(*frame) || frame->sample_rate <= 0) continue;
            SourcesLoud const loud = sources_loud(*frame);
            if (loud.onset >= 0 && out.onset == INT64_MAX) {
                out.onset = frame->pts + av_rescale(loud.onset, 48000, frame->sample_rate);
            }
            out.first = std::min(out.first, frame->pts);
            // (Slices time their media in ticks of 48 kHz, whatever the rate.)
            // The sound ends with the last block loud enough to be heard
            // (see kSourcesOnset): sound the job encodes anew fades out over
            // the blocks after an abrupt end, under it, where silence
            // follows.
            if (loud.onset >= 0 || !loud.known) {
                out.end = std::max(out.end, frame->pts + av_rescale(frame->nb_samples, 48000, frame->sample_rate));
            }
            out.frame = std::max<int64_t>(out.frame, av_rescale(frame->nb_samples, 48000, frame->sample_rate));
        }
    }
    if (!decoded) ADD_FAILURE() << codec->name << " decoded nothing of the slice's audio";
    return out;
}

inline SourcesSlices sources_read_slices(std::string const& folder) {
    SourcesSlices s;
    std::map<int, std::string> files;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(folder, ec)) {
        // The broker keeps what it was told of the vusk beside the slices.
        if (e.path().extension() != ".bin") continue;
        files[std::stoi(e.path().stem().string())] = e.path().string();
    }
    for (auto const& [number, path] : files) {
        SCOPED_TRACE("slice " + std::to_string(number));
        EXPECT_EQ(number, s.count);
        MediaIndexProvider provider(&elog);
        std::unique_ptr<SourcesSliceReader> reader;
        std::string const& file = path;  // (clang 14 cannot capture a binding)
        EXPECT_EQ(quarlo_test::error_text(
                      [&] { reader = std::make_unique<SourcesSliceReader>(provider, file.c_str(), "SSReader"); }),
                  "");
        if (!reader) continue;
        reader->Main();
        bool marked = false;
        int64_t from = 0;  // the reader gives times from the window's start
        for (GraphMessage* m : reader->out) {
            if (m->tm && !marked) {
                marked = true;
                from = m->tm->start;
                if (s.count == 0) s.start = m->tm->start;
                s.end = m->tm->end;
            }
            if (m->frame && m->IsVideo()) {
                if (s.windows.size() <= static_cast<size_t>(s.count)) s.windows.resize(s.count + 1);
                int64_t const at = from + m->frame->pts;
                s.windows[s.count].pictures.emplace_back(at, at + static_cast<int64_t>(m->frame->dur));
                s.firstPicture = std::min(s.firstPicture, from + m->frame->pts);
                ++s.pictures;
                s.pictureTimes.push_back(from + m->frame->pts);
                s.picturesEnd = std::max(s.picturesEnd, from + m->frame->pts + static_cast<int64_t>(m->frame->dur));
            }
        }
        if (s.windows.size() <= static_cast<size_t>(s.count)) s.windows.resize(s.count + 1);
        if (marked) {
            s.windows[s.count].start = from;
            s.windows[s.count].end = s.end;
        }
        SourcesSound const sound = sources_sound(reader->out);
        if (s.firstSound == INT64_MAX && sound.first != INT64_MAX) {
            s.firstSound = from + sound.first;
            s.soundCodec = sound.codec;
            s.soundRate = sound.rate;
            s.soundChannels = sound.channels;
        }
        if (s.firstOnset == INT64_MAX && sound.onset != INT64_MAX) s.firstOnset = from + sound.onset;
        if (sound.end != INT64_MIN) s.soundEnd = std::max(s.soundEnd, from + sound.end);
        s.soundFrame = std::max(s.soundFrame, sound.frame);
        ++s.count;
    }
    return s;
}

// Takes out of s the pictures made where the source shows none for a whole
// window, and answers how many: a made picture stands alone in its window,
// at the window's start, at none of the times the source shows a picture
// (sourceTimes, seconds), placed on the slices' timeline by the pictures
// the source gave. What s says of its pictures is then of those alone.
inline long long sources_take_made(SourcesSlices& s, std::vector<double> const& sourceTimes) {
    if (sourceTimes.empty()) return 0;
    auto const alone = [](SourcesSlices::Window const& w) {
        return w.pictures.size() == 1 && w.pictures.front().first == w.start;
    };
    // One offset: the first picture that is not alone at a window's start
    // is the source's first.
    double const first = *std::min_element(sourceTimes.begin(), sourceTimes.end());
    int64_t firstGiven = INT64_MAX;
    for (auto const& w : s.windows) {
        for (auto const& p : w.pictures) {
            if (!alone(w)) firstGiven = std::min(firstGiven, p.first);
        }
    }
    if (firstGiven == INT64_MAX) return 0;
    double const offset = static_cast<double>(firstGiven) - first * 48000;
    long long made = 0;
    s.pictures = 0;
    s.pictureTimes.clear();
    s.firstPicture = INT64_MAX;
    s.picturesEnd = INT64_MIN;
    for (auto& w : s.windows) {
        if (alone(w)) {
            double const at = (static_cast<double>(w.start) - offset) / 48000;
            bool const shown = std::any_of(sourceTimes.begin(), sourceTimes.end(),
                                           [&](double t) { return std::abs(t - at) < 0.5 / 30; });
            if (!shown) {
                ++made;
                w.pictures.clear();
            }
        }
        for (auto const& [at, end] : w.pictures) {
            ++s.pictures;
            s.pictureTimes.push_back(at);
            s.firstPicture = std::min(s.firstPicture, at);
            s.picturesEnd = std::max(s.picturesEnd, end);
        }
    }
    return made;
}

// Runs every case's file job at once through one login (each mostly waits
// for the broker's acknowledgements).
inline std::vector<SourcesResult> sources_run_all(std::vector<SourcesCase> const& cases, brokertest::FakeBroker const& broker,
                                           cmstest::CmsMock& cms) {
    std::vector<SourcesResult> results(cases.size());
    std::string error;
    _QuarloHandle* handle = apitest::open_at_service(cms.base_url(), "file-job-sources", error);
    EXPECT_NE(handle, nullptr) << error;
    if (handle == nullptr) return results;
    QZCloseHandle guard(handle);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
        threads.emplace_back([&, i] {
            _QuarloJob* job = QZNewJob(handle);
            if (job == nullptr) return;
            SourcesResult& r = results[i];
            if (QZSetSourceFile(job, cases[i].path.c_str()) == 0 && QZUpload(job) == 0) {
                r.code = QZWaitForUpload(job);
                char const* text = QZGetErrorMessage(job);
                r.text = text != nullptr ? text : "";
                char id[33] = {};
                if (QZGetAssetID(job, id, sizeof id)) r.asset = id;
                r.uploaded = QZGetSecondsUploaded(job);
                if (char* status = QZGetStatus(job)) {
                    r.census = nettest::parse_json(status)["census"];
                    QZFree(status);
                }
            }
            QZCloseJob(job);
        });
    }
    for (auto& t : threads) t.join();
    (void)broker;
    return results;
}

// Runs the cases and checks each: the job's code and text; for a job that
// succeeded every picture in a slice and the slices' span equal to the
// source's within one frame (1/30 s). The service hands out the small ray,
// or profile when given.
// The service mock and the broker the jobs run against, the slices in a
// scratch folder; the service hands out the small ray, or profile.
struct SourcesService {
    explicit SourcesService(char const* profile = nullptr) {
        options.reuse = true;
        options.out_dir = dir.path("slices");
        broker = std::make_unique<brokertest::FakeBroker>(options);
        ready = apitest::serve_small_ray(*broker, cms);
        if (ready && profile != nullptr) {
            Json::Value config = broker->service_config();
            config["profile"] = profile;
            ready = cms.configure(config);
        }
    }
    // Each window starts where the one before ended, or after a
    // discontinuity announced where media was lost.
    slicecheck::FolderReport check(std::string const& asset) {
        slicecheck::CheckOptions rules;
        rules.probe = false;
        rules.scratchDir = dir.path("");
        return slicecheck::check_folder(options.out_dir + "/" + asset, rules);
    }
    quarlo_test::ScratchDir dir{"vusk_file_job_sources"};
    brokertest::FakeBrokerOptions options;
    std::unique_ptr<brokertest::FakeBroker> broker;
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    bool ready = false;
};

inline void sources_expect(std::vector<SourcesCase> const& cases, char const* profile = nullptr) {
    SourcesService service(profile);
    ASSERT_TRUE(service.ready);
    brokertest::FakeBrokerOptions const& options = service.options;
    quarlo_test::LogCapture quiet(4);
    std::vector<SourcesResult> const results = sources_run_all(cases, *service.broker, service.cms);
    for (size_t i = 0; i < cases.size(); ++i) {
        SourcesCase const& c = cases[i];
        SourcesResult const& r = results[i];
        SCOPED_TRACE(c.what);
        SCOPED_TRACE("census: " + r.census["summary"].asString());
        EXPECT_EQ(r.code, c.code) << r.text;
        // A job refused before its graph was built (a profile no ray can
        // take) has no census and nothing more to check.
        if (c.code != 0 && c.whole.empty() && !r.census.isObject()) {
            EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << r.text;
            continue;
        }
        // What the job says it lost is its census's shortfall, and only a
        // failed job lost anything.
        ASSERT_TRUE(r.census.isObject());
        if (c.code == 0) {
            EXPECT_EQ(r.census["shortfall"].asString(), "");
            EXPECT_EQ(r.census["pictures_missing"].asInt64(), 0);
        }
        EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << r.text;
        if (c.code != 0 && c.whole.empty()) continue;
        ASSERT_FALSE(r.asset.empty());
        SourcesProbe const in = sources_probe(c.path);
        // (Most cases' span is their own source's: probed once.)
        std::string const spanPath = !c.whole.empty() ? c.whole : c.spanOf.empty() ? c.path : c.spanOf;
        SourcesProbe const span = spanPath == c.path ? in : sources_probe(spanPath);
        SourcesSlices out = sources_read_slices(options.out_dir + "/" + r.asset);
        // Windows in which the source shows no picture (pictures that end
        // before the sound, begin after it, or pause for a window) carry a
        // picture made of the one before (or the first after): counted made
        // by the census, one a window, apart from the source's.
        {
            long long const made = sources_take_made(out, in.pictureTimes);
            std::string const summary = r.census["summary"].asString();
            size_t const video = summary.find("video ");
            long long counted = 0;
            if (video != std::string::npos) {
                size_t const end = summary.find(';', video);
                std::string const line = summary.substr(video, end == std::string::npos ? end : end - video);
                // "video 30 in, 0 left out, 30 out, 4 made"
                size_t const made = line.find(" made");
                size_t const at = made == std::string::npos ? made : line.rfind(", ", made);
                if (at != std::string::npos) EXPECT_EQ(std::sscanf(line.c_str() + at, ", %lld made", &counted), 1) << line;
            }
            EXPECT_EQ(made, counted) << "pictures made where the source shows none";
        }
        if (!c.whole.empty()) {
            EXPECT_EQ(out.pictures + r.census["pictures_missing"].asInt(), span.pictures);
            EXPECT_NE(r.text.find(c.wholeLoss), std::string::npos) << r.text;
        }
        slicecheck::FolderReport const report = service.check(r.asset);
        EXPECT_TRUE(report.problems.empty()) << testing::PrintToString(report.problems);
        // A job that lost nothing has no break to announce: a window that
        // does not follow the one before is a hole, even when announced.
        for (std::string const& line : report.lines) {
            if (c.code == 0) {
                EXPECT_EQ(line.find("announced"), std::string::npos) << line;
            }
        }
        EXPECT_GT(out.count, 0);
        // Pictures left out on purpose are those the frame-rate reduction
        // took from a source whose pictures come closer than the ray's
        // (30 a second); no other source leaves any out.
        long long leftOut = 0;
        {
            std::string const summary = r.census["summary"].asString();
            size_t const video = summary.find("video ");
            long long n = 0;
            if (video != std::string::npos) {
                EXPECT_EQ(std::sscanf(summary.c_str() + video, "video %lld in, %lld left out", &n, &leftOut), 2)
                    << summary;
            }
        }
        if (c.soundLeftOut >= 0) {
            std::string const summary = r.census["summary"].asString();
            size_t const audio = summary.find("audio ");
            double in = 0;
            double out = -1;
            if (audio != std::string::npos) {
                EXPECT_EQ(std::sscanf(summary.c_str() + audio, "audio %lf s in, %lf s left out", &in, &out), 2)
                    << summary;
            }
            EXPECT_NEAR(out, c.soundLeftOut, 0.001) << summary;
        }
        bool const denser = std::adjacent_find(in.pictureTimes.begin(), in.pictureTimes.end(), [](double a, double b) {
                                return b - a < 1.0 / 30 - 0.001;
                            }) != in.pictureTimes.end();
        if (c.whole.empty()) {
            if (!denser) EXPECT_EQ(leftOut, 0) << "pictures left out of a source at most 30 a second";
            EXPECT_EQ(out.pictures, in.pictures - leftOut);
        }
        // Every picture is where the source shows it, on one timeline from
        // start to end: the times FFmpeg decodes, moved by one offset, within
        // one frame. (A source whose clock restarts is mapped once per
        // restart, and one whose loss is counted has pictures missing.)
        if (c.repeat == 1 && c.spanOf.empty() && c.whole.empty() && !in.pictureTimes.empty() && out.pictures > 0) {
            std::vector<double> src = in.pictureTimes;
            std::sort(src.begin(), src.end());
            std::vector<int64_t> got = out.pictureTimes;
            std::sort(got.begin(), got.end());
            std::vector<double> steps;
            for (size_t k = 1; k < src.size(); ++k) steps.push_back(src[k] - src[k - 1]);
            std::sort(steps.begin(), steps.end());
            double const frame = steps.empty() ? 1.0 / 30 : std::max(steps[steps.size() / 2], 0.001);
            double const tolerance = frame * 48000 + 1;
            double const offset = static_cast<double>(got.front()) - src.front() * 48000;
            size_t j = 0;
            int wrong = 0;
            for (int64_t const t : got) {
                while (j + 1 < src.size() && src[j] * 48000 + offset < static_cast<double>(t) - tolerance) ++j;
                double const want = src[j] * 48000 + offset;
                if (std::abs(static_cast<double>(t) - want) > tolerance && ++wrong <= 3) {
                    ADD_FAILURE() << "a picture at " << (static_cast<double>(t) - offset) / 48000
                                  << " s of the source's time; the nearest it shows is at " << src[j] << " s";
                }
                if (j + 1 < src.size()) ++j;
            }
            EXPECT_EQ(wrong, 0) << "of " << got.size() << " pictures";
        }
        double const seconds = static_cast<double>(out.end - out.start) / 48000;
        EXPECT_NEAR(seconds, span.seconds * c.repeat, 1.0 / 30) << "slices from " << out.start << " to " << out.end;
        // Pictures last as long as they did in the source: without audio
        // the last one ends the last slice.
        if (!in.audio) {
            EXPECT_NEAR(out.picturesEnd, out.end, 48000 / 30);
        }
        // The first sound is as far from the first picture as in the
        // source, within one of the source's samples: slices count 48000
        // ticks a second, so a sample at a lower rate spans more than one.
        // A container that times its media more coarsely (Matroska in
        // milliseconds) is held to its own unit. Where the container cuts
        // the first compressed frame, the slices may hold the frame whole
        // or drop it whole (taken as it came), or cut it where the source
        // does (decoded). Sound that begins after the pictures follows
        // silence in the slices, and a decoder is under way where it begins:
        // there the sound begins at its first sample that is not near
        // silence, in the slices' decode and in FFmpeg's of the source alike
        // (see kSourcesOnset). So it does where the job encoded the sound
        // anew (in another codec, rate or channels): the encoder's first
        // frame starts on its own grid, before the sound, with the silence
        // in front of it, so only the sound itself can be compared.
        // Elsewhere the slices hold the source's own frames, and the sound
        // begins at the first decoded frame that is not silence (a slice's
        // decoder starting at the source's first frame, one the container
        // cuts, sounds only once it overlaps the next).
        if (in.audio && in.pictures > 0) {
            double const ticksPerSample = 48000.0 / std::max(in.audioRate, 1);
            bool const anew = out.soundCodec != in.audioCodec || out.soundRate != in.audioRate ||
                              (in.audioChannels > 0 && out.soundChannels != in.audioChannels);
            // (An encoder's rebuilt sample may cross the onset's level one
            // sample later or earlier than the source's did.)
            double const tolerance = std::max({1.0, std::ceil(ticksPerSample), std::ceil(in.audioTick * 48000)}) +
                                     (anew ? 1.0 : 0.0);
            bool const late = in.audioStart - in.videoStart > 0.1 || anew;
            if (late) {
                EXPECT_FALSE(std::isnan(in.audioOnset)) << "FFmpeg's decode of the source never sounds";
                EXPECT_NE(out.firstOnset, INT64_MAX) << "the slices never sound";
            }
            double const got = static_cast<double>((late ? out.firstOnset : out.firstSound) - out.firstPicture);
            double const want =
                ((late ? in.audioOnset : in.audioStart) - in.videoStart) * 48000 + static_cast<double>(c.soundCut);
            if (in.audioCut > 0 && std::abs(got - want - in.audioCut * 48000) <= tolerance) {
                EXPECT_NEAR(got, want + in.audioCut * 48000, tolerance);
            } else if (c.soundEarly > 0 && got < want) {
                EXPECT_GE(got, want - c.soundEarly * 48000 - tolerance)
                    << "first sound at " << got << " ticks from the first picture";
            } else {
                EXPECT_NEAR(got, want, tolerance)
                    << "first sound at " << got << " ticks from the first picture";
            }
        }
        // The sound ends where the source's does, seen from the first
        // picture (or its own first sound), within one of the source's audio
        // frames and the frame of the slices' that holds its last sample.
        if (in.audio && c.repeat == 1 && c.spanOf.empty() && c.whole.empty() && c.soundCut == 0) {
            bool const pictures = in.pictures > 0;
            double const from = pictures ? static_cast<double>(out.firstPicture) : static_cast<double>(out.firstSound);
            double const sourceFrom = pictures ? in.videoStart : in.audioStart;
            double const tolerance = static_cast<double>(in.audioFrame) * 48000 / std::max(in.audioRate, 1) +
                                     static_cast<double>(out.soundFrame) + 1;
            EXPECT_NEAR(static_cast<double>(out.soundEnd) - from, (in.audioEnd - sourceFrom) * 48000, tolerance)
                << "the last sound ends at " << out.soundEnd << ", the source's at " << in.audioEnd << " s";
        }
        // The seconds the host is told are the slices' (a single picture
        // counts as one).
        EXPECT_EQ(r.uploaded, std::max<long long>(std::llround(seconds), 1));
    }
}

}  // namespace filejobsources
