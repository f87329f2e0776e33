// CEA-608 pairs to timed cues: screen changes as cue boundaries, growing
// roll-up cues, channel routing, the single and windowed pulls, transcripts
// and overlap sharing, and the same pairs decoded by ffmpeg's cc_dec.
#include "captions/cea608_renderer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "captions_test_support.h"
#include "core/timecode.h"
#include "core/utils.h"
#include "support/test_support.h"

using quarlo::Caption;
using quarlo::Cea608Renderer;
using quarlo::Time;

namespace {

unsigned char renderer_parity(unsigned char b) {
    b &= 0x7f;
    return __builtin_parity(b) ? b : static_cast<unsigned char>(b | 0x80);
}

// Pairs of one field at one time, given as 4-digit hex words as in SCC files ("9420 c849").
void feed(Cea608Renderer& r, int field, Time const& t, char const* words) {
    std::istringstream in(words);
    std::string w;
    while (in >> w) {
        unsigned long v = std::stoul(w, nullptr, 16);
        r.push(field, t, static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v & 0xff));
    }
}

// Characters as pairs with parity, on field 1.
void type(Cea608Renderer& r, Time const& t, std::string const& s, int field = 0) {
    for (size_t i = 0; i < s.size(); i += 2) {
        r.push(field, t, renderer_parity(static_cast<unsigned char>(s[i])),
               renderer_parity(i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0));
    }
}

// The text of a cue's lines, joined with "|".
std::string cue_lines(Caption const& c) {
    std::list<std::string> parts;
    for (auto const& l : c.lines) parts.push_back(l.to_text());
    return quarlo::join(parts, "|");
}

std::string span(Caption const& c) { return c.start.sec_msec() + "-" + c.end.sec_msec(); }

// The pop-on cue HI shown at 10 s and erased at 13 s.
char const* const kShowHi = "9420 94ae 94e0 c849 942f";
char const* const kErase = "942c";

class Cea608RendererTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(Cea608RendererTest, PopOnCueLastsFromShowToErase) {
    Cea608Renderer r;
    feed(r, 0, Time(10), kShowHi);
    EXPECT_FALSE(r.has_cc(1)) << "a cue is known only when the screen changes again";
    feed(r, 0, Time(13), kErase);
    ASSERT_TRUE(r.has_cc(1));
    ASSERT_EQ(r.captions(1).size(), 1u);
    Caption const& c = r.captions(1).front();
    EXPECT_EQ(c.to_vtt(), "00:00:10.000 --> 00:00:13.000 position:25% align:left\r\nHI\r\n\r\n");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines.front().row, 14u);
    for (int cc : {2, 3, 4}) EXPECT_FALSE(r.has_cc(cc)) << cc;

    Caption out;
    EXPECT_TRUE(r.pull(1, out));
    EXPECT_EQ(cue_lines(out), "HI");
    EXPECT_FALSE(r.pull(1, out));
    EXPECT_FALSE(r.has_cc(1));
}

TEST_F(Cea608RendererTest, ChannelsRouteByFieldAndDataChannel) {
    struct Case {
        int field;
        char const* show;  // pop-on HI on one data channel
        char const* erase;
        int cc;
    } const cases[] = {
        {0, kShowHi, kErase, 1},
        {1, kShowHi, kErase, 2},
        {0, "1c20 1cae 1ce0 c849 1c2f", "1c2c", 3},
        {1, "1c20 1cae 1ce0 c849 1c2f", "1c2c", 4},
    };
    for (auto const& c : cases) {
        Cea608Renderer r;
        feed(r, c.field, Time(1), c.show);
        feed(r, c.field, Time(2), c.erase);
        for (int cc = 1; cc <= 4; ++cc) EXPECT_EQ(r.has_cc(cc), cc == c.cc) << "case cc" << c.cc << ", cc " << cc;
    }
}

