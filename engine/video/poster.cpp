#include "video/poster.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/jpeg_thumb.h"
#include "core/exception.h"
#include "media/aplofile.h"
#include "media/ffhack.h"

namespace {

// Largest poster side accepted; beyond it the working buffer's size would
// no longer be a sensible allocation.
constexpr int kPosterMaxSide = 16384;
// Room for the JPEG headers and tables of a very small picture, and for the
// fitting's rounding of the width (to a multiple of 4) and height (to even).
constexpr size_t kPosterHeaderRoom = 4096;
constexpr int kPosterRoundingRoom = 4;

}  // namespace

PosterComponent::PosterComponent(PosterCommand* cmd) : QuarloComponent("PosterComponent"), cmd_(cmd) {
    if (cmd == nullptr) throw new Error("PosterComponent: no poster command");
}

PosterComponent::~PosterComponent() = default;

void PosterComponent::Consume(GraphMessage* m) {
    bool const picture = m->vi && m->frame && m->frame->mediaIndex == m->vi->mediaIndex && !m->IsEncoded();
    if (picture && m->frame->pts <= static_cast<int64_t>(cmd_->posterTime) && m->frame->avfrm) {
        last_.reset(m->frame->ShallowCopy());
    }
    Put(m);
}

void PosterComponent::fail_making() {
    std::free(cmd_->output);
    cmd_->output = nullptr;
    cmd_->outputLen = 0;
    log("ERROR making thumbnail\n");
}

void PosterComponent::Cleanup() {
    cmd_->output = nullptr;
    cmd_->outputLen = 0;
    if (!last_ || !last_->avfrm) {
        log("ERROR no last frame\n");
        return;
    }
    int width = cmd_->width;
    int height = cmd_->height;
    if (width <= 0 || height <= 0 || width > kPosterMaxSide || height > kPosterMaxSide) {
        elog("PosterComponent: a %dx%d poster cannot be made\n", width, height);
        fail_making();
        return;
    }
    try {
        quarlo::AvFrm picture(*last_->avfrm);
        if (picture.hwframe_transfer_data() < 0) throw new Error("the picture cannot be downloaded");
        // ScaleAVFrameThumb bounds the JPEG by the fitted size's RGB bytes;
        // the working buffer also holds what rounding adds to that size.
        size_t const room = static_cast<size_t>(width + kPosterRoundingRoom) *
                                static_cast<size_t>(height + kPosterRoundingRoom) * 3 +
                            kPosterHeaderRoom;
        std::vector<unsigned char> work(room);
        long const size = ScaleAVFrameThumb(&picture, &width, &height, work.data());
        if (size <= 0 || static_cast<size_t>(size) > room) {
            fail_making();
            return;
        }
        cmd_->output = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
        if (cmd_->output == nullptr) throw new Error("Out of memory");
        std::memcpy(cmd_->output, work.data(), static_cast<size_t>(size));
        cmd_->outputLen = static_cast<int32_t>(size);
        cmd_->width = width;
        cmd_->height = height;
    } catch (Error* e) {
        elog("PosterComponent: %s\n", e->what());
        delete e;
        fail_making();
    }
}
