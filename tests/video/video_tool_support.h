// Helpers of the video tests that check results with the ffmpeg tools: files
// in the test's temporary folder and the output of a tool run without a shell.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/utils.h"

namespace vusk_video_test {

// A path for a file of this test in the temporary folder, of this process
// (runs of the tests at once on one machine share the folder).
inline std::string temp_path(std::string const& name) {
    std::string const test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return ::testing::TempDir() + "vusk_video_" + std::to_string(getpid()) + "_" + test + "_" + name;
}

inline std::string write_temp(std::string const& name, void const* bytes, size_t n) {
    std::string const path = temp_path(name);
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<char const*>(bytes), static_cast<std::streamsize>(n));
    return path;
}

// One read of the whole file (the test code is not optimised: a stream
// iterator costs a call per byte).
inline std::vector<uint8_t> read_file_bytes(std::string const& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) return {};
    return bytes;
}

// Standard output of the tool; "" when it fails.
inline std::string tool_output(std::vector<std::string> const& args) {
    std::string out;
    if (runCommand(args, &out) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// "codec,width,height,frames" as ffprobe reads the first video stream.
inline std::string probe_video(std::vector<std::string> const& input_options, std::string const& path) {
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    args.insert(args.end(), input_options.begin(), input_options.end());
    for (char const* a : {"-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0"}) {
        args.emplace_back(a);
    }
    args.push_back(path);
    return tool_output(args);
}

}  // namespace vusk_video_test
