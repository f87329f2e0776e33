/*
 * Decodes the byte pairs of one line-21 field into two data channels, each with a displayed and a
 * hidden memory. add_data checks parity, then offers the pair to the command, mid-row, PAC and
 * background parsers in turn; the first to accept it ends the search, and what is left is read as
 * characters. Commands and PACs select the current channel, which characters then go to, so text
 * ahead of them is dropped. The channel's mode decides which memory is written. Control codes
 * arrive twice, so the last one is remembered between pairs.
 */
#include "captions/cea608.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/exception.h"
#include "core/utils.h"

using quarlo::Optional;
using quarlo::cea608::BackgroundColor;
using quarlo::cea608::ForegroundColor;

// ---- Tables ----------------------------------------------------------------

namespace {

struct Singles {
    char s[256][2];
};

constexpr Singles make_singles() {
    Singles r{};
    for (int i = 0; i < 256; ++i) {
        r.s[i][0] = static_cast<char>(i);
        r.s[i][1] = 0;
    }
    return r;
}

// Every code as a one-byte text; the table points here where no character replaces it.
constexpr Singles kSingles = make_singles();

// First points every code at its one-byte text, then replaces those with another glyph, so no
// entry is left null.
constexpr ByteToUtf8 make_byte_to_utf8() {
    ByteToUtf8 t{};
    for (int i = 0; i < 256; ++i) t.glyphs[i] = kSingles.s[i];

    // Where the basic set differs from ASCII.
    t.glyphs[0x2A] = "á";
    t.glyphs[0x5C] = "é";
    t.glyphs[0x5E] = "í";
    t.glyphs[0x5F] = "ó";
    t.glyphs[0x60] = "ú";
    t.glyphs[0x7B] = "ç";
    t.glyphs[0x7C] = "÷";
    t.glyphs[0x7D] = "Ñ";
    t.glyphs[0x7E] = "ñ";
    t.glyphs[0x7F] = "\u2588";

    // The position in this list is the code minus 0x80, so adding or dropping an entry shifts
    // every glyph after it. The pair 11 37 becomes 0x50 + 0x37 = 0x87 in parse_char and finds
    // entry 7, the music note.
    char const* const extended[0x50] = {
        // 0x80: special characters (0x89 is the transparent space)
        "®", "°", "½", "¿", "™", "¢", "£", "♪", "à", " ", "è", "â", "ê", "î", "ô", "û",
        // 0x90: Spanish, miscellaneous
        "Á", "É", "Ó", "Ú", "Ü", "ü", "\u2018", "¡", "*", "\u2019", "\u2501", "©", "\u2120", "\u2022", "\u201C",
        "\u201D",
        // 0xA0: French
        "À", "Â", "Ç", "È", "Ê", "Ë", "ë", "Î", "Ï", "ï", "Ô", "Ù", "ù", "Û", "«", "»",
        // 0xB0: Portuguese
        "Ã", "ã", "Í", "Ì", "ì", "Ò", "ò", "Õ", "õ", "{", "}", "\\", "^", "_", "|", "\u223C",
        // 0xC0: German, Danish
        "Ä", "ä", "Ö", "ö", "ß", "¥", "¤", "\u2503", "Å", "å", "Ø", "ø", "\u250F", "\u2513", "\u2517", "\u251B"};
    for (int i = 0; i < 0x50; ++i) t.glyphs[0x80 + i] = extended[i];
    return t;
}

// Parity of each nibble: a byte has odd parity when its two nibbles differ.
constexpr unsigned char PARITY_CHECK_TABLE[16] = {0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};

// For 0x94 the nibbles are 9 (two bits set, entry 0) and 4 (one bit set, entry 1). They differ, so
// the byte with its three set bits has odd parity.
bool odd_parity(unsigned char b) { return PARITY_CHECK_TABLE[b & 0x0f] != PARITY_CHECK_TABLE[b >> 4]; }

int clamp_column(int column) { return std::clamp(column, 0, Row::kColumns); }

}  // namespace

// constinit has the table filled before any code runs. Utf8Char takes its default glyph from here,
// so rows built while globals are still being initialised get a valid pointer.
constinit ByteToUtf8 const byte_to_utf8 = make_byte_to_utf8();

