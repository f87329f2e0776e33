#include "media/slicehelper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "support/fresh_process.h"
#include "support/test_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using quarlo_test::LogCapture;

std::string read_text_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::set<std::string> list_dir(std::string const& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// The packets of the first video stream of a media file, in file order.
struct Packet {
    long long dts;
    bool key;
    std::vector<unsigned char> bytes;
};
struct VideoPackets {
    AVRational time_base{0, 1};
    std::vector<Packet> packets;
};

VideoPackets read_video(std::string const& path) {
    VideoPackets out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) {
            out.time_base = fmt->streams[index]->time_base;
            AVPacket* pkt = av_packet_alloc();
            while (av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == index) {
                    out.packets.push_back(
                        {pkt->dts, (pkt->flags & AV_PKT_FLAG_KEY) != 0, std::vector<unsigned char>(pkt->data, pkt->data + pkt->size)});
                }
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
    }
    avformat_close_input(&fmt);
    return out;
}

class JsonSchemaTest : public quarlo_test::LogCaptureTest {};
class ClockCorrectionTest : public quarlo_test::LogCaptureTest {};
class RawFrameDumpTest : public quarlo_test::LogCaptureTest {};

}  // namespace

// ---------------------------------------------------------------- sizes

struct FitCase {
    int w, h, maxW, maxH, sarNum, sarDen, outW, outH;
};

TEST(ScaleDimensionsTest, FitsDisplayShapeIntoBoxWithEvenSides) {
    FitCase const cases[] = {
        {1920, 1080, 1280, 720, 1, 1, 1280, 720},
        {720, 480, 1280, 720, 40, 33, 720, 396},    // anamorphic SD: width limits
        {1440, 1080, 1920, 1080, 4, 3, 1440, 810},  // HDV: shape kept, never wider than the source
        {1440, 1080, 1280, 720, 1, 1, 960, 720},    // 4:3 into a 16:9 box: height limits
        {1920, 1080, 1280, 720, 0, 0, 1280, 720},   // an unknown sample aspect reads as square
        {640, 360, 1280, 720, 1, 1, 640, 360},      // a small picture is not enlarged
        {1080, 1920, 1280, 720, 1, 1, 406, 720},    // portrait
        {853, 480, 640, 360, 1, 1, 640, 360},       // odd source width
    };
    for (auto const& c : cases) {
        int w = -1, h = -1;
        double ar = ScaleDimensions(c.w, c.h, c.maxW, c.maxH, c.sarNum, c.sarDen, &w, &h);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sar " << c.sarNum << ":" << c.sarDen << " into "
                                        << c.maxW << "x" << c.maxH);
        EXPECT_EQ(w, c.outW);
        EXPECT_EQ(h, c.outH);
        double sar = c.sarNum == 0 ? 1.0 : static_cast<double>(c.sarNum) / c.sarDen;
        EXPECT_DOUBLE_EQ(ar, c.w * sar / c.h);
    }
}

TEST(ScaleDimensionsTest, PicturesAndBoxesWithoutAreaGiveZeroSides) {
    // Sizes from a stream that has not described its pictures yet: every
    // computed side stays defined (the sanitizer build checks the conversions).
    FitCase const cases[] = {
        {0, 0, 1280, 720, 1, 1, 0, 0},
        {0, 0, 0, 0, 1, 1, 0, 0},
        {0, 720, 0, 0, 1, 1, 0, 0},
        {1280, 0, 1280, 720, 1, 1, 1280, 0},
    };
    for (auto const& c : cases) {
        int w = -1, h = -1;
        ScaleDimensions(c.w, c.h, c.maxW, c.maxH, c.sarNum, c.sarDen, &w, &h);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " into " << c.maxW << "x" << c.maxH);
        EXPECT_EQ(w, c.outW);
        EXPECT_EQ(h, c.outH);
    }
}

