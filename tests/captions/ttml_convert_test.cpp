// TTML to CEA-608 conversion: time expressions, characters, origins, packet
// timing and cue texts; the pairs decoded by the engine's own CEA-608
// renderer and, written as an SCC file, by ffmpeg's caption decoder, from
// documents made by ffmpeg's TTML muxer; rows with style changes placed
// within the 32 columns, as ffmpeg and libzvbi decode them; and bad documents.
#include "captions/ttml_convert.h"

#include <gtest/gtest.h>
#include <libzvbi.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "captions/cea608_renderer.h"
#include "captions_test_support.h"
#include "core/timecode.h"
#include "core/utils.h"
#include "media/aplofile.h"
#include "media/quarlo_seconds.h"
#include "support/test_support.h"

namespace {

// The pairs of a wrapped packet without their parity bits, "1420 1150".
std::string ttml_pairs(APFrame const& f) {
    std::string s;
    unsigned char const* d = f.data.bytes();
    EXPECT_GE(f.data.size(), 9u);
    EXPECT_EQ(d[2], f.data.size());
    EXPECT_EQ(d[8] * 3u + 9, f.data.size());
    char buf[8];
    for (size_t i = 9; i + 2 < f.data.size(); i += 3) {
        EXPECT_EQ(d[i], 0xFC);
        EXPECT_TRUE(__builtin_parity(d[i + 1]) && __builtin_parity(d[i + 2])) << "odd parity";
        std::snprintf(buf, sizeof buf, "%s%02x%02x", s.empty() ? "" : " ", d[i + 1] & 0x7F, d[i + 2] & 0x7F);
        s += buf;
    }
    return s;
}

std::string ttml_doc(std::string const& body, std::string const& head = "", std::string const& ttAttrs = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tt xmlns=\"http://www.w3.org/ns/ttml\"" + ttAttrs + "><head>" +
           head + "</head><body>" + body + "</body></tt>";
}

std::shared_ptr<quarlo::TTMLConvert> ttml_convert(std::string const& doc, char const* lang = "") {
    auto c = quarlo::create_ttml_converter(0, 0);
    c->Convert(doc.data(), doc.size(), lang);
    return c;
}

std::vector<std::shared_ptr<APFrame>> ttml_all608(quarlo::TTMLConvert& c, int track) {
    std::vector<std::shared_ptr<APFrame>> out;
    while (auto f = c.PopFrontFrame608(track)) out.push_back(f);
    return out;
}

// The packets as an SCC file for ffmpeg's caption decoder and into the
// engine's renderer, pairs 1/30 s apart from each packet's time; the last
// caption is erased a second after the last packet.
void ttml_write_scc(std::vector<std::shared_ptr<APFrame>> const& packets, std::string const& scc,
                    quarlo::Cea608Renderer& r) {
    std::ofstream out(scc);
    out << "Scenarist_SCC V1.0\n";
    for (auto const& p : packets) {
        unsigned char const* d = p->data.bytes();
        int const n = d[8];
        long long const frame0 = static_cast<long long>(std::llround(static_cast<double>(p->pts) * 30 / 1000));
        out << "\n" << quarlo::tc_to_string(quarlo::to_timecode(frame0, 30, 30), 2, ":") << "\t";
        for (int i = 0; i < n; ++i) {
            r.push(0, quarlo::Time(frame0 + i, 30), d[10 + 3 * i], d[11 + 3 * i]);
            out << (i ? " " : "") << quarlo::to_hex(d + 10 + 3 * i, 2);
        }
        out << "\n";
    }
    long long const erase = packets.back()->pts * 30 / 1000 + 30;
    r.push(0, quarlo::Time(erase, 30), 0x94, 0x2C);
    out << "\n" << quarlo::tc_to_string(quarlo::to_timecode(erase, 30, 30), 2, ":") << "\t942c 942c\n";
}

// The screen libzvbi's caption decoder shows for channel 1 after the
// packets' pairs, one string per row, one character per cell.
std::vector<std::string> ttml_zvbi_screen(std::vector<std::shared_ptr<APFrame>> const& packets) {
    vbi_decoder* vbi = vbi_decoder_new();
    double t = 0;
    for (auto const& p : packets) {
        unsigned char const* d = p->data.bytes();
        for (int i = 0; i < d[8]; ++i, t += 1001.0 / 30000) {
            vbi_sliced line{};
            line.id = VBI_SLICED_CAPTION_525;
            line.line = 21;
            line.data[0] = d[10 + 3 * i];
            line.data[1] = d[11 + 3 * i];
            vbi_decode(vbi, &line, 1, t);
        }
    }
    vbi_page page{};
    std::vector<std::string> rows;
    if (vbi_fetch_cc_page(vbi, &page, 1, TRUE)) {
        for (int r = 0; r < page.rows; ++r) {
            std::string row;
            for (int c = 0; c < page.columns; ++c) {
                unsigned const u = page.text[r * page.columns + c].unicode;
                row += u >= 0x20 && u < 0x7F ? static_cast<char>(u) : '?';
            }
            rows.push_back(row);
        }
        vbi_unref_page(&page);
    }
    vbi_decoder_delete(vbi);
    return rows;
}

}  // namespace

