// Caption frames timed in milliseconds (from caption files) put on a
// graph's sample clock as messages of a caption track.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class APAudioCodecInfo;
class APCaptionInfo;
class APFrame;
class GraphMessage;

namespace quarlo {

// A new message (one reference, the caller's) carrying frame on ci's track,
// with ai's clock: pts, dts (= pts) and duration go from milliseconds to
// ticks of ai's sample rate (integer division).
GraphMessage* caption_message_from_ms(std::shared_ptr<APFrame> const& frame, std::shared_ptr<APAudioCodecInfo> const& ai,
                                      std::shared_ptr<APCaptionInfo> const& ci);

// A new message (one reference, the caller's) carrying text as a frame on
// ci's track, with ai's clock and the given times in its ticks.
GraphMessage* caption_text_message(std::string const& text, std::shared_ptr<APAudioCodecInfo> const& ai,
                                   std::shared_ptr<APCaptionInfo> const& ci, int64_t pts, int64_t dts, uint64_t dur);

}  // namespace quarlo
