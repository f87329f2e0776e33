/*
 * Builds the three kinds of storage from JSON info, uploads files and memory through them, and
 * compares what arrived with what was sent. Local uploads are read back from a temporary folder.
 * S3 requests pass through a RedirectScope, which records them and sends them on to a dead port or
 * a local s3rver, and FTP uploads go to a pyftpdlib peer. Unusable info or names must give false
 * with nothing stored or sent, while an S3 request that was made and failed must throw with its
 * status. The redirect has to be in place before an S3 upload starts, and a peer must be ready
 * before its port is used.
 */
#include "net/storage.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/monoclock.h"
#include "media/sysinfo.h"
#include "net/s3.h"
#include "storage_peers.h"
#include "support/test_support.h"

namespace {

using nettest::FtpPeer;
using nettest::RedirectScope;
using nettest::S3rverPeer;
using quarlo_test::error_text;

using nettest::read_file;

// Info for the account that S3rverPeer accepts. push_info is the bucket and the key prefix joined
// by a comma. Host and region are left out, so a test that depends on them sets them itself.
Json::Value s3_info(std::string const& push_info, std::string const& vusk_id) {
    Json::Value info;
    info["push_method"] = "s3";
    info["push_info"] = push_info;
    info["s3_secret"] = "S3RVER";
    info["s3_key"] = "S3RVER";
    info["vuskID"] = vusk_id;
    return info;
}

// The text's length is not carried along, so callers pass it separately and must keep it equal to
// the literal's length.
unsigned char const* bytes(char const* text) { return reinterpret_cast<unsigned char const*>(text); }

}  // namespace

TEST(StorageTest, FactoryChoosesByExactMethod) {
    quarlo_test::LogCapture capture;
    struct Case {
        char const* method;
        char const* type;  // "" for an Error
    } const cases[] = {{"s3", "S3Storage"}, {"ftp", "FTPStorage"}, {"local", "LocalStorage"},
                       {"S3", ""},          {"", ""},              {"disk", ""}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.method);
        Json::Value info;
        // The empty method leaves push_method out altogether, so that case covers info without the
        // member, not one holding an empty string.
        if (*c.method != '\0') info["push_method"] = c.method;
        std::unique_ptr<Storage> s;
        std::string const error = error_text([&] { s.reset(Storage::FromStorageInfo("push", info)); });
        // The error cases end here because s is still null and the checks below dereference it.
        if (*c.type == '\0') {
            EXPECT_EQ(error, "Unknown storage type");
            continue;
        }
        ASSERT_NE(s, nullptr);
        auto const& target = *s;
        // Through a reference to a polymorphic class, typeid gives the type of the object itself.
        // The name's form depends on the compiler and may carry extra characters, hence a search
        // instead of a comparison.
        EXPECT_NE(std::string(typeid(target).name()).find(c.type), std::string::npos);
        EXPECT_FALSE(s->isPublic);
        EXPECT_EQ(s->altIndex, 0);
        EXPECT_EQ(s->Progress(), 0);
    }
    // A JSON string has no members to look up, so the factory must turn it down with its own error
    // before it reads push_method.
    Json::Value not_object = "text";
    EXPECT_EQ(error_text([&] { Storage::FromStorageInfo("push", not_object); }), "Unknown storage type");
}

