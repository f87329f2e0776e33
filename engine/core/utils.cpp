/*
 * Gives the engine one set of rules for trimming and escaping text, decoding hexadecimal, merging
 * JSON, loading files, running commands and deleting trees. The global functions and those in
 * quarlo lean on each other: IsBooleanConfigEnabled calls is_truthy, while run_command calls
 * runCommand, whose shell form uses OpenPipe. Both command forms share read_command_output and
 * exit_code, so output and status mean the same in either. Between calls the code keeps the escape
 * tables and the registry of shared files in get_open_file.
 */
#include "core/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/md5.h>
}

#include "core/exception.h"
#include "core/mem.h"
#include "core/quarloxplat.h"
#include "core/threadbase.h"

extern char** environ;

// ---- C strings and bytes -------------------------------------------------

void* memdup(void const* src, unsigned int len) {
    if (src == nullptr || len == 0) return nullptr;
    void* copy = QuarloMalloc(len);
    memcpy(copy, src, len);
    return copy;
}

char* cstrdup(char const* s) {
    if (s == nullptr) return nullptr;
    // The count includes the NUL, so memcpy carries the terminator over as well.
    size_t n = strlen(s) + 1;
    char* copy = static_cast<char*>(QuarloMalloc(n));
    memcpy(copy, s, n);
    return copy;
}

// isspace is undefined for negative values other than EOF, so a char with its high bit set must
// pass through unsigned char first.
static bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The result may point into the middle of s, so whoever owns the block must keep the original
// pointer for freeing it. A text of blanks alone is emptied from the tail, and the head scan then
// stops at the NUL.
char* Strip(char* s) {
    if (s == nullptr) return nullptr;
    size_t n = strlen(s);
    while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
    while (is_blank(*s)) ++s;
    return s;
}

