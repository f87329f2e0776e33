// Vusk bookkeeping as tables: ranges text, gaps and ad starts, the
// acknowledged prefix, break acknowledgements and update documents.
#include <memory>
#include <string>
#include <vector>

#include "delivery/legitbrokerdeliver.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "delivery/vuskinfo.h"
#include "media/aplofile.h"
#include "support/cms_mock_server.h"

namespace {

// Feeds hand-made slices into the bookkeeping types and compares the text or JSON they give back,
// with no broker and no running graph. VuskInfoSlices lays the slices on one timeline in samples,
// so the order of the make calls decides where a slice starts and where a gap falls. The
// SliceRanges, RangeComplete and BreakDurations tests take one type at a time; the VuskIntel tests
// send slices through ProcessSlice and read the combined update document from GenerateMsg. There,
// updates pile up until an acknowledgement number covers them, so the order of recording,
// generating and acknowledging matters.
int const kVuskInfoFull = 196608;  // four seconds at 48 kHz in 6144-sample units

// Builds slices at 48 kHz whose time markers follow each other (or leave a
// gap when asked).
struct VuskInfoSlices {
    // End of the slice made last, in samples. It is taken from the marker's end, so a gap moves
    // all later slices as well.
    int64_t next = 0;
    quarlo::AutoRefPtr<GraphMessage> make(int duration, bool discont = false, Json::Value const& meta = Json::Value(),
                                          int64_t gap = 0) {
        auto* m = new GraphMessage();
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->sampleRate = 48000;
        m->ai = ai;
        auto tm = std::make_shared<APTimeMarker>();
        // The gap moves the start but leaves the duration alone. After three full slices and a gap
        // of 48000, the slice starts at 589824 + 48000 = 637824 and ends at 834432.
        tm->start = next + gap;
        tm->end = tm->start + duration;
        tm->offset = 0;
        next = tm->end;
        m->tm = tm;
        m->sliceDuration = duration;
        m->discont = discont ? 1 : 0;
        m->meta = meta;
        // The false adopts the reference the new message was created with. Taking a further one
        // here would keep the message alive after its last holder is gone.
        return quarlo::AutoRefPtr<GraphMessage>(m, false);
    }
};

}  // namespace

TEST(SliceRanges, RangesTextFollowsFullShortAndDiscontinuousSlices) {
    SliceRanges ranges;
    VuskInfoSlices s;
    int n = 0;
    // Just the eleventh slice is marked discontinuous, so it closes the range although it has the
    // full length.
    for (int i = 0; i < 11; ++i) ranges.push(n++, nullptr, s.make(kVuskInfoFull, i == 10).get());
    // A range reads as slice length, number of slices in the run less one, and length of the
    // closing slice. Ten full slices give 9, and the eleventh stands apart as the closing 196608.
    EXPECT_EQ(ranges.get_ranges(), "196608,9,196608");
    for (int i = 0; i < 3; ++i) ranges.push(n++, nullptr, s.make(kVuskInfoFull).get());
    ranges.push(n++, nullptr, s.make(12288).get());
    for (int i = 0; i < 5; ++i) ranges.push(n++, nullptr, s.make(kVuskInfoFull).get());
    // The second range has three full slices (2) closed by one of 12288 samples. The third has
    // five (4) and is still open, which the 0 at its end shows.
    EXPECT_EQ(ranges.get_ranges(), "196608,9,196608|196608,2,12288|196608,4,0");

    // A short slice that opens no range, with its ad start under its own number.
    SliceRanges shortFirst;
    VuskInfoSlices t;
    Json::Value meta(Json::objectValue);
    meta["ad_start"] = 1;
    auto first = t.make(12288, false, meta);
    shortFirst.push(0, nullptr, first.get());
    // With no full slice before it, the run's figure is 0 - 1 = -1, and the short slice appears as
    // the closing one.
    EXPECT_EQ(shortFirst.get_ranges(), "12288,-1,12288");
    EXPECT_EQ(shortFirst.get_ad_starts(), cmstest::parse_json_text(R"({"0":1})"));
    // Pushing moves the ad start out of the message's own metadata, so whoever handles the slice
    // later no longer finds it there.
    EXPECT_FALSE(first->GetMeta().isMember("ad_start"));
    EXPECT_TRUE(shortFirst.get_ad_pts_restart_times().isNull()) << "slice 0 has no restart time";
}

