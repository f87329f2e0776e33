// The HLS source's emission: ffmpeg's HLS played through the source against
// ffprobe's packet list, the re-timing of audio and video, discontinuities,
// the end of a trimmed range, caption assembly from script tags, and bad
// tags.
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "core/buffer.h"
#include "core/exception.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "m3u8_emit_fuzz.h"
#include "m3u8demux_test_support.h"
#include "media/aplofile.h"
#include "media/audio_trim.h"
#include "pipelines/m3u8demux.h"
#include "streams/tsconverter.h"
#include "support/scratch_dir.h"

namespace {

using hlstest::HlsSite;

// Plays url through a source on the test's thread and keeps what it passes on.
struct EmitRun : hlstest::Received {
    explicit EmitRun(std::string const& url) : graph("m3u8emit_test") {
        demux = new M3u8Demux(url.c_str(), "", true);
        graph.AddComponent(demux, -1);
    }
    std::string play() {
        std::string const err = hlstest::error_of([&] {
            demux->Init();
            demux->Main();
        });
        collect(demux->outQ);
        return err;
    }
    quarlo::GenericGraph graph;
    M3u8Demux* demux = nullptr;
};

// ffprobe's video and audio packet counts of a file or playlist.
std::pair<size_t, size_t> emit_probe_counts(std::string const& path) {
    std::string out;
    EXPECT_TRUE(quarlo::run_command(
        {"ffprobe", "-v", "error", "-show_entries", "packet=codec_type", "-of", "csv=p=0", path}, &out));
    std::pair<size_t, size_t> n{0, 0};
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Lines of side data come between; a packet's line begins with its type.
        if (line.rfind("video", 0) == 0) ++n.first;
        if (line.rfind("audio", 0) == 0) ++n.second;
    }
    return n;
}

void emit_expect_regular_audio(std::vector<GraphMessage*> const& audio) {
    for (size_t k = 0; k < audio.size(); ++k) {
        ASSERT_EQ(audio[k]->frame->pts, static_cast<int64_t>(k) * 1024) << "audio frame " << k;
        ASSERT_EQ(audio[k]->frame->dts, audio[k]->frame->pts);
        ASSERT_EQ(audio[k]->frame->dur, 1024u);
    }
}

// FLV tags as the converter writes them, with the buffer times given.
std::shared_ptr<Buffer> emit_tag(int type, std::vector<uint8_t> const& body, int32_t ms, quarlo::Time pts,
                                 quarlo::Time dts) {
    auto tag = std::make_shared<Buffer>(body.size() + 15);
    uint8_t* p = tag->data;
    size_t const n = body.size();
    uint32_t const t = static_cast<uint32_t>(ms);
    uint8_t const header[11] = {static_cast<uint8_t>(type), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n),
                                uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t), uint8_t(t >> 24), 0, 0, 0};
    std::memcpy(p, header, 11);
    if (n > 0) std::memcpy(p + 11, body.data(), n);
    uint32_t const prev = static_cast<uint32_t>(n + 11);
    uint8_t const trailer[4] = {uint8_t(prev >> 24), uint8_t(prev >> 16), uint8_t(prev >> 8), uint8_t(prev)};
    std::memcpy(p + 11 + n, trailer, 4);
    tag->pts = pts;
    tag->dts = dts;
    return tag;
}

std::shared_ptr<Buffer> emit_video(quarlo::Time at, bool key = false) {
    std::vector<uint8_t> body = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 2, 0x09, 0xF0};
    return emit_tag(9, body, static_cast<int32_t>(at.get(1000)), at, at);
}

std::shared_ptr<Buffer> emit_audio(quarlo::Time at) {
    std::vector<uint8_t> body = {0xAF, 1, 0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x3F, 0xFC, 0x21};
    return emit_tag(8, body, static_cast<int32_t>(at.get(1000)), at, at);
}

struct EmitEntry {
    std::string key;
    int type;  // 0 number, 2 text, else as given
    double number;
};

