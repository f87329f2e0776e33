/*
 * Turns failures and log calls into single log lines and sends them to a callback, syslog and a
 * log file. The printf-style entry points format their arguments, drop what is below the log level
 * and pass the text to writelog, which escapes, masks, timestamps and writes it. The hard failure
 * forms log a backtrace and then throw; the soft one only logs. FFmpeg's messages are first mapped
 * to the engine's levels and get extra masking. Settings are process-wide atomics read anew for a
 * line, except the file path, which a mutex guards, and the FFmpeg error tally, which belongs to
 * one thread.
 */
#include "core/exception.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/mem.h"
#include "core/secrets.h"
#include "core/threadbase.h"

namespace {

constexpr size_t kLineBufferSize = 20480;

// Plain settings in the original design; atomics here so that a host changing
// them while engine threads log is not a data race.
std::atomic<int> g_loglevel{3};
// Only the pointer is kept, so the prefix text must stay valid for as long as lines may be logged.
std::atomic<char const*> g_log_prefix{nullptr};
std::atomic<void (*)(char const*)> g_callback{nullptr};
// Null turns off the file output alone; the callback and syslog still get their lines.
std::atomic<FILE*> g_logfile{stderr};
std::atomic<bool> g_should_roll_log{false};
std::atomic<long long> g_clock_adjust{0};

std::mutex g_path_mutex;
char* g_log_file_path = nullptr;  // owned, guarded by g_path_mutex

Lock& roller_lock() {
    static Lock* lock = new Lock();  // never destroyed: logging may run during exit
    return *lock;
}

bool syslog_enabled() {
    static bool const enabled = std::getenv("__XCODE_BUILT_PRODUCTS_DIR_PATHS") == nullptr;
    return enabled;
}

// Reopens the log file at its path after a roll request, so that a file moved aside is replaced by
// a new one. Lock order is the roller lock first, then g_path_mutex.
void roll_log_file() {
    Lock& lock = roller_lock();
    lock.Acquire(0);
    // Several threads can see the flag set and queue up here. The first one clears it before
    // releasing the lock, so the others find it false and do not reopen again.
    if (g_should_roll_log.load()) {
        std::lock_guard<std::mutex> guard(g_path_mutex);
        if (g_log_file_path != nullptr) {
            FILE* current = g_logfile.load();
            // freopen closes the old stream even when it fails, so its result is stored in either
            // case: keeping the old pointer would leave a closed stream in use. After a failure
            // g_logfile is null and file output stops until SetLogFile supplies a stream.
            FILE* reopened = current != nullptr ? std::freopen(g_log_file_path, "a", current) : nullptr;
            g_logfile.store(reopened);
        }
        // Cleared even when no path is set; otherwise each later line would take the lock again
        // for nothing.
        g_should_roll_log.store(false);
    }
    lock.Release();
}

// One log line per message: line breaks inside a text are written as "\\r"
// and "\\n", so that no logged text (a name or reply from outside) can start
// a line of its own in the log, the callback or the kept log; the breaks a
// text ends with stay as they are. Null when text needs no change.
std::unique_ptr<std::string> one_line(char const* text) {
    size_t const length = std::strlen(text);
    // body is the length without the trailing breaks. For "a\nb\n" length is 4 and body is 3, so
    // only the inner break is escaped and the last one is appended unchanged.
    size_t body = length;
    while (body > 0 && (text[body - 1] == '\n' || text[body - 1] == '\r')) --body;
    if (std::find_if(text, text + body, [](char c) { return c == '\n' || c == '\r'; }) == text + body) return nullptr;
    auto out = std::make_unique<std::string>();
    out->reserve(length + 16);
    for (size_t i = 0; i < body; ++i) {
        if (text[i] == '\n') {
            *out += "\\n";
        } else if (text[i] == '\r') {
            *out += "\\r";
        } else {
            *out += text[i];
        }
    }
    out->append(text + body, length - body);
    return out;
}

// Common end of the logging paths. The callback comes first and gets the text without a timestamp,
// then syslog, then the file.
void writelog(int level, char const* raw) {
    if (std::strstr(raw, "FFmpeg") != nullptr || std::strstr(raw, "ffmpeg") != nullptr) return;
    if (level < g_loglevel.load(std::memory_order_relaxed)) return;
    std::unique_ptr<std::string> const escaped = one_line(raw);
    // text may point into raw, escaped or masked, so both owners have to live until the last
    // output below.
    char const* text = escaped ? escaped->c_str() : raw;
    // No password in a URL reaches a callback, syslog or the file.
    std::string masked;
    if (std::strstr(text, "://") != nullptr) {
        masked = quarlo::MaskUrlCredentials(text);
        text = masked.c_str();
    }

    if (auto callback = g_callback.load()) callback(text);

    if (syslog_enabled()) {
        char const* prefix = g_log_prefix.load();
        syslog(LOG_USER | (level == 1 ? LOG_WARNING : LOG_ERR), "(%s): %s", prefix ? prefix : "quarlo", text);
    }

    if (g_logfile.load() == nullptr) return;
    if (g_should_roll_log.load()) roll_log_file();
    // Loaded again because a roll may have just replaced the stream or left it null.
    FILE* file = g_logfile.load();
    if (file == nullptr) return;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long long now = static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec + g_clock_adjust.load();
    time_t secs = static_cast<time_t>(now / 1000000);
    int usecs = static_cast<int>(now % 1000000);
    // A large negative clock adjustment can take now below zero, where division rounds toward
    // zero. For now = -1 this gives secs 0 and usecs -1, corrected to secs -1 and usecs 999999.
    if (usecs < 0) {
        usecs += 1000000;
        --secs;
    }
    struct tm tm_local;
    localtime_r(&secs, &tm_local);
    char stamp[1024];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_local);
    std::fprintf(file, "%s.%06d: %s\n", stamp, usecs, text);
    std::fflush(file);
}

