// Graphviz pictures of running graphs: one box per component with the
// number of messages waiting in its queues, one arrow per queue from the
// component that fills it to each component that reads it.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

class Graph;
class Queue;
class QuarloComponent;

class GraphDumper {
public:
    // A dumper writing into folder, with g (may be null) as its first graph.
    GraphDumper(Graph const* g, char const* folder);
    // Appends g to the graphs to dump; null is ignored.
    void Add(Graph const* g);
    // Writes every listed graph into folder/name.dot. The queue counts are a
    // snapshot taken without stopping the graphs. Nothing is written when
    // the file cannot be opened, when no folder is set, or when name would
    // lead out of the folder.
    void Dump(char const* name) const;

    // The queues of one graph with the components that touch them, and the
    // node name of each component.
    struct Summary {
        std::map<Queue const*, std::set<QuarloComponent const*>> queues;
        std::map<QuarloComponent const*, std::string> nodes;
    };
    static void WalkGraph(Graph const* g, Summary& summary);

private:
    std::string text_of(Graph const* g) const;

    std::string folder_;
    std::string lightblue_;
    std::string violet_;
    std::string green_;
    std::string grey_;
    std::list<Graph const*> graphs_;
};
