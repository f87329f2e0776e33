// The built-in handlers of the embedded HTTP server on a standalone server
// (a callback that declines every request), checked with curl: ranges,
// If-Modified-Since, listings, redirects, PUT and DELETE behind a passwords
// file, content types, server-side includes, and paths that stay in the root.
#include <sys/stat.h>
#include <utime.h>

#include "control/mg_server.h"
#include "mg_test_support.h"

namespace {

// Returns null for every event, which leaves each request to the server's built-in handlers.
void* mg_files_decline(mg_event, mg_connection*, mg_request_info const*) { return nullptr; }

// Builds a new file tree and server for each test. Only www below root_ is served; what lies
// beside it, such as the secret and the passwords file, must stay out of reach, and tests look
// there for leaks and stray writes.
class MgFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from deleting each other's
        // tree.
        root_ = ::testing::TempDir() + "/mg_files_" + std::to_string(getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/www/sub");
        std::filesystem::create_directories(root_ + "/www/dir");
        write(root_ + "/secret.txt", "outside the root");
        std::string thousand;
        // Byte i is the letter i % 26, so a range's content can be worked out: bytes 26 to 28 are
        // "abc".
        for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('a' + i % 26);
        write(root_ + "/www/k.bin", thousand);
        write(root_ + "/www/sub/small.txt", "12");
        write(root_ + "/www/sub/medium.txt", std::string(2000, 'm'));
        write(root_ + "/www/sub/big.txt", std::string(5000, 'b'));
        // By name zdir comes after every file in sub, so finding it ahead of big.txt shows that
        // directories are listed first.
        std::filesystem::create_directories(root_ + "/www/sub/zdir");
        std::filesystem::create_directories(root_ + "/www/sub/adir");
        write(root_ + "/www/app.js", "var a;");
        write(root_ + "/www/readme", "read me");
        write(root_ + "/www/run.cgi", "#!/bin/sh\necho secret source\n");
        write(root_ + "/www/page.shtml", "A<!--#include \"part.txt\" -->CD");
        // The filler puts the exec directive over 5000 bytes into the page. A server that started
        // sending before it had looked that far would already have answered with a success status.
        write(root_ + "/www/exec.shtml", "A<!--#include \"part.txt\" -->C" + std::string(5000, 'c') + "<!--#exec \"id\" -->D");
        write(root_ + "/www/part.txt", "B");
        write(root_ + "/www/loop.shtml", "x<!--#include \"loop.shtml\" -->");
        passwords_ = root_ + "/passwords";
        // The domain must equal the authentication_domain option below, because a digest password
        // hash covers user, domain and password together. With different values the right password
        // would be refused as well.
        ASSERT_EQ(mg_modify_passwords_file(passwords_.c_str(), "vusk", "up", "pw"), 1);
        server_ = std::make_unique<mgtest::Server>(
            mg_files_decline, nullptr,
            std::vector<std::string>{"document_root", root_ + "/www", "put_delete_passwords_file", passwords_,
                                     "authentication_domain", "vusk", "extra_mime_types", ".js=text/javascript"});
        ASSERT_NE(server_->ctx, nullptr);
        base_ = "http://127.0.0.1:" + std::to_string(server_->port);
    }
    void TearDown() override {
        // The server stops before its document root is deleted, so no request is served from a
        // half-removed tree.
        server_.reset();
        std::filesystem::remove_all(root_);
    }
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the next step. The parent folder must exist already; a failed open is not reported.
    static void write(std::string const& path, std::string const& text) { std::ofstream(path) << text; }
    // The transfers made by one curl process, each with a 5 s limit.
    static std::vector<mgtest::Run> curl(std::vector<std::vector<std::string>> transfers) {
        for (auto& t : transfers) t.insert(t.begin(), {"--max-time", "5"});
        return mgtest::curl_each(transfers);
    }

    std::string root_;
    std::string passwords_;
    std::string base_;
    std::unique_ptr<mgtest::Server> server_;
};

}  // namespace

