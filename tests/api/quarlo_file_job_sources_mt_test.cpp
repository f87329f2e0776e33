// Whole file jobs through the C interface on sources ffmpeg makes, against
// the service mock and the Node fake broker on 127.0.0.1: what went in
// against what came out. Every picture of the source is in a slice (as many
// as ffprobe counts), the slices span the source's duration within one
// frame, and the job's code and text say what happened; a source it cannot
// take whole ends the job with code 7 and says how much it could read.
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
#include "tools/slice_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/samplefmt.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

using namespace quarlo::capi;

// ffprobe's view of a source: its pictures (decoded and counted), the
// span from its start to the end of its last packet, in seconds, and where
// its first picture and its first sound (past the samples it marks to drop)
// start.
struct SourcesProbe {
    int pictures = 0;
    double seconds = 0;
    bool audio = false;
    int audioRate = 0;
    double audioStart = 0;
    double videoStart = 0;
};

SourcesProbe sources_probe(std::string const& path) {
    std::string text;
    runCommand(std::vector<std::string>{"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                        "format=start_time:stream=codec_type,nb_read_frames,start_time,sample_rate:packet=pts_time,"
                                        "duration_time",
                                        "-of", "json", path},
               &text);
    Json::Value const root = nettest::parse_json(text);
    SourcesProbe out;
    for (auto const& s : root["streams"]) {
        double const start = std::stod(s.get("start_time", "0").asString());
        if (s["codec_type"].asString() == "video") {
            out.pictures += std::stoi(s.get("nb_read_frames", "0").asString());
            out.videoStart = start;
        }
        if (s["codec_type"].asString() == "audio" && !out.audio) {
            out.audio = true;
            out.audioRate = std::stoi(s.get("sample_rate", "0").asString());
            out.audioStart = start;
        }
    }
    double end = 0;
    for (auto const& p : root["packets"]) {
        if (!p.isMember("pts_time")) continue;
        end = std::max(end, std::stod(p["pts_time"].asString()) + std::stod(p.get("duration_time", "0").asString()));
    }
    out.seconds = end - std::stod(root["format"].get("start_time", "0").asString());
    return out;
}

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

struct SourcesCodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SourcesFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SourcesPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

bool sources_holds_sound(GraphMessage const* m) {
    // Index 255 is the reader's made-up clock for a slice without audio.
    return m->frame && m->IsAudio() && m->ai && m->frame->mediaIndex != 255 && !m->frame->data.empty();
}

// Where a player hears the first sample of a slice's audio, in ticks from
// the window's start: FFmpeg's decoder takes the slice's frames and drops
// what the stream marks as its encoder's start-up samples (Opus's pre-skip),
// as a player does. INT64_MAX when the slice holds no audio.
int64_t sources_first_sample(std::vector<GraphMessage*> const& messages) {
    auto const first = std::find_if(messages.begin(), messages.end(), sources_holds_sound);
    if (first == messages.end()) return INT64_MAX;
    APAudioCodecInfo const& ai = *(*first)->ai;
    if (ai.codecID == 0) return (*first)->frame->pts;  // raw PCM
    AVCodec const* codec = avcodec_find_decoder(static_cast<AVCodecID>(ai.codecID));
    EXPECT_NE(codec, nullptr) << ai.codecID;
    if (codec == nullptr) return INT64_MAX;
    std::unique_ptr<AVCodecContext, SourcesCodecFree> ctx(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, SourcesFrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, SourcesPacketFree> pkt(av_packet_alloc());
    if (!ctx || !frame || !pkt) return INT64_MAX;
    int const rate = static_cast<int>(ai.sampleRate);
    ctx->sample_rate = rate;
    ctx->pkt_timebase = AVRational{1, rate};
    av_channel_layout_default(&ctx->ch_layout, std::max<int>(ai.channels, 1));
    if (ai.extradata.size() > 0) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(ai.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (ctx->extradata == nullptr) return INT64_MAX;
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
        if (av_new_packet(pkt.get(), static_cast<int>(f.data.size())) < 0) return INT64_MAX;
        std::copy_n(f.data.bytes(), f.data.size(), pkt->data);
        pkt->pts = pkt->dts = f.pts;
        pkt->duration = static_cast<int64_t>(f.dur);
        int const sent = avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        EXPECT_GE(sent, 0) << codec->name;
        while (sent >= 0 && avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            decoded = true;
            if (!silent(*frame)) return frame->pts;
        }
    }
    if (!decoded) ADD_FAILURE() << codec->name << " decoded nothing of the slice's audio";
    return INT64_MAX;
}

SourcesSlices sources_read_slices(std::string const& folder) {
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
                s.firstPicture = std::min(s.firstPicture, from + m->frame->pts);
                ++s.pictures;
                s.picturesEnd = std::max(s.picturesEnd, from + m->frame->pts + static_cast<int64_t>(m->frame->dur));
            }
        }
        if (s.firstSound == INT64_MAX) {
            int64_t const first = sources_first_sample(reader->out);
            if (first != INT64_MAX) s.firstSound = from + first;
        }
        ++s.count;
    }
    return s;
}

