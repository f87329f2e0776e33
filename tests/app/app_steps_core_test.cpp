// The setup and broadcast screens' rules and the step header's geometry
// without a toolkit: quality labels, device lists and the settings handed on,
// the event clock, the health thresholds and their cadence, the ad-break
// entry, the banner's labels and the header's tabs.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "broadcast_status.h"
#include "json_text.h"
#include "event_setup_model.h"
#include "step_header_layout.h"

namespace {

using namespace camdralox;

TEST(EventSetupModel, QualityLabels) {
    // Levels 3 to 7 have a label. The neighbours 2 and 8 and a negative level check that anything
    // outside gives "-".
    struct {
        int level;
        char const* label;
    } const cases[] = {{3, "200 Kbps"}, {4, "400 Kbps"}, {5, "700 Kbps"}, {6, "1200 Kbps"},
                       {7, "2500 Kbps"}, {2, "-"},        {8, "-"},        {-1, "-"}};
    for (auto const& c : cases) EXPECT_EQ(quality_label(c.level), c.label) << c.level;
}

TEST(EventSetupModel, ItemsSettingsAndCompleteness) {
    SetupDeviceLists const lists = SetupDeviceLists::fromCaptureInfo(json_from_text(R"({
        "videoDevices": [
            {"name": "Plain cam", "id": "v0", "hasAudio": false, "settings": []},
            {"name": "Decklink", "id": "v1", "hasAudio": true, "settings": ["1080i50", "720p50"]},
            {"name": "One", "id": "v2", "hasAudio": false, "settings": ["1080p25"]},
            {"name": "No id", "settings": [3, "x"]},
            7],
        "audioDevices": [{"name": "Mic", "id": "a0"}, {"name": "Bad id", "id": 4}]})"));
    // An entry only has to be an object to be kept: the one without an id stays and takes up index
    // 3, which the selection below relies on.
    ASSERT_EQ(lists.video.size(), 4u);  // the number entry is left out
    ASSERT_EQ(lists.audio.size(), 2u);
    // Inside the settings the number 3 is dropped, so "x" moves up to index 0.
    EXPECT_EQ(lists.video[3].settings, std::vector<std::string>{"x"});

    // No video device: no settings; a device without settings: one "Default".
    EXPECT_EQ(setting_item_count(lists, -1), 0);
    EXPECT_EQ(setting_item_count(lists, 9), 0);
    EXPECT_EQ(setting_item_count(lists, 0), 1);
    // The one row of a device without settings has no setting text behind it, so the item text is
    // empty.
    EXPECT_EQ(setting_item_text(lists, 0, 0), "");
    EXPECT_EQ(setting_item_count(lists, 1), 2);
    EXPECT_EQ(setting_item_text(lists, 1, 1), "720p50");
    EXPECT_EQ(setting_item_count(lists, 2), 1);

    // Nothing selected: null markers, setting 0, not complete.
    SetupSelection sel;
    Json::Value s = capture_settings(lists, sel);
    EXPECT_TRUE(s["videoDevice"].isNull());
    EXPECT_TRUE(s["audioDevice"].isNull());
    EXPECT_EQ(s["videoSetting"], 0);
    // A fresh selection already carries a quality level, so only the devices keep it from being
    // complete.
    EXPECT_EQ(s["videoQuality"], kDefaultQualityLevel);
    EXPECT_FALSE(setup_selection_complete(lists, sel));

    // The values are video device, video setting, audio device and quality, in that order. Both
    // devices and the setting are indexes into the lists; the quality is the level itself.
    sel = {1, 1, 0, 6};
    s = capture_settings(lists, sel);
    EXPECT_EQ(s["videoDevice"], "v1");
    EXPECT_EQ(s["videoSetting"], 1);
    EXPECT_EQ(s["audioDevice"], "a0");
    EXPECT_EQ(s["videoQuality"], 6);
    EXPECT_TRUE(setup_selection_complete(lists, sel));

    // Entries without a text id hand on the null marker but count as chosen;
    // an index beyond a list that became shorter is no choice.
    sel = {3, 0, 1, 5};
    s = capture_settings(lists, sel);
    EXPECT_TRUE(s["videoDevice"].isNull());
    // Audio entry 1 has the number 4 as its id. It is not turned into a text, so the marker is
    // null as for a missing id.
    EXPECT_TRUE(s["audioDevice"].isNull());
    EXPECT_TRUE(setup_selection_complete(lists, sel));
    sel = {0, 1, 0, 5};  // "Plain cam" has only "Default" (index 0)
    // Setting 1 does not exist for this device. It is handed on as 0, but the selection still
    // counts as incomplete, so the two results have to be read together.
    EXPECT_EQ(capture_settings(lists, sel)["videoSetting"], 0);
    EXPECT_FALSE(setup_selection_complete(lists, sel));
    sel = {1, 0, 5, 5};
    EXPECT_TRUE(capture_settings(lists, sel)["audioDevice"].isNull());
    EXPECT_FALSE(setup_selection_complete(lists, sel));

    // Anything but a dictionary gives empty lists.
    for (char const* text : {"null", "[]", "\"x\"", R"({"videoDevices": {"a": 1}, "audioDevices": 3})"}) {
        // The last text is a dictionary whose members have the wrong types, which must end the
        // same way as no dictionary at all.
        SetupDeviceLists const none = SetupDeviceLists::fromCaptureInfo(json_from_text(text));
        EXPECT_TRUE(none.video.empty() && none.audio.empty()) << text;
    }
}

TEST(EventSetupModel, ChoicesFollowTheirDeviceById) {
    // Positions can shift when devices come and go, so a choice is remembered by id and looked up
    // again in the new list.
    std::vector<SetupDevice> list(3);
    list[0].id = "pulse:a";
    list[2].id = "alsa:hw:1,0";  // list[1] has no id
    EXPECT_EQ(setup_device_index(list, Json::Value("alsa:hw:1,0")), 2);
    EXPECT_EQ(setup_device_index(list, Json::Value("pulse:gone")), -1);
    // A null id must find nothing. Were it matched against list[1], which has no id either, a
    // device nobody chose would be selected.
    EXPECT_EQ(setup_device_index(list, Json::Value()), -1);
    EXPECT_EQ(setup_device_id(list, 0), Json::Value("pulse:a"));
    // A device without an id and an index outside the list both give null, which the lookup above
    // turns back into -1.
    EXPECT_TRUE(setup_device_id(list, 1).isNull());
    EXPECT_TRUE(setup_device_id(list, 3).isNull());
    EXPECT_TRUE(setup_device_id(list, -1).isNull());
}

TEST(BroadcastStatus, EventClock) {
    // The clock wraps after a day: 90000 - 86400 = 3600 shows as one hour, and 360000 seconds are
    // 100 hours, which leave 4. Negative figures show as zero.
    struct {
        int64_t seconds;
        char const* text;
    } const cases[] = {{0, "00:00:00"},        {59, "00:00:59"},          {3725, "01:02:05"},
                       {86399, "23:59:59"},    {86400, "00:00:00"},       {90000, "01:00:00"},
                       {-5, "00:00:00"},       {360000, "04:00:00"}};
    for (auto const& c : cases) EXPECT_EQ(event_clock_text(c.seconds), c.text) << c.seconds;
    // Fractions are dropped, figures beyond 64 bits saturate.
    EXPECT_EQ(*BroadcastFigures::fromInfo(broadcast_status_info(3725.9, 0, 0, 0)).secondsCaptured, 3725);
    EXPECT_EQ(*BroadcastFigures::fromInfo(broadcast_status_info(1e300, 0, 0, 0)).secondsCaptured,
              std::numeric_limits<int64_t>::max());
    // Even the largest figure has to fit the fixed form of eight characters.
    EXPECT_EQ(event_clock_text(std::numeric_limits<int64_t>::max()).size(), 8u);
}

TEST(BroadcastStatus, HealthThresholds) {
    // The lag is the first figure minus the second. Below 15 is good, from 15 to 29 a warning, and
    // 30 is already bad; a negative lag is good.
    struct {
        int64_t lag;
        int health;
    } const lags[] = {{-100, kHealthGood}, {14, kHealthGood}, {15, kHealthWarning}, {29, kHealthWarning},
                      {30, kHealthBad}};
    for (auto const& c : lags) EXPECT_EQ(internet_health(100 + c.lag, 100), c.health) << c.lag;
    // A plain subtraction of these figures would overflow 64 bits and could change sign. The
    // result has to stay on the side the true difference lies on.
    EXPECT_EQ(internet_health(std::numeric_limits<int64_t>::max(), -5), kHealthBad);
    EXPECT_EQ(internet_health(std::numeric_limits<int64_t>::min(), 5), kHealthGood);
    // Here the upper limit still belongs to the warning: 75 warns and only 76 is bad, whereas the
    // lag turns bad at 30 itself.
    struct {
        int64_t q;
        int health;
    } const loads[] = {{0, kHealthGood}, {49, kHealthGood}, {50, kHealthWarning}, {75, kHealthWarning},
                       {76, kHealthBad}};
    for (auto const& c : loads) EXPECT_EQ(computer_health(c.q), c.health) << c.q;
    EXPECT_STREQ(health_image_name(kHealthGood), "status_good.png");
    EXPECT_STREQ(health_image_name(kHealthBad), "status_bad.png");
    EXPECT_STREQ(health_image_name(kHealthWarning), "status_warn.png");
    // An unknown health value gives a null pointer, not one of the three images.
    EXPECT_EQ(health_image_name(3), nullptr);
}

TEST(BroadcastStatus, IndicatorsChangeOnlyAtEveryTenthUpdate) {
    BroadcastMonitor m;
    // The arguments are the seconds, the two figures whose difference is the lag, and the
    // computer's load. This gives a lag of 100 and a load of 90, both bad.
    Json::Value const bad = broadcast_status_info(10, 100, 0, 90);
    Json::Value const good = broadcast_status_info(11, 10, 10, 10);
    for (int i = 1; i <= 9; ++i) {
        BroadcastUpdate const u = m.update(bad);
        // The timer text comes with every one of these updates, while the two indicators stay
        // unset until the tenth.
        EXPECT_EQ(u.timerText, std::optional<std::string>("00:00:10"));
        EXPECT_FALSE(u.internetHealth || u.computerHealth) << i;
    }
    // Only the figures of the tenth update are judged. The nine bad ones before it leave no trace.
    BroadcastUpdate u = m.update(good);  // the tenth: good wins
    EXPECT_EQ(u.internetHealth, std::optional<int>(kHealthGood));
    EXPECT_EQ(u.computerHealth, std::optional<int>(kHealthGood));
    // Updates without "secondsCaptured" count but change nothing.
    for (int i = 11; i <= 19; ++i) EXPECT_FALSE(m.update(Json::Value(Json::objectValue)).timerText);
    // This is the twentieth call. The lag is 20 - 5 = 15 and the load 60, both in the warning
    // range.
    u = m.update(broadcast_status_info(12, 20, 5, 60));
    EXPECT_EQ(m.updateCalls(), 20);
    EXPECT_EQ(u.internetHealth, std::optional<int>(kHealthWarning));
    EXPECT_EQ(u.computerHealth, std::optional<int>(kHealthWarning));
    // A missing figure counts as 0; a tenth update without seconds checks nothing.
    m.reset();
    for (int i = 1; i < 10; ++i) m.update(Json::Value());
    // The tenth call had no seconds, so its check is lost and not made up for by the next update:
    // ten more calls are needed.
    EXPECT_FALSE(m.update(Json::Value()).internetHealth);
    Json::Value partial;
    partial["secondsCaptured"] = 1;
    // With the other figure absent the lag is 40 - 0 = 40, which is beyond the limit of 30.
    partial["written"] = 40;
    for (int i = 11; i < 20; ++i) m.update(partial);
    EXPECT_EQ(m.update(partial).internetHealth, std::optional<int>(kHealthBad));
}

TEST(BroadcastStatus, StoppedDeviceKeepsTheComputerBadUntilReset) {
    BroadcastMonitor m;
    Json::Value const good = broadcast_status_info(11, 10, 10, 10);
    EXPECT_EQ(m.stoppedDevicesText(), "");
    // The repeated name must appear only once, and the names keep the order in which the devices
    // first stopped.
    m.deviceStopped("USB Mic");
    m.deviceStopped("Cam");
    m.deviceStopped("USB Mic");
    EXPECT_EQ(m.stoppedDevicesText(), "Capture stopped: USB Mic, Cam");
    // Two rounds show that a check does not use up the stopped state: the second one is bad again
    // although all figures are good.
    for (int round = 0; round < 2; ++round) {
        for (int i = 1; i < 10; ++i) m.update(good);
        BroadcastUpdate const u = m.update(good);
        EXPECT_EQ(u.computerHealth, std::optional<int>(kHealthBad));
        EXPECT_EQ(u.internetHealth, std::optional<int>(kHealthGood));
    }
    m.reset();
    EXPECT_EQ(m.stoppedDevicesText(), "");
    // After the reset the same good figures must bring a good result, so the mark went together
    // with the text.
    for (int i = 1; i < 10; ++i) m.update(good);
    EXPECT_EQ(m.update(good).computerHealth, std::optional<int>(kHealthGood));
}

TEST(BroadcastStatus, FramesDroppedSinceTheLastCheckMakeTheComputerBad) {
    BroadcastMonitor m;
    // The other figures are good throughout, so only the dropped frames can turn the computer bad.
    auto const withDrops = [](int64_t dropped) {
        Json::Value v = broadcast_status_info(11, 10, 10, 10);
        v["dropped"] = Json::Int64(dropped);
        return v;
    };
    // These are running totals, judged by their growth since the previous check: 0 to 3 is bad, 3
    // to 3 good, 3 to 9 bad, 9 to 9 good.
    int64_t const drops[] = {0, 3, 3, 9, 9};
    int const health[] = {kHealthGood, kHealthBad, kHealthGood, kHealthBad, kHealthGood};
    for (int check = 0; check < 5; ++check) {
        for (int i = 1; i < 10; ++i) m.update(withDrops(drops[check]));
        EXPECT_EQ(m.update(withDrops(drops[check])).computerHealth, std::optional<int>(health[check])) << check;
    }
    // A new event counts from 0 again.
    m.reset();
    // 2 is less than the 9 counted before the reset. It is bad only because the comparison starts
    // from 0 again.
    for (int i = 1; i < 10; ++i) m.update(withDrops(2));
    EXPECT_EQ(m.update(withDrops(2)).computerHealth, std::optional<int>(kHealthBad));
}

TEST(BroadcastStatus, AdDurationEntry) {
    // Everything but ASCII digits is removed, including both bytes of a two-byte character. A
    // seconds field turns values above 59 into "59", even when the number is too long for an
    // integer, but leaves "007" as typed. The other field has no upper limit.
    struct {
        char const* typed;
        bool seconds;
        char const* shown;
    } const cases[] = {{"1a2", false, "12"}, {"75", true, "59"},   {"60", true, "59"},  {"59", true, "59"},
                       {"007", true, "007"}, {"", true, ""},       {"abc", false, ""},  {"9999", false, "9999"},
                       {"-3", true, "3"},    {"99999999999999999999999", true, "59"}, {"1 2\xC2\xBD", false, "12"}};
    for (auto const& c : cases) EXPECT_EQ(ad_duration_field_text(c.typed, c.seconds), c.shown) << c.typed;
    // Minutes come first: 2 * 60 + 30 = 150. An empty field counts as 0, and a sum too large for
    // 64 bits stays at the maximum.
    EXPECT_EQ(ad_duration_seconds("2", "30"), 150);
    EXPECT_EQ(ad_duration_seconds("0", ""), 0);
    EXPECT_EQ(ad_duration_seconds("", "45"), 45);
    EXPECT_EQ(ad_duration_seconds("", ""), 0);
    EXPECT_EQ(ad_duration_seconds("99999999999999999999", "5"), std::numeric_limits<int64_t>::max());

    // Random bytes typed in: digits only, at most as long as the input.
    std::mt19937 rng(91);
    for (int i = 0; i < 500; ++i) {
        std::string typed(rng() % 40, '\0');
        // Any byte value can occur, null bytes and bytes above 127 included, so the length must
        // come from the string and not from a terminator.
        for (char& c : typed) c = static_cast<char>(rng());
        std::string const shown = ad_duration_field_text(typed, i % 2 == 1);
        // Holds for the capped case too: a value above 59 has at least two digits, so "59" is
        // never longer than what was typed.
        EXPECT_LE(shown.size(), typed.size());
        for (char c : shown) ASSERT_TRUE(c >= '0' && c <= '9');
        (void)ad_duration_seconds(shown, shown);
    }
}

TEST(BroadcastStatus, BannerLabelsSitCentredSideBySide) {
    BannerLabelFrames const f = banner_label_frames(300, 100, 60);
    // Each label gets 5 more than its text: 100 becomes 105 and 60 becomes 65.
    EXPECT_DOUBLE_EQ(f.adBreakWidth, 105);
    EXPECT_DOUBLE_EQ(f.timerWidth, 65);
    // The two labels and the gap between them take 175, so the group starts at 62.5. The timer
    // then starts at 172.5 and ends at 237.5, which leaves 62.5 on the right as well.
    EXPECT_DOUBLE_EQ(f.adBreakX, (300 - (5 + 105 + 65)) * 0.5);
    EXPECT_DOUBLE_EQ(f.timerX - (f.adBreakX + f.adBreakWidth), kLabelPadding);
    EXPECT_DOUBLE_EQ(300 - (f.timerX + f.timerWidth), f.adBreakX);
}

TEST(StepHeaderLayout, TabsPlacesClicksAndUserName) {
    StepViewFrames const f = step_view_frames(80);
    // The text width of 80 gets a piece of 30 on either side, 140 in all. The label starts after
    // the left piece and is 5 wider than its text, so it reaches 5 into the right one.
    EXPECT_EQ(f.view, (ScreenRect{0, 0, 140, 30}));
    EXPECT_EQ(f.leftAndCenter, (ScreenRect{0, 0, 110, 30}));
    EXPECT_EQ(f.right, (ScreenRect{110, 0, 30, 30}));
    EXPECT_EQ(f.label, (ScreenRect{30, 0, 85, 30}));

    EXPECT_EQ(step_positions({}), std::vector<double>{});
    // Each tab overlaps the one before by 20: 140 - 20 = 120, then 120 + 100 - 20 = 200. The last
    // width affects no position.
    EXPECT_EQ(step_positions({140, 100, 120}), (std::vector<double>{0, 120, 200}));

    using B = std::vector<bool>;
    // Only steps before the current one can be clicked, so step 2 opens 0 and 1 and step 0 opens
    // nothing. With the last argument false no step can be clicked.
    EXPECT_EQ(clickable_steps(3, 2, true), (B{true, true, false}));
    EXPECT_EQ(clickable_steps(3, 1, true), (B{true, false, false}));
    EXPECT_EQ(clickable_steps(3, 0, true), (B{false, false, false}));
    EXPECT_EQ(clickable_steps(3, 2, false), (B{false, false, false}));
    // The name ends 10 before the right edge: 640 - 90 - 10 = 540.
    EXPECT_EQ(header_user_x(640, 90), 540);
}

}  // namespace