std::shared_ptr<Buffer> emit_script(std::string const& name, std::vector<EmitEntry> const& entries, int ms) {
    std::vector<uint8_t> b = {2, uint8_t(name.size() >> 8), uint8_t(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    uint32_t const count = static_cast<uint32_t>(entries.size());
    b.insert(b.end(), {8, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)});
    for (EmitEntry const& e : entries) {
        b.insert(b.end(), {uint8_t(e.key.size() >> 8), uint8_t(e.key.size())});
        b.insert(b.end(), e.key.begin(), e.key.end());
        b.push_back(static_cast<uint8_t>(e.type));
        if (e.type == 0) {
            uint64_t raw = 0;
            std::memcpy(&raw, &e.number, 8);
            for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(raw >> s));
        } else if (e.type == 2) {
            b.insert(b.end(), {0, 2, 'h', 'i'});
        }
    }
    b.insert(b.end(), {0, 0, 9});
    return emit_tag(18, b, ms, quarlo::Time(ms, 1000), quarlo::Time(ms, 1000));
}

// A source with discovery's three records and a converter to fill by hand.
struct EmitBench : m3u8_emit_fuzz::Emitter {
    // What was passed on, then the held message.
    std::vector<GraphMessage*> passed() {
        std::vector<GraphMessage*> r;
        while (auto* m = static_cast<GraphMessage*>(demux->outQ->Get(-1))) r.push_back(m);
        if (demux->held != nullptr) r.push_back(demux->held);
        demux->held = nullptr;
        kept.insert(kept.end(), r.begin(), r.end());
        return r;
    }
    ~EmitBench() {
        for (GraphMessage* m : kept) m->Decref();
    }
    std::vector<GraphMessage*> kept;
};

}  // namespace

TEST(M3u8Emit, FfmpegHlsPlaysWithEveryPacketAndRegularAudio) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    auto const probed = emit_probe_counts(site.file("clear/index.m3u8"));
    ASSERT_GT(probed.first, 0u);
    EmitRun run(site.url("clear/index.m3u8"));
    ASSERT_EQ(run.play(), "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_TRUE(run.out.back()->halting);
    auto const video = run.of(true);
    auto const audio = run.of(false);
    EXPECT_EQ(video.size(), probed.first);
    EXPECT_EQ(audio.size(), probed.second);
    EXPECT_EQ(run.graph.QueryInt("video_samples"), static_cast<long long>(video.size()));
    EXPECT_EQ(run.graph.QueryInt("audio_samples"), static_cast<long long>(audio.size()));
    emit_expect_regular_audio(audio);
    // Records: what discovery learnt from the first slice.
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0]->vi->width, 160);
    EXPECT_EQ(video[0]->vi->height, 120);
    EXPECT_EQ(video[0]->vi->codecID, 27);
    EXPECT_FALSE(video[0]->vi->extradata.empty());
    EXPECT_EQ(audio[0]->ai->sampleRate, 48000u);
    EXPECT_EQ(audio[0]->ai->channels, 1);
    EXPECT_TRUE(video[0]->frame->flags & AP_FRAME_KEY);
    // In decoding order, 40 ms apart at 25 fps (each slice shifted with its
    // first audio frame, so a slice boundary may move by a few ticks), each
    // frame with its TS times.
    for (size_t k = 0; k < video.size(); ++k) {
        Json::Value const meta = video[k]->GetMeta();
        ASSERT_TRUE(meta.isMember("tspts") && meta.isMember("tsdts") && meta.isMember("captured")) << k;
        if (k == 0) continue;
        EXPECT_NEAR(video[k]->frame->dts - video[k - 1]->frame->dts, 1920, 48) << k;
        EXPECT_EQ(meta["tsdts"].asInt64() - video[k - 1]->GetMeta()["tsdts"].asInt64(), 3600) << k;
    }
}

