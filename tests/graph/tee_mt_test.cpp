/*
 * Tests the components that split or filter a message stream, together with purging and message
 * logging. A typical test builds a graph around one component, gives each output its own Scripted
 * reader, feeds numbered frames and compares the pts that each reader saw. Running graphs are shut
 * down and waited for before the results are read; other tests call the component directly and
 * never start the graph. Messages are reference counted, and a shared count of live frames shows
 * whether each one was released.
 */
#include "graph/tee.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/monoclock.h"
#include "graph/audiosplitter.h"
#include "graph/graphmessagelogger.h"
#include "graph/streamtypefilter.h"
#include "graph_test_support.h"

using graphtest::audio_info;
using graphtest::counted_frame;
using graphtest::feed;
using graphtest::frame_message;
using graphtest::g_live_frames;
using graphtest::Scripted;
using graphtest::video_info;

namespace {

// The count is checked after the test body has ended, so graphs local to the body are already
// destroyed and have released what their queues held.
class FanOutTest : public ::testing::Test {
protected:
    void SetUp() override { g_live_frames = 0; }
    void TearDown() override { EXPECT_EQ(0, g_live_frames.load()); }
};

// Messages in q, taken out and put back.
std::vector<GraphMessage*> peek_all(Queue* q) {
    std::vector<GraphMessage*> out;
    // The count is read once, so each message moves from front to back exactly one time and the
    // order is the same afterwards. That holds only while no other thread uses the queue. The
    // returned pointers carry no reference of their own; the queue still owns the messages.
    for (int n = q->Count(); n > 0; --n) {
        auto* m = static_cast<GraphMessage*>(q->Get(-1));
        out.push_back(m);
        q->Put(m, 0);
    }
    return out;
}

// One reader per output of a fan-out component, all joined into one queue
// that the graph's runner reads. Readers of outputs 1.. are added first, so
// that the reader of output 0 is the tail.
std::vector<Scripted*> add_branches(Graph& g, TeeComponentInterface* fan) {
    auto* join = new Queue(-1);
    // Sized in advance because the loop fills it from the back: readers[i] must be the reader of
    // output i, whatever the order of adding.
    std::vector<Scripted*> readers(static_cast<size_t>(fan->NumQueues()));
    for (int i = fan->NumQueues() - 1; i >= 0; --i) {
        readers[static_cast<size_t>(i)] = new Scripted(("out" + std::to_string(i)).c_str());
        g.AddComponent(readers[static_cast<size_t>(i)], -1, fan->QueueNum(i), join);
    }
    return readers;
}

// A route request is an ordinary control message whose meta maps a component's name to a route.
// Components with another name find no entry for themselves, and the branches receive it like
// other control messages.
GraphMessage* route_to(char const* component, char const* route) {
    GraphMessage* c = ControlMessage();
    ScopeLock guard(c->lock);
    c->meta[component] = route;
    return c;
}

}  // namespace

TEST_F(FanOutTest, TeeQueueCounts) {
    quarlo::GenericGraph g("counts");
    auto* tee = new TeeComponent(3, 10, "tee");
    g.AddComponent(tee, 1);
    EXPECT_EQ(3, tee->NumQueues());
    // Output 0 is the component's own outQ; the capacity given to the constructor applies to the
    // extra queues.
    EXPECT_EQ(tee->outQ, tee->QueueNum(0));
    EXPECT_EQ(10, tee->QueueNum(1)->Capacity());
    Queue* added = tee->AddQueue(5);
    EXPECT_EQ(4, tee->NumQueues());
    EXPECT_EQ(added, tee->QueueNum(3));
    EXPECT_EQ(5, added->Capacity());
    add_branches(g, tee);  // so that the graph deletes the extra queues
}