int const RowsLowCh1[8] = {11, 1, 3, 12, 14, 5, 7, 9};
int const RowsHighCh1[8] = {0, 2, 4, 13, 15, 6, 8, 10};
int const RowsLowCh2[8] = {11, 1, 3, 12, 14, 5, 7, 9};
int const RowsHighCh2[8] = {0, 2, 4, 13, 15, 6, 8, 10};

BackgroundColor const background_colors[8] = {BackgroundColor::White, BackgroundColor::Green,  BackgroundColor::Blue,
                                              BackgroundColor::Cyan,  BackgroundColor::Red,    BackgroundColor::Yellow,
                                              BackgroundColor::Magenta, BackgroundColor::Black};

// ---- Cells and rows ------------------------------------------------------------
//
// Every index below is held within the cells by the decoding rules; the writes
// still go through at(), so a slip raises std::out_of_range instead of
// writing into the neighbouring cursor and pen.

bool Utf8Char::is_used() const { return std::strcmp(glyph, " ") != 0 || pen != quarlo::cea608::PenState(); }

void Row::clear() {
    cells_.fill(Utf8Char());
    cursor_ = 0;
    pen_ = quarlo::cea608::PenState();
}

void Row::clear_from_pos(int column) {
    for (int i = clamp_column(column); i < kColumns; ++i) cells_.at(static_cast<size_t>(i)) = Utf8Char();
}

void Row::back_space() {
    // A full row has cursor 32, so backing up lands on cell 31, the last one. At column 0 the
    // cursor stays and cell 0 is blanked.
    cursor_ = std::max(cursor_ - 1, 0);
    int const at = std::min(cursor_, kColumns - 1);
    cells_.at(static_cast<size_t>(at)) = Utf8Char{byte_to_utf8[0x20], pen_};
}

void Row::setPen(Optional<ForegroundColor> color, Optional<bool> underline, Optional<bool> italics,
                 Optional<BackgroundColor> background, Optional<bool> flash) {
    if (!color.empty()) pen_.color = color.get();
    if (!underline.empty()) pen_.underline = underline.get();
    if (!italics.empty()) pen_.italics = italics.get();
    if (!background.empty()) pen_.background = background.get();
    if (!flash.empty()) pen_.flash = flash.get();
}

void Row::insert_char(unsigned char code) {
    // An extended character arrives after a basic substitute for it. With the substitute in cell 4
    // and the cursor at 5, the step back puts the character into cell 4 and ends at 5 again; on a
    // full row it replaces cell 31.
    if (code >= 0x90) back_space();
    if (cursor_ < kColumns) {
        cells_.at(static_cast<size_t>(cursor_)) = Utf8Char{byte_to_utf8[code], pen_};
        cursor_ = clamp_column(cursor_ + 1);
    }
}

void Row::set_cursor(int column) { cursor_ = clamp_column(column); }

std::string Row::text() const {
    std::string out;
    for (auto const& c : cells_) out += c.glyph;
    return quarlo::trim_tail(out);
}

// ---- Screens -------------------------------------------------------------------

void CaptionScreen::reset() {
    for (auto& r : rows_) r.clear();
    pac_ = PacData();
    current_row_ = kRows - 1;
}

void CaptionScreen::roll_up() {
    if (roll_up_rows_.empty()) return;
    roll_up(roll_up_rows_.get());
}

void CaptionScreen::roll_up(int rows) {
    int const r = current_row_;
    // With current row 14 and three rows, row 13 is copied to 12, then 14 to 13. The loop must
    // count up, so that each row is read before it is overwritten. Near the top the start is held
    // at row 0.
    for (int i = std::max(r + 1 - rows, 0); i < r; ++i) rows_.at(static_cast<size_t>(i)) = rows_.at(static_cast<size_t>(i + 1));
    rows_.at(static_cast<size_t>(r)).clear();
}

