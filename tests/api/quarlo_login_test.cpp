// Login and logout of the C interface against the local stand-in of the
// content-management service, and the log settings.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api/quarlo_handle.h"
#include "api/quarlo_login.h"
#include "core/mem.h"
#include "media/sysinfo.h"
#include "net/local_services.h"
#include "net/quarloapi.h"
#include "support/cms_mock_server.h"

namespace {

constexpr char kKey[] = "k3y-S3CRET";

// Releases a text the login handed back.
std::string take_text(char*& text) {
    // A null text becomes "<null>", so a missing message shows up as a readable mismatch. The
    // caller's pointer is then cleared, which keeps a second call from releasing the same text
    // again.
    std::string out = text != nullptr ? text : "<null>";
    QuarloFree(text);
    text = nullptr;
    return out;
}

// One stand-in for the suite; every test starts with no recorded request
// and logins that reach it.
class QZLoginTest : public quarlo_test::LogCaptureTest {
protected:
    static void SetUpTestSuite() { cms_ = new cmstest::CmsMock({std::string("u:") + kKey}); }
    static void TearDownTestSuite() {
        delete cms_;
        cms_ = nullptr;
    }
    void SetUp() override {
        LogCaptureTest::SetUp();
        ASSERT_TRUE(cms_->ready());
        ASSERT_TRUE(cms_->clear_requests());
        // The service address is process-wide state. The earlier value is kept here so that
        // TearDown can put it back for tests outside this fixture.
        previous_ = quarlo::capi::set_service_base_url(cms_->base_url());
    }
    // Because this runs after each test of the fixture, the search for the key covers refused
    // logins as well as good ones.
    void TearDown() override {
        quarlo::capi::set_service_base_url(previous_);
        LogCaptureTest::TearDown();
        // Neither the key nor its signature may show in any line.
        for (auto const& line : lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }

    static cmstest::CmsMock* cms_;
    std::string previous_;
};
cmstest::CmsMock* QZLoginTest::cms_ = nullptr;

TEST_F(QZLoginTest, GoodLoginThroughTheServiceClient) {
    _QuarloHandle* handle = nullptr;
    char* error = nullptr;
    // The streamed text is evaluated only when the assertion fails, so on success error is left
    // alone and can be checked for null on the next line.
    ASSERT_EQ(QZOpenWithHash("u", kKey, 2, "CameraDralox2", &handle, &error), 0) << take_text(error);
    EXPECT_EQ(error, nullptr);
    ASSERT_NE(handle, nullptr);
    {
        QZCloseHandle guard(handle);
        ASSERT_NE(handle->api, nullptr);
        EXPECT_STREQ(handle->client_name, "CameraDralox2");
        EXPECT_EQ(handle->last_error.get(), nullptr);
        EXPECT_EQ(handle->api->SliceDur(), 4);
        // The order matters as well as the names: the clock request comes first, which is why the
        // login is read from index 1 below.
        EXPECT_EQ(cms_->paths(), (std::vector<std::string>{"clocksync", "dralox/draloxlogin"}));
        Json::Value const login = cms_->requests()[1];
        EXPECT_TRUE(login["sig_ok"].asBool());
        EXPECT_EQ(login["login"]["app_name"].asString(), "CameraDralox2");
    }
    // The guard closed the login once and emptied the variable; a guard over
    // an empty variable does nothing.
    EXPECT_EQ(handle, nullptr);
    { QZCloseHandle again(handle); }
}

TEST_F(QZLoginTest, ExtraArgumentsReachTheLoginAndChooseTheTransport) {
    struct Case {
        char const* extra;
        bool failover;
    };
    // Comments around the JSON are accepted, and the text "null" counts as no extra arguments.
    Case const cases[] = {
        {"/* host */ {\"x_site\": \"studio\"} // end", false},
        {"{\"dr\": null, \"x_site\": \"studio\"}", false},
        {"null", false},
        {"{\"dr\": {}}", true},
        {"{\"dr\": {\"mode\": \"rtmp\"}, \"x_site\": \"studio\"}", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.extra);
        ASSERT_TRUE(cms_->clear_requests());
        _QuarloHandle* handle = nullptr;
        char* error = nullptr;
        ASSERT_EQ(QZOpenWithExtraArgs("u", kKey, 2, "app", c.extra, &handle, &error), 0) << take_text(error);
        QZCloseHandle guard(handle);
        // The cast gives null for any other transport type, so the pointer itself tells which
        // transport was chosen.
        auto const* dr = dynamic_cast<quarlo::DRModeApi const*>(handle->api->Transport().get());
        EXPECT_EQ(dr != nullptr, c.failover);
        Json::Value const requests = cms_->requests();
        if (c.failover) {
            // With the failover transport the login succeeds without asking the service anything,
            // not even for the clock.
            EXPECT_EQ(requests.size(), 0u);
        } else {
            ASSERT_EQ(requests.size(), 2u);
            bool const has_extra = std::string(c.extra).find("x_site") != std::string::npos;
            // A missing member reads as a JSON null, whose string form is empty. The text "null"
            // therefore expects "" here, and the texts with x_site expect "studio".
            EXPECT_EQ(requests[1]["login"]["x_site"].asString(), has_extra ? "studio" : "");
            // Only a member the host gave reaches the login.
            bool const has_dr = std::string(c.extra).find("\"dr\"") != std::string::npos;
            // Membership is tested rather than the value, because {"dr": null} must still arrive
            // as a member although its value is null.
            EXPECT_EQ(requests[1]["login"].isMember("dr"), has_dr);
        }
    }
    // The other names of the call log in the same way.
    _QuarloHandle* handle = nullptr;
    ASSERT_EQ(QZOpenWithHashAndExtraArgs("u", kKey, 2, "app", nullptr, &handle, nullptr), 0);
    QZClose(handle);
    // QZClose receives only the pointer's value, so the variable is cleared by hand before it is
    // used again.
    handle = nullptr;
    ASSERT_EQ(QZOpen("u", kKey, 2, "app", &handle, nullptr), 0);
    QZClose(handle);
}

// The table shows the order of the checks. Unreadable extra arguments give 4 before the handle is
// written. An auth type of 0 or 1 gives 2 with a null handle and no request. Only then do the
// service's answers decide between 1 and 2.
TEST_F(QZLoginTest, FailuresGiveTheirCodeAndText) {
    struct Case {
        char const* name;
        char const* extra;
        int auth_type;
        char const* key;
        Json::Value login_reply;  // scripted for dralox/draloxlogin unless null
        int code;
        char const* text;    // exact text, or prefix when prefix is set
        bool prefix;
        bool touched;        // *handle set to null (false: left as it was)
        bool reaches_network;
    };
    Json::Value refused(Json::objectValue);
    refused["error"] = 1;
    Json::Value status500(Json::objectValue);
    status500["status"] = 500;
    status500["body"] = "down";
    // This reply reports no error, yet the zero in use_brokers alone makes the login fail with
    // code 2.
    Json::Value legacy(Json::objectValue);
    legacy["error"] = 0;
    legacy["use_brokers"] = 0;
    Case const cases[] = {
        {"lone brace", "{", 2, kKey, {}, 4, "Error parsing extra args", false, false, false},
        {"not an object", "[1, 2]", 2, kKey, {}, 4, "Error parsing extra args", false, false, false},
        {"trailing text", "{} x", 2, kKey, {}, 4, "Error parsing extra args", false, false, false},
        {"auth type 1", nullptr, 1, kKey, {}, 2, "Please authenticate with an apikey (see ", true, true, false},
        {"auth type 0", "{}", 0, kKey, {}, 2, "Please authenticate with an apikey (see ", true, true, false},
        {"scripted refusal", nullptr, 2, kKey, refused, 1, "Invalid username or apikey", false, true, true},
        {"wrong key", nullptr, 2, "wrong", {}, 1, "Invalid username or apikey", false, true, true},
        {"no answer", nullptr, 2, kKey, status500, 2, "Unable to connect to server.", true, true, true},
        {"legacy account", nullptr, 2, kKey, legacy, 2, "Legacy no longer supported", false, true, true},
    };
    // This marker address is only compared, never dereferenced. It tells a handle that was left
    // alone from one that was set to null.
    _QuarloHandle* const untouched = reinterpret_cast<_QuarloHandle*>(0x1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cms_->clear_requests());
        if (!c.login_reply.isNull()) {
            ASSERT_TRUE(cms_->script("dralox/draloxlogin", c.login_reply));
        }
        _QuarloHandle* handle = untouched;
        char* error = nullptr;
        EXPECT_EQ(QZOpenWithHashAndExtraArgs("u", c.key, c.auth_type, "app", c.extra, &handle, &error), c.code);
        EXPECT_EQ(handle, c.touched ? nullptr : untouched);
        std::string const text = take_text(error);
        if (c.prefix) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
        // The argument failures must leave no recorded request, which shows that they are caught
        // before the service is contacted.
        EXPECT_EQ(cms_->requests().size() > 0, c.reaches_network);
    }
    EXPECT_TRUE(logged("Please authenticate with an apikey (see https://"));

