// The media-file demuxer on files made by ffmpeg: the tracks it chooses, its
// packet counts against ffprobe, the timestamps in audio ticks, the settings
// it sends to its graph, and the refusals of what it cannot slice.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "core/monoclock.h"
#include "ffdemux_test_support.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "media/audio_trim.h"
#include "pipelines/ffdemux.h"
#include "support/test_support.h"

namespace {

using ffdemux_test::DemuxRun;
using ffdemux_test::media;

// Bytes of a fixed pseudo-random sequence.
vusk_test::Bytes ffdemux_random_bytes(size_t n) {
    std::mt19937 random(76);
    vusk_test::Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(random());
    return out;
}

// One second of 160x120 H.264 in MP4 with an IDR picture every 10 frames.
std::string ffdemux_video_only_mp4() {
    return media("video_only.mp4",
                 "-f lavfi -i testsrc2=size=160x120:rate=30:duration=1 -c:v libx264 -preset ultrafast -g 10");
}

// Two seconds of MPEG-2 video (no B pictures) in MPEG-TS.
std::string ffdemux_mpeg2_ts() {
    return media("mpeg2_base.ts", "-f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -c:v mpeg2video -g 15");
}

// The same with pts `seconds` after their dts (the decode times moved back by
// a copy through setts), for "5" and "2.9" seconds: both copies from one
// ffmpeg start.
std::string ffdemux_shifted_ts(std::string const& seconds) {
    std::string const base = ffdemux_mpeg2_ts();
    auto copy = [&](std::string const& s) { return " -c copy -bsf:v setts=dts=DTS-" + s + "/TB -f mpegts"; };
    std::string const five = ffdemux_test::media_dir().path("shift5.ts");
    std::string const lessThanThree = media("shift2.9.ts", "-i " + base + copy("5") + " " + five + copy("2.9"));
    return seconds == "5" ? five : lessThanThree;
}

// ffprobe's pts of every packet of one stream, in seconds.
std::vector<double> ffdemux_probe_pts(std::string const& path, int stream) {
    std::vector<double> out;
    for (auto const& packet : ffdemux_test::probe_file(path).of(stream)) {
        if (packet.pts != "N/A") out.push_back(std::stod(packet.pts));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Which audio streams each mask takes, with every chosen stream's packets
// counted as ffprobe counts them and stamped in ticks of the last chosen
// audio stream's rate.
TEST(FFDemuxTracks, AudioMasksChooseStreamsAndCountEveryPacket) {
    std::string const path = ffdemux_test::three_audio_mkv();
    std::map<int, int> const probed = ffdemux_test::probe_counts(path);
    ASSERT_EQ(probed.size(), 4u);
    struct Case {
        long long mask;  // -1: the default
        std::vector<int> audioStreams;
        unsigned rate;
    };
    Case const cases[] = {{-1, {1}, 48000}, {5, {1, 3}, 48000}, {2, {2}, 44100}, {7, {1, 2, 3}, 48000}};
    for (Case const& c : cases) {
        SCOPED_TRACE("audioTracks " + std::to_string(c.mask));
        DemuxRun run;
        if (c.mask >= 0) run.graph().SetInt("audioTracks", c.mask);
        ASSERT_EQ(run.open(path), "");
        ASSERT_EQ(run.run(), "");
        FFDemux& d = *run.demux;

        std::vector<int> streams = {0};
        streams.insert(streams.end(), c.audioStreams.begin(), c.audioStreams.end());
        ASSERT_EQ(d.streamMap.size(), streams.size());
        int audioPackets = 0;
        for (int s : streams) {
            ASSERT_TRUE(d.streamMap.count(s)) << "stream " << s;
            int const index = d.streamMap.at(s);
            EXPECT_EQ(static_cast<int>(run.of_index(index).size()), probed.at(s)) << "stream " << s;
            long long samples = -1;
            ASSERT_TRUE(d.QueryInt(("track_samples_" + std::to_string(index)).c_str(), samples));
            EXPECT_EQ(samples, probed.at(s));
            if (s > 0) audioPackets += probed.at(s);
        }
        long long v = 0;
        long long a = 0;
        long long rate = 0;
        ASSERT_TRUE(d.QueryInt("video_samples", v) && d.QueryInt("audio_samples", a) && d.QueryInt("sampleRate", rate));
        EXPECT_EQ(v, probed.at(0));
        EXPECT_EQ(a, audioPackets);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(run.graph().tracks_.getNumAudioTracks(), static_cast<int>(c.audioStreams.size()));
        EXPECT_EQ(run.halts, 1);

        // Video times are ffprobe's times in ticks of that rate.
        std::vector<double> const seconds = ffdemux_probe_pts(path, 0);
        std::vector<long long> pts;
        for (GraphMessage* m : run.of_index(d.streamMap.at(0))) {
            pts.push_back(m->frame->pts);
            ASSERT_TRUE(m->vi);
            EXPECT_EQ(m->ai->sampleRate, c.rate);
        }
        std::sort(pts.begin(), pts.end());
        ASSERT_EQ(pts.size(), seconds.size());
        for (size_t i = 0; i < pts.size(); ++i) {
            EXPECT_NEAR(static_cast<double>(pts[i]), seconds[i] * c.rate, 1.0) << "video packet " << i;
        }
        // Every audio message names its own track.
        for (int s : c.audioStreams) {
            for (GraphMessage* m : run.of_index(d.streamMap.at(s))) ASSERT_EQ(m->ai->mediaIndex, d.streamMap.at(s));
        }
    }
}

TEST(FFDemuxTracks, VideoOnlyFileGetsThePlaceholderTrackAndIdrKeyFrames) {
    std::string const path = ffdemux_video_only_mp4();
    DemuxRun run;
    run.graph().SetInt("audioTracks", 2);  // no audio stream: the mask is not checked
    ASSERT_EQ(run.open(path), "");
    ASSERT_EQ(run.run(), "");
    FFDemux& d = *run.demux;
    ASSERT_TRUE(d.currentAudio);
    EXPECT_EQ(d.currentAudio->codecID, -1);
    EXPECT_EQ(d.currentAudio->channels, 2);
    EXPECT_EQ(d.currentAudio->sampleRate, 48000u);
    EXPECT_TRUE(run.graph().trackChanges_.verify(d.currentAudio->mediaIndex, MediaIndexProvider::E_AUDIO_TRACK));
    long long width = 0;
    long long height = 0;
    ASSERT_TRUE(d.QueryInt("width", width) && d.QueryInt("height", height));
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 120);

    // Key frames where ffprobe flags them (x264 makes every one an IDR), in
    // MP4's length-prefixed framing; times in 48 kHz ticks.
    std::vector<bool> probedKeys;
    ffdemux_test::Probed const& probed = ffdemux_test::probe_file(path);
    for (auto const& packet : probed.of(probed.nth("video"))) probedKeys.push_back(packet.flags.find('K') != std::string::npos);
    ASSERT_EQ(run.media.size(), probedKeys.size());
    for (size_t i = 0; i < run.media.size(); ++i) {
        EXPECT_EQ((run.media[i]->frame->flags & AP_FRAME_KEY) != 0, probedKeys[i]) << "packet " << i;
    }
    EXPECT_EQ(std::count(probedKeys.begin(), probedKeys.end(), true), 3);
    EXPECT_EQ(run.media.back()->frame->pts, 29 * 1600);
}

// What the demuxer refuses, and in which words.
TEST(FFDemuxErrors, RefusalsNameTheReason) {
    vusk_test::ScratchDir dir;
    std::string const xml = dir.path("vast.xml");
    std::string const play = dir.path("playlist.smil");
    std::string const junk = dir.path("junk.bin");
    std::string const missing = dir.path("missing.mp4");
    vusk_test::write_file(xml, vusk_test::Bytes{'<', '?', 'x', 'm', 'l', ' ', 'v', '=', '1'});
    vusk_test::write_file(play, vusk_test::Bytes{'<', 'P', 'l', 'a', 'y'});
    vusk_test::write_file(junk, vusk_test::Bytes(64, 0x5A));
    std::string const empty = media("empty.wav", "-f lavfi -i sine -t 0 -c:a pcm_s16le");
    std::string const two = media("two_audio.mkv",
                                  "-f lavfi -i testsrc2=size=160x120:rate=30:duration=1 -f lavfi -i sine=duration=1 "
                                  "-f lavfi -i sine=frequency=300:duration=1 -map 0 -map 1 -map 2 -c:v libx264 "
                                  "-preset ultrafast -c:a aac");
    std::string const denied = "Unable to open file. Make sure the dralox has permission to read it. [";
    // Bytes FFmpeg reads as something, but nothing timed: random bytes as
    // text art, a picture, a long text.
    std::string const random = dir.path("random.bin");
    vusk_test::write_file(random, ffdemux_random_bytes(200000));
    std::string const text = dir.path("notes.txt");
    std::string lines;
    for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + " of a text that is no media at all\n";
    vusk_test::write_file(text, vusk_test::Bytes(lines.begin(), lines.end()));
    std::string const picture = media("picture.png", "-f lavfi -i testsrc2=size=64x48 -frames:v 1");
    std::string const notMedia = " is not a media file this engine can read";
    // Opening a named pipe without a writer would wait for ever.
    std::string const fifo = dir.path("pipe.ts");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        char const* what;
        std::string path;
        char const* key;  // an int setting given first, or null
        long long value;
        std::string openError;  // start of the text; "" = opens
        std::string runError;
    };
    Case const cases[] = {
        {"xml", xml, nullptr, 0, "Cannot slice XML - No Retry -", ""},
        {"playlist", play, nullptr, 0, "Cannot slice XML - No Retry -", ""},
        {"missing", missing, nullptr, 0, denied + missing + "]", ""},
        {"not media", junk, nullptr, 0, junk + notMedia, ""},
        {"random bytes", random, nullptr, 0, random + notMedia + " (read as \"bin\"", ""},
        {"text", text, nullptr, 0, text + notMedia, ""},
        {"picture", picture, nullptr, 0, picture + notMedia + " (read as \"png_pipe\"", ""},
        {"named pipe", fifo, nullptr, 0, fifo + " is a named pipe, not a media file: only regular files are read", ""},
        {"folder", dir.path(""), nullptr, 0, dir.path("") + " is a folder, not a media file", ""},
        {"device", "/dev/zero", nullptr, 0, "/dev/zero is a character device, not a media file", ""},
        {"no packets", empty, nullptr, 0, "", "Did not ingest anything"},
        {"third audio of two", two, "audioTracks", 4, "", "Init: Specified audio track not found"},
        {"dolby on a missing track", two, "dolbyTracks", 4, "", "Init: Dolby Tracks Missing"},
    };
    quarlo_test::LogCapture quiet(4);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        DemuxRun run;
        if (c.key != nullptr) run.graph().SetInt(c.key, c.value);
        std::string const opened = run.open(c.path);
        if (!c.openError.empty()) {
            EXPECT_EQ(opened.substr(0, c.openError.size()), c.openError);
            // Refused before FFmpeg opened anything.
            EXPECT_EQ(run.demux->input, nullptr);
            continue;
        }
        ASSERT_EQ(opened, "");
        EXPECT_EQ(run.run(), c.runError);
        // A failed run leaves nothing registered behind.
        ScopeLock guard(get_ffdemux_instance_mutex());
        EXPECT_EQ(FFDEMUX_INSTANCES.count(&run.graph()), 0u);
    }
}

