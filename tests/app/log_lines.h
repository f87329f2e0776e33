// The lines a component logs through its sink, collected from any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace apptest {

struct LogLines {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(std::string const&)> sink() {
        return [this](std::string const& l) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(l);
        };
    }
    // Lines holding part.
    int count(std::string const& part) {
        std::lock_guard<std::mutex> g(m);
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](auto const& l) { return l.find(part) != std::string::npos; }));
    }
};

}  // namespace apptest
