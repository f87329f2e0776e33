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

// The name of a job state of the C interface ("state 9" for an unknown one).
std::string state_name(int state);

// The text of one progress line, without a line end.
std::string progress_text(JobProgress const& p);

class ProgressDisplay {
public:
    // inPlace: rewrite one line (a terminal); otherwise print a line per change.
    ProgressDisplay(FILE* out, bool inPlace) : out_(out), inPlace_(inPlace) {}
    ~ProgressDisplay() { finish(); }
    ProgressDisplay(ProgressDisplay const&) = delete;
    ProgressDisplay& operator=(ProgressDisplay const&) = delete;

    void update(JobProgress const& p);
    // Ends the line being rewritten, so that what follows starts on its own.
    void finish();

private:
    FILE* out_;
    bool inPlace_;
    bool shown_ = false;
    bool open_ = false;  // a rewritten line without its line end
    JobProgress last_;
};

}  // namespace vuskdemo
