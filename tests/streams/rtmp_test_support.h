// Helpers of the FLV/RTMP output tests: live-branch messages (H.264 access
// units and PCM audio at one sample clock) and a local nginx RTMP ingest,
// the CTest fixture's (VUSK_RTMP_DIR) or one this process starts itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "support/ffmpeg_view.h"
#include "ts_test_support.h"

namespace rtmptest {

// An H.264 access unit of the shared test media (50 frames, 320x240, 25 fps,
// a key frame every 25), parameter sets in front of key frames; times are
// counts of rate.
inline GraphMessage* video_message(size_t i, int64_t rate, int64_t base = 0, bool withParameterSets = true) {
    auto const& media = tstest::media();
    size_t const n = i % media.aus.size();
    bool const key = n % 25 == 0;
    std::vector<std::vector<uint8_t>> units;
    if (key && withParameterSets) units = {media.sps, media.pps};
    for (auto const& u : media.aus[n]) units.push_back(u);
    std::vector<uint8_t> bytes = tstest::join_units(units, false);
    auto* m = new GraphMessage();
    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->mediaIndex = 0;
    vi->codecID = AV_CODEC_ID_H264;
    vi->width = 320;
    vi->height = 240;
    m->vi = vi;
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = 1;
    ai->sampleRate = static_cast<uint32_t>(rate);
    ai->channels = 2;
    m->ai = ai;
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = 0;
    f->flags = key ? AP_FRAME_KEY : 0;
    f->pts = f->dts = base + static_cast<int64_t>(i) * rate / 25;
    f->dur = static_cast<uint64_t>(rate / 25);
    f->data = APData(bytes.data(), bytes.size());
    m->frame = f;
    return m;
}

struct AudioFormat {
    int rate = 48000;
    int channels = 2;
    AVSampleFormat format = AV_SAMPLE_FMT_S16;
    int mediaIndex = 1;
    int codecID = 0;
};

// 1024 samples per channel of a 440 Hz tone, frame number i.
inline GraphMessage* audio_message(size_t i, AudioFormat const& a, int64_t base = 0) {
    int const samples = 1024;
    int const bps = av_get_bytes_per_sample(a.format);
    std::vector<uint8_t> bytes(static_cast<size_t>(samples) * a.channels * bps);
    bool const planar = av_sample_fmt_is_planar(a.format) != 0;
    for (int s = 0; s < samples; ++s) {
        double const v = 0.3 * std::sin(2 * M_PI * 440.0 * double(i * samples + s) / a.rate);
        for (int c = 0; c < a.channels; ++c) {
            size_t const at = planar ? (size_t(c) * samples + s) : (size_t(s) * a.channels + c);
            if (a.format == AV_SAMPLE_FMT_S16 || a.format == AV_SAMPLE_FMT_S16P) {
                int16_t const x = static_cast<int16_t>(v * 32767);
                memcpy(&bytes[at * 2], &x, 2);
            } else {
                float const x = static_cast<float>(v);
                memcpy(&bytes[at * 4], &x, 4);
            }
        }
    }
    auto* m = new GraphMessage();
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = static_cast<uint8_t>(a.mediaIndex);
    ai->codecID = a.codecID;
    ai->sampleRate = static_cast<uint32_t>(a.rate);
    ai->channels = static_cast<uint8_t>(a.channels);
    ai->sampleFormat = static_cast<uint16_t>(a.format);
    m->ai = ai;
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = static_cast<uint8_t>(a.mediaIndex);
    f->pts = f->dts = base + static_cast<int64_t>(i) * samples;
    f->dur = samples;
    f->data = APData(bytes.data(), bytes.size());
    m->frame = f;
    return m;
}

// Hands sink seconds of the live branch, video and audio in time order
// (the clock is the audio rate).
template <class Sink>
void feed(Sink&& sink, double seconds, AudioFormat const& a, int64_t base = 0) {
    size_t const frames = static_cast<size_t>(seconds * 25);
    size_t const audioFrames = static_cast<size_t>(seconds * a.rate / 1024);
    size_t v = 0, s = 0;
    while (v < frames || s < audioFrames) {
        int64_t const tv = int64_t(v) * a.rate / 25;
        int64_t const ta = int64_t(s) * 1024;
        if (v < frames && (s >= audioFrames || tv < ta)) {
            sink(video_message(v++, a.rate, base));
        } else {
            sink(audio_message(s++, a, base));
        }
    }
}

inline std::string read_text(std::string const& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// A local nginx RTMP ingest with application "dralox" recording into
// dir()/rec/NAME.flv.
class Ingest {
public:
    // The CTest fixture's server, else a private one stopped with the process.
    static Ingest& shared() {
        static Ingest s(true);
        return s;
    }
    // A private server (of its own, stopped with the object); port 0: any.
    explicit Ingest(bool shared = false, int port = 0) {
        char const* env = shared ? getenv("VUSK_RTMP_DIR") : nullptr;
        if (env != nullptr && !read_text(std::string(env) + "/port").empty()) {
            dir_ = env;
        } else {
            static int count = 0;
            dir_ = tstest::temp_path("rtmp" + std::to_string(count++));
            own_ = true;
            start(port);
        }
        port_ = atoi(read_text(dir_ + "/port").c_str());
    }
    ~Ingest() {
        if (own_) stop();
    }
    Ingest(Ingest const&) = delete;
    Ingest& operator=(Ingest const&) = delete;

    void start(int port = 0) {
        std::string const script = std::string(VUSK_TEST_DATA_DIR) + "/../peers/rtmp.sh";
        output_ = tstest::run(script + " start '" + dir_ + "'" + (port > 0 ? " " + std::to_string(port) : ""));
        port_ = atoi(read_text(dir_ + "/port").c_str());
    }
    void stop() { tstest::run(std::string(VUSK_TEST_DATA_DIR) + "/../peers/rtmp.sh stop '" + dir_ + "'"); }
    // SIGSTOP / SIGCONT: a server that holds its connections but reads nothing.
    void pause(bool paused) {
        int const pid = atoi(read_text(dir_ + "/server.pid").c_str());
        if (pid > 0) kill(pid, paused ? SIGSTOP : SIGCONT);
    }

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    std::string const& output() const { return output_; }
    std::string url(std::string const& stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/dralox/" + stream;
    }
    std::string recording(std::string const& stream) const { return dir_ + "/rec/" + stream + ".flv"; }

private:
    std::string dir_;
    std::string output_;
    int port_ = 0;
    bool own_ = false;
};

// A TCP listener on 127.0.0.1 that completes connections and never answers
// them: a receiver that accepts and then stalls.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    SilentListener(SilentListener const&) = delete;
    SilentListener& operator=(SilentListener const&) = delete;

    bool ready() const { return port_ > 0; }
    std::string url(std::string const& stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/dralox/" + stream;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A stream name no other test process uses.
inline std::string stream_name(std::string const& what) { return what + std::to_string(getpid()); }

// What "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:
// packet=codec_type,duration_time,flags -of csv=p=0" prints of each file,
// read by FFmpeg's own libraries in this process the way ffprobe reads it (a
// start of ffprobe costs far more CPU than these small files):
// "audio|video,duration,flags" per packet, then "codec[,rate,channels]" per
// stream. A file FFmpeg cannot open, or stops reading before its end, gives
// a line saying so where ffprobe would have printed its error.
inline std::string probe_one(std::string const& path) {
    auto const input = ffview::open_as_ffprobe(path);
    if (!input) return "error: FFmpeg cannot read " + path + "\n";
    std::string out;
    std::unique_ptr<AVPacket, ffview::PacketFree> pkt(av_packet_alloc());
    int ret = 0;
    while ((ret = av_read_frame(input.get(), pkt.get())) >= 0) {
        AVStream const* st = input->streams[pkt->stream_index];
        char const* type = av_get_media_type_string(st->codecpar->codec_type);
        out += type != nullptr ? type : "unknown";
        out += ",";
        out += pkt->duration != 0 ? ffview::seconds_text(pkt->duration, st->time_base) : "N/A";
        out += ",";
        out += (pkt->flags & AV_PKT_FLAG_KEY) != 0 ? 'K' : '_';
        out += (pkt->flags & AV_PKT_FLAG_DISCARD) != 0 ? 'D' : '_';
        out += "\n";
        av_packet_unref(pkt.get());
    }
    if (ret != AVERROR_EOF) out += "error: reading " + path + " stopped before its end\n";
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVCodecParameters const* par = input->streams[i]->codecpar;
        out += ffview::codec_name(par);
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            out += "," + std::to_string(par->sample_rate) + "," + std::to_string(par->ch_layout.nb_channels);
        }
        out += "\n";
    }
    return out;
}
inline std::vector<std::string> probe_all(std::vector<std::string> const& paths) {
    std::vector<std::string> out;
    for (auto const& p : paths) out.push_back(probe_one(p));
    return out;
}

// The probe's stream lines, sorted ("h264\npcm_s16le,44100,2").
inline std::string probe_streams(std::string const& probe) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < probe.size()) {
        size_t end = probe.find('\n', at);
        if (end == std::string::npos) end = probe.size();
        std::string const line = probe.substr(at, end - at);
        if (line.rfind("audio,", 0) != 0 && line.rfind("video,", 0) != 0 && !line.empty()) lines.push_back(line);
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto const& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

// Seconds of audio packets, and the flags of the video packets in order.
inline double probe_audio_seconds(std::string const& probe) {
    double total = 0;
    size_t at = 0;
    while ((at = probe.find("audio,", at)) != std::string::npos) {
        total += atof(probe.c_str() + at + 6);
        at += 6;
    }
    return total;
}
inline std::string probe_video_flags(std::string const& probe) {
    std::string out;
    size_t at = 0;
    while ((at = probe.find("video,", at)) != std::string::npos) {
        size_t const comma = probe.find(',', at + 6);
        if (comma == std::string::npos) break;
        out += probe[comma + 1];
        at = comma;
    }
    return out;
}

}  // namespace rtmptest
