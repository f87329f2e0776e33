// The export writer: real H.264 (with B-frames) and 44.1 kHz ADTS audio made
// by the ffmpeg tool, written to a file that ffmpeg decodes without a word and
// whose sample tables mp4box.js reads back sample by sample; the header
// layout, the break gap, the edit list and the 64-bit offsets on synthetic
// tables; private folders, links that are not followed and bad input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/exception.h"
#include "graph/graphmessage.h"
#include "graph/media_census.h"
#include "media/aplofile.h"
#include "mp4/mp4_writer.h"
#include "mp4_test_util.h"
#include "streams/ts_test_support.h"
#include "support/component_harness.h"
#include "support/ffmpeg_view.h"
#include "support/test_support.h"

namespace {

using quarlo_test::error_text;

// One demuxed video packet: AVCC payload and 90 kHz times.
struct MP4WriterPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0, dts = 0;
    bool key = false;
};

// Two seconds of 29.97 fps H.264 with B-frames (from an MP4 at 90 kHz) and
// two seconds of 44.1 kHz stereo AAC as ADTS frames, made once per process.
struct MP4WriterMedia {
    std::vector<MP4WriterPacket> video;
    std::vector<uint8_t> avcc;
    std::vector<std::vector<uint8_t>> adts;
    bool ok = false;
};

MP4WriterMedia const& mp4writer_media() {
    static MP4WriterMedia m = [] {
        MP4WriterMedia r;
        std::string const v = tstest::temp_path("mp4writer_src.mp4"), a = tstest::temp_path("mp4writer_src.aac");
        // One ffmpeg start, two outputs.
        tstest::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=30000/1001 -f lavfi -i sine=sample_rate=44100 "
                    "-map 0:v -t 2 -c:v libx264 -bf 2 -g 30 -pix_fmt yuv420p -video_track_timescale 90000 -an '" + v + "' "
                    "-map 1:a -ac 2 -t 2 -c:a aac -f adts '" + a + "'");
        r.adts = tstest::adts_frames(tstest::read_file(a));
        // As many frames as span the pictures (60 at 29.97 fps): 86 x 1024 samples.
        if (r.adts.size() > 86) r.adts.resize(86);
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, v.c_str(), nullptr, nullptr) == 0 &&
            avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams == 1) {
            AVCodecParameters const* par = fmt->streams[0]->codecpar;
            r.avcc.assign(par->extradata, par->extradata + par->extradata_size);
            AVPacket* p = av_packet_alloc();
            while (av_read_frame(fmt, p) >= 0) {
                MP4WriterPacket k;
                k.data.assign(p->data, p->data + p->size);
                k.pts = av_rescale_q(p->pts, fmt->streams[0]->time_base, AVRational{1, 90000});
                k.dts = av_rescale_q(p->dts, fmt->streams[0]->time_base, AVRational{1, 90000});
                k.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
                r.video.push_back(std::move(k));
                av_packet_unref(p);
            }
            av_packet_free(&p);
        }
        avformat_close_input(&fmt);
        std::remove(v.c_str());
        std::remove(a.c_str());
        r.ok = r.video.size() == 60 && !r.avcc.empty() && r.adts.size() == 86;
        return r;
    }();
    return m;
}

// The avcC of a stream whose parameter sets are placeholders (the writer
// copies them without reading them).
std::vector<uint8_t> const kMP4WriterFakeAvcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 3, 0x67, 0x42, 0xC0,
                                                 1,    0,    2,    0x68, 0xCE};

GraphMessage* mp4writer_video(std::vector<uint8_t> const& avcc, std::vector<uint8_t> const& data, int64_t pts,
                              int64_t dts, bool key) {
    auto* m = new GraphMessage();
    m->vi = std::make_shared<APVideoCodecInfo>();
    m->vi->mediaIndex = 0;
    m->vi->codecID = AV_CODEC_ID_H264;
    m->vi->extradata = APData(avcc.data(), avcc.size());
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->mediaIndex = 1;
    m->ai->codecID = AV_CODEC_ID_AAC;
    m->ai->sampleRate = 48000;
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = 0;
    f->flags = key ? AP_FRAME_KEY : 0;
    f->props["tspts"] = Json::Int64(pts);
    f->props["tsdts"] = Json::Int64(dts);
    f->data = APData(data.data(), data.size());
    m->frame = f;
    return m;
}

GraphMessage* mp4writer_audio(std::vector<uint8_t> const& data, int64_t pts) {
    auto* m = new GraphMessage();
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->mediaIndex = 1;
    m->ai->codecID = AV_CODEC_ID_AAC;
    m->ai->sampleRate = 48000;
    m->ai->channels = 2;
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = 1;
    f->pts = f->dts = pts;
    f->data = APData(data.data(), data.size());
    m->frame = f;
    return m;
}

// The payload offsets of the boxes at a path ("moov/trak/mdia/mdhd"), in
// file order; each value is the offset of the box header.
std::vector<size_t> mp4writer_find(std::vector<uint8_t> const& b, std::string const& path, size_t from = 0,
                                   size_t to = SIZE_MAX) {
    to = std::min(to, b.size());
    std::string const head = path.substr(0, path.find('/'));
    std::string const rest = path.find('/') == std::string::npos ? "" : path.substr(path.find('/') + 1);
    std::vector<size_t> out;
    for (size_t at = from; at + 8 <= to;) {
        uint64_t size = mp4_test::be32(b, at);
        size_t header = 8;
        if (size == 1) {
            size = (uint64_t(mp4_test::be32(b, at + 8)) << 32) | mp4_test::be32(b, at + 12);
            header = 16;
        }
        if (size < header) break;
        if (std::string(b.begin() + at + 4, b.begin() + at + 8) == head) {
            if (rest.empty()) {
                out.push_back(at);
            } else {
                auto inner = mp4writer_find(b, rest, at + header, std::min<uint64_t>(at + size, to));
                out.insert(out.end(), inner.begin(), inner.end());
            }
        }
        at += size;
    }
    return out;
}

