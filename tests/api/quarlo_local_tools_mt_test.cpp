// The offline tools called through the C interface from several threads at
// once: the first calls share the process set-up, each graph runs on its
// caller's thread, and each writes only its own files.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"
#include "video/poster.h"
#include "vusk-dralox.h"

// Five threads run together: two slicers, one poster and two reassemblies. The results are read
// only after every thread has been joined, so the plain variables need no lock.
TEST(LocalToolsCalls, SeveralThreadsAtOnce) {
    quarlo_test::LogCapture log(3);
    std::string const& clip = apitest::ten_second_clip();
    ASSERT_FALSE(clip.empty()) << "ffmpeg with libx264 is needed";
    quarlo_test::ScratchDir dir("vusk_local_calls");
    std::filesystem::create_directories(dir.path("a"));
    std::filesystem::create_directories(dir.path("b"));

    // Results start at -1, which matches neither the expected 0 nor the expected 1, so a result
    // that was never stored fails its check.
    int sliced[2] = {-1, -1};
    int poster = -1, rebuilt = -1, refused = -1;
    PosterCommand cmd{};
    cmd.input = clip.c_str();
    cmd.width = 80;
    cmd.height = 45;
    std::string const info = R"({"sources":[{"filename":")" + clip + R"("}]})";
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the thread may still be
        // starting. Each slicer writes its own array element, so the two do not race.
        threads.emplace_back([&, i] {
            sliced[i] = LocalFileSlice(clip.c_str(), apitest::kSmallRayProfile, dir.path(i == 0 ? "a" : "b").c_str(), 0,
                                       2, nullptr);
        });
    }
    threads.emplace_back([&] { poster = GetPoster(&cmd); });
    threads.emplace_back([&] { rebuilt = ReassembleSlice(info.c_str(), dir.path("one.ss").c_str(), 3); });
    threads.emplace_back([&] { refused = ReassembleSlice("[", dir.path("never.ss").c_str(), 0); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(sliced[0], 0);
    EXPECT_EQ(sliced[1], 0);
    for (char const* folder : {"a", "b"}) {
        EXPECT_TRUE(std::filesystem::exists(dir.path(folder) + "/00000000.ss")) << folder;
        EXPECT_TRUE(std::filesystem::exists(dir.path(folder) + "/00000001.ss")) << folder;
        // The third file must be absent, so each call stopped after slices 0 and 1.
        EXPECT_FALSE(std::filesystem::exists(dir.path(folder) + "/00000002.ss")) << folder;
    }
    EXPECT_EQ(poster, 0);
    EXPECT_GT(cmd.outputLen, 0);
    // The poster bytes belong to the caller once GetPoster returns and are released with free.
    free(cmd.output);
    EXPECT_EQ(rebuilt, 0);
    EXPECT_GT(std::filesystem::file_size(dir.path("one.ss")), 0u);
    // The lone bracket is unfinished JSON, so the call is refused before any output file appears.
    EXPECT_EQ(refused, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("never.ss")));
    EXPECT_TRUE(log.logged("Failed to parse source info: ["));
}