// A second "filename" with the same path keeps the open input; another path
// is answered false and changes nothing.
TEST(FFDemuxErrors, SecondOpenOnlyComparesTheName) {
    std::string const path = ffdemux_video_only_mp4();
    DemuxRun run;
    ASSERT_TRUE(run.demux->Open(path.c_str()));
    AVFormatContext* const input = run.demux->input;
    EXPECT_TRUE(run.demux->Open(path.c_str()));
    EXPECT_FALSE(run.demux->Open((path + ".other").c_str()));
    EXPECT_EQ(run.demux->input, input);
    std::string name;
    ASSERT_TRUE(run.demux->QueryStr("filename", name));
    EXPECT_EQ(name, path);
}

// Chapters after the first become discontinuities at their start, in ticks
// of the audio rate; "adBreaks" turns that off.
TEST(FFDemuxSettings, ChaptersSendDiscontinuitiesUnlessAdBreaks) {
    std::string const path = ffdemux_test::three_audio_mkv();
    for (bool adBreaks : {false, true}) {
        SCOPED_TRACE(adBreaks ? "adBreaks" : "chapters");
        DemuxRun run;
        if (adBreaks) run.graph().SetStr("adBreaks", "0");
        ASSERT_EQ(run.open(path), "");
        ASSERT_EQ(quarlo_test::error_text([&] { run.demux->Init(); }), "");
        std::vector<long long> const expected = adBreaks ? std::vector<long long>{} : std::vector<long long>{48000, 96000};
        EXPECT_EQ(run.recorder->ints_of("discont"), expected);
    }
}

