// Building blocks shared by the file job's graphs: a chain assembled apart
// from its graph, so that a component constructor that raises leaves the
// graph empty, and the choice of the source component from the source text.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph.h"

namespace quarlo {

class GraphChain {
public:
    // Keeps c for the graph, with the capacity of its output queue.
    template <typename T>
    T* add(std::unique_ptr<T> c, int capacity) {
        T* raw = c.get();
        stages_.push_back({std::move(c), capacity});
        return raw;
    }
    // Hands every kept component to g in the order they were added.
    void attach(Graph& g);

private:
    struct Stage {
        std::unique_ptr<QuarloComponent> component;
        int capacity;
    };
    std::vector<Stage> stages_;
};

// The source component "Demux" for source: the HLS source for a playlist
// URL, the multi-file source for a ".umf" manifest (read now), otherwise the
// media-file demuxer, already reading it. A source that cannot be opened
// raises Error. The graph sends "filename" = source once the chain is
// attached (only the media-file demuxer takes it).
std::unique_ptr<QuarloComponent> MakeFileJobSource(std::string const& source);

// The graphs over a presentation the service holds: true for an HLS
// playlist URL; otherwise "ERROR: invalid source" goes to standard output.
bool AcceptHlsSource(std::string const& source);
// settings "keypack" as text; "" when absent or not a text.
std::string SettingsKeypack(Json::Value const& settings);

}  // namespace quarlo
