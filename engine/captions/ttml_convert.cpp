/*
 * Converts a TTML document into CEA-608 caption packets and WebVTT cue frames, one track per div
 * of the body. Convert checks the nesting, parses its own copy of the text, then reads the frame
 * rate, styles and regions, which must be in place before the paragraphs that look them up. A
 * State object then walks the paragraphs and collects each row as 608 bytes and each cue as text,
 * side by side. Its time cursor stamps the packets, while cues take the paragraph's own start.
 * Finished frames queue up in tracks_, from which the accessors at the end peek and pop.
 */
#include "captions/ttml_convert.h"

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "captions/vtt_text.h"
#include "core/exception.h"
#include "media/aplofile.h"

// ---- Character maps -------------------------------------------------------------

namespace cea {

// If a code point is listed twice, the later entry wins.
CharMap::CharMap(unsigned char prefix, std::vector<Entry> const& entries) : prefix_(prefix) {
    for (Entry const& e : entries) map_[e.codePoint] = e.byte;
}

// On a miss byte is left untouched, so a caller can try several maps in turn with the same
// variable.
bool CharMap::find(uint32_t codePoint, unsigned char& byte) const {
    auto it = map_.find(codePoint);
    if (it == map_.end()) return false;
    byte = it->second;
    return true;
}

namespace {

std::vector<CharMap::Entry> basic_entries() {
    std::vector<CharMap::Entry> e;
    for (uint32_t c = 32; c <= 127; ++c) e.push_back({c, static_cast<unsigned char>(c)});
    std::vector<CharMap::Entry> const extra = {{0xE1, 0x2A}, {0xE9, 0x5C}, {0xED, 0x5E}, {0xF3, 0x5F}, {0xFA, 0x60},
                                               {0xE7, 0x7B}, {0xF7, 0x7C}, {0xD1, 0x7D}, {0xF1, 0x7E}, {0x2588, 0x7F}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

}  // namespace

BasicNorthAmericanCharset::BasicNorthAmericanCharset() : CharMap(0, basic_entries()) {}
// Characters of this and the following sets take two bytes, the set's prefix and then the code:
// U+266A goes out as 0x11 0x37.
SpecialNorthAmericanCharset::SpecialNorthAmericanCharset()
    : CharMap(0x11, {{0xAE, 0x30}, {0xB0, 0x31}, {0xBD, 0x32}, {0xBF, 0x33}, {0x2122, 0x34}, {0xA2, 0x35},
                     {0xA3, 0x36}, {0x266A, 0x37}, {0xE0, 0x38}, {0xA0, 0x39}, {0xE8, 0x3A}, {0xE2, 0x3B},
                     {0xEA, 0x3C}, {0xEE, 0x3D}, {0xF4, 0x3E}, {0xFB, 0x3F}}) {}
ExtendedSpanishMisc::ExtendedSpanishMisc()
    : CharMap(0x12, {{0xC1, 0x20}, {0xC9, 0x21}, {0xD3, 0x22}, {0xDA, 0x23}, {0xDC, 0x24}, {0xFC, 0x25},
                     {0xB4, 0x26}, {0xA1, 0x27}, {0x2A, 0x28}, {0x2018, 0x29}, {0x2D, 0x2A}, {0xA9, 0x2B},
                     {0x2120, 0x2C}, {0xB7, 0x2D}, {0x201C, 0x2E}, {0x201D, 0x2F}}) {}
ExtendedFrenchCharset::ExtendedFrenchCharset()
    : CharMap(0x12, {{0xC0, 0x30}, {0xC2, 0x31}, {0xC7, 0x32}, {0xC8, 0x33}, {0xCA, 0x34}, {0xCB, 0x35},
                     {0xEB, 0x36}, {0xCE, 0x37}, {0xCF, 0x38}, {0xEF, 0x39}, {0xD4, 0x3A}, {0xD9, 0x3B},
                     {0xF9, 0x3C}, {0xDB, 0x3D}, {0xAB, 0x3E}, {0xBB, 0x3F}}) {}
PortugueseCharset::PortugueseCharset()
    : CharMap(0x13, {{0xC3, 0x20}, {0xE3, 0x21}, {0xCD, 0x22}, {0xCC, 0x23}, {0xEC, 0x24}, {0xD2, 0x25},
                     {0xF2, 0x26}, {0xD5, 0x27}, {0xF5, 0x28}, {0x7B, 0x29}, {0x7D, 0x2A}, {0x5C, 0x2B},
                     {0x5E, 0x2C}, {0x5F, 0x2D}, {0x7C, 0x2E}, {0x7E, 0x2F}}) {}
GermanDanishCharset::GermanDanishCharset()
    : CharMap(0x13, {{0xC4, 0x30}, {0xE4, 0x31}, {0xD6, 0x32}, {0xF6, 0x33}, {0xDF, 0x34}, {0xA5, 0x35},
                     {0xA4, 0x36}, {0xA6, 0x37}, {0xC5, 0x38}, {0xE5, 0x39}, {0xD8, 0x3A}, {0xF8, 0x3B},
                     {0x231C, 0x3C}, {0x231D, 0x3D}, {0x231E, 0x3E}, {0x231F, 0x3F}}) {}

BasicNorthAmericanCharset const basic;
SpecialNorthAmericanCharset const special;
ExtendedSpanishMisc const spanish;
ExtendedFrenchCharset const french;
PortugueseCharset const portuguese;
GermanDanishCharset const german;

}  // namespace cea

// ---- Time expressions and UTF-8 ------------------------------------------------------

namespace {

using XmlNode = rapidxml::xml_node<char>;

constexpr size_t kTtmlLineCap = 2048;    // pending line bytes
// One character adds at most three bytes, so starting at 2044 gives at most 2047, and the padding
// zero still fits the cap of 2048.
constexpr size_t kTtmlLineStop = 2045;   // no further characters from here
constexpr size_t kTtmlPacketPairs = 31;  // pairs per packet
// Used twice: Convert refuses deeper documents before parsing, and FindTextNodes stops its own
// recursion there.
constexpr int kTtmlMaxDepth = 200;       // element nesting the converter walks
// With this cap the largest hour field gives 3.6e12 ms, far inside 64 bits.
constexpr long long kTtmlFieldCap = 1000000LL;

// Leading decimal digits, saturated so that no later product overflows.
long long ttml_leading_number(char const* p) {
    long long v = 0;
    // The cap is applied at each digit, so v * 10 cannot overflow however long the number is. Text
    // without a leading digit gives 0.
    for (; *p >= '0' && *p <= '9'; ++p) v = std::min(v * 10 + (*p - '0'), kTtmlFieldCap);
    return v;
}

// First digit 100 ms, second 10 ms, third 1 ms.
long long ttml_fraction(char const* p) {
    long long ms = 0, unit = 100;
    // The place value, not the digit count, sets the weight: "5" gives 500 and "05" gives 50.
    // Digits after the third are ignored, as unit has reached 0.
    for (; unit > 0 && *p >= '0' && *p <= '9'; ++p, unit /= 10) ms += (*p - '0') * unit;
    return ms;
}

// Reads hours:minutes:seconds with an optional fraction or frame count and returns milliseconds.
// Two colons are required, so an offset such as "10s" is refused. The caller must pass a finite
// fps above 0, since it is a divisor here.
long long parse_time(char const* text, double fps) {
    char const* colon = std::strchr(text, ':');
    QZ_THROW_IF(colon == nullptr);
    long long const hours = ttml_leading_number(text);
    char const* const minutesText = colon + 1;
    colon = std::strchr(minutesText, ':');
    QZ_THROW_IF(colon == nullptr);
    long long const minutes = ttml_leading_number(minutesText);
    char const* const rest = colon + 1;
    long long const seconds = ttml_leading_number(rest);
    // Example: "01:02:03" gives 3600000 + 120000 + 3000 = 3723000.
    long long const whole = hours * 3600000 + minutes * 60000 + seconds * 1000;
    // D: digits of the rounded-up frame rate.
    size_t const digits = std::to_string(static_cast<long long>(std::ceil(fps))).size();
    // Aims at the middle of the frame, so that rounding down to whole milliseconds stays inside
    // it. Frame 15 after one second at 30 fps gives 1000 + 15.5 * 1000 / 30 = 1516.
    auto frames = [&](char const* f) {
        return static_cast<long long>(static_cast<double>(whole) + (static_cast<double>(ttml_leading_number(f)) + 0.5) * 1000.0 / fps);
    };
    if (char const* dot = std::strchr(rest, '.')) return whole + ttml_fraction(dot + 1);
    if (char const* third = std::strchr(rest, ':')) {
        size_t const k = std::strlen(third + 1);
        // What follows the third colon is read by its length. At 29.97 fps the rate rounds up to
        // 30, two digits: "00:00:01:15" is frame 15, while "00:00:01:500" is too long for a frame
        // number and is read as 500 ms. A single digit is a fraction too, so ":5" means 500 ms.
        if (k < 2 || k > digits) return whole + ttml_fraction(third + 1);
        return frames(third + 1);
    }
    // After a semicolon only a frame count is accepted; anything longer is dropped and the whole
    // seconds remain.
    if (char const* semi = std::strchr(rest, ';')) {
        if (std::strlen(semi + 1) <= digits) return frames(semi + 1);
    }
    return whole;
}

// Odd parity: a byte with an even number of ones gets bit 7.
unsigned char ttml_parity(unsigned char b) {
    // Example: 0x14 has two ones and becomes 0x94, 0x20 has one and stays.
    return __builtin_parity(b) ? b : static_cast<unsigned char>(b | 0x80);
}

// Row table of caption channel 1.
unsigned char const kTtmlPacRows[16][2] = {{0, 0},       {0x11, 0x40}, {0x11, 0x60}, {0x12, 0x40}, {0x12, 0x60},
                                           {0x15, 0x40}, {0x15, 0x60}, {0x16, 0x40}, {0x16, 0x60}, {0x17, 0x40},
                                           {0x17, 0x60}, {0x10, 0x40}, {0x13, 0x40}, {0x13, 0x60}, {0x14, 0x40},
                                           {0x14, 0x60}};

// Null means the attribute is absent, which callers tell apart from an empty value. Names are
// compared as written, prefix included; namespaces are not resolved. The result points into the
// parsed text and lives no longer than that buffer.
char const* ttml_attr(XmlNode const* n, char const* name) {
    rapidxml::xml_attribute<char>* a = n->first_attribute(name);
    return a != nullptr ? a->value() : nullptr;
}

// The deepest element nesting that the recursive parser (rapidxml, flags 0)
// reaches in doc, read the way it reads it, so that deeply nested input is
// refused before the parser could run out of stack: comments, CDATA
// sections, declarations, processing instructions and doctypes hold no
// elements, and an end tag inside them or inside a quoted attribute value
// closes nothing. The count stops where the parser would fail.
int ttml_max_depth(std::vector<char> const& doc) {
    char const* p = doc.data();  // zero-terminated; the parser too ends at the first zero
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    auto nameChar = [&](char c) { return c != '\0' && !space(c) && c != '/' && c != '>' && c != '?'; };
    auto attributeChar = [&](char c) { return nameChar(c) && c != '<' && c != '=' && c != '!'; };
    auto skipSpaces = [&] {
        while (space(*p)) ++p;
    };
    auto skipPast = [&](char const* end) {
        char const* const at = std::strstr(p, end);
        if (at != nullptr) p = at + std::strlen(end);
        return at != nullptr;
    };
    int depth = 0, deepest = 0;
    // Text between tags is jumped over; each pass handles one piece of markup and leaves p just
    // behind it.
    while ((p = std::strchr(p, '<')) != nullptr) {
        ++p;
        if (*p == '/') {
            ++p;
            while (nameChar(*p)) ++p;
            skipSpaces();
            if (*p != '>' || depth == 0) break;
            ++p;
            --depth;
        } else if (*p == '?') {
            ++p;
            if (!skipPast("?>")) break;
        } else if (std::strncmp(p, "!--", 3) == 0) {
            p += 3;
            if (!skipPast("-->")) break;
        } else if (std::strncmp(p, "![CDATA[", 8) == 0) {
            p += 8;
            if (!skipPast("]]>")) break;
        } else if (std::strncmp(p, "!DOCTYPE", 8) == 0 && space(p[8])) {
            p += 9;
            // An internal subset in square brackets may contain '>' characters, so only one
            // outside the brackets ends the doctype.
            for (int brackets = 0; *p != '\0' && (brackets > 0 || *p != '>'); ++p) {
                brackets += *p == '[' ? 1 : (*p == ']' && brackets > 0 ? -1 : 0);
            }
            if (*p == '\0') break;
            ++p;
        } else if (*p == '!') {
            if (!skipPast(">")) break;
        } else {
            if (!nameChar(*p)) break;
            while (nameChar(*p)) ++p;
            skipSpaces();
            while (attributeChar(*p)) {
                while (attributeChar(*p)) ++p;
                skipSpaces();
                // This returns rather than breaks, because a break would only leave the attribute
                // loop and the count would go on.
                if (*p != '=') return deepest;
                ++p;
                skipSpaces();
                if (*p != '"' && *p != '\'') return deepest;
                // Jumping to the matching quote keeps a '>' or '/' inside the value from ending
                // the tag.
                char const* const end = std::strchr(p + 1, *p);
                if (end == nullptr) return deepest;
                p = end + 1;
                skipSpaces();
            }
            if (*p == '>') {
                ++p;
                // Only an element left open adds depth. "<a><b/></a>" gives 1 and "<a><b></b></a>"
                // gives 2.
                deepest = std::max(deepest, ++depth);
            } else if (p[0] == '/' && p[1] == '>') {
                p += 2;
            } else {
                break;
            }
        }
    }
    return deepest;
}

}  // namespace

namespace quarlo {

long long timestamp_to_msec(std::string const& text, double fps) {
    // The same range a document's frame rate must lie in: outside it the
    // frame step and the rate's digit count are not numbers.
    if (!std::isfinite(fps) || fps <= 0 || fps > 1000) throw new Error("timestamp_to_msec: frame rate %g is not usable", fps);
    return parse_time(text.c_str(), fps);
}

// Decodes one character and moves pos behind it. On failure, or at the end, it returns 0xFFFFFFFF
// and leaves pos where it was, so a caller that loops must step on by itself. Example: E2 80 A6
// starts with 2, becomes 0x80 after the second byte and 0x2026 after the third.
uint32_t decode_utf8(unsigned char const*& pos, unsigned char const* end) {
    if (pos >= end) return static_cast<uint32_t>(-1);
    unsigned char const lead = *pos;
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        n = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4;
        cp = lead & 0x07;
    }
    size_t const l = static_cast<size_t>(end - pos);
    // The length is checked before any following byte is read, so a sequence cut off at the end
    // fails without reading past it. A lead byte that fits no pattern leaves n at 0 and fails too.
    bool ok = n != 0 && n <= l;
    for (size_t i = 1; ok && i < n; ++i) {
        if ((pos[i] & 0xC0) != 0x80) ok = false;
        cp = cp << 6 | (pos[i] & 0x3F);
    }
    if (!ok) {
        quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", "!n || l");
        return static_cast<uint32_t>(-1);
    }
    pos += n;
    return cp;
}

// The frame size matters only for origins given in pixels; see ParseOrigin.
std::shared_ptr<TTMLConvert> create_ttml_converter(int width, int height) {
    return std::make_shared<::TTMLConvert>(width, height);
}

}  // namespace quarlo

// ---- Conversion ----------------------------------------------------------------------

struct TTMLConvert::State {
    explicit State(::TTMLConvert& owner) : owner(owner) {}

