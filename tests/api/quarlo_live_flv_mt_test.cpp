// Whole live sessions of hosts that hold compressed media, against the
// service mock and the fake broker: an FLV byte stream piped from ffmpeg
// through the live FLV push, and H.264/AAC packets a host read with
// libavformat through the compressed-input calls.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/quarlo_login.h"
#include "api_test_support.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "encoded_input_test_support.h"
#include "pipelines/live_flv_graph.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "support/join_at_end.h"
#include "support/scratch_dir.h"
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

// A 16 s FLV stream (H.264 320x180 at 30 fps with a key frame every 2 s,
// AAC at 44.1 kHz), made by one ffmpeg start per process; empty when ffmpeg
// failed.
std::vector<uint8_t> const& live_flv_stream() {
    static std::vector<uint8_t> const bytes = [] {
        quarlo_test::ScratchDir const dir("vusk_live_flv");
        std::string const path = dir.path("av.flv");
        if (runCommand({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=320x180:rate=30:duration=16", "-f", "lavfi", "-i",
                        "sine=sample_rate=44100:duration=16", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "flv", path}) != 0) {
            return std::vector<uint8_t>();
        }
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

std::vector<uint8_t> live_flv_random(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// The stream with 50 KB of random bytes put in 30 % into it (inside a tag).
std::vector<uint8_t> live_flv_with_garbage() {
    std::vector<uint8_t> out = live_flv_stream();
    if (out.empty()) return out;
    std::vector<uint8_t> const garbage = live_flv_random(50 * 1024, 1);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size() * 3 / 10), garbage.begin(), garbage.end());
    return out;
}

// The stream with the time of one picture's tag, half-way, 100 s ahead.
std::vector<uint8_t> live_flv_with_a_wrong_time() {
    std::vector<uint8_t> out = live_flv_stream();
    if (out.size() < 13) return out;
    size_t at = 13;  // the header (9 bytes) and the first trailing size
    int pictures = 0;
    while (at + 11 <= out.size()) {
        uint32_t const size = static_cast<uint32_t>(out[at + 1]) << 16 | static_cast<uint32_t>(out[at + 2]) << 8 | out[at + 3];
        if ((out[at] & 0x1F) == 9 && ++pictures == 240) {
            uint32_t const ms = (static_cast<uint32_t>(out[at + 4]) << 16 | static_cast<uint32_t>(out[at + 5]) << 8 |
                                 out[at + 6] | static_cast<uint32_t>(out[at + 7]) << 24) +
                                100000;
            out[at + 4] = static_cast<uint8_t>(ms >> 16);
            out[at + 5] = static_cast<uint8_t>(ms >> 8);
            out[at + 6] = static_cast<uint8_t>(ms);
            out[at + 7] = static_cast<uint8_t>(ms >> 24);
            break;
        }
        at += 11 + size + 4;
    }
    return out;
}

std::vector<uint8_t> live_flv_first_half() {
    std::vector<uint8_t> out = live_flv_stream();
    out.resize(out.size() / 2);
    return out;
}

struct LiveFLVHostileCase {
    char const* name;
    std::vector<uint8_t> (*stream)();
    // The code the pushes come to answer once the job has failed (0: none
    // fails); every push before answers 0.
    int failure;
    // After the stream, a push of 0 bytes, then pushes after that end.
    bool endThenPush;
    int closeCode;
    char const* text;  // in QZGetErrorMessage before the close (null: not checked)
    size_t slices;     // at least this many, consecutive from 0
    // The ranges of equal windows the broker was told of, at the end: 1, or
    // 2 when a discontinuity starts a new one (0: not checked).
    size_t ranges;
};

// The broker's last status request's ranges ("S,L,T|...": L + 1 windows of
// S ticks, then one of T when T is not 0): the windows of each, and their
// ticks in all.
std::vector<int> live_flv_ranges(LiveFLVPeers const& peers, int64_t& ticks) {
    Json::Value const status = peers.broker.record_list("status");
    std::vector<int> windows;
    ticks = 0;
    if (status.size() == 0) return windows;
    std::string const text = status[status.size() - 1]["request"]["ranges"].asString();
    for (size_t at = 0; at < text.size();) {
        size_t const end = std::min(text.find('|', at), text.size());
        long long samples = 0, last = 0, tail = 0;
        if (std::sscanf(text.substr(at, end - at).c_str(), "%lld,%lld,%lld", &samples, &last, &tail) == 3) {
            windows.push_back(static_cast<int>(last + 1 + (tail != 0)));
            ticks += (last + 1) * samples + tail;
        }
        at = end + 1;
    }
    return windows;
}

// Pushes bytes in pieces of at most one block: the answers, in order.
std::vector<int> live_flv_push_all(_QuarloJob*& job, std::vector<uint8_t> const& bytes) {
    std::vector<int> answers;
    for (size_t at = 0; at < bytes.size(); at += LiveFLVGraph::kBlockData) {
        size_t const n = std::min(bytes.size() - at, static_cast<size_t>(LiveFLVGraph::kBlockData));
        answers.push_back(LiveFLVSendData(&job, const_cast<uint8_t*>(bytes.data() + at), static_cast<int>(n)));
    }
    return answers;
}

// Hostile pushes through the C interface against the service mock and the
// fake broker: each ends with its codes, its job's own text, its slices at
// the broker and its result, and nothing reaches standard output.
TEST(LiveFLVPush, HostilePushesGetTheirCodesAndKeepTheSlices) {
    ASSERT_FALSE(live_flv_stream().empty());
    std::vector<LiveFLVHostileCase> const cases = {
        // After the failure nothing more is taken: a host pushing on gets 7
        // at once, and nothing piles up.
        {"random bytes", [] { return live_flv_random(40 * LiveFLVGraph::kBlockData, 96); }, 7, false, 7,
         "The pushed stream is no FLV stream this engine can read: it does not begin with an FLV header", 0, 0},
        // The tag the garbage landed in is lost, named as damage, nothing
        // else: the pictures after it go to their decoder, the sound is
        // whole, and the windows cover the 16 s in one range.
        {"50 KB of garbage mid-stream", live_flv_with_garbage, 0, false, 7, nullptr, 4, 1},
        // One picture's tag with a damaged time costs that picture, named as
        // damage; the windows go on over the whole 16 s.
        {"one tag's time 100 s ahead", live_flv_with_a_wrong_time, 0, false, 7, nullptr, 4, 1},
        {"pushes after the stream's end", live_flv_first_half, 0, true, 0,
         "LiveFLVSendData: the stream has ended (a push of 0 bytes)", 1, 0},
    };
    for (LiveFLVHostileCase const& c : cases) {
        SCOPED_TRACE(c.name);
        quarlo_test::LogCapture logs(2);
        LiveFLVPeers peers;
        ASSERT_TRUE(peers.ready);
        peers.broker.clear();
        testing::internal::CaptureStdout();
        _QuarloJob* job = nullptr;
        int const opened = LiveFLVOpen(&job, "container-hostile", "flv", kLiveFLVKey);
        auto* graph = job != nullptr ? dynamic_cast<LiveFLVGraph*>(job->graph.load()) : nullptr;
        std::vector<int> answers;
        std::string text;
        if (opened == 0 && graph != nullptr) {
            answers = live_flv_push_all(job, c.stream());
            if (c.failure != 0) {
                // The failure shows at the latest while the host pushes on.
                long long const deadline = MonotonicTime() + 60 * 1000000LL;
                uint8_t one = 'x';
                while (answers.back() == 0 && MonotonicTime() < deadline) {
                    answers.push_back(LiveFLVSendData(&job, &one, 1));
                    if (answers.back() == 0) Sleep(5);
                }
                // Blocks queued before the failure stay until the close;
                // none is added.
                int const queued = graph->queued();
                EXPECT_LE(queued, LiveFLVGraph::kMaxQueuedBlocks);
                int refused = 0, grew = 0;
                for (int i = 0; i < 30000; ++i) {
                    refused += LiveFLVSendData(&job, &one, 1) == c.failure;
                    grew += graph->queued() != queued;
                }
                EXPECT_EQ(30000, refused);
                EXPECT_EQ(0, grew);
            }
            if (c.endThenPush) {
                uint8_t bytes[100] = {'F', 'L', 'V'};
                answers.push_back(LiveFLVSendData(&job, bytes, 0));
                answers.push_back(LiveFLVSendData(&job, bytes, sizeof bytes));
                answers.push_back(LiveFLVSendData(&job, bytes, 0));
                EXPECT_TRUE(graph->Wait(120000));
                EXPECT_EQ(0, graph->queued());
            }
            text = QZGetErrorMessage(job);
        }
        int const closed = opened == 0 ? LiveFLVClose(&job) : -1;
        std::string const printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(0, opened);
        ASSERT_NE(nullptr, graph);

        // Every push answered 0 until the failure, the failure's code after.
        size_t const firstRefused =
            static_cast<size_t>(std::find_if(answers.begin(), answers.end(), [](int a) { return a != 0; }) - answers.begin());
        if (c.failure != 0) {
            ASSERT_LT(firstRefused, answers.size()) << "the failure never showed";
            for (size_t i = firstRefused; i < answers.size(); ++i) EXPECT_EQ(c.failure, answers[i]) << "push " << i;
        }
        if (c.endThenPush) {
            ASSERT_GE(answers.size(), 3u);
            EXPECT_EQ(std::vector<int>({0, 4, 4}), std::vector<int>(answers.end() - 3, answers.end()));
            EXPECT_EQ(answers.size() - 2, firstRefused);
        }
        if (c.text != nullptr) {
            EXPECT_NE(std::string::npos, text.find(c.text)) << text;
        }
        EXPECT_EQ(c.closeCode, closed);
        // A damaged tag costs its one picture, named as damage.
        if (c.closeCode == 7 && c.failure == 0) {
            EXPECT_TRUE(logs.logged("video: 1 of 480 pictures were damaged in the source"));
        }
        EXPECT_TRUE(logs.logged("Dralox Return Code " + std::to_string(c.closeCode)));
        if (c.slices == 0) {
            EXPECT_TRUE(peers.accepted_slices().empty()) << ::testing::PrintToString(peers.accepted_slices());
        } else {
            expect_consecutive(peers.accepted_slices(), c.slices);
        }
        if (c.ranges != 0) {
            int64_t ticks = 0;
            std::vector<int> const ranges = live_flv_ranges(peers, ticks);
            EXPECT_EQ(c.ranges, ranges.size()) << ::testing::PrintToString(ranges);
            EXPECT_GE(ticks, 44100 * 155 / 10) << "the windows cover less than 15.5 s of the 16 s";
        }
        EXPECT_EQ("", printed);
        EXPECT_LT(logs.lines().size(), 5000u);
    }
}

// The queue between host and demuxer holds kMaxQueuedBlocks blocks, however
// small: a push beyond them waits until the reader takes one, and an abort
// ends the wait with nothing queued.
TEST(LiveFLVGraph, APushWaitsForRoomUntilTheReaderTakesABlockOrTheGraphIsAborted) {
    LiveFLVGraph graph(nullptr);
    using Result = LiveFLVGraph::PushResult;
    // Each block an FLV header (and the size of no tag before the first),
    // so that the reader gives the first block's bytes at once.
    uint8_t header[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    for (int i = 0; i < LiveFLVGraph::kMaxQueuedBlocks; ++i) {
        ASSERT_EQ(Result::kQueued, graph.Push(header, sizeof header));
    }
    auto wait_for = [](std::atomic<int> const& result) {
        long long const deadline = MonotonicTime() + 60 * 1000000LL;
        while (result.load() == -1 && MonotonicTime() < deadline) Sleep(5);
        return result.load();
    };
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "aborted" : "read");
        std::atomic<int> result{-1};
        std::thread pusher([&] { result = static_cast<int>(graph.Push(header, sizeof header)); });
        quarlo_test::JoinAtEnd joined(pusher, [&] { graph.Abort(); });
        // Given time to (wrongly) go through, it still waits.
        Sleep(300);
        EXPECT_EQ(-1, result.load());
        EXPECT_EQ(LiveFLVGraph::kMaxQueuedBlocks, graph.queued());
        if (abort) {
            graph.Abort();
            EXPECT_EQ(static_cast<int>(Result::kEnded), wait_for(result));
        } else {
            uint8_t buf[LiveFLVGraph::kBlockData];
            EXPECT_EQ(13, LiveFLVGraph::read_io(&graph, buf, sizeof buf));
            EXPECT_EQ(static_cast<int>(Result::kQueued), wait_for(result));
        }
        pusher.join();
        EXPECT_EQ(LiveFLVGraph::kMaxQueuedBlocks, graph.queued());
    }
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
    printf("demuxed file at twice its speed: %d packets taken, %d refused, %.1f s\n", sent, refused,
           (MonotonicTime() - start) / 1e6);
    EXPECT_GT(sent, refused) << refused << " of " << sent + refused << " packets refused";
    expect_consecutive(peers.accepted_slices(), 2);
}

}  // namespace
