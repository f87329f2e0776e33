// The break scheduler's state machine: every cell of the four state tables,
// flag words, boundaries, the replacement call, caption erasure, restarts,
// markers and status keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/utils.h"
#include "support/test_support.h"
#include "timedbreak_test_support.h"

using tbtest::Rig;

namespace {

// The word holds one flag per byte, and the lowest byte is the discontinuity. Starting with the
// three upper bytes set and the lowest clear lets a cell show both directions: 0x00000001 means
// three flags were cleared and one was set, while getting this same word back means the record
// left the flags alone.
constexpr uint32_t kTbtUnchanged = 0x01010100;  // B E S: what the table message arrives with
constexpr long long kTbtPts = 96000;
constexpr long long kTbtDur = 48000;
// Chosen to differ from every end a record can produce here: 144000 for a fresh end, 288000 for an
// extension and -1 for none. A cell that expects 240000 therefore proves that breakEnd was not
// written.
constexpr long long kTbtEnd = 240000;  // breakEnd before the record

// One row of the table: state and type are the input, and the other fields are what must hold
// after a single ConsumeBreak call.
struct TbtCell {
    int state;
    int type;
    uint32_t flags;
    int newState;
    long long breakEnd;
    char const* error;  // the Error's text, or null
};

// A break that starts at the record's own pts ends at 96000 + 48000 = 144000.
long long const kTbtAt = kTbtPts + kTbtDur;
// A break that prolongs the running one counts from the old end, not from the record: 240000 +
// 48000 = 288000.
long long const kTbtExtended = kTbtEnd + kTbtDur;
uint32_t const U = kTbtUnchanged;

// Each of the four states has thirteen rows, types 0 to 12, and one last row uses a state that
// does not exist. Type 12 is past the valid types, so it must fail in each state and leave flags,
// state and end untouched. The numbers are cast straight to the enums, so renumbering either enum
// means rewriting the rows. A new type needs a row in each of the four blocks, and the invalid
// type has to move up.
TbtCell const kTbtTable[] = {
    // slicing
    {0, 0, 0x00000101, 1, kTbtAt, nullptr},
    {0, 1, 0x00000101, 1, -1, nullptr},
    {0, 2, U, 0, kTbtEnd, nullptr},
    {0, 3, 0x00010101, 2, kTbtAt, nullptr},
    {0, 4, 0x00010101, 3, -1, nullptr},
    {0, 5, 0x01010001, 0, -1, nullptr},
    {0, 6, U, 0, kTbtEnd, nullptr},
    {0, 7, U, 0, kTbtEnd, nullptr},  // a cancellation with no boundary open
    {0, 8, U, 0, kTbtEnd, nullptr},  // no caption track yet
    {0, 9, U, 0, kTbtEnd, nullptr},
    {0, 10, U, 0, kTbtEnd, nullptr},
    {0, 11, 0x01010001, 0, kTbtEnd, nullptr},
    {0, 12, U, 0, kTbtEnd, "Unknown break type from capture state"},
    // ad_break
    {1, 0, 0x00000000, 1, kTbtExtended, nullptr},
    {1, 1, U, 1, kTbtEnd, nullptr},
    {1, 2, 0x00000001, 0, -1, nullptr},
    {1, 3, 0x00010101, 2, kTbtAt, nullptr},
    {1, 4, 0x00010101, 3, -1, nullptr},
    {1, 5, 0x01010001, 0, -1, nullptr},
    {1, 6, U, 1, kTbtEnd, nullptr},
    {1, 7, U, 1, kTbtEnd, nullptr},
    {1, 8, U, 1, kTbtEnd, nullptr},
    {1, 9, U, 1, kTbtEnd, nullptr},
    {1, 10, U, 1, kTbtEnd, nullptr},
    {1, 11, 0x01010101, 1, kTbtEnd, nullptr},
    {1, 12, U, 1, kTbtEnd, "Unknown break type"},
    // replace
    {2, 0, U, 2, kTbtEnd, nullptr},
    {2, 1, U, 2, kTbtEnd, nullptr},
    {2, 2, U, 2, kTbtEnd, nullptr},
    {2, 3, 0x00010101, 2, kTbtExtended, nullptr},
    {2, 4, 0x00000000, 3, -1, nullptr},
    {2, 5, 0x01000001, 0, -1, nullptr},
    {2, 6, U, 2, kTbtEnd, nullptr},
    {2, 7, U, 2, kTbtEnd, nullptr},
    {2, 8, U, 2, kTbtEnd, nullptr},
    {2, 9, U, 2, kTbtEnd, nullptr},
    {2, 10, U, 2, kTbtEnd, nullptr},
    {2, 11, 0x00010101, 2, kTbtEnd, nullptr},
    {2, 12, U, 2, kTbtEnd, "Unknown break type"},
    // blackout
    {3, 0, U, 3, kTbtEnd, nullptr},
    {3, 1, U, 3, kTbtEnd, nullptr},
    {3, 2, U, 3, kTbtEnd, nullptr},
    {3, 3, U, 2, kTbtAt, nullptr},
    {3, 4, U, 3, kTbtEnd, nullptr},
    {3, 5, 0x01000001, 0, -1, nullptr},
    {3, 6, U, 3, kTbtEnd, nullptr},
    {3, 7, U, 3, kTbtEnd, nullptr},
    {3, 8, U, 3, kTbtEnd, nullptr},
    {3, 9, U, 3, kTbtEnd, nullptr},
    {3, 10, U, 3, kTbtEnd, nullptr},
    {3, 11, U, 3, kTbtEnd, nullptr},
    {3, 12, U, 3, kTbtEnd, "Unknown break type"},
    // a state outside the four
    {7, 0, U, 7, kTbtEnd, "Unknown state"},
};

// Compared as text so that a failing check prints eight hex digits, where each pair is one flag,
// instead of a decimal number. The result takes ten characters and the terminator, which fits the
// buffer.
std::string tbt_flags_hex(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

}  // namespace

// Each row gets its own rig with the state forced by hand rather than reached by records. No
// earlier transition has then written status keys or moved the end, so whatever is seen afterwards
// comes from the one record under test.
TEST(TimedBreakTest, EveryCellOfTheStateTables) {
    quarlo_test::LogCapture capture;
    for (TbtCell const& c : kTbtTable) {
        SCOPED_TRACE(std::string("state ") + std::to_string(c.state) + " type " + std::to_string(c.type));
        Rig rig(Json::Value::null);  // no service client: replacements are only logged
        rig.tb->state = c.state;
        rig.tb->breakEnd = kTbtEnd;
        // An ad start 4800 ticks before the message, so rows that begin in the ad break have a
        // start that lies in the past, as it would after a real pod start.
        rig.tb->adStart = kTbtPts - 4800;
        GraphMessage* m = Rig::message(slicetest::kAudio, kTbtPts);
        SetBreakFlagWord(m, kTbtUnchanged);
        auto* record = new TimedBreakInfo(kTbtPts, static_cast<BreakType>(c.type), kTbtDur, Json::Value());
        // ConsumeBreak takes over the record but not the message. An error is turned into its text
        // here, and no error gives an empty string, which is why rows with a null error compare
        // against "".
        std::string const error = quarlo_test::error_text([&] { rig.tb->ConsumeBreak(record, m); });
        EXPECT_EQ(error, c.error != nullptr ? c.error : "");
        EXPECT_EQ(tbt_flags_hex(BreakFlagWord(m)), tbt_flags_hex(c.flags));
        EXPECT_EQ(rig.tb->State(), c.newState);
        EXPECT_EQ(rig.tb->breakEnd, c.breakEnd);
        bool const changed = c.state != c.newState && c.error == nullptr;
        // -12345 is the answer for a key that was never written. The state is published only when
        // its value changes: row {1, 3} goes from 1 to 2 and must publish 2, while row {1, 0}
        // extends the ad break, stays in 1 and must publish nothing.
        EXPECT_EQ(rig.answered_int("ustatus_state"), changed ? c.newState : -12345);
        EXPECT_EQ(rig.answered_json("status_state_change_time").isNull(), !changed);
        // The record was deleted exactly once (AddressSanitizer checks), on
        // errors as well; the message is still the test's.
        m->Decref();
    }
}

namespace {

// Runs one record on a fresh message and returns the flag word.
uint32_t tbt_consume(Rig& rig, long long pts, BreakType type, long long dur, Json::Value meta = Json::Value(),
                     GraphMessage** kept = nullptr) {
    // The message is appended to the probe's output only after ConsumeBreak returns, so messages
    // which the scheduler emits itself come before it in that list. The probe then owns it: a
    // pointer handed back through kept is borrowed, must not be released by the caller and lives
    // no longer than the rig.
    GraphMessage* m = Rig::message(slicetest::kAudio, pts);
    rig.tb->ConsumeBreak(new TimedBreakInfo(pts, type, dur, meta), m);
    uint32_t const word = BreakFlagWord(m);
    rig.tb->out.push_back(m);  // released with the probe
    if (kept != nullptr) *kept = m;
    return word;
}

}  // namespace

// All steps share one rig, and most start in the state the previous one left, so they cannot be
// reordered or removed singly. The pts values rise from step to step, and later sums use earlier
// ones.
TEST(TimedBreakTest, SideEffectsOfTheTransitions) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    // slicing -> ad_break: a new boundary segment and the ad start.
    tbt_consume(rig, 1000, BT_POD_START, -1);
    EXPECT_EQ(rig.tb->adStart, 1000);
    EXPECT_EQ(rig.tb->boundarySegment, 1);
    // replace_pod in the ad break sets the end and announces the duration.
    tbt_consume(rig, 2000, BT_REPLACE_POD, 48000);
    ASSERT_EQ(rig.tb->out.size(), 3u);  // the pod start, the control message, the replace_pod
    GraphMessage* control = rig.tb->out[1];
    EXPECT_TRUE(control->control);
    // The announced duration runs from the ad start at 1000, not from the replace_pod at 2000:
    // 50000 - 1000 = 49000. The break's end, checked below, counts from the record instead: 2000 +
    // 48000 = 50000.
    EXPECT_EQ(control->GetMeta()["breakDuration"].asInt64(), 2000 + 48000 - 1000);
    EXPECT_EQ(control->GetMeta()["pts"].asInt64(), 2000);
    EXPECT_EQ(rig.tb->breakEnd, 50000);

