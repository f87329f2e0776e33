/*
 * Uploads a 2 MB file through S3Storage to a slow local mock while a second thread keeps calling
 * Progress(). The values seen must stay within 0 to 100, rise above 0 during the upload and end at
 * 100.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "http_mock_server.h"
#include "media/sysinfo.h"
#include "net/storage.h"
#include "storage_peers.h"

// The upload runs on this thread while another polls its progress.
TEST(S3StorageProgressTest, PolledDuringAnUpload) {
    LibVuskInit(nullptr);
    nettest::ProxyEnvironment proxies;
    nettest::MockServer mock;  // reads uploads slowly at /trickle
    ASSERT_TRUE(mock.ready());
    nettest::RedirectScope redirect({"S3Storage"}, "http://127.0.0.1:" + std::to_string(mock.port()), "/trickle");
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir.file("big.bin"), std::ios::binary) << std::string(2 * 1024 * 1024, 'p');

    Json::Value info;
    info["push_method"] = "s3";
    info["push_info"] = "bucket,prefix";
    info["vuskID"] = "v";
    S3Storage storage("push", info);
    std::atomic<bool> done{false};
    float highest = 0;
    // Written only by the poller and read here only after the join, so neither this nor highest
    // needs to be atomic.
    bool in_range = true;
    std::thread poller([&] {
        while (!done.load()) {
            float const p = storage.Progress();
            in_range = in_range && p >= 0 && p <= 100;
            if (p > highest) highest = p;
            std::this_thread::yield();
        }
    });
    bool ok = false;
    try {
        ok = storage.Upload(dir.file("big.bin").c_str(), "big.bin", 20000);
    } catch (Error* e) {
        delete e;
    }
    // Must be reached even when the upload throws, which is why the error is caught above:
    // otherwise the poller would never stop and its thread would be destroyed unjoined.
    done = true;
    poller.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(in_range);
    EXPECT_GT(highest, 0);
    EXPECT_FLOAT_EQ(storage.Progress(), 100);
}
