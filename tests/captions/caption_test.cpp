// Caption cues: the styled-line outputs byte for byte, the cue texts, the
// superset and word measures, and WebVTT and SubRip files read back by
// ffmpeg's own demuxers.
#include "captions/caption.h"
#include "captions/vtt_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "captions_test_support.h"
#include "core/utils.h"

using quarlo::Caption;
using quarlo::Time;
using quarlo::cea608::BackgroundColor;
using quarlo::cea608::ForegroundColor;
using quarlo::cea608::PenState;

namespace {

// The defaults are white on black with no attribute set, so a call names arguments only up to the
// last one it changes. The order is colour, underline, italics, background, flash, and a
// background alone therefore still spells out the three before it.
PenState pen(ForegroundColor color = ForegroundColor::White, bool underline = false, bool italics = false,
             BackgroundColor background = BackgroundColor::Black, bool flash = false) {
    PenState p;
    p.color = color;
    p.underline = underline;
    p.italics = italics;
    p.background = background;
    p.flash = flash;
    return p;
}

// One push into a line. Neighbours with the same pen merge there, so a list of these can be longer
// than the span list it produces.
struct SpanSpec {
    PenState pen;
    std::string text;
};

// Builds the line through push, so that the tests see spans merged by the same code that any other
// caller of push gets.
Caption::Line line(std::vector<SpanSpec> const& spans, unsigned long row = 0) {
    Caption::Line l(row);
    for (auto const& s : spans) l.push(s.pen, s.text);
    return l;
}

// A cue from start to end seconds (ms precision) with one line of default text per entry ("" = empty line).
Caption cue(double start, double end, std::vector<std::string> const& texts) {
    // The cast cuts off fractions, and a product such as 3725.042 * 1000 may land just below the
    // whole number, so half a millisecond is added first. This rounds to the nearest only for
    // times from zero up; a negative time has to be built from Time directly.
    Caption c(Time(static_cast<long long>(start * 1000 + 0.5), 1000), Time(static_cast<long long>(end * 1000 + 0.5), 1000));
    unsigned long row = 0;
    for (auto const& t : texts) {
        // Empty entries use up a row number too, so rows stay equal to the index in texts.
        c.new_line(row++);
        // An empty entry becomes a line without any span rather than a span with empty text, which
        // is the same state as the "no spans" case of the markup test.
        if (!t.empty()) c.curr_line().push(PenState(), t);
    }
    return c;
}

}  // namespace

TEST(CaptionLineTest, MarkedUpOutputsFollowThePens) {
    PenState const def;
    PenState const redU = pen(ForegroundColor::Red, true);
    PenState const green = pen(ForegroundColor::Green);
    PenState const italic = pen(ForegroundColor::White, false, true);
    PenState const semiBlackFlash = pen(ForegroundColor::White, false, false, BackgroundColor::SemiBlack, true);
    PenState const flash = pen(ForegroundColor::White, false, false, BackgroundColor::Black, true);
    PenState const bgBlue = pen(ForegroundColor::White, false, false, BackgroundColor::Blue);
    PenState const transparent = pen(ForegroundColor::Yellow, false, false, BackgroundColor::Transparent);

    // One line with its four expected outputs. Plain text escapes nothing, WebVTT escapes the
    // angle brackets and the ampersand, SubRip only the angle brackets, and TTML also both kinds
    // of quotes. SubRip shows colour, underline and italics but drops background and flash. In
    // TTML the underline has a span of its own, colour and background share one, and flash gets
    // none.
    struct Case {
        char const* name;
        std::vector<SpanSpec> spans;
        char const* text;
        char const* vtt;
        char const* srt;
        char const* ttml;
    } const cases[] = {
        {"trailing blank", {{def, "Hello "}}, "Hello", "Hello", "Hello", "Hello"},
        {"leading blanks stay", {{def, "  Hi  "}}, "  Hi", "  Hi", "  Hi", "  Hi"},
        {"red underlined then default",
         {{redU, "A"}, {def, "b"}},
         "Ab",
         "<u><c.red>A</c></u>b",
         "<u><font color=\"red\">A</font></u>b",
         "<span><span>A</span></span>b"},
        {"flash on semi-transparent black",
         {{semiBlackFlash, "X"}},
         "X",
         "<c.semi-transparent.bg_black.blink>X</c>",
         "X",
         "<span>X</span>"},
        {"flash only", {{def, "a "}, {flash, "F"}}, "a F", "a <c.blink>F</c>", "a F", "a F"},
        {"green", {{green, "G"}}, "G", "<c.green>G</c>", "<font color=\"green\">G</font>", "<span>G</span>"},
        {"background alone", {{bgBlue, "B"}}, "B", "<c.bg_blue>B</c>", "B", "<span>B</span>"},
        {"transparent yellow", {{transparent, "T"}}, "T", "<c.transparent.yellow>T</c>", "<font color=\"yellow\">T</font>",
         "<span>T</span>"},
        {"italics", {{italic, "i"}, {def, "n"}}, "in", "<i>i</i>n", "<i>i</i>n", "<span>i</span>n"},
        {"escapes", {{def, "a<b>&'\""}}, "a<b>&'\"", "a&lt;b&gt;&amp;'\"", "a&lt;b&gt;&'\"", "a&lt;b&gt;&amp;&apos;&quot;"},
        {"trailing blanks before closing tags", {{redU, "R  "}}, "R", "<u><c.red>R</c></u>", "<u><font color=\"red\">R</font></u>",
         "<span><span>R</span></span>"},
        {"no spans", {}, "", "", "", "<br/>"},
    };
    // The case name is streamed into each check, because all cases share the same four source
    // lines and a failure could not be told apart otherwise.
    for (auto const& c : cases) {
        Caption::Line const l = line(c.spans);
        EXPECT_EQ(l.to_text(), c.text) << c.name;
        EXPECT_EQ(l.to_vtt(), c.vtt) << c.name;
        EXPECT_EQ(l.to_srt(), c.srt) << c.name;
        EXPECT_EQ(l.to_ttml(), c.ttml) << c.name;
    }
}