void CaptionScreen::set_pac(PacData const& pac) {
    pac_ = pac;
    if (!pac.row.empty()) {
        int row = pac.row.get();
        // A roll-up window needs its rows above the base row.
        if (!roll_up_rows_.empty() && row < roll_up_rows_.get()) row = roll_up_rows_.get();
        // PAC rows count from 1, the array from 0. Row 2 in a three-row window was raised to 3
        // above and gives index 2, so the window covers rows 0 to 2.
        current_row_ = std::clamp(row - 1, 0, kRows - 1);
    }
    Row& r = current();
    // Indent codes carry no colour of their own, so one is taken from a cell: indent 8 reads cell
    // 7, indent 0 reads cell 0.
    if (!pac.indent.empty()) {
        int const indent = clamp_column(pac.indent.get());
        r.set_cursor(indent);
        // An indent keeps the colour written just left of it.
        pac_.color = r.cell(std::max(indent - 1, 0)).pen.color;
    }
    r.setPen(pac_.color, pac_.underline, pac_.italics, BackgroundColor::Black, false);
}

void CaptionScreen::set_bkg_data(Optional<BackgroundColor> background, Optional<ForegroundColor> foreground,
                                 Optional<bool> underline) {
    Row& r = current();
    // The attribute's space replaces the cell before the cursor: from 10 it steps back to 9,
    // writes there and ends at 10 again. At column 0 there is nothing to step over, so cell 0 is
    // written and the cursor moves to 1.
    r.back_space();
    r.setPen(foreground, underline, Optional<bool>(), background, Optional<bool>());
    r.insert_char(0x20);
}

// ---- Channels ------------------------------------------------------------------

Cea608Channel::Cea608Channel(int number, ScreenCallback callback, void* data)
    : number_(number), callback_(callback), data_(data) {}

void Cea608Channel::notify() const {
    if (callback_ != nullptr) callback_(number_, displayed_, data_);
}

void Cea608Channel::set_mode(CaptionMode mode) {
    // A mode code may be repeated in mid-caption; without this return a second roll-up code would
    // clear the lines on display.
    if (!mode_.empty() && mode_.get() == mode) return;
    mode_ = mode;
    if (mode == CaptionMode::PopOn) {
        write_displayed_ = false;
    } else {
        write_displayed_ = true;
        displayed_.reset();
    }
    // Without a row count a carriage return moves nothing, and set_pac no longer raises the row to
    // fit a window.
    if (mode != CaptionMode::RollUp) {
        displayed_.set_roll_up_rows(Optional<int>());
        non_displayed_.set_roll_up_rows(Optional<int>());
    }
}

void Cea608Channel::cc_RU(int rows) {
    write_displayed_ = true;
    set_mode(CaptionMode::RollUp);
    write_screen().set_roll_up_rows(rows);
}

void Cea608Channel::cc_BS() {
    if (!mode_.empty() && mode_.get() == CaptionMode::Text) return;
    write_screen().current().back_space();
    notify();
}

void Cea608Channel::cc_DER() {
    Row& r = write_screen().current();
    r.clear_from_pos(r.cursor());
    notify();
}

void Cea608Channel::cc_FON() {
    write_screen().current().setPen(Optional<ForegroundColor>(), Optional<bool>(), Optional<bool>(),
                                    Optional<BackgroundColor>(), true);
}

void Cea608Channel::cc_CR() {
    write_screen().roll_up();
    notify();
}

void Cea608Channel::cc_EDM() {
    displayed_.reset();
    notify();
}

void Cea608Channel::cc_ENM() { non_displayed_.reset(); }

void Cea608Channel::cc_EOC() {
    // The contents change places, so later pop-on writes still go to non_displayed_. That memory
    // now holds the old caption until cc_ENM or new text replaces it.
    if (!mode_.empty() && mode_.get() == CaptionMode::PopOn) std::swap(displayed_, non_displayed_);
    notify();
}

void Cea608Channel::cc_TO(int nr_cols) {
    QZ_ASSERT(1 <= nr_cols && nr_cols <= 3);
    CaptionScreen& s = write_screen();
    // The offset counts from the indent, not from the cursor: indent 8 and offset 2 give column
    // 10. The largest sum, 28 + 3 = 31, is still a cell.
    s.current().set_cursor(s.pac().indent.get() + nr_cols);
}

void Cea608Channel::cc_MIDROW(unsigned char second) {
    // The low bit is underline, the rest picks the style: 0x29 gives colour (0x29 - 0x20) / 2 = 4
    // with underline, while 0x2e and 0x2f mean white italics. The background is passed empty and
    // so stays.
    bool const italics = second >= 0x2e;
    auto const color = italics ? ForegroundColor::White : static_cast<ForegroundColor>((second - 0x20) / 2);
    write_screen().current().setPen(color, (second & 1) != 0, italics, Optional<BackgroundColor>(), false);
    // A mid-row code takes a cell: it shows as a space in the new pen, so
    // words on either side of a style change stay apart.
    insert_chars({0x20});
}

