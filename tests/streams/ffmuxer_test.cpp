// FFMuxer: FLV files checked with ffprobe and ffmpeg (rates FLV accepts for
// PCM, channel reduction, sample-format conversion, ADTS to ASC), the packet
// order of a pass (framecrc), numbered outputs, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "codecs/format_switch_test_support.h"
#include "core/monoclock.h"
#include "rtmp_test_support.h"
#include "streams/ffmuxer.h"

namespace {

using rtmptest::AudioFormat;

// Packet lines of a framecrc file: stream index, dts, size.
struct FfmuxLine {
    int stream;
    long long dts;
    long long size;
};

std::vector<FfmuxLine> ffmux_framecrc(std::string const& path) {
    std::vector<FfmuxLine> out;
    auto const bytes = tstest::read_file(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        FfmuxLine l{};
        char comma;
        long long pts, dur;
        std::istringstream f(line);
        f >> l.stream >> comma >> l.dts >> comma >> pts >> comma >> dur >> comma >> l.size;
        out.push_back(l);
    }
    return out;
}

}  // namespace

TEST(FFMuxerFlv, PcmReachesFlvAtAnAcceptedRateAsInterleaved16Bit) {
    ASSERT_TRUE(tstest::media().ok);
    struct Case {
        AudioFormat in;
        char const* expect;
    } const cases[] = {
        {{48000, 2, AV_SAMPLE_FMT_S16}, "pcm_s16le,44100,2"},
        {{44100, 2, AV_SAMPLE_FMT_S16}, "pcm_s16le,44100,2"},
        {{22050, 1, AV_SAMPLE_FMT_S16}, "pcm_s16le,22050,1"},
        {{32000, 2, AV_SAMPLE_FMT_S16}, "pcm_s16le,44100,2"},
        {{48000, 6, AV_SAMPLE_FMT_S16}, "pcm_s16le,44100,2"},
        {{48000, 2, AV_SAMPLE_FMT_FLTP}, "pcm_s16le,44100,2"},
    };
    std::vector<std::string> paths;
    for (auto const& c : cases) {
        paths.push_back(tstest::temp_path("ffmux_" + std::to_string(&c - cases) + ".flv"));
        FFMuxer muxer("flv", true, paths.back().c_str(), "", nullptr);
        rtmptest::feed([&](GraphMessage* m) { muxer.consume(nullptr, m); }, 1.0, c.in);
        muxer.flush(nullptr);
        muxer.cleanup(nullptr);
        EXPECT_EQ(muxer.outputs(), 1u);
    }
    auto const probes = rtmptest::probe_all(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        auto const& c = cases[i];
        std::string const label = std::to_string(c.in.rate) + "/" + std::to_string(c.in.channels) + "/" +
                                  av_get_sample_fmt_name(c.in.format);
        EXPECT_EQ(rtmptest::probe_streams(probes[i]), std::string("h264\n") + c.expect) << label << probes[i];
        // Samples at the declared rate and width: 1 s of input stays 1 s.
        EXPECT_NEAR(rtmptest::probe_audio_seconds(probes[i]), 1.0, 0.05) << label;
        EXPECT_EQ(rtmptest::probe_video_flags(probes[i]).size(), 25u) << label;
        unlink(paths[i].c_str());
    }
}

TEST(FFMuxerFlv, VideoWaitsForParameterSetsAndAdtsAacGetsItsConfiguration) {
    ASSERT_TRUE(tstest::media().ok);
    auto const& media = tstest::media();
    std::string const path = tstest::temp_path("ffmux_aac.flv");
    {
        FFMuxer muxer("flv", true, path.c_str(), "", nullptr);
        // Starts mid-picture-group: frames 20-24 have no parameter sets in
        // front and nothing before them did.
        size_t a = 0;
        for (size_t i = 20; i < 50; ++i) {
            muxer.consume(nullptr, rtmptest::video_message(i, 48000));
            while (a < media.tone.size() && int64_t(a) * 1024 <= int64_t(i) * 1920) {
                AudioFormat aac{48000, 2, AV_SAMPLE_FMT_FLTP, 1, AV_CODEC_ID_AAC};
                GraphMessage* m = rtmptest::audio_message(a, aac);
                m->frame->data = APData(media.tone[a].data(), media.tone[a].size());
                ++a;
                muxer.consume(nullptr, m);
            }
        }
        muxer.flush(nullptr);
        muxer.cleanup(nullptr);
    }
    std::string const probe = rtmptest::probe_all({path})[0];
    EXPECT_EQ(rtmptest::probe_streams(probe), "aac,48000,2\nh264") << probe;
    // Frames 25 to 49, from the key frame that brought the parameter sets.
    EXPECT_EQ(rtmptest::probe_video_flags(probe), "K" + std::string(24, '_')) << probe;
    // Every AAC frame lost its ADTS header: ffmpeg decodes them without a word.
    EXPECT_EQ(tstest::run("ffmpeg -v warning -i '" + path + "' -f null -"), "");
    unlink(path.c_str());
}