TEST(M3u8Emit, DiscontinuityContinuesTheTimelineAndTrimEndsIt) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    auto const once = emit_probe_counts(site.file("clear/index0.ts"));
    hlstest::spill(site.file("disc/index.m3u8"),
                   "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\n../clear/index0.ts\n#EXT-X-DISCONTINUITY\n"
                   "#EXTINF:4.0,\n../clear/index0.ts\n#EXT-X-ENDLIST\n");
    {
        EmitRun run(site.url("disc/index.m3u8"));
        ASSERT_EQ(run.play(), "");
        auto const video = run.of(true);
        auto const audio = run.of(false);
        EXPECT_EQ(video.size(), 2 * once.first);
        EXPECT_EQ(audio.size(), 2 * once.second);
        // The second copy (its TS times start again) follows the first, each
        // frame as far from its copy's start as in the first, both tracks
        // on one clock: its pictures go on a picture after the first copy's
        // last (its sound after a little silence: a segment of ffmpeg's ends
        // its sound a little before its last picture).
        ASSERT_EQ(video.size() % 2, 0u);
        size_t const half = video.size() / 2;
        int64_t const shift = video[half]->frame->pts - video[0]->frame->pts;
        for (size_t k = 0; k < half; ++k) {
            ASSERT_EQ(video[half + k]->frame->pts - video[k]->frame->pts, shift) << k;
        }
        for (size_t k = 0; k < once.second; ++k) {
            ASSERT_EQ(audio[once.second + k]->frame->pts - audio[k]->frame->pts,
                      audio[once.second]->frame->pts - audio[0]->frame->pts)
                << k;
        }
        int64_t lastShown = 0;
        for (size_t k = 0; k < half; ++k) lastShown = std::max(lastShown, video[k]->frame->pts);
        EXPECT_EQ(shift, lastShown + 1920 - video[0]->frame->pts);
        EXPECT_EQ(audio[once.second]->frame->pts - audio[0]->frame->pts, shift);
        EXPECT_GE(audio[once.second]->frame->pts, audio[once.second - 1]->frame->pts + 1024);
    }
    // trimDur 5000 ms: every picture before 5 s that ffprobe finds, the ones
    // past it that they are decoded from marked to be dropped once decoded,
    // audio up to 5 s, then the halting message.
    EmitRun trimmed(site.url("clear/index.m3u8"));
    trimmed.graph.SetInt("trimDur", 5000);
    ASSERT_EQ(trimmed.play(), "");
    ASSERT_FALSE(trimmed.out.empty());
    EXPECT_TRUE(trimmed.out.back()->halting);
    EmitRun whole(site.url("clear/index.m3u8"));
    ASSERT_EQ(whole.play(), "");
    size_t inRange = 0;
    for (GraphMessage* m : whole.of(true)) inRange += m->frame->pts < 5 * 48000;
    size_t shown = 0;
    int64_t last = 0;
    for (GraphMessage* m : trimmed.out) {
        if (!m->frame) continue;
        bool const cut = quarlo::edit_cut(*m->frame);
        if (cut) {
            EXPECT_GE(m->frame->pts, 5 * 48000);
        } else {
            EXPECT_LT(m->frame->pts, 5 * 48000);
            last = std::max(last, m->frame->pts);
            shown += m->IsVideo();
        }
    }
    EXPECT_EQ(shown, inRange);
    EXPECT_GT(last, 5 * 48000 - 2 * 1920);
}