TEST_F(FanOutTest, TeeModesDecideWhatExtraOutputsReceive) {
    for (auto mode : {TeeComponent::shared, TeeComponent::deep_copy, TeeComponent::shallow_copy}) {
        quarlo::GenericGraph g("modes");
        auto* tee = new TeeComponent(3, -1, "tee");
        tee->SetMode(mode);
        g.AddComponent(tee);
        add_branches(g, tee);

        GraphMessage* m = frame_message(7);
        GraphMessage* bare = FlushMessage();
        tee->Put(m);
        tee->Put(bare);
        // Index 0 is the message with the frame and index 1 the bare one, in the order of the two
        // Put calls.
        GraphMessage* out0 = peek_all(tee->QueueNum(0))[0];
        GraphMessage* out1 = peek_all(tee->QueueNum(1))[0];
        GraphMessage* out2 = peek_all(tee->QueueNum(2))[0];
        EXPECT_EQ(m, out0);
        if (mode == TeeComponent::shared) {
            EXPECT_EQ(m, out1);
            EXPECT_EQ(m, out2);
            // One reference for each of the three output queues. In the copying modes only output
            // 0 holds the original, so its count stays at 1.
            EXPECT_EQ(3, m->Refcount());
        } else {
            EXPECT_NE(m, out1);
            EXPECT_NE(out1, out2);
            EXPECT_EQ(1, m->Refcount());
            EXPECT_EQ(7, out1->frame->pts);
            // Both copying modes make a new message, so only the address of the frame's bytes
            // tells them apart: a shallow copy points to the original's bytes, a deep copy has its
            // own.
            bool shares = out1->frame->data.bytes() == m->frame->data.bytes();
            EXPECT_EQ(mode == TeeComponent::shallow_copy, shares) << mode;
        }
        // A message without a frame is shared in every mode.
        EXPECT_EQ(bare, peek_all(tee->QueueNum(2))[1]);
        EXPECT_EQ(3, bare->Refcount());
        // Never run: the graph releases what its queues still hold.
    }
}

TEST_F(FanOutTest, RunningTeeFeedsEveryBranchAndTheGraphEnds) {
    quarlo::GenericGraph g("fan-out");
    // The extra queues hold one message each, so the tee has to wait as soon as the slow reader
    // falls behind. The check of waitTime at the end relies on this.
    auto* tee = new TeeComponent(3, 1, "tee");
    g.AddComponent(tee, 1);
    auto readers = add_branches(g, tee);
    readers[2]->delay_ms = 1;  // a slow branch holds the others back
    g.Run();
    for (int i = 0; i < 20; ++i) feed(g.head()->inQ, frame_message(i));
    g.SendControlMessage(ControlMessage());
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    std::vector<int64_t> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    for (auto* r : readers) {
        EXPECT_EQ(expected, r->pts_seen()) << r->name;
        EXPECT_EQ(1, r->controls.load());
        EXPECT_EQ(1, r->cleanups.load());
    }
    EXPECT_GT(tee->waitTime.load(), 0);
}

TEST_F(FanOutTest, RoutingFollowsControlMessagesNamingTheComponent) {
    quarlo::GenericGraph g("routing");
    // The second argument names the route of output 0, which is also the active one at the start:
    // frame 0 arrives there before any request.
    auto* router = new RoutingComponent("r", "a");
    EXPECT_TRUE(router->AddOutput("b", 10, false));
    EXPECT_FALSE(router->AddOutput("b", 10, true));  // taken: no queue, no switch
    EXPECT_EQ(2, router->NumQueues());
    g.AddComponent(router);
    auto readers = add_branches(g, router);
    g.Run();
    Queue* in = g.head()->inQ;
    feed(in, frame_message(0));
    feed(in, route_to("r", "b"));
    feed(in, frame_message(1));
    feed(in, route_to("r", "zzz"));  // unknown: no change
    feed(in, frame_message(2));
    feed(in, route_to("other", "a"));  // another component's route
    feed(in, frame_message(3));
    feed(in, route_to("r", "a"));
    feed(in, frame_message(4));
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    // Frames 1 to 3 all go to "b", because neither the unknown route nor the request for another
    // component changes the choice. Only data is routed: all four control messages reach both
    // outputs.
    EXPECT_EQ((std::vector<int64_t>{0, 4}), readers[0]->pts_seen());
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), readers[1]->pts_seen());
    EXPECT_EQ(4, readers[0]->controls.load());
    EXPECT_EQ(4, readers[1]->controls.load());
}

