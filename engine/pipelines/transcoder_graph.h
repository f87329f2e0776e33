// The in-memory transcode of one received slice into every output players
// fetch (per-ray TS, ADTS, fragmented MP4, DASH audio and WebVTT, E-AC-3,
// I-frame indexes, thumbnail, summaries), and the out-info JSON through
// which these calls report their errors to the host.
#pragma once

#include <json/value.h>

#include <list>
#include <memory>
#include <string>

#include "graph/graph.h"

struct TranscodeCommand;
class Error;
class MediaIndexProvider;
class Profile;

class TranscoderGraph : public Graph {
public:
    // workInfo: JSON text or null; a text that does not parse is logged and
    // ignored. The command is not owned and must outlive the graph.
    TranscoderGraph(char const* workInfo, TranscodeCommand* command, bool withDolby);
    ~TranscoderGraph() override;

    // Raises (Error or a standard exception) for a profile that cannot be
    // used or a slice the reader refuses; a slice without video whose media
    // index 0 is no audio track is recorded as the graph error "malformed
    // slice".
    void BuildGraph() override;

    // A debug text overlay on every lower ray (the host record has no field
    // for it). Set before BuildGraph.
    bool debugOverlay = false;

private:
    Json::Value workInfo_;
    TranscodeCommand* command_;
    int rayCount_ = 0;
    bool withDolby_;
    bool hevcSeen_ = false;
};

namespace quarlo {

// The request record has 32 slots per ray: a profile with more rays is
// refused (Error) before anything is built or written.
void check_ray_slots(Profile const& profile);

// A slice whose tracks give neither video nor audio at media index 0 (random
// bytes, a cut header, captions alone) has nothing to transcode or
// repackage: the graph error "malformed slice".
bool is_malformed_slice(MediaIndexProvider const& tracks);

// Appends the texts of errors, in order, to the "errors" array of the
// command's out-info object (the host's other keys are kept) and rewrites
// the out-info as compact JSON plus a line feed, also when errors is empty.
void update_out_info_json(TranscodeCommand* command, std::list<std::shared_ptr<Error>> const& errors);
void update_out_info_json(TranscodeCommand* command, Graph const& graph);
void update_out_info_json(TranscodeCommand* command, std::string const& text);

// Builds, runs and waits for (60000 ms) one transcode graph. Returns 0, 1
// when an error was recorded or raised (its text is in out-info "errors"),
// 2 when the graph did not finish in time (it is aborted and joined first).
// Never raises. Every output the call does not write is released and
// zeroed (what an earlier call on the record left, too); a call that does
// not return 0 leaves no output buffer.
int transcode_in_memory(char const* workInfo, TranscodeCommand* command, bool withDolby);

// Inside a handler: the text of the exception being handled (an Error*,
// which it deletes, a standard exception, or "unexpected exception") as an
// out-info error.
void note_current_exception(TranscodeCommand* command);

// Releases every output buffer and zeroes every output length and count,
// keeping the out-info: before a call, so that it claims only what it
// writes, and after a failed one.
void drop_transcode_outputs(TranscodeCommand* command);

// The wait for one transcode graph; tests shorten it.
extern int transcode_wait_ms;

}  // namespace quarlo
