/*
 * Turns hexadecimal text into colours and tidies message text for display. The functions keep no
 * state between calls and hand their results back as new values.
 */
#include "app_common.h"

#include <cctype>

namespace camdralox {

std::optional<RgbColor> AppCommon::colorFromHexString(char const* text) {
    if (text == nullptr) return std::nullopt;
    std::string digits;
    for (char const* p = text; *p != '\0'; ++p) {
        if (*p != '#') digits.push_back(*p);
    }
    if (digits.size() != 6) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        // The cast is needed: the cctype calls are undefined for a negative char, which a byte
        // above 127 may be.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    // For "#FF8000" value is 0xFF8000, which gives red 1.0, green 128/255 (about 0.502) and blue
    // 0; alpha keeps its default of 1.0.
    RgbColor color;
    color.red = ((value >> 16) & 0xff) / 255.0;
    color.green = ((value >> 8) & 0xff) / 255.0;
    color.blue = (value & 0xff) / 255.0;
    return color;
}

std::string trimmed(std::string const& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::string single_spaced(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Just the blank is folded: tabs and line breaks pass through, and a leading run still
        // leaves one blank.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

std::string join_sentences(std::string const& first, std::string const& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    char const last = first.back();
    bool const ended = last == '.' || last == '!' || last == '?';
    return first + (ended ? " " : ". ") + second;
}

}  // namespace camdralox