TEST(FFMuxerOrder, PassesInterleaveByDtsAudioFirstAndFlushDrains) {
    ASSERT_TRUE(tstest::media().ok);
    std::string const path = tstest::temp_path("ffmux_order.crc");
    AudioFormat const pcm{48000, 1, AV_SAMPLE_FMT_S16};
    {
        FFMuxer muxer("framecrc", true, path.c_str(), "", nullptr);
        // Video at 0, 1920, 3840, 5760; audio every 1024 from 0 (equal dts at 0).
        for (size_t i = 0; i < 4; ++i) muxer.consume(nullptr, rtmptest::video_message(i, 48000));
        EXPECT_FALSE(muxer.is_open());  // one track alone starts no pass
        for (size_t i = 0; i < 3; ++i) muxer.consume(nullptr, rtmptest::audio_message(i, pcm));
        EXPECT_TRUE(muxer.is_open());
        muxer.flush(nullptr);
        muxer.cleanup(nullptr);
    }
    auto const lines = ffmux_framecrc(path);
    // Stream 0 audio (opened first), stream 1 video; times at 1/48000 in the
    // output's own time bases.
    std::vector<int> streams;
    for (auto const& l : lines) streams.push_back(l.stream);
    // a0 v0 (equal dts: audio first) a1024 v1920 a2048, then the flush: v3840 v5760.
    std::vector<int> const expected = {0, 1, 0, 1, 0, 1, 1};
    EXPECT_EQ(streams, expected);
    unlink(path.c_str());
}

// A live output whose second track never comes keeps only the latest part
// of the lone one (not hours of it); when the other track comes at last, the
// output starts there, video at a key frame.
TEST(FFMuxerOrder, LoneTrackKeepsOnlyItsLatestMessagesUntilTheOtherComes) {
    ASSERT_TRUE(tstest::media().ok);
    AudioFormat const pcm{48000, 1, AV_SAMPLE_FMT_S16};
    size_t const lone = 3000;
    for (bool audioAlone : {true, false}) {
        quarlo_test::LogCapture capture;
        std::string const path = tstest::temp_path(audioAlone ? "ffmux_lone_a.crc" : "ffmux_lone_v.crc");
        {
            FFMuxer muxer("framecrc", true, path.c_str(), "", nullptr);
            for (size_t i = 0; i < lone; ++i)
                muxer.consume(nullptr, audioAlone ? rtmptest::audio_message(i, pcm) : rtmptest::video_message(i, 48000));
            EXPECT_FALSE(muxer.is_open());
            // The other track, later than everything queued (video 3125 is a key frame).
            muxer.consume(nullptr, audioAlone ? rtmptest::video_message(3125, 48000) : rtmptest::audio_message(6000, pcm));
            muxer.cleanup(nullptr);
        }
        auto const lines = ffmux_framecrc(path);
        std::vector<FfmuxLine> kept;
        for (auto const& l : lines)
            if ((l.stream == 0) == audioAlone) kept.push_back(l);
        ASSERT_FALSE(kept.empty()) << audioAlone;
        EXPECT_LE(kept.size(), 1000u) << audioAlone;
        EXPECT_GE(kept.size(), 100u) << audioAlone;
        // The newest messages are the ones kept.
        int64_t const step = audioAlone ? 1024 : 3600;  // the streams count at 48 kHz and 90 kHz
        EXPECT_EQ(kept.back().dts, int64_t(lone - 1) * step) << audioAlone;
        if (!audioAlone) {
            EXPECT_EQ(kept.front().dts / step % 25, 0) << "video starts at a key frame";
        }
        // Said once, not per dropped message.
        auto const said = quarlo_test::LogCapture::lines();
        EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                [](std::string const& l) { return l.find("oldest messages are dropped") != l.npos; }),
                  1)
            << audioAlone;
        unlink(path.c_str());
    }
}

TEST(FFMuxerNumbered, EachSliceWindowIsANumberedOutput) {
    ASSERT_TRUE(tstest::media().ok);
    std::string const prefix = tstest::temp_path("ffmux_num_");
    AudioFormat const pcm{48000, 1, AV_SAMPLE_FMT_S16};
    auto window = [](int64_t start) {
        auto tm = std::make_shared<APTimeMarker>();
        tm->start = start;
        tm->end = start + 48000;
        return tm;
    };
    auto const w0 = window(0), w1 = window(48000), w2 = window(96000);
    {
        FFMuxer muxer("framecrc", false, prefix.c_str(), ".crc", nullptr);
        for (auto const& w : {w0, w1, w2}) {
            for (size_t i = 0; i < 25; ++i) {
                GraphMessage* v = rtmptest::video_message(i, 48000, w->start);
                v->tm = w;
                muxer.consume(nullptr, v);
                if (i % 2 == 0) {
                    GraphMessage* a = rtmptest::audio_message(i / 2, pcm, w->start);
                    a->tm = w;
                    muxer.consume(nullptr, a);
                }
            }
        }
        muxer.flush(nullptr);
        EXPECT_EQ(muxer.outputs(), 3u);
    }
    for (int n = 0; n < 3; ++n) {
        char name[16];
        snprintf(name, sizeof name, "%06d.crc", n);
        auto const lines = ffmux_framecrc(prefix + name);
        EXPECT_EQ(lines.size(), 25u + 13u) << name;
        unlink((prefix + name).c_str());
    }
}

