// The samples a container marks for the decoder to drop from a compressed
// audio frame, at its start (the encoder's delay, "priming") and at its end
// (padding of the last frame), as the frame's properties carry them from
// the demuxer to the decoders.
#pragma once

#include <json/value.h>

#include <cstdint>

#include "media/aplofile.h"

namespace quarlo {

struct AudioTrim {
    int64_t skipSamples = 0;     // at the start, samples of the codec's rate
    int64_t discardSamples = 0;  // at the end
    int64_t skipTicks = 0;       // the same in ticks of the frame's clock
    int64_t discardTicks = 0;
    bool empty() const { return skipSamples <= 0 && discardSamples <= 0; }
};

// What frame's properties say; all 0 when nothing.
inline AudioTrim audio_trim(APFrame const& frame) {
    AudioTrim t;
    if (!frame.props.isObject()) return t;
    auto const get = [&frame](char const* key) {
        Json::Value const& v = frame.props[key];
        return v.isIntegral() && v.asInt64() > 0 ? v.asInt64() : 0;
    };
    t.skipSamples = get("skip_samples");
    t.discardSamples = get("discard_samples");
    t.skipTicks = get("skip_ticks");
    t.discardTicks = get("discard_ticks");
    return t;
}

inline void set_audio_trim(APFrame& frame, AudioTrim const& t) {
    if (t.empty()) return;
    if (!frame.props.isObject()) frame.props = Json::Value(Json::objectValue);
    frame.props["skip_samples"] = static_cast<Json::Int64>(t.skipSamples);
    frame.props["discard_samples"] = static_cast<Json::Int64>(t.discardSamples);
    frame.props["skip_ticks"] = static_cast<Json::Int64>(t.skipTicks);
    frame.props["discard_ticks"] = static_cast<Json::Int64>(t.discardTicks);
}

// A compressed frame the container's edit list leaves out: decoded for the
// frames after it, never shown or heard.
inline bool edit_cut(APFrame const& frame) {
    return frame.props.isObject() && frame.props.get("edit_cut", false).asBool();
}

inline void set_edit_cut(APFrame& frame) {
    if (!frame.props.isObject()) frame.props = Json::Value(Json::objectValue);
    frame.props["edit_cut"] = true;
}

// A compressed audio frame whose container does not say how long it lasts
// (no duration, or one rounded to milliseconds where the codec's frames
// vary): the job's census counts it read when it is decoded.
inline bool census_at_decoder(APFrame const& frame) {
    return frame.props.isObject() && frame.props.get("census_at_decoder", false).asBool();
}

inline void set_census_at_decoder(APFrame& frame) {
    if (!frame.props.isObject()) frame.props = Json::Value(Json::objectValue);
    frame.props["census_at_decoder"] = true;
}

// A compressed picture whose container gave no presentation time: its pts
// is its decode time, for ordering, and its decoder finds where it is shown.
inline bool pts_unknown(APFrame const& frame) {
    return frame.props.isObject() && frame.props.get("pts_unknown", false).asBool();
}

inline void set_pts_unknown(APFrame& frame) {
    if (!frame.props.isObject()) frame.props = Json::Value(Json::objectValue);
    frame.props["pts_unknown"] = true;
}

// A compressed audio frame whose time the demuxer made up from the frames
// before it: FFmpeg splits a packet that holds several frames (a transport
// stream's PES packet) and times the ones after the first by the rate the
// stream declared, which is wrong once the sound changed its rate. Only the
// first frame's time is the source's; the others follow on from it.
inline bool time_interpolated(APFrame const& frame) {
    return frame.props.isObject() && frame.props.get("time_interpolated", false).asBool();
}

inline void set_time_interpolated(APFrame& frame) {
    if (!frame.props.isObject()) frame.props = Json::Value(Json::objectValue);
    frame.props["time_interpolated"] = true;
}

}  // namespace quarlo
