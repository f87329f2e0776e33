// Replays the fragmented-MP4 writer fuzzer's corpus through its entry
// function, so that every build checks the seeds (and any crash inputs added).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fmp4_writer_fuzz.h"

namespace {

TEST(Fmp4WriterFuzzCorpusTest, EverySeedRunsClean) {
    std::filesystem::path corpus = std::string(VUSK_TEST_DATA_DIR) + "/mp4/fmp4_fuzz";
    int seeds = 0;
    SetLogLevel(4);  // rejected inputs log backtraces
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(fmp4fuzz::run_one(bytes.data(), bytes.size()), 0);
        ++seeds;
    }
    SetLogLevel(3);
    EXPECT_GT(seeds, 0);
}

}  // namespace
