// Messages of the track synchronisation tests, made from short labels.
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "graph_test_support.h"

namespace synctest {

// A message from a label "<kind><mediaIndex>[.<subIndex>]@<time>[/<rate>]":
// v video, V encoded video (dts = time, pts 5000 later), a audio, d Dolby
// audio, c caption, s subtitle, t timed metadata, x a frame of no track,
// "-" a message without a frame. The audio clock is 48 kHz unless given.
inline GraphMessage* make_message(std::string const& label) {
    auto* m = new GraphMessage();
    m->meta["label"] = label;
    if (label == "-") return m;
    char kind = label[0];
    int index = 0, sub = 0;
    long long time = 0, rate = 48000;
    std::string rest = label.substr(1);
    std::replace(rest.begin(), rest.end(), '@', ' ');
    std::replace(rest.begin(), rest.end(), '/', ' ');
    size_t dot = rest.find('.');
    if (dot != std::string::npos && dot < rest.find(' ')) {
        rest[dot] = ' ';
        std::istringstream(rest) >> index >> sub >> time >> rate;
    } else {
        std::istringstream(rest) >> index >> time >> rate;
    }
    m->frame = graphtest::counted_frame(index, time);
    m->frame->mediaSubIndex = static_cast<uint8_t>(sub);
    // Every message carries the graph's audio clock; only audio messages
    // carry it for their own track.
    bool const audio = kind == 'a' || kind == 'd';
    m->ai = graphtest::audio_info(audio ? index : 255, static_cast<int>(rate));
    switch (kind) {
        case 'V':
            m->vi = graphtest::video_info(index);
            m->vi->codecID = AV_CODEC_ID_H264;
            m->frame->pts = time + 5000;
            break;
        case 'v':
            m->vi = graphtest::video_info(index);
            break;
        case 'd':
            m->frame->flags |= AP_FRAME_DOLBY;
            break;
        case 'c':
        case 's':
            m->ci = std::make_shared<APCaptionInfo>();
            m->ci->mediaIndex = static_cast<uint8_t>(index);
            break;
        case 't':
            m->tmi = std::make_shared<APTimedMetadataInfo>();
            m->tmi->mediaIndex = static_cast<uint8_t>(index);
            break;
        default:
            break;
    }
    return m;
}

inline long long time_of(std::string const& label) {
    size_t at = label.find('@');
    return std::stoll(label.substr(at + 1));
}

inline std::string track_of(std::string const& label) { return label.substr(0, label.find('@')); }

}  // namespace synctest
