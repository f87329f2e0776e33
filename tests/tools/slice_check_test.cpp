// The checker of received slices, on slices written here from a real x264
// stream: a good run passes (ffprobe decodes every ray), and each fault a
// broker folder can show is named.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mem.h"
#include "media/aplofile.h"
#include "slice_check.h"
#include "tools_test_support.h"

namespace {

// Window n covers [n * 196608, (n + 1) * 196608), so window 2 is [393216, 589824). The expected
// problem texts and the JSON in the cases below spell these numbers out and must change along with
// this constant.
constexpr int64_t kCheckWindow = 196608;  // 4.096 s of 48 kHz ticks

// Access units of a 320x240 x264 stream, 10 pictures, IDR at 0 and 5, each
// access unit opened by a delimiter (made once).
std::vector<std::string> const& check_test_access_units() {
    // Built on the first call and shared by the tests of this process. If ffmpeg fails, the list
    // stays empty, which SetUp turns into a test failure. The process id in the path keeps test
    // processes running at once off each other's file.
    static std::vector<std::string> const units = [] {
        std::string const path = "/tmp/slice_check_test_" + std::to_string(getpid()) + ".h264";
        // The slice helpers rely on these settings: keyint=5 with scenecut=0 puts key frames at 0
        // and 5 only, bf 0 leaves no reordering so pts can equal dts, and aud=1 writes the
        // delimiters the stream is split at.
        toolstest::RunResult const r = toolstest::run_program(
            {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v",
             "10", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-x264-params", "keyint=5:scenecut=0:aud=1",
             "-f", "h264", path},
            toolstest::environment_with({}, {}), 30);
        std::ifstream f(path, std::ios::binary);
        std::string const all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        unlink(path.c_str());
        std::vector<std::string> out;
        // The length is given because the literal starts with zero bytes, which would otherwise
        // end the string at once. The byte 09 after the start code is the header of an H.264
        // access unit delimiter.
        std::string const aud("\0\0\0\1\x09", 5);
        // Each unit runs from its delimiter to the next one, and the last takes the rest of the
        // stream. Searching from at + 1 keeps a delimiter from finding itself.
        for (size_t at = all.find(aud); at != std::string::npos;) {
            size_t const next = all.find(aud, at + 1);
            out.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next;
        }
        // Output left by a failed run is dropped even if it could be split, so a partial stream is
        // never tested.
        if (r.code != 0) out.clear();
        return out;
    }();
    return units;
}

// Recipe for one test slice. The cases fill it by position, so the order of the fields matters:
// {1, 5} is window 1 opening on unit 5. firstUnit + units must not exceed 10, since the units are
// indexed without a check.
struct CheckTestSlice {
    int64_t window = 0;
    size_t firstUnit = 0;  // 0 or 5 open on an IDR
    size_t units = 5;
    bool audio = true;
    bool truncate = false;
    // In ticks. The good run ends with three pictures of 1920 ticks each, hence its length of
    // 5760.
    int64_t length = kCheckWindow;  // the last window of a run is shorter
};

// Serialises a slice in order: header, window marker, track descriptions, then video and audio
// frames interleaved. Frames refer to their track by mediaIndex, 0 for video and 1 for audio.
std::vector<unsigned char> check_test_slice_bytes(CheckTestSlice const& s) {
    APMemoryWriter w;
    w.WriteHeader();
    APTimeMarker tm;
    tm.start = s.window * kCheckWindow;
    tm.end = tm.start + s.length;
    tm.Write(&w);
    APVideoCodecInfo vi;
    vi.mediaIndex = 0;
    vi.codecID = AV_CODEC_ID_H264;
    vi.width = 320;
    vi.height = 240;
    vi.Write(&w);
    APAudioCodecInfo ai;
    ai.mediaIndex = 1;
    ai.codecID = AV_CODEC_ID_AAC;
    ai.sampleRate = 48000;
    ai.channels = 2;
    // Without audio both the description and the frames are left out, so the slice looks like one
    // from a source that has no audio track.
    if (s.audio) ai.Write(&w);
    auto const& units = check_test_access_units();
    for (size_t k = 0; k < s.units; ++k) {
        std::string const& u = units[s.firstUnit + k];
        APFrame f;
        f.mediaIndex = 0;
        // Times count from the start of the window, not of the stream, so they begin at 0 in every
        // slice. At 25 pictures a second and 48000 ticks a second one picture lasts 1920 ticks;
        // the fifth starts at 7680.
        f.pts = f.dts = static_cast<int64_t>(k) * 1920;
        f.dur = 1920;
        // The flag follows the real IDR positions. With firstUnit 5 the first frame is flagged (5
        // % 5 == 0); with firstUnit 1 and 4 units, units 1 to 4 carry no flag, which makes the
        // slice that opens between key frames.
        f.flags = (s.firstUnit + k) % 5 == 0 ? AP_FRAME_KEY : 0;
        f.data.assign(u.data(), u.size());
        f.Write(&w);
        if (s.audio) {
            // One audio frame goes with each picture, so a slice of five pictures also reports
            // five audio frames, as the expected lines say. 1024 ticks is the length of one AAC
            // frame at 48 kHz.
            APFrame a;
            a.mediaIndex = 1;
            a.pts = a.dts = static_cast<int64_t>(k) * 1920;
            a.dur = 1024;
            a.data.assign("\x21\x10\x04\x60\x8c\x1c", 6);
            a.Write(&w);
        }
    }
    unsigned char* p = w.AllData();
    // Copied before the writer's buffer is released with QuarloFree below.
    std::vector<unsigned char> bytes(p, p + w.totalBytes);
    QuarloFree(p);
    if (s.truncate) bytes.resize(bytes.size() / 3);
    return bytes;
}

class SliceCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the slice helpers index the units. A failed ASSERT in SetUp keeps
        // the test body from running.
        ASSERT_EQ(10u, check_test_access_units().size()) << "ffmpeg could not make the test stream";
        // A writable array, because mkdtemp replaces the XXXXXX in place.
        char pattern[] = "/tmp/slice_check_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Writes the slices as a broker keeps them: <n>.bin for n in numbers,
    // and the vusk's bookkeeping as vusk.json when given.
    std::string folder(std::string const& name, std::vector<std::pair<long, CheckTestSlice>> const& slices,
                       char const* vusk = nullptr) {
        std::string const f = dir + "/" + name;
        mkdir(f.c_str(), 0700);
        if (vusk != nullptr) std::ofstream(f + "/vusk.json") << vusk;
        // The file number n and the window inside the slice are independent: {1, w2} stores window
        // 2 as 1.bin, giving a gap in time while the numbering stays whole. Within a test each
        // folder needs its own name, or files of an earlier one would remain in it.
        for (auto const& [n, s] : slices) {
            auto const b = check_test_slice_bytes(s);
            std::ofstream(f + "/" + std::to_string(n) + ".bin", std::ios::binary)
                .write(reinterpret_cast<char const*>(b.data()), static_cast<std::streamsize>(b.size()));
        }
        return f;
    }
    std::string dir;
};