TEST(ScaleDimensionsTest, WideningFitEndsOnMultipleOfFourAndEvenHeight) {
    FitCase const cases[] = {
        {720, 480, 1280, 720, 40, 33, 872, 480},
        {1440, 1080, 1920, 1080, 4, 3, 1920, 1080},
        {1920, 1080, 640, 640, 1, 1, 640, 360},  // width limits: height follows
        {1080, 1920, 720, 720, 1, 1, 404, 720},  // height limits: 405 has remainder 1 and is lowered
        {1085, 1920, 720, 720, 1, 1, 408, 722},  // 1086 -> 407 -> 408 raises the height past the box
        {722, 500, 2000, 2000, 1, 1, 724, 502},  // remainder 2 goes up, and the height with it
        {726, 500, 2000, 2000, 0, 0, 728, 502},  // remainder 2 (726) up; sample aspect 0 reads 1
        {500, 301, 2000, 2000, 1, 1, 500, 302},  // odd height made even
        {1282, 720, 1281, 2000, 1, 1, 1280, 720},  // 1281 has remainder 1: lowered
    };
    for (auto const& c : cases) {
        int w = -1, h = -1;
        ScaleDimensionsNoOptimization(c.w, c.h, c.maxW, c.maxH, c.sarNum, c.sarDen, &w, &h);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sar " << c.sarNum << ":" << c.sarDen << " into "
                                        << c.maxW << "x" << c.maxH);
        EXPECT_EQ(w, c.outW);
        EXPECT_EQ(h, c.outH);
    }
}

// ---------------------------------------------------------------- rates

TEST(FindFPSTest, SnapsIntervalsToStandardRates) {
    struct {
        long long ticks, timescale;
        double fps;
    } const cases[] = {
        {1001, 30000, 29.97}, {3000, 90000, 30},    {0, 90000, 0},       {3750, 90000, 24},
        {3754, 90000, 24},    {3600, 90000, 25},    {1501, 90000, 59.94}, {1500, 90000, 60},
        {1800, 90000, 50},    {6000, 90000, 15},    {7500, 90000, 12},   {15000, 90000, 6},
        {22500, 90000, 4},    {9000, 90000, 0},     {-3000, 90000, 0},   {100, 90000, 0},
        {3400, 90000, 30},  // 26.5 fps: neither 25 nor 29.97, but within 20..40
        {2500, 90000, 30},  // 36 fps
        {1000, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ticks << " ticks at " << c.timescale);
        EXPECT_EQ(FindFPS(1000000 + c.ticks, 1000000, c.timescale), c.fps);
    }
}

// Streams made with ffmpeg's testsrc2 and libx264 (32x32, no B-frames):
// ntsc_32x32.ts at 30000/1001 frames per second in MPEG-TS (90 kHz clock),
// pal_32x32.mp4 at 25 frames per second in MP4 (time scale 12800).
TEST(FindFPSTest, RecognisesRatesOfRealStreams) {
    struct {
        char const* file;
        double fps;
    } const cases[] = {{"ntsc_32x32.ts", 29.97}, {"pal_32x32.mp4", 25}};
    for (auto const& c : cases) {
        VideoPackets v = read_video(std::string(VUSK_TEST_DATA_DIR) + "/" + c.file);
        ASSERT_GE(v.packets.size(), 2u) << c.file;
        ASSERT_EQ(v.time_base.num, 1) << c.file;
        for (size_t i = 1; i < v.packets.size(); ++i) {
            EXPECT_EQ(FindFPS(v.packets[i].dts, v.packets[i - 1].dts, v.time_base.den), c.fps) << c.file << " packet " << i;
        }
    }
}

// ---------------------------------------------------------------- key frames