// Base 0 lets the prefix choose the radix, so "0x1f" becomes "31". Text that does not start with a
// number comes back unchanged.
std::string hex_to_decimal(std::string const& text) {
    if (text.empty()) return text;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str()) return text;
    return std::to_string(value);
}

// glibc's backtrace_symbols gives "module(symbol+0xoffset) [0xaddress]".
quarlo::StackFrame parse_symbol_line(char const* line) {
    // For example, "lib.so(foo+0x1f) [0x7f00]" gives module "lib.so", symbol "foo", offset "31"
    // and address "0x0000000000007f00". Parts that are absent from the line stay empty.
    quarlo::StackFrame frame;
    std::string s(line);
    size_t open = s.find('(');
    size_t bracket = s.rfind(" [");
    // Without a parenthesis the module ends at the bracket; with neither, substr takes the whole
    // line.
    size_t module_end = open != std::string::npos ? open : bracket;
    frame.module = s.substr(0, module_end);
    if (open != std::string::npos) {
        size_t close = s.find(')', open);
        std::string inner = s.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        // The last plus sign is the one that separates the offset. With "(+0x1f)" the symbol is
        // empty and is not demangled.
        size_t plus = inner.rfind('+');
        frame.symbol = inner.substr(0, plus);
        if (plus != std::string::npos) frame.offset = hex_to_decimal(inner.substr(plus + 1));
    }
    if (bracket != std::string::npos) {
        size_t end = s.find(']', bracket);
        std::string addr = s.substr(bracket + 2, end == std::string::npos ? std::string::npos : end - bracket - 2);
        unsigned long long value = std::strtoull(addr.c_str(), nullptr, 16);
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%016llx", value);
        frame.address = buf;
    }
    if (!frame.symbol.empty()) frame.symbol = quarlo::demangle(frame.symbol.c_str());
    return frame;
}

}  // namespace

// ---------------------------------------------------------------- Error

Error::Error() : message_(strdup("Unknown Exception")) {}

// Takes ownership: the caller must not free text afterwards. The unused int only selects this
// overload.
Error::Error(int, char* text) : message_(text) {}

Error::Error(char const* format, ...) {
    va_list args;
    va_start(args, format);
    message_ = _applyStringFormat(format, args);
    va_end(args);
}

Error::Error(char const* format, va_list args) : message_(_applyStringFormat(format, args)) {}

// The text goes through "%s" so that percent signs in it are not read as conversions.
Error::Error(std::string const& text) : message_(_applyStringFormat("%s", text.c_str())) {}

Error::~Error() {
    QuarloFree(message_);
    message_ = nullptr;
}

// The pointer is valid only until the Error is deleted; copy the text to keep it longer.
char const* Error::what() const { return message_; }

// ---------------------------------------------------------------- formatting