// A slice that cannot be downloaded fails the source at once, or, when
// failures are not fatal, is skipped: the slices after it keep their place
// on the timeline (the gap stays) and the source fails at its end, naming
// the slice, after passing on everything else.
TEST(M3u8Emit, SliceThatCannotBeDownloadedFailsAtOnceOrAtTheEnd) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    auto const once = emit_probe_counts(site.file("clear/index0.ts"));
    auto const last = emit_probe_counts(site.file("clear/index2.ts"));
    hlstest::spill(site.file("gap/index.m3u8"), "#EXTM3U\n#EXTINF:4.0,\n../clear/index0.ts\n#EXTINF:4.0,\nmissing.ts\n"
                                                 "#EXTINF:4.0,\n../clear/index2.ts\n#EXT-X-ENDLIST\n");
    for (bool fatal : {false, true}) {
        SCOPED_TRACE(fatal ? "fatal" : "skipped");
        quarlo_test::LogCapture capture(1);
        EmitRun run(site.url("gap/index.m3u8"));
        if (!fatal) run.graph.SetInt("slice_download_failure_nonfatal", 1);
        ASSERT_EQ(hlstest::error_of([&] { run.demux->Init(); }), "");
        for (auto& slice : run.demux->sliceLists[0]) slice->retryPauseMs = 1;
        std::string const err = hlstest::error_of([&] { run.demux->Main(); });
        run.collect(run.demux->outQ);
        if (fatal) {
            EXPECT_NE(err.find("Fatal failure to download slice: " + site.url("gap/missing.ts")), std::string::npos)
                << err;
            continue;
        }
        EXPECT_EQ(err.rfind("1 of 3 slices are missing: " + site.url("gap/missing.ts"), 0), 0u) << err;
        EXPECT_TRUE(quarlo_test::LogCapture::logged("Unable to download slice, skipping: " + site.url("gap/missing.ts")));
        auto const audio = run.of(false);
        ASSERT_EQ(audio.size(), once.second + last.second);
        EXPECT_EQ(run.of(true).size(), once.first + last.first);
        // The third slice's audio starts 4 s (in whole AAC frames) after the
        // first slice's end, its video with it.
        int64_t const gap = audio[once.second]->frame->pts - (audio[once.second - 1]->frame->pts + 1024);
        EXPECT_NEAR(static_cast<double>(gap), 4.0 * 48000, 512);
        auto const video = run.of(true);
        EXPECT_NEAR(static_cast<double>(video[once.first]->frame->dts - video[once.first - 1]->frame->dts),
                    4.0 * 48000 + 1920, 2048);
    }
}

// A segment that lacks one of the presentation's tracks (ffmpeg's own
// segment with its audio or its video taken out, its times kept) is a
// missing segment: the job fails at once naming it, or, when failures are
// not fatal, the segments after it keep their place on the timeline, audio
// and video alike, and the source fails at its end naming it. A segment
// under other PIDs is read whole. The census counts what was passed on.
TEST(M3u8Emit, SegmentLackingATrackKeepsTheTimelineAndIsNamed) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    auto const whole = emit_probe_counts(site.file("clear/index.m3u8"));
    auto const once = emit_probe_counts(site.file("clear/index0.ts"));
    auto const last = emit_probe_counts(site.file("clear/index2.ts"));
    EmitRun clear(site.url("clear/index.m3u8"));
    ASSERT_EQ(clear.play(), "");
    auto const clearVideo = clear.of(true);
    auto const clearAudio = clear.of(false);
    for (hlstest::GapCase const& c : hlstest::gap_cases()) {
        for (bool fatal : {true, false}) {
            SCOPED_TRACE(c.kind + (fatal ? " fatal" : " skipped"));
            quarlo_test::LogCapture capture(1);
            EmitRun run(site.url(c.playlist));
            if (!fatal) run.graph.SetInt("slice_download_failure_nonfatal", 1);
            std::string const err = run.play();
            auto const video = run.of(true);
            auto const audio = run.of(false);
            // (A source that fails at once keeps its last message back.)
            auto const census = run.graph.census_.tracks();
            ASSERT_FALSE(census.empty());
            for (auto const& [index, track] : fatal && c.kind != "pids" ? decltype(census)() : census) {
                EXPECT_EQ(track.in, track.kind == quarlo::MediaCensus::Kind::Video
                                        ? static_cast<long long>(video.size())
                                        : quarlo::MediaCensus::audio_units(static_cast<long long>(audio.size()) * 1024,
                                                                           48000))
                    << track.name;
            }
            if (c.kind == "pids") {
                EXPECT_EQ(err, "");
                EXPECT_EQ(video.size(), whole.first);
                EXPECT_EQ(audio.size(), whole.second);
                emit_expect_regular_audio(audio);
                continue;
            }
            std::string const reason = site.url(c.segment) + " (4.000 s to 8.000 s): it holds no " +
                                       (c.kind == "noaudio" ? "audio" : "video") +
                                       " (another track layout than the presentation's); a track missing from a "
                                       "segment is not filled";
            if (fatal) {
                EXPECT_EQ(err, "Unusable slice: " + reason);
                continue;
            }
            EXPECT_EQ(err, "1 of 3 slices are missing: " + reason);
            ASSERT_EQ(audio.size(), once.second + last.second);
            ASSERT_EQ(video.size(), once.first + last.first);
            // The third segment's audio and video start 4 s after the first
            // segment's end (in whole AAC frames), as in the source.
            int64_t const gap = audio[once.second]->frame->pts - (audio[once.second - 1]->frame->pts + 1024);
            EXPECT_NEAR(static_cast<double>(gap), 4.0 * 48000, 512);
            EXPECT_NEAR(static_cast<double>(video[once.first]->frame->dts - video[once.first - 1]->frame->dts),
                        4.0 * 48000 + 1920, 2048);
            // Every picture and audio frame of the third segment lies where it
            // lies in the whole presentation, within one AAC frame (the gap
            // is kept in whole AAC frames).
            ASSERT_EQ(clearVideo.size(), whole.first);
            for (size_t k = 0; k < last.first; ++k) {
                ASSERT_NEAR(static_cast<double>(video[once.first + k]->frame->pts),
                            static_cast<double>(clearVideo[whole.first - last.first + k]->frame->pts), 1024)
                    << "picture " << k;
            }
            ASSERT_NEAR(static_cast<double>(audio[once.second]->frame->pts),
                        static_cast<double>(clearAudio[whole.second - last.second]->frame->pts), 1024);
        }
    }
}