std::string mp4writer_node_path() {
    if (char const* env = std::getenv("NODE_PATH")) return env;
    for (char const* root : {"/usr/lib/node_modules", "/usr/local/lib/node_modules"}) {
        if (access((std::string(root) + "/mp4box").c_str(), F_OK) == 0) return root;
    }
    return "";
}

// mp4box.js's view of each track: "track id timescale offsetbox" then one
// "dts cts size offset sync" line per sample.
constexpr char kMP4WriterTablesJs[] = R"JS(
const fs = require('fs');
const MP4Box = require('mp4box');
const file = MP4Box.createFile();
const data = fs.readFileSync(process.argv[2]);
const ab = data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
ab.fileStart = 0;
file.appendBuffer(ab);
file.flush();
for (const trak of file.moov.traks) {
  const stbl = trak.mdia.minf.stbl;
  console.log('track ' + trak.tkhd.track_id + ' ' + trak.mdia.mdhd.timescale + ' ' + (stbl.co64 ? 'co64' : 'stco'));
  for (const s of trak.samples) {
    console.log(s.dts + ' ' + s.cts + ' ' + s.size + ' ' + s.offset + ' ' + (s.is_sync ? 1 : 0) + ' ' + s.duration);
  }
}
)JS";

struct MP4WriterSample {
    int64_t dts, cts, duration;
    uint64_t size, offset;
    bool sync;
};
struct MP4WriterTrack {
    unsigned timescale = 0;
    std::string offsetBox;
    std::vector<MP4WriterSample> samples;
};

std::map<int, MP4WriterTrack> mp4writer_mp4box_tracks(std::string const& file) {
    std::string const script = tstest::temp_path("mp4writer_tables.js");
    std::ofstream(script) << kMP4WriterTablesJs;
    std::istringstream in(
        tstest::run("NODE_PATH='" + mp4writer_node_path() + "' node '" + script + "' '" + file + "'"));
    std::remove(script.c_str());
    std::map<int, MP4WriterTrack> tracks;
    MP4WriterTrack* current = nullptr;
    std::string word;
    while (in >> word) {
        if (word == "track") {
            int id;
            in >> id;
            current = &tracks[id];
            in >> current->timescale >> current->offsetBox;
        } else if (current != nullptr) {
            MP4WriterSample s{};
            int sync = 0;
            s.dts = std::stoll(word);
            in >> s.cts >> s.size >> s.offset >> sync >> s.duration;
            s.sync = sync != 0;
            current->samples.push_back(s);
        }
    }
    return tracks;
}

// What "ffprobe -v error -show_entries stream=codec_type,sample_rate,
// duration_ts,duration -of csv=p=0" prints of a file's video and audio
// streams, read by FFmpeg's own libraries in this process the way ffprobe
// opens the file (a start of ffprobe costs more CPU than reading these
// headers). "" when FFmpeg cannot read the file.
std::string mp4writer_stream_ends(std::string const& path) {
    auto const input = ffview::open_as_ffprobe(path);
    if (!input) return "";
    std::string out;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream const* st = input->streams[i];
        AVMediaType const type = st->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        out += type == AVMEDIA_TYPE_VIDEO ? "video," : "audio," + std::to_string(st->codecpar->sample_rate) + ",";
        bool const known = st->duration != AV_NOPTS_VALUE;
        out += (known ? std::to_string(st->duration) : "N/A") + ",";
        out += (known ? ffview::seconds_text(st->duration, st->time_base) : "N/A") + "\n";
    }
    return out;
}

class MP4WriterTest : public quarlo_test::LogCaptureTest {
protected:
    MP4WriterTest() : LogCaptureTest(2) {}
    void SetUp() override {
        LogCaptureTest::SetUp();
        char tmpl[] = "/tmp/mp4writer-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        LogCaptureTest::TearDown();
    }

    // Answers the writer's set-up questions, and names the tracks in the
    // census as a job's graph does: a track it does not know is counted as
    // pictures, one entry per microsecond of the audio.
    static void answer(harnesstest::ComponentHarness& h, double duration, int sampleRate) {
        h.graph.census_.declare(0, quarlo::MediaCensus::Kind::Video, "video");
        h.graph.census_.declare(1, quarlo::MediaCensus::Kind::Audio, "audio");
        h.graph.answer("duration", duration);
        h.graph.answer("width", 160);
        h.graph.answer("height", 120);
        h.graph.answer("video_samples", 60);
        h.graph.answer("sampleRate", sampleRate);
    }

    std::string dir;
};

}  // namespace