TEST_F(SliceCheckTest, ReadsBackEveryRayAndNamesEachFault) {
    // w1 opens on the second IDR at unit 5, while w0 and w2 open on unit 0, so all three start on
    // a key frame.
    CheckTestSlice const w0{0}, w1{1, 5}, w2{2};
    struct Case {
        char const* name;
        std::vector<std::pair<long, CheckTestSlice>> slices;
        std::vector<std::string> sizes;
        // Matched as substrings of the joined problems, so further problems do not fail a case
        // that expects some; a case that expects none must have none.
        std::vector<std::string> problems;  // each must appear; none for a good folder
        bool probe = false;                 // ffprobe only where the case is about decoding
        char const* vusk = nullptr;         // what the broker was told of the windows
    };
    // A pod after slice 0 as the engine announces it: the slice flagged, the
    // break's length in ticks.
    char const* const pod = R"({"ranges":"196608,0,0|196608,0,0","ad_starts":{"0":1},"break_durations":{"0":196608}})";
    // The gap cases share one sum: slice 0 ends at 196608 and w2 starts at 393216, a gap of
    // 196608. It passes with a break of 196608 or a discontinuity announced for slice 0, and is
    // named when nothing, or a break of 100, was announced.
    Case const cases[] = {
        {"good", {{0, w0}, {1, w1}, {2, CheckTestSlice{2, 0, 3, true, false, 5760}}}, {"320x240"}, {}, true},
        {"sizes from the descriptions", {{0, w0}}, {}, {}},
        {"a slice file missing", {{0, w0}, {2, w2}}, {}, {"slice 2.bin: expected slice 1 here"}},
        {"numbering not from 0", {{1, w1}}, {}, {"slice 1.bin: expected slice 0 here"}},
        {"a window skipped", {{0, w0}, {1, w2}}, {}, {"slice 1.bin: window [393216, 589824) does not follow the window ending at 196608: a hole of 196608 ticks, no break was announced after slice 0"}},
        {"a break announced", {{0, w0}, {1, w2}}, {}, {}, false, pod},
        {"a hole after another slice's break", {{0, w0}, {1, w1}, {2, CheckTestSlice{3}}}, {}, {"slice 2.bin: window [589824, 786432) does not follow the window ending at 393216: a hole of 196608 ticks, no break was announced after slice 1"}, false, pod},
        {"a break of another length", {{0, w0}, {1, w2}}, {}, {"a gap of 196608 ticks where a break of 100 ticks was announced after slice 0"}, false,
         R"({"ad_starts":{"0":1},"break_durations":{"0":100}})"},
        // A discontinuity (media lost and announced) ends the range with the
        // slice flagged 0 and no break length: the gap after it is no hole.
        {"a discontinuity announced", {{0, w0}, {1, w2}}, {}, {}, false, R"({"ad_starts":{"0":0}})"},
        {"a hole after another slice's discontinuity", {{0, w0}, {1, w1}, {2, CheckTestSlice{3}}}, {}, {"a hole of 196608 ticks, no break was announced after slice 1"}, false, R"({"ad_starts":{"0":0}})"},
        {"a break length without its slice flagged", {{0, w0}, {1, w2}}, {}, {"a hole of 196608 ticks"}, false,
         R"({"ad_starts":{},"break_durations":{"0":196608}})"},
        {"bookkeeping that is no JSON", {{0, w0}}, {}, {"vusk.json: not a JSON object"}, false, "ranges"},
        {"opens between key frames", {{0, CheckTestSlice{0, 1, 4}}}, {}, {"ray 0 does not open on a key frame"}},
        // Probed with the good slices around it (one ffprobe for them all),
        // a ray that does not decode is still named.
        {"a ray that does not decode among good ones", {{0, w0}, {1, CheckTestSlice{1, 1, 4}}, {2, w2}}, {},
         {"slice 1.bin: ray 0 ffprobe: "}, true},
        {"audio lost", {{0, w0}, {1, CheckTestSlice{1, 0, 5, false}}}, {}, {"slice 1.bin: no audio"}},
        {"audio found", {{0, CheckTestSlice{0, 0, 5, false}}, {1, w1}}, {}, {"slice 1.bin: audio that slice 0 did not have"}},
        {"another size expected", {{0, w0}}, {"640x360"}, {"ray 0 is 320x240, expected 640x360", "decodes at 320x240"}, true},
        {"two rays expected", {{0, w0}}, {"640x360", "320x240"}, {"1 rays, expected 2"}},
        {"cut short", {{0, CheckTestSlice{0, 0, 5, true, true}}}, {}, {"slice 0.bin: "}},
        {"nothing received", {}, {}, {"no slices in"}},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        slicecheck::CheckOptions o;
        o.sizes = c.sizes;
        o.probe = c.probe;
        o.scratchDir = dir;
        auto const r = slicecheck::check_folder(folder("case" + std::to_string(n++), c.slices, c.vusk), o);
        std::string all;
        for (auto const& p : r.problems) all += p + "\n";
        if (c.problems.empty()) {
            EXPECT_TRUE(r.problems.empty()) << all;
            // Guards the uses of lines[0] and lines.back() below. As an ASSERT it ends the whole
            // test, so later cases do not run.
            ASSERT_EQ(c.slices.size(), r.lines.size());
            std::string const ray = c.probe ? "ray 0 h264 320x240 5 frames (ffprobe 320x240, 5 frames)"
                                            : "ray 0 h264 320x240 5 frames";
            EXPECT_NE(std::string::npos, r.lines[0].find(ray)) << r.lines[0];
            EXPECT_NE(std::string::npos, r.lines[0].find("audio aac 48000 Hz 2 ch 5 frames")) << r.lines[0];
            // Finding the text at position 0 anchors it to the start of the line. For "a break
            // announced" the last line must begin with "slice 1: window 2", file number and window
            // differing.
            EXPECT_EQ(0u, r.lines.back().find("slice " + std::to_string(c.slices.size() - 1) + ": window " +
                                              std::to_string(c.slices.back().second.window)))
                << r.lines.back();
            // The good cases with bookkeeping hold two slices, so the last line is the one after
            // the gap. Whether break_durations occurs in the JSON decides which of the two
            // wordings is expected there.
            if (c.vusk != nullptr) {
                char const* const after = std::string(c.vusk).find("break_durations") != std::string::npos
                                              ? "after a break of 196608 ticks announced with slice 0"
                                              : "after a discontinuity announced with slice 0";
                EXPECT_NE(std::string::npos, r.lines.back().find(after)) << r.lines.back();
            }
        }
        for (auto const& want : c.problems) EXPECT_NE(std::string::npos, all.find(want)) << "want: " << want << "\n" << all;
    }
}