TEST_F(Cea608RendererTest, RollUpTextTypedByCharacterGrowsOneCue) {
    Cea608Renderer r;
    feed(r, 0, Time(1), "9425 94e0");  // RU2, row 15
    type(r, Time(1), "H");
    type(r, Time(2), "e");
    type(r, Time(3), "y");
    feed(r, 0, Time(4), "94ad");  // CR: the same line, one row up
    type(r, Time(5), "X");        // two rows: a new cue
    feed(r, 0, Time(6), "942c");
    std::vector<Caption> cues(r.captions(1).begin(), r.captions(1).end());
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cue_lines(cues[0]), "Hey");
    EXPECT_EQ(span(cues[0]), "1.000-5.000") << "one cue whose end moved with each change";
    EXPECT_EQ(cues[0].lines.front().row, 13u);
    EXPECT_EQ(cue_lines(cues[1]), "Hey|X");
    EXPECT_EQ(span(cues[1]), "5.000-6.000");

    // A row that begins with another character starts a new cue.
    Cea608Renderer o;
    feed(o, 0, Time(1), "9425 94e0");
    type(o, Time(1), "A");
    feed(o, 0, Time(2), "94a1");  // BS: blank screen, no cue of its own
    type(o, Time(3), "B");
    feed(o, 0, Time(4), "942c");
    cues.assign(o.captions(1).begin(), o.captions(1).end());
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cue_lines(cues[0]) + " " + span(cues[0]), "A 1.000-2.000");
    EXPECT_EQ(cue_lines(cues[1]) + " " + span(cues[1]), "B 3.000-4.000");

    // Blank rows between text rows become empty lines.
    Cea608Renderer g;
    feed(g, 0, Time(1), "9429 9140");  // RDC, row 1
    type(g, Time(1), "A");
    feed(g, 0, Time(1), "9240");  // row 3
    type(g, Time(1), "B");
    feed(g, 0, Time(2), "942c");
    ASSERT_EQ(g.captions(1).size(), 2u) << "A alone, for no time, then A and B";
    EXPECT_EQ(cue_lines(g.captions(1).back()), "A|||B");
}

TEST_F(Cea608RendererTest, WindowedPullCutsCuesIntoSeconds) {
    Cea608Renderer r;
    feed(r, 0, Time(15), kShowHi);
    feed(r, 0, Time(25), kErase);

    std::list<Caption> out;
    r.pull(1, out, Time(20));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(span(out.front()), "19.000-20.000");
    EXPECT_EQ(cue_lines(out.front()), "HI");
    out.clear();
    r.pull(1, out, Time(21));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(span(out.front()), "20.000-21.000");

    out.clear();
    r.pull(1, out, Time(51, 2));  // 25.5 s: the cue ended within the window
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(span(out.front()), "24.500-25.000");
    EXPECT_FALSE(r.has_cc(1));

    // Nothing queued: one empty cue for the window.
    out.clear();
    r.pull(1, out, Time(30));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(span(out.front()), "29.000-30.000");
    EXPECT_TRUE(out.front().lines.empty());

    // A cue that ended before the window is dropped with a log line.
    feed(r, 0, Time(40), kShowHi);
    feed(r, 0, Time(41), kErase);
    out.clear();
    r.pull(1, out, Time(45));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out.front().lines.empty());
    EXPECT_TRUE(logged("dropped caption: 00:00:40.000 --> 00:00:41.000, HI\\n")) << ::testing::PrintToString(lines());

    // A cue that starts after now stays queued for a later window.
    feed(r, 0, Time(50), kShowHi);
    feed(r, 0, Time(52), kErase);
    out.clear();
    r.pull(1, out, Time(50));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(out.front().lines.empty());
    EXPECT_TRUE(r.has_cc(1));

    EXPECT_THROW(r.pull(0, out, Time(1)), std::out_of_range);
    EXPECT_THROW(r.captions(5), std::out_of_range);
}