    // A rollover in the ad break keeps the pod's description for its end.
    GraphMessage* roll = Rig::message(slicetest::kAudio, 3000);
    // This message is built by hand because the description has to be on the message before the
    // record is consumed, not in the record's meta. The pod end below arrives with no meta at all,
    // so the text it carries can only have been remembered by the scheduler.
    roll->meta["desc"] = "the pod";
    rig.tb->ConsumeBreak(new TimedBreakInfo(3000, BT_ROLLOVER, -1, Json::Value()), roll);
    rig.tb->out.push_back(roll);
    GraphMessage* end = nullptr;
    EXPECT_EQ(tbt_consume(rig, 4000, BT_POD_END, -1, Json::Value(), &end), 0x00000001u);
    EXPECT_EQ(end->GetMeta()["desc"].asString(), "the pod");
    // A 0 here shows that the key was really written, since an unwritten one answers -12345.
    EXPECT_EQ(rig.answered_int("reset_dropped_frames"), 0);

    // Timed metadata goes to the graph with its pts.
    Json::Value tm;
    tm["key"] = "k";
    tbt_consume(rig, 5000, BT_TIMED_META, -1, tm);
    EXPECT_EQ(rig.answered_json("timed_meta")["ts"].asInt64(), 5000);
    EXPECT_EQ(rig.answered_json("timed_meta")["key"].asString(), "k");

