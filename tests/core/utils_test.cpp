/*
 * Feeds fixed inputs to the general helpers and compares exact results, from C strings, escapes
 * and hex up to JSON merging, files, tree deletion and child processes. Table-driven cases put
 * edge inputs beside ordinary ones, so a changed rule shows up as one failing row. LogCapture and
 * error_text turn log lines and thrown errors into values that can be compared. File tests work on
 * real files inside the TempDir fixture, and the command tests start real processes.
 */
#include "core/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "core/exception.h"
#include "core/mem.h"
#include "support/test_support.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using quarlo_test::error_text;
using quarlo_test::LogCapture;

// Hands unescape a new vector on every call, so the result holds the bytes of this text alone.
std::vector<unsigned char> unescaped(std::string const& text) {
    std::vector<unsigned char> out;
    quarlo::unescape(text, out);
    return out;
}

// A literal passed here ends at its first NUL, which is why cases that expect a zero byte list
// their bytes one by one.
std::vector<unsigned char> bytes(std::string const& s) { return {s.begin(), s.end()}; }

}  // namespace

// ---- C strings and bytes -------------------------------------------------

TEST(CStringTest, CopiesComeFromTheEngineAllocator) {
    EXPECT_EQ(memdup(nullptr, 4), nullptr);
    // A length of zero gives null just as a null source does, so a null result does not by itself
    // mean that allocation failed.
    EXPECT_EQ(memdup("abcd", 0), nullptr);
    // The NUL in the middle shows that the copy goes by length and does not stop at a terminator.
    void* copy = memdup("ab\0cd", 5);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, "ab\0cd", 5), 0);
    // The copy belongs to the caller, who returns it with QuarloFree.
    QuarloFree(copy);

    EXPECT_EQ(cstrdup(nullptr), nullptr);
    char* s = cstrdup("text");
    EXPECT_STREQ(s, "text");
    QuarloFree(s);
}

TEST(CStringTest, StripStartswithEndswith) {
    // Strip writes into its argument, so this has to be an array and not a literal. It returns a
    // pointer past the leading blanks, while the length of the buffer itself drops from 17 to 14.
    char a[] = " \t hello world \n ";
    EXPECT_STREQ(Strip(a), "hello world");
    EXPECT_EQ(strlen(a), strlen(" \t hello world"));  // the tail became NULs in place
    char blank[] = "   ";
    EXPECT_STREQ(Strip(blank), "");

    EXPECT_TRUE(Startswith("abc", ""));
    EXPECT_TRUE(Startswith("abc", "ab"));
    EXPECT_FALSE(Startswith("ab", "abc"));
    EXPECT_TRUE(Endswith("abc", "abc"));
    EXPECT_TRUE(Endswith("abc", "bc"));
    EXPECT_FALSE(Endswith("bc", "abc"));
}

TEST(CStringTest, MemsearchFindsTheFirstOccurrence) {
    std::string const hay = "aaabaab";
    struct Case {
        char const* pattern;
        // Number of bytes searched, which may be fewer than the text has. With 4, "aab" at offset
        // 1 still fits, as it ends exactly at the limit. An empty pattern counts as not found,
        // unlike with strstr.
        size_t len;
        long offset;  // -1: not found
    } const cases[] = {
        {"aab", hay.size(), 1},   // a failed start at 0 restarts at 1
        {"aaab", hay.size(), 0},  {"b", hay.size(), 3},       {"aab", 4, 1},  {"aabx", hay.size(), -1},
        {"", hay.size(), -1},     {"aaabaabx", hay.size(), -1},  // longer than the block
        {"a", 0, -1},
    };
    for (auto const& c : cases) {
        void* hit = memsearch(hay.data(), c.len, c.pattern, strlen(c.pattern));
        long offset = hit == nullptr ? -1 : static_cast<char const*>(hit) - hay.data();
        EXPECT_EQ(offset, c.offset) << c.pattern << " in " << c.len;
    }
    // A length that is negative as a signed size.
    EXPECT_EQ(memsearch(hay.data(), static_cast<size_t>(-1), "a", 1), nullptr);
}

