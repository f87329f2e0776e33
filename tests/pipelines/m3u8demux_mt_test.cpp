// The HLS source's shared state under parallel jobs: the slice cache and the
// process-wide key cache; and a job aborted while a slice does not come.
#include <chrono>
#include <thread>

#include "graph/graph.h"
#include "m3u8demux_test_support.h"
#include "net/silent_peer.h"
#include "pipelines/m3u8demux.h"

TEST(SliceInfoMt, TwoJobsDownloadingOneSliceLeaveOneWholeFile) {
    hlstest::HlsSite& site = hlstest::HlsSite::get();
    ASSERT_TRUE(site.ready());
    quarlo_test::ScratchDir scratch("vusk_hls_mt");
    std::string const cache = scratch.path("cache");
    std::filesystem::create_directories(cache);
    chmod(cache.c_str(), 0700);
    SliceInfo::SetCacheFolders(cache + "/", "");
    std::string const clear = hlstest::slurp(site.file("clear/index0.ts"));
    std::string const keyURI = site.url("enc/key.bin");
    for (int round = 0; round < 4; ++round) {
        std::string const url = site.url("clear/index0.ts?round=" + std::to_string(round));
        std::string path;
        std::vector<std::string> got(2);
        std::vector<std::string> keys(2);
        {
            SliceInfo probe(url, "", 4, false, 0);
            path = probe.CachePath(true);
            std::filesystem::remove(path);
        }
        std::vector<std::thread> jobs;
        for (int j = 0; j < 2; ++j) {
            jobs.emplace_back([&, j] {
                VuskCurl http("M3u8Demux");
                SliceInfo s(url, "METHOD=AES-128,URI=\"" + keyURI + "\"", 4, false, 0);
                if (s.Download(http, true) != nullptr) got[j].assign(reinterpret_cast<char*>(s.data), s.length);
                s.StoreInCache(true);
                if (s.key != nullptr) keys[j].assign(reinterpret_cast<char*>(s.key), 16);
            });
        }
        for (auto& t : jobs) t.join();
        EXPECT_EQ(got[0], clear);
        EXPECT_EQ(got[1], clear);
        EXPECT_EQ(keys[0], hlstest::key_bytes());
        EXPECT_EQ(keys[1], hlstest::key_bytes());
        EXPECT_EQ(hlstest::slurp(path), clear) << "round " << round;
    }
    size_t files = 0;
    for (auto const& e : std::filesystem::directory_iterator(cache)) {
        EXPECT_EQ(e.path().string().find(".part."), std::string::npos) << e.path();
        ++files;
    }
    EXPECT_EQ(files, 4u);  // a token is part of the name
    SliceInfo::SetCacheFolders("", "");
}

// A job aborted while its source waits on a slice server that took the
// request and never answers ends at once, not after the slice's five
// attempts of 16 s and their pauses.
TEST(M3u8DemuxMt, AbortWhileASliceNeverComesEndsAtOnce) {
    hlstest::HlsSite& site = hlstest::HlsSite::get();
    ASSERT_TRUE(site.ready());
    nettest::SilentPeer silent;
    ASSERT_TRUE(silent.ready());
    hlstest::spill(site.file("abort/index.m3u8"), "#EXTM3U\n#EXTINF:4.0,\n../clear/index0.ts\n#EXTINF:4.0,\n" +
                                                       silent.base_url() + "/s1.ts\n#EXTINF:4.0,\n../clear/index1.ts\n"
                                                       "#EXT-X-ENDLIST\n");
    quarlo_test::LogCapture quiet(4);
    quarlo::GenericGraph g("m3u8_abort");
    g.AddComponent(new M3u8Demux(site.url("abort/index.m3u8").c_str(), "", true), -1);
    g.Run();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (silent.accepted() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(silent.accepted(), 1);
    auto const start = std::chrono::steady_clock::now();
    g.Abort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(g.Wait(-1));
    EXPECT_EQ(silent.accepted(), 1);  // no further attempt once aborted
}
