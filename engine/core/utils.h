// Small shared helpers for text, bytes, JSON values, files, commands and paths.
#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class CharReader;
class Value;
}

// ---- C strings and bytes -------------------------------------------------

// A QuarloMalloc copy of len bytes; null for a null src or len 0.
void* memdup(void const* src, unsigned int len);
// A QuarloMalloc copy of s with its NUL; null for a null s.
char* cstrdup(char const* s);
// Trims white space in place: the tail is overwritten with NULs and the
// result points to the first non-blank character.
char* Strip(char* s);
bool Startswith(char const* s, char const* prefix);
// True for equal texts, unlike quarlo::ends_with.
bool Endswith(char const* s, char const* suffix);
unsigned int flip(unsigned int value);
// Whether bits 8 and 9 of a 10-bit ancillary data word carry the parity of its low byte.
bool CheckParity(unsigned int word);
bool IsBooleanConfigEnabled(std::string const& text);
// A QuarloMalloc block of 32 random lower-case hexadecimal characters and a NUL.
char* GetGUID();
// Whole-text base-10 integer; fails with "Option requires an integer".
int StringToInt(char const* text);
// Merges source into target, recursing where both members are objects.
void UpdateJSONDict(Json::Value& target, Json::Value const& source);

// Runs a shell command, collects its standard output into *output (when
// given) and returns its exit code. For fixed command texts only.
int runCommand(std::string const& command, std::string* output = nullptr);
// Runs args[0] with the arguments that follow, without a shell, so that the
// arguments may hold any text; same output capture and exit code.
int runCommand(std::vector<std::string> const& args, std::string* output = nullptr);

extern "C" {
// First occurrence of pattern in block; null when absent or plen is 0.
void* memsearch(void const* block, size_t len, void const* pattern, size_t plen);
// Deletes a directory tree. Symbolic links are removed as links, never followed.
void NukeDir(char const* path);
// True for a regular file (following symbolic links).
bool IsFile(char const* path);
}

// ---- Standard strings -----------------------------------------------------

namespace quarlo {

int bitmask_width(unsigned long long mask);

bool starts_with(std::string const& s, char const* prefix);
// False when the suffix is as long as the text or longer.
bool ends_with(std::string const& s, char const* suffix);
std::string& strip_head(std::string& s);
std::string& strip_tail(std::string& s);
std::string& strip(std::string& s);
std::string trim(std::string const& s);
std::string trim_head(std::string const& s);
std::string trim_tail(std::string const& s);
std::string to_upper(std::string const& s);
std::string to_lower(std::string const& s);
// The text after the last dot; empty when there is none.
std::string get_file_ext(std::string const& path);
bool is_truthy(std::string const& text);
bool is_falsey(std::string const& text);

std::string char_replace(std::string const& text, std::map<char, char const*> const& table);
std::string html_escape(std::string const& text);
std::string srt_escape(std::string const& text);
std::string crlf_escape(std::string const& text);

// Writes each piece of text between delimiters to out; no empty last piece
// after a trailing delimiter.
template <class OutputIt>
void split(std::string const& text, char delimiter, OutputIt out) {
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) *out++ = piece;
}

