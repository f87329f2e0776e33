// The file graph's chain, read from the built graph: the source each kind of
// source text gets, the audio stages each request adds, the delivery each
// login asks for, and what a refused build leaves behind.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/audio_gain.h"
#include "delivery/legitbrokerdeliver.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "ffdemux_test_support.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "pipelines/file_graph.h"
#include "pipelines/m3u8demux.h"
#include "support/test_support.h"

namespace {

// A service whose login says use_brokers = n and nothing else.
class FileGraphLoginOnly : public quarlo::ServicesApiInterface {
public:
    explicit FileGraphLoginOnly(int n) : n_(n) {}
    // The request is ignored, so each call made through this service, whatever its name, gets the
    // same successful reply.
    void call(char const*, Json::Value const&, Json::Value& reply, int) override {
        reply = Json::Value(Json::objectValue);
        reply["error"] = 0;
        reply["use_brokers"] = n_;
    }

private:
    int n_;
};

// Logs a client in against the stub service, so the built graph sees the given use_brokers.
// EXPECT_TRUE records a failed login but does not stop, so the client is returned either way.
std::shared_ptr<QuarloAPI> file_graph_client(int useBrokers) {
    auto api = QuarloAPI::create(std::make_shared<FileGraphLoginOnly>(useBrokers));
    EXPECT_TRUE(api->AuthenticateWithHash("u", "h", "app"));
    return api;
}

// Follows the next links from the head, so the names come out in chain order; a graph without
// components gives an empty list.
std::vector<std::string> file_graph_stages(Graph const& g) {
    std::vector<std::string> names;
    for (QuarloComponent const* c = g.head(); c != nullptr; c = c->next) names.push_back(c->name);
    return names;
}

// An identity mix: channel 0 pairs with track 0 and channel 1 with track 1, written out in both
// directions so that the two maps agree.
quarlo::AMix file_graph_stereo_mix() {
    quarlo::AMix mix;
    mix.channelToTrack = {{0, 0}, {1, 1}};
    mix.trackToChannel = {{0, 0}, {1, 1}};
    return mix;
}

// The generated clip holds 0.2 s of each kind: 6 pictures at 30 fps and 9600 audio samples at 48
// kHz. It has both video and audio, and needs no input file.
std::string file_graph_clip() {
    return ffdemux_test::media("file_graph_build.mp4",
                               "-f lavfi -i testsrc2=size=160x120:rate=30:duration=0.2 -f lavfi -i "
                               "sine=sample_rate=48000:duration=0.2 -c:v libx264 -preset ultrafast -c:a aac");
}

}  // namespace

TEST(FileGraph, StagesFollowTheRequests) {
    quarlo_test::LogCapture quiet(4);
    std::string const clip = file_graph_clip();
    auto const client = file_graph_client(1);
    // The run of stages common to the cases. "Sync" stands first so that the last case can leave
    // it out with begin() + 1 and place it after the Nielsen stage itself.
    std::vector<std::string> const video = {"Sync", "VideoDecoder", "FramerateReducerComponent", "top_ray_transform",
                                            "Rotate", "Trimmer", "Breaks", "imagebug", "fade", "DolbyAudioScaler",
                                            "dd2", "dd6", "Dralox"};
    auto join = [](std::vector<std::vector<std::string>> const& parts) {
        std::vector<std::string> all;
        for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        char const* what;
        // Keyed by track number. The map sorts its keys, so mixes given as 3 then 1 are walked as
        // 1 then 3, which is why amix_1 is expected before amix_3.
        std::map<int, quarlo::AMix> mix;
        bool resample;
        // Sets fields after construction and before BuildGraph, for requests that are not
        // constructor arguments. As a plain function pointer it accepts only lambdas without
        // captures.
        void (*fill)(FileGraph&);
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        {"nothing asked of the audio: one re-timing decoder, no opus",
         {},
         false,
         [](FileGraph&) {},
         join({{"Demux", "DolbyDecoder", "AudioDecoder", "DolbyConditioner"}, video,
               {"VideoEncoder", "Mux", "Upload"}})},
        {"mixes for tracks 3 and 1, resampled",
         {{3, file_graph_stereo_mix()}, {1, file_graph_stereo_mix()}},
         true,
         [](FileGraph&) {},
         join({{"Demux", "DolbyDecoder", "AudioDecoder", "Resampler", "amix_1", "amix_3", "DolbyConditioner"}, video,
               {"opus", "VideoEncoder", "Mux", "Upload"}})},
        {"fades alone need audio processing, without resampler or mixers",
         {},
         false,
         [](FileGraph& g) { g.fades = true; },
         join({{"Demux", "DolbyDecoder", "AudioDecoder", "DolbyConditioner"}, video,
               {"opus", "VideoEncoder", "Mux", "Upload"}})},
        {"every optional stage",
         {},
         false,
         [](FileGraph& g) {
             g.nielsenEnabled = true;
             g.nielsenDistributor = "dist";
             // Each of the three flags adds a stage of its own: "CC Export", "TTML" and
             // "SCCCaptions", in that order, between "Sync" and "render_608".
             g.captionExport = g.ttmlCaptions = g.sccCaptions = true;
             g.render608Mask_ = 1;
             g.debugOverlay["enabled"] = 1;
         },
         join({{"Demux", "DolbyDecoder", "AudioDecoder", "DolbyConditioner", "NielsenScanner", "Sync", "CC Export",
                "TTML", "SCCCaptions", "render_608"},
               std::vector<std::string>(video.begin() + 1, video.end()),
               {"DebugOverlay", "opus", "VideoEncoder", "Mux", "Upload"}})},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        quarlo::AudioGain gain;
        FileGraph g(client, clip.c_str(), gain, c.resample, c.mix);
        c.fill(g);
        // An assertion, because the stage list of a failed build would say nothing useful; a
        // failure here also skips the remaining cases.
        ASSERT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "");
        EXPECT_EQ(file_graph_stages(g), c.expected);
        EXPECT_EQ(g.name_, "FileGraph");
        EXPECT_EQ(g.QueryStr("filename"), clip);
    }
}