TEST(FFDemuxSettings, SubtitleLanguageAndTrack) {
    std::string const srt = ffdemux_test::media_text(
        "fr.srt", "1\n00:00:00,500 --> 00:00:01,000\nbonjour\n\n2\n00:00:01,200 --> 00:00:01,800\nsalut\n");
    std::string const path = media("subtitles.mkv",
                                   "-f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -f lavfi -i sine=duration=2 "
                                   "-f lavfi -i sine=frequency=300:duration=2 -i " +
                                       srt +
                                       " -map 0 -map 1 -map 2 -map 3 -c:v libx264 -preset ultrafast -c:a aac -c:s srt "
                                       "-metadata:s:s:0 language=fra");
    DemuxRun run;
    ASSERT_EQ(run.open(path), "");
    ASSERT_EQ(run.run(), "");
    std::vector<std::pair<std::string, std::string>> const expected = {{"cms_subtitle3_lang", "fra"}};
    auto strs = run.recorder->strs;
    strs.erase(std::remove_if(strs.begin(), strs.end(), [](auto const& s) { return s.first == "filename"; }), strs.end());
    EXPECT_EQ(strs, expected);
    ASSERT_TRUE(run.demux->streamMap.count(3));
    int const index = run.demux->streamMap.at(3);
    EXPECT_TRUE(run.graph().tracks_.verify(index, MediaIndexProvider::E_SUBTITLE_TRACK));
    auto const subtitles = run.of_index(index);
    ASSERT_EQ(subtitles.size(), 2u);
    ASSERT_TRUE(subtitles[0]->ci);
    EXPECT_EQ(subtitles[0]->ci->subtype, 2);
    EXPECT_NEAR(static_cast<double>(subtitles[0]->frame->pts), ffdemux_probe_pts(path, 3).at(0) * run.demux->currentAudio->sampleRate, 1.0);
}