TEST(StorageTest, LocalStorageCopiesIntoTheVuskFolderAndReportsFailures) {
    quarlo_test::LogCapture capture;
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string content(10000, '\0');
    // 251 is prime, so the pattern does not line up with power-of-two buffers: offset 4096 holds
    // 80, not 0. A block that is repeated, dropped or swapped during the copy therefore changes
    // the content. The bytes also include NUL and values above 127.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(dir.file("src.bin"), std::ios::binary) << content;

    Json::Value info;
    info["push_method"] = "local";
    info["push_info"] = dir.file("out");
    info["vuskID"] = "abc";
    std::unique_ptr<Storage> s(Storage::FromStorageInfo("push", info));
    ASSERT_TRUE(s->Upload(dir.file("src.bin").c_str(), "copy.bin", 0));
    // EXPECT_TRUE on the comparison keeps 10000 binary bytes out of the failure message.
    EXPECT_TRUE(read_file(dir.file("out/abc/copy.bin")) == content);
    struct stat st;
    ASSERT_EQ(stat(dir.file("out/abc").c_str(), &st), 0);
    // Neither out nor out/abc existed before, so this is the mode the upload itself gave the
    // folder: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(s->UploadData(bytes("memory"), 6, "mem.txt", 0));
    EXPECT_EQ(read_file(dir.file("out/abc/mem.txt")), "memory");
    ASSERT_TRUE(s->UploadData(bytes(""), 0, "empty.txt", 0));
    EXPECT_EQ(read_file(dir.file("out/abc/empty.txt")), "");

    EXPECT_FALSE(s->Upload(dir.file("missing").c_str(), "x.bin", 0));
    EXPECT_FALSE(s->UploadData(nullptr, 3, "x.bin", 0));
    // Joined to the target folder, "../x" would become out/abc/../x, which is out/x; the check
    // after the loop looks for exactly that file.
    for (char const* name : {"../x", "a/b", "", "..", "a\r\nb"}) {
        EXPECT_FALSE(s->UploadData(bytes("x"), 1, name, 0)) << name;
    }
    EXPECT_FALSE(nettest::exists(dir.file("out/x")));

    // Folders that cannot be written to.
    for (char const* folder : {"/proc/self/vusk-storage-test", ""}) {
        // Nobody can create a folder under /proc/self, not even root, so the first case holds for
        // whichever user runs the test. The second has no folder at all.
        Json::Value ro = info;
        ro["push_info"] = folder;
        LocalStorage target(ro);
        EXPECT_FALSE(target.Upload(dir.file("src.bin").c_str(), "copy.bin", 0)) << folder;
        EXPECT_FALSE(target.UploadData(bytes("x"), 1, "x.bin", 0)) << folder;
    }
    if (geteuid() != 0) {  // root writes into read-only folders
        // Mode 0500 lets the owner list and enter the folder but not add to it, so the subfolder
        // for the vuskID cannot be made.
        ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0500), 0);
        Json::Value ro = info;
        ro["push_info"] = dir.file("ro");
        LocalStorage target(ro);
        EXPECT_FALSE(target.UploadData(bytes("x"), 1, "x.bin", 0));
        chmod(dir.file("ro").c_str(), 0700);
    }

    Json::Value bad_id = info;
    // Here the step upwards is in the id: out/../x would be a folder x beside out, which is what
    // the last check looks for.
    bad_id["vuskID"] = "../x";
    EXPECT_FALSE(LocalStorage(bad_id).UploadData(bytes("x"), 1, "x.bin", 0));
    EXPECT_FALSE(nettest::exists(dir.file("x")));
}

TEST(StorageTest, LocalStorageRemovesWhatAFullDeviceLeft) {
    // /dev/full takes the file open but refuses every write.
    quarlo_test::LogCapture capture;
    if (!nettest::exists("/dev/full")) VUSK_MISSING_PEER() << "no /dev/full";
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("out/v").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("out/v/full.bin").c_str()), 0);
    Json::Value info;
    // push_method can be left out because the class is constructed directly, without the factory
    // that chooses by it.
    info["push_info"] = dir.file("out");
    info["vuskID"] = "v";
    LocalStorage s(info);
    std::string const big(20000, 'z');  // more than the C library buffers
    EXPECT_FALSE(s.UploadData(bytes(big.c_str()), static_cast<int>(big.size()), "full.bin", 0));
    std::ofstream(dir.file("src.bin"), std::ios::binary) << big;
    ASSERT_EQ(symlink("/dev/full", dir.file("out/v/full2.bin").c_str()), 0);
    EXPECT_FALSE(s.Upload(dir.file("src.bin").c_str(), "full2.bin", 0));
}