TEST_F(MgFilesTest, RangesAndConditionalRequests) {
    // If-Modified-Since: the file's own time gives 304, an earlier time the file.
    struct stat st{};
    ASSERT_EQ(stat((root_ + "/www/k.bin").c_str(), &st), 0);
    char date[64];
    time_t t = st.st_mtime;
    struct tm tm_utc{};
    // HTTP dates are in GMT, so the file's time is converted as UTC and not as local time.
    gmtime_r(&t, &tm_utc);
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm_utc);
    std::string const file = base_ + "/k.bin";
    // The results come back in the order of these transfers, and the checks below pick them by
    // index.
    auto const runs = curl({{"-i", "-r", "100-", file},
                            {"-r", "26-28", file},
                            {"-o", "/dev/null", "-w", "%{http_code}", "-r", "5000-", file},
                            {"-o", "/dev/null", "-w", "%{http_code}", "-H", "If-Modified-Since: " + std::string(date), file},
                            {"-o", "/dev/null", "-w", "%{http_code}", "-H", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT", file},
                            {"-I", file}});
    auto const& range = runs[0];
    EXPECT_EQ(mgtest::status_line(range.out), "HTTP/1.1 206 Partial Content");
    EXPECT_NE(range.out.find("Content-Range: bytes 100-999/1000\r\n"), std::string::npos);
    // The body is what follows the blank line, whose four characters are taken off as well. From
    // byte 100 to the end of 1000 bytes leaves 900.
    EXPECT_EQ(range.out.size() - range.out.find("\r\n\r\n") - 4, 900u);
    EXPECT_EQ(runs[1].out, "abc");
    // The range starts at 5000, past the end of the 1000-byte file, so no part of it can be
    // served.
    EXPECT_EQ(runs[2].out, "416");
    // The date sent equals the file's own time to the second, and an equal time counts as not
    // modified.
    EXPECT_EQ(runs[3].out, "304");
    EXPECT_EQ(runs[4].out, "200");
    auto const& head = runs[5];
    EXPECT_NE(head.out.find("Content-Length: 1000"), std::string::npos);
    EXPECT_NE(head.out.find("Last-Modified: " + std::string(date)), std::string::npos) << head.out;
}

TEST_F(MgFilesTest, DirectoriesListingsAndRedirects) {
    // Curl is not told to follow redirects, so the first transfer shows the 301 itself. The query
    // "sd" asks for sizes in descending order.
    auto const runs = curl({{"-i", base_ + "/sub"}, {base_ + "/sub/?sd"}, {base_ + "/sub/"}});
    auto const& redirect = runs[0];
    EXPECT_EQ(mgtest::status_line(redirect.out), "HTTP/1.1 301 Moved Permanently");
    EXPECT_NE(redirect.out.find("Location: /sub/\r\n"), std::string::npos);
    auto const& listing = runs[1];
    std::vector<std::string> const order = {"adir/", "zdir/", "big.txt", "medium.txt", "small.txt"};
    size_t at = 0;
    for (auto const& name : order) {
        // Each search starts where the previous name was found, so a name that is present but too
        // early in the listing fails too.
        size_t const found = listing.out.find(">" + name + "</a>", at);
        ASSERT_NE(found, std::string::npos) << name << " out of order in " << listing.out;
        at = found;
    }
    // 5000 bytes / 1024 = 4.88, shown as 4.9k.
    EXPECT_NE(listing.out.find("&nbsp;&nbsp;4.9k"), std::string::npos);
    EXPECT_NE(listing.out.find("&nbsp;&nbsp;[DIRECTORY]"), std::string::npos);
    EXPECT_NE(listing.out.find("href=\"?na\""), std::string::npos);  // the reverse of "d" is "a"
    // Name order, the default.
    auto const& by_name = runs[2];
    EXPECT_LT(by_name.out.find(">big.txt<"), by_name.out.find(">small.txt<"));
    EXPECT_LT(by_name.out.find(">zdir/<"), by_name.out.find(">big.txt<"));
}

TEST_F(MgFilesTest, PutAndDeleteNeedThePasswordsFile) {
    // Neither new nor deep exists yet, so the first accepted PUT has to create both folders.
    std::string const url = base_ + "/new/deep/f.txt";
    std::string const first = root_ + "/first.txt";
    std::string const second = root_ + "/second.txt";
    write(first, "first");
    write(second, "second");
    std::vector<std::string> const code{"-o", "/dev/null", "-w", "%{http_code}"};
    auto with_code = [&code](std::vector<std::string> args) {
        args.insert(args.begin(), code.begin(), code.end());
        return args;
    };
    // The order matters: the two refused uploads must leave nothing behind, or the third would
    // answer 200 for a replaced file and not 201 for a new one.
    auto const runs = curl({with_code({"-T", first, url}),
                            with_code({"--digest", "-u", "up:bad", "-T", first, url}),
                            with_code({"--digest", "-u", "up:pw", "-T", first, url}),
                            with_code({"--digest", "-u", "up:pw", "-T", second, url})});
    EXPECT_EQ(runs[0].out, "401");  // refused
    EXPECT_EQ(runs[1].out, "401");  // wrong password
    EXPECT_EQ(runs[2].out, "201");  // created
    EXPECT_EQ(runs[3].out, "200");  // replaced
    // A body of unknown length is refused: chunked bodies are not read.
    auto chunked = mgtest::run("printf x | curl -s -o /dev/null -w '%{http_code}' --digest -u up:pw -T - " + url);
    // Curl reads this upload from a pipe and can't know its length, so it sends the body chunked.
    EXPECT_EQ(chunked.out, "501");
    // Fetch, delete, fetch again, in that order. The first fetch must still give "second", which
    // also shows that the refused chunked upload did not touch the file.
    auto const after = curl({{url}, with_code({"--digest", "-u", "up:pw", "-X", "DELETE", url}), with_code({url})});
    EXPECT_EQ(after[0].out, "second");
    EXPECT_EQ(after[1].out, "200");  // removed
    EXPECT_FALSE(std::filesystem::exists(root_ + "/www/new/deep/f.txt"));
    EXPECT_EQ(after[2].out, "404");  // missing
    auto const again = curl({with_code({"--digest", "-u", "up:pw", "-X", "DELETE", url})});
    EXPECT_EQ(again[0].out, "404");  // nothing to delete
}