// The sample aspect ratio: forced terms scaled by the picture's shape, else
// the stream's own.
TEST(FFDemuxSettings, ForcedAspectRatio) {
    std::string const path =
        media("ar.mkv", "-f lavfi -i testsrc2=size=1440x1080:rate=5:duration=0.2 -c:v mjpeg -q:v 31");
    struct Case {
        int num, den;
        int arNum, arDen;
    };
    // Terms beyond the record's 16 bits are reduced, not cut: 276480:12960 is 64:3.
    for (Case const c : {Case{16, 9, 17280, 12960}, Case{0, 0, 1, 1}, Case{16, 0, 1, 1}, Case{256, 9, 64, 3}}) {
        SCOPED_TRACE(std::to_string(c.num) + ":" + std::to_string(c.den));
        DemuxRun run;
        run.graph().SetInt("forceARNum", c.num);
        run.graph().SetInt("forceARDen", c.den);
        ASSERT_EQ(run.open(path), "");
        ASSERT_EQ(quarlo_test::error_text([&] { run.demux->Init(); }), "");
        auto vi = std::dynamic_pointer_cast<APVideoCodecInfo>(run.demux->codecMap.at(run.demux->streamMap.at(0)));
        ASSERT_TRUE(vi);
        EXPECT_EQ(vi->pixelARNum, c.arNum);
        EXPECT_EQ(vi->pixelARDen, c.arDen);
        EXPECT_EQ(vi->version, 3);
    }
}

// "trimDur" ends the stream at the first packet past the trim point, which
// is not emitted.
TEST(FFDemuxSettings, TrimDurationEndsTheStream) {
    std::string const path = media("twelve.m4a", "-f lavfi -i sine=sample_rate=48000:duration=12 -c:a aac");
    DemuxRun run;
    run.graph().SetInt("trimDur", 10000);
    ASSERT_EQ(run.open(path), "");
    ASSERT_EQ(run.run(), "");
    ASSERT_FALSE(run.media.empty());
    long long highest = 0;
    for (GraphMessage* m : run.media) highest = std::max<long long>(highest, m->frame->pts);
    EXPECT_LE(highest, 10 * 48000);
    EXPECT_GT(highest, 10 * 48000 - 1024);
    EXPECT_LT(static_cast<int>(run.media.size()), ffdemux_test::probe_counts(path).at(0));
    double duration = 0;
    ASSERT_TRUE(run.demux->QueryDouble("duration", duration));
    EXPECT_EQ(duration, 10.0);
    EXPECT_EQ(run.halts, 1);
    // One beyond any clock (a manifest's trim may give one) keeps every packet.
    DemuxRun whole;
    whole.graph().SetInt("trimDur", INT64_MAX);
    ASSERT_EQ(whole.open(path), "");
    ASSERT_EQ(whole.run(), "");
    EXPECT_EQ(static_cast<int>(whole.media.size()), ffdemux_test::probe_counts(path).at(0));
}

// A first packet whose pts lies 3 s or more after its dts sets a correction
// for the whole file; a smaller gap is left alone.
TEST(FFDemuxSettings, SuspiciousDtsCorrection) {
    struct Case {
        std::string seconds;
        long long correction;  // ticks at 48 kHz
    };
    for (Case const& c : {Case{"5", 5 * 48000}, Case{"2.9", 0}}) {
        SCOPED_TRACE(c.seconds);
        std::string const path = ffdemux_shifted_ts(c.seconds);
        DemuxRun run;
        quarlo_test::LogCapture log(3);
        ASSERT_EQ(run.open(path), "");
        ASSERT_EQ(run.run(), "");
        ASSERT_EQ(static_cast<int>(run.media.size()), ffdemux_test::probe_counts(path).at(0));
        EXPECT_NEAR(static_cast<double>(run.demux->dtsCorrection), static_cast<double>(c.correction), 1.0);
        EXPECT_EQ(log.logged("Trying to correct suspicious dts"), c.correction != 0);
        APFrame const& first = *run.media.front()->frame;
        EXPECT_NEAR(static_cast<double>(first.pts - first.dts), c.correction != 0 ? 0.0 : 139200.0, 1.0);
        // MPEG-2 without B pictures: once corrected, decode times equal
        // presentation times.
        for (GraphMessage* m : run.media) {
            double const gap = static_cast<double>(m->frame->pts - m->frame->dts);
            EXPECT_NEAR(gap, c.correction != 0 ? 0.0 : 139200.0, 2.0);
        }
    }
}