TEST(TTMLConvertTest, TimeExpressions) {
    struct Case {
        char const* text;
        double fps;
        long long ms;
    } const cases[] = {
        {"00:00:01.5", 30, 1500},    {"00:00:01:15", 30, 1516}, {"00:00:01;15", 30, 1516},   {"00:00:05", 30, 5000},
        {"00:01:00:123", 30, 60123}, {"00:00:01:5", 30, 1500},  {"01:02:03.004", 25, 3723004}, {"00:00:01:100", 120, 1837},
        {"00:00:01;123", 30, 1000},
    };
    for (auto const& c : cases) EXPECT_EQ(quarlo::timestamp_to_msec(c.text, c.fps), c.ms) << c.text;
    for (char const* bad : {"5s", "00:05", ""}) {
        EXPECT_FALSE(quarlo_test::error_text([&] { quarlo::timestamp_to_msec(bad, 30); }).empty()) << bad;
    }
    // A frame rate that cannot time frames is refused, as a document's is.
    for (double fps : {std::nan(""), 1e300, HUGE_VAL, -HUGE_VAL, 0.0, -25.0, 1000.5}) {
        std::string const text = quarlo_test::error_text([&] { quarlo::timestamp_to_msec("00:00:01:15", fps); });
        EXPECT_NE(text.find("frame rate"), std::string::npos) << fps << ": " << text;
    }
    EXPECT_EQ(quarlo::timestamp_to_msec("00:00:01:15", 1000), 1015);
}

