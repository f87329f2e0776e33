/*
 * Formats a job's figures as one line of text and prints it only when that text changes; on a
 * terminal the line stays open between updates until finish ends it.
 */
#include "progress.h"

#include <cinttypes>

namespace vuskdemo {

std::string state_name(int state) {
    // Indexed by state number, so the order matters: 2 gives "slicing", while 7 or -1 falls
    // through to the numbered text.
    static char const* const kNames[] = {"starting", "analysing", "slicing", "encoding", "exporting", "done", "failed"};
    if (state >= 0 && state < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[state];
    return "state " + std::to_string(state);
}

std::string progress_text(JobProgress const& p) {
    char line[200];
    // Fixed widths keep the columns still between rewrites; 9 fits the longest names, such as
    // "analysing".
    snprintf(line, sizeof line, "%-9s  analyse %3d%%  slice %3d%%  encode %3d%%  written %4" PRId64 " s  uploaded %4" PRId64 " s",
             state_name(p.state).c_str(), p.analyzePercent, p.slicePercent, p.encodePercent, p.secondsWritten,
             p.secondsUploaded);
    return line;
}

std::string live_progress_text(LiveProgress const& p) {
    char line[200];
    snprintf(line, sizeof line,
             "live       sent %6.1f s (%" PRId64 " frames, %" PRId64 " audio blocks), %" PRId64
             " refused  windows sliced %4" PRId64 "  acknowledged %4" PRId64 " s",
             p.secondsSent, p.videoFrames, p.audioBlocks, p.refused, p.windowsSliced, p.secondsAcknowledged);
    return line;
}

void ProgressDisplay::update(std::string const& text) {
    // Without shown_, an empty first text would equal the initial last_ and be skipped.
    if (shown_ && text == last_) return;
    shown_ = true;
    last_ = text;
    if (inPlace_) {
        // Back to the line start, the new text, then clear what a longer
        // earlier line left behind.
        fprintf(out_, "\r%s\033[K", text.c_str());
        open_ = true;
    } else {
        fprintf(out_, "%s\n", text.c_str());
    }
    // A rewritten line has no newline, so buffering could hold it back.
    fflush(out_);
}

void ProgressDisplay::finish() {
    // Lets the destructor follow an explicit call without printing a second newline.
    if (!open_) return;
    fputc('\n', out_);
    fflush(out_);
    open_ = false;
}

}  // namespace vuskdemo
