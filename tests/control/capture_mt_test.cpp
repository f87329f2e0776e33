// UDP capture: datagrams sent to a multicast group on this machine (TTL 0,
// so they never leave it) are recorded by the triggered and trailing
// captures; ffmpeg's MPEG-TS output captured this way is read back by ffprobe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/capture.h"
#include "control/capture_test_support.h"
#include "control/mg_test_support.h"
#include "core/monoclock.h"
#include "support/test_support.h"

namespace {

using quarlo_test::LogCapture;

// A group and port of this process's own: copies of the test binary running
// at once (the sanitizer builds) must not hear each other.
std::string capture_test_group() {
    int const pid = static_cast<int>(getpid());
    return "239.77." + std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
}
int capture_test_port(int n) { return 20000 + (static_cast<int>(getpid()) % 20000) + n * 7; }

// Sends datagrams to the test group.
class CaptureTestSender : public capturetest::Sender {
public:
    explicit CaptureTestSender(int port) : capturetest::Sender(capture_test_group(), port) {}
};

// Whether a datagram sent to a group comes back to a member on this machine.
bool capture_multicast_loops() {
    static bool const works = capturetest::multicast_loops(capture_test_group(), capture_test_port(6));
    return works;
}

#define CAPTURE_REQUIRE_MULTICAST()                                                            \
    if (!capture_multicast_loops()) VUSK_MISSING_PEER() << "multicast does not loop back on this machine"

// Starts a capture of the test group and waits until it has joined it.
void capture_start_joined(UdpCapture& capture, int port, int seconds) {
    LogCapture::clear();
    capture.Ip(capture_test_group().c_str());
    capture.Port(port);
    capture.Seconds(seconds);
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(capturetest::wait_for([] { return LogCapture::logged("[CAPTURE]Multicast Mode"); }));
}

std::string capture_pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
    return s;
}

}  // namespace