// Frames keep the time their PES carries (the first batch's earliest is 0);
// a missing audio frame stays a hole, counted and named; a clock that steps
// back inside a batch goes on after what came before.
TEST(M3u8Emit, SendFramesKeepsEachFramesTime) {
    auto at = [](int64_t ticks90) { return quarlo::Time(ticks90, 90000); };
    // Video alone: durations from the pts steps.
    {
        EmitBench b;
        for (int ticks : {0, 1601, 3203}) b.demux->converter->getVideoQ()->Append(emit_video(quarlo::Time(ticks, 48000)));
        EXPECT_EQ(b.demux->SendFrames(), 0);
        auto const out = b.passed();
        ASSERT_EQ(out.size(), 3u);
        uint64_t const durations[] = {1601, 1602, 1602};
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(out[k]->frame->dur, durations[k]) << k;
        EXPECT_EQ(out[1]->frame->pts, 1601);
        EXPECT_EQ(out[1]->GetMeta()["tspts"].asInt64(), 3001);  // 1601 / 48000 s at 90 kHz, rounded down
    }
    struct Case {
        char const* name;
        std::vector<int64_t> audio;  // 90 kHz
        std::vector<int64_t> next;   // a second batch
        std::vector<int64_t> expected;
        char const* missing;  // the hole named, or null
    } const cases[] = {
        {"regular", {9000, 10920, 12840}, {14760}, {0, 1024, 2048, 3072}, nullptr},
        {"a frame missing", {9000, 10920, 14760}, {16680}, {0, 1024, 3072, 4096}, ": no audio from 0.043 s to 0.064 s"},
        {"a step back", {9000, 10920, 0, 1920}, {3840}, {0, 1024, 2048, 3072, 4096}, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool fatal : {false, true}) {
            EmitBench b;
            b.demux->fatalDownloadFailures = fatal;
            for (int64_t t : c.audio) b.demux->converter->getAudioQ()->Append(emit_audio(at(t)));
            b.demux->converter->getVideoQ()->Append(emit_video(at(9900), true));
            std::string const err = hlstest::error_of([&] { b.demux->SendFrames(); });
            if (c.missing != nullptr && fatal) {
                EXPECT_EQ(err, std::string("Incomplete slice: ") + c.missing);
                b.passed();
                continue;
            }
            EXPECT_EQ(err, "");
            for (int64_t t : c.next) b.demux->converter->getAudioQ()->Append(emit_audio(at(t)));
            EXPECT_EQ(b.demux->SendFrames(), 0);
            std::vector<int64_t> audio;
            int64_t picture = -1;
            for (GraphMessage* m : b.passed()) {
                if (m->IsAudio()) {
                    audio.push_back(m->frame->pts);
                    EXPECT_EQ(m->frame->dur, 1024u);
                } else if (m->IsVideo()) {
                    picture = m->frame->pts;
                    EXPECT_EQ(m->frame->flags, AP_FRAME_KEY);
                }
            }
            EXPECT_EQ(audio, c.expected);
            EXPECT_EQ(picture, 480);
            if (c.missing == nullptr) {
                EXPECT_TRUE(b.demux->incomplete.empty());
                continue;
            }
            ASSERT_EQ(b.demux->incomplete.size(), 1u);
            EXPECT_EQ(b.demux->incomplete[0].reason, c.missing);
            auto const census = b.graph.census_.tracks();
            auto const audioTrack = census.find(b.demux->audioInfo->mediaIndex);
            ASSERT_NE(audioTrack, census.end());
            auto const lost = audioTrack->second.lostBy.find("were missing from the presentation");
            ASSERT_NE(lost, audioTrack->second.lostBy.end());
            EXPECT_EQ(lost->second.count, 21333);
            EXPECT_EQ(lost->second.start, quarlo::Time(2048, 48000));
        }
    }
}