// Underline or italics that change inside one colour (or italics that change
// under underline) close the tags opened inside them first and reopen them
// after, so that every end tag closes the innermost open one. Each case is
// also read by Chromium's WebVTT parser: its DOM must style every character
// as the pens say.
struct VttNestingCase {
    char const* name;
    std::vector<SpanSpec> spans;
    // Italics open outermost, then underline, then the colour class. A change of underline
    // therefore also closes and reopens the colour, while italics around both stay open, as in the
    // last case, where one italics element holds both letters.
    char const* vtt;
    char const* dom;  // getCueAsHTML() of the text
};

// Shared by the two tests below, so the strings compared byte for byte are the ones whose meaning
// the browser confirms. Both tests go through the cases in this order.
std::vector<VttNestingCase> vtt_nesting_cases() {
    PenState const yellow = pen(ForegroundColor::Yellow);
    PenState const yellowU = pen(ForegroundColor::Yellow, true);
    PenState const underline = pen(ForegroundColor::White, true);
    PenState const underlineI = pen(ForegroundColor::White, true, true);
    PenState const greenUI = pen(ForegroundColor::Green, true, true);
    PenState const greenI = pen(ForegroundColor::Green, false, true);
    return {
        {"underline ends inside a colour",
         {{yellowU, "a"}, {yellow, "b"}},
         "<u><c.yellow>a</c></u><c.yellow>b</c>",
         "<u><span class=\"yellow\">a</span></u><span class=\"yellow\">b</span>"},
        {"underline begins inside a colour",
         {{yellow, "a"}, {yellowU, "b"}},
         "<c.yellow>a</c><u><c.yellow>b</c></u>",
         "<span class=\"yellow\">a</span><u><span class=\"yellow\">b</span></u>"},
        {"italics end under underline",
         {{underlineI, "a"}, {underline, "b"}},
         "<i><u>a</u></i><u>b</u>",
         "<i><u>a</u></i><u>b</u>"},
        {"italics begin under underline",
         {{underline, "a"}, {underlineI, "b"}},
         "<u>a</u><i><u>b</u></i>",
         "<u>a</u><i><u>b</u></i>"},
        {"underline ends inside italics and a colour",
         {{greenUI, "a"}, {greenI, "b"}},
         "<i><u><c.green>a</c></u><c.green>b</c></i>",
         "<i><u><span class=\"green\">a</span></u><span class=\"green\">b</span></i>"},
    };
}

TEST(CaptionLineTest, VttTagsNestWhenUnderlineOrItalicsChange) {
    for (auto const& c : vtt_nesting_cases()) EXPECT_EQ(line(c.spans).to_vtt(), c.vtt) << c.name;
}