TEST(CStringTest, BitHelpers) {
    // The order of the bytes is reversed, not that of the bits.
    EXPECT_EQ(flip(0x01020304u), 0x04030201u);
    // The width is the position of the highest set bit plus one, so 0x80, with bit 7 set, needs 8
    // bits although only one of them is set.
    EXPECT_EQ(quarlo::bitmask_width(0), 0);
    EXPECT_EQ(quarlo::bitmask_width(1), 1);
    EXPECT_EQ(quarlo::bitmask_width(0x80), 8);
    EXPECT_EQ(quarlo::bitmask_width(~0ULL), 64);

    // Bit 8 set and bit 9 clear for an odd number of ones in the low byte; the reverse for even.
    struct Case {
        // For 0x203 the low byte 0x03 has two ones, an even number, so bit 9 must be set and bit 8
        // clear, which holds. 0x3ff has both bits set and 0x0ff has neither, so both fail whatever
        // their low byte.
        unsigned word;
        bool ok;
    } const parity[] = {
        {0x101, true},  {0x201, false}, {0x200, true},  {0x100, false}, {0x203, true},
        {0x1fe, true},  {0x2ff, true},  {0x3ff, false}, {0x0ff, false}, {0x180, true},
    };
    for (auto const& c : parity) EXPECT_EQ(CheckParity(c.word), c.ok) << std::hex << c.word;
}

TEST(CStringTest, StringToIntAcceptsOnlyWholeIntegers) {
    EXPECT_EQ(StringToInt("42"), 42);
    EXPECT_EQ(StringToInt("-7"), -7);
    {
        LogCapture log(2);
        // 4294967297 is 2^32 + 1, so its low 32 bits leave 1. The caller still gets a value; only
        // the log tells that it was cut.
        EXPECT_EQ(StringToInt("4294967297"), 1);  // cut to 32 bits
        EXPECT_TRUE(log.logged("StringToInt out of Range(-2147483648, 2147483647): 4294967297\n"));
    }
    LogCapture quiet(3);
    // Text that is not a whole integer throws, unlike a number that is merely too large.
    for (char const* bad : {"", "12x", "x", "1.5"})
        EXPECT_EQ(error_text([&] { StringToInt(bad); }), "Option requires an integer") << bad;
}

