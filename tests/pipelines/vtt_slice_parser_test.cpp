// The WebVTT slice parser: the fixed header, cue timing in milliseconds on the
// document's MPEG-TS base, the escape table, and documents it must refuse.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "core/threadbase.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "pipelines/vtt_slice_parser.h"
#include "support/test_support.h"
#include "vtt_slice_parser_fuzz.h"

namespace {

constexpr char kVttHead[] = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:900000\n\n";

struct VttCue {
    long long pts, dts, dur;
    std::string data;
};

struct VttParsed {
    bool ok = false;
    std::vector<VttCue> cues;
};

VttParsed vtt_parse(std::string const& doc, int index = 3) {
    quarlo_test::LogCapture quiet(4);
    Queue q(-1);
    VttParsed r;
    r.ok = parse_vtt(doc, index, q);
    while (q.Count() > 0) {
        auto* m = static_cast<GraphMessage*>(q.Get(-1));
        EXPECT_EQ(m->ci->subtype, 2);
        EXPECT_EQ(m->ci->mediaIndex, index);
        EXPECT_EQ(m->frame->mediaIndex, index);
        EXPECT_EQ(m->ai->mediaIndex, 255);
        EXPECT_EQ(m->ai->sampleRate, 1000u);
        r.cues.push_back({m->frame->pts, m->frame->dts, static_cast<long long>(m->frame->dur),
                          std::string(reinterpret_cast<char const*>(m->frame->data.bytes()), m->frame->data.size())});
        m->Decref();
    }
    return r;
}

}  // namespace

TEST(ParseVtt, CueTimesCountMillisecondsFromTheMpegTsBase) {
    auto r = vtt_parse(std::string(kVttHead) + "00:00:01.500 --> 00:00:03.000\nHello\n");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.cues.size(), 1u);
    EXPECT_EQ(r.cues[0].pts, 11500);
    EXPECT_EQ(r.cues[0].dts, 11500);
    EXPECT_EQ(r.cues[0].dur, 1500);
    EXPECT_EQ(r.cues[0].data, "-->line:67% align:middle\nHello");
}

TEST(ParseVtt, CueTextLinesAndEscapes) {
    auto r = vtt_parse(std::string(kVttHead) +
                       "01.000 --> 02.000 align:start\n&lt;i&gt; &amp; x\r\nsecond\n\n"
                       "1:00:00.000 --> 1:00:01.250\n\nnot text of this cue\n");
    // The empty line right after the second timing line ends that cue; the
    // following line is then read as a timing line and fails.
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.cues.size(), 2u);
    EXPECT_EQ(r.cues[0].data, "-->line:67% align:middle\n<i> &amp; x\nsecond");
    EXPECT_EQ(r.cues[0].pts, 11000);
    EXPECT_EQ(r.cues[1].pts, 10000 + 3600000);
    EXPECT_EQ(r.cues[1].dur, 1250);
    EXPECT_EQ(r.cues[1].data, "");
}