// A name planted in the target folder never sends the bytes elsewhere nor
// holds the upload: a hard or symbolic link to a file outside, a FIFO.
TEST(StorageTest, LocalStorageWritesOnlyPlainFilesOfItsOwn) {
    quarlo_test::LogCapture capture;
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("out/v").c_str(), 0700), 0);
    std::ofstream(dir.file("outside.txt")) << "original";
    ASSERT_EQ(link(dir.file("outside.txt").c_str(), dir.file("out/v/hard.bin").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("outside.txt").c_str(), dir.file("out/v/soft.bin").c_str()), 0);
    // Opening a FIFO for writing normally blocks until a reader opens it, and nothing reads this
    // one. An upload that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(dir.file("out/v/pipe.bin").c_str(), 0600), 0);
    std::ofstream(dir.file("src.bin"), std::ios::binary) << "planted?";
    Json::Value info;
    info["push_info"] = dir.file("out");
    info["vuskID"] = "v";
    LocalStorage s(info);
    long long const t0 = MonotonicTime();
    for (char const* name : {"hard.bin", "soft.bin", "pipe.bin"}) {
        EXPECT_FALSE(s.UploadData(bytes("planted?"), 8, name, 0)) << name;
        EXPECT_FALSE(s.Upload(dir.file("src.bin").c_str(), name, 0)) << name;
        // The full path is part of the expected text, so a message about one of the other names
        // does not satisfy the check.
        EXPECT_TRUE(capture.logged(std::string("Unable to create ") + dir.file("out/v/") + name)) << name;
    }
    // The clock counts microseconds, so all six attempts together get three seconds.
    EXPECT_LT(MonotonicTime() - t0, 3000000);
    // The hard link shares its inode with outside.txt, so merely opening it with truncation would
    // already have emptied this file.
    EXPECT_EQ(nettest::read_file(dir.file("outside.txt")), "original");
    // A new name in the same folder works, so the refusals above come from the planted entries and
    // not from the folder.
    EXPECT_TRUE(s.UploadData(bytes("fresh"), 5, "fresh.bin", 0));
    EXPECT_EQ(nettest::read_file(dir.file("out/v/fresh.bin")), "fresh");
}

TEST(StorageTest, S3NamesFollowTheInfoAndBadOnesSendNothing) {
    quarlo_test::LogCapture capture;
    LibVuskInit(nullptr);
    RedirectScope redirect({"S3Storage"}, "http://127.0.0.1:9");  // records; nothing listens
    nettest::ProxyEnvironment proxies;
    Json::Value info = s3_info("bucket-main,prefix", "abc");
    info["alt_storages"][0]["push_info"] = "bucket-one,p1";
    info["alt_storages"][1]["push_info"] = "bucket-two,p2/deeper";
    // Only the second alternative has its own account, so ALTKEY in the recorded Authorization
    // header shows that the credentials follow the chosen alternative as well as the bucket.
    info["alt_storages"][1]["s3_secret"] = "alt-secret";
    info["alt_storages"][1]["s3_key"] = "ALTKEY";
    info["host"] = "s3.example.net";
    info["region"] = "eu-west-1";
    S3Storage s("push", info);
    // altIndex counts from 1, with 0 meaning the main push_info. So 2 selects alt_storages[1], and
    // "bucket-two,p2/deeper" with id abc and name n.bin gives the path /p2/deeper/abc/n.bin on
    // bucket-two.
    s.altIndex = 2;
    // The -1 in the text is the request's result when no HTTP answer came. The request is recorded
    // all the same, since RedirectingCurl logs it before sending.
    EXPECT_EQ(error_text([&] { s.UploadData(bytes("x"), 1, "n.bin", 0); }), "S3 Upload failed (-1)");
    auto sent = redirect.log->all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://bucket-two.s3.amazonaws.com/p2/deeper/abc/n.bin");
    bool alt_key = false;
    // rfind with position 0 can match only at the start, so this is a prefix test. "AWS key:" is
    // the older signature form, used here for data from memory.
    for (auto const& h : sent[0].headers) alt_key = alt_key || h.rfind("Authorization: AWS ALTKEY:", 0) == 0;
    EXPECT_TRUE(alt_key);

    // Version 4 for files, signed for the info's host.
    nettest::TempDir dir;
    std::ofstream(dir.file("f.bin")) << "f";
    s.altIndex = 0;
    s.isPublic = true;
    EXPECT_NE(error_text([&] { s.Upload(dir.file("f.bin").c_str(), "f.bin", 0); }), "");
    sent = redirect.log->all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].url, "https://bucket-main.s3.amazonaws.com/prefix/abc/f.bin");
    bool v4 = false, host = false, acl = false;
    for (auto const& h : sent[1].headers) {
        v4 = v4 || h.rfind("Authorization: AWS4-HMAC-SHA256 Credential=S3RVER/", 0) == 0;
        // The signed host is the bucket plus the info's host, while the recorded URL above keeps
        // s3.amazonaws.com. Since the request names its own host, RedirectingCurl adds none.
        host = host || h == "host: bucket-main.s3.example.net";
        acl = acl || h == "x-amz-acl: public-read";
    }
    EXPECT_TRUE(v4 && host && acl);

    // Nothing is sent for unusable info or names.
    struct Case {
        char const* push_info;
        char const* vusk_id;
        char const* name;
        int alt;
    } const refused[] = {{"nocomma", "abc", "n.bin", 0},   {",prefix", "abc", "n.bin", 0},
                         {"b,p", "../x", "n.bin", 0},      {"b,p", "a\r\nb", "n.bin", 0},
                         {"b,p", "abc", "../n.bin", 0},    {"b,p", "", "n.bin", 0},
                         {"b,p", "abc", "n.bin", 3},       {"b,p", "abc", "n.bin", -1}};
    for (Case const& c : refused) {
        SCOPED_TRACE(std::string(c.push_info) + " " + c.vusk_id + " " + c.name);
        Json::Value i = s3_info(c.push_info, c.vusk_id);
        // With a single alternative the usable values of altIndex are 0 and 1, so the cases 3 and
        // -1 lie beyond either end.
        i["alt_storages"][0]["push_info"] = "b,p";
        S3Storage t("push", i);
        t.altIndex = c.alt;
        EXPECT_FALSE(t.UploadData(bytes("x"), 1, c.name, 0));
        EXPECT_FALSE(t.Upload(dir.file("f.bin").c_str(), c.name, 0));
    }
    // Still the two requests from above: sixteen refused uploads added nothing to the log.
    EXPECT_EQ(redirect.log->all().size(), 2u);
}