    ::TTMLConvert& owner;
    // Index of the current div's track, set by ConvertDiv. queue_packet and FinishSubtitle use it
    // unchecked, so neither may run before that.
    int track = -1;
    // Pairs waiting for the next packet, still without parity; queue_packet adds it.
    std::vector<std::pair<unsigned char, unsigned char>> packet;
    // Time in milliseconds that the next queued packet will carry.
    long long cursor = 0;
    // Times of the paragraphs already converted in this div, in milliseconds; -1 means there is
    // none yet. prevDur counts from the adjusted start, not from the begin attribute.
    long long prevStart = -1, prevEnd = -1, closeEnd = -1, prevDur = -1;
    int rollup = 0;  // 0: pop-on
    // Flag bits: 1 italic, 2 centred, 4 right-aligned, 8 set after a line break, when column holds
    // the middle of the row instead of its left edge.
    StyleInfo style;
    std::vector<unsigned char> line;
    // Screen columns of the pending row, which differ from line.size(): an extended character
    // takes two or three bytes but one column.
    int lineCols = 0;
    std::string cue;
    // Set when an italic span has ended; the next text on the row must first switch italics off.
    bool restore = false;
    long long allBytes = 0, convertedBytes = 0;

    // Rounded up, so the step is at least 1 ms for rates up to 1000 and packet times move forward.
    // 29.97 fps gives 34, 25 fps gives 40.
    long long frame_ms() const { return static_cast<long long>(std::ceil(1000.0 / owner.fps_)); }
    bool popon() const { return rollup == 0; }

