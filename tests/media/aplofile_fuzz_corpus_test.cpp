// Replays the ZEVI reader's fuzzing corpus through the fuzz target's entry
// function, so that every seed and every input once found to fail stays
// covered by the ordinary test run.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/aplofile_reader_fuzz.h"
#include "core/exception.h"
#include "media/aplofile.h"

namespace {

std::string const kCorpus = std::string(VUSK_TEST_DATA_DIR) + "/fuzz/aplofile_reader";

std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    if (DIR* d = opendir(kCorpus.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') files.push_back(kCorpus + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> load(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzCorpusTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogFile(nullptr);
        SetLogLevel(4);
    }
    void TearDown() override {
        SetLogFile(stderr);
        SetLogLevel(3);
    }
};

TEST_F(FuzzCorpusTest, EveryInputPassesTheFuzzTarget) {
    auto files = corpus_files();
    ASSERT_FALSE(files.empty()) << kCorpus;
    for (auto const& path : files) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> bytes = load(path);
        EXPECT_EQ(vusk_fuzz::read_zevi(bytes.data(), bytes.size()), 0);
    }
}

// The seeds are streams of every version the reader understands: each one is
// read to its end without an error.
TEST_F(FuzzCorpusTest, SeedsAreWholeStreams) {
    int seeds = 0;
    for (auto const& path : corpus_files()) {
        if (path.size() < 5 || path.compare(path.size() - 5, 5, ".zevi") != 0) continue;
        SCOPED_TRACE(path);
        ++seeds;
        std::vector<uint8_t> bytes = load(path);
        APMemoryReader r(bytes.data(), static_cast<unsigned int>(bytes.size()), false);
        int records = 0;
        try {
            while (std::unique_ptr<APBase> o{r.NextObject()}) ++records;
        } catch (Error* e) {
            ADD_FAILURE() << e->what();
            delete e;
        }
        EXPECT_GT(records, 0);
        EXPECT_EQ(r.Pos(), static_cast<int>(bytes.size()));
    }
    EXPECT_GT(seeds, 0);
}

}  // namespace
