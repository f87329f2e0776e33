// A slice that the writer drops as malformed takes its media with it, not
// the break it announced: the HTTP delivery's bookkeeping (ad starts and
// break durations, as the broker is told them) still learns of the break.
#include <string>

#include "delivery/legitbrokerdeliver.h"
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
        {"nothing dropped", -1, "DB", dropmeta_break_meta(960000), 980000, 1400000, R"({"2":1,"3":0})",
         "[[2,960000]]"},
        // The break now starts after slice 1, the last one delivered.
        {"the slice before an ad break dropped", 420000, "DB", dropmeta_break_meta(960000), 980000, 1400000,
         R"({"1":1,"2":0})", "[[1,960000]]"},
        {"the stream ends in the break, its slice before dropped", 420000, "DB", dropmeta_break_meta(960000), -1,
         800000, nullptr, "[[1,960000]]"},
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
        sstest::Tracks t;
        {
            DropMetaWriter writer(h);
            writer.SetInt("DropMalformedSlices", 1);
            sstest::IntoWriter slicer(writer);
            auto const ms = sstest::av_schedule(c.end, c.gapFrom);
            bool cut = false;
            bool resumed = c.resume < 0;
            for (auto const& [pts, track] : ms) {
                GraphMessage* m = sstest::msg(t, track, pts, track == sstest::kAudio ? 1024 : 1600, nullptr);
                if (!cut && pts >= 500000) {
                    slicetest::set_flags(m, c.cut);
                    m->meta = c.cutMeta;
                    cut = true;
                } else if (!resumed && pts >= c.resume) {
                    slicetest::set_flags(m, "D");
                    resumed = true;
                }
                slicer.SyncedGraphMessageReady(m);
            }
            slicer.SyncCleanup();
            writer.Cleanup();
        }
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