    // none only merges its meta.
    Json::Value plain;
    plain["title"] = "x";
    GraphMessage* merged = nullptr;
    EXPECT_EQ(tbt_consume(rig, 6000, BT_NONE, -1, plain, &merged), 0u);
    EXPECT_EQ(merged->GetMeta()["title"].asString(), "x");

    // content_start carrying "_if_not_blackout" in blackout keeps the blackout.
    tbt_consume(rig, 7000, BT_BLACKOUT, -1);
    Json::Value conditional;
    // The condition is an instruction to the scheduler and must not travel on with the message, so
    // it is removed both when it holds the content start back and when the content start goes
    // through. Without it, a content start in blackout would return to slicing, as the table's row
    // {3, 5} shows.
    conditional["_if_not_blackout"] = 1;
    GraphMessage* held = nullptr;
    EXPECT_EQ(tbt_consume(rig, 8000, BT_CONTENT_START, -1, conditional, &held), 0u);
    EXPECT_EQ(rig.tb->State(), BS_BLACKOUT);
    EXPECT_FALSE(held->GetMeta().isMember("_if_not_blackout"));
    // In any other state the member is removed once the content start is applied.
    rig.tb->state = BS_REPLACE;
    EXPECT_EQ(tbt_consume(rig, 9000, BT_CONTENT_START, -1, conditional, &held), 0x01000001u);
    EXPECT_FALSE(held->GetMeta().isMember("_if_not_blackout"));
}

// Each break is scheduled at 48000 for 96000 ticks, so it ends at 144000. No end record is given:
// the scheduler has to supply the matching end itself when the time comes, and what that does
// depends on the state it is in.
TEST(TimedBreakTest, EndOfBreakEndsTheCurrentState) {
    quarlo_test::LogCapture capture;
    struct Case {
        BreakType start;
        uint32_t endFlags;
        int endState;
    } const cases[] = {
        {BT_REPLACE_POD, 0x00000001, BS_SLICING},  // pod_end
        {BT_REPLACE, 0x01000001, BS_SLICING},      // content_start from replace
        {BT_BLACKOUT, 0x00000000, BS_BLACKOUT},    // nothing ends a blackout by time
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(BreakTypeName(c.start));
        Rig rig(Json::Value::null);
        rig.tb->AddTimedBreak(48000, c.start, 96000, Json::Value());
        rig.feed_audio(48000);
        GraphMessage* during = rig.feed_audio(96000);
        EXPECT_EQ(BreakFlagWord(during), 0u);
        // This message lies exactly on the end, and that is enough to end the break; it need not
        // be past it. Messages arrive with no flags set, so the word shows just what the end
        // added.
        GraphMessage* end = rig.feed_audio(144000);
        EXPECT_EQ(tbt_flags_hex(BreakFlagWord(end)), tbt_flags_hex(c.endFlags));
        EXPECT_EQ(rig.tb->State(), c.endState);
    }
}

// The input marks the frame after frames it refused (no room) with a
// discontinuity; inside a break that would end the break early in the
// slicer. Only the break's own end ends it: there the mark is just a gap.
TEST(TimedBreakTest, UpstreamDiscontinuityInsideABreakIsOnlyAGap) {
    quarlo_test::LogCapture capture;
    // Both breaks are added with duration -1, so there is no end in time that could explain a
    // change of state at 96000. The mark must be cleared from the message and the break must still
    // be running.
    for (BreakType start : {BT_POD_START, BT_BLACKOUT}) {
        SCOPED_TRACE(BreakTypeName(start));
        Rig rig(Json::Value::null);
        rig.tb->AddTimedBreak(48000, start, -1, Json::Value());
        rig.feed_audio(48000);
        ASSERT_NE(rig.tb->State(), BS_SLICING);
        GraphMessage* resync = rig.message(slicetest::kAudio, 96000);
        resync->discont = 1;
        rig.feed(resync);
        EXPECT_EQ(BreakFlagWord(resync), 0u);
        EXPECT_NE(rig.tb->State(), BS_SLICING);
    }
    // Outside a break the mark stays: the slicer cuts the window there.
    Rig rig(Json::Value::null);
    GraphMessage* resync = rig.message(slicetest::kAudio, 96000);
    resync->discont = 1;
    rig.feed(resync);
    EXPECT_EQ(BreakFlagWord(resync), 0x00000001u);
}

