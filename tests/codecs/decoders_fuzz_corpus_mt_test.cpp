// Replays the decoders' fuzz corpus through the fuzz entry function, so that
// every seed and every input once found to fail stays covered in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "decoders_fuzz.h"
#include "media/ffmpeg_cli_support.h"

namespace {

TEST(DecodersFuzzCorpus, EveryInputRunsCleanly) {
    SetLogLevel(4);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/codecs/decoders_fuzz";
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    ASSERT_GE(files.size(), 6u);
    for (auto const& file : files) {
        SCOPED_TRACE(file.filename().string());
        auto const bytes = vusk_test::read_file(file.string());
        EXPECT_EQ(decoders_fuzz::run_one(bytes.data(), bytes.size()), 0);
    }
    SetLogLevel(3);
}

}  // namespace
