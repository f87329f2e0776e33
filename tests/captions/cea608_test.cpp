// CEA-608 decoding: control codes and their repeats, pop-on, roll-up and
// paint-on memories, PACs, tab offsets, mid-row and background codes, the
// character sets, the bounds of the 15 x 32 cells, and every byte pair.
#include "captions/cea608.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using quarlo::Time;
using quarlo::cea608::BackgroundColor;
using quarlo::cea608::ForegroundColor;

namespace {

unsigned char with_parity(unsigned char b) {
    b &= 0x7f;
    return __builtin_parity(b) ? b : static_cast<unsigned char>(b | 0x80);
}

struct Shot {
    int channel;
    CaptionScreen screen;
};

// Keeps every displayed screen the channels report.
struct Recorder {
    std::vector<Shot> shots;
    static void callback(int channel, CaptionScreen const& displayed, void* data) {
        static_cast<Recorder*>(data)->shots.push_back(Shot{channel, displayed});
    }
};

// Codes of a CEA-608 control pair for channel 1 (0x14 / 0x17 family).
enum : unsigned char {
    RCL = 0x20,
    BS = 0x21,
    DER = 0x24,
    RU2 = 0x25,
    RU3 = 0x26,
    RU4 = 0x27,
    FON = 0x28,
    RDC = 0x29,
    TR = 0x2a,
    RTD = 0x2b,
    EDM = 0x2c,
    CR = 0x2d,
    ENM = 0x2e,
    EOC = 0x2f,
};

// The PAC pair of a 1-based row with attribute bits 0..0x1F.
BytePair pac(int channel, int row, int attr) {
    for (int i = 0; i < 8; ++i) {
        unsigned char const first = static_cast<unsigned char>(0x10 + i + (channel == 2 ? 8 : 0));
        if (RowsLowCh1[i] == row) return BytePair{first, static_cast<unsigned char>(0x40 + attr)};
        if (RowsHighCh1[i] == row) return BytePair{first, static_cast<unsigned char>(0x60 + attr)};
    }
    ADD_FAILURE() << "no PAC for row " << row;
    return BytePair{};
}

class Decoder {
public:
    explicit Decoder(int field = 1) : proc(field, &Recorder::callback, &rec) {}

    // Sends a pair without parity; parity is added.
    void send(unsigned char a, unsigned char b) {
        proc.add_data(BytePair{with_parity(a), with_parity(b)}, now);
        now += Time(1, 30);
    }
    void send(BytePair p) { send(p.first, p.second); }
    void cmd(unsigned char code, int channel = 1) { send(channel == 1 ? 0x14 : 0x1c, code); }
    // Text as character pairs (a last odd character is padded with 0x00).
    void text(std::string const& s) {
        for (size_t i = 0; i < s.size(); i += 2) {
            send(static_cast<unsigned char>(s[i]), i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0);
        }
    }
    CaptionScreen const& displayed(int channel = 1) { return proc.channel(channel).displayed(); }
    CaptionScreen& write_screen(int channel = 1) { return proc.channel(channel).write_screen(); }
    std::string last_row(int index) const { return rec.shots.back().screen.row(index).text(); }

