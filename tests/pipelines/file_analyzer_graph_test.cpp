// The analysis graph's chain, read from the built graph: which source each
// kind of source text gets, and where the mixers go.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ffdemux_test_support.h"
#include "pipelines/file_analyzer_graph.h"
#include "pipelines/m3u8demux.h"
#include "support/test_support.h"

namespace {

// Follows the next pointers from head() until null, so the names come out in chain order and a
// graph with no components gives an empty list.
std::vector<std::string> analyzer_stage_names(Graph const& g) {
    std::vector<std::string> names;
    for (QuarloComponent const* c = g.head(); c != nullptr; c = c->next) names.push_back(c->name);
    return names;
}

// Both tables pair 0 with 0 and 1 with 1, so each is the inverse of the other; an edit to one
// needs the matching edit to the other.
quarlo::AMix analyzer_mono_pair() {
    quarlo::AMix mix;
    mix.channelToTrack = {{0, 0}, {1, 1}};
    mix.trackToChannel = {{0, 0}, {1, 1}};
    return mix;
}

}  // namespace

// The graph is built but not run, so this checks the chain's structure and the stored file name,
// not the analysis results.
TEST(FileAnalyzerGraph, StagesInOrder) {
    std::string const file = ffdemux_test::media(
        "analyzer_build.mp4", "-f lavfi -i testsrc2=size=160x120:rate=30:duration=0.2 -c:v libx264 -preset ultrafast");
    std::vector<std::string> const head = {"Demux", "DolbyDecoder", "AudioDecoder", "Trimmer", "Resampler"};
    std::vector<std::string> const tail = {"Analyzer", "CaptionScan"};
    struct Case {
        char const* what;
        std::map<int, quarlo::AMix> mixes;
        std::vector<std::string> middle;
    };
    // The second case lists track 3 before track 1 on purpose: std::map iterates by key, so the
    // expected middle is amix_1, then amix_3, whatever the order written here.
    Case const cases[] = {
        {"no mixes: the analyzer follows the resampler", {}, {}},
        {"mixes in ascending track number", {{3, analyzer_mono_pair()}, {1, analyzer_mono_pair()}}, {"amix_1", "amix_3"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        FileAnalyzerGraph g(file.c_str(), c.mixes);
        ASSERT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "");
        // The mixers belong between the resampler and the analyzer: two mixes give 5 + 2 + 2 = 9
        // names, no mixes give 7.
        std::vector<std::string> expected = head;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(analyzer_stage_names(g), expected);
        EXPECT_EQ(g.name_, "FileAnalyzerGraph");
        EXPECT_EQ(g.QueryStr("filename"), file);
    }
}

// Sources this build has no component for, and files that cannot be read
// or hold random bytes, fail the build with the reason (its start is
// compared) and a short log.
TEST(FileAnalyzerGraph, SourcesItCannotReadFailTheBuild) {
    vusk_test::ScratchDir dir;
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(1113);
    vusk_test::Bytes noise(300000);
    for (auto& b : noise) b = static_cast<unsigned char>(rng());
    std::string const clip = dir.path("noise.mp4");
    std::string const manifest = dir.path("noise.umf");
    // The same bytes go under both names, so the different errors expected below come from the
    // file name's extension, not from the content.
    vusk_test::write_file(clip, noise);
    vusk_test::write_file(manifest, noise);
    quarlo_test::LogCapture log(1);
    struct Case {
        std::string source;
        std::string error;
    };
    Case const cases[] = {
        {"/nonexistent/programme.umf", "Unable to open manifest file"},
        {"/nonexistent/clip.mp4",
         "Unable to open file. Make sure the dralox has permission to read it. [/nonexistent/clip.mp4]"},
        {clip, clip + " is not a media file this engine can read"},
        {manifest, "Unable to parse manifest file"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.source);
        FileAnalyzerGraph g(c.source.c_str(), {});
        // Only as many characters as the expected text has are compared, so details after it may
        // vary. A build that succeeds gives "", which matches none of the cases.
        EXPECT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }).substr(0, c.error.size()), c.error);
        EXPECT_LT(quarlo_test::LogCapture::lines().size(), 50u);
        // The captured lines would otherwise add up over the loop, and the limit of 50 has to hold
        // for each source by itself.
        quarlo_test::LogCapture::clear();
    }
}

TEST(TestGraph, DecodeSliceAndEncodeChain) {
    std::string const file = ffdemux_test::media(
        "analyzer_build.mp4", "-f lavfi -i testsrc2=size=160x120:rate=30:duration=0.2 -c:v libx264 -preset ultrafast");
    TestGraph g(file.c_str());
    ASSERT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "");
    EXPECT_EQ(analyzer_stage_names(g),
              (std::vector<std::string>{"Demux", "AudioDecoder", "Sync", "CC Export", "VideoDecoder", "Rotate", "Trimmer",
                                        "Dralox", "AudioEncoder", "VideoEncoder", "Mux"}));
    EXPECT_EQ(g.QueryStr("filename"), file);
    quarlo_test::LogCapture quiet(4);
    // A playlist URL gets the HLS source (nothing is fetched before Run).
    TestGraph hls("https://cdn.example/a.m3u8");
    ASSERT_EQ(quarlo_test::error_text([&] { hls.BuildGraph(); }), "");
    // The cast gives null for a head of another type, so this checks the component's class and not
    // just its name.
    EXPECT_NE(dynamic_cast<M3u8Demux*>(hls.head()), nullptr);
}