TEST(TimedBreakTest, DiscontinuityIsAnAdBreakThatEndsOnItsOwnMessage) {
    quarlo_test::LogCapture capture;
    // Two ways to the same result: the "discont" setting gives a break of duration 0, and a
    // replace_pod with -1 gives one without a length. Either enters and leaves the ad break on the
    // single message at 4800, and the loop value is also the breakDuration that message must
    // announce.
    for (long long dur : {0LL, -1LL}) {
        Rig rig(Json::Value::null);
        rig.answers->SetInt("cc_chans_seen", 1);
        if (dur == 0) rig.tb->SetInt("discont", 4800);
        else rig.tb->AddTimedBreak(4800, BT_REPLACE_POD, -1, Json::Value());
        GraphMessage* m = rig.feed_audio(4800);
        EXPECT_EQ(BreakFlagWord(m), 0x00000001u) << dur;
        EXPECT_EQ(rig.tb->State(), BS_SLICING);
        Json::Value const meta = m->GetMeta();
        EXPECT_EQ(meta["ad_start"].asInt(), 1);
        EXPECT_EQ(meta["breakDuration"].asInt64(), dur);
        // With the channel value at 1 only one command appears, written twice; the value 15 in the
        // next test gives four such pairs.
        EXPECT_EQ(meta["data"].asString(), "/JQs/JQs");  // captions erased first
    }
}

// The same erasure is checked in three forms: the text in the message's meta, the bytes that the
// text decodes to, and the bytes of the injected caption frame. A change to one must be made to
// all three.
TEST(TimedBreakTest, CaptionErasureNamesEverySeenChannel) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    rig.answers->SetInt("cc_chans_seen", 15);
    // An injected caption frame has to name a track, so one caption message goes first. It must
    // also come before the output is counted below, or it would be taken for the injected frame.
    rig.feed(Rig::message(slicetest::kCc, 100));  // the caption track becomes known
    rig.tb->AddTimedBreak(4800, BT_POD_START, -1, Json::Value());
    size_t const before = rig.tb->out.size();
    GraphMessage* m = rig.feed_audio(4800);
    std::string const data = m->GetMeta()["data"].asString();
    EXPECT_EQ(data, "/JQs/JQs/Bws/Bws/RUs/RUs/Z0s/Z0s");
    // 4800 ticks at 48000 per second are 0.1 seconds.
    EXPECT_TRUE(capture.logged("Clearing Captions upon State Change at timestamp 0.100000."));

    // The injected caption frame leaves just before the message.
    ASSERT_EQ(rig.tb->out.size(), before + 2);
    GraphMessage* cc = rig.tb->out[before];
    ASSERT_TRUE(cc->IsCaption());
    EXPECT_EQ(cc->frame->mediaIndex, slicetest::kCc);
    EXPECT_EQ(cc->frame->pts, 4800);
    EXPECT_EQ(cc->frame->dur, 0);

    // The bytes are what base64 -d makes of the text.
    std::string decoded;
    // Decoding with the system's own tools keeps the check independent of the program's encoder.
    // The single quotes are enough for the shell because base64 text never contains one, and -v
    // stops od from folding repeated lines into an asterisk.
    ASSERT_EQ(runCommand({"sh", "-c", "printf %s '" + data + "' | base64 -d | od -An -tx1 -v"}, &decoded), 0);
    std::string const expected = " fc 94 2c fc 94 2c fc 1c 2c fc 1c 2c fd 15 2c fd 15 2c fd 9d 2c fd 9d 2c";
    std::string compact;
    for (char ch : decoded) {
        // od prints sixteen bytes to a line, so the 24 bytes come on two lines. Dropping the line
        // breaks leaves the " xx" groups that the loop below builds for the frame.
        if (ch != '\n') compact += ch;
    }
    EXPECT_EQ(compact, expected);
    std::string ours;
    for (size_t i = 0; i < cc->frame->data.size(); ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, " %02x", cc->frame->data.bytes()[i]);
        ours += hex;
    }
    EXPECT_EQ(ours, expected);

    // No erasure for a pod that begins outside the slicing state, or without channels.
    Rig quiet(Json::Value::null);
    quiet.answers->SetInt("cc_chans_seen", 0);
    quiet.tb->AddTimedBreak(0, BT_REPLACE_POD, 4800, Json::Value());
    EXPECT_FALSE(quiet.feed_audio(0)->GetMeta().isMember("data"));
}

