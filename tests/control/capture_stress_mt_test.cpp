// UDP captures owned by more threads than there are cores: triggered and
// trailing captures started and stopped at once, with and without a sender,
// a trailing window written out while datagrams arrive. Every stop returns
// within a bound, and a trailing capture leaves no temporary file behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "control/capture.h"
#include "control/capture_test_support.h"
#include "stress_test_support.h"
#include "support/test_support.h"

namespace {

// Each owner listens on a group of its own, distinct between copies of the
// test binary running at once.
std::string capture_stress_group(int owner) {
    return "239.76." + std::to_string(static_cast<int>(getpid()) & 255) + "." + std::to_string(owner + 1);
}
int capture_stress_port(int owner) { return 40000 + (static_cast<int>(getpid()) % 5000) * 3 + owner; }

}  // namespace

TEST(CaptureStress, CapturesStartAndStopAtOnceWithAndWithoutSenders) {
    if (!capturetest::multicast_loops(capture_stress_group(0), capture_stress_port(0))) {
        VUSK_MISSING_PEER() << "multicast does not loop back on this machine";
    }
    quarlo_test::LogCapture quiet(3);
    std::atomic<int> stopped{0};
    stresstest::on_owners(6, 2000, [&](int owner, int round) {
        bool const triggered = (owner + round) % 2 == 0;
        bool const sending = (owner / 2 + round) % 2 == 0;
        SCOPED_TRACE(std::string(triggered ? "triggered" : "trailing") + (sending ? ", sending" : ", silent"));
        capturetest::Dir dir;
        std::unique_ptr<UdpCapture> capture;
        if (triggered) {
            capture = std::make_unique<TriggeredCapture>(dir.file("capture.ts"));
        } else {
            capture = std::make_unique<TrailingCapture>(dir.file("capture.ts"));
        }
        capture->Ip(capture_stress_group(owner).c_str());
        capture->Port(capture_stress_port(owner));
        capture->Seconds(30);
        ASSERT_TRUE(capture->Start());

        std::atomic<bool> done{false};
        std::thread sender;
        if (sending) {
            sender = std::thread([&] {
                capturetest::Sender out(capture_stress_group(owner), capture_stress_port(owner));
                std::string const datagram(1316, static_cast<char>(0x47));
                for (int i = 0; !done.load() && i < 2000; ++i) {
                    out.send(datagram);
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + 10 * (round % 3)));
        if (!triggered) capture->Write();  // a dump asked for while the stop comes
        int64_t const took = stresstest::elapsed_ms([&] { capture->Stop(); });
        EXPECT_LT(took, stresstest::kStopBoundMs) << "owner " << owner;
        EXPECT_FALSE(capture->Running());
        done = true;
        if (sender.joinable()) sender.join();
        capture.reset();
        for (auto const& name : capturetest::list_dir(dir.path())) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " left behind";
        }
        ++stopped;
    });
    EXPECT_GE(stopped.load(), stresstest::owner_count());
}
