/*
 * Turns printf-style errors into text and passes each line to one process-wide sink, or to
 * standard error while no sink is set. A mutex guards the sink, which can be swapped at run time.
 */
#include "app_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace camdralox {
namespace {
std::mutex& app_log_mutex() {
    static std::mutex m;
    return m;
}
LogSink& app_log_sink() {
    static LogSink sink;
    return sink;
}
}  // namespace

LogSink set_log_sink(LogSink sink) {
    std::lock_guard<std::mutex> g(app_log_mutex());
    std::swap(app_log_sink(), sink);
    return sink;
}

void log_line(int level, std::string const& line) {
    LogSink sink;
    {
        // The lock covers just the copy: a sink that logs or replaces the sink itself would
        // otherwise deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> g(app_log_mutex());
        sink = app_log_sink();
    }
    if (sink) {
        sink(level, line);
    } else {
        std::fprintf(stderr, "CameraDralox: %s\n", line.c_str());
    }
}

void elog(char const* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring uses up an argument list, so the real formatting below needs its own.
    va_copy(copy, args);
    int const n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        line.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    log_line(3, line);
}

}  // namespace camdralox
