#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dralox2_test_support.h"
#include "slicing/dralox2.h"
#include "support/test_support.h"

using namespace slicetest;

namespace {

// What reached the end of the chain; markers are kept so that their final
// bounds can be read once the graph has ended.
struct Seen {
    std::shared_ptr<APTimeMarker> tm;
    int64_t pts = -1;
    bool padding = false;
    bool flush = false;
    bool control = false;
    std::string payload;
};

class Sink : public QuarloComponent {
public:
    Sink() : QuarloComponent("sink") {}
    void Consume(GraphMessage* m) override { record(m); }
    void Control(GraphMessage* m) override { record(m); }
    void Flush() override {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back(Seen{nullptr, -1, false, true, false, ""});
    }
    void Cleanup() override {
        std::lock_guard<std::mutex> g(mutex);
        haltingMeta = lastMessage->GetMeta();
    }

    std::atomic<bool> convert{false};
    std::mutex mutex;
    std::vector<Seen> seen;
    Json::Value haltingMeta;

private:
    void record(GraphMessage* m) {
        {
            std::lock_guard<std::mutex> g(mutex);
            std::string payload;
            if (m->frame) payload.assign(reinterpret_cast<char const*>(m->frame->data.bytes()), m->frame->data.size());
            seen.push_back(Seen{m->tm, m->frame ? m->frame->pts : -1, m->frame && !m->GetMeta().isMember("id"), false,
                                m->control, payload});
        }
        // As an encoder may: the frame is converted where it is.
        if (convert && m->IsAudio()) {
            m->frame->data.assign(reinterpret_cast<unsigned char const*>("converted"), 9);
            m->frame->pts += 1;
        }
        m->Decref();
    }
};

// The distinct windows, in order, as "[start,end) #n vusk v".
std::vector<std::string> windows(std::vector<Seen> const& seen) {
    std::vector<std::string> r;
    APTimeMarker const* last = nullptr;
    for (auto const& s : seen) {
        if (!s.tm || s.tm.get() == last) continue;
        last = s.tm.get();
        r.push_back("[" + std::to_string(last->start) + "," + std::to_string(last->end) + ") #" +
                    std::to_string(last->sliceNumber) + " vusk " + std::to_string(last->offset));
    }
    return r;
}

class Dralox2GraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph = std::make_unique<quarlo::GenericGraph>("slicing");
        graph->tracks_.note(kVideo, MediaIndexProvider::E_VIDEO_TRACK);
        graph->tracks_.note(kAudio, MediaIndexProvider::E_AUDIO_TRACK);
        graph->AddComponent(dralox, 16);
        graph->AddComponent(sink, 16);
    }
    // No message, and no copy of one, outlives its graph.
    void TearDown() override {
        graph.reset();
        EXPECT_EQ(0u, live_frames());
    }

    void feed(GraphMessage* m) { graph->head()->inQ->Put(m, 0); }
    void feed_av(int64_t from, int64_t to) {
        for (int64_t a = from, v = from; a < to; a += 1024) {
            feed(audio(a));
            for (; v < a + 1024; v += 1600) feed(video(v));
        }
    }
    void finish() {
        graph->Shutdown();
        ASSERT_TRUE(graph->Wait(20000));
    }

    std::unique_ptr<quarlo::GenericGraph> graph;
    Dralox2* dralox = new Dralox2();
    Sink* sink = new Sink();
};

}  // namespace

// The vusk start is asked from another thread while the component replaces
// its marker at every window and at a restart.
TEST_F(Dralox2GraphTest, VuskStartIsAnsweredWhileSlicing) {
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::atomic<long long> lastAnswer{-1};
    graph->Run();
    std::thread asker([&] {
        while (!stop) {
            long long v = graph->QueryInt("vuskStart", -1);
            if (v != -1) {
                ++answers;
                lastAnswer = v;
            }
        }
    });

    feed_av(0, 500000);
    GraphMessage* end = ControlMessage();
    end->endVusk = 1;
    graph->SendControlMessage(end);
    GraphMessage* start = ControlMessage();
    start->startVusk = 1;
    graph->SendControlMessage(start);
    feed_av(600064, 1000000);
    finish();
    stop = true;
    asker.join();

    EXPECT_TRUE(graph->get_errors().empty());
    EXPECT_GT(answers.load(), 0);
    std::vector<std::string> expected = {"[0,196608) #0 vusk 0", "[196608,393216) #1 vusk 0",
                                         "[393216,500736) #2 vusk 0", "[600064,796672) #4 vusk 600064",
                                         "[796672,993280) #5 vusk 600064", "[993280,1001664) #6 vusk 600064"};
    EXPECT_EQ(expected, windows(sink->seen));
    int controls = 0;
    for (auto const& s : sink->seen) controls += s.control ? 1 : 0;
    EXPECT_EQ(2, controls);
}

