// The per-job gain table: read from JSON text, set entry by entry, written
// back as text.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "codecs/audio_gain.h"

namespace {

using quarlo::AudioGain;

// 31 pairs; tracks not listed are 0.
using Table = std::vector<std::pair<double, double>>;

// Tracks past the end of first are expected to be 0,0, so a short table also proves that nothing
// was written beyond its entries. The doubles are compared exactly.
void expect_table(AudioGain const& g, Table const& first, char const* what) {
    for (unsigned long t = 0; t < AudioGain::kTracks; ++t) {
        auto const want = t < first.size() ? first[t] : std::make_pair(0.0, 0.0);
        EXPECT_EQ(g.getGain(t, 0), want.first) << what << " track " << t;
        EXPECT_EQ(g.getGain(t, 1), want.second) << what << " track " << t;
    }
}

TEST(AudioGainTest, ReadFromJson) {
    // Forty entries, 0 to 39, for a table of 31 tracks: fortyTable stops at 30, so entries 31 to
    // 39 must be dropped without an error.
    std::string forty = "[";
    for (int i = 0; i < 40; ++i) forty += (i ? "," : "") + std::to_string(i);
    forty += "]";
    Table fortyTable;
    for (int i = 0; i < 31; ++i) fortyTable.emplace_back(i, i);

    struct Case {
        char const* text;
        Table table;  // a single pair: every track
        // When set, table[0] is repeated over the 31 tracks, so table must not be empty. An empty
        // table with all false expects zeros throughout.
        bool all;
    } const cases[] = {
        {"3", {{3, 3}}, true},
        {"-6.5", {{-6.5, -6.5}}, true},
        {"true", {{1, 1}}, true},
        {"[1,[2,3]]", {{1, 1}, {2, 3}}, false},
        {"[[4]]", {{4, 0}}, false},
        {"[[], [null, 2], \"x\", {\"a\":1}, false, [1,2,3]]", {{0, 0}, {0, 2}, {0, 0}, {0, 0}, {0, 0}, {1, 2}}, false},
        {forty.c_str(), fortyTable, false},
        {"\"3\"", {}, false},
        {"{\"gain\": 3}", {}, false},
        {"null", {}, false},
        {"// a comment\n[5]", {{5, 5}}, false},
    };
    for (auto const& c : cases) {
        AudioGain const g(c.text);
        expect_table(g, c.all ? Table(31, c.table[0]) : c.table, c.text);
    }
    expect_table(AudioGain(nullptr), {}, "null pointer");
}

TEST(AudioGainTest, MalformedTextIsReportedAndLeavesZeros) {
    // Capturing has to start before the constructor runs, because that is where the text is parsed
    // and the error written.
    testing::internal::CaptureStderr();
    AudioGain const g("[1, 2");
    std::string const err = testing::internal::GetCapturedStderr();
    // The 1 and 2 before the missing bracket are readable, yet neither may be kept.
    expect_table(g, {}, "malformed");
    EXPECT_NE(err.find("Line 1"), std::string::npos) << err;
}

TEST(AudioGainTest, TextInsideAPairRaisesTheConversionError) {
    // Text in place of a whole track entry reads as 0, as "x" does in ReadFromJson; inside a pair
    // it throws instead.
    EXPECT_THROW(AudioGain("[[\"3\", 1]]"), std::exception);
}

TEST(AudioGainTest, EntriesAndText) {
    AudioGain g;
    std::string zeros = "[";
    for (int i = 0; i < 31; ++i) zeros += i ? ",[0,0]" : "[0,0]";
    zeros += "]";
    EXPECT_EQ(g.gainStr(), zeros);
    // 29 characters reach just short of the fifth pair's closing bracket.
    EXPECT_EQ(AudioGain("[1,[2,3]]").gainStr().substr(0, 29), "[[1,1],[2,3],[0,0],[0,0],[0,0");

    EXPECT_EQ(g.setGain(1.0, 30, 1), 0);
    EXPECT_EQ(g.setGain(-3.5, 0, 0), 0);
    EXPECT_EQ(g.setGain(0.123456789, 2, 1), 0);
    // Track 30 and channel 1 are the last valid indices; one past either is refused with -1.
    EXPECT_EQ(g.setGain(9.0, 31, 0), -1);
    EXPECT_EQ(g.setGain(9.0, 0, 2), -1);
    EXPECT_EQ(g.getGain(30, 1), 1.0);
    EXPECT_EQ(g.getGain(31, 0), -1.0);
    EXPECT_EQ(g.getGain(0, 2), -1.0);
    std::string const text = g.gainStr();
    // 0.123456789 is written with six significant digits, as 0.123457.
    EXPECT_EQ(text.substr(0, 28), "[[-3.5,0],[0,0],[0,0.123457]");
    EXPECT_EQ(text.substr(text.size() - 7), ",[0,1]]");

    // A plain value: copies are whole tables.
    AudioGain copy = g;
    // Writing to the copy must leave the -3.5 in g untouched.
    copy.setGain(7, 0, 0);
    EXPECT_EQ(g.getGain(0, 0), -3.5);
}

}  // namespace