    void push_line(std::initializer_list<unsigned char> bytes) {
        // A group that does not fit is dropped whole, so a prefix is not stored without the byte
        // it belongs to.
        if (line.size() + bytes.size() > kTtmlLineCap) return;
        line.insert(line.end(), bytes);
    }

    // Wraps the pending pairs in a packet stamped with cursor: nine header bytes, then three bytes
    // per pair. The cursor does not move here, so a caller that queues again must advance it or
    // both packets share a time.
    void queue_packet() {
        size_t const n = packet.size();
        auto frame = std::make_shared<APFrame>();
        unsigned char* p = frame->data.alloc(9 + 3 * n);
        p[0] = 0x96;
        p[1] = 0x69;
        // The size is stored in one byte; the limit of 31 pairs keeps it at 9 + 93 = 102.
        p[2] = static_cast<unsigned char>(9 + 3 * n);
        p[3] = p[4] = p[5] = p[6] = 0;
        p[7] = 0x72;
        p[8] = static_cast<unsigned char>(n);
        for (size_t i = 0; i < n; ++i) {
            p[9 + 3 * i] = 0xFC;
            p[10 + 3 * i] = ttml_parity(packet[i].first);
            p[11 + 3 * i] = ttml_parity(packet[i].second);
        }
        frame->pts = frame->dts = cursor;
        owner.tracks_[static_cast<size_t>(track)].frames608.push_back(frame);
        packet.clear();
    }