std::string quarlo::vstrfmt(char const* format, va_list args) {
    // Each vsnprintf call uses up the list it is given, so measuring and writing work on separate
    // copies. The caller's args stay unread and can be used again.
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A formatting error yields an empty string, which runtime_fail later recognizes as a failed
    // format.
    if (length < 0) return std::string();
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(length) + 1]);
    va_list copy;
    va_copy(copy, args);
    int written = std::vsnprintf(buf.get(), static_cast<size_t>(length) + 1, format, copy);
    va_end(copy);
    if (written < 0) return std::string();
    return std::string(buf.get());
}

std::string qz_strfmt(char const* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = quarlo::vstrfmt(format, args);
    va_end(args);
    return s;
}

// The result is a C heap block owned by the caller. The failure forms hand it on to Error or
// runtime_fail, which free it.
char* _applyStringFormat(char const* format, va_list args) { return strdup(quarlo::vstrfmt(format, args).c_str()); }

char* _applyStringFormat(char const* format, ...) {
    va_list args;
    va_start(args, format);
    char* s = _applyStringFormat(format, args);
    va_end(args);
    return s;
}

// ---------------------------------------------------------------- location and backtraces

char* GetFilename(char const* file, int line) {
    // One buffer per thread: failure reports from several threads must not
    // overwrite each other's text while it is being logged.
    thread_local char buf[1024];
    char const* base = file != nullptr ? file : "";
    if (char const* b = std::strrchr(base, '\\')) {
        base = b + 1;
    } else if (char const* s = std::strrchr(base, '/')) {
        base = s + 1;
    }
    // The text lasts until the next call on the same thread, so use or copy it before then. Longer
    // names are cut to fit the buffer.
    std::snprintf(buf, sizeof buf, "%s:%d", base, line);
    return buf;
}

// Appends to frames without clearing it. With skip 0 the list starts at this routine, with 1 at
// its caller and with 2 at the caller's caller. An extra helper between a failure form and this
// call would need a higher skip.
void quarlo::capture_backtrace(std::list<StackFrame>& frames, unsigned long skip) {
    void* addresses[100];
    int count = ::backtrace(addresses, 100);
    char** lines = ::backtrace_symbols(addresses, count);
    if (lines == nullptr) return;
    // Count skipped frames from this routine's own frame: an interposed
    // backtrace (sanitizer runtimes) adds frames of its own before it.
    int base = 0;
    for (int i = 0; i < count && i < 4; ++i) {
        if (std::strstr(lines[i], "capture_backtrace") != nullptr) {
            base = i;
            break;
        }
    }
    // If an interposed frame puts this routine at index 1, skip 2 starts the list at index 3. If
    // its name is not found, base stays 0.
    for (int i = base + static_cast<int>(skip); i < count; ++i) frames.push_back(parse_symbol_line(lines[i]));
    // backtrace_symbols returns the array and its strings in one block, so one free releases
    // everything.
    std::free(lines);
}

std::ostream& quarlo::operator<<(std::ostream& os, StackFrame const& frame) {
    // The width 18 fits "0x" plus the sixteen digits that parse_symbol_line writes, and keeps the
    // column aligned when an address is empty.
    os << std::setw(18) << std::right << frame.address << ' ' << frame.symbol << " + " << frame.offset;
    return os;
}

void quarlo::dump(std::ostream& os, std::list<StackFrame> const& frames, char const* separator) {
    for (auto const& f : frames) os << f << separator;
}

std::string quarlo::to_str(std::list<StackFrame> const& frames, char const* separator) {
    std::ostringstream os;
    dump(os, frames, separator);
    return os.str();
}

std::string quarlo::get_stacktrace_str(char const* separator) {
    std::list<StackFrame> frames;
    // Skips capture_backtrace and this function, so the trace starts at the caller.
    capture_backtrace(frames, 2);
    return to_str(frames, separator);
}

std::string quarlo::demangle(char const* name) {
    int status = -1;
    // With no buffer passed in, the result is allocated with malloc and must be freed here. Names
    // that are not mangled, such as C functions, fail with a nonzero status and are returned as
    // they are.
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && demangled != nullptr) ? std::string(demangled) : std::string(name);
    std::free(demangled);
    return result;
}

void StackTrace() {
    FILE* file = g_logfile.load();
    if (file == nullptr) return;
    void* addresses[1024];
    int count = ::backtrace(addresses, 1024);
    // The symbols go straight to the descriptor, past the stream's buffer. Flushing first keeps
    // earlier buffered text ahead of them.
    std::fflush(file);
    ::backtrace_symbols_fd(addresses, count, fileno(file));
}

// ---------------------------------------------------------------- failure forms

