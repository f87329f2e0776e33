// Job settings by key: the key tables, the value checks and the calls that
// read the misc settings back.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/api_test_support.h"
#include "api/job_settings_fuzz.h"
#include "api/quarlo_job_keys.h"
#include "control/dralox_upgrade.h"
#include "net/httpapi.h"
#include "net/vuskcurl_private.h"

namespace {

// The misc settings as QZGetJobMiscParamsJson gives them.
std::string job_keys_misc_text(_QuarloJob* job) {
    // The placeholder stays if the callback never runs, so a missed call shows up in the failure
    // text instead of looking like an empty answer. The lambda captures nothing and reaches the
    // string through the user pointer; the assignment copies the characters, so nothing depends on
    // how long the JSON text lives.
    std::string text = "<not called>";
    int const rc = QZGetJobMiscParamsJson(
        job, [](void* user, char const* json) { *static_cast<std::string*>(user) = json; }, &text);
    EXPECT_EQ(rc, 0);
    return text;
}

// A log capture with one login and one job on it, both made afresh for each test. The handle must
// be declared before the job: the job takes its address, and members are destroyed in reverse
// order, so the job goes first.
class QZSetJobStrTest : public quarlo_test::LogCaptureTest {
protected:
    _QuarloHandle handle;
    _QuarloJob job{&handle};
    std::string last_error() const { return handle.last_error.get() != nullptr ? handle.last_error.get() : "<none>"; }
};

// Channel ccN is bit N-1, so "cc1,cc2" gives 1 + 2 = 3. For "disable_cc_channels" the stored mask
// is the four-bit complement, the channels that remain: "cc1,cc3" is 5 and 15 - 5 = 10 is stored.
TEST_F(QZSetJobStrTest, CaptionChannelListsBecomeMasks) {
    EXPECT_EQ(job_keys_misc_text(&job), "null\n");
    EXPECT_EQ(QZSetJobStr(&job, "render_608", "cc1,cc2"), 0);
    EXPECT_EQ(job_keys_misc_text(&job), "{\"render_608_mask\":3}\n");
    struct Case {
        char const* key;
        char const* list;
        int result;
        char const* member;
        int stored;  // or the mask left from before
    };
    // The order of the rows matters, as they all act on the same job: a refused list must leave
    // the mask of the last accepted row. After "cc1,cc3," (a trailing comma is accepted) stores 5,
    // the four refused lists still find 5. "xx4" is taken as channel 4, so 15 - 8 = 7, and the
    // refused "cc0" leaves that 7.
    Case const cases[] = {
        {"render_608", "cc4", 0, "render_608_mask", 8},
        {"render_608", "", 0, "render_608_mask", 0},
        {"render_608", "cc1,cc3,", 0, "render_608_mask", 5},
        {"render_608", "cc5", 4, "render_608_mask", 5},
        {"render_608", "c1", 4, "render_608_mask", 5},
        {"render_608", "cc1,,cc2", 4, "render_608_mask", 5},
        {"render_608", "cc2,cc10", 4, "render_608_mask", 5},
        {"disable_cc_channels", "cc1,cc3", 0, "filterDataChannelsMask", 10},
        {"disable_cc_channels", "", 0, "filterDataChannelsMask", 15},
        {"disable_cc_channels", "xx4", 0, "filterDataChannelsMask", 7},
        {"disable_cc_channels", "cc0", 4, "filterDataChannelsMask", 7},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.list);
        // Cleared in each round, so that a text found below was set by this very call and not by
        // an earlier refusal.
        handle.last_error.clear();
        EXPECT_EQ(QZSetJobStr(&job, c.key, c.list), c.result);
        EXPECT_EQ(job.misc_params[c.member].asInt(), c.stored);
        if (c.result != 0) {
            // Searching backwards from position 0 can only match at the start, which makes this a
            // prefix test. The rest of the message is the refused item, checked in full below.
            EXPECT_EQ(last_error().rfind(std::string(c.key) + ": invalid caption channel specified: ", 0), 0u)
                << last_error();
        }
    }
    QZSetJobStr(&job, "render_608", "cc5");
    EXPECT_EQ(last_error(), "render_608: invalid caption channel specified: cc5");
    // Calls the list reader directly with a made-up key: the message carries whatever key it is
    // given, and names only the bad item "c", not the whole list.
    EXPECT_EQ(quarlo_test::error_text([] { quarlo::capi::get_cc_mask_for("k", "cc1,c"); }),
              "k: invalid caption channel specified: c");
}

