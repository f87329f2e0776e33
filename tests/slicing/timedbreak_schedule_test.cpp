// The break scheduler as a component: ranges and settings, the per-message
// step, the service's schedules, timecode breaks and the initial check-in.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <ctime>
#include <string>
#include <vector>

#include "media/aplofile.h"
#include "support/test_support.h"
#include "timedbreak_test_support.h"

using tbtest::Rig;

namespace {

// Packs the hour from bit 24 up, then minute, second and frame in one byte each, so comparing two
// values as numbers compares their times of day. 10:00:00;05 becomes 0x0A000005.
long long tbs_tc(int h, int m, int s, int f) {
    return (static_cast<long long>(h) << 24) | (m << 16) | (s << 8) | f;
}

// Microseconds since 1970 of 2026-12-<day> at h:m:s UTC.
long long tbs_wall(int day, int h, int m, int s) {
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December. timegm reads the fields as
    // UTC, which keeps the result independent of the time zone of the machine running the tests.
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return static_cast<long long>(timegm(&t)) * 1000000;
}

// A video message at pts with a timecode.
GraphMessage* tbs_video(long long pts, long long tc) {
    GraphMessage* m = Rig::message(slicetest::kVideo, pts);
    m->meta["timecode"] = Json::Int64(tc);
    return m;
}

// Holds the three fields a blackout or pod start needs. Content starts also need a title,
// replacements a duration and an id, which the tests add to the returned value.
Json::Value tbs_entry(char const* date, char const* timecode, char const* type) {
    Json::Value e(Json::objectValue);
    e["date"] = date;
    e["timecode"] = timecode;
    e["break_type"] = type;
    return e;
}

// A negative rev leaves the field out, which the scheduler takes as revision 0. The array is
// created first, so an empty list still yields "entries" as an array and not null.
Json::Value tbs_schedule(std::vector<Json::Value> const& entries, int rev = -1) {
    Json::Value s(Json::objectValue);
    s["entries"] = Json::Value(Json::arrayValue);
    for (auto const& e : entries) s["entries"].append(e);
    if (rev >= 0) s["rev"] = rev;
    return s;
}

// Renders a list in its stored order as type@pts/duration, so one comparison checks both content
// and order. In the breaks queue both numbers are ticks. In the schedule list pts is the packed
// timecode and duration is in milliseconds. A duration of -1 means none was given.
std::vector<std::string> tbs_queue(TimedBreakList const& list) {
    std::vector<std::string> r;
    for (TimedBreakInfo const* b = list.head; b != nullptr; b = b->next) {
        r.push_back(std::string(BreakTypeName(b->type)) + "@" + std::to_string(b->pts) + "/" + std::to_string(b->duration));
    }
    return r;
}

}  // namespace

TEST(TimedBreakScheduleTest, AdBreakRangesAtTheFirstCapturedMessage) {
    quarlo_test::LogCapture capture;
    // Ranges are seconds of the source, shifted back by trimStart milliseconds and turned into
    // ticks at 48000 a second. 30-60 starts at 30 * 48000 = 1440000 and, with 5000 trimmed, at 25
    // * 48000 = 1200000. A range with a name is a boundary; one that starts at 0 is entered at
    // once, so just its end at 600 s is queued. Ranges ahead of a bad one stay queued, as
    // 20-30,10-15 shows.
    struct Case {
        char const* ranges;
        long long trimStart;
        std::vector<std::string> queued;
        char const* error;
    } const cases[] = {
        {"30-60,90-120", 0, {"replace_pod@1440000/1440000", "replace_pod@4320000/1440000"}, ""},
        {"30-60", 5000, {"replace_pod@1200000/1440000"}, ""},
        {"movie:0-600", 0, {"boundary@28800000/-1"}, ""},
        {"show:10-20", 0, {"boundary@480000/480000"}, ""},
        {"7.5", 0, {"replace_pod@360000/0"}, ""},
        {"10-5", 0, {}, "Invalid break offset"},
        {"-5", 0, {}, "floating point number required"},
        {"10-x", 0, {}, "floating point number required"},
        {"20-30,10-15", 0, {"replace_pod@960000/480000"}, "Invalid break offset"},
        {"3-4", 5000, {}, "Invalid break offset"},
        // Empty pieces (a trailing comma, doubled commas) are no ranges.
        {"30-60,", 0, {"replace_pod@1440000/1440000"}, ""},
        {",30-60,,90-120", 0, {"replace_pod@1440000/1440000", "replace_pod@4320000/1440000"}, ""},
        {",", 0, {}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.ranges);
        Rig rig(Json::Value::null);
        rig.answers->SetInt("sampleRate", 48000);
        rig.tb->SetStr("adBreaks", c.ranges);
        rig.tb->SetInt("trimStart", c.trimStart);
        rig.feed(Rig::message(slicetest::kAudio, 0, false));  // not yet: no "captured"
        EXPECT_TRUE(rig.tb->breaks.empty());
        GraphMessage* first = Rig::message(slicetest::kAudio, 0);
        // The ranges are parsed when the first captured message arrives, so a bad one raises its
        // error from the feed and not from SetStr.
        EXPECT_EQ(quarlo_test::error_text([&] { rig.feed(first); }), c.error);
        EXPECT_EQ(tbs_queue(rig.tb->breaks), c.queued);
    }

    // An initial boundary: announced to the graph and ended at its end.
    Rig rig(Json::Value::null);
    rig.answers->SetInt("sampleRate", 48000);
    rig.tb->SetStr("adBreaks", "movie:0-600");
    rig.feed_audio(0);
    EXPECT_EQ(rig.answered_str("cms_initial_boundary_type"), "movie");
    EXPECT_TRUE(rig.tb->inBoundary);
    // 600 s at 48000 ticks is 28800000, the pts of the queued boundary end, so this message must
    // carry it.
    GraphMessage* end = rig.feed_audio(600 * 48000);
    EXPECT_EQ(BreakFlagWord(end), 0x00000001u);
    EXPECT_EQ(end->GetMeta()["boundary_segment"].asInt(), 1);

    // The last accepted end belongs to each scheduler: a second job starts afresh.
    Rig second(Json::Value::null);
    // 10-20 starts before the 600 s end accepted by the rig above. If that end were shared between
    // schedulers, this range would be refused as an invalid offset.
    second.answers->SetInt("sampleRate", 48000);
    second.tb->SetStr("adBreaks", "10-20");
    EXPECT_EQ(quarlo_test::error_text([&] { second.feed_audio(0); }), "");
    EXPECT_EQ(tbs_queue(second.tb->breaks), std::vector<std::string>{"replace_pod@480000/480000"});
}

