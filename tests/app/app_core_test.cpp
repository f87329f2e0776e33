// The event model's conversions, the colour helper and the remember-me
// rule with its secret-store errors.
#include "app_common.h"
#include "app_core_fakes.h"
#include "app_log.h"
#include "input_clock.h"
#include "json_text.h"
#include "service_reply.h"

namespace {

using camdralox::AppCommon;
using camdralox::QZEvent;

TEST(AppCommon, ColorFromHexString) {
    auto plain = AppCommon::colorFromHexString("FF8000");
    auto hashed = AppCommon::colorFromHexString("#ff8000");
    ASSERT_TRUE(plain && hashed);
    // Neither the letter case nor a leading # changes the colour.
    EXPECT_EQ(*plain, *hashed);
    EXPECT_DOUBLE_EQ(plain->red, 1.0);
    // The middle pair 80 is 128 in decimal, so green is 128/255, about 0.502. Alpha is 1 although
    // the text gives none.
    EXPECT_DOUBLE_EQ(plain->green, 128 / 255.0);
    EXPECT_DOUBLE_EQ(plain->blue, 0.0);
    EXPECT_DOUBLE_EQ(plain->alpha, 1.0);
    // Every # is dropped wherever it stands, which leaves the six digits 0000ff.
    EXPECT_TRUE(AppCommon::colorFromHexString("##00#00ff#"));
    // Exactly six hex digits must remain once each # is gone: "#12345" has six characters but five
    // digits, and "GG0000" has the length but not the digits.
    for (char const* bad : {"12345", "#12345", "", "1234567", "GG0000", "#"}) {
        EXPECT_FALSE(AppCommon::colorFromHexString(bad)) << bad;
    }
    EXPECT_FALSE(AppCommon::colorFromHexString(nullptr));
}

TEST(ServiceReply, FailuresInTheServicesWords) {
    std::string const longText(300, 'x');
    // Two-byte characters: the cut falls between them.
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "\u00e9";
    // An empty failure means the reply counts as a success. Null, false and zero in error all do,
    // even when a msg is present.
    struct Case {
        Json::Value reply;
        std::string failure;
    } const cases[] = {
        {json_from_text(R"({"events": []})"), ""},
        {json_from_text(R"({"error": null})"), ""},
        {json_from_text(R"({"error": false})"), ""},
        {json_from_text(R"({"error": 0})"), ""},
        {json_from_text(R"({"error": 0.0, "msg": "fine"})"), ""},
        {json_from_text(R"({"error": 1, "msg": "Event is not live"})"), "Event is not live"},
        {json_from_text(R"({"error": "bad", "message": "Unknown event"})"), "Unknown event"},
        {json_from_text(R"({"error": 7, "msg": ""})"), "error 7"},
        {json_from_text(R"({"error": {"code": 5}})"), "error {\"code\":5}"},
        {json_from_text(R"({"error": 2, "msg": ")" + longText + R"("})"), std::string(200, 'x') + "..."},
        {json_from_text(R"({"error": 2, "msg": ")" + accents + R"("})"), accents.substr(0, 200) + "..."},
        {Json::Value("text"), "no usable reply"},
        {Json::Value(), "no usable reply"},
    };
    for (auto const& c : cases) EXPECT_EQ(camdralox::service_reply_failure(c.reply), c.failure) << c.reply.toStyledString();
    // A full stop is added between the parts only if the first lacks closing punctuation. When
    // either part is empty the other comes back unchanged, so "Upload failed" gains no stop.
    EXPECT_EQ(camdralox::join_sentences("Upload failed", "Not ended."), "Upload failed. Not ended.");
    EXPECT_EQ(camdralox::join_sentences("Upload failed!", "Not ended."), "Upload failed! Not ended.");
    EXPECT_EQ(camdralox::join_sentences("", "Not ended."), "Not ended.");
    EXPECT_EQ(camdralox::join_sentences("Upload failed", ""), "Upload failed");
}

TEST(QZEvent, FieldsAndConversions) {
    Json::Value e;
    e["id"] = "ev";
    e["desc"] = "A title";
    e["state"] = "live";
    // A millisecond time this large overflows 32 bits, and a float near it moves in steps of
    // 131072, so the check needs a double all the way through.
    e["started"] = 1700000000123.0;
    e["expected_start"] = 5;
    e["ray_count"] = 3;
    // A fraction is cut, not rounded: 4.9 becomes 4.
    e["profile_rays"] = 4.9;
    e["stalled"] = true;
    // An explicit null is accepted for an optional field and reads as 0, as if the key were
    // absent.
    e["duration"] = Json::Value();
    auto ev = QZEvent::fromJson(e);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->eventID, "ev");
    EXPECT_EQ(ev->eventTitle, "A title");
    EXPECT_EQ(ev->eventStatus, "live");
    EXPECT_DOUBLE_EQ(ev->eventStarted, 1700000000123.0);
    EXPECT_DOUBLE_EQ(ev->eventExpectedStart, 5);
    EXPECT_EQ(ev->rayCount, 3);
    EXPECT_EQ(ev->profileRays, 4);
    EXPECT_TRUE(ev->stalled);
    EXPECT_EQ(ev->eventDuration, 0.0f);