void Cea608Channel::insert_chars(std::list<unsigned char> const& codes) {
    Row& r = write_screen().current();
    for (unsigned char c : codes) r.insert_char(c);
    if (!mode_.empty() && (mode_.get() == CaptionMode::RollUp || mode_.get() == CaptionMode::PaintOn)) notify();
}

// ---- Field processor -----------------------------------------------------------

Cea608FieldProcessor::Cea608FieldProcessor(int field, ScreenCallback callback, void* data)
    : field_(field), ch1_(1, callback, data), ch2_(2, callback, data) {}

void Cea608FieldProcessor::add_data(BytePair pair, quarlo::Time const& time) {
    // Set before any parsing, because callbacks triggered below read this time. Even a pair that
    // is then dropped moves the clock.
    time_ = time;
    if (!odd_parity(pair.first) || !odd_parity(pair.second)) return;
    BytePair const p = pair.without_parity();
    // Leaving before parse_cmd keeps the remembered control code, so padding between the two
    // copies does not make the second one run.
    if (p.first == 0 && p.second == 0) return;  // padding
    // parse_cmd must come first, since other pairs make it forget the remembered code. parse_char
    // must come last: it would read the mid-row pair 11 20 as code 0x70, the letter p.
    if (parse_cmd(p) || parse_midrow(p) || parse_pac(p) || parse_background_attributes(p)) return;
    std::list<unsigned char> const codes = parse_char(p);
    if (!codes.empty() && !current_.empty()) channel(current_.get()).insert_chars(codes);
}

bool Cea608FieldProcessor::parse_cmd(BytePair pair) {
    unsigned char const a = pair.first, b = pair.second;
    bool const misc = (a == 0x14 || a == 0x1c) && b >= 0x20 && b <= 0x2f;
    bool const tab = (a == 0x17 || a == 0x1f) && b >= 0x21 && b <= 0x23;
    if (!misc && !tab) {
        // A mid-row code checks the remembered pair itself: it is sent twice too.
        if (!is_midrow(pair)) no_last_cmd_ = true;
        return false;
    }
    // Control codes are sent twice; the second copy does nothing.
    if (!no_last_cmd_ && last_cmd_ == pair) {
        // Forgetting the pair lets a third copy run again: 14 2D four times in a row rolls up
        // twice.
        no_last_cmd_ = true;
        return true;
    }
    int const number = (a == 0x14 || a == 0x17) ? 1 : 2;
    Cea608Channel& ch = channel(number);
    if (tab) {
        ch.cc_TO(b - 0x20);
    } else {
        switch (b) {
        case 0x20: ch.set_mode(CaptionMode::PopOn); break;
        case 0x21: ch.cc_BS(); break;
        case 0x24: ch.cc_DER(); break;
        case 0x25:
        case 0x26:
        case 0x27: ch.cc_RU(b - 0x23); break;
        case 0x28: ch.cc_FON(); break;
        case 0x29: ch.set_mode(CaptionMode::PaintOn); break;
        case 0x2a:
        case 0x2b: ch.set_mode(CaptionMode::Text); break;
        case 0x2c: ch.cc_EDM(); break;
        case 0x2d: ch.cc_CR(); break;
        case 0x2e: ch.cc_ENM(); break;
        case 0x2f: ch.cc_EOC(); break;
        default: break;  // AOF, AON
        }
    }
    // Reached after the command has run, so a tab offset that throws is neither remembered nor
    // able to change the current channel.
    last_cmd_ = pair;
    no_last_cmd_ = false;
    current_ = number;
    return true;
}

bool Cea608FieldProcessor::is_midrow(BytePair pair) {
    return (pair.first == 0x11 || pair.first == 0x19) && pair.second >= 0x20 && pair.second <= 0x2f;
}

