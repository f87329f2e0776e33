// "vusk-demo slice": a file cut offline into numbered slice files in the
// given folder, listed by the demo and read back by the slice reader with
// contiguous windows that ffprobe decodes; unusable arguments end with the
// demo's codes and write nothing.
#include <filesystem>
#include <string>
#include <vector>

#include "slice_check.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"
#include "tools_test_support.h"

// Runs the demo as a child process and judges it by exit code, printed text and the files it
// leaves. The first test makes a 9 s clip with ffmpeg, slices it, then reads the slices back in
// number order to compare neighbouring windows and probe the video. The second feeds a table of
// bad command lines through one loop and finally looks for a stray slice.
TEST(VuskDemoSlice, SlicesAFileIntoTheFolderAndListsThem) {
    quarlo_test::ScratchDir dir("vusk_demo_slice");
    std::string const clip = dir.path("clip.mp4");
    std::vector<std::string> const env = toolstest::environment_with({"VUSK_USER", "VUSK_API_KEY"}, {});
    toolstest::RunResult const made = toolstest::run_program(
        {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=9", "-f",
         "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=9", "-c:v", "libx264", "-preset", "ultrafast",
         "-pix_fmt", "yuv420p", "-c:a", "aac", clip},
        env, 60);
    ASSERT_EQ(made.code, 0) << made.output;
    // The output folder has to exist beforehand: the demo refuses a missing one with code 3, as
    // the second test shows.
    std::filesystem::create_directories(dir.path("out"));

    toolstest::RunResult const run =
        toolstest::run_program({toolstest::demo_path(), "slice", clip, dir.path("out")}, env, 120);
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find(dir.path("out") + "/00000000.ss "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3 slices written to " + dir.path("out")), std::string::npos) << run.output;

    std::vector<slicecheck::SliceInfo> slices;
    for (auto const& e : std::filesystem::directory_iterator(dir.path("out"))) {
        EXPECT_EQ(e.path().extension(), ".ss") << e.path();
    }
    // Directory iteration has no defined order, so the slices are read by name; the window
    // comparison below needs them in sequence.
    for (char const* name : {"00000000.ss", "00000001.ss", "00000002.ss"}) {
        slices.push_back(slicecheck::read_slice_file(dir.path("out") + "/" + name));
    }
    for (size_t i = 0; i < slices.size(); ++i) {
        SCOPED_TRACE(i);
        // The first slice has no predecessor, and i - 1 would wrap around at 0.
        if (i > 0) {
            EXPECT_EQ(slices[i].start, slices[i - 1].end);
        }
        EXPECT_GT(slices[i].audioFrames, 0);
        // Fatal, because begin() is dereferenced next and an empty container has no first element.
        ASSERT_EQ(slices[i].rays.size(), 1u);
        auto const& ray = slices[i].rays.begin()->second;
        EXPECT_TRUE(ray.keyFlagFirst && ray.idrFirst);
        auto const probed = slicecheck::probe_elementary(ray.codec, ray.elementary, dir.path("probe.h264"));
        EXPECT_TRUE(probed.ok) << probed.error;
        EXPECT_EQ(probed.width, 320);
        EXPECT_EQ(probed.height, 180);
    }
}

TEST(VuskDemoSlice, UnusableArgumentsEndWithTheirCodes) {
    quarlo_test::ScratchDir dir("vusk_demo_slice_bad");
    std::vector<std::string> const env = toolstest::environment_with({}, {});
    std::string const text = dir.path("not-media.mp4");
    // The file exists and can be opened but holds only text, so the last case gets past the open
    // check and fails in slicing with 7, not 3.
    toolstest::run_program({"/bin/sh", "-c", "echo hello > " + text}, env, 10);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    } const cases[] = {
        {{"slice", text}, 4, "usage:"},
        {{"slice", text, dir.path(""), "--bogus", "x"}, 4, "usage:"},
        {{"slice", dir.path("none.mp4"), dir.path("")}, 3, "cannot open the source file"},
        {{"slice", text, dir.path("no/such")}, 3, "is not a folder"},
        {{"slice", text, dir.path("")}, 7, "slicing " + text + " failed"},
    };
    for (auto const& c : cases) {
        std::vector<std::string> args = {toolstest::demo_path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        toolstest::RunResult const r = toolstest::run_program(args, env, 60);
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // The last case's folder is the scratch folder itself, so a first slice would appear directly
    // under it.
    EXPECT_FALSE(std::filesystem::exists(dir.path("00000000.ss")));
}
