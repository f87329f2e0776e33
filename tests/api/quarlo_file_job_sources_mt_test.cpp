// Whole file jobs through the C interface on sources ffmpeg makes, against
// the service mock and the Node fake broker on 127.0.0.1: what went in
// against what came out. Every picture of the source is in a slice (as many
// as ffprobe counts), the slices span the source's duration within one
// frame, and the job's code and text say what happened; a source it cannot
// take whole ends the job with code 7 and says how much it could read.
#include <json/value.h>

#include <random>

#include "api/file_job_sources_support.h"

namespace {

using namespace filejobsources;

// The sources of the table from one start of ffmpeg: 6 s of 160x90 H.264
// at 30 fps with AAC at 48 kHz in MP4 with its index first (the name
// returned), and beside it the other sources the table names.
std::string const& sources_made() {
    auto const out = [](char const* name) { return " " + ffdemux_test::media_dir().path(name) + " "; };
    static std::string const path = ffdemux_test::media(
        "sources_whole.mp4",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=6 -f lavfi -i sine=sample_rate=48000:duration=6 "
        "-f lavfi -i testsrc2=size=160x90:rate=1:duration=3 -f lavfi -i sine=sample_rate=8000:duration=6 "
        "-f lavfi -i sine=sample_rate=44100:duration=6 "
        "-map 0 -c:v libx264 -preset ultrafast -g 30" + out("sources_video_only.mp4") +
            "-map 2 -c:v libx264 -preset ultrafast -g 30" + out("sources_one_fps.mp4") +
            "-map 0 -map 3 -c:v libx264 -preset ultrafast -g 30 -c:a aac" + out("sources_aac_8000.mp4") +
            "-map 0 -map 4 -c:v libx264 -preset ultrafast -g 30 -c:a libmp3lame" + out("sources_mp3.mp4") +
            "-map 1 -c:a libmp3lame" + out("sources_48000.mp3") +
            "-map 0 -map 4 -c:v libx264 -preset ultrafast -g 30 -c:a aac" + out("sources_aac.flv") +
            "-map 0 -map 1 -c:v libx264 -preset ultrafast -g 30 -c:a aac -movflags +faststart");
    return path;
}

// The first fraction of a source's bytes, under name in the media folder.
std::string sources_cut(std::string const& from, std::string const& name, double fraction) {
    vusk_test::Bytes bytes = vusk_test::read_file(from);
    bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
    return ffdemux_test::media_text(name, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

// A source whose clock restarts (transport streams joined end to end): both
// tracks cross each restart together, so every picture reaches a slice and
// the slices hold all three clips. One whose clock passes its 2^33 wrap
// slices as if it had none.
TEST(FileJobSources, ARestartedOrWrappedClockLosesNothing) {
    sources_expect({{"three clips joined", ffdemux_test::restart_joined_ts(), ffdemux_test::restart_clip_ts(), 3},
                    {"past the 2^33 wrap", ffdemux_test::wrap_ts()}});
}

// A source cut short (an MP4 whose index promises more than its media
// holds) is not sliced as if it were whole: the job ends with code 7 and
// says how much of it could be read.
TEST(FileJobSources, ACutSourceEndsTheJobSayingHowMuchCouldBeRead) {
    std::string const cut = sources_cut(sources_made(), "sources_cut.mp4", 0.5);
    std::string const nearlyWhole = sources_cut(sources_made(), "sources_cut_95.mp4", 0.95);
    sources_expect({{"MP4 with its media cut at half", cut, "", 1, 7, cut + " is cut short or damaged: only "},
                    {"MP4 with its media cut at 95 %", nearlyWhole, "", 1, 7,
                     nearlyWhole + " is cut short or damaged: only "}});
}

// Video alone: the last picture lasts its frame's duration, so the slices
// end where the source does, at 30 pictures a second and at one.
TEST(FileJobSources, VideoAloneEndsWithItsLastPicture) {
    sources_made();
    std::string const thirty = ffdemux_test::media_dir().path("sources_video_only.mp4");
    std::string const one = ffdemux_test::media_dir().path("sources_one_fps.mp4");
    std::string const single = ffdemux_test::media(
        "sources_one_picture.mp4", "-f lavfi -i testsrc2=size=160x90:rate=30 -frames:v 1 -c:v libx264 -preset ultrafast");
    std::string const inner = ffdemux_test::media(
        "sources_inner_audio.mp4",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=10 -itsoffset 2 -f lavfi -i sine=sample_rate=48000:duration=6 "
        "-c:v libx264 -preset ultrafast -g 30 -c:a aac");
    sources_expect({{"30 fps", thirty}, {"1 fps", one}, {"one picture", single}, {"audio from 2 s to 8 s", inner}});
}

// The encoder delay the container marks (AAC's and MP3's priming) is not
// media: the slices start where the source's first sample that is not
// dropped does and end where its last one does, whether the audio reaches
// the slices as it came (48 kHz; MP3's delay ends inside its first frame)
// or decoded and resampled (8 kHz, 44.1 kHz).
TEST(FileJobSources, PrimingIsNoPartOfTheSlices) {
    std::string const& aac = sources_made();
    std::string const aac8000 = ffdemux_test::media_dir().path("sources_aac_8000.mp4");
    std::string const mp3 = ffdemux_test::media_dir().path("sources_mp3.mp4");
    std::string const mp3Alone = ffdemux_test::media_dir().path("sources_48000.mp3");
    // FLV times audio in milliseconds: a packet a millisecond short of a
    // frame is rounding, not padding.
    std::string const flv = ffdemux_test::media_dir().path("sources_aac.flv");
    std::string const pcm8000 = ffdemux_test::media(
        "sources_pcm_8000.mov",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=6 -f lavfi -i sine=sample_rate=8000:duration=6 "
        "-c:v libx264 -preset ultrafast -g 30 -c:a pcm_s16le");
    sources_expect({{"AAC at 48 kHz", aac},
                    {"AAC at 8 kHz", aac8000},
                    {"PCM at 8 kHz", pcm8000},
                    {"MP3 at 44.1 kHz", mp3},
                    {"MP3 at 48 kHz alone", mp3Alone},
                    {"AAC at 44.1 kHz in FLV", flv}});
}

// An encoding profile whose ray names a preset or profile x264 does not
// know, or an entry no ray can have (a bit rate below 0, a frame rate that
// is neither whole nor NTSC), fails the job with the ray, the field and the
// value, not with an internal error's place in the source.
TEST(FileJobSources, ARayX264RefusesIsNamedWithItsField) {
    std::string const& source = sources_made();
    struct Case {
        char const* profile;
        char const* text;
    } const cases[] = {
        {R"({"id":"bad","rays":[{"preset":"turbo","maxW":160,"maxH":90,"vKbps":200,"aKbps":64,"fps":30}]})",
         "The encoding profile's ray has \"preset\": \"turbo\", which x264 does not know"},
        {R"({"id":"bad","rays":[{"preset":"ultrafast","profile":"ultra","maxW":160,"maxH":90,"vKbps":200,"fps":30}]})",
         "The encoding profile's ray has \"profile\": \"ultra\", which x264 does not know"},
        {R"({"id":"bad","rays":[{"preset":"ultrafast","maxW":160,"maxH":90,"vKbps":-800,"aKbps":64,"fps":30}]})",
         "failed to parse Profile: \"rays\"[0] has \"vKbps\": -800, which is below 0"},
        {R"({"id":"bad","rays":[{"preset":"ultrafast","maxW":160,"maxH":90,"vKbps":200,"aKbps":64,"fps":59.9}]})",
         "failed to parse Profile: \"rays\"[0] has \"fps\": 59.9, which is neither a whole frame rate nor an NTSC "
         "rate (such as 23.976, 29.97 or 59.94)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.profile);
        sources_expect({{"a 6 s clip", source, "", 1, 7, c.text}}, c.profile);
    }
}

// Sources a player shows whole that the job once delivered in part or
// with more than the player shows, and damaged ones whose loss the job's
// census names: clips joined where the second starts a little before the
// first ends or 30 s after it, a clip whose edit list starts it a second
// in, video whose times jitter around 30 fps or repeat the time of the
// picture before. Every picture a player shows is in a slice, and the job
// ends 0.
TEST(FileJobSources, WhatAPlayerShowsIsDeliveredWhole) {
    std::string const clip = ffdemux_test::media(
        "faults_clip.ts",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=3 -f lavfi -i sine=sample_rate=48000:duration=3 "
        "-c:v libx264 -preset ultrafast -g 15 -bf 2 -c:a aac -output_ts_offset 0 -f mpegts");
    std::string const early = ffdemux_test::media(
        "faults_early.ts",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=3 -f lavfi -i sine=sample_rate=48000:duration=3 "
        "-c:v libx264 -preset ultrafast -g 15 -bf 2 -c:a aac -output_ts_offset 2.8 -f mpegts");
    std::string const late = ffdemux_test::media(
        "faults_late.ts",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=3 -f lavfi -i sine=sample_rate=48000:duration=3 "
        "-c:v libx264 -preset ultrafast -g 15 -bf 2 -c:a aac -output_ts_offset 33 -f mpegts");
    auto const joined_with = [&clip](char const* name, std::string const& next) {
        vusk_test::Bytes joined = vusk_test::read_file(clip);
        vusk_test::Bytes const second = vusk_test::read_file(next);
        joined.insert(joined.end(), second.begin(), second.end());
        return ffdemux_test::media_text(name, std::string(joined.begin(), joined.end()));
    };
    std::string const stepBack = joined_with("faults_step_back.ts", early);
    std::string const leap = joined_with("faults_leap.ts", late);
    std::string const& whole = sources_made();
    std::string const edited = ffdemux_test::media("faults_edit_list.mp4", "-ss 1 -i " + whole + " -c copy");
    auto const jittered = [](char const* name, char const* ms) {
        return ffdemux_test::media(
            name, std::string("-f lavfi -i testsrc2=size=160x90:rate=30:duration=6.03 -vf \"settb=1/90000,"
                              "setpts=(N+1)/30/TB+(random(0)-0.5)*") +
                      ms + "/1000/TB\" -fps_mode passthrough -enc_time_base:v 1:90000 -video_track_timescale 90000 "
                           "-c:v libx264 -preset ultrafast -g 30");
    };
    std::string const jitter3 = jittered("faults_jitter_3ms.mp4", "6.6");  // +-3.3 ms
    std::string const jitter15 = jittered("faults_jitter_15ms.mp4", "30");  // +-15 ms
    // Every fourth picture carries the time of the one before it.
    std::string const doubled = ffdemux_test::media(
        "faults_doubled_times.mkv", "-i " + ffdemux_test::media_dir().path("sources_video_only.mp4") +
                                        " -c copy -bsf:v \"setts=ts='if(eq(mod(N\\,4)\\,3)\\,PREV_OUTPTS\\,PTS)'\"");
    sources_expect({{"a step back of 0.2 s between joined clips", stepBack, clip, 2},
                    {"the second clip's clock 30 s after the first ends", leap, clip, 2},
                    {"an edit list that starts a second in", edited, "", 1, 0, "", "", 128},
                    {"30 fps with 3.3 ms of jitter", jitter3},
                    {"30 fps with 15 ms of jitter", jitter15},
                    {"every fourth picture at the time of the one before", doubled}});
}

// A source whose video the decoder cannot use in whole or in part ends the
// job with code 7 and the census's text: what could not be decoded, of how
// many pictures, and when. So does one damaged where the demuxer never sees
// what the bytes held (a transport stream resyncs past them): what is
// missing is named too, every picture the damaged file still decodes is in
// a slice, and the windows around the hole are parted by a discontinuity.
TEST(FileJobSources, UndecodableVideoEndsTheJobNamingWhatWasLost) {
    // One start of ffmpeg makes the sources: 4 s of 160x90 H.264 at 30 fps
    // alone in MP4, whose video bytes are zeroed, and the damaged sources'
    // originals: 6 s of the same video (a key frame a second) with AAC at
    // 48 kHz in MP4 (the name returned) and in a transport stream, the video
    // alone in a transport stream, each damaged from 2/3 of its bytes on
    // (near 4 s, where the first window ends, on the bytes of the key frame
    // there), and 10 s of the sound alone in a transport stream.
    auto const out = [](char const* name) { return " " + ffdemux_test::media_dir().path(name) + " "; };
    std::string const big = ffdemux_test::media(
        "faults_damaged_source.mp4",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=6 -f lavfi -i sine=sample_rate=48000:duration=6 "
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=4 -f lavfi -i sine=sample_rate=48000:duration=10 "
        "-map 2 -c:v libx264 -preset ultrafast -g 30 -movflags +faststart" + out("faults_plain.mp4") +
            "-map 0 -map 1 -c:v libx264 -preset ultrafast -g 30 -b:v 400k -c:a aac -f mpegts" +
            out("faults_damaged_source.ts") + "-map 0 -c:v libx264 -preset ultrafast -g 30 -b:v 400k -f mpegts" +
            out("faults_damaged_video.ts") + "-map 3 -c:a aac -b:a 256k -f mpegts" + out("faults_damaged_sound.ts") +
            "-map 0 -map 1 -c:v libx264 -preset ultrafast -g 30 -b:v 400k -c:a aac -movflags +faststart");
    vusk_test::Bytes zeroed = vusk_test::read_file(ffdemux_test::media_dir().path("faults_plain.mp4"));
    std::string const text(zeroed.begin(), zeroed.end());
    size_t const mdat = text.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::fill(zeroed.begin() + static_cast<long>(mdat + 4), zeroed.end(), 0);
    std::string const blank =
        ffdemux_test::media_text("faults_zeroed_video.mp4", std::string(zeroed.begin(), zeroed.end()));
    vusk_test::Bytes damaged = vusk_test::read_file(big);
    size_t const at = damaged.size() * 2 / 3;
    ASSERT_GT(damaged.size(), at + 16384);
    std::fill(damaged.begin() + static_cast<long>(at), damaged.begin() + static_cast<long>(at + 16384), 0);
    std::string const holed =
        ffdemux_test::media_text("faults_damaged.mp4", std::string(damaged.begin(), damaged.end()));
    // A transport stream resyncs past the damage: what the bytes held is
    // gone from its times, counted missing, and announced as a
    // discontinuity between the windows around it.
    std::string const ts = ffdemux_test::media_dir().path("faults_damaged_source.ts");
    std::string const tsVideo = ffdemux_test::media_dir().path("faults_damaged_video.ts");
    std::string const tsSound = ffdemux_test::media_dir().path("faults_damaged_sound.ts");
    auto const ts_damaged = [](std::string const& ts, char const* name, double where, size_t size, bool random) {
        vusk_test::Bytes bytes = vusk_test::read_file(ts);
        size_t const from = static_cast<size_t>(static_cast<double>(bytes.size()) * where);
        std::mt19937 noise(117);
        for (size_t i = from; i < std::min(bytes.size(), from + size); ++i) {
            bytes[i] = random ? static_cast<unsigned char>(noise()) : 0;
        }
        return ffdemux_test::media_text(name, std::string(bytes.begin(), bytes.end()));
    };
    // 16 KiB take a few pictures, the key frame among them, and the sound
    // packet between them.
    std::string const tsZeroed = ts_damaged(ts, "faults_damaged_zeroed.ts", 2.0 / 3, 16384, false);
    std::string const tsNoise = ts_damaged(ts, "faults_damaged_noise.ts", 2.0 / 3, 16384, true);
    std::string const tsVideoZeroed = ts_damaged(tsVideo, "faults_damaged_video_zeroed.ts", 2.0 / 3, 16384, false);
    // Of the sound alone's 10 s, 16 KiB from 2/5 of its bytes on (near 4 s).
    std::string const tsSoundZeroed = ts_damaged(tsSound, "faults_damaged_sound_zeroed.ts", 0.4, 16384, false);
    // Here the end of a picture and the start of the key frame after it:
    // pictures alone are lost (the sound goes on, and with it the window).
    std::string const tsPictures = ts_damaged(ts, "faults_damaged_pictures.ts", 2.0 / 3, 4096, false);
    char const* const tsText = "The job lost media it had read: video: ";
    sources_expect({{"video bytes all zero", blank, "", 1, 7,
                     "The job lost media it had read: video: 120 of 120 pictures could not be decoded (0.0"},
                    {"16 KiB zeroed at 2/3", holed, "", 1, 7, "The job lost media it had read: video: ", big, 0,
                     " could not be decoded ("},
                    {"TS with 16 KiB zeroed at 2/3", tsZeroed, "", 1, 7, tsText, ts},
                    {"TS with 16 KiB of noise at 2/3", tsNoise, "", 1, 7, tsText, ts},
                    {"TS with 4 KiB zeroed at 2/3", tsPictures, "", 1, 7, tsText, ts},
                    {"video alone in TS, 16 KiB zeroed at 2/3", tsVideoZeroed, "", 1, 7, tsText, tsVideo},
                    {"sound alone in TS, 16 KiB zeroed at 40 %", tsSoundZeroed, "", 1, 7,
                     "The job lost media it had read: audio: ", tsSound}});
}

// A file that grows while the job reads it (here: between the analysis and
// the slicing) is sliced to the end it has then, and the seconds the host
// is told are what the slices hold, not the shorter length it declared when
// the job began.
TEST(FileJobSources, AFileThatGrewIsSlicedToItsEnd) {
    quarlo_test::ScratchDir dir("vusk_file_job_growing");
    std::string const path = dir.path("growing.ts");
    vusk_test::Bytes const whole = vusk_test::read_file(ffdemux_test::wrap_ts());
    ASSERT_FALSE(whole.empty());
    auto const partEnd = whole.begin() + static_cast<long>(whole.size() * 2 / 5);
    vusk_test::write_file(path, vusk_test::Bytes(whole.begin(), partEnd));
    FileJobGraphs makers;
    makers.file = [&](std::shared_ptr<QuarloAPI> client, char const* source, quarlo::AudioGain& gain, bool resample,
                      std::map<int, quarlo::AMix> const& mixes) {
        vusk_test::write_file(path, whole);  // the rest arrives
        return new FileGraph(std::move(client), source, gain, resample, mixes);
    };
    struct Restore {
        FileJobGraphs previous;
        ~Restore() { set_file_job_graphs(std::move(previous)); }
    } const restore{set_file_job_graphs(makers)};
    sources_expect({{"grew after the analysis", path, ffdemux_test::wrap_ts()}});
}

namespace {

// How many of times fall within from..to seconds.
int sources_pictures_within(std::vector<double> const& times, double from, double to) {
    return static_cast<int>(std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t <= to; }));
}

// A manifest of entries, each a file with its trim ("" for none).
std::string sources_manifest(std::string const& name, std::vector<std::pair<std::string, std::string>> const& entries) {
    Json::Value list(Json::arrayValue);
    for (auto const& [file, trim] : entries) {
        Json::Value entry(Json::objectValue);
        entry["filename"] = file;
        if (!trim.empty()) entry["trim"] = nettest::parse_json(trim);
        list.append(entry);
    }
    return ffdemux_test::media_text(name, nettest::compact_json(list));
}

}  // namespace

// A manifest plays its entries one after the other as one programme: the
// job's census counts its tracks once, leaves out on purpose what each
// entry's trim does not select, and every picture the trims select is in a
// slice. An entry whose pictures cannot be decoded ends the job with code 7
// and the census's text.
TEST(FileJobSources, AManifestKeepsOneCensusOfItsEntries) {
    std::string const whole = sources_made();
    std::string const second = ffdemux_test::media(
        "manifest_second.mp4", "-f lavfi -i testsrc2=size=160x90:rate=30:duration=3 -f lavfi -i "
                               "sine=sample_rate=48000:duration=3 -c:v libx264 -preset ultrafast -g 30 -c:a aac "
                               "-movflags +faststart");
    std::string const plain = ffdemux_test::media(
        "manifest_plain.mp4", "-f lavfi -i testsrc2=size=160x90:rate=30:duration=2 -c:v libx264 -preset ultrafast "
                              "-g 30 -movflags +faststart");
    vusk_test::Bytes zeroed = vusk_test::read_file(plain);
    size_t const mdat = std::string(zeroed.begin(), zeroed.end()).find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::fill(zeroed.begin() + static_cast<long>(mdat + 4), zeroed.end(), 0);
    std::string const blank = ffdemux_test::media_text("manifest_blank.mp4", std::string(zeroed.begin(), zeroed.end()));
    std::vector<double> const wholeTimes = sources_probe(whole).pictureTimes;
    int const all = sources_pictures_within(sources_probe(second).pictureTimes, 0, 1e9);
    int const middle = sources_pictures_within(wholeTimes, 1.01, 2.01);
    int const tail = sources_pictures_within(wholeTimes, 2.51, 1e9);
    int const blankPictures = sources_pictures_within(sources_probe(plain).pictureTimes, 0, 1e9);

    struct Case {
        char const* what;
        std::string manifest;
        int code;
        std::string text;
        int pictures;  // in the slices
        bool trimmed;
    };
    std::vector<Case> const cases = {
        {"three clips, the second trimmed to a second in its middle",
         sources_manifest("manifest_three.umf", {{second, ""}, {whole, "[1010, 1000]"}, {second, ""}}), 0, "",
         2 * all + middle, true},
        {"one clip trimmed from 2.51 s past its end",
         sources_manifest("manifest_tail.umf", {{whole, "[2510, 10000]"}}), 0, "", tail, true},
        {"a clip, then one whose video bytes are all zero",
         sources_manifest("manifest_blank.umf", {{second, ""}, {blank, ""}}), 7,
         "The job lost media it had read: video: " + std::to_string(blankPictures) + " of " +
             std::to_string(all + blankPictures) + " pictures could not be decoded (",
         all, false},
    };
    SourcesService service;
    ASSERT_TRUE(service.ready);
    quarlo_test::LogCapture quiet(4);
    std::vector<SourcesCase> jobs;
    for (Case const& c : cases) jobs.push_back({c.what, c.manifest});
    std::vector<SourcesResult> const results = sources_run_all(jobs, *service.broker, service.cms);
    for (size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        SourcesResult const& r = results[i];
        std::string const summary = r.census["summary"].asString();
        SCOPED_TRACE(c.what);
        SCOPED_TRACE("census: " + summary);
        EXPECT_EQ(r.code, c.code) << r.text;
        EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << r.text;
        // One video track, counted under the joined number.
        long long in = -1;
        long long leftOut = -1;
        long long out = -1;
        size_t const video = summary.find("video ");
        ASSERT_NE(video, std::string::npos);
        ASSERT_EQ(std::sscanf(summary.c_str() + video, "video %lld in, %lld left out, %lld out", &in, &leftOut, &out), 3);
        EXPECT_EQ(summary.find("video", video + 1), std::string::npos);
        ASSERT_FALSE(r.asset.empty());
        SourcesSlices const slices = sources_read_slices(service.options.out_dir + "/" + r.asset);
        EXPECT_EQ(slices.pictures, c.pictures);
        EXPECT_EQ(out, slices.pictures);
        if (c.code == 0) {
            EXPECT_EQ(r.census["shortfall"].asString(), "");
            EXPECT_EQ(in - leftOut - out, 0);
            EXPECT_EQ(leftOut > 0, c.trimmed);
            slicecheck::FolderReport const report = service.check(r.asset);
            EXPECT_TRUE(report.problems.empty()) << testing::PrintToString(report.problems);
        } else {
            EXPECT_EQ(r.census["pictures_missing"].asInt64(), blankPictures);
        }
    }
}
