/*
 * Turns caption cues, made of lines of pen-styled spans, into WebVTT, SubRip, TTML, plain text or
 * subtitle paragraphs, and compares cues with each other. A line has to be started with new_line
 * before curr_line can hand it out for push to add text. Each marked-up line writer walks the
 * spans with the previous pen at hand, starting from a default pen, and writes tags where the two
 * differ. It then trims the tail and closes what the last pen left open. The cue writers add the
 * timing and put the finished lines together.
 */
#include "captions/caption.h"

#include <sstream>
#include <stdexcept>

#include "captions/vtt_text.h"
#include "core/timecode.h"
#include "core/utils.h"

namespace quarlo {

namespace cea608 {

// The order must match ForegroundColor and the first eight values of BackgroundColor, since both
// are used as the index.
char const* const color_str[8] = {"white", "green", "blue", "cyan", "red", "yellow", "magenta", "black"};

// Must agree with vtt_classes: a pen accepted here gets at least one name there, otherwise to_vtt
// would write a class tag without a class. Underline and italics are left out because they have
// tags of their own.
bool PenState::has_class() const {
    return color != ForegroundColor::White || background != BackgroundColor::Black || flash;
}

}  // namespace cea608

namespace {

using cea608::BackgroundColor;
using cea608::ForegroundColor;
using cea608::PenState;

// The mask keeps the index within the eight names whatever number the enum holds.
char const* color_name(ForegroundColor c) { return cea608::color_str[static_cast<int>(c) & 7]; }
char const* color_name(int c) { return cea608::color_str[c & 7]; }

// A time as [-]HH:MM:SS<ms separator>mmm.
std::string time_text(Time const& t, char const* msSeparator) {
    // A base of 0 only marks an unset time; it must not divide.
    if (t.base() == 0) return to_hhmmss_ms(0, 1, ":", msSeparator);
    return to_hhmmss_ms(t.count(), t.base(), ":", msSeparator);
}

// The WebVTT class names of a pen joined with dots, e.g. "semi-transparent.bg_black.blink".
std::string vtt_classes(PenState const& pen) {
    std::list<std::string> names;
    int bg = static_cast<int>(pen.background);
    if (pen.background == BackgroundColor::Transparent) {
        names.emplace_back("transparent");
    } else if (bg >= 9 && bg <= 16) {
        names.emplace_back("semi-transparent");
        // Taking off 9 maps the semi-transparent range onto the colour names: SemiCyan is 12, and
        // 12 - 9 = 3 gives "bg_cyan".
        names.emplace_back(std::string("bg_") + color_name(bg - 9));
    } else if (bg >= 0 && bg <= 6) {
        // Opaque black, 7, is the default background and falls through without a name.
        names.emplace_back(std::string("bg_") + color_name(bg));
    }
    if (pen.color != ForegroundColor::White) names.emplace_back(color_name(pen.color));
    if (pen.flash) names.emplace_back("blink");
    return join(names, ".");
}

// TTML styles a pen by colour and background only.
bool ttml_styled(PenState const& pen) {
    return pen.color != ForegroundColor::White || pen.background != BackgroundColor::Black;
}

// Opens and closes underline and italics between two pens, in the order all
// three marked-up outputs share: close underline, close italics, open
// italics, open underline.
void underline_italics(std::string& out, PenState const& prev, PenState const& pen, char const* openU,
                       char const* closeU, char const* openI, char const* closeI) {
    // Going from an italic pen to an underlined one writes closeI and then openU; a style both
    // pens share writes nothing.
    if (prev.underline && pen.underline != prev.underline) out += closeU;
    if (prev.italics && pen.italics != prev.italics) out += closeI;
    if (pen.italics && !prev.italics) out += openI;
    if (pen.underline && !prev.underline) out += openU;
}

// Takes the pen of the last span; for a line without spans that is still the default pen, and
// nothing is added.
void close_underline_italics(std::string& out, PenState const& last, char const* closeU, char const* closeI) {
    if (last.underline) out += closeU;
    if (last.italics) out += closeI;
}

// A blank line ends a WebVTT or SubRip cue, so a line whose marked-up text
// comes out empty (no spans, or only blanks whose pen these formats do not
// show) is left out rather than cutting the cue short.
void append_text_line(std::string& out, std::string const& text) {
    if (!text.empty()) out += text + "\r\n";
}

}  // namespace

// ---- Spans and lines ---------------------------------------------------------

bool Caption::Line::Span::is_superset_of(Span const& other) const {
    // Blanks are trimmed first, so "  HELLO" and "HE" match on their H, while a span of blanks
    // matches nothing, not even itself.
    std::string const a = trim(text);
    std::string const b = trim(other.text);
    return !a.empty() && !b.empty() && a[0] == b[0];
}

void Caption::Line::push(PenState const& pen, std::string const& text) {
    // Merging keeps neighbouring spans made by push different in pen. Empty text with a new pen
    // still adds a span, and the line then no longer counts as empty in to_ttml and to_subs.
    if (!spans.empty() && spans.back().pen == pen) {
        spans.back().text += text;
    } else {
        spans.push_back(Span{pen, text});
    }
}

bool Caption::Line::is_superset_of(Line const& other) const {
    auto a = spans.begin();
    auto b = other.spans.begin();
    for (; a != spans.end() && b != other.spans.end(); ++a, ++b) {
        if (!a->is_superset_of(*b)) return false;
    }
    // Spans beyond the shorter line are not compared, so a line without spans matches any other.
    return true;
}

std::string Caption::Line::to_text() const {
    std::string out;
    for (auto const& s : spans) out += s.text;
    return trim_tail(out);
}

std::string Caption::Line::to_vtt() const {
    std::string out;
    PenState prev;
    for (auto const& s : spans) {
        PenState const& pen = s.pen;
        bool const classChanged =
            pen.color != prev.color || pen.background != prev.background || pen.flash != prev.flash;
        // Italics enclose underline, which encloses the class: closing one of
        // them first closes, and afterwards reopens, those inside it, since a
        // WebVTT parser ignores an end tag that is not the innermost one.
        bool const italicsChanged = pen.italics != prev.italics;
        // Italic underlined "A" followed by underlined "B" gives <i><u>A</u></i><u>B</u>: the
        // underline is closed and reopened only because the italics around it end.
        bool const underlineChanged = italicsChanged || pen.underline != prev.underline;
        bool const classRedone = underlineChanged || classChanged;
        if (classRedone && prev.has_class()) out += "</c>";
        if (underlineChanged && prev.underline) out += "</u>";
        if (italicsChanged && prev.italics) out += "</i>";
        if (italicsChanged && pen.italics) out += "<i>";
        if (underlineChanged && pen.underline) out += "<u>";
        if (classRedone && pen.has_class()) out += "<c." + vtt_classes(pen) + ">";
        out += vtt_escape(s.text);
        prev = pen;
    }
    // Trimming comes before the closing tags, which would otherwise shield the trailing blanks. A
    // line of blanks in the default pen becomes empty here, and append_text_line then drops it.
    out = trim_tail(out);
    if (prev.has_class()) out += "</c>";
    close_underline_italics(out, prev, "</u>", "</i>");
    return out;
}

std::string Caption::Line::to_srt() const {
    std::string out;
    PenState prev;
    for (auto const& s : spans) {
        PenState const& pen = s.pen;
        // Only colour, underline and italics are written here, so a change of background or flash
        // alone adds no tag. White "A" then red "B" gives A<font color="red">B</font>.
        bool const colorChanged = pen.color != prev.color;
        if (colorChanged && prev.color != ForegroundColor::White) out += "</font>";
        underline_italics(out, prev, pen, "<u>", "</u>", "<i>", "</i>");
        if (colorChanged && pen.color != ForegroundColor::White) {
            out += std::string("<font color=\"") + color_name(pen.color) + "\">";
        }
        out += srt_escape(s.text);
        prev = pen;
    }
    out = trim_tail(out);
    if (prev.color != ForegroundColor::White) out += "</font>";
    close_underline_italics(out, prev, "</u>", "</i>");
    return out;
}

std::string Caption::Line::to_ttml() const {
    if (spans.empty()) return "<br/>";
    std::string out;
    PenState prev;
    for (auto const& s : spans) {
        PenState const& pen = s.pen;
        bool const styleChanged = pen.color != prev.color || pen.background != prev.background;
        if (styleChanged && ttml_styled(prev)) out += "</span>";
        // Every tag in this output is the same plain span, so the number of opens and closes has
        // to balance, but their order does not matter.
        underline_italics(out, prev, pen, "<span>", "</span>", "<span>", "</span>");
        if (styleChanged && ttml_styled(pen)) out += "<span>";
        out += html_escape(s.text);
        prev = pen;
    }
    out = trim_tail(out);
    if (ttml_styled(prev)) out += "</span>";
    close_underline_italics(out, prev, "</span>", "</span>");
    return out;
}

// ---- Cues --------------------------------------------------------------------

Caption::Line& Caption::curr_line() {
    // Calling back() on an empty list is undefined, hence the throw.
    if (lines.empty()) throw std::runtime_error("caption hasn't started a line yet");
    return lines.back();
}

bool Caption::is_superset_of(Caption const& other) const {
    // The equal sizes checked here keep b from running past the end in the loop below.
    if (lines.size() != other.lines.size()) return false;
    auto b = other.lines.begin();
    for (auto const& a : lines) {
        if (!a.is_superset_of(*b++)) return false;
    }
    return true;
}

bool Caption::has_line(std::string const& text) const {
    for (auto const& l : lines) {
        // Only the line's own text is trimmed, so a text argument with blanks at either end never
        // matches.
        if (trim(l.to_text()) == text) return true;
    }
    return false;
}

unsigned long Caption::count_words() const {
    unsigned long n = 0;
    for (auto const& l : lines) {
        // The spans are joined before splitting at white space, so a word written with two pens
        // counts once, while one broken across two lines counts twice.
        std::istringstream in(l.to_text());
        std::string word;
        while (in >> word) ++n;
    }
    return n;
}

bool Caption::ends_with_one_of(char const** suffixes) const {
    if (lines.empty() || suffixes == nullptr) return false;
    // Trailing white space is already gone from this text, so a line "Done. " still ends with ".".
    std::string const text = lines.back().to_text();
    for (; *suffixes != nullptr; ++suffixes) {
        if (ends_with(text, *suffixes)) return true;
    }
    return false;
}

double Caption::dt_sec() const {
    Time const d = end - start;
    // A base of 0 marks an unset time and must not divide. The casts keep the fraction: a count of
    // 1500 on a base of 1000 gives 1.5.
    return d.base() == 0 ? 0.0 : static_cast<double>(d.count()) / static_cast<double>(d.base());
}

std::string Caption::to_text() const {
    std::string out;
    for (auto const& l : lines) out += l.to_text() + "\n";
    return out;
}

std::string Caption::to_vtt() const {
    std::string out = time_text(start, ".") + " --> " + time_text(end, ".") + " position:25% align:left\r\n";
    for (auto const& l : lines) append_text_line(out, l.to_vtt());
    // A cue whose lines were all dropped still yields its timing line and this blank line.
    return out + "\r\n";
}

std::string Caption::to_srt(unsigned long long number) const {
    std::string out = std::to_string(number) + "\r\n";
    // SubRip puts a comma before the milliseconds, where WebVTT and TTML use a dot.
    out += time_text(start, ",") + " --> " + time_text(end, ",") + "\r\n";
    for (auto const& l : lines) append_text_line(out, l.to_srt());
    return out + "\r\n";
}

std::string Caption::to_ttml(unsigned long long number) const {
    std::string out = "<p xml:id=\"Caption" + std::to_string(number) + "\" begin=\"" + time_text(start, ".") +
                      "\" end=\"" + time_text(end, ".") + "\">";
    std::list<std::string> parts;
    for (auto const& l : lines) parts.push_back(l.to_ttml());
    return out + join(parts, "<br/>") + "</p>\n";
}

void Caption::to_subs(std::list<std::string>& out) const {
    std::string paragraph;
    for (auto const& l : lines) {
        // Lines "A", "B", one without spans, then "C" give two paragraphs, "A\nB" and "C". Several
        // empty lines in a row add nothing, as the paragraph is already cleared. A line holding
        // only blanks has spans and does not end the paragraph.
        if (l.spans.empty()) {
            if (!paragraph.empty()) out.push_back(paragraph);
            paragraph.clear();
            continue;
        }
        if (!paragraph.empty()) paragraph += "\n";
        paragraph += l.to_text();
    }
    // The last paragraph has no empty line after it to push it out.
    if (!paragraph.empty()) out.push_back(paragraph);
}

std::string join(std::list<std::string> const& parts, char const* separator) {
    std::string out;
    // A flag rather than a test for empty output, because the first part may itself be empty: ""
    // and "x" joined with "." give ".x".
    bool first = true;
    for (auto const& p : parts) {
        if (!first) out += separator;
        out += p;
        first = false;
    }
    return out;
}

}  // namespace quarlo
