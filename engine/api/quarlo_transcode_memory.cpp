// The in-memory transcode and repackaging calls of the C interface.
#include "vusk-dralox.h"

#include "pipelines/repackage_slice_graph.h"
#include "pipelines/transcoder_graph.h"

extern "C" {

// Equals TranscodeMemory4 with a null work info.
int TranscodeMemory2(TranscodeCommand* command) { return quarlo::transcode_in_memory(nullptr, command, true); }

int TranscodeMemory3(TranscodeCommand* command) { return quarlo::transcode_in_memory(nullptr, command, false); }

// The work info goes first in the engine's call, so the two arguments swap places here; keep that
// in mind when changing either signature.
int TranscodeMemory4(TranscodeCommand* command, char const* workInfo) {
    return quarlo::transcode_in_memory(workInfo, command, true);
}

int RepackageSlice(TranscodeCommand* command) { return quarlo::repackage_slice(command); }
}
