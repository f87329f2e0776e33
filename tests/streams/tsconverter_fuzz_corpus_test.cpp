// Replays the TS-to-FLV fuzzer's corpus through its entry function, so that
// every build checks the seeds (and any crash inputs added to them).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ts_test_support.h"
#include "tsconverter_fuzz.h"

namespace {

TEST(TsConverterFuzzCorpusTest, EverySeedRunsClean) {
    std::filesystem::path corpus = std::string(VUSK_TEST_DATA_DIR) + "/streams/tsconverter_fuzz";
    int seeds = 0;
    SetLogLevel(4);
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        auto bytes = tstest::read_file(entry.path().string());
        EXPECT_EQ(tsconvfuzz::run_one(bytes.data(), bytes.size()), 0);
        ++seeds;
    }
    SetLogLevel(3);
    EXPECT_GT(seeds, 0);
}

}  // namespace
