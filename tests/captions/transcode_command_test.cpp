// The transcode request record: its release call frees outputs only, once.
#include "captions/transcode_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/mem.h"

TEST(TranscodeCommandTest, CleanupFreesOutputsOnlyAndOnlyOnce) {
    transcode_command_cleanup(nullptr);
    auto r = std::make_unique<TranscodeCommand>();
    std::memset(r.get(), 0, sizeof *r);
    uint8_t const input[4] = {1, 2, 3, 4};
    r->input = input;
    r->inputLen = 4;
    r->dashAudioMediaLens[31] = 8;
    r->dashAudioMedia[31] = static_cast<uint8_t*>(QuarloMalloc(8));
    r->vtt[63] = static_cast<char*>(QuarloMalloc(4));
    r->outInfo = static_cast<char*>(QuarloMalloc(2));
    r->vttMask = 1ULL << 63;
    TranscodeCommand expected;
    std::memcpy(&expected, r.get(), sizeof expected);
    expected.dashAudioMedia[31] = nullptr;
    expected.vtt[63] = nullptr;
    expected.outInfo = nullptr;

    transcode_command_cleanup(r.get());
    EXPECT_EQ(std::memcmp(r.get(), &expected, sizeof expected), 0) << "only the output pointers change";
    transcode_command_cleanup(r.get());  // nothing left to free (a double free would fail under ASan)
    EXPECT_EQ(std::memcmp(r.get(), &expected, sizeof expected), 0);
}