TEST(M3u8Emit, TextDataScriptsBecomeCaptionFrames) {
    EmitBench b;
    M3u8Demux& d = *b.demux;
    // Well-formed scripts are read without a complaint.
    quarlo_test::LogCapture capture(1);
    // 32 triples at one time: 31 (93 bytes) go out as one frame when the
    // 32nd begins; the last waits for a new time.
    for (int i = 0; i < 32; ++i) {
        d.ParseScriptData(emit_script("onTextData", {{"CC_Data1", 0, double(i)}, {"CC_Data2", 0, double(i + 1)},
                                                     {"CC_Type", 0, 1}},
                                      1000));
    }
    ASSERT_EQ(d.pending.size(), 1u);
    GraphMessage* first = d.pending.front();
    ASSERT_TRUE(first->IsCaption());
    ASSERT_EQ(first->frame->data.size(), 93u);
    EXPECT_EQ(first->frame->data.bytes()[0], 0xFD);
    EXPECT_EQ(first->frame->data.bytes()[90 + 1], 30);
    EXPECT_EQ(first->frame->data.bytes()[90 + 2], 31);
    EXPECT_EQ(first->frame->pts, 48000);
    EXPECT_EQ(first->frame->dts, 48000);
    EXPECT_EQ(first->ai, d.audioInfo);
    d.ParseScriptData(emit_script("onTextData", {{"CC_Data1", 0, 7}, {"CC_Data2", 0, 8}, {"CC_Type", 0, 0}}, 1040));
    ASSERT_EQ(d.pending.size(), 2u);
    EXPECT_EQ(d.pending.back()->frame->data.size(), 3u);
    EXPECT_EQ(d.ccLength, 3);
    d.FlushCCData();
    ASSERT_EQ(d.pending.size(), 3u);
    std::vector<uint8_t> const last(d.pending.back()->frame->data.bytes(), d.pending.back()->frame->data.bytes() + 3);
    EXPECT_EQ(last, (std::vector<uint8_t>{0xFC, 7, 8}));
    EXPECT_EQ(d.pending.back()->frame->pts, 49920);
    // Other scripts only record their numbers; text values are skipped.
    d.ParseScriptData(emit_script("onMetaData", {{"width", 0, 1280}, {"title", 2, 0}, {"height", 0, 720}}, 0));
    EXPECT_EQ(d.scriptValues["width"], 1280);
    EXPECT_EQ(d.scriptValues["height"], 720);
    EXPECT_EQ(d.pending.size(), 3u);
    // With forced 16:9, a 1280x720 picture from script data has square pixels.
    d.forceARNum = 16;
    d.forceARDen = 9;
    d.converter->getMetadataQ()->Append(
        emit_script("onMetaData", {{"width", 0, 1280}, {"height", 0, 720}}, 0));
    d.SendFrames();
    EXPECT_EQ(d.videoInfo->width, 1280);
    EXPECT_EQ(d.pending.size(), 0u);
    EXPECT_EQ(d.videoInfo->pixelARNum, d.videoInfo->pixelARDen);
    EXPECT_TRUE(quarlo_test::LogCapture::lines().empty()) << quarlo_test::LogCapture::lines().front();
    b.passed();
}