    Json::Value minimal;
    minimal["id"] = "m";
    // An empty title is valid; the required fields must be present and be strings, but this one
    // may be blank.
    minimal["desc"] = "";
    minimal["state"] = "pre";
    auto m = QZEvent::fromJson(minimal);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->eventStarted, 0);
    EXPECT_EQ(m->rayCount, 0);
    EXPECT_FALSE(m->stalled);

    for (char const* key : {"id", "desc", "state"}) {
        Json::Value bad = minimal;
        // Each required key is tried twice, first missing and then holding a number, and either
        // way the whole event is refused.
        bad.removeMember(key);
        EXPECT_FALSE(QZEvent::fromJson(bad)) << key;
        bad[key] = 1;
        EXPECT_FALSE(QZEvent::fromJson(bad)) << key;
    }
    for (char const* key : {"started", "expected_start", "ray_count", "profile_rays", "stalled", "duration"}) {
        // Optional fields may be absent but not of the wrong kind: the string "1" is not parsed as
        // a number, and one bad field rejects the event.
        for (Json::Value v : {Json::Value("1"), Json::Value(Json::arrayValue), Json::Value(Json::objectValue)}) {
            Json::Value bad = minimal;
            bad[key] = v;
            EXPECT_FALSE(QZEvent::fromJson(bad)) << key;
        }
    }
    EXPECT_FALSE(QZEvent::fromJson(Json::Value(Json::arrayValue)));
}

using RememberRig = apptest::CoreRig;

TEST(RememberMe, StorageRule) {
    RememberRig r;
    apptest::remember_me_cases(r);
    // The second save with a password updated the one item.
    EXPECT_EQ(r.secrets->updates, 1);
}

