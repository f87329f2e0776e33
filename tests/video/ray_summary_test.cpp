// Ray summaries: objects of the component's ray merged (later members win,
// objects merge), other rays ignored, "null" when nothing came, a filled slot
// replaced, a bad index refused.
#include "video/ray_summary_component.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/mem.h"
#include "support/test_support.h"

namespace {

// Hand-written JSON goes straight into the component without a graph, Cleanup is called directly,
// and the exact text and length left in the ray's slot are compared. RscRecord owns the slots and
// is declared before the components that write into it, so it outlives them and releases the texts
// at the end.
Json::Value rsc_json(char const* text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

struct RscRecord {
    // The member initializer of cmd runs before this body although it is declared further down, so
    // cmd is already allocated here. Zeroing makes each slot start as a null pointer.
    RscRecord() { std::memset(cmd.get(), 0, sizeof(TranscodeCommand)); }
    ~RscRecord() { transcode_command_cleanup(cmd.get()); }
    // "(none)" marks a slot that was never written, which differs from the "null" line of a ray
    // that received nothing.
    std::string text(int ray) const {
        return cmd->summaries[ray] != nullptr ? std::string(cmd->summaries[ray]) : std::string("(none)");
    }
    std::unique_ptr<TranscodeCommand> cmd = std::make_unique<TranscodeCommand>();
};

class RaySummaryComponentTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(RaySummaryComponentTest, MergesTheObjectsOfItsRayIntoOneLine) {
    RscRecord r;
    RaySummaryComponent c("ray_c_summary", *r.cmd, 2);
    c.SetJSON("profile_ray_summary", rsc_json(R"({"ray_index":2,"ray_summary":{"csp":"sdr","x":{"a":1}}})"));
    c.SetJSON("profile_ray_summary", rsc_json(R"({"ray_index":3,"ray_summary":{"w":1920}})"));
    c.SetJSON("profile_ray_summary", rsc_json(R"({"ray_summary":{"w":1}})"));  // no index: nobody's
    c.SetJSON("other_key", rsc_json(R"({"ray_index":2,"ray_summary":{"w":2}})"));
    c.SetJSON("profile_ray_summary", rsc_json(R"({"ray_index":2,"ray_summary":{"w":640,"h":360,"x":{"b":2}}})"));
    c.Cleanup();
    // x keeps a from the first object and gains b from the last, while w is 640 because the values
    // 1920, 1 and 2 were not for this ray or key. Keys come out sorted, not in order of arrival.
    EXPECT_EQ("{\"csp\":\"sdr\",\"h\":360,\"w\":640,\"x\":{\"a\":1,\"b\":2}}\n", r.text(2));
    EXPECT_EQ(static_cast<int32_t>(r.text(2).size()), r.cmd->summaryLens[2]);
    EXPECT_EQ(nullptr, r.cmd->summaries[3]);
}

TEST_F(RaySummaryComponentTest, WritesTheDocumentedExampleAndNullWhenNothingCame) {
    RscRecord r;
    RaySummaryComponent two("ray_c_summary", *r.cmd, 2);
    RaySummaryComponent zero("ray_a_summary", *r.cmd, 0);
    two.SetJSON("profile_ray_summary", rsc_json(R"({"ray_index":2,"ray_summary":{"csp":"sdr"}})"));
    two.SetJSON("profile_ray_summary", rsc_json(R"({"ray_index":2,"ray_summary":{"w":640,"h":360}})"));
    two.Cleanup();
    zero.Cleanup();
    EXPECT_EQ("{\"csp\":\"sdr\",\"h\":360,\"w\":640}\n", r.text(2));
    // 29 characters of JSON plus the newline; the terminating zero is not counted.
    EXPECT_EQ(30, r.cmd->summaryLens[2]);
    EXPECT_EQ("null\n", r.text(0));
    EXPECT_EQ(5, r.cmd->summaryLens[0]);
}

TEST_F(RaySummaryComponentTest, ReplacesAFilledSlotAndRefusesABadIndex) {
    RscRecord r;
    // The slot needs a heap copy, since the component releases what it finds there; a string
    // literal could not be freed.
    r.cmd->summaries[1] = cstrdup("old");
    r.cmd->summaryLens[1] = 3;
    {
        RaySummaryComponent c("ray_b_summary", *r.cmd, 1);
        // The constructor has already emptied the slot, before any Cleanup.
        EXPECT_EQ(nullptr, r.cmd->summaries[1]);
        EXPECT_TRUE(logged("!cmd_.summaries[ray_index_]"));
        c.Cleanup();
        // The changed letter shows whether the second Cleanup writes afresh: had the old text
        // stayed, the slot would read "Null".
        r.cmd->summaries[1][0] = 'N';  // a slot filled meanwhile is released again
        c.Cleanup();
    }
    EXPECT_EQ("null\n", r.text(1));
    for (int bad : {-1, 32}) {
        EXPECT_NE(std::string::npos,
                  quarlo_test::error_text([&] { RaySummaryComponent c("x", *r.cmd, bad); }).find("outside 0 to 31"))
            << bad;
    }
}
