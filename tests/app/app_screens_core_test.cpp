// The step screens' logic without a toolkit: the level meter's bars, the
// event list's merge and texts, the login form's rules and the controls'
// geometry.
#include <json/reader.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "app_core_fakes.h"
#include "audio_level_meter.h"
#include "event_list_model.h"
#include "login_form.h"
#include "qz_controls_geometry.h"

namespace {

using namespace camdralox;

// The expected counts agree with the level times 22 rounded down: 0.8 gives 17.6 and lights 17
// bars, 0.82 gives 18.04 and lights 18. Levels above 1 and infinity fill the column, negative
// levels and NaN light nothing.
TEST(AudioLevelMeter, LevelsLightBarsInTheirColours) {
    struct Case {
        float level;
        int lit;
    } const cases[] = {{0.0f, 0},  {0.05f, 1},  {0.5f, 11}, {0.8f, 17},  {0.82f, 18},
                       {0.91f, 20}, {0.955f, 21}, {1.0f, 22}, {3.5f, 22}, {-0.4f, 0},
                       {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 22}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(meter_lit_count(c.level), c.lit);
        // A fresh state for each case, so no bar lit by an earlier level can carry over. The
        // second channel is fed 0.0, which must leave the right column idle whatever the left one
        // shows.
        MeterState state;
        ASSERT_TRUE(state.update({c.level, 0.0f}));
        for (int i = 0; i < kMeterBarCount; ++i) {
            // A lit bar's colour depends on its position, not on the level: bars 0 to 16 are Good,
            // 17 to 19 Warn, 20 and up Bad. So 0.91 with 20 lit bars ends in Warn, and 0.955 is
            // the first level in the table to show a Bad bar.
            MeterBarColor const expected = i >= c.lit ? MeterBarColor::Idle
                                           : i < 17   ? MeterBarColor::Good
                                           : i < 20   ? MeterBarColor::Warn
                                                      : MeterBarColor::Bad;
            EXPECT_EQ(state.left[static_cast<size_t>(i)], expected) << "bar " << i;
            EXPECT_EQ(state.right[static_cast<size_t>(i)], MeterBarColor::Idle) << "bar " << i;
        }
    }
    // The first argument is the bar's index, the second the number of lit bars. Bar 17 is the last
    // one lit when 18 are.
    EXPECT_EQ(meter_bar_color(17, 18), MeterBarColor::Warn);
    EXPECT_EQ(meter_bar_color(20, 21), MeterBarColor::Bad);
    EXPECT_EQ(meter_bar_color(16, 18), MeterBarColor::Good);

    // The loop above compares only enum values, so the actual colours are pinned here.
    EXPECT_EQ(meter_color_value(MeterBarColor::Good), *AppCommon::colorFromHexString("8AB236"));
    EXPECT_EQ(meter_color_value(MeterBarColor::Warn), *AppCommon::colorFromHexString("F7C709"));
    EXPECT_EQ(meter_color_value(MeterBarColor::Bad), *AppCommon::colorFromHexString("E21C00"));
}

TEST(AudioLevelMeter, LevelListsOfAnyLength) {
    MeterState state;
    ASSERT_TRUE(state.update({1.0f, 0.5f, 0.9f}));  // a third level is not shown
    // Bar 21 is the topmost index and is lit only at full level. On the right 0.5 lights 11 bars,
    // so index 10 is the last lit and 11 the first idle one.
    EXPECT_EQ(state.left[21], MeterBarColor::Bad);
    EXPECT_EQ(state.right[10], MeterBarColor::Good);
    EXPECT_EQ(state.right[11], MeterBarColor::Idle);
    // The copy lets the refused update be compared bar by bar: an empty list returns false and
    // leaves the last picture standing instead of clearing it.
    MeterState const before = state;
    EXPECT_FALSE(state.update({}));  // an empty list colours nothing
    EXPECT_EQ(state.left, before.left);
    EXPECT_EQ(state.right, before.right);
    ASSERT_TRUE(state.update({0.5f}));  // one channel: the right column idles
    EXPECT_EQ(state.left[10], MeterBarColor::Good);
    // The first update lit this column up to bar 10, so the check proves that a missing channel is
    // cleared and neither kept nor copied from the left.
    for (auto c : state.right) EXPECT_EQ(c, MeterBarColor::Idle);
}

TEST(AudioLevelMeter, BarFrames) {
    MeterBarFrames const f = meter_bar_frames(40, 200);
    EXPECT_EQ(f.left[0], (MeterRect{2, 2, 14, 7}));
    EXPECT_EQ(f.right[0], (MeterRect{18, 2, 14, 7}));
    // With a pitch of 9 the last bar starts at 2 + 21 * 9 = 191 and ends at 198, which leaves the
    // same margin of 2 below it as above the first bar.
    EXPECT_EQ(f.left[21], (MeterRect{2, 191, 14, 7}));
    EXPECT_EQ(f.right[21], (MeterRect{18, 191, 14, 7}));
    for (int n = 1; n < kMeterBarCount; ++n) {
        // The pitch is the bar height of 7 plus a gap of 2, equal between all neighbours.
        EXPECT_DOUBLE_EQ(f.left[static_cast<size_t>(n)].y - f.left[static_cast<size_t>(n - 1)].y, 9.0);
    }
    // Too small for bars: nothing has a size, nothing is negative.
    for (auto [w, h] : {std::pair{0.0, 0.0}, std::pair{10.0, 200.0}, std::pair{40.0, 40.0}}) {
        // The second size is too narrow and the third too low: 22 bars with gaps of 2 do not fit
        // into a height of 40. The sampled bar must then be the zero rectangle.
        MeterBarFrames const empty = meter_bar_frames(w, h);
        EXPECT_EQ(empty.left[5], MeterRect{}) << w << "x" << h;
    }
}

// The defaults matter to the merge test, which checks that a row keeps "T" and "pre" when a later
// reply carries other texts for the same id.
QZEvent screens_event(std::string id, std::string title = "T", std::string state = "pre") {
    QZEvent e;
    e.eventID = std::move(id);
    e.eventTitle = std::move(title);
    e.eventStatus = std::move(state);
    return e;
}

// Writes each notification as a short text, so that the order, the row numbers and the pairing of
// will and did calls compare as one list. "-0" announces the removal of row 0, "+0..3" the
// insertion of rows 0 to 3, both ends included.
struct RecordingObserver : EventList::Observer {
    std::vector<std::string> calls;
    void willRemove(size_t row) override { calls.push_back("-" + std::to_string(row)); }
    void didRemove() override { calls.push_back("-end"); }
    void willInsert(size_t first, size_t last) override {
        calls.push_back("+" + std::to_string(first) + ".." + std::to_string(last));
    }
    void didInsert() override { calls.push_back("+end"); }
};

// Gives the ids in row order with duplicates kept, so a comparison covers both order and number of
// rows.
std::vector<std::string> screens_ids(EventList const& list) {
    std::vector<std::string> ids;
    for (auto const& e : list.entries()) ids.push_back(e.eventID);
    return ids;
}

TEST(EventList, MergeByIdKeepsStayingEntries) {
    EventList list;
    RecordingObserver obs;
    // Two events of one new id both join.
    list.merge({screens_event("a"), screens_event("b"), screens_event("c"), screens_event("c")}, &obs);
    EXPECT_EQ(screens_ids(list), (std::vector<std::string>{"a", "b", "c", "c"}));
    EXPECT_EQ(obs.calls, (std::vector<std::string>{"+0..3", "+end"}));

    // "a" vanishes, "d" joins; "b" changed its state and title on the service
    // but keeps its old fields while it stays listed.
    obs.calls.clear();
    list.merge({screens_event("b", "New title", "live"), screens_event("d"), screens_event("c")}, &obs);
    // Staying rows keep their old order and new ones go to the end, although the reply had "d"
    // before "c". The single "c" in the reply is enough to keep both "c" rows.
    EXPECT_EQ(screens_ids(list), (std::vector<std::string>{"b", "c", "c", "d"}));
    EXPECT_EQ(list.entries()[0].eventStatus, "pre");
    EXPECT_EQ(list.entries()[0].eventTitle, "T");
    // Removals are reported before insertions, and row numbers refer to the list at that moment:
    // once row 0 is gone three rows remain, so "d" arrives as row 3.
    EXPECT_EQ(obs.calls, (std::vector<std::string>{"-0", "-end", "+3..3", "+end"}));

    // Ids are exact texts; an empty list empties the table from the bottom.
    obs.calls.clear();
    list.merge({screens_event("B")}, &obs);
    EXPECT_EQ(screens_ids(list), (std::vector<std::string>{"B"}));
    // "B" does not match "b", so all four rows go. Removing from row 3 down to 0 keeps the
    // remaining row numbers valid at each step.
    EXPECT_EQ(obs.calls, (std::vector<std::string>{"-3", "-end", "-2", "-end", "-1", "-end", "-0", "-end",
                                                   "+0..0", "+end"}));
    // The observer may be left out.
    list.merge({});
    EXPECT_EQ(list.size(), 0u);
}

TEST(EventList, OverlongTitlesAreShownShortenedAndOverlongIdsLeftOutQuietly) {
    apptest::CoreRig rig;  // captures the log
    EventList list;
    std::string const longText(kMaxEventTextLength + 1, 'x');
    // Five events around the limit: the one with an overlong id and the one with an overlong state
    // are dropped, the one with an overlong title stays. The last id has exactly the permitted
    // length and must pass.
    std::vector<QZEvent> const fresh = {screens_event("ok"), screens_event(longText), screens_event("t", longText),
                                        screens_event("s", "T", longText),
                                        screens_event(std::string(kMaxEventTextLength, 'y'))};
    list.merge(fresh);
    EXPECT_EQ(screens_ids(list), (std::vector<std::string>{"ok", "t", std::string(kMaxEventTextLength, 'y')}));
    // The event keeps its title; only what is shown is shortened.
    EXPECT_EQ(list.entries()[1].eventTitle, longText);
    ASSERT_EQ(rig.logged.size(), 1u);
    EXPECT_NE(rig.logged[0].find("2 events left out of the list"), std::string::npos) << rig.logged[0];
    // The line's length is bounded so that it cannot grow with the texts it reports on.
    EXPECT_LT(rig.logged[0].size(), 200u);
    // The same list every 10 s: no more lines until what is left out changes.
    for (int refresh = 0; refresh < 5; ++refresh) list.merge(fresh);
    EXPECT_EQ(rig.logged.size(), 1u);
    // Now one event is left out instead of two, and that change brings a second line.
    list.merge({screens_event("ok"), screens_event(longText)});
    EXPECT_EQ(rig.logged.size(), 2u);
}

TEST(EventList, ShortenedTextEndsOnACharacterWithAnEllipsis) {
    // The ellipsis takes three bytes in UTF-8 and counts towards the limit, which is in bytes, not
    // characters.
    std::string const ellipsis = "\u2026";
    // With a limit of 8, five bytes remain for the text. Nine times "a" becomes five plus the
    // ellipsis; in the text with "é" as bytes 5 and 6 the cut moves back to 4, so the result has 7
    // bytes. A limit of 2 has no room for the ellipsis and gives an empty text.
    struct Case {
        std::string text;
        size_t max;
        std::string shown;
    } const cases[] = {
        {"short", 8, "short"},
        {std::string(8, 'a'), 8, std::string(8, 'a')},
        {std::string(9, 'a'), 8, std::string(5, 'a') + ellipsis},
        // "é" is two bytes: never cut in half.
        {"abcd\u00e9fgh", 8, "abcd" + ellipsis},
        {"ab\u00e9\u00e9\u00e9", 6, "ab" + ellipsis},
        {"\u00e9\u00e9\u00e9\u00e9", 2, ""},
    };
    for (auto const& c : cases) {
        std::string const shown = camdralox::shortened_text(c.text, c.max);
        EXPECT_EQ(shown, c.shown) << c.text << " / " << c.max;
        EXPECT_LE(shown.size(), c.max);
    }
    std::string const title(kMaxEventTextLength * 2, 'z');
    // Without a second argument the limit is kMaxEventTextLength. Single-byte letters let the cut
    // use it up exactly.
    EXPECT_EQ(camdralox::shortened_text(title).size(), kMaxEventTextLength);
}

TEST(EventList, RandomRepliesEndQuietly) {
    apptest::CoreRig rig;
    // The fixed seed repeats the same replies on each run, so a failing round can be reproduced.
    std::mt19937 rng(90);
    EventList list;
    // Mostly JSON punctuation, digits and letters, so that some inputs get some way into the
    // parser, plus a control byte and one byte that is never valid UTF-8.
    char const alphabet[] = "{}[]\":,0123 abcdefinprestu-.\\\x01\xff";
    // Adds up the rows seen over all rounds, so that the test cannot pass without ever having
    // listed an event.
    size_t listed = 0;
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        size_t const n = rng() % 200;
        // The size less one keeps the array's closing null byte out of the choice.
        for (size_t i = 0; i < n; ++i) bytes.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        // The rounds rotate through three kinds of input: a valid beginning with random bytes
        // after it, a complete reply, and bare random bytes.
        if (round % 3 == 0) bytes = R"({"events":[{"id":)" + bytes;
        if (round % 3 == 1) {
            // A well-formed reply whose texts are random bytes, some overlong.
            std::string const text(rng() % 2 ? rng() % 8 : kMaxEventTextLength + rng() % 8, 'a' + rng() % 3);
            // The id is one letter from "a" to "c" repeated: either 0 to 7 times, or from exactly
            // the limit to 7 beyond it, so both sides of the length rule are met.
            bytes = R"({"events":[{"id":")" + text + R"(","desc":"d","state":"pre","started":)" +
                    std::to_string(rng()) + "}]}";
        }
        Json::Value reply;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        std::string errors;
        // Input that does not parse or has no "events" array is skipped, which leaves the event's
        // own parsing and the merge as the subject.
        if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &reply, &errors)) continue;
        if (!reply.isObject() || !reply["events"].isArray()) continue;
        std::vector<QZEvent> fresh;
        for (auto const& element : reply["events"]) {
            if (auto e = QZEvent::fromJson(element)) fresh.push_back(*e);
        }
        // The list lives on through all rounds, so each merge is also compared with the rows left
        // by the one before.
        list.merge(fresh);
        listed += list.size();
        for (auto const& e : list.entries()) {
            EXPECT_FALSE(e.formattedEventStarted().empty());
            // Reads as an implication: if the state is "pre", the shown text must be "Pre-Event".
            // Other states are not checked here.
            EXPECT_TRUE(e.eventStatus != "pre" || e.formattedEventStatus() == "Pre-Event");
        }
    }
    EXPECT_GT(listed, 0u);
    // At most one log line per round on average, however many events a reply loses.
    EXPECT_LE(rig.logged.size(), 300u);
    for (auto const& line : rig.logged) EXPECT_LT(line.size(), 200u);
}