    // Without an error pointer only the code is given; without a handle
    // pointer nothing is made.
    ASSERT_TRUE(cms_->script("dralox/draloxlogin", refused));
    _QuarloHandle* handle = nullptr;
    EXPECT_EQ(QZOpen("u", kKey, 2, "app", &handle, nullptr), 1);
    EXPECT_EQ(handle, nullptr);
    char* error = nullptr;
    EXPECT_EQ(QZOpen("u", kKey, 2, "app", nullptr, &error), 4);
    EXPECT_EQ(take_text(error), "A handle pointer is required to log in");
}

// The start count belongs to the whole process and may already be above zero, so the test compares
// against a first reading. The opening LibVuskInit makes sure the set-up has run before that
// reading. A repeated call then adds nothing, and a call after QZClose adds one.
TEST(QZCloseTest, LogoutClearsTheLibraryFlagAlsoWithoutAHandle) {
    LibVuskInit(nullptr);
    int const runs = quarlo::detail::library_start_count();
    LibVuskInit(nullptr);
    EXPECT_EQ(quarlo::detail::library_start_count(), runs);
    QZClose(nullptr);
    LibVuskInit(nullptr);
    EXPECT_EQ(quarlo::detail::library_start_count(), runs + 1);

    // A login runs the set-up again after a logout; a handle that never
    // logged in closes cleanly.
    QZClose(new _QuarloHandle());
    _QuarloHandle* handle = nullptr;
    char* error = nullptr;
    ASSERT_EQ(QZOpenWithExtraArgs("u", "k", 2, "app", "{\"dr\": {}}", &handle, &error), 0);
    EXPECT_EQ(quarlo::detail::library_start_count(), runs + 2);
    QZClose(handle);
}

// Restores the log output and level a test changed.
class QZLogSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/qzlogXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Logging goes back to stderr before the directory is removed, so later lines do not go to
        // a deleted file.
        SetLogFile(stderr);
        quarlo::logstate::set_log_file_path(nullptr);
        SetLogLevel(3);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // A file that cannot be opened gives an empty string, so the searches for expected lines then
    // fail.
    static std::string read(std::string const& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string dir_;
};

TEST_F(QZLogSettingsTest, LogFileAndLevel) {
    std::string const first = dir_ + "/first.log";
    ASSERT_EQ(QZSetLogFile(first.c_str()), 0);
    // Level 2 passes log and holds back dlog. Level 3, set further down, holds back log too, while
    // elog still gets through.
    QZSetLogLevel(2);
    log("line one %d", 1);
    dlog("debug line");
    // A file that cannot be opened changes nothing.
    for (std::string const& bad : {dir_ + "/missing/x.log", dir_, std::string()}) {
        // The three paths are a file in a missing directory, a directory itself and an empty name.
        // "line two", logged afterwards, must still land in the first file.
        EXPECT_EQ(QZSetLogFile(bad.c_str()), 3) << bad;
    }
    EXPECT_EQ(QZSetLogFile(nullptr), 3);
    log("line two");
    QZSetLogLevel(3);
    log("not written");
    // The file is read while it is still the log output, so the check relies on lines reaching it
    // as they are logged.
    std::string const text = read(first);
    EXPECT_NE(text.find("line one 1"), std::string::npos) << text;
    EXPECT_NE(text.find("line two"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug line"), std::string::npos) << text;
    EXPECT_EQ(text.find("not written"), std::string::npos) << text;

    // Appends to what a file already holds.
    std::string const second = dir_ + "/second.log";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // log opens the same file.
    std::ofstream(second) << "kept\n";
    ASSERT_EQ(QZSetLogFile(second.c_str()), 0);
    elog("line three");
    EXPECT_EQ(read(second).rfind("kept\n", 0), 0u);
    EXPECT_NE(read(second).find("line three"), std::string::npos);
}

}  // namespace