TEST(CStringTest, GuidIsThirtyTwoHexDigits) {
    char* a = GetGUID();
    char* b = GetGUID();
    // Stops the test on a wrong length, because the loop below reads exactly 32 characters.
    ASSERT_EQ(strlen(a), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(isxdigit(a[i]) && !isupper(a[i])) << a;
    EXPECT_STRNE(a, b);
    QuarloFree(a);
    QuarloFree(b);
}

// ---- Standard strings -----------------------------------------------------

TEST(StringTest, PrefixAndSuffixChecksDifferOnEqualTexts) {
    EXPECT_TRUE(quarlo::starts_with("abc", "ab"));
    EXPECT_TRUE(quarlo::starts_with("abc", "abc"));
    EXPECT_FALSE(quarlo::starts_with("ab", "abc"));
    EXPECT_TRUE(quarlo::ends_with("abc", "bc"));
    // The text must be strictly longer than the suffix, while starts_with accepts equal texts.
    EXPECT_FALSE(quarlo::ends_with("abc", "abc"));  // unlike Endswith
    EXPECT_FALSE(quarlo::ends_with("bc", "abc"));
}

TEST(StringTest, StripTrimAndCase) {
    std::string s = " \t a b \n";
    EXPECT_EQ(quarlo::trim(s), "a b");
    EXPECT_EQ(quarlo::trim_head(s), "a b \n");
    EXPECT_EQ(quarlo::trim_tail(s), " \t a b");
    EXPECT_EQ(s, " \t a b \n");  // the trims copy
    std::string t = s;
    // strip changes its argument and returns a reference to that same string, so the result lives
    // only as long as the argument does.
    EXPECT_EQ(&quarlo::strip(t), &t);
    EXPECT_EQ(t, "a b");
    std::string blank = "  ";
    EXPECT_EQ(quarlo::strip(blank), "");
    EXPECT_EQ(quarlo::to_upper("aB1-z"), "AB1-Z");
    EXPECT_EQ(quarlo::to_lower("aB1-Z"), "ab1-z");
}

TEST(StringTest, FileExtensionIsTheTextAfterTheLastDot) {
    EXPECT_EQ(quarlo::get_file_ext("a/b.tar.gz"), "gz");
    EXPECT_EQ(quarlo::get_file_ext("noext"), "");
    // The last dot of the whole path counts, even one in a folder name, so code that passes full
    // paths can get back a piece with a slash in it.
    EXPECT_EQ(quarlo::get_file_ext("dir.d/file"), "d/file");
    EXPECT_EQ(quarlo::get_file_ext("trailing."), "");
}

TEST(StringTest, TruthyAndFalseyWords) {
    // Letter case does not matter, and both functions must accept the same words.
    for (char const* w : {"true", "YES", "Yeah", "on", "1", "enabled"}) {
        EXPECT_TRUE(quarlo::is_truthy(w)) << w;
        EXPECT_TRUE(IsBooleanConfigEnabled(w)) << w;
        EXPECT_FALSE(quarlo::is_falsey(w)) << w;
    }
    for (char const* w : {"false", "NOPE", "off", "No", "0", "disabled"}) {
        EXPECT_TRUE(quarlo::is_falsey(w)) << w;
        EXPECT_FALSE(quarlo::is_truthy(w)) << w;
    }
    // These words are in neither list, so "not truthy" does not mean "falsey". Blanks are not
    // trimmed first, which is why " yes" is unknown.
    for (char const* w : {"maybe", "", " yes", "2"}) {
        EXPECT_FALSE(quarlo::is_truthy(w)) << w;
        EXPECT_FALSE(quarlo::is_falsey(w)) << w;
    }
}

TEST(StringTest, EscapeTables) {
    // The pair \r\n gives a single <br/>, not two.
    EXPECT_EQ(quarlo::html_escape("<a href=\"x\">Tom & Jerry's</a>\r\nnext"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;<br/>next");
    // Only the angle brackets change here; quotes and ampersands pass through, unlike in
    // html_escape.
    EXPECT_EQ(quarlo::srt_escape("<i>\"&\"</i>"), "&lt;i&gt;\"&\"&lt;/i&gt;");
    // Backslashes are not doubled, so the result cannot always be turned back: a backslash
    // followed by n in the source looks the same as an escaped line break.
    EXPECT_EQ(quarlo::crlf_escape("a\r\nb\\"), "a\\r\\nb\\");
    // An empty replacement removes the character: a, b, c, a become xy, b, nothing and xy.
    EXPECT_EQ(quarlo::char_replace("abca", {{'a', "xy"}, {'c', ""}}), "xybxy");
}

TEST(StringTest, SplitKeepsInnerEmptyPiecesButNoTrailingOne) {
    struct Case {
        char const* text;
        std::vector<std::string> pieces;
    } const cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {"", {}}, {",a", {"", "a"}}, {"abc", {"abc"}},
    };
    for (auto const& c : cases) {
        std::vector<std::string> pieces;
        // A separator ends a piece, and what follows the last one counts only if it is not empty.
        // So "a," gives one piece, while ",a" gives an empty piece and then "a".
        quarlo::split(c.text, ',', std::back_inserter(pieces));
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

TEST(StringTest, StreamFormattersAndScalars) {
    // The separator is the last argument, though it is written between the others.
    EXPECT_EQ(join("abcde", 5, ": "), "abcde: 5");
    EXPECT_EQ(quarlo::to_string(-12), "-12");
    // Whole doubles print without decimals, where std::to_string would give "30.000000".
    EXPECT_EQ(quarlo::to_string(30.0), "30");
    EXPECT_EQ(quarlo::size_2d<int>(1920, 1080).to_str(), "1920x1080");
    // Leading blanks are skipped and reading stops at the first character that does not fit. Text
    // without a leading number gives 0, so a caller cannot tell it from a real zero.
    EXPECT_EQ(quarlo::to_scalar<long long>("  42abc"), 42);
    // This value does not fit in 32 bits, so it would come out wrong if it passed through an int
    // on the way.
    EXPECT_EQ(quarlo::to_scalar<long long>("-9000000000"), -9000000000LL);
    EXPECT_EQ(quarlo::to_scalar<long long>("x1"), 0);
    EXPECT_EQ(quarlo::to_scalar<long long>(""), 0);
    EXPECT_DOUBLE_EQ(quarlo::to_scalar<double>("1.5e2 fps"), 150.0);
    EXPECT_DOUBLE_EQ(quarlo::to_scalar<double>("29.97"), 29.97);
    EXPECT_DOUBLE_EQ(quarlo::to_scalar<double>("abc"), 0.0);
}

TEST(UnescapeTest, DecodesEveryEscapeForm) {
    struct Case {
        char const* text;
        std::vector<unsigned char> out;
    } const cases[] = {
        {"plain", bytes("plain")},
        {"\\a\\b\\f\\n\\r\\t\\v", {7, 8, 12, 10, 13, 9, 11}},
        {"end\\", bytes("end\\")},            // a final backslash stays
        {"\\x41\\x7e", bytes("A~")},
        {"\\x4", bytes("x4")},                // too short: the letter, then the digit
        {"\\101\\0000", {'A', 0, '0'}},
        {"\\12", bytes("12")},                // a digit with fewer than two characters after it
        {"\\u00e9", {0xc3, 0xa9}},
        {"\\u20AC", {0xe2, 0x82, 0xac}},
        {"\\u12", bytes("u12")},
        {"\\U0001F600", {0xf0, 0x9f, 0x98, 0x80}},
        {"\\U0010FFFF", {0xf4, 0x8f, 0xbf, 0xbf}},
        {"\\U1234567", bytes("U1234567")},
        {"\\\\\\\"\\q", bytes("\\\"q")},
    };
    LogCapture log;
    for (auto const& c : cases) EXPECT_EQ(unescaped(c.text), c.out) << c.text;
    // Escapes that are too short or unknown are ordinary input and must not log anything.
    EXPECT_TRUE(log.lines().empty());
}

TEST(UnescapeTest, OutOfRangeEscapesAreLogged) {
    LogCapture log;
    // Octal 477 is 4*64 + 7*8 + 7 = 319, or 0x13f, and its low 8 bits are 0x3f. The failed check
    // is logged and decoding goes on.
    EXPECT_EQ(unescaped("\\477"), std::vector<unsigned char>{0x3f});  // kept to 8 bits
    EXPECT_TRUE(log.logged("QZ_ASSERT(o[0] < 4 && o[1] < 8 && o[2] < 8) failed"));
    // Cleared between the cases so that each check can be met only by the line its own escape
    // caused.
    log.clear();
    // 0x110000 is one past the last Unicode code point. The escape yields no bytes, and the text
    // around it is kept.
    EXPECT_EQ(unescaped("a\\U00110000b"), bytes("ab"));
    EXPECT_TRUE(log.logged("QZ_ASSERT(codepoint < 0x110000) failed"));
    log.clear();
    // The bad digit g counts as 0 after it is logged, so the byte is 0*16 + 1.
    EXPECT_EQ(unescaped("\\xg1"), std::vector<unsigned char>{0x01});
    EXPECT_TRUE(log.logged("QZ_ASSERT(false) failed"));
}

// ---- Hexadecimal and digests ---------------------------------------------

TEST(HexTest, ToHexGroupsAndLoadFromHex) {
    unsigned char const five[] = {1, 2, 3, 4, 5};
    // The last argument is the number of bytes per group, not of digits. The final group may be
    // short, as 05 is here, and 0 turns grouping off.
    EXPECT_EQ(quarlo::to_hex(five, 5, 2), "0102 0304 05");
    EXPECT_EQ(quarlo::to_hex(five, 5, 0), "0102030405");
    EXPECT_EQ(quarlo::to_hex(five, 0, 2), "");
    unsigned char const high[] = {0xab, 0xff, 0x00};
    EXPECT_EQ(quarlo::to_hex(high, 3, 1), "ab ff 00");

    unsigned char buf[4] = {9, 9, 9, 9};
    quarlo::load_from_hex(buf, sizeof buf, "0aFf7");  // the odd last digit is ignored
    // Only whole pairs are stored, here 0a and Ff. The bytes behind them keep their old 9s, so the
    // buffer is not cleared first.
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{0x0a, 0xff, 9, 9}));
    quarlo::load_from_hex(buf, 1, "1234");  // never past buflen
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{0x12, 0xff, 9, 9}));
    EXPECT_EQ(quarlo::unhex('7'), 7);
    EXPECT_EQ(quarlo::unhex('c'), 12);
    EXPECT_EQ(quarlo::unhex('C'), 12);
}