TEST(TimedBreakTest, ReplacementCallCarriesTheStartInFourForms) {
    quarlo_test::LogCapture capture;
    Json::Value ok(Json::arrayValue);
    // The rig is given more successful answers than the four calls need. With a null value in
    // their place, as in the other tests, replacements would only be logged and there would be no
    // calls to look at.
    for (int i = 0; i < 8; ++i) ok.append(Json::Value(Json::objectValue))["error"] = 0;
    Rig rig(ok);
    Json::Value replacements(Json::arrayValue);
    replacements.append(Json::Value(Json::objectValue))["external_id"] = "r1";
    long long const rate = 48000;
    long long const startTs = 1700000000000LL;
    // A start of -1 means the replacement begins at the message, and any other value is its own
    // pts. Times are in milliseconds. The message at 96000 is 96000 * 1000 / 48000 = 2000 after
    // zero, and a start at 144000 is 3000. A captured message counts from its capture time, the
    // others from the stream's start time.
    struct Case {
        bool captured;
        long long start;
        long long expected;
    } const cases[] = {
        {true, -1, tbtest::kCapturedAtZero + 96000 * 1000 / rate},
        {false, -1, startTs + 96000 * 1000 / rate},
        {true, 144000, tbtest::kCapturedAtZero + 96000 * 1000 / rate + (144000 - 96000) * 1000 / rate},
        {false, 144000, startTs + 144000 * 1000 / rate},
    };
    for (auto const& c : cases) {
        GraphMessage* m = Rig::message(slicetest::kAudio, 96000, c.captured);
        // The duration is one tick short of 31 seconds, 1487999 ticks, so rounding would give 31
        // and only truncation gives 30.
        rig.tb->SendReplacements(replacements, m, 30 * rate + 47999, c.start);
        m->Decref();
    }
    Json::Value const calls = rig.calls("dralox/replacecontent");
    ASSERT_EQ(calls.size(), 4u);
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        Json::Value const& p = calls[i]["params"];
        EXPECT_EQ(p["dralox_id"].asString(), rig.id);
        EXPECT_EQ(p["start_time"].asInt64(), cases[i].expected) << i;
        EXPECT_EQ(p["dur"].asUInt(), 30u) << "whole seconds, truncated";
        EXPECT_EQ(p["replacements"], replacements);
        EXPECT_EQ(calls[i]["timeout"].asInt(), 4000);
    }
}

// The second replacement is scheduled at 96000, while the first still runs until 48000 + 480000 =
// 528000. It must therefore wait for that end: the state's end moves to 528000 + 240000 = 768000,
// and the call sent at 96000 already names the later start.
TEST(TimedBreakTest, ChainedReplacementStartsAtThePreviousEnd) {
    quarlo_test::LogCapture capture;
    Json::Value ok(Json::arrayValue);
    for (int i = 0; i < 4; ++i) ok.append(Json::Value(Json::objectValue))["error"] = 0;
    Rig rig(ok);
    Json::Value meta;
    meta["replacements"].append(Json::Value(Json::objectValue))["external_id"] = "r";
    rig.tb->AddTimedBreak(48000, BT_REPLACE, 480000, meta);
    rig.tb->AddTimedBreak(96000, BT_REPLACE, 240000, meta);
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(48000)), 0x00010101u);
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(96000)), 0x00010101u);
    EXPECT_EQ(rig.tb->breakEnd, 48000 + 480000 + 240000);
    // 700000 is past the first end at 528000, so a clear flag word here proves that the old end no
    // longer counts.
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(700000)), 0u);
    EXPECT_EQ(rig.tb->State(), BS_REPLACE);
    Json::Value const calls = rig.calls("dralox/replacecontent");
    ASSERT_EQ(calls.size(), 2u);
    long long const first = calls[0u]["params"]["start_time"].asInt64();
    EXPECT_EQ(first, tbtest::kCapturedAtZero + 1000);
    EXPECT_EQ(calls[0u]["params"]["dur"].asUInt(), 10u);
    // The previous end lies 480000 ticks, or 10 seconds, after the first start. The message's own
    // time would have given only 1000 milliseconds more than the first call.
    EXPECT_EQ(calls[1u]["params"]["start_time"].asInt64(), first + 10000);
    EXPECT_EQ(calls[1u]["params"]["dur"].asUInt(), 5u);
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(768000)), 0x01000001u);
    EXPECT_EQ(rig.tb->State(), BS_SLICING);
}