// Links inside the root that lead out of it: no handler reads, writes or
// deletes through them; links that stay inside still work.
TEST_F(MgFilesTest, LinksOutOfTheRootAreForbidden) {
    std::filesystem::create_directories(root_ + "/outside");
    write(root_ + "/outside/victim.txt", "victim");
    namespace fs = std::filesystem;
    fs::create_symlink(root_ + "/secret.txt", root_ + "/www/leak.txt");
    fs::create_directory_symlink(root_ + "/outside", root_ + "/www/out");
    // The target doesn't exist. Opening this link for writing would create the file outside the
    // root, which is checked at the end.
    fs::create_symlink(root_ + "/outside/created.txt", root_ + "/www/dangling.txt");
    // The one link whose target stays inside the root. It must still give 200, so refusing every
    // link would fail the test.
    fs::create_symlink(root_ + "/www/part.txt", root_ + "/www/alias.txt");
    write(root_ + "/www/inc.shtml", "[<!--#include virtual=\"leak.txt\" -->]");
    // A hard link to the file outside (a PUT would write there), and FIFOs
    // that would hold a worker until someone opened their other end.
    fs::create_hard_link(root_ + "/outside/victim.txt", root_ + "/www/hard.txt");
    ASSERT_EQ(mkfifo((root_ + "/www/pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((root_ + "/www/pipe.shtml").c_str(), 0600), 0);
    std::vector<std::string> const code{"-o", "/dev/null", "-w", "%{http_code}"};
    // One transfer's curl arguments, with the URL last so that a failure can name it, and the
    // status expected. Links leading out give 403; the hard link and the FIFOs, which lie in the
    // root themselves, give 500.
    struct Case {
        std::vector<std::string> args;
        char const* expected;
    } const cases[] = {
        {{base_ + "/leak.txt"}, "403"},
        {{base_ + "/out/victim.txt"}, "403"},
        {{base_ + "/out/"}, "403"},
        {{"--digest", "-u", "up:pw", "-T", root_ + "/www/part.txt", base_ + "/out/victim.txt"}, "403"},
        {{"--digest", "-u", "up:pw", "-T", root_ + "/www/part.txt", base_ + "/out/new/put.txt"}, "403"},
        {{"--digest", "-u", "up:pw", "-T", root_ + "/www/part.txt", base_ + "/dangling.txt"}, "403"},
        {{"--digest", "-u", "up:pw", "-X", "DELETE", base_ + "/out/victim.txt"}, "403"},
        {{"--digest", "-u", "up:pw", "-X", "DELETE", base_ + "/leak.txt"}, "403"},
        {{base_ + "/alias.txt"}, "200"},
        {{"--digest", "-u", "up:pw", "-T", root_ + "/www/part.txt", base_ + "/hard.txt"}, "500"},
        {{base_ + "/pipe.txt"}, "500"},
        {{base_ + "/pipe.shtml"}, "500"},
        {{"--digest", "-u", "up:pw", "-T", root_ + "/www/part.txt", base_ + "/pipe.txt"}, "500"},
    };
    std::vector<std::vector<std::string>> transfers;
    for (auto const& c : cases) {
        std::vector<std::string> t = code;
        t.insert(t.end(), c.args.begin(), c.args.end());
        transfers.push_back(t);
    }
    // Added after the cases, so it is the last result and the indexes of the cases still match
    // those of the runs.
    transfers.push_back({base_ + "/inc.shtml"});
    auto const runs = curl(transfers);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(runs[i].out, cases[i].expected) << cases[i].args.back();
    EXPECT_EQ(runs.back().out, "[]");  // the include through the link is dropped
    std::ifstream in(root_ + "/outside/victim.txt");
    std::string const victim((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The uploads send part.txt, whose content is "B", so a write through the link or the hard
    // link would show here.
    EXPECT_EQ(victim, "victim");
    EXPECT_FALSE(fs::exists(root_ + "/outside/created.txt"));
    // A PUT creates missing folders before it writes, so a refusal that came too late would leave
    // this folder behind even without a file in it.
    EXPECT_FALSE(fs::exists(root_ + "/outside/new"));
    EXPECT_TRUE(fs::exists(root_ + "/secret.txt"));
}

TEST_F(MgFilesTest, PathsNeverLeaveTheRoot) {
    // The same climb out of the root written as plain dots, from inside a subfolder, with encoded
    // dots, with an encoded slash and with backslashes.
    std::vector<std::string> const paths = {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt",
                                            "/..%2fsecret.txt", "/sub/..\\..\\secret.txt"};
    write(root_ + "/x.txt", "x");
    std::vector<std::vector<std::string>> transfers;
    // Without --path-as-is curl would resolve the ".." parts itself, and the server would never
    // see them.
    for (auto const& path : paths) transfers.push_back({"--path-as-is", base_ + path});
    // The credentials are valid, so the upload isn't stopped for want of a password and the path
    // handling itself is tested.
    transfers.push_back({"-o", "/dev/null", "-w", "%{http_code}", "--path-as-is", "--digest", "-u", "up:pw", "-T",
                         root_ + "/x.txt", base_ + "/../escaped.txt"});
    auto const runs = curl(transfers);
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_GE(runs[i].status, 0) << paths[i];  // the transfer was made
        // The status may differ between spellings; what counts is that the secret's text is in no
        // reply.
        EXPECT_EQ(runs[i].out.find("outside the root"), std::string::npos) << paths[i];
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "/escaped.txt")) << runs.back().out;
}

TEST_F(MgFilesTest, ContentTypesScriptsAndIncludes) {
    struct Case {
        char const* path;
        // The .js type comes from the extra_mime_types option. A name without an extension and the
        // .bin file both get text/plain.
        char const* type;
    } const cases[] = {{"/app.js", "text/javascript"}, {"/readme", "text/plain"}, {"/k.bin", "text/plain"},
                       {"/part.txt", "text/plain"}};
    std::vector<std::vector<std::string>> transfers;
    for (auto const& c : cases) transfers.push_back({"-o", "/dev/null", "-w", "%{content_type}", base_ + c.path});
    transfers.push_back({"-i", base_ + "/run.cgi"});
    transfers.push_back({base_ + "/page.shtml"});
    transfers.push_back({base_ + "/loop.shtml"});
    transfers.push_back({"-i", base_ + "/exec.shtml"});
    auto const runs = curl(transfers);
    // The four transfers added after the cases are found at n to n + 3, in the order they were
    // pushed.
    size_t const n = std::size(cases);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].out, cases[i].type) << cases[i].path;
    // Programs are neither run nor shown.
    auto const& cgi = runs[n];
    EXPECT_EQ(mgtest::status_line(cgi.out), "HTTP/1.1 501 Not Implemented");
    EXPECT_EQ(cgi.out.find("secret source"), std::string::npos);
    // Includes are inserted; a file including itself stops; a page that
    // would run a command is refused whole.
    EXPECT_EQ(runs[n + 1].out, "ABCD");
    // Each level writes its "x" before including the file again, so eleven of them are the page
    // itself and ten nested includes.
    EXPECT_EQ(runs[n + 2].out, std::string(11, 'x'));
    EXPECT_EQ(mgtest::status_line(runs[n + 3].out), "HTTP/1.1 501 Not Implemented") << runs[n + 3].out;
}

// Doesn't use the fixture, because the server must start with no options and so without a
// document_root. The path asked for is a file that Unix systems normally have, so the 404 doesn't
// come from a file that is missing on disk.
TEST(MgFilesNoRootTest, AServerWithoutRootServesNoFiles) {
    mgtest::Server server(mg_files_decline, nullptr, {});
    ASSERT_NE(server.ctx, nullptr);
    std::string const reply = mgtest::exchange(server.port, "GET /etc/passwd HTTP/1.1\r\n\r\n");
    EXPECT_EQ(mgtest::status_line(reply), "HTTP/1.1 404 Not Found");
}