TEST(TimedBreakScheduleTest, OldRangesMarkTheSeams) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    Json::Value v;
    Json::Reader().parse(R"({"full_slice_samples":1000,"ranges":[[100,2,5],[50,-1,7],[10,0,0]]})", v);
    rig.tb->SetJSON("old_ranges", v);
    // The first range covers 100 + 2 * 1000 + 5 = 2105 samples, which puts the first seam there.
    // The second has -1 in the middle and adds just its 50, giving 2155. The last range has
    // nothing after it and so makes no seam.
    EXPECT_EQ(tbs_queue(rig.tb->breaks), (std::vector<std::string>{"replace_pod@2105/-1", "replace_pod@2155/-1"}));
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(2000)), 0u);
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(2105)), 0x00000001u);
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(2155)), 0x00000001u);
    EXPECT_EQ(rig.tb->State(), BS_SLICING);

    // Unlike adBreaks, a bad list is refused as a whole and without throwing. A valid first range
    // queues nothing when a later one is malformed or out of range.
    for (char const* bad : {R"({"ranges":[[1,2,3]]})", R"({"full_slice_samples":1,"ranges":[[1,2]]})",
                            R"({"full_slice_samples":1,"ranges":[["a",2,3],[1,2,3]]})", "[1]",
                            // Whole numbers past the 64-bit range.
                            R"({"full_slice_samples":1,"ranges":[[18446744073709551615,2,3],[1,2,3]]})",
                            R"({"full_slice_samples":1,"ranges":[[1,2,3],[1,1.5e19,3]]})",
                            R"({"full_slice_samples":1.5e19,"ranges":[[1,2,3],[1,2,3]]})"}) {
        Rig other(Json::Value::null);
        Json::Value b;
        Json::Reader().parse(bad, b);
        EXPECT_NO_THROW(other.tb->SetJSON("old_ranges", b)) << bad;
        EXPECT_TRUE(other.tb->breaks.empty()) << bad;
    }
}

TEST(TimedBreakScheduleTest, CanFollowPairs) {
    Rig rig(Json::Value::null);
    struct Case {
        BreakType last;
        BreakType next;
        bool allowed;
    } const cases[] = {
        {BT_POD_START, BT_REPLACE, false},        {BT_BLACKOUT, BT_REPLACE, false},
        {BT_POD_END, BT_REPLACE, false},          {BT_POD_END, BT_BLACKOUT, false},
        {BT_CONTENT_START, BT_REPLACE_POD, false}, {BT_CONTENT_START, BT_POD_START, false},
        {BT_REPLACE_POD, BT_REPLACE_POD, false},  {BT_POD_START, BT_BLACKOUT, true},
        {BT_BLACKOUT, BT_CONTENT_START, true},    {BT_REPLACE, BT_REPLACE, true},
        {BT_CONTENT_START, BT_REPLACE, true},     {BT_NONE, BT_REPLACE_POD, true},
        {BT_POD_END, BT_NONE, true},
    };
    for (auto const& c : cases) {
        // Set directly, so that each row starts from its own previous type and not from what the
        // row before left behind.
        rig.tb->lastType = c.last;
        EXPECT_EQ(rig.tb->CanFollow(c.next), c.allowed) << BreakTypeName(c.last) << " then " << BreakTypeName(c.next);
        // CanFollow changes state as well as answering: the requested type becomes the last type
        // even when it is refused. After pod start, a refused replace leaves BT_REPLACE as the
        // last type, and a second request for replace is then allowed. BT_NONE leaves the last
        // type alone.
        EXPECT_EQ(rig.tb->lastType, c.next == BT_NONE ? c.last : c.next);
    }
}