// The main road: B-frames, ADTS at 44.1 kHz reported as 48 kHz, cut into one
// interleaved file that ffmpeg decodes cleanly and whose tables give back
// every sample's bytes and times.
TEST_F(MP4WriterTest, RealMediaDecodesCleanlyAndTablesGiveBackEverySample) {
    auto const& media = mp4writer_media();
    ASSERT_TRUE(media.ok) << "ffmpeg with libx264 and aac is needed";
    if (mp4writer_node_path().empty()) VUSK_MISSING_PEER() << "mp4box.js is needed (npm install -g mp4box)";

    MP4Writer w(0);
    harnesstest::ComponentHarness h(&w);
    answer(h, 2.0, 48000);
    w.SetStr("export_folder", dir.c_str());
    w.SetStr("mp4_writer_output_prefix", "job");
    w.Init();
    EXPECT_EQ(w.output_path(), dir + "/job.mp4");
    EXPECT_EQ(w.temp_path(), dir + "/job.tmp");
    size_t ai = 0;
    for (size_t vi = 0; vi < media.video.size(); ++vi) {
        auto const& p = media.video[vi];
        // Audio up to the picture's decode time goes first, as a demuxer interleaves it.
        while (ai < media.adts.size() && int64_t(ai) * 1024 * 90000 / 44100 <= p.dts) {
            w.Consume(mp4writer_audio(media.adts[ai], int64_t(ai) * 1024));
            ++ai;
        }
        w.Consume(mp4writer_video(media.avcc, p.data, p.pts, p.dts, p.key));
    }
    for (; ai < media.adts.size(); ++ai) w.Consume(mp4writer_audio(media.adts[ai], int64_t(ai) * 1024));
    w.Cleanup();
    EXPECT_TRUE(h.forwarded().empty());
    EXPECT_NE(access(w.temp_path().c_str(), F_OK), 0) << "the temporary file is removed";

    std::string const out = w.output_path();
    EXPECT_EQ(tstest::run("ffmpeg -v error -i '" + out + "' -f null -"), "");

    auto tracks = mp4writer_mp4box_tracks(out);
    ASSERT_EQ(tracks.size(), 2u);
    auto const bytes = tstest::read_file(out);
    auto const& video = tracks[1];
    EXPECT_EQ(video.timescale, 90000u);
    EXPECT_EQ(video.offsetBox, "stco");
    ASSERT_EQ(video.samples.size(), media.video.size());
    int64_t const dts0 = media.video[0].dts;
    for (size_t i = 0; i < media.video.size(); ++i) {
        auto const& s = video.samples[i];
        auto const& p = media.video[i];
        SCOPED_TRACE("video sample " + std::to_string(i));
        EXPECT_EQ(s.dts, p.dts - dts0);
        EXPECT_EQ(s.cts - s.dts, p.pts - p.dts);
        EXPECT_EQ(s.sync, p.key);
        ASSERT_EQ(s.size, p.data.size());
        ASSERT_LE(s.offset + s.size, bytes.size());
        EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), bytes.begin() + long(s.offset)));
    }
    auto const& audio = tracks[2];
    EXPECT_EQ(audio.timescale, 44100u) << "the ADTS rate, not the reported one";
    ASSERT_EQ(audio.samples.size(), media.adts.size());
    for (size_t i = 0; i < media.adts.size(); ++i) {
        auto const& s = audio.samples[i];
        SCOPED_TRACE("audio sample " + std::to_string(i));
        EXPECT_EQ(s.dts, int64_t(i) * 1024);
        ASSERT_EQ(s.size + 7, media.adts[i].size()) << "the 7-byte ADTS header is stripped";
        EXPECT_TRUE(std::equal(media.adts[i].begin() + 7, media.adts[i].end(), bytes.begin() + long(s.offset)));
    }

    // Both tracks end together: within one video frame. The video lasts as
    // long as its sample durations add up to; the audio plays at its own rate.
    auto const ends = mp4writer_stream_ends(out);
    double videoEnd = -1, audioEnd = -1;
    std::string audioRate;
    int64_t videoTicks = -1;
    std::istringstream lines(ends);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, ',');) fields.push_back(f);
        if (fields.size() == 3 && fields[0] == "video") {
            videoTicks = std::atoll(fields[1].c_str());
            videoEnd = std::atof(fields[2].c_str());
        } else if (fields.size() == 4 && fields[0] == "audio") {
            audioRate = fields[1];
            audioEnd = std::atof(fields[3].c_str());
        }
    }
    int64_t sttsSum = 0;
    for (auto const& s : video.samples) sttsSum += s.duration;
    EXPECT_EQ(videoTicks, sttsSum) << ends;
    EXPECT_GT(videoEnd, 1.9) << ends;
    EXPECT_NEAR(audioEnd, videoEnd, 1001.0 / 30000) << ends;
    EXPECT_EQ(audioRate, "44100") << ends;
}