TEST_F(FanOutTest, RouteAddedSelectedTakesTheData) {
    quarlo::GenericGraph g("selected");
    auto* router = new RoutingComponent("r", "a");
    router->AddOutput("b", -1, false);
    // The last argument makes the new route active at once, so frame 0 goes to output 2 and output
    // 0 never gets data.
    router->AddOutput("c", -1, true);
    g.AddComponent(router);
    auto readers = add_branches(g, router);
    g.Run();
    feed(g.head()->inQ, frame_message(0));
    feed(g.head()->inQ, route_to("r", "b"));
    feed(g.head()->inQ, frame_message(1));
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_TRUE(readers[0]->pts_seen().empty());
    EXPECT_EQ((std::vector<int64_t>{1}), readers[1]->pts_seen());
    EXPECT_EQ((std::vector<int64_t>{0}), readers[2]->pts_seen());
}

TEST_F(FanOutTest, BypassTakesTheSpareRouteForUnknownNames) {
    quarlo::GenericGraph g("bypass");
    // "off" is the route of output 0, and 10 is the capacity of the spare queue at output 1. Where
    // a RoutingComponent ignores an unknown name, this one switches to the spare output.
    auto* bypass = new BypassComponent("dr_mode", "off", 10);
    EXPECT_EQ(2, bypass->NumQueues());
    EXPECT_EQ(10, bypass->QueueNum(1)->Capacity());
    g.AddComponent(bypass);
    auto readers = add_branches(g, bypass);
    g.Run();
    Queue* in = g.head()->inQ;
    feed(in, frame_message(0));
    feed(in, route_to("dr_mode", "rtmp"));  // no such route: the spare one
    feed(in, frame_message(1));
    feed(in, route_to("dr_mode", "off"));
    feed(in, frame_message(2));
    feed(in, route_to("dr_mode", BypassComponent::kSpareRoute));
    feed(in, frame_message(3));
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_EQ((std::vector<int64_t>{0, 2}), readers[0]->pts_seen());
    EXPECT_EQ((std::vector<int64_t>{1, 3}), readers[1]->pts_seen());
}

TEST_F(FanOutTest, AudioSplitterGivesEachAudioTrackItsOutput) {
    quarlo::GenericGraph g("split");
    for (int i : {1, 3, 6}) g.tracks_.note(i, MediaIndexProvider::E_AUDIO_TRACK);
    g.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    // Audio tracks are numbered by rising media index, so 1, 3 and 6 become 0, 1 and 2. With 1 as
    // the second argument, track 1 goes to output 0 and track 0 to output 1, while track 2 keeps
    // output 2.
    auto* splitter = new AudioSplitter(3, 1);
    EXPECT_EQ("AudioSplitter", splitter->name);
    g.AddComponent(splitter);
    auto readers = add_branches(g, splitter);

    auto audio = [](int index, int64_t pts) {
        auto* m = new GraphMessage();
        m->ai = audio_info(index);
        m->frame = counted_frame(index, pts);
        return m;
    };
    g.Run();
    EXPECT_EQ(0, splitter->GetAudioTrackNum(1));
    EXPECT_EQ(1, splitter->GetAudioTrackNum(3));
    EXPECT_EQ(2, splitter->GetAudioTrackNum(6));
    // An index that is not an audio track also gives 0, so the result alone cannot tell it from
    // the first audio track.
    EXPECT_EQ(0, splitter->GetAudioTrackNum(0));
    EXPECT_EQ(0, splitter->GetAudioTrackNum(-4));
    Queue* in = g.head()->inQ;
    feed(in, audio(1, 10));
    feed(in, audio(3, 30));
    feed(in, audio(6, 60));
    auto* video = new GraphMessage();
    video->vi = video_info(0);
    // The message describes an audio track as well, but its frame belongs to the video track. The
    // frame's index decides, so pts 99 goes to every output.
    video->ai = audio_info(1);
    video->frame = counted_frame(0, 99);
    feed(in, video);
    feed(in, ControlMessage());
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_EQ((std::vector<int64_t>{30, 99}), readers[0]->pts_seen());
    EXPECT_EQ((std::vector<int64_t>{10, 99}), readers[1]->pts_seen());
    EXPECT_EQ((std::vector<int64_t>{60, 99}), readers[2]->pts_seen());
    for (auto* r : readers) EXPECT_EQ(1, r->controls.load());
}