TEST(HexTest, Md5MatchesTheReferenceDigests) {
    // A null pointer is accepted when the length is 0 and gives the digest of the empty message.
    // The digest is printed as four groups of eight digits.
    EXPECT_EQ(quarlo::md5(nullptr, 0), "d41d8cd9 8f00b204 e9800998 ecf8427e");
    auto const* abc = reinterpret_cast<unsigned char const*>("abc");
    EXPECT_EQ(quarlo::md5(abc, 3), "90015098 3cd24fb0 d6963f7d 28e17f72");
}

TEST(HexTest, FfmpegErrorTexts) {
    // This strerror takes FFmpeg's negative error codes, not plain errno values as the C function
    // of that name does.
    EXPECT_EQ(quarlo::strerror(AVERROR(EINVAL)), "Invalid argument");
    EXPECT_EQ(quarlo::av_errstr(AVERROR_EOF), "End of file");
}

// ---- JSON -------------------------------------------------------------------

TEST(JsonTest, UpdateMergesObjectsAndReplacesEverythingElse) {
    Json::Value target;
    quarlo::parse_json(&target, R"({"a": {"x": 1, "y": {"k": 1}}, "b": [1, 2], "c": "keep", "d": {"z": 1}})");
    Json::Value source;
    quarlo::parse_json(&source, R"(// comments are allowed
        {"a": {"y": {"m": 2}, "w": 3}, "b": [9], "d": 5, "e": {"new": true}})");
    // Merges into the target in place and goes down only where both sides hold an object: "y"
    // keeps "k" and gains "m". The array "b" is replaced, not extended, and the object "d" gives
    // way to a plain 5.
    UpdateJSONDict(target, source);

    Json::Value expected;
    quarlo::parse_json(&expected,
                       R"({"a": {"x": 1, "y": {"k": 1, "m": 2}, "w": 3}, "b": [9], "c": "keep", "d": 5,
                           "e": {"new": true}})");
    EXPECT_EQ(target, expected) << target.toStyledString();
}

