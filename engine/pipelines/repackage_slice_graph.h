// Repackaging of the already encoded slices of every ray of one slice
// window into the packagings besides the clear TS, without decoding: one
// graph per ray, all running at once into one shared request.
#pragma once

#include <string>

#include "graph/graph.h"

struct TranscodeCommand;
class Profile;

class RepackageSliceGraph : public quarlo::GenericGraph {
public:
    // Builds ray's chain over the ray's input slice (which must be set).
    // Raises for a slice the reader refuses.
    RepackageSliceGraph(TranscodeCommand& command, Profile const& profile, int ray);
};

namespace quarlo {

// literal + separator + c.
std::string join(char const* literal, char c, char const* separator);

// Builds and starts one graph per ray with input, then waits for each in ray
// order (repackage_wait_ms each). Returns 0, 1 when an error was recorded or
// raised, 2 when a graph did not finish in time (every graph is still waited
// for; the late one is aborted and joined). Never raises.
int repackage_slice(TranscodeCommand* command);

extern int repackage_wait_ms;

}  // namespace quarlo
