/*
 * Feeds a picture through a libavfilter chain set up on demand, keeps the spent message as a
 * frameless template, and lets callers drain the results until null.
 */
#include "video/filter_step.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include "core/exception.h"

namespace quarlo {

AutoRefPtr<GraphMessage> push_to_chain(VideoFilterChain& chain, AvFrm& picture, AVRational const& timeBase,
                                       AvFrmSpecs const& target, VideoFilterChain::Opts opts, char const* filters,
                                       char const* label, GraphMessage*& m) {
    AutoRef<GraphMessage> owned;  // released, not leaked, when the chain fails
    owned.adopt(m);
    m = nullptr;
    if (chain.setup(picture, timeBase, target, opts, filters)) dlog("%s filters: %s", label, chain.filters_desc().c_str());
    chain.push(&picture);
    GraphMessage* mine = owned.release();
    AutoRefPtr<GraphMessage> templ = decref(mine);
    templ->frame.reset();
    return templ;
}

std::shared_ptr<AvFrm> pull_from_chain(VideoFilterChain& chain) {
    auto frame = std::make_shared<AvFrm>();
    AVRational tb{0, 1};
    if (!chain.pull(frame.get(), tb)) return nullptr;
    // A missing pts is a marker, not a time, so it is not rescaled. From 1/25 to 1/48000, pts 3
    // becomes 5760.
    if (frame->pts != AV_NOPTS_VALUE) frame->pts = av_rescale_q(frame->pts, tb, chain.time_base());
    return frame;
}

}  // namespace quarlo
