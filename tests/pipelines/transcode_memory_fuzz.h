// Drives the in-memory transcode with arbitrary bytes as the input slice and
// a one-ray profile. Shared by the libFuzzer target and by the unit test
// that replays its seed corpus.
//
// Every input must end with a result of 0, 1 or 2 and an out-info text that
// ends in a line feed and says what is wrong in the system's own words (no
// assertion, no source file); a crash, a leak, a read past the input or an
// exception reaching the caller is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "captions/transcode_command.h"
#include "pipelines/transcoder_graph.h"

namespace transcode_memory_fuzz {

inline constexpr char kProfile[] =
    R"({"rays":[{"preset":"ultrafast","maxW":160,"maxH":90,"fps":25,"vKbps":200,"aKbps":64,"profile":"main"}]})";

// The call's result; -1 when the out-info is not what every call leaves.
inline int run_one(uint8_t const* data, size_t size) {
    TranscodeCommand cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.input = data;
    cmd.inputLen = static_cast<int32_t>(size);
    cmd.profile = kProfile;
    int const r = quarlo::transcode_in_memory(nullptr, &cmd, true);
    bool const infoOk = cmd.outInfo != nullptr && cmd.outInfoLen > 0 && cmd.outInfo[cmd.outInfoLen - 1] == '\n' &&
                        strlen(cmd.outInfo) == cmd.outInfoLen && strstr(cmd.outInfo, "assertion failed") == nullptr &&
                        strstr(cmd.outInfo, ".cpp") == nullptr && strstr(cmd.outInfo, ".h:") == nullptr;
    cleanup(cmd);
    if (!infoOk || r < 0 || r > 2) return -1;
    return r;
}

}  // namespace transcode_memory_fuzz