TEST(JsonTest, ArraysOfZeroValuesAreNull) {
    // 4000000000 is above the largest signed 32-bit value, so it survives only when stored as
    // unsigned.
    unsigned int const u32[] = {1, 4000000000u};
    Json::Value a = quarlo::to_json_array(u32, 2);
    ASSERT_TRUE(a.isArray());
    EXPECT_EQ(a[1].asUInt(), 4000000000u);
    unsigned short const u16[] = {65535};
    EXPECT_EQ(quarlo::to_json_array(u16, 1)[0].asUInt(), 65535u);
    // Code that takes the result must be ready for null, as isArray would be false here.
    EXPECT_TRUE(quarlo::to_json_array(u32, 0).isNull());
}

// ---- Files ----------------------------------------------------------------

TEST_F(TempDir, OpenFileOpensReadsAndWrites) {
    quarlo::OpenFile file(path("a"), "wb");
    ASSERT_TRUE(file.isOpen());
    std::string big(3000, 'z');
    // A NUL in the middle proves that writing and reading go by length and not by terminator.
    big[1500] = '\0';
    EXPECT_TRUE(quarlo::OpenFile::write(file.get(), big.data(), big.size()));
    // Writing nothing counts as success, so callers need no special case for empty data.
    EXPECT_TRUE(quarlo::OpenFile::write(file.get(), "", 0));
    // A null or empty path changes nothing: the open file stays open.
    EXPECT_FALSE(file.open("", "rb"));
    EXPECT_FALSE(file.open(nullptr, "rb"));
    EXPECT_TRUE(file.isOpen());
    file.close();
    EXPECT_FALSE(file.isOpen());

    // The same object can open another file once it is closed.
    ASSERT_TRUE(file.open(path("a").c_str(), "rb"));
    char head[10];
    // Takes the first 10 bytes, so the read after it starts at offset 10 and must return the other
    // 2990.
    EXPECT_EQ(quarlo::OpenFile::read(file.get(), head, sizeof head), sizeof head);
    EXPECT_EQ(quarlo::OpenFile::read(file.get()), big.substr(10));  // the rest, over several chunks
    rewind(file.get());
    // Starts with old content to show that load replaces it instead of appending.
    std::vector<unsigned char> all = {1, 2, 3};
    EXPECT_EQ(quarlo::OpenFile::load(file.get(), all), big.size());
    EXPECT_EQ(std::string(all.begin(), all.end()), big);
    rewind(file.get());
    std::string text;
    EXPECT_EQ(quarlo::OpenFile::load(file.get(), text), big.size());
    EXPECT_EQ(text, big);

    // A file of exactly two chunks ends on an empty third read.
    write("exact", std::string(2048, 'q'));
    quarlo::OpenFile exact(path("exact"), "rb");
    EXPECT_EQ(quarlo::OpenFile::read(exact.get()).size(), 2048u);

    EXPECT_FALSE(quarlo::OpenFile::write(nullptr, "x", 1));
    EXPECT_EQ(quarlo::OpenFile::read(nullptr, head, 1), 0u);
    EXPECT_EQ(quarlo::OpenFile::read(nullptr), "");
    // The string still holds the 3000 bytes loaded above; loading from a null file must empty it
    // as well as return 0.
    EXPECT_EQ(quarlo::OpenFile::load(nullptr, text), 0u);
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(quarlo::OpenFile(path("missing"), "rb").isOpen());
}