// ftyp, then mvhd, iods and the two tracks; the byte layout the players rely on.
TEST_F(MP4WriterTest, HeaderLayout) {
    MP4WriterTables t;
    t.duration = 1.5;
    t.width = 64;
    t.height = 48;
    t.actualRate = t.reportedRate = 44100;
    t.sps = std::make_shared<Buffer>(3);
    t.pps = std::make_shared<Buffer>(2);
    for (int i = 0; i < 3; ++i) {
        t.videoSizes.push_back(100);
        t.videoOffsets.push_back(t.mediaBytes);
        t.mediaBytes += 100;
        t.videoStts.AddEntry(3003);
        t.videoCtts.AddEntry(0);
        t.audioSizes.push_back(10);
        t.audioOffsets.push_back(t.mediaBytes);
        t.mediaBytes += 10;
    }
    t.videoKeys.push_back(1);
    t.videoFrames = t.audioFrames = 3;
    t.lastVideoDts = 6006;
    MP4WriterHeaders h = BuildMP4WriterHeaders(t);
    auto const ftyp = mp4_test::bytes_of(*h.ftyp);
    EXPECT_EQ(mp4_test::hex(ftyp), "00 00 00 20 66 74 79 70 69 73 6F 32 00 00 02 00 69 73 6F 6D 69 73 6F 32 61 76 "
                                   "63 31 6D 70 34 31");
    auto const moov = mp4_test::bytes_of(*h.moov);
    EXPECT_EQ(h.headerSize, ftyp.size() + moov.size());
    EXPECT_EQ(h.mdatHeaderSize, 8u);
    std::vector<std::string> children;
    for (size_t at = 8; at + 8 <= moov.size(); at += mp4_test::be32(moov, at)) {
        children.emplace_back(moov.begin() + long(at) + 4, moov.begin() + long(at) + 8);
    }
    EXPECT_EQ(children, (std::vector<std::string>{"mvhd", "iods", "trak", "trak"}));
    auto const mvhd = mp4writer_find(moov, "moov/mvhd");
    ASSERT_EQ(mvhd.size(), 1u);
    EXPECT_EQ(mp4_test::be32(moov, mvhd[0] + 20), 1000u) << "timescale";
    EXPECT_EQ(mp4_test::be32(moov, mvhd[0] + 24), 100u) << "the samples' duration, not the reported one";
    auto const iods = mp4writer_find(moov, "moov/iods");
    ASSERT_EQ(iods.size(), 1u);
    EXPECT_EQ(mp4_test::hex(moov, iods[0], 21), "00 00 00 15 69 6F 64 73 00 00 00 00 10 07 00 4F FF FF 29 15 FF");
    auto const tkhd = mp4writer_find(moov, "moov/trak/tkhd");
    ASSERT_EQ(tkhd.size(), 2u);
    EXPECT_EQ(mp4_test::be32(moov, tkhd[0] + 20), 1u);
    EXPECT_EQ(mp4_test::be32(moov, tkhd[1] + 20), 2u);
    // Absolute offsets: the first video chunk right after the mdat header,
    // the first audio chunk after the first picture.
    auto const stco = mp4writer_find(moov, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_EQ(stco.size(), 2u);
    EXPECT_EQ(mp4_test::be32(moov, stco[0] + 16), h.headerSize + 8);
    EXPECT_EQ(mp4_test::be32(moov, stco[1] + 16), h.headerSize + 8 + 100);
    // The audio table: one run of 1024 at the stream's own rate.
    auto const stts = mp4writer_find(moov, "moov/trak/mdia/minf/stbl/stts");
    ASSERT_EQ(stts.size(), 2u);
    EXPECT_EQ(mp4_test::hex(moov, stts[1] + 12, 12), "00 00 00 01 00 00 00 03 00 00 04 00");
    auto const mdhd = mp4writer_find(moov, "moov/trak/mdia/mdhd");
    EXPECT_EQ(mp4_test::be32(moov, mdhd[1] + 20), 44100u);
    EXPECT_TRUE(mp4writer_find(moov, "moov/trak/mdia/minf/stbl/ctts").size() == 1) << "video only";
    EXPECT_TRUE(mp4writer_find(moov, "moov/trak/mdia/minf/stbl/stss").size() == 1) << "video only";
}

namespace {

// Tables of two pictures lasting one second (V = 1000 ms), with an edit offset.
MP4WriterTables mp4writer_one_second(int editOffsetMs) {
    MP4WriterTables t;
    t.editOffsetMs = editOffsetMs;
    t.sps = std::make_shared<Buffer>(3);
    t.pps = std::make_shared<Buffer>(2);
    t.videoSizes = {1, 1};
    t.videoOffsets = {0, 1};
    t.videoStts.AddEntries(2, 45000);
    t.videoCtts.AddEntries(2, 0);
    t.videoFrames = 2;
    t.mediaBytes = 2;
    t.lastVideoDts = 45000;
    return t;
}

// What "ffprobe -v quiet -show_entries stream=width,height:format=duration
// -of csv=p=0" prints of a file with one video stream ("W,H" and the movie's
// duration in seconds; the duration alone without sizes), read by FFmpeg's
// own libraries in this process the way ffprobe opens the file: a start of
// ffprobe costs far more CPU than reading these headers. "" when FFmpeg
// cannot read the file, as ffprobe prints nothing then.
std::string mp4writer_probe(std::string const& path, bool sizes) {
    auto const input = ffview::open_as_ffprobe(path);
    if (!input) return "";
    std::string out;
    for (unsigned i = 0; i < input->nb_streams && sizes; ++i) {
        AVCodecParameters const* par = input->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) out += std::to_string(par->width) + "," + std::to_string(par->height);
        out += "\n";
    }
    out += input->duration != AV_NOPTS_VALUE ? ffview::seconds_text(input->duration, AV_TIME_BASE_Q) : "N/A";
    return out + "\n";
}

}  // namespace

TEST_F(MP4WriterTest, EditListOnlyForAPositiveOffset) {
    struct Case {
        int offset;
        bool edts;
    } const cases[] = {{500, true}, {0, false}, {-40, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offset);
        MP4WriterTables t = mp4writer_one_second(c.offset);
        MP4WriterHeaders h = BuildMP4WriterHeaders(t);
        auto const moov = mp4_test::bytes_of(*h.moov);
        auto const elst = mp4writer_find(moov, "moov/trak/edts/elst");
        ASSERT_EQ(elst.size(), c.edts ? 1u : 0u);
        if (c.edts) {
            EXPECT_EQ(mp4_test::be32(moov, elst[0] + 12), 1u) << "entries";
            EXPECT_EQ(mp4_test::be32(moov, elst[0] + 16), 1000u) << "segment duration";
            EXPECT_EQ(mp4_test::be32(moov, elst[0] + 20), 45000u) << "media time";
            EXPECT_EQ(mp4_test::be32(moov, elst[0] + 24), 0x00010000u) << "rate";
        }
    }
}

