// A slice that the writer drops as malformed takes its media with it, not
// the break or cut it announced: the deliveries' bookkeeping (ad starts,
// break durations and boundary intervals, as the broker is told them) still
// learns of it.
#include <string>
#include <vector>

#include "delivery/legitbrokerdeliver.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "slicing/sswriter_test_support.h"
#include "support/cms_mock_server.h"
#include "support/component_harness.h"

namespace {

// The writer's output goes to the delivery as the upload stage's thread
// would hand it over.
class DropMetaWriter : public SSWriter {
public:
    explicit DropMetaWriter(harnesstest::ComponentHarness& h) : harness(h) {}
    void Put(GraphMessage* m) override { harness.deliver(m); }
    harnesstest::ComponentHarness& harness;
};

// A cut: the first message at or after `at` gets these flags and meta.
struct DropMetaCut {
    int64_t at;
    char const* flags;
    Json::Value meta;
};

// Audio and video from 0 to end, without audio in [gapFrom, gapFrom +
// 20000) (-1: none), through the slicing component and a writer that drops
// malformed slices, into the component under h; the cuts in time order.
void dropmeta_feed(harnesstest::ComponentHarness& h, int64_t end, int64_t gapFrom, std::vector<DropMetaCut> cuts) {
    sstest::Tracks t;
    DropMetaWriter writer(h);
    writer.SetInt("DropMalformedSlices", 1);
    sstest::IntoWriter slicer(writer);
    for (auto const& [pts, track] : sstest::av_schedule(end, gapFrom)) {
        GraphMessage* m = sstest::msg(t, track, pts, track == sstest::kAudio ? 1024 : 1600, nullptr);
        if (!cuts.empty() && pts >= cuts.front().at) {
            slicetest::set_flags(m, cuts.front().flags);
            if (!cuts.front().meta.isNull()) m->meta = cuts.front().meta;
            cuts.erase(cuts.begin());
        }
        slicer.SyncedGraphMessageReady(m);
    }
    slicer.SyncCleanup();
    writer.Cleanup();
}

struct DropMetaCase {
    char const* name;
    int64_t gapFrom;     // no audio in [gapFrom, gapFrom + 20000); -1 none
    char const* cut;     // the flags of the message at 500000 (the break's start)
    Json::Value cutMeta;
    int64_t resume;      // the message that ends the break ("D"); -1 none
    int64_t end;         // the stream ends here
    char const* adStarts;        // null: not looked at
    char const* breakDurations;  // the bookkeeping's [[slice, duration]]
};

Json::Value dropmeta_break_meta(int64_t announced) {
    Json::Value meta(Json::objectValue);
    meta["ad_start"] = 1;
    meta["breakDuration"] = static_cast<Json::Int64>(announced);
    return meta;
}

}  // namespace