TEST_F(QZSetJobStrTest, ToneMappingIsCheckedAndNormalised) {
    struct Case {
        char const* setting;
        char const* stored;  // null: refused
    };
    // Numbers are stored in a shortened form: 0.50 becomes 0.5, 1000.0 becomes 1000, and
    // 0.3333333333 keeps six digits. An empty setting and a curve name without options are
    // accepted. Names are case-sensitive, and an option needs a known name, one "=" and a value
    // that is a number to its last character, so "1x" is refused.
    Case const cases[] = {
        {"reinhard:param=0.50:desat=2", "reinhard:param=0.5:desat=2"},
        {"hable:peak=1000.0", "hable:peak=1000"},
        {"hable", "hable"},
        {"mobius:param=0.3333333333", "mobius:param=0.333333"},
        {"", ""},
        {"hable:peak", nullptr},
        {"hable:gain=1", nullptr},
        {"filmic", nullptr},
        {"hable:peak=x", nullptr},
        {"hable:peak=1x", nullptr},
        {"hable:peak=", nullptr},
        {"hable:peak=1=2", nullptr},
        {"Hable", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.setting);
        // A known value is put in before each call, so that a refusal can be shown to keep the old
        // setting and an accepted empty text to replace it.
        job.misc_params["csp_xform_tonemap"] = "before";
        handle.last_error.clear();
        clear();
        int const rc = QZSetJobStr(&job, "csp_xform_tonemap", c.setting);
        if (c.stored != nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(job.misc_params["csp_xform_tonemap"].asString(), c.stored);
        } else {
            EXPECT_EQ(rc, 4);
            EXPECT_EQ(job.misc_params["csp_xform_tonemap"].asString(), "before");
            EXPECT_EQ(last_error(), std::string("invalid tonemap parameters: ") + c.setting);
            EXPECT_TRUE(logged("parameter validation failed: "));
        }
    }
}

TEST_F(QZSetJobStrTest, KeysLandInTheirFieldsOrMiscMembers) {
    struct Case {
        char const* key;
        char const* member;  // misc member the value lands in
    };
    // Several keys are stored under another name than the caller uses: "profile" becomes
    // "cms_profile" and "render_teletext" becomes "render_teletext_pages". Whoever reads the misc
    // settings needs the member name, not the key.
    Case const misc_cases[] = {
        {"profile", "cms_profile"},         {"cc1_lang", "cms_cc1_lang"},
        {"cc2_desc", "cms_cc2_desc"},       {"cc4_lang", "cms_cc4_lang"},
        {"group", "cms_group"},             {"static_ip", "static_ip"},
        {"render_teletext", "render_teletext_pages"}, {"failover_id", "failover_id"},
        {"colorspace_transform", "colorspace_transform"}, {"colorspace", "colorspace"},
        {"color_range", "color_range"},     {"color_primaries", "color_primaries"},
        {"color_trc", "color_trc"},
    };
    for (auto const& c : misc_cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(QZSetJobStr(&job, c.key, "v1"), 0);
        EXPECT_EQ(job.misc_params[c.member].asString(), "v1");
    }
    // These four have fields of their own in the job record and do not go through the misc
    // settings.
    EXPECT_EQ(QZSetJobStr(&job, "securemedia", "sm-1"), 0);
    EXPECT_EQ(QZSetJobStr(&job, "overlayfont", "/fonts/a.ttf"), 0);
    EXPECT_EQ(QZSetJobStr(&job, "poster_file", "poster.jpg"), 0);
    EXPECT_EQ(QZSetJobStr(&job, "authPort", "65010"), 0);
    EXPECT_EQ(QZSetJobStr(&job, "authPort", "65011"), 0);  // replaced, released once
    EXPECT_STREQ(job.secure_media_id.get(), "sm-1");
    EXPECT_STREQ(job.overlay_font.get(), "/fonts/a.ttf");
    EXPECT_STREQ(job.poster_file.get(), "poster.jpg");
    EXPECT_STREQ(job.auth_port.get(), "65011");

    // Unknown keys, also those differing only in case: 4, logged, the
    // login's text left alone, nothing stored.
    Json::Value const before = job.misc_params;
    handle.last_error.set("earlier");
    for (char const* key : {"Profile", "nokey", "", "render608"}) {
        SCOPED_TRACE(key);
        clear();
        EXPECT_EQ(QZSetJobStr(&job, key, "v"), 4);
        EXPECT_TRUE(logged(std::string("ERROR: unrecognized parameter ") + key));
        EXPECT_EQ(last_error(), "earlier");
    }
    // Comparing the whole value with the copy taken before the loop also catches a member added
    // under an unexpected name.
    EXPECT_EQ(job.misc_params, before);
    // Null arguments.
    EXPECT_EQ(QZSetJobStr(&job, "profile", nullptr), 4);
    // A known key with a null value does replace the login's text, unlike the unknown keys above,
    // which are only logged.
    EXPECT_EQ(last_error(), "QZSetJobStr: a value is required for profile");
    EXPECT_EQ(QZSetJobStr(&job, nullptr, "v"), 4);
    EXPECT_EQ(QZSetJobStr(nullptr, "profile", "v"), 4);
    EXPECT_EQ(job.misc_params, before);
}

