// The caption files of a file job: every CEA-608 pair of the job decoded
// into cues, written as one TTML document and one SubRip file per channel.
#pragma once

#include "captions/cea608_renderer.h"

class Graph;

class CaptionsDoc {
public:
    // field 0 or 1 (others are ignored); pts in ticks of 1/48000 s.
    void append608(unsigned char field, long long pts, unsigned char b1, unsigned char b2);

    // One TTML document with a division per channel that has captions (the
    // paragraph ids "Caption1", "Caption2", ... run on over them); sets
    // the graph setting "uploadfile" to path. False when the file cannot be
    // opened or written.
    bool writeTTML(Graph& graph, char const* path) const;
    // "<prefix>cc<n>.srt" for each channel with captions (prefix may be
    // null), each announced through "uploadfile". False at the first file
    // that cannot be opened or written; files written before stay.
    bool writeSRT(Graph& graph, char const* prefix) const;

    quarlo::Cea608Renderer& renderer() { return renderer_; }
    quarlo::Cea608Renderer const& renderer() const { return renderer_; }

private:
    quarlo::Cea608Renderer renderer_;
};