// Writes one cue text per line to a file, lets a node script run it through the browser, and
// expects one line of DOM back for each, in the same order.
TEST(CaptionLineTest, ChromiumParsesTheVttTagsAsThePensSay) {
    std::string modules;
    // When both folders hold the package, the later one wins.
    for (char const* folder : {"/usr/lib/node_modules", "/usr/local/lib/node_modules"}) {
        if (access((std::string(folder) + "/playwright-core/package.json").c_str(), R_OK) == 0) modules = folder;
    }
    // The checks run from left to right, so node is started only when the browser and the package
    // have been found.
    if (access("/usr/bin/chromium", X_OK) != 0 || modules.empty() || runCommand("node --version") != 0) {
        VUSK_MISSING_PEER() << "chromium and node with the npm package playwright-core are needed";
    }
    std::vector<VttNestingCase> const cases = vtt_nesting_cases();
    captions_test::Scratch dir;
    {
        std::ofstream texts(dir.path("texts.txt"), std::ios::binary);
        // The newline separates the cases, which works because each case is a single caption line
        // and its text has no line break inside.
        for (auto const& c : cases) texts << line(c.spans).to_vtt() << "\n";
    }
    std::string out;
    // NODE_PATH is needed because node does not search the global package folder by itself. Error
    // output is merged into out, so that the assertion below can show why the script failed.
    int const rc = runCommand("NODE_PATH='" + modules + "' node '" + std::string(VUSK_TEST_DATA_DIR) +
                                          "/captions/vtt_cue_dom.js' '" + dir.path("texts.txt") + "' 2>&1",
                                      &out);
    ASSERT_EQ(rc, 0) << out;
    std::istringstream lines(out);
    for (auto const& c : cases) {
        std::string dom;
        // If the script printed too few lines, dom stays empty, which no case expects, so a
        // missing line fails instead of passing unnoticed.
        std::getline(lines, dom);
        EXPECT_EQ(dom, c.dom) << c.name;
    }
}

TEST(CaptionLineTest, PushMergesNeighboursWithTheSamePen) {
    Caption::Line l(3);
    l.push(PenState(), "a");
    l.push(PenState(), "b");
    l.push(pen(ForegroundColor::Red), "c");
    l.push(PenState(), "d");
    // The two default pushes join into "ab". The last one has the default pen again, but its
    // neighbour is the red span, so it starts a third span. The check is an assertion because
    // front() needs a list that is not empty.
    ASSERT_EQ(l.spans.size(), 3u);
    EXPECT_EQ(l.spans.front().text, "ab");
    EXPECT_EQ(l.row, 3u);
}

TEST(CaptionTest, CueTextsAreByteExact) {
    Caption const hi = cue(1.0, 3.5, {"Hi"});
    // Each cue ends with an empty line, which separates it from the next one when cues are simply
    // appended to a file.
    EXPECT_EQ(hi.to_vtt(), "00:00:01.000 --> 00:00:03.500 position:25% align:left\r\nHi\r\n\r\n");
    // The argument is printed as the entry number, and SubRip puts a comma before the milliseconds
    // where WebVTT has a point.
    EXPECT_EQ(hi.to_srt(1), "1\r\n00:00:01,000 --> 00:00:03,500\r\nHi\r\n\r\n");
    EXPECT_EQ(hi.to_ttml(7), "<p xml:id=\"Caption7\" begin=\"00:00:01.000\" end=\"00:00:03.500\">Hi</p>\n");
    EXPECT_EQ(hi.to_text(), "Hi\n");

    // An empty line is a break of its own inside the paragraph, and no line in WebVTT or SubRip.
    Caption const gap = cue(3725.042, 3726, {"A", "", "B"});
    // 3725.042 seconds are 1 hour, 2 minutes and 5.042 seconds. Of the three breaks, one separates
    // A from the empty line, one stands for the empty line itself, and one separates it from B.
    EXPECT_EQ(gap.to_ttml(2),
              "<p xml:id=\"Caption2\" begin=\"01:02:05.042\" end=\"01:02:06.000\">A<br/><br/><br/>B</p>\n");
    EXPECT_EQ(gap.to_vtt(), "01:02:05.042 --> 01:02:06.000 position:25% align:left\r\nA\r\nB\r\n\r\n");
    EXPECT_EQ(gap.to_srt(12), "12\r\n01:02:05,042 --> 01:02:06,000\r\nA\r\nB\r\n\r\n");
    // Plain text ends every line with a newline, including the empty one, which shows as two
    // newlines in a row.
    EXPECT_EQ(gap.to_text(), "A\n\nB\n");

    // Times in other bases, and before zero.
    Caption const odd(Time(1, 3), Time(-1501, 1000));
    // One third of a second prints as 333 milliseconds. A negative time is written as a minus sign
    // before the formatted absolute value. A caption without lines still gets its timing line and
    // the closing empty line, and an end before the start is printed as it is.
    EXPECT_EQ(odd.to_vtt(), "00:00:00.333 --> -00:00:01.501 position:25% align:left\r\n\r\n");
}

