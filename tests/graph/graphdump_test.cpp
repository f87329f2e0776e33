/*
 * Builds small graphs of mock components, lets GraphDumper write them as Graphviz files into a
 * temporary folder and checks the text. The graphs are never run and their queues are filled by
 * hand, so the counts in the boxes are known beforehand. Node names contain the graph's address,
 * which is why the expected text is put together at run time. Tests of well-formed dumps also pass
 * the files to the dot program, which must be installed. The last two tests cover folders and
 * names for which nothing may be written.
 */
#include "graph/graphdump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/monoclock.h"
#include "graph/graph.h"
#include "graph/mockcomponent.h"
#include "graph/tee.h"
#include "support/test_support.h"

namespace {

using quarlo::mock::MockComponent;

// The text of a pointer is implementation-defined, so the expected names match the dump only as
// long as both print addresses in the same form.
std::string addr(void const* p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

// A file that cannot be opened reads as an empty string, so a missing dump shows up as a failed
// comparison and not as an error here.
std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line ends are dropped, and a final newline adds no empty line, so a test that cares about
// that newline has to look at the text itself.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Waiting messages; the graph releases them with its queues.
void fill(Queue* q, int n) {
    for (int i = 0; i < n; ++i) q->Put(new GraphMessage(), -1);
}

// Gives each test a new folder of its own; TearDown removes it with its contents, also after a
// failed assertion.
class GraphDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/graphdump_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Graphviz accepts the file.
    void expect_dot_accepts(std::string const& path) {
        // The errors go to a file in the test's folder, so that a failure can print what Graphviz
        // said next to the dump it rejected.
        std::string command = "dot -Tcanon '" + path + "' > /dev/null 2> '" + dir + "/dot.err'";
        EXPECT_EQ(std::system(command.c_str()), 0) << read_file(dir + "/dot.err") << read_file(path);
    }

    std::string dir;
};

TEST_F(GraphDumpTest, TwoComponentsGiveTwoBoxesAndOneArrow) {
    quarlo::GenericGraph g("pair");
    auto* first = new MockComponent();
    auto* second = new MockComponent();
    second->name = "second";
    g.AddComponent(first, 8);
    // Without a queue argument, second reads from first's output.
    g.AddComponent(second);
    fill(first->inQ, 3);
    // These two messages show up twice, as oq(2) in the first box and iq(2) in the second, because
    // both boxes refer to the same queue.
    fill(first->outQ, 2);
    fill(second->outQ, 1);

    GraphDumper dumper(&g, dir.c_str());
    dumper.Dump("pair");
    std::string path = dir + "/pair.dot";
    std::string text = read_file(path);
    std::string a = addr(&g);
    std::string n0 = "node_" + a + "_0";
    std::string n1 = "node_" + a + "_1";

    std::vector<std::string> lines = lines_of(text);
    // Has to stop the test on a short or missing file: the code below indexes the lines and calls
    // text.back(), which needs a non-empty text.
    ASSERT_EQ(lines.size(), 15u) << text;
    std::vector<std::string> expected = {
        "digraph G {",
        "node [shape = none,height=.1];",
        "rankdir=LR;",
        "subgraph G" + a + " {",
        "labelloc=\"t\";",
        "labeljust=\"l\";",
        "",  // label with the timestamp, checked below
        "node [shape = none,height=.1];",
        "rankdir=LR;",
        n0 + " [label = < <TABLE BORDER=\"0\" BGCOLOR=\"grey\"><TR><TD BGCOLOR=\"lightblue\">MockComponent</TD></TR>"
             "<TR><TD BGCOLOR=\"violet\" PORT=\"i\">iq(3) </TD></TR><TR><TD BGCOLOR=\"green\" PORT=\"o\">oq(2) "
             "</TD></TR></TABLE> >];",
        n1 + " [label = < <TABLE BORDER=\"0\" BGCOLOR=\"grey\"><TR><TD BGCOLOR=\"lightblue\">second</TD></TR>"
             "<TR><TD BGCOLOR=\"violet\" PORT=\"i\">iq(2) </TD></TR><TR><TD BGCOLOR=\"green\" PORT=\"o\">oq(1) "
             "</TD></TR></TABLE> >];",
        n0 + ":o -> " + n1 + ":i;",
        "}",
        "",
        "}",
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i != 6) {
            EXPECT_EQ(lines[i], expected[i]) << i;
        }
    }
    std::string label = "label=\"Graph: pair Addr: " + a + " Timestamp: ";
    // rfind with position 0 can match only at the start of the line, so this is a prefix check.
    EXPECT_EQ(lines[6].rfind(label, 0), 0u) << lines[6];
    // Starts right behind the prefix; atoll stops at the first character that is not a digit.
    long long stamp = std::atoll(lines[6].c_str() + label.size());
    EXPECT_LE(std::llabs(stamp - Now()), 60000000LL) << lines[6];
    EXPECT_EQ(text.back(), '\n');
    expect_dot_accepts(path);
}