TEST(IsIDRFrameTest, FindsIdrSliceAmongUnits) {
    struct {
        char const* what;
        std::vector<unsigned char> bytes;
        bool expected;
    } const cases[] = {
        {"IDR after SPS, PPS and SEI", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 0x88}, true},
        {"IDR with 3-byte start code", {0, 0, 1, 0x25, 0x88, 0x80}, true},
        {"non-IDR slice", {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x01, 0x9e}, false},
        {"IDR after touching start codes", {0, 0, 1, 0, 0, 1, 0x65, 0x88}, true},
        {"type 5 byte without a start code", {0x65, 0x88, 0x84}, false},
        {"empty", {}, false},
        {"header type is only the low 5 bits", {0, 0, 1, 0xe1, 0x00}, false},
        {"IDR as the last byte", {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65}, true},
    };
    for (auto c : cases) EXPECT_EQ(IsIDRFrame(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
}

// open_gop_32x32.h264: libx264 Annex B, 12 frames, keyint 6 with open GOPs
// and 2 B-frames. Its first packet holds the IDR slice; the second key frame
// is an I slice with a recovery point, a key frame that is not an IDR.
TEST(IsIDRFrameTest, TellsIdrFromOtherKeyFramesInARealStream) {
    VideoPackets v = read_video(std::string(VUSK_TEST_DATA_DIR) + "/open_gop_32x32.h264");
    ASSERT_EQ(v.packets.size(), 12u);
    std::vector<size_t> idr, key;
    for (size_t i = 0; i < v.packets.size(); ++i) {
        if (IsIDRFrame(v.packets[i].bytes.data(), v.packets[i].bytes.size())) idr.push_back(i);
        if (v.packets[i].key) key.push_back(i);
    }
    EXPECT_EQ(idr, std::vector<size_t>{0});
    EXPECT_EQ(key.size(), 2u);
    EXPECT_EQ(key.front(), 0u);
}

// ---------------------------------------------------------------- playlists

TEST(IsM3u8URLTest, NeedsSchemeAndPlaylistSuffix) {
    struct {
        char const* url;
        bool expected;
    } const cases[] = {
        {"http://host/live/index.m3u8", true},
        {"https://host/index.m3u8?token=1", true},
        {"file:///var/media/x.m3u8", true},
        {"index.m3u8", false},
        {"ftp://host/index.m3u8", false},
        {"HTTP://host/index.m3u8", false},
        {"http://host/a.m3u8x/b.m3u8", false},  // only the first ".m3u8" counts
        {"http://host/index.m3u", false},
        {"http://host/index.mp4", false},
        {"", false},
    };
    for (auto const& c : cases) EXPECT_EQ(IsM3u8URL(c.url), c.expected) << c.url;
}

// ---------------------------------------------------------------- audio gain

TEST(AudioGainValidatorTest, AcceptsNumbersAndNestedListsOnly) {
    struct {
        char const* text;
        bool expected;
    } const cases[] = {
        {"0", true},
        {"-3.5", true},
        {"1e-2 anything after a plain number", true},
        {"[1,2,3]", true},
        {"[1,[2,3],4]", true},
        {" [ [ 1 , 2 ] , [ 3 ] ]", true},
        {"[[0.5]]", true},
        {"[]", false},
        {"[[1,2,3]]", false},
        {"[[]]", false},
        {"[1,]", false},
        {"[1 2]", false},
        {"[1,2", false},
        {"[[1,2],", false},
        {"[[[1]]]", false},
        {"{\"gain\":1}", false},
        {"", false},
        {"abc", false},
    };
    for (auto const& c : cases) EXPECT_EQ(quarlo::AudioGainValidator::validate(c.text), c.expected) << c.text;
}

TEST(AudioGainValidatorTest, AllowsAtMost31Elements) {
    auto list = [](int n, char const* element) {
        std::string s = "[";
        for (int i = 0; i < n; ++i) {
            if (i) s += ",";
            s += element;
        }
        s += "]";
        return s;
    };
    EXPECT_TRUE(quarlo::AudioGainValidator::validate(list(31, "1").c_str()));
    EXPECT_TRUE(quarlo::AudioGainValidator::validate(list(31, "[1,2]").c_str()));
    EXPECT_FALSE(quarlo::AudioGainValidator::validate(list(32, "1").c_str()));
    EXPECT_FALSE(quarlo::AudioGainValidator::validate(list(32, "[1]").c_str()));
}

TEST(AudioGainValidatorTest, RefusesTextsOf4096CharactersOrMore) {
    std::string longest(4095, ' ');
    longest.back() = '7';
    EXPECT_TRUE(quarlo::AudioGainValidator::validate(longest.c_str()));
    std::string too_long = std::string(4095, ' ') + "7";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(quarlo::AudioGainValidator::validate(too_long.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Audio gain argument exceeds AudioGainValidator::MAX_AUDIO_GAIN_ARG_LEN!\n");
}

TEST(AudioGainValidatorTest, SubChannelMachineAdvancesOverWhatItAccepts) {
    char const* text = " [1 , 2] rest";
    char const* cursor = text;
    EXPECT_TRUE(quarlo::AudioGainValidator::subChannelGainValidationMachine(&cursor));
    EXPECT_STREQ(cursor, " rest");
    cursor = "[1,2,3]";
    EXPECT_FALSE(quarlo::AudioGainValidator::subChannelGainValidationMachine(&cursor));
    EXPECT_TRUE(quarlo::validate_json_schema(nullptr, "[1,[2,3]]"));
    EXPECT_FALSE(quarlo::validate_json_schema(quarlo::get_json_schema(quarlo::kAudioGainSchema), "[]"));
}

TEST_F(JsonSchemaTest, LookupByIdentifier) {
    char const* schema = quarlo::get_json_schema(quarlo::kAudioGainSchema);
    ASSERT_NE(schema, nullptr);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(schema);
    ASSERT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    EXPECT_EQ(root["description"].asString(), "Audio Channel Gain Information");
    EXPECT_EQ(root["$schema"].asString(), "http://json-schema.org/draft-07/schema#");
    EXPECT_FALSE(root["additionalProperties"].asBool());
    EXPECT_TRUE(LogCapture::lines().empty());

    EXPECT_EQ(quarlo::get_json_schema(static_cast<quarlo::JsonSchemaId>(1)), nullptr);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0], "GetJsonSchema unable to locate requested schema");
}

// The schema text is checked by an independent validator (python's
// jsonschema) against values it must accept and refuse.
TEST_F(JsonSchemaTest, IndependentValidatorAgrees) {
    char dir[] = "/tmp/vusk-schema-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string schema_path = std::string(dir) + "/schema.json";
    std::string cases_path = std::string(dir) + "/cases.json";
    std::ofstream(schema_path) << quarlo::get_json_schema(quarlo::kAudioGainSchema);
    // [value, valid] pairs; the last two hold 16 and 17 channel entries.
    std::ofstream(cases_path) << R"([[0, true], [[1,2,3], true], [[1,[2,3],4], true], [[], false],
        [[[1,2,3]], false], ["x", false], [{"a": 1}, false],
        [[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1], true], [[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1], false]])";
    // The install script brings Debian's python3-jsonschema, so the system
    // python3 comes first (it also starts far quicker than a shim on PATH);
    // one that lacks the module says so with exit code 77 and the next is tried.
    int rc = -1;
    for (char const* python : {"/usr/bin/python3", "python3"}) {
        std::string cmd = std::string(python) +
                          " -c 'import json,sys\n"
                          "try:\n import jsonschema\nexcept ImportError:\n sys.exit(77)\n"
                          "s=json.load(open(sys.argv[1])); jsonschema.Draft7Validator.check_schema(s)\n"
                          "v=jsonschema.Draft7Validator(s)\n"
                          "bad=[c for c in json.load(open(sys.argv[2])) if v.is_valid(c[0]) != c[1]]\n"
                          "print(bad); sys.exit(3 if bad else 0)' " +
                          schema_path + " " + cases_path;
        rc = std::system(cmd.c_str());
        if (!WIFEXITED(rc) || (WEXITSTATUS(rc) != 77 && WEXITSTATUS(rc) != 127)) break;
    }
    unlink(schema_path.c_str());
    unlink(cases_path.c_str());
    rmdir(dir);
    if (WIFEXITED(rc) && (WEXITSTATUS(rc) == 77 || WEXITSTATUS(rc) == 127)) VUSK_MISSING_PEER() << "no python3 with jsonschema";
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
}

