// The progress display of vusk-demo: one line rewritten in place on a
// terminal, plain lines (one per change) when the output is a file or pipe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vuskdemo {

// What one poll of the job reads through the C interface.
struct JobProgress {
    int state = 0;
    int analyzePercent = 0;
    int slicePercent = 0;
    int encodePercent = 0;
    int64_t secondsWritten = 0;
    int64_t secondsUploaded = 0;

    bool operator==(JobProgress const&) const = default;
};

// What the live form knows of its job while it feeds it: its own counts of
// what it sent and what the engine refused, and what the engine reports.
struct LiveProgress {
    double secondsSent = 0;  // of media, by the audio sent
    int64_t videoFrames = 0;
    int64_t audioBlocks = 0;
    int64_t refused = 0;
    int64_t windowsSliced = 0;
    int64_t secondsAcknowledged = 0;  // of media, in the slices the broker acknowledged
};

// The name of a job state of the C interface ("state 9" for an unknown one).
std::string state_name(int state);

// The text of one progress line, without a line end.
std::string progress_text(JobProgress const& p);
// The same for a live job, which stays in the state "starting" while it runs.
std::string live_progress_text(LiveProgress const& p);

class ProgressDisplay {
public:
    // inPlace: rewrite one line (a terminal); otherwise print a line per change.
    ProgressDisplay(FILE* out, bool inPlace) : out_(out), inPlace_(inPlace) {}
    ~ProgressDisplay() { finish(); }
    ProgressDisplay(ProgressDisplay const&) = delete;
    ProgressDisplay& operator=(ProgressDisplay const&) = delete;

    void update(JobProgress const& p) { update(progress_text(p)); }
    void update(LiveProgress const& p) { update(live_progress_text(p)); }
    // Shows a line of text unless it is the one shown last.
    void update(std::string const& text);
    // Ends the line being rewritten, so that what follows starts on its own.
    void finish();

private:
    FILE* out_;
    bool inPlace_;
    bool shown_ = false;
    bool open_ = false;  // a rewritten line without its line end
    std::string last_;
};

}  // namespace vuskdemo