TEST(TimedBreakScheduleTest, BreaksDueOnOneMessage) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    rig.tb->AddTimedBreak(100, BT_POD_START, -1, Json::Value());
    rig.tb->AddTimedBreak(100, BT_REPLACE, 48000, Json::Value());
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(100)), 0x00000101u);
    // Pod start followed by replace is one of the pairs CanFollow refuses, so the replace isn't
    // put on the same message. It stays queued with its original pts of 100 and is taken at 200,
    // late but not lost.
    EXPECT_EQ(tbs_queue(rig.tb->breaks), std::vector<std::string>{"replace@100/48000"});  // waits a message
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(200)), 0x00010101u);
    EXPECT_EQ(rig.tb->State(), BS_REPLACE);

    Rig both(Json::Value::null);
    both.tb->AddTimedBreak(100, BT_BLACKOUT, -1, Json::Value());
    both.tb->AddTimedBreak(100, BT_CONTENT_START, -1, Json::Value());
    // Blackout followed by content start is an allowed pair, so one message takes both and the
    // flag word combines them. The state ends at slicing because the content start ends the
    // blackout within that same message.
    EXPECT_EQ(BreakFlagWord(both.feed_audio(100)), 0x01000001u);  // blackout, then the content start from it
    EXPECT_EQ(both.answered_int("resume"), 1);
    EXPECT_EQ(both.tb->State(), BS_SLICING);
    EXPECT_TRUE(both.tb->breaks.empty());

    // Without "captured", and for Dolby audio, breaks wait.
    Rig waits(Json::Value::null);
    waits.tb->AddTimedBreak(0, BT_BLACKOUT, -1, Json::Value());
    EXPECT_EQ(BreakFlagWord(waits.feed(Rig::message(slicetest::kAudio, 100, false))), 0u);
    GraphMessage* dolby = Rig::message(slicetest::kAudio, 200);
    dolby->frame->flags |= AP_FRAME_DOLBY;
    EXPECT_EQ(BreakFlagWord(waits.feed(dolby)), 0u);
    EXPECT_EQ(waits.tb->State(), BS_SLICING);
    // The blackout was due at 0 and has outlasted two messages that could not carry it. A due
    // break keeps its place until a suitable message comes, here a video message at 300.
    EXPECT_EQ(BreakFlagWord(waits.feed(Rig::message(slicetest::kVideo, 300))), 0x00010101u);
    EXPECT_EQ(waits.tb->out.size(), 3u);  // everything passed on, in order
}

// Pod starts and pod replacements are refused when they are added, not when they fall due, so they
// never reach the queue. A pod end and a blackout are still accepted.
TEST(TimedBreakScheduleTest, LowLatencyRefusesAdBreaks) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    rig.tb->SetInt("lowLatency", 1);
    rig.tb->AddTimedBreak(10, BT_POD_START, -1, Json::Value());
    rig.tb->AddTimedBreak(10, BT_REPLACE_POD, 4800, Json::Value());
    rig.tb->SetInt("discont", 10);
    rig.tb->AddTimedBreak(10, BT_POD_END, -1, Json::Value());
    rig.tb->AddTimedBreak(10, BT_BLACKOUT, -1, Json::Value());
    EXPECT_EQ(tbs_queue(rig.tb->breaks), (std::vector<std::string>{"pod_end@10/-1", "blackout@10/-1"}));
    EXPECT_TRUE(capture.logged("Ad event recieved, but being ignored while in Low Latency Mode.."));
}

TEST(TimedBreakScheduleTest, SettingsAndQueries) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    long long v = -1;
    EXPECT_TRUE(rig.tb->QueryInt("state", v));
    EXPECT_EQ(v, BS_SLICING);
    EXPECT_FALSE(rig.tb->QueryInt("sampleRate", v));
    rig.tb->SetTime("dropped_frames_start", quarlo::Time(0, 48000));
    rig.tb->SetTime("dropped_frames_until", quarlo::Time(48000, 48000));
    // The span runs from 0 to 48000 on a base of 48000, which is one second, reported as 1000000
    // microseconds.
    EXPECT_TRUE(rig.tb->QueryInt("dropped_frames_usec", v));
    EXPECT_EQ(v, 1000000);
    // Puts the scheduler in blackout without any break, as the state query below confirms. The
    // dropped-frame times set after it must leave the one-second span as it was.
    rig.tb->SetInt("start_pause", 1);
    rig.tb->SetTime("dropped_frames_start", quarlo::Time(96000, 48000));  // ignored outside slicing
    rig.tb->SetTime("dropped_frames_still", quarlo::Time(960000, 48000));
    EXPECT_TRUE(rig.tb->QueryInt("dropped_frames_usec", v));
    EXPECT_EQ(v, 1000000);
    EXPECT_TRUE(rig.tb->QueryInt("state", v));
    EXPECT_EQ(v, BS_BLACKOUT);

    // Permanent meta goes to the graph at each vusk start.
    Json::Value pm;
    pm["show"] = "news";
    rig.tb->SetJSON("permanent_meta", pm);
    // The scheduler is still in blackout from start_pause. The content start at 4800 begins a new
    // vusk, so the graph must receive that pts as vuskStart along with the permanent meta.
    rig.tb->AddTimedBreak(4800, BT_CONTENT_START, -1, Json::Value());
    rig.feed_audio(4800);
    EXPECT_EQ(rig.answered_int("vuskStart"), 4800);
    EXPECT_EQ(rig.answered_json("cms_meta")["show"].asString(), "news");
}