TEST(SliceRanges, GapEndsTheRangeWithAdStartZeroAndRestartTime) {
    SliceRanges ranges;
    VuskInfoSlices s;
    for (int i = 0; i < 3; ++i) ranges.push(i, nullptr, s.make(kVuskInfoFull).get());
    Json::Value meta(Json::objectValue);
    meta["ad_meta"] = "pod";
    meta["boundary_type"] = "optional";
    meta["boundary_segment"] = 1;
    // Slices 0 to 2 end at sample 589824 and this one starts 48000 later. Nothing but that
    // difference marks the gap, since discont stays false.
    ranges.push(3, nullptr, s.make(kVuskInfoFull, false, meta, 48000).get());
    // The gap is seen when slice 3 arrives, so slice 2 is turned into the closing slice
    // afterwards: an open run of three (2) becomes 1 plus a closing 196608, and slice 3 opens the
    // next range.
    EXPECT_EQ(ranges.get_ranges(), "196608,1,196608|196608,0,0");
    // The ad start goes under slice 2, the last before the gap, while the ad meta below goes under
    // slice 3, which carried it. The restart time is also under 2: 637824 * 90000 / 48000 =
    // 1195920 ticks.
    EXPECT_EQ(ranges.get_ad_starts(), cmstest::parse_json_text(R"({"2":0})"));
    // (start 3 slices + 1 s) in 90 kHz ticks.
    EXPECT_EQ(ranges.get_ad_pts_restart_times()["2"].asInt64(), (3LL * kVuskInfoFull + 48000) * 90000 / 48000);
    EXPECT_EQ(ranges.get_ad_meta(), cmstest::parse_json_text(R"({"3":"pod"})"));
    EXPECT_EQ(ranges.get_optional_ranges(), cmstest::parse_json_text(R"({"0":"optional"})"));
    // A slice without audio information records nothing.
    auto* bare = new GraphMessage();
    ranges.push(4, nullptr, bare);
    // push was given a plain pointer, so the reference from creation is still this test's to
    // release.
    bare->Decref();
    EXPECT_EQ(ranges.get_ranges(), "196608,1,196608|196608,0,0");
}

// A window cut short at a gap (frames refused under load) ends its range
// itself; the gap after it is announced all the same, as a discontinuity.
TEST(SliceRanges, GapAfterAShortSliceIsAnnouncedToo) {
    SliceRanges ranges;
    VuskInfoSlices s;
    for (int i = 0; i < 2; ++i) ranges.push(i, nullptr, s.make(kVuskInfoFull).get());
    // Being short, slice 2 has already closed its range when the gap shows up, so there is no open
    // range left for the gap to end.
    ranges.push(2, nullptr, s.make(47104).get());
    ranges.push(3, nullptr, s.make(kVuskInfoFull, false, Json::Value(), 47104).get());
    EXPECT_EQ(ranges.get_ad_starts(), cmstest::parse_json_text(R"({"2":0})"));
    EXPECT_EQ(ranges.get_ad_pts_restart_times()["2"].asInt64(),
              (2LL * kVuskInfoFull + 2 * 47104) * 90000 / 48000);
    // A gap after a break already announced keeps that announcement.
    SliceRanges announced;
    VuskInfoSlices t;
    announced.push(0, nullptr, t.make(kVuskInfoFull).get());
    Json::Value meta(Json::objectValue);
    meta["ad_start"] = 1;
    announced.push(1, nullptr, t.make(12288, false, meta).get());
    // The gap would enter a 0 under slice 1, but that slice already has its own ad start of 1,
    // which must not be overwritten.
    announced.push(2, nullptr, t.make(kVuskInfoFull, false, Json::Value(), 96000).get());
    EXPECT_EQ(announced.get_ad_starts(), cmstest::parse_json_text(R"({"1":1})"));
}

