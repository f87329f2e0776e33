// The application's error log: one line at the error level. The platform
// layer routes it (system log and standard error); until it does, lines go
// to standard error.
#pragma once

#include <functional>
#include <string>

namespace camdralox {

using LogSink = std::function<void(int level, std::string const& line)>;

// Replaces the sink; returns the previous one.
LogSink set_log_sink(LogSink sink);
// Writes one error line (level 3). A printf format, written by this program
// only: outside texts go in as arguments, never as the format.
void elog(char const* format, ...) __attribute__((format(printf, 1, 2)));
// Writes one line at the given level as it stands.
void log_line(int level, std::string const& line);

}  // namespace camdralox