// An edit offset past 6.6 h (2^31 ticks at 90 kHz) takes the 64-bit 'elst'
// (version 1); a shorter one keeps the 32-bit box. The movie lasts as long
// as its samples, whatever length the source announced (a playlist's
// EXTINF sum may be wrong), so the 'mvhd' stays 32-bit here.
TEST_F(MP4WriterTest, LongEditOffsetsAndMoviesTakeTheWideBoxes) {
    struct Case {
        int offsetMs;
        double seconds;
        int elstVersion, mvhdVersion;
        uint64_t movieMs;
        char const* probed;  // ffprobe's format duration
    } const cases[] = {
        {500, 1.5, 0, 0, 1000, "1.000000"},
        {7 * 3600 * 1000, 1.5, 1, 0, 1000, "1.000000"},
        {500, 60.0 * 86400, 0, 0, 1000, "1.000000"},
        {500, 1e30, 0, 0, 1000, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offsetMs);
        SCOPED_TRACE(c.seconds);
        MP4WriterTables t = mp4writer_one_second(c.offsetMs);
        t.duration = c.seconds;
        MP4WriterHeaders h = BuildMP4WriterHeaders(t);
        auto const moov = mp4_test::bytes_of(*h.moov);
        auto const be64 = [&](size_t at) { return (uint64_t(mp4_test::be32(moov, at)) << 32) | mp4_test::be32(moov, at + 4); };
        auto const elst = mp4writer_find(moov, "moov/trak/edts/elst");
        ASSERT_EQ(elst.size(), 1u);
        EXPECT_EQ(moov[elst[0] + 8], c.elstVersion) << "elst version";
        EXPECT_EQ(mp4_test::be32(moov, elst[0] + 12), 1u) << "entries";
        uint64_t const mediaTime = uint64_t(c.offsetMs) * 90;
        if (c.elstVersion == 0) {
            EXPECT_EQ(mp4_test::be32(moov, elst[0]), 28u);
            EXPECT_EQ(mp4_test::be32(moov, elst[0] + 16), 1000u) << "segment duration";
            EXPECT_EQ(mp4_test::be32(moov, elst[0] + 20), mediaTime) << "media time";
            EXPECT_EQ(mp4_test::be32(moov, elst[0] + 24), 0x00010000u) << "rate";
        } else {
            EXPECT_EQ(mp4_test::be32(moov, elst[0]), 36u);
            EXPECT_EQ(be64(elst[0] + 16), 1000u) << "segment duration";
            EXPECT_EQ(be64(elst[0] + 24), mediaTime) << "media time";
            EXPECT_EQ(mp4_test::be32(moov, elst[0] + 32), 0x00010000u) << "rate";
        }
        auto const mvhd = mp4writer_find(moov, "moov/mvhd");
        ASSERT_EQ(mvhd.size(), 1u);
        EXPECT_EQ(moov[mvhd[0] + 8], c.mvhdVersion) << "mvhd version";
        if (c.mvhdVersion == 0) {
            EXPECT_EQ(mp4_test::be32(moov, mvhd[0]), 108u);
            EXPECT_EQ(mp4_test::be32(moov, mvhd[0] + 20), 1000u) << "timescale";
            EXPECT_EQ(mp4_test::be32(moov, mvhd[0] + 24), c.movieMs) << "duration";
            EXPECT_EQ(mp4_test::be32(moov, mvhd[0] + 104), 3u) << "next track";
        } else {
            EXPECT_EQ(mp4_test::be32(moov, mvhd[0]), 120u);
            EXPECT_EQ(mp4_test::be32(moov, mvhd[0] + 28), 1000u) << "timescale";
            EXPECT_EQ(be64(mvhd[0] + 32), c.movieMs) << "duration";
            EXPECT_EQ(mp4_test::be32(moov, mvhd[0] + 116), 3u) << "next track";
        }
        if (!c.probed) continue;
        // FFmpeg reads the movie's duration from the headers as ffprobe does.
        std::vector<uint8_t> file = mp4_test::bytes_of(*h.ftyp);
        file.insert(file.end(), moov.begin(), moov.end());
        uint8_t const mdat[] = {0, 0, 0, 10, 'm', 'd', 'a', 't', 0, 0};  // the two sample bytes
        file.insert(file.end(), std::begin(mdat), std::end(mdat));
        std::string const path = tstest::temp_path("mp4writer_wide.mp4");
        tstest::write_file(path, file.data(), file.size());
        EXPECT_EQ(mp4writer_probe(path, false), std::string(c.probed) + "\n");
    }
}

