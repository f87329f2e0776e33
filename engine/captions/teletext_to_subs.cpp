/*
 * Keeps the latest rows of the configured teletext pages and repeats them as timed subtitle
 * messages. Teletext messages feed the decoder, whose callback updates shown_; video messages
 * drive the clock that sends what shown_ holds. Init must run first, since without a decoder
 * teletext input is dropped undecoded.
 */
#include "captions/teletext_to_subs.h"

#include <cstdio>
#include <sstream>

#include "captions/caption_message.h"
#include "core/exception.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"

namespace {

constexpr long long kTeletextIntervalMs = 500;

// Needs no surrogate handling, as the decoder's tables hold none: 0xE9 becomes C3 A9, and 0x25A0
// becomes E2 96 A0.
std::string teletext_utf8(uint16_t const (&units)[40]) {
    std::string out;
    for (uint16_t u : units) {
        if (u == 0) break;
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

}  // namespace

namespace quarlo {

TeletextToSubs::TeletextToSubs(char const* name, char const* config)
    : QuarloComponent(name), config_(config != nullptr ? config : "") {}

std::shared_ptr<APCaptionInfo> TeletextToSubs::caption_info(int page) const {
    auto it = pages_.find(static_cast<uint16_t>(page));
    return it == pages_.end() ? nullptr : it->second;
}

void TeletextToSubs::Init() {
    if (decoder_) return;
    if (!config_.empty()) {
        std::istringstream in(config_);
        for (std::string entry; std::getline(in, entry, ',');) {
            int page = 0;
            char lang[64];
            // Both parts are required, as in 888:eng, but the language is only checked for being
            // present. An empty entry between two commas also throws.
            if (std::sscanf(entry.c_str(), "%d:%63s", &page, lang) < 2) throw new Error("Bad teletext config");
            int const index = graph->tracks_.reserve(MediaIndexProvider::E_SUBTITLE_TRACK);
            if (index < 0) throw new Error("Unable to open track (teletext)");
            auto ci = std::make_shared<APCaptionInfo>();
            ci->subtype = 2;
            ci->mediaIndex = static_cast<uint8_t>(index);
            pages_[static_cast<uint16_t>(page)] = ci;
        }
    }
    decoder_ = std::make_shared<Teletext::TeletextDecoder>([this](Teletext::PageEvent const& e) {
        if (pages_.count(e.page) == 0) return;
        OnUpdateInternal(e.page, e.row, e.pts, e.kind == 1 ? std::string() : teletext_utf8(e.text));
    });
}

void TeletextToSubs::Consume(GraphMessage* m) {
    // True means the message was taken over. For video, due subtitles are sent inside the call and
    // so go out ahead of the picture.
    if (!ProcessMessage(m)) Put(m);
}

bool TeletextToSubs::ProcessMessage(GraphMessage* m) {
    if (m->IsCaption() && m->ci->subtype == 3) {
        AutoRef<GraphMessage> used;
        used.adopt(m);
        if (decoder_) {
            decoder_->ProcessInput(static_cast<uint64_t>(m->frame->pts), m->frame->data.bytes(), m->frame->data.size());
        }
        return true;
    }
    if (m->IsVideo()) OnClock(m);
    return false;
}

void TeletextToSubs::OnUpdateInternal(uint16_t page, uint8_t row, uint64_t pts, std::string const& text) {
    if (text.empty()) {
        // An erase event arrives as empty text and drops all rows of the page at once.
        shown_.erase(page);
        return;
    }
    shown_[page][row] = Shown{pts, text};
}

void TeletextToSubs::OnClock(GraphMessage const* video) {
    if (!video->ai) return;
    // Counted in audio samples: a rate of 48000 gives 24000. A rate of 0 gives 0, and nothing is
    // sent.
    long long const interval = static_cast<long long>(video->ai->sampleRate) * kTeletextIntervalMs / 1000;
    if (interval <= 0 || video->frame->pts - clock_ < interval) return;
    // Moves by one interval per video message, not to the message's time, so after a gap the
    // intervals go out one per message.
    clock_ += interval;
    for (auto const& [page, rows] : shown_) {
        auto ci = caption_info(page);
        if (!ci) continue;
        for (auto const& [row, shown] : rows) {
            char settings[96];
            // Row 20 is placed at 80%, and row 25, the last, at 100%.
            std::snprintf(settings, sizeof settings, "--> line:%d%% position:10%% align:start snaptolines:false\n", row * 4);
            std::string const text = settings + shown.text;
            Put(caption_text_message(text, video->ai, ci, clock_, static_cast<int64_t>(shown.pts),
                                     static_cast<uint64_t>(interval)));
        }
    }
}

}  // namespace quarlo
