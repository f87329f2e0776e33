// Request-head parsing of the embedded HTTP server: head ends, request-line
// and header splitting, URI decoding and normalisation, query variables and
// cookies, and the fuzz corpus replayed.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "control/mg_internal.h"
#include "control/mg_parse.h"
#include "control/mg_server.h"
#include "mg_request_fuzz.h"

// request_len gives the head's length counting the empty line that ends it, 0 while no end has
// come, and -1 for a byte a head may not hold. "GET / HTTP/1.1" is 14 bytes, so two CRLFs make 18
// and two bare line feeds 16, with "rest" left out. A tab or a NUL is refused, while bytes above
// 0x7f pass. The NUL case passes its length of 19, because a string built from the literal alone
// would stop at the NUL.
TEST(MgParseTest, HeadEndsAtTheFirstEmptyLineAndRefusesControlBytes) {
    struct Case {
        std::string bytes;
        int expected;
    } const cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\n\nrest", 16},
        {"GET / HTTP/1.1\r\nA: b\r\n", 0},
        {"GET / HTTP/1.1\r\nA:\tb\r\n\r\n", -1},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), -1},
        {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 20},
        {"", 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(mg_parse::request_len(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected) << c.bytes;
    }
    // A head arriving byte by byte is found as soon as its last byte is in.
    std::string const head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // The third argument is the number of bytes already looked at. The end can straddle two calls:
    // this head has 27 bytes, and at n = 27 only the final line feed is new, so the search has to
    // take the bytes before it into account.
    int found = 0;
    for (int n = 1; n <= static_cast<int>(head.size()) && found == 0; ++n) {
        found = mg_parse::request_len(head.data(), n, n - 1);
        if (found == 0) {
            EXPECT_LT(n, static_cast<int>(head.size()));
        }
    }
    EXPECT_EQ(found, static_cast<int>(head.size()));
}

TEST(MgParseTest, VerdictsOfRequestLines) {
    struct Case {
        std::string head;
        mg_parse::HeadVerdict verdict;
    } const cases[] = {
        {"GET /x HTTP/1.1\r\n\r\n", mg_parse::HeadVerdict::ok},
        {"  DELETE * HTTP/1.0\r\n\r\n", mg_parse::HeadVerdict::ok},
        {"OPTIONS / HTTP/1.1\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"get / HTTP/1.1\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"GET / FTP/1.1\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"GET x HTTP/1.1\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"GET / HTTP/2.0\r\n\r\n", mg_parse::HeadVerdict::bad_version},
        {"GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", mg_parse::HeadVerdict::bad_length},
        {"GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", mg_parse::HeadVerdict::bad_length},
        // Two lengths that disagree; the same length twice is one length.
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 50\r\n\r\n", mg_parse::HeadVerdict::bad_length},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", mg_parse::HeadVerdict::ok},
        // No transfer coding of a request body is read.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", mg_parse::HeadVerdict::unknown_coding},
        {"POST / HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n", mg_parse::HeadVerdict::unknown_coding},
        // Header lines that readers split differently.
        {"POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"POST / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"POST / HTTP/1.1\r\nX-A: a\r\n Transfer-Encoding: chunked\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"POST / HTTP/1.1\r\nX-A: a\r\n\tchunked\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"POST / HTTP/1.1\r\nX-A: a\rContent-Length: 5\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"POST / HTTP/1.1\r\nno colon here\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"POST / HTTP/1.1\r\n: empty name\r\n\r\n", mg_parse::HeadVerdict::bad_request},
        {"POST / HTTP/1.1\nX-A: a\nContent-Length: 5\n\n", mg_parse::HeadVerdict::ok},
    };
    for (auto const& c : cases) {
        // Parsing writes into the buffer it is given, so each case works on a copy and c.head
        // stays whole for the failure message.
        std::string bytes = c.head;
        mg_request_info ri{};
        EXPECT_EQ(mg_parse::parse_head(bytes.data(), static_cast<int>(bytes.size()), &ri, true), c.verdict) << c.head;
    }
}