// Sources that cannot be read,
// and a second build: each fails with its reason, and a refused build leaves
// no component in the graph.
TEST(FileGraph, RefusedBuildsLeaveNothingBehind) {
    quarlo_test::LogCapture quiet(4);
    std::string const clip = file_graph_clip();
    struct Case {
        std::string source;
        std::string error;
    };
    // The first two paths show that the ending decides: ".umf" is opened as a manifest, while
    // ".m3u8x.mp4" goes to the media-file demuxer although ".m3u8" occurs inside it. The
    // media-file error quotes the source, the manifest error does not.
    Case const cases[] = {
        {"/nonexistent/programme.umf", "Unable to open manifest file"},
        {"/nonexistent/a.m3u8x.mp4",
         "Unable to open file. Make sure the dralox has permission to read it. [/nonexistent/a.m3u8x.mp4]"},
        // Letters after ".m3u8": not a playlist, so the media-file demuxer tries it.
        {"http://127.0.0.1:9/a.m3u8x",
         "Unable to open file. Make sure the dralox has permission to read it. [http://127.0.0.1:9/a.m3u8x]"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.source);
        quarlo::AudioGain gain;
        FileGraph g(file_graph_client(1), c.source.c_str(), gain, false, {});
        // The lambda delays the build until error_text can catch what it throws; a build that
        // throws nothing gives an empty string and fails the comparison.
        EXPECT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), c.error);
        EXPECT_EQ(g.head(), nullptr);
    }
    quarlo::AudioGain gain;
    // A playlist URL gets the HLS source; nothing is fetched before Run.
    FileGraph hls(file_graph_client(1), "https://cdn.example/live/a.m3u8?token=1", gain, false, {});
    // The build succeeds for a playlist that is never downloaded, so a bad playlist address would
    // not show up at this point.
    ASSERT_EQ(quarlo_test::error_text([&] { hls.BuildGraph(); }), "");
    EXPECT_NE(dynamic_cast<M3u8Demux*>(hls.head()), nullptr);
    FileGraph twice(file_graph_client(1), clip.c_str(), gain, false, {});
    ASSERT_EQ(quarlo_test::error_text([&] { twice.BuildGraph(); }), "");
    // Counted before the second attempt, so that the check below can tell whether the refused
    // build added stages or removed the existing ones.
    size_t const stages = file_graph_stages(twice).size();
    EXPECT_EQ(quarlo_test::error_text([&] { twice.BuildGraph(); }), "The file graph of " + clip + " is already built");
    EXPECT_EQ(file_graph_stages(twice).size(), stages);
}

// The login decides which brokers take the slices: the HTTP ones for
// use_brokers 1, the WebSocket ones for anything else.
TEST(FileGraph, DeliveryFollowsTheLogin) {
    quarlo_test::LogCapture quiet(4);
    std::string const clip = file_graph_clip();
    // 2 and 3 both stand for "anything else", so the choice is shown to test for 1 and not for 2.
    for (int useBrokers : {1, 2, 3}) {
        SCOPED_TRACE(useBrokers);
        quarlo::AudioGain gain;
        FileGraph g(file_graph_client(useBrokers), clip.c_str(), gain, false, {});
        ASSERT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "");
        // Must hold before the lines below dereference the tail.
        ASSERT_NE(g.tail(), nullptr);
        EXPECT_EQ(g.tail()->name, "Upload");
        // Together the two comparisons demand exactly one delivery type: for 1 the first cast
        // succeeds and the second gives null, for 2 and 3 the other way round.
        EXPECT_EQ(dynamic_cast<LegitBrokerDeliver*>(g.tail()) != nullptr, useBrokers == 1);
        EXPECT_EQ(dynamic_cast<LegitWSBrokerDeliver*>(g.tail()) != nullptr, useBrokers != 1);
    }
}