// ---------------------------------------------------------------- clock

namespace {

long long raw_now_ms() { return (Now() - quarlo::logstate::clock_adjust()) / 1000; }

// Runs CheckClockAccuracy with the reply placed relative to the local clock
// at the moment of the call: the service's end is ahead_ms ahead of the
// local start, the call started rtt_ms ago. Retries when a millisecond
// boundary passed during the call, so that the local "now" it used is known.
// Returns the change of the correction in microseconds.
long long run_check(long long ahead_ms, long long rtt_ms, long long dur_ms) {
    for (;;) {
        long long saved = quarlo::logstate::clock_adjust();
        LogCapture::clear();
        long long before = raw_now_ms();
        long long local = before + saved / 1000;  // the corrected clock the routine reads
        CheckClockAccuracy(local - rtt_ms, local + ahead_ms, dur_ms);
        long long after = raw_now_ms();
        long long change = quarlo::logstate::clock_adjust() - saved;
        if (before == after && saved % 1000 == 0) {
            quarlo::logstate::set_clock_adjust(saved);
            return change;
        }
        quarlo::logstate::set_clock_adjust(saved);
    }
}

}  // namespace

TEST_F(ClockCorrectionTest, AppliesOnlyOffsetsAbove5000ms) {
    quarlo::logstate::set_clock_adjust(0);
    EXPECT_EQ(run_check(5000, 0, 0), 0);
    EXPECT_TRUE(LogCapture::lines().empty());

    EXPECT_EQ(run_check(5001, 0, 0), 5001000);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0], "Adjusting clock by 5.001 seconds\n");

    EXPECT_EQ(run_check(-5000, 0, 0), 0);
    EXPECT_EQ(run_check(-5001, 0, 0), -5001000);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0], "Adjusting clock by -5.001 seconds\n");

    // Half the round trip not spent in the service counts: the reply left the
    // service 1000 ms before it arrived.
    EXPECT_EQ(run_check(4000, 2000, 0), 0);          // 4000 + 1000
    EXPECT_EQ(run_check(4001, 2000, 0), 5001000);    // 4001 + 1000
    EXPECT_EQ(run_check(4001, 2001, 0), 5001000);    // 4001 + 2001 / 2
    EXPECT_EQ(run_check(4001, 2000, 2000), 0);       // the service spent all of it
    EXPECT_EQ(run_check(-6001, 2000, 0), -5001000);  // -6001 + 1000
    // The half is truncated toward zero: -3 / 2 is -1, so 5002 - 1 = 5001.
    EXPECT_EQ(run_check(5002, 0, 3), 5001000);
}