// Runs every case's file job at once through one login (each mostly waits
// for the broker's acknowledgements).
std::vector<SourcesResult> sources_run_all(std::vector<SourcesCase> const& cases, brokertest::FakeBroker const& broker,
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

void sources_expect(std::vector<SourcesCase> const& cases, char const* profile = nullptr) {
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
        SourcesProbe const span = sources_probe(!c.whole.empty() ? c.whole : c.spanOf.empty() ? c.path : c.spanOf);
        SourcesSlices const out = sources_read_slices(options.out_dir + "/" + r.asset);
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
        EXPECT_EQ(out.pictures, in.pictures);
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
        if (in.audio && in.pictures > 0) {
            double const ticksPerSample = 48000.0 / std::max(in.audioRate, 1);
            EXPECT_NEAR(static_cast<double>(out.firstSound - out.firstPicture),
                        (in.audioStart - in.videoStart) * 48000 + static_cast<double>(c.soundCut),
                        std::max(1.0, std::ceil(ticksPerSample)))
                << "first sound at " << out.firstSound << ", first picture at " << out.firstPicture;
        }
        // The seconds the host is told are the slices' (a single picture
        // counts as one).
        EXPECT_EQ(r.uploaded, std::max<long long>(std::llround(seconds), 1));
    }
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
    std::string const plain = ffdemux_test::media(
        "faults_plain.mp4", "-f lavfi -i testsrc2=size=160x90:rate=30:duration=4 -c:v libx264 -preset ultrafast "
                            "-g 30 -movflags +faststart");
    vusk_test::Bytes zeroed = vusk_test::read_file(plain);
    std::string const text(zeroed.begin(), zeroed.end());
    size_t const mdat = text.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::fill(zeroed.begin() + static_cast<long>(mdat + 4), zeroed.end(), 0);
    std::string const blank =
        ffdemux_test::media_text("faults_zeroed_video.mp4", std::string(zeroed.begin(), zeroed.end()));
    std::string const big = ffdemux_test::media(
        "faults_damaged_source.mp4",
        "-f lavfi -i testsrc2=size=320x240:rate=30:duration=10 -f lavfi -i sine=sample_rate=48000:duration=10 "
        "-c:v libx264 -preset ultrafast -g 30 -b:v 1500k -c:a aac -movflags +faststart");
    vusk_test::Bytes damaged = vusk_test::read_file(big);
    size_t const at = damaged.size() * 2 / 5;
    ASSERT_GT(damaged.size(), at + 65536);
    std::fill(damaged.begin() + static_cast<long>(at), damaged.begin() + static_cast<long>(at + 65536), 0);
    std::string const holed =
        ffdemux_test::media_text("faults_damaged.mp4", std::string(damaged.begin(), damaged.end()));
    // A transport stream resyncs past the damage: what the bytes held is
    // gone from its times, counted missing, and announced as a
    // discontinuity between the windows around it.
    std::string const ts = ffdemux_test::media(
        "faults_damaged_source.ts",
        "-f lavfi -i testsrc2=size=320x240:rate=30:duration=10 -f lavfi -i sine=sample_rate=48000:duration=10 "
        "-c:v libx264 -preset ultrafast -g 30 -b:v 1500k -c:a aac -f mpegts");
    std::string const tsVideo = ffdemux_test::media(
        "faults_damaged_video.ts",
        "-f lavfi -i testsrc2=size=320x240:rate=30:duration=10 -c:v libx264 -preset ultrafast -g 30 -b:v 1500k -f mpegts");
    std::string const tsSound = ffdemux_test::media(
        "faults_damaged_sound.ts", "-f lavfi -i sine=sample_rate=48000:duration=10 -c:a aac -b:a 256k -f mpegts");
    auto const ts_damaged = [](std::string const& ts, char const* name, size_t size, bool random) {
        vusk_test::Bytes bytes = vusk_test::read_file(ts);
        size_t const from = bytes.size() * 2 / 5;
        std::mt19937 noise(117);
        for (size_t i = from; i < std::min(bytes.size(), from + size); ++i) {
            bytes[i] = random ? static_cast<unsigned char>(noise()) : 0;
        }
        return ffdemux_test::media_text(name, std::string(bytes.begin(), bytes.end()));
    };
    std::string const tsZeroed = ts_damaged(ts, "faults_damaged_zeroed.ts", 65536, false);
    std::string const tsNoise = ts_damaged(ts, "faults_damaged_noise.ts", 65536, true);
    std::string const tsVideoZeroed = ts_damaged(tsVideo, "faults_damaged_video_zeroed.ts", 65536, false);
    std::string const tsSoundZeroed = ts_damaged(tsSound, "faults_damaged_sound_zeroed.ts", 16384, false);
    // Here inside a key frame's bytes: pictures alone are lost (the sound
    // goes on, and with it the window).
    std::string const tsPictures = ts_damaged(ts, "faults_damaged_pictures.ts", 16384, false);
    char const* const tsText = "The job lost media it had read: video: ";
    sources_expect({{"video bytes all zero", blank, "", 1, 7,
                     "The job lost media it had read: video: 120 of 120 pictures could not be decoded (0.0"},
                    {"64 KiB zeroed at 40 %", holed, "", 1, 7, "The job lost media it had read: video: ", big, 0,
                     " could not be decoded ("},
                    {"TS with 64 KiB zeroed at 40 %", tsZeroed, "", 1, 7, tsText, ts},
                    {"TS with 64 KiB of noise at 40 %", tsNoise, "", 1, 7, tsText, ts},
                    {"TS with 16 KiB zeroed at 40 %", tsPictures, "", 1, 7, tsText, ts},
                    {"video alone in TS, 64 KiB zeroed at 40 %", tsVideoZeroed, "", 1, 7, tsText, tsVideo},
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

// The pictures of a source ffprobe decodes at times from..to seconds.
int sources_pictures_within(std::string const& path, double from, double to) {
    std::string text;
    runCommand(std::vector<std::string>{"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "frame=pts_time", "-of", "json", path},
               &text);
    Json::Value const root = nettest::parse_json(text);
    int n = 0;
    for (auto const& f : root["frames"]) {
        double const t = std::stod(f.get("pts_time", "-1").asString());
        if (t >= from && t <= to) ++n;
    }
    return n;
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
    int const all = sources_pictures_within(second, 0, 1e9);
    int const middle = sources_pictures_within(whole, 1.01, 2.01);
    int const tail = sources_pictures_within(whole, 2.51, 1e9);
    int const blankPictures = sources_pictures_within(plain, 0, 1e9);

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
