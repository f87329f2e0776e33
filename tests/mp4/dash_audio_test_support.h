// Helpers of the DASH audio and Dolby writer tests: audio made by the ffmpeg
// tool and cut into frames where ffprobe says its packets are, messages
// carrying those frames, and box lookups in the written segments.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4_test_util.h"
#include "streams/ts_test_support.h"
#include "support/ffmpeg_view.h"

namespace dashaudiotest {

// A per-process temporary path that is removed when the process ends.
inline std::string temp(std::string const& name) {
    static struct Paths {
        std::vector<std::string> made;
        ~Paths() {
            for (auto const& p : made) std::remove(p.c_str());
        }
    } paths;
    std::string path = tstest::temp_path(name);
    paths.made.push_back(path);
    return path;
}

struct Track {
    std::vector<std::vector<uint8_t>> frames;
    std::string file;  // the stream as ffmpeg wrote it
    std::string ref;   // AC-3 and E-AC-3: the same packets in ffmpeg's own fragmented MP4
    bool ok = false;
};

// The raw framing ffmpeg's muxer writes for an encoder.
inline std::string raw_format(std::string const& encoder) { return encoder == "aac" ? "adts" : encoder; }

inline std::string track_key(std::string const& encoder, int rate, int channels, double seconds) {
    return encoder + "_" + std::to_string(rate) + "_" + std::to_string(channels) + "_" + std::to_string(seconds);
}

// The ffmpeg output options that write one track: ADTS files are cut at the
// lengths their headers give; a Dolby stream goes through the tee muxer to
// its raw file, to a framecrc list of ffmpeg's packets (where its frames
// are) and to the reference MP4, all from one encoding.
inline std::string track_output(Track& t, std::string const& encoder, int channels, std::string const& key) {
    std::string format = raw_format(encoder);
    t.file = temp("dashaudio_" + key + "." + format);
    std::string out = " -ac " + std::to_string(channels) + " -c:a " + encoder;
    if (encoder == "aac") return out + " -f adts '" + t.file + "'";
    t.ref = temp("dashaudio_ref_" + key + ".mp4");
    return out + " -f tee '[f=" + format + "]" + t.file + "|[f=framecrc]" + temp("dashaudio_" + key + ".crc") +
           "|[f=mp4:movflags=frag_keyframe+empty_moov+delay_moov]" + t.ref + "'";
}

// Cuts the written file into the frames ffmpeg made.
inline void read_track(Track& t, std::string const& encoder, std::string const& key) {
    std::vector<uint8_t> bytes = tstest::read_file(t.file);
    size_t at = 0;
    if (encoder == "aac") {
        t.frames = tstest::adts_frames(bytes);
        for (auto const& f : t.frames) at += f.size();
    } else {
        // framecrc lines: stream, dts, pts, duration, size, checksum.
        auto crc = tstest::read_file(tstest::temp_path("dashaudio_" + key + ".crc"));
        std::istringstream lines(std::string(crc.begin(), crc.end()));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 5; ++i) std::getline(fields, field, ',');
            size_t n = std::stoul(field);
            if (at + n > bytes.size()) break;
            t.frames.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
            at += n;
        }
    }
    t.ok = !t.frames.empty() && at == bytes.size();
}

// seconds of a 440 Hz tone at rate with channels, encoded by ffmpeg's
// encoder (aac, ac3 or eac3) into its raw framing (adts, ac3 or eac3), one
// frame per packet ffmpeg made. Made once per argument set and process; the
// tracks the tests use are made together by one ffmpeg start on first use.
inline Track const& make(std::string const& encoder, int rate, int channels, double seconds = 0.5) {
    static std::map<std::string, Track> made = [] {
        struct Want {
            char const* encoder;
            int input, rate, channels;
        } const wants[] = {{"aac", 0, 48000, 2}, {"aac", 1, 44100, 2}, {"ac3", 0, 48000, 2}, {"eac3", 0, 48000, 6}};
        std::map<std::string, Track> tracks;
        std::string command = "ffmpeg -v error -y";
        for (int r : {48000, 44100})
            command += " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(r) + ":duration=" + std::to_string(0.5);
        for (auto const& w : wants) {
            std::string key = track_key(w.encoder, w.rate, w.channels, 0.5);
            command += " -map " + std::to_string(w.input) + track_output(tracks[key], w.encoder, w.channels, key);
        }
        tstest::run(command);
        for (auto const& w : wants) {
            std::string key = track_key(w.encoder, w.rate, w.channels, 0.5);
            read_track(tracks[key], w.encoder, key);
        }
        return tracks;
    }();
    std::string key = track_key(encoder, rate, channels, seconds);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    Track t;
    std::string output = track_output(t, encoder, channels, key);
    tstest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                ":duration=" + std::to_string(seconds) + output);
    read_track(t, encoder, key);
    return made[key] = t;
}

