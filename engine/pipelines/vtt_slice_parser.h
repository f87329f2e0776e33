// WebVTT documents of a rebuilt slice's subtitle tracks, in the narrow form
// the segment writers produce (a header mapping local time to the MPEG-TS
// clock, then cues), turned into subtitle messages of a media graph.
#pragma once

#include <map>
#include <string>

class Queue;

// Reads document (lines end at a line feed) and puts one subtitle message per
// cue into queue (waiting while it is full): caption info subtype 2 and frames
// of mediaIndex, timing info of media index 255 at 1000 Hz, so pts, dts and
// duration count milliseconds from the header's MPEG-TS time. True when the
// whole document was read; false at the first malformed header or timing line
// (a cue identifier, a NOTE block, an end before the start, an index outside
// 0..254). Messages queued before a failure stay queued.
bool parse_vtt(std::string const& document, int mediaIndex, Queue& queue);

// text with every occurrence of a pattern replaced, scanning left to right:
// the occurrence that starts first wins, on a tie the pattern first in the
// map. Empty patterns are never matched.
std::string str_replace(std::string const& text, std::map<char const*, char const*> const& patterns);