TEST_F(QZSetJobStrTest, FadeAndBugDocumentsAndTheDebugOverlay) {
    // Each accepted document is appended, so a second "fade" does not replace the first. The
    // comment inside this one shows that the reader accepts comments in the JSON.
    EXPECT_EQ(QZSetJobStr(&job, "fade", "{\"in\": 1000 /* ms */}"), 0);
    EXPECT_EQ(QZSetJobStr(&job, "fade", "{\"out\": 500}"), 0);
    EXPECT_EQ(QZSetJobStr(&job, "bug", "{\"image\": \"logo.png\"}"), 0);
    EXPECT_EQ(QZSetJobStr(&job, "fade", "{\"in\": "), 4);
    EXPECT_EQ(last_error(), "Invalid fade data format");
    EXPECT_EQ(QZSetJobStr(&job, "bug", "not json"), 4);
    EXPECT_EQ(last_error(), "Invalid bug data format");
    // Nested deeper than the reader allows: refused the same way.
    EXPECT_EQ(QZSetJobStr(&job, "fade", std::string(5000, '[').c_str()), 4);
    EXPECT_EQ(last_error(), "Invalid fade data format");
    // Must stop the test on a wrong count, because the elements are indexed next. Five fade and
    // bug calls were refused or accepted above without a refused one leaving an entry.
    ASSERT_EQ(job.fades.size(), 2u);
    EXPECT_EQ(job.fades[0]["in"].asInt(), 1000);
    EXPECT_EQ(job.fades[1]["out"].asInt(), 500);
    ASSERT_EQ(job.bugs.size(), 1u);
    EXPECT_EQ(job.bugs[0]["image"].asString(), "logo.png");

    EXPECT_EQ(QZSetJobStr(&job, "overlayString", "a,b"), 0);
    EXPECT_EQ(QZSetJobInt(&job, "enableDebugOverlay", 1), 0);
    EXPECT_EQ(QZSetJobInt(&job, "overlayfontsize", 24), 0);
    Json::Value expected(Json::objectValue);
    expected["a"] = 1;
    expected["b"] = 1;
    expected["filter"] = 1;
    expected["enabled"] = 1;
    expected["font_size"] = 24;
    // The three calls add to one object, and the list "a,b" turns into one member per name.
    // Comparing whole objects makes an extra member fail as well as a missing one.
    EXPECT_EQ(job.debug_overlay, expected);
    EXPECT_EQ(job_keys_misc_text(&job), "null\n");  // none of these are misc settings
}

class QZSetJobIntTest : public quarlo_test::LogCaptureTest {
protected:
    _QuarloHandle handle;
    _QuarloJob job{&handle};
};

TEST_F(QZSetJobIntTest, DeliveryProgressTimeoutRefusesNegativeSeconds) {
    EXPECT_EQ(QZSetJobInt(&job, "delivery_progress_timeout", -1), 4);
    EXPECT_EQ(std::string(handle.last_error.get() != nullptr ? handle.last_error.get() : ""),
              "delivery_progress_timeout: -1 is not a number of seconds (0 for no limit)");
    // Starts at 5 so that the 0 read back at the end must have been written by the successful
    // call; the read before it answers 4 because the refused -1 created no member.
    int out = 5;
    EXPECT_EQ(QZGetJobInt(&job, "delivery_progress_timeout", &out), 4) << "nothing stored";
    EXPECT_EQ(QZSetJobInt(&job, "delivery_progress_timeout", 0), 0);
    EXPECT_EQ(QZGetJobInt(&job, "delivery_progress_timeout", &out), 0);
    EXPECT_EQ(out, 0);
}

