// Per-output-track routing of input channels into the AAC and Dolby outputs:
// the parsed form of a routing text and the job's two routing tables. The
// grammar itself (Boost Spirit) lives in audio_routing_grammar.h.
#pragma once

#include <string>
#include <vector>

namespace quarlo::audio {

struct audio_routing_channel_source_data_t {
    unsigned int track = 0;     // input track number
    unsigned int channel = 0;   // input channel, 0..15
    unsigned int level = 1000;  // 0..1000, 1000 is full level
};

struct audio_routing_channel_data_t {
    unsigned int channel = 0;  // output channel number (X 1, L 0, C 1, R 2, LFE 3, RL 4, RR 5, SL 6, SR 7)
    std::vector<audio_routing_channel_source_data_t> sources;
};

struct audio_routing_format_data_t {
    std::string layout;  // "mono", "stereo", "5.1" or "7.1"
    std::vector<audio_routing_channel_data_t> channels;
};

struct audio_routing_data_t {
    std::string codec;  // "aac", "dolby" or "both"
    std::string layout;
    std::vector<audio_routing_channel_data_t> channels;
};

// Parses a whole routing text, blanks allowed between tokens. True only when
// the text matches and nothing but white space is left; out is then the
// parsed routing (untouched on failure).
bool parse_audio_routing(std::string const& text, audio_routing_data_t& out);

class AudioRouteAggregator {
public:
    // 0 stored; -1 track above 30 (nothing changed); -2 codec not "aac",
    // "dolby" or "both"; -3 the tables could not grow. "both" lands in both
    // tables, the Dolby copy with layout "5.1" and the channels unchanged.
    int addRoutingDataForOutputTrack(audio_routing_data_t const& data, unsigned long track);

    std::vector<audio_routing_data_t> aac;
    std::vector<audio_routing_data_t> dolby;
};

}  // namespace quarlo::audio