TEST_F(FanOutTest, AudioSplitterReleasesTracksBeyondItsOutputs) {
    quarlo::GenericGraph g("too few outputs");
    for (int i : {1, 2, 3}) g.tracks_.note(i, MediaIndexProvider::E_AUDIO_TRACK);
    auto* splitter = new AudioSplitter(2, 0);
    g.AddComponent(splitter);
    add_branches(g, splitter);
    // Init and Consume are called by hand on the test's thread, so the outcome can be checked
    // without starting or waiting for the graph.
    splitter->Init();
    auto* m = new GraphMessage();
    m->ai = audio_info(3);
    m->frame = counted_frame(3, 0);
    splitter->Consume(m);  // track 2 would need output 2
    EXPECT_EQ(0, splitter->QueueNum(1)->Count());
}

TEST_F(FanOutTest, StreamTypeFilterPassesOneCodec) {
    quarlo::GenericGraph g("filter");
    g.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    g.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
    g.tracks_.note(2, MediaIndexProvider::E_AUDIO_TRACK);
    g.tracks_.note(3, MediaIndexProvider::E_CAPTION_TRACK);
    g.tracks_.note(4, MediaIndexProvider::E_SUBTITLE_TRACK);
    g.tracks_.note(5, MediaIndexProvider::E_TIMED_METADATA_TRACK);
    auto* filter = new StreamTypeFilter(86018, MediaIndexProvider::E_AUDIO_TRACK, "aac only");
    g.AddComponent(filter);
    filter->Init();
    // Init notes the tracks of other kinds in trackChanges_. Each mask has one bit per media
    // index, so video track 0 gives 0x1. The caption mask includes subtitles: bits 3 and 4 make
    // 0x18, while the subtitle mask has bit 4 alone.
    EXPECT_EQ(0x1ULL, g.trackChanges_.getVideoTrackMask());
    EXPECT_EQ(0ULL, g.trackChanges_.getAudioTrackMask());
    EXPECT_EQ(0x18ULL, g.trackChanges_.getCaptionTrackMask());
    EXPECT_EQ(0x10ULL, g.trackChanges_.getSubtitleTrackMask());
    EXPECT_EQ(0x20ULL, g.trackChanges_.getTimedMetadataTrackMask());
    // Both audio tracks are output tracks.
    EXPECT_EQ(0x6ULL, quarlo::output_audio_tracks_media_index_mask(g.tracks_, g.trackChanges_));

    struct Case {
        int index;
        int audio_codec;
        int video_codec;
        uint8_t flags;
        bool passes;
    };
    // The audio description is for index 1 and the video description for index 0 in every case.
    // The frame's index picks the one whose codec is compared, so a frame of track 2 matches
    // neither. A Dolby flag or the flag value 8 rejects a frame even when the codec fits.
    Case const cases[] = {
        {1, AV_CODEC_ID_AAC, 0, 0, true},
        {1, AV_CODEC_ID_AC3, 0, 0, false},
        {1, AV_CODEC_ID_AAC, 0, AP_FRAME_DOLBY, false},
        {1, AV_CODEC_ID_AAC, 0, 8, false},
        {0, AV_CODEC_ID_AAC, AV_CODEC_ID_H264, AP_FRAME_KEY, false},
        {0, AV_CODEC_ID_AAC, AV_CODEC_ID_AAC, 0, true},  // matched through the video description
        {2, AV_CODEC_ID_AAC, 0, 0, false},               // frame of another track
        {-1, AV_CODEC_ID_AAC, 0, 0, false},              // no frame
    };
    for (auto const& c : cases) {
        auto* m = new GraphMessage();
        m->ai = audio_info(1);
        m->ai->codecID = c.audio_codec;
        m->vi = video_info(0);
        m->vi->codecID = c.video_codec;
        if (c.index >= 0) {
            m->frame = counted_frame(c.index, 0);
            m->frame->flags = c.flags;
        }
        // Messages that pass stay in outQ from case to case, so each case is measured against the
        // count just before it.
        int before = filter->outQ->Count();
        filter->Consume(m);
        EXPECT_EQ(c.passes ? before + 1 : before, filter->outQ->Count()) << c.index << "/" << c.audio_codec;
    }

    // An index that trackChanges_ holds under another kind stops the start.
    quarlo::GenericGraph clash("clash");
    clash.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    clash.trackChanges_.note(0, MediaIndexProvider::E_AUDIO_TRACK);
    auto* strict = new StreamTypeFilter(86018, MediaIndexProvider::E_AUDIO_TRACK, "strict");
    clash.AddComponent(strict);
    try {
        clash.Run();
        ADD_FAILURE() << "no failure";
    } catch (Error* e) {
        EXPECT_STREQ("media index 0 is not a video track", e->what());
        delete e;
    }
}

