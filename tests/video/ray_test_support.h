// Helpers of the ray transform tests: decoded-picture messages, rays, and a
// reader component that records what reaches it (sizes, formats, flags,
// summaries published through the graph).
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "graph/graph.h"
#include "graph/graph_test_support.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "net/profile.h"
#include "video/clut_test_support.h"

namespace vusk_ray_test {

// Builds the rays and picture messages that go into a ray transform graph and records what comes
// out at a Reader. Each message is reduced to a Seen entry on the graph's side, and the test later
// takes copies through seen() or pictures(). One mutex guards both the entries and the published
// summaries. The track index set in picture_message_of is what record() compares to tell pictures
// from other messages.
inline ProfileRay ray(int w, int h, char const* csp = "sdr") {
    ProfileRay r;
    r.maxW = w;
    r.maxH = h;
    r.csp = csp;
    return r;
}

// A decoded picture of track 0 at pts (in 1/48000 s) carrying picture.
inline GraphMessage* picture_message_of(quarlo::AvFrm picture, int64_t pts) {
    // Returned as a raw pointer: the caller has to hand it on, normally by putting it into a
    // queue.
    auto* m = new GraphMessage();
    m->ai = graphtest::audio_info(1);
    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->mediaIndex = 0;
    vi->codecID = AV_CODEC_ID_NONE;
    // Sizes are narrowed to 16 bits here, so a side above 65535 would wrap in vi while the frame
    // keeps the full value.
    vi->width = static_cast<uint16_t>(picture.width);
    vi->height = static_cast<uint16_t>(picture.height);
    vi->pixelFormat = static_cast<uint16_t>(picture.format);
    vi->pixelARNum = 1;
    vi->pixelARDen = 1;
    m->vi = vi;
    auto frame = std::make_shared<APFrame>();
    frame->mediaIndex = 0;
    frame->pts = frame->dts = pts;
    // picture is a by-value parameter, so the caller's object keeps its own pts. This must come
    // before the copy below, or the frame in the message would lack the time.
    picture.pts = pts;
    frame->avfrm = std::make_shared<quarlo::AvFrm>(picture);
    m->frame = frame;
    return m;
}

// A decoded picture of track 0 at pts (in 1/48000 s), noise samples.
inline GraphMessage* picture_message(quarlo::AvFrmSpecs const& s, int64_t pts, uint32_t seed = 1) {
    return picture_message_of(vusk_clut_test::noise_picture(s, seed), pts);
}

// What one reader saw, in order.
struct Seen {
    // Stays -1 for a message without a frame, which is how tests recognise a flush.
    int64_t pts = -1;
    int width = 0;
    int height = 0;
    int format = -1;
    int vi_width = 0;
    int vi_height = 0;
    int trc = 0;
    bool video = false;
    bool discont = false;
    bool halting = false;
    // Shares ownership of the frame, so its samples can still be examined after the message is
    // gone.
    std::shared_ptr<quarlo::AvFrm> picture;
};

class Reader : public QuarloComponent {
public:
    explicit Reader(char const* name) : QuarloComponent(name) {}
    bool Iterate(GraphMessage* m) override {
        // Recorded first, because the message is not touched again once the base class has it.
        record(m);
        return QuarloComponent::Iterate(m);
    }
    void SetJSON(char const* key, Json::Value const& value) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (std::string(key) == "profile_ray_summary") summaries.push_back(value);
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> g(mutex_);
        return seen_;
    }
    std::vector<Seen> pictures() const {
        // seen() takes the lock and returns a copy. Locking here as well would deadlock, as
        // std::mutex is not recursive.
        std::vector<Seen> out;
        for (auto const& s : seen()) {
            if (s.video) out.push_back(s);
        }
        return out;
    }
    // SetJSON appends under the lock but tests read without it, hence the wait for the graph's
    // end.
    std::vector<Json::Value> summaries;  // read after the graph ended

private:
    void record(GraphMessage* m) {
        Seen s;
        s.halting = m->halting;
        s.discont = m->discont != 0;
        if (m->frame) s.pts = m->frame->pts;
        // An audio frame fails this test and keeps video false, but its pts has already been noted
        // above.
        if (m->vi && m->frame && m->frame->avfrm && m->frame->mediaIndex == m->vi->mediaIndex) {
            s.video = true;
            s.width = m->frame->avfrm->width;
            s.height = m->frame->avfrm->height;
            s.format = m->frame->avfrm->format;
            s.trc = m->frame->avfrm->color_trc;
            s.vi_width = m->vi->width;
            s.vi_height = m->vi->height;
            s.picture = m->frame->avfrm;
        }
        // The entry is filled in locally, so the lock is held just for the append.
        std::lock_guard<std::mutex> g(mutex_);
        seen_.push_back(s);
    }
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

}  // namespace vusk_ray_test