TEST_F(Cea608RendererTest, BadChannelsFieldsAndDecodingErrorsAreContained) {
    Cea608Renderer r;
    Caption out;
    EXPECT_FALSE(r.pull(5, out));
    EXPECT_FALSE(r.has_cc(0));
    EXPECT_TRUE(logged("QZ_ASSERT(false) failed"));

    clear();
    r.push(2, Time(1), 0x94, 0x2c);
    EXPECT_TRUE(logged("QZ_ASSERT(f) failed"));
    EXPECT_FALSE(r.has_cc(1));

    clear();
    feed(r, 0, Time(1), "9420 9120");  // RCL, then a channel-1 mid-row code: accepted
    EXPECT_FALSE(logged("caught"));
    feed(r, 0, Time(1), "1920");  // a channel-2 mid-row code while channel 1 is current
    EXPECT_TRUE(logged("caught exception in Cea608Renderer::push, Mismatch channel in midrow parsing"));
    clear();
    feed(r, 0, Time(1), "9723");  // TO3 without an indent
    EXPECT_TRUE(logged("caught exception in Cea608Renderer::push, optional value is not ready"));

    // Decoding goes on after the error.
    feed(r, 0, Time(2), "94ae 94e0 c849 942f");
    feed(r, 0, Time(3), kErase);
    EXPECT_TRUE(r.has_cc(1));
    r.clear();
    EXPECT_FALSE(r.has_cc(1));
    feed(r, 0, Time(4), kErase);
    EXPECT_FALSE(r.has_cc(1)) << "a fresh decoder";
}

TEST_F(Cea608RendererTest, TranscriptFollowsLinesAndMergesThem) {
    Cea608Renderer r;
    feed(r, 0, Time(1), "9425 94e0");  // RU2, row 15
    type(r, Time(1), "A");
    feed(r, 0, Time(2), "94ad");
    type(r, Time(2), "B");
    feed(r, 0, Time(3), "94ad");
    type(r, Time(3), "C");
    feed(r, 0, Time(4), "942c");

    std::list<Caption> t;
    r.get_transcript(1, t, 6, false);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(cue_lines(t.front()), "A|B|C");
    EXPECT_EQ(span(t.front()), "1.000-4.000");

    t.clear();
    r.get_transcript(1, t, 2, true);
    ASSERT_EQ(t.size(), 2u) << "at most two lines per cue";
    EXPECT_EQ(cue_lines(t.front()), "A|B");
    EXPECT_EQ(cue_lines(t.back()), "C");
    EXPECT_EQ(r.captions(1).size(), 4u) << "the queue stays";

    // A finished sentence ends a cue; the overlap is shared by word counts.
    Cea608Renderer p;
    feed(p, 0, Time(1), "9425 94e0");
    type(p, Time(1), "A.");
    feed(p, 0, Time(2), "94ad");
    type(p, Time(2), "B");
    feed(p, 0, Time(3), "94ad");
    feed(p, 0, Time(4), "942c");
    t.clear();
    p.get_transcript(1, t, 6, false);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(cue_lines(t.front()), "A.");
    EXPECT_EQ(span(t.front()), "1.000-2.500");
    EXPECT_EQ(cue_lines(t.back()), "B");
    EXPECT_EQ(span(t.back()), "2.500-4.000");
    t.clear();
    p.get_transcript(1, t, 6, true);
    EXPECT_EQ(span(t.front()), "1.000-3.000") << "overlap kept";
}

TEST_F(Cea608RendererTest, FinalTranscriptClosesTheScreenStillShown) {
    Cea608Renderer r;
    feed(r, 0, Time(10), kShowHi);
    feed(r, 0, Time(12), "9420");  // any later pair moves the field's clock
    std::list<Caption> t;
    r.get_transcript(1, t, 6, false);
    EXPECT_TRUE(t.empty());
    r.get_final_transcript(1, t, 6, false);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(span(t.front()), "10.000-12.000");
    EXPECT_FALSE(r.has_cc(1)) << "the queue is not changed";
}