TEST(TimedBreakTest, BoundariesStartExtendCancelAndEndInTime) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    // This switch takes no rig and so applies to the whole process. It is turned off again on the
    // last line so that later tests run without boundary markers.
    QZSetBoundaryStickiness(true);
    Json::Value movie;
    movie["boundary_type"] = "movie";
    Json::Value show;
    show["boundary_type"] = "show";
    GraphMessage* m = nullptr;
    std::string type;

    // A new boundary: D, the next segment, the marker.
    EXPECT_EQ(tbt_consume(rig, 1000, BT_BOUNDARY, 48000, movie, &m), 0x00000001u);
    EXPECT_EQ(m->GetMeta()["boundary_segment"].asInt(), 1);
    EXPECT_EQ(rig.tb->breakEnd, 49000);
    EXPECT_TRUE(QZBoundarySticky(rig.id, type));
    EXPECT_EQ(type, "movie");
    // The same type with a duration extends it: no flags.
    EXPECT_EQ(tbt_consume(rig, 2000, BT_BOUNDARY, 48000, movie, &m), 0u);
    // The extension adds to the old end, 49000 + 48000 = 97000, and not to the record's pts, which
    // would give 50000. A different type does the opposite below: it drops the 97000 and counts
    // afresh, 3000 + 48000 = 51000.
    EXPECT_EQ(rig.tb->breakEnd, 97000);
    EXPECT_TRUE(capture.logged("Updated boundary duration."));
    // Another type starts a new segment.
    EXPECT_EQ(tbt_consume(rig, 3000, BT_BOUNDARY, 48000, show, &m), 0x00000001u);
    EXPECT_EQ(m->GetMeta()["boundary_segment"].asInt(), 2);
    EXPECT_EQ(rig.tb->breakEnd, 51000);
    // Its end in time cancels it: D, the next segment, the marker removed.
    rig.tb->inBoundary = true;
    GraphMessage* end = rig.feed_audio(51000);
    EXPECT_EQ(BreakFlagWord(end), 0x00000001u);
    EXPECT_EQ(end->GetMeta()["boundary_segment"].asInt(), 3);
    EXPECT_FALSE(rig.tb->inBoundary);
    EXPECT_EQ(rig.tb->breakEnd, -1);
    type = "none";
    EXPECT_TRUE(QZBoundarySticky(rig.id, type));
    EXPECT_EQ(type, "none");
    // Cancelling with none open only logs.
    capture.clear();
    EXPECT_EQ(tbt_consume(rig, 60000, BT_BOUNDARY, -1), 0u);
    EXPECT_TRUE(capture.logged("Cannot cancel boundary... No boundary is present."));

    // In an ad break a boundary ends the break, segment not incremented.
    tbt_consume(rig, 70000, BT_POD_START, -1);
    // Read after the pod start, which has already opened a segment of its own. That is why the
    // boundary that ends this break keeps the number. Further down, the pod at 90000 takes segment
    // + 1 and the new boundary at 99000 takes segment + 2.
    int const segment = rig.tb->boundarySegment;
    EXPECT_EQ(tbt_consume(rig, 80000, BT_BOUNDARY, -1, movie, &m), 0x00000001u);
    EXPECT_EQ(rig.tb->State(), BS_SLICING);
    EXPECT_EQ(m->GetMeta()["boundary_segment"].asInt(), segment);
    // An ad pod while a boundary is open closes it for the extension test,
    // while its type and marker stay: the same type then starts a new segment.
    tbt_consume(rig, 90000, BT_POD_START, -1);
    EXPECT_FALSE(rig.tb->inBoundary);
    EXPECT_EQ(rig.tb->boundaryType, "movie");
    tbt_consume(rig, 95000, BT_POD_END, -1);
    // The type is still "movie" and a duration is given, which would normally extend the boundary.
    // Because the pod cleared inBoundary, it counts as new and sets the discontinuity.
    EXPECT_EQ(tbt_consume(rig, 99000, BT_BOUNDARY, 4800, movie, &m), 0x00000001u);
    EXPECT_EQ(m->GetMeta()["boundary_segment"].asInt(), segment + 2);
    QZSetBoundaryStickiness(false);
}

TEST(TimedBreakTest, BoundaryCarriesOverARollover) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    Json::Value initial;
    initial["boundary_type"] = "movie";
    // This marks a boundary that was already in force at the beginning, so the segment stays at 0
    // where an ordinary first boundary would get 1.
    initial["initial_boundary"] = 1;
    GraphMessage* m = nullptr;
    tbt_consume(rig, 0, BT_BOUNDARY, -1, initial, &m);
    EXPECT_EQ(m->GetMeta()["boundary_segment"].asInt(), 0);
    EXPECT_EQ(rig.tb->breakEnd, -1);
    // The rollover record has no meta of its own, so the boundary members checked below were all
    // put on the message by the scheduler.
    EXPECT_EQ(tbt_consume(rig, 48000, BT_ROLLOVER, -1, Json::Value(), &m), 0x01010001u);
    Json::Value const meta = m->GetMeta();
    EXPECT_EQ(meta["boundary_segment"].asInt(), 0);
    EXPECT_EQ(meta["boundary_type"].asString(), "movie");
    EXPECT_EQ(meta["initial_boundary"].asInt(), 1);
    EXPECT_EQ(rig.answered_str("cms_initial_boundary_type"), "movie");
    EXPECT_TRUE(rig.tb->inBoundary);  // open in the new vusk
    // A content start ends it.
    EXPECT_EQ(tbt_consume(rig, 96000, BT_CONTENT_START, -1), 0x01010001u);
    EXPECT_FALSE(rig.tb->inBoundary);
    // A content start clears the type too, unlike an ad pod, which clears only inBoundary and
    // leaves the type in place.
    EXPECT_EQ(rig.tb->boundaryType, "");
}