TEST(CaptionTest, BlankLinesInAPenTheFormatDoesNotShowStayOutOfTheCue) {
    // A row of spaces on a blue background is text on screen, but SubRip has
    // no background: an empty text line would end the entry early.
    Caption c(Time(0), Time(1));
    c.new_line(0);
    c.curr_line().push(pen(ForegroundColor::White, false, false, BackgroundColor::Blue), "   ");
    c.new_line(1);
    c.curr_line().push(PenState(), "x");
    EXPECT_EQ(c.to_srt(1), "1\r\n00:00:00,000 --> 00:00:01,000\r\nx\r\n\r\n");
    // The trailing blanks are trimmed in WebVTT too, but the background class leaves its pair of
    // tags behind. The line is then not empty and cannot end the cue, so it stays.
    EXPECT_EQ(c.to_vtt(), "00:00:00.000 --> 00:00:01.000 position:25% align:left\r\n<c.bg_blue></c>\r\nx\r\n\r\n");
}

TEST(CaptionTest, SubtitleParagraphsSplitAtEmptyLines) {
    std::list<std::string> out{"before"};
    // Paragraphs are appended, so "before" must survive. Lines within a paragraph are joined by a
    // newline, and the empty third entry starts a new paragraph.
    cue(0, 1, {"one", "two", "", "four"}).to_subs(out);
    EXPECT_EQ(quarlo::join(out, "|"), "before|one\ntwo|four");

    out.clear();
    // Empty lines at the start, at the end or in a row close no paragraph, so no empty strings
    // reach the list.
    cue(0, 1, {"", "", "x", ""}).to_subs(out);
    EXPECT_EQ(quarlo::join(out, "|"), "x");
    // The separator goes only between entries: none for an empty list or a single entry.
    EXPECT_EQ(quarlo::join({}, ","), "");
    EXPECT_EQ(quarlo::join({"a"}, ","), "a");
}

TEST(CaptionTest, SupersetsCompareFirstCharactersSpanBySpan) {
    // Spans are compared in pairs, and only as many as both lines have. "Hel" meets "Help" and
    // both begin with H, while "lo" has no partner and its red pen plays no part. The relation
    // therefore holds in both directions here, although neither text contains the other.
    Caption::Line const hello = line({{PenState(), "Hel"}, {pen(ForegroundColor::Red), "lo"}});
    Caption::Line const help = line({{PenState(), "Help"}});
    Caption::Line const jello = line({{PenState(), "Jello"}});
    Caption::Line const blank = line({{PenState(), "  "}});
    EXPECT_TRUE(hello.is_superset_of(help));
    EXPECT_TRUE(help.is_superset_of(hello));
    EXPECT_FALSE(help.is_superset_of(jello));
    EXPECT_FALSE(blank.is_superset_of(blank)) << "empty texts never match";
    EXPECT_TRUE(line({}).is_superset_of(help)) << "no pairs to compare";

    Caption a = cue(0, 1, {"Hello", "World"});
    Caption const b = cue(1, 2, {"Help", "Wo"});
    // Lines are paired by position: H with H, then W with W. In the last check below, W meets X
    // and the whole comparison fails.
    EXPECT_TRUE(a.is_superset_of(b));
    EXPECT_FALSE(a.is_superset_of(cue(0, 1, {"Hello"}))) << "line counts differ";
    EXPECT_FALSE(a.is_superset_of(cue(0, 1, {"Hello", "Xorld"})));
}

