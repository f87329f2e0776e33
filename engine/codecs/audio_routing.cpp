/*
 * Reads a routing text into its parsed form and files parsed routings by output track, in one
 * table for AAC and one for Dolby. The parser works on a local result and the aggregator on
 * copies, so a rejected text or a failed copy does not disturb what the caller already has.
 */
#include "codecs/audio_routing.h"

#include <new>

#include "codecs/audio_routing_grammar.h"

namespace quarlo::audio {

bool parse_audio_routing(std::string const& text, audio_routing_data_t& out) {
    audio_routing_grammar<std::string::const_iterator> const grammar;
    auto first = text.begin();
    audio_routing_data_t parsed;
    // phrase_parse also succeeds when only the beginning matches, so the iterator has to be at the
    // end as well.
    bool const ok = routing_qi::phrase_parse(first, text.end(), grammar, boost::spirit::ascii::space, parsed);
    if (!ok || first != text.end()) return false;
    out = std::move(parsed);
    return true;
}

int AudioRouteAggregator::addRoutingDataForOutputTrack(audio_routing_data_t const& data, unsigned long track) {
    if (track > 30) return -1;
    bool const toAac = data.codec == "aac" || data.codec == "both";
    bool const toDolby = data.codec == "dolby" || data.codec == "both";
    if (!toAac && !toDolby) return -2;
    try {
        // Copies are made before anything changes, so a failure leaves the
        // tables as they were (apart from their reserved room).
        audio_routing_data_t aacCopy;
        audio_routing_data_t dolbyCopy;
        if (toAac) {
            aacCopy = data;
            aacCopy.codec = "aac";
        }
        if (toDolby) {
            dolbyCopy = data;
            dolbyCopy.codec = "dolby";
            if (data.codec == "both") dolbyCopy.layout = "5.1";
        }
        // Both tables grow even if one codec is stored; skipped tracks hold entries with an empty
        // codec.
        if (aac.size() < track + 1) aac.resize(track + 1);
        if (dolby.size() < track + 1) dolby.resize(track + 1);
        if (toAac) aac[track] = std::move(aacCopy);
        if (toDolby) dolby[track] = std::move(dolbyCopy);
    } catch (std::bad_alloc const&) {
        return -3;
    }
    return 0;
}

}  // namespace quarlo::audio
