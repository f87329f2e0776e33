// Replays the H.264 syntax fuzzer's corpus through its entry function, so that
// every seed and every input once found to fail stays covered in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz/h264_syntax_fuzz.h"
#include "h264_test_support.h"

namespace {

TEST(H264FuzzCorpus, EveryInputRunsCleanly) {
    SetLogLevel(4);
    std::filesystem::path corpus = std::string(VUSK_TEST_DATA_DIR) + "/fuzz/h264_syntax";
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(corpus))
        if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_GE(files.size(), 5u);
    for (auto const& file : files) {
        SCOPED_TRACE(file.filename().string());
        auto bytes = h264test::load_file(file.string());
        EXPECT_EQ(h264fuzz::run_one(bytes.data(), bytes.size()), 0);
    }
    SetLogLevel(3);
}

}  // namespace