TEST_F(GraphDumpTest, FanOutShowsEveryOutputAndArrowsToEachReader) {
    // Outputs that no component reads belong to the builder, not the graph.
    Queue main_out(-1), branch1_out(-1), branch2a_out(-1);
    // Declared after the three queues, so it is destroyed before them and its components do not
    // outlive the queues they were given.
    quarlo::GenericGraph g("fan");
    auto* source = new MockComponent();
    auto* tee = new TeeComponent(3, -1, "tee");
    auto* main_reader = new MockComponent();
    auto* branch1 = new MockComponent();
    auto* branch2a = new MockComponent();
    auto* branch2b = new MockComponent();
    g.AddComponent(source);
    g.AddComponent(tee);
    // A null input queue joins the reader to the component added before it, here the tee's plain
    // output; this gives the arrow 1:o -> 2:i.
    g.AddComponent(main_reader, -1, nullptr, &main_out);
    g.AddComponent(branch1, -1, tee->QueueNum(1), &branch1_out);
    g.AddComponent(branch2a, -1, tee->QueueNum(2), &branch2a_out);
    g.AddComponent(branch2b, -1, tee->QueueNum(2));
    fill(tee->QueueNum(1), 4);
    fill(tee->QueueNum(2), 5);

    GraphDumper(&g, dir.c_str()).Dump("fan");
    std::string path = dir + "/fan.dot";
    std::string text = read_file(path);
    // Nodes are numbered in the order added: source 0, tee 1, main_reader 2, branch1 3, branch2a
    // 4, branch2b 5.
    std::string a = "node_" + addr(&g) + "_";

    EXPECT_NE(text.find(a + "1 [label = < <TABLE BORDER=\"0\" BGCOLOR=\"grey\"><TR><TD BGCOLOR=\"lightblue\">tee"
                        "</TD></TR><TR><TD BGCOLOR=\"violet\" PORT=\"i\">iq(0) </TD></TR>"
                        "<TR><TD BGCOLOR=\"green\" PORT=\"o\">oq(0) </TD></TR>"
                        "<TR><TD BGCOLOR=\"green\" PORT=\"o1\">oq1(4) </TD></TR>"
                        "<TR><TD BGCOLOR=\"green\" PORT=\"o2\">oq2(5) </TD></TR></TABLE> >];\n"),
              std::string::npos)
        << text;

    // Fan-out arrows first, then the plain output; readers of one queue in
    // address order.
    std::string edges;
    // Collected in file order, so the comparison below checks the order of the arrows as well as
    // their ends.
    for (auto const& line : lines_of(text)) {
        if (line.find(" -> ") != std::string::npos) edges += line + "\n";
    }
    // Which of the two readers has the lower address can change from run to run, so both orders
    // are prepared. std::less is used because a plain < on unrelated pointers has no specified
    // result.
    std::string to2 = std::less<QuarloComponent*>()(branch2a, branch2b)
                          ? a + "1:o2 -> " + a + "4:i;\n" + a + "1:o2 -> " + a + "5:i;\n"
                          : a + "1:o2 -> " + a + "5:i;\n" + a + "1:o2 -> " + a + "4:i;\n";
    EXPECT_EQ(edges, a + "0:o -> " + a + "1:i;\n" + a + "1:o1 -> " + a + "3:i;\n" + to2 + a + "1:o -> " + a + "2:i;\n");
    expect_dot_accepts(path);
    // Two readers of one queue: the graph must delete it once (ASan checks).
}

