/*
 * Drives the failure macros, the logger, the backtrace code and the heap helpers, and compares the
 * exact text they leave behind: exception messages, captured log lines, bytes in a log file. The
 * LogTest cases work on shared log settings (threshold, file, path, roll request), and several
 * clear the capture between steps so that counts and indexes start from nothing. Expected
 * locations come from __LINE__ read directly above the macro under test, so no line may be put
 * between the two.
 */
#include "core/exception.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mem.h"
#include "support/test_support.h"

namespace {

using quarlo_test::LogCapture;

// Captures the log at level 3 for the duration of a test.
class LogTest : public quarlo_test::LogCaptureTest {
protected:
    // Threshold 3 lets elog through and drops dlog and log; a test that needs the lower levels
    // calls SetLogLevel itself.
    LogTest() : LogCaptureTest(3) {}
};

// Copies the stream buffer whole, so line feeds and blank lines survive and byte offsets can be
// checked. A path that cannot be opened gives an empty string, not an error.
std::string read_file(std::string const& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "YYYY-MM-DD HH:MM:SS.uuuuuu: "
bool is_stamp(std::string const& s) {
    // A 'd' stands for one digit and the rest must match literally. With its trailing space the
    // shape is 28 characters, the 28 in the file offsets further down.
    std::string const shape = "dddd-dd-dd dd:dd:dd.dddddd: ";
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // The cast is needed because isdigit is undefined for a negative char. Digits are not
        // range-checked, so a month of 99 would pass.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    }
    return true;
}

// ffmpegLog takes a va_list, so this wrapper builds one from ordinary arguments and ends it in the
// same function, as the language demands.
void call_ffmpeg_log(int level, char const* format, ...) {
    va_list args;
    va_start(args, format);
    ffmpegLog(nullptr, level, format, args);
    va_end(args);
}

}  // namespace

TEST(ErrorTest, ConstructorsGiveTheExpectedMessage) {
    Error unknown;
    EXPECT_STREQ(unknown.what(), "Unknown Exception");
    Error formatted("%s=%d", "x", 7);
    EXPECT_STREQ(formatted.what(), "x=7");
    // A std::string is taken as finished text, unlike the char const* above: its %s and %d have no
    // arguments and must come out unchanged.
    Error literal(std::string("100%s done %d"));
    EXPECT_STREQ(literal.what(), "100%s done %d");
    Error adopted(0, strdup("adopted"));
    EXPECT_STREQ(adopted.what(), "adopted");
}

TEST(FormatTest, FormattersMeasureAndCopy) {
    // The result is 5003 characters long, so a formatter with a small fixed buffer would cut it.
    std::string longtext(5000, 'a');
    EXPECT_EQ(qz_strfmt("%s|%d", longtext.c_str(), 42), longtext + "|42");
    // The returned text is a heap block that the caller releases with QuarloFree.
    char* s = _applyStringFormat("%05d", 12);
    EXPECT_STREQ(s, "00012");
    QuarloFree(s);
}

// A backslash takes precedence over a slash: a\b/c.cpp is cut after the backslash and keeps
// b/c.cpp, although a slash follows.
TEST(GetFilenameTest, KeepsTheLastPathComponent) {
    struct Case {
        char const* file;
        int line;
        char const* expected;
    } cases[] = {
        {"a\\b/c.cpp", 7, "b/c.cpp:7"},
        {"x.cpp", 12, "x.cpp:12"},
        {"/src/engine/core/file.cpp", 1, "file.cpp:1"},
        {"C:\\dir\\f.c", 99, "f.c:99"},
    };
    for (auto const& c : cases) EXPECT_STREQ(GetFilename(c.file, c.line), c.expected) << c.file;
    std::string huge(3000, 'p');
    // The name and its ":1" would make 3002 characters; the result stops at 1023.
    EXPECT_EQ(std::strlen(GetFilename(huge.c_str(), 1)), 1023u);
}

TEST_F(LogTest, HardFailureLogsLocationMessageAndBacktrace) {
    int line = 0;
    try {
        // The macro records its own line, so it has to stay on the line right after this one.
        line = __LINE__ + 1;
        QZ_FAIL("bad value %d", 5);
        FAIL() << "no throw";
    } catch (Error* e) {
        EXPECT_STREQ(e->what(), "bad value 5");
        // The macro throws a pointer, so the handler owns the Error and must delete it.
        delete e;
    }
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    std::string const logged_line = LogCapture::lines()[0];
    std::string expected_head = "ERROR at exception_test.cpp:" + std::to_string(line) + " (bad value 5), backtrace: ";
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(logged_line.rfind(expected_head, 0), 0u) << logged_line;
    // Frames are joined by the text #012 instead of line feeds, which keeps the whole trace in one
    // log line.
    EXPECT_NE(logged_line.find("#012"), std::string::npos);
    EXPECT_EQ(logged_line.find('\n'), logged_line.size() - 1) << "one line ending in a line feed";
    // The trace starts at the failing function, not inside the failure machinery.
    std::string trace = logged_line.substr(expected_head.size());
    EXPECT_NE(trace.substr(0, trace.find("#012")).find("HardFailureLogsLocation"), std::string::npos) << trace;
}

TEST_F(LogTest, HardAssertionThrowsWithSourcePathAndExpression) {
    int x = 2;
    int line = 0;
    try {
        line = __LINE__ + 1;
        QZ_THROW_IF(x > 1);
        FAIL() << "no throw";
    } catch (Error* e) {
        // The message carries the full __FILE__ path and the expression text, while the log head
        // below has the bare file name and no message in parentheses.
        EXPECT_EQ(std::string(e->what()), std::string("assertion failed: ") + __FILE__ + ":" + std::to_string(line) + ", x > 1");
        delete e;
    }
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0].rfind("ERROR at exception_test.cpp:" + std::to_string(line) + ", backtrace: ", 0), 0u);

    LogCapture::clear();
    QZ_THROW_IF(x > 5);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(LogTest, SoftFormsLogAndGoOn) {
    // Both failing macros are located from this number, the second as line + 1, so they must stay
    // on consecutive lines.
    int line = __LINE__ + 1;
    QZ_ASSERT(1 == 2);
    QZ_EXPECT(false);
    QZ_ASSERT(true);
    ASSERT_EQ(LogCapture::lines().size(), 2u);
    EXPECT_EQ(LogCapture::lines()[0], std::string(__FILE__) + ":" + std::to_string(line) + ", QZ_ASSERT(1 == 2) failed");
    EXPECT_EQ(LogCapture::lines()[1], std::string(__FILE__) + ":" + std::to_string(line + 1) + ", QZ_EXPECT(false) failed");
}