// The time offset and "pts_adjust" move every timestamp; the time offset
// counts in ticks of each message's audio rate.
TEST(FFDemuxSettings, OffsetsMoveEveryTimestamp) {
    std::string const path = ffdemux_video_only_mp4();
    struct Case {
        char const* what;
        quarlo::Time offset;
        long long ptsAdjust;
        long long shift;
    };
    Case const cases[] = {{"none", quarlo::Time(0, 0), 0, 0},
                          {"time offset", quarlo::Time(3, 2), 0, 72000},
                          {"pts_adjust", quarlo::Time(0, 0), 4800, -4800}};
    std::vector<long long> base;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        DemuxRun run;
        run.demux->SetTimeOffset(c.offset);
        if (c.ptsAdjust != 0) run.graph().SetInt("pts_adjust", c.ptsAdjust);
        ASSERT_EQ(run.open(path), "");
        ASSERT_EQ(run.run(), "");
        std::vector<long long> pts;
        for (GraphMessage* m : run.media) pts.push_back(m->frame->pts - c.shift);
        if (base.empty()) base = pts;
        EXPECT_EQ(pts, base);
        EXPECT_EQ(run.demux->GetStartTime(), quarlo::Time(0, 1000000));
    }
}

// Caption scanning on a stream without captions passes every picture on, in
// order, on a caption track of its own; suppression turns it off.
TEST(FFDemuxSettings, CaptionScanKeepsEveryPictureInOrder) {
    std::string const path = ffdemux_mpeg2_ts();
    std::vector<long long> plain;
    {
        DemuxRun run;
        ASSERT_EQ(run.open(path), "");
        ASSERT_EQ(run.run(), "");
        for (GraphMessage* m : run.media) plain.push_back(m->frame->pts);
    }
    ASSERT_EQ(static_cast<int>(plain.size()), ffdemux_test::probe_counts(path).at(0));
    for (bool suppress : {false, true}) {
        SCOPED_TRACE(suppress ? "suppressed" : "scanning");
        DemuxRun run;
        run.graph().SetInt("mp2captions", 1);
        if (suppress) run.graph().SetInt("suppress6708cc", 1);
        ASSERT_EQ(run.open(path), "");
        ASSERT_EQ(run.run(), "");
        std::vector<long long> pts;
        for (GraphMessage* m : run.media) pts.push_back(m->frame->pts);
        EXPECT_EQ(pts, plain);
        EXPECT_EQ(static_cast<bool>(run.demux->mp2CaptionInfo), !suppress);
        EXPECT_EQ(run.graph().tracks_.getNumCaptionTracks(), suppress ? 0 : 1);
    }
}

namespace {

// Serves the first `limit` bytes of a file, then fails every read as a
// broken connection does.
struct FFDemuxFailingReader {
    vusk_test::Bytes bytes;
    size_t limit = 0;
    size_t at = 0;
    int calls_after_failure = 0;
    static int read(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<FFDemuxFailingReader*>(opaque);
        if (self->at >= self->limit) {
            ++self->calls_after_failure;
            return AVERROR(EIO);
        }
        size_t const n = std::min(static_cast<size_t>(size), self->limit - self->at);
        std::copy(self->bytes.begin() + static_cast<long>(self->at), self->bytes.begin() + static_cast<long>(self->at + n),
                  buf);
        self->at += n;
        return static_cast<int>(n);
    }
};

}  // namespace

