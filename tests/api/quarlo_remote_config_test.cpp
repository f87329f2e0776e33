// The remote configuration call: its texts, its attempts and what it sends.
#include <cstdlib>

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "api/quarlo_login.h"
#include "core/mem.h"
#include "net/local_services.h"
#include "net/quarloapi.h"
#include "support/cms_mock_server.h"

namespace {

// Pauses asked for, in milliseconds and in call order. Global because record_sleep is handed
// nothing but the duration and has no fixture to write to.
std::vector<int> g_sleeps;
void record_sleep(int ms) { g_sleeps.push_back(ms); }

// The entries of a returned array, released; {"<null>"} for no array.
std::vector<std::string> take(char** config) {
    // The marker keeps a null return apart from an array with no entries, which comes back as an
    // empty list.
    if (config == nullptr) return {"<null>"};
    std::vector<std::string> out;
    // A null pointer ends the array. Each entry is copied before QuarloFree releases it, and the
    // array goes last because the loop still reads it; entries and array have different release
    // calls.
    for (char** entry = config; *entry != nullptr; ++entry) {
        out.emplace_back(*entry);
        QuarloFree(*entry);
    }
    std::free(config);
    return out;
}

Json::Value parse(char const* text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// Pauses are recorded, not slept.
class QZGetRemoteConfigTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        g_sleeps.clear();
        // The sleep function is shared by the whole process, so the earlier one is kept for
        // TearDown to put back; otherwise later tests would record their pauses here too.
        previous_ = quarlo::capi::set_remote_config_sleep(&record_sleep);
    }
    void TearDown() override {
        quarlo::capi::set_remote_config_sleep(previous_);
        LogCaptureTest::TearDown();
    }
    // Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the text twice
    // still counts once.
    int count(std::string const& text) const {
        int n = 0;
        for (auto const& line : lines()) n += line.find(text) != std::string::npos;
        return n;
    }
    quarlo::capi::SleepFunction previous_ = nullptr;
};

TEST_F(QZGetRemoteConfigTest, ConfigurationFromTheService) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    // The redirected address is needed only while QZOpen runs. It is restored before the assertion
    // on the result, since a failed ASSERT returns at once and would leave it in place for later
    // tests.
    std::string const previous = quarlo::capi::set_service_base_url(cms.base_url());
    _QuarloHandle* handle = nullptr;
    int const opened = QZOpen("u", "k", 2, "app", &handle, nullptr);
    quarlo::capi::set_service_base_url(previous);
    ASSERT_EQ(opened, 0);
    QZCloseHandle guard(handle);
    // Declared after the guard, so the job is destroyed first, while its handle is still there.
    _QuarloJob job(handle);
    job.misc_params["failover_id"] = "backup-7";

    ASSERT_TRUE(cms.script("dralox/config",
                           parse(R"({"error": 0, "config": {"c": true, "b": 5, "a": "x", "key": "live_SECRET"}})")));
    // Entries are ordered by name, not as the reply lists them (c, b, a, key), and each value is
    // rendered as text after a colon and a space.
    EXPECT_EQ(take(QZGetRemoteConfig(&job, "dralox-1")),
              (std::vector<std::string>{"a: x", "b: 5", "c: true", "key: live_SECRET"}));
    EXPECT_TRUE(g_sleeps.empty());
    // Indexes 0 and 1 belong to requests made before the configuration call, so this one is third.
    Json::Value const request = cms.requests()[2];
    EXPECT_EQ(request["path"].asString(), "dralox/config");
    EXPECT_EQ(request["form"]["dralox_id"].asString(), "dralox-1");
    EXPECT_EQ(request["form"]["failover_id"].asString(), "backup-7");
    EXPECT_TRUE(logged("Retrieving remote configuration"));
    EXPECT_TRUE(logged("Retrieved Remote Configuration: "));
    EXPECT_TRUE(logged("\"key\""));
    // The caller gets the value of "key" in full, but the log may show only that the member
    // exists; every captured line is searched for the value.
    for (auto const& line : lines()) EXPECT_EQ(line.find("live_SECRET"), std::string::npos) << line;

    // A refusing service: ten attempts a second apart, then null.
    ASSERT_TRUE(cms.clear_requests());
    Json::Value refusals(Json::arrayValue);
    // One scripted refusal for each of the ten attempts.
    for (int i = 0; i < 10; ++i) refusals.append(parse(R"({"error": 3, "msg": "No such dralox"})"));
    ASSERT_TRUE(cms.script_all("dralox/config", refusals));
    job.misc_params["failover_id"] = 12;  // only a text is sent
    EXPECT_EQ(take(QZGetRemoteConfig(&job, "dralox-1")), std::vector<std::string>{"<null>"});
    // Ten pauses against nine "will retry" lines below: the last failed attempt also pauses, but
    // announces no retry.
    EXPECT_EQ(g_sleeps, std::vector<int>(10, 1000));
    EXPECT_EQ(count("will retry"), 9);
    EXPECT_TRUE(logged("Failed to get remote dralox config"));
    EXPECT_TRUE(logged("Unable to retrieve remote config, giving up"));
    Json::Value const requests = cms.requests();
    ASSERT_EQ(requests.size(), 10u);
    // The list was cleared above, so index 0 is now the first refused attempt. The numeric
    // failover_id is left out of the form, not converted to "12".
    EXPECT_FALSE(requests[0]["form"].isMember("failover_id"));
}