    // A full packet is sent before the new pair is stored, and the rest continues one frame later.
    // At 25 fps, 40 pairs starting at 1000 become 31 pairs at 1000 and 9 at 1040.
    void AddPair(unsigned char a, unsigned char b) {
        if (packet.size() >= kTtmlPacketPairs) {
            queue_packet();
            cursor += frame_ms();
        }
        packet.emplace_back(a, b);
    }

    void FinishPacket() {
        if (packet.empty()) return;
        if (popon()) {
            // In pop-on mode the text was loaded out of sight. These codes select loading, erase
            // what is on screen and swap the loaded caption in; without the last one the text
            // would not appear. Each may open a new packet if the current one is full.
            AddPair(0x14, 0x20);
            AddPair(0x14, 0x2C);
            AddPair(0x14, 0x2F);
        }
        queue_packet();
    }

    // Row codes can indent only in steps of four columns, so a tab code supplies the remaining one
    // to three. Row 15, column 10 gives 0x14 0x74 for column 8, then 0x17 0x22. Entry 0 of the row
    // table is a filler, hence the clamp from 1.
    void BuildPAC(int row, int column) {
        row = std::clamp(row, 1, 15);
        column = std::clamp(column, 0, 31);
        AddPair(kTtmlPacRows[row][0], static_cast<unsigned char>(kTtmlPacRows[row][1] | 0x10 | (2 * (column / 4))));
        if (column % 4 != 0) AddPair(0x17, static_cast<unsigned char>(0x20 + column % 4));
        // Keeps the column really used, because a following line break works out the middle of
        // this row from it.
        style.column = column;
    }

    // Sends the pending row, position first and then its bytes, and empties it. An empty row sends
    // nothing, not even a position.
    void FlushText() {
        if (line.empty()) return;
        int column = style.column;
        if (popon()) {
            int const c = lineCols;
            if ((style.flags & 8) != 0 && style.column > 0) {
                // Here column is the middle of the row. Middle 16 with 10 columns of text gives
                // min(21, 32) - 10 = 11, so the text covers columns 11 to 20.
                column = std::min(style.column + c - (c + 1) / 2, 32) - c;
            } else {
                // Here column is the left edge, moved left when the text would run out of the row:
                // column 28 with 10 columns gives 31 - 10 = 21.
                column = std::min(style.column + c, 31) - c;
            }
            // A row wider than the screen would give a negative column.
            column = std::max(column, 0);
        }
        BuildPAC(style.row, column);
        // No byte is left over: ConvertSpecialChars pads to an even length, and the control codes
        // are pushed in twos or fours.
        for (size_t i = 0; i + 1 < line.size(); i += 2) AddPair(line[i], line[i + 1]);
        line.clear();
        lineCols = 0;
    }