// A source handed in as a prepared format context reading through its own
// I/O context opens under the given name; when its reads fail for good the
// stream ends with what came, instead of retrying the broken input for ever.
TEST(FFDemuxErrors, PreparedInputWhoseReadsFailEndsTheStream) {
    std::string const path = ffdemux_mpeg2_ts();
    FFDemuxFailingReader reader;
    reader.bytes = vusk_test::read_file(path);
    reader.limit = reader.bytes.size() * 6 / 10;
    int const size = 4096;
    auto* buffer = static_cast<unsigned char*>(av_malloc(size));
    AVIOContext* io = avio_alloc_context(buffer, size, 0, &reader, &FFDemuxFailingReader::read, nullptr, nullptr);
    ASSERT_NE(io, nullptr);
    io->seekable = 0;
    quarlo_test::LogCapture log(3);
    {
        DemuxRun run;
        run.demux->input = avformat_alloc_context();
        run.demux->input->pb = io;
        ASSERT_EQ(run.open("bogus"), "");
        ASSERT_EQ(run.run(), "");
        std::string name;
        ASSERT_TRUE(run.demux->QueryStr("filename", name));
        EXPECT_EQ(name, "bogus");
        EXPECT_GT(run.media.size(), 10u);
        EXPECT_LT(static_cast<int>(run.media.size()), ffdemux_test::probe_counts(path).at(0));
        EXPECT_EQ(run.halts, 1);
        EXPECT_LT(reader.calls_after_failure, 10);
        EXPECT_TRUE(log.logged("bogus demux error: Input/output error"));
    }
    // The caller's I/O context stays the caller's.
    av_freep(&io->buffer);
    avio_context_free(&io);
}

// Random bytes read as text art give one picture, then the demuxer fails
// every read without the input moving on: reading stops with FFmpeg's
// reason after a bounded number of tries, and the repeated error is logged
// once with its count instead of once per try.
TEST(FFDemuxErrors, ReadsThatKeepFailingEndTheRunWithTheReason) {
    vusk_test::ScratchDir dir;
    std::string const path = dir.path("random.bin");
    vusk_test::write_file(path, ffdemux_random_bytes(200000));
    quarlo_test::LogCapture log(3);
    DemuxRun run;
    // The owner's choice of format goes unchecked, as for any prepared input.
    run.demux->input = avformat_alloc_context();
    run.demux->input->iformat = av_find_input_format("bin");
    ASSERT_EQ(run.open(path), "");
    long long const started = MonotonicTime();
    EXPECT_EQ(run.run(), "Reading " + path + " failed 16 times in a row: Input/output error");
    EXPECT_LT(MonotonicTime() - started, 5000000);
    EXPECT_EQ(run.media.size(), 1u);
    std::string const line = path + " demux error: Input/output error";
    EXPECT_TRUE(log.logged(line));
    EXPECT_TRUE(log.logged(line + " (repeated 15 times)"));
    auto const lines = log.lines();
    EXPECT_LT(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& l) { return l.find("demux error") != std::string::npos; }),
              4);
}

namespace {

// 8 s of 160x120 H.264 at 30 fps and AAC at 48 kHz, as MP4 with its index
// first and, from the same start of ffmpeg, as MPEG-TS.
std::string const& ffdemux_ends_mp4() {
    static std::string const path = media(
        "ends.mp4", "-f lavfi -i testsrc2=size=160x120:rate=30:duration=8 -f lavfi -i sine=sample_rate=48000:duration=8 "
                    "-c:v libx264 -preset ultrafast -g 30 -c:a aac -f mpegts " +
                        ffdemux_test::media_dir().path("ends.ts") +
                        " -c:v libx264 -preset ultrafast -g 30 -c:a aac -movflags +faststart");
    return path;
}

// The first fraction of a file's bytes.
vusk_test::Bytes ffdemux_first(std::string const& path, double fraction) {
    vusk_test::Bytes bytes = vusk_test::read_file(path);
    bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
    return bytes;
}

}  // namespace

// A source that ends short of what its container declares is cut or
// damaged: the demuxer says how much of it it could read instead of ending
// as if it were whole. What declares no more than it holds (a transport
// stream cut anywhere, whose length is read from its end) is read whole.
TEST(FFDemuxEnds, ASourceCutShortSaysHowMuchCouldBeRead) {
    std::string const& mp4 = ffdemux_ends_mp4();
    std::string const ts = ffdemux_test::media_dir().path("ends.ts");
    vusk_test::ScratchDir dir;
    struct Case {
        char const* what;
        std::string from;
        double fraction;
        char const* error;  // "" none; else the text after the path
        double seconds;     // read, when no error
    } const cases[] = {
        {"whole MP4", mp4, 1.0, "", 8.0},
        {"MP4 with its media cut at half", mp4, 0.5, " is cut short or damaged: only ", 0},
        {"MP4 with its media cut at 95 %", mp4, 0.95, " is cut short or damaged: only ", 0},
        {"MPEG-TS cut at 60 %", ts, 0.6, "", 4.8},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const path = dir.path("cut" + std::string(c.from.substr(c.from.rfind('.'))));
        vusk_test::write_file(path, ffdemux_first(c.from, c.fraction));
        quarlo_test::LogCapture quiet(4);
        DemuxRun run;
        ASSERT_EQ(run.open(path), "");
        std::string const error = run.run();
        if (*c.error != 0) {
            EXPECT_EQ(error.rfind(path + c.error, 0), 0u) << error;
            EXPECT_NE(error.find(" s of the 8.0 s it declares could be read"), std::string::npos) << error;
            // The figure is what came out.
            double const read = run.demux->read_seconds();
            EXPECT_GT(read, 2.0);
            EXPECT_LT(read, 7.9);
            EXPECT_NE(error.find(qz_strfmt("only %.1f s", read)), std::string::npos) << error;
            EXPECT_EQ(run.halts, 0);
            continue;
        }
        EXPECT_EQ(error, "");
        double duration = 0;
        ASSERT_TRUE(run.demux->QueryDouble("duration", duration));
        EXPECT_NEAR(duration, c.seconds, 0.3);
        EXPECT_EQ(run.halts, 1);
    }
}