TEST_F(TempDir, IsReadableAndIsFile) {
    write("f", "x");
    fs::create_directory(path("d"));
    fs::create_symlink(path("f"), path("link"));
    EXPECT_TRUE(quarlo::is_readable(path("f").c_str()));
    EXPECT_FALSE(quarlo::is_readable(path("missing").c_str()));

    EXPECT_TRUE(IsFile(path("f").c_str()));
    EXPECT_TRUE(IsFile(path("link").c_str()));  // links are followed
    EXPECT_FALSE(IsFile(path("d").c_str()));
    EXPECT_FALSE(IsFile(path("missing").c_str()));

    // A socket's file type shares the regular-file bit but is not a file.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = path("sock");
    // sun_path is a short fixed array and strcpy checks no bounds, so a long temporary folder has
    // to stop the test here.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_FALSE(IsFile(sock.c_str()));
    close(s);
}

TEST_F(TempDir, SharedFilesAreOpenedOnceAndFailuresAreNotKept) {
    std::string p = path("shared");
    auto a = quarlo::get_open_file(p.c_str(), "wb");
    auto b = quarlo::get_open_file(p.c_str(), "rb");  // the mode of a later request does not matter
    EXPECT_EQ(a.get(), b.get());
    // Both pointers lead to one FILE with one position, so "two" lands behind "one". The flush is
    // needed because the ifstream reads the file by itself and cannot see what is still buffered.
    fputs("one", a->get());
    fputs("two", b->get());
    fflush(a->get());
    std::ifstream in(p);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "onetwo");

    std::string later = path("later/file");
    LogCapture log(3);
    // Mode "wb" creates a missing file but not a missing folder, so this open fails and the error
    // quotes the condition that failed.
    EXPECT_NE(error_text([&] { quarlo::get_open_file(later.c_str(), "wb"); }).find("!file->isOpen()"),
              std::string::npos);
    // Once the folder exists the same path opens: the failure was not remembered.
    fs::create_directory(path("later"));
    auto c = quarlo::get_open_file(later.c_str(), "wb");
    EXPECT_TRUE(c->isOpen());
}

