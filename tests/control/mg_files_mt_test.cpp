// The built-in handlers of the embedded HTTP server on a standalone server
// (a callback that declines every request), checked with curl: ranges,
// If-Modified-Since, listings, redirects, PUT and DELETE behind a passwords
// file, content types, server-side includes, and paths that stay in the root.
#include <sys/stat.h>
#include <utime.h>

#include "control/mg_server.h"
#include "mg_test_support.h"

namespace {

void* mg_files_decline(mg_event, mg_connection*, mg_request_info const*) { return nullptr; }

class MgFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = ::testing::TempDir() + "/mg_files_" + std::to_string(getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/www/sub");
        std::filesystem::create_directories(root_ + "/www/dir");
        write(root_ + "/secret.txt", "outside the root");
        std::string thousand;
        for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('a' + i % 26);
        write(root_ + "/www/k.bin", thousand);
        write(root_ + "/www/sub/small.txt", "12");
        write(root_ + "/www/sub/medium.txt", std::string(2000, 'm'));
        write(root_ + "/www/sub/big.txt", std::string(5000, 'b'));
        std::filesystem::create_directories(root_ + "/www/sub/zdir");
        std::filesystem::create_directories(root_ + "/www/sub/adir");
        write(root_ + "/www/app.js", "var a;");
        write(root_ + "/www/readme", "read me");
        write(root_ + "/www/run.cgi", "#!/bin/sh\necho secret source\n");
        write(root_ + "/www/page.shtml", "A<!--#include \"part.txt\" -->C<!--#exec \"id\" -->D");
        write(root_ + "/www/part.txt", "B");
        write(root_ + "/www/loop.shtml", "x<!--#include \"loop.shtml\" -->");
        passwords_ = root_ + "/passwords";
        ASSERT_EQ(mg_modify_passwords_file(passwords_.c_str(), "vusk", "up", "pw"), 1);
        server_ = std::make_unique<mgtest::Server>(
            mg_files_decline, nullptr,
            std::vector<std::string>{"document_root", root_ + "/www", "put_delete_passwords_file", passwords_,
                                     "authentication_domain", "vusk", "extra_mime_types", ".js=text/javascript"});
        ASSERT_NE(server_->ctx, nullptr);
        base_ = "http://127.0.0.1:" + std::to_string(server_->port);
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(root_);
    }
    static void write(std::string const& path, std::string const& text) { std::ofstream(path) << text; }
    mgtest::Run curl(std::string const& args) { return mgtest::run("curl -s --max-time 5 " + args); }

    std::string root_;
    std::string passwords_;
    std::string base_;
    std::unique_ptr<mgtest::Server> server_;
};

}  // namespace

TEST_F(MgFilesTest, RangesAndConditionalRequests) {
    auto range = curl("-i -r 100- " + base_ + "/k.bin");
    EXPECT_EQ(mgtest::status_line(range.out), "HTTP/1.1 206 Partial Content");
    EXPECT_NE(range.out.find("Content-Range: bytes 100-999/1000\r\n"), std::string::npos);
    EXPECT_EQ(range.out.size() - range.out.find("\r\n\r\n") - 4, 900u);
    auto middle = curl("-r 26-28 " + base_ + "/k.bin");
    EXPECT_EQ(middle.out, "abc");
    auto beyond = curl("-o /dev/null -w '%{http_code}' -r 5000- " + base_ + "/k.bin");
    EXPECT_EQ(beyond.out, "416");
    // If-Modified-Since: the file's own time gives 304, an earlier time the file.
    struct stat st{};
    ASSERT_EQ(stat((root_ + "/www/k.bin").c_str(), &st), 0);
    char date[64];
    time_t t = st.st_mtime;
    struct tm tm_utc{};
    gmtime_r(&t, &tm_utc);
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm_utc);
    auto same = curl("-o /dev/null -w '%{http_code}' -H 'If-Modified-Since: " + std::string(date) + "' " + base_ + "/k.bin");
    EXPECT_EQ(same.out, "304");
    auto older = curl("-o /dev/null -w '%{http_code}' -H 'If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT' " +
                      base_ + "/k.bin");
    EXPECT_EQ(older.out, "200");
    auto head = curl("-I " + base_ + "/k.bin");
    EXPECT_NE(head.out.find("Content-Length: 1000"), std::string::npos);
    EXPECT_NE(head.out.find("Last-Modified: " + std::string(date)), std::string::npos) << head.out;
}