TEST_F(LogTest, RuntimeFailureThrowsStandardErrorAndLogsNothing) {
    int line = 0;
    try {
        line = __LINE__ + 1;
        QZ_RUNTIME_FAIL("cannot open %s", "decoder");
        FAIL() << "no throw";
    } catch (std::runtime_error const& e) {
        // Here the location is part of the message and nothing is logged. The exception is an
        // ordinary object caught by reference, so there is nothing to delete.
        EXPECT_EQ(std::string(e.what()), "ERROR at exception_test.cpp:" + std::to_string(line) + ": \"cannot open decoder\"");
    }
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_THROW(QZ_RUNTIME_FAIL("plain"), std::runtime_error);
}

TEST_F(LogTest, LevelsThresholdAndWordFilter) {
    dlog("d");
    log("n");
    elog("e");
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"e"});

    LogCapture::clear();
    SetLogLevel(1);
    dlog("d%d", 1);
    log("n%d", 2);
    elog("e%d", 3);
    // With the threshold at 1, level 0 is dropped and level 7 passes.
    _log(0, "below");
    _log(7, "above");
    EXPECT_EQ(LogCapture::lines(), (std::vector<std::string>{"d1", "n2", "e3", "above"}));

    LogCapture::clear();
    // Text containing "ffmpeg" in either spelling is dropped even at error level; the space in
    // "ffmpe g" breaks the word and lets the line through.
    elog("path /opt/ffmpeg/bin");
    elog("FFmpeg says hi");
    elog("ffmpe g is fine");
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"ffmpe g is fine"});

    LogCapture::clear();
    std::string big(30000, 'z');
    elog("%s", big.c_str());
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    // A message of 30000 characters is cut to 20479, one less than 20 * 1024.
    EXPECT_EQ(LogCapture::lines()[0].size(), 20479u);
}

