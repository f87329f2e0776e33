// The filter-chain step shared by the components that turn each picture
// into new ones through a libavfilter chain (burned-in text, rotation): the
// picture goes in, the consumed message becomes the template of the pictures
// that come out, and those come out on the engine's clock.
#pragma once

#include <memory>

#include "graph/graphmessage.h"
#include "media/ffhack.h"
#include "media/quarlo_filter_chain.h"

namespace quarlo {

// Builds the chain for the picture when needed (logging "<label> filters:
// ..." then), pushes the picture, and takes the caller's reference to m (m
// becomes null; a failure releases it): the result is a copy of m without a
// frame.
AutoRefPtr<GraphMessage> push_to_chain(VideoFilterChain& chain, AvFrm& picture, AVRational const& timeBase,
                                       AvFrmSpecs const& target, VideoFilterChain::Opts opts, char const* filters,
                                       char const* label, GraphMessage*& m);

// The next picture of the chain with its pts back in the chain's input time
// base; empty when none is ready.
std::shared_ptr<AvFrm> pull_from_chain(VideoFilterChain& chain);

}  // namespace quarlo
