// The in-memory transcode and repackaging calls of the C interface. Each
// returns 0 on success, 1 on an error (its texts in the record's out-info
// "errors") and 2 when the work did not finish in time; none raises.
#pragma once

struct TranscodeCommand;

extern "C" {
// With the Dolby path.
int TranscodeMemory2(TranscodeCommand* command);
// Without the Dolby path.
int TranscodeMemory3(TranscodeCommand* command);
// With the Dolby path and a work-info JSON text (may be null).
int TranscodeMemory4(TranscodeCommand* command, char const* workInfo);
// The other packagings of each ray's already encoded slice.
int RepackageSlice(TranscodeCommand* command);
}