bool Startswith(char const* s, char const* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

bool Endswith(char const* s, char const* suffix) {
    size_t n = strlen(s);
    size_t m = strlen(suffix);
    // The length test comes first because s + n - m would point before the text for a longer
    // suffix.
    return m <= n && strcmp(s + n - m, suffix) == 0;
}

void* memsearch(void const* block, size_t len, void const* pattern, size_t plen) {
    // The signed cast turns lengths above PTRDIFF_MAX negative and rejects them, for example the
    // result of an unsigned subtraction that went below zero.
    if (block == nullptr || pattern == nullptr || plen == 0 || static_cast<ptrdiff_t>(len) <= 0 || plen > len)
        return nullptr;
    auto const* b = static_cast<unsigned char const*>(block);
    auto const* p = static_cast<unsigned char const*>(pattern);
    // The last start tried is len - plen, so no comparison reads past the block: a 2-byte pattern
    // in 5 bytes is tried at 0 to 3.
    for (size_t start = 0; start + plen <= len; ++start) {
        if (memcmp(b + start, p, plen) == 0) return const_cast<unsigned char*>(b + start);
    }
    return nullptr;
}

// Reverses the byte order: 0x11223344 becomes 0x44332211.
unsigned int flip(unsigned int value) { return __builtin_bswap32(value); }

bool CheckParity(unsigned int word) {
    // 1 where a nibble holds an odd number of ones.
    static unsigned char const nibble_parity[16] = {0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};
    bool odd = (nibble_parity[word & 0xf] ^ nibble_parity[(word >> 4) & 0xf]) != 0;
    // Bit 8 must be set for an odd count of ones in the low byte, and bit 9 must be its opposite.
    // 0x101 passes, having one bit set; 0x103 fails, because two bits set call for 0x200.
    return (word & 0x300) == (odd ? 0x100u : 0x200u);
}

bool IsBooleanConfigEnabled(std::string const& text) { return quarlo::is_truthy(text); }

char* GetGUID() {
    char* guid = static_cast<char*>(QuarloMalloc(32));
    memset(guid, 0, 32);
    // The last pair's NUL lands in the allocator's slack beyond the 32 bytes.
    for (int i = 0; i < 16; ++i) snprintf(guid + 2 * i, 3, "%02x", static_cast<unsigned>(rand()));
    return guid;
}

int StringToInt(char const* text) {
    char* end = nullptr;
    errno = 0;
    long value = text != nullptr ? strtol(text, &end, 10) : 0;
    // end == text means that no digit was read, and anything left at end is text after the number:
    // "12" passes, "12a" and "" fail. strtol itself skips leading white space.
    if (text == nullptr || end == text || *end != '\0') QZ_FAIL("Option requires an integer");
    if (value < INT_MIN || value > INT_MAX) log("StringToInt out of Range(%d, %d): %ld\n", INT_MIN, INT_MAX, value);
    return static_cast<int>(value);
}

// source must be an object or null, the only kinds getMemberNames accepts. Members found only in
// target stay as they are.
void UpdateJSONDict(Json::Value& target, Json::Value const& source) {
    for (auto const& name : source.getMemberNames()) {
        // Indexing creates a null member when target lacks the name, so a new key takes the else
        // branch and is copied whole.
        Json::Value& into = target[name];
        Json::Value const& from = source[name];
        if (into.isObject() && from.isObject()) {
            UpdateJSONDict(into, from);
        } else {
            // Arrays are replaced, not joined: [1] updated with [2] gives [2].
            into = from;
        }
    }
}

// ---- Commands -------------------------------------------------------------

namespace {

// Reads a command's whole output the way the pipe helpers always have: in
// pieces of at most 1022 characters until end of file or a read error.
std::string read_command_output(FILE* pipe) {
    std::string text;
    // One place goes to the NUL that fgets adds. Line ends are kept, so joining the pieces
    // restores the lines.
    char buf[1023];
    while (fgets(buf, sizeof buf, pipe) != nullptr) text += buf;
    return text;
}

// Translates the status of both pclose and waitpid. -1 is how pclose reports failure and no wait
// status, so it is sorted out before the macros look at it. A command killed by signal 9 gives
// 137.
int exit_code(int waitStatus) {
    // A command ended by a signal failed: report it as shells do, 128 + signal.
    if (waitStatus == -1) return 255;
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return WEXITSTATUS(waitStatus);
}

// Serves error texts only: the arguments are joined by blanks without quoting, so they cannot be
// told apart again if they hold blanks.
std::string command_text(std::vector<std::string> const& args) {
    std::string text;
    for (auto const& a : args) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

}  // namespace

int runCommand(std::string const& command, std::string* output) {
    int status = 0;
    std::string text;
    {
        // The inner block matters: the destructor of pipe waits for the command and fills status,
        // so it has to run before status is returned.
        quarlo::OpenPipe pipe(command.c_str(), "r", &status);
        text = read_command_output(pipe.get());
    }
    if (output != nullptr) *output = text;
    return status;
}

int runCommand(std::vector<std::string> const& args, std::string* output) {
    int fds[2];
    // The empty list is tested first, so no pipe is opened for it. O_CLOEXEC keeps stray copies of
    // the pipe ends out of started programs; a copied write end would hold back end of file. The
    // error is thrown as a pointer, so a handler has to catch Error*.
    if (args.empty() || pipe2(fds, O_CLOEXEC) != 0) throw new Error("Command failed: " + command_text(args));

    std::vector<char*> argv;
    // The pointers refer to the strings in args, which therefore must stay unchanged until the
    // spawn returns. The null added afterwards marks the end of the list.
    for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps its standard output
    // while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    // Looks argv[0] up in PATH when it holds no slash, and returns the error number instead of
    // setting errno.
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close before reading starts, or end of file would never arrive
    // and the read would block for good.
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        throw new Error("Command failed: " + command_text(args));
    }

    std::string text;
    FILE* pipe = fdopen(fds[0], "r");
    if (pipe != nullptr) {
        text = read_command_output(pipe);
        fclose(pipe);
    } else {
        // fclose closes the descriptor in the other branch; without a stream it has to be closed
        // directly.
        close(fds[0]);
    }
    int status = 0;
    // Waiting comes after reading, because a child blocked on a full pipe would never exit. The
    // loop repeats a wait that a signal interrupted.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) *output = text;
    return exit_code(status);
}

namespace quarlo {

// ---- Standard strings -----------------------------------------------------

int bitmask_width(unsigned long long mask) { return mask == 0 ? 0 : 64 - __builtin_clzll(mask); }

bool starts_with(std::string const& s, char const* prefix) {
    size_t n = strlen(prefix);
    return s.size() >= n && s.compare(0, n, prefix) == 0;
}

bool ends_with(std::string const& s, char const* suffix) {
    size_t n = strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string& strip_head(std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    s.erase(0, i);
    return s;
}

std::string& strip_tail(std::string& s) {
    size_t n = s.size();
    while (n > 0 && is_blank(s[n - 1])) --n;
    s.erase(n);
    return s;
}

// Trimming the tail first leaves fewer characters to move when the head is erased. s itself is
// changed and returned, whereas trim works on a copy.
std::string& strip(std::string& s) { return strip_head(strip_tail(s)); }

std::string trim(std::string const& s) {
    std::string copy = s;
    return strip(copy);
}

std::string trim_head(std::string const& s) {
    std::string copy = s;
    return strip_head(copy);
}

std::string trim_tail(std::string const& s) {
    std::string copy = s;
    return strip_tail(copy);
}

// Works byte by byte under the current C locale, so the length never changes; in the default
// locale only ASCII letters are affected.
std::string to_upper(std::string const& s) {
    std::string out = s;
    for (auto& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string to_lower(std::string const& s) {
    std::string out = s;
    for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string get_file_ext(std::string const& path) {
    size_t dot = path.rfind('.');
    // The dot is left out: "a.tar.gz" gives "gz", and "name." gives an empty text just like a name
    // without a dot.
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

// The words must be given in lower case, since only text is lowered. Blanks are not trimmed, so "
// yes" matches nothing.
static bool is_one_of(std::string const& text, std::initializer_list<char const*> words) {
    std::string lower = to_lower(text);
    return std::any_of(words.begin(), words.end(), [&](char const* w) { return lower == w; });
}

// Not truthy does not mean falsey: a text in neither list, such as "maybe", fails both tests.
bool is_truthy(std::string const& text) { return is_one_of(text, {"true", "yeah", "yes", "on", "1", "enabled"}); }

bool is_falsey(std::string const& text) { return is_one_of(text, {"false", "nope", "off", "no", "0", "disabled"}); }

// Makes one pass over the input and never looks at its own output, so an ampersand that
// html_escape inserts for '<' is not escaped again. An empty replacement deletes the character.
std::string char_replace(std::string const& text, std::map<char, char const*> const& table) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto row = table.find(c);
        if (row == table.end()) {
            out += c;
        } else {
            out += row->second;
        }
    }
    return out;
}

// The escape tables, each built once on first use.
struct HtmlEscape : std::map<char, char const*> {
    // '\r' maps to nothing and '\n' to a break element, so a CR LF pair yields one break, not two.
    HtmlEscape()
        : std::map<char, char const*>{{'<', "&lt;"},    {'>', "&gt;"},    {'"', "&quot;"}, {'&', "&amp;"},
                                      {'\'', "&apos;"}, {'\n', "<br/>"}, {'\r', ""}} {}
};

struct SubRipEscape : std::map<char, char const*> {
    SubRipEscape() : std::map<char, char const*>{{'<', "&lt;"}, {'>', "&gt;"}} {}
};

// Makes line ends visible as two-character sequences, which keeps the text on one line.
// Backslashes already present are left alone.
struct CrLfEscape : std::map<char, char const*> {
    CrLfEscape() : std::map<char, char const*>{{'\r', "\\r"}, {'\n', "\\n"}} {}
};

std::string html_escape(std::string const& text) {
    // The table hides the function of the same name inside this body. Initialization of a local
    // static is thread-safe, and the table is only read afterwards.
    static HtmlEscape const html_escape;
    return char_replace(text, html_escape);
}

std::string srt_escape(std::string const& text) {
    static SubRipEscape const srt_escape;
    return char_replace(text, srt_escape);
}

std::string crlf_escape(std::string const& text) {
    static CrLfEscape const crlf_escape;
    return char_replace(text, crlf_escape);
}

// ---- Escaped text to bytes -------------------------------------------------

namespace {

// The size of the code point selects one to four bytes; the lead byte takes the top bits and each
// following byte six more. 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
template <class Bytes>
bool unicode_to_utf8(unsigned long codepoint, Bytes& out) {
    auto put = [&](unsigned long v) { out.push_back(static_cast<typename Bytes::value_type>(v & 0xff)); };
    if (codepoint < 0x80) {
        put(codepoint);
    } else if (codepoint < 0x800) {
        put(0xc0 | (codepoint >> 6));
        put(0x80 | (codepoint & 0x3f));
    } else if (codepoint < 0x10000) {
        put(0xe0 | (codepoint >> 12));
        put(0x80 | ((codepoint >> 6) & 0x3f));
        put(0x80 | (codepoint & 0x3f));
    } else {
        QZ_ASSERT(codepoint < 0x110000);
        // Still needed where QZ_ASSERT lets execution go on: a value beyond the Unicode range must
        // write nothing.
        if (codepoint >= 0x110000) return false;
        put(0xf0 | (codepoint >> 18));
        put(0x80 | ((codepoint >> 12) & 0x3f));
        put(0x80 | ((codepoint >> 6) & 0x3f));
        put(0x80 | (codepoint & 0x3f));
    }
    return true;
}

// The caller must make sure that the digits exist, as unescape does through left. Each step shifts
// in four bits: "41" gives 4, then 0x41.
unsigned long hex_value(std::string const& text, size_t pos, size_t digits) {
    unsigned long v = 0;
    for (size_t i = 0; i < digits; ++i) v = (v << 4) | static_cast<unsigned long>(unhex(text[pos + i]));
    return v;
}

}  // namespace

// Walks the text once: i first passes the backslash and its letter, then each numeric form adds
// the digits it used. An escape with too few characters left loses only its backslash, so \x4 at
// the end gives "x4".
template <class Bytes>
void unescape(std::string const& text, Bytes& out) {
    using Byte = typename Bytes::value_type;
    size_t const n = text.size();
    size_t i = 0;
    while (i < n) {
        char c = text[i];
        // A backslash in last place has nothing to escape and is copied as it stands.
        if (c != '\\' || i + 1 == n) {
            out.push_back(static_cast<Byte>(c));
            ++i;
            continue;
        }
        char e = text[i + 1];
        size_t left = n - (i + 2);  // characters after the escape letter
        i += 2;
        switch (e) {
            // continue goes on with the while loop here, skipping the numeric forms below.
            case 'a': out.push_back(7); continue;
            case 'b': out.push_back(8); continue;
            case 'f': out.push_back(12); continue;
            case 'n': out.push_back(10); continue;
            case 'r': out.push_back(13); continue;
            case 't': out.push_back(9); continue;
            case 'v': out.push_back(11); continue;
            default: break;
        }
        if (e >= '0' && e <= '9' && left >= 2) {
            unsigned o[3] = {static_cast<unsigned>(e - '0'), static_cast<unsigned>(text[i] - '0'),
                             static_cast<unsigned>(text[i + 1] - '0')};
            // Unsigned subtraction turns characters below '0' into huge values, so one upper bound
            // per digit covers both sides. The first digit stays below 4 because octal 377 is the
            // largest byte. \101 gives 64 + 0 + 1 = 65, the letter A.
            QZ_ASSERT(o[0] < 4 && o[1] < 8 && o[2] < 8);
            out.push_back(static_cast<Byte>(((o[0] << 6) | (o[1] << 3) | o[2]) & 0xff));
            i += 2;
        } else if (e == 'x' && left >= 2) {
            out.push_back(static_cast<Byte>(hex_value(text, i, 2)));
            i += 2;
        } else if (e == 'u' && left >= 4) {
            unicode_to_utf8(hex_value(text, i, 4), out);
            i += 4;
        } else if (e == 'U' && left >= 8) {
            // The result is not used: a code point out of range adds no bytes, yet its eight
            // digits are still consumed.
            unicode_to_utf8(hex_value(text, i, 8), out);
            i += 8;
        } else {
            // Handles the escaped backslash and quotes, and also unknown letters, by writing the
            // character alone.
            out.push_back(static_cast<Byte>(e));
        }
    }
}

// The template's body is visible only in this source file, so another Bytes type needs its own
// instantiation here to link.
template void unescape<std::vector<unsigned char>>(std::string const&, std::vector<unsigned char>&);

// ---- Hexadecimal and digests ---------------------------------------------

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    QZ_ASSERT(false);
    return 0;
}

void load_from_hex(unsigned char* buf, size_t buflen, char const* text) {
    // Division drops an odd last digit, so "abc" decodes to the single byte 0xab. Bytes of buf
    // beyond n are left untouched.
    size_t n = std::min(strlen(text) / 2, buflen);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(unhex(text[2 * i]) << 4 | unhex(text[2 * i + 1]));
}

std::string to_hex(unsigned char const* data, size_t len, size_t group) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2 + (group > 0 ? len / group : 0));
    for (size_t i = 0; i < len; ++i) {
        // Testing i > 0 keeps a blank from the front. Six bytes in groups of four come out as
        // "01020304 0506".
        if (group > 0 && i > 0 && i % group == 0) out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

std::string md5(unsigned char const* data, size_t len) {
    unsigned char digest[16];
    av_md5_sum(digest, data, len);
    return to_hex(digest, sizeof digest, 4);
}

// Inside this namespace the name hides the C library's strerror. For a code it does not know,
// av_strerror still fills buf with a generic text, so its result needs no check.
std::string strerror(int code) {
    char buf[64];
    av_strerror(code, buf, sizeof buf);
    return buf;
}

std::string av_errstr(int code) { return strerror(code); }

// ---- JSON -------------------------------------------------------------------

template <class T>
Json::Value to_json_array(T const* values, size_t n) {
    if (n == 0) return Json::Value();
    Json::Value array(Json::arrayValue);
    // The cast makes both element types arrive as unsigned JSON numbers; an unsigned short would
    // otherwise be promoted to int.
    for (size_t i = 0; i < n; ++i) array.append(Json::Value(static_cast<Json::UInt>(values[i])));
    return array;
}

template Json::Value to_json_array<unsigned int>(unsigned int const*, size_t);
template Json::Value to_json_array<unsigned short>(unsigned short const*, size_t);

// value must really point to a Json::Value, since the cast cannot check it. An exception from the
// reader passes on to the caller here, unlike in parse_json_text.
void parse_json(void* value, char const* text) {
    if (value == nullptr || text == nullptr) return;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(text, text + strlen(text), static_cast<Json::Value*>(value), &errors);
}

bool parse_json_text(Json::CharReader& reader, char const* begin, char const* end, Json::Value* out,
                     std::string* errors) {
    try {
        return reader.parse(begin, end, out, errors);
    } catch (Json::Exception const& e) {
        // Replaces whatever errors held. Exceptions of other kinds, such as a failed allocation,
        // still pass through.
        if (errors != nullptr) *errors = e.what();
        return false;
    }
}

bool parse_json_text(std::string_view text, Json::Value& out) {
    std::unique_ptr<Json::CharReader> const reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    // The end comes from the size, so text needs no closing NUL.
    return parse_json_text(*reader, text.data(), text.data() + text.size(), &out, &errors);
}

// ---- Files ----------------------------------------------------------------

OpenFile::OpenFile(char const* path, char const* mode) { open(path, mode); }

OpenFile::OpenFile(std::string const& path, char const* mode) { open(path.c_str(), mode); }

OpenFile::~OpenFile() { close(); }

bool OpenFile::open(char const* path, char const* mode) {
    if (path == nullptr || *path == '\0') return false;
    // The old file goes before the new one is tried, so a failed open leaves the object closed
    // rather than with its former file.
    close();
    file_ = fopen_utf8(path, mode);
    return file_ != nullptr;
}

void OpenFile::close() {
    if (file_ != nullptr) fclose(file_);
    // Clearing the pointer lets close run again, as the destructor does, without closing the file
    // twice.
    file_ = nullptr;
}

// A partial write continues where it stopped, and a length of 0 succeeds at once. True means that
// the stream took the bytes; its buffer may hold them until a flush or close.
bool OpenFile::write(FILE* file, void const* data, size_t len) {
    if (file == nullptr) return false;
    auto const* p = static_cast<unsigned char const*>(data);
    while (len > 0) {
        size_t n = fwrite(p, 1, len, file);
        if (n == 0) return false;
        p += n;
        len -= n;
    }
    return true;
}

size_t OpenFile::read(FILE* file, void* buf, size_t len) {
    if (file == nullptr) return 0;
    auto* p = static_cast<unsigned char*>(buf);
    size_t total = 0;
    while (total < len) {
        size_t want = len - total;
        size_t n = fread(p + total, 1, want, file);
        total += n;
        // fread falls short only at end of file or on an error, so asking again is pointless.
        if (n < want) break;
    }
    return total;
}

namespace {
// Starts at the current file position, and empties out even for a null file. A short chunk ends
// the loop: 2500 bytes arrive as 1024, 1024 and 452, while exactly 1024 bytes need a second read
// that returns 0.
template <class Container>
size_t load_rest(FILE* file, Container& out) {
    out.clear();
    if (file == nullptr) return 0;
    unsigned char chunk[1024];
    for (;;) {
        size_t n = OpenFile::read(file, chunk, sizeof chunk);
        out.insert(out.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    return out.size();
}
}  // namespace

std::string OpenFile::read(FILE* file) {
    std::string text;
    load_rest(file, text);
    return text;
}

size_t OpenFile::load(FILE* file, std::vector<unsigned char>& out) { return load_rest(file, out); }

size_t OpenFile::load(FILE* file, std::string& out) { return load_rest(file, out); }

bool is_readable(char const* path) { return OpenFile(path, "rb").isOpen(); }

std::shared_ptr<OpenFile> get_open_file(char const* path, char const* mode) {
    // Created on first use and never destroyed, so late users at exit still find it.
    static Lock* mutex = new Lock;
    static std::map<std::string, std::shared_ptr<OpenFile>> files;
    // Held during the open as well, so two threads asking for one path cannot both open it.
    ScopeLock guard(mutex);
    // The path's spelling is the key, so "a" and "./a" get separate entries.
    std::string const key = path != nullptr ? path : "";
    // Indexing adds an empty entry at once, which is why a failed open has to erase it again.
    std::shared_ptr<OpenFile>& entry = files[key];
    if (!entry) {
        auto file = std::make_shared<OpenFile>();
        file->open(path, mode);
        // A file that did not open is not registered, so the next request
        // tries again instead of silently receiving a closed file.
        if (!file->isOpen()) files.erase(key);
        // After the erase, entry refers to a removed element, so the throw must come before the
        // assignment below.
        QZ_THROW_IF(!file->isOpen());
        // The map keeps its own reference, so the file stays open after callers drop theirs. They
        // all share one file position.
        entry = file;
    }
    return entry;
}

// ---- Commands -------------------------------------------------------------

OpenPipe::OpenPipe(char const* command, char const* mode, int* status) : status_(status) {
    pipe_ = popen(command, mode);
    // A constructor that throws leaves no object to destroy, so pclose never receives a null pipe.
    if (pipe_ == nullptr) throw new Error(std::string("Command failed: ") + (command != nullptr ? command : ""));
}

OpenPipe::~OpenPipe() {
    // pclose waits for the command to end, so destruction can block. The int behind status_ must
    // still exist at this point.
    int ws = pclose(pipe_);
    if (status_ != nullptr) *status_ = exit_code(ws);
}

// command becomes a std::string on the way, so it must not be null.
bool run_command(char const* command, std::string* output) { return runCommand(command, output) == 0; }

bool run_command(std::vector<std::string> const& args, std::string* output) { return runCommand(args, output) == 0; }

// ---- Paths ----------------------------------------------------------------

bool is_absolute_path(std::string const& path, char const* separator) { return starts_with(path, separator); }

// Works on the text alone and never consults the disk, so a symbolic link before ".." is not
// resolved. For "/a/./b/../c/" the parts are gathered as c, "..", b, a; read backwards, a and b
// are kept, ".." removes b, and c follows.
std::string simplify_path(std::string const& path, char const* separator) {
    bool absolute = is_absolute_path(path, separator);

    std::vector<std::string> parts;  // from the last component to the first
    std::string rest = path;
    for (;;) {
        std::string folder, file;
        bool more = parseFilePath(rest, folder, file, separator[0]);
        if (!file.empty() && file != ".") parts.push_back(file);
        if (!more) break;
        rest = folder;
    }

    std::vector<std::string> kept;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        // With nothing before it to cancel, ".." is kept, and a second one does not cancel the
        // first: "../../a" stays unchanged.
        if (*it == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else {
            kept.push_back(*it);
        }
    }

    std::string out = absolute ? separator : "";
    // A relative path starts with its first part, without a separator. If all its parts cancel, as
    // in "a/..", the result is empty, not ".".
    for (auto const& part : kept) out = out.empty() ? part : joinPaths(out, part, '/');
    return out;
}

}  // namespace quarlo

// ---- Deleting a tree --------------------------------------------------------

namespace {

// Empties the folder open at dirfd (which this takes over). Entries are
// examined without following links and removed relative to their folder, so
// a link inside the tree is removed as a link and nothing outside it is touched.
void nuke_contents(int dirfd) {
    // On success the stream owns dirfd and closedir closes it; after a failure the descriptor must
    // be closed by hand.
    DIR* dir = fdopendir(dirfd);
    if (dir == nullptr) {
        close(dirfd);
        return;
    }
    // Names are gathered before anything is removed, since deleting during the walk could change
    // what readdir returns.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (auto const& name : names) {
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_DIRECTORY and O_NOFOLLOW make this fail if the entry was replaced by a file or
            // link after fstatat looked at it.
            int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) nuke_contents(sub);
            // Succeeds only on an empty folder, so one entry that cannot be deleted keeps all its
            // parent folders too.
            unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd, name.c_str(), 0);
        }
    }
    // Must come last, because it closes the dirfd that the calls above work with. One descriptor
    // stays open for each level of depth.
    closedir(dir);
}

}  // namespace

// If path itself names a symbolic link or a plain file, the open fails and nothing is deleted.
// Failures are not reported, so a caller that needs certainty must check the path afterwards.
void NukeDir(char const* path) {
    if (path == nullptr) return;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    nuke_contents(fd);
    rmdir(path);
}

// A dangling link or a path that cannot be examined gives false, the same answer as for a folder.
bool IsFile(char const* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
