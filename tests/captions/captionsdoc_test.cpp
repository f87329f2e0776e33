// Caption documents: one TTML document with a division per channel and one
// SubRip file per channel, checked byte for byte and read back by xmllint and
// ffmpeg's srt demuxer.
#include "captions/captionsdoc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "captions_test_support.h"
#include "graph/graph.h"
#include "support/test_support.h"

namespace {

// A graph without components that keeps the string settings it is given.
class SettingsGraph : public Graph {
public:
    SettingsGraph() : Graph("captionsdoc test") {}
    void BuildGraph() override {}
    void SetStr(char const* key, char const* value) override { settings.emplace_back(key, value); }
    // A list and not a map, since the same key comes once per written file and the order of the
    // calls is checked too.
    std::vector<std::pair<std::string, std::string>> settings;
};

unsigned char par(unsigned char b) {
    b &= 0x7f;
    return __builtin_parity(b) ? b : static_cast<unsigned char>(b | 0x80);
}

// Clock ticks per second of the times given to append608: 10 s is sent as 480000 and must come out
// as 00:00:10.000.
constexpr long long kTicks = 48000;

// Pop-on text on one field and data channel (1 or 2), shown at `at` seconds.
void show(CaptionsDoc& doc, unsigned char field, int channel, double at, std::string const& text) {
    auto const pts = static_cast<long long>(at * kTicks);
    // The data channel is one bit (0x08) of the control code. The field is not in the code at all,
    // so it goes to append608 apart.
    unsigned char const ctl = channel == 1 ? 0x14 : 0x1c;
    auto const send = [&](unsigned char a, unsigned char b) { doc.append608(field, pts, par(a), par(b)); };
    send(ctl, 0x20);  // RCL
    // Clears the hidden memory, so that nothing left from an earlier caption shows up with the new
    // text.
    send(ctl, 0x2e);  // ENM
    send(ctl, 0x60);  // row 15
    // Two characters go in each pair. An odd length is filled up with 0, sent as 0x80: "CC4"
    // becomes "CC" and "4" with padding.
    for (size_t i = 0; i < text.size(); i += 2) {
        send(static_cast<unsigned char>(text[i]), i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0);
    }
    // The text was loaded off screen; this swap shows it at once, so the cue starts at `at` with
    // its whole text.
    send(ctl, 0x2f);  // EOC
}

// Blanks the shown screen of one data channel (EDM), which ends its cue at `at`.
void erase(CaptionsDoc& doc, unsigned char field, int channel, double at) {
    doc.append608(field, static_cast<long long>(at * kTicks), par(channel == 1 ? 0x14 : 0x1c), par(0x2c));
}

// Padding: only moves the field's clock.
void idle(CaptionsDoc& doc, unsigned char field, double at) {
    doc.append608(field, static_cast<long long>(at * kTicks), 0x80, 0x80);
}

// The tests compare whole files with this text, so each blank and line break in it counts.
std::string const kHead =
    "<tt xml:lang=\"en\" xmlns=\"http://www.w3.org/ns/ttml\">\n    <head>\n        <metadata/>\n"
    "        <styling/>\n        <layout/>\n    </head>\n    <body>\n";
std::string const kFoot = "    </body>\n</tt>\n\n";

class CaptionsDocTest : public quarlo_test::LogCaptureTest {
protected:
    captions_test::Scratch dir;
    SettingsGraph graph;
};

}  // namespace