TEST_F(FanOutTest, PurgeKeepsOnlyControlKindsDownstreamAndInBranches) {
    quarlo::GenericGraph g("purge");
    auto* first = new Scripted("first");
    g.AddComponent(first);
    auto* tee = new TeeComponent(2, -1, "tee");
    g.AddComponent(tee);
    auto readers = add_branches(g, tee);
    auto* unrelated = new Queue(-1);

    feed(first->inQ, frame_message(0));
    feed(first->inQ, FlushMessage());
    feed(first->inQ, frame_message(1));
    feed(tee->inQ, ControlMessage());
    feed(tee->inQ, frame_message(2));
    feed(tee->QueueNum(0), frame_message(3));
    feed(tee->QueueNum(0), BeaconMessage("b"));
    feed(tee->QueueNum(1), frame_message(4));
    feed(tee->QueueNum(1), ShutdownMessage());
    feed(tee->QueueNum(1), frame_message(5));
    feed(readers[0]->outQ, frame_message(6));
    feed(unrelated, frame_message(7));

    // Without a graph or without a starting queue nothing is removed, so all three messages are
    // still there.
    quarlo::purge(nullptr, first->inQ, -1);
    quarlo::purge(&g, nullptr, -1);
    EXPECT_EQ(3, first->inQ->Count());

    // The purge starts at this queue and follows the graph through the tee into both branches and
    // the queue behind them. Frames are dropped; flush, control, beacon and shutdown messages
    // stay. A queue that is not connected keeps its frame.
    quarlo::purge(&g, first->inQ, -1);
    auto kinds = [](Queue* q) {
        std::string text;
        for (GraphMessage* m : peek_all(q)) text += to_str(m) + ";";
        return text;
    };
    EXPECT_EQ("message, flush;", kinds(first->inQ));
    EXPECT_EQ("message, control;", kinds(tee->inQ));
    EXPECT_EQ("message, beacon;", kinds(tee->QueueNum(0)));
    EXPECT_EQ("message, shutdown;", kinds(tee->QueueNum(1)));
    EXPECT_EQ("", kinds(readers[0]->outQ));
    EXPECT_EQ(1, unrelated->Count());
    // The graph does not know this queue, so the test must release both the message and the queue.
    static_cast<GraphMessage*>(unrelated->Get(-1))->Decref();
    delete unrelated;
}