    // Appends text to the pending row as 608 bytes and counts how much of it could be expressed.
    // It may run several times for one row, once per text node.
    void ConvertSpecialChars(char const* text) {
        auto const* p = reinterpret_cast<unsigned char const*>(text);
        unsigned char const* const end = p + std::strlen(text);
        while (p < end && line.size() < kTtmlLineStop) {
            unsigned char const* q = p;
            uint32_t const cp = quarlo::decode_utf8(q, end);
            if (cp == static_cast<uint32_t>(-1)) {
                QZ_ASSERT(false);
                // decode_utf8 did not move, so one byte is skipped here; without this the loop
                // would not end. Such bytes are in neither counter.
                ++p;
                continue;
            }
            long long const n = q - p;
            p = q;
            // Counted in UTF-8 bytes, not characters, so an accented letter weighs twice as much
            // as a plain one in the percentage.
            allBytes += n;
            unsigned char byte = 0;
            bool converted = true;
            if (cea::basic.find(cp, byte)) {
                push_line({byte});
                lineCols += 1;
            } else if (CharMap const* map = extended(cp, byte)) {
                // A prefix and its code must share one pair, so an odd row is first filled up with
                // a zero byte.
                if (line.size() % 2 == 1) push_line({0x00});
                push_line({map->prefix(), byte});
                lineCols += 1;
            } else if (cp == 0x2014) {
                push_line({'-'});
                lineCols += 1;
            } else if (cp == 0x2026) {
                push_line({'.', '.', '.'});
                lineCols += 3;
            } else {
                // Characters without a counterpart, line feeds included, are left out of the row
                // but stay in allBytes. The cue text still has them.
                converted = false;
            }
            if (converted) convertedBytes += n;
        }
        // Evens out the length, so control codes pushed next start on a pair.
        if (line.size() % 2 == 1) push_line({0x00});
    }

    using CharMap = cea::CharMap;
    // The first set that knows the character wins; the returned map supplies the prefix that goes
    // with byte.
    static CharMap const* extended(uint32_t cp, unsigned char& byte) {
        for (CharMap const* map : {static_cast<CharMap const*>(&cea::special), static_cast<CharMap const*>(&cea::spanish),
                                   static_cast<CharMap const*>(&cea::french), static_cast<CharMap const*>(&cea::portuguese),
                                   static_cast<CharMap const*>(&cea::german)}) {
            if (map->find(cp, byte)) return map;
        }
        return nullptr;
    }

    // Line breaks at either end go; inside, a run of k keeps k / 2 of them.
    // The cue text is WebVTT cue text: the document's characters escaped.
    void append_cue_text(char const* text) {
        std::string s(text);
        auto is_break = [](char c) { return c == '\r' || c == '\n'; };
        size_t b = 0, e = s.size();
        while (b < e && is_break(s[b])) ++b;
        while (e > b && is_break(s[e - 1])) --e;
        std::string plain;
        for (size_t i = b; i < e;) {
            if (!is_break(s[i])) {
                plain += s[i++];
                continue;
            }
            size_t j = i;
            while (j < e && is_break(s[j])) ++j;
            // Keeps every second character of the run, starting with its second. A lone "\n"
            // vanishes, "\r\n" leaves "\n", and "\r\n\r\n" leaves two line feeds.
            for (size_t k = i + 1; k < j; k += 2) plain += s[k];
            i = j;
        }
        // Escaping happens per text node, before joining the cue, because the italic tags that
        // FindTextNodes adds must stay as they are.
        cue += quarlo::vtt_escape(plain);
    }

    // Walks the content of a paragraph in document order and feeds each text node to both outputs,
    // the 608 row and the cue. Line breaks end the row; elements other than br and the outermost
    // italic span add nothing but their content.
    void FindTextNodes(XmlNode const* node, int depth) {
        if (depth > kTtmlMaxDepth) return;
        for (XmlNode const* child = node->first_node(); child != nullptr; child = child->next_sibling()) {
            if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata) {
                if (child->value_size() == 0) continue;
                if (restore) {
                    // Like every mid-row code it shows as a space, so it
                    // takes a column that the row's placement must leave.
                    restore = false;
                    push_line({0x11, 0x20});
                    lineCols += 1;
                }
                ConvertSpecialChars(child->value());
                append_cue_text(child->value());
                continue;
            }
            if (child->type() != rapidxml::node_element) continue;
            if (std::strcmp(child->name(), "br") == 0) {
                // Read before FlushText, which sets the count back to 0.
                int const c = lineCols;
                FlushText();
                if (popon()) {
                    style.row = std::min(style.row + 1, 15);
                    // From here on column is a middle, so the rows of a caption are centred on
                    // each other whatever their alignment was. A first row of 11 columns at column
                    // 8 gives middle 8 + 5 = 13, and a second row of 6 then starts at 10.
                    style.flags = (style.flags & ~0xE) | 8;
                    style.column += c / 2;
                }
                if ((style.flags & 1) != 0) {
                    // The position code that starts a new row ends italics, so they are switched
                    // on again. The code shows as a space and takes a column.
                    push_line({0x11, 0x2E});
                    lineCols += 1;
                }
                // A new row starts upright, so a pending switch-off is no longer needed.
                restore = false;
                cue += '\n';
                if (!popon()) push_line({0x14, static_cast<unsigned char>(0x23 + rollup), 0x14, 0x2D});
                continue;
            }
            char const* fontStyle = ttml_attr(child, "tts:fontStyle");
            // Only the outermost italic span gets in here. One nested inside it takes the plain
            // path below; otherwise its end would switch italics off too early.
            if (std::strcmp(child->name(), "span") == 0 && fontStyle != nullptr && std::strcmp(fontStyle, "italic") == 0 &&
                (style.flags & 1) == 0) {
                style.flags |= 1;
                push_line({0x11, 0x2E});
                lineCols += 1;
                cue += "<i>";
                FindTextNodes(child, depth + 1);
                restore = true;
                style.flags &= ~1;
                cue += "</i>";
                continue;
            }
            FindTextNodes(child, depth + 1);
        }
    }

