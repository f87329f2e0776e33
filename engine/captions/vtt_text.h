// WebVTT cue text: what may stand in a cue's payload. A cue ends at its
// first blank line and a line holding "-->" is read as the next cue's
// timing, so every text written as a cue passes through here first.
#pragma once

#include <string>
#include <string_view>

namespace quarlo {

// Plain text as cue text: "&", "<" and ">" written as character references.
std::string vtt_escape(std::string_view text);

// Any text as cue text: the tags WebVTT knows (c, i, b, u, ruby, rt, v,
// lang, timestamps) and character references stay; every other "&", "<"
// and ">" is escaped. Line ends become line feeds and blank lines (empty or
// only blanks) are left out, so the text is one cue with no line feed at
// either end. Cue text that is all of that already comes back unchanged.
std::string vtt_cue_text(std::string_view text);

}  // namespace quarlo