TEST(M3u8Emit, BadTagsAreClearErrors) {
    EmitBench b;
    M3u8Demux& d = *b.demux;
    auto shortTag = emit_tag(8, {0xAF, 1, 1, 2, 3}, 0, {}, {});
    shortTag->data[3] = 100;  // announces 100 data bytes, holds 5
    struct Case {
        char const* name;
        std::function<void()> call;
        char const* error;
    };
    Case const cases[] = {
        {"audio tag not AAC", [&] { M3u8Demux::ParseFLVTag(emit_tag(8, {0x2F, 1, 0}, 0, {}, {})); },
         "bits.read(8) != 0xAF"},
        {"tag longer than held", [&] { M3u8Demux::ParseFLVTag(shortTag); }, "FLV tag of 100 data bytes holds only 9"},
        {"header cut", [&] { M3u8Demux::ParseFLVTag(std::make_shared<Buffer>(5)); }, "FLV tag shorter than its header"},
        {"video header cut", [&] { M3u8Demux::ParseFLVTag(emit_tag(9, {0x17, 0}, 0, {}, {})); }, "has_enough_bits"},
        {"script value type", [&] { d.ParseScriptData(emit_script("onMetaData", {{"x", 1, 0}}, 0)); }, "t != 0"},
        {"script entries missing",
         [&] {
             auto t = emit_script("onMetaData", {}, 0);
             t->data[11 + 3 + 10 + 4] = 50;  // count 50, and the data ends after it
             t->data[3] = 3 + 10 + 5;
             d.ParseScriptData(t);
         },
         "has_enough_bits"},
    };
    for (Case const& c : cases) {
        std::string const err = hlstest::error_of(c.call);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    }
    // A bad tag met by the emission fails it, and nothing is passed on.
    d.converter->getAudioQ()->Append(emit_tag(8, {0x2F, 1, 0}, 0, {}, {}));
    EXPECT_NE(hlstest::error_of([&] { d.SendFrames(); }).find("0xAF"), std::string::npos);
    EXPECT_TRUE(b.passed().empty());
}

TEST(M3u8Emit, RandomTagBytesEndFast) {
    std::mt19937 rng(132);
    quarlo_test::LogCapture capture(1);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes(rng() % 3000);
        for (auto& c : bytes) c = static_cast<uint8_t>(rng());
        // Half of them shaped like tags: a type byte that the readers take.
        if (round % 2 == 1 && bytes.size() > 3) bytes[2] = std::vector<uint8_t>{8, 9, 18}[rng() % 3];
        m3u8_emit_fuzz::run_one(bytes.data(), bytes.size());
    }
    EXPECT_LT(quarlo_test::LogCapture::lines().size(), 2000u);
}

