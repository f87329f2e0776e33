// CEA-608 line-21 decoding: the byte pairs of one field drive the caption
// memories (15 rows of 32 cells) of its two data channels in pop-on, roll-up,
// paint-on and text mode, and report every change of the displayed memory.
//
// The decoder reads outside bytes: whatever the pairs say, every write stays
// inside the 15 x 32 cells.
#pragma once

#include <array>
#include <list>

#include "captions/caption.h"
#include "core/quarlo_time.h"

// Two bytes of one field's line-21 data.
struct BytePair {
    unsigned char first = 0;
    unsigned char second = 0;

    bool operator==(BytePair const& o) const { return first == o.first && second == o.second; }
    bool operator!=(BytePair const& o) const { return !(*this == o); }
    // Both bytes with the parity bit (bit 7) cleared.
    BytePair without_parity() const {
        return BytePair{static_cast<unsigned char>(first & 0x7f), static_cast<unsigned char>(second & 0x7f)};
    }
};

// Internal character code -> UTF-8 text. 0x20-0x7F the basic set, 0x80-0x8F
// the special characters, 0x90-0xAF the Spanish, miscellaneous and French
// extended set, 0xB0-0xCF the Portuguese, German and Danish extended set;
// every other code is its own one-byte text.
struct ByteToUtf8 {
    char const* operator[](unsigned char code) const { return glyphs[code]; }
    char const* glyphs[256];
};
extern ByteToUtf8 const byte_to_utf8;

// PAC rows (1-based, 0 = not a PAC) by first byte: Ch1 tables for 0x10-0x17,
// Ch2 tables for 0x18-0x1F; "Low" for second bytes 0x40-0x5F, "High" for 0x60-0x7F.
extern int const RowsLowCh1[8];
extern int const RowsHighCh1[8];
extern int const RowsLowCh2[8];
extern int const RowsHighCh2[8];

// Background attribute codes 0x20-0x2F, two by two.
extern quarlo::cea608::BackgroundColor const background_colors[8];

// One cell: a glyph of byte_to_utf8 and the pen it was written with.
struct Utf8Char {
    char const* glyph = byte_to_utf8[0x20];
    quarlo::cea608::PenState pen;

    // Not a blank in the default pen (a coloured or underlined space counts).
    bool is_used() const;
    bool operator==(Utf8Char const& o) const { return glyph == o.glyph && pen == o.pen; }
};

// One screen row of 32 cells with its cursor (0..32, 32 = past the last cell)
// and the pen given to the characters written into it.
class Row {
public:
    static constexpr int kColumns = 32;

    // Blank cells in the default pen, cursor 0, default pen.
    void clear();
    // Blanks the cells from column (at most 32) to the end.
    void clear_from_pos(int column);
    // Moves the cursor one column left (not below 0) and blanks that cell in the row's pen.
    void back_space();
    // Changes only the pen fields that are given.
    void setPen(quarlo::Optional<quarlo::cea608::ForegroundColor> color, quarlo::Optional<bool> underline,
                quarlo::Optional<bool> italics, quarlo::Optional<quarlo::cea608::BackgroundColor> background,
                quarlo::Optional<bool> flash);
    // Writes at the cursor and advances it; dropped at column 32. Extended
    // characters (0x90 and above) first back up over the character they replace.
    void insert_char(unsigned char code);
    // Same glyphs and pens in all 32 cells.
    bool operator==(Row const& o) const { return cells_ == o.cells_; }
    bool operator!=(Row const& o) const { return !(*this == o); }

    std::array<Utf8Char, kColumns> const& cells() const { return cells_; }
    Utf8Char const& cell(int column) const { return cells_.at(static_cast<size_t>(column)); }
    int cursor() const { return cursor_; }
    // Held within 0..32.
    void set_cursor(int column);
    quarlo::cea608::PenState const& pen() const { return pen_; }
    // The row's text with trailing blanks removed (for logs and tests).
    std::string text() const;

private:
    std::array<Utf8Char, kColumns> cells_{};
    int cursor_ = 0;
    quarlo::cea608::PenState pen_;
};

// A decoded preamble address code.
struct PacData {
    quarlo::Optional<quarlo::cea608::ForegroundColor> color;
    quarlo::Optional<bool> underline;
    quarlo::Optional<bool> italics;
    quarlo::Optional<int> indent;
    quarlo::Optional<int> row;  // 1-based
};

// One caption memory: 15 rows (row 0 at the top), the last PAC, the roll-up
// row count (empty outside roll-up) and the current row.
class CaptionScreen {
public:
    static constexpr int kRows = 15;

