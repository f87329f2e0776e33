/*
 * Times the CEA-608 byte pairs of caption messages and sends the cues they form on as text. Init
 * has to run before the first message, because ProcessMessage looks up each selected channel's
 * track in ci_text_, which Init fills. Consume has a message decoded first and then passes it on.
 * parser_ and renderer_ keep their state between messages, so a cue may close many messages after
 * its screen appeared.
 */
#include "captions/cea608_to_subs.h"

#include <exception>
#include <list>
#include <string>
#include <vector>

#include "captions/caption_message.h"
#include "core/exception.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"

namespace quarlo {

Cea608ToSubs::Cea608ToSubs(char const* name, unsigned long long mask) : QuarloComponent(name), mask_(mask) {}

void Cea608ToSubs::Init() {
    for (int cc = 0; cc < 4; ++cc) {
        // Bit 0 stands for channel 1: a mask of 5 reserves tracks for channels 1 and 3 and leaves
        // the other two entries of ci_text_ empty.
        if ((mask_ >> cc & 1) == 0) continue;
        int const index = graph->tracks_.reserve(MediaIndexProvider::E_SUBTITLE_TRACK);
        if (index < 0) QZ_FAIL("MediaIndexProvider exhausted");
        auto ci = std::make_shared<APCaptionInfo>();
        // ProcessMessage decodes subtype 1 only, so a second component of this kind downstream
        // ignores these text frames.
        ci->subtype = 2;
        ci->mediaIndex = static_cast<uint8_t>(index);
        ci_text_[cc] = ci;
    }
}

void Cea608ToSubs::Consume(GraphMessage* m) {
    AutoRef<GraphMessage> held;
    held.adopt(m);
    ProcessMessage(m);
    Put(held.release());
}

void Cea608ToSubs::ProcessMessage(GraphMessage const* m) {
    if (!m->IsCaption() || m->ci->subtype != 1) return;
    Time const pts = m->GetPts();  // throws without a sample clock
    long long const tb = pts.base();
    parser_.ParseCaptions(m->frame->data.bytes(), static_cast<unsigned long>(m->frame->data.size()), pts.count());
    std::vector<cc_data_pkt_t> triplets;
    parser_.pull(triplets, -1);
    // The pairs of one picture are spread over consecutive 1/30 s steps.
    long long counter[2] = {pts.count(), pts.count()};
    // With a time base of 48000 a step is 1600 ticks.
    long long const step = tb / 30;
    for (cc_data_pkt_t const& cc : triplets) {
        unsigned const field = cc.type();
        if (field > 1) continue;
        try {
            renderer_.push(static_cast<int>(field), Time(counter[field], tb), cc.cc_data_1, cc.cc_data_2);
        } catch (std::exception const& e) {
            elog("caught exception from Cea608Renderer::push, %s", e.what());
        } catch (...) {
            elog("caught unexpected exception from Cea608Renderer::push");
        }
        counter[field] += step;
        for (int channel = 1; channel <= 4; ++channel) {
            Caption cue;
            // Pulled before the mask is tested, so cues of unselected channels are discarded
            // instead of piling up in the renderer.
            if (!renderer_.pull(channel, cue)) continue;
            if ((mask_ >> (channel - 1) & 1) == 0) continue;
            std::shared_ptr<APCaptionInfo> const& ci = ci_text_[channel - 1];
            QZ_ASSERT(ci_text_[channel - 1]);
            if (!ci) continue;
            std::list<std::string> paragraphs;
            cue.to_subs(paragraphs);
            for (std::string const& text : paragraphs) {
                long long const start = cue.start.get(tb);
                Put(caption_text_message(text, m->ai, ci, start, start,
                                         static_cast<uint64_t>((cue.end - cue.start).get(tb))));
            }
        }
    }
}

}  // namespace quarlo