TEST(M3u8Emit, FuzzCorpusReplays) {
    std::string const dir = std::string(VUSK_TEST_DATA_DIR) + "/fuzz/m3u8_emit";
    size_t files = 0;
    for (auto const& e : std::filesystem::directory_iterator(dir)) {
        std::string const bytes = hlstest::slurp(e.path().string());
        m3u8_emit_fuzz::run_one(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
        ++files;
    }
    EXPECT_GT(files, 0u);
}

// Slices of random bytes, clear or under a key: a first slice of them fails
// track discovery with a clear error; a later one is a missing slice, named
// in the error at once or, when failures are not fatal, at the end after
// the rest has played. Either ends fast with a bounded log, and random bytes
// never reach the slice cache while good slices do.
TEST(M3u8Emit, RandomSliceBytesAreAMissingSlice) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    quarlo_test::ScratchDir scratch("vusk_hls_noise");
    std::string const cache = scratch.path("cache");
    std::filesystem::create_directories(cache);
    chmod(cache.c_str(), 0700);
    SliceInfo::SetCacheFolders(cache + "/", cache + "/");
    std::mt19937 rng(211);
    std::string noise(1 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    hlstest::spill(site.file("noise/random.ts"), noise);
    std::string const key = "#EXT-X-KEY:METHOD=AES-128,URI=\"../enc/key.bin\"\n";
    std::string const random = site.url("noise/random.ts");
    SliceInfo const probe(random, "", 4, false, 0);
    SliceInfo const good(site.url("clear/index0.ts"), "", 4, false, 0);
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "clear");
        std::string const head = "#EXTM3U\n" + (encrypted ? key : std::string());
        hlstest::spill(site.file("noise/first.m3u8"), head + "#EXTINF:4.0,\nrandom.ts\n#EXT-X-ENDLIST\n");
        hlstest::spill(site.file("noise/later.m3u8"), "#EXTM3U\n#EXTINF:4.0,\n../clear/index0.ts\n" + head.substr(8) +
                                                          "#EXTINF:4.0,\nrandom.ts\n#EXT-X-ENDLIST\n");
        quarlo_test::LogCapture capture(1);
        EmitRun first(site.url("noise/first.m3u8"));
        EXPECT_EQ(first.play(), "No AAC audio configuration in the first slice " + random +
                                    ": no audio or video could be read from it (only MPEG-TS segments are read)");
        EXPECT_LT(quarlo_test::LogCapture::lines().size(), 200u);
        for (bool fatal : {true, false}) {
            quarlo_test::LogCapture::clear();
            EmitRun later(site.url("noise/later.m3u8"));
            if (!fatal) later.graph.SetInt("slice_download_failure_nonfatal", 1);
            std::string const err = later.play();
            EXPECT_EQ(err, fatal ? "Unusable slice: " + random + " (4.000 s to 8.000 s): no audio or video could be read from it"
                                 : "1 of 2 slices are missing: " + random +
                                       " (4.000 s to 8.000 s): no audio or video could be read from it");
            EXPECT_FALSE(later.of(false).empty());
            EXPECT_LT(quarlo_test::LogCapture::lines().size(), 200u);
        }
        EXPECT_FALSE(std::filesystem::exists(probe.CachePath(false)));
        EXPECT_TRUE(std::filesystem::exists(good.CachePath(false)));
        // Random bytes an older run left under the first slice's name are
        // taken out and the slice fetched again.
        hlstest::spill(good.CachePath(false), noise);
        EmitRun stale(site.url("noise/later.m3u8"));
        EXPECT_EQ(stale.play(), "Unusable slice: " + random + " (4.000 s to 8.000 s): no audio or video could be read from it");
        EXPECT_EQ(hlstest::slurp(good.CachePath(false)), hlstest::slurp(site.file("clear/index0.ts")));
    }
    SliceInfo::SetCacheFolders("", "");
}

// A trim duration beyond any audio clock (a manifest may give one) keeps the
// whole range, also when a trimmed start adds to it.
TEST(M3u8Emit, HugeTrimDurationKeepsEverything) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    auto const once = emit_probe_counts(site.file("clear/index0.ts"));
    hlstest::spill(site.file("hugetrim/index.m3u8"), "#EXTM3U\n#EXTINF:4.0,\n../clear/index0.ts\n#EXT-X-ENDLIST\n");
    for (long long trimStart : {0LL, 1000LL}) {
        SCOPED_TRACE(trimStart);
        EmitRun run(site.url("hugetrim/index.m3u8"));
        run.graph.SetInt("trimDur", INT64_MAX);
        run.graph.SetInt("trimStart", trimStart);
        ASSERT_EQ(run.play(), "");
        EXPECT_EQ(run.of(true).size(), once.first);
        EXPECT_EQ(run.of(false).size(), once.second);
    }
}