TEST(ParseVtt, RefusedDocuments) {
    std::string const h = kVttHead;
    struct Case {
        char const* what;
        std::string doc;
        size_t queued;
        bool ok;
    } const cases[] = {
        {"header only", h, 0, true},
        {"header without the empty line", "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n", 0, false},
        {"CRLF document", "WEBVTT\r\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\r\n\r\n", 0, false},
        {"MPEGTS before LOCAL", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n", 0, false},
        {"altered LOCAL", "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:01.000,MPEGTS:0\n\n", 0, false},
        {"no header", "00:00:01.000 --> 00:00:02.000\nx\n", 0, false},
        {"empty", "", 0, false},
        {"identifier after a cue", h + "00:01.000 --> 00:02.000\na\n\nid\n00:03.000 --> 00:04.000\nb\n", 1, false},
        {"NOTE block", h + "NOTE hi\n", 0, false},
        {"end before start", h + "00:02.000 --> 00:01.000\nx\n", 0, false},
        {"bad arrow", h + "00:01.000 -> 00:02.000\nx\n", 0, false},
        {"missing end", h + "00:01.000 -->\nx\n", 0, false},
        {"words after the end are ignored", h + "00:01.000 --> 00:02.000 line:0\nx\n", 1, true},
    };
    for (auto const& c : cases) {
        auto r = vtt_parse(c.doc);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        EXPECT_EQ(r.cues.size(), c.queued) << c.what;
    }
    // The index travels in one byte beside the timing track's 255.
    EXPECT_FALSE(vtt_parse(h, 255).ok);
    EXPECT_FALSE(vtt_parse(h, -1).ok);
}

TEST(ParseVtt, FailureLogsTheSoftAssertion) {
    quarlo_test::LogCapture log(1);
    Queue q(-1);
    EXPECT_FALSE(parse_vtt(std::string(kVttHead) + "garbage\n", 0, q));
    EXPECT_TRUE(log.logged("QZ_ASSERT(m)"));
}

TEST(StrReplace, EarliestOccurrenceFirstAndTiesToTheFirstPattern) {
    static char const a[] = "ab";
    static char const b[] = "a";
    static char const e[] = "";
    std::map<char const*, char const*> both{{a, "X"}, {b, "Y"}, {e, "Z"}};
    std::string const r = str_replace("cab_a_", both);
    // The map orders by address: whichever of "ab" and "a" comes first wins at
    // position 1; "a" alone is replaced at position 4.
    EXPECT_TRUE(r == "cX_Y_" || r == "cYb_Y_") << r;
    EXPECT_EQ(str_replace("", both), "");
    EXPECT_EQ(str_replace("no hit", both), "no hit");
    EXPECT_EQ(str_replace("&lt;&lt;", {{"&lt;", "<"}}), "<<");
}

// A long cue line full of one escape, with the other patterns absent, is
// replaced in one pass: each search reaches past the consumed text only once.
TEST(ParseVtt, LongLineOfEscapesTakesLinearTime) {
    std::string line;
    for (int i = 0; i < 250000; ++i) line += "&lt;";
    auto const started = std::chrono::steady_clock::now();
    auto r = vtt_parse(std::string(kVttHead) + "00:00:01.500 --> 00:00:03.000\n" + line + "x\n");
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.cues.size(), 1u);
    EXPECT_EQ(r.cues[0].data, "-->line:67% align:middle\n" + std::string(250000, '<') + "x");
    // Linear work is a few milliseconds; the old rescans took minutes.
    EXPECT_LT(took, std::chrono::seconds(20));
}

// Random bytes, and random damage to a good document, end at once with a
// verdict and a bounded log.
TEST(ParseVtt, RandomBytesEndCleanly) {
    quarlo_test::LogCapture log(1);
    std::mt19937 rng(95);
    std::string const good = std::string(kVttHead) + "00:00:01.500 --> 00:00:03.000\nHello &lt;\n\n00:04.000 --> 00:05.000\nx\n";
    for (int i = 0; i < 400; ++i) {
        std::string doc;
        if (i % 2 == 0) {
            doc.resize(rng() % 512);
            for (auto& c : doc) c = static_cast<char>(rng());
        } else {
            doc = good;
            for (int k = 0; k < 3; ++k) doc[rng() % doc.size()] = static_cast<char>(rng());
        }
        vtt_slice_fuzz::run_one(reinterpret_cast<uint8_t const*>(doc.data()), doc.size());
    }
    EXPECT_LE(log.lines().size(), 400u);
}

// The fuzz target's seed corpus, replayed in every build.
TEST(ParseVttFuzzCorpus, SeedsRunClean) {
    quarlo_test::LogCapture quiet(4);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/fuzz/parse_vtt";
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(vtt_slice_fuzz::run_one(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()), 0)
            << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0);
}
