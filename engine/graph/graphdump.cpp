/*
 * Turns graphs into Graphviz text and writes it to one .dot file. Dump calls text_of for each
 * listed graph; text_of has WalkGraph index the components by the queues they touch, then prints a
 * node per component and an arrow from each output queue to its readers. Graphs are held as plain
 * pointers, so they must outlive the last Dump. The component lists are followed with no lock
 * taken here, so they must not change during a dump.
 */
#include "graph/graphdump.h"

#include <sstream>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/quarloxplat.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "graph/tee.h"

namespace {

// Uses the stream's own pointer format, for instance 0x55d0 with GCC's library, so the result can
// be joined into a Graphviz identifier.
std::string address_of(void const* p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

// A missing queue counts as 0, so sources and sinks still get both table rows.
int count_of(Queue const* q) { return q != nullptr ? q->Count() : 0; }

// Null when the component is not a tee, which callers use as the test for extra outputs.
TeeComponentInterface const* as_tee(QuarloComponent const* c) {
    return dynamic_cast<TeeComponentInterface const*>(c);
}

}  // namespace

// A null folder becomes the empty string, which Dump refuses to write to.
GraphDumper::GraphDumper(Graph const* g, char const* folder)
    : folder_(folder != nullptr ? folder : ""),
      lightblue_("lightblue"),
      violet_("violet"),
      green_("green"),
      grey_("grey") {
    Add(g);
}

// Stores the pointer without owning the graph; a graph added twice is printed twice.
void GraphDumper::Add(Graph const* g) {
    if (g != nullptr) graphs_.push_back(g);
}

// Adds to summary without clearing it, so text_of passes a fresh one for each graph.
void GraphDumper::WalkGraph(Graph const* g, Summary& summary) {
    std::string prefix = "node_" + address_of(g) + "_";
    int k = 0;
    for (QuarloComponent const* c = g->head(); c != nullptr; c = c->next, ++k) {
        // Readers and writers share one set per queue, and a null inQ or outQ becomes a key too;
        // the edges step sorts both out.
        summary.queues[c->inQ].insert(c);
        if (auto const* tee = as_tee(c)) {
            // A tee's outQ is not filed here, yet its arrows are still found: whoever reads that
            // queue files it through its own inQ.
            for (int i = 1; i < tee->NumQueues(); ++i) summary.queues[tee->QueueNum(i)].insert(c);
        } else {
            summary.queues[c->outQ].insert(c);
        }
        // The graph's address in the prefix keeps names of different graphs apart in the shared
        // file: node_0x55d0_0, node_0x55d0_1 and so on in list order.
        summary.nodes[c] = prefix + std::to_string(k);
    }
}

namespace {

// Text inside a double-quoted Graphviz string: a quote or a backslash in it
// would end the string early or escape its closing quote.
std::string dot_escape(std::string const& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string GraphDumper::text_of(Graph const* g) const {
    Summary summary;
    WalkGraph(g, summary);
    std::string const addr = address_of(g);
    std::ostringstream os;
    os << "subgraph G" << addr << " {\n"
       << "labelloc=\"t\";\n"
       << "labeljust=\"l\";\n"
       << "label=\"Graph: " << dot_escape(g->name_) << " Addr: " << addr << " Timestamp: " << Now() << "\";\n"
       << "node [shape = none,height=.1];\n"
       << "rankdir=LR;\n";

    for (QuarloComponent const* c = g->head(); c != nullptr; c = c->next) {
        // Names go into an HTML-like label: escaped, any name keeps the file valid.
        os << summary.nodes[c] << " [label = < <TABLE BORDER=\"0\" BGCOLOR=\"" << grey_ << "\">"
           << "<TR><TD BGCOLOR=\"" << lightblue_ << "\">" << quarlo::html_escape(c->current_name()) << "</TD></TR>"
           << "<TR><TD BGCOLOR=\"" << violet_ << "\" PORT=\"i\">iq(" << count_of(c->inQ) << ") </TD></TR>"
           << "<TR><TD BGCOLOR=\"" << green_ << "\" PORT=\"o\">oq(" << count_of(c->outQ) << ") </TD></TR>";
        // With NumQueues() at 3 a tee shows the ports o, o1 and o2. The arrows below must build
        // the same port names.
        if (auto const* tee = as_tee(c)) {
            for (int i = 1; i < tee->NumQueues(); ++i) {
                os << "<TR><TD BGCOLOR=\"" << green_ << "\" PORT=\"o" << i << "\">oq" << i << "("
                   << count_of(tee->QueueNum(i)) << ") </TD></TR>";
            }
        }
        os << "</TABLE> >];\n";
    }

    // Every component other than c that reads q, in address order.
    auto edges = [&](QuarloComponent const* c, Queue const* q, std::string const& port) {
        auto touching = summary.queues.find(q);
        // The null entry gathers components that lack a queue. Without this test each sink would
        // get arrows to the sources.
        if (q == nullptr || touching == summary.queues.end()) return;
        for (QuarloComponent const* reader : touching->second) {
            // The set holds writers as well, so inQ decides who reads; a component reading its own
            // output gets no loop.
            if (reader == c || reader->inQ != q) continue;
            os << summary.nodes[c] << ":" << port << " -> " << summary.nodes[reader] << ":" << "i;" << "\n";
        }
    };
    for (QuarloComponent const* c = g->head(); c != nullptr; c = c->next) {
        if (auto const* tee = as_tee(c)) {
            for (int i = 1; i < tee->NumQueues(); ++i) {
                // Built in place: GCC 12 at -O3 warns (falsely) of an overlap
                // in the temporary of "o" + number.
                std::string port = "o";
                port += std::to_string(i);
                edges(c, tee->QueueNum(i), port);
            }
        }
        edges(c, c->outQ, "o");
    }
    os << "}\n\n";
    return os.str();
}

void GraphDumper::Dump(char const* name) const {
    // The dump stays inside its folder: no folder, no dump; a name that
    // holds a path separator could lead anywhere.
    if (folder_.empty()) {
        elog("GraphDumper: no folder set, not writing dump \"%s\"", name != nullptr ? name : "");
        return;
    }
    // The null test comes first because a std::string must not be built from a null pointer.
    if (name == nullptr || std::string(name).find('/') != std::string::npos) {
        elog("GraphDumper: not writing dump \"%s\" outside \"%s\"", name != nullptr ? name : "", folder_.c_str());
        return;
    }
    // The outer digraph wraps the subgraphs and stays valid when no graph is listed. All text is
    // gathered before the file is opened.
    std::string text = "digraph G {\nnode [shape = none,height=.1];\nrankdir=LR;\n";
    for (Graph const* g : graphs_) text += text_of(g);
    text += "}\n";

    quarlo::OpenFile file(quarlo::joinPaths(folder_, std::string(name) + ".dot", '/'), "wb");
    quarlo::OpenFile::write(file.get(), text.data(), text.size());
}