// ---- Deleting a tree --------------------------------------------------------

TEST_F(TempDir, NukeDirDeletesTheTreeButNothingALinkPointsTo) {
    fs::create_directory(path("outside"));
    write("outside/keep", "precious");
    write("outside_file", "precious");
    std::string tree = path("tree");
    fs::create_directories(tree + "/a/b/c");
    write("tree/top", "x");
    write("tree/a/b/c/deep", "x");
    // The three links lead to a folder, to a file and to nothing. Each has to be removed as an
    // entry itself, or the folder around it would not be empty and could not be deleted.
    fs::create_directory_symlink(path("outside"), tree + "/a/dirlink");
    fs::create_symlink(path("outside_file"), tree + "/a/b/filelink");
    fs::create_symlink(path("nowhere"), tree + "/dangling");

    NukeDir(tree.c_str());
    // symlink_status does not follow links, so even a dangling link left under this name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(path("outside/keep")));
    EXPECT_TRUE(fs::exists(path("outside_file")));

    // A link given as the tree itself is not followed either.
    fs::create_directory_symlink(path("outside"), path("rootlink"));
    NukeDir(path("rootlink").c_str());
    // Only the target's content is checked; whether the link itself is removed is left open here.
    EXPECT_TRUE(fs::exists(path("outside/keep")));

    NukeDir(path("missing").c_str());  // nothing to do, no failure
    NukeDir(nullptr);
}

TEST_F(TempDir, NukeDirReachesPathsLongerThanAnyPathBuffer) {
    // 30 levels of 200-character names: the deepest paths are over 6000 characters.
    std::string const name(200, 'n');
    // The tree is built step by step from folder descriptors, since Linux refuses a single path
    // string this long: 30 levels of 201 characters make 6030, and the limit is 4096.
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(mkdirat(fd, "deep", 0700), 0);
    int cur = openat(fd, "deep", O_RDONLY | O_DIRECTORY);
    close(fd);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(mkdirat(cur, name.c_str(), 0700), 0);
        // The child is opened before its parent is closed, because openat needs the parent's
        // descriptor. That way at most two are open at a time.
        int next = openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(cur);
        cur = next;
        ASSERT_GE(cur, 0);
    }
    int leaf = openat(cur, "leaf", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaf, 0);
    close(leaf);
    close(cur);

    // Deleting by full path would fail in the lower levels for the same reason that building by
    // full path would.
    NukeDir(path("deep").c_str());
    EXPECT_FALSE(fs::exists(path("deep")));
}

// ---- Commands -------------------------------------------------------------

TEST(CommandTest, ShellCommandsGiveOutputAndExitCode) {
    // Old content shows that the output replaces the string and is not added to it.
    std::string out = "old";
    // A failing exit code does not discard the output collected before it.
    EXPECT_EQ(runCommand("printf 'one\\ntwo\\n'; exit 3", &out), 3);
    EXPECT_EQ(out, "one\ntwo\n");
    EXPECT_EQ(runCommand("exit 0"), 0);
    // Here the shell starts and reports 127 itself, so the caller gets a code. The argument-list
    // form has no shell and throws instead.
    EXPECT_EQ(runCommand("no-such-command-here 2>/dev/null", &out), 127);
    EXPECT_EQ(out, "");

    // Lines longer than one read piece arrive whole.
    EXPECT_EQ(runCommand("head -c 5000 /dev/zero | tr '\\0' a", &out), 0);
    EXPECT_EQ(out, std::string(5000, 'a'));

    // True stands for exit code 0 and nothing else.
    EXPECT_TRUE(quarlo::run_command("true", nullptr));
    EXPECT_FALSE(quarlo::run_command("false", nullptr));

    int status = -1;
    {
        // The exit code is known only once the command has ended, so status is filled when the
        // pipe is destroyed at the end of this block. The variable must therefore outlive the
        // pipe.
        quarlo::OpenPipe pipe("cat >/dev/null; exit 5", "w", &status);
        fputs("input", pipe.get());
    }
    EXPECT_EQ(status, 5);
}