// A file that grows while it is read is read to its end at that time, and
// its duration is then what was read, not the shorter one it declared when
// it was opened.
TEST(FFDemuxEnds, AFileThatGrewAnswersTheDurationItHeld) {
    vusk_test::ScratchDir dir;
    std::string const path = dir.path("growing.ts");
    vusk_test::Bytes const whole = vusk_test::read_file(ffdemux_test::media_dir().path("ends.ts"));
    ASSERT_FALSE(ffdemux_ends_mp4().empty());
    vusk_test::write_file(path, ffdemux_first(ffdemux_test::media_dir().path("ends.ts"), 0.4));
    quarlo_test::LogCapture quiet(4);
    DemuxRun run;
    ASSERT_EQ(run.open(path), "");
    double declared = 0;
    ASSERT_TRUE(run.demux->QueryDouble("duration", declared));
    EXPECT_LT(declared, 4.0);
    vusk_test::write_file(path, whole);  // the rest arrives
    ASSERT_EQ(run.run(), "");
    double duration = 0;
    ASSERT_TRUE(run.demux->QueryDouble("duration", duration));
    EXPECT_NEAR(duration, 8.0, 0.1);
    EXPECT_EQ(static_cast<int>(run.media.size()),
              ffdemux_test::probe_counts(ffdemux_test::media_dir().path("ends.ts")).at(0) +
                  ffdemux_test::probe_counts(ffdemux_test::media_dir().path("ends.ts")).at(1));
}

// The encoder's delay and the last frame's padding that an MP4 marks in its
// edit list are marked on the audio frames for the decoders: the source
// starts at its first sample that is not dropped and ends with its last.
TEST(FFDemuxEnds, PrimingAndPaddingAreMarkedForTheDecoders) {
    // 12 s at 48 kHz is 562.5 AAC frames: the last one is half padding.
    std::string const path = media("twelve.m4a", "-f lavfi -i sine=sample_rate=48000:duration=12 -c:a aac");
    DemuxRun run;
    ASSERT_EQ(run.open(path), "");
    ASSERT_EQ(run.run(), "");
    std::vector<GraphMessage*> const& sound = run.media;
    ASSERT_GT(sound.size(), 2u);
    quarlo::AudioTrim const first = quarlo::audio_trim(*sound.front()->frame);
    EXPECT_EQ(sound.front()->frame->pts, -1024);
    EXPECT_EQ(first.skipSamples, 1024);
    EXPECT_EQ(first.skipTicks, 1024);
    APFrame const& last = *sound.back()->frame;
    quarlo::AudioTrim const end = quarlo::audio_trim(last);
    EXPECT_EQ(end.discardSamples, 512);
    EXPECT_EQ(end.discardTicks, 512);
    EXPECT_EQ(last.dur, 512u);
    EXPECT_EQ(last.pts + static_cast<int64_t>(last.dur), 12 * 48000);
    EXPECT_TRUE(quarlo::audio_trim(*sound[1]->frame).empty());
    long long smallest = -1;
    ASSERT_TRUE(run.demux->QueryInt("smallest_pts", smallest));
    EXPECT_EQ(smallest, 0);
    EXPECT_DOUBLE_EQ(run.demux->read_seconds(), 12.0);

    // FLV times audio in milliseconds: a packet of 23 ms (1014 ticks of
    // 44.1 kHz) is rounding, not a frame with padding.
    DemuxRun flv;
    ASSERT_EQ(flv.open(media("aac.flv", "-f lavfi -i sine=sample_rate=44100:duration=2 -c:a aac")), "");
    ASSERT_EQ(flv.run(), "");
    ASSERT_GT(flv.media.size(), 10u);
    for (GraphMessage const* m : flv.media) EXPECT_TRUE(quarlo::audio_trim(*m->frame).empty()) << m->frame->pts;
}