TEST(Cea608RendererOverlapTest, OverlapIsSharedByWords) {
    auto cue = [](double s, double e, char const* text) {
        Caption c(Time(static_cast<long long>(s * 1000), 1000), Time(static_cast<long long>(e * 1000), 1000));
        c.new_line(0);
        c.curr_line().push({}, text);
        return c;
    };
    struct Case {
        char const* name;
        Caption a, b;
        char const* a_after;
        char const* b_start;
    } cases[] = {
        {"held at 0", cue(0, 4, "one two"), cue(3, 5, "three four"), "0.000-3.000", "3.000"},
        {"no overlap", cue(0, 2, "a"), cue(3, 5, "b"), "0.000-2.000", "3.000"},
        {"shared", cue(0, 2, "a"), cue(1, 3, "b"), "0.000-1.500", "1.500"},
        {"held at 1", cue(0, 2, "a"), cue(1, 10, "b"), "0.000-2.000", "2.000"},
        {"no words", cue(0, 2, ""), cue(1, 3, ""), "0.000-1.000", "1.000"},
    };
    for (auto& c : cases) {
        quarlo::fix_caption_overlap(c.a, c.b);
        EXPECT_EQ(span(c.a), c.a_after) << c.name;
        EXPECT_EQ(c.b.start.sec_msec(), c.b_start) << c.name;
    }
}

// ---- The same pairs through ffmpeg's scc demuxer and cc_dec ---------------------

TEST_F(Cea608RendererTest, FfmpegDecodesTheSamePairsToTheSameCue) {
    captions_test::Scratch dir;
    std::string const path = dir.path("hi.scc");
    std::ofstream(path) << "Scenarist_SCC V1.0\n\n00:00:10;00\t" << kShowHi << "\n\n00:00:13;00\t" << kErase
                        << "\n\n";
    std::string vtt;
    int const rc = runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "webvtt", "-"}, &vtt);
    ASSERT_EQ(rc, 0) << vtt;

    Cea608Renderer r;
    feed(r, 0, Time(10), kShowHi);
    feed(r, 0, Time(13), kErase);
    ASSERT_EQ(r.captions(1).size(), 1u);
    Caption const& c = r.captions(1).front();
    // ffmpeg leaves out the hours under one hour.
    auto const mmss = [](Time const& t) { return quarlo::to_hhmmss_ms(t.count(), t.base(), ":", ".").substr(3); };
    std::string const expected = mmss(c.start) + " --> " + mmss(c.end) + "\n" + cue_lines(c) + "\n";
    EXPECT_NE(vtt.find(expected), std::string::npos) << vtt << "\nexpected:\n" << expected;
}

// Style changes between words: each mid-row code shows as a space (its
// repeat, as encoders send every control code, as nothing), so the words
// stay apart, as ffmpeg's cc_dec shows them.
TEST_F(Cea608RendererTest, MidRowCodesShowAsSpacesAsInFfmpeg) {
    // "a", red, "red", italics, "it", white, "w"; each mid-row code sent twice.
    char const* const show = "9420 9420 94ae 94ae 94e0 94e0 6180 91a8 91a8 f2e5 6480 91ae 91ae e9f4 9120 9120 f780 942f 942f";
    captions_test::Scratch dir;
    std::string const path = dir.path("midrow.scc");
    std::ofstream(path) << "Scenarist_SCC V1.0\n\n00:00:10;00\t" << show << "\n\n00:00:13;00\t" << kErase << "\n\n";
    std::string vtt;
    ASSERT_EQ(runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "webvtt", "-"}, &vtt), 0) << vtt;
    std::string ffmpegText;  // the cue's text line without ffmpeg's style tags
    size_t const at = vtt.find("00:13.000\n");
    ASSERT_NE(at, std::string::npos) << vtt;
    for (size_t i = at + 10; i < vtt.size() && vtt[i] != '\n'; ++i) {
        if (vtt[i] == '<') {
            i = vtt.find('>', i);
            if (i == std::string::npos) break;
            continue;
        }
        ffmpegText += vtt[i];
    }
    EXPECT_EQ(ffmpegText, "a red it w");

    Cea608Renderer r;
    feed(r, 0, Time(10), show);
    feed(r, 0, Time(13), kErase);
    ASSERT_EQ(r.captions(1).size(), 1u);
    Caption const& c = r.captions(1).front();
    EXPECT_EQ(cue_lines(c), ffmpegText);
    // The space takes the new pen, as in ffmpeg.
    EXPECT_EQ(c.to_vtt(), "00:00:10.000 --> 00:00:13.000 position:25% align:left\r\na<c.red> red</c><i> it</i> w\r\n\r\n");
}