TEST(CommandTest, ArgumentListsRunWithoutAShell) {
    std::string out;
    // Each element reaches printf as one argument, and "%s|" is repeated for each. Getting the
    // semicolon, $(id) and the backquotes back unchanged shows that no shell expanded them.
    std::vector<std::string> const args = {"printf", "%s|", "a b; touch /tmp/vusk_injected", "$(id)", "`id`"};
    EXPECT_EQ(runCommand(args, &out), 0);
    EXPECT_EQ(out, "a b; touch /tmp/vusk_injected|$(id)|`id`|");
    EXPECT_FALSE(fs::exists("/tmp/vusk_injected"));

    EXPECT_EQ(runCommand(std::vector<std::string>{"sh", "-c", "echo hi; exit 7"}, &out), 7);
    EXPECT_EQ(out, "hi\n");
    EXPECT_TRUE(quarlo::run_command(std::vector<std::string>{"true"}));
    EXPECT_FALSE(quarlo::run_command(std::vector<std::string>{"false"}));

    // A program that cannot be started has no exit code to return, so the call throws with the
    // arguments joined by spaces.
    EXPECT_EQ(error_text([] { runCommand(std::vector<std::string>{"no-such-program-x", "arg"}); }),
              "Command failed: no-such-program-x arg");
    EXPECT_EQ(error_text([] { runCommand(std::vector<std::string>{}); }), "Command failed: ");
}

TEST(CommandTest, ACommandKilledByASignalFails) {
    // Reported as shells do: 128 + the signal number.
    EXPECT_EQ(runCommand(std::vector<std::string>{"sh", "-c", "kill -9 $$"}), 128 + 9);
    EXPECT_EQ(runCommand(std::vector<std::string>{"sh", "-c", "kill -TERM $$"}), 128 + 15);
    EXPECT_FALSE(quarlo::run_command(std::vector<std::string>{"sh", "-c", "kill -9 $$"}));
    // Through the shell the outer shell itself is killed.
    EXPECT_EQ(runCommand("kill -9 $$"), 128 + 9);
    EXPECT_FALSE(quarlo::run_command("kill -9 $$"));
}

// ---- Paths ----------------------------------------------------------------

TEST(PathTest, SimplifyResolvesDotsAndEmptyComponents) {
    // In "/a/./b/../c/" the dot is dropped and ".." removes b, which leaves /a/c. A ".." with
    // nothing left to remove is kept: "a/../.." becomes "..", and "/../a" stays as it is.
    struct Case {
        char const* path;
        // Separator used to cut up the input only; the result is joined with "/" even when this is
        // a backslash.
        char const* sep;
        char const* simple;
    } const cases[] = {
        {"/a/./b/../c/", "/", "/a/c"}, {"a/../..", "/", ".."},   {"/", "/", "/"},
        {"/../a", "/", "/../a"},       {"", "/", ""},            {"a//b", "/", "a/b"},
        {"../../x/..", "/", "../.."},  {"./", "/", ""},          {"a\\b\\..\\c", "\\", "a/c"},
    };
    for (auto const& c : cases) EXPECT_EQ(quarlo::simplify_path(c.path, c.sep), c.simple) << c.path;
    EXPECT_TRUE(quarlo::is_absolute_path("/x", "/"));
    EXPECT_FALSE(quarlo::is_absolute_path("x/", "/"));
    EXPECT_TRUE(quarlo::is_absolute_path("\\\\server", "\\\\"));
}

TEST(PathTest, SourceFolderHoldsTheEngineSources) {
    std::string const& folder = quarlo::test::get_libvusk_folder();
    EXPECT_TRUE(fs::exists(folder + "/core/utils.h")) << folder;
    // Both calls return the same string object, so a reference to it can be kept.
    EXPECT_EQ(&folder, &quarlo::test::get_libvusk_folder());
}