namespace {

// Naming the frames of a backtrace looks each address up among every exported
// symbol, which costs milliseconds per failure: only done for a line that the
// log level lets through.
bool error_lines_logged() { return 3 >= g_loglevel.load(std::memory_order_relaxed); }

}  // namespace

void quarlo::detail::fail(char const* file, int line, char* message) {
    if (error_lines_logged()) {
        std::list<StackFrame> frames;
        capture_backtrace(frames, 2);  // start at the failing site, not here
        // The frames are joined with "#012" rather than a line break, so the trace stays within
        // one log line.
        std::string trace = to_str(frames, "#012");
        elog("ERROR at %s (%s), backtrace: %s\n", GetFilename(file, line), message ? message : "", trace.c_str());
    }
    // Ownership of message passes to the Error here, after elog has finished reading it. It must
    // not be freed in this function.
    throw new Error(0, message);
}

void quarlo::detail::throw_assertion(char const* file, int line, char const* expr) {
    if (error_lines_logged()) {
        std::list<StackFrame> frames;
        capture_backtrace(frames, 2);
        std::string trace = to_str(frames, "#012");
        elog("ERROR at %s, backtrace: %s\n", GetFilename(file, line), trace.c_str());
    }
    // The Error carries the full path and the expression, while the log line above has the base
    // name and the backtrace. The expression is the condition that held, since QZ_THROW_IF throws
    // on true.
    throw new Error("assertion failed: %s:%i, %s", file, line, expr);
}

// Returns to the caller, so code after a soft assertion must cope with the condition being broken.
void quarlo::detail::soft_assert(char const* file, int line, char const* kind, char const* expr) {
    elog("%s:%i, %s(%s) failed", file, line, kind, expr);
}

// Takes ownership of text and frees it on both paths. The message is copied first because nothing
// after the throw runs.
void quarlo::detail::runtime_fail(char* text) {
    if (text == nullptr || *text == '\0') {
        std::free(text);
        throw std::runtime_error("_applyStringFormat failed");
    }
    std::string message(text);
    std::free(text);
    throw std::runtime_error(message);
}

// ---------------------------------------------------------------- log entry points

void qz_vwritelog(int level, char const* format, va_list args) {
    // Checked before allocating and formatting, so a suppressed line costs little. writelog checks
    // again for callers that reach it directly.
    if (level < g_loglevel.load(std::memory_order_relaxed)) return;
    std::unique_ptr<char[]> buf(new char[kLineBufferSize]);
    va_list copy;
    va_copy(copy, args);
    // Longer messages are cut at kLineBufferSize - 1 characters; a format error leaves an empty
    // line.
    if (std::vsnprintf(buf.get(), kLineBufferSize, format, copy) < 0) buf[0] = '\0';
    va_end(copy);
    writelog(level, buf.get());
}

void _log(int level, char const* format, ...) {
    va_list args;
    va_start(args, format);
    qz_vwritelog(level, format, args);
    va_end(args);
}

#define QZ_DEFINE_LOG(name, level)            \
    void name(char const* format, ...) {      \
        va_list args;                         \
        va_start(args, format);               \
        qz_vwritelog(level, format, args);    \
        va_end(args);                         \
    }
// Higher numbers are more severe. At the initial level of 3 only the two error functions get
// through, while dlog and log are dropped.
QZ_DEFINE_LOG(dlog, 1)
QZ_DEFINE_LOG(log, 2)
QZ_DEFINE_LOG(elog, 3)
QZ_DEFINE_LOG(quarlo::elog_func, 3)
#undef QZ_DEFINE_LOG

void SetLogLevel(int level) { g_loglevel.store(level); }
void SetLogPrefix(char const* prefix) { g_log_prefix.store(prefix); }
void SetLogFile(FILE* file) { g_logfile.store(file); }
void SetLogCallback(void (*callback)(char const*)) { g_callback.store(callback); }
// Only sets a flag; the reopening happens in writelog, on the next line that reaches the file
// output.
void SetShouldRollLog() { g_should_roll_log.store(true); }

