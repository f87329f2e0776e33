/*
 * Stores one decoded picture as a raw thumbnail in the request record while all messages flow
 * through. Consume offers pictures to store until one succeeds, then done_ stops further attempts.
 * A failed attempt returns before the record is written, so the record changes only with a
 * complete thumbnail.
 */
#include "video/thumbnail.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <memory>

#include "core/buffer.h"
#include "core/exception.h"
#include "core/mem.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "media/frame_convert.h"

ThumbnailComponent::ThumbnailComponent(TranscodeCommand* cmd, char const* name) : QuarloComponent(name), cmd_(cmd) {
    if (cmd == nullptr) throw new Error("%s: no transcode request", name);
}

ThumbnailComponent::~ThumbnailComponent() = default;

void ThumbnailComponent::Consume(GraphMessage* m) {
    bool const picture = m->vi && m->frame && m->frame->mediaIndex == m->vi->mediaIndex && !m->IsEncoded();
    if (picture && !done_) {
        try {
            done_ = store(m);
        } catch (Error* e) {
            // A picture that cannot be read is skipped like one that cannot
            // be fitted; the stream itself is the decoder's business.
            log("%s: no thumbnail from the picture at pts %lld: %s\n", name.c_str(), (long long)m->frame->pts,
                e->what());
            delete e;
        }
    }
    Put(m);
}

bool ThumbnailComponent::store(GraphMessage const* m) {
    auto picture = std::make_shared<quarlo::AvFrm>(*quarlo::get_avfrm(*m->frame, *m->vi));
    if (picture->hwframe_transfer_data() < 0) return false;
    int const sarNum = picture->sample_aspect_ratio.num != 0 ? picture->sample_aspect_ratio.num : 1;
    int const sarDen = picture->sample_aspect_ratio.den != 0 ? picture->sample_aspect_ratio.den : 1;
    // This is the display shape, not the stored one: 720x576 at 16:11 gives about 1.82 and takes
    // the landscape box, 1080x1920 at 1:1 gives 0.56 and takes the portrait box. A square picture
    // counts as landscape.
    double const aspect = static_cast<double>(sarNum) * picture->width / (static_cast<double>(sarDen) * picture->height);
    int width = aspect >= 1.0 ? 1280 : 720;
    int height = aspect >= 1.0 ? 720 : 1280;
    APData thumb = quarlo::make_uncompressed_thumbnail(picture, width, height, AV_PIX_FMT_YUV420P);
    // The record takes over the raw pointer, so a block that thumb does not own itself is no use
    // here.
    if (thumb.empty() || !thumb.data_->m_ownPointer) return false;
    if (cmd_->thumbnail != nullptr) {
        QZ_ASSERT(!cmd_->thumbnail);
        QuarloFree(cmd_->thumbnail);
    }
    cmd_->thumbnailWidth = width;
    cmd_->thumbnailHeight = height;
    cmd_->thumbnailPixFmt = AV_PIX_FMT_YUV420P;
    cmd_->thumbnailLen = static_cast<int32_t>(thumb.size());
    cmd_->thumbnail = thumb.bytes();
    // The record owns the block from here on; otherwise it would go with thumb when this method
    // returns.
    thumb.data_->yield_custody();
    return true;
}
