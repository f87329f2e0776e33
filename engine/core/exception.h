// Failures, assertions, backtraces and the process-wide log.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <iosfwd>
#include <list>
#include <string>

#define QZ_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))

// The engine's one exception. Created with new and thrown by pointer; every
// handler catches Error* and owns (deletes) the object it receives.
class Error {
public:
    Error();
    Error(int, char* text);  // adopts text (allocated on the C heap)
    explicit Error(char const* format, ...) QZ_PRINTF(2, 3);
    Error(char const* format, va_list args);
    explicit Error(std::string const& text);
    virtual ~Error();
    virtual char const* what() const;

    Error(Error const&) = delete;
    Error& operator=(Error const&) = delete;

private:
    char* message_ = nullptr;
};

namespace quarlo {

struct StackFrame {
    std::string module;
    std::string symbol;
    std::string offset;
    std::string address;
};

std::string vstrfmt(char const* format, va_list args);

void capture_backtrace(std::list<StackFrame>& frames, unsigned long skip);
std::ostream& operator<<(std::ostream& os, StackFrame const& frame);
void dump(std::ostream& os, std::list<StackFrame> const& frames, char const* separator);
std::string to_str(std::list<StackFrame> const& frames, char const* separator);
std::string get_stacktrace_str(char const* separator);
std::string demangle(char const* name);

void elog_func(char const* format, ...) QZ_PRINTF(1, 2);

}  // namespace quarlo

std::string qz_strfmt(char const* format, ...) QZ_PRINTF(1, 2);
char* _applyStringFormat(char const* format, va_list args);
char* _applyStringFormat(char const* format, ...) QZ_PRINTF(1, 2);

void dlog(char const* format, ...) QZ_PRINTF(1, 2);
void log(char const* format, ...) QZ_PRINTF(1, 2);
void elog(char const* format, ...) QZ_PRINTF(1, 2);

extern "C" {
char* GetFilename(char const* file, int line);
void qz_vwritelog(int level, char const* format, va_list args);
void _log(int level, char const* format, ...) QZ_PRINTF(2, 3);
void SetLogLevel(int level);
void SetLogPrefix(char const* prefix);
void SetLogFile(FILE* file);
void SetLogCallback(void (*callback)(char const*));
void SetShouldRollLog();
void StackTrace();
void ffmpegLog(void* context, int level, char const* format, va_list args);

namespace quarlo {
// The errors FFmpeg logs on this thread from the contexts it watches (a
// reader's format and I/O contexts), counted whatever the log level: how a
// demuxer that resyncs past damaged bytes says so. Set on the thread that
// reads, for as long as it reads; first holds the first such text.
struct FFmpegErrorTally {
    void const* watch[2] = {nullptr, nullptr};
    long long errors = 0;
    std::string first;
};
// Watches with tally on this thread until cleared (nullptr).
void set_ffmpeg_error_tally(FFmpegErrorTally* tally);
}  // namespace quarlo
void x264Log(void* context, int level, char const* format, va_list args);
}

// Log state that the engine's C interface and diagnostics reach directly.
namespace quarlo::logstate {
int level();
// Sets the path used to reopen the log file on a roll request (null clears it).
void set_log_file_path(char const* path);
// Correction added to the wall clock, in microseconds.
long long clock_adjust();
void set_clock_adjust(long long us);
// The log callback in force (null when none).
using LogCallbackFn = void (*)(char const*);
LogCallbackFn callback();
}  // namespace quarlo::logstate

namespace quarlo::detail {
[[noreturn]] void fail(char const* file, int line, char* message);
[[noreturn]] void throw_assertion(char const* file, int line, char const* expr);
void soft_assert(char const* file, int line, char const* kind, char const* expr);
[[noreturn]] void runtime_fail(char* text);
}  // namespace quarlo::detail

// Hard failure: logs location, message and backtrace, then throws new Error(message).
#define QZ_FAIL(...) ::quarlo::detail::fail(__FILE__, __LINE__, _applyStringFormat(__VA_ARGS__))

// Hard assertion: the expression states the failure; throws when it is true.
#define QZ_THROW_IF(expr)                                                   \
    do {                                                                    \
        if (expr) ::quarlo::detail::throw_assertion(__FILE__, __LINE__, #expr); \
    } while (0)

// Soft assertion and soft expectation: log and go on.
#define QZ_ASSERT(expr)                                                         \
    do {                                                                        \
        if (!(expr)) ::quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", #expr); \
    } while (0)
#define QZ_EXPECT(expr)                                                         \
    do {                                                                        \
        if (!(expr)) ::quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_EXPECT", #expr); \
    } while (0)

// Throws std::runtime_error("ERROR at file:line: \"message\""); logs nothing.
#define QZ_RUNTIME_FAIL(fmt, ...)                                                      \
    ::quarlo::detail::runtime_fail(_applyStringFormat("ERROR at %s: \"" fmt "\"",         \
                                                      GetFilename(__FILE__, __LINE__) __VA_OPT__(, ) __VA_ARGS__))