bool Cea608FieldProcessor::parse_midrow(BytePair pair) {
    if (!is_midrow(pair)) return false;
    // The repeated transmission: one space, not two.
    bool const repeat = !no_last_cmd_ && last_cmd_ == pair;
    // Set before the channel check, which may throw, so a rejected code is not remembered. After a
    // repeat it also lets a third copy run again.
    no_last_cmd_ = true;
    if (repeat) return true;
    int const number = pair.first == 0x11 ? 1 : 2;
    if (current_.empty() || current_.get() != number) throw std::runtime_error("Mismatch channel in midrow parsing");
    channel(number).cc_MIDROW(pair.second);
    last_cmd_ = pair;
    no_last_cmd_ = false;
    return true;
}

bool Cea608FieldProcessor::parse_pac(BytePair pair) {
    unsigned char const a = pair.first, b = pair.second;
    // First bytes 0x10 and 0x18 have no upper half, so the 0 at the start of the High tables is
    // never used as a row.
    bool const pac = ((a >= 0x11 && a <= 0x17) || (a >= 0x19 && a <= 0x1f)) ? (b >= 0x40 && b <= 0x7f)
                     : (a == 0x10 || a == 0x18)                             ? (b >= 0x40 && b <= 0x5f)
                                                                            : false;
    if (!pac) return false;
    if (!no_last_cmd_ && last_cmd_ == pair) {
        no_last_cmd_ = true;
        return true;
    }
    int const number = a < 0x18 ? 1 : 2;
    int const index = (a - 0x10) & 7;
    int const* rows = number == 1 ? (b < 0x60 ? RowsLowCh1 : RowsHighCh1) : (b < 0x60 ? RowsLowCh2 : RowsHighCh2);

    PacData data;
    data.row = rows[index];
    // Both halves share one attribute layout. For 14 74 the row is RowsHighCh1[4] = 15 and attr is
    // 0x14, so the indent is (4 / 2) * 4 = 8, without underline.
    int const attr = b < 0x60 ? b - 0x40 : b - 0x60;
    data.underline = (attr & 1) != 0;
    data.italics = false;
    if (attr <= 0x0d) {
        data.color = static_cast<ForegroundColor>(attr / 2);
    } else if (attr <= 0x0f) {
        data.color = ForegroundColor::White;
        data.italics = true;
    } else {
        data.indent = ((attr - 0x10) / 2) * 4;
    }
    channel(number).write_screen().set_pac(data);
    last_cmd_ = pair;
    no_last_cmd_ = false;
    current_ = number;
    return true;
}

bool Cea608FieldProcessor::parse_background_attributes(BytePair pair) {
    unsigned char const a = pair.first, b = pair.second;
    Optional<BackgroundColor> background;
    Optional<ForegroundColor> foreground;
    Optional<bool> underline;
    if ((a == 0x10 || a == 0x18) && b >= 0x20 && b <= 0x2f) {
        int const color = static_cast<int>(background_colors[(b - 0x20) / 2]);
        background = static_cast<BackgroundColor>((b & 1) ? 9 + color : color);
    } else if ((a == 0x17 || a == 0x1f) && b == 0x2d) {
        background = BackgroundColor::Transparent;
    } else if ((a == 0x17 || a == 0x1f) && (b == 0x2e || b == 0x2f)) {
        foreground = ForegroundColor::Black;
        if (b == 0x2f) underline = true;
    } else {
        return false;
    }
    channel(a <= 0x17 ? 1 : 2).write_screen().set_bkg_data(background, foreground, underline);
    return true;
}

std::list<unsigned char> Cea608FieldProcessor::parse_char(BytePair pair) const {
    unsigned char a = pair.first;
    unsigned char const b = pair.second;
    if (a >= 0x19 && a <= 0x1b) a = static_cast<unsigned char>(a - 8);
    // The bases move the second byte to its place in the glyph table: 12 21 becomes 0x70 + 0x21 =
    // 0x91, É.
    int const base = a == 0x11 ? 0x50 : a == 0x12 ? 0x70 : a == 0x13 ? 0x90 : 0;
    if (base != 0) {
        // Special and extended characters; second bytes that a PAC or
        // mid-row code did not take would run past the table.
        if (base + b > 0xff) return {};
        return {static_cast<unsigned char>(base + b)};
    }
    if (a < 0x20 || a > 0x7f) return {};
    // A second byte below 0x20 is no character: written into a cell it would
    // put a control character (a line break, say) into every cue output.
    if (b >= 0x20) return {a, b};
    return {a};
}