TEST(RememberMe, SecretStoreErrorsAlertAndKeepThePreferences) {
    using namespace camdralox;
    // existing chooses between the ADDING and UPDATING messages, and remember between saving and
    // clearing.
    struct Case {
        char const* failOn;
        bool existing, remember;
        char const* message;
    } const cases[] = {
        {"store", false, true, "Keychain Error ADDING password: status 7"},
        {"store", true, true, "Keychain Error UPDATING existing password: status 7"},
        {"remove", true, false, "Error CLEARING keychain entry: status 7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        RememberRig r;
        // Written straight into the map, so the setup does not pass through store and leaves
        // updates at 0.
        if (c.existing) r.secrets->items[kAppName] = "old-secret";
        // An earlier value shows what happened to the preference: "op" means it was replaced,
        // empty that it was removed, "before" that it was not touched.
        r.defaults->set(kPrefsUsername, "before");
        r.secrets->failOn = c.failOn;
        r.app.rememberMeClickedWithParameters({"op", "typed-secret", "cam", c.remember});
        ASSERT_EQ(r.alerts.size(), 1u);
        EXPECT_EQ(r.alerts[0].first, "Keychain Error");
        EXPECT_EQ(r.alerts[0].second, c.message);
        // The secret's failure does not hold back the preferences. A failed save still writes the
        // new name, and a failed removal still clears the old one, for which string gives "".
        EXPECT_EQ(r.defaults->string(kPrefsUsername), c.remember ? "op" : "");
        for (auto const& line : r.logged) {
            // Both the old and the typed password contain this word, so one search shows that
            // neither was written to the log.
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        }
        if (c.existing) {
            EXPECT_EQ(r.secrets->items[kAppName], "old-secret");
        }
    }
    // No store at all: lookups give nothing, changes alert.
    RememberRig r;
    QuarloKeychain::setStore(nullptr);
    EXPECT_FALSE(QuarloKeychain::GetPassword(kAppName));
    EXPECT_FALSE(QuarloKeychain::SavePassword(kAppName, "x"));
    // The one alert comes from SavePassword; the lookup before it found no store and stayed
    // silent.
    EXPECT_EQ(r.alerts.size(), 1u);
}

// A click is dated by the window system's own stamp, through the smallest
// delay seen between a stamp and its handling; anything it cannot date is
// taken as made when handled.
TEST(InputClock, DatesAClickByItsOwnStamp) {
    camdralox::InputClock clock;
    EXPECT_EQ(clock.madeAt(5000, 100000), 100000) << "no offset known yet";
    // Stamps 1000 ms behind the clock, handled at once or 30 ms late.
    clock.sawWindowSystemEvent(1000, 2030, false);
    // The first event gives a delta of 1030 and this one 1000; the smaller is kept, since a larger
    // delta includes time spent waiting.
    clock.sawWindowSystemEvent(1200, 2200, false);
    clock.sawWindowSystemEvent(4000, 5000, true);
    // A click made at 5000 and handled 4 s later, while the window was busy.
    clock.sawWindowSystemEvent(5000, 10000, true);
    // The late event's own delta of 5000 does not replace 1000, so the click is dated 5000 + 1000
    // = 6000, not 10000.
    EXPECT_EQ(clock.madeAt(5000, 10000), 6000);
    EXPECT_EQ(clock.madeAt(4000, 10000), 5000);
    // A stamp the window system did not give (made by the program or a
    // test), one beyond reach, one of no 32-bit clock: now.
    EXPECT_EQ(clock.madeAt(4500, 10000), 10000);
    // With the delta of 1000 this stamp would date to 1010, almost 199 seconds before it was
    // handled, so the handling time is used instead.
    clock.sawWindowSystemEvent(10, 200000, true);
    EXPECT_EQ(clock.madeAt(10, 200000), 200000);
    EXPECT_EQ(clock.madeAt(uint64_t(1) << 40, 10000), 10000);
    // The window system's clock wrapped: its offset is learned anew.
    camdralox::InputClock wrapped;
    wrapped.sawWindowSystemEvent(UINT32_MAX - 100, 5000, true);
    // From 100 below the 32-bit maximum to 400 is a step of 501 ms across the wrap. The old offset
    // is hugely negative and no longer fits; the new one is 5600 - 400 = 5200.
    wrapped.sawWindowSystemEvent(400, 5600, true);
    EXPECT_EQ(wrapped.madeAt(400, 5600), 5600);
    wrapped.sawWindowSystemEvent(500, 5700, true);
    // Handled at 5700 but dated 400 + 5200 = 5600. This shows the new offset at work, which the
    // check above could not, as falling back to the handling time would also have given 5600
    // there.
    EXPECT_EQ(wrapped.madeAt(400, 5700), 5600);
}

}  // namespace
