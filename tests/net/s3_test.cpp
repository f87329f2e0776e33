#include "net/s3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/utils.h"
#include "media/sysinfo.h"
#include "storage_peers.h"
#include "support/test_support.h"

namespace {

using nettest::RedirectScope;
using nettest::S3rverPeer;
using nettest::SentRequest;
using quarlo_test::error_text;

constexpr long long k20130524 = 1369353600;  // 2013-05-24T00:00:00Z
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using nettest::read_file;

using nettest::write_file;

std::string header(S3Signature const& s, std::string const& name) {
    for (auto const& [n, v] : s.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

// Runs python3 with a script; its standard output without the last line end.
std::string python(std::string const& script, nettest::TempDir const& dir) {
    write_file(dir.file("script.py"), script);
    std::string out;
    EXPECT_TRUE(quarlo::run_command({"/usr/bin/python3", dir.file("script.py")}, &out)) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Python text literal of s (ASCII test inputs only).
std::string py(std::string const& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool s3_contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

bool any_header(SentRequest const& r, std::string const& prefix) {
    for (auto const& h : r.headers) {
        if (quarlo::starts_with(h, prefix.c_str())) return true;
    }
    return false;
}

// Restores QUARLO_S3_PLAIN_HTTP when it goes.
class PlainHttpSetting {
public:
    PlainHttpSetting() {
        if (char const* v = std::getenv("QUARLO_S3_PLAIN_HTTP")) saved_ = std::make_unique<std::string>(v);
    }
    ~PlainHttpSetting() {
        if (saved_) {
            setenv("QUARLO_S3_PLAIN_HTTP", saved_->c_str(), 1);
        } else {
            unsetenv("QUARLO_S3_PLAIN_HTTP");
        }
    }

private:
    std::unique_ptr<std::string> saved_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Signatures

TEST(S3SigningTest, VersionFourFollowsThePublishedExampleOfS3) {
    // The "GET Object" example of the signature version 4 documentation of S3.
    std::string const string_to_sign =
        "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
        "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972";
    EXPECT_EQ(S3V4Signature("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1", "s3", string_to_sign),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3SigningTest, VersionFourCanonicalRequestAndAuthorizationMatchAnIndependentComputation) {
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        bool make_public;
        char const* method;
        char const* resource;
        char const* canonical;
    } const cases[] = {
        {false, "DELETE", "a/b.bin",
         "DELETE\n/a/b.bin\n\ndate:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
         "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
         "x-amz-date:20130524T000000Z\n\ndate;host;x-amz-content-sha256;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {true, "POST", "big.mp4?uploads",
         "POST\n/big.mp4\nuploads=\ndate:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
         "x-amz-acl:public-read\n"
         "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
         "x-amz-date:20130524T000000Z\n\ndate;host;x-amz-acl;x-amz-content-sha256;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {false, "PUT", "big.mp4?partNumber=2&uploadId=xyz",
         "PUT\n/big.mp4\npartNumber=2&uploadId=xyz\ndate:Fri, 24 May 2013 00:00:00 GMT\n"
         "host:examplebucket.s3.amazonaws.com\n"
         "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
         "x-amz-date:20130524T000000Z\n\ndate;host;x-amz-content-sha256;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.resource);
        S3SignInput in;
        in.method = c.method;
        in.content_type = "video/mp4";
        in.bucket = "examplebucket";
        in.resource = c.resource;
        in.secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
        in.key_id = "AKIAIOSFODNN7EXAMPLE";
        in.make_public = c.make_public;
        in.region = "us-east-1";
        in.host = "examplebucket.s3.amazonaws.com";
        in.payload = "";
        in.when = k20130524;
        S3Signature const s = SignS3V4(in);
        EXPECT_EQ(s.canonical_request, c.canonical);
        EXPECT_EQ(header(s, "x-amz-content-sha256"), kEmptyHash);
        EXPECT_EQ(header(s, "x-amz-acl"), c.make_public ? "public-read" : "<none>");

        // The same request, signed by Python's hmac and hashlib from the inputs.
        std::string const script =
            "import hashlib, hmac\n"
            "method, resource, public = " + py(c.method) + ", " + py(c.resource) + ", " +
            (c.make_public ? "True" : "False") + "\n" +
            "secret, key_id, region, host = " + py(in.secret) + ", " + py(in.key_id) + ", 'us-east-1', " + py(in.host) +
            "\n"
            "date, amz, stamp = 'Fri, 24 May 2013 00:00:00 GMT', '20130524T000000Z', '20130524'\n"
            "payload = hashlib.sha256(b'').hexdigest()\n"
            "path, _, query = resource.partition('?')\n"
            "query = 'uploads=' if query == 'uploads' else query\n"
            "names = ['date', 'host'] + (['x-amz-acl'] if public else []) + ['x-amz-content-sha256', 'x-amz-date']\n"
            "values = {'date': date, 'host': host, 'x-amz-acl': 'public-read', 'x-amz-content-sha256': payload,\n"
            "          'x-amz-date': amz}\n"
            "canonical = '\\n'.join([method, '/' + path, query] + [n + ':' + values[n] for n in names] +\n"
            "                       ['', ';'.join(names), payload])\n"
            "scope = stamp + '/' + region + '/s3/aws4_request'\n"
            "to_sign = '\\n'.join(['AWS4-HMAC-SHA256', amz, scope, hashlib.sha256(canonical.encode()).hexdigest()])\n"
            "key = ('AWS4' + secret).encode()\n"
            "for part in (stamp, region, 's3', 'aws4_request'):\n"
            "    key = hmac.new(key, part.encode(), hashlib.sha256).digest()\n"
            "print('AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s' % (key_id, scope,\n"
            "      ';'.join(names), hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()))\n";
        EXPECT_EQ(header(s, "Authorization"), python(script, dir));
        EXPECT_EQ(s.headers.back().first, "Authorization");
    }
}

TEST(S3SigningTest, VersionTwoSignsTheWholeStringWithOpenSslHmac) {
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string const long_key(100, 'k');  // longer than the block: hashed, as RFC 2104 says
    std::string const long_resource = std::string(1100, 'r') + ".bin";
    struct Case {
        std::string secret;
        std::string resource;
        bool make_public;
    } const cases[] = {{"S3RVER", "a/b.bin", false}, {long_key, long_resource, true}};
    for (Case const& c : cases) {
        S3SignInput in;
        in.method = "PUT";
        in.content_type = "application/binary";
        in.bucket = "dralox-test";
        in.resource = c.resource;
        in.secret = c.secret;
        in.key_id = "KEYID";
        in.make_public = c.make_public;
        in.when = k20130524;
        std::map<std::string, std::string> extra = {{"b-extra", "2"}, {"a-extra", "1"}};
        in.extra_headers = &extra;
        S3Signature const s = SignS3V2(in);
        std::string const expected_text = std::string("PUT\n\napplication/binary\nFri, 24 May 2013 00:00:00 GMT\n") +
                                          (c.make_public ? "x-amz-acl:public-read\n" : "") + "/dralox-test/" +
                                          c.resource;
        EXPECT_EQ(s.string_to_sign, expected_text);
        std::string const script = "import base64, hashlib, hmac\nprint('AWS KEYID:' + base64.b64encode(hmac.new(" +
                                   py(c.secret) + ".encode(), " + py(expected_text) +
                                   ".encode(), hashlib.sha1).digest()).decode())\n";
        EXPECT_EQ(header(s, "Authorization"), python(script, dir));
        // Order: the signed headers, the extra ones by name, the authorisation last.
        std::vector<std::string> names;
        for (auto const& h : s.headers) names.push_back(h.first);
        std::vector<std::string> expected = {"Date", "Content-Type", "Accept", "Accept-Encoding"};
        if (c.make_public) expected.push_back("x-amz-acl");
        expected.insert(expected.end(), {"a-extra", "b-extra", "Authorization"});
        EXPECT_EQ(names, expected);
        EXPECT_FALSE(s.has_value[2]);  // no Accept header at all
    }
}

TEST(S3SigningTest, AnUnreadablePayloadFileOrALineBreakFails) {
    quarlo_test::LogCapture capture;
    S3SignInput in;
    in.method = "PUT";
    in.payload_file = "/no/such/file";
    EXPECT_EQ(error_text([&] { SignS3V4(in); }), "Failed to SHA256 /no/such/file");
    VuskCurl curl("S3SigningTest");
    S3SignInput bad;
    bad.method = "GET";
    bad.key_id = "key\r\nX-Injected: 1";
    EXPECT_EQ(error_text([&] { BuildS3Headers(curl, bad); }), "S3 header Authorization holds a line break");
}

// ---------------------------------------------------------------------------
// Against s3rver

namespace {

class S3PeerTest : public quarlo_test::LogCaptureTest {
protected:
    static void SetUpTestSuite() {
        LibVuskInit(nullptr);
        peer_ = new S3rverPeer;
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        quarlo_test::LogCaptureTest::SetUp();
        if (S3rverPeer::package().empty()) VUSK_MISSING_PEER() << "s3rver is not installed: " << S3rverPeer::kInstall;
        ASSERT_TRUE(peer_->ready()) << "s3rver did not start";
        ASSERT_TRUE(dir_.ok());
        redirect_ = std::make_unique<RedirectScope>(
            std::vector<std::string>{"S3Handle", "S3MultipartUpload", "S3UploadThread", "S3UploadFileWithCurl",
                                     "S3UploadDataWithCurl"},
            "http://127.0.0.1:" + std::to_string(peer_->port()));
    }

    std::vector<SentRequest> sent() const { return redirect_->log->all(); }

    static S3rverPeer* peer_;
    nettest::ProxyEnvironment proxies_;
    nettest::TempDir dir_;
    std::unique_ptr<RedirectScope> redirect_;
};

S3rverPeer* S3PeerTest::peer_ = nullptr;

struct S3HandleCloser {
    void operator()(S3Handle* h) const { S3CloseHandle(h); }
};
using HandlePtr = std::unique_ptr<S3Handle, S3HandleCloser>;

}  // namespace

TEST_F(S3PeerTest, VersionTwoStoresFetchesAndDeletesAlsoWithLongKeys) {
    HandlePtr h(S3OpenHandle("dralox-test", "S3RVER", "S3RVER", nullptr, nullptr));
    ASSERT_NE(h, nullptr);
    std::string long_key;
    while (long_key.size() < 1100) long_key += "folder" + std::to_string(long_key.size()) + "/";
    long_key += "end.bin";
    write_file(dir_.file("in.bin"), std::string("file\0bytes", 10));

    for (std::string const& key : {std::string("short.bin"), long_key}) {
        SCOPED_TRACE(key.size());
        ASSERT_EQ(S3UploadFile(dir_.file("in.bin").c_str(), key.c_str(), 0, h.get(), 5000, -1), 200);
        EXPECT_EQ(peer_->object(key, 10), std::string("file\0bytes", 10));
        void* out = nullptr;
        ASSERT_EQ(S3DownloadData(key.c_str(), &out, h.get(), 5000), 10);
        EXPECT_EQ(std::string(static_cast<char*>(out), 10), std::string("file\0bytes", 10));
        FreeS3Download(out);
        EXPECT_EQ(S3Delete(key.c_str(), h.get()), 1);
        EXPECT_FALSE(nettest::exists(peer_->object_path(key)));
        out = &out;  // a failed download leaves it alone
        EXPECT_EQ(S3DownloadData(key.c_str(), &out, h.get(), 5000), -1);
        EXPECT_EQ(out, &out);
        EXPECT_TRUE(logged("S3 Download failed (404)"));
    }
    for (auto const& r : sent()) {
        EXPECT_TRUE(quarlo::starts_with(r.url, "https://dralox-test.s3.amazonaws.com/")) << r.url;
        EXPECT_TRUE(any_header(r, "Authorization: AWS S3RVER:")) << r.method;
    }

    ASSERT_EQ(S3UploadData("text", 4, "typed.txt", 1, h.get(), 5000, -1, "text/plain"), 200);
    EXPECT_TRUE(s3_contains(S3HeadersOut(h.get()), "Content-Type: text/plain"));
    EXPECT_TRUE(s3_contains(S3HeadersOut(h.get()), "x-amz-acl: public-read"));
    EXPECT_TRUE(s3_contains(S3HeadersIn(h.get()), "ETag"));
}

TEST_F(S3PeerTest, AWrongSecretIsRefusedAndNeverLogged) {
    HandlePtr h(S3OpenHandle("dralox-test", "not-the-secret-7731", "S3RVER", nullptr, nullptr));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(S3UploadData("data", 4, "refused.bin", 0, h.get(), 5000, -1, nullptr), 0);
    EXPECT_TRUE(logged("S3 Upload failed (403)"));
    EXPECT_FALSE(nettest::exists(peer_->object_path("refused.bin")));
    EXPECT_EQ(S3Delete("refused.bin", h.get()), 0);
    EXPECT_TRUE(logged("Unable to delete file (403)"));
    for (auto const& line : lines()) {
        EXPECT_FALSE(s3_contains(line, "not-the-secret-7731")) << line;
        EXPECT_FALSE(s3_contains(line, "AWS S3RVER:")) << line;  // no signature either
    }
}

TEST_F(S3PeerTest, RegionSignsUploadsAndDeletesWithVersionFourButDownloadsWithTwo) {
    HandlePtr h(S3OpenHandle("dralox-test", "S3RVER", "S3RVER", "s3.amazonaws.com", "us-east-1"));
    ASSERT_NE(h, nullptr);
    S3SetHeader(h.get(), "x-never-set", nullptr);  // nothing to remove
    S3SetHeader(h.get(), "X-Extra", "1");
    ASSERT_EQ(S3UploadData("v4 body", 7, "v4.bin", 0, h.get(), 5000, -1, nullptr), 200);
    // s3rver answers a PUT before its file is whole (a download at once
    // found 0 bytes): the download waits until it is.
    EXPECT_EQ(peer_->object("v4.bin", 7), "v4 body");
    void* out = nullptr;
    ASSERT_EQ(S3DownloadData("v4.bin", &out, h.get(), 5000), 7);
    FreeS3Download(out);
    S3SetHeader(h.get(), "X-Extra", nullptr);
    EXPECT_EQ(S3Delete("v4.bin", h.get()), 1);

    std::vector<SentRequest> const r = sent();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(any_header(r[0], "Authorization: AWS4-HMAC-SHA256 Credential=S3RVER/"));
    EXPECT_TRUE(any_header(r[0], "host: dralox-test.s3.amazonaws.com"));
    EXPECT_TRUE(any_header(r[0], "X-Extra: 1"));
    EXPECT_TRUE(any_header(r[1], "Authorization: AWS S3RVER:"));
    EXPECT_TRUE(any_header(r[2], "Authorization: AWS4-HMAC-SHA256"));
    EXPECT_FALSE(any_header(r[2], "X-Extra"));
}

TEST_F(S3PeerTest, PlainHttpOnlyWhenTheSettingAsksForIt) {
    PlainHttpSetting restore;
    setenv("QUARLO_S3_PLAIN_HTTP", "1", 1);
    ASSERT_EQ(S3UploadDataWithCurl(nullptr, "x", 1, "plain.bin", "dralox-test", 0, "S3RVER", "S3RVER", 5000), 200);
    setenv("QUARLO_S3_PLAIN_HTTP", "0", 1);
    ASSERT_EQ(S3UploadDataWithCurl(nullptr, "x", 1, "tls.bin", "dralox-test", 0, "S3RVER", "S3RVER", 5000), 200);
    std::vector<SentRequest> const r = sent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].url, "http://dralox-test.s3.amazonaws.com/plain.bin");
    EXPECT_EQ(r[1].url, "https://dralox-test.s3.amazonaws.com/tls.bin");
}

TEST_F(S3PeerTest, StorageUploadsRaiseForAFailedTransfer) {
    write_file(dir_.file("f.bin"), "storage file");
    EXPECT_EQ(S3UploadFileWithCurl(nullptr, dir_.file("f.bin").c_str(), "st/f.bin", "dralox-test", "s3.amazonaws.com",
                                   "us-east-1", 0, "S3RVER", "S3RVER", 5000),
              200);
    EXPECT_EQ(peer_->object("st/f.bin", 12), "storage file");
    EXPECT_EQ(error_text([&] {
                  S3UploadDataWithCurl(nullptr, "x", 1, "st/x.bin", "dralox-test", 0, "wrong", "S3RVER", 5000);
              }),
              "S3 Upload failed (403)");
    EXPECT_EQ(error_text([&] {
                  S3UploadFileWithCurl(nullptr, dir_.file("missing").c_str(), "st/m.bin", "dralox-test", nullptr,
                                       nullptr, 0, "S3RVER", "S3RVER", 5000);
              }),
              "Unable to open specified file");
}

TEST_F(S3PeerTest, MultipartSendsWholePartsAndTheFileComesBackIdentical) {
    long const part = 64 * 1024;
    std::string bytes(static_cast<size_t>(2 * part), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    write_file(dir_.file("two.bin"), bytes);
    write_file(dir_.file("small.bin"), bytes.substr(0, 1000));

    struct Case {
        char const* file;
        long size;
        long threads;
        int parts;
        unsigned char const* memory;
    } const cases[] = {
        {"two.bin", 0, 2, 2, nullptr},
        {"small.bin", 0, 3, 1, nullptr},
        {"no-such-file", static_cast<long>(bytes.size()), 1, 2, reinterpret_cast<unsigned char const*>(bytes.data())},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.file);
        redirect_->log->requests.clear();
        std::string const key = std::string("mp/") + c.file;
        EXPECT_EQ(S3MultipartUpload(c.memory, dir_.file(c.file).c_str(), c.size, key.c_str(), "dralox-test",
                                    "s3.amazonaws.com", "us-east-1", 1, "S3RVER", "S3RVER", part, c.threads),
                  200);
        std::string const expected = c.parts == 1 ? bytes.substr(0, 1000) : bytes;
        EXPECT_TRUE(peer_->object(key, expected.size()) == expected);
        std::vector<SentRequest> const r = sent();
        ASSERT_EQ(r.size(), static_cast<size_t>(c.parts + 2));
        EXPECT_TRUE(s3_contains(r.front().url, "?uploads"));
        EXPECT_TRUE(any_header(r.front(), "x-amz-acl: public-read"));
        int puts = 0;
        for (auto const& q : r) {
            if (q.method != "PUT") continue;
            ++puts;
            EXPECT_TRUE(any_header(q, "Authorization: AWS4-HMAC-SHA256"));
            EXPECT_FALSE(any_header(q, "x-amz-acl"));
            EXPECT_FALSE(s3_contains(q.url, "partNumber=3"));
        }
        EXPECT_EQ(puts, c.parts);
        std::string const& done = r.back().body;
        EXPECT_TRUE(s3_contains(done, "<Part><PartNumber>1</PartNumber><ETag>"));
        EXPECT_EQ(s3_contains(done, "<PartNumber>2</PartNumber>"), c.parts == 2);
        EXPECT_FALSE(s3_contains(done, "<PartNumber>3</PartNumber>"));
        EXPECT_FALSE(s3_contains(done, "\""));
        // Each part's own ETag (s3rver's is the part's MD5), not the word
        // from the "Access-Control-Expose-Headers: ETag" line the peer adds.
        for (size_t at = done.find("<ETag>"); at != std::string::npos; at = done.find("<ETag>", at + 1)) {
            std::string const etag = done.substr(at + 6, done.find("</ETag>", at) - at - 6);
            EXPECT_EQ(etag.size(), 32u) << etag;
            EXPECT_EQ(etag.find_first_not_of("0123456789abcdef"), std::string::npos) << etag;
        }
    }
}

TEST_F(S3PeerTest, MultipartFailuresRaiseAndBadInputSendsNothing) {
    EXPECT_EQ(error_text([&] {
                  S3MultipartUpload(nullptr, dir_.file("missing.mp4").c_str(), 0, "mp/x.mp4", "dralox-test", nullptr,
                                    nullptr, 0, "S3RVER", "S3RVER", 1024, 1);
              }),
              "Unable to open " + dir_.file("missing.mp4") + " for the multipart upload");
    unsigned char const data[4] = {1, 2, 3, 4};
    EXPECT_NE(error_text([&] {
                  S3MultipartUpload(data, nullptr, 4, "mp/x.mp4", "dralox-test", nullptr, nullptr, 0, "S3RVER",
                                    "S3RVER", 0, 1);
              }),
              "");
    EXPECT_TRUE(sent().empty());
    // Version 2 (no region), whose signatures the peer checks: parts of 4, 4 and 2 bytes.
    write_file(dir_.file("one.bin"), "0123456789");
    EXPECT_EQ(S3MultipartUpload(nullptr, dir_.file("one.bin").c_str(), 0, "mp/v2.bin", "dralox-test", nullptr, nullptr,
                                0, "S3RVER", "S3RVER", 4, 2),
              200);
    EXPECT_EQ(peer_->object("mp/v2.bin", 10), "0123456789");
    EXPECT_EQ(error_text([&] {
                  S3MultipartUpload(nullptr, dir_.file("one.bin").c_str(), 0, "mp/bad.bin", "dralox-test", nullptr,
                                    nullptr, 0, "wrong", "S3RVER", 4, 2);
              }),
              "Unable to initiate multipart upload (403)");

    // Parts refused three times each fail the upload at completion.
    nettest::MockServer mock;
    ASSERT_TRUE(mock.ready());
    RedirectScope refusing({"S3UploadThread"}, "http://127.0.0.1:" + std::to_string(mock.port()), "/status/500");
    EXPECT_EQ(error_text([&] {
                  S3MultipartUpload(nullptr, dir_.file("one.bin").c_str(), 0, "mp/failed.bin", "dralox-test", nullptr,
                                    nullptr, 0, "S3RVER", "S3RVER", 8, 1);
              }),
              "Error uploading chunk");
    EXPECT_EQ(refusing.log->all().size(), 6u);  // two parts, three attempts each
    EXPECT_FALSE(nettest::exists(peer_->object_path("mp/failed.bin")));
}

// Names that would change where a request goes (user-info, a path in the
// host) are refused before anything is sent, by every way in; a key is sent
// as given, dot segments and all.
TEST_F(S3PeerTest, NamesS3DoesNotAllowAreRefusedAndKeysGoAsGiven) {
    for (char const* bucket : {"evil.example@bkt", "Bucket", "ab", "a..b", "-ab", "ab-", "192.168.1.1", "a_b", "a b",
                               "a/b", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij1234"}) {
        SCOPED_TRACE(bucket);
        EXPECT_EQ(S3OpenHandle(bucket, "S3RVER", "S3RVER", nullptr, nullptr), nullptr);
        EXPECT_EQ(error_text([&] { S3UploadDataWithCurl(nullptr, "x", 1, "k", bucket, 0, "S3RVER", "S3RVER", 5000); }),
                  std::string("S3 bucket name \"") + bucket + "\" is not one S3 allows");
        EXPECT_EQ(error_text([&] {
                      S3MultipartUpload(reinterpret_cast<unsigned char const*>("x"), nullptr, 1, "k", bucket, nullptr,
                                        nullptr, 0, "S3RVER", "S3RVER", 1024, 1);
                  }),
                  std::string("S3 bucket name \"") + bucket + "\" is not one S3 allows");
    }
    write_file(dir_.file("f.bin"), "f");
    for (char const* host : {"h/x?", "evil@h", "h:0", "h:99999", "h:", ".h", "h..i", "h i", "h:80/x"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(S3OpenHandle("dralox-test", "S3RVER", "S3RVER", host, "us-east-1"), nullptr);
        EXPECT_EQ(error_text([&] {
                      S3UploadFileWithCurl(nullptr, dir_.file("f.bin").c_str(), "k", "dralox-test", host, "us-east-1", 0,
                                           "S3RVER", "S3RVER", 5000);
                  }),
                  std::string("S3 host \"") + host + "\" is not a host name");
    }
    EXPECT_TRUE(sent().empty());
    for (char const* bucket : {"dralox-test", "my.bucket-01", "abc"}) EXPECT_TRUE(S3BucketNameAllowed(bucket)) << bucket;
    for (char const* host : {"s3.amazonaws.com", "127.0.0.1:4568", "minio-1.local:9000"}) {
        EXPECT_TRUE(S3HostNameAllowed(host)) << host;
    }

    EXPECT_EQ(S3UrlKey("../a/./b/.../c..d/../x y"), "%2E%2E/a/%2E/b/.../c..d/%2E%2E/x%20y");
    HandlePtr h(S3OpenHandle("dralox-test", "S3RVER", "S3RVER", nullptr, nullptr));
    ASSERT_NE(h, nullptr);
    std::string const key = "../../etc/k9";
    ASSERT_EQ(S3UploadData("nine", 4, key.c_str(), 0, h.get(), 5000, -1, nullptr), 200);
    EXPECT_TRUE(s3_contains(S3HeadersOut(h.get()), "PUT /%2E%2E/%2E%2E/etc/k9 HTTP/1.1")) << S3HeadersOut(h.get());
    EXPECT_EQ(peer_->object(key, 4), "nine");  // whole before it is downloaded
    void* out = nullptr;
    ASSERT_EQ(S3DownloadData(key.c_str(), &out, h.get(), 5000), 4);
    EXPECT_EQ(std::string(static_cast<char*>(out), 4), "nine");
    FreeS3Download(out);
    EXPECT_FALSE(nettest::exists(peer_->object_path("etc/k9"))) << "stored under a key other than the one given";
    EXPECT_EQ(S3Delete(key.c_str(), h.get()), 1);
}

TEST(S3HandleTest, BadArgumentsGiveTheFailureResults) {
    quarlo_test::LogCapture capture;
    EXPECT_EQ(S3OpenHandle(nullptr, "s", "k", nullptr, nullptr), nullptr);
    S3CloseHandle(nullptr);
    S3SetHeader(nullptr, "a", "b");
    EXPECT_EQ(S3UploadData("x", 1, "k", 0, nullptr, 0, -1, nullptr), 0);
    EXPECT_EQ(S3UploadFile("/x", "k", 0, nullptr, 0, -1), 0);
    EXPECT_EQ(S3DownloadData("k", nullptr, nullptr, 0), -1);
    EXPECT_EQ(S3Delete("k", nullptr), 0);
    EXPECT_STREQ(S3HeadersIn(nullptr), "");
    FreeS3Download(nullptr);
}

TEST(S3HandleTest, DownloadStatusesGiveTheirResults) {
    quarlo_test::LogCapture capture;
    LibVuskInit(nullptr);
    nettest::ProxyEnvironment proxies;
    nettest::MockServer mock;
    ASSERT_TRUE(mock.ready());
    HandlePtr h(S3OpenHandle("bucket", "secret", "KEY", nullptr, nullptr));
    ASSERT_NE(h, nullptr);
    struct Case {
        char const* path;
        int result;
        char const* line;
    } const cases[] = {{"/status/500", 0, "S3 Download failed (500 or timeout)"},
                       {"/status/403", -1, "S3 Download failed (403)"},
                       {"/bytes/0", 0, ""}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        RedirectScope redirect({"S3Handle"}, "http://127.0.0.1:" + std::to_string(mock.port()), c.path);
        S3CloseHandle(h.release());
        h.reset(S3OpenHandle("bucket", "secret", "KEY", nullptr, nullptr));  // a handle with the redirect
        void* out = nullptr;
        EXPECT_EQ(S3DownloadData("k", &out, h.get(), 5000), c.result);
        EXPECT_EQ(out != nullptr, *c.line == '\0');  // an empty body is still a buffer
        FreeS3Download(out);
        if (*c.line != '\0') {
            EXPECT_TRUE(capture.logged(c.line));
        }
    }
}

// A key with a space and UTF-8 letters is %-encoded in the URL and in what
// both signature versions sign: s3rver checks the version 2 signature over
// its own encoding of the key and stores the object under the decoded key;
// the version 4 signature is computed again here, by Python, from the sent
// headers and the key encoded by urllib.
TEST_F(S3PeerTest, KeysWithSpacesAndUtf8AreEncodedInTheUrlAndBothSignatures) {
    std::string const key = "bars/a b \xc3\xbc.bin";
    std::string const encoded = "bars/a%20b%20%C3%BC.bin";
    std::string const body = "v2 body";
    ASSERT_EQ(S3UploadDataWithCurl(nullptr, body.data(), body.size(), key.c_str(), "dralox-test", 0, "S3RVER", "S3RVER",
                                   5000),
              200);
    EXPECT_EQ(peer_->object(key, body.size()), body);
    write_file(dir_.file("v4.bin"), "v4 body");
    ASSERT_EQ(S3UploadFileWithCurl(nullptr, dir_.file("v4.bin").c_str(), key.c_str(), "dralox-test", "s3.amazonaws.com",
                                   "us-east-1", 0, "S3RVER", "S3RVER", 5000),
              200);
    EXPECT_EQ(peer_->object(key, 7), "v4 body");
    std::vector<SentRequest> const r = sent();
    ASSERT_EQ(r.size(), 2u);
    for (auto const& q : r) EXPECT_TRUE(s3_contains(q.url, "/" + encoded)) << q.url;

    std::string script =
        "import hashlib, hmac, urllib.parse\n"
        "key = b'bars/a b \\xc3\\xbc.bin'\n"
        "headers = {}\n";
    for (auto const& h : r[1].headers) {
        size_t const colon = h.find(": ");
        if (colon == std::string::npos) continue;
        script += "headers[" + py(quarlo::to_lower(h.substr(0, colon))) + "] = " + py(h.substr(colon + 2)) + "\n";
    }
    script +=
        "names = headers['authorization'].split('SignedHeaders=')[1].split(',')[0].split(';')\n"
        "payload = hashlib.sha256(b'v4 body').hexdigest()\n"
        "canonical = '\\n'.join(['PUT', '/' + urllib.parse.quote(key, safe='/~'), ''] +\n"
        "                       [n + ':' + headers[n].strip() for n in names] + ['', ';'.join(names), payload])\n"
        "amz = headers['x-amz-date']\n"
        "scope = amz[:8] + '/us-east-1/s3/aws4_request'\n"
        "to_sign = '\\n'.join(['AWS4-HMAC-SHA256', amz, scope, hashlib.sha256(canonical.encode()).hexdigest()])\n"
        "k = b'AWS4S3RVER'\n"
        "for part in (amz[:8], 'us-east-1', 's3', 'aws4_request'):\n"
        "    k = hmac.new(k, part.encode(), hashlib.sha256).digest()\n"
        "print(hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest())\n";
    std::string const expected = python(script, dir_);
    ASSERT_EQ(expected.size(), 64u) << expected;
    EXPECT_TRUE(any_header(r[1], "Authorization: AWS4-HMAC-SHA256 Credential=S3RVER/"));
    bool signed_right = false;
    for (auto const& h : r[1].headers) signed_right = signed_right || s3_contains(h, "Signature=" + expected);
    EXPECT_TRUE(signed_right) << expected;
}
