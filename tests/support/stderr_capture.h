// What reaches the process's standard error (file descriptor 2) while a
// capture lives: also what libraries print there themselves, past the
// engine's log.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace quarlo_test {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        char path[] = "/tmp/vusk_stderr_XXXXXX";
        file_ = mkstemp(path);
        if (file_ < 0) return;
        unlink(path);
        saved_ = dup(2);
        dup2(file_, 2);
    }
    ~StderrCapture() {
        restore();
        if (file_ >= 0) close(file_);
    }
    StderrCapture(StderrCapture const&) = delete;
    StderrCapture& operator=(StderrCapture const&) = delete;

    // Ends the capture (standard error is back) and returns what it caught.
    std::string text() {
        restore();
        std::string out;
        if (file_ < 0) return "(no capture: mkstemp failed)";
        char buf[4096];
        for (off_t at = 0;;) {
            ssize_t const n = pread(file_, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int file_ = -1;
    int saved_ = -1;
};

// The first line of text FFmpeg's own logging would print ("[aac @ 0x…] …",
// libavcodec's "Qavg" report), or "" when there is none.
inline std::string ffmpeg_line_in(std::string const& text) {
    static std::regex const line(R"([^\n]*(\[[A-Za-z0-9_:,.-]+ @ 0x[0-9a-fA-F]+\]|Qavg)[^\n]*)");
    std::smatch m;
    return std::regex_search(text, m, line) ? m.str(0) : std::string();
}

}  // namespace quarlo_test