TEST(TimedBreakScheduleTest, ScheduleRevisionsAndEntryChecks) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    Json::Value fine = tbs_entry("2026-12-14", "10:00:00;00", "blackout");
    rig.tb->SetJSON("schedule", tbs_schedule({fine}, 3));
    EXPECT_EQ(rig.tb->scheduleRev, 3);
    // The same revision with different content is skipped: the revision number decides, not a
    // comparison of entries. The list keeps its single entry until revision 4 arrives.
    rig.tb->SetJSON("schedule", tbs_schedule({fine, fine}, 3));
    EXPECT_EQ(tbs_queue(rig.tb->schedule).size(), 1u);
    EXPECT_TRUE(capture.logged("No schedule updates.  Current state slicing(0)."));
    rig.tb->SetJSON("schedule", tbs_schedule({fine, fine}, 4));
    EXPECT_EQ(tbs_queue(rig.tb->schedule).size(), 2u);
    // A schedule without a revision is taken even after revision 4 and sets the stored revision
    // back to 0.
    rig.tb->SetJSON("schedule", tbs_schedule({fine}));
    EXPECT_EQ(rig.tb->scheduleRev, 0);
    EXPECT_EQ(tbs_queue(rig.tb->schedule).size(), 1u);
    capture.clear();
    // Neither a plain string nor an object without entries may disturb what is already scheduled,
    // so the one entry from before must survive both.
    rig.tb->SetJSON("schedule", Json::Value("not a schedule"));
    rig.tb->SetJSON("schedule", Json::Value(Json::objectValue));
    EXPECT_TRUE(capture.logged("Schedule must contain a list of entries"));
    EXPECT_EQ(tbs_queue(rig.tb->schedule).size(), 1u);

    struct Bad {
        Json::Value entry;
        char const* line;
    };
    std::vector<Bad> bad;
    bad.push_back({Json::Value("x"), "Skipping invalid entry"});
    Json::Value noTc = fine;
    noTc.removeMember("timecode");
    bad.push_back({noTc, "Skipping invalid entry"});
    bad.push_back({tbs_entry("yesterday", "10:00:00;00", "blackout"), "Skipping entry with invalid date: yesterday"});
    bad.push_back({tbs_entry("2026-12-14", "ten", "blackout"), "Skipping entry with invalid timecode: ten"});
    bad.push_back({tbs_entry("2026-12-14", "07:00:00;00", "blackout"), "Skipping entry that preceeds consumed time"});
    bad.push_back({tbs_entry("2026-12-14", "10:00:00;00", "boundary"), "Skipping entry with invalid break type: boundary"});
    bad.push_back({tbs_entry("2026-12-14", "10:00:00;00", "content_start"), "because it has no title"});
    // The replacement's external_id is a number, which doesn't count, so the entry is left with no
    // replacements and is skipped. The external_id of a replace_pod, set to 77 further down, is
    // kept as a number.
    Json::Value numberId = tbs_entry("2026-12-14", "10:00:00;00", "replace_content");
    numberId["duration"] = 30;
    numberId["replacements"].append(Json::Value(Json::objectValue))["external_id"] = 5;
    bad.push_back({numberId, "Skipping content_replace entry because it specifies no replacements"});
    bad.push_back({tbs_entry("2026-12-14", "10:00:00;00", "replace_pod"), "Skipping entry because it has no duration"});
    Json::Value textDur = tbs_entry("2026-12-14", "10:00:00;00", "replace_pod");
    textDur["duration"] = "30";
    bad.push_back({textDur, "Skipping entry because duration is not numeric"});

    // The frame may also follow a colon instead of a semicolon. The duration of 12.3456 s is
    // 12345.6 ms and is rounded to 12346.
    Json::Value pod = tbs_entry("2026-12-14", "10:00:00:05", "replace_pod");
    pod["duration"] = 12.3456;
    pod["external_id"] = 77;
    Json::Value start = tbs_entry("2026-12-14", "11:00:00;00", "content_start");
    start["title"] = "Show";
    start["conditional_blackout_type"] = "solicited";
    start["conditional_blackout_id"] = "cb";
    start["meta"]["k"] = "v";
    Json::Value replace = tbs_entry("2026-12-14", "12:00:00;00", "replace_content");
    replace["duration"] = 60;
    replace["replacements"].append(Json::Value(Json::objectValue))["external_id"] = "r";
    std::vector<Json::Value> entries;
    // The bad entries go in ahead of the good ones, so the test also proves that skipping an entry
    // doesn't end the reading of the list.
    for (auto const& b : bad) entries.push_back(b.entry);
    entries.push_back(pod);
    entries.push_back(fine);
    entries.push_back(start);
    entries.push_back(replace);
    // The date sits in the upper 32 bits as year, month and day, above the packed timecode, so a
    // plain comparison orders by date first. With 08:00 on the 14th consumed, the 07:00 entry
    // above counts as past and is skipped.
    rig.tb->lastConsumed = ((2026LL << 16 | 12 << 8 | 14) << 32) | tbs_tc(8, 0, 0, 0);
    rig.tb->SetJSON("schedule", tbs_schedule(entries));
    for (auto const& b : bad) EXPECT_TRUE(capture.logged(b.line)) << b.line;
    // The schedule keeps the order in which entries were sent and isn't sorted: the pod at frame 5
    // stays ahead of the blackout at frame 0. Breaks from ScheduleTimedBreak, in contrast, are
    // kept sorted by timecode.
    std::vector<std::string> const expected{"replace_pod@" + std::to_string(tbs_tc(10, 0, 0, 5)) + "/12346",
                                            "blackout@" + std::to_string(tbs_tc(10, 0, 0, 0)) + "/-1",
                                            "content_start@" + std::to_string(tbs_tc(11, 0, 0, 0)) + "/-1",
                                            "replace@" + std::to_string(tbs_tc(12, 0, 0, 0)) + "/60000"};
    ASSERT_EQ(tbs_queue(rig.tb->schedule), expected);
    TimedBreakInfo const* r = rig.tb->schedule.head;
    EXPECT_EQ(r->date, 2026LL << 16 | 12 << 8 | 14);
    EXPECT_EQ(r->meta["external_id"].asInt(), 77);
    // Entries from the service are marked ignorable, while those made by ScheduleTimedBreak are
    // not. The ignoreSchedule setting relies on that difference.
    EXPECT_TRUE(r->ignorable);
    r = r->next->next;
    // The title is stored as desc and the conditional blackout type moves to blackout_type. The
    // blackout id is merged into the nested meta next to the sent keys, so "k" must still be
    // there.
    EXPECT_EQ(r->meta["desc"].asString(), "Show");
    EXPECT_EQ(r->meta["blackout_type"].asString(), "solicited");
    EXPECT_EQ(r->meta["meta"]["blackout_id"].asString(), "cb");
    EXPECT_EQ(r->meta["meta"]["k"].asString(), "v");
    EXPECT_EQ(r->next->meta["replacements"][0u]["external_id"].asString(), "r");
}