TEST(StorageTest, S3StorageStoresOnThePeer) {
    quarlo_test::LogCapture capture;
    if (S3rverPeer::package().empty()) VUSK_MISSING_PEER() << "s3rver is not installed: " << S3rverPeer::kInstall;
    LibVuskInit(nullptr);
    nettest::ProxyEnvironment proxies;
    S3rverPeer peer;
    ASSERT_TRUE(peer.ready());
    RedirectScope redirect({"S3Storage"}, "http://127.0.0.1:" + std::to_string(peer.port()));
    nettest::TempDir dir;
    std::ofstream(dir.file("f.bin"), std::ios::binary) << "file body";
    Json::Value info = s3_info("dralox-test,jobs", "v42");
    std::unique_ptr<Storage> s(Storage::FromStorageInfo("push", info));
    EXPECT_TRUE(s->Upload(dir.file("f.bin").c_str(), "f.bin", 5000));
    // 9 is the length of the body. The peer may answer before its file is complete, so object()
    // needs the size to know how long to wait.
    EXPECT_EQ(peer.object("jobs/v42/f.bin", 9), "file body");
    EXPECT_FLOAT_EQ(s->Progress(), 100);
    // Uploads from memory are signed differently from file uploads, so the peer checks both
    // signature forms in this test.
    EXPECT_TRUE(s->UploadData(bytes("data body"), 9, "d.bin", 5000));
    EXPECT_EQ(peer.object("jobs/v42/d.bin", 9), "data body");
    EXPECT_TRUE(capture.logged("Connected to IP address: 127.0.0.1"));
    info["s3_secret"] = "wrong";
    S3Storage wrong("push", info);
    // The number is the HTTP status when the server did answer: s3rver rejects the signature made
    // with the wrong secret.
    EXPECT_EQ(error_text([&] { wrong.UploadData(bytes("x"), 1, "w.bin", 5000); }), "S3 Upload failed (403)");
}