// A source without audio gives slices of video alone: they pass.
TEST_F(SliceCheckTest, VideoAloneInEverySlicePasses) {
    slicecheck::CheckOptions o;
    o.probe = false;
    o.scratchDir = dir;
    auto const r = slicecheck::check_folder(
        folder("video_alone", {{0, CheckTestSlice{0, 0, 5, false}}, {1, CheckTestSlice{1, 0, 5, false}}}), o);
    // problems[0] is evaluated only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(r.problems.empty()) << r.problems[0];
    EXPECT_EQ(r.slices, 2);
}

// Folders checked together, their rays probed by one start: each folder's
// report holds its own rays' results.
TEST_F(SliceCheckTest, FoldersCheckedTogetherKeepTheirOwnProbes) {
    // probe keeps its default of true, since the ffprobe results are what this test compares.
    slicecheck::CheckOptions o;
    o.scratchDir = dir;
    std::vector<std::string> const folders = {
        folder("five", {{0, CheckTestSlice{0, 0, 5}}, {1, CheckTestSlice{1, 5, 5}}}),
        folder("three", {{0, CheckTestSlice{0, 0, 3}}}),
    };
    auto const reports = slicecheck::check_folders(folders, o);
    ASSERT_EQ(reports.size(), 2u);
    struct Want {
        int slices;
        char const* probed;
    };
    Want const want[] = {{2, "(ffprobe 320x240, 5 frames)"}, {1, "(ffprobe 320x240, 3 frames)"}};
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(folders[k]);
        EXPECT_TRUE(reports[k].problems.empty()) << testing::PrintToString(reports[k].problems);
        EXPECT_EQ(reports[k].slices, want[k].slices);
        for (auto const& line : reports[k].lines) EXPECT_NE(line.find(want[k].probed), std::string::npos) << line;
    }
}