namespace {

// A bounded queue whose producer takes every place a purge frees, at the
// moment the purge finds the queue empty (as a busy producer may).
class PurgeRacedQueue : public Queue {
public:
    explicit PurgeRacedQueue(int capacity) : Queue(capacity) {}
    void* Get(long ms) override {
        void* item = Queue::Get(ms);
        // exchange() disarms the trap before the filling starts, so it springs only once.
        if (item == nullptr && racing.exchange(false)) {
            for (int64_t pts = 100;; ++pts) {
                GraphMessage* m = frame_message(pts);
                // Put with -1 refuses at once when the queue is full, and the refused message
                // still belongs to the caller. With capacity 3 and an empty queue, 100 to 102 are
                // stored and 103 is released. Without a capacity limit the loop would not end.
                if (Queue::Put(m, -1)) continue;
                m->Decref();
                break;
            }
        }
        return item;
    }
    std::atomic<bool> racing{false};
};

}  // namespace

// The reader of a queue purges it (a sink that reports its own failure):
// the kept messages must not wait for room that only this reader can make.
TEST_F(FanOutTest, PurgeByTheQueuesOwnReaderEndsWhenProducersFillTheQueue) {
    quarlo::GenericGraph g("purge_full");
    auto* q = new PurgeRacedQueue(3);
    auto* sink = new Scripted("sink");
    g.AddComponent(sink, -1, q);
    feed(q, frame_message(0));
    feed(q, FlushMessage());
    feed(q, frame_message(1));

    q->racing = true;
    std::atomic<bool> done{false};
    // The purge gets its own thread so that the test can notice when it does not return.
    std::thread reader([&] {
        quarlo::purge(&g, q, -1);
        done = true;
    });
    int64_t const deadline = MonotonicTime() + 10000000;
    while (!done && MonotonicTime() < deadline) Sleep(10);
    // Must be read before the loop below, which makes room until the purge ends and so would hide
    // a hang. Without that loop, join() could block forever.
    bool const hung = !done;
    // Make room so that a waiting purge can end.
    std::vector<GraphMessage*> taken;
    while (!done) {
        if (void* item = q->Get(100)) taken.push_back(static_cast<GraphMessage*>(item));
    }
    reader.join();
    EXPECT_FALSE(hung) << "the purge waited for room in the queue it reads";
    // If the purge never found the queue empty, the trap is still armed, and the null that ends
    // the next loop would refill the queue.
    q->racing = false;
    while (void* item = q->Get(-1)) taken.push_back(static_cast<GraphMessage*>(item));
    // The flush message is kept, and kept once.
    int flushes = 0;
    for (GraphMessage* m : taken) {
        if (m->flush) ++flushes;
        m->Decref();
    }
    EXPECT_EQ(1, flushes);
}

TEST_F(FanOutTest, MessageLoggerWritesAudioAndVideoLines) {
    // A writable array is needed, because mkstemp replaces the X characters with the name it
    // picked. The descriptor is closed at once, as the logger is given the path.
    char path[] = "/tmp/vusk_msglog_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner scope destroys the graph and its logger before the file is read.
        quarlo::GenericGraph g("logger");
        auto* logger = new GraphMessageLogger("logger", path);
        g.AddComponent(logger);
        g.Run();
        auto* v = new GraphMessage();
        v->vi = video_info(0);
        v->ai = audio_info(1);
        v->frame = counted_frame(0, 20);
        v->frame->dts = 10;
        v->frame->flags = AP_FRAME_KEY | AP_FRAME_INTERLACED;
        feed(g.head()->inQ, v);
        GraphMessage* a = frame_message(-48000);
        a->frame->dts = 1;
        feed(g.head()->inQ, a);
        feed(g.head()->inQ, frame_message(5, 7));  // a frame of no described track
        g.Shutdown();
        ASSERT_TRUE(g.Wait(10000));
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The columns are kind, flags, dts and pts. Times fill 12 characters including the sign, so
    // -48000 prints as -00000048000. The first message has two descriptions but gives one line,
    // chosen by its frame's index; the frame of index 7 matches no description and gives none.
    EXPECT_EQ(" | V | 03 | 000000000010 | 000000000020 |\n | A | 00 | 000000000001 | -00000048000 |\n", text.str());
    std::remove(path);
}
