/*
 * Answers questions about device records, builds the labelled list of input settings, and does the
 * audio level arithmetic. Levels take two steps: a sample block becomes decibels per channel, and
 * a decibel value becomes a linear amplitude. The functions keep no state between calls.
 */
#include "capture_devices.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace camdralox {

char const* media_type_name(MediaType type) {
    switch (type) {
        case MediaType::Video: return "vide";
        case MediaType::Muxed: return "muxx";
        case MediaType::Audio: return "soun";
    }
    return "?";
}

bool CaptureDevice::hasMediaType(MediaType type) const {
    return std::find(mediaTypes.begin(), mediaTypes.end(), type) != mediaTypes.end();
}

bool CaptureDevice::supportsPreset(std::string const& preset) const {
    return std::find(presets.begin(), presets.end(), preset) != presets.end();
}

std::string input_setting_label(std::string const& formatName, double minFrameRate) {
    auto cut = formatName.find(" - ");
    std::string name = cut == std::string::npos ? formatName : formatName.substr(0, cut);
    char rate[64];
    std::snprintf(rate, sizeof rate, "%0.2f", minFrameRate);
    // The choice rests on the rounded text, not the number: 25 gives "25.00" and so "25fps", 29.97
    // keeps its decimals, and 29.999 rounds to "30.00" and shows as "30fps".
    std::string text(rate);
    char fps[64];
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "00") == 0) {
        std::snprintf(fps, sizeof fps, "%0.0ffps", minFrameRate);
    } else {
        std::snprintf(fps, sizeof fps, "%1.2ffps", minFrameRate);
    }
    return name + " " + fps;
}

std::vector<InputSetting> input_settings_of(CaptureDevice const& device) {
    std::vector<InputSetting> out;
    for (auto const& format : device.formats) {
        for (auto const& range : format.frameRateRanges) {
            out.push_back({input_setting_label(format.name, range.minFrameRate), format, range});
        }
    }
    return out;
}

bool is_blackmagic_name(std::string const& localizedName) {
    std::string lower(localizedName);
    // Taken as unsigned char because tolower is undefined for negative values, which bytes of
    // non-ASCII names can be.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("blackmagic") != std::string::npos;
}

std::vector<double> channel_power_db(int16_t const* samples, int frames, int channels) {
    std::vector<double> out;
    if (channels <= 0) return out;
    std::vector<double> sum(static_cast<size_t>(channels), 0.0);
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            double v = samples[static_cast<size_t>(f) * channels + c] / 32768.0;
            sum[c] += v * v;
        }
    }
    for (int c = 0; c < channels; ++c) {
        // An empty block still yields one entry per channel, each minus infinity, so the result's
        // size depends on the channel count alone.
        double mean = frames > 0 ? sum[c] / frames : 0.0;
        // A full-scale sine has a mean power of 1/2: that is 0 dB.
        out.push_back(mean > 0 ? 10.0 * std::log10(2.0 * mean) : -std::numeric_limits<double>::infinity());
    }
    return out;
}

double level_from_power_db(double db) {
    if (std::isinf(db) && db < 0) return 0.0;
    if (std::isnan(db)) return 0.0;
    // The factor 0.05 is 1/20, as amplitude is the square root of power: -20 dB gives 0.1. Signals
    // with more power than a full-scale sine exceed 1.0; a full-scale square wave, at about 3 dB,
    // gives roughly 1.41.
    return std::pow(10.0, db * 0.05);
}

}  // namespace camdralox