    // Queues the collected cue as one text frame: a line of settings, a line feed, then the text.
    // Must run after the rows are walked, since it takes the vertical place from the last row
    // reached. An empty cue gives no frame.
    void FinishSubtitle(long long start) {
        if (cue.empty()) return;
        char settings[64];
        // Maps the 15 rows to a height in percent: row 1 gives 10 and row 15 gives floor(74.62 +
        // 10.5) = 85.
        std::snprintf(settings, sizeof settings, "-->line:%d%% ",
                      static_cast<int>(std::floor((style.row - 1) * 5.33 + 10.5)));
        std::string text = settings;
        // Tests bits 8 and 2 together, so a pop-on cue with a line break is centred as well.
        if ((style.flags & 10) != 0) {
            text += "align:middle\n";
        } else if ((style.flags & 4) != 0) {
            text += "align:right\n";
        } else {
            text += "align:left\n";
        }
        // Without blank lines: one would end the cue.
        text += quarlo::vtt_cue_text(cue);
        auto frame = std::make_shared<APFrame>();
        frame->data = APData(text.data(), text.size());
        frame->pts = frame->dts = start;
        // An end at or before the start would give a zero or, once unsigned, a huge duration; 1500
        // ms is used instead.
        frame->dur = static_cast<uint64_t>(prevDur > 0 ? prevDur : 1500);
        owner.tracks_[static_cast<size_t>(track)].text.push_back(frame);
        cue.clear();
    }

    // Converts one paragraph: settles its start, closes the previous packet if that caption is
    // over, works out the style and then sends text to both outputs. The packet is left open; the
    // next paragraph or ConvertDiv finishes it.
    void ConvertCaption(XmlNode const* p, StyleInfo const& inherited) {
        char const* begin = ttml_attr(p, "begin");
        if (begin == nullptr) return;
        long long b = parse_time(begin, owner.fps_);
        // A paragraph that begins exactly where the last one ended is moved on by 1 ms: an end of
        // 2000 makes the start 2001.
        if (prevEnd > 0 && b == prevEnd) b += 1;
        // Starts strictly increase within a track; one at or before the previous start becomes
        // that start plus 1.
        long long const s = b > prevStart ? b : prevStart + 1;

        char const* region = ttml_attr(p, "region");
        // The mode changes only when a region is named, and otherwise carries over from the
        // paragraph before. "rollup3" gives 3 rows and code 0x26; a name without a number gives 2.
        if (region != nullptr) {
            if (std::strncmp(region, "rollup", 6) == 0) {
                rollup = std::clamp(static_cast<int>(ttml_leading_number(region + 6)), 2, 4);
                AddPair(0x14, static_cast<unsigned char>(0x23 + rollup));
                AddPair(0x14, 0x2D);
            } else {
                rollup = 0;
            }
        }
        // A paragraph that starts before the previous one ends adds its pairs to the same packet
        // sequence instead of opening a new one.
        if (s >= closeEnd) {
            FinishPacket();
            if (prevDur != -1 && s - closeEnd > 500) {
                // A clear packet where the previous paragraph ended.
                cursor += prevDur;
                // The zero pair carries no text. It keeps the packet from being empty, which
                // FinishPacket would skip, so that the erase codes go out.
                AddPair(0x00, 0x00);
                FinishPacket();
            }
            if (popon()) AddPair(0x14, 0x20);
            // Packets must not go back in time: the next one is at least a frame after the last,
            // even if the caption should start earlier.
            cursor = std::max(cursor + frame_ms(), s);
        }
        char const* endText = ttml_attr(p, "end");
        if (endText == nullptr) return;
        long long const e = parse_time(endText, owner.fps_);
        closeEnd = prevEnd = e;
        prevDur = e - s;

        // A region's style replaces the inherited one, and a named style then replaces either as a
        // whole; the paragraph's own attributes come last. An unknown name gives a default style,
        // not an error.
        StyleInfo st = region != nullptr ? owner.regions_[region] : inherited;
        if (char const* name = ttml_attr(p, "style")) st = owner.styles_[name];
        if (char const* fs = ttml_attr(p, "tts:fontStyle")) {
            if (std::strcmp(fs, "italic") == 0) st.flags |= 1;
            if (std::strcmp(fs, "normal") == 0) st.flags &= ~1;
        }
        if (char const* align = ttml_attr(p, "tts:textAlign")) {
            // Both alignment bits are cleared first, so any value other than center or right means
            // left.
            st.flags &= ~6;
            if (std::strcmp(align, "center") == 0) st.flags |= 2;
            if (std::strcmp(align, "right") == 0) st.flags |= 4;
        }
        if (XmlNode const* meta = p->first_node("metadata")) {
            // The row attribute counts from 0 and style.row from 1, so "14" means row 15. Clamping
            // before the cast keeps huge numbers from wrapping.
            if (char const* r = ttml_attr(meta, "ccrow")) st.row = static_cast<int>(std::clamp(std::atol(r), -100L, 100L)) + 1;
            if (char const* c = ttml_attr(meta, "cccol")) st.column = static_cast<int>(std::clamp(std::atol(c), -100L, 100L));
            st.row = std::clamp(st.row, 1, 15);
            st.column = std::clamp(st.column, 0, 28);
        } else if (char const* origin = ttml_attr(p, "tts:origin")) {
            owner.ParseOrigin(origin, st);
        } else if (region != nullptr) {
            // Applied again because a named style may have replaced the region's values above.
            // Flags are merged, the position is taken over.
            StyleInfo const& r = owner.regions_[region];
            st.flags |= r.flags;
            st.row = r.row;
            st.column = r.column;
        }
        style = st;
        if ((style.flags & 1) != 0) AddPair(0x11, 0x2E);
        FindTextNodes(p, 0);
        // Italics that end with the paragraph need no switch-off code; left set, the flag would
        // put one in front of the next paragraph.
        restore = false;
        FlushText();
        FinishSubtitle(s);
        prevStart = s;
    }