TEST_F(GraphDumpTest, SeveralGraphsShareOneDigraphInTheOrderAdded) {
    quarlo::GenericGraph one("one");
    quarlo::GenericGraph two("two");
    one.AddComponent(new MockComponent());
    two.AddComponent(new MockComponent());
    two.AddComponent(new MockComponent());

    // The graph created second is added first, so an order taken from creation would fail the
    // test.
    GraphDumper dumper(&two, dir.c_str());
    dumper.Add(nullptr);
    dumper.Add(&one);
    dumper.Dump("both");
    std::string path = dir + "/both.dot";
    std::string text = read_file(path);
    size_t first = text.find("subgraph G" + addr(&two) + " {\n");
    size_t second = text.find("subgraph G" + addr(&one) + " {\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    // The first and the last match coincide only if the header is not repeated for the second
    // graph.
    EXPECT_EQ(text.find("digraph G {"), text.rfind("digraph G {"));
    // The first brace closes the last subgraph, the second one the digraph.
    EXPECT_EQ(text.substr(text.size() - 5), "}\n\n}\n");
    expect_dot_accepts(path);
}

TEST_F(GraphDumpTest, GraphNamesWithQuotesAndBackslashesStayInTheirLabel) {
    // In the file, a bare quote or a backslash at the end would break the label's closing quote.
    // The last name holds a backslash and an n, not a line break, and must not turn into one.
    char const* const names[] = {"say \"hi\"", "ends in \\", "\\\"", "a\\nb"};
    // One Graphviz run reads every dump (and so accepts each) and writes its
    // canonical form next to it as <file>.canon.
    std::string command = "dot -Tcanon -O";
    for (size_t i = 0; i < std::size(names); ++i) {
        // The graph is gone at the end of each pass; the Graphviz run after the loop needs just
        // the files.
        quarlo::GenericGraph g(names[i]);
        g.AddComponent(new MockComponent());
        std::string const dump = "quoted" + std::to_string(i);
        GraphDumper(&g, dir.c_str()).Dump(dump.c_str());
        command += " '" + dir + "/" + dump + ".dot'";
    }
    EXPECT_EQ(std::system((command + " 2> '" + dir + "/dot.err'").c_str()), 0) << read_file(dir + "/dot.err");
    for (size_t i = 0; i < std::size(names); ++i) {
        char const* const name = names[i];
        SCOPED_TRACE(name);
        // Graphviz reads the label back as the name itself.
        std::string const canon = read_file(dir + "/quoted" + std::to_string(i) + ".dot.canon");
        // Spells the name as it stands inside a quoted label: the two characters \" become the
        // four characters \\\".
        std::string escaped;
        for (char const* p = name; *p != '\0'; ++p) {
            if (*p == '"' || *p == '\\') escaped += '\\';
            escaped += *p;
        }
        EXPECT_NE(canon.find("label=\"Graph: " + escaped + " Addr: "), std::string::npos)
            << canon << read_file(dir + "/quoted" + std::to_string(i) + ".dot");
    }
}

TEST_F(GraphDumpTest, DumpsRefusedForWantOfAFolderSaySo) {
    quarlo_test::LogCapture log(3);
    quarlo::GenericGraph g("g");
    g.AddComponent(new MockComponent());
    GraphDumper(&g, nullptr).Dump("rootless");
    EXPECT_TRUE(log.logged("GraphDumper: no folder set, not writing dump \"rootless\"")) << log.lines().size();
    // This is how the other refusal would read if a null folder were treated as an empty path.
    EXPECT_FALSE(log.logged("outside \"\""));
    GraphDumper(&g, dir.c_str()).Dump("a/b");
    EXPECT_TRUE(log.logged("GraphDumper: not writing dump \"a/b\" outside \"" + dir + "\""));
}

TEST_F(GraphDumpTest, NamesThatLeadOutOfTheFolderWriteNothing) {
    quarlo::GenericGraph g("g");
    g.AddComponent(new MockComponent());
    // The dumper gets a folder one level down, so that "../escaped" would land in dir, where the
    // test can look for it.
    std::string inner = dir + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);

    GraphDumper dumper(&g, inner.c_str());
    for (char const* name : {"../escaped", "/escaped", "sub/escaped"}) dumper.Dump(name);
    // A null name has to be turned down without a crash; there is no file to look for.
    dumper.Dump(nullptr);
    EXPECT_NE(access((dir + "/escaped.dot").c_str(), F_OK), 0);
    EXPECT_NE(access("/escaped.dot", F_OK), 0);

    // Without a folder nothing is written at all (not at the root).
    GraphDumper(&g, nullptr).Dump("graphdump_test_rootless");
    EXPECT_NE(access("/graphdump_test_rootless.dot", F_OK), 0);

    // A folder that cannot be written is not an error.
    GraphDumper(&g, (dir + "/missing").c_str()).Dump("g");
    EXPECT_NE(access((dir + "/missing/g.dot").c_str(), F_OK), 0);

    // Names with dots stay inside.
    dumper.Dump("..");
    // The name ".." plus the extension gives "...dot": without a slash, dots cannot leave the
    // folder.
    EXPECT_EQ(access((inner + "/...dot").c_str(), F_OK), 0);
}

}  // namespace