template <class T>
std::string to_string(T const& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// The number at the start of text (leading blanks skipped, the rest
// ignored); 0 when none can be read.
template <class T>
T to_scalar(char const* text) {
    if (text == nullptr) return T();
    std::istringstream in(text);
    T value{};
    in >> value;
    return value;
}

template <class T>
struct size_2d {
    T w_{};
    T h_{};
    size_2d() = default;
    size_2d(T w, T h) : w_(w), h_(h) {}
    std::string to_str() const { return to_string(w_) + "x" + to_string(h_); }
};

// Appends the bytes of a text with C-style backslash escapes (\n, \x41,
// \101, \u00e9, \U0001F600, ...) to out.
template <class Bytes>
void unescape(std::string const& text, Bytes& out);
extern template void unescape<std::vector<unsigned char>>(std::string const&, std::vector<unsigned char>&);

// ---- Hexadecimal and digests ---------------------------------------------

// 0-15 for a hexadecimal digit; anything else is logged and read as 0.
int unhex(char c);
// Decodes min(strlen(text) / 2, buflen) bytes from hexadecimal digits.
void load_from_hex(unsigned char* buf, size_t buflen, char const* text);
// Lower-case hexadecimal, a blank before every group-th byte when group > 0.
std::string to_hex(unsigned char const* data, size_t len, size_t group = 0);
// MD5 digest as four blank-separated groups of eight hexadecimal digits.
std::string md5(unsigned char const* data, size_t len);
// FFmpeg's text for an FFmpeg error code.
std::string strerror(int code);
std::string av_errstr(int code);

// ---- JSON -------------------------------------------------------------------

// A JSON array of n values; a JSON null (not an empty array) for n = 0.
template <class T>
Json::Value to_json_array(T const* values, size_t n);
extern template Json::Value to_json_array<unsigned int>(unsigned int const*, size_t);
extern template Json::Value to_json_array<unsigned short>(unsigned short const*, size_t);

// Parses text into the Json::Value that value points to; failures are not reported.
void parse_json(void* value, char const* text);

// reader.parse of [begin, end), but false, with the reader's text in
// errors, where the reader raises instead of answering false (nesting
// deeper than it goes), so that outside text never throws.
bool parse_json_text(Json::CharReader& reader, char const* begin, char const* end, Json::Value* out,
                     std::string* errors);
// The same with a reader of the default settings, for text whose errors
// nobody reads.
bool parse_json_text(std::string_view text, Json::Value& out);

// ---- Files ----------------------------------------------------------------

// An owned C file.
class OpenFile {
public:
    OpenFile() = default;
    OpenFile(char const* path, char const* mode);
    OpenFile(std::string const& path, char const* mode);
    ~OpenFile();
    OpenFile(OpenFile const&) = delete;
    OpenFile& operator=(OpenFile const&) = delete;

    // False, changing nothing, for a null or empty path; otherwise replaces
    // the current file.
    bool open(char const* path, char const* mode);
    void close();
    bool isOpen() const { return file_ != nullptr; }
    FILE* get() const { return file_; }

    // Writes all len bytes; false for a null file or when a write makes no progress.
    static bool write(FILE* file, void const* data, size_t len);
    // Reads up to len bytes, stopping at the first short read.
    static size_t read(FILE* file, void* buf, size_t len);
    // The rest of the file.
    static std::string read(FILE* file);
    static size_t load(FILE* file, std::vector<unsigned char>& out);
    static size_t load(FILE* file, std::string& out);

private:
    FILE* file_ = nullptr;
};

bool is_readable(char const* path);
// The one shared open file of a path, opened on first request with mode
// (later requests get it whatever mode they ask for). Throws when it cannot
// be opened.
std::shared_ptr<OpenFile> get_open_file(char const* path, char const* mode);

// ---- Commands -------------------------------------------------------------

// A shell command's pipe; the destructor closes it and stores the command's
// exit code in *status when status is given. Throws when popen fails.
class OpenPipe {
public:
    OpenPipe(char const* command, char const* mode, int* status = nullptr);
    ~OpenPipe();
    OpenPipe(OpenPipe const&) = delete;
    OpenPipe& operator=(OpenPipe const&) = delete;
    FILE* get() const { return pipe_; }

private:
    FILE* pipe_ = nullptr;
    int* status_ = nullptr;
};

// runCommand; true when the exit code is 0.
bool run_command(char const* command, std::string* output = nullptr);
bool run_command(std::vector<std::string> const& args, std::string* output = nullptr);

// ---- Paths ----------------------------------------------------------------

bool is_absolute_path(std::string const& path, char const* separator = "/");
// Resolves empty, "." and ".." components: "/a/./b/../c/" gives "/a/c".
std::string simplify_path(std::string const& path, char const* separator = "/");

class Path {
public:
    explicit Path(char const* path) : path_(path != nullptr ? path : "") {}
    std::string const& str() const { return path_; }

private:
    std::string path_;
};

namespace test {
// The engine's source folder as it was when the library was built.
std::string const& get_libvusk_folder();
}  // namespace test

}  // namespace quarlo

// Text of a, separator and b.
template <class A, class B>
std::string join(A const& a, B const& b, char const* separator) {
    std::ostringstream os;
    os << a << separator << b;
    return os.str();
}