TEST_F(QZGetRemoteConfigTest, RepliesOfEveryShape) {
    struct Case {
        char const* name;
        char const* reply;
        std::vector<std::string> entries;  // {"<null>"}: every attempt fails
        char const* logged;
    };
    std::string const long_text(1200, 'v');
    // The raw string stops inside the JSON value; the escaped quote and the two braces close it
    // after the 1200 letters.
    std::string const long_reply = R"({"config": {"long": ")" + long_text + "\"}}";
    // Numbers must be integers in both type and range: 2.0 is refused although it is whole, and
    // 4294967296 is 2 to the power 32, one more than 32 unsigned bits hold. The long entry is cut
    // to 999 characters in total, the 6 of "long: " plus 993 letters.
    Case const cases[] = {
        {"empty", R"({"error": 0, "config": {}})", {}, nullptr},
        {"no error member", R"({"config": {"n": -7, "f": false}})", {"f: false", "n: -7"}, nullptr},
        {"byte order", R"({"config": {"b": 1, "B": 2, "a": 3}})", {"B: 2", "a: 3", "b: 1"}, nullptr},
        {"real", R"({"config": {"a": "x", "r": 1.5}})", {"<null>"}, "Unknown json type for r"},
        {"whole real", R"({"config": {"r": 2.0}})", {"<null>"}, "Unknown json type for r"},
        {"null member", R"({"config": {"z": null}})", {"<null>"}, "Unknown json type for z"},
        {"array member", R"({"config": {"l": [1]}})", {"<null>"}, "Unknown json type for l"},
        {"object member", R"({"config": {"o": {}}})", {"<null>"}, "Unknown json type for o"},
        {"large integer", R"({"config": {"i": 4294967296}})", {"<null>"}, "Unknown json type for i"},
        {"no config", R"({"error": 0})", {"<null>"}, "Failed to get remote dralox config"},
        {"config not an object", R"({"config": [1]})", {"<null>"}, "Failed to get remote dralox config"},
        {"error set", R"({"error": 1, "config": {}})", {"<null>"}, "Failed to get remote dralox config"},
        {"error text", R"({"error": "x", "config": {}})", {"<null>"}, "Failed to get remote dralox config"},
        {"no reply", "null", {"<null>"}, "Failed to get remote dralox config"},
        {"not an object", "[1]", {"<null>"}, "Failed to get remote dralox config"},
        {"long entry", long_reply.c_str(), {"long: " + long_text.substr(0, 999 - 6)}, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message logged by an earlier case could satisfy the check of a later
        // one.
        clear();
        g_sleeps.clear();
        Json::Value replies(Json::arrayValue);
        // Ten copies, so a failing case meets the same reply on each attempt; a good reply is used
        // on the first.
        for (int i = 0; i < 10; ++i) replies.append(parse(c.reply));
        _QuarloHandle handle;
        handle.api = QuarloAPI::create(std::make_shared<quarlo::mock::MockApi>(Json::Value(), replies));
        _QuarloJob job(&handle);
        EXPECT_EQ(take(QZGetRemoteConfig(&job, "d")), c.entries);
        bool const failed = c.entries == std::vector<std::string>{"<null>"};
        // A member of an unsupported type is retried like a refused request, so each failing case
        // costs ten pauses and a success none.
        EXPECT_EQ(g_sleeps.size(), failed ? 10u : 0u);
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged));
        }
    }

    // A reply that comes good on the third attempt.
    clear();
    g_sleeps.clear();
    _QuarloHandle handle;
    handle.api = QuarloAPI::create(std::make_shared<quarlo::mock::MockApi>(
        Json::Value(), parse(R"([null, {"error": 2}, {"config": {"a": "x"}}])")));
    _QuarloJob job(&handle);
    EXPECT_EQ(take(QZGetRemoteConfig(&job, "d")), std::vector<std::string>{"a: x"});
    EXPECT_EQ(g_sleeps.size(), 2u);
    // Two failures give two pauses and two announcements here, because neither failure was the
    // last permitted attempt.
    EXPECT_EQ(count("will retry"), 2);
}

TEST_F(QZGetRemoteConfigTest, NeedsALoginAndAnId) {
    EXPECT_EQ(QZGetRemoteConfig(nullptr, "d"), nullptr);
    _QuarloJob without_login(nullptr);
    EXPECT_EQ(QZGetRemoteConfig(&without_login, "d"), nullptr);
    EXPECT_TRUE(logged("Handle must be open before calling remote config."));
    _QuarloHandle handle;  // never logged in: no service client
    _QuarloJob job(&handle);
    // The id is checked before the first attempt, so the missing service client plays no part yet
    // and no pause is recorded.
    EXPECT_EQ(QZGetRemoteConfig(&job, nullptr), nullptr);
    EXPECT_TRUE(logged("draloxID must be set before calling remote config."));
    EXPECT_TRUE(g_sleeps.empty());
    // A handle without a client is not refused up front: the call goes through all ten attempts,
    // with their pauses, before it returns null.
    EXPECT_EQ(QZGetRemoteConfig(&job, "d"), nullptr);
    EXPECT_EQ(g_sleeps.size(), 10u);
}

}  // namespace