// Runs the body with the local time zone set to a POSIX zone text.
class ScreensTimeZone {
public:
    // The old value is copied before setenv, because the pointer from getenv may no longer hold it
    // afterwards. tzset makes the C library take up the new zone.
    explicit ScreensTimeZone(char const* zone) {
        if (char const* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScreensTimeZone() {
        // A variable that was not set before is removed again instead of being set to an empty
        // text, which would be a different state.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> old_;
};

TEST(QZEvent, FormattedTexts) {
    ScreensTimeZone zone("XYZ-3");  // three hours east of UTC, no daylight saving
    // Milliseconds since 1970 in UTC, shown as month-day-year in local time with the fraction
    // dropped. 0 stands for no start time, yet negative figures are real times: four hours before
    // 1970 is 20:00 UTC, hence 23:00 in this zone. NaN and figures out of range give "-".
    struct Started {
        double ms;
        char const* text;
    } const starts[] = {
        {0, "-"},
        {1700000000123.0, "11-15-2023 01:13:20"},  // 2023-11-14 22:13:20.123 UTC
        {1000, "01-01-1970 03:00:01"},
        {-3600000.0 * 4, "12-31-1969 23:00:00"},
        {std::numeric_limits<double>::quiet_NaN(), "-"},
        {1e300, "-"},
    };
    for (auto const& s : starts) {
        QZEvent e;
        e.eventStarted = s.ms;
        EXPECT_EQ(e.formattedEventStarted(), s.text) << s.ms;
    }
    // Only the exact text "pre" becomes "Pre-Event". Otherwise each word gets a capital first
    // letter and small ones after it, so "LIVE now" turns into "Live Now". A tab separates words,
    // a hyphen does not.
    struct Status {
        char const* state;
        char const* text;
    } const states[] = {{"pre", "Pre-Event"}, {"live", "Live"},   {"LIVE now", "Live Now"},
                        {"Pre", "Pre"},       {"", ""},           {"post-event", "Post-event"},
                        {"a\tb", "A\tB"}};
    for (auto const& s : states) {
        QZEvent e;
        e.eventStatus = s.state;
        EXPECT_EQ(e.formattedEventStatus(), s.text) << s.state;
    }
}

TEST(LoginForm, FieldsWhenTheScreenAppears) {
    // Without the remember flag the stored texts and the password are ignored and the id falls
    // back to "camdralox1". With the flag set, a missing id stays empty. The focus goes to the
    // user name if that is empty, then to the password, and nowhere if all are filled.
    struct Case {
        char const* name;
        bool remember;
        char const *user, *draloxId;
        std::optional<std::string> password;
        LoginFill expected;
    } const cases[] = {
        {"remember off", false, "kept", "cam9", "pw", {"", "", "camdralox1", false, LoginField::Username}},
        {"all stored", true, "op", "cam9", "pw", {"op", "pw", "cam9", true, LoginField::None}},
        {"no password", true, "op", "cam9", std::nullopt, {"op", "", "cam9", true, LoginField::Password}},
        {"nothing stored", true, nullptr, nullptr, std::nullopt, {"", "", "", true, LoginField::Username}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::MemoryDefaults defaults;
        // For the "remember off" case the key is left unset, not stored as false. Null texts below
        // likewise leave their keys out, which is how "nothing stored" is built.
        if (c.remember) defaults.set(kPrefsRememberMe, true);
        if (c.user) defaults.set(kPrefsUsername, c.user);
        if (c.draloxId) defaults.set(kPrefsDraloxId, c.draloxId);
        LoginFill const got = login_fill(defaults, c.password);
        EXPECT_EQ(got.username, c.expected.username);
        EXPECT_EQ(got.password, c.expected.password);
        EXPECT_EQ(got.draloxId, c.expected.draloxId);
        EXPECT_EQ(got.rememberMe, c.expected.rememberMe);
        EXPECT_EQ(got.focus, c.expected.focus);
    }
}

TEST(LoginForm, CheckBeforeLogin) {
    apptest::CoreRig rig;
    // One letter repeated makes the typed text easy to find should it turn up in a log line.
    std::string const longText(kMaxLoginFieldLength + 1, 'k');
    // The focus names the field that stopped the login, None meaning it may go ahead. A password
    // of blanks counts as filled and only becomes empty when trimmed; trimming affects both ends,
    // so the blanks inside "k e y" stay.
    struct Case {
        LoginParameters typed;
        LoginField focus;
        char const* password;  // as sent
        size_t logLines;
    } const cases[] = {
        {{"", "", "", true}, LoginField::Username, "", 0},
        {{"u", "", "cam", false}, LoginField::Password, "", 0},
        {{"u", "k", "", false}, LoginField::DraloxId, "", 0},
        {{"u", " \t\r\n ", "cam", false}, LoginField::None, "", 0},  // blanks pass and go out empty
        {{" u ", "\tk e y\n", " cam ", true}, LoginField::None, "k e y", 0},
        {{"u", longText, "cam", false}, LoginField::Password, "", 1},
        {{"u", "k", longText, false}, LoginField::DraloxId, "", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.typed.username + "|" + c.typed.password.substr(0, 10) + "|" + c.typed.draloxId.substr(0, 10));
        // The rig is shared by all cases, so the lines of the previous one must go before
        // counting.
        rig.logged.clear();
        LoginCheck const got = login_check(c.typed);
        EXPECT_EQ(got.focus, c.focus);
        EXPECT_EQ(rig.logged.size(), c.logLines);
        // The line about an overlong field must not repeat what was typed into it.
        for (auto const& line : rig.logged) EXPECT_EQ(line.find("kkkk"), std::string::npos);
        // The parameters are compared only for a form that passed.
        if (c.focus != LoginField::None) continue;
        EXPECT_EQ(got.parameters.password, c.password);
        // Unlike the password, the user name and the id are handed on with their outer blanks.
        EXPECT_EQ(got.parameters.username, c.typed.username);  // as typed
        EXPECT_EQ(got.parameters.draloxId, c.typed.draloxId);
        EXPECT_EQ(got.parameters.rememberMe, c.typed.rememberMe);
    }
}

TEST(ControlsGeometry, FramesAndGradients) {
    // The top 30 are kept free, so 460 leaves 430. With a height of 10 the result stops at 0 and
    // does not go negative.
    EXPECT_EQ(step_screen_frame(640, 460), (ScreenRect{0, 30, 640, 430}));
    EXPECT_EQ(step_screen_frame(640, 10), (ScreenRect{0, 30, 640, 0}));
    // A square of 40 in the middle: (300 - 40) / 2 = 130 and (200 - 40) / 2 = 80.
    EXPECT_EQ(overlay_spinner_frame(300, 200), (ScreenRect{130, 80, 40, 40}));
    EXPECT_DOUBLE_EQ(clickable_label_width(57.5), 67.5);

    // The line runs through the middle of the 100 by 40 area, with y growing downwards. Angles
    // turn anticlockwise from left-to-right, and -90 must give the same line as 270.
    struct Case {
        int angle;
        GradientLine line;
    } const cases[] = {
        {90, {50, 40, 50, 0}},    // bottom to top
        {0, {0, 20, 100, 20}},    // left to right
        {270, {50, 0, 50, 40}},   // top to bottom
        {-90, {50, 0, 50, 40}},
    };
    for (auto const& c : cases) {
        GradientLine const g = gradient_line(100, 40, c.angle);
        EXPECT_NEAR(g.x0, c.line.x0, 1e-9) << c.angle;
        EXPECT_NEAR(g.y0, c.line.y0, 1e-9) << c.angle;
        EXPECT_NEAR(g.x1, c.line.x1, 1e-9) << c.angle;
        EXPECT_NEAR(g.y1, c.line.y1, 1e-9) << c.angle;
    }
    // Stops are spread evenly from 0 to 1, so three lie at 0, 0.5 and 1. A single stop needs its
    // own rule, as there is no interval to divide.
    EXPECT_EQ(gradient_stops(0), std::vector<double>{});
    EXPECT_EQ(gradient_stops(1), std::vector<double>{0.0});
    EXPECT_EQ(gradient_stops(3), (std::vector<double>{0.0, 0.5, 1.0}));
}

}  // namespace
