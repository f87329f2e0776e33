// The export upload without a peer: the MP4's remote name from the graph's
// selection, the progress question before and after a failure, and storage
// info that cannot make a target.
#include <json/value.h>

#include <string>

#include "core/exception.h"
#include "delivery/cms_deliver_basic.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

Json::Value cms_deliver_basic_info(char const* method) {
    Json::Value info;
    info["vuskID"] = "V";
    info["output_filename"] = "given.mp4";
    if (method != nullptr) info["push_method"] = method;
    info["push_info"] = "dralox-test,jobs";
    return info;
}

}  // namespace

TEST(CMSDeliverBasicTest, OutputNameFromTheSelection) {
    struct Case {
        char const* name;
        Json::Value ray;  // null: the question is not answered
        long long bitrate;
        char const* expected;
    } const cases[] = {
        {"ray", "b", 1500000, "V_b.mp4"},
        {"bitrate", Json::Value(), 1500000, "V_1500.mp4"},
        {"empty ray, bitrate", "", 800999, "V_800.mp4"},
        {"nothing selected", Json::Value(), 0, "given.mp4"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quarlo_test::LogCapture capture;
        CMSDeliverBasic d(nullptr, cms_deliver_basic_info("s3"));
        harnesstest::ComponentHarness h(&d);
        if (!c.ray.isNull()) h.graph.answer("selected_ray", c.ray);
        h.graph.answer("selected_bitrate", Json::Int64(c.bitrate));
        d.Init();
        EXPECT_EQ(d.output_name(), c.expected);
        EXPECT_EQ(capture.logged("[CMSDeliverBasic] ERROR: failed to Query for export_bitrate"), c.ray.isNull());
        double progress = -1;
        EXPECT_TRUE(d.QueryDouble("upload_progress", progress));
        EXPECT_EQ(progress, 0);
        EXPECT_FALSE(d.QueryDouble("progress", progress));
    }
}

// An unknown or missing method fails the export as the graph's error; the
// process goes on and the progress question is no longer answered.
TEST(CMSDeliverBasicTest, UnusableStorageFailsTheExport) {
    for (char const* method : {"bogus", static_cast<char const*>(nullptr)}) {
        SCOPED_TRACE(method != nullptr ? method : "no method");
        quarlo_test::LogCapture capture;
        CMSDeliverBasic d(nullptr, cms_deliver_basic_info(method));
        harnesstest::ComponentHarness h(&d);
        d.Init();
        testing::internal::CaptureStdout();
        EXPECT_EQ(quarlo_test::error_text([&] { d.Cleanup(); }), "Unknown storage type");
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("Exported"), std::string::npos);
        double progress = 0;
        EXPECT_FALSE(d.QueryDouble("upload_progress", progress));
    }
}