    void ConvertDiv(XmlNode const* div, StyleInfo inherited, char const* language) {
        allBytes = convertedBytes = 0;
        if (char const* name = ttml_attr(div, "style")) inherited = owner.styles_[name];
        owner.tracks_.emplace_back();
        track = static_cast<int>(owner.tracks_.size()) - 1;
        Track& t = owner.tracks_.back();
        char const* divLang = ttml_attr(div, "xml:lang");
        // A language given by the caller wins over the one in the document; an empty one counts as
        // not given.
        if (language != nullptr && *language != 0) {
            t.lang = language;
            if (divLang != nullptr && *divLang != 0 && std::strcmp(divLang, language) != 0) {
                log("TTML: Overriding lang found in xml of %s with cmd line input of %s\n", divLang, language);
            } else {
                log("TTML: Using command line provided language code: %s\n", language);
            }
        } else if (divLang != nullptr) {
            t.lang = divLang;
        }
        if (char const* desc = ttml_attr(div, "ttm:desc")) t.desc = desc;
        // Each track has its own timeline, so nothing from the previous div may shift its first
        // paragraph.
        prevStart = prevEnd = closeEnd = prevDur = -1;
        cursor = 0;
        for (XmlNode const* span = div->first_node("span"); span != nullptr; span = span->next_sibling("span")) {
            for (XmlNode const* p = span->first_node("p"); p != nullptr; p = p->next_sibling("p")) ConvertCaption(p, inherited);
        }
        for (XmlNode const* p = div->first_node("p"); p != nullptr; p = p->next_sibling("p")) ConvertCaption(p, inherited);
        // The last paragraph's packet is still open, as no later one came to close it.
        FinishPacket();
        owner.tracks_[static_cast<size_t>(track)].percent =
            allBytes > 0 ? static_cast<int>(convertedBytes * 100 / allBytes) : 0;
    }
};

TTMLConvert::TTMLConvert(int width, int height) : width_(width), height_(height) {}

TTMLConvert::~TTMLConvert() = default;

// A null path is opened as an empty name and so ends in the same error as a file that cannot be
// opened.
void TTMLConvert::Convert(char const* path, char const* language) {
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    if (!in) throw new Error("Unable to open TTML file");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Convert(data.data(), data.size(), language);
}

void TTMLConvert::Convert(char const* data, size_t size, char const* language) {
    // The parser works in place and needs a terminating zero: our own copy.
    std::vector<char> doc(data, data + size);
    doc.push_back(0);
    if (ttml_max_depth(doc) > kTtmlMaxDepth) throw new Error("Unable to parse TTML");
    rapidxml::xml_document<char> xml;
    try {
        // The nodes point into doc, so doc must stay alive and unchanged until the last div has
        // been converted.
        xml.parse<0>(doc.data());
    } catch (std::exception const& e) {
        elog("TTML: %s", e.what());
        throw new Error("Unable to parse TTML");
    }
    XmlNode const* tt = xml.first_node("tt");
    // A document without a tt root is no error; it simply adds no tracks.
    if (tt == nullptr) return;

    auto set_rate = [this](double rate) {
        // Rates outside (0, 1000] would make the frame step meaningless.
        if (std::isfinite(rate) && rate > 0 && rate <= 1000) {
            fps_ = rate;
        } else {
            elog("TTML: frame rate %f ignored", rate);
        }
    };
    if (char const* rate = ttml_attr(tt, "ttp:frameRate")) set_rate(std::atof(rate));
    if (char const* mult = ttml_attr(tt, "ttp:frameRateMultiplier")) {
        char* endp = nullptr;
        double const num = std::strtod(mult, &endp);
        double const den = endp != mult ? std::strtod(endp, nullptr) : 1;
        // The multiplier applies to the rate read just above, so the order matters: 30 with "1000
        // 1001" gives 29.97. With the second number missing den is 0 and the multiplier is
        // ignored.
        if (num > 0 && den > 0) set_rate(fps_ * num / den);
    }

    if (XmlNode const* head = tt->first_node("head")) {
        if (XmlNode const* styling = head->first_node("styling")) {
            for (XmlNode const* s = styling->first_node("style"); s != nullptr; s = s->next_sibling("style")) {
                char const* id = ttml_attr(s, "id");
                if (id == nullptr) continue;
                StyleInfo st;
                // A base style must come earlier in the document; a later one is not known yet and
                // counts as a default style.
                if (char const* base = ttml_attr(s, "style")) st = styles_[base];
                if (char const* fs = ttml_attr(s, "tts:fontStyle"); fs != nullptr && std::strcmp(fs, "italic") == 0) st.flags |= 1;
                if (char const* align = ttml_attr(s, "tts:textAlign")) {
                    if (std::strcmp(align, "center") == 0) st.flags |= 2;
                    if (std::strcmp(align, "right") == 0) st.flags |= 4;
                }
                if (char const* origin = ttml_attr(s, "tts:origin")) ParseOrigin(origin, st);
                styles_[id] = st;
            }
        }
        if (XmlNode const* layout = head->first_node("layout")) {
            for (XmlNode const* r = layout->first_node("region"); r != nullptr; r = r->next_sibling("region")) {
                char const* id = ttml_attr(r, "xml:id");
                if (id == nullptr) id = ttml_attr(r, "id");
                if (id == nullptr) continue;
                StyleInfo st;
                if (char const* base = ttml_attr(r, "style")) st = styles_[base];
                if (char const* origin = ttml_attr(r, "tts:origin")) ParseOrigin(origin, st);
                if (char const* align = ttml_attr(r, "tts:textAlign")) {
                    if (std::strcmp(align, "center") == 0) st.flags |= 2;
                    if (std::strcmp(align, "right") == 0) st.flags |= 4;
                }
                regions_[id] = st;
            }
        }
    }
    XmlNode const* body = tt->first_node("body");
    if (body == nullptr) return;
    StyleInfo bodyStyle;
    if (char const* name = ttml_attr(body, "style")) bodyStyle = styles_[name];
    // A fresh State for each call, so that no mode or pending row survives from an earlier
    // document. Tracks are appended to those already there.
    state_ = std::make_unique<State>(*this);
    for (XmlNode const* div = body->first_node("div"); div != nullptr; div = div->next_sibling("div")) {
        state_->ConvertDiv(div, bodyStyle, language);
    }
}