TEST_F(MgFilesTest, DirectoriesListingsAndRedirects) {
    auto redirect = curl("-i " + base_ + "/sub");
    EXPECT_EQ(mgtest::status_line(redirect.out), "HTTP/1.1 301 Moved Permanently");
    EXPECT_NE(redirect.out.find("Location: /sub/\r\n"), std::string::npos);
    auto listing = curl(base_ + "/sub/?sd");
    std::vector<std::string> const order = {"adir/", "zdir/", "big.txt", "medium.txt", "small.txt"};
    size_t at = 0;
    for (auto const& name : order) {
        size_t const found = listing.out.find(">" + name + "</a>", at);
        ASSERT_NE(found, std::string::npos) << name << " out of order in " << listing.out;
        at = found;
    }
    EXPECT_NE(listing.out.find("&nbsp;&nbsp;4.9k"), std::string::npos);
    EXPECT_NE(listing.out.find("&nbsp;&nbsp;[DIRECTORY]"), std::string::npos);
    EXPECT_NE(listing.out.find("href=\"?na\""), std::string::npos);  // the reverse of "d" is "a"
    // Name order, the default.
    auto by_name = curl(base_ + "/sub/");
    EXPECT_LT(by_name.out.find(">big.txt<"), by_name.out.find(">small.txt<"));
    EXPECT_LT(by_name.out.find(">zdir/<"), by_name.out.find(">big.txt<"));
}

TEST_F(MgFilesTest, PutAndDeleteNeedThePasswordsFile) {
    std::string const url = base_ + "/new/deep/f.txt";
    std::string const first = root_ + "/first.txt";
    std::string const second = root_ + "/second.txt";
    write(first, "first");
    write(second, "second");
    auto refused = curl("-o /dev/null -w '%{http_code}' -T " + first + " " + url);
    EXPECT_EQ(refused.out, "401");
    auto wrong = curl("-o /dev/null -w '%{http_code}' --digest -u up:bad -T " + first + " " + url);
    EXPECT_EQ(wrong.out, "401");
    auto created = curl("-o /dev/null -w '%{http_code}' --digest -u up:pw -T " + first + " " + url);
    EXPECT_EQ(created.out, "201");
    auto replaced = curl("-o /dev/null -w '%{http_code}' --digest -u up:pw -T " + second + " " + url);
    EXPECT_EQ(replaced.out, "200");
    // A body of unknown length is refused.
    auto chunked = mgtest::run("printf x | curl -s -o /dev/null -w '%{http_code}' --digest -u up:pw -T - " + url);
    EXPECT_EQ(chunked.out, "411");
    EXPECT_EQ(curl(url).out, "second");
    auto removed = curl("-o /dev/null -w '%{http_code}' --digest -u up:pw -X DELETE " + url);
    EXPECT_EQ(removed.out, "200");
    EXPECT_FALSE(std::filesystem::exists(root_ + "/www/new/deep/f.txt"));
    auto missing = curl("-o /dev/null -w '%{http_code}' " + url);
    EXPECT_EQ(missing.out, "404");
}

TEST_F(MgFilesTest, PathsNeverLeaveTheRoot) {
    for (std::string const path : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt",
                                   "/..%2fsecret.txt", "/sub/..\\..\\secret.txt"}) {
        auto r = curl("--path-as-is " + base_ + path);
        EXPECT_EQ(r.out.find("outside the root"), std::string::npos) << path;
    }
    write(root_ + "/x.txt", "x");
    auto put = curl("-o /dev/null -w '%{http_code}' --path-as-is --digest -u up:pw -T " + root_ + "/x.txt " + base_ +
                    "/../escaped.txt");
    EXPECT_FALSE(std::filesystem::exists(root_ + "/escaped.txt")) << put.out;
}

TEST_F(MgFilesTest, ContentTypesScriptsAndIncludes) {
    struct Case {
        char const* path;
        char const* type;
    } const cases[] = {{"/app.js", "text/javascript"}, {"/readme", "text/plain"}, {"/k.bin", "text/plain"},
                       {"/part.txt", "text/plain"}};
    for (auto const& c : cases) {
        auto r = curl("-o /dev/null -w '%{content_type}' " + base_ + c.path);
        EXPECT_EQ(r.out, c.type) << c.path;
    }
    // Programs are neither run nor shown.
    auto cgi = curl("-i " + base_ + "/run.cgi");
    EXPECT_EQ(mgtest::status_line(cgi.out), "HTTP/1.1 501 Not Implemented");
    EXPECT_EQ(cgi.out.find("secret source"), std::string::npos);
    // Includes are inserted; #exec runs nothing; a file including itself stops.
    EXPECT_EQ(curl(base_ + "/page.shtml").out, "ABCD");
    EXPECT_EQ(curl(base_ + "/loop.shtml").out, std::string(11, 'x'));
}

TEST(MgFilesNoRootTest, AServerWithoutRootServesNoFiles) {
    mgtest::Server server(mg_files_decline, nullptr, {});
    ASSERT_NE(server.ctx, nullptr);
    std::string const reply = mgtest::exchange(server.port, "GET /etc/passwd HTTP/1.1\r\n\r\n");
    EXPECT_EQ(mgtest::status_line(reply), "HTTP/1.1 404 Not Found");
}
