/*
 * Uploads to a pyftpdlib peer and checks the bytes that arrive in its folder, then checks the
 * codes and log lines of uploads that fail. The suite shares one peer process, so a file stored by
 * one step is still there for the next to replace. Most failing uploads are pointed at a Listener
 * instead, a plain socket that speaks no FTP and just shows whether a connection was attempted.
 */
#include "net/ftpupload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "storage_peers.h"
#include "support/test_support.h"

namespace {

using nettest::FtpPeer;

using nettest::read_file;

// A listening socket of 127.0.0.1 that tells whether anyone connected.
class Listener {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname then reads
    // back which one. The socket is non-blocking so that connected() answers at once when nobody
    // has come.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    bool connected() {
        int const c = accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        close(c);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class FTPUploadTest : public quarlo_test::LogCaptureTest {
protected:
    static void SetUpTestSuite() { peer_ = new FtpPeer("dralox", "p@ss:w/rd"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        quarlo_test::LogCaptureTest::SetUp();
        if (!FtpPeer::installed()) VUSK_MISSING_PEER() << "pyftpdlib is not installed: " << FtpPeer::kInstall;
        ASSERT_TRUE(peer_->ready()) << "pyftpdlib did not start";
    }
    // The peer's folder URL, the login in it escaped.
    static std::string url(std::string const& folder) {
        // The password p@ss:w/rd holds three characters that separate the parts of a URL;
        // unescaped, they would end the login or the host early.
        return "ftp://dralox:p%40ss%3Aw%2Frd@" + peer_->host() + "/" + folder;
    }

    static FtpPeer* peer_;
    nettest::TempDir dir_;
};

FtpPeer* FTPUploadTest::peer_ = nullptr;

}  // namespace

TEST_F(FTPUploadTest, StoresExactlyTheBytesUnderTheFinalNameInNewFolders) {
    std::string bytes(100000, '\0');
    // i * 31 alone repeats after 256 bytes; adding i >> 8 shifts each block by one (byte 0 is 0,
    // byte 256 is 1), so a lost or swapped neighbouring block shows.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 8));
    ASSERT_EQ(FTPUploadData(reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()),
                            "data.bin", url("made/deeper/").c_str()),
              0);
    EXPECT_TRUE(read_file(peer_->file("made/deeper/data.bin")) == bytes);
    EXPECT_FALSE(nettest::exists(peer_->file("made/deeper/data.bin.tmp")));

    // A file replaces the one of the same name; a name with a blank is escaped.
    std::ofstream(dir_.file("local.txt"), std::ios::binary) << "from a file";
    ASSERT_EQ(FTPUpload(dir_.file("local.txt").c_str(), "data.bin", url("made/deeper/").c_str()), 0);
    EXPECT_EQ(read_file(peer_->file("made/deeper/data.bin")), "from a file");
    // The name holds a literal %20 as well: escaping just the blank would store the file as "a
    // name .txt".
    ASSERT_EQ(FTPUpload(dir_.file("local.txt").c_str(), "a name%20.txt", url("made/").c_str()), 0);
    EXPECT_EQ(read_file(peer_->file("made/a name%20.txt")), "from a file");
    ASSERT_EQ(FTPUploadData(reinterpret_cast<unsigned char const*>(""), 0, "empty.bin", url("").c_str()), 0);
    EXPECT_TRUE(nettest::exists(peer_->file("empty.bin")));
}

TEST_F(FTPUploadTest, FailuresReturnTheirCodesAndSendNothingForBadInput) {
    Listener listener;
    std::string const quiet = "ftp://u:p@127.0.0.1:" + std::to_string(listener.port()) + "/";
    EXPECT_EQ(FTPUpload(dir_.file("missing").c_str(), "x.bin", quiet.c_str()), 2);
    EXPECT_FALSE(listener.connected());

    std::ofstream(dir_.file("f.txt")) << "x";
    unsigned char const byte = 'x';
    // Names that climb out of the folder, carry a line break that would start a second FTP
    // command, or are empty; URLs that are null or of another scheme.
    struct Case {
        char const* name;
        char const* url;
    } const refused[] = {
        {"../x", quiet.c_str()},           {"a\r\nDELE b", quiet.c_str()}, {"", quiet.c_str()},
        {"..", quiet.c_str()},             {"ok.bin", "file:///tmp/"},     {"ok.bin", "http://127.0.0.1/"},
        {"ok.bin", nullptr},
    };
    for (Case const& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FTPUpload(dir_.file("f.txt").c_str(), c.name, c.url), 3);
        EXPECT_EQ(FTPUploadData(&byte, 1, c.name, c.url), 3);
        EXPECT_FALSE(listener.connected());
    }
    EXPECT_EQ(FTPUploadData(nullptr, 5, "ok.bin", quiet.c_str()), 3);
    EXPECT_TRUE(logged("ERROR at ftpupload.cpp:"));

    // Nothing listening: the transfer fails.
    int port = 0;
    {
        // Closing the listener at the end of the block leaves a port where connecting is refused.
        Listener gone;
        port = gone.port();
    }
    std::string const gone = "ftp://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(FTPUploadData(&byte, 1, "x.bin", gone.c_str()), 3);
    // Refused input returns 3 too, so the log line is what shows that a transfer was tried.
    EXPECT_TRUE(logged("FTP upload of x.bin failed: 7"));
}