TEST_F(SliceCheckTest, FfprobeCatchesAStreamThatDoesNotDecode) {
    // Parameter sets gone: nothing of the ray can be decoded.
    std::string broken;
    // Units 0 to 4 hold just the first IDR and its parameter sets, so one replacement of each kind
    // below is enough.
    for (size_t k = 0; k < 5; ++k) broken += check_test_access_units()[k];
    // Turns the SPS header (67, type 7) into type 12, filler data, which a decoder skips; the next
    // line does the same to the PPS (68, type 8). The length stays the same. If a pattern were
    // absent, replace would throw std::out_of_range and fail the test.
    broken.replace(broken.find(std::string("\0\0\0\1\x67", 5)), 5, std::string("\0\0\0\1\x0c", 5));
    broken.replace(broken.find(std::string("\0\0\0\1\x68", 5)), 5, std::string("\0\0\0\1\x0c", 5));
    auto const bad = slicecheck::probe_elementary("h264", broken, dir + "/broken.h264");
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.error.empty());
    std::string good;
    // The same five units left untouched must pass, which ties the failure above to the missing
    // parameter sets.
    for (size_t k = 0; k < 5; ++k) good += check_test_access_units()[k];
    auto const ok = slicecheck::probe_elementary("h264", good, dir + "/good.h264");
    EXPECT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(5, ok.frames);
}

TEST(SliceCheckFraming, LengthPrefixedUnitsAndParameterSetRecordsBecomeAnnexB) {
    std::string const sc("\0\0\0\1", 4);
    struct Case {
        char const* name;
        std::string in;
        bool extradata;
        std::string out;  // "!" when refused
    };
    // In the good avcC, e1 holds an SPS count of 1 in its low five bits, 00 02 is the length of 67
    // 64, then 01 counts the PPS and 00 02 is the length of 68 ee. The cut record announces 5
    // bytes of SPS with one left. Likewise, a unit length of 9 with two bytes behind it is
    // refused, as are two stray bytes too short for a length.
    Case const cases[] = {
        {"annex b kept", sc + "\x65\x88", false, sc + "\x65\x88"},
        {"two length-prefixed units", std::string("\0\0\0\2\x65\x88\0\0\0\1\x06", 11), false,
         sc + "\x65\x88" + sc + "\x06"},
        {"length past the end", std::string("\0\0\0\x09\x65\x88", 6), false, "!"},
        {"bytes after the last unit", std::string("\0\0\0\2\x65\x88\0\0", 8), false, "!"},
        {"avcC with one SPS and one PPS",
         std::string("\x01\x64\x00\x1f\xff\xe1\x00\x02\x67\x64\x01\x00\x02\x68\xee", 15), true,
         sc + "\x67\x64" + sc + "\x68\xee"},
        {"avcC cut inside the SPS", std::string("\x01\x64\x00\x1f\xff\xe1\x00\x05\x67", 9), true, "!"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const* d = reinterpret_cast<unsigned char const*>(c.in.data());
        try {
            std::string const got = c.extradata ? slicecheck::extradata_to_annexb(d, c.in.size(), false)
                                                : slicecheck::to_annexb(d, c.in.size());
            // Catches both directions: input that should be refused but is converted fails here
            // against "!", and a refusal of good input fails in the handler below.
            EXPECT_EQ(c.out, got);
        } catch (std::runtime_error const&) {
            EXPECT_EQ("!", c.out);
        }
    }
}

}  // namespace