    // Cleared rows, current row 14, no PAC; the roll-up row count stays.
    void reset();
    // roll_up(n) with the roll-up row count; nothing outside roll-up.
    void roll_up();
    // Moves the n - 1 rows above the current row up by one and clears the current row.
    void roll_up(int rows);
    void set_pac(PacData const& pac);
    // Backs up one cell, sets the given attributes and writes a space with them.
    void set_bkg_data(quarlo::Optional<quarlo::cea608::BackgroundColor> background,
                      quarlo::Optional<quarlo::cea608::ForegroundColor> foreground, quarlo::Optional<bool> underline);

    Row& current() { return rows_.at(static_cast<size_t>(current_row_)); }
    Row const& row(int index) const { return rows_.at(static_cast<size_t>(index)); }
    std::array<Row, kRows> const& rows() const { return rows_; }
    int current_row() const { return current_row_; }
    PacData const& pac() const { return pac_; }
    quarlo::Optional<int> const& roll_up_rows() const { return roll_up_rows_; }
    void set_roll_up_rows(quarlo::Optional<int> rows) { roll_up_rows_ = rows; }

private:
    std::array<Row, kRows> rows_{};
    PacData pac_;
    quarlo::Optional<int> roll_up_rows_;
    int current_row_ = kRows - 1;
};

enum class CaptionMode { RollUp = 0, PopOn = 1, PaintOn = 2, Text = 3 };

// Called with the channel number (1 or 2) and the displayed screen whenever it may have changed.
using ScreenCallback = void (*)(int channel, CaptionScreen const& displayed, void* data);

// One data channel: a displayed and a non-displayed memory and its mode.
class Cea608Channel {
public:
    Cea608Channel(int number, ScreenCallback callback, void* data);

    // Pop-on writes into the non-displayed memory; every other mode writes
    // into the displayed one and clears it when the mode changes.
    void set_mode(CaptionMode mode);
    // Roll-up with that many rows (RU2, RU3, RU4).
    void cc_RU(int rows);
    void cc_BS();
    void cc_DER();
    void cc_FON();
    void cc_CR();
    void cc_EDM();
    void cc_ENM();
    void cc_EOC();
    // Cursor to the last PAC's indent plus nr_cols; throws std::runtime_error
    // when that PAC carried no indent.
    void cc_TO(int nr_cols);
    // Sets the pen and writes a space with it, as a character would.
    void cc_MIDROW(unsigned char second);
    void insert_chars(std::list<unsigned char> const& codes);

    int number() const { return number_; }
    CaptionScreen const& displayed() const { return displayed_; }
    CaptionScreen const& non_displayed() const { return non_displayed_; }
    CaptionScreen& write_screen() { return write_displayed_ ? displayed_ : non_displayed_; }
    quarlo::Optional<CaptionMode> const& mode() const { return mode_; }

private:
    void notify() const;

    int number_;
    CaptionScreen displayed_;
    CaptionScreen non_displayed_;
    bool write_displayed_ = true;
    quarlo::Optional<CaptionMode> mode_;
    ScreenCallback callback_;
    void* data_;
};

// Decodes the pairs of one field into its two data channels.
class Cea608FieldProcessor {
public:
    // Both channels report to callback with data.
    Cea608FieldProcessor(int field, ScreenCallback callback, void* data);

    // Decodes one raw pair (parity bits included) received at time. Throws
    // std::runtime_error for a mid-row code of a channel that is not the
    // current one and for a tab offset without a stored indent.
    void add_data(BytePair pair, quarlo::Time const& time);

    // The decoding steps, on pairs without parity, in the order add_data tries them.
    bool parse_cmd(BytePair pair);
    // A mid-row code sent twice in a row runs once.
    bool parse_midrow(BytePair pair);
    bool parse_pac(BytePair pair);
    bool parse_background_attributes(BytePair pair);
    std::list<unsigned char> parse_char(BytePair pair) const;
    static bool is_midrow(BytePair pair);

    int field() const { return field_; }
    // The time of the last pair; callbacks read it through this reference.
    quarlo::Time const& time() const { return time_; }
    // Channel 1 or 2.
    Cea608Channel& channel(int number) { return number == 2 ? ch2_ : ch1_; }
    quarlo::Optional<int> const& current_channel() const { return current_; }

private:
    int field_;
    quarlo::Time time_;
    Cea608Channel ch1_;
    Cea608Channel ch2_;
    quarlo::Optional<int> current_;
    BytePair last_cmd_;
    bool no_last_cmd_ = true;
};