// A restart request only arms the stop, which then waits for a suitable moment: a blackout, a
// content start or a rollover. If the state is already blackout, that moment is now. The callback
// must run once however many requests follow.
TEST(TimedBreakTest, RestartRunsTheStopCallbackOnce) {
    quarlo_test::LogCapture capture;
    struct Case {
        int startState;
        BreakType trigger;  // BT_NONE: restart alone must already stop
        bool stopsAtRestart;
    } const cases[] = {
        {BS_SLICING, BT_BLACKOUT, false},
        {BS_SLICING, BT_CONTENT_START, false},
        {BS_SLICING, BT_ROLLOVER, false},
        {BS_BLACKOUT, BT_NONE, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.startState) + " " + BreakTypeName(c.trigger));
        Rig rig(Json::Value::null);
        int stops = 0;
        rig.tb->stopCallback = [&stops] { ++stops; };
        rig.tb->state = c.startState;
        tbt_consume(rig, 100, BT_RESTART, -1);
        EXPECT_EQ(stops, c.stopsAtRestart ? 1 : 0);
        // In the first three cases this moves the state to the ad break, so their triggers are
        // consumed from there. In the blackout case it is ignored.
        tbt_consume(rig, 200, BT_POD_START, -1);  // not a restart moment
        if (c.trigger != BT_NONE) tbt_consume(rig, 300, c.trigger, -1);
        tbt_consume(rig, 400, BT_RESTART, -1);
        // By now the stop has run in each case, so neither the second restart record nor this
        // direct call may run it again.
        rig.tb->DoRestart();
        EXPECT_EQ(stops, 1);
        // From now on data messages are released, the halting message passes.
        size_t const before = rig.tb->out.size();
        rig.feed_audio(500);
        EXPECT_EQ(rig.tb->out.size(), before);
        GraphMessage* halt = ShutdownMessage();
        halt->ai = graphtest::audio_info(slicetest::kAudio);
        rig.tb->SyncedGraphMessageReady(halt);
        EXPECT_EQ(rig.tb->out.size(), before + 1);
    }
    Rig none(Json::Value::null);
    // Without a callback there is nothing to run: the call logs this and must not record a restart
    // as done.
    none.tb->DoRestart();
    EXPECT_TRUE(capture.logged("Cannot restart dralox, no handle to dralox stop method"));
    EXPECT_FALSE(none.tb->restarted);
}

TEST(TimedBreakTest, MarkersAndStatusChangeOnlyOnTheirTransitions) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    // The clock counts microseconds and the status key milliseconds, cut off rather than rounded:
    // ...123456 becomes ...123. The lambda reads the variable by reference, so adding 5000000
    // moves the scheduler's time on by five seconds.
    long long clock = 1765000000123456LL;
    rig.tb->SetWallClock([&clock] { return clock; });
    tbt_consume(rig, 1000, BT_BLACKOUT, -1);  // slicing -> blackout writes it
    EXPECT_TRUE(QZBlackoutSticky(rig.id));
    EXPECT_EQ(rig.answered_json("status_state_change_time").asInt64(), 1765000000123LL);
    EXPECT_EQ(rig.answered_int("ustatus_state"), BS_BLACKOUT);

    clock += 5000000;
    tbt_consume(rig, 2000, BT_REPLACE, 48000);  // blackout -> replace: no marker change
    EXPECT_TRUE(QZBlackoutSticky(rig.id));
    EXPECT_EQ(rig.answered_json("status_state_change_time").asInt64(), 1765000005123LL);
    clock += 5000000;
    tbt_consume(rig, 3000, BT_REPLACE, 48000);  // replace -> replace: no status change
    // The clock has moved another five seconds, so the old value proves that the key was not
    // rewritten.
    EXPECT_EQ(rig.answered_json("status_state_change_time").asInt64(), 1765000005123LL);
    tbt_consume(rig, 4000, BT_BLACKOUT, -1);  // replace -> blackout
    EXPECT_TRUE(QZBlackoutSticky(rig.id));

    // Leaving the blackout removes it and resumes; a paused broker gets the meta.
    rig.answers->SetInt("broker_paused", 1);
    Json::Value meta;
    meta["title"] = "back";
    GraphMessage* m = nullptr;
    tbt_consume(rig, 5000, BT_CONTENT_START, -1, meta, &m);
    EXPECT_FALSE(QZBlackoutSticky(rig.id));
    EXPECT_EQ(rig.answered_int("resume"), 1);
    EXPECT_EQ(rig.answered_json("resume_initial_meta")["title"].asString(), "back");
    EXPECT_EQ(m->GetMeta(), Json::Value(Json::objectValue));
    EXPECT_EQ(rig.answered_int("ustatus_state"), BS_SLICING);

    // "start_pause" sets the blackout directly: no marker, no status.
    Rig paused(Json::Value::null);
    paused.tb->SetInt("start_pause", 1);
    EXPECT_EQ(paused.tb->State(), BS_BLACKOUT);
    EXPECT_FALSE(QZBlackoutSticky(paused.id));
    EXPECT_EQ(paused.answered_int("ustatus_state"), -12345);
}