TEST_F(ClockCorrectionTest, RefusesRepliesNoRealClockOrCallGives) {
    quarlo::logstate::set_clock_adjust(0);
    long long now = Now() / 1000;
    long long const hour = 3600000;
    struct Reply {
        long long start, end, dur;
    } const replies[] = {
        {1, LLONG_MAX, 0},                    // would overflow and land in 1998
        {now, LLONG_MAX, LLONG_MAX},
        {now, 100000, 0},                     // a clock in 1970
        {now, 5000000000000LL, 0},            // a clock in 2128
        {1, now + 10000, 0},                  // a call begun in 1970
        {now - 25 * hour, now + 10000, 0},    // a round trip of more than a day
        {now + 25 * hour, now + 10000, 0},    // a call begun a day from now
        {LLONG_MAX, now + 10000, 0},
    };
    for (auto const& r : replies) {
        SCOPED_TRACE(testing::Message() << r.start << " " << r.end << " " << r.dur);
        LogCapture::clear();
        CheckClockAccuracy(r.start, r.end, r.dur);
        EXPECT_EQ(quarlo::logstate::clock_adjust(), 0);
        EXPECT_TRUE(LogCapture::logged("Ignoring implausible clock from a reply"));
    }
    // A real clock an hour ahead after a long but possible call still counts.
    CheckClockAccuracy(Now() / 1000 - 20 * hour, Now() / 1000 + hour, 0);
    EXPECT_NEAR(static_cast<double>(quarlo::logstate::clock_adjust()), (hour + 10 * hour) * 1000.0, 5000.0);
    quarlo::logstate::set_clock_adjust(0);
}

TEST_F(ClockCorrectionTest, IgnoresMissingMembersAndAccumulates) {
    quarlo::logstate::set_clock_adjust(0);
    long long start = Now() / 1000;
    CheckClockAccuracy(0, start + 100000, 0);
    CheckClockAccuracy(start, 0, 0);
    CheckClockAccuracy(start, start + 100000, -1);
    CheckClockAccuracy(-5, start + 100000, 0);
    EXPECT_EQ(quarlo::logstate::clock_adjust(), 0);
    EXPECT_TRUE(LogCapture::lines().empty());

    // Two corrections add up, and Now() follows the correction.
    long long before = Now();
    CheckClockAccuracy(Now() / 1000, Now() / 1000 + 60000, 0);
    long long first = quarlo::logstate::clock_adjust();
    EXPECT_NEAR(static_cast<double>(first), 60000000.0, 3000.0);
    EXPECT_GE(Now() - before, 59000000);
    CheckClockAccuracy(Now() / 1000, Now() / 1000 + 60000, 0);
    EXPECT_NEAR(static_cast<double>(quarlo::logstate::clock_adjust()), 120000000.0, 6000.0);
    quarlo::logstate::set_clock_adjust(0);
}

