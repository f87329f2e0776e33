// Static files fetched with curl from the embedded HTTP server: content
// types, whole files larger than one block, and names that try to leave the
// static root (climbing, absolute, through a link) answered like missing
// files.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "control/statichttp.h"
#include "preview_http.h"

namespace {

// Builds a small static root in a fresh temporary folder, serves it through StaticHTTP behind a
// local server, and compares what curl receives with what lies on disk. The constructor puts the
// files to serve under root, and a secret file beside it that only climbing names or links could
// reach. Both tests send one transfer per path and match replies to paths by index, so they check
// the reply count before indexing. The second test also calls the handler directly, where nothing
// between the test and the handler can rewrite the path.
class StaticHTTPTest : public ::testing::Test {
protected:
    StaticHTTPTest() {
        char dir[] = "/tmp/statichttp_test_XXXXXX";
        tmp = mkdtemp(dir) != nullptr ? dir : "/tmp/statichttp_test_failed";
        root = tmp + "/root";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        write(root + "/app.js", "console.log(1);\n");
        write(root + "/readme", "plain\n");
        write(root + "/sub/page.html", "<p>x</p>");
        // 10000 bytes: three blocks, the last one short.
        std::string big(10000, '\0');
        // The i / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while
        // byte 256 is 1792 + 1 = 1793, which is 1 as a byte. A repeated or misplaced block
        // therefore shows up in the comparison.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 256);
        write(root + "/big.png", big);
        write(tmp + "/secret.txt", "secret\n");
        symlink((tmp + "/secret.txt").c_str(), (root + "/link.txt").c_str());
        // A link to a directory above root, so /static/up/secret.txt contains no ".." and still
        // leads outside.
        symlink(tmp.c_str(), (root + "/up").c_str());
    }
    ~StaticHTTPTest() override {
        std::error_code ec;
        // remove_all deletes links without following them, so "up", which points back at tmp,
        // causes no loop. The error code keeps the destructor from throwing.
        std::filesystem::remove_all(tmp, ec);
    }

    static void write(std::string const& path, std::string const& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before the next step.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read(std::string const& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::string tmp, root;
};

TEST_F(StaticHTTPTest, ServesFilesWithTheirTypes) {
    // Declared before the server that holds its address, so it is destroyed after it.
    StaticHTTP handler(root);
    previewtest::HandlerServer server(&handler);
    ASSERT_TRUE(server.ok());
    struct Case {
        char const* path;
        char const* file;
        char const* type;
    } const cases[] = {
        {"/static/app.js", "app.js", "text/javascript"},
        {"/static/readme", "readme", "text/plain"},
        {"/static/sub/page.html", "sub/page.html", "text/html"},
        {"/static/big.png", "big.png", "image/png"},
    };
    std::vector<std::vector<std::string>> transfers;
    for (auto const& c : cases) transfers.push_back({server.url(c.path)});
    std::vector<previewtest::Reply> const replies = previewtest::fetch_each(transfers, tmp + "/out");
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        auto const& r = replies[i];
        SCOPED_TRACE(c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(r.body, read(root + "/" + c.file));
    }
}

TEST_F(StaticHTTPTest, NamesOutsideTheRootAreNotFound) {
    StaticHTTP handler(root);
    previewtest::HandlerServer server(&handler);
    ASSERT_TRUE(server.ok());
    std::vector<char const*> const paths = {"/static/../secret.txt", "/static/sub/../../secret.txt",
                                            "/static//etc/passwd", "/static/link.txt", "/static/up/secret.txt",
                                            "/static/missing", "/static/sub", "/static/%2e%2e/secret.txt", "/static/"};
    std::vector<std::vector<std::string>> transfers;
    // Without --path-as-is curl would resolve the ".." parts itself, and the server would never
    // see them.
    for (char const* path : paths) transfers.push_back({"--path-as-is", server.url(path)});
    std::vector<previewtest::Reply> const replies = previewtest::fetch_each(transfers, tmp + "/out");
    ASSERT_EQ(replies.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        auto const& r = replies[i];
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(r.status, 404) << r.body;
        // The word stands in the file's text and in several of the paths, so neither contents nor
        // an echoed path may appear.
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
    // Asked directly (no server to tidy the path first).
    for (char const* path : {"/static/../secret.txt", "/static//etc/passwd", "/static/sub/../../secret.txt"}) {
        SCOPED_TRACE(path);
        WebRequest request;
        request.path = path;
        // Preset to another value, so the 404 read below must have been written by the handler.
        request.result["error"] = 1;
        EXPECT_EQ(handler.HandleRequest(request), 404);
        EXPECT_EQ(request.result["msg"].asString(), "Not found");
        EXPECT_EQ(request.result["error"].asInt(), 404);
    }
    WebRequest bare;
    bare.path = "/static";
    // "/static/" gets a 404, but the bare prefix without its slash raises an exception, which a
    // direct caller has to expect.
    EXPECT_THROW(handler.HandleRequest(bare), std::out_of_range);
}

}  // namespace