TEST(TimedBreakScheduleTest, DatesOfTimecodes) {
    long long const dec14 = 2026LL << 16 | 12 << 8 | 14;
    long long const dec15 = dec14 + 1;
    long long const dec13 = dec14 - 1;
    // A timecode has no date, so it gets the one that puts it within twelve hours of local time.
    // At 00:10 on the 15th, 23:59 of the same day would be almost 24 hours ahead, so it belongs to
    // the 14th. The offset is applied first: 22:00 UTC with +3 is 01:00 on the 15th, which dates
    // 01:00 to the 15th.
    struct Case {
        long long now;
        int utcOffset;
        long long tc;
        long long date;
    } const cases[] = {
        {tbs_wall(15, 0, 10, 0), 0, tbs_tc(23, 59, 0, 0), dec14},  // late last night
        {tbs_wall(14, 23, 50, 0), 0, tbs_tc(0, 5, 0, 0), dec15},   // early tomorrow
        {tbs_wall(14, 12, 0, 0), 0, tbs_tc(1, 0, 0, 0), dec14},    // within twelve hours
        {tbs_wall(14, 22, 0, 0), 3, tbs_tc(1, 0, 0, 0), dec15},    // local date ahead of UTC
        {tbs_wall(14, 1, 0, 0), -3, tbs_tc(20, 0, 0, 0), dec13},
    };
    for (auto const& c : cases) {
        // The clock is in microseconds and the function takes seconds. The result has the same
        // layout as lastConsumed, so the two can be compared directly.
        EXPECT_EQ(AddDateToTimecode(c.tc, c.utcOffset, c.now / 1000000), (c.date << 32) | c.tc)
            << std::hex << c.tc << " at " << std::dec << c.now;
    }
}

