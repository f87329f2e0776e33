/*
 * Runs a chain of two mock components and dumps it after each message put in, so the dumper reads
 * queues that other threads are using. After the shutdown Graphviz has to parse the file, and an
 * arrow must be in it.
 */
#include "graph/graphdump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "graph/mockcomponent.h"

namespace {

// A running graph is pictured while messages flow, without stopping it.
TEST(GraphDumpThreadsTest, DumpsARunningGraph) {
    char pattern[] = "/tmp/graphdump_mt_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;

    quarlo::GenericGraph g("live");
    g.AddComponent(new quarlo::mock::MockComponent(), 4);
    g.AddComponent(new quarlo::mock::MockComponent(), 4);
    g.Run();
    GraphDumper dumper(&g, dir.c_str());
    for (int i = 0; i < 20; ++i) {
        g.head()->inQ->Put(new GraphMessage(), 0);
        dumper.Dump("live");
    }
    g.Shutdown();
    EXPECT_TRUE(g.Wait(10000));

    // All twenty dumps share one name, so what gets parsed is the file as the loop left it.
    std::string command = "dot -Tcanon '" + dir + "/live.dot' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir + "/live.dot");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(":o -> "), std::string::npos) << text.str();
    std::filesystem::remove_all(dir);
}

}  // namespace
