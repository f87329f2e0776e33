// Whole live sessions of hosts that hold compressed media, against the
// service mock and the fake broker: an FLV byte stream piped from ffmpeg
// through the live FLV push, and H.264/AAC packets a host read with
// libavformat through the compressed-input calls.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/quarlo_login.h"
#include "api_test_support.h"
#include "core/monoclock.h"
#include "encoded_input_test_support.h"
#include "pipelines/live_flv_graph.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "support/run_program.h"
#include "../net/http_mock_server.h"

namespace {

constexpr char kLiveFLVKey[] = "flv-s3cret-key-96";

// The service mock handing out the broker with a one-ray profile and
// accepting the account "flv" with kLiveFLVKey; the engine's logins go to it
// while the object lives.
struct LiveFLVPeers {
    brokertest::FakeBroker broker{live_flv_broker_options()};
    cmstest::CmsMock cms{cmstest::kReusedPeer, {"u:k", std::string("flv:") + kLiveFLVKey}};
    std::string previous;
    bool ready = false;

    LiveFLVPeers() {
        if (!broker.ready() || !cms.ready()) return;
        Json::Value config = broker.service_config();
        config["profile"] = apitest::kSmallRayProfile;
        ready = cms.configure(config);
        previous = quarlo::capi::set_service_base_url(cms.base_url());
    }
    ~LiveFLVPeers() { quarlo::capi::set_service_base_url(previous); }
    static brokertest::FakeBrokerOptions live_flv_broker_options() {
        brokertest::FakeBrokerOptions options;
        options.reuse = true;
        return options;
    }
    // The slice numbers the broker accepted, in order of arrival.
    std::vector<int> accepted_slices() const {
        std::vector<int> out;
        for (auto const& u : broker.record_list("uploads")) {
            if (u["accepted"].asBool() && u.isMember("slice")) out.push_back(u["slice"].asInt());
        }
        return out;
    }
};

// Slices 0 to n-1, each once (a retry may repeat one).
void expect_consecutive(std::vector<int> slices, size_t atLeast) {
    std::set<int> const distinct(slices.begin(), slices.end());
    ASSERT_GE(distinct.size(), atLeast) << ::testing::PrintToString(slices);
    EXPECT_EQ(0, *distinct.begin());
    EXPECT_EQ(static_cast<int>(distinct.size()) - 1, *distinct.rbegin()) << ::testing::PrintToString(slices);
}

// Reads exactly n bytes from fd unless it ends first: the count read.
size_t live_flv_read_full(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t const r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

TEST(LiveFLVPush, AnFfmpegStreamInPiecesRunsASessionToConsecutiveSlices) {
    quarlo_test::LogCapture logs(2);
    LiveFLVPeers peers;
    ASSERT_TRUE(peers.ready);

    // Wrong credentials: 1, the job pointer untouched.
    _QuarloJob* const untouched = reinterpret_cast<_QuarloJob*>(0x96);
    _QuarloJob* job = untouched;
    EXPECT_EQ(1, LiveFLVOpen(&job, "container-1", "flv", "wrong-key"));
    EXPECT_EQ(untouched, job);
    EXPECT_TRUE(logs.logged("inavlid username or apikey"));

    job = nullptr;
    ASSERT_EQ(0, LiveFLVOpen(&job, "container-1", "flv", kLiveFLVKey));
    ASSERT_NE(nullptr, job);
    // The push sets the process's log level to debug (the capture restores it).
    EXPECT_EQ(1, quarlo::logstate::level());

    int out = -1;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    pid_t const pid = quarlo_test::spawn_piped(
        {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc2=size=320x180:rate=30", "-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "20", "-c:v",
         "libx264", "-preset", "ultrafast", "-g", "60", "-c:a", "aac", "-f", "flv", "-"},
        &env, out);
    ASSERT_GT(pid, 0);
    std::vector<uint8_t> piece(LiveFLVGraph::kBlockData);
    int pushes = 0, whole = 0;
    size_t total = 0;
    for (;;) {
        size_t const n = live_flv_read_full(out, piece.data(), piece.size());
        if (n == 0) break;
        ASSERT_EQ(0, LiveFLVSendData(&job, piece.data(), static_cast<int>(n)));
        ++pushes;
        whole += n == piece.size();
        total += n;
        if (pushes == 3) {
            // Pushes that no block can hold: 4, nothing queued.
            EXPECT_EQ(4, LiveFLVSendData(&job, piece.data(), LiveFLVGraph::kBlockData + 1));
            EXPECT_STREQ("LiveFLVSendData: 32769 bytes; a push holds 0 to 32768 bytes of data",
                         QZGetErrorMessage(job));
            EXPECT_EQ(4, LiveFLVSendData(&job, piece.data(), -1));
        }
    }
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(whole, 10) << total << " bytes";
    EXPECT_EQ(0, LiveFLVClose(&job));

    expect_consecutive(peers.accepted_slices(), 4);
    EXPECT_TRUE(logs.logged("live flv close"));
    EXPECT_TRUE(logs.logged("Dralox Return Code 0"));
    for (std::string const& line : logs.lines()) EXPECT_EQ(std::string::npos, line.find(kLiveFLVKey)) << line;
}

// A push closed at once ends an empty stream: the graph sees the end of
// its input without waiting, and the close returns.
TEST(LiveFLVPush, CloseRightAfterOpenEndsAnEmptyStreamAtOnce) {
    quarlo_test::LogCapture logs(2);
    LiveFLVPeers peers;
    ASSERT_TRUE(peers.ready);
    _QuarloJob* job = nullptr;
    long long const start = MonotonicTime();
    ASSERT_EQ(0, LiveFLVOpen(&job, "container-2", "flv", kLiveFLVKey));
    auto* graph = dynamic_cast<LiveFLVGraph*>(job->graph.load());
    ASSERT_NE(nullptr, graph);
    EXPECT_EQ(0, graph->queued());
    EXPECT_EQ(0, LiveFLVClose(&job));
    EXPECT_LT(MonotonicTime() - start, 60 * 1000000LL);
    EXPECT_TRUE(peers.accepted_slices().empty());
}

// A zero-length push ends the stream: the graph ends, and a push after it
// is refused with 4 (nothing is queued for a reader that is gone).
TEST(LiveFLVPush, AZeroLengthPushEndsTheStreamAndLaterPushesAreNeverRead) {
    quarlo_test::LogCapture logs(2);
    LiveFLVPeers peers;
    ASSERT_TRUE(peers.ready);
    _QuarloJob* job = nullptr;
    ASSERT_EQ(0, LiveFLVOpen(&job, "container-3", "flv", kLiveFLVKey));
    auto* graph = dynamic_cast<LiveFLVGraph*>(job->graph.load());
    ASSERT_NE(nullptr, graph);
    uint8_t bytes[100] = {'F', 'L', 'V'};
    EXPECT_EQ(0, LiveFLVSendData(&job, bytes, 0));
    EXPECT_EQ(4, LiveFLVSendData(&job, bytes, sizeof bytes));
    EXPECT_TRUE(graph->Wait(120000));
    EXPECT_EQ(0, graph->queued());
    EXPECT_EQ(0, LiveFLVClose(&job));
}

// A push cancelled while its reader waits for the first bytes: the reader
// gives up, and the close still waits, closes and returns.
TEST(LiveFLVPush, CancelWhileTheReaderWaitsEndsTheJob) {
    quarlo_test::LogCapture logs(2);
    LiveFLVPeers peers;
    ASSERT_TRUE(peers.ready);
    _QuarloJob* job = nullptr;
    ASSERT_EQ(0, LiveFLVOpen(&job, "container-5", "flv", kLiveFLVKey));
    long long const start = MonotonicTime();
    QZCancelJob(job);
    uint8_t bytes[16] = {};
    EXPECT_EQ(4, LiveFLVSendData(&job, bytes, sizeof bytes));
    EXPECT_EQ(0, LiveFLVClose(&job));
    EXPECT_LT(MonotonicTime() - start, 60 * 1000000LL);
}

// Random bytes pushed as a stream end the session at the end of the stream
// with a clear error and a bounded log; the close returns 0.
TEST(LiveFLVPush, RandomBytesEndTheSessionWithAClearError) {
    quarlo_test::LogCapture logs(2);
    LiveFLVPeers peers;
    ASSERT_TRUE(peers.ready);
    _QuarloJob* job = nullptr;
    ASSERT_EQ(0, LiveFLVOpen(&job, "container-4", "flv", kLiveFLVKey));
    std::mt19937 random(96);
    std::vector<uint8_t> piece(LiveFLVGraph::kBlockData);
    for (int i = 0; i < 3; ++i) {
        for (auto& b : piece) b = static_cast<uint8_t>(random());
        EXPECT_EQ(0, LiveFLVSendData(&job, piece.data(), static_cast<int>(piece.size())));
    }
    long long const start = MonotonicTime();
    EXPECT_EQ(0, LiveFLVClose(&job));
    EXPECT_LT(MonotonicTime() - start, 60 * 1000000LL);
    EXPECT_TRUE(logs.logged("[Demux]Caught component thread error: The pushed stream is no FLV stream this engine "
                            "can read: bogus is not a media file this engine can read"));
    EXPECT_LT(logs.lines().size(), 2000u);
}

// A host that demuxes a file with libavformat and hands its H.264 and AAC
// packets over in real time: the live session delivers consecutive slices.
TEST(LiveEncodedInput, PacketsOfADemuxedFileRunASessionToConsecutiveSlices) {
    quarlo_test::LogCapture logs(3);
    LiveFLVPeers peers;
    ASSERT_TRUE(peers.ready);
    std::string const dir = encodedtest::media_dir();
    ASSERT_FALSE(dir.empty());
    encodedtest::Media const media = encodedtest::read_media(dir + "av.mp4");
    int const vs = media.find(AVMEDIA_TYPE_VIDEO), as = media.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_GE(vs, 0);
    ASSERT_GE(as, 0);

    std::string error;
    _QuarloHandle* handle = apitest::open_at_service(peers.cms.base_url(), "encoded", error);
    ASSERT_NE(nullptr, handle) << error;
    _QuarloJob* job = QZNewJob(handle);
    encodedtest::Stream const& v = media.streams[vs];
    encodedtest::Stream const& a = media.streams[as];
    int const video = QZSetEncodedVideoInfo(job, v.codecId, v.width, v.height, v.format,
                                            static_cast<int>(v.extradata.size()),
                                            const_cast<uint8_t*>(v.extradata.data()));
    int const audio = QZSetEncodedAudioInfo(job, a.codecId, a.format, a.sampleRate, a.channels,
                                            static_cast<int>(a.extradata.size()),
                                            const_cast<uint8_t*>(a.extradata.data()));
    ASSERT_GE(video, 0) << QZGetErrorMessage(job);
    ASSERT_GE(audio, 0) << QZGetErrorMessage(job);
    ASSERT_EQ(0, QZSetAPIPort(job, std::to_string(nettest::closed_port()).c_str()));
    ASSERT_EQ(0, QZUpload(job)) << QZGetErrorMessage(job);

    // Each packet at its time on the host's clock, played at twice the
    // speed (a live chain takes that on an idle machine and drops what it
    // cannot take on a busy one); audio's timestamps are ignored by the
    // engine.
    long long const start = MonotonicTime();
    int sent = 0, refused = 0;
    for (encodedtest::Packet const& p : media.packets) {
        encodedtest::Stream const& s = media.streams[p.stream];
        long long const at = start + p.pts * 500000LL * s.timeBase.num / s.timeBase.den;
        long long const wait = at - MonotonicTime();
        if (wait > 0) Sleep(static_cast<int>(wait / 1000));
        int const track = p.stream == vs ? video : p.stream == as ? audio : -1;
        int const rc = QZSendEncodedFrame(job, track, const_cast<uint8_t*>(p.data.data()),
                                          static_cast<int>(p.data.size()), p.pts);
        ASSERT_TRUE(rc == 0 || rc == 8) << rc << " " << QZGetErrorMessage(job);
        (rc == 0 ? sent : refused)++;
    }
    EXPECT_EQ(0, QZEndOfData(job));
    EXPECT_EQ(0, QZWaitForUpload(job)) << QZGetErrorMessage(job);
    QZCloseJob(job);
    QZClose(handle);
    EXPECT_GT(sent, refused) << refused << " of " << sent + refused << " packets refused";
    expect_consecutive(peers.accepted_slices(), 2);
}

}  // namespace