TEST(TimedBreakScheduleTest, EntryDatedYesterdayMatchesExactlyAfterMidnight) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    rig.tb->SetWallClock([] { return tbs_wall(15, 0, 10, 0); });
    // The job start handles past entries in its own way, as the next test shows. Getting it over
    // with before the schedule arrives lets the entry be matched by the ordinary per-frame path.
    rig.feed_audio(0);  // the start, before the schedule
    rig.tb->SetJSON("schedule", tbs_schedule({tbs_entry("2026-12-14", "23:59:00;00", "blackout")}));
    // The clock reads 00:10 on the 15th, so 23:59 on the frame is dated to the 14th and equals the
    // entry. Dated to the 15th it would be a day later than the entry and no exact match.
    GraphMessage* m = rig.feed(tbs_video(1600, tbs_tc(23, 59, 0, 0)));
    EXPECT_TRUE(capture.logged("Consuming event because timecode matches exactly: (23:59:0;0)"));
    EXPECT_EQ(BreakFlagWord(m), 0x00010101u);
    EXPECT_EQ(rig.tb->lastConsumed, ((2026LL << 16 | 12 << 8 | 14) << 32) | tbs_tc(23, 59, 0, 0));
}

// The first message triggers a check-in whose reply brings the schedule, and the newest entry
// already past at 12:00 decides how the job begins. If that is the 11:00 content start, it is
// applied to this very message. If it is the 11:30 pod start, nothing is applied. The past entries
// are removed in both cases.
TEST(TimedBreakScheduleTest, JobStartTakesTheLatestPastBlackoutOrContentStart) {
    quarlo_test::LogCapture capture;
    for (bool podAfter : {false, true}) {
        SCOPED_TRACE(podAfter ? "with a pod start at 11:30" : "blackout and content start");
        Json::Value schedule = tbs_schedule({tbs_entry("2026-12-14", "10:00:00;00", "blackout")});
        Json::Value start = tbs_entry("2026-12-14", "11:00:00;00", "content_start");
        start["title"] = "Show";
        schedule["entries"].append(start);
        if (podAfter) schedule["entries"].append(tbs_entry("2026-12-14", "11:30:00;00", "pod_start"));
        Json::Value reply(Json::objectValue);
        reply["error"] = 0;
        reply["schedule"] = schedule;
        reply["commands"].append("restart-encoder");
        Json::Value replies(Json::arrayValue);
        replies.append(reply);
        Rig rig(replies);
        rig.tb->SetWallClock([] { return tbs_wall(14, 12, 0, 0); });
        Json::Value status;
        status["health"] = "ok";
        rig.answers->SetJSON("unified_status", status);
        rig.answers->SetInt("dropped", 3);

        GraphMessage* first = rig.feed(tbs_video(0, tbs_tc(12, 0, 0, 0)));
        Json::Value const calls = rig.calls("dralox/checkin");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0u]["params"]["draloxID"].asString(), rig.id);
        EXPECT_EQ(calls[0u]["params"]["status"], status);
        EXPECT_EQ(calls[0u]["timeout"].asInt(), 4000);
        EXPECT_EQ(rig.answered_json("commands")[0u].asString(), "restart-encoder");
        EXPECT_EQ(rig.answered_int("ustatus_dropped"), 3);
        // The graph was given a dropped count but no duration, and the missing value is reported
        // as -1.
        EXPECT_EQ(rig.answered_int("ustatus_duration"), -1);
        EXPECT_TRUE(rig.tb->schedule.empty());
        if (podAfter) {
            EXPECT_EQ(BreakFlagWord(first), 0u);
            EXPECT_TRUE(rig.tb->breaks.empty());
        } else {
            EXPECT_EQ(BreakFlagWord(first), 0x01010001u);
            // The title proves that the 11:00 content start was applied and that the older
            // blackout didn't have the last word.
            EXPECT_EQ(first->GetMeta()["desc"].asString(), "Show");
        }
        EXPECT_EQ(rig.tb->State(), BS_SLICING);
    }
}

