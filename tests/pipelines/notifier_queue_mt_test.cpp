// The backlog queue between the slice writer and the delivery: a put that
// finds it full and a get that finds it empty race each other, and the
// setting they hand to the graph must end up telling the queue's real state.
#include <atomic>
#include <thread>
#include <vector>

#include "graph/graph.h"
#include "pipelines/frame_buffer_graph.h"

namespace {

// Keeps the last value of the setting. Raising it takes a while, as in the
// live graph, which logs a warning first; so does a writer thread that loses
// the processor right after it found the queue full.
class NotifierFlagGraph : public quarlo::GenericGraph {
public:
    NotifierFlagGraph() : GenericGraph("notifier flag") {}
    void SetInt(char const*, long long value) override {
        if (value != 0) {
            for (int i = 0; i < 200; ++i) std::this_thread::yield();
        }
        flag.store(value);
        ++changes;
    }
    std::atomic<long long> flag{0};
    std::atomic<long> changes{0};
};

TEST(NotifierQueueThreads, BacklogFlagEndsWithTheQueuesState) {
    constexpr int kItems = 2000;
    std::vector<int> items(kItems);
    int stuck_rounds = 0;
    long changes = 0;
    for (int round = 0; round < 4; ++round) {
        NotifierFlagGraph graph;
        NotifierQueue queue(&graph, "backlog", 1);
        std::thread writer([&] {
            for (int& item : items) ASSERT_TRUE(queue.Put(&item, 0));
        });
        std::thread reader([&] {
            for (int n = 0; n < kItems; ++n) ASSERT_NE(queue.Get(0), nullptr);
        });
        writer.join();
        reader.join();
        // The queue is empty now: a get that finds it so clears the flag
        // when a full queue had raised it.
        EXPECT_EQ(queue.Get(-1), nullptr);
        if (graph.flag.load() != 0) ++stuck_rounds;
        changes += graph.changes.load();
    }
    EXPECT_EQ(stuck_rounds, 0) << "the backlog flag stayed set on an empty queue";
    EXPECT_GT(changes, 0) << "the queue was never found full";
}

}  // namespace
