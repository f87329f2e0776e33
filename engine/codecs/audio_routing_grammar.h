// The routing text's grammar, built with Boost Spirit Qi. Heavy to compile:
// include it only where a parser is instantiated.
#pragma once

#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/bind/bind_member_variable.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/object/construct.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/phoenix/stl/container.hpp>
#include <boost/spirit/include/qi.hpp>

#include "codecs/audio_routing.h"

namespace quarlo::audio {

namespace routing_qi = boost::spirit::qi;
namespace routing_phx = boost::phoenix;
using routing_skipper = boost::spirit::ascii::space_type;

// Output channel names of each layout and their numbers, matched
// case-sensitively, the longest name first.
struct mono_channel : routing_qi::symbols<char, unsigned int> {
    mono_channel() { add("X", 1); }
};
struct stereo_channel : routing_qi::symbols<char, unsigned int> {
    // R is 2 here as in 5.1, so a stereo routing has channel numbers 0 and 2, which cannot serve
    // directly as column indexes.
    stereo_channel() { add("L", 0)("R", 2); }
};
struct surround_5_1_channel : routing_qi::symbols<char, unsigned int> {
    // Taking the longest name matters because R begins RL and RR: if "RL=4" were matched as R, the
    // '=' expected next would meet the L.
    surround_5_1_channel() { add("L", 0)("C", 1)("R", 2)("LFE", 3)("RL", 4)("RR", 5); }
};
struct surround_7_1_channel : routing_qi::symbols<char, unsigned int> {
    surround_7_1_channel() { add("L", 0)("C", 1)("R", 2)("LFE", 3)("RL", 4)("RR", 5)("SL", 6)("SR", 7); }
};

// An input channel number below 16.
template <class It>
struct channel_grammar : routing_qi::grammar<It, unsigned int(), routing_skipper> {
    channel_grammar() : channel_grammar::base_type(start) {
        using routing_qi::_1;
        using routing_qi::_pass;
        using routing_qi::_val;
        // uint_ takes all the digits before the check, so "16" fails as a whole instead of being
        // read as 1 with a 6 left over. Setting _pass to false is what makes the rule fail.
        start = routing_qi::lexeme[routing_qi::uint_][(_val = _1, _pass = _1 < 16u)];
    }
    routing_qi::rule<It, unsigned int(), routing_skipper> start;
};

// [track ":"] channel ["@" level]
template <class It>
struct audio_routing_channel_source_grammar
    : routing_qi::grammar<It, audio_routing_channel_source_data_t(), routing_skipper> {
    audio_routing_channel_source_grammar() : audio_routing_channel_source_grammar::base_type(start) {
        using routing_qi::_1;
        using routing_qi::_pass;
        using routing_qi::_val;
        using T = audio_routing_channel_source_data_t;
        // A level above 1000 fails here, but the "@level" part is optional, so the source still
        // matches without it. In "0@1500" the "@1500" stays unread, and parse_audio_routing
        // rejects the text for that remainder.
        level = routing_qi::lexeme[routing_qi::uint_][(_val = _1, _pass = _1 <= 1000u)];
        // eps consumes nothing and starts from a default source, so omitted parts keep track 0 and
        // level 1000. "2:3@500" gives track 2, channel 3, level 500. For a plain "3" the optional
        // track part reads the number, finds no ':' and steps back, and channel then reads the 3.
        start = routing_qi::eps[_val = routing_phx::construct<T>()] >>
                -((routing_qi::lexeme[routing_qi::uint_] >> ':')[routing_phx::bind(&T::track, _val) = _1]) >>
                channel[routing_phx::bind(&T::channel, _val) = _1] >>
                -((routing_qi::lit('@') >> level)[routing_phx::bind(&T::level, _val) = _1]);
    }
    // The start rule refers to these parsers by reference, so they have to be members that live as
    // long as it does, not locals of the constructor.
    channel_grammar<It> channel;
    routing_qi::rule<It, unsigned int(), routing_skipper> level;
    routing_qi::rule<It, audio_routing_channel_source_data_t(), routing_skipper> start;
};

// name "=" source ("&" source)*, for the name table Names.
template <class It, class Names>
struct audio_routing_channel_grammar_of : routing_qi::grammar<It, audio_routing_channel_data_t(), routing_skipper> {
    audio_routing_channel_grammar_of() : audio_routing_channel_grammar_of::base_type(start) {
        using routing_qi::_1;
        using routing_qi::_val;
        using T = audio_routing_channel_data_t;
        // The fresh value gives push_back an empty source list to fill. "L=0&1:1@500" yields
        // channel 0 with two sources, the first at full level on track 0; "L=" fails, because the
        // list needs at least one source.
        start = routing_qi::eps[_val = routing_phx::construct<T>()] >>
                names[routing_phx::bind(&T::channel, _val) = _1] >> '=' >>
                (source[routing_phx::push_back(routing_phx::bind(&T::sources, _val), _1)] % '&');
    }
    Names names;
    audio_routing_channel_source_grammar<It> source;
    routing_qi::rule<It, audio_routing_channel_data_t(), routing_skipper> start;
};

// The four structs from here on differ only in their name table, so a channel name from another
// layout fails to parse: "mono|L=0" is rejected because mono knows only X.
template <class It>
struct audio_routing_mono_channel_grammar : audio_routing_channel_grammar_of<It, mono_channel> {};
template <class It>
struct audio_routing_stereo_channel_grammar : audio_routing_channel_grammar_of<It, stereo_channel> {};
template <class It>
struct audio_routing_surround_5_1_channel_grammar : audio_routing_channel_grammar_of<It, surround_5_1_channel> {};
template <class It>
struct audio_routing_surround_7_1_channel_grammar : audio_routing_channel_grammar_of<It, surround_7_1_channel> {};

// layout-name "|" assignment ("," assignment)*
template <class It, class Channel>
struct audio_routing_layout_grammar_of : routing_qi::grammar<It, audio_routing_format_data_t(), routing_skipper> {
    explicit audio_routing_layout_grammar_of(char const* layoutName)
        : audio_routing_layout_grammar_of::base_type(start), name(layoutName) {
        using routing_qi::_1;
        using routing_qi::_val;
        using T = audio_routing_format_data_t;
        // "stereo|L=0,R=1" gives layout "stereo" and two channels in text order. A name used twice
        // is not merged or refused; it yields two entries.
        start = routing_qi::eps[_val = routing_phx::construct<T>()] >>
                routing_qi::lit(name)[routing_phx::bind(&T::layout, _val) = routing_phx::val(name)] >> '|' >>
                (channel[routing_phx::push_back(routing_phx::bind(&T::channels, _val), _1)] % ',');
    }
    std::string name;
    Channel channel;
    routing_qi::rule<It, audio_routing_format_data_t(), routing_skipper> start;
};

template <class It>
struct audio_routing_mono_grammar : audio_routing_layout_grammar_of<It, audio_routing_mono_channel_grammar<It>> {
    audio_routing_mono_grammar() : audio_routing_layout_grammar_of<It, audio_routing_mono_channel_grammar<It>>("mono") {}
};
template <class It>
struct audio_routing_stereo_grammar : audio_routing_layout_grammar_of<It, audio_routing_stereo_channel_grammar<It>> {
    audio_routing_stereo_grammar()
        : audio_routing_layout_grammar_of<It, audio_routing_stereo_channel_grammar<It>>("stereo") {}
};
template <class It>
struct audio_routing_surround_5_1_grammar
    : audio_routing_layout_grammar_of<It, audio_routing_surround_5_1_channel_grammar<It>> {
    audio_routing_surround_5_1_grammar()
        : audio_routing_layout_grammar_of<It, audio_routing_surround_5_1_channel_grammar<It>>("5.1") {}
};
// Its names exist, but no routing accepts a 7.1 layout.
template <class It>
struct audio_routing_surround_7_1_grammar
    : audio_routing_layout_grammar_of<It, audio_routing_surround_7_1_channel_grammar<It>> {
    audio_routing_surround_7_1_grammar()
        : audio_routing_layout_grammar_of<It, audio_routing_surround_7_1_channel_grammar<It>>("7.1") {}
};

// Without a prefix the routing is meant for both codecs: "stereo|L=0,R=1" gets codec "both", and
// "aac=stereo|L=0,R=1" gets "aac".
inline audio_routing_data_t make_audio_routing(bool prefixed, char const* codec, audio_routing_format_data_t const& f) {
    audio_routing_data_t d;
    d.codec = prefixed ? codec : "both";
    d.layout = f.layout;
    d.channels = f.channels;
    return d;
}

// ["aac" "="] (mono | stereo | 5.1)
template <class It>
struct aac_audio_routing_grammar
    : routing_qi::grammar<It, audio_routing_data_t(), routing_qi::locals<bool>, routing_skipper> {
    aac_audio_routing_grammar() : aac_audio_routing_grammar::base_type(start) {
        using routing_qi::_1;
        using routing_qi::_a;
        using routing_qi::_val;
        // '>>' binds tighter than '|', so the second alternative begins at eps. It has to clear
        // _a, because the first may have matched "aac=" and set the flag before failing on the
        // layout; the input position is rewound then, but the local is not.
        start = (routing_qi::lit("aac") >> '=')[_a = true] >>
                    (mono | stereo | surround)[_val = routing_phx::bind(&make_audio_routing, _a, "aac", _1)] |
                routing_qi::eps[_a = false] >>
                    (mono | stereo | surround)[_val = routing_phx::bind(&make_audio_routing, _a, "aac", _1)];
    }
    audio_routing_mono_grammar<It> mono;
    audio_routing_stereo_grammar<It> stereo;
    audio_routing_surround_5_1_grammar<It> surround;
    routing_qi::rule<It, audio_routing_data_t(), routing_qi::locals<bool>, routing_skipper> start;
};

// ["dolby" "="] 5.1
template <class It>
struct dolby_audio_routing_grammar
    : routing_qi::grammar<It, audio_routing_data_t(), routing_qi::locals<bool>, routing_skipper> {
    dolby_audio_routing_grammar() : dolby_audio_routing_grammar::base_type(start) {
        using routing_qi::_1;
        using routing_qi::_a;
        using routing_qi::_val;
        // Works like the AAC rule but with 5.1 as the one layout, so "dolby=stereo|L=0,R=1"
        // matches neither branch.
        start = (routing_qi::lit("dolby") >> '=')[_a = true] >>
                    surround[_val = routing_phx::bind(&make_audio_routing, _a, "dolby", _1)] |
                routing_qi::eps[_a = false] >>
                    surround[_val = routing_phx::bind(&make_audio_routing, _a, "dolby", _1)];
    }
    audio_routing_surround_5_1_grammar<It> surround;
    routing_qi::rule<It, audio_routing_data_t(), routing_qi::locals<bool>, routing_skipper> start;
};

// An AAC routing, else a Dolby routing.
template <class It>
struct audio_routing_grammar : routing_qi::grammar<It, audio_routing_data_t(), routing_skipper> {
    audio_routing_grammar() : audio_routing_grammar::base_type(start) {
        using routing_qi::_1;
        using routing_qi::_val;
        // The order decides for a bare 5.1 text: it matches as AAC and gets codec "both". A text
        // starting with "dolby=" fails in aac, is rewound and goes to dolby.
        start = aac[_val = _1] | dolby[_val = _1];
    }
    aac_audio_routing_grammar<It> aac;
    dolby_audio_routing_grammar<It> dolby;
    routing_qi::rule<It, audio_routing_data_t(), routing_skipper> start;
};

}  // namespace quarlo::audio