TEST(CaptureStart, RefusalsAreLoggedAndLeaveTheCaptureStartable) {
    LogCapture log;
    struct Case {
        char const* name;
        std::function<std::unique_ptr<Capture>()> make;
        char const* expected;
    };
    Case const cases[] = {
        {"triggered without port or address", [] { return std::make_unique<TriggeredCapture>(); },
         "[CAPTURE]UDP configuration not initialized for capture."},
        {"triggered on 127.0.0.1",
         [] {
             auto c = std::make_unique<TriggeredCapture>();
             c->Ip("127.0.0.1");
             return c;
         },
         "[CAPTURE]Cannot capture unicast simultaneous with processing. Use -mode udpcap"},
        {"triggered without address",
         [] {
             auto c = std::make_unique<TriggeredCapture>();
             c->Ip("");
             return c;
         },
         "[CAPTURE]Cannot capture unicast simultaneous with processing. Use -mode udpcap"},
        {"trailing on 127.0.0.1",
         [] {
             auto c = std::make_unique<TrailingCapture>();
             c->Ip("127.0.0.1");
             return c;
         },
         "[CAPTURE]Cannot capture unicast simultaneous with processing. Use -mode udpcap"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        auto capture = c.make();
        EXPECT_FALSE(capture->Start());
        EXPECT_TRUE(LogCapture::logged(c.expected));
        EXPECT_FALSE(LogCapture::logged("[CAPTURE]Starting"));
    }
    // A refusal after taking the capture lock gives it back.
    CAPTURE_REQUIRE_MULTICAST();
    capturetest::Dir dir;
    TriggeredCapture capture(dir.file("capture.ts"));
    capture.Ip("127.0.0.1");
    EXPECT_FALSE(capture.Start());
    capture_start_joined(capture, capture_test_port(0), 30);
    capture.Stop();
    EXPECT_FALSE(capture.Running());
}

// Payloads back to back, a 2000-byte datagram and a 9000-byte one whole, an
// empty datagram ending nothing; a second start while running is refused; an
// ended capture started again records a whole new capture.
TEST(TriggeredCapture, RecordsDatagramPayloadsAndCanBeStartedAgain) {
    CAPTURE_REQUIRE_MULTICAST();
    LogCapture log;
    capturetest::Dir dir;
    int const port = capture_test_port(1);
    CaptureTestSender sender(port);
    TriggeredCapture capture(dir.file("capture.ts"));
    EXPECT_EQ(capture.Type(), 1);

    capture_start_joined(capture, port, 1);
    EXPECT_FALSE(capture.Start());
    EXPECT_TRUE(LogCapture::logged("[CAPTURE]Already capturing. Wait till finished to start another capture."));
    std::string const first = capture_pattern(100, 1), big = capture_pattern(2000, 2), jumbo = capture_pattern(9000, 4),
                      last = capture_pattern(188, 3);
    sender.send(first);
    sender.send("");
    sender.send(big);
    sender.send(jumbo);
    sender.send(last);
    capture.Wait();
    EXPECT_FALSE(capture.Running());
    EXPECT_TRUE(LogCapture::logged("[CAPTURE]Capture Finished"));
    std::string const recorded = capturetest::read_file(dir.file("capture.ts"));
    ASSERT_EQ(recorded.size(), 100u + 2000u + 9000u + 188u);
    EXPECT_EQ(recorded, first + big + jumbo + last);

    capture_start_joined(capture, port, 1);
    EXPECT_TRUE(capture.Running());
    std::string again;
    for (int i = 0; i < 3; ++i) {
        again += capture_pattern(50 + i, 10 + i);
        sender.send(capture_pattern(50 + i, 10 + i));
    }
    capture.Wait();
    EXPECT_EQ(capturetest::read_file(dir.file("capture.ts")), again);
}

TEST(UdpCapture, StopReturnsWithinTheReceiveTimeoutWithoutSender) {
    CAPTURE_REQUIRE_MULTICAST();
    LogCapture log;
    capturetest::Dir dir;
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 1 ? "triggered" : "trailing");
        std::unique_ptr<UdpCapture> capture;
        if (kind == 1) {
            capture = std::make_unique<TriggeredCapture>(dir.file("capture.ts"));
        } else {
            capture = std::make_unique<TrailingCapture>(dir.file("capture.ts"));
        }
        capture_start_joined(*capture, capture_test_port(2), 60);
        int64_t const start = MonotonicTime();
        capture->Stop();
        int64_t const elapsed_ms = (MonotonicTime() - start) / 1000;
        EXPECT_LT(elapsed_ms, UdpCapture::kReceiveTimeoutMs + 500);
        EXPECT_FALSE(capture->Running());
        EXPECT_TRUE(LogCapture::logged("[CAPTURE]Capture Finished"));
        capture.reset();
        // Deleting a trailing capture removes its temporary files.
        for (auto const& name : capturetest::list_dir(dir.path())) EXPECT_EQ(name, "capture.ts");
    }
}

// A second start of a running trailing capture writes out what it holds;
// ending it removes the temporary files and keeps the capture file.
TEST(TrailingCapture, SecondStartWritesTheWindowOut) {
    CAPTURE_REQUIRE_MULTICAST();
    LogCapture log;
    capturetest::Dir dir;
    int const port = capture_test_port(3);
    CaptureTestSender sender(port);
    auto capture = std::make_unique<TrailingCapture>(dir.file("capture.ts"));
    EXPECT_EQ(capture->Type(), 0);
    capture_start_joined(*capture, port, 180);

    std::string sent;
    for (int i = 0; i < 5; ++i) {
        std::string const datagram = capture_pattern(i == 2 ? 2000 : 1316, i);
        sender.send(datagram);
        sender.send("");  // ends nothing
        sent += datagram;
    }
    // A dump holds what the writer thread had written when it was asked for;
    // ask again until everything sent is in.
    std::string dumped;
    EXPECT_TRUE(capturetest::wait_for(
        [&] {
            EXPECT_TRUE(capture->Start());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            dumped = capturetest::read_file(dir.file("capture.ts"));
            return dumped == sent;
        },
        10000));
    EXPECT_TRUE(LogCapture::logged("[CAPTURE]Write scheduled"));
    EXPECT_TRUE(LogCapture::logged("[FileWriter]Dumping"));
    EXPECT_TRUE(capture->Running());

    capture->Stop();
    capture.reset();
    EXPECT_EQ(capturetest::list_dir(dir.path()), std::vector<std::string>{"capture.ts"});
    EXPECT_EQ(capturetest::read_file(dir.file("capture.ts")), sent);
}

