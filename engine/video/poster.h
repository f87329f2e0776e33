// The poster of a media file: the last decoded picture at or before a poster
// time, encoded as a JPEG into the caller's PosterCommand when the graph
// ends. Every message passes on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "graph/graph.h"

class APFrame;

// Filled by the host of the poster call; its layout is shared with hosts
// across the C boundary and must not change (the public header has a copy,
// which a unit that includes both skips).
#ifndef VUSK_POSTER_COMMAND_DEFINED
#define VUSK_POSTER_COMMAND_DEFINED
struct PosterCommand {
    char const* input;        // in: file name or URL for the demuxer
    uint8_t reserved0[96];    // not touched by the engine
    uint8_t* output;          // out: the JPEG, from malloc; the caller frees it
    int32_t outputLen;        // out: 0 when no poster was made
    int32_t width;            // in: largest width; out: the poster's width
    int32_t height;           // in: largest height; out: the poster's height
    uint32_t reserved1;       // not touched by the engine
    uint32_t posterTime;      // in: ticks of the decoded frames' clock (normally 1/48000 s)
};
#endif

static_assert(offsetof(PosterCommand, input) == 0, "PosterCommand layout");
static_assert(offsetof(PosterCommand, output) == 104, "PosterCommand layout");
static_assert(offsetof(PosterCommand, outputLen) == 112, "PosterCommand layout");
static_assert(offsetof(PosterCommand, width) == 116, "PosterCommand layout");
static_assert(offsetof(PosterCommand, height) == 120, "PosterCommand layout");
static_assert(offsetof(PosterCommand, posterTime) == 128, "PosterCommand layout");

class PosterComponent : public QuarloComponent {
public:
    explicit PosterComponent(PosterCommand* cmd);
    ~PosterComponent() override;

    // Keeps the latest decoded picture at or before the poster time.
    void Consume(GraphMessage* m) override;
    // Encodes the kept picture into the command; failures leave output null
    // and outputLen 0 and are logged ("ERROR no last frame", "ERROR making
    // thumbnail").
    void Cleanup() override;

private:
    void fail_making();

    std::shared_ptr<APFrame> last_;
    PosterCommand* cmd_;
};