    Recorder rec;
    Cea608FieldProcessor proc;
    Time now{0};
};

std::string thrown_by(Decoder& d, unsigned char a, unsigned char b) {
    try {
        d.send(a, b);
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Cea608FieldProcessorTest, RepeatedControlPairsRunOnce) {
    struct Case {
        char const* name;
        std::vector<BytePair> pairs;
        size_t callbacks;
    } const cases[] = {
        {"BS BS", {{0x14, BS}, {0x14, BS}}, 1},
        {"BS BS BS", {{0x14, BS}, {0x14, BS}, {0x14, BS}}, 2},
        {"BS BS BS BS", {{0x14, BS}, {0x14, BS}, {0x14, BS}, {0x14, BS}}, 2},
        {"EDM, a character, EDM", {{0x14, EDM}, {'x', 0}, {0x14, EDM}}, 2},
        {"EDM on both channels", {{0x14, EDM}, {0x1c, EDM}}, 2},
        {"EDM, padding, EDM", {{0x14, EDM}, {0, 0}, {0x14, EDM}}, 1},
        {"EDM, bad parity, EDM", {{0x14, EDM}, {0xff, 0xff}, {0x14, EDM}}, 1},
    };
    for (auto const& c : cases) {
        Decoder d;
        for (auto const& p : c.pairs) {
            // The bad-parity pair goes out raw.
            if (p.first & 0x80) {
                d.proc.add_data(p, d.now);
            } else {
                d.send(p);
            }
        }
        EXPECT_EQ(d.rec.shots.size(), c.callbacks) << c.name;
    }

    Decoder d;
    d.cmd(RCL);
    d.cmd(RCL);
    EXPECT_EQ(d.proc.channel(1).mode().get(), CaptionMode::PopOn);
    d.text("AB");
    EXPECT_EQ(d.displayed().row(14).text(), "") << "pop-on writes off screen";
    EXPECT_EQ(d.proc.channel(1).non_displayed().row(14).text(), "AB");
}

TEST(Cea608FieldProcessorTest, PopOnShowsTheMemoryAtEndOfCaption) {
    Decoder d;
    d.cmd(RCL);
    d.cmd(ENM);
    d.send(pac(1, 15, 0));
    d.text("HI");
    EXPECT_TRUE(d.rec.shots.empty()) << "nothing shown before EOC";
    d.cmd(EOC);
    ASSERT_EQ(d.rec.shots.size(), 1u);
    EXPECT_EQ(d.rec.shots.back().channel, 1);
    EXPECT_EQ(d.last_row(14), "HI");
    for (int r = 0; r < 14; ++r) EXPECT_EQ(d.last_row(r), "") << r;

    d.send(pac(1, 15, 0));  // not a control code: the next EOC is no repeat
    d.cmd(EOC);
    ASSERT_EQ(d.rec.shots.size(), 2u);
    EXPECT_EQ(d.last_row(14), "") << "the second EOC swaps back";
    EXPECT_EQ(d.proc.channel(1).non_displayed().row(14).text(), "HI");

    d.cmd(EDM);
    EXPECT_EQ(d.rec.shots.size(), 3u);
}

TEST(Cea608FieldProcessorTest, RollUpMovesRowsUpAtCarriageReturn) {
    Decoder d;
    d.cmd(RU2);
    d.send(pac(1, 15, 0));
    d.text("A");
    ASSERT_EQ(d.rec.shots.size(), 1u) << "roll-up characters show at once";
    EXPECT_EQ(d.last_row(14), "A");
    d.cmd(CR);
    EXPECT_EQ(d.last_row(13), "A");
    EXPECT_EQ(d.last_row(14), "");
    d.text("B");
    EXPECT_EQ(d.last_row(13), "A");
    EXPECT_EQ(d.last_row(14), "B");
    d.text("-");
    d.cmd(CR);
    d.text("C");
    EXPECT_EQ(d.last_row(12), "") << "only two rows roll";
    EXPECT_EQ(d.last_row(13), "B-");
    EXPECT_EQ(d.last_row(14), "C");

    // PACs keep the base row low enough for the window.
    struct Case {
        unsigned char ru;
        int row;
        int index;
    } const cases[] = {{RU3, 5, 4}, {RU3, 2, 2}, {RU3, 3, 2}, {RU4, 1, 3}, {RU2, 15, 14}};
    for (auto const& c : cases) {
        Decoder r;
        r.cmd(c.ru);
        r.send(pac(1, c.row, 0));
        EXPECT_EQ(r.write_screen().current_row(), c.index) << "RU" << (c.ru - 0x23) << " row " << c.row;
    }

    // Changing to roll-up clears the display; a carriage return at the top window row stays inside.
    Decoder top;
    top.cmd(RDC);
    top.send(pac(1, 1, 0));
    top.text("P");
    top.cmd(RU4);
    EXPECT_EQ(top.displayed().row(0).text(), "");
    top.send(pac(1, 1, 0));
    top.text("Q");
    top.cmd(CR);
    EXPECT_EQ(top.displayed().row(2).text(), "Q");

    // A window that grows while the base row is near the top rolls only the rows above it.
    Decoder grow;
    grow.cmd(RU2);
    grow.send(pac(1, 1, 0));  // held at index 1
    grow.text("G");
    grow.cmd(RU4);
    grow.cmd(CR);
    EXPECT_EQ(grow.displayed().row(0).text(), "G");
    EXPECT_EQ(grow.displayed().row(1).text(), "");
    EXPECT_EQ(grow.write_screen().current_row(), 1);
}

TEST(Cea608FieldProcessorTest, PaintOnAndTextModesWriteTheDisplay) {
    Decoder d;
    d.cmd(RCL);
    d.send(pac(1, 15, 0));
    d.text("hidden");
    d.cmd(RDC);
    d.send(pac(1, 3, 0));
    d.text("Paint");
    EXPECT_EQ(d.last_row(2), "Paint");
    d.cmd(BS);
    EXPECT_EQ(d.last_row(2), "Pain");
    d.send(pac(1, 3, 0x10 + 2));  // row 3, indent 4
    d.cmd(DER);
    EXPECT_EQ(d.last_row(2), "Pain") << "DER clears from column 4";
    d.send(pac(1, 3, 0x10));  // indent 0
    d.text("-");
    d.cmd(DER);
    EXPECT_EQ(d.last_row(2), "-");

    size_t const shots = d.rec.shots.size();
    d.cmd(TR);
    d.text("text");
    d.cmd(BS);
    EXPECT_EQ(d.rec.shots.size(), shots) << "text mode neither shows characters nor backs up";
    EXPECT_EQ(d.displayed().row(14).text(), "text");
}

TEST(Cea608FieldProcessorTest, IndentsTabsAndCursorBounds) {
    Decoder d;
    d.cmd(RDC);
    d.send(0x14, 0x54);  // row 14, indent 8
    EXPECT_EQ(d.write_screen().current_row(), 13);
    EXPECT_EQ(d.write_screen().current().cursor(), 8);
    d.send(0x17, 0x22);  // TO2
    EXPECT_EQ(d.write_screen().current().cursor(), 10);
    d.text("x");
    EXPECT_EQ(d.displayed().row(13).text(), "          x");

    d.send(0x14, 0x5e);  // indent 28
    d.send(0x17, 0x23);  // TO3
    EXPECT_EQ(d.write_screen().current().cursor(), 31);

    // A tab without an indent in the last PAC is rejected.
    Decoder no;
    no.cmd(RDC);
    EXPECT_EQ(thrown_by(no, 0x17, 0x21), "optional value is not ready");
    no.send(pac(1, 15, 2));  // green, no indent
    EXPECT_EQ(thrown_by(no, 0x17, 0x21), "optional value is not ready");
    EXPECT_EQ(no.write_screen().current().cursor(), 0);

    // Backspace at column 0 and the 33rd character stay inside the row.
    Decoder row;
    row.cmd(RDC);
    row.send(pac(1, 15, 0));
    row.cmd(BS);
    EXPECT_EQ(row.write_screen().current().cursor(), 0);
    row.text("0123456789abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(row.displayed().row(14).text(), "0123456789abcdefghijklmnopqrstuv");
    EXPECT_EQ(row.write_screen().current().cursor(), 32);
    row.send(0x12, 0x20);  // extended character at the end replaces the last one
    EXPECT_EQ(row.displayed().row(14).text(), "0123456789abcdefghijklmnopqrstuÁ");
}

TEST(Cea608FieldProcessorTest, CharacterSets) {
    struct Case {
        char const* name;
        std::vector<BytePair> pairs;
        char const* text;
    } const cases[] = {
        {"music note", {{0x11, 0x37}}, "♪"},
        {"extended replaces the fallback", {{'E', 0}, {0x12, 0x20}}, "Á"},
        {"channel 2 codes count as channel 1", {{'a', 0}, {0x1a, 0x3e}}, "«"},
        {"Portuguese and Danish", {{'A', 'x'}, {0x13, 0x20}, {'o', 0}, {0x13, 0x3b}}, "AÃø"},
        {"basic set differs from ASCII", {{'*', 0x5c}, {0x5e, 0x5f}, {0x60, 0x7b}, {0x7c, 0x7d}, {0x7e, 0x7f}},
         "áéíóúç÷Ññ\u2588"},
        {"transparent space", {{'a', 0}, {0x11, 0x39}, {'b', 0}}, "a b"},
        {"specials", {{0x11, 0x30}, {0x11, 0x34}, {0x11, 0x3f}}, "®™û"},
        {"second byte below 0x20 is no character", {{'a', 0x0a}, {'b', 0x0d}}, "ab"},
    };
    for (auto const& c : cases) {
        Decoder d;
        d.cmd(RDC);
        d.send(pac(1, 15, 0));
        for (auto const& p : c.pairs) d.send(p);
        EXPECT_EQ(d.displayed().row(14).text(), c.text) << c.name;
    }
    EXPECT_STREQ(byte_to_utf8[0x98], "*");
    EXPECT_STREQ(byte_to_utf8[0xc7], "\u2503");
    EXPECT_STREQ(byte_to_utf8[0xcf], "\u251b");
    EXPECT_EQ(byte_to_utf8[0xd7][0], '\xd7');
}

TEST(Cea608FieldProcessorTest, PensFromPacsMidRowAndBackgroundCodes) {
    Decoder d;
    d.cmd(RDC);
    d.send(pac(1, 15, 0x09));  // red underlined
    d.text("R");
    d.send(0x11, 0x2e);  // mid-row: white italics, shown as a space in that pen
    d.send(0x11, 0x2e);  // its repeat: nothing
    d.text("i ");
    d.send(0x10, 0x25);  // background semi-transparent blue, over the space sent before it
    d.text("b ");
    d.send(0x17, 0x2f);  // black foreground, underlined
    d.text("k");
    d.cmd(FON);
    d.text("f");
    auto const& row = d.displayed().row(14);
    EXPECT_EQ(row.text(), "R i b kf");
    auto const pen = [&](int col) { return row.cell(col).pen; };
    EXPECT_EQ(pen(0).color, ForegroundColor::Red);
    EXPECT_TRUE(pen(0).underline);
    for (int col : {1, 2}) {
        EXPECT_EQ(pen(col).color, ForegroundColor::White) << col;
        EXPECT_TRUE(pen(col).italics) << col;
        EXPECT_FALSE(pen(col).underline) << col;
    }
    EXPECT_EQ(pen(3).background, BackgroundColor::SemiBlue);
    EXPECT_EQ(pen(4).background, BackgroundColor::SemiBlue);
    EXPECT_TRUE(row.cell(3).is_used()) << "a space on blue is used";
    EXPECT_FALSE(row.cell(20).is_used());
    EXPECT_EQ(pen(6).color, ForegroundColor::Black);
    EXPECT_TRUE(pen(6).underline);
    EXPECT_FALSE(pen(6).flash);
    EXPECT_TRUE(pen(7).flash);

    // A mid-row code of the other channel, or before any channel, is rejected.
    EXPECT_EQ(thrown_by(d, 0x19, 0x2e), "Mismatch channel in midrow parsing");
    EXPECT_EQ(row.text(), "R i b kf");
    Decoder none;
    EXPECT_EQ(thrown_by(none, 0x11, 0x20), "Mismatch channel in midrow parsing");

    // A mid-row code sent again after other pairs writes another space.
    Decoder again;
    again.cmd(RDC);
    again.send(pac(1, 15, 0));
    for (char const* word : {"a", "b", "c"}) {
        again.text(word);
        again.send(0x11, 0x28);
    }
    EXPECT_EQ(again.displayed().row(14).text(), "a b c");

    // An indent PAC keeps the colour written just left of the indent.
    Decoder in;
    in.cmd(RDC);
    in.send(pac(1, 15, 0x08));  // red
    in.text("RRRR");
    in.send(0x11, 0x20);  // mid-row white: a space at 4
    in.text("w");
    in.send(pac(1, 15, 0x12));  // indent 4: cell 3 is red
    in.text("x");
    in.send(pac(1, 15, 0x14));  // indent 8: cell 7 is blank white
    in.text("y");
    auto const& r = in.displayed().row(14);
    EXPECT_EQ(r.text(), "RRRRxw  y");
    EXPECT_EQ(r.cell(4).pen.color, ForegroundColor::Red);
    EXPECT_EQ(r.cell(8).pen.color, ForegroundColor::White);
    EXPECT_EQ(r.cell(8).pen.background, BackgroundColor::Black);
}

TEST(Cea608FieldProcessorTest, ChannelsAndIgnoredPairs) {
    // Channel 2 commands reach channel 2's callback; characters follow the last channel.
    Decoder d;
    d.text("dropped");
    EXPECT_EQ(d.displayed().row(14).text(), "") << "no channel selected yet";
    d.cmd(RDC, 2);
    d.send(pac(2, 15, 0));
    d.text("two");
    ASSERT_FALSE(d.rec.shots.empty());
    EXPECT_EQ(d.rec.shots.back().channel, 2);
    EXPECT_EQ(d.displayed(2).row(14).text(), "two");
    EXPECT_EQ(d.displayed(1).row(14).text(), "");
    EXPECT_EQ(d.proc.current_channel().get(), 2);

    // Field 2 has no control codes at 0x15 and 0x1D.
    Decoder f2(2);
    f2.cmd(RCL);
    f2.send(pac(1, 15, 0));
    f2.text("HI");
    f2.cmd(EOC);
    size_t const shots = f2.rec.shots.size();
    for (unsigned char a : {0x15, 0x1d}) {
        for (unsigned char b = 0x20; b <= 0x2f; ++b) f2.send(a, b);
    }
    EXPECT_EQ(f2.rec.shots.size(), shots);
    EXPECT_EQ(f2.displayed().row(14).text(), "HI");
    EXPECT_EQ(f2.proc.field(), 2);

    // Pairs with a byte of even parity are dropped whole.
    Decoder p;
    p.cmd(RDC);
    p.send(pac(1, 15, 0));
    p.proc.add_data(BytePair{'A', with_parity('B')}, p.now);
    p.proc.add_data(BytePair{with_parity('C'), with_parity('D')}, Time(5));
    EXPECT_EQ(p.displayed().row(14).text(), "CD");
    EXPECT_EQ(p.proc.time(), Time(5));
}

// Every byte pair after every mode command, into
// empty and full memories of both channels: the decoder stays inside its
// cells (AddressSanitizer watches) and keeps its cursors and rows in range.
TEST(Cea608SweepTest, EveryPairAfterEveryModeStaysInsideTheScreens) {
    size_t callbacks = 0;
    auto const count = [](int, CaptionScreen const& s, void* data) {
        ++*static_cast<size_t*>(data);
        (void)s.row(14);
    };
    auto const check = [](Cea608FieldProcessor& p) {
        for (int ch = 1; ch <= 2; ++ch) {
            Cea608Channel& c = p.channel(ch);
            for (CaptionScreen const* s : {&c.displayed(), &c.non_displayed()}) {
                ASSERT_GE(s->current_row(), 0);
                ASSERT_LT(s->current_row(), CaptionScreen::kRows);
                for (auto const& r : s->rows()) {
                    ASSERT_GE(r.cursor(), 0);
                    ASSERT_LE(r.cursor(), Row::kColumns);
                }
            }
        }
    };
    auto const send = [](Cea608FieldProcessor& p, unsigned char a, unsigned char b) {
        try {
            p.add_data(BytePair{a, b}, Time(0));
        } catch (std::runtime_error const&) {
            // mid-row code of the other channel, tab without indent
        }
    };
    for (int field : {1, 2}) {
        for (unsigned char mode : {RCL, RU2, RU3, RU4, RDC, TR, RTD}) {
            for (bool full : {false, true}) {
                Cea608FieldProcessor base(field, count, &callbacks);
                for (int ch = 1; ch <= 2; ++ch) {
                    unsigned char const ctl = ch == 1 ? 0x14 : 0x1c;
                    send(base, with_parity(ctl), with_parity(mode));
                    if (!full) continue;
                    for (int pass = 0; pass < 2; ++pass) {
                        for (int row = 1; row <= 15; ++row) {
                            BytePair const p = pac(ch, row, 0x10 + (row & 1));
                            send(base, with_parity(p.first), with_parity(p.second));
                            for (int i = 0; i < 17; ++i) send(base, with_parity('A' + i), with_parity('a' + i));
                        }
                        send(base, with_parity(ctl), with_parity(EOC));
                    }
                }
                for (int a = 0; a < 256; ++a) {
                    Cea608FieldProcessor p = base;
                    for (int b = 0; b < 256; ++b) {
                        auto const ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
                        send(p, ua, ub);
                        // A pair that passed the parity check is followed by
                        // characters, which go wherever it left the cursor.
                        if (ua == with_parity(ua) && ub == with_parity(ub)) send(p, with_parity('#'), with_parity(0x7f));
                    }
                    check(p);
                    if (HasFatalFailure()) {
                        FAIL() << "field " << field << " mode " << int(mode) << " full " << full << " first " << a;
                    }
                }
            }
        }
    }
    EXPECT_GT(callbacks, 0u);
}