TEST(CaptionTest, MeasuresAndLookups) {
    Caption c = cue(0, 2.5, {"one two", "  three  "});
    EXPECT_EQ(c.count_words(), 3u);
    // A line matches as a whole once the blanks around it are trimmed, so "three" is found, while
    // "one" is only a part of "one two".
    EXPECT_TRUE(c.has_line("three"));
    EXPECT_FALSE(c.has_line("one"));
    EXPECT_DOUBLE_EQ(c.dt_sec(), 2.5);

    // The null pointer ends the list; the function is given no count and relies on it.
    char const* punctuations[] = {".", "!", "?", nullptr};
    EXPECT_FALSE(c.ends_with_one_of(punctuations));
    EXPECT_TRUE(cue(0, 1, {"Done."}).ends_with_one_of(punctuations));
    EXPECT_TRUE(cue(0, 1, {"Done!  "}).ends_with_one_of(punctuations)) << "trailing blanks are not text";
    // A caption without lines simply answers no here, while curr_line() below throws on it.
    EXPECT_FALSE(Caption().ends_with_one_of(punctuations));

    Caption empty;
    EXPECT_THROW(empty.curr_line(), std::runtime_error);
    // The call is repeated because EXPECT_THROW does not hand over the exception. This block alone
    // would pass if nothing were thrown, so both checks are needed.
    try {
        empty.curr_line();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "caption hasn't started a line yet");
    }
}

// ---- WebVTT cue text -------------------------------------------------------------

TEST(VttCueTextTest, KnownMarkupStaysEverythingElseIsEscaped) {
    // Tags are kept only when known and complete: an unknown name, an end tag with extra text or a
    // missing closing bracket is escaped. An ampersand is kept only before a full reference with
    // its semicolon, and a numeric one needs at least one digit. Carriage returns, newlines and
    // pairs of them all count as line ends, and lines of nothing but blanks or tabs disappear.
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"a < b & c > d", "a &lt; b &amp; c &gt; d"},
        {"x --> y", "x --&gt; y"},
        {"<i>it</i> <b>b</b> <u>u</u> <c.red.bg_blue>c</c> <v Joe &amp; Ann>v</v> <lang en>l</lang>",
         "<i>it</i> <b>b</b> <u>u</u> <c.red.bg_blue>c</c> <v Joe &amp; Ann>v</v> <lang en>l</lang>"},
        {"<ruby>漢<rt>kan</rt></ruby> <00:01.500>later", "<ruby>漢<rt>kan</rt></ruby> <00:01.500>later"},
        {"<script>x</script> <iframe> <c.a-->", "&lt;script&gt;x&lt;/script&gt; &lt;iframe&gt; &lt;c.a--&gt;"},
        {"</i x> <i", "&lt;/i x&gt; &lt;i"},
        {"&amp; &lt; &#38; &#x26; &nbsp; & &; &#; &#x; &amp", "&amp; &lt; &#38; &#x26; &nbsp; &amp; &amp;; &amp;#; &amp;#x; &amp;amp"},
        {"\r\n\none\r\n\r\n \t \r\rtwo\n\n", "one\ntwo"},
        {"\n \n", ""},
        {"", ""},
    };
    for (auto const& c : cases) {
        std::string const once = quarlo::vtt_cue_text(c.in);
        EXPECT_EQ(once, c.out) << c.in;
        // Text that was cleaned before must not be escaped a second time, or its references would
        // turn into visible characters.
        EXPECT_EQ(quarlo::vtt_cue_text(once), once) << "cue text stays as it is: " << c.in;
    }
    // Unlike the cue cleaner, this keeps no markup: the ampersand of an existing reference is
    // escaped again, and the line break passes through.
    EXPECT_EQ(quarlo::vtt_escape("<i>&amp;</i>\n"), "&lt;i&gt;&amp;amp;&lt;/i&gt;\n");
}

// Random bytes, weighted towards the characters that matter: always one
// cue, never "-->", and stable when cleaned again.
TEST(VttCueTextTest, RandomBytesBecomeOneCue) {
    // The fixed seed gives the same inputs on every run, so a failing round can be repeated.
    std::mt19937 random(78);
    char const alphabet[] = "<>&;-/ \t\r\n#x0.:ciblvu";
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 63, so the empty input is covered as well.
        std::string in(random() % 64, ' ');
        // About three bytes in four come from the alphabet, and the subtraction leaves out its
        // terminating zero. The rest can have any value, including zero and bytes that are not
        // valid UTF-8.
        for (char& ch : in) ch = random() % 4 ? alphabet[random() % (sizeof alphabet - 1)] : static_cast<char>(random());
        std::string const out = quarlo::vtt_cue_text(in);
        // An arrow or an empty line inside the text would end the cue for a WebVTT parser, and a
        // carriage return counts there as a line end of its own. Assertions stop at the first bad
        // input instead of reporting up to 2000.
        ASSERT_EQ(out.find("-->"), std::string::npos) << in;
        ASSERT_EQ(out.find('\r'), std::string::npos) << in;
        ASSERT_EQ(out.find("\n\n"), std::string::npos) << in;
        ASSERT_TRUE(out.empty() || (out.front() != '\n' && out.back() != '\n')) << in;
        ASSERT_EQ(quarlo::vtt_cue_text(out), out) << in;
    }
}