TEST(RangeComplete, AdvancesOnlyOverAnUnbrokenPrefix) {
    RangeComplete rc;
    // One call and what must hold after it. Numbers that arrive early are remembered: 5 waits, 0
    // completes 0, and the second 0 changes nothing. Then 2 waits until 1 arrives and takes the
    // prefix to 2, and 3 takes it straight to 5 because 4 and 5 are already there.
    struct Step {
        int add;
        bool grew;
        int complete;
    } const steps[] = {{5, false, -1}, {0, true, 0}, {0, false, 0}, {2, false, 0},
                       {1, true, 2},   {4, false, 2}, {3, true, 5}, {6, true, 6}};
    for (auto const& s : steps) {
        EXPECT_EQ(rc.AddSlice(s.add), s.grew) << "add " << s.add;
        EXPECT_EQ(rc.GetRangeComplete(), s.complete) << "add " << s.add;
    }
}

TEST(BreakDurations, AcknowledgedWithTheSameLengthLeaveOthersStay) {
    quarlo_test::LogCapture capture(1);
    BreakDurations b;
    b.UpdateBreak(3, 100);
    // A later length for the same break replaces the earlier one, so 100 is never reported and an
    // acknowledgement has to name 120.
    b.UpdateBreak(3, 120);
    b.UpdateBreak(7, 50);
    EXPECT_EQ(b.GetBreakDurations(), cmstest::parse_json_text("[[3,120],[7,50]]"));
    // Break 3 matches and goes. Break 7 was acknowledged with 49 while 50 is held, so it stays to
    // be reported again. The unknown break 9 and the entry that is no pair are passed over without
    // disturbing the rest.
    b.AckDurations(cmstest::parse_json_text(R"([[3,120],[7,49],[9,1],"junk"])"));
    EXPECT_EQ(b.GetBreakDurations(), cmstest::parse_json_text("[[7,50]]"));
    EXPECT_TRUE(capture.logged("Reinserted break dur: 7, 50, 49"));
    b.AckDurations(cmstest::parse_json_text("[[7,50]]"));
    EXPECT_FALSE(b.HasBreaks());
    // With no breaks left the result is an empty array, not null.
    EXPECT_EQ(b.GetBreakDurations(), Json::Value(Json::arrayValue));
}

TEST(VuskIntel, UpdateDocumentsCarryEveryUnacknowledgedUpdate) {
    VuskIntel intel;
    intel.SliceDelivered(3);
    EXPECT_EQ(intel.GenerateMsg(), cmstest::parse_json_text(R"({"ss_delivered":3,"vusk_version":1})"));

    VuskInfoSlices s;
    Json::Value meta(Json::objectValue);
    meta["breakDuration"] = 900;
    meta["meta"]["title"] = "a";
    meta["external_id"] = "ext";
    meta["desc"] = "Live";
    meta["_dropped_usec"] = 40;
    auto slice = s.make(kVuskInfoFull, false, meta);
    intel.ProcessSlice(slice, 0, nullptr);
    Json::Value const doc = intel.GenerateMsg();
    // One processed slice counts as one update however many fields it brings, so the version goes
    // from 1 to 2.
    EXPECT_EQ(doc["vusk_version"].asInt(), 2);
    EXPECT_EQ(doc["break_durations"], cmstest::parse_json_text("[[0,900]]"));
    EXPECT_EQ(doc["ranges"].asString(), "196608,0,0");
    EXPECT_EQ(doc["meta"]["title"].asString(), "a");
    EXPECT_EQ(doc["external_id"].asString(), "ext");
    EXPECT_EQ(doc["desc"].asString(), "Live");
    EXPECT_EQ(doc["_dropped_usec"].asInt(), 40);
    Json::Value const left = slice->GetMeta();
    EXPECT_FALSE(left.isMember("breakDuration"));
    EXPECT_FALSE(left.isMember("_dropped_usec"));
    EXPECT_TRUE(left.isMember("meta")) << "meta stays with the slice";

    // Starts at a value that no document has, to show that GetMeta writes the current version into
    // it.
    int version = -1;
    EXPECT_EQ(intel.GetMeta(version)["meta"]["title"].asString(), "a");
    EXPECT_EQ(version, 2);
    intel.AckVuskUpdate(-5);
    EXPECT_TRUE(intel.GenerateMsg().isMember("ss_delivered")) << "nothing below every pending number";
    // Updates are numbered from 0, so 1 covers both the delivered slice and the processed one.
    intel.AckVuskUpdate(1);
    EXPECT_TRUE(intel.GetMeta(version)["meta"].isNull());
    // The break length is not repeated once its update is acknowledged, although breakDurations
    // holds it until AckDurations is called. The version stays, as acknowledging is not an update.
    EXPECT_EQ(intel.GenerateMsg(), cmstest::parse_json_text(R"({"vusk_version":2})"));

    EXPECT_FALSE(intel.IsComplete(-1));
    intel.breakDurations.AckDurations(cmstest::parse_json_text("[[0,900]]"));
    // Completing slice 0 records a new update, which holds back completion until it is
    // acknowledged in turn. Any number at or above it will do, hence the 10 below.
    intel.AckSlice(0);
    EXPECT_FALSE(intel.IsComplete(0)) << "the range-complete update is pending";
    intel.AckVuskUpdate(10);
    EXPECT_TRUE(intel.IsComplete(0));
}

