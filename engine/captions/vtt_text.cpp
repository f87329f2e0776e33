#include "captions/vtt_text.h"

#include <array>

namespace quarlo {

namespace {

bool vtt_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool vtt_digit(char c) { return c >= '0' && c <= '9'; }
bool vtt_hex(char c) { return vtt_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the character reference at text[0] ('&'), or 0 when there is none.
size_t vtt_reference(std::string_view text) {
    size_t i = 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        bool const hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        size_t const digits = i;
        while (i < text.size() && (hex ? vtt_hex(text[i]) : vtt_digit(text[i]))) ++i;
        if (i == digits) return 0;
    } else {
        while (i < text.size() && vtt_alnum(text[i])) ++i;
        if (i == 1) return 0;
    }
    return i < text.size() && text[i] == ';' ? i + 1 : 0;
}

// Length of the WebVTT tag at text[0] ('<'), or 0 when there is none. The
// tag stays on its line and cannot make "-->" with its closing '>'. A tag
// holds no '<': the search ends at the next one, so a line is read once
// however many '<' it holds.
size_t vtt_tag(std::string_view text) {
    size_t const close = text.find_first_of("<>", 1);
    if (close == std::string_view::npos || text[close] != '>') return 0;
    std::string_view const inner = text.substr(1, close - 1);
    if (inner.empty() || inner.find('\n') != std::string_view::npos || inner.find("--") != std::string_view::npos) {
        return 0;
    }
    if (vtt_digit(inner[0])) {  // a timestamp
        for (char c : inner) {
            if (!vtt_digit(c) && c != ':' && c != '.') return 0;
        }
        return close + 1;
    }
    bool const end = inner[0] == '/';
    std::string_view const rest = inner.substr(end ? 1 : 0);
    size_t name = 0;
    while (name < rest.size() && vtt_alnum(rest[name])) ++name;
    static std::array<std::string_view, 8> const kNames = {"c", "i", "b", "u", "ruby", "rt", "v", "lang"};
    bool known = false;
    for (std::string_view n : kNames) known = known || rest.substr(0, name) == n;
    if (!known) return 0;
    // An end tag is the name alone; a start tag may add classes and an annotation.
    if (name == rest.size()) return close + 1;
    char const next = rest[name];
    return !end && (next == '.' || next == ' ' || next == '\t') ? close + 1 : 0;
}

void vtt_escape_char(std::string& out, char c) {
    switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
    }
}

bool vtt_blank(std::string_view line) { return line.find_first_not_of(" \t\f") == std::string_view::npos; }

}  // namespace

std::string vtt_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) vtt_escape_char(out, c);
    return out;
}

std::string vtt_cue_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view const line = text.substr(pos, end - pos);
        if (!vtt_blank(line)) {
            if (!out.empty()) out += '\n';
            for (size_t i = 0; i < line.size();) {
                size_t const kept = line[i] == '&' ? vtt_reference(line.substr(i)) : line[i] == '<' ? vtt_tag(line.substr(i)) : 0;
                if (kept > 0) {
                    out.append(line.substr(i, kept));
                    i += kept;
                } else {
                    vtt_escape_char(out, line[i++]);
                }
            }
        }
        // CR LF is one line end.
        pos = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
    }
    return out;
}

}  // namespace quarlo