TEST(TTMLConvertTest, CharactersAndUtf8) {
    auto c = ttml_convert(ttml_doc("<div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">Señora ½</p></div>"
                                   "<div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">中文</p></div>"
                                   "<div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">a—b…</p></div>"));
    ASSERT_EQ(c->NumTracks(), 3);
    auto packets = ttml_all608(*c, 0);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->pts, 1000);
    // RCL, PAC row 1, S e ñ o r a blank, pad, ½ behind its prefix, then the display codes.
    EXPECT_EQ(ttml_pairs(*packets[0]), "1420 1150 5365 7e6f 7261 2000 1132 1420 142c 142f");
    EXPECT_EQ(c->GetPercentConverted(0), 100);
    EXPECT_EQ(c->GetPercentConverted(1), 0);
    EXPECT_EQ(ttml_pairs(*ttml_all608(*c, 2).at(0)), "1420 1150 612d 622e 2e2e 1420 142c 142f");
    EXPECT_EQ(c->GetPercentConverted(2), 100);
    EXPECT_EQ(c->TrackLang(0), nullptr);

    unsigned char const bytes[] = {'A', 0xC3, 0xA9, 0xE2, 0x80, 0x94, 0xF0, 0x9F, 0x98, 0x80, 0xC3, 0x41, 0xE2, 0x80};
    unsigned char const* p = bytes;
    unsigned char const* end = bytes + sizeof bytes;
    std::vector<uint32_t> got;
    for (uint32_t cp; (cp = quarlo::decode_utf8(p, end)) != static_cast<uint32_t>(-1);) got.push_back(cp);
    EXPECT_EQ(got, (std::vector<uint32_t>{'A', 0xE9, 0x2014, 0x1F600}));
    EXPECT_EQ(p, bytes + 10) << "a broken sequence is not taken";
    p = end - 2;
    EXPECT_EQ(quarlo::decode_utf8(p, end), static_cast<uint32_t>(-1)) << "a sequence longer than what remains";
    EXPECT_EQ(p, end - 2);
}

TEST(TTMLConvertTest, Origins) {
    TTMLConvert hd(1920, 1080), unset(0, 0);
    struct Case {
        TTMLConvert const* conv;
        char const* value;
        int row, column;
    } const cases[] = {
        {&unset, "10% 10%", 1, 0},    {&unset, "90% 90%", 15, 28},   {&unset, "50% 50%", 8, 14},
        {&unset, "100px 200px", 1, 0}, {&hd, "100px 200px", 2, 0},   {&hd, "1000px 900px", 13, 14},
        {&unset, "2c 3c", 4, 2},       {&unset, "1em 2em", 3, 1},    {&unset, "50%", 1, 0},
        {&unset, "-99999999999% 99999999999%", 15, 0},
    };
    for (auto const& c : cases) {
        TTMLConvert::StyleInfo s;
        s.row = 7;
        s.column = 7;
        c.conv->ParseOrigin(c.value, s);
        EXPECT_EQ(s.row, c.row) << c.value;
        EXPECT_EQ(s.column, c.column) << c.value;
    }
}

// The cue text is WebVTT: its own markup, and the document's text escaped,
// with no blank line (a blank line would end the cue).
TEST(TTMLConvertTest, CueTextIsEscapedWebVtt) {
    auto c = ttml_convert(ttml_doc("<div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">"
                                   "if a &lt; b then<br/><br/>x --&gt; y\n\n\n\n&amp; z<br/><br/>"
                                   "<span tts:fontStyle=\"italic\">&lt;it&gt;</span></p></div>"));
    auto f = c->PopFrontFrameText(0);
    ASSERT_TRUE(f);
    std::string const cue(reinterpret_cast<char const*>(f->data.bytes()), f->data.size());
    EXPECT_EQ(cue.substr(cue.find('\n') + 1), "if a &lt; b then\nx --&gt; y\n&amp; z\n<i>&lt;it&gt;</i>");
}

TEST(TTMLConvertTest, PacketTimingAndCues) {
    std::string const longText(80, 'x');
    auto c = ttml_convert(ttml_doc(
        "<div xml:lang=\"fr\" ttm:desc=\"main\">"
        "<p begin=\"00:00:01.000\" end=\"00:00:02.000\">One</p>"
        "<p begin=\"00:00:01.000\" end=\"00:00:02.000\" tts:textAlign=\"center\">Two<br/><span tts:fontStyle=\"italic\">it</span></p>"
        "<p begin=\"00:00:03.000\" end=\"00:00:03.000\" region=\"bottom\">" + longText + "</p>"
        "</div>",
        "<layout><region xml:id=\"bottom\" tts:origin=\"10% 90%\"/></layout>"), "en");
    EXPECT_STREQ(c->TrackLang(0), "en");
    EXPECT_STREQ(c->TrackDesc(0), "main");

    std::vector<std::string> cues;
    std::vector<long long> times;
    while (auto f = c->PopFrontFrameText(0)) {
        cues.emplace_back(reinterpret_cast<char const*>(f->data.bytes()), f->data.size());
        times.push_back(f->pts);
        times.push_back(static_cast<long long>(f->dur));
    }
    EXPECT_EQ(cues, (std::vector<std::string>{"-->line:10% align:left\nOne", "-->line:15% align:middle\nTwo\n<i>it</i>",
                                              "-->line:85% align:left\n" + longText}));
    // Equal begin times: 1 ms later. A zero duration lasts 1500 ms.
    EXPECT_EQ(times, (std::vector<long long>{1000, 1000, 1001, 999, 3000, 1500}));

    auto packets = ttml_all608(*c, 0);
    std::vector<long long> pts;
    for (auto const& p : packets) pts.push_back(p->pts);
    // The two overlapping paragraphs share a packet; the gap over 500 ms gets a
    // clear packet where the last paragraph ended (1000 + 999 ms); 40 text
    // pairs spill over packets 34 ms (ceil(1000 / 30)) apart.
    ASSERT_EQ(pts, (std::vector<long long>{1000, 1999, 3000, 3034}));
    EXPECT_EQ(ttml_pairs(*packets[1]), "0000 1420 142c 142f");
    // Row 1 "One", row 1 "Two", then row 2 in italics.
    EXPECT_EQ(ttml_pairs(*packets[0]), "1420 1150 4f6e 6500 1150 5477 6f00 1170 112e 6974 1420 142c 142f");
    EXPECT_EQ(ttml_pairs(*packets[2]).substr(0, 15), "1420 1470 7878 ") << "row 15 at column 0";
    EXPECT_EQ(packets[2]->data.size(), 9u + 3 * 31);
    EXPECT_EQ(ttml_pairs(*packets[3]), std::string("7878 7878 7878 7878 7878 7878 7878 7878 7878 7878 7878 1420 142c 142f"));
}

TEST(TTMLConvertTest, BadDocumentsRaiseErrorsAndKeepEarlierTracks) {
    quarlo_test::LogCapture logs;
    auto c = quarlo::create_ttml_converter(0, 0);
    std::string const good = ttml_doc("<div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">a</p></div>");
    c->Convert(good.data(), good.size(), "");
    struct Case {
        std::string doc;
        char const* error;
    } const cases[] = {
        {"<tt><body><div>", "Unable to parse TTML"},
        {"<tt>" + std::string(100000, '<') , "Unable to parse TTML"},
        {[] { std::string s = "<tt><body><div>"; for (int i = 0; i < 50000; ++i) s += "<span>"; return s; }(),
         "Unable to parse TTML"},
        {ttml_doc("<div><p begin=\"5s\" end=\"6s\">a</p></div>"), "colon"},
    };
    for (auto const& k : cases) {
        std::string const e = quarlo_test::error_text([&] { c->Convert(k.doc.data(), k.doc.size(), ""); });
        EXPECT_NE(e.find(k.error), std::string::npos) << e;
    }
    // End tags where the parser reads no markup close no element: deep
    // nesting after them is refused all the same.
    std::string endTags;
    for (int i = 0; i < 150000; ++i) endTags += "</a>";
    std::string spans;
    for (int i = 0; i < 150000; ++i) spans += "<span>";
    for (auto const& [name, hidden] : {std::pair{"comment", "<!--" + endTags + "-->"},
                                       std::pair{"CDATA section", "<![CDATA[" + endTags + "]]>"},
                                       std::pair{"processing instruction", "<?>" + endTags + "?>"},
                                       std::pair{"doctype", "<!DOCTYPE tt [" + endTags + "]>"},
                                       std::pair{"attribute value", "<div a=\"" + endTags + "\">"}}) {
        std::string const doc = "<tt><body><div>" + hidden + spans;
        EXPECT_NE(quarlo_test::error_text([&] { c->Convert(doc.data(), doc.size(), ""); }).find("Unable to parse TTML"),
                  std::string::npos)
            << name;
    }
    EXPECT_NE(quarlo_test::error_text([&] { c->Convert("/nonexistent/x.ttml", ""); }).find("Unable to open TTML file"),
              std::string::npos);
    EXPECT_GE(c->NumTracks(), 1);
    EXPECT_EQ(c->GetNextPts_Text(0), 1000);
    // Not zero-terminated input is copied before the in-place parse.
    std::vector<char> unterminated(good.begin(), good.end());
    c->Convert(unterminated.data(), unterminated.size(), "");
    EXPECT_EQ(c->GetNextPts_608(c->NumTracks() - 1), 1000);
}

TEST(TTMLConvertTest, FfmpegDocumentsRoundTripThroughRendererAndFfmpeg) {
    captions_test::Scratch dir;
    std::string const srt = dir.path("in.srt"), ttml = dir.path("in.ttml"), scc = dir.path("out.scc");
    std::ofstream(srt) << "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:04,000 --> 00:00:05,000\nWorld\n";
    std::string log;
    ASSERT_EQ(runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", srt, "-f", "ttml", ttml}, &log), 0) << log;
    auto c = quarlo::create_ttml_converter(0, 0);
    c->Convert(ttml.c_str(), "");
    ASSERT_EQ(c->NumTracks(), 1);
    auto packets = ttml_all608(*c, 0);
    ASSERT_FALSE(packets.empty());

    quarlo::Cea608Renderer r;
    ttml_write_scc(packets, scc, r);
    auto const& cues = r.captions(1);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues.front().to_text(), "Hello\n");
    EXPECT_NEAR(quarlo::seconds(cues.front().start), 1.0, 0.5);
    EXPECT_EQ(cues.back().to_text(), "World\n");
    EXPECT_NEAR(quarlo::seconds(cues.back().start), 4.0, 0.5);

    std::vector<captions_test::Packet> decoded;
    std::string vtt;
    ASSERT_EQ(runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", scc, "-f", "webvtt", "-"}, &vtt), 0) << vtt;
    size_t const hello = vtt.find("Hello"), world = vtt.find("World");
    EXPECT_NE(hello, std::string::npos) << vtt;
    EXPECT_NE(world, std::string::npos) << vtt;
    EXPECT_LT(hello, world);
}

// A mid-row code takes a column on screen like a space, the one that
// restores plain text after an italic span as much as the italic one: rows
// placed against the right edge must leave room for it, or a decoder drops
// their last character at the 32nd column.
TEST(TTMLConvertTest, StyleChangesKeepRowsWithinThirtyTwoColumns) {
    struct Case {
        char const* name;
        std::string p;
        std::string row;  // the row's end as ffmpeg decodes it
        std::vector<std::string> screen;  // the rows libzvbi shows
    };
    std::vector<Case> const cases = {
        {"second line after a break",
         "<p begin=\"00:00:01.000\" end=\"00:00:03.000\" tts:origin=\"20c 0c\">ABCDEFGHIJKLMNOPQRST<br/>"
         "<span tts:fontStyle=\"italic\">abc</span>defghijklmnopqrstuv9</p>",
         "defghijklmnopqrstuv9",
         {"            ABCDEFGHIJKLMNOPQRST  ", "         abc defghijklmnopqrstuv9 "}},
        {"two italic spans in one row",
         "<p begin=\"00:00:01.000\" end=\"00:00:03.000\" tts:origin=\"5c 0c\">"
         "<span tts:fontStyle=\"italic\">ab</span>cdefghij<span tts:fontStyle=\"italic\">kl</span>mnopqrstuvwxyz9</p>",
         "mnopqrstuvwxyz9",
         {"  ab cdefghij kl mnopqrstuvwxyz9  "}},
    };
    captions_test::Scratch dir;
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = ttml_convert(ttml_doc("<div>" + k.p + "</div>"));
        ASSERT_EQ(c->NumTracks(), 1);
        auto packets = ttml_all608(*c, 0);
        ASSERT_FALSE(packets.empty());
        std::string const scc = dir.path("style.scc");
        quarlo::Cea608Renderer r;
        ttml_write_scc(packets, scc, r);
        std::string out;
        ASSERT_EQ(runCommand("ffmpeg -nostdin -v warning -i '" + scc + "' -f webvtt - 2>&1", &out), 0) << out;
        EXPECT_EQ(out.find("exceeding screen width"), std::string::npos) << out;
        EXPECT_NE(out.find(k.row + "\n"), std::string::npos) << out;
        // libzvbi's page pads the 32 columns with a blank cell either side.
        std::vector<std::string> shown;
        for (auto const& row : ttml_zvbi_screen(packets)) {
            if (row.find_first_not_of(' ') != std::string::npos) shown.push_back(row);
        }
        EXPECT_EQ(shown, k.screen);
    }
}