TEST_F(CaptionsDocTest, OnlyTheFirstChannelGivesOneDivisionAndOneSubRipFile) {
    CaptionsDoc doc;
    show(doc, 0, 1, 10, "HI");
    erase(doc, 0, 1, 13);
    show(doc, 0, 1, 14, "BYE & <more>");
    // The open cue takes its end from this pair, 16 s, in both files.
    idle(doc, 0, 16);  // the stream ends with BYE still shown

    std::string const ttml = dir.path("doc.ttml");
    ASSERT_TRUE(doc.writeTTML(graph, ttml.c_str()));
    EXPECT_EQ(captions_test::read_text(ttml),
              kHead +
                  "   <div xml:lang=\"cc1\">\n"
                  "<p xml:id=\"Caption1\" begin=\"00:00:10.000\" end=\"00:00:13.000\">HI</p>\n"
                  "<p xml:id=\"Caption2\" begin=\"00:00:14.000\" end=\"00:00:16.000\">BYE &amp; &lt;more&gt;</p>\n"
                  "    </div>\n" +
                  kFoot);
    EXPECT_EQ(kHead.size(), 144u);

    std::string const prefix = dir.path("out_");
    // Writing the first file must leave the cues in the document, the still open one included,
    // because this call needs them again.
    ASSERT_TRUE(doc.writeSRT(graph, prefix.c_str()));
    // SubRip output has a byte order mark, CRLF line ends and a comma before the milliseconds.
    // Only the angle brackets are escaped here; the ampersand stays bare, unlike in the TTML.
    EXPECT_EQ(captions_test::read_text(prefix + "cc1.srt"),
              "\xEF\xBB\xBF"
              "1\r\n00:00:10,000 --> 00:00:13,000\r\nHI\r\n\r\n"
              "2\r\n00:00:14,000 --> 00:00:16,000\r\nBYE & &lt;more&gt;\r\n\r\n");
    EXPECT_FALSE(std::filesystem::exists(prefix + "cc2.srt"));
    EXPECT_FALSE(std::filesystem::exists(prefix + "cc3.srt"));

    using Setting = std::pair<std::string, std::string>;
    EXPECT_EQ(graph.settings, (std::vector<Setting>{{"uploadfile", ttml}, {"uploadfile", prefix + "cc1.srt"}}));

    // Real readers accept both files.
    std::string out;
    EXPECT_EQ(runCommand({"xmllint", "--noout", ttml}, &out), 0) << out;
    EXPECT_EQ(out, "");
    auto const packets = captions_test::read_packets("srt", prefix + "cc1.srt");
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_DOUBLE_EQ(packets[0].pts, 10);
    EXPECT_DOUBLE_EQ(packets[0].duration, 3);
    EXPECT_EQ(captions_test::without_cr(packets[0].text), "HI");
    EXPECT_DOUBLE_EQ(packets[1].pts, 14);
    EXPECT_DOUBLE_EQ(packets[1].duration, 2);
    // The demuxer hands over the payload undecoded, so the entities are still there.
    EXPECT_EQ(captions_test::without_cr(packets[1].text), "BYE & &lt;more&gt;");
}