// Tracks longer than 49 days (2^32 ms at the movie's timescale) take the
// 64-bit track header (version 1), and so do the edit and, without a
// reported duration, the movie header made from them; a shorter track keeps
// the 32-bit boxes.
TEST_F(MP4WriterTest, LongTracksTakeTheWideTrackHeaders) {
    struct Case {
        uint32_t pictureTicks;    // 100 pictures of this many 90 kHz ticks
        uint64_t audioFrames;     // of 1024 samples at 7350 Hz (the fewest frames for the span)
        uint64_t videoMs, audioMs;
        char const* probed;       // ffprobe's picture size and format duration (video only)
    } const cases[] = {
        {90000, 0, 100000, 0, "160,120\n100.000000\n"},
        {4000000000u, 0, 4444444444ull, 0, "160,120\n4444444.444000\n"},
        {90000, 31000000ull, 100000, 4318911564ull, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pictureTicks);
        SCOPED_TRACE(c.audioFrames);
        MP4WriterTables t;
        t.editOffsetMs = 500;
        t.width = 160;
        t.height = 120;
        t.sps = std::make_shared<Buffer>(3);
        t.pps = std::make_shared<Buffer>(2);
        for (uint32_t i = 0; i < 100; ++i) {
            t.videoSizes.push_back(1);
            t.videoOffsets.push_back(i);
        }
        t.videoStts.AddEntries(100, c.pictureTicks);
        t.videoCtts.AddEntries(100, 0);
        t.videoFrames = 100;
        t.mediaBytes = 100;
        if (c.audioFrames > 0) {
            t.actualRate = 7350;
            t.audioFrames = c.audioFrames;
            t.audioSizes.assign(1, 1);
            t.audioOffsets.assign(1, 99);
        }
        MP4WriterHeaders h = BuildMP4WriterHeaders(t);
        auto const moov = mp4_test::bytes_of(*h.moov);
        auto const be64 = [&](size_t at) { return (uint64_t(mp4_test::be32(moov, at)) << 32) | mp4_test::be32(moov, at + 4); };
        // The duration of a header box at timescale 1000 and its version.
        auto const duration = [&](size_t box, size_t narrowAt, size_t wideAt) {
            return moov[box + 8] == 1 ? be64(box + wideAt) : uint64_t(mp4_test::be32(moov, box + narrowAt));
        };
        auto const tkhd = mp4writer_find(moov, "moov/trak/tkhd");
        ASSERT_EQ(tkhd.size(), c.audioFrames > 0 ? 2u : 1u);
        uint64_t const ms[2] = {c.videoMs, c.audioMs};
        for (size_t i = 0; i < tkhd.size(); ++i) {
            SCOPED_TRACE(i);
            bool const wide = ms[i] > 0xFFFFFFFFu;
            EXPECT_EQ(moov[tkhd[i] + 8], wide ? 1 : 0) << "tkhd version";
            EXPECT_EQ(mp4_test::be32(moov, tkhd[i]), wide ? 104u : 92u) << "tkhd size";
            EXPECT_EQ(duration(tkhd[i], 28, 36), ms[i]) << "tkhd duration";
            size_t const picture = tkhd[i] + (wide ? 96 : 84);
            EXPECT_EQ(mp4_test::be32(moov, picture), i == 0 ? 160u << 16 : 0u) << "width";
            EXPECT_EQ(mp4_test::be32(moov, picture + 4), i == 0 ? 120u << 16 : 0u) << "height";
        }
        auto const elst = mp4writer_find(moov, "moov/trak/edts/elst");
        ASSERT_EQ(elst.size(), 1u);
        EXPECT_EQ(moov[elst[0] + 8], c.videoMs > 0xFFFFFFFFu ? 1 : 0) << "elst version";
        EXPECT_EQ(duration(elst[0], 16, 16), c.videoMs) << "segment duration";
        auto const mvhd = mp4writer_find(moov, "moov/mvhd");
        ASSERT_EQ(mvhd.size(), 1u);
        EXPECT_EQ(duration(mvhd[0], 24, 32), std::max(c.videoMs, c.audioMs)) << "movie duration";
        if (!c.probed) continue;
        std::vector<uint8_t> file = mp4_test::bytes_of(*h.ftyp);
        file.insert(file.end(), moov.begin(), moov.end());
        std::vector<uint8_t> mdat(8 + 100, 0);
        mdat[3] = uint8_t(mdat.size());
        std::memcpy(mdat.data() + 4, "mdat", 4);
        file.insert(file.end(), mdat.begin(), mdat.end());
        std::string const path = tstest::temp_path("mp4writer_long_tracks.mp4");
        tstest::write_file(path, file.data(), file.size());
        EXPECT_EQ(mp4writer_probe(path, true), c.probed);
        std::remove(path.c_str());
    }
}

// 'co64' as soon as one offset needs more than 32 bits, headers included;
// the mdat header grows at its own limit.
TEST_F(MP4WriterTest, WideOffsetsWhenAnyChunkPassesFourGigabytes) {
    struct Case {
        char const* name;
        std::vector<uint32_t> sizes;
        uint64_t mediaBytes;
        bool wide;
        uint32_t mdatHeader;
    } const cases[] = {
        {"media of 0x100000001 bytes", {0xFFFFFFFFu, 2}, 0x100000001ull, true, 16},
        {"last chunk pushed past 32 bits by the headers", {0xFFFFFF00u, 0x10}, 0xFFFFFF10ull, true, 8},
        {"offsets past 32 bits", {0xFFFFFFFFu, 0xFFFFFFFFu, 2}, 0x200000000ull, true, 16},
        {"below the limit", {0x7FFFFFFFu, 0x10}, 0x8000000Full, false, 8},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MP4WriterTables t;
        t.sps = std::make_shared<Buffer>(3);
        t.pps = std::make_shared<Buffer>(2);
        t.actualRate = 48000;
        uint64_t at = 0;
        for (uint32_t s : c.sizes) {
            t.videoSizes.push_back(s);
            t.videoOffsets.push_back(at);
            t.videoStts.AddEntry(3003);
            t.videoCtts.AddEntry(0);
            at += s;
        }
        t.audioSizes = {5};
        t.audioOffsets = {at - 5};
        t.audioFrames = 1;
        t.videoFrames = c.sizes.size();
        t.mediaBytes = c.mediaBytes;
        MP4WriterHeaders h = BuildMP4WriterHeaders(t);
        EXPECT_EQ(h.wideOffsets, c.wide);
        EXPECT_EQ(h.mdatHeaderSize, c.mdatHeader);
        auto const moov = mp4_test::bytes_of(*h.moov);
        EXPECT_EQ(h.headerSize, h.ftyp->Size() + moov.size());
        auto const wide = mp4writer_find(moov, "moov/trak/mdia/minf/stbl/co64");
        EXPECT_EQ(wide.size(), c.wide ? 2u : 0u);
        EXPECT_EQ(mp4writer_find(moov, "moov/trak/mdia/minf/stbl/stco").size(), c.wide ? 0u : 2u);
        if (c.wide) {
            uint64_t const second = (uint64_t(mp4_test::be32(moov, wide[0] + 24)) << 32) |
                                    mp4_test::be32(moov, wide[0] + 28);
            EXPECT_EQ(second, h.headerSize + c.mdatHeader + c.sizes[0]);
        }
        MDATAtom mdat(c.mediaBytes);
        EXPECT_EQ(mdat.Size(), c.mdatHeader);
    }
}

