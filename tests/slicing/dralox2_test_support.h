// Messages for the slicing tests: audio, video and caption messages on a
// 48 kHz clock whose frames (and every copy of them) are counted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/memdebug.h"
#include "graph/graph_test_support.h"
#include "media/aplofile.h"

namespace slicetest {

// Track layout of every test: video 0, audio 1, text captions 2, CEA-608 3.
constexpr int kVideo = 0;
constexpr int kAudio = 1;
constexpr int kText = 2;
constexpr int kCc = 3;

// Frames of messages made here and every copy of them (APFrame::Copy joins
// the same census): a message that is never released keeps this up.
inline quarlo::Population& census() {
    static quarlo::Population p(1ULL << 40);
    return p;
}

inline unsigned long long live_frames() {
    std::map<std::string, unsigned long long> counts;
    census().summarize(counts);
    unsigned long long n = 0;
    for (auto const& [where, count] : counts) n += count;
    return n;
}

// A message of the given track at pts; its meta "id" is its label (padding
// copies lose it). Every message carries the 48 kHz audio clock.
inline GraphMessage* make(int track, int64_t pts, int64_t dur) {
    auto* m = new GraphMessage();
    m->ai = graphtest::audio_info(kAudio);
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = static_cast<uint8_t>(track);
    f->pts = f->dts = pts;
    f->dur = dur;
    f->data.assign(reinterpret_cast<unsigned char const*>("payload!"), 8);
    f->popref_ = std::make_shared<quarlo::Population::Ref>(census(), "slicing test", false);
    m->frame = f;
    if (track == kVideo) m->vi = graphtest::video_info(kVideo);
    if (track == kText || track == kCc) {
        m->ci = std::make_shared<APCaptionInfo>();
        m->ci->mediaIndex = static_cast<uint8_t>(track);
        m->ci->subtype = track == kText ? 2 : 1;
    }
    static char const* const kinds = "vatc";
    m->meta["id"] = std::string(1, kinds[track]) + std::to_string(pts);
    return m;
}

inline GraphMessage* audio(int64_t pts) { return make(kAudio, pts, 1024); }
inline GraphMessage* video(int64_t pts) { return make(kVideo, pts, 1600); }

// The break flags as one text, "DBES" order, '-' for a clear flag.
inline std::string flags_of(GraphMessage const* m) {
    std::string s = "----";
    if (m->discont) s[0] = 'D';
    if (m->blackout) s[1] = 'B';
    if (m->endVusk) s[2] = 'E';
    if (m->startVusk) s[3] = 'S';
    return s;
}

inline void set_flags(GraphMessage* m, std::string const& flags) {
    m->discont = flags.find('D') != std::string::npos;
    m->blackout = flags.find('B') != std::string::npos;
    m->endVusk = flags.find('E') != std::string::npos;
    m->startVusk = flags.find('S') != std::string::npos;
}

}  // namespace slicetest