TEST_F(LogTest, FfmpegLevelsMapOntoLogLevels) {
    // The second number is the highest threshold at which the line is still written. For {16, 2}
    // output is expected at -1, 1 and 2 but not at 3.
    struct Case {
        int ffmpeg_level;
        int lowest_threshold_that_writes;
    } cases[] = {
        {-8, 3}, {0, 3}, {8, 3}, {16, 2}, {24, 1}, {32, -1}, {48, -1}, {56, -1}, {57, 1},
    };
    for (auto const& c : cases) {
        for (int threshold : {-1, 1, 2, 3}) {
            LogCapture::clear();
            SetLogLevel(threshold);
            call_ffmpeg_log(c.ffmpeg_level, "msg %d", c.ffmpeg_level);
            bool written = !LogCapture::lines().empty();
            EXPECT_EQ(written, threshold <= c.lowest_threshold_that_writes)
                << "ffmpeg level " << c.ffmpeg_level << " threshold " << threshold;
        }
    }
    // Level 0 at threshold -1 is written in the table above, so an empty capture here can only
    // come from the words in the text.
    SetLogLevel(-1);
    LogCapture::clear();
    call_ffmpeg_log(0, "cannot load libcuda.so.1");
    call_ffmpeg_log(0, "nvcuvid missing");
    call_ffmpeg_log(0, "This is FFmpeg");
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(LogTest, FileLinesHaveTheTimestampFormatAndRollReopens) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir_template[] = "/tmp/vusk_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string path = std::string(dir_template) + "/engine.log";
    FILE* f = std::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    SetLogFile(f);
    elog("first %s", "line");
    elog("ends in newline\n");
    // A text with line breaks inside stays one line: no logged text starts
    // a line of its own (a forged entry); the breaks it ends with stay.
    elog("name\r\n2026-01-01 00:00:00.000000: forged\n");
    EXPECT_EQ(LogCapture::lines(), (std::vector<std::string>{"first line", "ends in newline\n",
                                                             "name\\r\\n2026-01-01 00:00:00.000000: forged\n"}));
    std::string text = read_file(path);
    // The file gets a line feed after each entry even if the text ends in one, hence two here; the
    // captured line keeps just its own.
    std::string second = "ends in newline\n\n";
    std::string const third = "name\\r\\n2026-01-01 00:00:00.000000: forged\n\n";
    // Three stamps of 28 bytes and texts of 11, 17 and 44 bytes make 156.
    ASSERT_EQ(text.size(), 3 * 28 + std::strlen("first line\n") + second.size() + third.size()) << text;
    EXPECT_EQ(text.substr(text.size() - third.size()), third);
    text = text.substr(0, text.size() - third.size() - 28);
    ASSERT_EQ(text.size(), 2 * 28 + std::strlen("first line\n") + second.size()) << text;
    EXPECT_TRUE(is_stamp(text.substr(0, 28))) << text;
    EXPECT_EQ(text.substr(28, 11), "first line\n");
    // The second stamp starts at 28 + 11 = 39 and its text at 39 + 28 = 67.
    EXPECT_TRUE(is_stamp(text.substr(39, 28))) << text;
    EXPECT_EQ(text.substr(67), second);

    // A roll without a path only clears the request.
    SetShouldRollLog();
    elog("still here");
    EXPECT_NE(read_file(path).find("still here"), std::string::npos);

    // With a path, the next line goes to a fresh file at that path.
    quarlo::logstate::set_log_file_path(path.c_str());
    std::string moved = path + ".1";
    // The open stream follows the renamed file, so without a reopen the next line would land in
    // the moved one.
    ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
    SetShouldRollLog();
    elog("after roll");
    std::string fresh = read_file(path);
    EXPECT_NE(fresh.find("after roll"), std::string::npos);
    EXPECT_EQ(fresh.find("still here"), std::string::npos);
    EXPECT_EQ(read_file(moved).find("after roll"), std::string::npos);

    quarlo::logstate::set_log_file_path(nullptr);
    SetLogFile(nullptr);
    std::fclose(f);
    std::remove(path.c_str());
    std::remove(moved.c_str());
    // rmdir takes only an empty directory, so both files are removed first.
    rmdir(dir_template);
}

TEST(BacktraceTest, FramesFormatAndDemangle) {
    quarlo::StackFrame frame{"mod", "foo()", "42", "0x00000000000abcde"};
    std::ostringstream os;
    os << frame;
    EXPECT_EQ(os.str(), "0x00000000000abcde foo() + 42");
    quarlo::StackFrame narrow{"m", "s", "1", "0x1"};
    // Addresses are right-aligned to 18 characters, so 0x1 gets 15 spaces, and the separator
    // stands between frames but not after the last.
    EXPECT_EQ(quarlo::to_str({narrow, narrow}, "#012"), "               0x1 s + 1#012               0x1 s + 1#012");

    EXPECT_EQ(quarlo::demangle("_ZN6quarlo8demangleEPKc"), "quarlo::demangle(char const*)");
    EXPECT_EQ(quarlo::demangle("not_mangled"), "not_mangled");

    std::list<quarlo::StackFrame> frames;
    quarlo::capture_backtrace(frames, 0);
    ASSERT_FALSE(frames.empty());
    for (auto const& f : frames) {
        // "0x" and 16 hexadecimal digits make 18.
        EXPECT_EQ(f.address.size(), 18u);
        EXPECT_EQ(f.address.rfind("0x", 0), 0u);
    }
    EXPECT_NE(quarlo::get_stacktrace_str("\n").find("BacktraceTest"), std::string::npos);
}

TEST(MemoryTest, QuarloMallocGivesSlackAndFreesHeapBlocks) {
    auto* p = static_cast<char*>(QuarloMalloc(32));
    std::memset(p, 'x', 33);  // the slack takes a terminator past the asked size
    QuarloFree(p);
    QuarloFree(strdup("heap text"));
    QuarloFree(nullptr);
}

TEST(MemoryTest, QuarloMallocRefusesSizesWhoseSlackWouldWrap) {
    // The block would be a few bytes long: refused as out of memory instead.
    LogCapture capture(3);
    // SIZE_MAX - 31 plus 32 wraps to exactly 0, so even the smallest of these sizes wraps once 32
    // bytes are added.
    for (size_t n : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 31}) {
        void* p = nullptr;
        EXPECT_EQ(quarlo_test::error_text([&] { p = QuarloMalloc(n); }), "Out of memory") << n;
        // When the call throws, p is still null, which QuarloFree accepts.
        QuarloFree(p);
    }
}
