/*
 * Passes messages on and writes a text line with flags, dts and pts for audio and video ones.
 * Without an open file or a buffer, messages still pass but nothing is logged.
 */
#include "graph/graphmessagelogger.h"

#include "core/mem.h"
#include "media/aplofile.h"

namespace {
constexpr size_t kLineSize = 96;
}

GraphMessageLogger::GraphMessageLogger(char const* name, char const* path) : QuarloComponent(name) {
    if (path != nullptr) file_ = std::fopen(path, "w");
    buffer_ = static_cast<char*>(QuarloMalloc(kLineSize));
}

GraphMessageLogger::~GraphMessageLogger() {
    QuarloFree(buffer_);
    if (file_ != nullptr) std::fclose(file_);
}

void GraphMessageLogger::Consume(GraphMessage* m) {
    bool const video = m->IsVideo();
    if ((video || m->IsAudio()) && file_ != nullptr && buffer_ != nullptr) {
        int n = std::snprintf(buffer_, kLineSize, " | %c | %02x | %012lld | %012lld |\n", video ? 'V' : 'A',
                              static_cast<unsigned>(m->frame->flags), static_cast<long long>(m->frame->dts),
                              static_cast<long long>(m->frame->pts));
        // snprintf returns the length it wanted, so an overlong line is cut to 95 bytes, leaving
        // out the terminating zero.
        if (n > 0) std::fwrite(buffer_, 1, static_cast<size_t>(n) < kLineSize ? n : kLineSize - 1, file_);
    }
    Put(m);
}