// A track longer than a 32-bit count of its ticks (13 h of video at 90 kHz,
// 25 h of audio at 48 kHz) takes the 64-bit 'mdhd' instead of wrapping.
TEST_F(MP4WriterTest, MediaDurationsPastThirtyTwoBitsTakeTheWideHeader) {
    MP4WriterTables t;
    t.sps = std::make_shared<Buffer>(3);
    t.pps = std::make_shared<Buffer>(2);
    t.actualRate = 48000;
    for (uint32_t i = 0; i < 2; ++i) {
        t.videoSizes.push_back(10);
        t.videoOffsets.push_back(10 * i);
        t.videoStts.AddEntry(3000000000u);
        t.videoCtts.AddEntry(0);
    }
    t.videoFrames = 2;
    t.audioFrames = (uint64_t(1) << 32) / 1024 + 1;  // one frame more than 32 bits of ticks hold
    t.audioSizes.assign(1, 5);
    t.audioOffsets.assign(1, 20);
    t.mediaBytes = 25;
    MP4WriterHeaders h = BuildMP4WriterHeaders(t);
    auto const moov = mp4_test::bytes_of(*h.moov);
    auto const mdhd = mp4writer_find(moov, "moov/trak/mdia/mdhd");
    ASSERT_EQ(mdhd.size(), 2u);
    uint64_t const expected[2][2] = {{90000, 6000000000ull}, {48000, t.audioFrames * 1024}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(moov[mdhd[i] + 8], 1) << "version";
        EXPECT_EQ(mp4_test::be32(moov, mdhd[i] + 28), expected[i][0]) << "timescale";
        uint64_t const duration = (uint64_t(mp4_test::be32(moov, mdhd[i] + 32)) << 32) | mp4_test::be32(moov, mdhd[i] + 36);
        EXPECT_EQ(duration, expected[i][1]);
    }
}

// A cut-out break shows as one dts jump at a key frame: the file plays on
// with the usual frame duration and the duration leaves the gap out.
TEST_F(MP4WriterTest, BreakGapAtAKeyFrameBecomesOneFrameDuration) {
    MP4Writer w(0);
    harnesstest::ComponentHarness h(&w);
    answer(h, 0.4, 48000);
    w.SetStr("export_folder", dir.c_str());
    w.Init();
    std::vector<uint8_t> const picture = {0, 0, 0, 2, 0x65, 0x88};
    int64_t dts = 0;
    for (int i = 0; i < 10; ++i) {
        if (i == 5) dts += 900000;
        w.Consume(mp4writer_video(kMP4WriterFakeAvcc, picture, dts, dts, i % 5 == 0));
        dts += 3003;
    }
    w.Cleanup();
    EXPECT_TRUE(logged("[AD BREAK]"));
    auto const bytes = tstest::read_file(w.output_path());
    auto const stts = mp4writer_find(bytes, "moov/trak/mdia/minf/stbl/stts");
    ASSERT_EQ(stts.size(), 1u);
    EXPECT_EQ(mp4_test::hex(bytes, stts[0] + 12, 12), "00 00 00 01 00 00 00 0A 00 00 0B BB");
    auto const mdhd = mp4writer_find(bytes, "moov/trak/mdia/mdhd");
    EXPECT_EQ(mp4_test::be32(bytes, mdhd[0] + 24), 10u * 3003) << "the gap is left out, the last picture counted";
    EXPECT_EQ(mp4writer_find(bytes, "moov/trak").size(), 1u) << "no audio track without audio";
}

