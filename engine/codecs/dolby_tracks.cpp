/*
 * Translates output tracks to media indexes using the graph's track list and its recorded track
 * changes.
 */
#include "codecs/dolby_tracks.h"

#include "graph/graph.h"
#include "graph/mediaindexprovider.h"

namespace quarlo {

uint64_t dolby_media_index_mask(Graph const* graph, uint64_t trackMask) {
    return graph != nullptr ? to_media_index_mask(trackMask, graph->tracks_, graph->trackChanges_) : 0;
}

}  // namespace quarlo