// A break longer than the int range holds in ticks (12.4 hours at 48 kHz),
// or a length given as a large number, stays at the range's end instead of
// failing the delivery or wrapping to a wrong length.
TEST(VuskIntel, BreakLengthsBeyondTheIntRangeStayAtItsEnds) {
    struct Case {
        char const* key;
        Json::Value value;
        char const* expected;
    };
    // breakDuration is filed under the slice's own number 1, the other two under 0. The 1e9 of
    // expected_duration would fit an int as it stands, so its result shows that the value is
    // scaled up before it is held at the limit.
    Case const cases[] = {
        {"breakDuration", Json::Int64(3000000000LL), "[[1,2147483647]]"},
        {"breakDuration", Json::Int64(-3000000000LL), "[[1,-2147483648]]"},
        {"breakDuration", 1e12, "[[1,2147483647]]"},
        {"actualBreakDuration", Json::Int64(3000000000LL), "[[0,2147483647]]"},
        {"expected_duration", 1e9, "[[0,2147483647]]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key + (" " + c.value.toStyledString()));
        VuskIntel intel;
        VuskInfoSlices s;
        Json::Value meta(Json::objectValue);
        meta[c.key] = c.value;
        meta["boundary_type"] = "program";
        meta["boundary_segment"] = 0;
        // An exception is turned into a failure of this case, so that the remaining cases still
        // run.
        try {
            // The slice that ends at the break's cut.
            intel.ProcessSlice(s.make(kVuskInfoFull, true, meta), 1, nullptr);
        } catch (std::exception const& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(intel.breakDurations.GetBreakDurations(), cmstest::parse_json_text(c.expected));
    }
    // The break length of a control message, as both deliveries take it.
    LegitBrokerDeliver http(nullptr, -1, "");
    LegitWSBrokerDeliver ws(nullptr, -1, "");
    for (BrokerDeliver* d : {static_cast<BrokerDeliver*>(&http), static_cast<BrokerDeliver*>(&ws)}) {
        GraphMessage* c = ControlMessage();
        c->meta["breakDuration"] = Json::Int64(3000000000LL);
        d->Control(c);
    }
    // Neither delivery has handled a slice yet, and the break is filed under -1.
    EXPECT_EQ(http.intel.breakDurations.GetBreakDurations(), cmstest::parse_json_text("[[-1,2147483647]]"));
    EXPECT_EQ(ws.intel.breakDurations.GetBreakDurations(), cmstest::parse_json_text("[[-1,2147483647]]"));
}

// The dropped time grows over a job: past 2^31 microseconds (36 minutes)
// the brokers are still told each new figure.
TEST(VuskIntel, DroppedTimeBeyondThirtySixMinutesStillReachesTheUpdates) {
    VuskIntel intel;
    VuskInfoSlices s;
    // The first figure is below 2^31 = 2147483648 and the other two are above it. Nothing is
    // acknowledged in between, so each document must show the newest figure in place of the older
    // pending one.
    for (long long usec : {2000000000LL, 3000000000LL, 3600000000LL}) {
        Json::Value meta(Json::objectValue);
        meta["_dropped_usec"] = static_cast<Json::Int64>(usec);
        intel.ProcessSlice(s.make(kVuskInfoFull, false, meta), 0, nullptr);
        Json::Value const doc = intel.GenerateMsg();
        EXPECT_EQ(doc["_dropped_usec"].asInt64(), usec) << doc;
    }
}