TEST(TimedBreakScheduleTest, PodAlreadyRunningGetsWhatIsLeft) {
    quarlo_test::LogCapture capture;
    // The time left is measured from the frame's timecode, not from the 12:05 wall clock, which
    // supplies the date. Twenty minutes from 11:50 end at 12:10, so a frame at 12:00 leaves 600000
    // ms. A frame counts as 33 ms: for a pod ending at 12:20, frame 28 leaves 1000 - 924 = 76 ms,
    // too little to start, and frame 25 leaves 175 ms.
    struct Case {
        long long seconds;
        long long frame;
        long long leftMs;  // -1: dropped
    } const cases[] = {
        {20 * 60, tbs_tc(12, 0, 0, 0), 600000},
        {30 * 60, tbs_tc(12, 19, 59, 28), -1},   // 76 ms left
        {30 * 60, tbs_tc(12, 19, 59, 25), 175},  // just above 99 ms
        {20 * 60, tbs_tc(12, 19, 59, 28), -1},   // over long ago
        // The longest the service may give: its ticks overflow 64 bits on
        // the way from milliseconds unless computed wider.
        {900000000000LL, tbs_tc(12, 0, 0, 0), 900000000000000LL - 600000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s, frame " + std::to_string(c.frame));
        Rig rig(Json::Value::null);
        rig.tb->SetWallClock([] { return tbs_wall(14, 12, 5, 0); });
        rig.feed_audio(0);
        Json::Value pod = tbs_entry("2026-12-14", "11:50:00;00", "replace_pod");
        pod["duration"] = Json::Int64(c.seconds);
        rig.tb->SetJSON("schedule", tbs_schedule({pod}));
        GraphMessage* m = rig.feed(tbs_video(48000, c.frame));
        EXPECT_TRUE(rig.tb->schedule.empty());
        if (c.leftMs < 0) {
            EXPECT_EQ(BreakFlagWord(m), 0u);
            EXPECT_TRUE(capture.logged("dropping newest old entry because duration has already elapsed"));
        } else {
            EXPECT_EQ(BreakFlagWord(m), 0x00000101u);
            // One millisecond is 48 ticks, so 600000 ms become 28800000. Multiplying by 48000
            // before dividing by 1000 would take the longest case to about 4.3e19, past the 64-bit
            // limit of about 9.2e18, although the result itself fits.
            EXPECT_EQ(m->GetMeta()["breakDuration"].asInt64(), c.leftMs * 48);
            EXPECT_EQ(m->GetMeta()["ad_start"].asInt(), 1);
            EXPECT_EQ(rig.tb->breakEnd, 48000 + c.leftMs * 48);
        }
        // The capture is shared by the cases. Without clearing it, the line logged for one dropped
        // pod would satisfy the check for the next.
        capture.clear();
    }
}

TEST(TimedBreakScheduleTest, TimecodeQueueOrderExpiryAndDeletion) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    long long clock = tbs_wall(14, 8, 0, 0);
    rig.tb->SetWallClock([&clock] { return clock; });
    EXPECT_EQ(rig.tb->ScheduleTimedBreak("10:00:00;00", BT_BLACKOUT, -1, Json::Value()), 0);
    EXPECT_EQ(rig.tb->ScheduleTimedBreak("09:00:00;00", BT_POD_START, -1, Json::Value()), 1);
    EXPECT_EQ(rig.tb->ScheduleTimedBreak("10:00:00;00", BT_CONTENT_START, -1, Json::Value()), 2);
    auto ids = [&rig] {
        std::vector<long long> r;
        for (TimedBreakInfo const* b : rig.tb->futureBreaks) r.push_back(b->id);
        return r;
    };
    // Ids count up in the order of the calls, while the queue is sorted by timecode. Break 1 at
    // 09:00 moves ahead, and breaks 0 and 2, both at 10:00, stay in the order they were added.
    EXPECT_EQ(ids(), (std::vector<long long>{1, 0, 2}));
    EXPECT_EQ(rig.tb->futureBreaks[0]->meta["ad_start"].asInt(), 1);
    EXPECT_FALSE(rig.tb->futureBreaks[0]->ignorable);
    // Text that is no timecode isn't refused. The break goes to the front of the queue, and the
    // test deletes it again so that it isn't taken by the first frame.
    EXPECT_EQ(rig.tb->ScheduleTimedBreak("soon", BT_POD_END, -1, Json::Value()), 3);  // due at once
    EXPECT_EQ(ids(), (std::vector<long long>{3, 1, 0, 2}));
    EXPECT_TRUE(rig.tb->DeleteScheduledBreak(3));
    EXPECT_FALSE(rig.tb->DeleteScheduledBreak(3));
    EXPECT_TRUE(capture.logged("Removed timed break 3 with timecode"));

    // Taken at the first video frame at or past its timecode, one per frame.
    EXPECT_EQ(BreakFlagWord(rig.feed(tbs_video(0, tbs_tc(8, 59, 59, 29)))), 0u);
    // The match needn't be exact: the 09:00:00;00 break is taken by frame 1 because no frame
    // showed its own timecode.
    EXPECT_EQ(BreakFlagWord(rig.feed(tbs_video(1600, tbs_tc(9, 0, 0, 1)))), 0x00000101u);
    EXPECT_EQ(BreakFlagWord(rig.feed_audio(2000)), 0u);  // audio carries no timecode

}

TEST(TimedBreakScheduleTest, ExpiredTimecodeBreaksRunAtOnceOrAreDropped) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    long long clock = tbs_wall(14, 8, 0, 0);
    rig.tb->SetWallClock([&clock] { return clock; });
    rig.tb->SetInt("futureBreakExpirationAge", 1);  // minutes
    rig.tb->ScheduleTimedBreak("20:00:00;00", BT_BLACKOUT, -1, Json::Value());  // hours ahead
    // Age runs on the wall clock from the time of the request and has nothing to do with the
    // break's timecode. At the first frame the blackout is 90 + 30 = 120 s old, over the
    // one-minute limit, while the pod start is 30 s old and stays.
    clock += 90 * 1000000LL;
    rig.tb->ScheduleTimedBreak("20:30:00;00", BT_POD_START, -1, Json::Value());
    clock += 30 * 1000000LL;
    // Two minutes old: moved to the front as due and taken on this frame.
    GraphMessage* m = rig.feed(tbs_video(0, tbs_tc(9, 0, 0, 0)));
    EXPECT_EQ(BreakFlagWord(m), 0x00010101u);
    EXPECT_TRUE(capture.logged("Break is expired.  Break timecode: 20:00:00;00, age: 120 seconds"));
    EXPECT_TRUE(capture.logged("Executing expired break"));
    ASSERT_EQ(rig.tb->futureBreaks.size(), 1u);
    EXPECT_EQ(rig.tb->futureBreaks[0]->id, 1);
    EXPECT_NE(rig.tb->futureBreaks[0]->pts, -1);

    rig.tb->SetInt("dropExpiredBreaks", 1);
    // The pod start is now 30 + 60 = 90 s old. With dropExpiredBreaks set, it is discarded without
    // leaving a flag on the frame.
    clock += 60 * 1000000LL;
    EXPECT_EQ(BreakFlagWord(rig.feed(tbs_video(1600, tbs_tc(9, 0, 0, 1)))), 0u);
    EXPECT_TRUE(capture.logged("Dropping expired break"));
    EXPECT_TRUE(rig.tb->futureBreaks.empty());
}