TEST_F(QZSetJobIntTest, KeysLandInTheirFieldsOrMiscMembers) {
    // Each of these is stored under its own key, which is why QZGetJobInt finds it again by the
    // same name. A key stored elsewhere, such as "failover_timeout", cannot be read back this way.
    char const* const misc_keys[] = {"livepreview_fps", "allowFutureTimecodes", "fudgeTimecodes",
                                     "force_timecode_continuity", "futureBreakExpirationAge", "dropExpiredBreaks",
                                     "live_event", "hwdec", "clut_resolution_log2", "color_specs_override",
                                     "dither", "dolby", "rollover_external_id", "delivery_progress_timeout"};
    for (char const* key : misc_keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(QZSetJobInt(&job, key, 7), 0);
        int out = 0;
        EXPECT_EQ(QZGetJobInt(&job, key, &out), 0);
        EXPECT_EQ(out, 7);
    }
    EXPECT_EQ(QZSetJobInt(&job, "encoder_threads", 4), 0);
    EXPECT_EQ(QZSetJobInt(&job, "amfEnabled", 1), 0);
    EXPECT_EQ(QZSetJobInt(&job, "disableCommands", 2), 0);
    EXPECT_EQ(QZSetJobInt(&job, "trimTimelineAdjust", 0), 0);
    EXPECT_EQ(QZSetJobInt(&job, "poster_ms", 12000), 0);
    EXPECT_EQ(QZSetJobInt(&job, "poster_width", 640), 0);
    EXPECT_EQ(QZSetJobInt(&job, "poster_height", 360), 0);
    EXPECT_EQ(QZSetJobInt(&job, "capture_delay", 250), 0);
    EXPECT_EQ(QZSetJobInt(&job, "noaudio", 1), 0);
    EXPECT_EQ(QZSetJobInt(&job, "useMTR", 3), 0);
    EXPECT_EQ(job.encoder_threads, 4);
    EXPECT_EQ(job.amf_enabled, 1);
    // Kept as a yes or no: the 2 given for "disableCommands" counts as true, and the 0 for
    // "trimTimelineAdjust" turns off a field that starts out true.
    EXPECT_TRUE(job.commands_disabled);
    EXPECT_FALSE(job.trim_timeline_adjust);
    EXPECT_EQ(job.poster_ms, 12000);
    EXPECT_EQ(job.poster_width, 640);
    EXPECT_EQ(job.poster_height, 360);
    EXPECT_EQ(job.capture_delay, 250);
    EXPECT_EQ(QZGetNoAudio(&job), 1);
    EXPECT_EQ(job.use_mtr, 3);

    // The last of "no708" and "no608" wins.
    EXPECT_EQ(QZSetJobInt(&job, "no708", 1), 0);
    EXPECT_EQ(QZSetJobInt(&job, "no608", 0), 0);
    EXPECT_EQ(job.suppress_608_708, 0);
    // Milliseconds become real seconds.
    EXPECT_EQ(QZSetJobInt(&job, "render_608_buffer_msec", 1500), 0);
    // 1500 / 1000 has to be worked out in real numbers; an integer division would store 1. The
    // member also drops the "_msec" of its key.
    EXPECT_DOUBLE_EQ(job.misc_params["render_608_buffer"].asDouble(), 1.5);
    // "dvs" marks the next audio track, whatever the value.
    QZSelectAudioTrack(&job, 0);
    QZSelectAudioTrack(&job, 1);
    EXPECT_EQ(QZSetJobInt(&job, "dvs", 0), 0);
    // Tracks 0 and 1 are selected, so the next one has index 2 and its bit is 1 << 2 = 4. The
    // value 0 given above did not prevent the mark.
    EXPECT_EQ(job.dvs_mask, 1u << 2);
}

