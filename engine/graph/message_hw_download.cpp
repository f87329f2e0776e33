/*
 * Downloads a message's picture, then replaces the message's video description with a corrected
 * copy if the two disagree.
 */
#include "graph/message_hw_download.h"

#include <memory>

extern "C" {
#include <libavutil/buffer.h>
}

#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "media/frame_convert.h"

namespace quarlo {

int hw_download(GraphMessage* m) {
    if (m == nullptr || !m->frame || !m->frame->avfrm) return 0;
    int const err = hw_download(*m->frame, false);
    if (!m->vi) return err;

    AvFrm const& picture = *m->frame->avfrm;
    std::shared_ptr<APVideoCodecInfo> vi = m->vi;
    if (vi->get_pix_fmt() != picture.get_pix_fmt()) {
        vi.reset(vi->Copy());
        vi->pixelFormat = static_cast<uint16_t>(picture.format);
    }
    // Read after the format step, so ours belongs to the copy if one was made.
    AVBufferRef const* ours = vi->hw_frames_ctx;
    AVBufferRef const* theirs = picture.hw_frames_ctx;
    // Compares data, not the AVBufferRef pointers, because separate references can share one
    // buffer.
    bool const differ = (ours == nullptr) != (theirs == nullptr) || (ours != nullptr && ours->data != theirs->data);
    if (differ) {
        vi.reset(vi->Copy());
        // Also nulls the pointer, which is the right end state for a picture without a context.
        av_buffer_unref(&vi->hw_frames_ctx);
        if (picture.hw_frames_ctx != nullptr) vi->hw_frames_ctx = av_buffer_ref(picture.hw_frames_ctx);
    }
    m->vi = vi;
    return err;
}

}  // namespace quarlo
