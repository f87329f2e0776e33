#include "core/quarloxplat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::pair<std::string, bool>> g_visits;
void record(std::string const& path, bool isFolder) { g_visits.emplace_back(path, isFolder); }

}  // namespace

TEST(FileCallsTest, EmptyPathOpensNothingAndLeavesErrnoAlone) {
    errno = 0;
    EXPECT_EQ(quarlo::fopen_utf8("", "rb"), nullptr);
    EXPECT_EQ(quarlo::fopen_utf8(nullptr, "rb"), nullptr);
    EXPECT_EQ(errno, 0);  // the C library was not asked
}

TEST_F(TempDir, FileCallsWorkOnRealFiles) {
    std::string path = root_ + "/big";
    FILE* f = quarlo::fopen_utf8(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    // Positions past 4 GiB need the 64-bit calls (the file stays sparse).
    long long const far = 5LL * 1024 * 1024 * 1024;
    EXPECT_EQ(quarlo::fseek64(f, far, SEEK_SET), 0);
    EXPECT_EQ(quarlo::ftell64(f), far);
    fputc('x', f);
    EXPECT_EQ(quarlo::fseek64(f, -1, SEEK_END), 0);
    EXPECT_EQ(quarlo::ftell64(f), far);
    fclose(f);

    std::string moved = root_ + "/moved";
    EXPECT_EQ(quarlo::rename_utf8(path.c_str(), moved.c_str()), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(quarlo::remove_utf8(moved.c_str()), 0);
    EXPECT_NE(quarlo::remove_utf8(moved.c_str()), 0);

    std::string sub = root_ + "/sub";
    ASSERT_EQ(quarlo::mkdir_utf8(sub.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(quarlo::mkdir_utf8(sub.c_str()), 0);
    EXPECT_EQ(quarlo::rmdir_utf8(sub.c_str()), 0);
    EXPECT_FALSE(fs::exists(sub));

    std::string tmpl = root_ + "/tmpXXXXXX";
    std::string original = tmpl;
    int fd = quarlo::mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_NE(tmpl, original);
    EXPECT_TRUE(fs::is_regular_file(tmpl));
    char bad[] = "no-template";
    EXPECT_EQ(quarlo::mkstemp(bad), -1);
}

TEST(PathTextTest, JoinPathsAlwaysInsertsOneSeparator) {
    struct Case {
        char const* a;
        char const* b;
        char sep;
        char const* joined;
    } const cases[] = {
        {"/", "x", '/', "/x"},      {"a/", "/b", '/', "a/b"},    {"a", "", '/', "a/"},
        {"", "b", '/', "/b"},       {"a//", "//b//", '/', "a/b//"}, {"//", "//", '/', "/"},
        {"c:\\x\\", "\\y", '\\', "c:\\x\\y"},
    };
    for (auto const& c : cases) EXPECT_EQ(quarlo::joinPaths(c.a, c.b, c.sep), c.joined) << c.a << " + " << c.b;
}

TEST(PathTextTest, ParseFilePathSplitsAtTheLastSeparatorOrSlash) {
    struct Case {
        char const* path;
        char sep;
        bool split;
        char const* folder;
        char const* file;
    } const cases[] = {
        {"/a", '/', true, "", "a"},
        {"name.txt", '/', false, "", "name.txt"},
        {"a\\b/c", '\\', true, "a\\b", "c"},
        {"a/b\\c", '\\', true, "a/b", "c"},
        {"/x/y/", '/', true, "/x/y", ""},
        {"a\\b", '/', false, "", "a\\b"},
    };
    for (auto const& c : cases) {
        std::string folder = "old", file = "old";
        EXPECT_EQ(quarlo::parseFilePath(c.path, folder, file, c.sep), c.split) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(file, c.file) << c.path;
    }
}

TEST(PathTextTest, ExecutablePathIsThisTestProgram) {
    std::string path, folder;
    ASSERT_TRUE(quarlo::getCurrentExecutablePath(path));
    ASSERT_TRUE(quarlo::getCurrentExecutableFolder(folder));
    EXPECT_EQ(path, folder + "/core_tests");
    EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

TEST_F(TempDir, OpenFolderListsEveryItemIncludingDotEntries) {
    write("f", "x");
    fs::create_directory(root_ + "/s");
    fs::create_directory_symlink(root_ + "/s", root_ + "/link");

    quarlo::OpenFolder folder(root_);
    EXPECT_EQ(folder.folderPath(), root_);
    std::vector<std::string> names;
    do {
        std::string name = folder.itemName();
        names.push_back(name);
        EXPECT_EQ(folder.itemPath(), root_ + "/" + name);
        bool expectFolder = name == "." || name == ".." || name == "s";
        EXPECT_EQ(folder.itemIsFolder(), expectFolder) << name;  // a link to a folder is not a folder
    } while (folder.parseNextItem());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f", "link", "s"}));
    EXPECT_FALSE(folder.parseNextItem());
}

TEST(OpenFolderTest, MissingFolderThrowsWithTheQuotedPath) {
    try {
        quarlo::OpenFolder folder("/no/such/folder");
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "opendir failed for \"/no/such/folder\"");
    }
}

TEST_F(TempDir, TreeWalkReportsContentsBeforeTheirFolder) {
    write("f", "x");
    fs::create_directory(root_ + "/s");
    write("s/g", "x");
    g_visits.clear();
    quarlo::fileTreeWalk(root_, &record);
    std::vector<std::pair<std::string, bool>> const expected = {
        {root_ + "/s/g", false}, {root_ + "/s", true}, {root_ + "/f", false}, {root_, true}};
    EXPECT_EQ(g_visits, expected);
}

TEST_F(TempDir, TreeWalkReportsLinksAsFilesWithoutFollowingThem) {
    std::string outside = root_ + "/outside";
    std::string tree = root_ + "/tree";
    fs::create_directory(outside);
    write("outside/secret", "x");
    fs::create_directory(tree);
    fs::create_directory(tree + "/a");
    fs::create_directory(tree + "/a/b");
    write("tree/a/b/deep", "x");
    fs::create_directory_symlink(outside, tree + "/a/out");
    g_visits.clear();
    quarlo::fileTreeWalk(tree, &record);

    std::vector<std::pair<std::string, bool>> const expected = {
        {tree + "/a/b/deep", false}, {tree + "/a/b", true}, {tree + "/a/out", false}, {tree + "/a", true},
        {tree, true}};
    EXPECT_EQ(g_visits, expected);
}

TEST_F(TempDir, TreeWalkPassesOnTheErrorOfAFolderItCannotOpen) {
    g_visits.clear();
    EXPECT_THROW(quarlo::fileTreeWalk(root_ + "/missing", &record), std::runtime_error);
    EXPECT_TRUE(g_visits.empty());

    if (geteuid() == 0) return;  // permissions do not bind root
    fs::create_directory(root_ + "/locked");
    write("before", "x");
    chmod((root_ + "/locked").c_str(), 0);
    EXPECT_THROW(quarlo::fileTreeWalk(root_, &record), std::runtime_error);
    EXPECT_TRUE(g_visits.empty());  // files of a folder come only after all its subfolders
}
