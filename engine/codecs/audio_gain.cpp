/*
 * Fills, reads and prints the gain table. The text is parsed once, in the constructor, with plain
 * writes; after that getGain, setGain and gainStr use atomic access entry by entry, so threads can
 * share the table without a lock, though two entries read together may come from different
 * updates.
 */
#include "codecs/audio_gain.h"

#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <sstream>

namespace quarlo {

namespace {

bool is_scalar(Json::Value const& v) { return v.isNumeric() || v.isBool(); }

// A job thread stores the gains it measured while the host polls the table
// and graph threads read it: each entry is loaded and stored whole.
double load_entry(double const& entry) {
    // atomic_ref is made here on a non-const double, hence the cast; relaxed order is enough
    // because no entry depends on another.
    return std::atomic_ref<double>(const_cast<double&>(entry)).load(std::memory_order_relaxed);
}

}  // namespace

AudioGain::AudioGain() {
    for (auto& track : gains) {
        for (double& g : track) g = 0.0;
    }
}

// The delegated constructor has zeroed the table, so a return without filling it leaves 0 dB
// throughout.
AudioGain::AudioGain(char const* json) : AudioGain() {
    if (json == nullptr) return;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    std::string const text(json);
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        std::cerr << errors;
        return;
    }
    if (is_scalar(root)) {
        double const g = root.asDouble();
        for (auto& track : gains) {
            for (double& e : track) e = g;
        }
        return;
    }
    if (!root.isArray()) return;
    // Tracks past the 31st are ignored, and tracks the text leaves out or gives as another type
    // stay 0.
    for (Json::ArrayIndex i = 0; i < kTracks && i < root.size(); ++i) {
        Json::Value const& el = root[i];
        if (is_scalar(el)) {
            gains[i][0] = gains[i][1] = el.asDouble();
        } else if (el.isArray()) {
            // A short pair takes 0 for what is missing: [[3]] sets track 0 to 3 and 0.
            gains[i][0] = el.get(0u, 0.0).asDouble();
            gains[i][1] = el.get(1u, 0.0).asDouble();
        }
    }
}

double AudioGain::getGain(unsigned long track, unsigned long sub_track) const {
    if (track >= kTracks || sub_track >= kSubTracks) return -1.0;
    return load_entry(gains[track][sub_track]);
}

int AudioGain::setGain(double gain, unsigned long track, unsigned long sub_track) {
    if (track >= kTracks || sub_track >= kSubTracks) return -1;
    std::atomic_ref<double>(gains[track][sub_track]).store(gain, std::memory_order_relaxed);
    return 0;
}

std::string AudioGain::gainStr() const {
    std::ostringstream os;
    os << "[";
    for (unsigned long i = 0; i < kTracks; ++i) {
        if (i > 0) os << ",";
        os << "[" << load_entry(gains[i][0]) << "," << load_entry(gains[i][1]) << "]";
    }
    os << "]";
    return os.str();
}

}  // namespace quarlo