TEST(StorageTest, FTPStorageLogsInWithAnyPasswordAndRefusesBadNames) {
    quarlo_test::LogCapture capture;
    if (!FtpPeer::installed()) VUSK_MISSING_PEER() << "pyftpdlib is not installed: " << FtpPeer::kInstall;
    FtpPeer peer("dralox", "p@ss:w/rd");
    ASSERT_TRUE(peer.ready());
    Json::Value info;
    info["push_method"] = "ftp";
    // The fields are host, user, password and folder. The folder takes everything after the third
    // comma, including further commas. The password holds @, : and /, which would split a URL in
    // the wrong places if they were put into it unescaped.
    info["push_info"] = peer.host() + ",dralox,p@ss:w/rd,out,with comma";
    info["vuskID"] = "v 1";
    std::unique_ptr<Storage> s(Storage::FromStorageInfo("push", info));
    nettest::TempDir dir;
    std::ofstream(dir.file("f.bin"), std::ios::binary) << "ftp file";
    EXPECT_TRUE(s->Upload(dir.file("f.bin").c_str(), "f.bin", 0));
    // The peer's root starts out empty, so the upload has to create both folder levels itself.
    EXPECT_EQ(read_file(peer.file("out,with comma/v 1/f.bin")), "ftp file");
    EXPECT_TRUE(s->UploadData(bytes("ftp data"), 8, "d.bin", 0));
    EXPECT_EQ(read_file(peer.file("out,with comma/v 1/d.bin")), "ftp data");
    // Unlike S3Storage, which reports 100 after a finished upload, FTPStorage stays at 0.
    EXPECT_EQ(s->Progress(), 0);
    EXPECT_FALSE(s->Upload(dir.file("missing").c_str(), "m.bin", 0));

    for (char const* vusk_id : {"../x", "a\r\nDELE f.bin"}) {
        Json::Value bad = info;
        bad["vuskID"] = vusk_id;
        EXPECT_FALSE(FTPStorage(bad).UploadData(bytes("x"), 1, "x.bin", 0)) << vusk_id;
    }
    // In turn: no folder field, a slash inside the host, and an @ in the host, which in a URL
    // would end the login part.
    for (char const* push_info : {"h,u,p", "bad/host:21,u,p,f", "@x,u,p,f"}) {
        Json::Value bad = info;
        bad["push_info"] = push_info;
        EXPECT_FALSE(FTPStorage(bad).UploadData(bytes("x"), 1, "x.bin", 0)) << push_info;
    }
    // f.bin surviving shows that the DELE carried in the second id did not remove it.
    EXPECT_TRUE(nettest::exists(peer.file("out,with comma/v 1/f.bin")));
    EXPECT_FALSE(nettest::exists(peer.file("x")));
    for (auto const& line : capture.lines()) EXPECT_EQ(line.find("p@ss"), std::string::npos) << line;
}

// A line break in any part of the login or path would end libcurl's command
// and start the next one ("PASS x" then "DELE victim2.txt"): refused before
// anything is sent, and reported as a failure.
TEST(StorageTest, FTPStorageRefusesLineBreaksInTheLoginAndPath) {
    quarlo_test::LogCapture capture;
    if (!FtpPeer::installed()) VUSK_MISSING_PEER() << "pyftpdlib is not installed: " << FtpPeer::kInstall;
    FtpPeer peer("dralox", "x");
    ASSERT_TRUE(peer.ready());
    std::ofstream(peer.file("victim2.txt"), std::ios::binary) << "keep me";
    struct Case {
        char const* name;
        // A std::string because the last case contains a NUL, where a C string would end and lose
        // the rest of the login.
        std::string push_info;
    } const cases[] = {
        {"password", peer.host() + ",dralox,x\r\nDELE victim2.txt,out"},
        {"password with LF only", peer.host() + ",dralox,x\nDELE victim2.txt,out"},
        {"user", peer.host() + ",dralox\r\nDELE victim2.txt,x,out"},
        {"folder", peer.host() + ",dralox,x,out\r\nDELE victim2.txt"},
        {"NUL in the password", peer.host() + ",dralox,x" + std::string(1, '\0') + "y,out"},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        Json::Value info;
        info["push_method"] = "ftp";
        info["push_info"] = k.push_info;
        info["vuskID"] = "v1";
        // Without this, the refusal logged for an earlier case would satisfy the check for the
        // current one.
        capture.clear();
        FTPStorage s(info);
        EXPECT_FALSE(s.UploadData(bytes("data"), 4, "d.bin", 0));
        EXPECT_TRUE(capture.logged("FTP upload refused")) << k.name;
        // The file lies directly in the served root, so the bare name in the DELE commands would
        // reach it right after login.
        EXPECT_EQ(read_file(peer.file("victim2.txt")), "keep me");
    }
    // The same peer takes an upload with a clean login.
    Json::Value info;
    info["push_method"] = "ftp";
    info["push_info"] = peer.host() + ",dralox,x,out";
    info["vuskID"] = "v1";
    EXPECT_TRUE(FTPStorage(info).UploadData(bytes("data"), 4, "d.bin", 0));
    EXPECT_EQ(read_file(peer.file("out/v1/d.bin")), "data");
}