TEST_F(QZSetJobIntTest, FailoverKeysBackupFlagAndUnknownKeys) {
    EXPECT_EQ(QZSetJobInt(&job, "failover_timeout", 30), 0);
    EXPECT_EQ(QZSetJobInt(&job, "failover_retries", 2), 0);
    // The two failover keys share one nested object, so setting the second must add to it and not
    // replace the first.
    EXPECT_EQ(job.misc_params["failover"]["timeout"].asInt(), 30);
    EXPECT_EQ(job.misc_params["failover"]["retries"].asInt(), 2);
    // An unlikely value that each refused read below must leave in place; the first successful
    // read is the first to change it.
    int out = -9;
    EXPECT_EQ(QZGetJobInt(&job, "failover_timeout", &out), 4);  // the member is "failover"
    EXPECT_EQ(out, -9);
    EXPECT_EQ(QZGetJobInt(&job, "failover", &out), 4);  // an object has no integer
    EXPECT_EQ(out, -9);

    // Zero is handled like an unknown key: 4, a log line and no member. A value of 5 is accepted
    // but stored as 1, so the member holds a flag and not the number given.
    EXPECT_EQ(QZSetJobInt(&job, "is_backup_dralox", 0), 4);
    EXPECT_TRUE(logged("ERROR: unrecognized parameter is_backup_dralox"));
    EXPECT_FALSE(job.misc_params.isMember("cms_backup"));
    EXPECT_EQ(QZSetJobInt(&job, "is_backup_dralox", 5), 0);
    EXPECT_EQ(job.misc_params["cms_backup"].asInt(), 1);

    handle.last_error.set("earlier");
    // Near misses: a wrong capital, a name that does not exist, and the beginning of the real key
    // "livepreview_fps". Keys have to match in full.
    for (char const* key : {"Encoder_threads", "unknown", "livepreview"}) {
        SCOPED_TRACE(key);
        clear();
        EXPECT_EQ(QZSetJobInt(&job, key, 1), 4);
        EXPECT_TRUE(logged(std::string("ERROR: unrecognized parameter ") + key));
    }
    EXPECT_STREQ(handle.last_error.get(), "earlier");
    EXPECT_EQ(QZSetJobInt(&job, nullptr, 1), 4);
    EXPECT_EQ(QZSetJobInt(nullptr, "dvs", 1), 4);

    // Reading back: integers, reals in range; texts and missing members 4.
    job.misc_params["text"] = "x";
    job.misc_params["mask"] = Json::UInt64(0xFFFFFFFFull);
    EXPECT_EQ(QZGetJobInt(&job, "text", &out), 4);
    EXPECT_EQ(QZGetJobInt(&job, "missing", &out), 4);
    EXPECT_EQ(out, -9);
    // Reading goes by member name: the value set through "is_backup_dralox" is found under
    // "cms_backup".
    EXPECT_EQ(QZGetJobInt(&job, "cms_backup", &out), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(QZGetJobInt(&job, "mask", &out), 0);
    // 4294967295 is above the largest int; it is accepted and comes back with the same 32 bits,
    // which as a signed number are -1.
    EXPECT_EQ(out, -1);
    EXPECT_EQ(QZGetJobInt(&job, "cms_backup", nullptr), 4);
    EXPECT_EQ(QZGetJobInt(nullptr, "cms_backup", &out), 4);

    // The misc settings as one line of JSON; a null callback is refused.
    EXPECT_EQ(job_keys_misc_text(&job),
              "{\"cms_backup\":1,\"failover\":{\"retries\":2,\"timeout\":30},\"mask\":4294967295,\"text\":\"x\"}\n");
    EXPECT_EQ(QZGetJobMiscParamsJson(&job, nullptr, nullptr), 4);
}

// A host with only the C header turns self-upgrades on and off; a text that
// is no public key is refused and leaves the key in force.
TEST_F(QZSetJobStrTest, UpgradeKeyIsAProcessSetting) {
    std::string const pem =
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAJoRltdAXHDL38DeyKlP/1QYdjLL+A4wESeShvUOMGmU=\n-----END PUBLIC KEY-----\n";
    // The key belongs to the process and not to the job, so one left over from another test would
    // spoil the checks below; the test stops here in that case.
    ASSERT_EQ(quarlo::upgrade_public_key(), "");
    EXPECT_EQ(QZSetJobStr(&job, "upgrade_public_key", pem.c_str()), 0);
    EXPECT_EQ(quarlo::upgrade_public_key(), pem);
    EXPECT_EQ(QZSetJobStr(&job, "upgrade_public_key", "not a key"), 4);
    EXPECT_EQ(last_error(), "The upgrade signing key is not a PEM public key");
    EXPECT_EQ(quarlo::upgrade_public_key(), pem);
    // An empty text removes the key, which also puts the process back to how the test found it.
    EXPECT_EQ(QZSetJobStr(&job, "upgrade_public_key", ""), 0);
    EXPECT_EQ(quarlo::upgrade_public_key(), "");
    EXPECT_TRUE(job.misc_params.isNull());
}

TEST_F(QZSetJobIntTest, DnsTimeoutActsAtOnceAndStoresNothing) {
    // The timeout is shared by the whole process, so the old value is kept here and put back at
    // the end for the tests that follow.
    long long const previous = VuskCurlPrivate::dns_timeout();
    EXPECT_EQ(QZSetJobInt(&job, "dnsTimeout", 3), 0);
    EXPECT_EQ(VuskCurlPrivate::dns_timeout(), 3);
    EXPECT_TRUE(job.misc_params.isNull());
    SetDNSTimeout(static_cast<long>(previous));
}

TEST(JobSettingsFuzzTest, SeedCorpusRunsCleanly) {
    quarlo_test::LogCapture quiet(4);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/api/job_settings_fuzz";
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function instead of a string.
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(job_settings_fuzz::run_one(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()), 0);
        ++files;
    }
    // An empty directory would let the loop pass without running a single input, so a minimum
    // number of files is required.
    EXPECT_GE(files, 10);
}

}  // namespace
