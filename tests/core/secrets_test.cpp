// The shared secret rule: names, URL passwords, media URL masks, JSON
// answers, and every log line, the engine's own and FFmpeg's.
#include "core/secrets.h"

#include <json/value.h>

#include <cstdarg>

#include "core/exception.h"

namespace {

// FFmpeg hands its lines to the callback as a format and arguments.
void secrets_ffmpeg_line(int level, char const* format, ...) {
    va_list args;
    va_start(args, format);
    ffmpegLog(nullptr, level, format, args);
    va_end(args);
}

}  // namespace

TEST(SecretsTest, MediaUrlMaskHidesTheStreamKeyWithTrailingSlashes) {
    struct Case {
        char const* url;
        char const* masked;
    } const cases[] = {
        {"rtmp://h/dralox/SECRETKEY", "rtmp://h/dralox/***"},
        {"rtmp://h/dralox/SECRETKEY/", "rtmp://h/dralox/***/"},
        {"rtmp://h/dralox/SECRETKEY///", "rtmp://h/dralox/***///"},
        {"rtmp://u:PASSWD@h:1935/dralox/SECRETKEY/?auth=SIG", "rtmp://u:***@h:1935/dralox/***/?***"},
        {"rtmps://h/app/SECRETKEY#frag", "rtmps://h/app/***"},
        {"rtmp://h/", "rtmp://h/"},
        {"rtmp://h", "rtmp://h"},
        {"/tmp/out/seg.ts", "/tmp/out/***"},
    };
    for (auto const& k : cases) EXPECT_EQ(quarlo::MaskMediaUrl(k.url), k.masked) << k.url;
}

TEST(SecretsTest, UrlPasswordsAreMaskedWhereverTheyStandInAText) {
    EXPECT_EQ(quarlo::MaskUrlCredentials("to ftp://me:p@ss:w@h:21/dir and http://u:two@x/?a=b@c, done"),
              "to ftp://me:***@h:21/dir and http://u:***@x/?a=b@c, done");
    EXPECT_EQ(quarlo::MaskUrlCredentials("http://onlyuser@h/x http://h/a@b"), "http://onlyuser@h/x http://h/a@b");
    EXPECT_EQ(quarlo::MaskUrlCredentials("no url: a:b@c"), "no url: a:b@c");
    Json::Value v(Json::objectValue);
    v["url"] = "s3://AK:SK@bucket/key";
    v["sub"]["Credentials"] = "x";
    v["sub"]["Sig"] = "y";
    v["sub"]["keep"] = 1;
    quarlo::RemoveSecrets(v);
    EXPECT_EQ(v["url"].asString(), "s3://AK:***@bucket/key");
    EXPECT_EQ(v["sub"].getMemberNames(), std::vector<std::string>{"keep"});
    EXPECT_EQ(quarlo::LoggableJson(v).find("SK"), std::string::npos);
}

// Secret values in texts of any shape a peer may send, and the excerpt of
// such a text fit for one log line.
TEST(SecretsTest, SecretValuesAreMaskedInAnyText) {
    struct Case {
        char const* text;
        char const* masked;
    } const cases[] = {
        {"a=1&api_secret=XYZ&b=2", "a=1&api_secret=***&b=2"},
        {R"({"token": "XYZ", "name": "ok"})", R"({"token": "***", "name": "ok"})"},
        {R"({"token":"X\"Y","n":1})", R"({"token":"***","n":1})"},
        {"Authorization: Bearer XYZ\r\nHost: h", "Authorization: ***\r\nHost: h"},
        {"monkey=banana keyboard=XYZ", "monkey=*** keyboard=***"},
        {"session_id=XYZ; theme=dark", "session_id=***; theme=dark"},
        {"passphrase: XYZ, next", "passphrase: ***, next"},
        {"see http://u:XYZ@h/p?q=1", "see http://u:***@h/p?q=1"},
        {"password=", "password="},
        {"nothing here: 42", "nothing here: 42"},
        {"-----BEGIN PRIVATE KEY-----\nMIIEvQIB\nAKCA\n-----END PRIVATE KEY-----\n",
         "-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----\n"},
        {"cert\n-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----",
         "cert\n-----BEGIN EC PRIVATE KEY-----\n***\n-----END EC PRIVATE KEY-----"},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIE cut", "-----BEGIN RSA PRIVATE KEY-----\n***\n"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
    };
    for (auto const& c : cases) EXPECT_EQ(quarlo::MaskSecretValues(c.text), c.masked) << c.text;
    // A cut never splits a secret; control bytes become spaces.
    std::string const body = std::string(500, 'a') + " password=" + std::string(100, 'S') + "\n" + std::string(5000, 'b');
    std::string const excerpt = quarlo::LoggableExcerpt(body, 512);
    EXPECT_EQ(excerpt.find('S'), std::string::npos);
    EXPECT_EQ(excerpt.find('\n'), std::string::npos);
    EXPECT_EQ(excerpt, std::string(500, 'a') + " password=**... (5611 bytes)");
    EXPECT_EQ(quarlo::LoggableExcerpt("short\tone"), "short one");
}

// Grep every line the log received: the engine's own lines and FFmpeg's
// (its RTMP client names the path, the application and the stream name).
TEST(SecretsTest, NoLogLineCarriesAPasswordOrAStreamKey) {
    LogCapture capture(-1);
    log("connecting to rtmp://pub:PASSWD@127.0.0.1/dralox/x");
    elog("upload to ftp://u:PASSWD@127.0.0.1:2121/dir/ failed");
    secrets_ffmpeg_line(48, "Proto = %s, path = %s, app = %s, fname = %s\n", "rtmp", "/dralox/SECRETKEY/",
                        "dralox/SECRETKEY", "");
    secrets_ffmpeg_line(48, "Proto = %s, path = %s, app = %s, fname = %s\n", "rtmp", "/dralox/SECRETKEY",
                        "dralox", "SECRETKEY");
    secrets_ffmpeg_line(16, "%s: %s\n", "rtmp://u:PASSWD@127.0.0.1:1935/dralox/SECRETKEY/", "Connection refused");
    secrets_ffmpeg_line(32, "Opening '%s' for writing\n", "rtmp://127.0.0.1/dralox/SECRETKEY");
    std::vector<std::string> const lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 6u);
    for (std::string const& line : lines) {
        EXPECT_EQ(line.find("SECRETKEY"), std::string::npos) << line;
        EXPECT_EQ(line.find("PASSWD"), std::string::npos) << line;
    }
    EXPECT_TRUE(LogCapture::logged("connecting to rtmp://pub:***@127.0.0.1/dralox/x"));
    EXPECT_TRUE(LogCapture::logged("rtmp://u:***@127.0.0.1:1935/dralox/***/: Connection refused"));
}
