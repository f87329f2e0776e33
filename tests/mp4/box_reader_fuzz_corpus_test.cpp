// Replays the box reader fuzzer's corpus through its entry function, so that
// every build checks the seeds (and any crash inputs added).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "box_reader_fuzz.h"
#include "support/test_support.h"

namespace {

TEST(BoxReaderFuzzCorpusTest, EverySeedRunsClean) {
    std::filesystem::path corpus = std::string(VUSK_TEST_DATA_DIR) + "/mp4/box_reader_fuzz";
    int seeds = 0;
    quarlo_test::LogCapture quiet(4);  // refused inputs log backtraces
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(boxreaderfuzz::run_one(bytes.data(), bytes.size()), 0);
        ++seeds;
    }
    EXPECT_GT(seeds, 0);
}

}  // namespace