// A transport stream resyncs past damaged bytes and goes on: its continuity
// breaks inside a PES packet. The demuxer counts the pictures and the sound
// of the hole as read and damaged, with its span, and the first sound after
// it carries a discontinuity. A whole stream, one whose clock
// restarts and one whose clock wraps have no hole, nor have other formats
// whose clock may jump (Ogg's frames of changing length, MPEG-PS).
TEST(FFDemuxEnds, AHoleInATransportStreamIsCountedAndAnnounced) {
    ASSERT_FALSE(ffdemux_ends_mp4().empty());
    std::string const ts = ffdemux_test::media_dir().path("ends.ts");
    vusk_test::ScratchDir dir;
    std::string const holed = dir.path("holed.ts");
    vusk_test::Bytes bytes = vusk_test::read_file(ts);
    size_t const at = bytes.size() * 2 / 5;
    ASSERT_GT(bytes.size(), at + 16384);
    std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 16384), 0);
    vusk_test::write_file(holed, bytes);
    struct Case {
        char const* what;
        std::string path;
        bool hole;
    } const cases[] = {
        {"whole", ts, false},
        {"three clips joined", ffdemux_test::restart_joined_ts(), false},
        {"past the 2^33 wrap", ffdemux_test::wrap_ts(), false},
        {"Vorbis in Ogg", media("hole_vorbis.ogg", "-f lavfi -i sine=sample_rate=48000:duration=4 -c:a libvorbis"), false},
        {"Opus in Ogg", media("hole_opus.ogg", "-f lavfi -i sine=sample_rate=48000:duration=4 -c:a libopus"), false},
        {"MPEG-2 and MP2 in MPEG-PS",
         media("hole_program.mpg", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -f lavfi -i "
                                   "sine=sample_rate=48000:duration=4 -c:v mpeg2video -c:a mp2 -f vob"),
         false},
        {"16 KiB zeroed at 40 %", holed, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        quarlo_test::LogCapture quiet(4);
        DemuxRun run;
        ASSERT_EQ(run.open(c.path), "");
        ASSERT_EQ(run.run(), "");
        std::vector<GraphMessage*> marked;
        for (GraphMessage* m : run.media) {
            if (m->discont != 0) marked.push_back(m);
        }
        std::map<int, quarlo::MediaCensus::Track> const tracks = run.graph().census_.tracks();
        ASSERT_FALSE(tracks.empty());
        if (!c.hole) {
            EXPECT_TRUE(marked.empty());
            for (auto const& [index, track] : tracks) EXPECT_TRUE(track.lostBy.empty()) << track.name;
            continue;
        }
        // Every picture of the whole stream is read or counted missing.
        ffdemux_test::Probed const& whole = ffdemux_test::probe_file(ts);
        ffdemux_test::Probed const& damaged = ffdemux_test::probe_file(holed);
        int const video = whole.nth("video");
        int const audio = whole.nth("audio");
        int const wholePictures = whole.counts().at(video);
        int const readPictures = damaged.counts().at(video);
        ASSERT_LT(readPictures, wholePictures);
        ASSERT_EQ(tracks.size(), 2u);
        for (auto const& [index, track] : tracks) {
            SCOPED_TRACE(track.name);
            ASSERT_EQ(track.lostBy.size(), 1u);
            auto const& [why, loss] = *track.lostBy.begin();
            EXPECT_EQ(why, "were damaged in the source");
            EXPECT_TRUE(loss.hasSpan);
            if (track.kind == quarlo::MediaCensus::Kind::Video) {
                EXPECT_EQ(track.in, wholePictures);
                EXPECT_EQ(loss.count, wholePictures - readPictures);
            } else {
                // The sound of the AAC frames that are gone (each 1024 samples).
                long long const frames = whole.counts().at(audio) - damaged.counts().at(audio);
                EXPECT_GT(frames, 0);
                EXPECT_NEAR(static_cast<double>(loss.count), frames * 1024 * 1e6 / 48000, 1e6 * 1024 / 48000 / 2);
            }
        }
        // One discontinuity, on the first sound after the hole, which keeps
        // its time.
        ASSERT_EQ(marked.size(), 1u);
        GraphMessage const* after = marked.front();
        EXPECT_TRUE(after->IsAudio());
        std::vector<GraphMessage*> const sound = run.of_index(after->frame->mediaIndex);
        auto const found = std::find(sound.begin(), sound.end(), after);
        ASSERT_NE(found, sound.begin());
        APFrame const& before = *(*std::prev(found))->frame;
        EXPECT_NEAR(quarlo::MediaCensus::audio_units(after->frame->pts - before.pts - static_cast<int64_t>(before.dur), 48000),
                    static_cast<double>(tracks.at(after->frame->mediaIndex).lost()), 2);
    }
}
