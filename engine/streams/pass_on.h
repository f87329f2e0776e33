// Output components write a copy of what they receive and always pass the
// message on, also when writing it fails.
#pragma once

#include "graph/graph.h"

class GraphMessage;

// Runs write(m), which may replace m by the message to pass on, then passes
// m on through c; an exception from write is rethrown after passing m on.
template <class Write>
void PassOnAfter(QuarloComponent& c, GraphMessage*& m, Write write) {
    try {
        write(m);
    } catch (...) {
        c.Put(m);
        throw;
    }
    c.Put(m);
}
