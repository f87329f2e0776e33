// Caption cues: the time span and styled lines that were on a caption screen,
// and their WebVTT, SubRip, TTML, plain-text and subtitle-paragraph outputs.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "core/quarlo_time.h"

namespace quarlo {

namespace cea608 {

enum class ForegroundColor : int32_t { White = 0, Green, Blue, Cyan, Red, Yellow, Magenta, Black };

// 0..7 opaque colours, 8 transparent, 9..16 the colours 0..7 semi-transparent.
enum class BackgroundColor : int32_t {
    White = 0,
    Green,
    Blue,
    Cyan,
    Red,
    Yellow,
    Magenta,
    Black,
    Transparent,
    SemiWhite,
    SemiGreen,
    SemiBlue,
    SemiCyan,
    SemiRed,
    SemiYellow,
    SemiMagenta,
    SemiBlack,
};

// Output names of the eight colours, indexed by colour.
extern char const* const color_str[8];

struct PenState {
    ForegroundColor color = ForegroundColor::White;
    bool underline = false;
    bool italics = false;
    BackgroundColor background = BackgroundColor::Black;
    bool flash = false;

    bool operator==(PenState const& o) const {
        return color == o.color && underline == o.underline && italics == o.italics && background == o.background &&
               flash == o.flash;
    }
    bool operator!=(PenState const& o) const { return !(*this == o); }
    // Whether WebVTT needs a class for this pen: a colour other than white,
    // a background other than opaque black, or flashing.
    bool has_class() const;
};

}  // namespace cea608

// One cue: from start to end, the lines that were on screen.
class Caption {
public:
    class Line {
    public:
        // Text written with one pen.
        struct Span {
            cea608::PenState pen;
            std::string text;

            // Both trimmed texts are non-empty and begin with the same character.
            bool is_superset_of(Span const& other) const;
        };

        explicit Line(unsigned long row = 0) : row(row) {}

        // Appends text, to the last span when its pen is the same.
        void push(cea608::PenState const& pen, std::string const& text);
        // The spans paired in order (up to the shorter line) all are supersets.
        bool is_superset_of(Line const& other) const;

        // All span texts without trailing white space (leading spaces stay).
        std::string to_text() const;
        std::string to_vtt() const;
        std::string to_srt() const;
        // "<br/>" for a line without spans.
        std::string to_ttml() const;

        std::list<Span> spans;
        unsigned long row;  // screen row, 0 = top
    };

    Caption() = default;
    Caption(Time const& start, Time const& end) : start(start), end(end) {}

    void new_line(unsigned long row) { lines.emplace_back(row); }
    // The last line; throws std::runtime_error when there is none.
    Line& curr_line();

    // Same number of lines, each pair a superset.
    bool is_superset_of(Caption const& other) const;
    // Some line's trimmed text equals text.
    bool has_line(std::string const& text) const;
    unsigned long count_words() const;
    // Whether the last line's text ends with one of the null-terminated suffixes.
    bool ends_with_one_of(char const** suffixes) const;
    // Length in seconds.
    double dt_sec() const;

    // Each line's text and a line feed.
    std::string to_text() const;
    // One WebVTT cue with its timing line, ended by a blank line.
    std::string to_vtt() const;
    // One numbered SubRip entry, ended by a blank line.
    std::string to_srt(unsigned long long number) const;
    // One TTML paragraph "Caption<number>" and a line feed.
    std::string to_ttml(unsigned long long number) const;
    // Appends the cue's paragraphs (runs of text lines between empty lines).
    void to_subs(std::list<std::string>& out) const;

    Time start;
    Time end;
    std::list<Line> lines;
};

std::string join(std::list<std::string> const& parts, char const* separator);

}  // namespace quarlo