// A socket or file error ends that capture with the error logged; the
// process goes on.
TEST(UdpCapture, SocketAndFileErrorsEndOnlyThatCapture) {
    CAPTURE_REQUIRE_MULTICAST();
    LogCapture log;
    capturetest::Dir dir;
    std::string const group = capture_test_group();
    struct Case {
        bool trailing;
        std::string path;
        std::string address;
        int port;
        char const* expected;
    };
    Case const cases[] = {
        {false, dir.file("missing/capture.ts"), group, capture_test_port(4),
         "[CAPTURE]Unable to open file for capture"},
        {true, dir.file("missing/capture.ts"), group, capture_test_port(4), "[FileWriter]Failed to open"},
        {false, dir.file("capture.ts"), "10.9.8.7", capture_test_port(4), "[CAPTURE]Failed to join multicast"},
        {true, dir.file("capture.ts"), "not an address", capture_test_port(4), "[CAPTURE]Failed to join multicast"},
        {false, dir.file("capture.ts"), group, 70000, "[CAPTURE]Failed to bind socket"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        LogCapture::clear();
        std::unique_ptr<UdpCapture> capture;
        if (c.trailing) {
            capture = std::make_unique<TrailingCapture>(c.path);
        } else {
            capture = std::make_unique<TriggeredCapture>(c.path);
        }
        capture->Ip(c.address.c_str());
        capture->Port(c.port);
        capture->Seconds(60);
        ASSERT_TRUE(capture->Start());
        capture->Wait();
        EXPECT_FALSE(capture->Running());
        EXPECT_TRUE(LogCapture::logged(c.expected));
        EXPECT_TRUE(LogCapture::logged("[CAPTURE]Capture Finished"));
    }
}

// ffmpeg's MPEG-TS over UDP multicast, captured to a file that ffprobe reads
// whole; the capture ends by its time.
TEST(TriggeredCapture, FfmpegMulticastTransportStreamIsReadByFfprobe) {
    CAPTURE_REQUIRE_MULTICAST();
    LogCapture log;
    capturetest::Dir dir;
    int const port = capture_test_port(5);
    TriggeredCapture capture(dir.file("capture.ts"));
    // Long enough for ffmpeg to start and send 0.6 s of video on a busy machine.
    capture_start_joined(capture, port, 6);
    std::string const url = "udp://" + capture_test_group() + ":" + std::to_string(port) + "?pkt_size=1316&ttl=0";
    // One ffmpeg sends the stream at its pace and writes the same stream to
    // a file, the reference.
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=25"};
    for (std::string const& to : {url, dir.file("reference.ts")}) {
        args.insert(args.end(), {"-t", "0.6", "-c:v", "mpeg2video", "-g", "5", "-f", "mpegts", to});
    }
    mgtest::Run const sent = mgtest::run_args(args);
    ASSERT_EQ(sent.status, 0) << sent.out;
    capture.Wait();
    EXPECT_FALSE(capture.Running());

    auto const probe = [](std::string const& file) {
        return mgtest::run_args({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file});
    };
    mgtest::Run const captured = probe(dir.file("capture.ts"));
    ASSERT_EQ(captured.status, 0) << captured.out;
    EXPECT_EQ(captured.out.rfind("mpeg2video,160,120,15,", 0), 0u) << captured.out;
    EXPECT_EQ(captured.out, probe(dir.file("reference.ts")).out);
}

#undef CAPTURE_REQUIRE_MULTICAST
