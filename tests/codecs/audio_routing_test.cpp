// The routing grammar and the aggregator that keeps the AAC and Dolby tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_routing_fuzz.h"
#include "codecs/audio_routing.h"
#include "support/test_support.h"

namespace {

using namespace quarlo::audio;

// "channel<-track:channel@level&...;" of a parsed routing, for comparison.
std::string routing_text(audio_routing_data_t const& d) {
    // A record that was never filled gives " :", which the aggregator test uses to recognise an
    // empty entry.
    std::string s = d.codec + " " + d.layout + ":";
    for (auto const& c : d.channels) {
        s += " " + std::to_string(c.channel) + "<-";
        for (auto const& src : c.sources) {
            // The closing & is written after the last source too, so a channel with two sources
            // reads "0<-1:0@500&1:1@1000&".
            s += std::to_string(src.track) + ":" + std::to_string(src.channel) + "@" + std::to_string(src.level) + "&";
        }
    }
    return s;
}

// A text without a codec gives "both", a source without a track uses track 0, and a missing level
// becomes 1000. Output channels have fixed numbers whatever the layout: L 0, C 1, R 2, LFE 3, RL
// 4, RR 5, and X of mono is 1. That is why R in "stereo|L=0,R=1" shows as 2. Blanks around names,
// signs and numbers are skipped.
TEST(AudioRoutingGrammarTest, AcceptedTexts) {
    struct Case {
        char const* text;
        char const* want;
    } const cases[] = {
        {"stereo|L=0,R=1", "both stereo: 0<-0:0@1000& 2<-0:1@1000&"},
        {"aac = 5.1 | L = 1:0@500 & 1:1 , LFE=3", "aac 5.1: 0<-1:0@500&1:1@1000& 3<-0:3@1000&"},
        {"dolby=5.1|C=2", "dolby 5.1: 1<-0:2@1000&"},
        {"5.1|L=0,C=1,R=2,LFE=3,RL=4,RR=5", "both 5.1: 0<-0:0@1000& 1<-0:1@1000& 2<-0:2@1000& 3<-0:3@1000& 4<-0:4@1000& 5<-0:5@1000&"},
        {"mono|X=15@0", "both mono: 1<-0:15@0&"},
        {"\t aac=mono|X=2:3@1000 \n", "aac mono: 1<-2:3@1000&"},
        {"aac=stereo|L=0:0@500&1:0", "aac stereo: 0<-0:0@500&1:0@1000&"},
        {"stereo|L=1 : 2 @ 7", "both stereo: 0<-1:2@7&"},
    };
    for (auto const& c : cases) {
        audio_routing_data_t d;
        ASSERT_TRUE(parse_audio_routing(c.text, d)) << c.text;
        EXPECT_EQ(routing_text(d), c.want) << c.text;
    }
}

// Several texts sit just past a limit: level 1001 where 1000 is the highest, and channel 16 where
// 15 is. Dolby is accepted with 5.1 only, "both" cannot be written out as a codec, and names are
// case-sensitive.
TEST(AudioRoutingGrammarTest, RejectedTextsLeaveTheResultAlone) {
    for (char const* text :
         {"dolby=stereo|L=0", "mono|X=0@1001", "mono|X=16", "7.1|L=0", "mono|L=0", "both=stereo|L=0", "stereo|L=",
          "stereo|L0", "stereo|L=0,", "stereo|L=0&", "stereo|l=0", "ste reo|L=0", "stereo|L=1 0", "aac=dolby=5.1|C=0",
          "stereo|L=-1", "stereo|L=99999999999999999999", "5.1|LFEX=0", "stereo|L=0 x", "", "   ",
          // Numbers past 32 bits are refused, not wrapped.
          "stereo|L=4294967296", "stereo|L=4294967297:0", "stereo|L=0@4294967296", "stereo|L=0@-2147483649",
          "stereo|L=0@-1", "stereo|L=18446744073709551616:0"}) {
        audio_routing_data_t d;
        // The marker value shows whether a failed parse wrote to the caller's codec field.
        d.codec = "untouched";
        EXPECT_FALSE(parse_audio_routing(text, d)) << text;
        EXPECT_EQ(d.codec, "untouched") << text;
    }
}

TEST(AudioRouteAggregatorTest, StoresByCodecAndGrowsBothTables) {
    AudioRouteAggregator agg;
    audio_routing_data_t both;
    ASSERT_TRUE(parse_audio_routing("stereo|L=0,R=1", both));
    EXPECT_EQ(agg.addRoutingDataForOutputTrack(both, 2), 0);
    // The track number is the index, so storing track 2 grows both tables to three entries.
    ASSERT_EQ(agg.aac.size(), 3u);
    ASSERT_EQ(agg.dolby.size(), 3u);
    EXPECT_EQ(routing_text(agg.aac[2]), "aac stereo: 0<-0:0@1000& 2<-0:1@1000&");
    // The Dolby copy is stored as 5.1 even though the routing asked for stereo; its channels stay
    // the same.
    EXPECT_EQ(routing_text(agg.dolby[2]), "dolby 5.1: 0<-0:0@1000& 2<-0:1@1000&");
    EXPECT_EQ(routing_text(agg.aac[0]), " :");  // never set: empty

    audio_routing_data_t dolby;
    ASSERT_TRUE(parse_audio_routing("dolby=5.1|C=2", dolby));
    EXPECT_EQ(agg.addRoutingDataForOutputTrack(dolby, 2), 0);
    // A second routing for the same track replaces the entry, so the earlier L and R are gone,
    // while the AAC table keeps its own.
    EXPECT_EQ(routing_text(agg.dolby[2]), "dolby 5.1: 1<-0:2@1000&");
    EXPECT_EQ(routing_text(agg.aac[2]), "aac stereo: 0<-0:0@1000& 2<-0:1@1000&");

    audio_routing_data_t aac;
    ASSERT_TRUE(parse_audio_routing("aac=mono|X=1", aac));
    EXPECT_EQ(agg.addRoutingDataForOutputTrack(aac, 30), 0);
    EXPECT_EQ(agg.aac.size(), 31u);
    EXPECT_EQ(agg.dolby.size(), 31u);
    EXPECT_EQ(routing_text(agg.aac[30]), "aac mono: 1<-0:1@1000&");
    // The Dolby table grows along with the AAC one, but its new entry stays empty.
    EXPECT_EQ(agg.dolby[30].codec, "");

    // Refusals change nothing.
    EXPECT_EQ(agg.addRoutingDataForOutputTrack(aac, 31), -1);
    audio_routing_data_t odd = aac;
    odd.codec = "opus";
    EXPECT_EQ(agg.addRoutingDataForOutputTrack(odd, 1), -2);
    EXPECT_EQ(agg.aac.size(), 31u);
    EXPECT_EQ(agg.aac[1].codec, "");
}

TEST(AudioRoutingGrammarTest, FuzzCorpusRunsCleanly) {
    quarlo_test::LogCapture quiet(4);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/codecs/audio_routing_fuzz";
    // Without this flag an empty corpus directory would pass with nothing run.
    bool any = false;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        any = true;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // run_one returns 0 for every input; a broken property aborts the whole process instead of
        // failing this comparison.
        EXPECT_EQ(audio_routing_fuzz::run_one(bytes.data(), bytes.size()), 0);
    }
    EXPECT_TRUE(any);
}

}  // namespace