TEST_F(Dralox2GraphTest, ABlackoutRunningAtTheEndIsMeasuredOnTheHaltingMessage) {
    graph->Run();
    feed_av(0, 100352);
    GraphMessage* b = audio(100352);
    set_flags(b, "DBE");
    feed(b);
    feed_av(101376, 300000);
    finish();
    EXPECT_TRUE(graph->get_errors().empty());
    // The last processed message is the video at 299776.
    EXPECT_EQ(299776 - 100352, sink->haltingMeta["actualBreakDuration"].asInt64());
    EXPECT_EQ((std::vector<std::string>{"[0,100352) #0 vusk 0"}), windows(sink->seen));
    int flushes = 0;
    for (auto const& s : sink->seen) flushes += s.flush ? 1 : 0;
    EXPECT_EQ(1, flushes);
}

TEST_F(Dralox2GraphTest, AMessageWithoutAudioDescriptionIsRecordedAsTheGraphsError) {
    quarlo_test::LogCapture quiet(3);
    graph->Run();
    feed_av(0, 50000);
    GraphMessage* bad = video(50000);
    bad->ai.reset();
    feed(bad);
    feed_av(51200, 100000);
    finish();
    auto errors = graph->get_errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, std::string(errors.front()->what()).find("Invalid call to GraphMessage::GetPts"))
        << errors.front()->what();
}

// Messages passed on belong to the components behind: padding is copied
// from the audio as it came in, whatever happens to it downstream.
TEST_F(Dralox2GraphTest, PaddingIsTheAudioAsItCameIn) {
    sink->convert = true;
    graph->Run();
    feed_av(0, 700000);
    finish();
    EXPECT_TRUE(graph->get_errors().empty());
    EXPECT_EQ(4u, windows(sink->seen).size());
    int padding = 0;
    for (auto const& s : sink->seen) {
        if (!s.padding) continue;
        ++padding;
        EXPECT_EQ("payload!", s.payload) << "padding at " << s.pts;
        EXPECT_TRUE(s.pts % 1024 == 0) << "padding at " << s.pts;
    }
    EXPECT_EQ(3 * (25 + 24), padding);
}

// A source restarting its clock, through the whole component (its track
// synchronisation included): nothing of either clock is lost.
TEST_F(Dralox2GraphTest, ABackwardJumpLosesNothing) {
    quarlo_test::LogCapture capture(2);
    graph->Run();
    feed_av(0, 1000000);
    feed_av(0, 960000);
    finish();
    EXPECT_TRUE(graph->get_errors().empty());
    EXPECT_TRUE(capture.logged("timestamps jumped back"));
    EXPECT_FALSE(capture.logged("dropping late message"));
    size_t members = 0;
    for (auto const& s : sink->seen) members += s.tm && !s.padding ? 1 : 0;
    // 977 audio and 626 video frames before the jump, 938 and 601 after,
    // each passed on once.
    EXPECT_EQ(977u + 626u + 938u + 601u, members);
    auto ws = windows(sink->seen);
    ASSERT_GE(ws.size(), 2u);
    EXPECT_EQ(0u, ws[0].find("[0,196608) #0"));
    // The new clock's first window follows the old clock's last.
    bool restarted = false;
    for (size_t i = 1; i < ws.size(); ++i) {
        if (ws[i].rfind("[0,", 0) == 0) {
            restarted = true;
            EXPECT_NE(std::string::npos, ws[i].find(") #" + std::to_string(i) + " ")) << ws[i];
        }
    }
    EXPECT_TRUE(restarted);
}
