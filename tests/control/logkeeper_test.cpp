// Log keeping with a fake clock: repeat folding, pruning by age and count,
// time-window extracts, lines with secrets never stored, and uploads through
// the storage targets with their real result.
#include <json/json.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "control/logkeeper.h"

namespace {

// Read in one piece: an extract may hold the whole 400000-line log.
std::string logkeeper_read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts matches by restarting the search one character after each hit, so overlapping matches
// count too. The part must not be empty, or every position in the text would match.
int logkeeper_count(std::string const& text, std::string const& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(LogKeeperTest, RepeatsFoldIntoOneLine) {
    // Times are in microseconds. The keeper's clock lambda captures this variable by reference, so
    // adding to it moves the keeper's time without any waiting.
    int64_t clock = 1700000000000000;
    LogKeeper keeper([&] { return clock; });
    for (int i = 0; i < 10; ++i) {
        keeper.Push("same text");
        clock += 1000;
    }
    // A different text ends the run of repeats. Ten equal pushes therefore give the text once, a
    // summary of the other nine, and then this line, which makes the count of 3 below.
    keeper.Push("other text");
    keeper.AddMsg();
    EXPECT_EQ(keeper.Count(), 3u);
    std::string const path = keeper.WriteExtract(-1, -1);
    ASSERT_FALSE(path.empty());
    std::string const text = logkeeper_read(path);
    EXPECT_EQ(logkeeper_count(text, "same text"), 1);
    EXPECT_LT(text.find("same text"), text.find(": Last message repeated 9 times\n"));
    EXPECT_LT(text.find("repeated 9 times"), text.find("other text"));
    // The prefix ends in ": ", so on the extract's first line the match begins two characters
    // before the prefix length.
    EXPECT_EQ(text.find(": same text\n"), LogKeeper::kPrefixLength - 2);
    // The extract sits alone in a private folder.
    struct stat st{};
    ASSERT_EQ(stat(path.substr(0, path.find_last_of('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove_all(path.substr(0, path.find_last_of('/')));
}

TEST(LogKeeperTest, WindowsAgeAndCount) {
    int64_t const minute = 60000000;
    int64_t clock = 1700000000000000;
    LogKeeper keeper([&] { return clock; });
    for (int m = 0; m < 120; ++m) {
        keeper.Push(("minute " + std::to_string(m)).c_str());
        // The clock moves after each push, so line m carries start + m minutes and the loop leaves
        // the clock at start + 120.
        clock += minute;
    }
    keeper.AddMsg();
    // start_offset 60, end_offset 30: the lines logged between an hour and half an hour ago.
    std::string const path = keeper.WriteExtract(clock - 60 * minute, clock - 30 * minute);
    std::string const text = logkeeper_read(path);
    // The window runs from start + 60 to start + 90 minutes with both ends included: 90 - 60 + 1 =
    // 31 lines.
    EXPECT_EQ(logkeeper_count(text, "minute "), 31);
    EXPECT_NE(text.find(": minute 60\n"), std::string::npos);
    EXPECT_NE(text.find(": minute 90\n"), std::string::npos);
    EXPECT_EQ(text.find(": minute 59\n"), std::string::npos);
    std::filesystem::remove_all(path.substr(0, path.find_last_of('/')));
    // A day later everything is pruned, and the next line starts a new list.
    clock += LogKeeper::kMaxAge;
    // Even the youngest line, minute 119, is now one minute older than kMaxAge.
    keeper.Clean();
    EXPECT_EQ(keeper.Count(), 0u);
    keeper.Push("fresh");
    keeper.AddMsg();
    keeper.Clean();
    EXPECT_EQ(keeper.Count(), 1u);
}

TEST(LogKeeperTest, CountLimitDropsTheOldest) {
    int64_t clock = 1700000000000000;
    LogKeeper keeper([&] { return clock; });
    // The <= pushes one line more than the limit. Each text differs from the one before, so
    // folding can't lower the count.
    for (size_t i = 0; i <= LogKeeper::kMaxLines; ++i) keeper.Push(std::to_string(i).c_str());
    keeper.AddMsg();
    keeper.Clean();
    EXPECT_EQ(keeper.Count(), LogKeeper::kMaxLines);
    std::string const path = keeper.WriteExtract(-1, -1);
    std::string const text = logkeeper_read(path);
    // The colon before and the newline after pin the whole text, so lines such as 10 or 20 don't
    // match.
    EXPECT_EQ(text.find(": 0\n"), std::string::npos);
    EXPECT_NE(text.find(": 1\n"), std::string::npos);
    std::filesystem::remove_all(path.substr(0, path.find_last_of('/')));
}

TEST(LogKeeperTest, SecretsAreNeverStored) {
    LogKeeper keeper;
    for (char const* text : {"x-amz-signature=abc", "upload token=123", "slicingKey: 00ff", "Authorization: Basic x",
                             "the password is y"}) {
        keeper.Push(text);
    }
    // Contains "key" inside a harmless word, so a filter that dropped every line with those
    // letters would fail the count below.
    keeper.Push("harmless keyframe line");
    keeper.AddMsg();
    EXPECT_EQ(keeper.Count(), 1u);
}

TEST(LogKeeperTest, UploadsReportTheirRealResult) {
    std::string const folder = ::testing::TempDir() + "/logkeeper_store_" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    LogKeeper keeper;
    keeper.Push("line for the store");
    keeper.AddMsg();
    Json::Value local(Json::objectValue);
    local["push_method"] = "local";
    local["push_info"] = folder;
    local["vuskID"] = "job1";
    EXPECT_TRUE(keeper.UploadS3(local, "extract.log", -1, -1));
    bool found = false;
    ASSERT_TRUE(std::filesystem::exists(folder));
    // Searches the whole tree for the content, so the test doesn't depend on the path the store
    // builds below the folder.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && logkeeper_read(entry.path()).find("line for the store") != std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found);
    Json::Value unknown(Json::objectValue);
    unknown["push_method"] = "carrier-pigeon";
    EXPECT_FALSE(keeper.UploadS3(unknown, "extract.log", -1, -1));
    // The target is the one that just accepted an upload, so only the name can cause the refusal:
    // empty, a parent reference, or holding a slash.
    for (std::string const bad : {"/etc/x", "../x", "", "a/b", ".."}) {
        EXPECT_FALSE(keeper.UploadS3(local, bad, -1, -1)) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists("/etc/x"));
    std::filesystem::remove_all(folder);
}