TEST_F(ClockCorrectionTest, LifetimeLogsCensusStaysAndElapsedCorrectedTime) {
    quarlo::logstate::set_clock_adjust(0);
    {
        quarlo::DraloxLifetime lifetime("job");
        // The lifetime is measured on the corrected clock.
        quarlo::logstate::set_clock_adjust(3723500000LL);
    }
    quarlo::logstate::set_clock_adjust(0);
    ASSERT_EQ(LogCapture::lines().size(), 2u);
    // The census is process-wide: other tests in this binary may have filled it.
    EXPECT_EQ(LogCapture::lines()[0].rfind("avg time spent: {", 0), 0u);
    // 01:02:03.5 and the few milliseconds the block took.
    EXPECT_EQ(LogCapture::lines()[1].substr(0, 24), "job lifetime: 01:02:03.5");
    EXPECT_EQ(LogCapture::lines()[1].size(), 26u);
}

// ---------------------------------------------------------------- raw-frame dumps

// The folder is made once per process and the file numbers run on for the
// process: checked in a process of its own, as a new process has them.
TEST_F(RawFrameDumpTest, PrivateFolderNumberedFilesTwoPerArming) {
    quarlo_test::in_fresh_process([] {
        std::string const a = "frame-a", b = "frame-b", c = "frame-c";
        auto bytes = [](std::string const& s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())); };

        // Not armed: nothing is written (and no folder made).
        QZOfferUncompressedFrame(bytes(a), a.size());
        EXPECT_EQ(quarlo::raw_frame_dump_dir(), "");

        QZGrabSomeSDIFrames();
        QZOfferUncompressedFrame(bytes(a), a.size());
        std::string dir = quarlo::raw_frame_dump_dir();
        ASSERT_FALSE(dir.empty());
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());

        QZOfferUncompressedFrame(bytes(b), b.size());
        QZOfferUncompressedFrame(bytes(c), c.size());  // the third is not taken
        EXPECT_EQ(list_dir(dir), (std::set<std::string>{"sdi_frame_to_encoder0.yuv", "sdi_frame_to_encoder1.yuv"}));
        EXPECT_EQ(read_text_file(dir + "/sdi_frame_to_encoder0.yuv"), a);
        EXPECT_EQ(read_text_file(dir + "/sdi_frame_to_encoder1.yuv"), b);

        QZOfferSDIFrame(bytes(a), a.size(), bytes(b), b.size());
        EXPECT_EQ(read_text_file(dir + "/sdi_frame_0.yuv"), a);
        EXPECT_EQ(read_text_file(dir + "/sdi_frame_converted_0.yuv"), b);

        // A link planted at the next name is neither followed nor replaced; the
        // failure is logged and the frame after it still dumps.
        std::string victim = dir + "/victim";
        std::ofstream(victim) << "keep";
        ASSERT_EQ(symlink(victim.c_str(), (dir + "/sdi_frame_1.yuv").c_str()), 0);
        LogCapture::clear();
        QZOfferSDIFrame(bytes(c), c.size(), bytes(c), c.size());
        EXPECT_EQ(read_text_file(victim), "keep");
        ASSERT_EQ(LogCapture::lines().size(), 1u);
        EXPECT_EQ(LogCapture::lines()[0], "failed to open file for writing: " + dir + "/sdi_frame_1.yuv");
        EXPECT_EQ(read_text_file(dir + "/sdi_frame_converted_1.yuv"), c);

        // Counted down to zero: a further offer writes nothing; re-arming goes on
        // with the running numbers.
        size_t files = list_dir(dir).size();
        QZOfferSDIFrame(bytes(a), a.size(), bytes(a), a.size());
        EXPECT_EQ(list_dir(dir).size(), files);
        QZGrabSomeSDIFrames();
        QZOfferSDIFrame(bytes(a), a.size(), bytes(b), b.size());
        QZOfferUncompressedFrame(bytes(c), c.size());
        EXPECT_EQ(read_text_file(dir + "/sdi_frame_2.yuv"), a);
        EXPECT_EQ(read_text_file(dir + "/sdi_frame_to_encoder2.yuv"), c);

        for (auto const& name : list_dir(dir)) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    });
}