TEST(FFMuxerPcm, TrackThatChangesSampleFormatIsConvertedWithItsNewFormat) {
    // Raw 16-bit output: the file holds exactly the samples written.
    for (auto const& sw : format_switch::kSwitches) {
        std::string const path = tstest::temp_path("ffmux_switch.raw");
        {
            FFMuxer muxer("s16le", true, path.c_str(), "", nullptr);
            for (int k = 0; k < 6; ++k) {
                AudioFormat const a{48000, 2, static_cast<AVSampleFormat>(k < 3 ? sw.first : sw.second)};
                GraphMessage* m = rtmptest::audio_message(static_cast<size_t>(k), a);
                auto const bytes = format_switch::ramp_bytes(a.format, 2, k * 1024, 1024);
                m->frame->data = APData(bytes.data(), bytes.size());
                muxer.consume(nullptr, m);
            }
            muxer.flush(nullptr);
            muxer.cleanup(nullptr);
        }
        auto const bytes = tstest::read_file(path);
        std::vector<int16_t> got(bytes.size() / 2);
        if (!got.empty()) memcpy(got.data(), bytes.data(), got.size() * 2);
        EXPECT_TRUE(got == format_switch::ramp(2, 0, 6 * 1024))
            << av_get_sample_fmt_name(static_cast<AVSampleFormat>(sw.first)) << " then "
            << av_get_sample_fmt_name(static_cast<AVSampleFormat>(sw.second)) << ": " << got.size() << " samples";
        unlink(path.c_str());
    }
}

TEST(FFMuxerFailures, BadOutputsRaiseClearErrorsAndReleaseEverything) {
    ASSERT_TRUE(tstest::media().ok);
    AudioFormat const pcm{48000, 2, AV_SAMPLE_FMT_S16};
    {
        FFMuxer muxer("flv", true, "/nonexistent-folder/out.flv", "", nullptr);
        muxer.consume(nullptr, rtmptest::video_message(0, 48000));
        EXPECT_THROW(muxer.consume(nullptr, rtmptest::audio_message(0, pcm)), std::runtime_error);
        EXPECT_FALSE(muxer.is_open());
        // The next pass tries again (and fails again).
        EXPECT_THROW(muxer.consume(nullptr, rtmptest::video_message(1, 48000)), std::runtime_error);
        EXPECT_THROW(muxer.flush(nullptr), std::runtime_error);
    }
    {
        std::string const path = tstest::temp_path("ffmux_norate.flv");
        FFMuxer muxer("flv", true, path.c_str(), "", nullptr);
        muxer.consume(nullptr, rtmptest::video_message(0, 48000));
        GraphMessage* a = rtmptest::audio_message(0, pcm);
        a->ai->sampleRate = 0;
        try {
            muxer.consume(nullptr, a);
            ADD_FAILURE() << "no error for an audio track without a sample rate";
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find("no sample rate"), std::string::npos) << e.what();
        }
    }
    {
        // Nothing queued: cleaning up connects nowhere and raises nothing.
        FFMuxer muxer("flv", true, "rtmp://127.0.0.1:1/dralox/none", "", nullptr);
        EXPECT_EQ(muxer.cleanup(nullptr), 0);
        EXPECT_EQ(muxer.outputs(), 0u);
    }
}

TEST(FFMuxerFailures, ReceiverThatAcceptsAndStallsGivesUpAtTheDeadline) {
    ASSERT_TRUE(tstest::media().ok);
    rtmptest::SilentListener listener;
    ASSERT_TRUE(listener.ready());
    std::string const url = listener.url("stall");

    FFMuxer muxer("flv", true, url.c_str(), "", nullptr);
    muxer.set_io_timeout(300);
    muxer.consume(nullptr, rtmptest::video_message(0, 48000));
    int64_t const t0 = MonotonicTime();
    EXPECT_THROW(muxer.consume(nullptr, rtmptest::audio_message(0, AudioFormat{})), std::runtime_error);
    int64_t const took = MonotonicTime() - t0;
    EXPECT_GE(took, 250000);
    EXPECT_LT(took, 1500000);
}

TEST(FFMuxerUrl, LogsNeverShowTheStreamKey) {
    struct Case {
        char const* url;
        char const* masked;
    } const cases[] = {
        {"rtmp://live.example.com/app/secretkey", "rtmp://live.example.com/app/***"},
        {"rtmp://live.example.com:1935/app/sk?token=abc", "rtmp://live.example.com:1935/app/***?***"},
        {"rtmp://user:pw@host/app/key", "rtmp://user:***@host/app/***"},
        {"rtmp://0.0.0.0/dralox", "rtmp://0.0.0.0/***"},
        {"rtmp://host", "rtmp://host"},
        {"/tmp/out.flv", "/tmp/***"},
    };
    for (auto const& c : cases) EXPECT_EQ(ffmuxer_masked_url(c.url), c.masked) << c.url;
}
