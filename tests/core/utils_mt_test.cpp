/*
 * Has eight threads use process-wide state at the same moment: the registry of shared open files
 * and the escape tables. The registry test collects the file pointer each request returned, then
 * counts the bytes on disk, so both a duplicate file and a lost write show up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/utils.h"
#include "temp_dir.h"

// Many threads asking for the same paths at once get one open file per path,
// and their writes all land in it.
TEST_F(TempDir, SharedFileRegistryHandsOutOneFilePerPath) {
    constexpr int kThreads = 8;
    constexpr int kWrites = 50;
    std::vector<std::string> paths = {path("a"), path("b")};
    std::vector<std::vector<quarlo::OpenFile*>> seen(kThreads);
    // Threads spin on this flag until all have been created, so their requests really overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kWrites; ++i) {
                auto file = quarlo::get_open_file(paths[(t + i) % 2].c_str(), "wb");
                // Each thread appends only to its own inner vector, and the outer one never grows,
                // so no lock is needed.
                seen[t].push_back(file.get());
                quarlo::OpenFile::write(file->get(), "x", 1);
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();

    std::set<quarlo::OpenFile*> distinct;
    for (auto const& s : seen) distinct.insert(s.begin(), s.end());
    EXPECT_EQ(distinct.size(), 2u);

    size_t total = 0;
    for (auto const& p : paths) {
        // Asking again must return the registered file: a second real open with "wb" would
        // truncate it. The flush lets the separate stream below see buffered bytes.
        auto file = quarlo::get_open_file(p.c_str(), "wb");
        fflush(file->get());
        FILE* in = fopen(p.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        total += quarlo::OpenFile::read(in).size();
        fclose(in);
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kWrites));
}

// The escape tables are built once even when first used by several threads.
TEST(EscapeTablesTest, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            if (quarlo::html_escape("<\r\n>") == "&lt;<br/>&gt;" && quarlo::srt_escape("<") == "&lt;" &&
                quarlo::crlf_escape("\n") == "\\n")
                ++good;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, 8);
}