TEST_F(CaptionsDocTest, ChannelsAreNumberedApartAndTheFourthIsNotWritten) {
    CaptionsDoc doc;
    // CC1 (cc 1), CC3 (cc 2), CC2 (cc 3) with two captions each; CC4 (cc 4) with one.
    struct Channel {
        unsigned char field;
        int channel;
    } const channels[] = {{0, 1}, {1, 1}, {0, 2}, {1, 2}};
    // Field 0 runs to 4 s for channel 1 and then starts again at 1 s for channel 2, so times
    // within a field step back here.
    for (auto const& c : channels) {
        std::string const name = std::to_string(c.field) + std::to_string(c.channel);
        show(doc, c.field, c.channel, 1, "one " + name + ".");
        erase(doc, c.field, c.channel, 2);
        // Skipped only after the erase: CC4 has one finished cue, so its absence below is not due
        // to a cue left open.
        if (c.field == 1 && c.channel == 2) continue;
        show(doc, c.field, c.channel, 3, "two " + name + ".");
        erase(doc, c.field, c.channel, 4);
    }
    doc.append608(2, 5 * kTicks, par(0x14), par(0x2c));  // a third field is ignored

    std::string const ttml = dir.path("all.ttml");
    ASSERT_TRUE(doc.writeTTML(graph, ttml.c_str()));
    std::string const text = captions_test::read_text(ttml);
    std::string expected = kHead;
    int id = 0;  // ids count on over the divisions: each is unique in the document
    for (auto const& [cc, name] : {std::pair{1, "01"}, {2, "11"}, {3, "02"}}) {
        expected += "   <div xml:lang=\"cc" + std::to_string(cc) + "\">\n";
        expected += "<p xml:id=\"Caption" + std::to_string(++id) + "\" begin=\"00:00:01.000\" end=\"00:00:02.000\">one " +
                    name + ".</p>\n";
        expected += "<p xml:id=\"Caption" + std::to_string(++id) + "\" begin=\"00:00:03.000\" end=\"00:00:04.000\">two " +
                    name + ".</p>\n";
        expected += "    </div>\n";
    }
    EXPECT_EQ(text, expected + kFoot);
    // xmllint reports a repeated xml:id ("ID Caption1 already defined") but still exits 0.
    std::string out;
    EXPECT_EQ(runCommand({"xmllint", "--noout", ttml}, &out), 0) << out;
    EXPECT_EQ(out, "");

    // The prefix is put before the file name as plain text, so an empty name places cc1.srt and
    // the others directly in the folder.
    ASSERT_TRUE(doc.writeSRT(graph, dir.path("").c_str()));
    for (int cc = 1; cc <= 3; ++cc) {
        std::string const srt = captions_test::read_text(dir.path("cc" + std::to_string(cc) + ".srt"));
        // The literal is split because a hex escape takes in every hex digit after it: "\xBF1"
        // would be read as one escape. Six bytes are the mark (3), the digit and CRLF.
        EXPECT_EQ(srt.substr(0, 6), "\xEF\xBB\xBF" "1\r\n") << cc;
        // Cue numbers start again at 1 in each file, while the TTML ids run on to 6.
        EXPECT_NE(srt.find("\r\n\r\n2\r\n"), std::string::npos) << cc;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path("cc4.srt")));
    // One document and three SubRip files.
    EXPECT_EQ(graph.settings.size(), 4u);
}

TEST_F(CaptionsDocTest, WithoutWrittenChannelsTheDocumentIsHeadAndEmptyBody) {
    for (bool fourthOnly : {false, true}) {
        CaptionsDoc doc;
        if (fourthOnly) {
            show(doc, 1, 2, 1, "CC4");
            erase(doc, 1, 2, 2);
        }
        // A new graph each round, or the second round would also count the first one's setting.
        SettingsGraph g;
        // Both rounds use the same path, so the second write must replace the file and not append
        // to it.
        std::string const ttml = dir.path("empty.ttml");
        ASSERT_TRUE(doc.writeTTML(g, ttml.c_str()));
        EXPECT_EQ(captions_test::read_text(ttml), kHead + kFoot);
        // Having no file to write counts as success.
        ASSERT_TRUE(doc.writeSRT(g, dir.path("none_").c_str()));
        EXPECT_EQ(g.settings.size(), 1u) << "the document only";
        std::string out;
        EXPECT_EQ(runCommand({"xmllint", "--noout", ttml}, &out), 0) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path("none_cc1.srt")));
}

TEST_F(CaptionsDocTest, UnwritablePathsFailWithoutAnnouncingAFile) {
    CaptionsDoc doc;
    // A finished cue is needed here: without one, writeSRT has nothing to open and returns true.
    show(doc, 0, 1, 1, "HI");
    erase(doc, 0, 1, 2);
    std::string const missing = dir.path("no/such/folder/doc.ttml");
    EXPECT_FALSE(doc.writeTTML(graph, missing.c_str()));
    EXPECT_TRUE(logged("unable to open file at path: " + missing));
    EXPECT_FALSE(doc.writeSRT(graph, dir.path("no/such/").c_str()));
    EXPECT_TRUE(logged("unable to open file at path: " + dir.path("no/such/cc1.srt")));
    EXPECT_TRUE(graph.settings.empty());
}