// A line of two million '<' with no tag among them is cleaned in one pass over
// it, not one pass per '<' (minutes for a caption line of a few megabytes).
TEST(VttCueTextTest, AVeryLongLineIsCleanedInOnePass) {
    // The first input has no closing bracket at all. The second has its first one near the very
    // end, so a search started at every opening bracket would succeed each time, but only after
    // crossing the rest of the line.
    for (char const* tail : {"", "<i>x</i>"}) {
        std::string const in = std::string(size_t(1) << 21, '<') + tail;
        // This thread's processor time, which a loaded machine does not stretch
        // (about a second under AddressSanitizer; one pass per '<' takes minutes).
        auto const cpu_seconds = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        };
        double const start = cpu_seconds();
        std::string const out = quarlo::vtt_cue_text(in);
        EXPECT_LT(cpu_seconds() - start, 5.0) << "tail \"" << tail << "\"";
        // Every '<' escaped; the tag at the end kept.
        EXPECT_EQ(out.size(), (size_t(1) << 21) * 4 + std::strlen(tail));
    }
}

// ---- Read back by ffmpeg --------------------------------------------------------

TEST(CaptionTest, FfmpegDemuxersReadTheWebVttAndSubRipFiles) {
    std::vector<Caption> cues{cue(1.0, 3.5, {"Hi"}), cue(3.5, 7.25, {"two", "", "lines & more"}),
                              cue(3725.042, 3727, {"late"})};
    Caption styled(Time(8), Time(9));
    styled.new_line(13);
    styled.curr_line().push(pen(ForegroundColor::Red, true), "A");
    styled.curr_line().push(PenState(), "b <c>");
    // Puts the cue that starts at 8 seconds between those starting at 3.5 and 3725.042, which
    // keeps the file in time order and matches the order of the expected texts.
    cues.insert(cues.begin() + 2, styled);

    captions_test::Scratch dir;
    // A WebVTT file must open with its signature and an empty line. The SubRip file starts with a
    // UTF-8 byte order mark, which must not show up in the first entry.
    std::string vtt = "WEBVTT\r\n\r\n", srt = "\xEF\xBB\xBF";
    for (size_t i = 0; i < cues.size(); ++i) {
        vtt += cues[i].to_vtt();
        srt += cues[i].to_srt(i + 1);
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // ffmpeg reads the file.
    std::ofstream(dir.path("cues.vtt"), std::ios::binary) << vtt;
    std::ofstream(dir.path("cues.srt"), std::ios::binary) << srt;

    // The demuxers hand over the cue text with its markup and escapes still in place. The empty
    // line in the second cue was left out when it was written, so only one line break remains.
    std::vector<std::string> const vttTexts{"Hi", "two\nlines &amp; more", "<u><c.red>A</c></u>b &lt;c&gt;", "late"};
    std::vector<std::string> const srtTexts{"Hi", "two\nlines & more", "<u><font color=\"red\">A</font></u>b &lt;c&gt;",
                                            "late"};
    for (auto const& [format, file, texts] : {std::tuple{"webvtt", "cues.vtt", vttTexts}, std::tuple{"srt", "cues.srt", srtTexts}}) {
        std::vector<captions_test::Packet> const packets = captions_test::probe(format, dir.path(file));
        // An assertion, because the loop below indexes packets by cue.
        ASSERT_EQ(packets.size(), cues.size()) << format;
        for (size_t i = 0; i < cues.size(); ++i) {
            SCOPED_TRACE(std::string(format) + " cue " + std::to_string(i));
            // A count divided by its base gives seconds.
            EXPECT_NEAR(packets[i].pts, static_cast<double>(cues[i].start.count()) / cues[i].start.base(), 1e-6);
            EXPECT_NEAR(packets[i].duration, cues[i].dt_sec(), 1e-6);
            EXPECT_EQ(captions_test::without_cr(packets[i].text), texts[i]);
            // Only WebVTT carries cue settings. The comparison goes through std::string because
            // format is a character pointer, and comparing pointers would not compare the text.
            if (std::string(format) == "webvtt") {
                EXPECT_EQ(packets[i].side_data, "position:25% align:left");
            }
        }
    }
}