// Turns an origin "x y" into a caption row from 1 to 15 and a column from 0 to 28. Without a blank
// or a known unit the result is row 1, column 0. Only the whole part of each number counts.
void TTMLConvert::ParseOrigin(char const* value, StyleInfo& style) const {
    style.row = 1;
    style.column = 0;
    std::string const v = value;
    size_t const blank = v.rfind(' ');
    if (blank != std::string::npos) {
        auto number = [](std::string const& s, size_t from) {
            return std::clamp(std::atol(s.c_str() + std::min(from, s.size())), -100000L, 100000L);
        };
        long const x = number(v, 0), y = number(v, blank + 1);
        if (v.find('%') != std::string::npos) {
            // Example: "24% 80%" gives 69.5 / 5.33 = 13, so row 14, and 13.5 / 2.8 = 4, so column
            // 4.
            style.row = static_cast<int>((static_cast<double>(y) - 10.5) / 5.33) + 1;
            style.column = static_cast<int>((static_cast<double>(x) - 10.5) / 2.8);
        } else if (v.find("px") != std::string::npos) {
            // The grid lies inside a margin of a tenth on each side. At 640 by 480 a row step is
            // 384 / 14 = 27 and a column step 512 / 28 = 18, so "100px 400px" gives row 14, column
            // 2.
            long const rowStep = (height_ - 2 * (height_ / 10)) / 14;
            long const colStep = (width_ - 2 * (width_ / 10)) / 28;
            // A frame too small (or unset) for the grid keeps row 1, column 0.
            if (rowStep != 0 && colStep != 0) {
                style.row = static_cast<int>((y - height_ / 10) / rowStep + 1);
                style.column = static_cast<int>((x - width_ / 10) / colStep);
            }
        } else if (v.find("em") != std::string::npos || v.find('c') != std::string::npos) {
            // Cell positions count from 0: "4c 13c" is row 14, column 4.
            style.row = static_cast<int>(y + 1);
            style.column = static_cast<int>(x);
        }
    }
    style.row = std::clamp(style.row, 1, 15);
    style.column = std::clamp(style.column, 0, 28);
}

// Null for an index out of range; the accessors below rely on this for their bounds check.
TTMLConvert::Track const* TTMLConvert::track(int i) const {
    return i >= 0 && static_cast<size_t>(i) < tracks_.size() ? &tracks_[static_cast<size_t>(i)] : nullptr;
}

// Null for an unknown track or one without a language. The text belongs to the converter, so it
// must not be freed or kept beyond it.
char const* TTMLConvert::TrackLang(int i) const {
    Track const* t = track(i);
    return t != nullptr && t->lang ? t->lang->c_str() : nullptr;
}

char const* TTMLConvert::TrackDesc(int i) const {
    Track const* t = track(i);
    return t != nullptr && t->desc ? t->desc->c_str() : nullptr;
}

// Peeks without removing. -1 stands for an unknown track as well as for an empty queue.
long long TTMLConvert::GetNextPts_608(int i) const {
    Track const* t = track(i);
    return t != nullptr && !t->frames608.empty() ? t->frames608.front()->pts : -1;
}

long long TTMLConvert::GetNextPts_Text(int i) const {
    Track const* t = track(i);
    return t != nullptr && !t->text.empty() ? t->text.front()->pts : -1;
}

// Removes the oldest packet and hands it over, so GetNextPts_608 then shows the one behind it.
// Null when nothing is left.
std::shared_ptr<APFrame> TTMLConvert::PopFrontFrame608(int i) {
    if (track(i) == nullptr || tracks_[static_cast<size_t>(i)].frames608.empty()) return nullptr;
    auto f = tracks_[static_cast<size_t>(i)].frames608.front();
    tracks_[static_cast<size_t>(i)].frames608.pop_front();
    return f;
}

std::shared_ptr<APFrame> TTMLConvert::PopFrontFrameText(int i) {
    if (track(i) == nullptr || tracks_[static_cast<size_t>(i)].text.empty()) return nullptr;
    auto f = tracks_[static_cast<size_t>(i)].text.front();
    tracks_[static_cast<size_t>(i)].text.pop_front();
    return f;
}

// 0 also stands for an unknown track and for one without text.
int TTMLConvert::GetPercentConverted(int i) const {
    Track const* t = track(i);
    return t != nullptr ? t->percent : 0;
}