namespace {

// FFmpeg's own lines name the URLs it opens and, from its RTMP client, the
// parts of the path ("path = /app/KEY, app = app, fname = KEY"): every URL
// is masked as a media URL, and those values are hidden.
std::string ffmpeg_masked_line(char const* line) {
    // Two passes: the first finds each "://", widens it to the whole URL and masks that; the
    // second replaces the values behind the known labels, up to a comma or line break.
    std::string out = line;
    size_t scheme = out.find("://");
    while (scheme != std::string::npos) {
        size_t start = scheme;
        while (start > 0 && std::isalnum(static_cast<unsigned char>(out[start - 1]))) --start;
        size_t end = scheme + 3;
        while (end < out.size() && !std::isspace(static_cast<unsigned char>(out[end])) && out[end] != '\'' &&
               out[end] != '"' && out[end] != ',') {
            ++end;
        }
        // FFmpeg puts a ":" or "." right behind a URL it names.
        while (end > scheme + 3 && (out[end - 1] == ':' || out[end - 1] == '.')) --end;
        std::string const masked = quarlo::MaskMediaUrl(out.substr(start, end - start));
        out.replace(start, end - start, masked);
        // Continues behind the masked text, so a URL that still contains "://" after masking is
        // not found again.
        scheme = out.find("://", start + masked.size());
    }
    for (char const* name : {"path = ", "app = ", "fname = ", "playpath = ", "tcUrl = "}) {
        size_t at = out.find(name);
        while (at != std::string::npos) {
            size_t const value = at + std::strlen(name);
            size_t const end = std::min(out.find_first_of(",\n", value), out.size());
            // "path = /app/KEY, app = app" becomes "path = ***, app = ***". An empty value is left
            // alone.
            if (end > value) out.replace(value, end - value, "***");
            at = out.find(name, value);
        }
    }
    return out;
}

}  // namespace

namespace {
thread_local quarlo::FFmpegErrorTally* t_ffmpeg_tally = nullptr;
}  // namespace

// The thread keeps the bare pointer, so clear it with nullptr before the tally is destroyed.
void quarlo::set_ffmpeg_error_tally(FFmpegErrorTally* tally) { t_ffmpeg_tally = tally; }

void ffmpegLog(void* context, int level, char const* format, va_list args) {
    // AV_LOG_ERROR and worse, from a watched context.
    if (quarlo::FFmpegErrorTally* tally = t_ffmpeg_tally;
        tally != nullptr && level <= 16 && context != nullptr && (context == tally->watch[0] || context == tally->watch[1])) {
        // Counting comes before the level check and text filters below, so suppressed errors are
        // counted too. Only the first error is formatted, which keeps a stream of errors cheap.
        if (tally->errors++ == 0) {
            char text[512];
            va_list copy;
            va_copy(copy, args);
            if (std::vsnprintf(text, sizeof text, format, copy) < 0) text[0] = '\0';
            va_end(copy);
            tally->first = text;
            while (!tally->first.empty() && (tally->first.back() == '\n' || tally->first.back() == '\r')) tally->first.pop_back();
        }
    }
    // FFmpeg's scale runs the other way, with lower numbers more severe. Fatal (8) maps to 3,
    // error (16) to 2, warning (24) to 1, and info through trace (32 to 56) to -1, which shows
    // only when the log level is set that low.
    int mapped;
    if (level < 9) {
        mapped = 3;
    } else if (level <= 16) {
        mapped = 2;
    } else if (level <= 24) {
        mapped = 1;
    } else if (level <= 56) {
        mapped = -1;
    } else {
        mapped = 1;
    }
    if (mapped < g_loglevel.load(std::memory_order_relaxed)) return;
    std::unique_ptr<char[]> buf(new char[kLineBufferSize]);
    va_list copy;
    va_copy(copy, args);
    if (std::vsnprintf(buf.get(), kLineBufferSize, format, copy) < 0) buf[0] = '\0';
    va_end(copy);
    if (std::strstr(buf.get(), "nvcuvid") != nullptr || std::strstr(buf.get(), "libcuda.so.1") != nullptr) return;
    writelog(mapped, ffmpeg_masked_line(buf.get()).c_str());
}

// The encoder's own level is ignored; its messages all count as level 1.
void x264Log(void*, int, char const* format, va_list args) { qz_vwritelog(1, format, args); }

int quarlo::logstate::level() { return g_loglevel.load(); }

void quarlo::logstate::set_log_file_path(char const* path) {
    // Held so that a roll in progress cannot be reading the old path while it is freed. The path
    // is copied, so the caller keeps its own string.
    std::lock_guard<std::mutex> guard(g_path_mutex);
    std::free(g_log_file_path);
    g_log_file_path = path != nullptr ? strdup(path) : nullptr;
}

long long quarlo::logstate::clock_adjust() { return g_clock_adjust.load(); }
void quarlo::logstate::set_clock_adjust(long long us) { g_clock_adjust.store(us); }
quarlo::logstate::LogCallbackFn quarlo::logstate::callback() { return g_callback.load(); }