TEST(TimedBreakScheduleTest, IgnoringTheScheduleKeepsTimecodeBreaks) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    rig.tb->SetWallClock([] { return tbs_wall(14, 10, 0, 0); });
    rig.feed_audio(0);
    rig.tb->ignoreSchedule = true;
    rig.tb->SetJSON("schedule", tbs_schedule({tbs_entry("2026-12-14", "10:00:00;00", "blackout")}));
    // Both breaks fall due on the same frame, so the flag word shows which one was applied. The
    // ignored entry is still removed from the schedule and not held back for later.
    rig.tb->ScheduleTimedBreak("10:00:00;00", BT_POD_START, -1, Json::Value());
    GraphMessage* m = rig.feed(tbs_video(1600, tbs_tc(10, 0, 0, 0)));
    EXPECT_TRUE(capture.logged("Ignoring schedule entries."));
    EXPECT_EQ(BreakFlagWord(m), 0x00000101u);  // the pod start, not the blackout
    EXPECT_EQ(rig.tb->State(), BS_AD_BREAK);
    EXPECT_TRUE(rig.tb->schedule.empty());
    EXPECT_TRUE(rig.tb->futureBreaks.empty());
    // The mask cuts off the date in the upper 32 bits and leaves the packed timecode.
    EXPECT_EQ(rig.tb->lastConsumed & 0xFFFFFFFF, tbs_tc(10, 0, 0, 0));
}

TEST(TimedBreakScheduleTest, TimecodeJumpBackGrowsTheOffset) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    rig.tb->SetWallClock([] { return tbs_wall(14, 10, 0, 0); });
    rig.tb->SetInt("force_timecode_continuity", 1);
    long long pts = 0;
    long long previous = 0;
    // Feeds one frame and checks that the adjusted timecode is strictly greater than the one
    // before. The check therefore also covers the frame on which the source jumps back.
    auto frame = [&](long long tc) {
        rig.feed(tbs_video(pts, tc));
        pts += 1600;  // 30 frames per second
        EXPECT_GT(rig.tb->lastFrameTimecode, previous) << std::hex << tc;
        previous = rig.tb->lastFrameTimecode;
    };
    for (int f = 0; f < 10; ++f) frame(tbs_tc(10, 0, 10, f));
    EXPECT_EQ(rig.tb->timecodeOffset, quarlo::Time());
    // The source goes from 10:00:10;09 to 10:00:00;10, which is 299 frames back. To continue one
    // frame after the last, the offset has to make up 300 frames, or 10 s at 30 frames a second.
    for (int f = 10; f < 20; ++f) frame(tbs_tc(10, 0, 0, f));  // 10 s back
    double const offset = static_cast<double>(rig.tb->timecodeOffset.count()) / rig.tb->timecodeOffset.base();
    EXPECT_NEAR(offset, 10.0, 0.1);
    EXPECT_TRUE(capture.logged("Adjusting offset because timecode has jumped back in time"));
}

TEST(TimedBreakScheduleTest, TimecodeFromTheCaptureClockUntilVideoCarriesOne) {
    quarlo_test::LogCapture capture;
    Rig rig(Json::Value::null);
    rig.tb->SetWallClock([] { return tbs_wall(14, 10, 0, 0); });
    rig.feed_audio(0);
    // With the wall clock at 10:00, midnight is ten hours back and gets the same date. The break
    // is therefore already past when the next video message arrives.
    rig.tb->ScheduleTimedBreak("00:00:00;00", BT_BLACKOUT, -1, Json::Value());
    // captured 2025-12-06 05:46:40 UTC (kCapturedAtZero) is past midnight: due.
    GraphMessage* m = rig.feed(Rig::message(slicetest::kVideo, 0));
    EXPECT_EQ(BreakFlagWord(m), 0x00010101u);
    // The logged time shows where the timecode came from: the wall clock set above would have
    // given 10:00:00.
    EXPECT_TRUE(capture.logged("frame timecode: 05:46:40;"));
}