TEST(TimedBreakTest, BadInputIsAClearError) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    // Forces the state before each call, so one rig can serve all the cases even after an error.
    // The message is released here because ConsumeBreak leaves it with the caller even when it
    // fails.
    auto consume = [&rig](int state, BreakType type, Json::Value meta) {
        rig.tb->state = state;
        GraphMessage* m = Rig::message(slicetest::kAudio, 1000);
        std::string const e =
            quarlo_test::error_text([&] { rig.tb->ConsumeBreak(new TimedBreakInfo(1000, type, -1, meta), m); });
        m->Decref();
        return e;
    };
    Json::Value numberType;
    numberType["boundary_type"] = 5;
    EXPECT_NE(consume(BS_SLICING, BT_BOUNDARY, numberType).find("\"boundary_type\" must be text"), std::string::npos);
    EXPECT_NE(consume(BS_AD_BREAK, BT_BOUNDARY, numberType).find("\"boundary_type\" must be text"), std::string::npos);
    // Without a known caption track a caption record is ignored in the slicing state, so its bad
    // "data" would never be looked at and no error would come.
    rig.feed(Rig::message(slicetest::kCc, 10));
    Json::Value objectData;
    objectData["data"] = Json::Value(Json::objectValue);
    EXPECT_NE(consume(BS_SLICING, BT_CC, objectData).find("\"data\" must be text"), std::string::npos);
    EXPECT_NE(consume(BS_SLICING, BT_NONE, Json::Value(Json::arrayValue)).find("must be a JSON object"),
              std::string::npos);
    Json::Value blackoutType;
    blackoutType["blackout_type"] = true;
    EXPECT_NE(consume(BS_SLICING, BT_CONTENT_START, blackoutType).find("must be text"), std::string::npos);
    // A bad type or a meta that is not an object is refused as soon as it is scheduled.
    // ConsumeBreak makes the same checks, because records can also be handed to it directly, as
    // the cases above do.
    EXPECT_NE(quarlo_test::error_text([&] { rig.tb->AddTimedBreak(0, static_cast<BreakType>(12), -1, Json::Value()); })
                  .find("Unknown break type"),
              std::string::npos);
    EXPECT_NE(quarlo_test::error_text([&] { rig.tb->AddTimedBreak(0, BT_NONE, -1, Json::Value("text")); })
                  .find("must be a JSON object"),
              std::string::npos);

    // "__unset__" as id fails the state change that needs a marker.
    Rig unset(Json::Value::null);
    unset.tb->SetStr("cms_dralox_id", "__unset__");
    GraphMessage* m = Rig::message(slicetest::kAudio, 1000);
    EXPECT_EQ(quarlo_test::error_text(
                  [&] { unset.tb->ConsumeBreak(new TimedBreakInfo(1000, BT_BLACKOUT, -1, Json::Value()), m); }),
              "'draloxID' must be set before start_blackout* methods");
    m->Decref();
    unset.id = "tb rig unset";  // nothing to clean up

    // A failing step releases the message it was given.
    Rig failing(Json::Value::null);
    // The meta is an object, so scheduling accepts it; the wrong member type inside is found only
    // when the message at 0 reaches the record. Unlike ConsumeBreak, SyncedGraphMessageReady takes
    // over the message, so the test releases only its copy and nothing may appear in the output.
    failing.tb->AddTimedBreak(0, BT_BOUNDARY, -1, numberType);
    GraphMessage* dropped = Rig::message(slicetest::kAudio, 0);
    GraphMessage* witness = dropped->ShallowCopy();
    EXPECT_NE(quarlo_test::error_text([&] { failing.tb->SyncedGraphMessageReady(dropped); }), "");
    EXPECT_TRUE(failing.tb->out.empty());
    witness->Decref();
}

TEST(TimedBreakTest, ConditionalBlackoutsFromTheSchedule) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    std::vector<std::string> triggered;
    // The callback gets a plain character pointer, and each id is copied into a string so that it
    // can be compared after the call.
    rig.tb->scteCallback = [&triggered](char const* id) { triggered.emplace_back(id); };
    Json::Value solicited;
    solicited["blackout_type"] = "solicited";
    solicited["meta"]["blackout_id"] = "b-1";
    GraphMessage* m = nullptr;
    // A solicited blackout only hands its id to the callback and waits. The content start that
    // carries it is not applied, so the flag word stays 0 where a plain one in slicing would give
    // 0x01010001.
    EXPECT_EQ(tbt_consume(rig, 1000, BT_CONTENT_START, -1, solicited, &m), 0u);
    EXPECT_EQ(triggered, std::vector<std::string>{"b-1"});
    EXPECT_FALSE(m->GetMeta().isMember("blackout_type"));  // nothing else happens
    EXPECT_TRUE(capture.logged("Solicited blackout from schedule b-1. Waiting for SCTE trigger."));

    Json::Value unsolicited = solicited;
    // The added suffix must not keep the type from being treated as unsolicited. Such a blackout
    // waits for nothing: the content start goes ahead with its usual flags.
    unsolicited["blackout_type"] = "unsolicited_x";
    EXPECT_EQ(tbt_consume(rig, 2000, BT_CONTENT_START, -1, unsolicited, &m), 0x01010001u);
    EXPECT_TRUE(capture.logged("Starting unsolicited conditional blackout from schedule b-1"));

    // With no callback set, a solicited blackout must still hold the content start back and must
    // not fail.
    rig.tb->scteCallback = nullptr;
    EXPECT_EQ(tbt_consume(rig, 3000, BT_CONTENT_START, -1, solicited, &m), 0u);
}