// The AudioSpecificConfig of AAC LC described by an ADTS header.
inline std::vector<uint8_t> asc_of_adts(std::vector<uint8_t> const& f) {
    unsigned object = ((f[2] >> 6) & 3) + 1, index = (f[2] >> 2) & 15, channels = ((f[2] & 1) << 2) | (f[3] >> 6);
    return {uint8_t(object << 3 | index >> 1), uint8_t((index & 1) << 7 | channels << 3)};
}

inline std::shared_ptr<APAudioCodecInfo> audio_info(int codec, int rate, int channels, int index = 1, int sub = 0) {
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = uint8_t(index);
    ai->mediaSubIndex = uint8_t(sub);
    ai->codecID = codec;
    ai->sampleRate = uint32_t(rate);
    ai->channels = uint8_t(channels);
    return ai;
}

inline GraphMessage* audio_message(std::shared_ptr<APAudioCodecInfo> const& ai, std::shared_ptr<APTimeMarker> const& tm,
                                   std::vector<uint8_t> const& bytes, int64_t pts, uint64_t dur, uint8_t flags = 0) {
    auto* m = new GraphMessage();
    m->ai = ai;
    m->tm = tm;
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = ai->mediaIndex;
    f->mediaSubIndex = ai->mediaSubIndex;
    f->pts = f->dts = pts;
    f->dur = dur;
    f->flags = flags;
    if (!bytes.empty()) f->data.assign(bytes.data(), bytes.size());
    m->frame = f;
    return m;
}

inline std::vector<uint8_t> slot_bytes(uint8_t const* p, int32_t n) {
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// Offset of the first box of type in b, found by its four characters before
// any 'mdat' (the writers put no media bytes before it); -1 when absent.
inline long box_at(std::vector<uint8_t> const& b, char const* type) {
    for (size_t i = 4; i + 4 <= b.size(); ++i) {
        if (!memcmp(&b[i], type, 4)) return long(i) - 4;
        if (!memcmp(&b[i], "mdat", 4)) break;
    }
    return -1;
}

// The payload of the first box of type (after its 8-byte header).
inline std::vector<uint8_t> box_payload(std::vector<uint8_t> const& b, char const* type) {
    long at = box_at(b, type);
    if (at < 0) return {};
    return std::vector<uint8_t>(b.begin() + at + 8, b.begin() + at + mp4_test::be32(b, size_t(at)));
}

// Writes bytes to a per-process file and returns ffprobe's flat description
// of its streams ("-show_entries stream=codec_name,codec_tag_string,
// sample_rate,channels,channel_layout,time_base -of default=nw=1", entries as
// key=value lines). extra goes before the input: with a decryption key
// ffprobe itself reads the file; a clear file is read by FFmpeg's own
// libraries in this process, the way ffprobe opens it and prints these
// fields (a start of ffprobe costs far more CPU than reading the file).
inline std::string probe(std::vector<uint8_t> const& bytes, std::string const& name, std::string const& extra = "") {
    std::string path = temp(name);
    tstest::write_file(path, bytes.data(), bytes.size());
    if (!extra.empty()) {
        return tstest::run("ffprobe -v error " + extra +
                           " -show_entries stream=codec_name,codec_tag_string,sample_rate,channels,channel_layout,time_base "
                           "-of default=nw=1 '" + path + "'");
    }
    auto const input = ffview::open_as_ffprobe(path);
    if (!input) return "error: FFmpeg cannot read " + path + "\n";
    std::string out;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream const* st = input->streams[i];
        AVCodecParameters const* par = st->codecpar;
        out += "codec_name=" + ffview::codec_name(par) + "\n";
        char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
        out += std::string("codec_tag_string=") + av_fourcc_make_string(tag, par->codec_tag) + "\n";
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            out += "sample_rate=" + std::to_string(par->sample_rate) + "\n";
            out += "channels=" + std::to_string(par->ch_layout.nb_channels) + "\n";
            char layout[128] = "unknown";
            if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_describe(&par->ch_layout, layout, sizeof layout);
            out += std::string("channel_layout=") + layout + "\n";
        }
        out += "time_base=" + ffview::ratio_text(st->time_base) + "\n";
    }
    return out;
}

// The md5 of the PCM ffmpeg decodes from bytes ("" on failure); extra goes
// before the input (a decryption key).
inline std::string decoded_md5(std::vector<uint8_t> const& bytes, std::string const& name, std::string const& extra = "") {
    std::string path = temp(name);
    tstest::write_file(path, bytes.data(), bytes.size());
    std::string out = tstest::run("ffmpeg -v error " + extra + " -i '" + path + "' -f md5 -");
    return out.rfind("MD5=", 0) == 0 ? out : "";
}

}  // namespace dashaudiotest