TEST(LegitBrokerDeliver, BreakAnnouncedOnADroppedMalformedSliceReachesTheBookkeeping) {
    quarlo_test::LogCapture quiet(3);
    // Windows of 196608 ticks: [0,196608) [196608,393216) [393216,500736)
    // then, after the break, from where the stream resumes.
    DropMetaCase const cases[] = {
        {"nothing dropped", -1, "DB", dropmeta_break_meta(960000), 980000, 1400000, R"({"2":1})",
         "[[2,960000]]"},
        // The break now starts after slice 1, the last one delivered.
        {"the slice before an ad break dropped", 420000, "DB", dropmeta_break_meta(960000), 980000, 1400000,
         R"({"1":1})", "[[1,960000]]"},
        {"the stream ends in the break, its slice before dropped", 420000, "DB", dropmeta_break_meta(960000), -1,
         800000, nullptr, "[[1,960000]]"},
        // A break that ends on its own message (no time in between): its
        // marks come with the slice after the cut, its length belongs to
        // the slice before, as its ad start does.
        {"a cut with a break of no length", -1, "D", dropmeta_break_meta(0), -1, 1400000, R"({"2":1})", "[[2,0]]"},
        // Without a break the marks stay on the slice after the cut.
        {"the slice after a cut dropped", 520000, "D", dropmeta_break_meta(0), -1, 1400000, R"({"2":1})",
         "[[2,0]]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LegitBrokerDeliver d(nullptr, -1, "");
        harnesstest::ComponentHarness h(&d);
        // A job that is over takes the slices into its bookkeeping and
        // uploads none: no broker is needed.
        h.graph.add_error(new Error("the test uploads nothing"));
        std::vector<DropMetaCut> cuts = {{500000, c.cut, c.cutMeta}};
        if (c.resume >= 0) cuts.push_back({c.resume, "D", Json::Value()});
        dropmeta_feed(h, c.end, c.gapFrom, cuts);
        if (c.adStarts != nullptr) {
            EXPECT_EQ(d.intel.sliceRanges.get_ad_starts(), cmstest::parse_json_text(c.adStarts))
                << d.intel.sliceRanges.get_ranges();
        }
        EXPECT_EQ(d.intel.breakDurations.GetBreakDurations(), cmstest::parse_json_text(c.breakDurations))
            << d.intel.sliceRanges.get_ranges();
        h.forwarded();
    }
    EXPECT_EQ(0u, slicetest::live_frames());
}

namespace {

Json::Value dropmeta_boundary(char const* type, int segment) {
    Json::Value meta(Json::objectValue);
    if (type != nullptr) meta["boundary_type"] = type;
    meta["boundary_segment"] = segment;
    return meta;
}

// A boundary interval ends at the slice before the cut that ends it. When
// that slice is dropped as malformed, the interval still ends there: the
// ranges after it are not marked with the boundary's type.
template <class Delivery>
void dropmeta_boundary_check(char const* delivery) {
    SCOPED_TRACE(delivery);
    struct Case {
        char const* name;
        int64_t gapFrom;  // no audio in [gapFrom, gapFrom + 20000); -1 none
        char const* ranges;
        char const* optional;
    };
    // The boundary runs from 200704 to 700416, both on audio frames, so the
    // windows follow each other without a gap: [0,196608) [196608,200704)
    // then [200704,397312) [397312,593920) [593920,700416) in the boundary,
    // then [700416,897024) and on.
    Case const cases[] = {
        {"nothing dropped", -1, "196608,0,4096|196608,1,106496|196608,2,110592", R"({"1":"movie"})"},
        {"the last slice of the boundary dropped", 650000, "196608,0,4096|196608,0,196608|196608,2,110592",
         R"({"1":"movie"})"},
        {"the first slice after the boundary dropped", 720000, "196608,0,4096|196608,1,106496|196608,1,110592",
         R"({"1":"movie"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery d(nullptr, -1, "");
        harnesstest::ComponentHarness h(&d);
        h.graph.add_error(new Error("the test uploads nothing"));
        dropmeta_feed(h, 1400000, c.gapFrom,
                      {{200704, "D", dropmeta_boundary("movie", 1)}, {700416, "D", dropmeta_boundary(nullptr, 2)}});
        EXPECT_EQ(d.intel.sliceRanges.get_ranges(), c.ranges);
        EXPECT_EQ(d.intel.sliceRanges.get_optional_ranges(), cmstest::parse_json_text(c.optional))
            << d.intel.sliceRanges.get_optional_ranges().toStyledString();
        h.forwarded();
    }
}

}  // namespace

TEST(LegitBrokerDeliver, BoundaryEndedOnADroppedMalformedSliceStillEnds) {
    quarlo_test::LogCapture quiet(3);
    dropmeta_boundary_check<LegitBrokerDeliver>("HTTP delivery");
    dropmeta_boundary_check<LegitWSBrokerDeliver>("WebSocket delivery");
    EXPECT_EQ(0u, slicetest::live_frames());
}

// A cut at a picture's time, off the audio clock's blocks: the windows after
// it follow one another without a gap, so the broker is told one range for
// the stretch before the cut and one after it, with one ad start at the cut.
TEST(LegitBrokerDeliver, CutAtAPictureLeavesNoGapsBetweenTheWindowsAfterIt) {
    quarlo_test::LogCapture quiet(3);
    struct Case {
        char const* name;
        std::vector<DropMetaCut> cuts;
        char const* ranges;
        char const* adStarts;
    };
    // Video at 500800 (audio at 500736 and 501760) and at 601600 (audio at
    // 601088 and 602112): windows [0,196608) [196608,393216)
    // [393216,500800), then from the cut or the pod's end on, 196608 each
    // up to the last message's end, 1400832.
    Case const cases[] = {
        {"a discontinuity at a picture",
         {{500737, "D", Json::Value()}},
         "196608,1,107584|196608,3,113600",
         R"({"2":0})"},
        {"an ad pod from a picture to a picture",
         {{500737, "DB", dropmeta_break_meta(0)}, {601089, "D", Json::Value()}},
         "196608,1,107584|196608,3,12800",
         R"({"2":1})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LegitBrokerDeliver d(nullptr, -1, "");
        harnesstest::ComponentHarness h(&d);
        h.graph.add_error(new Error("the test uploads nothing"));
        dropmeta_feed(h, 1400000, -1, c.cuts);
        EXPECT_EQ(d.intel.sliceRanges.get_ranges(), c.ranges);
        EXPECT_EQ(d.intel.sliceRanges.get_ad_starts(), cmstest::parse_json_text(c.adStarts))
            << d.intel.sliceRanges.get_ad_starts().toStyledString();
        h.forwarded();
    }
    EXPECT_EQ(0u, slicetest::live_frames());
}
