// A component renames itself on its own thread while upstream components
// push into its queue, naming it as the census location of each frame.
#include <gtest/gtest.h>

#include <set>

#include "core/memdebug.h"
#include "graph/graph.h"
#include "graph_test_support.h"
#include "support/test_support.h"

using graphtest::frame_message;

namespace {

// Renames itself at every message, as a component that only learns its work
// from its input does.
class ComponentThreadsRenaming : public QuarloComponent {
public:
    ComponentThreadsRenaming() : QuarloComponent("renaming") {}
    void Consume(GraphMessage* m) override {
        if (m->frame && m->frame->popref_) {
            std::lock_guard<std::mutex> g(mutex);
            locations.insert(m->frame->popref_->location());
        }
        rename("renaming" + std::to_string(++count_ % 3));
        Put(m);
    }
    std::mutex mutex;
    std::set<std::string> locations;

private:
    int count_ = 0;
};

}  // namespace

TEST(ComponentThreads, RenamingWhileUpstreamPushesNamesTheReaderWholly) {
    quarlo_test::LogCapture quiet(3);
    quarlo::Population census(1000);
    auto* source = new graphtest::Scripted("source");
    auto* renaming = new ComponentThreadsRenaming();
    {
        quarlo::GenericGraph g("renames");
        g.AddComponent(source, 1);
        g.AddComponent(renaming, -1);
        g.Run();
        for (int i = 0; i < 300; ++i) {
            GraphMessage* m = frame_message(i);
            m->frame->popref_ = std::make_shared<quarlo::Population::Ref>(census, "test", false);
            g.head()->inQ->Put(m, 0);
        }
        g.Shutdown();
        ASSERT_TRUE(g.Wait(10000));
        // Every frame entered the renaming component under one of its whole
        // names, never a torn or mixed one.
        std::set<std::string> const allowed{"renaming", "renaming0", "renaming1", "renaming2"};
        ASSERT_FALSE(renaming->locations.empty());
        for (auto const& where : renaming->locations) EXPECT_EQ(1u, allowed.count(where)) << where;
        EXPECT_EQ(renaming->name, renaming->current_name());
    }
    EXPECT_EQ(0, graphtest::g_live_frames.load());
}
