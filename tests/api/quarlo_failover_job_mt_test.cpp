// A live job in failover mode (the login's "dr" extra argument) runs the real
// chain end to end: its failover ray encodes a tiny picture with several x264
// threads and B-frames, and the job ends with nothing left behind (the
// leak checker of the sanitizer build sees what a job loses).
#include <cstring>
#include <string>
#include <vector>

#include "../net/http_mock_server.h"
#include "api_test_support.h"

namespace {

TEST(QuarloFailoverJob, ATinyLiveJobEndsAndReleasesItsEncoders) {
    quarlo_test::LogCapture quiet(3);
    _QuarloHandle* handle = nullptr;
    char* error = nullptr;
    ASSERT_EQ(0, QZOpenWithExtraArgs("u", "k", 2, "app", "{\"dr\": {}}", &handle, &error));
    _QuarloJob* job = QZNewJob(handle);
    ASSERT_NE(nullptr, job);
    ASSERT_EQ(0, QZSetAPIPort(job, std::to_string(nettest::closed_port()).c_str()));
    int const video = QZSetVideoInfo(job, 64, 36, 15, 1, 1);
    int const audio = QZAddAudioTrackInfo(job, 48000, 2, 3);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(job)) << QZGetErrorMessage(job);
    std::vector<uint8_t> picture(64 * 36 * 2, 128);
    std::vector<uint8_t> block(4096, 0);
    for (int i = 0; i < 60; ++i) {
        QZSendFrame(job, audio, block.data(), 4096, true, 1024LL * i);
        if (i % 2 == 0) QZSendFrame(job, video, picture.data(), static_cast<int>(picture.size()), true, 1024LL * i);
    }
    EXPECT_EQ(0, QZEndOfData(job));
    EXPECT_EQ(0, QZWaitForUpload(job)) << QZGetErrorMessage(job);
    QZCloseJob(job);
    QZClose(handle);
}

}  // namespace