// Each export has a folder of its own unless the job names one, and the
// writer never follows a link planted at one of its paths.
TEST_F(MP4WriterTest, PrivateFoldersAndNoFollowedLinks) {
    std::vector<uint8_t> const picture = {0, 0, 0, 2, 0x65, 0x88};
    MP4Writer a(0), b(0);
    harnesstest::ComponentHarness ha(&a), hb(&b);
    answer(ha, 0.1, 48000);
    answer(hb, 0.1, 48000);
    a.Init();
    b.Init();
    EXPECT_NE(a.output_path(), b.output_path());
    EXPECT_EQ(ha.graph.last("export_folder").asString() + "/output.mp4", a.output_path());
    EXPECT_EQ(hb.graph.last("export_folder").asString() + "/output.mp4", b.output_path());
    struct stat st;
    ASSERT_EQ(stat(ha.graph.last("export_folder").asCString(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    a.Consume(mp4writer_video(kMP4WriterFakeAvcc, picture, 0, 0, true));
    b.Consume(mp4writer_video(kMP4WriterFakeAvcc, picture, 0, 0, true));
    b.Consume(mp4writer_video(kMP4WriterFakeAvcc, picture, 3003, 3003, false));
    a.Cleanup();
    b.Cleanup();
    EXPECT_EQ(mp4writer_find(tstest::read_file(a.output_path()), "moov/trak/mdia/minf/stbl/stsz").size(), 1u);
    auto const bb = tstest::read_file(b.output_path());
    auto const stsz = mp4writer_find(bb, "moov/trak/mdia/minf/stbl/stsz");
    ASSERT_EQ(stsz.size(), 1u);
    EXPECT_EQ(mp4_test::be32(bb, stsz[0] + 16), 2u) << "b's two pictures, not a's one";
    std::error_code ignored;
    for (auto* w : {&a, &b}) std::filesystem::remove_all(w->output_path().substr(0, w->output_path().rfind('/')), ignored);

    std::string const victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    for (char const* planted : {"job.tmp", "job.mp4"}) {
        SCOPED_TRACE(planted);
        std::string const link = dir + "/" + planted;
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        MP4Writer w(0);
        harnesstest::ComponentHarness h(&w);
        w.SetStr("export_folder", dir.c_str());
        w.SetStr("mp4_writer_output_prefix", "job");
        EXPECT_NE(error_text([&] { w.Init(); }).find("IO Error: Fa"), std::string::npos);
        unlink(link.c_str());
        EXPECT_EQ(tstest::read_file(victim).size(), 4u) << "the link's target is untouched";
    }
}

TEST_F(MP4WriterTest, BadInputGetsAClearError) {
    {
        MP4Writer w(0);
        harnesstest::ComponentHarness h(&w);
        w.SetStr("export_folder", (dir + "/missing").c_str());
        EXPECT_EQ(error_text([&] { w.Init(); }).rfind("IO Error: Failed to Open Temp File [" + dir + "/missing/", 0),
                  0u);
        w.SetStr("export_folder", dir.c_str());
        w.SetStr("mp4_writer_output_prefix", "../up");
        EXPECT_NE(error_text([&] { w.Init(); }).find("not a plain file name"), std::string::npos);
    }
    struct Case {
        char const* name;
        GraphMessage* (*make)();
        char const* error;
    } const cases[] = {
        {"frame without descriptions",
         [] {
             auto* m = new GraphMessage();
             m->frame = std::make_shared<APFrame>();
             return m;
         },
         "came without an audio or video description"},
        {"video without its own times or an audio clock",
         [] {
             auto* m = mp4writer_video(kMP4WriterFakeAvcc, {0, 0, 0, 1, 0x65}, 0, 0, true);
             m->frame->props = Json::Value();
             m->ai.reset();
             return m;
         },
         "neither 90 kHz times nor an audio clock"},
        {"video that is not H.264",
         [] {
             auto* m = mp4writer_video(kMP4WriterFakeAvcc, {0, 0, 0, 1, 0x65}, 0, 0, true);
             m->vi->codecID = AV_CODEC_ID_HEVC;
             return m;
         },
         "is not H.264"},
        {"audio that is not AAC",
         [] {
             auto* m = mp4writer_audio({1, 2, 3}, 0);
             m->ai->codecID = AV_CODEC_ID_AC3;
             return m;
         },
         "is not AAC"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MP4Writer w(0);
        harnesstest::ComponentHarness h(&w);
        answer(h, 1, 48000);
        w.SetStr("export_folder", dir.c_str());
        w.Init();
        EXPECT_NE(error_text([&] { w.Consume(c.make()); }).find(c.error), std::string::npos);
    }

    // Nothing to write, or pictures without parameter sets: no file is left behind.
    struct End {
        char const* name;
        std::vector<uint8_t> avcc;
        char const* error;
    } const ends[] = {{"no frames", {}, "No audio or video frame arrived"},
                      {"no avcC", {0, 0, 0, 1, 0x67}, "No H.264 parameter sets"}};
    for (auto const& e : ends) {
        SCOPED_TRACE(e.name);
        MP4Writer w(0);
        harnesstest::ComponentHarness h(&w);
        w.SetStr("export_folder", dir.c_str());
        w.Init();
        if (!e.avcc.empty()) w.Consume(mp4writer_video(e.avcc, {0, 0, 0, 1, 0x65}, 0, 0, true));
        EXPECT_NE(error_text([&] { w.Cleanup(); }).find(e.error), std::string::npos);
        EXPECT_NE(access(w.output_path().c_str(), F_OK), 0);
        EXPECT_NE(access(w.temp_path().c_str(), F_OK), 0);
    }
}

// The ADTS header goes, with its CRC when it has one; raw AAC frames keep
// every byte.
TEST_F(MP4WriterTest, AudioFramesLoseOnlyTheirADTSHeader) {
    struct Case {
        char const* name;
        std::vector<uint8_t> frame;
    } const cases[] = {
        {"ADTS", {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21, 0x10, 0x05}},
        {"ADTS with CRC", {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0xAA, 0xBB, 0x21, 0x10, 0x05}},
        {"raw AAC", {0x21, 0x10, 0x05}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MP4Writer w(0);
        harnesstest::ComponentHarness h(&w);
        answer(h, 0.1, 48000);
        w.SetStr("export_folder", dir.c_str());
        w.Init();
        for (int i = 0; i < 2; ++i) w.Consume(mp4writer_audio(c.frame, i * 1024));
        w.Cleanup();
        auto const bytes = tstest::read_file(w.output_path());
        auto const stsz = mp4writer_find(bytes, "moov/trak/mdia/minf/stbl/stsz");
        ASSERT_EQ(stsz.size(), 1u);
        EXPECT_EQ(mp4_test::hex(bytes, stsz[0] + 12, 16), "00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 03");
        auto const mdat = mp4writer_find(bytes, "mdat");
        ASSERT_EQ(mdat.size(), 1u);
        EXPECT_EQ(mp4_test::hex(bytes, mdat[0] + 8), "21 10 05 21 10 05");
    }
}