// What the listening thread reads from a head it has not split yet.
TEST(MgParseTest, DeclaredLengthOfAnUnsplitHead) {
    // -1 stands both for no Content-Length and for one that is not a plain number such as "4x".
    // The name must match as a whole, so X-Content-Length does not count, but its case does not
    // matter.
    struct Case {
        std::string head;
        long long length;
    } const cases[] = {
        {"POST / HTTP/1.1\r\nHost: h\r\ncontent-length:  42\r\n\r\n", 42},
        {"POST / HTTP/1.1\r\nX-Content-Length: 7\r\n\r\n", -1},
        {"POST / HTTP/1.1\r\nContent-Length: 4x\r\n\r\n", -1},
        {"GET / HTTP/1.1\r\n\r\n", -1},
        {"POST / HTTP/1.1\nContent-Length: 3\n\n", 3},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(mg_parse::declared_length(c.head.data(), static_cast<int>(c.head.size())), c.length) << c.head;
    }
    std::string const expect = "PUT / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n";
    // The head is still unsplit, so the result points into it and runs on past the value to the
    // end of the buffer. A caller has to find the end of the line itself.
    EXPECT_STREQ(mg_parse::raw_header(expect.data(), static_cast<int>(expect.size()), "expect"), "100-continue\r\n\r\n");
}

TEST(MgParseTest, HeadersAreSplitInPlaceAndCappedAt64) {
    std::string bytes = "POST /up?a=1+2 HTTP/1.1\r\nContent-Length: 42\r\nX-Empty:\r\nHost:   h  \r\n";
    // Three headers above and 61 here, H0 to H60, make exactly the 64 that fit.
    for (int i = 0; i < 61; ++i) bytes += "H" + std::to_string(i) + ": v\r\n";
    // One header more is refused, whatever it says.
    std::string too_many = bytes + "X-65th: v\r\n\r\n";
    // The refused head is a separate copy and the same ri is then used again, so the second parse
    // must start its header count afresh to arrive at 64.
    mg_request_info ri{};
    EXPECT_EQ(mg_parse::parse_head(too_many.data(), static_cast<int>(too_many.size()), &ri, true),
              mg_parse::HeadVerdict::too_many_headers);
    bytes += "\r\n";
    ASSERT_EQ(mg_parse::parse_head(bytes.data(), static_cast<int>(bytes.size()), &ri, true),
              mg_parse::HeadVerdict::ok);
    EXPECT_STREQ(ri.method, "POST");
    EXPECT_STREQ(ri.uri, "/up?a=1+2");
    EXPECT_STREQ(ri.http_version, "1.1");
    EXPECT_EQ(ri.header_count, 64);
    EXPECT_STREQ(mg_parse::header(&ri, "content-length"), "42");
    EXPECT_STREQ(mg_parse::header(&ri, "X-Empty"), "");
    // Blanks before a value are dropped and those after it are kept.
    EXPECT_STREQ(mg_parse::header(&ri, "Host"), "h  ");
    EXPECT_STREQ(mg_parse::header(&ri, "H60"), "v");
    // An absent header gives null, which sets it apart from X-Empty, whose value is an empty
    // string.
    EXPECT_EQ(mg_parse::header(&ri, "H61"), nullptr);
    EXPECT_EQ(mg_parse::content_length(&ri), 42);
}

TEST(MgParseTest, UrisAreDecodedThenNormalised) {
    // Decoding comes first so that encoded dots are seen as dots: "/%2e%2e/%2e%2e/etc/passwd"
    // becomes "/../../etc/passwd", and then each ".." after a separator is dropped, leaving
    // "///etc/passwd". The separators around a dropped ".." stay, so a result may still hold
    // several in a row. Nothing is resolved against the parent: "/a/../b" keeps its "a". A
    // backslash counts as a separator too, and a single dot stays.
    struct Case {
        char const* raw;
        char const* expected;
    } const cases[] = {
        {"/a/../b", "/a//b"},          {"/a//b", "/a/b"},
        {"/x%2Fy", "/x/y"},            {"/%2e%2e/%2e%2e/etc/passwd", "///etc/passwd"},
        {"/static/../etc/passwd", "/static//etc/passwd"},
        {"/a\\..\\..\\b", "/a\\\\\\b"}, {"/./x", "/./x"},
        {"/...", "/."},                {"/a+b%zz%4", "/a+b%zz%4"},
    };
    for (auto const& c : cases) {
        std::string uri = c.raw;
        // Source and destination are the same buffer, which works because decoding cannot lengthen
        // the text; the extra byte is for the terminator. With false as the last argument a plus
        // sign stays a plus, and "%zz" and "%4" pass unchanged as they are not two hex digits.
        mg_parse::url_decode(uri.data(), uri.size(), uri.data(), uri.size() + 1, false);
        mg_parse::normalize_uri(uri.data());
        EXPECT_STREQ(uri.c_str(), c.expected) << c.raw;
    }
    char small[4];
    // Six characters and a terminator do not fit into four bytes, and that gives -1 instead of a
    // cut text.
    EXPECT_EQ(mg_parse::url_decode("abcdef", 6, small, sizeof(small), false), -1);
}

