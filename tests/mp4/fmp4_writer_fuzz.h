// One fuzz input for the fragmented-MP4 writers: any bytes as video frames
// through ProcessVideoFrame, then the segments. Shared by the libFuzzer
// target and the corpus regression test. The first byte picks clear or
// protected (bit 0), length prefixes instead of Annex B (bit 1), a key-frame
// flag on the second frame (bit 2), the HEVC writer instead of the H.264 one
// (bit 3) and, for HEVC, 'cbcs' instead of 'cenc' (bit 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/atom.h"
#include "mp4/fmp4_h264_writer.h"
#include "mp4/fmp4_hevc_writer.h"

namespace fmp4fuzz {

inline void require(bool property) {
    if (!property) std::abort();
}

class Owner : public QuarloComponent {
public:
    Owner() : QuarloComponent("fmp4_fuzz_owner") {}
    bool QueryInt(char const* key, long long& out) override {
        if (!strcmp(key, "sampleRate")) return out = 48000, true;
        return false;
    }
    void Put(GraphMessage* m) override { m->Decref(); }
};

inline GraphMessage* video_message(uint8_t const* data, size_t size, int64_t t, uint8_t flags,
                                   std::shared_ptr<APTimeMarker> const& marker) {
    auto* m = new GraphMessage();
    m->vi = std::make_shared<APVideoCodecInfo>();
    m->tm = marker;
    auto f = std::make_shared<APFrame>();
    f->pts = f->dts = t;
    f->flags = flags;
    f->data.assign(data, size);
    m->frame = f;
    return m;
}

inline int run_one(uint8_t const* input, size_t size) {
    if (size < 2) return 0;
    uint8_t mode = input[0];
    static quarlo::GenericGraph graph("fmp4_fuzz");
    static Owner* owner = [] {
        auto* o = new Owner();
        graph.AddComponent(o);
        return o;
    }();
    TranscodeCommand cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.profile = R"({"rays":[{"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":800,"aKbps":96,"profile":"main"}],)"
                  R"("keymap_for_dash":[0],"keymap_for_fairplay":[0]})";
    cmd.dashClear = mode & 1;
    cmd.sliceNumber = 7;
    strcpy(cmd.assetID, "fuzz");
    auto marker = std::make_shared<APTimeMarker>();
    marker->start = 0;
    marker->end = 96000;
    bool hevc = mode & 8;
    bool cbcs = hevc && (mode & 16);
    bool ok = false;
    try {
        char const* key = "2b7e151628aed2a6abf7158809cf4f3c";
        char const* kid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
        std::unique_ptr<Fmp4H264Writer> w;
        if (hevc)
            w = std::make_unique<Fmp4HevcWriter>(&cmd, 0, key, kid, owner, cbcs ? FourCC("cbcs") : FourCC("cenc"));
        else
            w = std::make_unique<Fmp4H264Writer>(&cmd, 0, key, kid, owner, FourCC("cenc"));
        w->SetAVCCInput(mode & 2);
        w->SyncInit();
        w->SyncedGraphMessageReady(video_message(input + 1, size - 1, 0, 1, marker));
        w->SyncedGraphMessageReady(video_message(input + 1, size - 1, 1920, mode & 4 ? 1 : 0, marker));
        w->SyncCleanup();
        ok = true;
    } catch (Error* e) {
        delete e;
    }
    uint8_t* media = cbcs ? cmd.cbcsMedia[0] : cmd.dashMedia[0];
    uint8_t* init = cbcs ? cmd.cbcsInit[0] : cmd.dashInit[0];
    require(ok == (media != nullptr) && ok == (init != nullptr));
    if (ok) require((cbcs ? cmd.cbcsMediaLens[0] : cmd.dashMediaLens[0]) > 0 && (cbcs ? cmd.cbcsInitLens[0] : cmd.dashInitLens[0]) > 0);
    cleanup(cmd);
    return 0;
}

}  // namespace fmp4fuzz
