// Helpers of the UDP capture tests: a private folder removed with its
// contents, whole-file reads, condition waits.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/monoclock.h"

namespace capturetest {

// Polls condition until it holds (true) or ms have passed (false).
inline bool wait_for(std::function<bool()> const& condition, int ms = 5000) {
    int64_t const deadline = MonotonicTime() + static_cast<int64_t>(ms) * 1000;
    while (!condition()) {
        if (MonotonicTime() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> list_dir(std::string const& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// A private folder under /tmp, removed with what is left in it (also when a
// test stops early).
class Dir {
public:
    Dir() {
        char tmpl[] = "/tmp/capture_test_XXXXXX";
        path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    ~Dir() {
        for (auto const& name : list_dir(path_)) unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    Dir(Dir const&) = delete;
    Dir& operator=(Dir const&) = delete;
    std::string const& path() const { return path_; }
    std::string file(char const* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace capturetest
