#include "progress.h"

#include <cinttypes>

namespace vuskdemo {

std::string state_name(int state) {
    static char const* const kNames[] = {"starting", "analysing", "slicing", "encoding", "exporting", "done", "failed"};
    if (state >= 0 && state < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[state];
    return "state " + std::to_string(state);
}

std::string progress_text(JobProgress const& p) {
    char line[200];
    snprintf(line, sizeof line, "%-9s  analyse %3d%%  slice %3d%%  encode %3d%%  written %4" PRId64 " s  uploaded %4" PRId64 " s",
             state_name(p.state).c_str(), p.analyzePercent, p.slicePercent, p.encodePercent, p.secondsWritten,
             p.secondsUploaded);
    return line;
}

void ProgressDisplay::update(JobProgress const& p) {
    if (shown_ && p == last_) return;
    shown_ = true;
    last_ = p;
    std::string const text = progress_text(p);
    if (inPlace_) {
        // Back to the line start, the new text, then clear what a longer
        // earlier line left behind.
        fprintf(out_, "\r%s\033[K", text.c_str());
        open_ = true;
    } else {
        fprintf(out_, "%s\n", text.c_str());
    }
    fflush(out_);
}

void ProgressDisplay::finish() {
    if (!open_) return;
    fputc('\n', out_);
    fflush(out_);
    open_ = false;
}

}  // namespace vuskdemo