TEST(MgParseTest, QueryVariables) {
    std::string const q = "a=1&Name=x+y%21&b=&long=0123456789";
    char dst[8];
    // The name matches in any case and the value is decoded as form data: "x+y%21" becomes "x y!",
    // whose length 4 is returned.
    EXPECT_EQ(mg_get_var(q.data(), q.size(), "name", dst, sizeof(dst)), 4);
    EXPECT_STREQ(dst, "x y!");
    // A variable that is present but empty gives 0, while -1 means absent or too long.
    EXPECT_EQ(mg_get_var(q.data(), q.size(), "b", dst, sizeof(dst)), 0);
    EXPECT_EQ(mg_get_var(q.data(), q.size(), "ame", dst, sizeof(dst)), -1);
    // Ten digits do not fit into eight bytes. The buffer is emptied as well, so the value of an
    // earlier call cannot be taken for this one.
    EXPECT_EQ(mg_get_var(q.data(), q.size(), "long", dst, sizeof(dst)), -1);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(mg_get_var(q.data(), q.size(), "zz", dst, sizeof(dst)), -1);
}

TEST(MgParseTest, Cookies) {
    mg_connection conn;
    char name[] = "Cookie";
    char value[] = "sid=\"abc\"; user=joe; big=0123456789";
    // The connection is filled by hand, without a socket, as the lookup needs just the header
    // table. The table points at the two arrays above.
    conn.request_info.header_count = 1;
    conn.request_info.http_headers[0] = {name, value};
    char dst[8];
    // The count returned is one more than the letters stored, 4 for "abc" and for "joe", and the
    // quotes around a value are removed.
    EXPECT_EQ(mg_get_cookie(&conn, "sid", dst, sizeof(dst)), 4);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(mg_get_cookie(&conn, "user", dst, sizeof(dst)), 4);
    EXPECT_STREQ(dst, "joe");
    EXPECT_EQ(mg_get_cookie(&conn, "big", dst, sizeof(dst)), -1);
    EXPECT_EQ(mg_get_cookie(&conn, "none", dst, sizeof(dst)), -1);
    conn.request_info.header_count = 0;
    // With no Cookie header at all the answer is 0, not the -1 of a header that lacks the name.
    EXPECT_EQ(mg_get_cookie(&conn, "sid", dst, sizeof(dst)), 0);
}

TEST(MgParseTest, OptionTableAndVersion) {
    // The table is flat, three entries to an option, with the long name second and the default
    // third. The loop looks at the first entry of each three, so a null default such as that of
    // document_root does not end the count early.
    char const** names = mg_get_valid_option_names();
    int count = 0;
    while (names[count * 3] != nullptr) ++count;
    EXPECT_EQ(count, 23);
    EXPECT_STREQ(names[15 * 3 + 1], "max_request_size");
    EXPECT_STREQ(names[15 * 3 + 2], "16384");
    EXPECT_EQ(names[18 * 3 + 2], nullptr);  // document_root: no default
    EXPECT_STREQ(mg_version(), "3.0");
    char md5[33];
    // The strings are hashed as if joined, and the null ends the list. "a" and "bc" therefore give
    // the well-known digest of "abc", 32 hex digits and a terminator.
    mg_md5(md5, "a", "bc", nullptr);
    EXPECT_STREQ(md5, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MgParseTest, FuzzCorpusRunsClean) {
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/control/mg_request_fuzz";
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A property that does not hold aborts the process inside run_one, so the last corpus file
        // tried is the one to look at.
        EXPECT_EQ(mg_request_fuzz::run_one(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    // An empty corpus directory must not count as a pass.
    EXPECT_GT(files, 0);
}
