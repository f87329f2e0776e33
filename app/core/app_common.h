// Small helpers shared by the application's screens.
#pragma once

#include <optional>
#include <string>

namespace camdralox {

struct RgbColor {
    double red = 0, green = 0, blue = 0, alpha = 1.0;
    bool operator==(RgbColor const&) const = default;
};

struct AppCommon {
    // Every "#" removed, exactly six hexadecimal digits read as 0xRRGGBB;
    // anything else gives no colour.
    static std::optional<RgbColor> colorFromHexString(char const* text);
};

// The text with every run of spaces made one: the engine's messages put two
// after a full stop, which reads as a gap on the screen.
std::string single_spaced(std::string const& text);

// The text without leading and trailing white space.
std::string trimmed(std::string const& text);
// Two messages as one text: the first ended by a full stop when it has no
// end mark of its own, one blank, the second; either may be empty.
std::string join_sentences(std::string const& first, std::string const& second);

}  // namespace camdralox
